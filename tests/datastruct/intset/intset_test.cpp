/*
 * Tests a sorted set of integers held in one byte string: a header with member width and count,
 * then the members at 2, 4 or 8 bytes each. Adding a value that does not fit rewrites the set at a
 * larger width, and many tests look at that step. Others compare long random runs with std::set,
 * load stored bytes back, and feed in malformed ones that must be refused.
 */
#include "datastruct/intset/intset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "support/failed_alloc.h"

namespace velk::intset {
namespace {

std::string hex(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(char(b));
  return s;
}

// Get's second result turns false past the last member and ends the loop. Members come out in
// stored order, so comparing the vector checks sorting as well.
std::vector<int64_t> members(const IntSet& s) {
  std::vector<int64_t> out;
  for (int64_t i = 0;; i++) {
    auto [v, ok] = s.Get(i);
    if (!ok) break;
    out.push_back(v);
  }
  return out;
}

IntSet of(std::initializer_list<int64_t> vs) {
  IntSet s = NewIntSet();
  for (int64_t v : vs) s.Add(v);
  return s;
}

TEST(IntSet, StoredFormOfSmallSet) {
  IntSet s = of({3, 1, 2});
  // Width 2 and count 3 take four bytes each, low byte first, and then come the members in
  // ascending order.
  EXPECT_EQ(s.GetBytes(), hex({2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 2, 0, 3, 0}));
  EXPECT_EQ(NewIntSet().GetBytes(), hex({2, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(IntSet, WideningKeepsOrder) {
  struct Case {
    int64_t add;
    int width;
    std::vector<int64_t> want;
  };
  // A value that forces a wider form lies outside the old range, so it belongs at one end: first
  // if negative, last if positive. -32768 still fits in 2 bytes, while 32768 is one too large and
  // needs 4.
  std::vector<Case> cases = {
      {40000, 4, {1, 2, 3, 40000}},
      {-40000, 4, {-40000, 1, 2, 3}},
      {int64_t(1) << 40, 8, {1, 2, 3, int64_t(1) << 40}},
      {INT64_MIN, 8, {INT64_MIN, 1, 2, 3}},
      {-32768, 2, {-32768, 1, 2, 3}},
      {32768, 4, {1, 2, 3, 32768}},
  };
  for (const auto& c : cases) {
    IntSet s = of({1, 2, 3});
    EXPECT_TRUE(s.Add(c.add));
    EXPECT_EQ(s.GetIntSetEncodingLen(), c.width) << c.add;
    EXPECT_EQ(members(s), c.want) << c.add;
    std::string b = s.GetBytes();
    EXPECT_EQ(b.substr(0, 8), hex({c.width, 0, 0, 0, 4, 0, 0, 0})) << c.add;
    // The header takes 8 bytes and the four members c.width each, so width 4 gives 24.
    EXPECT_EQ(b.size(), 8u + 4u * c.width);
  }
}

TEST(IntSet, RemoveAddFindGet) {
  IntSet s = of({1, 2, 3, 40000});
  EXPECT_TRUE(s.Remove(40000));
  // Removing the only wide member does not narrow the set.
  EXPECT_EQ(s.GetIntSetEncodingLen(), 4);
  EXPECT_FALSE(s.Remove(40000));
  EXPECT_FALSE(s.Add(2));
  EXPECT_EQ(members(s), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(of({1, 2}).Find(int64_t(1) << 40));
  EXPECT_FALSE(s.Remove(int64_t(1) << 40));
  EXPECT_TRUE(s.Find(3));
  EXPECT_EQ(s.Get(s.Len()), (std::pair<int64_t, bool>{-1, false}));
  EXPECT_EQ(s.Get(-1), (std::pair<int64_t, bool>{-1, false}));
  // For an absent value Search returns the position where it would be inserted: 0 before the first
  // member, 3 after the last.
  EXPECT_EQ(s.Search(0), (std::pair<int64_t, bool>{0, false}));
  EXPECT_EQ(s.Search(10), (std::pair<int64_t, bool>{3, false}));
  EXPECT_EQ(s.Search(2), (std::pair<int64_t, bool>{1, true}));
}

TEST(IntSet, CopyShrinksWidthAndMemSize) {
  IntSet s = of({5, int64_t(1) << 40});
  s.Remove(int64_t(1) << 40);
  EXPECT_EQ(s.GetIntSetEncodingLen(), 8);
  IntSet c = s.Copy();
  // Copy chooses the width from the members it finds, and the remaining 5 fits in 2 bytes.
  EXPECT_EQ(c.GetIntSetEncodingLen(), 2);
  EXPECT_EQ(members(c), std::vector<int64_t>{5});
  IntSet big = NewIntSet();
  for (int i = 0; i < 200; i++) big.Add(i);
  EXPECT_EQ(big.MemSize(), 440);
  big.Clear();
  EXPECT_EQ(big.Len(), 0);
  EXPECT_EQ(big.GetIntSetEncodingLen(), 2);
}

TEST(IntSet, RandomDrawsMembers) {
  IntSet s = of({-7, 0, 9, 100000});
  for (int i = 0; i < 50; i++) EXPECT_TRUE(s.Find(s.Random()));
  std::vector<std::string> got = s.RandomN(3);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"-7", "0", "9"}));
}

TEST(IntSet, MatchesReferenceSet) {
  // A fixed seed repeats the same sequence, so a failure can be reproduced.
  std::mt19937_64 rng(3);
  IntSet s = NewIntSet();
  std::set<int64_t> ref;
  for (int i = 0; i < 20000; i++) {
    int64_t v;
    // The ranges reach past the limits of 16 and 32 bits, and the smallest has only 200 values, so
    // repeated adds and removals of present members do occur.
    switch (rng() % 4) {
      case 0: v = int64_t(rng() % 200) - 100; break;
      case 1: v = int64_t(rng() % 100000) - 50000; break;
      case 2: v = int64_t(rng() % 5000000000) - 2500000000; break;
      default: v = int64_t(rng()); break;
    }
    if (rng() % 3 == 0) {
      ASSERT_EQ(s.Remove(v), ref.erase(v) == 1);
    } else {
      ASSERT_EQ(s.Add(v), ref.insert(v).second);
    }
    ASSERT_EQ(s.Find(v), ref.count(v) == 1);
  }
  ASSERT_EQ(members(s), std::vector<int64_t>(ref.begin(), ref.end()));
  auto back = NewInsetBytes(s.GetBytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(members(*back), members(s));
}

TEST(IntSet, LoadKeepsSpareBytes) {
  // The count says two members, and three more bytes follow them. The added 8 must be written
  // straight after the 7 and not behind those bytes.
  std::string blob = hex({4, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0, 9, 9, 9});
  auto s = NewInsetBytes(blob);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(members(*s), (std::vector<int64_t>{-1, 7}));
  EXPECT_TRUE(s->Add(8));
  EXPECT_EQ(members(*s), (std::vector<int64_t>{-1, 7, 8}));
}

TEST(IntSet, ValidationRejectsBadBlobs) {
  struct Case {
    const char* name;
    std::string blob;
  };
  // The huge count claims 4294967295 members with bytes for one, and the truncated blob lacks the
  // high byte of its third member. Order counts too, since a search relies on strictly ascending
  // members.
  std::vector<Case> bad = {
      {"empty", ""},
      {"short header", hex({2, 0, 0, 0, 1, 0, 0})},
      {"width 3", hex({3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0})},
      {"width 0", hex({0, 0, 0, 0, 0, 0, 0, 0})},
      {"truncated members", hex({2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 2, 0, 3})},
      {"huge count", hex({8, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0})},
      {"descending", hex({2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 1, 0})},
      {"duplicate", hex({2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 2, 0})},
  };
  for (const auto& c : bad) {
    std::string why;
    EXPECT_FALSE(ValidateIntSetBytes(c.blob, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
    EXPECT_FALSE(NewInsetBytes(c.blob).has_value()) << c.name;
  }
  // An empty set is valid at any of the widths, and the reason pointer may be null.
  EXPECT_TRUE(ValidateIntSetBytes(hex({8, 0, 0, 0, 0, 0, 0, 0}), nullptr));
}

// A member that widens the encoding goes in whole or not at all.
TEST(IntSetFailedAllocation, AnUpgradeIsWholeOrNotAtAll) {
  for (int64_t wide : {int64_t(100000), int64_t(-100000), int64_t(1) << 40}) {
    SCOPED_TRACE(wide);
    bool done = false;
    for (int allowed = 0; !done && allowed < 4; allowed++) {
      IntSet s = NewIntSet();
      for (int64_t i = 0; i < 40; i++) s.Add(i * 3);
      s = s.Copy();
      const std::vector<int64_t> before = members(s);
      const int enc = s.GetIntSetEncodingLen();
      done = velk::testing::CompletesWith(allowed, [&] { s.Add(wide); });
      std::vector<int64_t> want = before;
      // The old members run from 0 to 117, so the new one goes to the front or the end.
      if (done) want.insert(wide < 0 ? want.begin() : want.end(), wide);
      EXPECT_EQ(members(s), want) << "after " << allowed << " allocations";
      if (!done) {
        // A width changed without the rewrite would make the old bytes read as other numbers.
        EXPECT_EQ(s.GetIntSetEncodingLen(), enc);
      }
    }
    EXPECT_TRUE(done);
  }
}

}  // namespace
}  // namespace velk::intset
