/*
 * Builds 256-entry tables at compile time, so that reading an entry header becomes a lookup by one
 * byte. One table is indexed by the first byte of the previous-entry length, the others by the
 * encoding byte. The decode table holds a whole result where that single byte settles it; an
 * absent slot means the length continues in later bytes.
 */
#pragma once
// Decoding tables indexed by one byte of an entry header.
#include <array>
#include <cstdint>
#include <optional>

#include "datastruct/ziplist/ziplist.h"

namespace velk::ziplist {

namespace cache {

constexpr std::array<uint8_t, 256> makeStr06B() {
  std::array<uint8_t, 256> a{};
  for (int b = 0; b < 256; b++) a[b] = uint8_t(b & 0x3F);
  return a;
}

constexpr std::array<uint8_t, 256> makePrevLenSize() {
  std::array<uint8_t, 256> a{};
  for (int b = 0; b < 256; b++) a[b] = b >= ZIP_BIGLEN ? 5 : 1;
  return a;
}

// String encodings keep just their top bits, since the low bits belong to the length; integer
// bytes stay whole.
constexpr std::array<uint8_t, 256> makeEncoding() {
  std::array<uint8_t, 256> a{};
  for (int b = 0; b < 256; b++) a[b] = b >= 192 ? uint8_t(b) : uint8_t(b & ZIP_STR_MASK);
  return a;
}

constexpr std::array<uint8_t, 256> makeLess() {
  std::array<uint8_t, 256> a{};
  for (int b = 0; b < 256; b++) a[b] = b < 192 ? 1 : 0;
  return a;
}

// Zero covers the immediates too, whose value sits in the encoding byte itself.
constexpr uint32_t intSize(int b) {
  switch (b) {
    case ZIP_INT_16B: return 2;
    case ZIP_INT_32B: return 4;
    case ZIP_INT_64B: return 8;
    case ZIP_INT_24B: return 3;
    case ZIP_INT_8B: return 1;
    default: return 0;
  }
}

// Present for integers and 6-bit strings, which the first byte decides.
struct DecodeSlot {
  bool present = false;
  TDecodeRet ret;
};

// Byte 0x05, for instance, gives a header of 1 byte and a length of 5.
constexpr std::array<DecodeSlot, 256> makeDecode() {
  std::array<DecodeSlot, 256> a{};
  for (int b = 0; b < 256; b++) {
    if (b >= 192) a[b] = {true, {uint8_t(b), 1, intSize(b)}};
    else if ((b & ZIP_STR_MASK) == ZIP_STR_06B) a[b] = {true, {ZIP_STR_06B, 1, uint32_t(b & 0x3F)}};
  }
  return a;
}

}  // namespace cache

inline constexpr auto arr_cache_ZIP_STR_06B = cache::makeStr06B();
inline constexpr auto arr_cache_STR_MASK2 = cache::makePrevLenSize();
inline constexpr auto arr_cache_STR_MASK3 = cache::makeEncoding();
inline constexpr auto arr_cache_LESS_MASK = cache::makeLess();
inline constexpr auto arr_cache_DecodeResult = cache::makeDecode();

}  // namespace velk::ziplist
