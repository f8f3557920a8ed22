// The dynamic-programming table of the longest common subsequence and the
// walk back through it.
#include <memory>

#include "engine/types/lcs.h"

namespace velk::engine {

// Each side gets one extra cell for the empty prefix, so lengths 3 and 4 need 4 * 5 * 4 = 80
// bytes. The 128-bit product is what makes the overflow test possible.
uint64_t lcsTableBytes(uint64_t alen, uint64_t blen) {
  unsigned __int128 cells = static_cast<unsigned __int128>(alen + 1) * (blen + 1);
  unsigned __int128 bytes = cells * sizeof(uint32_t);
  if (bytes > UINT64_MAX) return 0;
  return static_cast<uint64_t>(bytes);
}

LcsResult lcsCompute(std::string_view a, std::string_view b, bool want_seq, bool want_ranges,
                     uint64_t minmatchlen) {
  const uint64_t alen = a.size(), blen = b.size();
  const uint64_t row = blen + 1;
  // The memory starts uninitialized, so the loop below has to write each cell before one to its
  // right or below reads it.
  auto dp = std::make_unique_for_overwrite<uint32_t[]>((alen + 1) * row);
  auto cell = [&](uint64_t i, uint64_t j) -> uint32_t& { return dp[i * row + j]; };

  for (uint64_t i = 0; i <= alen; i++) {
    for (uint64_t j = 0; j <= blen; j++) {
      // Cell (i, j) is the best length for the first i bytes of a and the first j of b; an empty
      // prefix gives 0.
      if (i == 0 || j == 0) {
        cell(i, j) = 0;
      } else if (a[i - 1] == b[j - 1]) {
        cell(i, j) = cell(i - 1, j - 1) + 1;
      } else {
        uint32_t up = cell(i - 1, j), left = cell(i, j - 1);
        cell(i, j) = up > left ? up : left;
      }
    }
  }

  LcsResult res;
  res.len = cell(alen, blen);
  if (!want_seq && !want_ranges) return res;
  if (want_seq) res.seq.assign(res.len, '\0');

  uint64_t i = alen, j = blen, idx = res.len;
  // arange_start == alen means no range is open; real start positions are at most alen - 1.
  uint64_t arange_start = alen, arange_end = 0, brange_start = 0, brange_end = 0;
  while (i > 0 && j > 0) {
    bool emit = false;
    if (a[i - 1] == b[j - 1]) {
      if (want_seq) res.seq[idx - 1] = a[i - 1];
      if (arange_start == alen) {
        arange_start = arange_end = i - 1;
        brange_start = brange_end = j - 1;
      } else if (arange_start == i && brange_start == j) {
        // The walk runs backwards, so a range grows at its start. For "abc" and "xbc" it opens at
        // 2/2, grows to 1/1 and is emitted as 1..2 in both.
        arange_start--;
        brange_start--;
      } else {
        emit = true;
      }
      // A range touching the start of either string cannot grow, and the loop ends after this
      // step, so it is emitted now.
      if (arange_start == 0 || brange_start == 0) emit = true;
      idx--;
      i--;
      j--;
    } else {
      // Follows the larger neighbour; on a tie j moves, which decides which of several equally
      // long subsequences is returned.
      if (cell(i - 1, j) > cell(i, j - 1)) i--;
      else j--;
      if (arange_start != alen) emit = true;
    }
    if (emit) {
      uint64_t mlen = arange_end - arange_start + 1;
      if (want_ranges && (minmatchlen == 0 || mlen >= minmatchlen)) {
        res.ranges.push_back({arange_start, arange_end, brange_start, brange_end});
      }
      arange_start = alen;
    }
  }
  return res;
}

}  // namespace velk::engine
