#include "util/pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/glob_reference.h"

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
    ASSERT_EQ(test::ReferenceMatch(p, s, nocase), want) << '"' << p << "\" vs \"" << s << "\" nocase=" << nocase;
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


std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; i++) out.append(piece);
  return out;
}

// Twenty pieces of sixty elements, each a run of "?" and a letter, after a
// star each; the key holds them all, then 1,200 bytes of filler.
std::string TwentyPieces() {
  std::string p;
  for (int i = 0; i < 20; i++) p += "*" + std::string(59, '?') + std::string(1, static_cast<char>('b' + i));
  return p + "*";
}
std::string TwentyPiecesKey(bool all) {
  std::string k;
  for (int i = 0; i < 20; i++)
    k += std::string(59, 'a') + std::string(1, static_cast<char>(all || i < 19 ? 'b' + i : 'a'));
  return k + std::string(1200, 'a');
}

// A class body of `bytes` bytes holding 0-9, b, c, d and "]".
std::string ClassBody(size_t bytes) {
  std::string body;
  while (body.size() < bytes) body += "0-9bcd\\]";
  return body;
}

struct LongCase {
  std::string pattern, str;
  bool nocase, match;
};

// Long segments, many segments and long texts: the answer the rules give,
// which the reference confirms.
TEST(StringMatch, LongAndAdversarialAgreeWithRules) {
  const std::string q64 = std::string(64, '?');
  const std::vector<LongCase> cases = {
      {"*" + q64 + "x*", std::string(5000, 'a') + "x", false, true},
      {"*" + q64 + "x*", std::string(5000, 'a'), false, false},
      {"*" + q64 + "x*", std::string(64, 'a') + "x", false, true},
      {"*" + q64 + "x*", std::string(63, 'a') + "x", false, false},
      {"*" + q64 + "X*", std::string(5000, 'a') + "x", true, true},
      {"*" + q64 + "X*", std::string(5000, 'a') + "x", false, false},
      {TwentyPieces(), TwentyPiecesKey(true), false, true},
      {TwentyPieces(), TwentyPiecesKey(false), false, false},
      {"*" + std::string(1100, '?') + "z*", std::string(2000, 'a') + "z" + std::string(5, 'a'), false, true},
      {"*" + std::string(1100, '?') + "z*", std::string(1000, 'a') + "z" + std::string(500, 'a'), false, false},
      {"*" + std::string(1100, '?') + "z", std::string(2000, 'a') + "z", false, true},
      {std::string(200, '?'), std::string(200, 'a'), false, true},
      {std::string(200, '?'), std::string(199, 'a'), false, false},
      {"*" + std::string(100, 'b'), std::string(5000, 'b'), false, true},
      {"*" + std::string(100, 'b'), std::string(5000, 'b') + "a", false, false},
      {"a" + Repeat("*a?", 40) + "*", std::string(3000, 'a'), false, true},
      {"a" + Repeat("*a?", 40) + "b", std::string(3000, 'a'), false, false},
      {Repeat("*" + std::string(70, 'a') + "b", 3) + "*", Repeat(std::string(80, 'a') + "b", 3), false, true},
      {Repeat("*" + std::string(70, 'a') + "b", 3) + "*", Repeat(std::string(69, 'a') + "b", 30), false, false},
      {"*" + Repeat("[^a]", 130) + "*", std::string(2000, 'a') + std::string(130, 'b'), false, true},
      {"*" + Repeat("[^a]", 130) + "*", std::string(2000, 'a') + std::string(129, 'b') + "a", false, false},
      {"*[" + ClassBody(4096) + "]a*", std::string(1000, 'q') + "]a", false, true},
      {"*[" + ClassBody(4096) + "]a*", std::string(1000, 'q') + "qa", false, false},
      {"*[^" + ClassBody(4096) + "]a*", std::string(1000, 'b') + "qa", false, true},
      {"*" + Repeat("[A-C]", 66) + "*", std::string(300, 'x') + std::string(66, 'b'), true, true},
      {"*" + Repeat("\\?", 66) + "*", std::string(300, 'x') + std::string(66, '?'), false, true},
      // The one-byte element's byte is in reach, but no place matches.
      {"*" + Repeat("a?", 512) + "b*", "c" + std::string(1023, 'a') + "b" + std::string(6000, 'a'), false, false},
      {"*" + Repeat("a?", 512) + "b*", "c" + std::string(1023, 'a') + "b" + std::string(6000, 'a') + "b", false, true},
      {"*" + Repeat("a?", 512) + "b*", std::string(1000, 'a') + "b" + std::string(6000, 'a'), false, false},
      {"*" + Repeat("\\?", 66) + "*", std::string(300, 'x') + std::string(65, '?') + "a", false, false},
  };
  for (const auto& c : cases) {
    const std::string what = "pattern of " + std::to_string(c.pattern.size()) + " bytes (" +
                             c.pattern.substr(0, 40) + "...) vs " + std::to_string(c.str.size()) + " bytes";
    ASSERT_EQ(test::ReferenceMatch(c.pattern, c.str, c.nocase), c.match) << "reference: " << what;
    EXPECT_EQ(StringMatch(c.pattern, c.str, c.nocase), c.match) << what;
  }
}

