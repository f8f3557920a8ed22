/*
 * Checks a partial sort that must put into a window of positions exactly what a full sort would
 * put there. PqSort reaches the data only by index, through the Less and Swap of Seq, which also
 * counts comparisons. The random and single-position tests keep a copy of the input and hand it to
 * expectWindow, which compares the result with std::sort. The last two tests bound the comparison
 * count instead of measuring time, so they do not depend on the machine.
 */
#include "util/pqsort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace velk::util {
namespace {

struct Seq {
  std::vector<int> v;
  int64_t lessCalls = 0;
  bool Less(int64_t i, int64_t j) {
    lessCalls++;
    return v[static_cast<size_t>(i)] < v[static_cast<size_t>(j)];
  }
  void Swap(int64_t i, int64_t j) { std::swap(v[static_cast<size_t>(i)], v[static_cast<size_t>(j)]); }
};

// The window holds what a full sort puts there; the rest is on the right side.
void expectWindow(const Seq& s, const std::vector<int>& original, int64_t l, int64_t r) {
  std::vector<int> sorted = original;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> got = s.v;
  std::vector<int> perm = got;
  std::sort(perm.begin(), perm.end());
  // Comes first, since a lost or doubled element would make the position checks below misleading.
  ASSERT_EQ(perm, sorted) << "not a permutation";
  int64_t n = static_cast<int64_t>(got.size());
  // For an empty sequence hi becomes -1, so the loop is skipped and the return below comes before
  // got[lo] is read.
  int64_t lo = std::max<int64_t>(l, 0), hi = std::min<int64_t>(r, n - 1);
  for (int64_t i = lo; i <= hi; i++) ASSERT_EQ(got[i], sorted[i]) << "position " << i;
  if (lo > hi) return;
  // Outside the window the order is free. For 5 1 4 2 3 and window 1 to 2, those positions must
  // hold 2 and 3, position 0 at most 2, and positions 3 and 4 at least 3.
  for (int64_t i = 0; i < lo; i++) ASSERT_LE(got[i], got[lo]) << i;
  for (int64_t i = hi + 1; i < n; i++) ASSERT_GE(got[i], got[hi]) << i;
}

TEST(PqSort, RandomWindows) {
  std::mt19937 rng(99);
  for (int iter = 0; iter < 400; iter++) {
    size_t n = rng() % 300;
    int range = (iter % 3 == 0) ? 5 : 100000;  // some runs full of duplicates
    Seq s;
    for (size_t i = 0; i < n; i++) s.v.push_back(static_cast<int>(rng() % range));
    std::vector<int> original = s.v;
    int64_t l = n ? static_cast<int64_t>(rng() % n) : 0;
    // Keeps r within l to n - 1: with n = 10 and l = 7 the remainder is 0 to 2, so r is 7 to 9.
    // The test on n avoids a remainder by zero.
    int64_t r = n ? l + static_cast<int64_t>(rng() % (n - l)) : 0;
    PqSort(s, 0, static_cast<int64_t>(n), l, r);
    expectWindow(s, original, l, r);
  }
}

TEST(PqSort, FullWindowSortsEverything) {
  std::mt19937 rng(5);
  Seq s;
  for (int i = 0; i < 1000; i++) s.v.push_back(static_cast<int>(rng()));
  PqSort(s, 0, 1000, 0, 999);
  EXPECT_TRUE(std::is_sorted(s.v.begin(), s.v.end()));
}

TEST(PqSort, SinglePositionIsKthSmallest) {
  std::mt19937 rng(6);
  for (int k : {0, 17, 500, 999}) {
    Seq s;
    for (int i = 0; i < 1000; i++) s.v.push_back(static_cast<int>(rng() % 5000));
    std::vector<int> original = s.v;
    PqSort(s, 0, 1000, k, k);
    expectWindow(s, original, k, k);
  }
}

TEST(PqSort, SmallSequencesFullySorted) {
  for (int n : {0, 1, 2, 12}) {
    Seq s;
    for (int i = n; i > 0; i--) s.v.push_back(i);
    // The window is one position, yet the whole sequence is expected in order at these sizes.
    PqSort(s, 0, n, n / 2, n / 2);
    EXPECT_TRUE(std::is_sorted(s.v.begin(), s.v.end())) << n;
  }
}

TEST(PqSort, EqualElementsStayNearLinear) {
  Seq s;
  s.v.assign(1000, 7);
  PqSort(s, 0, 1000, 0, 999);
  EXPECT_LT(s.lessCalls, 30000);  // quadratic handling would need ~500000
}

TEST(PqSort, AdversarialInputFallsBackToHeapSort) {
  // Sorted, reversed and organ-pipe inputs all finish in n log n comparisons.
  const int n = 4096;
  std::vector<std::vector<int>> inputs(3);
  for (int i = 0; i < n; i++) {
    inputs[0].push_back(i);
    inputs[1].push_back(n - i);
    inputs[2].push_back(i < n / 2 ? i : n - i);
  }
  for (auto& in : inputs) {
    Seq s;
    s.v = in;
    PqSort(s, 0, n, 0, n - 1);
    EXPECT_TRUE(std::is_sorted(s.v.begin(), s.v.end()));
    // 40 * 4096 is 163,840, roughly three times n log2 n (49,152), while quadratic work would take
    // millions.
    EXPECT_LT(s.lessCalls, 40 * n);
  }
}

}  // namespace
}  // namespace velk::util
