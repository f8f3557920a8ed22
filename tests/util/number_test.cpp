#include "util/number.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace velk::util {
namespace {

// ParseDouble's answer for text the C library also reads: the same bits
// (NaN: a NaN); false when it must refuse the text.
void expectLikeStrtod(const std::string& text, bool ok) {
  double got = 7;
  ASSERT_EQ(ParseDouble(text, &got), ok) << text;
  if (!ok) {
    EXPECT_EQ(got, 7) << text;
    return;
  }
  char* end = nullptr;
  const double want = std::strtod(text.c_str(), &end);
  ASSERT_EQ(end, text.c_str() + text.size()) << text;
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << text;
    return;
  }
  EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << text << ": " << got << " vs " << want;
}

TEST(Number, ParseDoubleMatchesStrtod) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      // Short plain decimals (the exact-division path) and their neighbours.
      {"0", true}, {"-0", true}, {"0.0", true}, {"-0.0", true}, {"13.361389", true}, {"-89.999999", true},
      {"0.1", true}, {"0.3", true}, {"4.35", true}, {"0000012.50", true}, {"999999999999999", true},
      {"9999999999999999", true}, {"0.000000000000001", true}, {"1.00000000000001", true},
      {"12345678901234.5", true}, {"123456789012345.6", true}, {"0.30000000000000004", true},
      // Signs and bare points.
      {"+1", true}, {"+1.5", true}, {"+.5", true}, {".5", true}, {"-.5", true}, {"5.", true}, {"-5.", true},
      // Exponents.
      {"1e3", true}, {"1E3", true}, {"-1.5e-3", true}, {"2.5e+10", true}, {"1e308", true}, {"1e-308", true},
      {"4.9e-324", true}, {"1e-400", true}, {"1e309", false}, {"-1e309", false}, {"1e", false}, {"e5", false},
      {"1e5.5", false},
      // Infinities and NaN.
      {"inf", true}, {"-inf", true}, {"+inf", true}, {"INF", true}, {"infinity", true}, {"-Infinity", true},
      {"nan", true}, {"NaN", true}, {"+nan", false}, {"-nan", false},
      // Overlong digit strings and rounding cases.
      {"123456789012345678901234567890", true},
      {"0.1000000000000000055511151231257827", true},
      {"1.00000000000000011102230246251565404236316680908203125", true},  // halfway: to even
      {"1.00000000000000011102230246251565404236316680908203126", true},  // just above
      {"9007199254740993", true},                                          // 2^53 + 1: to even
      {"9007199254740995", true},
      {"1.7976931348623157e308", true},  // the largest double
      {"1.7976931348623158e308", true},  // rounds down to it
      {"1.7976931348623159e308", false},  // rounds up past it
      {"2.2250738585072011e-308", true}, {"2.2250738585072012e-308", true},
      {"2.4703282292062327e-324", true}, {"2.4703282292062328e-324", true},
      // Hexadecimal.
      {"0x1p4", true}, {"0x1.8p1", true}, {"-0x1p-1074", true}, {"0x10", false},
      // Not numbers.
      {"", false}, {" 1", false}, {"1 ", false}, {"1.2.3", false}, {"--1", false}, {"-", false}, {".", false},
      {"abc", false}, {"1-", false}, {"0x", false},
  };
  for (const auto& t : cases) {
    expectLikeStrtod(t.text, t.ok);
    if (HasFatalFailure()) return;
  }
}

// Random decimals around the 15-digit limit of the short path, with and
// without a point, a sign or an exponent.
TEST(Number, ParseDoubleRandomDecimalsMatchStrtod) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; i++) {
    const int digits = 1 + int(rng() % 18);
    std::string s = rng() % 2 ? "-" : "";
    const int point = int(rng() % (digits + 1));  // no point when equal to digits
    for (int d = 0; d < digits; d++) {
      if (d == point && d > 0) s += '.';
      s += char('0' + rng() % 10);
    }
    if (i % 5 == 0) s += "e" + std::to_string(int(rng() % 80) - 40);
    expectLikeStrtod(s, true);
    if (HasFatalFailure()) return;
  }
}

// Every width and each block boundary, then random values of every length.
TEST(Number, WriteUint64MatchesToChars) {
  std::vector<uint64_t> values = {0, 9, 10, 99, 100, 99999999, 100000000, 100000001, 9999999999999999ULL,
                                  10000000000000000ULL, 10000000000000001ULL, UINT64_MAX};
  for (uint64_t p = 1; p <= 10000000000000000000ULL; p *= 10) {
    values.insert(values.end(), {p - 1, p, p + 1});
    if (p > UINT64_MAX / 10) break;
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; i++) values.push_back(rng() >> (rng() % 64));
  for (uint64_t v : values) {
    char want[24], got[24];
    const std::string_view expected(want, static_cast<size_t>(std::to_chars(want, want + 24, v).ptr - want));
    const std::string_view written(got, static_cast<size_t>(WriteUint64(got, v) - got));
    EXPECT_EQ(written, expected) << v;
  }
}

}  // namespace
}  // namespace velk::util