// Random patterns against texts, each compiled once and matched against
// several texts: mostly up to 200 elements against up to 1,500 bytes, some
// of 1,500 elements against 3,000 bytes; some with bytes of every value,
// so that each word of elements groups the bytes its own way. Half the
// texts are built from the pattern (a byte each element takes, a run for
// each star), then maybe changed in a byte or two.
TEST(StringMatch, AgreesWithReferenceOnLongRandomInputs) {
  std::mt19937 rng(4242);
  struct Piece {
    const char* pattern;
    const char* takes;  // bytes the piece matches ("" for a star)
  };
  const std::vector<Piece> pieces = {{"*", ""},        {"?", "aA*b"},    {"a", "a"},     {"b", "b"},
                                     {"A", "A"},       {"[ab]", "ab"},   {"[^a]", "b*A"}, {"[a-b]", "ab"},
                                     {"[B-a]", "B_a"}, {"\\*", "*"},     {"\\a", "a"},  {"*", ""}};
  const std::string textAlphabet = "abAB*";
  int matched = 0;
  for (int iter = 0; iter < 2000; iter++) {
    const bool wide = iter % 50 == 0, anyByte = iter % 10 == 1;
    std::string p, built;
    const size_t elems = rng() % (wide ? 1500 : 200);
    for (size_t i = 0; i < elems; i++) {
      if (anyByte && rng() % 2) {
        p += static_cast<char>(rng() % 256);
        built += p.back();
        continue;
      }
      const Piece& pc = pieces[rng() % (iter % 3 == 0 ? pieces.size() : 5)];
      p += pc.pattern;
      const std::string takes = pc.takes;
      if (takes.empty())
        built += std::string(rng() % 20, 'a');
      else
        built += takes[rng() % takes.size()];
    }
    const bool nocase = rng() & 1;
    Glob g(p, nocase);
    for (int t = 0; t < 4; t++) {
      std::string s;
      if (t % 2 == 0) {
        s = built;
        for (size_t k = rng() % 3; k > 0 && !s.empty(); k--) s[rng() % s.size()] = textAlphabet[rng() % 5];
      } else {
        const size_t len = rng() % (wide ? 3000 : 1500);
        // Mostly a's, so that long runs of elements keep matching.
        for (size_t i = 0; i < len; i++) {
          if (rng() % 8)
            s += 'a';
          else
            s += anyByte ? static_cast<char>(rng() % 256) : textAlphabet[rng() % textAlphabet.size()];
        }
      }
      const bool want = test::ReferenceMatch(p, s, nocase);
      matched += want;
      ASSERT_EQ(g.Match(s), want) << '"' << p << "\" vs " << s.size() << " bytes \"" << s << "\" nocase=" << nocase;
    }
  }
  // Both answers come up often.
  EXPECT_GT(matched, 1000);
  EXPECT_LT(matched, 7000);
}

// The most word steps a match may take: one per element checked in place,
// one per text byte and word of the run searched.
size_t StepBound(size_t textLen, size_t elements) { return textLen * (elements / 64 + 2) + elements; }

