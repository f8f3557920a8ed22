/*
 * Tests the zipmap reader and validator on blobs built by hand. A blob is a count byte, the pairs
 * and an end byte; each pair is a key length, the key, a value length, a byte giving the number of
 * free bytes, the value and those free bytes. ZipMapValidate has to accept a blob before
 * ZipMapNext walks it, as the walk gets no size. Broken and randomly changed blobs test that
 * check.
 */
#include "datastruct/zipmap/zipmap.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace velk::zipmap {
namespace {

using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Walks a validated blob.
Pairs readAll(const Bytes& zm) {
  Pairs out;
  std::string_view k, v;
  // ZipMapNext returns the position of the next pair and null at the end byte. The views point
  // into zm, so the strings are copied out.
  for (const uint8_t* p = ZipMapRewind(zm.data()); (p = ZipMapNext(p, &k, &v));) out.emplace_back(k, v);
  return out;
}

void putLen(Bytes& b, uint32_t len) {
  uint8_t tmp[5];
  uint32_t n = ZipMapEncodeLength(tmp, len);
  b.insert(b.end(), tmp, tmp + n);
}

// A blob with the given count byte and free bytes after every value.
Bytes build(const Pairs& pairs, uint8_t count, uint8_t freeLen = 0) {
  Bytes b{count};
  for (auto& [k, v] : pairs) {
    putLen(b, uint32_t(k.size()));
    b.insert(b.end(), k.begin(), k.end());
    putLen(b, uint32_t(v.size()));
    b.push_back(freeLen);
    b.insert(b.end(), v.begin(), v.end());
    // The filler differs from the letters used in the tests, so free bytes read as data would show
    // up.
    b.insert(b.end(), freeLen, 0xEE);
  }
  b.push_back(ZIPMAP_END);
  return b;
}

TEST(ZipMap, EmptyBlob) {
  Bytes zm{0x00, 0xFF};
  ASSERT_TRUE(ZipMapValidate(zm.data(), zm.size()));
  // Filled beforehand to show that reaching the end resets both views.
  std::string_view k = "x", v = "y";
  EXPECT_EQ(ZipMapNext(ZipMapRewind(zm.data()), &k, &v), nullptr);
  EXPECT_EQ(k.data(), nullptr);
  EXPECT_EQ(v.data(), nullptr);
}

TEST(ZipMap, SingleEntryBytes) {
  Bytes zm{0x01, 0x03, 0x66, 0x6F, 0x6F, 0x03, 0x00, 0x62, 0x61, 0x72, 0xFF};
  ASSERT_TRUE(ZipMapValidate(zm.data(), zm.size()));
  EXPECT_EQ(readAll(zm), (Pairs{{"foo", "bar"}}));
  EXPECT_EQ(build({{"foo", "bar"}}, 1), zm);
  // Raw lengths include the length field: 1 + 3 for the key, and 1 + 1 + 3 for the value, whose
  // free-count byte is included.
  EXPECT_EQ(ZipMapRawKeyLength(zm.data() + 1), 4u);
  EXPECT_EQ(zipmapRawValueLength(zm.data() + 5), 5u);
}

TEST(ZipMap, FreeBytesAreSkipped) {
  Bytes zm = build({{"a", "x"}, {"b", "yy"}}, 2, 2);
  ASSERT_TRUE(ZipMapValidate(zm.data(), zm.size()));
  EXPECT_EQ(readAll(zm), (Pairs{{"a", "x"}, {"b", "yy"}}));
  EXPECT_EQ(zipmapRawValueLength(zm.data() + 3), 1u + 1 + 1 + 2);
}

TEST(ZipMap, BigLengths) {
  uint8_t buf[5];
  EXPECT_EQ(ZipMapEncodeLength(buf, 300), 5u);
  // 300 is 0x12C, written little-endian after the 0xFE marker. With a null buffer the function
  // just returns the size needed.
  EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{0xFE, 0x2C, 0x01, 0x00, 0x00}));
  EXPECT_EQ(ZipMapDecodeLength(buf), 300u);
  EXPECT_EQ(ZipMapEncodeLength(nullptr, 253), 1u);
  EXPECT_EQ(ZipMapEncodeLength(nullptr, 254), 5u);

  Pairs pairs = {{std::string(300, 'k'), "v"}, {"k2", std::string(254, 'v')}, {"k3", std::string(253, 'w')}};
  Bytes zm = build(pairs, 3);
  ASSERT_TRUE(ZipMapValidate(zm.data(), zm.size()));
  EXPECT_EQ(readAll(zm), pairs);
  EXPECT_EQ(ZipMapRawKeyLength(zm.data() + 1), 305u);
}

