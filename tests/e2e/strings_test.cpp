// String commands against the real server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/keyspace_fixture.h"
#include "support/resp.h"

namespace velk::test {
namespace {

// The client c used by the tests comes from the base. Each test keeps to its own key names, so
// none relies on what another left behind.
struct Strings : SharedServerTest<Strings> {};

// Written in the form Show gives to an error reply, like the shared constants kSyntax and kNotInt,
// so that it can be compared with a rendered reply directly.
const std::string kNotFloat = "ERR<ERR value is not a valid float>";

// Conflicting options are refused in either order, and the EXISTS step proves that no refused
// command stored anything. EX 9223372036854775 still fits 64 bits as milliseconds, with 807 to
// spare, so it fails when the current time is added; the larger SETEX value already fails in the
// multiplication. Option names work in lower case, and of two EX options the last wins, giving
// 200. KEEPTTL preserves the time to live, while a plain SET clears it.
TEST_F(Strings, SetOptionGrammar) {
  RunSteps(c, {
                  {{"SET", "g", "v", "NX", "GET"}, kSyntax},
                  {{"SET", "g", "v", "GET", "NX"}, kSyntax},
                  {{"SET", "g", "v", "NX", "XX"}, kSyntax},
                  {{"SET", "g", "v", "XX", "NX"}, kSyntax},
                  {{"SET", "g", "v", "EX", "10", "PX", "5"}, kSyntax},
                  {{"SET", "g", "v", "PX", "5", "EXAT", "10"}, kSyntax},
                  {{"SET", "g", "v", "EXAT", "10", "PXAT", "5"}, kSyntax},
                  {{"SET", "g", "v", "KEEPTTL", "EX", "10"}, kSyntax},
                  {{"SET", "g", "v", "PX", "10", "KEEPTTL"}, kSyntax},
                  {{"SET", "g", "v", "EX"}, kSyntax},
                  {{"SET", "g", "v", "PERSIST"}, kSyntax},
                  {{"SET", "g", "v", "BOGUS"}, kSyntax},
                  {{"SET", "g", "v", "EX", "0"}, "ERR<ERR invalid expire time in SET>"},
                  {{"SET", "g", "v", "PX", "-5"}, "ERR<ERR invalid expire time in SET>"},
                  {{"SET", "g", "v", "EX", "abc"}, kNotInt},
                  {{"SET", "g", "v", "EX", "1.5"}, kNotInt},
                  // Seconds to milliseconds, or now plus the time, would overflow.
                  {{"SET", "g", "v", "EX", "9223372036854775"}, "ERR<ERR invalid expire time in SET>"},
                  {{"SET", "g", "v", "PX", "9223372036854775807"}, "ERR<ERR invalid expire time in SET>"},
                  {{"SETEX", "g", "9223372036854775807", "v"}, "ERR<ERR invalid expire time in SETEX>"},
                  {{"PSETEX", "g", "0", "v"}, "ERR<ERR invalid expire time in PSETEX>"},
                  // Nothing was stored by the refused commands.
                  {{"EXISTS", "g"}, "0"},
                  {{"SET", "g", "v", "ex", "100", "EX", "200"}, "OK"},
                  {{"TTL", "g"}, "200"},
                  {{"SET", "g", "v", "nx"}, "(nil)"},
                  {{"SET", "g2", "v", "xx"}, "(nil)"},
                  {{"SET", "g", "w", "XX", "KEEPTTL"}, "OK"},
                  {{"TTL", "g"}, "200"},
                  {{"SET", "g", "x"}, "OK"},
                  {{"TTL", "g"}, "-1"},
              });
}

// With GET the reply is the old value and not OK, so (nil) can mean two things: the first step
// stored a new key, while XX on a missing key stored nothing. The reads that follow tell them
// apart. SET with KEEPTTL leaves the 50 seconds in place, but GETSET removes them.
TEST_F(Strings, SetGetRepliesOldValue) {
  RunSteps(c, {
                  {{"SET", "sg", "a", "GET"}, "(nil)"},
                  {{"GET", "sg"}, "\"a\""},
                  {{"SET", "sg", "b", "GET", "EX", "50"}, "\"a\""},
                  {{"TTL", "sg"}, "50"},
                  {{"SET", "sg", "c", "XX", "GET", "KEEPTTL"}, "\"b\""},
                  {{"TTL", "sg"}, "50"},
                  {{"SET", "sg-missing", "c", "XX", "GET"}, "(nil)"},
                  {{"EXISTS", "sg-missing"}, "0"},
                  {{"SETNX", "sg", "z"}, "0"},
                  {{"SETNX", "sg-new", "z"}, "1"},
                  {{"GETSET", "sg", "d"}, "\"c\""},
                  {{"TTL", "sg"}, "-1"},
                  {{"GETSET", "sg-none", "d"}, "(nil)"},
              });
}

// A time in the past is accepted, and the key is simply gone afterwards; GETEX still returns the
// value first. The refused GETEX calls and the one without options leave the 30 seconds alone. For
// a missing key GETEX replies (nil) before it looks at the bad number. TTL rounds to the nearest
// second: 1300 ms shows as 1 and 1700 ms as 2, which also lets a fresh 100 seconds still read 100
// a few milliseconds later.
TEST_F(Strings, ExpiryEdges) {
  RunSteps(c, {
                  {{"SET", "e1", "v", "EXAT", "1"}, "OK"},
                  {{"GET", "e1"}, "(nil)"},
                  {{"SET", "e2", "v", "PXAT", "1000"}, "OK"},
                  {{"EXISTS", "e2"}, "0"},
                  {{"SETEX", "e3", "100", "v"}, "OK"},
                  {{"TTL", "e3"}, "100"},
                  {{"PSETEX", "e4", "100000", "v"}, "OK"},
                  {{"TTL", "e4"}, "100"},
                  {{"GETEX", "e4", "PERSIST"}, "\"v\""},
                  {{"TTL", "e4"}, "-1"},
                  {{"GETEX", "e4", "EX", "30"}, "\"v\""},
                  {{"TTL", "e4"}, "30"},
                  {{"GETEX", "e4", "PX", "0"}, "ERR<ERR invalid expire time in GETEX>"},
                  {{"GETEX", "e4", "EX", "9223372036854776"}, "ERR<ERR invalid expire time in GETEX>"},
                  {{"GETEX", "e4", "EX", "x"}, kNotInt},
                  {{"GETEX", "e4", "EX", "1", "PERSIST"}, kSyntax},
                  {{"GETEX", "e4", "KEEPTTL"}, kSyntax},
                  {{"GETEX", "e4"}, "\"v\""},
                  {{"TTL", "e4"}, "30"},
                  {{"GETEX", "e4", "PXAT", "1"}, "\"v\""},
                  {{"EXISTS", "e4"}, "0"},
                  {{"GETEX", "e-missing", "EX", "bad"}, "(nil)"},
                  {{"GETDEL", "e3"}, "\"v\""},
                  {{"GETDEL", "e3"}, "(nil)"},
                  {{"SET", "e5", "v"}, "OK"},
                  {{"PEXPIRE", "e5", "1300"}, "1"},
                  {{"TTL", "e5"}, "1"},
                  {{"PEXPIRE", "e5", "1700"}, "1"},
                  {{"TTL", "e5"}, "2"},
              });
}

// Arguments are parsed more loosely than stored values: +41 and 0042 work as amounts, but a stored
// +1, 012, -0 or a leading space is not an integer. From -1, subtracting 9223372036854775807 lands
// exactly on the 64-bit minimum, and the next DECR must fail without changing it. DECRBY with that
// minimum is refused even from -1, where the result would fit, because the amount itself has no
// positive counterpart.
TEST_F(Strings, Counters) {
  RunSteps(c, {
                  {{"INCR", "n"}, "1"},
                  {{"INCRBY", "n", "+41"}, "42"},
                  {{"DECRBY", "n", "0042"}, "0"},
                  {{"DECR", "n"}, "-1"},
                  {{"DECRBY", "n", "9223372036854775807"}, "-9223372036854775808"},
                  {{"GET", "n"}, "\"-9223372036854775808\""},
                  {{"DECR", "n"}, "ERR<ERR increment or decrement would overflow>"},
                  {{"SET", "n", "9223372036854775807"}, "OK"},
                  {{"INCR", "n"}, "ERR<ERR increment or decrement would overflow>"},
                  {{"INCRBY", "n", "-9223372036854775808"}, "-1"},
                  {{"DECRBY", "n", "-9223372036854775808"}, "ERR<ERR increment or decrement would overflow>"},
                  {{"INCRBY", "n", "abc"}, kNotInt},
                  {{"INCRBY", "n", "9223372036854775808"}, kNotInt},
                  {{"SET", "n", "12abc"}, "OK"},
                  {{"INCR", "n"}, kNotInt},
                  {{"SET", "n", " 1"}, "OK"},
                  {{"INCR", "n"}, kNotInt},
                  {{"SET", "n", "+1"}, "OK"},
                  {{"INCR", "n"}, kNotInt},
                  {{"SET", "n", "012"}, "OK"},
                  {{"INCR", "n"}, kNotInt},
                  {{"SET", "n", "-0"}, "OK"},
                  {{"INCR", "n"}, kNotInt},
                  {{"SET", "n", "10", "EX", "100"}, "OK"},
                  {{"INCR", "n"}, "11"},
              });
  // INCR keeps the time to live; a slow run may have crossed a second.
  int64_t ttl = c.Cmd({"TTL", "n"}).integer;
  // Ten seconds or more lost here would mean the time to live was reset or recomputed, not merely
  // that the run was slow.
  EXPECT_TRUE(ttl == 99 || ttl == 100) << ttl;
}

TEST_F(Strings, FloatFormatting) {
  // An empty stored text means that the key does not exist, not that it holds an empty string.
  struct Case {
    std::string stored, incr, want;
  };
  // Results are printed without trailing zeros or an exponent, so 10.50 plus 0.1 is 10.6 and 1e20
  // is written out in full. The sum 0.1 + 0.2 shows double precision. The word inf parses but is
  // refused for its result, as is 1e308 + 1e308, which exceeds the largest double; 1e400 is
  // already refused as input.
  const Case cases[] = {
      {"10.50", "0.1", "\"10.6\""},
      {"0.1", "0.2", "\"0.30000000000000004\""},
      {"1.5", "1.5", "\"3\""},
      {"", "5.0e3", "\"5000\""},
      {"", "1e20", "\"100000000000000000000\""},
      {"", "-.5", "\"-0.5\""},
      {"3", "inf", "ERR<ERR increment would produce NaN or Infinity>"},
      {"3", "1e400", kNotFloat},
      {"3", "0x10", kNotFloat},
      {"3", "1_0", kNotFloat},
      {"3", " 1", kNotFloat},
      {"abc", "1", kNotFloat},
      {"1e308", "1e308", "ERR<ERR increment would produce NaN or Infinity>"},
  };
  for (const auto& t : cases) {
    // Clears the value of the previous case; otherwise the cases with no stored value would add to
    // it instead of starting from 0.
    c.Cmd({"DEL", "f"});
    if (!t.stored.empty()) {
      ASSERT_EQ(Do({"SET", "f", t.stored}), "OK");
    }
    EXPECT_EQ(Do({"INCRBYFLOAT", "f", t.incr}), t.want) << t.stored << " + " << t.incr;
    // A wanted text that begins with a quote is a successful reply, since errors begin with ERR.
    // In that case the stored text must be the same as the one replied.
    if (t.want[0] == '"') {
      EXPECT_EQ(Do({"GET", "f"}), t.want);
    }
  }
  // The increment rewrites the value but must keep its time to live.
  RunSteps(c, {
                  {{"SET", "f", "1", "EX", "100"}, "OK"},
                  {{"INCRBYFLOAT", "f", "1"}, "\"2\""},
                  {{"TTL", "f"}, "100"},
              });
}

TEST_F(Strings, RangesAndMulti) {
  // Writing at offset 5 of a missing key pads with five zero bytes, 7 in all; the expected text is
  // built with std::string because a literal would end at the first zero. An empty value changes
  // nothing and creates no key. Offset 536870912 is 512 MB, so one more byte is too much, and the
  // largest offset must give the same error although adding the length would overflow. GETRANGE
  // clamps -100 to 0, and a start after the end gives an empty string. MSETNX sets nothing if one
  // key exists.
  RunSteps(c, {
                  {{"SETRANGE", "r", "5", "ab"}, "7"},
                  {{"GET", "r"}, std::string("\"") + std::string(5, '\0') + "ab\""},
                  {{"SETRANGE", "r", "0", ""}, "7"},
                  {{"SETRANGE", "r-none", "3", ""}, "0"},
                  {{"EXISTS", "r-none"}, "0"},
                  {{"SETRANGE", "r", "-1", "x"}, "ERR<ERR offset is out of range>"},
                  {{"SETRANGE", "r", "x", "x"}, kNotInt},
                  {{"SETRANGE", "r", "536870912", "x"}, "ERR<ERR string exceeds maximum allowed size (512MB)>"},
                  {{"SETRANGE", "r", "9223372036854775807", "x"},
                   "ERR<ERR string exceeds maximum allowed size (512MB)>"},
                  {{"SET", "h", "Hello"}, "OK"},
                  {{"SETRANGE", "h", "1", "a"}, "5"},
                  {{"GETRANGE", "h", "0", "-1"}, "\"Hallo\""},
                  {{"GETRANGE", "h", "-1", "-5"}, "\"\""},
                  {{"GETRANGE", "h", "10", "20"}, "\"\""},
                  {{"GETRANGE", "h", "-3", "-1"}, "\"llo\""},
                  {{"GETRANGE", "h", "-100", "1"}, "\"Ha\""},
                  {{"GETRANGE", "h", "1", "x"}, "ERR<ERR value is not an integer or out of range>"},
                  {{"GETRANGE", "h-none", "0", "1"}, "\"\""},
                  {{"APPEND", "h", " world"}, "11"},
                  {{"STRLEN", "h"}, "11"},
                  {{"STRLEN", "h-none"}, "0"},
                  {{"APPEND", "a-new", "xy"}, "2"},
                  {{"SET", "num", "100"}, "OK"},
                  {{"APPEND", "num", "5"}, "4"},
                  {{"INCR", "num"}, "1006"},
                  {{"MSET", "m1", "1", "m2"}, "ERR<ERR wrong number of arguments for MSET>"},
                  {{"MSETNX", "m1", "1", "m2"}, "ERR<ERR wrong number of arguments for MSET>"},
                  {{"MSET", "m1", "1", "m2", "2"}, "OK"},
                  {{"MSETNX", "m3", "3", "m1", "x"}, "0"},
                  {{"EXISTS", "m3"}, "0"},
                  {{"MSETNX", "m3", "3", "m4", "4"}, "1"},
                  {{"MGET", "m1", "m-none", "m4"}, "[\"1\", (nil), \"4\"]"},
              });
}

TEST_F(Strings, HyperLogLogPrefixStaysStringUntilValid) {
  // The prefix alone must not change how the value is treated. This one has 4 + 13 = 17 bytes and
  // the second below has 16, and both must remain ordinary strings.
  const std::string looksLike = "HYLL" + std::string(13, 'x');  // 17 bytes, not a counter
  RunSteps(c, {
                  {{"SET", "hl", looksLike}, "OK"},
                  {{"TYPE", "hl"}, "string"},
                  {{"GET", "hl"}, "\"" + looksLike + "\""},
                  {{"SET", "hl16", "HYLL" + std::string(12, 'x')}, "OK"},
                  {{"TYPE", "hl16"}, "string"},
              });
}

TEST_F(Strings, LargeValuesRoundTrip) {
  const std::string big(100000, 'q');
  EXPECT_EQ(Do({"SET", "big", big}), "OK");
  // Uses the raw reply rather than its rendering, so the 100000 bytes are compared as they
  // arrived.
  Reply r = Cmd({"GET", "big"});
  EXPECT_EQ(r.str, big);
  // The returned length, one more than before, confirms that the whole value was stored and
  // extended.
  EXPECT_EQ(Do({"APPEND", "big", "z"}), "100001");
}

}  // namespace
}  // namespace velk::test