TEST(Glob, LongClassIsReadOnce) {
  // A class of 400 KB is compiled once; each text byte then costs a step
  // or two, whatever the class's length.
  const std::string p = "*[" + ClassBody(400 * 1024) + "]a*";
  Glob g(p);
  for (int i = 0; i < 8; i++) {
    std::string key(1000, 'q');
    key += i % 2 ? "qa" : "]a";
    key.append(22, 'q');
    size_t steps = 0;
    EXPECT_EQ(g.Match(key, &steps), i % 2 == 0) << i;
    EXPECT_EQ(test::ReferenceMatch(p, key, false), i % 2 == 0) << i;
    EXPECT_LE(steps, StepBound(key.size(), 2)) << i;
    EXPECT_GT(steps, 0u);
  }
}

TEST(Glob, ManyPatternsCostTheirTextOnly) {
  // 3,000 patterns of 68 bytes against a 5,000-byte text: each match stays
  // within its own bound, with no floor.
  std::mt19937 rng(7);
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string text;
  for (int i = 0; i < 5000; i++) text += letters[rng() % letters.size()];
  size_t total = 0, matched = 0;
  for (int i = 0; i < 3000; i++) {
    const size_t at = static_cast<size_t>(i);
    const std::string tail = {letters[at % letters.size()], letters[at / letters.size()]};
    const std::string p = "*" + std::string(64, '?') + tail + "*";
    ASSERT_EQ(p.size(), 68u);
    size_t steps = 0;
    const bool m = Glob(p).Match(text, &steps);
    EXPECT_LE(steps, StepBound(text.size(), 66)) << p;
    if (i % 100 == 0) {
      EXPECT_EQ(m, test::ReferenceMatch(p, text, false)) << p;
    }
    matched += m;
    total += steps;
  }
  EXPECT_GT(matched, 0u);
  EXPECT_LE(total, 3000 * StepBound(text.size(), 66));
  // A first byte that fails, or a text too short, costs next to nothing.
  size_t steps = 99;
  EXPECT_FALSE(Glob("x" + std::string(64, '?') + "*").Match(text, &steps));
  EXPECT_LE(steps, 1u);
  EXPECT_FALSE(Glob(std::string(6000, '?')).Match(text, &steps));
  EXPECT_EQ(steps, 0u);
}

TEST(Glob, WorkGrowsLinearlyWithTheText) {
  // Doubling the text at most doubles the steps (give or take the
  // pattern's length), for wide and many-star patterns alike.
  const std::vector<std::string> patterns = {
      "*" + std::string(64, '?') + "x*", "*" + std::string(300, '?') + "x*", "a" + Repeat("*a?", 40) + "b",
      TwentyPieces(), "*" + Repeat("[^a]", 130) + "*"};
  for (const auto& p : patterns) {
    Glob g(p);
    size_t small = 0, large = 0;
    g.Match(std::string(4000, 'a'), &small);
    g.Match(std::string(8000, 'a'), &large);
    EXPECT_LE(large, 2 * small + p.size()) << p.substr(0, 40);
    EXPECT_LE(large, StepBound(8000, p.size())) << p.substr(0, 40);
  }
}

TEST(Glob, LongRunWithoutAPlaceStaysWithinTheBound) {
  // The run's one-byte elements all find their bytes, but no place fits:
  // the whole text is searched, within the bound.
  const std::string p = "*" + Repeat("a?", 2 * 1024) + "b*";
  std::string text(64 * 1024, 'a');
  text[0] = 'c';
  text[4 * 1024] = 'b';
  size_t steps = 0;
  EXPECT_FALSE(Glob(p).Match(text, &steps));
  EXPECT_LE(steps, StepBound(text.size(), 4 * 1024 + 1));
  EXPECT_GT(steps, text.size());
  text.back() = 'b';
  EXPECT_TRUE(Glob(p).Match(text, &steps));
}

TEST(Glob, CompiledOnceMatchesLikeEachCall) {
  const GlobCase cases[] = {
      {"user:*", "user:1", false, true}, {"user:*", "usr:1", false, false}, {"*", "", false, false},
      {"", "", false, true},             {"MAX*", "maxmemory", true, true}, {"[^", "x", false, true},
  };
  for (const auto& c : cases) {
    Glob g(c.pattern, c.nocase);
    EXPECT_EQ(g.Text(), c.pattern);
    EXPECT_EQ(g.Match(c.str), c.match) << c.pattern << " vs " << c.str;
    EXPECT_EQ(g.Match(c.str), c.match) << "again: " << c.pattern << " vs " << c.str;
  }
}

}  // namespace
}  // namespace velk::util
