#include "util/pattern.h"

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

}  // namespace

// Backtracks only to the most recent star, so the work is bounded by
// pattern length x string length whatever the number of stars.
bool stringMatch(const char* pattern, const char* str, size_t patternStart, size_t strStart,
                 size_t patternLen, size_t strLen, bool nocase) {
  const auto* p = reinterpret_cast<const unsigned char*>(pattern) + patternStart;
  const auto* s = reinterpret_cast<const unsigned char*>(str) + strStart;
  const size_t pl = patternLen, sl = strLen;
  // An empty string matches only the empty pattern (a lone star included).
  if (sl == 0) return pl == 0;
  size_t pi = 0, si = 0;
  bool haveStar = false;
  size_t starP = 0, starS = 0;
  while (si < sl) {
    if (pi < pl && p[pi] == '*') {
      while (pi < pl && p[pi] == '*') pi++;
      if (pi == pl) return true;
      haveStar = true;
      starP = pi;
      starS = si;
      continue;
    }
    size_t used = 0;
    if (pi < pl && matchElement(p + pi, pl - pi, s[si], nocase, &used)) {
      pi += used;
      si++;
      continue;
    }
    if (!haveStar) return false;
    starS++;
    si = starS;
    pi = starP;
  }
  while (pi < pl && p[pi] == '*') pi++;
  return pi == pl;
}

bool StringMatch(std::string_view pattern, std::string_view str, bool nocase) {
  return stringMatch(pattern.data(), str.data(), 0, 0, pattern.size(), str.size(), nocase);
}

}  // namespace velk::util
