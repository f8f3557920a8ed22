/*
 * Tests the parsing of memory sizes with units and the printing of byte counts. Memtoll's failures
 * fall into three kinds told apart by the error text: a bad unit, an unreadable number and a
 * product past 64 bits. Each parse starts with v at 7, a value no case expects, so a missing or
 * unwanted write shows up.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "util/util.h"

namespace velk::util {
namespace {

struct MemCase {
  const char* text;
  uint64_t value;
};

TEST(Memtoll, ParsesUnits) {
  // Units ignore case, and a trailing b picks powers of 1024 over powers of 1000: "1gb" is 2^30
  // but "1G" is 10^9. The last case, (2^34 - 1) * 2^30, is the largest whole number of gb that
  // fits in 64 bits.
  const MemCase cases[] = {
      {"1gb", 1073741824},  {"1G", 1000000000},     {"1Kb", 1024},        {"100", 100},
      {"5b", 5},            {"10 MB", 10485760},    {"1k", 1000},         {"2m", 2000000},
      {"3mb", 3145728},     {"12ab", 12},           {"100 mb", 104857600}, {"0", 0},
      {"18446744073709551615", UINT64_MAX},         {"17179869183gb", 17179869183ULL << 30},
  };
  for (const auto& c : cases) {
    uint64_t v = 7;
    std::string err;
    EXPECT_TRUE(Memtoll(c.text, &v, &err)) << c.text << ": " << err;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(Memtoll, FailsWithInvalidArgument) {
  const char* einval = "invalid argument";
  for (const char* t : {"", "1tb", "1kbx", "1pb", "1x", "5bb"}) {
    uint64_t v = 7;
    std::string err;
    EXPECT_FALSE(Memtoll(t, &v, &err)) << t;
    EXPECT_EQ(err, einval) << '"' << t << '"';
    EXPECT_EQ(v, 7u);
  }
}

TEST(Memtoll, FailsWithNumberParseError) {
  // The parse error names the text in front of the unit.
  const struct {
    const char* text;
    const char* named;
  } cases[] = {
      {"-1", "\"-1\""},
      {"kb", "\"\""},
      {"-5mb", "\"-5\""},
      {"18446744073709551616", "\"18446744073709551616\""},
  };
  for (const auto& c : cases) {
    uint64_t v = 7;
    std::string err;
    EXPECT_FALSE(Memtoll(c.text, &v, &err)) << c.text;
    EXPECT_NE(err, "invalid argument") << c.text;
    EXPECT_NE(err.find(c.named), std::string::npos) << c.text << ": " << err;
  }
}

TEST(Memtoll, RefusesProductOverflow) {
  // 17179869184gb is 2^64 bytes: it must not wrap around to 0.
  for (const char* t : {"17179869184gb", "18446744073709551615k", "20000000000g"}) {
    uint64_t v = 7;
    std::string err;
    EXPECT_FALSE(Memtoll(t, &v, &err)) << t;
    EXPECT_NE(err.find("out of range"), std::string::npos) << err;
    EXPECT_EQ(v, 7u);
  }
}

TEST(BytesToHuman, Formats) {
  const struct {
    uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.00KB"},
      {1572864, "1.50MB"},
      {uint64_t{1} << 30, "1.00GB"},
      {uint64_t{3} << 40, "3.00TB"},
      {(uint64_t{1} << 50) + (uint64_t{1} << 49), "1.50PB"},
      {uint64_t{1} << 60, "1152921504606846976B"},
      {UINT64_MAX, "18446744073709551615B"},
  };
  for (const auto& c : cases) EXPECT_EQ(BytesToHuman(c.n), c.text) << c.n;
}

}  // namespace
}  // namespace velk::util
