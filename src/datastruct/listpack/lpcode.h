#pragma once
// Element encodings of the listpack: integers, strings and back-lengths.
#include <cstddef>
#include <cstdint>

namespace velk::listpack {

inline constexpr uint32_t LP_HDR_SIZE = 6;
inline constexpr uint16_t LP_HDR_NUMELE_UNKNOWN = 65535;
inline constexpr uint8_t LP_EOF = 0xFF;
inline constexpr uint32_t LP_MAX_BACKLEN_SIZE = 5;
inline constexpr uint32_t LP_MAX_INT_ENCODING_LEN = 9;
inline constexpr size_t LP_INTBUF_SIZE = 21;
inline constexpr size_t LONG_STR_SIZE = 21;
inline constexpr uint64_t LP_MAX_ENTRY_BACKLEN = 34359738367ULL;

// Insertion modes.
inline constexpr int LP_BEFORE = 0;
inline constexpr int LP_AFTER = 1;
inline constexpr int LP_REPLACE = 2;

// Kinds reported by lpEncodeGetType.
inline constexpr int LP_ENCODING_INT = 0;
inline constexpr int LP_ENCODING_STRING = 1;

inline constexpr uint8_t LP_ENCODING_7BIT_UINT = 0;
inline constexpr uint8_t LP_ENCODING_7BIT_UINT_MASK = 0x80;
inline constexpr uint8_t LP_ENCODING_6BIT_STR = 0x80;
inline constexpr uint8_t LP_ENCODING_6BIT_STR_MASK = 0xC0;
inline constexpr uint8_t LP_ENCODING_13BIT_INT = 0xC0;
inline constexpr uint8_t LP_ENCODING_13BIT_INT_MASK = 0xE0;
inline constexpr uint8_t LP_ENCODING_12BIT_STR = 0xE0;
inline constexpr uint8_t LP_ENCODING_12BIT_STR_MASK = 0xF0;
inline constexpr uint8_t LP_ENCODING_32BIT_STR = 0xF0;
inline constexpr uint8_t LP_ENCODING_16BIT_INT = 0xF1;
inline constexpr uint8_t LP_ENCODING_24BIT_INT = 0xF2;
inline constexpr uint8_t LP_ENCODING_32BIT_INT = 0xF3;
inline constexpr uint8_t LP_ENCODING_64BIT_INT = 0xF4;

// Tests of a first byte.
inline bool lpIs7BitUint(uint8_t b) { return (b & LP_ENCODING_7BIT_UINT_MASK) == LP_ENCODING_7BIT_UINT; }
inline bool lpIs6BitStr(uint8_t b) { return (b & LP_ENCODING_6BIT_STR_MASK) == LP_ENCODING_6BIT_STR; }
inline bool lpIs13BitInt(uint8_t b) { return (b & LP_ENCODING_13BIT_INT_MASK) == LP_ENCODING_13BIT_INT; }
inline bool lpIs12BitStr(uint8_t b) { return (b & LP_ENCODING_12BIT_STR_MASK) == LP_ENCODING_12BIT_STR; }

// String lengths of the three string forms; p points at the first byte.
inline uint32_t lp6BitStrLen(const uint8_t* p) { return p[0] & 0x3F; }
inline uint32_t lp12BitStrLen(const uint8_t* p) { return (uint32_t(p[0] & 0x0F) << 8) | p[1]; }
inline uint32_t lp32BitStrLen(const uint8_t* p) {
  return uint32_t(p[1]) | uint32_t(p[2]) << 8 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 24;
}

// Whether s[0..len) is the canonical decimal form of an int64.
bool lpStringToInt64(const uint8_t* s, size_t len, int64_t* value);

// For an integer text writes its encoding into intenc (9 bytes) and gives
// LP_ENCODING_INT; otherwise gives LP_ENCODING_STRING. Either way *enclen
// receives the encoding + data size.
int lpEncodeGetType(const uint8_t* ele, uint32_t size, uint8_t* intenc, uint64_t* enclen);

// Writes the smallest integer encoding of v; gives its size.
uint32_t lpEncodeInt(uint8_t* dst, int64_t v);

// Writes the string form (header and bytes).
void lpEncodeString(uint8_t* dst, const uint8_t* s, uint32_t len);

// Writes the back-length of l to dst when dst is not null; gives its size.
uint32_t lpEncodeBacklen(uint8_t* dst, uint64_t l);

// Reads the back-length whose last byte is at p, right to left. Gives
// UINT64_MAX for corrupt data (a fifth byte with its high bit set).
uint64_t lpDecodeBacklen(const uint8_t* p);

}  // namespace velk::listpack
