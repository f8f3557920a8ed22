/*
 * Turns integers, strings and back-lengths into listpack bytes and reads back-lengths again.
 * lpEncodeGetType picks the form: integer text is encoded at once into the caller's scratch
 * buffer, while other text is merely measured and left for lpEncodeString to write. Nothing here
 * keeps state or checks bounds, so the caller must provide enough room first.
 */
#include "datastruct/listpack/lpcode.h"

#include <cstring>

#include "util/strconv.h"

namespace velk::listpack {

bool lpStringToInt64(const uint8_t* s, size_t len, int64_t* value) {
  return util::String2ll({reinterpret_cast<const char*>(s), len}, value);
}

static void putLE(uint8_t* dst, uint64_t u, int bytes) {
  for (int i = 0; i < bytes; i++) dst[i] = static_cast<uint8_t>(u >> (8 * i));
}

uint32_t lpEncodeInt(uint8_t* dst, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v >= 0 && v <= 127) {
    dst[0] = static_cast<uint8_t>(v);
    return 1;
  }
  if (v >= -4096 && v <= 4095) {
    // Adding 8192 moves a negative value into the upper half of the 13-bit range: -1 becomes 8191
    // and is stored as 0xDF 0xFF.
    uint64_t w = v < 0 ? uint64_t(v + 8192) : u;
    dst[0] = static_cast<uint8_t>((w >> 8) + LP_ENCODING_13BIT_INT);
    dst[1] = static_cast<uint8_t>(w & 0xFF);
    return 2;
  }
  if (v >= -32768 && v <= 32767) {
    dst[0] = LP_ENCODING_16BIT_INT;
    putLE(dst + 1, u, 2);
    return 3;
  }
  if (v >= -8388608 && v <= 8388607) {
    dst[0] = LP_ENCODING_24BIT_INT;
    putLE(dst + 1, u, 3);
    return 4;
  }
  if (v >= -2147483648LL && v <= 2147483647LL) {
    dst[0] = LP_ENCODING_32BIT_INT;
    putLE(dst + 1, u, 4);
    return 5;
  }
  dst[0] = LP_ENCODING_64BIT_INT;
  putLE(dst + 1, u, 8);
  return 9;
}

// Must agree with the 1, 2 and 5 header bytes lpEncodeString writes.
static uint64_t stringEncodedLen(uint32_t size) {
  if (size < 64) return uint64_t(size) + 1;
  if (size < 4096) return uint64_t(size) + 2;
  return uint64_t(size) + 5;
}

int lpEncodeGetType(const uint8_t* ele, uint32_t size, uint8_t* intenc, uint64_t* enclen) {
  int64_t v;
  if (lpStringToInt64(ele, size, &v)) {
    *enclen = lpEncodeInt(intenc, v);
    return LP_ENCODING_INT;
  }
  *enclen = stringEncodedLen(size);
  return LP_ENCODING_STRING;
}

void lpEncodeString(uint8_t* dst, const uint8_t* s, uint32_t len) {
  if (len < 64) {
    dst[0] = static_cast<uint8_t>(len | LP_ENCODING_6BIT_STR);
    dst += 1;
  } else if (len < 4096) {
    dst[0] = static_cast<uint8_t>((len >> 8) | LP_ENCODING_12BIT_STR);
    dst[1] = static_cast<uint8_t>(len & 0xFF);
    dst += 2;
  } else {
    dst[0] = LP_ENCODING_32BIT_STR;
    putLE(dst + 1, len, 4);
    dst += 5;
  }
  if (len) std::memcpy(dst, s, len);
}

uint32_t lpEncodeBacklen(uint8_t* dst, uint64_t l) {
  uint32_t n;
  // The later limits are exclusive, so 16383 takes three bytes although 14 bits could hold it.
  if (l <= 127) n = 1;
  else if (l < 16383) n = 2;
  else if (l < 2097151) n = 3;
  else if (l < 268435455) n = 4;
  else n = 5;
  if (dst) {
    // Leftmost byte carries the high bits with its high bit clear.
    for (uint32_t i = 0; i < n; i++) {
      uint32_t shift = 7 * (n - 1 - i);
      uint8_t b = static_cast<uint8_t>((l >> shift) & 127);
      if (i > 0) b |= 128;
      dst[i] = b;
    }
  }
  return n;
}

// Walks backwards, low seven bits first, until a byte with a clear high bit. 500 is stored as 0x03
// 0xF4: 0xF4 gives 116, then 0x03 adds 3 << 7 = 384.
uint64_t lpDecodeBacklen(const uint8_t* p) {
  uint64_t val = 0;
  uint32_t shift = 0;
  for (int count = 0;; count++) {
    if (count == int(LP_MAX_BACKLEN_SIZE)) return UINT64_MAX;
    uint8_t b = *p;
    val |= uint64_t(b & 127) << shift;
    if (!(b & 128)) break;
    shift += 7;
    p--;
  }
  return val;
}

}  // namespace velk::listpack
