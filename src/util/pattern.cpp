#include "util/pattern.h"

#include <string.h>

#include <algorithm>
#include <cstdint>

namespace velk::util {

namespace {

inline unsigned char fold(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE))
    return static_cast<unsigned char>(c + 0x20);
  return c;
}

inline bool sameByte(unsigned char a, unsigned char b, bool nocase) {
  return nocase ? fold(a) == fold(b) : a == b;
}

// Matches the one non-star element at the start of `p` (n bytes left, n > 0)
// against byte `c`. Sets `used` to the pattern bytes the element spans.
bool matchElement(const unsigned char* p, size_t n, unsigned char c, bool nocase, size_t* used) {
  switch (p[0]) {
    case '?':
      *used = 1;
      return true;
    case '[': {
      size_t i = 1;
      bool negate = false, match = false;
      if (i < n && p[i] == '^') {
        negate = true;
        i++;
      }
      for (;;) {
        if (i >= n) {  // unterminated: closed at the pattern's end
          *used = n;
          break;
        }
        if (p[i] == '\\' && n - i >= 2) {
          if (p[i + 1] == c) match = true;
          i += 2;
        } else if (p[i] == ']') {
          *used = i + 1;
          break;
        } else if (n - i >= 3 && p[i + 1] == '-') {
          unsigned char lo = p[i], hi = p[i + 2], x = c;
          if (lo > hi) {
            unsigned char t = lo;
            lo = hi;
            hi = t;
          }
          if (nocase) {
            lo = fold(lo);
            hi = fold(hi);
            x = fold(x);
          }
          if (x >= lo && x <= hi) match = true;
          i += 3;
        } else {
          if (sameByte(p[i], c, nocase)) match = true;
          i++;
        }
      }
      return match != negate;
    }
    case '\\':
      if (n >= 2) {
        *used = 2;
        return sameByte(p[1], c, nocase);
      }
      *used = 1;
      return sameByte('\\', c, nocase);
    default:
      *used = 1;
      return sameByte(p[0], c, nocase);
  }
}

// Element comparisons one match may make: a segment of more than 64
// elements with wildcards searched across a long text, or very many short
// ones, is the one costly case left, and past this the match fails rather
// than hold the caller.
constexpr size_t kMatchWorkFloor = size_t{1} << 18;
constexpr size_t kMatchWorkPerByte = 2;

// One star-free run of the pattern: `n` pattern bytes holding `count`
// elements, each matching one byte.
struct Segment {
  const unsigned char* p;
  size_t n, count;
  bool literal;  // plain bytes only: the bytes are the elements
};

// The segment starting at p[0] (not a star), up to the next star or the end.
Segment nextSegment(const unsigned char* p, size_t n) {
  Segment g{p, 0, 0, true};
  while (g.n < n && p[g.n] != '*') {
    size_t used = 0;
    if (p[g.n] == '?' || p[g.n] == '[' || p[g.n] == '\\') g.literal = false;
    matchElement(p + g.n, n - g.n, 0, false, &used);
    g.n += used;
    g.count++;
  }
  return g;
}

// The segment against the `g.count` bytes at s, counting the work done.
bool segmentAt(const Segment& g, const unsigned char* s, bool nocase, size_t* work) {
  size_t pi = 0;
  for (size_t i = 0; i < g.count; i++) {
    if (*work == 0) return false;
    --*work;
    size_t used = 0;
    if (!matchElement(g.p + pi, g.n - pi, s[i], nocase, &used)) return false;
    pi += used;
  }
  return true;
}

// A segment of at most 64 elements searched across a long text: one mask
// per byte value of the elements it matches, one shift per text byte.
constexpr size_t kBitSearchMinText = 1024;

const unsigned char* bitSearch(const Segment& g, const unsigned char* s, size_t sl, bool nocase) {
  uint64_t masks[256] = {};
  for (size_t i = 0, pi = 0; i < g.count; i++) {
    size_t used = 0;
    for (unsigned c = 0; c < 256; c++)
      if (matchElement(g.p + pi, g.n - pi, static_cast<unsigned char>(c), nocase, &used)) masks[c] |= uint64_t{1} << i;
    pi += used;
  }
  const uint64_t done = uint64_t{1} << (g.count - 1);
  uint64_t state = 0;
  for (size_t i = 0; i < sl; i++) {
    state = ((state << 1) | 1) & masks[s[i]];
    if (state & done) return s + i + 1 - g.count;
  }
  return nullptr;
}

// The first place at or after s where the segment matches; null when none
// does or the work ran out.
const unsigned char* findSegment(const Segment& g, const unsigned char* s, size_t sl, bool nocase, size_t* work) {
  if (g.literal && !nocase)
    return static_cast<const unsigned char*>(::memmem(s, sl, g.p, g.n));
  if (g.count <= 64 && sl >= kBitSearchMinText) {
    // The masks cost 256 element tests each: many such segments in one
    // pattern spend the budget like a long one.
    const size_t masks = 256 * g.count;
    if (*work < masks) return *work = 0, nullptr;
    *work -= masks;
    return bitSearch(g, s, sl, nocase);
  }
  for (size_t at = 0; at + g.count <= sl; at++) {
    if (segmentAt(g, s + at, nocase, work)) return s + at;
    if (*work == 0) return nullptr;
  }
  return nullptr;
}

}  // namespace

// Every element matches one byte, so the segments between stars have fixed
// lengths: the first is anchored at the start, the last at the end, and each
// one between takes its leftmost place. Nothing backtracks, and a plain
// segment is found by a linear search.
bool stringMatch(const char* pattern, const char* str, size_t patternStart, size_t strStart,
                 size_t patternLen, size_t strLen, bool nocase) {
  const auto* p = reinterpret_cast<const unsigned char*>(pattern) + patternStart;
  const auto* s = reinterpret_cast<const unsigned char*>(str) + strStart;
  const size_t pl = patternLen, sl = strLen;
  // An empty string matches only the empty pattern (a lone star included).
  if (sl == 0) return pl == 0;
  size_t work = std::max(kMatchWorkFloor, kMatchWorkPerByte * (pl + sl));
  size_t pi = 0, si = 0;
  bool anchored = true;
  for (;;) {
    if (pi < pl && p[pi] == '*') {
      while (pi < pl && p[pi] == '*') pi++;
      if (pi == pl) return true;
      anchored = false;
    }
    if (pi == pl) return si == sl;
    Segment g = nextSegment(p + pi, pl - pi);
    pi += g.n;
    const bool last = pi == pl;
    if (g.count > sl - si || (anchored && last && g.count != sl - si)) return false;
    if (anchored) {
      if (!segmentAt(g, s + si, nocase, &work)) return false;
      si += g.count;
    } else if (last) {
      return segmentAt(g, s + sl - g.count, nocase, &work);
    } else {
      const unsigned char* at = findSegment(g, s + si, sl - si, nocase, &work);
      if (!at) return false;
      si = static_cast<size_t>(at - s) + g.count;
    }
  }
}

bool StringMatch(std::string_view pattern, std::string_view str, bool nocase) {
  return stringMatch(pattern.data(), str.data(), 0, 0, pattern.size(), str.size(), nocase);
}

}  // namespace velk::util
