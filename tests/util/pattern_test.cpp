#include "util/pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace velk::util {
namespace {

struct GlobCase {
  const char* pattern;
  const char* str;
  bool nocase;
  bool match;
};

TEST(StringMatch, Table) {
  const GlobCase cases[] = {
      {"h?llo", "hello", false, true},
      {"h?llo", "hallo", false, true},
      {"h?llo", "hllo", false, false},
      {"h*llo", "hllo", false, true},
      {"h*llo", "heeeello", false, true},
      {"h[ae]llo", "hello", false, true},
      {"h[ae]llo", "hallo", false, true},
      {"h[ae]llo", "hillo", false, false},
      {"h[^e]llo", "hallo", false, true},
      {"h[^e]llo", "hello", false, false},
      {"h[a-b]llo", "hallo", false, true},
      {"h[a-b]llo", "hbllo", false, true},
      {"h[b-a]llo", "hallo", false, true},
      {"h[b-a]llo", "hbllo", false, true},
      {"h[a-b]llo", "hcllo", false, false},
      {"a*", "a", false, true},
      {"a*b", "ab", false, true},
      {"a**b", "ab", false, true},
      {"*", "", false, false},
      {"**", "", false, false},
      {"", "", false, true},
      {"", "a", false, false},
      {"a", "", false, false},
      {"*", "anything", false, true},
      {"a\\*b", "a*b", false, true},
      {"a\\*b", "ab", false, false},
      {"a\\*b", "axb", false, false},
      {"\\", "\\", false, true},
      {"a\\", "a\\", false, true},
      {"[ab", "a", false, true},
      {"[ab", "c", false, false},
      {"[", "x", false, false},
      {"[^", "x", false, true},
      {"[\\]]", "]", false, true},
      {"[\\-]", "-", false, true},
      {"[a-]", "-", false, false},  // "a-]" is a range, the class is unterminated
      {"[a-]", "^", false, true},
      {"[]", "a", false, false},
      {"MAXMEMORY", "maxmemory", true, true},
      {"max*", "MaxMemory", true, true},
      {"[m]ax", "Max", true, true},
      {"[a-z]ax", "Max", true, true},
      {"[m]ax", "xax", true, false},
      {"maxmemory", "MAXMEMORY", false, false},
      {"[\\M]ax", "max", true, false},
      {"\\M", "m", true, true},
      {"\xc0", "\xe0", true, true},
      {"\xd7", "\xf7", true, false},
      {"*a*b", "xaxxb", false, true},
      {"*a*b", "xaxxbx", false, false},
      {"?", "", false, false},
      {"a?", "a", false, false},
      {"a*?", "a", false, false},
      {"a*?", "ab", false, true},
      {"*.*", "file.txt", false, true},
      {"user:*:name", "user:1000:name", false, true},
      {"user:*:name", "user:1000:nam", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StringMatch(c.pattern, c.str, c.nocase), c.match)
        << '"' << c.pattern << "\" vs \"" << c.str << "\" nocase=" << c.nocase;
}

TEST(StringMatch, PositionsAndLengths) {
  // Matches a window of each buffer; the byte after the pattern is not used.
  const char pat[] = "xxh*o#";
  const char str[] = "--hello--";
  EXPECT_TRUE(stringMatch(pat, str, 2, 2, 3, 5, false));
  EXPECT_FALSE(stringMatch(pat, str, 2, 2, 3, 6, false));
}

// The plain recursive matcher, one level per star: results must agree.
unsigned char fold(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE)) return c + 0x20;
  return c;
}

bool refMatch(const unsigned char* p, long pl, const unsigned char* s, long sl, bool nocase) {
  auto eq = [&](unsigned char a, unsigned char b) { return nocase ? fold(a) == fold(b) : a == b; };
  while (pl > 0 && sl > 0) {
    switch (p[0]) {
      case '*':
        while (pl > 1 && p[1] == '*') {
          p++;
          pl--;
        }
        if (pl == 1) return true;
        while (sl > 0) {
          if (refMatch(p + 1, pl - 1, s, sl, nocase)) return true;
          s++;
          sl--;
        }
        return false;
      case '?':
        s++;
        sl--;
        break;
      case '[': {
        p++;
        pl--;
        bool neg = false, m = false;
        if (pl > 0 && p[0] == '^') {
          neg = true;
          p++;
          pl--;
        }
        for (;;) {
          if (pl > 1 && p[0] == '\\') {
            p++;
            pl--;
            if (p[0] == s[0]) m = true;
          } else if (pl > 0 && p[0] == ']') {
            break;
          } else if (pl == 0) {
            p--;
            pl++;
            break;
          } else if (pl >= 3 && p[1] == '-') {
            unsigned char lo = p[0], hi = p[2], c = s[0];
            if (lo > hi) std::swap(lo, hi);
            if (nocase) {
              lo = fold(lo);
              hi = fold(hi);
              c = fold(c);
            }
            p += 2;
            pl -= 2;
            if (c >= lo && c <= hi) m = true;
          } else if (eq(p[0], s[0])) {
            m = true;
          }
          p++;
          pl--;
        }
        if (m == neg) return false;
        s++;
        sl--;
        break;
      }
      case '\\':
        if (pl >= 2) {
          p++;
          pl--;
        }
        [[fallthrough]];
      default:
        if (!eq(p[0], s[0])) return false;
        s++;
        sl--;
        break;
    }
    p++;
    pl--;
    if (sl == 0) {
      while (pl > 0 && p[0] == '*') {
        p++;
        pl--;
      }
      break;
    }
  }
  return pl == 0 && sl == 0;
}

TEST(StringMatch, AgreesWithRecursiveMatcherOnRandomInputs) {
  std::mt19937 rng(12345);
  const std::string patAlphabet = "ab*?[]^-\\A";
  const std::string strAlphabet = "abAB-]\\";
  for (int iter = 0; iter < 200000; iter++) {
    std::string p, s;
    int pl = static_cast<int>(rng() % 8), sl = static_cast<int>(rng() % 7);
    for (int i = 0; i < pl; i++) p += patAlphabet[rng() % patAlphabet.size()];
    for (int i = 0; i < sl; i++) s += strAlphabet[rng() % strAlphabet.size()];
    bool nocase = rng() & 1;
    // The recursive matcher may look one byte past the pattern: give it "#".
    std::string pp = p + "#";
    bool want = refMatch(reinterpret_cast<const unsigned char*>(pp.data()), static_cast<long>(p.size()),
                         reinterpret_cast<const unsigned char*>(s.data()), static_cast<long>(s.size()),
                         nocase);
    ASSERT_EQ(StringMatch(p, s, nocase), want) << '"' << p << "\" vs \"" << s << "\" nocase=" << nocase;
  }
}

TEST(StringMatch, ManyStarsStayPolynomial) {
  // Exponential with plain recursion; quadratic at most here.
  std::string subject(20000, 'a');
  EXPECT_FALSE(StringMatch("a*a*a*a*a*a*a*a*a*a*a*a*b", subject));
  EXPECT_TRUE(StringMatch("a*a*a*a*a*a*a*a*a*a*a*a*a", subject));
  std::string pat;
  for (int i = 0; i < 100; i++) pat += "*a";
  pat += "*b";
  EXPECT_FALSE(StringMatch(pat, subject));
}

}  // namespace
}  // namespace velk::util
