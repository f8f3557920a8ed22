/*
 * Hashes a byte string to 64 bits under a 16-byte key, reading little-endian words so that the
 * result is the same on either byte order. One template serves both public functions: it sets up
 * State from the key, compresses the full 8-byte words, then a last word made of the leftover
 * bytes and the length, and finishes.
 */
#include "util/siphash.h"
#include "util/text.h"

#include <bit>
#include <cstring>

namespace velk::util {

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Little-endian 64-bit load.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The last len (< 8) bytes at p, little-endian, without reading past them.
inline uint64_t loadTail(const uint8_t* p, size_t len) {
  uint64_t b = 0;
  switch (len) {
    case 7: b |= static_cast<uint64_t>(p[6]) << 48; [[fallthrough]];
    case 6: b |= static_cast<uint64_t>(p[5]) << 40; [[fallthrough]];
    case 5: b |= static_cast<uint64_t>(p[4]) << 32; [[fallthrough]];
    // Four bytes are loaded at once here, so this case returns instead of falling through and
    // adding bytes 2, 1 and 0 again.
    case 4: {
      uint32_t w;
      std::memcpy(&w, p, sizeof w);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
      return b | w;
    }
    case 3: b |= static_cast<uint64_t>(p[2]) << 16; [[fallthrough]];
    case 2: b |= static_cast<uint64_t>(p[1]) << 8; [[fallthrough]];
    case 1: b |= p[0]; break;
    default: break;
  }
  return b;
}

struct State {
  uint64_t v0, v1, v2, v3;

  State(const uint8_t* key) {
    uint64_t k0 = load64(key), k1 = load64(key + 8);
    v0 = 0x736f6d6570736575ULL ^ k0;
    v1 = 0x646f72616e646f6dULL ^ k1;
    v2 = 0x6c7967656e657261ULL ^ k0;
    v3 = 0x7465646279746573ULL ^ k1;
  }

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }

  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }

  uint64_t finish() {
    v2 ^= 0xff;
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// The cast back to unsigned keeps bytes from 0x80 up from being sign-extended when they are
// widened and shifted into the last word.
inline uint8_t foldAscii(uint8_t c) { return static_cast<uint8_t>(LowerByte(static_cast<char>(c))); }

template <bool Nocase>
uint64_t siphash12(const void* in, size_t len, const uint8_t* key) {
  const auto* p = static_cast<const uint8_t*>(in);
  State s(key);
  size_t full = len & ~size_t{7};
  uint8_t word[8];
  for (size_t i = 0; i < full; i += 8) {
    if constexpr (Nocase) {
      // Folding goes into a copy, so the caller's bytes stay as they are.
      for (int j = 0; j < 8; j++) word[j] = foldAscii(p[i + j]);
      s.compress(load64(word));
    } else {
      s.compress(load64(p + i));
    }
  }
  // The low byte of the length sits above at most 7 leftover bytes. For len 13, full is 8, five
  // bytes fill bits 0 to 39 and 13 goes into bits 56 to 63.
  uint64_t b = static_cast<uint64_t>(len) << 56;
  if constexpr (Nocase) {
    for (size_t j = 0; j < (len & 7); j++) b |= static_cast<uint64_t>(foldAscii(p[full + j])) << (8 * j);
  } else {
    b |= loadTail(p + full, len & 7);
  }
  s.compress(b);
  return s.finish();
}

}  // namespace

uint64_t SipHash(const void* in, size_t len, const uint8_t* key) {
  return siphash12<false>(in, len, key);
}

uint64_t SipHash_nocase(const void* in, size_t len, const uint8_t* key) {
  return siphash12<true>(in, len, key);
}

}  // namespace velk::util
