// SCAN against the real server.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/keyspace_fixture.h"
#include "support/resp.h"

namespace velk::test {
namespace {

struct Scan : SharedServerTest<Scan> {};

TEST_F(Scan, Arguments) {
  const std::string kLong(65, 'v');
  RunSteps(c, {
                  {{"SELECT", "2"}, "OK"},
                  {{"SCAN", "0"}, "[\"0\", []]"},
                  {{"SCAN", "abc"}, "ERR<ERR invalid cursor>"},
                  {{"SCAN", "-1"}, "ERR<ERR invalid cursor>"},
                  {{"SCAN", "18446744073709551616"}, "ERR<ERR invalid cursor>"},
                  {{"SCAN", "0", "COUNT", "0"}, "ERR<ERR syntax error>"},
                  {{"SCAN", "0", "COUNT", "-5"}, "ERR<ERR syntax error>"},
                  {{"SCAN", "0", "COUNT", "x"}, "ERR<ERR value is not an integer or out of range>"},
                  {{"SCAN", "0", "COUNT"}, "ERR<ERR syntax error>"},
                  {{"SCAN", "0", "MATCH"}, "ERR<ERR syntax error>"},
                  {{"SCAN", "0", "TYPE", "string"}, "ERR<ERR syntax error>"},
                  {{"SET", "only", "v"}, "OK"},
                  {{"SCAN", "0", "MATCH", "*"}, "[\"0\", [\"only\"]]"},
                  {{"SCAN", "0", "match", "o*", "count", "100"}, "[\"0\", [\"only\"]]"},
                  {{"SCAN", "0", "COUNT", "9223372036854775807"}, "[\"0\", [\"only\"]]"},
                  // A value over 64 bytes keeps the hash in a table, where COUNT doubles.
                  {{"HSET", "h", "f", kLong}, "1"},
                  {{"HSCAN", "h", "0", "COUNT", "9223372036854775807"}, "[\"0\", [\"f\", \"" + kLong + "\"]]"},
                  {{"DEL", "h"}, "1"},
                  {{"SCAN", "0", "MATCH", "x*"}, "[\"0\", []]"},
                  {{"SCAN", "0", "MATCH", ""}, "[\"0\", []]"},
                  {{"DEL", "only"}, "1"},
                  {{"SELECT", "0"}, "OK"},
              });
}

// Walks with COUNT 5 while adding keys between calls: every key present from
// the start to the end is reported at least once.
TEST_F(Scan, FullWalkWhileTableGrows) {
  ASSERT_EQ(Do({"SELECT", "4"}), "OK");
  std::set<std::string> initial;
  for (int i = 0; i < 200; i++) {
    std::string k = "s:" + std::to_string(i);
    ASSERT_EQ(Do({"SET", k, "v"}), "OK");
    initial.insert(k);
  }
  std::set<std::string> seen;
  std::string cursor = "0";
  int calls = 0, added = 0;
  do {
    Reply r = Cmd({"SCAN", cursor, "COUNT", "5"});
    ASSERT_EQ(r.elems.size(), 2u) << Show(r);
    cursor = r.elems[0].str;
    for (const auto& k : r.elems[1].elems) seen.insert(k.str);
    for (int j = 0; j < 10; j++) ASSERT_EQ(Do({"SET", "grow:" + std::to_string(added++), "v"}), "OK");
    ASSERT_LT(++calls, 10000);
  } while (cursor != "0");
  for (const auto& k : initial) EXPECT_TRUE(seen.count(k)) << k;
  ASSERT_EQ(Do({"SELECT", "0"}), "OK");
}

TEST_F(Scan, SkipsAndRemovesExpiredKeys) {
  RunSteps(c, {
                  {{"SELECT", "6"}, "OK"},
                  {{"SET", "live", "v"}, "OK"},
                  {{"SET", "dead", "v", "PXAT", "1"}, "OK"},
                  {{"SET", "dead2", "v", "PXAT", "1"}, "OK"},
              });
  std::set<std::string> seen;
  std::string cursor = "0";
  do {
    Reply r = Cmd({"SCAN", cursor});
    ASSERT_EQ(r.elems.size(), 2u);
    cursor = r.elems[0].str;
    for (const auto& k : r.elems[1].elems) seen.insert(k.str);
  } while (cursor != "0");
  EXPECT_EQ(seen, (std::set<std::string>{"live"}));
  EXPECT_EQ(Do({"SELECT", "0"}), "OK");
}

// A huge COUNT gathers no more than the reply may take: from a script, whose
// call replies are capped by its memory budget, the walk comes in several
// batches and still visits every key once.
TEST(ScanBatches, EndWhereTheReplyWouldNotFit) {
  ServerProcess s;
  ASSERT_TRUE(s.Start()) << s.Stdout();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  const std::string pad(60 * 1024, 'k');
  for (int i = 0; i < 100; i++) ASSERT_EQ(Show(c.Cmd({"SET", std::to_string(i) + ":" + pad, "v"})), "OK");
  // A budget of 8 MB lets a call's reply take a few of the 6 MB of names.
  ASSERT_EQ(Show(c.Cmd({"CONFIG", "SET", "maxmemory", "8mb"})), "OK");
  const char* walk =
      "local cursor, seen, batches = '0', {}, 0 "
      "repeat "
      "  local r = dudod.call('SCAN', cursor, 'COUNT', '1000000') "
      "  cursor, batches = r[1], batches + 1 "
      "  for _, k in ipairs(r[2]) do seen[string.sub(k, 1, 8)] = (seen[string.sub(k, 1, 8)] or 0) + 1 end "
      "until cursor == '0' "
      "local keys, twice = 0, 0 "
      "for _, n in pairs(seen) do keys = keys + 1; if n > 1 then twice = twice + 1 end end "
      "return {keys, twice, batches}";
  Reply r = c.Cmd({"EVAL", walk, "0"});
  ASSERT_EQ(r.elems.size(), 3u) << Show(r);
  EXPECT_EQ(r.elems[0].integer, 100);
  EXPECT_EQ(r.elems[1].integer, 0);
  EXPECT_GT(r.elems[2].integer, 1);
}

}  // namespace
}  // namespace velk::test
