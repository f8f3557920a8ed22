#pragma once
// Longest common subsequence of two byte strings (STRALGO LCS).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::engine {

struct Client;

// One matching stretch: bytes a_start..a_end of a equal b_start..b_end of b.
struct LcsRange {
  uint64_t a_start, a_end, b_start, b_end;
  uint64_t Len() const { return a_end - a_start + 1; }
};

struct LcsResult {
  uint32_t len = 0;
  std::string seq;               // filled when want_seq
  std::vector<LcsRange> ranges;  // filled when want_ranges, from the end backwards
};

// Bytes of the length table for strings of these lengths; 0 when the count
// does not fit 64 bits.
uint64_t lcsTableBytes(uint64_t alen, uint64_t blen);

// Computes the table and walks it back. Ranges shorter than minmatchlen are
// left out (0 keeps all). The caller has checked the table's size.
LcsResult lcsCompute(std::string_view a, std::string_view b, bool want_seq, bool want_ranges,
                     uint64_t minmatchlen);

void execStrAlgo(Client* c);

}  // namespace velk::engine
