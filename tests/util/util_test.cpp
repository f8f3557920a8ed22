#include "util/util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

namespace velk::util {
namespace {

TEST(Clock, WallClockUnitsAgree) {
  int64_t us = UsTime();
  int64_t ms = MsTime();
  int64_t us2 = UsTime();
  EXPECT_LE(us / 1000, ms);
  EXPECT_LE(ms, us2 / 1000);
  // Later than 2020-01-01 in milliseconds: a wall clock, not a monotonic one.
  EXPECT_GT(ms, int64_t{1577836800000});
}

TEST(GetRandomHexChars, Shape) {
  EXPECT_EQ(GetRandomHexChars(40, true), std::string(40, '0'));
  EXPECT_EQ(GetRandomHexChars(0, false), "");
  EXPECT_EQ(GetRandomHexChars(0, true), "");
  std::string s = GetRandomHexChars(40, false);
  ASSERT_EQ(s.size(), 40u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
}

TEST(GetRandomHexChars, CallsInQuickSuccessionDiffer) {
  // Drawn from the kernel source: back-to-back calls never repeat.
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) seen.insert(GetRandomHexChars(40, false));
  EXPECT_EQ(seen.size(), 200u);
}

TEST(GetRandomHexChars, UsesEveryDigit) {
  std::string s = GetRandomHexChars(4096, false);
  for (char c : std::string("0123456789abcdef")) EXPECT_NE(s.find(c), std::string::npos) << c;
}

TEST(SharedRand, Ranges) {
  for (int i = 0; i < 1000; i++) {
    int64_t v = RandInt63n(7);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 7);
    double f = RandFloat64();
    EXPECT_GE(f, 0.0);
    EXPECT_LT(f, 1.0);
  }
  EXPECT_EQ(RandInt63n(0), 0);
}

TEST(FormatFloat, ShortestWithoutExponent) {
  const struct {
    double v;
    std::string text;
  } cases[] = {
      {3.5, "3.5"},
      {10, "10"},
      {1e21, "1000000000000000000000"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1e-7, "0.0000001"},
      {0.30000000000000004, "0.30000000000000004"},
      {0, "0"},
      // Shortest digits padded with zeros, not the exact binary expansion.
      {1e23, "100000000000000000000000"},
      {1.5e300, "15" + std::string(299, '0')},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.text);
  for (double v : {0.1, 1.0 / 3, 123456.789, 5e-324, 1.7976931348623157e308})
    EXPECT_EQ(std::strtod(FormatFloat(v).c_str(), nullptr), v);
}

TEST(Ld2StringLdStrHuman, TrimsZeros) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1.5, "1.5"}, {-0.0, "0"}, {100, "100"}, {3.0, "3"}, {0.5, "0.5"}, {-2.5, "-2.5"},
      {0.1, "0.10000000000000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ld2StringLdStrHuman(c.v), c.text) << c.v;
}

TEST(IntToByteArr, Decimal) {
  EXPECT_EQ(IntToByteArr(0), "0");
  EXPECT_EQ(IntToByteArr(-12), "-12");
  EXPECT_EQ(IntToByteArr(INT64_MAX), "9223372036854775807");
  EXPECT_EQ(IntToByteArr(INT64_MIN), "-9223372036854775808");
}

TEST(EscapeCharacterRepr, QuotesBinary) {
  EXPECT_EQ(EscapeCharacterRepr(std::string("a\n\xff\"", 4)), "\"a\\n\\xff\\\"\"");
  EXPECT_EQ(EscapeCharacterRepr(std::string("\\\r\t\a\b\x01 ~\x7f", 9)),
            "\"\\\\\\r\\t\\a\\b\\x01 ~\\x7f\"");
  EXPECT_EQ(EscapeCharacterRepr(""), "\"\"");
}

TEST(LogLevel, NamesBothWays) {
  const struct {
    const char* text;
    define::LOG_LEVEL level;
  } cases[] = {
      {"debug", 0}, {"INFO", 1}, {"WARN", 2}, {"Error", 3}, {"fatal", 4}, {"verbose", 1}, {"", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToLogLevel(c.text), c.level) << c.text;
  const char* names[] = {"debug", "info", "warn", "error", "fatal"};
  for (int l = 0; l < 5; l++) {
    EXPECT_EQ(LogLevelToString(static_cast<define::LOG_LEVEL>(l)), names[l]);
    EXPECT_EQ(StringToLogLevel(LogLevelToString(static_cast<define::LOG_LEVEL>(l))), l);
  }
  EXPECT_EQ(LogLevelToString(5), "");
  EXPECT_EQ(LogLevelToString(-1), "");
}

}  // namespace
}  // namespace velk::util
