/*
 * Tests ValidateZiplistBytes, the check a blob from outside must pass before a ZipList walks it.
 * Well-formed blobs, including forms Push would not choose, must be accepted and read alike both
 * ways. Patched and truncated copies of sample() must be refused, and randomly damaged ones that
 * still pass are loaded, walked, searched and edited.
 */
#include <gtest/gtest.h>

#include <random>

#include "datastruct/ziplist/ziplist.h"
#include "datastruct/ziplist/zl_helpers.h"

namespace velk::ziplist {
namespace {

using namespace testing;

bool valid(const Bytes& b, bool pairs = false) { return ValidateZiplistBytes(view(b), pairs, nullptr); }

// The entries start at offsets 10, 17, 19, 322, 336 and 339 and the end byte is at 345, so the
// total is 346. The corruption cases patch fixed offsets, so a change here means working them out
// again.
Bytes sample() {
  return build({str("field"), raw({0xF5}), str(std::string(300, 's')), raw({0xE0, 1, 2, 3, 4, 5, 6, 7, 8}),
                str("x"), raw({0x40, 0x03, 'a', 'b', 'c'})});
}

TEST(ZipListValidate, AcceptsStoredForms) {
  struct Case {
    const char* name;
    Bytes blob;
  };
  std::vector<Case> good = {
      {"empty", build({})},
      {"mixed entries", sample()},
      {"unkept count", build({str("a"), str("b")}, 65535)},
      {"wide small previous length", build({str("a"), raw(str("b").body, true), str("c")})},
      {"negative integers", build({raw({0xFE, 0x80}), raw({0xC0, 0xFF, 0xFF}), raw({0xF0, 0, 0, 0x80}),
                                   raw({0xD0, 0, 0, 0, 0x80}), raw({0xE0, 0, 0, 0, 0, 0, 0, 0, 0x80})})},
      {"long string form for a short string", build({raw({0x80, 0, 0, 0, 2, 'h', 'i'})})},
  };
  for (const auto& c : good) {
    std::string why;
    EXPECT_TRUE(ValidateZiplistBytes(view(c.blob), false, &why)) << c.name << ": " << why;
    ZipList z = load(c.blob);
    EXPECT_EQ(forward(z), backward(z)) << c.name;
  }
}

TEST(ZipListValidate, RejectsCorruption) {
  Bytes base = sample();
  auto patched = [&](size_t at, uint8_t v) {
    Bytes b = base;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    Bytes blob;
  };
  // Offsets 0, 4 and 8 are the low bytes of total, tail offset and count; 10 and 11 start the
  // first entry and 17 and 18 are the whole second one. Its previous length should be 7, not 3.
  // The trailing byte is counted in the total, so only the walk can find it.
  std::vector<Case> bad = {
      {"empty input", {}},
      {"short header", Bytes{11, 0, 0, 0, 10, 0, 0, 0, 0, 0}},
      {"total too big", patched(0, uint8_t(base.size() + 1))},
      {"total too small", patched(0, uint8_t(base.size() - 1))},
      {"end byte missing", patched(base.size() - 1, 0x00)},
      {"tail offset", patched(4, 10)},
      {"count", patched(8, 5)},
      {"unknown integer encoding", patched(18, 0xC1)},
      {"encoding 0xFF", patched(18, 0xFF)},
      {"early end byte", patched(10, 0xFF)},
      {"previous length", patched(17, 3)},
      {"first previous length", patched(10, 1)},
      {"string longer than blob", patched(11, 0x3F)},
      {"trailing garbage", [&] {
         Bytes b = base;
         b.insert(b.end() - 1, 0x00);
         b[0]++;
         return b;
       }()},
  };
  for (const auto& c : bad) {
    std::string why;
    EXPECT_FALSE(ValidateZiplistBytes(view(c.blob), false, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
  // With the pairs flag set, an odd number of entries is refused.
  EXPECT_FALSE(valid(build({str("a")}), true));
  EXPECT_TRUE(valid(build({str("a"), str("1")}), true));
}

// Every prefix is rejected, also with a header and end byte patched to fit.
TEST(ZipListValidate, RejectsTruncations) {
  Bytes base = sample();
  for (size_t n = 0; n < base.size(); n++) {
    Bytes cut(base.begin(), base.begin() + long(n));
    EXPECT_FALSE(valid(cut)) << n;
    if (n < 11) continue;
    cut.back() = 0xFF;
    // Two bytes are enough for the total, as n stays below 346. Tail offset and count still
    // describe the full list.
    cut[0] = uint8_t(n);
    cut[1] = uint8_t(n >> 8);
    EXPECT_FALSE(valid(cut)) << "patched " << n;
  }
}

// Random damage: a blob that passes the check must be safe to walk both
// ways and to search (the sanitizers watch every access).
TEST(ZipListValidate, DamagedBlobsAreRejectedOrSafe) {
  std::mt19937 rng(5);
  Bytes base = sample();
  int accepted = 0;
  for (int iter = 0; iter < 20000; iter++) {
    Bytes b = base;
    int flips = 1 + int(rng() % 3);
    for (int i = 0; i < flips; i++) b[rng() % b.size()] = uint8_t(rng());
    if (!valid(b)) continue;
    accepted++;
    ZipList z = load(b);
    EXPECT_EQ(forward(z).size(), z.Len());
    EXPECT_EQ(forward(z), backward(z));
    z.Find("x", 0);
    z.Push("more", ZIPLIST_HEAD);
    z.Delete(z.Index(-1));
    EXPECT_TRUE(ValidateZiplistBytes(z.GetZlView(), false, nullptr));
  }
  // Guards against a loop that tests nothing. Of the 346 bytes, 300 are characters of the long
  // string, where a change does no harm.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace velk::ziplist