TEST(ZipMap, UnknownCountAccepted) {
  Pairs pairs;
  for (int i = 0; i < 300; i++) pairs.emplace_back("f" + std::to_string(i), std::to_string(i));
  // ZIPMAP_BIGLEN in the count byte means the number of pairs is not kept, so the validator
  // accepts it for 300 pairs and for one.
  Bytes many = build(pairs, ZIPMAP_BIGLEN);
  EXPECT_TRUE(ZipMapValidate(many.data(), many.size()));
  EXPECT_EQ(readAll(many), pairs);
  Bytes few = build({{"a", "b"}}, ZIPMAP_BIGLEN);
  EXPECT_TRUE(ZipMapValidate(few.data(), few.size()));
}

TEST(ZipMap, RejectsCorruption) {
  const Bytes good = build({{"foo", "bar"}}, 1);  // 01 03 foo 03 00 bar FF
  auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + long(n)); };
  auto with = [&](size_t off, uint8_t b) {
    Bytes c = good;
    c[off] = b;
    return c;
  };
  Bytes trailing = good;
  trailing.push_back(0x00);
  Bytes bigKeyTruncated{0x01, 0xFE, 0x10, 0x00};
  // A key length of 4294967295 would wrap if added to an offset in 32 bits, and could then seem to
  // fit.
  Bytes hugeKey{0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // In the good blob, offset 1 is the key length, 5 the value length and 6 the free count; the
  // value starts at 7 and the end byte is at 10. A value length of 9 would reach offset 16, and 5
  // free bytes would reach 15, in a blob of 11.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"one byte", Bytes{0x00}},
      {"count byte 255", with(0, 0xFF)},
      {"no end byte", cut(good.size() - 1)},
      {"key runs past end", with(1, 0x20)},
      {"truncated value", cut(8)},
      {"value length 255", with(5, 0xFF)},
      {"value runs past end", with(5, 0x09)},
      {"free bytes past end", with(6, 0x05)},
      {"bytes after end", trailing},
      {"count mismatch", with(0, 2)},
      {"big key length truncated", bigKeyTruncated},
      {"huge key length", hugeKey},
  };
  for (const auto& [name, blob] : cases) {
    std::string err;
    EXPECT_FALSE(ZipMapValidate(blob.data(), blob.size(), &err)) << name;
    EXPECT_FALSE(err.empty()) << name;
  }
}

TEST(ZipMap, MutatedBlobsNeverReadOutside) {
  std::mt19937_64 rng(5);
  Pairs pairs;
  for (int i = 0; i < 12; i++) pairs.emplace_back(std::string(rng() % 20, 'k'), std::string(rng() % 300, 'v'));
  const Bytes good = build(pairs, uint8_t(pairs.size()), 1);
  int accepted = 0;
  for (int round = 0; round < 3000; round++) {
    Bytes b = good;
    for (int f = 0, n = 1 + int(rng() % 3); f < n; f++) b[rng() % b.size()] = uint8_t(rng());
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    // After the resize, b still owns its old, larger buffer. A fresh copy has no such tail, so a
    // memory checker can notice a read past the end.
    Bytes exact(b.begin(), b.end());
    if (!ZipMapValidate(exact.data(), exact.size())) continue;
    accepted++;
    size_t entries = readAll(exact).size();
    // An accepted blob must have a count that agrees with the walk or is marked as not kept.
    EXPECT_TRUE(exact[0] == ZIPMAP_BIGLEN || exact[0] == entries);
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace velk::zipmap
