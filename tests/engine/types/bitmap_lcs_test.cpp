/*
 * Checks a longest-common-subsequence routine whose flags choose between the subsequence text and
 * the list of matching ranges; the length comes back either way. The helper that sizes its table
 * is checked as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/types/lcs.h"

namespace velk::engine {
namespace {

TEST(Lcs, SubsequenceAndLength) {
  struct Case {
    std::string a, b, seq;
  } cases[] = {
      {"ohmytext", "mynewtext", "mytext"},
      {"", "abc", ""},
      {"abc", "", ""},
      {"abc", "xyz", ""},
      {"abc", "abc", "abc"},
      {"aaaa", "aa", "aa"},
  };
  for (const auto& c : cases) {
    LcsResult r = lcsCompute(c.a, c.b, true, false, 0);
    EXPECT_EQ(r.seq, c.seq) << c.a << "/" << c.b;
    EXPECT_EQ(r.len, c.seq.size());
    EXPECT_TRUE(r.ranges.empty());
  }
}

TEST(Lcs, RangesListedFromTheEnd) {
  LcsResult r = lcsCompute("ohmytext", "mynewtext", false, true, 0);
  ASSERT_EQ(r.ranges.size(), 2u);
  EXPECT_EQ(r.len, 6u);
  EXPECT_EQ(r.ranges[0].a_start, 4u);
  EXPECT_EQ(r.ranges[0].a_end, 7u);
  EXPECT_EQ(r.ranges[0].b_start, 5u);
  EXPECT_EQ(r.ranges[0].b_end, 8u);
  EXPECT_EQ(r.ranges[1].a_start, 2u);
  EXPECT_EQ(r.ranges[1].a_end, 3u);
  EXPECT_EQ(r.ranges[1].b_start, 0u);
  EXPECT_EQ(r.ranges[1].b_end, 1u);
  EXPECT_TRUE(r.seq.empty());

  // The last argument is the shortest range to list: "text" (4) stays and "my" (2) is dropped.
  LcsResult m = lcsCompute("ohmytext", "mynewtext", false, true, 4);
  ASSERT_EQ(m.ranges.size(), 1u);
  EXPECT_EQ(m.ranges[0].Len(), 4u);
}

TEST(Lcs, TableBytes) {
  // Four bytes a cell, with one row and one column more than the lengths: 10 * 10 * 4 = 400. A
  // size beyond 64 bits gives 0.
  EXPECT_EQ(lcsTableBytes(0, 0), 4u);
  EXPECT_EQ(lcsTableBytes(9, 9), 400u);
  EXPECT_EQ(lcsTableBytes(UINT64_MAX - 1, 4), 0u);
}

}  // namespace
}  // namespace velk::engine
