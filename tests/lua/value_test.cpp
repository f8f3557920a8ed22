/*
 * Checks Lua values on their own: numbers to text and back, coercion between types, raw equality,
 * and the heap that owns strings and tables. The conversion tests use tables of literal cases, and
 * the round-trip test joins both directions. The heap tests follow the collector's order: mark the
 * roots, propagate to what they reach, then sweep, and compare the object and byte counts with
 * what should be left.
 */
#include "lua/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lua/table.h"

namespace velk::lua {
namespace {

TEST(NumberText, Cases) {
  // Whole numbers that fit a signed 64-bit integer are printed in full: -2^63 still fits, 2^63
  // does not and gets an exponent. Other values take the shortest digits, with an exponent from a
  // million up or below 0.0001. The sign of zero and of NaN is not shown.
  const struct {
    double d;
    const char* want;
  } cases[] = {
      {3, "3"},
      {-0.0, "0"},
      {1e15, "1000000000000000"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {9223372036854775808.0, "9.223372036854776e+18"},
      {9007199254740992.0, "9007199254740992"},
      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1000000.5, "1.0000005e+06"},
      {100000.5, "100000.5"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {3.14, "3.14"},
      {123456.5, "123456.5"},
      {1234567.5, "1.2345675e+06"},
      {1e300, "1e+300"},
      {-2.5, "-2.5"},
      {HUGE_VAL, "+Inf"},
      {-HUGE_VAL, "-Inf"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberText(c.d), c.want) << c.want;
}

TEST(NumberText, RoundTrips) {
  // Includes the smallest and the largest positive double, and values such as 1.0 / 3 that need
  // close to the full number of digits.
  const double samples[] = {0.1, 1.0 / 3, 2.0 / 3 * 1e-10, 123.456, 5e-324, 1.7976931348623157e308,
                            4.35, 1e21, 1e22, 0.000123, 9007199254740993.0, 98765.4321};
  for (double d : samples) {
    double back = 0;
    ASSERT_TRUE(StrToNumber(NumberText(d), &back)) << NumberText(d);
    EXPECT_EQ(back, d) << NumberText(d);
    ASSERT_TRUE(StrToNumber(NumberText(-d), &back));
    EXPECT_EQ(back, -d);
  }
}

// assertString writes a number with an exponent of at least two digits, so 10 is "1E+01" here,
// where NumberText writes whole numbers plainly.
TEST(Value, ExponentForm) {
  EXPECT_EQ(assertString(LNumber(10)).first, "1E+01");
  EXPECT_EQ(assertString(LNumber(0.5)).first, "5E-01");
  EXPECT_EQ(assertString(LNumber(123.456)).first, "1.23456E+02");
}

// The one string-to-number conversion, as Lua 5.1 reads numbers: white
// space around, decimal or 0x hexadecimal, fraction and exponent.
TEST(Value, StrToNumber) {
  // Too large or too small is no failure: 1e400 gives infinity and 1e-400 gives 0. A leading zero
  // does not mean octal, so "010" is 10. A hexadecimal exponent is a power of two: -0x1.8p1 is
  // -1.5 * 2 = -3. An exponent mark without digits is refused, as are underscores and the 0b and
  // 0o prefixes.
  const struct {
    const char* s;
    bool ok;
    double want;
  } cases[] = {
      {"10", true, 10},         {"-1.5e3", true, -1500},  {"+.5", true, 0.5},
      {"1.", true, 1},          {"0x1p4", true, 16},      {"-0x1.8p1", true, -3},
      {"inf", true, HUGE_VAL},  {"-Infinity", true, -HUGE_VAL}, {"1e-400", true, 0},
      {" 10", true, 10},        {"10 ", true, 10},        {" 42\n", true, 42},
      {"\t-7 ", true, -7},      {"\r12\v\f", true, 12},  {"0x10", true, 16},
      {"0x1F", true, 31},       {"-0x10", true, -16},     {"0XfF", true, 255},
      {"0x.8", true, 0.5},      {"0x1.8", true, 1.5},     {"010", true, 10},
      {"09", true, 9},          {"1e3", true, 1000},      {"1E+3", true, 1000},
      {".5", true, 0.5},        {"1e400", true, HUGE_VAL}, {"-1e400", true, -HUGE_VAL},
      {"9223372036854775807", true, 9223372036854775807.0},
      {"-9223372036854775808", true, -9223372036854775808.0},
      {"0xffffffffffffffffff", true, 4722366482869645213696.0},
      {"1_000", false, 0},      {"1__0", false, 0},       {"_1", false, 0},
      {"1_", false, 0},         {"0x_1p0", false, 0},     {"0b101", false, 0},
      {"0o17", false, 0},       {"1e", false, 0},         {"1e+", false, 0},
      {"", false, 0},           {" ", false, 0},          {".", false, 0},
      {"1.2.3", false, 0},      {"abc", false, 0},        {"0x1.p", false, 0},
      {"0x", false, 0},         {"0xg", false, 0},        {"1 2", false, 0},
      {"- 1", false, 0},        {"12abc", false, 0},
      {"0x1p", false, 0},       {"infinit", false, 0},    {"nan(", false, 0},
  };
  for (const auto& c : cases) {
    double d = -1;
    EXPECT_EQ(StrToNumber(c.s, &d), c.ok) << c.s;
    if (c.ok) {
      EXPECT_EQ(d, c.want) << c.s;
    }
  }
  // Texts with a zero byte inside end there.
  double d = 0;
  // The length is given because a view built from the bare literal would stop at the zero byte.
  EXPECT_TRUE(StrToNumber(std::string_view("7\0x", 3), &d));
  EXPECT_EQ(d, 7);
  EXPECT_TRUE(StrToNumber(std::string_view(" 5 \0", 4), &d));
  EXPECT_EQ(d, 5);
  // The literal is split because "\07" would be read as one octal escape. With the zero byte
  // first, no number is left to read.
  EXPECT_FALSE(StrToNumber(std::string_view("\0" "7", 2), &d));
  for (const char* nan : {"NaN", "nan", "-nan", "+NAN", "nan(123abc_)", "nan()"}) {
    EXPECT_TRUE(StrToNumber(nan, &d)) << nan;
    // NaN is unequal to itself, so these cases cannot go into the table above, which compares with
    // EXPECT_EQ.
    EXPECT_TRUE(std::isnan(d)) << nan;
  }
}

TEST(Value, Operations) {
  Heap h;
  LValue s10 = h.Str("10");
  LValue sBlank = h.Str(" 10");
  LValue sHex = h.Str("0x10");
  EXPECT_EQ(assertFloat64(s10), std::make_pair(10.0, true));
  EXPECT_EQ(assertFloat64(sBlank), std::make_pair(10.0, true));
  EXPECT_EQ(assertFloat64(sHex), std::make_pair(16.0, true));
  EXPECT_FALSE(assertFloat64(h.Str("1_0")).second);
  EXPECT_EQ(LVAsNumber(sBlank), 10);
  EXPECT_EQ(LVAsNumber(sHex), 16);
  // Failure also gives 0, so a caller who must tell it from a real zero needs the flag from
  // assertFloat64.
  EXPECT_EQ(LVAsNumber(h.Str("x")), 0);
  EXPECT_EQ(LVAsNumber(LTrue), 0);

  LTable* t = newLTable(h, 0, 0);
  LValue tv = LObject(LTTable, t);
  EXPECT_EQ(assertString(tv), std::make_pair(std::string(), false));
  EXPECT_EQ(String(tv), "table: " + PointerText(t));
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(String(tv).rfind("table: 0x", 0), 0u);
  EXPECT_EQ(String(LNil), "nil");
  EXPECT_EQ(String(LFalse), "false");
  EXPECT_EQ(String(s10), "10");
  EXPECT_EQ(assertFunction(tv), nullptr);

  const char* names[] = {"nil", "boolean", "number", "string", "function",
                         "userdata", "thread", "table", "channel"};
  // Ties the numeric values of LValueType to the names: reordering the enum breaks this line.
  for (int k = 0; k < 9; k++) EXPECT_STREQ(TypeName(static_cast<LValueType>(k)), names[k]);
}

TEST(Value, RawEqualAndBoxing) {
  Heap h;
  EXPECT_TRUE(RawEqual(h.Str("ab"), h.Str("ab")));
  EXPECT_FALSE(RawEqual(h.Str("1"), LNumber(1)));
  EXPECT_TRUE(RawEqual(LNumber(0), LNumber(-0.0)));
  EXPECT_FALSE(RawEqual(LNumber(std::nan("")), LNumber(std::nan(""))));
  LValue z = LNumber2I(-0.0);
  EXPECT_EQ(String(z), "0");
  // -0.0 and 0.0 compare equal, so the sign is tested by division: plus infinity shows that
  // LNumber2I turned -0.0 into 0.0.
  EXPECT_EQ(1 / z.Num(), HUGE_VAL);
  EXPECT_EQ(LNumber2I(-3.5).Num(), -3.5);
}

TEST(Heap, SweepFreesUnmarkedOnly) {
  Heap h;
  LTable* keep = newLTable(h, 0, 0);
  LTable* inner = newLTable(h, 0, 0);
  keep->RawSetString("child", LObject(LTTable, inner));
  inner->RawSet(h.Str("k"), h.Str("v"));
  keep->RawSetInt(3, h.Str("x"));
  newLTable(h, 4, 4);  // unreachable
  h.Str("garbage");
  size_t before = h.Objects();

  GCMarker m;
  // Only the outer table is marked by hand; inner and the strings must be reached by Propagate
  // through keys and values.
  m.Mark(keep);
  m.Propagate();
  h.Sweep();
  // keep, inner, "child", "k", "v", "x" survive.
  EXPECT_EQ(h.Objects(), 6u);
  EXPECT_LT(h.Objects(), before);
  EXPECT_EQ(keep->RawGetString("child").Table(), inner);
  EXPECT_EQ(inner->RawGetString("k").StrView(), "v");

  // Nothing marked: everything goes.
  h.Sweep();
  // The first sweep must have taken the marks off the survivors, or they would still be here. The
  // pointers keep and inner are dangling from now on.
  EXPECT_EQ(h.Objects(), 0u);
  EXPECT_EQ(h.Bytes(), 0u);
}

// Strings of every small size class and a few past them, some kept: the
// kept ones keep their bytes, the count and the bytes charged are those of
// the kept ones, and new strings reuse the freed room.
TEST(Heap, SweepOfManyStringsKeepsMarkedOnes) {
  Heap h;
  std::vector<LString*> all;
  std::vector<std::string> text;
  // Lengths run from 1 to 153 bytes, and the number at the end makes each text different.
  for (int i = 0; i < 6000; i++) {
    text.push_back(std::string(static_cast<size_t>(i % 150), 'x') + std::to_string(i));
    all.push_back(h.NewString(text.back()));
  }
  GCMarker m;
  size_t keptBytes = 0, kept = 0;
  for (size_t i = 0; i < all.size(); i += 3) {
    m.Mark(all[i]);
    // gcsize has to be what the heap charged for the string, since the sum is compared with
    // Bytes() after the sweep.
    keptBytes += all[i]->gcsize;
    kept++;
  }
  m.Propagate();
  h.Sweep();
  EXPECT_EQ(h.Objects(), kept);
  EXPECT_EQ(h.Bytes(), keptBytes);
  for (size_t i = 0; i < all.size(); i += 3) ASSERT_EQ(all[i]->view(), text[i]) << i;

  // The room of the dead strings serves new ones: no kept string changes.
  for (size_t i = 1; i < all.size(); i += 3) {
    // Only the index is used here: all[i] points to a string that has been swept and must not be
    // read.
    LString* s = h.NewString("new " + std::to_string(i));
    EXPECT_EQ(s->view(), "new " + std::to_string(i));
  }
  for (size_t i = 0; i < all.size(); i += 3) ASSERT_EQ(all[i]->view(), text[i]) << i;
  // 2000 strings were kept and 2000 made anew, so making strings did not start a collection by
  // itself.
  EXPECT_EQ(h.Objects(), kept * 2);

  h.Sweep();
  EXPECT_EQ(h.Objects(), 0u);
  EXPECT_EQ(h.Bytes(), 0u);
}

}  // namespace
}  // namespace velk::lua
