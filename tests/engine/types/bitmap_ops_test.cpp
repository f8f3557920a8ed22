/*
 * Exercises the bit-level helpers on raw byte buffers: counting set bits, finding the first bit of
 * a value, reading and writing integer fields at arbitrary bit offsets, and parsing offset and
 * type arguments. Bit 0 is the high bit of the first byte throughout. The overflow checks work on
 * plain numbers and return a direction, 1 above the range, -1 below it and 0 inside, while the
 * mode decides what goes to the output.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/types/bitmap.h"

namespace velk::engine {
namespace {

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Slow reference count, one byte at a time, that the fast version must agree with.
uint64_t naivePopcount(const std::string& s) {
  uint64_t n = 0;
  for (unsigned char c : s) n += __builtin_popcount(c);
  return n;
}

TEST(BitmapOps, PopcountMatchesBytewiseCountAtEveryAlignment) {
  EXPECT_EQ(dudodPopcount(U(std::string("foobar")), 6), 26u);
  std::string s;
  for (int i = 0; i < 200; i++) s.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  // Eight start offsets cover the possible positions within an 8-byte word, and 7 + 190 stays
  // inside the 200 bytes. The lengths 27, 28 and 29 sit on both sides of a 28-byte block.
  for (size_t start = 0; start < 8; start++) {
    for (size_t len : {0u, 1u, 27u, 28u, 29u, 57u, 100u, 190u}) {
      std::string part = s.substr(start, len);
      EXPECT_EQ(dudodPopcount(U(s) + start, len), naivePopcount(part)) << start << " " << len;
    }
  }
}

// The search for a 0 treats the string as followed by zeros, so three 0xff bytes give 24, one past
// the end, and an empty string gives 0. The search for a 1 has no such bit to find and gives -1.
// Lengths are passed to std::string because the literals hold NUL bytes.
TEST(BitmapOps, Bitpos) {
  struct Case {
    std::string bytes;
    int bit;
    int64_t want;
  } cases[] = {
      {std::string("\xff\xf0\x00", 3), 0, 12},
      {std::string("\xff\xf0\x00", 3), 1, 0},
      {std::string("\x00\x00\x01", 3), 1, 23},
      {std::string("\xff\xff\xff", 3), 0, 24},
      {std::string("\x00\x00", 2), 1, -1},
      {std::string(""), 1, -1},
      {std::string(""), 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dudodBitpos(U(c.bytes), c.bytes.size(), c.bit), c.want);
  }
}

TEST(BitmapOps, FieldsReadBigEndianBitOrderAndZeroPastEnd) {
  std::string s("\x81\x7f", 2);  // 1000 0001 0111 1111
  EXPECT_EQ(getUnsignedBitfield(U(s), 2, 0, 8), 0x81u);
  // Bits 4 to 11 are 0001 0111, across the byte boundary.
  EXPECT_EQ(getUnsignedBitfield(U(s), 2, 4, 8), 0x17u);
  EXPECT_EQ(getSignedBitfield(U(s), 2, 0, 8), -127);
  // A one-bit signed field has just its sign bit, so a set bit reads as -1.
  EXPECT_EQ(getSignedBitfield(U(s), 2, 0, 1), -1);
  EXPECT_EQ(getUnsignedBitfield(U(s), 2, 12, 8), 0xF0u);  // last nibble then zeros
  EXPECT_EQ(getUnsignedBitfield(U(s), 2, 100, 16), 0u);
  EXPECT_EQ(getSignedBitfield(U(s), 2, 8, 64), int64_t(0x7f00000000000000LL));
}

TEST(BitmapOps, SetFieldRoundTripsAtOddOffsets) {
  for (uint64_t bits : {1u, 5u, 8u, 13u, 63u, 64u}) {
    for (uint64_t off : {0u, 3u, 7u, 9u}) {
      std::vector<uint8_t> buf(16, 0xAA);
      // Shifting a 64-bit value by 64 is undefined, so the full-width mask is spelled out.
      uint64_t v = 0x123456789abcdef1ULL & (bits == 64 ? ~0ULL : ((1ULL << bits) - 1));
      setUnsignedBitfield(buf.data(), off, bits, v);
      EXPECT_EQ(getUnsignedBitfield(buf.data(), buf.size(), off, bits), v) << bits << "@" << off;
      // Bits around the field keep their old values.
      if (off > 0) {
        // The first `off` bits of the 0xAA pattern, right-aligned: for offset 3 they are 101, or
        // 5. The guard on `off` also avoids a shift by 64.
        EXPECT_EQ(getUnsignedBitfield(buf.data(), buf.size(), 0, off), 0xAAAAAAAAAAAAAAAAULL >> (64 - off));
      }
    }
  }
}

TEST(BitmapOps, SignedOverflowModes) {
  struct Case {
    int64_t value, incr;
    uint64_t bits;
    int want_dir;
    int64_t wrap, sat;
  } cases[] = {
      {100, 100, 8, 1, -56, 127},
      {0, -200, 8, -1, 56, -128},
      {-128, -1, 8, -1, 127, -128},
      {127, 0, 8, 0, 0, 0},
      {200, 0, 8, 1, -56, 127},  // SET of a value beyond the type
      {INT64_MAX, 1, 64, 1, INT64_MIN, INT64_MAX},
      {INT64_MIN, -1, 64, -1, INT64_MAX, INT64_MIN},
      {INT64_MAX, INT64_MIN, 64, 0, 0, 0},  // opposite signs cannot leave the range
      {0, 1, 1, 1, -1, 0},
  };
  for (const auto& c : cases) {
    // FAIL must leave its output alone, which the 42 shows. When the direction is 0, the wrap and
    // sat columns are fillers and go unchecked.
    int64_t wrap = 0, sat = 0, fail = 42;
    EXPECT_EQ(checkSignedBitfieldOverflow(c.value, c.incr, c.bits, BFOVERFLOW_WRAP, &wrap), c.want_dir);
    checkSignedBitfieldOverflow(c.value, c.incr, c.bits, BFOVERFLOW_SAT, &sat);
    EXPECT_EQ(checkSignedBitfieldOverflow(c.value, c.incr, c.bits, BFOVERFLOW_FAIL, &fail), c.want_dir);
    EXPECT_EQ(fail, 42);
    if (c.want_dir != 0) {
      // Wrapping keeps the low bits and reads them as signed: 100 + 100 = 200, and 200 - 256 = -56
      // in 8 bits.
      EXPECT_EQ(wrap, c.wrap) << c.value << "+" << c.incr;
      EXPECT_EQ(sat, c.sat) << c.value << "+" << c.incr;
    }
  }
}

TEST(BitmapOps, UnsignedOverflowModes) {
  struct Case {
    uint64_t value;
    int64_t incr;
    uint64_t bits;
    int want_dir;
    uint64_t wrap, sat;
  } cases[] = {
      {0, -1, 8, -1, 255, 0},
      {255, 1, 8, 1, 0, 255},
      {250, 10, 8, 1, 4, 255},
      {static_cast<uint64_t>(-1), 0, 8, 1, 255, 255},  // negative SET value counts as huge
      {5, -5, 8, 0, 0, 0},
      {(1ULL << 63) - 1, 1, 63, 1, 0, (1ULL << 63) - 1},
  };
  for (const auto& c : cases) {
    uint64_t wrap = 0, sat = 0;
    EXPECT_EQ(checkUnsignedBitfieldOverflow(c.value, c.incr, c.bits, BFOVERFLOW_WRAP, &wrap), c.want_dir);
    checkUnsignedBitfieldOverflow(c.value, c.incr, c.bits, BFOVERFLOW_SAT, &sat);
    if (c.want_dir != 0) {
      // Wrapping is modulo 2^bits: 250 + 10 = 260, which leaves 4 in 8 bits, while saturation
      // stops at 255.
      EXPECT_EQ(wrap, c.wrap);
      EXPECT_EQ(sat, c.sat);
    }
  }
}

TEST(BitmapOps, OffsetAndTypeArguments) {
  // A "#" offset counts fields rather than bits, so "#2" with 8-bit fields is 2 * 8 = 16; it is
  // refused unless `hash` is set. The highest bit offset accepted is 2^32 - 1.
  struct Off {
    std::string arg;
    bool hash;
    int bits;
    bool ok;
    uint64_t want;
  } offs[] = {
      {"0", false, 0, true, 0},          {"+7", false, 0, true, 7},
      {"4294967295", false, 0, true, 4294967295ULL},
      {"4294967296", false, 0, false, 0}, {"-1", false, 0, false, 0},
      {"", false, 0, false, 0},          {"#2", true, 8, true, 16},
      {"#2", false, 8, false, 0},        {"#", true, 8, false, 0},
      {"#9223372036854775807", true, 8, false, 0},
      {"1e3", false, 0, false, 0},       {" 1", false, 0, false, 0},
  };
  for (const auto& o : offs) {
    uint64_t v = 0;
    EXPECT_EQ(parseBitOffset(o.arg, o.hash, o.bits, &v), o.ok) << o.arg;
    if (o.ok) {
      EXPECT_EQ(v, o.want) << o.arg;
    }
  }
  // Signed fields go up to 64 bits but unsigned ones only to 63, and the type letter must be lower
  // case.
  struct Ty {
    std::string arg;
    bool ok;
    int sign, bits;
  } types[] = {
      {"i8", true, 1, 8}, {"u8", true, 0, 8}, {"i64", true, 1, 64}, {"u63", true, 0, 63},
      {"u64", false, 0, 0}, {"i65", false, 0, 0}, {"i0", false, 0, 0}, {"I8", false, 0, 0},
      {"i", false, 0, 0}, {"x8", false, 0, 0}, {"i-1", false, 0, 0},
  };
  for (const auto& t : types) {
    int sign = -1, bits = -1;
    EXPECT_EQ(parseBitfieldType(t.arg, &sign, &bits), t.ok) << t.arg;
    if (t.ok) {
      EXPECT_EQ(sign, t.sign);
      EXPECT_EQ(bits, t.bits);
    }
  }
}

}  // namespace
}  // namespace velk::engine
