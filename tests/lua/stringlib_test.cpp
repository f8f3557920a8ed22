/*
 * Checks the string library by evaluating Lua expressions and comparing the text that comes back,
 * with raised errors as text too. Most tests are tables of expression and expected result that run
 * on one shared runner. The %g test instead works out its expected text with the C library, over
 * hand-picked and generated values. The last two tests change the state behind their runner, a
 * string size limit and a check hook called during matching, to see long work refused or stopped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib_runner.h"

namespace velk::lua::testing {
namespace {

// Runs the rows in order on the same runner, so anything one row leaves behind is visible to the
// next. The expression is added to the failure message.
void runStringlibCases(LibRunner& r, const std::vector<EvalCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(r.Eval(c.expr), c.want) << c.expr;
}

TEST(StringLib, ByteCharSubRep) {
  LibRunner r;
  // Without positions, byte returns the whole string, not just the first byte, and position 0
  // returns no values at all, which select('#') makes visible. char keeps the low eight bits, so
  // 256 becomes 0 and -1 becomes 255. len refuses the number 5 instead of converting it.
  runStringlibCases(r, {
                  {"string.byte('abc')", "97\t98\t99"},
                  {"string.byte('abc', 2)", "98"},
                  {"string.byte('abc', -1)", "99"},
                  {"select('#', string.byte('abc', 0))", "0"},
                  {"string.byte('abc', 1, 2)", "97\t98"},
                  {"string.byte(string.char(65, 256, -1), 1, -1)", "65\t0\t255"},
                  {"string.char()", ""},
                  {"string.sub('abc', 2)", "bc"},
                  {"string.sub('abc', -2)", "bc"},
                  {"string.sub('abc', 0)", "abc"},
                  {"string.sub('abc', 5)", ""},
                  {"string.sub('abc', 2, 1)", ""},
                  {"string.rep('ab', 3)", "ababab"},
                  {"string.rep('ab', 0)", ""},
                  {"string.reverse('abc')", "cba"},
                  {"string.len('abc'), ('abcd'):len()", "3\t4"},
                  {"getmetatable('x') == string", "true"},
                  {"string.len(5)",
                   "error: user_script:1: bad argument #1 to len (string expected, got number)"},
                  {"string.dump(print)", "error: user_script:1: TamrilLua does not support the string.dump"},
              });
}

TEST(StringLib, CaseMapping) {
  LibRunner r;
  // Case mapping works on UTF-8 characters, not single bytes: the pair 195 169 becomes c3 89. The
  // byte 255 is not valid UTF-8 and comes out as the three-byte replacement character.
  runStringlibCases(r, {
                  {"string.lower('AbC-Z')", "abc-z"},
                  {"string.upper('abc-z')", "ABC-Z"},
                  {"string.upper('\\195\\169t\\195\\169')", "\xc3\x89T\xc3\x89"},
                  {"string.lower('\\195\\137')", "\xc3\xa9"},
                  {"string.upper('a\\255')", "A\xef\xbf\xbd"},
              });
}

TEST(StringLib, FindAndMatch) {
  LibRunner r;
  // An empty pattern gives 1 and 0 even with a start of 3. The fourth argument turns pattern
  // characters off, and nil there counts as false. In 'hello world' the match covers 5 to 8, and
  // its captures follow the two positions. An empty capture () gives a position, here 3, just
  // after the b.
  runStringlibCases(r, {
                  {"string.find('abc', '', 3)", "1\t0"},
                  {"string.find('a.b', '.')", "1\t1"},
                  {"string.find('a.b', '.', 1, true)", "2\t2"},
                  {"string.find('a.b', '.', 1, nil)", "1\t1"},
                  {"string.find('abc', 'b', 10)", "nil"},
                  {"string.find('abc', 'b', 10, true)", "nil"},
                  {"string.find('hello world', 'o (w)(o)')", "5\t8\tw\to"},
                  {"string.find('abc', 'c', -1)", "3\t3"},
                  {"string.match('abc', 'x')", "nil"},
                  {"string.match('abc', '(b)()')", "b\t3"},
                  {"string.match('key=val', '(%w+)=(%w+)')", "key\tval"},
                  {"string.match('abcabc', 'a', -3)", "a"},
                  {"string.find('abc', '(')", "error: user_script:1: unfinished capture at EOS"},
                  {"string.gsub('abc', '[a', 'x')", "error: user_script:1: unexpected EOS at 1"},
              });
}

TEST(StringLib, Gmatch) {
  LibRunner r;
  EXPECT_EQ(r.Run("for w in string.gmatch('one two three', '%a+') do print(w) end"), "one\ntwo\nthree\n");
  EXPECT_EQ(r.Run("for k, v in string.gfind('a=1, b=2', '(%w+)=(%w+)') do print(k, v) end"), "a\t1\nb\t2\n");
  // The iterator needs the state s on each call. After the last match it returns no values: the
  // third f(s) shows as nil because it stands in the middle of an argument list, while select('#')
  // counts 0.
  EXPECT_EQ(r.Run("local f, s = string.gmatch('ab', '.') print(f(s), f(s), f(s), select('#', f(s)))"), "a\tb\tnil\t0\n");
  EXPECT_EQ(r.Run("print(string.gmatch == string.gfind)"), "true\n");
  // Drops the second result of gmatch, so f runs without its state and must raise an error.
  EXPECT_EQ(r.Run("local f = string.gmatch('ab', '.') f()"),
            "error: user_script:1: bad argument #1 to f (userdata expected, got nil)");
}

TEST(StringLib, Gsub) {
  LibRunner r;
  // An unknown escape such as %z is copied as it stands. A table value of true puts in nothing, so
  // 'hello' becomes 'heo', while a missing key or a nil result keeps the matched text. All of
  // these still count as matches. The empty pattern matches before each of the three letters and
  // at the end, which makes 4.
  runStringlibCases(r, {
                  {"string.gsub('hello world', '(o)', '[%1]')", "hell[o] w[o]rld\t2"},
                  {"string.gsub('hello world', 'o', '%z')", "hell%z w%zrld\t2"},
                  {"string.gsub('hello', 'l', 'L', 0)", "hello\t0"},
                  {"string.gsub('hello', 'l', 'L', 1)", "heLlo\t1"},
                  {"string.gsub('hello', 'l', {l = true})", "heo\t2"},
                  {"string.gsub('hello', 'l', {})", "hello\t2"},
                  {"string.gsub('abc', '%w', function(c) return c:upper() .. '.' end)", "A.B.C.\t3"},
                  {"string.gsub('abc', '%w', function(c) if c == 'b' then return 7 end end)", "a7c\t3"},
                  {"string.gsub('abc', '', '-')", "-a-b-c-\t4"},
                  {"string.gsub('abc', '()b', '%1')", "a2c\t1"},
                  {"string.gsub('abc', 'b', '%0%0%%')", "abb%c\t1"},
                  {"string.gsub('abc', 'b', '%2')", "error: user_script:1: invalid capture index"},
                  {"string.gsub('abc', 'b', 5)",
                   "error: user_script:1: bad argument #3 to gsub (string or table or function expected, got number)"},
              });
}

TEST(StringLib, Format) {
  LibRunner r;
  // Missing arguments and a lone % leave a marker in the text instead of raising an error, but a
  // value of the wrong type for %d does raise one. %d cuts 3.7 down to 3. Widths count characters,
  // not bytes: the two-byte letter under %3s gets two spaces.
  runStringlibCases(r, {
                  {"string.format('%5.1f', 3.14159)", "  3.1"},
                  {"string.format('%d', 3.7)", "3"},
                  {"string.format('%d', '42')", "42"},
                  {"string.format('%5d', 'abc')",
                   "error: user_script:1: bad argument #2 to format (number expected, got string)"},
                  {"string.format('%x', -255)", "-ff"},
                  {"string.format('%g', 1000000)", "1e+06"},
                  {"string.format('%g', 0.1)", "0.1"},
                  {"string.format('%s', 1.5)", "1.5"},
                  {"string.format('%%%d', 5)", "%5"},
                  {"string.format('%f', 1/0)", "+Inf"},
                  {"string.format('%5s|%-5s|', 'ab', 'cd')", "   ab|cd   |"},
                  {"string.format('%q', 'a\\nb\"')", "\"a\\nb\\\"\""},
                  {"string.format('%s %s', 1)", "1 %!s(MISSING)"},
                  {"string.format('%d', nil)",
                   "error: user_script:1: bad argument #2 to format (number expected, got nil)"},
                  {"string.format('abc%')", "abc%!(NOVERB)"},
                  {"string.format('%3s|', '\\195\\169')", "  \xc3\xa9|"},
                  {"string.format('%s', {}) ~= nil", "true"},
                  {"string.format('%5.2s|', 'abc')", "   ab|"},
              });
}

// A directive gives the text its width and precision ask for, however large;
// a width or precision that no string could hold is an error. Big results
// are checked by their length and ends.
TEST(StringLib, FormatWidthsAndPrecisionsAreNotCut) {
  // The expected lengths follow from the parts of the text. '%.1100f' of 1 gives "1." and 1100
  // digits, 1102 in all. '%.2000e' gives one digit, the point, 2000 digits and "e+00", 2006 in
  // all. '%#.1500g' of 0.1 gives "0." and 1500 digits, 1502 in all.
  LibRunner r;
  // The error string.format raises, or the length of what it made instead.
  const std::string sized = "(function(...) local ok, s = pcall(string.format, ...) return ok and #s or s end)";
  const std::string tooLong = "user_script:1: invalid format (width or precision too long)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"#string.format('%.1100f', 1)", "1102"},
      {"string.format('%.1100f', 1/3):sub(1, 20)", "0.333333333333333314"},
      {"string.format('%.1100f', 1/3):sub(-4)", "0000"},
      {"#string.format('%.2000e', 1)", "2006"},
      {"string.format('%.2000E', 2):sub(-6)", "00E+00"},
      {"#string.format('%#.1500g', 0.1)", "1502"},
      {"string.format('%.20U', 65)", "U+00000000000000000041"},
      {"#string.format('%.1000001d', 7)", "1000001"},
      {"#string.format('%16777217d', 1)", "16777217"},
      {"string.format('%-1000000s|', 'x'):sub(-2)", " |"},
      {sized + "('%1073741825d', 1)", tooLong},
      {sized + "('%.99999999999999999999f', 1)", tooLong},
      {sized + "('%5.1073741825s', 'a')", tooLong},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(r.Eval(expr), want) << expr;
}

// %g without a precision: the shortest digits that read back, in exponent
// style when the decimal exponent is below -4 or at least 6. The oracle
// takes the C library's %e at growing precisions. Several values share one
// call, so no directive may read what an earlier one left behind.
std::string shortestG(double v) {
  char buf[64];
  // p is the number of digits after the point in %e style and grows until the text reads back as
  // exactly v. Seventeen significant digits are enough for a double, so this ends for finite v.
  // NaN would loop forever, and infinity would have no 'e' to find below.
  int p = 0;
  while (std::snprintf(buf, sizeof buf, "%.*e", p, v), std::strtod(buf, nullptr) != v) p++;
  const int exp = std::atoi(std::strchr(buf, 'e') + 1);
  if (exp < -4 || exp >= 6) return buf;
  // The text has p + 1 significant digits, of which exp + 1 stand before the point. For 12345.25,
  // p is 6 and exp is 4, which leaves 2 decimals. For 250, p - exp is 1 - 2 = -1, and max turns it
  // into 0.
  std::snprintf(buf, sizeof buf, "%.*f", std::max(0, p - exp), v);
  return buf;
}

TEST(StringLib, FormatGIsTheShortestText) {
  LibRunner r;
  // The pairs 100000 and 1000000, and 0.0001 and 0.00001, sit on either side of the two points
  // where the style changes. The list also holds the smallest and the largest positive double.
  std::vector<double> values = {1, 12345.25, 250, 1e20, 0.0001, 100000, 1000000, 0.00001, 1e23, -0.5,
                                123456.5, 1e-300, 0.30000000000000004, 5e-324, 1.7976931348623157e308};
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(90);
  for (int i = 0; i < 300; i++) {
    // The shift leaves 53 random bits, as many as a double's significand holds, and the factor
    // scales them to the range from 0 up to but not including 1. The line below spreads them over
    // powers of two from -60 to 59 and makes one in three negative.
    const double m = static_cast<double>(rng() >> 11) * 0x1.0p-53;
    values.push_back(std::ldexp(m, static_cast<int>(rng() % 120) - 60) * (i % 3 ? 1 : -1));
  }
  // 15 fixed and 300 generated values split evenly into groups of three, so none is left out.
  for (size_t i = 0; i + 3 <= values.size(); i += 3) {
    char args[128];
    // Seventeen significant digits let Lua read back exactly the same double that the expected
    // text is made from.
    std::snprintf(args, sizeof args, "%.17g, %.17g, %.17g", values[i], values[i + 1], values[i + 2]);
    const std::string want = shortestG(values[i]) + "|" + shortestG(values[i + 1]) + "|" + shortestG(values[i + 2]);
    EXPECT_EQ(r.Eval(std::string("string.format('%g|%g|%g', ") + args + ")"), want) << args;
  }
}

TEST(StringLib, SizeLimit) {
  LibRunner r;
  // The limit itself is allowed: 500 copies of two bytes make 1000 and pass, while 501 make 1002
  // and fail. For 2^62 copies the size would be 2^63, beyond a signed 64-bit number, and it must
  // still be refused and not wrap round to something small.
  SetStringLimit(r.L.get(), 1000);
  EXPECT_EQ(r.Eval("#string.rep('ab', 500)"), "1000");
  EXPECT_EQ(r.Eval("string.rep('ab', 501)"), "error: user_script:1: resulting string too large");
  EXPECT_EQ(r.Eval("string.rep('ab', 2^62)"), "error: user_script:1: resulting string too large");
  EXPECT_EQ(r.Eval("string.format('%2000d', 1)"), "error: user_script:1: resulting string too large");
  EXPECT_EQ(r.Eval("#string.format('%900d', 1)"), "900");
}

// A pattern check that throws stops a long match in the middle.
TEST(StringLib, PatternCheckStopsLongMatch) {
  LibRunner r;
  // Static, so the lambda can count without capturing anything. It is reset here because a static
  // keeps its value if the test runs again in the same process.
  static int calls;
  calls = 0;
  r.L->G->libCheck = [](LState* L) {
    if (++calls == 3) L->raiseError(1, "stopped");
  };
  // Twenty 'a*' items can share out thirty letters in a vast number of ways, and with no 'b' in
  // the text they would all be tried. The match runs long enough to reach the third check.
  std::string res = r.Run("local s = string.rep('a', 30) print(string.find(s, string.rep('a*', 20) .. 'b'))");
  EXPECT_EQ(res, "error: user_script:1: stopped");
  // Exactly three calls show that the error ended the match at once and was not swallowed and
  // followed by more checks.
  EXPECT_EQ(calls, 3);
  r.L->G->libCheck = nullptr;
}

}  // namespace
}  // namespace velk::lua::testing
