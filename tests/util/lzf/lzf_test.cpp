/*
 * Checks the LZF codec against hand-written streams, then against itself on random data. Most
 * cases go through two helpers that size the output exactly, call the codec and trim the result to
 * the reported count, so a test compares both the bytes and the error. CheckCompressed is held to
 * the same verdicts as Decompress, with the decoded size as an extra condition. The random tests
 * use fixed seeds, so a failing iteration number can be replayed.
 */
#include "util/lzf/lzf.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velk::lzf {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that character and hex literals mix freely; each value is converted to one byte.
Bytes hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

// The output is cut to r.n even on failure. Callers that pass no err can't see the reason for a
// failure, so they have to judge by the bytes.
Bytes compress(const Bytes& in, size_t cap, Error* err = nullptr) {
  Bytes out(cap);
  Result r = Compress(in.data(), in.size(), out.data(), out.size());
  if (err) *err = r.err;
  out.resize(r.n);
  return out;
}

// Unlike in compress, err is required. Trimming to r.n on failure keeps whatever was decoded
// before the error, which DecompressErrors compares.
Bytes decompress(const Bytes& in, size_t cap, Error* err) {
  Bytes out(cap);
  Result r = Decompress(in.data(), in.size(), out.data(), out.size());
  *err = r.err;
  out.resize(r.n);
  return out;
}

TEST(Lzf, KnownStreams) {
  struct Case {
    Bytes in;
    Bytes want;
  };
  // In the first stream, 0x01 announces two literal bytes. 0xE0 has length bits 111, so the length
  // is 7 + 0x57 (87) + 2 = 96, and offset 0 means one byte back. Two closing literals bring the
  // total to 2 + 96 + 2 = 100.
  std::vector<Case> cases = {
      {Bytes(100, 'a'), hex({0x01, 0x61, 0x61, 0xE0, 0x57, 0x00, 0x01, 0x61, 0x61})},
      {hex({'a', 'b', 'c'}), hex({0x02, 'a', 'b', 'c'})},
      {hex({'a', 'b'}), hex({0x01, 'a', 'b'})},
      {hex({'z'}), hex({0x00, 'z'})},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Error err;
    EXPECT_EQ(compress(c.in, 140, &err), c.want);
    EXPECT_EQ(err, OK);
    Bytes back = decompress(c.want, c.in.size(), &err);
    EXPECT_EQ(err, OK);
    EXPECT_EQ(back, c.in);
  }
}

TEST(Lzf, ShortMatchAndLongLiteralRuns) {
  // A 3-byte reference has the length bits 001; position 0 is never a source.
  Bytes in = {'x', 'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd'};
  Bytes got = compress(in, 64);
  // 0x04 starts five literals, then 0x20 0x03 copies three bytes from distance 3 + 1 = 4, giving
  // "abc" again. The last 'd' goes out as a literal of its own.
  EXPECT_EQ(got, hex({0x04, 'x', 'a', 'b', 'c', 'd', 0x20, 0x03, 0x00, 'd'}));
  Error err;
  EXPECT_EQ(decompress(got, in.size(), &err), in);
  // 40 distinct bytes need two literal runs: 32 then 8.
  Bytes lit(40);
  for (int i = 0; i < 40; i++) lit[i] = uint8_t(i);
  got = compress(lit, 64);
  // A run's control byte is its length less one: 31 at index 0, then 32 literals, so the second
  // control byte sits at index 33 and holds 7. Together that is 1 + 32 + 1 + 8 = 42.
  ASSERT_EQ(got.size(), 42u);
  EXPECT_EQ(got[0], 31);
  EXPECT_EQ(got[33], 7);
  EXPECT_EQ(decompress(got, lit.size(), &err), lit);
}

TEST(Lzf, CompressOutputTooSmall) {
  // 21 different values leave nothing to reference, so the stream needs 22 bytes and can't fit in
  // 17.
  Bytes distinct(21);
  for (int i = 0; i < 21; i++) distinct[i] = uint8_t(i * 7 + 1);
  Error err;
  compress(distinct, 17, &err);
  EXPECT_EQ(err, ErrInsufficientBuffer);
  compress(distinct, 0, &err);
  EXPECT_EQ(err, ErrInsufficientBuffer);
  EXPECT_STREQ(ErrorText(ErrInsufficientBuffer), "ERR insufficient output buffer");
  EXPECT_STREQ(ErrorText(ErrDaraCorruption), "ERR invalid compressed data");
}

