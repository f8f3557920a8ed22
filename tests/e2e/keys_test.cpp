// Generic key commands against the real server.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/keyspace_fixture.h"
#include "support/resp.h"

namespace velk::test {
namespace {

// Checks the generic key commands by sending fixed sequences and comparing rendered replies.
// Passing itself as the template argument gives this suite its own static server, started once,
// while each test opens a new connection. The keyspace therefore outlives a test, so the tests use
// distinct key names, and those that change database select 0 again at the end. Within a test the
// steps depend on the ones before them.
struct Keys : SharedServerTest<Keys> {};

// MOVE answers this for text, for 99 and for -1 alike, whereas COPY separates a number it cannot
// parse from an index that is out of range.
const std::string kRange = "ERR<ERR index out of range>";
const std::string kSame = "ERR<ERR source and destination objects are the same>";

TEST_F(Keys, DeleteExistsTypeTouch) {
  // A repeated name counts differently by command: DEL and UNLINK count d1 once because it is gone
  // by the second mention, while EXISTS counts d2 twice.
  RunSteps(c, {
                  {{"SET", "d1", "v"}, "OK"},
                  {{"DEL", "d1", "d-none", "d1"}, "1"},
                  {{"SET", "d1", "v"}, "OK"},
                  {{"UNLINK", "d1", "d-none", "d1"}, "1"},
                  {{"SET", "d2", "v"}, "OK"},
                  {{"EXISTS", "d2", "d2", "d-none"}, "2"},
                  {{"TOUCH", "d2", "d-none"}, "1"},
                  {{"TYPE", "d2"}, "string"},
                  {{"TYPE", "d-none"}, "none"},
              });
}

TEST_F(Keys, TimeToLive) {
  // A missing key reads -2 and a key without expiry -1. The huge values overflow 64 bits once
  // converted to milliseconds or added to the current time, and the TTL of -1 afterwards shows
  // that the refused commands changed nothing. Zero, negative or past times are accepted with 1
  // and remove the key at once. TTL must read 100 right after EXPIRE 100, although cutting 99.999
  // seconds down would give 99.
  RunSteps(c, {
                  {{"TTL", "t-none"}, "-2"},
                  {{"PTTL", "t-none"}, "-2"},
                  {{"SET", "t", "v"}, "OK"},
                  {{"TTL", "t"}, "-1"},
                  {{"EXPIRE", "t", "100"}, "1"},
                  {{"TTL", "t"}, "100"},
                  {{"PERSIST", "t"}, "1"},
                  {{"PERSIST", "t"}, "0"},
                  {{"PERSIST", "t-none"}, "0"},
                  {{"EXPIRE", "t-none", "100"}, "0"},
                  {{"EXPIRE", "t", "abc"}, kNotInt},
                  {{"EXPIRE", "t", "9223372036854775807"}, "ERR<ERR invalid expire time in EXPIRE>"},
                  {{"PEXPIRE", "t", "9223372036854775807"}, "ERR<ERR invalid expire time in PEXPIRE>"},
                  {{"EXPIREAT", "t", "-9223372036854775808"}, "ERR<ERR invalid expire time in EXPIREAT>"},
                  {{"TTL", "t"}, "-1"},
                  {{"EXPIREAT", "t", "4102444800"}, "1"},
                  {{"PEXPIREAT", "t", "4102444800000"}, "1"},
                  {{"EXPIRE", "t", "0"}, "1"},
                  {{"EXISTS", "t"}, "0"},
                  {{"SET", "t", "v"}, "OK"},
                  {{"PEXPIREAT", "t", "1"}, "1"},
                  {{"EXISTS", "t"}, "0"},
                  {{"SET", "t", "v"}, "OK"},
                  {{"EXPIRE", "t", "-5"}, "1"},
                  {{"TYPE", "t"}, "none"},
              });
}

TEST_F(Keys, ShortExpiryIsHonoured) {
  ASSERT_EQ(Do({"SET", "short", "v", "PX", "20"}), "OK");
  // Past the time to live, before any removal: the key must read as gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  // KEYS goes first because a GET may itself remove an expired key, which would hide a listing
  // that still shows it.
  EXPECT_EQ(Do({"KEYS", "short"}), "[]");
  EXPECT_EQ(Do({"GET", "short"}), "(nil)");
  EXPECT_EQ(Do({"PTTL", "short"}), "-2");
}

TEST_F(Keys, Rename) {
  // The expiry travels with the value: rn-dst had 500 seconds, but after the RENAME it reads 100,
  // the time rn had. RENAMENX onto an existing key answers 0 and leaves both in place, and
  // renaming a key to itself is OK for RENAME but 0 for RENAMENX.
  RunSteps(c, {
                  {{"RENAME", "rn-none", "x"}, "ERR<ERR no such key>"},
                  {{"RENAMENX", "rn-none", "x"}, "ERR<ERR no such key>"},
                  {{"SET", "rn", "1", "EX", "100"}, "OK"},
                  {{"RENAME", "rn", "rn"}, "OK"},
                  {{"RENAMENX", "rn", "rn"}, "0"},
                  {{"SET", "rn-dst", "old", "EX", "500"}, "OK"},
                  {{"RENAMENX", "rn", "rn-dst"}, "0"},
                  {{"RENAME", "rn", "rn-dst"}, "OK"},
                  {{"GET", "rn-dst"}, "\"1\""},
                  {{"TTL", "rn-dst"}, "100"},
                  {{"EXISTS", "rn"}, "0"},
                  {{"RENAMENX", "rn-dst", "rn2"}, "1"},
                  {{"TTL", "rn2"}, "100"},
              });
}

TEST_F(Keys, Move) {
  // The first MOVE to database 5 is refused because mv exists there, and the source must survive
  // that. Only after the DEL does the same MOVE succeed, taking value and TTL along. SELECT
  // changes the database for all later steps, so their order matters.
  RunSteps(c, {
                  {{"SELECT", "0"}, "OK"},
                  {{"SET", "mv", "here", "EX", "100"}, "OK"},
                  {{"MOVE", "mv", "abc"}, kRange},
                  {{"MOVE", "mv", "99"}, kRange},
                  {{"MOVE", "mv", "-1"}, kRange},
                  {{"MOVE", "mv", "0"}, kSame},
                  {{"MOVE", "mv-none", "5"}, "0"},
                  {{"SELECT", "5"}, "OK"},
                  {{"SET", "mv", "there"}, "OK"},
                  {{"SELECT", "0"}, "OK"},
                  {{"MOVE", "mv", "5"}, "0"},
                  {{"GET", "mv"}, "\"here\""},
                  {{"SELECT", "5"}, "OK"},
                  {{"DEL", "mv"}, "1"},
                  {{"SELECT", "0"}, "OK"},
                  {{"MOVE", "mv", "5"}, "1"},
                  {{"EXISTS", "mv"}, "0"},
                  {{"SELECT", "5"}, "OK"},
                  {{"GET", "mv"}, "\"here\""},
                  {{"TTL", "mv"}, "100"},
                  {{"SELECT", "0"}, "OK"},
              });
}

TEST_F(Keys, Copy) {
  // The index 4294967296 is 2^32, too large for 32 bits, so it fails as a number, while 99 parses
  // and fails as an index. The APPEND to cp2 followed by a GET of cp proves the copy shares no
  // data with its source. Source and destination may have the same name when the databases differ.
  RunSteps(c, {
                  {{"SELECT", "0"}, "OK"},
                  {{"SET", "cp", "a", "EX", "100"}, "OK"},
                  {{"COPY", "cp", "cp"}, kSame},
                  {{"COPY", "cp", "cp2", "DB"}, kSyntax},
                  {{"COPY", "cp", "cp2", "BOGUS"}, kSyntax},
                  {{"COPY", "cp", "cp2", "DB", "4294967296"}, kNotInt},
                  {{"COPY", "cp", "cp2", "DB", "x"}, kNotInt},
                  {{"COPY", "cp", "cp2", "DB", "99"}, "ERR<ERR DB index is out of range>"},
                  {{"COPY", "cp-none", "cp2"}, "0"},
                  {{"COPY", "cp", "cp2"}, "1"},
                  {{"GET", "cp2"}, "\"a\""},
                  {{"TTL", "cp2"}, "100"},
                  {{"APPEND", "cp2", "b"}, "2"},
                  {{"GET", "cp"}, "\"a\""},
                  {{"COPY", "cp", "cp2"}, "0"},
                  {{"COPY", "cp", "cp2", "REPLACE"}, "1"},
                  {{"GET", "cp2"}, "\"a\""},
                  {{"COPY", "cp", "cp", "DB", "1"}, "1"},
                  {{"SELECT", "3"}, "OK"},
                  {{"SET", "cp2", "in3"}, "OK"},
                  {{"SELECT", "0"}, "OK"},
                  {{"COPY", "cp", "cp2", "db", "3", "replace"}, "1"},
                  {{"GET", "cp2"}, "\"a\""},
                  {{"SELECT", "3"}, "OK"},
                  {{"GET", "cp2"}, "\"a\""},
                  {{"TTL", "cp2"}, "100"},
                  {{"SELECT", "1"}, "OK"},
                  {{"GET", "cp"}, "\"a\""},
                  {{"SELECT", "0"}, "OK"},
              });
}

TEST_F(Keys, KeysAndRandomKey) {
  // Database 9 must be empty when this starts, as the first RANDOMKEY and KEYS expect nothing. The
  // empty string is a valid key name, and an empty pattern matches just that key. PXAT 1 lies in
  // the past, so gone must never be listed.
  RunSteps(c, {
                  {{"SELECT", "9"}, "OK"},
                  {{"RANDOMKEY"}, "(nil)"},
                  {{"KEYS", "*"}, "[]"},
                  {{"KEYS", ""}, "[]"},
                  {{"SET", "", "empty"}, "OK"},
                  {{"KEYS", ""}, "[\"\"]"},
                  {{"DEL", ""}, "1"},
                  {{"SET", "user:1", "a"}, "OK"},
                  {{"SET", "user:2", "b"}, "OK"},
                  {{"SET", "item:1", "c"}, "OK"},
                  {{"SET", "gone", "c", "PXAT", "1"}, "OK"},
                  {{"KEYS", "item:*"}, "[\"item:1\"]"},
                  {{"KEYS", "user:[2]"}, "[\"user:2\"]"},
                  {{"KEYS", "gone"}, "[]"},
              });
  std::vector<std::string> all;
  for (const auto& e : Cmd({"KEYS", "*"}).elems) all.push_back(e.str);
  // KEYS promises no order, so the names are sorted before they are compared.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"item:1", "user:1", "user:2"}));
  // Twenty draws check that each result is a live key. They say nothing about how evenly keys are
  // chosen.
  for (int i = 0; i < 20; i++) {
    std::string k = Cmd({"RANDOMKEY"}).str;
    EXPECT_TRUE(k == "item:1" || k == "user:1" || k == "user:2") << k;
  }
  EXPECT_EQ(Do({"SELECT", "0"}), "OK");
}

}  // namespace
}  // namespace velk::test
