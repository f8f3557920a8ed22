/*
 * Checks the text helpers behind Lua's string, date and file reading functions. Most formatting
 * tests run a table of inputs and expected strings, and print the failing directive. The reader
 * tests feed a BufReader through a callback that decides where the input breaks, so that lines and
 * blocks have to be joined across reads. Value formatting goes through two steps, parsing the
 * directive into a spec and then writing the value with it.
 */
#include "lua/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lua/format.h"

namespace velk::lua {
namespace {

TEST(FlagScanner, Steps) {
  // The doubled "%%" is not returned as a step: it puts one '%' into the scanner's own text, which
  // String() gives back. The lone '%' at the end comes out as an ordinary character.
  flagScanner a('%', "", "", "a%%b%");
  std::string got;
  for (;;) {
    auto [c, end] = a.Next();
    if (end) break;
    EXPECT_FALSE(a.ChangeFlag);
    got.push_back(c);
  }
  EXPECT_EQ(got, "ab%");
  EXPECT_EQ(a.String(), "%");

  // ChangeFlag is true only on the step that meets the flag, while HasFlag stays true after it.
  // The "<" and ">" go into the scanner's text; the 'd' is left to the caller.
  flagScanner d('%', "<", ">", "%d");
  auto [c1, e1] = d.Next();
  EXPECT_EQ(c1, '%');
  EXPECT_TRUE(d.ChangeFlag);
  EXPECT_TRUE(d.HasFlag);
  auto [c2, e2] = d.Next();
  EXPECT_EQ(c2, 'd');
  EXPECT_FALSE(d.ChangeFlag);
  EXPECT_TRUE(d.HasFlag);
  auto [c3, e3] = d.Next();
  EXPECT_TRUE(e3);
  EXPECT_EQ(d.String(), "<>");
}

TEST(Strftime, Directives) {
  DateTime t;  // Sunday 2006-01-08 00:30:05, zone MST at -07:00
  t.year = 2006;
  t.month = 1;
  t.day = 8;
  t.hour = 0;
  t.min = 30;
  t.sec = 5;
  t.wday = 0;
  t.offset = -7 * 3600;
  t.zone = "MST";
  // An unknown directive and a lone '%' at the end are copied as they stand. Hour 0 is 12 AM on
  // the 12-hour clock.
  const struct {
    const char* fmt;
    const char* want;
  } cases[] = {
      {"100%%", "100%"},
      {"%Q", "%Q"},
      {"end%", "end%"},
      {"%w", "0"},
      {"%I %p %P", "12 AM am"},
      {"%a %A %b %B", "Sun Sunday Jan January"},
      {"%c", "08 Jan 06 00:30 MST"},
      {"%d/%m/%y %Y %F", "08/01/06 2006 2006-01-08"},
      {"%H:%M:%S", "00:30:05"},
      {"%x %X", "01/08/06 00:30:05"},
      {"%z %Z", "-0700 MST"},
  };
  for (const auto& c : cases) EXPECT_EQ(strftime(t, c.fmt), c.want) << c.fmt;
  // Without a zone name %Z falls back to the offset: 19800 seconds is 5 hours 30 minutes, "+0530".
  t.zone.clear();
  t.offset = 5 * 3600 + 30 * 60;
  t.hour = 13;
  t.wday = 1;
  EXPECT_EQ(strftime(t, "%Z %I%p %a"), "+0530 01PM Mon");
  EXPECT_EQ(strftime(UTCDateTime(0), "%Y-%m-%d %H:%M:%S %a %Z"), "1970-01-01 00:00:00 Thu UTC");
}

// A scripted input: one read never goes past the end of a part, so the parts fix where the reads
// break. Reading uses them up, so a Chunks serves one reader.
struct Chunks {
  std::vector<std::string> parts;
  size_t next = 0;
  bool failAtEnd = false;
};

long readChunks(void* ctx, char* buf, size_t n) {
  auto* c = static_cast<Chunks*>(ctx);
  // Returns 0 for the end and -1 for a failure. Parts must not be empty, since an empty one would
  // also return 0 and look like the end.
  if (c->next >= c->parts.size()) return c->failAtEnd ? -1 : 0;
  std::string& p = c->parts[c->next];
  size_t k = std::min(n, p.size());
  p.copy(buf, k);
  p.erase(0, k);
  if (p.empty()) c->next++;
  return static_cast<long>(k);
}

TEST(BufRead, Lines) {
  Chunks src{{"ab\r\ncd"}};
  BufReader r(parse::ByteReader{&src, readChunks});
  auto l1 = readBufioLine(r);
  EXPECT_EQ(l1.data, "ab");
  EXPECT_FALSE(l1.eof);
  auto l2 = readBufioLine(r);
  EXPECT_EQ(l2.data, "cd");
  // A last line without a newline is still a line; eof is set only by the read after it.
  EXPECT_FALSE(l2.eof);
  auto l3 = readBufioLine(r);
  EXPECT_EQ(l3.data, "");
  EXPECT_TRUE(l3.eof);
}

TEST(BufRead, LongLinesAndEmptyLines) {
  // The line is longer than the 16-byte buffer, and its "\r\n" is split between two reads, yet the
  // "\r" must still be dropped.
  Chunks src{{std::string(50, 'x') + "\r", "\n\nlast"}};
  BufReader r(parse::ByteReader{&src, readChunks}, 16);
  EXPECT_EQ(readBufioLine(r).data, std::string(50, 'x'));
  auto empty = readBufioLine(r);
  EXPECT_EQ(empty.data, "");
  EXPECT_FALSE(empty.eof);
  EXPECT_EQ(readBufioLine(r).data, "last");
  EXPECT_TRUE(readBufioLine(r).eof);
}

TEST(BufRead, Sizes) {
  Chunks src{{"hello", " wor", "ld"}};
  BufReader r(parse::ByteReader{&src, readChunks}, 4);
  // Takes "hello" and " wo" from two parts, which leaves "rld" for the next call.
  auto a = readBufioSize(r, 8);
  EXPECT_EQ(a.data, "hello wo");
  EXPECT_TRUE(a.err.empty());
  auto b = readBufioSize(r, 100);
  EXPECT_EQ(b.data, "rld");
  EXPECT_FALSE(b.eof);
  auto c = readBufioSize(r, 1);
  EXPECT_EQ(c.data, "");
  EXPECT_TRUE(c.eof);
  // Asking for nothing is not an end of file, even with no input left.
  auto z = readBufioSize(r, 0);
  EXPECT_FALSE(z.eof);
}

TEST(BufRead, ErrorsEndReading) {
  Chunks src{{"par"}, 0, true};
  BufReader r(parse::ByteReader{&src, readChunks});
  auto l = readBufioLine(r);
  // The bytes read before the failure are handed over together with the error.
  EXPECT_EQ(l.data, "par");
  EXPECT_EQ(l.err, "read error");
  EXPECT_FALSE(l.eof);
}

// ---- directive formatting ----

std::string fmt(const char* directive, const LValue& v) {
  // The text must begin with '%' and hold one directive; what follows the verb is ignored.
  std::string_view d = directive;
  size_t i = 1;  // after "%"
  FmtSpec spec;
  char verb = ParseDirective(d, &i, &spec);
  std::string out;
  FormatValue(out, spec, verb, v);
  return out;
}

TEST(Format, Numbers) {
  // Integer verbs cut toward zero, so -2.9 gives -2, and 1e300 gives the lowest 64-bit integer.
  // Infinity is padded with spaces even when the directive asks for zeros.
  const struct {
    const char* dir;
    double v;
    const char* want;
  } cases[] = {
      {"%d", 3.7, "3"},
      {"%5.1f", 3.7, "  3.7"},
      {"%5.1f", 3.14159, "  3.1"},
      {"%s", 3.7, "3.7"},
      {"%v", 42, "42"},
      {"%v", 0.5, "0.5"},
      {"%x", -255, "-ff"},
      {"%X", 255, "FF"},
      {"%#x", 255, "0xff"},
      {"%#o", 8, "010"},
      {"%b", 5, "101"},
      {"%#b", 5, "0b101"},
      {"%05d", -42, "-0042"},
      {"%+d", 5, "+5"},
      {"% d", 5, " 5"},
      {"%-5d", 7, "7    "},
      {"%.3d", 7, "007"},
      {"%i", -2.9, "-2"},
      {"%d", 1e300, "-9223372036854775808"},
      {"%g", 1000000, "1e+06"},
      {"%g", 0.1, "0.1"},
      {"%g", 100000, "100000"},
      {"%.3g", 3.14159, "3.14"},
      {"%#.3g", 1, "1.00"},
      {"%e", 1234.5, "1.234500e+03"},
      {"%E", 0.5, "5.000000E-01"},
      {"%f", 1e300 * 1e10, "+Inf"},
      {"%08.2f", -HUGE_VAL, "    -Inf"},
      {"%f", std::nan(""), "NaN"},
      {"%+f", std::nan(""), "+NaN"},
      {"%c", 65, "A"},
      {"%c", 0x20AC, "\xe2\x82\xac"},
      {"%c", -1, "\xef\xbf\xbd"},
      {"%U", 0x1F600, "U+1F600"},
      {"%U", 65, "U+0041"},
      {"%#U", 65, "U+0041 'A'"},
      {"%q", 1.5, "\"1.5\""},
      {"%5s", 12, "   12"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(c.dir, LNumber(c.v)), c.want) << c.dir << " " << c.v;
}

TEST(Format, Strings) {
  Heap h;
  // Width and precision count characters, not bytes: a two-byte letter under "%-4s" gets three
  // spaces. Under %d a numeric string is converted and other text is printed as it is, but %f
  // converts no string.
  const struct {
    const char* dir;
    const char* v;
    const char* want;
  } cases[] = {
      {"%d", "12.7", "12"},
      {"%d", "42", "42"},
      {"%5d", "abc", "  abc"},
      {"%s", "abc", "abc"},
      {"%.2s", "h\xc3\xa9llo", "h\xc3\xa9"},
      {"%-4s", "\xc3\xa9", "\xc3\xa9   "},
      {"%05s", "ab", "000ab"},
      {"%q", "a\"b\\\n\x01", "\"a\\\"b\\\\\\n\\x01\""},
      {"%q", "\xc3\xa9", "\"\xc3\xa9\""},
      {"%+q", "\xc3\xa9", "\"\\u00e9\""},
      {"%#q", "ab", "`ab`"},
      {"%#q", "a`b", "\"a`b\""},
      {"%x", "hi", "6869"},
      {"% X", "hi", "68 69"},
      {"%#x", "hi", "0x6869"},
      {"%# x", "hi", "0x68 0x69"},
      {"%f", "1.5", "%!f(string=1.5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(c.dir, h.Str(c.v)), c.want) << c.dir << " " << c.v;
}

TEST(Format, OtherKinds) {
  Heap h;
  EXPECT_EQ(fmt("%v", LTrue), "true");
  EXPECT_EQ(fmt("%6t", LFalse), " false");
  EXPECT_EQ(fmt("%q", LTrue), "\"true\"");
  EXPECT_EQ(fmt("%d", LTrue), "%!d(boolean=true)");
  EXPECT_EQ(fmt("%s", LNil), "nil");
  EXPECT_EQ(fmt("%d", LNil), "%!d(nil=nil)");
}

TEST(Format, Directives) {
  FmtSpec s;
  size_t i = 0;
  EXPECT_EQ(ParseDirective("-+# 012.3fz", &i, &s), 'f');
  // The verb 'f' is at index 9, so the position ends just past it and the 'z' is left unread.
  EXPECT_EQ(i, 10u);
  EXPECT_TRUE(s.minus && s.plus && s.sharp && s.space && s.zero);
  EXPECT_EQ(s.width, 12);
  EXPECT_EQ(s.prec, 3);
  // Flags are written in a fixed order, not the order read, and the verb is the one passed in.
  EXPECT_EQ(DirectiveText(s, 'g'), "% #+-012.3g");
  i = 0;
  EXPECT_EQ(ParseDirective("5.", &i, &s), 0);
  i = 0;
  EXPECT_EQ(ParseDirective(".d", &i, &s), 'd');
  // A point without digits counts as a precision of 0, not as no precision.
  EXPECT_TRUE(s.hasPrec);
  EXPECT_EQ(s.prec, 0);
}

}  // namespace
}  // namespace velk::lua