TEST(Lzf, DecompressErrors) {
  struct Case {
    const char* name;
    Bytes in;
    size_t cap;
    Error want;
    Bytes out;
  };
  // The last field is the output kept at the error. A run or reference that doesn't fit is refused
  // whole: in "reference past output" one literal plus three copied bytes would need 4 of 3, and
  // only the literal remains.
  std::vector<Case> cases = {
      {"single literal", hex({0x00, 0x41}), 1, OK, hex({0x41})},
      {"reference first", hex({0x20, 0x00}), 16, ErrDaraCorruption, {}},
      {"reference past start", hex({0x00, 0x41, 0x20, 0x01}), 16, ErrDaraCorruption, hex({0x41})},
      {"literal runs short", hex({0x05, 0x41, 0x42}), 16, ErrDaraCorruption, {}},
      {"reference without offset", hex({0x00, 0x41, 0x20}), 16, ErrDaraCorruption, hex({0x41})},
      {"long reference without length", hex({0x00, 0x41, 0xE0}), 16, ErrDaraCorruption, hex({0x41})},
      {"long reference without offset", hex({0x00, 0x41, 0xE0, 0x01}), 16, ErrDaraCorruption, hex({0x41})},
      {"literal past output", hex({0x01, 0x41, 0x42}), 1, ErrInsufficientBuffer, {}},
      {"reference past output", hex({0x00, 0x41, 0x20, 0x00}), 3, ErrInsufficientBuffer, hex({0x41})},
      {"empty", {}, 0, OK, {}},
  };
  for (const auto& c : cases) {
    Error err;
    Bytes got = decompress(c.in, c.cap, &err);
    EXPECT_EQ(err, c.want) << c.name;
    EXPECT_EQ(got, c.out) << c.name;
    if (c.want == OK) {
      EXPECT_EQ(CheckCompressed(c.in.data(), c.in.size(), c.out.size()), OK) << c.name;
    } else {
      EXPECT_EQ(CheckCompressed(c.in.data(), c.in.size(), c.cap), c.want) << c.name;
    }
  }
}

TEST(Lzf, DecompressOneByteShort) {
  Bytes in(1000);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t("velk data "[i % 10]);
  Bytes c = compress(in, in.size());
  ASSERT_FALSE(c.empty());
  Error err;
  decompress(c, in.size() - 1, &err);
  EXPECT_EQ(err, ErrInsufficientBuffer);
  EXPECT_EQ(CheckCompressed(c.data(), c.size(), in.size() - 1), ErrInsufficientBuffer);
  // The size given to CheckCompressed must be exact: one too small reads as a full buffer, one too
  // large as corruption.
  EXPECT_EQ(CheckCompressed(c.data(), c.size(), in.size() + 1), ErrDaraCorruption);
  EXPECT_EQ(CheckCompressed(c.data(), c.size(), in.size()), OK);
}

// Round trips of random data with repeats, including the 8 KiB distance
// limit and references of the maximum length.
TEST(Lzf, RandomRoundTrips) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 300; iter++) {
    size_t n = rng() % 40000;
    Bytes in(n);
    int alphabet = 1 + int(rng() % 255);
    for (size_t i = 0; i < n; i++) {
      if (i > 10 && rng() % 3 == 0) {
        // back lies between 1 and min(i, 9000), so i - back never goes below 0, while some
        // distances pass the 8192 bytes a reference can reach.
        size_t back = 1 + rng() % std::min<size_t>(i, 9000);
        in[i] = in[i - back];
      } else {
        in[i] = uint8_t(rng() % alphabet);
      }
    }
    // Data that won't compress costs one control byte per 32 literals, so n / 16 + 64 spare bytes
    // leave room to succeed.
    Bytes c = compress(in, n + n / 16 + 64);
    ASSERT_TRUE(n == 0 || !c.empty());
    Error err;
    ASSERT_EQ(decompress(c, n, &err), in) << iter;
    ASSERT_EQ(err, OK);
    ASSERT_EQ(CheckCompressed(c.data(), c.size(), n), OK);
  }
}

// Whatever the stream, decompression stays within its buffers (the
// sanitizers check the accesses) and reports no more than the output size.
TEST(Lzf, GarbageNeverEscapesBuffers) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 3000; iter++) {
    Bytes in(rng() % 64);
    for (auto& b : in) b = uint8_t(rng());
    size_t cap = rng() % 128;
    Bytes out(cap);
    Result r = Decompress(in.data(), in.size(), out.data(), out.size());
    ASSERT_LE(r.n, cap);
    Error chk = CheckCompressed(in.data(), in.size(), cap);
    // A stream that decodes cleanly to fewer than cap bytes is left out here, since
    // CheckCompressed also wants the size to match.
    if (r.ok() && r.n == cap) {
      ASSERT_EQ(chk, OK);
    }
    if (!r.ok()) {
      ASSERT_EQ(chk, r.err);
    }
  }
}

TEST(Lzf, ReusedHashTableStillRoundTrips) {
  // Zeroed once and then shared by the three passes, so each later pass starts with what the
  // previous one left. The short text follows 3000 bytes of 'x', and no leftover entry may spoil
  // its output.
  std::vector<uint32_t> table(HashTableSize, 0);
  std::string a(3000, 'x'), b = "some other text that repeats, some other text that repeats";
  for (const std::string& s : {a, b, a}) {
    Bytes out(s.size() + 64);
    Result r = CompressFast(s.data(), s.size(), out.data(), out.size(), table.data());
    ASSERT_TRUE(r.ok());
    std::string back(s.size(), '\0');
    Result d = Decompress(out.data(), r.n, back.data(), back.size());
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(back, s);
  }
}

}  // namespace
}  // namespace velk::lzf
