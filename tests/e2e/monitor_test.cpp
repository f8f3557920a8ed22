// MONITOR and SLOWLOG against the real server.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/keyspace_fixture.h"
#include "support/resp.h"

namespace velk::test {
namespace {

// Checks how the server reports the commands it ran, in the live lines of a MONITOR connection and
// in the stored SLOWLOG entries. In the first test a second connection turns monitor before the
// shared client c sends anything, and its lines are then read back and compared in order. The
// second test is one long sequence under its own slow-log settings: later steps reuse the list
// pushed at the start and the last id seen before a reset.
struct Monitor : SharedServerTest<Monitor> {};

TEST_F(Monitor, LinesAndRefusals) {
  auto m = Connect();
  ASSERT_EQ(Show(m->Cmd({"MONITOR"})), "OK");
  EXPECT_EQ(Show(m->Cmd({"MONITOR"})), "ERR<ERR ignore MONITOR if already slave or in monitor mode>");
  RunSteps(c, {
                  {{"SET", "mon:k", "a\r\nb\"\\"}, "OK"},
                  {{"SLOWLOG", "RESET"}, "OK"},
                  {{"ACL", "WHOAMI"}, "\"default\""},
                  {{"AUTH", "nobody", "pw"}, "ERR<WRONGPASS invalid username-password pair or user is disable.>"},
                  {{"GET", "mon:k"}, "\"a\r\nb\"\\\""},
              });
  // Time with six decimals, then database 0 and the client's address; the port varies, so any
  // digits pass.
  const std::regex head(R"(^\d+\.\d{6} \[0 127\.0\.0\.1:\d+\] )");
  std::vector<std::string> lines;
  // Five commands ran but three lines are due, so a line for SLOWLOG or ACL would shift the
  // comparison below.
  for (int i = 0; i < 3; i++) {
    Reply r = m->Read();
    ASSERT_EQ(r.type, '+') << Show(r);
    EXPECT_TRUE(std::regex_search(r.str, head)) << r.str;
    // Cuts after the first "] ", which closes the address, so the same characters in an argument
    // would stay.
    lines.push_back(r.str.substr(r.str.find("] ") + 2));
  }
  // Admin commands (SLOWLOG, ACL) never show; arguments are quoted and escaped.
  EXPECT_EQ(lines, (std::vector<std::string>{R"("SET" "mon:k" "a\r\nb\"\\")", R"x("AUTH" "(redacted)" "(redacted)")x",
                                             R"("GET" "mon:k")"}));
  // The MONITOR client's own second refusal did not show either.
  m->timeoutMs = 200;
  EXPECT_FALSE(m->Read().ok());
}

// The threshold is in microseconds (20000 is 20 ms), and the log holds two entries.
struct SlowLog : SharedServerTest<SlowLog> {
  static std::vector<std::pair<std::string, std::string>> Env() {
    return {{"SLOW_LOG_LOWER_THAN", "20000"}, {"SLOW_LOG_MAX_LEN", "2"}};
  }
};

TEST_F(SlowLog, GetLenResetAndIds) {
  // Commands heavy enough to take more than 20 ms; the small ones
  // around them take far less.
  std::vector<std::string> push = {"RPUSH", "slow:l"};
  for (int i = 0; i < 100000; i++) push.push_back(std::to_string(i));
  std::vector<std::string> setuser = {"ACL", "SETUSER", "slowu", "on"};
  for (int i = 0; i < 3000; i++) setuser.push_back(">p" + std::to_string(i));
  // The removals must follow the additions: <p0 takes back the first password, and ! the hash that
  // # has just added.
  setuser.push_back("<p0");
  setuser.push_back("#" + std::string(64, 'a'));
  setuser.push_back("!" + std::string(64, 'a'));
  setuser.push_back("~k");
  RunSteps(c, {{{"SLOWLOG", "RESET"}, "OK"}});
  ASSERT_EQ(c.Cmd(push).integer, 100000);
  ASSERT_EQ(c.Cmd({"LRANGE", "slow:l", "0", "-1"}).elems.size(), 100000u);
  ASSERT_EQ(c.Cmd(setuser).type, '+');
  // Three slow commands ran, so the oldest, RPUSH, has already been pushed out.
  EXPECT_EQ(Do({"SLOWLOG", "LEN"}), "2");
  Reply got = Cmd({"SLOWLOG", "GET"});
  ASSERT_EQ(got.elems.size(), 2u) << Show(got);
  // Newest first, ids counting on: the SETUSER entry with its password words redacted.
  const Reply& newest = got.elems[0];
  ASSERT_EQ(newest.elems.size(), 6u);
  const Reply& argv = newest.elems[3];
  // An entry keeps 32 arguments, the last telling how many more there were.
  ASSERT_EQ(argv.elems.size(), 32u);
  EXPECT_EQ(argv.elems[3].str, "on");
  for (size_t i = 4; i < 31; i++) EXPECT_EQ(argv.elems[i].str, "(redacted)") << i;
  // The list holds 3008 words (4, then 3000 passwords, then 4); 31 are kept as they are, which
  // leaves "2977 more arguments".
  EXPECT_EQ(argv.elems.back().str, "... (" + std::to_string(setuser.size() - 31) + " more arguments)");
  EXPECT_EQ(newest.elems[0].integer, got.elems[1].elems[0].integer + 1);
  EXPECT_EQ(got.elems[1].elems[3].elems[0].str, "LRANGE");
  EXPECT_EQ(newest.elems[5].str, "");
  EXPECT_NE(newest.elems[4].str.find("127.0.0.1:"), std::string::npos);
  EXPECT_GT(newest.elems[2].integer, 20000);
  // Kept across the RESET below, which empties the log but must not restart the ids.
  int64_t lastId = newest.elems[0].integer;
  RunSteps(c, {
                  {{"SLOWLOG", "GET", "0"}, "[]"},
                  {{"SLOWLOG", "GET", "-5"}, "[]"},
                  {{"SLOWLOG", "GET", "x"}, "ERR<ERR value is not an integer or out of range>"},
                  {{"SLOWLOG", "GET", "1", "2"},
                   "ERR<ERR Unknown subcommand or wrong number of arguments for 'GET'. Try SLOWLOG HELP.>"},
                  {{"SLOWLOG", "LEN", "x"},
                   "ERR<ERR Unknown subcommand or wrong number of arguments for 'LEN'. Try SLOWLOG HELP.>"},
                  {{"SLOWLOG", "RESET"}, "OK"},
                  {{"SLOWLOG", "LEN"}, "0"},
              });
  EXPECT_EQ(Cmd({"SLOWLOG", "GET", "1"}).elems.size(), 0u);
  ASSERT_EQ(c.Cmd({"LRANGE", "slow:l", "0", "-1"}).elems.size(), 100000u);
  Reply after = Cmd({"SLOWLOG", "GET", "1"});
  ASSERT_EQ(after.elems.size(), 1u);
  EXPECT_GT(after.elems[0].elems[0].integer, lastId);
  Reply help = Cmd({"SLOWLOG", "HELP"});
  ASSERT_EQ(help.elems.size(), 12u);
  EXPECT_EQ(help.elems[1].str, "GET [<count>]");
  // EXEC itself is never recorded; the commands it runs are.
  RunSteps(c, {{{"SLOWLOG", "RESET"}, "OK"}, {{"MULTI"}, "OK"}, {{"LRANGE", "slow:l", "0", "-1"}, "QUEUED"}});
  // One queued command gives one element, itself the whole list.
  ASSERT_EQ(c.Cmd({"EXEC"}).elems.size(), 1u);
  Reply ex = Cmd({"SLOWLOG", "GET"});
  ASSERT_GE(ex.elems.size(), 1u);
  for (const Reply& e : ex.elems) EXPECT_NE(e.elems[3].elems[0].str, "EXEC");
  // The last element is the oldest entry, so LRANGE was the first one recorded after the reset.
  EXPECT_EQ(ex.elems.back().elems[3].elems[0].str, "LRANGE");
}

}  // namespace
}  // namespace velk::test
