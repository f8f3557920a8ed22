// Bit counting, bit search and bit-field arithmetic over byte strings.
#include <charconv>
#include <cstring>
#include <limits>

#include "engine/types/bitmap.h"
#include "util/strconv.h"

namespace velk::engine {

namespace {

// Counts, searches and edits bits in plain byte buffers, and checks field arithmetic and
// arguments. None of the functions keeps state; each works on the pointer and length it gets. Bit
// 0 is the top bit of byte 0 throughout, so a field reads as a big-endian number. The overflow
// checks only compute a result and a direction, and leave writing to setUnsignedBitfield. This
// table holds the set-bit count of each byte value, built by splitting off two bits per macro
// level.
constexpr uint8_t kBitsInByte[256] = {
#define B2(n) n, n + 1, n + 1, n + 2
#define B4(n) B2(n), B2(n + 1), B2(n + 1), B2(n + 2)
#define B6(n) B4(n), B4(n + 1), B4(n + 1), B4(n + 2)
    B6(0), B6(1), B6(1), B6(2)
#undef B6
#undef B4
#undef B2
};

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Sums bits in pairs, then nibbles, then bytes; the multiply adds the four byte counts into the
// top byte. For 0xFF the steps give 0xAA, 0x44, 0x08, and the result is 8.
inline uint32_t swarCount(uint32_t v) {
  v = v - ((v >> 1) & 0x55555555u);
  v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
  return (((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

}  // namespace

uint64_t dudodPopcount(const uint8_t* s, size_t count) {
  uint64_t bits = 0;
  // Bytes up to a 4-byte boundary one at a time.
  while ((reinterpret_cast<uintptr_t>(s) & 3) != 0 && count > 0) {
    bits += kBitsInByte[*s++];
    count--;
  }
  // 28 bytes at a time as seven 32-bit words.
  while (count >= 28) {
    for (int i = 0; i < 7; i++) bits += swarCount(load32(s + 4 * i));
    s += 28;
    count -= 28;
  }
  while (count > 0) {
    bits += kBitsInByte[*s++];
    count--;
  }
  return bits;
}

int64_t dudodBitpos(const uint8_t* s, size_t count, int bit) {
  const uint8_t skip = bit ? 0 : 255;
  size_t i = 0;
  while (i < count && s[i] == skip) i++;
  // Only whole skipped bytes were passed, so an empty buffer also ends here: -1 for a 1, 0 for a
  // 0.
  if (i == count) return bit ? -1 : int64_t(count) * 8;
  uint8_t b = s[i];
  for (int j = 0; j < 8; j++) {
    int v = (b >> (7 - j)) & 1;
    if (v == bit) return int64_t(i) * 8 + j;
  }
  return -1;  // not reached: the byte differs from `skip`
}

// Gathers the field from its highest bit down, so it may straddle bytes. With bytes 0x0F 0xF0,
// offset 4 and 8 bits give 0xFF.
uint64_t getUnsignedBitfield(const uint8_t* p, size_t len, uint64_t offset, uint64_t bits) {
  uint64_t value = 0;
  for (uint64_t j = 0; j < bits; j++) {
    uint64_t byte = (offset + j) >> 3;
    uint64_t bit = 7 - ((offset + j) & 7);
    uint64_t v = byte < len ? (p[byte] >> bit) & 1 : 0;
    value = (value << 1) | v;
  }
  return value;
}

int64_t getSignedBitfield(const uint8_t* p, size_t len, uint64_t offset, uint64_t bits) {
  uint64_t u = getUnsignedBitfield(p, len, offset, bits);
  // Copies the field's sign bit upward: 0xFE in 8 bits becomes -2. A 64-bit field is skipped
  // because shifting by 64 is undefined.
  if (bits < 64 && (u & (uint64_t(1) << (bits - 1)))) u |= ~uint64_t(0) << bits;
  return static_cast<int64_t>(u);
}

void setUnsignedBitfield(uint8_t* p, uint64_t offset, uint64_t bits, uint64_t value) {
  for (uint64_t j = 0; j < bits; j++) {
    uint64_t bitval = (value >> (bits - 1 - j)) & 1;
    uint64_t byte = (offset + j) >> 3;
    uint64_t bit = 7 - ((offset + j) & 7);
    p[byte] = uint8_t((p[byte] & ~(1u << bit)) | (bitval << bit));
  }
}

int checkUnsignedBitfieldOverflow(uint64_t value, int64_t incr, uint64_t bits, int owtype,
                                  uint64_t* limit) {
  const uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << bits) - 1;
  // A 128-bit sum cannot overflow here. In 8 bits, 250 + 10 wraps to 4 or saturates at 255; 5 - 10
  // wraps to 251 or saturates at 0.
  const __int128 sum = static_cast<__int128>(value) + incr;
  int dir = 0;
  if (value > max || (incr > 0 && sum > static_cast<__int128>(max))) dir = 1;
  else if (incr < 0 && sum < 0) dir = -1;
  if (dir == 0) return 0;
  if (owtype == BFOVERFLOW_WRAP) {
    *limit = (value + static_cast<uint64_t>(incr)) & max;
  } else if (owtype == BFOVERFLOW_SAT) {
    *limit = dir > 0 ? max : 0;
  }
  return dir;
}

int checkSignedBitfieldOverflow(int64_t value, int64_t incr, uint64_t bits, int owtype,
                                int64_t* limit) {
  const int64_t max = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t(1) << (bits - 1)) - 1;
  const int64_t min = -max - 1;
  const __int128 sum = static_cast<__int128>(value) + incr;
  int dir = 0;
  if (value > max || sum > max) dir = 1;
  else if (value < min || sum < min) dir = -1;
  if (dir == 0) return 0;
  if (owtype == BFOVERFLOW_WRAP) {
    // Unsigned addition wraps without undefined behaviour. The field's top bit then decides the
    // sign: 127 + 1 in 8 bits gives 128, which becomes -128.
    uint64_t res = static_cast<uint64_t>(value) + static_cast<uint64_t>(incr);
    if (bits < 64) {
      uint64_t mask = ~uint64_t(0) << bits;
      if (res & (uint64_t(1) << (bits - 1))) res |= mask;
      else res &= ~mask;
    }
    *limit = static_cast<int64_t>(res);
  } else if (owtype == BFOVERFLOW_SAT) {
    *limit = dir > 0 ? max : min;
  }
  return dir;
}

bool parseBitOffset(std::string_view arg, bool hash, int bits, uint64_t* out) {
  bool usehash = false;
  if (hash && !arg.empty() && arg[0] == '#') {
    usehash = true;
    arg.remove_prefix(1);
  }
  int64_t v;
  if (!util::ParseInt64(arg, &v)) return false;
  if (usehash) {
    // "#3" with 8 bits gives offset 24. The wide product is checked before it is narrowed.
    __int128 prod = static_cast<__int128>(v) * bits;
    if (prod > std::numeric_limits<int64_t>::max() || prod < std::numeric_limits<int64_t>::min()) {
      return false;
    }
    v = static_cast<int64_t>(prod);
  }
  if (v < 0 || static_cast<uint64_t>(v) > kMaxBitOffset) return false;
  *out = static_cast<uint64_t>(v);
  return true;
}

bool parseBitfieldType(std::string_view arg, int* sign, int* bits) {
  if (arg.size() < 2) return false;
  if (arg[0] == 'i') *sign = 1;
  else if (arg[0] == 'u') *sign = 0;
  else return false;
  int64_t n;
  if (!util::ParseInt64(arg.substr(1), &n)) return false;
  // The unsigned limit of 63 keeps each such value within int64_t.
  if (n < 1 || (*sign == 1 && n > 64) || (*sign == 0 && n > 63)) return false;
  *bits = static_cast<int>(n);
  return true;
}

}  // namespace velk::engine
