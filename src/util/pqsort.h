#pragma once
// Partial introspective quicksort: orders only as much as needed to put the
// positions lrange..rrange (inclusive) of [lo, hi) in their final order.
// The sequence offers Less(i, j) and Swap(i, j) by position.
#include <cstdint>
#include <utility>

namespace velk::util {

namespace pqsort_detail {

template <class S>
void siftDown(S& s, int64_t root, int64_t hi, int64_t first) {
  for (;;) {
    int64_t child = 2 * root + 1;
    if (child >= hi) return;
    if (child + 1 < hi && s.Less(first + child, first + child + 1)) child++;
    if (!s.Less(first + root, first + child)) return;
    s.Swap(first + root, first + child);
    root = child;
  }
}

template <class S>
void heapSort(S& s, int64_t a, int64_t b) {
  int64_t n = b - a;
  for (int64_t i = (n - 1) / 2; i >= 0; i--) siftDown(s, i, n, a);
  for (int64_t i = n - 1; i >= 0; i--) {
    s.Swap(a, a + i);
    siftDown(s, 0, i, a);
  }
}

// Leaves the median of the three at m1.
template <class S>
void medianOfThree(S& s, int64_t m1, int64_t m0, int64_t m2) {
  if (s.Less(m1, m0)) s.Swap(m1, m0);
  if (s.Less(m2, m1)) {
    s.Swap(m2, m1);
    if (s.Less(m1, m0)) s.Swap(m1, m0);
  }
}

// Three-way partition around a pivot chosen into lo; returns [mlo, mhi)
// holding the elements equal to it.
template <class S>
std::pair<int64_t, int64_t> partition(S& s, int64_t lo, int64_t hi) {
  int64_t m = lo + (hi - lo) / 2;
  if (hi - lo > 40) {
    int64_t k = (hi - lo) / 8;
    medianOfThree(s, lo, lo + k, lo + 2 * k);
    medianOfThree(s, m, m - k, m + k);
    medianOfThree(s, hi - 1, hi - 1 - k, hi - 1 - 2 * k);
  }
  medianOfThree(s, lo, m, hi - 1);

  int64_t a = lo + 1, c = hi - 1;
  while (a < c && s.Less(a, lo)) a++;
  int64_t b = a;
  for (;;) {
    while (b < c && !s.Less(lo, b)) b++;
    while (b < c && s.Less(lo, c - 1)) c--;
    if (b >= c) break;
    s.Swap(b, c - 1);
    b++;
    c--;
  }
  bool protect = hi - c < 5;
  if (!protect && hi - c < (hi - lo) / 4) {
    int dups = 0;
    if (!s.Less(lo, hi - 1)) {
      s.Swap(c, hi - 1);
      c++;
      dups++;
    }
    if (!s.Less(b - 1, lo)) {
      b--;
      dups++;
    }
    if (!s.Less(m, lo)) {
      s.Swap(m, b - 1);
      b--;
      dups++;
    }
    protect = dups > 1;
  }
  if (protect) {
    for (;;) {
      while (a < b && !s.Less(b - 1, lo)) b--;
      while (a < b && s.Less(a, lo)) a++;
      if (a >= b) break;
      s.Swap(a, b - 1);
      a++;
      b--;
    }
  }
  s.Swap(lo, b - 1);
  return {b - 1, c};
}

template <class S>
void insertionSort(S& s, int64_t a, int64_t b) {
  for (int64_t i = a + 1; i < b; i++)
    for (int64_t j = i; j > a && s.Less(j, j - 1); j--) s.Swap(j, j - 1);
}

template <class S>
void partialSort(S& s, int64_t a, int64_t b, int depth, int64_t lrange, int64_t rrange) {
  while (b - a > 12) {
    if (depth == 0) {
      heapSort(s, a, b);
      return;
    }
    depth--;
    auto [mlo, mhi] = partition(s, a, b);
    // Recurse into the smaller part only when it reaches the window.
    if (mlo - a < b - mhi) {
      if (mlo >= lrange && a <= rrange) partialSort(s, a, mlo, depth, lrange, rrange);
      a = mhi;
    } else {
      if (b >= lrange && mhi <= rrange) partialSort(s, mhi, b, depth, lrange, rrange);
      b = mlo;
    }
  }
  if (b - a > 1) {
    for (int64_t i = a + 6; i < b; i++)
      if (s.Less(i, i - 6)) s.Swap(i, i - 6);
    insertionSort(s, a, b);
  }
}

}  // namespace pqsort_detail

template <class S>
void PqSort(S& s, int64_t lo, int64_t hi, int64_t lrange, int64_t rrange) {
  int depth = 0;
  for (int64_t i = hi - lo + 1; i > 0; i >>= 1) depth++;
  pqsort_detail::partialSort(s, lo, hi, depth * 2, lrange, rrange);
}

}  // namespace velk::util
