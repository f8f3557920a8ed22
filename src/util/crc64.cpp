// CRC-64 by table, eight bytes per step.
#include "util/crc64.h"

#include <array>
#include <cstring>

namespace velk::util {

namespace {

// The reflected polynomial.
constexpr uint64_t kPoly = 0x95ac9329ac4bc9b5ULL;

using Tables = std::array<std::array<uint64_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables t{};
  for (uint64_t i = 0; i < 256; i++) {
    uint64_t crc = i;
    for (int b = 0; b < 8; b++) crc = (crc & 1) ? (crc >> 1) ^ kPoly : crc >> 1;
    t[0][i] = crc;
  }
  // Table k holds the step of a byte that has k more bytes behind it: each entry is the one of
  // table k - 1 moved on by one zero byte.
  for (size_t i = 0; i < 256; i++)
    for (size_t k = 1; k < 8; k++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  return t;
}

constexpr Tables kTables = makeTables();

}  // namespace

const uint64_t* const crc64Table = kTables[0].data();

uint64_t Crc64(uint64_t crc, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);  // little-endian host
    crc ^= w;
    // The lowest byte of crc came first in the data and still has seven bytes to pass, so it uses
    // table 7; the top byte came last and uses table 0. The result equals eight single-byte steps.
    crc = kTables[7][crc & 0xff] ^ kTables[6][(crc >> 8) & 0xff] ^ kTables[5][(crc >> 16) & 0xff] ^
          kTables[4][(crc >> 24) & 0xff] ^ kTables[3][(crc >> 32) & 0xff] ^
          kTables[2][(crc >> 40) & 0xff] ^ kTables[1][(crc >> 48) & 0xff] ^ kTables[0][crc >> 56];
    p += 8;
    len -= 8;
  }
  while (len--) crc = kTables[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return crc;
}

}  // namespace velk::util
