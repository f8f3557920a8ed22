/*
 * Tests a ziplist used as a sorted set or hash, where each member or key is followed by its score
 * or value as the next entry. Score and lexical range searches return the byte offset of the first
 * or last matching member, or -1, and rely on the pairs being stored in order. Random draws fill
 * caller-supplied ZiplistEntry arrays. A member without its score raises std::logic_error, and the
 * last test compares score ranges with a plain scan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>

#include "datastruct/ziplist/ziplist.h"
#include "datastruct/ziplist/zl_helpers.h"

namespace velk::ziplist {
namespace {

using namespace testing;
using skiplist::MaxString;
using skiplist::MinString;

// Stores the pairs in the order given, without sorting, so callers must pass them already in range
// order.
ZipList zset(const std::vector<std::pair<std::string, std::string>>& ms) {
  ZipList z;
  for (const auto& [m, s] : ms) {
    z.Push(m, ZIPLIST_TAIL);
    z.Push(s, ZIPLIST_TAIL);
  }
  return z;
}

std::string memberAt(const ZipList& z, int32_t p) { return p == -1 ? "<none>" : text(z.Get(p)); }

TEST(ZipListZset, ScoreRanges) {
  ZipList z = zset({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  struct Case {
    ZrangeSpec r;
    std::string first, last;
  };
  // The two flags exclude the lower and upper bound: 1 to 3 with both set leaves just b. Inverted
  // ranges, and ranges that fall between two scores, match nothing.
  std::vector<Case> cases = {
      {{2, 3, false, false}, "b", "c"},
      {{3, 10, true, false}, "<none>", "<none>"},
      {{5, 1, false, false}, "<none>", "<none>"},
      {{1, 1, false, false}, "a", "a"},
      {{1, 1, true, false}, "<none>", "<none>"},
      {{1, 3, true, true}, "b", "b"},
      {{1.5, 1.7, false, false}, "<none>", "<none>"},
      {{-1e300, 1e300, false, false}, "a", "c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memberAt(z, z.FirstInRange(c.r)), c.first) << c.r.Min << " " << c.r.Max;
    EXPECT_EQ(memberAt(z, z.LastInRange(c.r)), c.last) << c.r.Min << " " << c.r.Max;
  }
  EXPECT_FALSE(z.IsInRange({5, 1, false, false}));
  // The entry for m takes 3 bytes, so its score starts at 13. A score stored as a string is
  // parsed, and text that is no number reads as 0.
  EXPECT_DOUBLE_EQ(zset({{"m", "2.5"}}).GetScore(13), 2.5);
  EXPECT_DOUBLE_EQ(zset({{"m", "junk"}}).GetScore(13), 0);
}

TEST(ZipListZset, LexRanges) {
  ZipList z = zset({{"a", "0"}, {"b", "0"}, {"c", "0"}});
  ZipList num = zset({{"5", "0"}});
  struct Case {
    const ZipList* z;
    ZLexRangeSpec r;
    std::string first, last;
  };
  std::string mn(MinString), mx(MaxString);
  // The last two numbers mark a bound as infinite, -1 below and 1 above, so the set from mn to mx
  // covers all members. Member 5 is stored as an integer but compared as text, which puts it below
  // 6.
  std::vector<Case> cases = {
      {&z, {"a", "c", false, true}, "a", "b"},
      {&z, {"a", "c", true, false}, "b", "c"},
      {&z, {"aa", "bb", false, false}, "b", "b"},
      {&z, {mn, mx, true, true, -1, 1}, "a", "c"},
      {&z, {mx, mn, true, true, 1, -1}, "<none>", "<none>"},
      {&z, {"b", "b", false, false}, "b", "b"},
      {&z, {"b", "b", true, false}, "<none>", "<none>"},
      {&num, {"1", "9", false, false}, "5", "5"},
      {&num, {"6", mx, false, true, 0, 1}, "<none>", "<none>"},
      {&num, {mn, "6", true, false, -1, 0}, "5", "5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memberAt(*c.z, c.z->FirstInLexRange(c.r)), c.first) << c.r.Min << ".." << c.r.Max;
    EXPECT_EQ(memberAt(*c.z, c.z->LastInLexRange(c.r)), c.last) << c.r.Min << ".." << c.r.Max;
  }
}

// The texts "minstring" and "maxstring" as members compare as bytes.
TEST(ZipListZset, InfinityTextsAsMembers) {
  std::string mn(MinString), mx(MaxString);
  ZipList z = zset({{"a", "0"}, {mx, "0"}, {mn, "0"}});
  ZLexRangeSpec all{mn, mx, true, true, -1, 1};
  // Index counts entries, not pairs, so the second and third members are at 2 and 4. In byte order
  // maxstring comes before minstring, which is why the full range ends at mn.
  int32_t pmin = z.Index(4), pmax = z.Index(2);
  EXPECT_TRUE(z.ZzlLexValueGteMin(pmin, all));
  EXPECT_TRUE(z.ZzlLexValueGteMin(pmin, {"a", "z", false, false}));
  // As a member, maxstring is below zzz; it is not treated as infinity.
  EXPECT_FALSE(z.ZzlLexValueGteMin(pmax, {"zzz", "zzz", false, false}));
  EXPECT_FALSE(z.ZzlLexValueGteMin(pmax, {mx, mx, true, true, 1, 1}));
  EXPECT_TRUE(z.ZzlLexValueLetMax(pmax, {"a", "zzz", false, false}));
  EXPECT_TRUE(z.ZzlLexValueLetMax(pmax, {mn, mx, true, false, -1, 1}));
  EXPECT_EQ(memberAt(z, z.FirstInLexRange(all)), "a");
  EXPECT_EQ(memberAt(z, z.LastInLexRange(all)), mn);
}

TEST(ZipListZset, BrokenLayoutIsFatal) {
  // The member 5 has no score after it. Since a scores 1, below the range, the search moves on to
  // that member and must throw instead of reading past the end.
  ZipList odd = listOf({"a", "1", "5"});
  EXPECT_THROW(odd.GetScore(-1), std::logic_error);
  EXPECT_THROW(odd.FirstInRange({2, 10, false, false}), std::logic_error);
  odd = listOf({"a", "x", "b"});
  ZipList empty;
  EXPECT_THROW(empty.ZiplistRandomPair(0, nullptr, nullptr), std::logic_error);
  EXPECT_THROW(empty.ZiplistRandomPairs(1, nullptr, nullptr), std::logic_error);
  try {
    odd.FirstInLexRange({"c", "d", false, false});
    // Reached only when nothing was thrown, which has to count as a failure.
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "FirstInLexRange: sptr == -1 ");
  }
}

TEST(ZipListZset, RandomPair) {
  ZipList h = listOf({"f", "7"});
  ZiplistEntry k, v;
  // With one pair the draw is certain. An integer entry leaves Sval unset and fills Lval, and the
  // value pointer may be null when just the key is wanted.
  h.ZiplistRandomPair(1, &k, &v);
  EXPECT_EQ(k.Sval, "f");
  EXPECT_FALSE(v.Sval.has_value());
  EXPECT_EQ(v.Lval, 7);
  ZiplistEntry only;
  listOf({"12", "x"}).ZiplistRandomPair(1, &only, nullptr);
  EXPECT_EQ(only.Lval, 12);
}

TEST(ZipListZset, RandomPairsWithRepeats) {
  ZipList h = listOf({"k1", "v1", "k2", "2"});
  std::vector<ZiplistEntry> keys(5), vals(5);
  // Five draws from two pairs must repeat some. Each value has to belong to the key drawn with it,
  // and a string value leaves Lval at -1.
  h.ZiplistRandomPairs(5, keys.data(), vals.data());
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(keys[i].Sval.has_value());
    if (*keys[i].Sval == "k1") {
      EXPECT_EQ(vals[i].Sval, "v1");
      EXPECT_EQ(vals[i].Lval, -1);
    } else {
      EXPECT_EQ(*keys[i].Sval, "k2");
      EXPECT_FALSE(vals[i].Sval.has_value());
      EXPECT_EQ(vals[i].Lval, 2);
    }
  }
}

TEST(ZipListZset, RandomPairsUnique) {
  ZipList h = listOf({"a", "1", "b", "2", "c", "3"});
  std::vector<ZiplistEntry> keys(5), vals(5);
  // Asking for 5 of 3 pairs gives each pair once, in list order, and returns 3.
  EXPECT_EQ(h.RandomPairsUnique(5, keys.data(), vals.data()), 3u);
  EXPECT_EQ(keys[0].Sval, "a");
  EXPECT_EQ(keys[1].Sval, "b");
  EXPECT_EQ(keys[2].Sval, "c");
  EXPECT_EQ(vals[2].Lval, 3);

  ZipList two = listOf({"a", "1", "b", "2"});
  int firsts = 0;
  const int draws = 4000;
  for (int i = 0; i < draws; i++) {
    ZiplistEntry k;
    ASSERT_EQ(two.RandomPairsUnique(1, &k, nullptr), 1u);
    firsts += k.Sval == "a";
  }
  // An even draw gives about 2000 of 4000 with a standard deviation near 32, so the limits of 1600
  // and 2400 leave ample room for chance.
  EXPECT_GT(firsts, draws * 4 / 10);
  EXPECT_LT(firsts, draws * 6 / 10);
}

// Range answers checked against a brute-force scan of a sorted model.
TEST(ZipListZset, RangesMatchModel) {
  std::mt19937 rng(9);
  for (int round = 0; round < 40; round++) {
    std::vector<std::pair<double, std::string>> ref;
    int n = int(rng() % 30);
    for (int i = 0; i < n; i++) ref.push_back({double(rng() % 10), std::string(1 + rng() % 3, char('a' + rng() % 5))});
    // Pairs sort by score and then by member, the order in which they are pushed below.
    std::sort(ref.begin(), ref.end());
    ref.erase(std::unique(ref.begin(), ref.end(), [](auto& x, auto& y) { return x.second == y.second; }), ref.end());
    std::sort(ref.begin(), ref.end());
    ZipList z;
    for (const auto& [s, m] : ref) {
      z.Push(m, ZIPLIST_TAIL);
      z.Push(std::to_string(int(s)), ZIPLIST_TAIL);
    }
    for (int q = 0; q < 50; q++) {
      // Both bounds run from -1 to 10 around scores of 0 to 9, so empty, inverted and one-sided
      // ranges all come up.
      ZrangeSpec r{double(rng() % 12) - 1, double(rng() % 12) - 1, bool(rng() % 2), bool(rng() % 2)};
      std::string first = "<none>", last = "<none>";
      for (const auto& [s, m] : ref) {
        if (skiplist::ZslValueGteMin(s, r) && skiplist::ZslValueLteMax(s, r)) {
          // The scan goes upwards, so first is set once while last is overwritten by each later
          // match.
          if (first == "<none>") first = m;
          last = m;
        }
      }
      ASSERT_EQ(memberAt(z, z.FirstInRange(r)), first);
      ASSERT_EQ(memberAt(z, z.LastInRange(r)), last);
    }
  }
}

}  // namespace
}  // namespace velk::ziplist
