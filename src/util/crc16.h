#pragma once
// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no
// final XOR, byte by byte through a 256-entry table.
#include <array>
#include <cstdint>
#include <string_view>

namespace velk::util {

constexpr std::array<uint16_t, 256> makeCrc16Table() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; i++) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; b++)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    t[static_cast<size_t>(i)] = crc;
  }
  return t;
}

inline constexpr std::array<uint16_t, 256> crc16tab = makeCrc16Table();

inline uint16_t Crc16(std::string_view s) {
  uint16_t crc = 0;
  for (unsigned char ch : s)
    crc = static_cast<uint16_t>((crc << 8) ^ crc16tab[((crc >> 8) ^ ch) & 0xff]);
  return crc;
}

}  // namespace velk::util
