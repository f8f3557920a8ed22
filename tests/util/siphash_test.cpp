/*
 * Checks SipHash and SipHash_nocase against a slow reference that is written separately. The
 * reference takes its round counts as parameters: it is first tied to known results with 2 and 4
 * rounds, then run with 1 and 2 rounds to judge the functions under test. Further tests cover word
 * edges, the effect of the key, and the case-blind variant, which must equal the plain hash of
 * input whose ASCII letters were lowered first.
 */
#include "util/siphash.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace velk::util {
namespace {

// A plain reference of the construction with c compression and d
// finalisation rounds, written from its definition.
uint64_t refSip(const std::vector<uint8_t>& m, const uint8_t key[16], int c, int d) {
  // b must lie in 1 to 63, since a shift of a 64-bit value by 64 is undefined.
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  // Builds the word byte by byte, so the result doesn't depend on the host's byte order. The bytes
  // 01 02 followed by zeros give 0x0201. The cast must come before the shift, or the byte would be
  // shifted as an int.
  auto le = [](const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
  };
  uint64_t k0 = le(key), k1 = le(key + 8);
  uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                   k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  // The steps run in this order on shared state; each uses words the earlier ones have just
  // changed.
  auto round = [&] {
    v[0] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32);
    v[2] += v[3]; v[3] = rotl(v[3], 16); v[3] ^= v[2];
    v[0] += v[3]; v[3] = rotl(v[3], 21); v[3] ^= v[0];
    v[2] += v[1]; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32);
  };
  // Pad: the message, zeros to a multiple of 8 less one, then the length byte.
  std::vector<uint8_t> padded = m;
  while (padded.size() % 8 != 7) padded.push_back(0);
  // Only the length modulo 256 is kept. Seven bytes need no zeros and make one word with this
  // byte; eight bytes get seven zeros and make two words.
  padded.push_back(static_cast<uint8_t>(m.size()));
  for (size_t i = 0; i < padded.size(); i += 8) {
    uint64_t w = le(&padded[i]);
    v[3] ^= w;
    for (int r = 0; r < c; r++) round();
    v[0] ^= w;
  }
  v[2] ^= 0xff;
  for (int r = 0; r < d; r++) round();
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

const uint8_t kSeqKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST(SipHashReference, MatchesPublishedTwoFourVectors) {
  // The reference itself, run as SipHash-2-4 on the published key 00..0f.
  EXPECT_EQ(refSip({}, kSeqKey, 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(refSip({0}, kSeqKey, 2, 4), 0x74f839c593dc67fdULL);
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(SipHash, MatchesReferenceOneTwoOnAllTailLengths) {
  // The fixed seed makes each run hash the same keys and messages, so a failure can be repeated.
  std::mt19937 rng(7);
  uint8_t key[16];
  for (auto& k : key) k = static_cast<uint8_t>(rng());
  // Lengths 0 to 40 meet each remainder modulo 8, with up to five full words before it.
  for (size_t len = 0; len <= 40; len++) {
    std::vector<uint8_t> m(len);
    for (auto& b : m) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(SipHash(m.data(), m.size(), key), refSip(m, key, 1, 2)) << len;
    EXPECT_EQ(SipHash(m.data(), m.size(), kSeqKey), refSip(m, kSeqKey, 1, 2)) << len;
  }
}

TEST(SipHash, WordBoundaries) {
  // 7 bytes: one final word; 8 bytes: a full word and a length-only word.
  for (const char* s : {"", "abcdefg", "abcdefgh", "abcdefghi"}) {
    auto m = bytes(s);
    EXPECT_EQ(SipHash(m.data(), m.size(), kSeqKey), refSip(m, kSeqKey, 1, 2)) << s;
  }
  // The explicit length 8 keeps the trailing zero byte, so the two inputs differ only by a byte
  // that padding could imitate.
  auto a = bytes("abcdefg"), b = bytes(std::string("abcdefg\0", 8));
  EXPECT_NE(SipHash(a.data(), a.size(), kSeqKey), SipHash(b.data(), b.size(), kSeqKey));
}

TEST(SipHash, KeyMatters) {
  uint8_t other[16];
  for (int i = 0; i < 16; i++) other[i] = static_cast<uint8_t>(kSeqKey[i] ^ 0x5a);
  auto m = bytes("hello");
  EXPECT_NE(SipHash(m.data(), m.size(), kSeqKey), SipHash(m.data(), m.size(), other));
}

TEST(SipHashNocase, EqualsPlainOnLowerCasedInput) {
  const uint8_t* key = reinterpret_cast<const uint8_t*>("0123456789abcdef");
  const std::string inputs[] = {"ABC", "abc", "Hello World, MIXED case 123", "@[`{",
                                std::string("\xc0\xc9\xde\xff", 4), "LONGER THAN SIXTEEN BYTES!"};
  // Bytes from 0x80 up must stay unchanged, hence the manual A to Z range instead of a
  // locale-dependent tolower.
  for (const auto& in : inputs) {
    std::string lower = in;
    for (auto& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    EXPECT_EQ(SipHash_nocase(in.data(), in.size(), key), SipHash(lower.data(), lower.size(), key)) << in;
  }
  EXPECT_EQ(SipHash_nocase("ABC", 3, key), SipHash_nocase("abc", 3, key));
  // 64 '@' and 91 '[' stay as they are: they differ from '`' and '{'.
  EXPECT_NE(SipHash_nocase("@", 1, key), SipHash_nocase("`", 1, key));
  EXPECT_NE(SipHash_nocase("[", 1, key), SipHash_nocase("{", 1, key));
  EXPECT_EQ(SipHash_nocase("@[", 2, key), SipHash("@[", 2, key));
}

}  // namespace
}  // namespace velk::util
