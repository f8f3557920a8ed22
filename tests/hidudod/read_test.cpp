/*
 * Tests String2ll, which parses a decimal of a given length into an int64_t and returns 0, or
 * returns -1 and leaves the result alone. Two tables cover accepted and refused texts, and a last
 * test covers the length limit.
 */
#include "hidudod/read.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::hidudod {
namespace {

struct Accept {
  const char* text;
  int64_t value;
};

TEST(String2ll, AcceptsCanonicalDecimals) {
  const Accept cases[] = {
      {"0", 0},
      {"-1", -1},
      {"123", 123},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"1000000000000000000", 1000000000000000000},
  };
  for (const auto& c : cases) {
    int64_t v = 42;
    EXPECT_EQ(String2ll(c.text, std::char_traits<char>::length(c.text), &v), 0) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    // The result pointer may be null, which turns the call into a plain check.
    EXPECT_EQ(String2ll(c.text, std::char_traits<char>::length(c.text), nullptr), 0) << c.text;
  }
}

TEST(String2ll, RefusesNonCanonicalAndOverflowLeavingResultUntouched) {
  const char* cases[] = {
      "",  "00", "01", "-0", "+1", " 1", "1 ", "12abc", "-", "a",
      "9223372036854775808", "-9223372036854775809", "18446744073709551616",
      "1234567890123456789012345", "99999999999999999999",
  };
  for (const char* c : cases) {
    // A preset value that no case spells out, so a partial write before a refusal would be
    // noticed.
    int64_t v = 42;
    EXPECT_EQ(String2ll(c, std::char_traits<char>::length(c), &v), -1) << '"' << c << '"';
    EXPECT_EQ(v, 42) << c;
  }
}

TEST(String2ll, ReadsOnlyTheGivenLength) {
  // The bytes after the length are not digits of the number.
  const std::string s = "12345xyz";
  int64_t v = 0;
  EXPECT_EQ(String2ll(s.data(), 3, &v), 0);
  EXPECT_EQ(v, 123);
  // A 25-digit run held in an exactly sized buffer (ASan catches over-reads).
  std::string digits(25, '9');
  // The buffer has no terminating zero, so reading one byte past the length leaves the allocation.
  auto* buf = new char[digits.size()];
  digits.copy(buf, digits.size());
  EXPECT_EQ(String2ll(buf, digits.size(), &v), -1);
  delete[] buf;
}

}  // namespace
}  // namespace velk::hidudod
