// Sorted-set values: ZADD flag outcomes, member order, ranks, removal, the
// snapshot conversion, deep copies, and a randomized comparison of the
// member table and the skiplist with an ordered model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "datastruct/ziplist/ziplist.h"
#include "engine/keyspace/generic.h"
#include "engine/types/zset.h"

namespace velk::engine {
namespace {

using define::OBJ_ENCODING_SKIPLIST;
using define::OBJ_ENCODING_ZIPLIST;

struct ZsetOwned {
  DataEntry* e;
  explicit ZsetOwned(DataEntry* x) : e(x) {}
  ~ZsetOwned() { FreeDataEntry(e); }
  ZsetOwned(const ZsetOwned&) = delete;
  ZsetOwned& operator=(const ZsetOwned&) = delete;
};

using Pairs = std::vector<std::pair<std::string, double>>;

Pairs inOrder(const zset* z) {
  Pairs out;
  for (auto* n = ZsetFirst(z); n; n = ZsetNext(n)) out.emplace_back(n->Ele, n->Score);
  return out;
}

int add(DataEntry* o, std::string_view ele, double score, int in, double* newscore = nullptr) {
  int flags = in;
  int ok = zsetAdd(o, ele, &flags, newscore, score);
  return ok ? flags : -flags;  // a failure comes back negated
}

TEST(ZsetValue, AddOutcomes) {
  ZsetOwned z(createZsetObject());
  const double inf = std::numeric_limits<double>::infinity();
  double ns = -1;
  struct Case {
    const char* ele;
    double score;
    int in;
    int want;  // outcome flags, negated for a failure
  } cases[] = {
      {"a", 1, ZADD_NONE, ZADD_ADDED},
      {"a", 1, ZADD_NONE, 0},                 // equal score: neither added nor updated
      {"a", 2, ZADD_NONE, ZADD_UPDATED},
      {"a", 5, ZADD_NX, ZADD_NOP},
      {"b", 5, ZADD_XX, ZADD_NOP},
      {"a", 3, ZADD_INCR, ZADD_UPDATED},      // 2 + 3
      {"i", inf, ZADD_NONE, ZADD_ADDED},
      {"i", -inf, ZADD_INCR, -ZADD_NAN},      // inf + -inf
      {"n", std::nan(""), ZADD_NONE, -ZADD_NAN},
  };
  for (const auto& c : cases) EXPECT_EQ(add(z.e, c.ele, c.score, c.in, &ns), c.want) << c.ele << " " << c.score;
  double s;
  ASSERT_EQ(zsetScore(z.e, "a", &s), 0);
  EXPECT_EQ(s, 5);
  ASSERT_EQ(zsetScore(z.e, "i", &s), 0);
  EXPECT_EQ(s, inf);
  EXPECT_EQ(zsetScore(z.e, "n", &s), -1);
  EXPECT_EQ(zsetScore(z.e, "b", &s), -1);
  EXPECT_EQ(zsetLength(z.e), 2u);
  ns = 0;
  EXPECT_EQ(add(z.e, "c", 1.5, ZADD_INCR, &ns), ZADD_ADDED);
  EXPECT_EQ(ns, 1.5);
}

TEST(ZsetValue, OrderRankAndRemoval) {
  ZsetOwned z(createZsetObject());
  for (const char* m : {"b", "aa", "a", "\xff", "z"}) add(z.e, m, 0, ZADD_NONE);
  add(z.e, "low", -1, ZADD_NONE);
  EXPECT_EQ(inOrder(ZsetOf(z.e)), (Pairs{{"low", -1}, {"a", 0}, {"aa", 0}, {"b", 0}, {"z", 0}, {"\xff", 0}}));
  EXPECT_EQ(zsetRank(z.e, "low", false), 0);
  EXPECT_EQ(zsetRank(z.e, "\xff", true), 0);
  EXPECT_EQ(zsetRank(z.e, "aa", false), 2);
  EXPECT_EQ(zsetRank(z.e, "aa", true), 3);
  EXPECT_EQ(zsetRank(z.e, "nope", false), -1);
  EXPECT_EQ(zsetDel(z.e, "aa"), 1);
  EXPECT_EQ(zsetDel(z.e, "aa"), 0);
  EXPECT_EQ(zsetRank(z.e, "b", false), 2);
  std::string_view ele;
  double score = 7;
  zsetTypeRandomElement(z.e, &ele, &score);
  double stored;
  ASSERT_EQ(zsetScore(z.e, ele, &stored), 0);
  EXPECT_EQ(stored, score);
}

TEST(ZsetValue, SnapshotZiplistConverts) {
  auto* zl = new ziplist::ZipList();
  zl->Push("12", ziplist::ZIPLIST_TAIL);   // an integer member entry
  zl->Push("1.5", ziplist::ZIPLIST_TAIL);  // a text score entry
  zl->Push("m", ziplist::ZIPLIST_TAIL);
  zl->Push("3", ziplist::ZIPLIST_TAIL);    // an integer score entry
  zl->Push("bad", ziplist::ZIPLIST_TAIL);
  zl->Push("x", ziplist::ZIPLIST_TAIL);    // unreadable score: 0
  ZsetOwned z(NewDataEntry(define::OBJ_ZSET, OBJ_ENCODING_ZIPLIST, zl));
  zsetConvert(z.e, OBJ_ENCODING_SKIPLIST);
  ASSERT_EQ(z.e->Encoding, OBJ_ENCODING_SKIPLIST);
  EXPECT_EQ(inOrder(ZsetOf(z.e)), (Pairs{{"bad", 0}, {"12", 1.5}, {"m", 3}}));
  zsetConvert(z.e, OBJ_ENCODING_SKIPLIST);  // already converted: nothing happens
  EXPECT_EQ(zsetLength(z.e), 3u);
}

TEST(ZsetValue, CopySharesNothing) {
  ZsetOwned z(createZsetObject());
  for (int i = 0; i < 50; i++) add(z.e, "m" + std::to_string(i), i % 7, ZADD_NONE);
  ZsetOwned c(Copy(z.e));
  EXPECT_EQ(inOrder(ZsetOf(c.e)), inOrder(ZsetOf(z.e)));
  zsetDel(z.e, "m3");
  add(z.e, "m4", 100, ZADD_NONE);
  double s;
  ASSERT_EQ(zsetScore(c.e, "m3", &s), 0);
  EXPECT_EQ(s, 3);
  ASSERT_EQ(zsetScore(c.e, "m4", &s), 0);
  EXPECT_EQ(s, 4);
  EXPECT_EQ(zsetLength(c.e), 50u);
  EXPECT_GT(MemSize(c.e, 5), 50u * 16);
}

TEST(ZsetValue, RandomOperationsMatchModel) {
  std::mt19937 rng(42);
  ZsetOwned z(createZsetObject());
  std::map<std::string, double> byMember;
  for (int step = 0; step < 20000; step++) {
    std::string m = "k" + std::to_string(rng() % 300);
    double score = static_cast<double>(static_cast<int>(rng() % 41) - 20) / 4;
    switch (rng() % 4) {
      case 0:
      case 1: {
        int f = add(z.e, m, score, ZADD_NONE);
        bool had = byMember.count(m);
        EXPECT_EQ(f, had ? (byMember[m] != score ? ZADD_UPDATED : 0) : ZADD_ADDED);
        byMember[m] = score;
        break;
      }
      case 2:
        EXPECT_EQ(zsetDel(z.e, m), static_cast<int>(byMember.erase(m)));
        break;
      default: {
        double ns = 0;
        int f = add(z.e, m, score, ZADD_INCR, &ns);
        double want = byMember.count(m) ? byMember[m] + score : score;
        EXPECT_GT(f, -1);
        EXPECT_EQ(ns, want);
        byMember[m] = want;
      }
    }
  }
  std::set<std::pair<double, std::string>> model;
  for (const auto& [m, s] : byMember) model.insert({s, m});
  Pairs want;
  for (const auto& [s, m] : model) want.emplace_back(m, s);
  ASSERT_EQ(inOrder(ZsetOf(z.e)), want);
  int64_t rank = 0;
  for (const auto& [m, s] : want) {
    EXPECT_EQ(zsetRank(z.e, m, false), rank) << m;
    EXPECT_EQ(zsetRank(z.e, m, true), static_cast<int64_t>(want.size()) - 1 - rank) << m;
    rank++;
  }
  EXPECT_EQ(ZsetOf(z.e)->dict.Size(), want.size());
}

TEST(ZsetValue, RangeBoundReaders) {
  skiplist::ZrangeSpec r;
  EXPECT_EQ(zslParseRange("(1", "+inf", &r), 0);
  EXPECT_TRUE(r.MinEx);
  EXPECT_FALSE(r.MaxEx);
  EXPECT_EQ(r.Min, 1);
  EXPECT_TRUE(std::isinf(r.Max));
  for (const char* bad : {"", "(", "nan", "(nan", "x", "1 "})
    EXPECT_EQ(zslParseRange(bad, "1", &r), -1) << bad;
  skiplist::ZLexRangeSpec lr;
  EXPECT_EQ(zslParseLexRange("(", "[z", &lr), 0);
  EXPECT_TRUE(lr.MinEx);
  EXPECT_EQ(lr.Min, "");
  EXPECT_EQ(lr.Max, "z");
  EXPECT_EQ(zslParseLexRange("-", "+", &lr), 0);
  EXPECT_EQ(lr.Min, skiplist::MinString);
  EXPECT_EQ(lr.Max, skiplist::MaxString);
  for (const char* bad : {"", "a", "-a", "+a"}) EXPECT_EQ(zslParseLexRange(bad, "+", &lr), -1) << bad;
}

}  // namespace
}  // namespace velk::engine
