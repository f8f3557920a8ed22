/*
 * Compares three integer parsers that differ in which spellings they take. A single table lists
 * each text with the verdict of each parser, so their differences can be read across a row.
 * Separate tests cover a null result pointer, views that end inside a longer text, and limits that
 * follow the target type. Throughout, a refused text must leave the target as it was.
 */
#include "util/strconv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace velk::util {
namespace {

// One text read by the three rules: whether each takes it, and the value
// when it does.
struct IntCase {
  std::string_view text;
  bool strict;  // String2ll
  bool loose;   // ParseInt64
  bool plain;   // ParseNumber<int64_t>
  // Shared by the parsers that accept the row; where all three refuse, it isn't compared.
  int64_t want;
};

// The strict rule takes only the canonical spelling. The loose one adds '+' and leading zeros, the
// plain one leading zeros but no '+'. The rows around 2^63 check that overflow is refused rather
// than wrapped or clamped.
constexpr IntCase kIntCases[] = {
    {"0", true, true, true, 0},
    {"7", true, true, true, 7},
    {"-7", true, true, true, -7},
    {"+1", false, true, false, 1},
    {"01", false, true, true, 1},
    {"-01", false, true, true, -1},
    {"00", false, true, true, 0},
    {"-0", false, true, true, 0},
    {"+0", false, true, false, 0},
    {" 1", false, false, false, 0},
    {"1 ", false, false, false, 0},
    {"", false, false, false, 0},
    {"-", false, false, false, 0},
    {"+", false, false, false, 0},
    {"+-1", false, false, false, 0},
    {"--1", false, false, false, 0},
    {"1e3", false, false, false, 0},
    {"0x10", false, false, false, 0},
    {"12a", false, false, false, 0},
    {"9223372036854775807", true, true, true, INT64_MAX},
    {"9223372036854775808", false, false, false, 0},
    {"-9223372036854775808", true, true, true, INT64_MIN},
    {"-9223372036854775809", false, false, false, 0},
    {"+9223372036854775807", false, true, false, INT64_MAX},
    {"09223372036854775807", false, true, true, INT64_MAX},
    {"18446744073709551616", false, false, false, 0},
    {"99999999999999999999999", false, false, false, 0},
};

TEST(Strconv, ThreeRulesOverOneTable) {
  for (const auto& c : kIntCases) {
    // 42 is no row's wanted value, so finding it afterwards proves that a refused parse wrote
    // nothing.
    int64_t v = 42;
    EXPECT_EQ(String2ll(c.text, &v), c.strict) << '"' << c.text << '"';
    EXPECT_EQ(v, c.strict ? c.want : 42) << "strict \"" << c.text << '"';
    v = 42;
    EXPECT_EQ(ParseInt64(c.text, &v), c.loose) << '"' << c.text << '"';
    EXPECT_EQ(v, c.loose ? c.want : 42) << "loose \"" << c.text << '"';
    v = 42;
    EXPECT_EQ(ParseNumber(c.text, &v), c.plain) << '"' << c.text << '"';
    EXPECT_EQ(v, c.plain ? c.want : 42) << "plain \"" << c.text << '"';
  }
}

TEST(Strconv, StrictTestsWithoutResult) {
  EXPECT_TRUE(String2ll("123", nullptr));
  EXPECT_TRUE(String2ll("0", nullptr));
  EXPECT_FALSE(String2ll("0123", nullptr));
}

TEST(Strconv, StrictReadsOnlyTheGivenBytes) {
  // The view of three bytes is followed by "45", not by a NUL, so a parser reading past the view's
  // end would give a different number.
  const std::string_view s = "12345";
  int64_t v = 0;
  EXPECT_TRUE(String2ll(s.substr(0, 3), &v));
  EXPECT_EQ(v, 123);
}

TEST(Strconv, PlainFollowsTheTargetType) {
  struct Case {
    std::string_view text;
    bool ok;
    uint64_t want;
  };
  const Case unsignedCases[] = {
      {"0", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"007", true, 7},
  };
  for (const auto& c : unsignedCases) {
    uint64_t v = 42;
    EXPECT_EQ(ParseNumber(c.text, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.want : 42) << c.text;
  }
  int32_t small = 5;
  EXPECT_TRUE(ParseNumber("-2147483648", &small));
  EXPECT_EQ(small, INT32_MIN);
  EXPECT_FALSE(ParseNumber("2147483648", &small));
  // Still the value from the successful parse above, as 2147483648 is one too large for int32_t.
  EXPECT_EQ(small, INT32_MIN);
}

}  // namespace
}  // namespace velk::util
