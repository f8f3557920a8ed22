// Stream commands through the request path: replies and errors, what they
// propagate, and that the propagated group state rebuilds the same groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/types/stream.h"
#include "support/resp.h"
#include "util/util.h"
#include "types_fixture.h"

namespace velk::engine {
namespace {

// One propagated command: its database and its arguments copied into owned strings, so a test can
// inspect or replay it after the engine's argument views are gone.
struct Fed {
  int dbid;
  std::vector<std::string> argv;
};
// The feed hook is a plain function and cannot capture the fixture, so it finds the running test's
// vector through this pointer. It is set only between SetUp and TearDown, and the recorder
// dereferences it without a check.
std::vector<Fed>* gStreamFed;
void recordStreamFeed(Engine&, int dbid, Argv argv) { gStreamFed->push_back({dbid, std::vector<std::string>(argv.begin(), argv.end())}); }

// The separator depends on whether the result is still empty, not on the position, so {"XACK",
// "s"} becomes "XACK s" while a leading empty argument leaves no trace. Arguments are not quoted:
// one holding a space reads like two.
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Fixture that runs commands on the test client and records what the engine feeds to replication.
// Replies are compared as rendered text and propagated vectors as joined lines.
struct StreamCommands : testing::TypesTest {
  std::vector<Fed> fed;

  // The pointer is set before the hook is installed, so the recorder has a target from its first
  // call.
  void SetUp() override {
    TypesTest::SetUp();
    gStreamFed = &fed;
    upcalls_detail::table.ReplicationFeedSlaves = recordStreamFeed;
  }
  // Recording stops here, before the fixture member `fed` is destroyed and the pointer would
  // dangle.
  void TearDown() override {
    gStreamFed = nullptr;
    TypesTest::TearDown();
  }

  // Sends one command and parses one reply. ReadReply consumes what it parses from `raw`, so
  // leftover bytes mean the command answered more than once; that is reported as a failure but the
  // first reply is still returned.
  test::Reply Parse(const std::vector<std::string>& args) {
    std::string raw = Run(args);
    test::Reply r = test::ReadReply(raw, [] { return false; });
    EXPECT_TRUE(raw.empty()) << "more than one reply to " << Join(args);
    return r;
  }

  // The reply rendered as the end-to-end tests render it; idle times of
  // XPENDING lists and XINFO CONSUMERS read 0, as they depend on timing.
  std::string Do(const std::vector<std::string>& args) {
    test::Reply r = Parse(args);
    // Six arguments (XPENDING key group start end count) is the shortest list form. The
    // three-argument summary holds no idle time and passes through untouched. Rows are [id,
    // consumer, idle, deliveries], hence index 2.
    if (args[0] == "XPENDING" && args.size() >= 6) {
      for (auto& e : r.elems)
        if (e.elems.size() == 4) e.elems[2].integer = 0;
    } else if (args[0] == "XINFO" && args.size() == 4) {
      // Rows of XINFO CONSUMERS hold three name and value pairs, and index 5 is the value after
      // "idle". XINFO STREAM s FULL also has four arguments, but it answers with an error, so
      // there are no rows to change.
      for (auto& e : r.elems)
        if (e.elems.size() == 6) e.elems[5].integer = 0;
    }
    return test::Show(r);
  }

  // `want` is the text Show gives: bulk strings in double quotes, integers and status replies
  // bare, errors inside ERR<...>, and both kinds of null as (nil).
  struct Step {
    std::vector<std::string> args;
    std::string want;
  };
  // Steps share one keyspace and run in order, so a row often relies on what earlier rows left
  // behind; inserting or moving one can change later replies. A mismatch does not stop the run, so
  // follow-on failures may stem from the first.
  void Steps(const std::vector<Step>& steps) {
    for (const auto& s : steps) EXPECT_EQ(Do(s.args), s.want) << Join(s.args);
  }

  // Propagated vectors since the last call, as lines.
  std::vector<std::string> TakeFed() {
    // Taking the lines also empties the record. Tests call this once after their setup commands
    // and drop the result, so that the next call shows only what the commands under test
    // propagated.
    std::vector<std::string> out;
    for (const auto& f : fed) out.push_back(Join(f.argv));
    fed.clear();
    return out;
  }
};

// Covers ID rules, argument errors and wrong types for the commands that work on entries. Failed
// commands must leave no trace: the rejected 0-0 add does not create key n, and XLEN is still 1
// after the run of bad XADDs.
TEST_F(StreamCommands, EntryCommands) {
  // A bare "5" means 5-0 when adding, but as a range end it covers the whole millisecond, so
  // XRANGE 5 5 returns 5-0 and 5-3. XDEL parses all its IDs before deleting: "5-3 bad" fails and
  // the length stays 2. A repeated ID counts once. XSETID 1-0 is refused while 6-0 is the top
  // entry and accepted once the stream is empty, after which 2-0 can be added.
  Steps({
      {{"XADD", "s", "5", "a", "1"}, "\"5-0\""},
      {{"XADD", "s", "5", "a", "1"},
       "ERR<ERR The ID specified in XADD is equal or smaller than the target stream top item>"},
      {{"XADD", "n", "0-0", "a", "1"}, "ERR<ERR The ID specified in XADD must be greater than 0-0>"},
      {{"EXISTS", "n"}, "0"},
      {{"XADD", "s", "MAXLEN", "x", "*", "a", "1"}, "ERR<ERR value is not an integer or out of range>"},
      {{"XADD", "s", "MAXLEN", "-1", "*", "a", "1"}, "ERR<ERR The MAXLEN argument must be >= 0.>"},
      {{"XADD", "s", "*", "a", "1", "b"}, "ERR<ERR wrong number of arguments for XADD>"},
      {{"XADD", "s", "1-x", "a", "1"}, "ERR<ERR Invalid stream ID specified as stream command argument>"},
      {{"XADD", "s", "1-2-3", "a", "1"}, "ERR<ERR Invalid stream ID specified as stream command argument>"},
      {{"XADD", "s", "9223372036854775808", "a", "1"},
       "ERR<ERR Invalid stream ID specified as stream command argument>"},
      {{"XADD", "s", "-", "a", "1"}, "ERR<ERR Invalid stream ID specified as stream command argument>"},
      {{"XLEN", "s"}, "1"},
      {{"XADD", "s", "5-3", "b", std::string("a\0", 2)}, "\"5-3\""},
      {{"XADD", "s", "+6", "c", "3"}, "\"6-0\""},
      {{"XRANGE", "s", "5", "5"}, "[[\"5-0\", [\"a\", \"1\"]], [\"5-3\", [\"b\", \"" + std::string("a\0", 2) + "\"]]]"},
      {{"XREVRANGE", "s", "+", "-", "COUNT", "1"}, "[[\"6-0\", [\"c\", \"3\"]]]"},
      {{"XRANGE", "s", "-", "+", "COUNT", "0"}, "(nil)"},
      {{"XRANGE", "s", "-", "+", "COUNT", "-3"}, "(nil)"},
      {{"XRANGE", "s", "+", "-"}, "[]"},
      {{"XRANGE", "nokey", "-", "+"}, "(nil)"},
      {{"XRANGE", "s", "-", "+", "LIMIT", "1"}, "ERR<ERR syntax error>"},
      {{"XRANGE", "s", "-", "+", "COUNT"}, "ERR<ERR syntax error>"},
      {{"XRANGE", "s", "-", "+", "COUNT", "x"}, "ERR<ERR value is not an integer or out of range>"},
      {{"XRANGE", "s", "(1", "+"}, "ERR<ERR Invalid stream ID specified as stream command argument>"},
      {{"XDEL", "s", "5-0", "5-0"}, "1"},
      {{"XDEL", "s", "5-3", "bad"}, "ERR<ERR Invalid stream ID specified as stream command argument>"},
      {{"XLEN", "s"}, "2"},
      {{"XDEL", "nokey", "1-1"}, "0"},
      {{"XSETID", "s", "1-0"}, "ERR<ERR The ID specified in XSETID is smaller than the target stream top item>"},
      {{"XSETID", "nokey", "1-0"}, "ERR<ERR no such key>"},
      {{"XSETID", "s", "-"}, "ERR<ERR Invalid stream ID specified as stream command argument>"},
      {{"XDEL", "s", "5-3", "6-0"}, "2"},
      {{"XSETID", "s", "1-0"}, "OK"},
      {{"XADD", "s", "2-0", "a", "1"}, "\"2-0\""},
      {{"XTRIM", "nokey", "MAXLEN", "0"}, "ERR<ERR wrong number of arguments for 'xtrim' command>"},
      {{"XTRIM", "s"}, "ERR<ERR XTRIM called without an option to trim the stream>"},
      {{"XTRIM", "s", "LIMIT", "5"}, "ERR<ERR wrong number of arguments for 'xtrim' command>"},
      {{"XTRIM", "s", "MAXLEN", "-1"}, "ERR<ERR The MAXLEN argument must be >= 0.>"},
      {{"XTRIM", "s", "MAXLEN", "0"}, "1"},
      {{"SADD", "set", "x"}, "1"},
      {{"XLEN", "set"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"XADD", "set", "*", "a", "1"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"XRANGE", "set", "-", "+"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
  });
}

TEST_F(StreamCommands, AutomaticIDsFollowTheClock) {
  int64_t before = util::MsTime();
  std::string a = Do({"XADD", "s", "*", "f", "v"});
  std::string b = Do({"XADD", "s", "*", "f", "v"});
  // The rendered ID looks like "1700000000000-0" with its quotes. Skipping the first quote lets
  // stoll read the milliseconds and stop at the dash.
  int64_t ms = std::stoll(a.substr(1));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, util::MsTime());
  // Later IDs are greater, whatever the clock did.
  stream::ID ia, ib;
  // Cutting one character from each end removes the quotes. There is no client to answer, so the
  // parser gets null and the result is judged by the return value, 0 meaning success. ASSERT keeps
  // the comparison below from using an unparsed ID.
  ASSERT_EQ(streamGenericParseIDOrReply(nullptr, a.substr(1, a.size() - 2), &ia, 0, true), 0);
  ASSERT_EQ(streamGenericParseIDOrReply(nullptr, b.substr(1, b.size() - 2), &ib, 0, true), 0);
  // Both adds can fall in the same millisecond; then the sequence part makes the second ID
  // greater.
  EXPECT_GT(ib, ia);
  // The ID text is what was propagated.
  auto f = TakeFed();
  ASSERT_EQ(f.size(), 2u);
  // The star has been replaced by the generated ID. A replica that received "*" would pick an ID
  // from its own clock and diverge.
  EXPECT_EQ(f[0], "XADD s " + a.substr(1, a.size() - 2) + " f v");
}

// Checks which writes are propagated and in what form. Nine commands run after the setup and five
// vectors remain: the reads, the XDEL of an absent ID and the XTRIM that removes nothing leave
// none.
TEST_F(StreamCommands, EntryPropagation) {
  for (int i = 1; i <= 20; i++) Do({"XADD", "s", std::to_string(i), "f", "v"});
  TakeFed();
  // Approximate trimming drops whole nodes only, and how entries fall into nodes can differ
  // between servers. The command is therefore rewritten from "~ 10" to an exact limit equal to the
  // resulting length, 21.
  Do({"XADD", "s", "MAXLEN", "~", "10", "21", "f", "v"});
  // An exact limit needs no rewriting: the vector keeps the caller's lower-case "maxlen" and the
  // 30, although only 22 entries exist.
  Do({"XADD", "s", "maxlen", "=", "30", "22-1", "f", "v"});
  Do({"XDEL", "s", "99-0"});
  Do({"XDEL", "s", "1-0", "2-0"});
  Do({"XTRIM", "s", "MAXLEN", "~", "100"});
  // After the XDEL of two entries 20 are left, so this one removes five and is propagated as
  // typed.
  Do({"XTRIM", "s", "MAXLEN", "15"});
  Do({"XSETID", "s", "50"});
  Do({"XRANGE", "s", "-", "+"});
  Do({"XLEN", "s"});
  EXPECT_EQ(TakeFed(), (std::vector<std::string>{
                           // One node of 21: nothing trimmed, length propagated.
                           "XADD s MAXLEN = 21 21-0 f v",
                           "XADD s maxlen = 30 22-1 f v",
                           "XDEL s 1-0 2-0",
                           "XTRIM s MAXLEN 15",
                           "XSETID s 50",
                       }));
}

// Covers XREAD and XREADGROUP when the reply is immediate, including the difference between new
// messages and a consumer's history.
TEST_F(StreamCommands, ReadsWithoutBlocking) {
  Do({"XADD", "s", "1", "a", "1"});
  Do({"XADD", "s", "2", "b", "2"});
  // The given ID is exclusive: reading after 1 yields 2-0 only. Streams with nothing to return are
  // left out, and if none is left the reply is null. With ">" the group hands out 1-0, then 2-0,
  // then null. Any other ID reads the consumer's own pending entries, where nothing pending gives
  // an empty list instead of null, and BLOCK 0 has no effect.
  Steps({
      {{"XREAD", "STREAMS", "s", "0"}, "[[\"s\", [[\"1-0\", [\"a\", \"1\"]], [\"2-0\", [\"b\", \"2\"]]]]]"},
      {{"XREAD", "COUNT", "1", "STREAMS", "s", "0"}, "[[\"s\", [[\"1-0\", [\"a\", \"1\"]]]]]"},
      {{"XREAD", "STREAMS", "s", "$"}, "(nil)"},
      {{"XREAD", "STREAMS", "missing", "s", "0", "1"}, "[[\"s\", [[\"2-0\", [\"b\", \"2\"]]]]]"},
      {{"XREAD", "STREAMS", "missing", "0"}, "(nil)"},
      {{"XREAD", "STREAMS", "a", "b", "0"},
       "ERR<ERR Unbalanced XREAD list of streams: for each stream key an ID or '$' must be specified.>"},
      {{"XREAD", "COUNT", "5", "BLOCK", "0"}, "ERR<ERR syntax error>"},
      {{"XREAD", "BLOCK", "-1", "STREAMS", "s", "0"}, "ERR<ERR timeout is negative>"},
      {{"XREAD", "BLOCK", "x", "STREAMS", "s", "0"}, "ERR<ERR timeout is not an integer or out of range>"},
      {{"XREAD", "GROUP", "g", "c", "STREAMS", "s", "0"},
       "ERR<ERR The GROUP option is only supported by XREADGROUP. You called XREAD instead.>"},
      {{"XREAD", "NOACK", "STREAMS", "s", "0"},
       "ERR<ERR The NOACK option is only supported by XREADGROUP. You called XREAD instead.>"},
      {{"XREAD", "STREAMS", "s", ">"},
       "ERR<ERR The > ID can be specified only when calling XREADGROUP using the GROUP <group> <consumer> "
       "option.>"},
      {{"XREADGROUP", "COUNT", "1", "NOACK", "STREAMS", "s", ">"}, "ERR<ERR Missing GROUP option for XREADGROUP>"},
      {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"},
       "ERR<NOGROUP No such key 's' or consumer group 'g' in XREADGROUP with GROUP option>"},
      {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "nokey", ">"},
       "ERR<NOGROUP No such key 'nokey' or consumer group 'g' in XREADGROUP with GROUP option>"},
      {{"XGROUP", "CREATE", "s", "g", "0"}, "OK"},
      {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "$"},
       "ERR<ERR The $ ID is meaningless in the context of XREADGROUP: you want to read the history of this "
       "consumer by specifying a proper ID, or use the > ID to get new messages. The $ ID would just return an "
       "empty result set.>"},
      {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "0"}, "[[\"s\", []]]"},
      {{"XREADGROUP", "GROUP", "g", "c", "COUNT", "1", "STREAMS", "s", ">"},
       "[[\"s\", [[\"1-0\", [\"a\", \"1\"]]]]]"},
      {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"}, "[[\"s\", [[\"2-0\", [\"b\", \"2\"]]]]]"},
      {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"}, "(nil)"},
      {{"XDEL", "s", "1-0"}, "1"},
      // History: pending entries, a deleted one as its ID and a null array.
      {{"XREADGROUP", "BLOCK", "0", "GROUP", "g", "c", "STREAMS", "s", "0"},
       "[[\"s\", [[1-0, (nil)], [\"2-0\", [\"b\", \"2\"]]]]]"},
      {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "1-0"}, "[[\"s\", [[\"2-0\", [\"b\", \"2\"]]]]]"},
      {{"SADD", "set", "x"}, "1"},
      {{"XREAD", "STREAMS", "set", "0"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
  });
  // The reads themselves are never propagated; the deliveries are.
  int claims = 0;
  for (const auto& line : TakeFed()) {
    // Five characters match both XREAD and XREADGROUP.
    EXPECT_NE(line.substr(0, 5), "XREAD") << line;
    if (line.substr(0, 6) == "XCLAIM") claims++;
  }
  // Consumer c was given 1-0 and 2-0 once each, which makes two claims. Its later history reads
  // return the same entries again but add no claim.
  EXPECT_EQ(claims, 2);
}

// Compares raw bytes because the protocol type itself is under test: RESP3 sends a map of key to
// entries (%2 for two streams), where RESP2 sends an array of pairs. An empty result is "_" in one
// and "*-1" in the other.
TEST_F(StreamCommands, ReadRepliesAreMapsUnderResp3) {
  Do({"XADD", "s", "1", "a", "1"});
  Do({"XADD", "t", "1", "a", "1"});
  c->resp = 3;
  EXPECT_EQ(Run({"XREAD", "STREAMS", "s", "t", "0", "0"}),
            "%2\r\n$1\r\ns\r\n*1\r\n*2\r\n$3\r\n1-0\r\n*2\r\n$1\r\na\r\n$1\r\n1\r\n"
            "$1\r\nt\r\n*1\r\n*2\r\n$3\r\n1-0\r\n*2\r\n$1\r\na\r\n$1\r\n1\r\n");
  EXPECT_EQ(Run({"XREAD", "STREAMS", "s", "$"}), "_\r\n");
  c->resp = 2;
  EXPECT_EQ(Run({"XREAD", "STREAMS", "s", "$"}), "*-1\r\n");
}

TEST_F(StreamCommands, BlockingReadsInsideMultiDoNotBlock) {
  // As EXEC runs a queued command: the client carries CLIENT_MULTI.
  std::string_view args[] = {"XREAD", "BLOCK", "0", "STREAMS", "s", "$"};
  // The client is made to point at a local array, so argv and argc must be reset before the test
  // returns; otherwise the client would keep a dangling pointer.
  c->argv = args;
  c->argc = 6;
  c->AddFlags(define::CLIENT_MULTI);
  ClearOutput(c);
  // The handler is called directly, with the flag set by hand, so no transaction has to be queued.
  // BLOCK 0 would normally wait without limit; here it must answer at once with the null array
  // that stands for no data.
  execXread(c);
  EXPECT_EQ(Output(c), "*-1\r\n");
  EXPECT_FALSE(c->HasFlags(define::CLIENT_BLOCKED));
  c->RemoveFlags(define::CLIENT_MULTI);
  c->argv = nullptr;
  c->argc = 0;
}

// Walks one group through its whole life: creation, delivery, acknowledgement, claiming, consumer
// removal and destruction, with the error replies at each stage.
TEST_F(StreamCommands, GroupCommands) {
  // XACK handles its IDs one at a time, unlike XDEL: "2-2 bad 3-3" fails, yet 2-2 is already
  // acknowledged and only 3-3 stays pending. Claiming 3-3 raises its delivery count from 1 to 2,
  // and the JUSTID claim leaves it at 2. FORCE makes a pending entry for the undelivered 4-4, also
  // with count 2, but not for 9-9, which is not in the stream. Deleting c4 drops 4-4 from the
  // pending list too.
  Steps({
      {{"XGROUP", "CREATE", "s", "g", "$"},
       "ERR<ERR The XGROUP subcommand requires the key to exist. Note that for CREATE you may want to use the "
       "MKSTREAM option to create an empty stream automatically.>"},
      {{"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"}, "OK"},
      {{"XINFO", "GROUPS", "s"}, "[[\"name\", \"g\", \"consumers\", 0, \"pending\", 0, \"last-delivered-id\", \"0-0\"]]"},
      {{"XGROUP", "CREATE", "s", "g", "0"}, "ERR<BUSYGROUP Consumer Group name already exists>"},
      {{"XGROUP", "CREATE", "s", "h", "-"}, "ERR<ERR Invalid stream ID specified as stream command argument>"},
      {{"XGROUP", "CREATE", "s", "h", "0", "EXTRA"},
       "ERR<ERR Unknown subcommand or wrong number of arguments for 'CREATE'. Try XGROUP HELP.>"},
      {{"XGROUP", "SETID", "s", "g", "-"}, "OK"},
      {{"XGROUP", "SETID", "s", "nosuch", "0"}, "ERR<NOGROUP No such consumer group 'nosuch' for key name 's'>"},
      {{"XGROUP", "DESTROY", "s", "nosuch"}, "0"},
      {{"XGROUP", "CREATECONSUMER", "s", "g", "c"}, "1"},
      {{"XGROUP", "CREATECONSUMER", "s", "g", "c"}, "0"},
      {{"XGROUP", "CREATECONSUMER", "s", "nosuch", "c"}, "0"},
      {{"XGROUP", "FOO", "s", "g"}, "ERR<ERR Unknown subcommand or wrong number of arguments for 'FOO'. Try XGROUP HELP.>"},
      {{"XGROUP", "DESTROY", "s"}, "ERR<ERR Unknown subcommand or wrong number of arguments for 'DESTROY'. Try XGROUP HELP.>"},
      {{"XADD", "s", "1-1", "f", "1"}, "\"1-1\""},
      {{"XADD", "s", "2-2", "f", "2"}, "\"2-2\""},
      {{"XADD", "s", "3-3", "f", "3"}, "\"3-3\""},
      {{"XADD", "s", "4-4", "f", "4"}, "\"4-4\""},
      {{"XPENDING", "s", "g"}, "[0, (nil), (nil), (nil)]"},
      {{"XPENDING", "s", "g", "-", "+"}, "ERR<ERR syntax error>"},
      {{"XPENDING", "s", "g", "-", "+", "x"}, "ERR<ERR value is not an integer or out of range>"},
      {{"XPENDING", "nokey", "g"}, "ERR<NOGROUP No such key 'nokey' or consumer group 'g'>"},
      {{"XREADGROUP", "GROUP", "g", "c1", "COUNT", "2", "STREAMS", "s", ">"},
       "[[\"s\", [[\"1-1\", [\"f\", \"1\"]], [\"2-2\", [\"f\", \"2\"]]]]]"},
      {{"XREADGROUP", "GROUP", "g", "c2", "COUNT", "1", "STREAMS", "s", ">"}, "[[\"s\", [[\"3-3\", [\"f\", \"3\"]]]]]"},
      {{"XPENDING", "s", "g"}, "[3, \"1-1\", \"3-3\", [[\"c1\", \"2\"], [\"c2\", \"1\"]]]"},
      {{"XPENDING", "s", "g", "-", "+", "10", "unknown"}, "[]"},
      {{"XPENDING", "s", "g", "-", "+", "0"}, "[]"},
      {{"XPENDING", "s", "g", "2", "+", "1", "c1"}, "[[\"2-2\", \"c1\", 0, 1]]"},
      {{"XACK", "s", "g", "1-1", "9-9"}, "1"},
      {{"XACK", "s", "g", "2-2", "bad", "3-3"}, "ERR<ERR Invalid stream ID specified as stream command argument>"},
      {{"XACK", "s", "nosuch", "3-3"}, "0"},
      {{"XACK", "nokey", "g", "3-3"}, "0"},
      {{"XPENDING", "s", "g"}, "[1, \"3-3\", \"3-3\", [[\"c2\", \"1\"]]]"},
      {{"XCLAIM", "s", "g", "c3", "3600000", "3-3"}, "[]"},
      {{"XCLAIM", "s", "g", "c3", "0", "3-3"}, "[[\"3-3\", [\"f\", \"3\"]]]"},
      {{"XCLAIM", "s", "g", "c3", "0", "3-3", "JUSTID"}, "[\"3-3\"]"},
      {{"XPENDING", "s", "g", "-", "+", "10"}, "[[\"3-3\", \"c3\", 0, 2]]"},
      {{"XCLAIM", "s", "g", "c4", "0", "4-4", "FORCE"}, "[[\"4-4\", [\"f\", \"4\"]]]"},
      {{"XCLAIM", "s", "g", "c4", "0", "9-9", "FORCE"}, "[]"},
      {{"XPENDING", "s", "g", "4", "4", "10"}, "[[\"4-4\", \"c4\", 0, 2]]"},
      {{"XCLAIM", "s", "g", "c", "0", "1-1", "bogus"}, "ERR<ERR Unrecognized XCLAIM option 'BOGUS'>"},
      {{"XCLAIM", "s", "g", "c", "0", "1-1", "IDLE"}, "ERR<ERR Unrecognized XCLAIM option 'IDLE'>"},
      {{"XCLAIM", "s", "g", "c", "x", "1-1"}, "ERR<ERR Invalid min-idle-time argument for XCLAIM>"},
      {{"XCLAIM", "s", "g", "c", "0", "1-1", "IDLE", "x"}, "ERR<ERR Invalid IDLE option argument for XCLAIM>"},
      {{"XCLAIM", "s", "g", "c", "0", "1-1", "TIME", "x"}, "ERR<ERR Invalid TIME option argument for XCLAIM>"},
      {{"XCLAIM", "s", "g", "c", "0", "1-1", "RETRYCOUNT", "x"},
       "ERR<ERR Invalid RETRYCOUNT option argument for XCLAIM>"},
      {{"XCLAIM", "s", "g", "c", "0", "1-1", "LASTID", "x"},
       "ERR<ERR Invalid stream ID specified as stream command argument>"},
      {{"XCLAIM", "s", "nosuch", "c", "0", "1-1"}, "ERR<NOGROUP No such key 's' or consumer group 'nosuch'>"},
      {{"XGROUP", "DELCONSUMER", "s", "g", "c4"}, "1"},
      {{"XGROUP", "DELCONSUMER", "s", "g", "c4"}, "0"},
      {{"XGROUP", "DELCONSUMER", "s", "nosuch", "c4"}, "ERR<NOGROUP No such consumer group 'nosuch' for key name 's'>"},
      {{"XPENDING", "s", "g", "-", "+", "10"}, "[[\"3-3\", \"c3\", 0, 2]]"},
      {{"XGROUP", "DESTROY", "s", "g"}, "1"},
      {{"XINFO", "GROUPS", "s"}, "[]"},
  });
}

// Covers the scan over pending entries: cursor, exclusive start, limits, and entries whose stream
// data is gone.
TEST_F(StreamCommands, Autoclaim) {
  for (int i = 1; i <= 4; i++) Do({"XADD", "s", std::to_string(i) + "-1", "f", std::to_string(i)});
  Do({"XGROUP", "CREATE", "s", "g", "0"});
  Do({"XREADGROUP", "GROUP", "g", "c1", "STREAMS", "s", ">"});
  // The first reply element is the next pending ID to look at, or 0-0 when the scan reached the
  // end. With 1-1 to 4-1 pending, COUNT 2 from 0 claims two and returns 3-1. Starting at "(1-1"
  // skips that ID, claims 2-1 and 3-1 and returns 4-1. Starting at 3 takes the last two and
  // returns 0-0.
  Steps({
      {{"XAUTOCLAIM", "s", "g", "c2", "0", "0", "COUNT", "2"},
       "[\"3-1\", [[\"1-1\", [\"f\", \"1\"]], [\"2-1\", [\"f\", \"2\"]]]]"},
      {{"XAUTOCLAIM", "s", "g", "c2", "0", "(1-1", "COUNT", "2", "JUSTID"}, "[\"4-1\", [\"2-1\", \"3-1\"]]"},
      {{"XAUTOCLAIM", "s", "g", "c2", "0", "3", "JUSTID"}, "[\"0-0\", [\"3-1\", \"4-1\"]]"},
      {{"XAUTOCLAIM", "s", "g", "c2", "0", "0", "COUNT", "0"}, "ERR<ERR COUNT must be > 0>"},
      {{"XAUTOCLAIM", "s", "g", "c2", "0", "0", "COUNT", "x"}, "ERR<ERR COUNT must be > 0>"},
      {{"XAUTOCLAIM", "s", "g", "c2", "0", "0", "COUNT"}, "ERR<ERR syntax error>"},
      {{"XAUTOCLAIM", "s", "g", "c2", "0", "x"}, "ERR<ERR Invalid stream ID specified as stream command argument>"},
      {{"XAUTOCLAIM", "s", "g", "c2", "0", "(+"}, "ERR<ERR Invalid stream ID specified as stream command argument>"},
      {{"XAUTOCLAIM", "s", "g", "c2", "x", "0"}, "ERR<ERR Invalid min-idle-time argument for XAUTOCLAIM>"},
      {{"XAUTOCLAIM", "s", "g", "c2", "3600000", "0"}, "[\"0-0\", []]"},
      // A huge COUNT: no overflow of the attempt budget.
      {{"XAUTOCLAIM", "s", "g", "c2", "0", "0", "COUNT", "9223372036854775807", "JUSTID"},
       "[\"0-0\", [\"1-1\", \"2-1\", \"3-1\", \"4-1\"]]"},
  });
  // An entry deleted from the stream is dropped, not written, and counts.
  Do({"XDEL", "s", "1-1", "2-1"});
  TakeFed();
  // COUNT 3 is used up by the two deleted entries and 3-1, so one ID comes back and the cursor
  // stands at 4-1.
  EXPECT_EQ(Do({"XAUTOCLAIM", "s", "g", "c3", "0", "0", "COUNT", "3", "JUSTID"}), "[\"4-1\", [\"3-1\"]]");
  EXPECT_EQ(Do({"XPENDING", "s", "g"}), "[2, \"3-1\", \"4-1\", [[\"c2\", \"1\"], [\"c3\", \"1\"]]]");
  auto f = TakeFed();
  // Dropped entries travel as XACK, which removes them from a replica's pending list as well.
  // Although c3 is new, no CREATECONSUMER line is sent; the claim names it.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "XACK s g 1-1");
  EXPECT_EQ(f[1], "XACK s g 2-1");
  // The 22 characters end inside the word TIME, before the value that depends on the clock.
  EXPECT_EQ(f[2].substr(0, 22), "XCLAIM s g c3 0 3-1 TI");
}

// A delivery time that would be negative or in the future is replaced by the current time. Of
// these cases only TIME 1000, a valid moment in the past, is kept as given. The result is read
// from the propagated claim, which carries the absolute time.
TEST_F(StreamCommands, ClaimTimesFromClientNumbers) {
  Do({"XADD", "s", "1-1", "f", "v"});
  Do({"XGROUP", "CREATE", "s", "g", "0"});
  Do({"XREADGROUP", "GROUP", "g", "c1", "STREAMS", "s", ">"});
  TakeFed();
  struct Case {
    std::vector<std::string> opts;
    bool now;  // delivery time is the current time
  } cases[] = {
      {{"IDLE", "-9223372036854775808"}, true},  // now - min overflows
      {{"IDLE", "-5000"}, true},                 // in the future
      {{"TIME", "-1"}, true},
      {{"TIME", "9223372036854775807"}, true},
      {{"TIME", "1000"}, false},
      {{"IDLE", "9223372036854775807"}, true},   // far past: negative
  };
  for (const auto& cs : cases) {
    // The same entry is claimed again for each case. A minimum idle time of 0 lets the claim
    // succeed even right after the previous one.
    std::vector<std::string> args = {"XCLAIM", "s", "g", "c2", "0", "1-1", "JUSTID"};
    args.insert(args.end(), cs.opts.begin(), cs.opts.end());
    int64_t before = util::MsTime();
    EXPECT_EQ(Do(args), "[\"1-1\"]") << Join(args);
    auto f = TakeFed();
    ASSERT_EQ(f.size(), 1u);
    // XCLAIM s g c2 0 1-1 TIME <t> ...
    std::string rest = f[0].substr(std::string("XCLAIM s g c2 0 1-1 TIME ").size());
    // With the fixed prefix cut off, the number runs up to the next space.
    int64_t t = std::stoll(rest.substr(0, rest.find(' ')));
    if (cs.now) {
      // The exact moment is unknown, so it is bracketed by clock readings taken before and after
      // the command.
      EXPECT_GE(t, before) << Join(args);
      EXPECT_LE(t, util::MsTime()) << Join(args);
    } else {
      EXPECT_EQ(t, 1000) << Join(args);
    }
  }
}

// Fixes the exact vectors that carry group changes. Each step starts from the state left by the
// one before, and TakeFed separates their output.
TEST_F(StreamCommands, GroupStatePropagation) {
  Do({"XADD", "s1", "5-1", "f", "v"});
  Do({"XADD", "s1", "6-1", "f", "v"});
  Do({"XGROUP", "CREATE", "s1", "g1", "0"});
  TakeFed();

  // A consumer the read makes travels on its own, then the delivery.
  Do({"XREADGROUP", "GROUP", "g1", "c1", "COUNT", "1", "STREAMS", "s1", ">"});
  auto f = TakeFed();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], "XGROUP CREATECONSUMER s1 g1 c1");
  auto head = std::string("XCLAIM s1 g1 c1 0 5-1 TIME ");
  // The vector is compared as a head and a tail around the time value. ASSERT comes first so that
  // the tail check does not run on some other command.
  ASSERT_EQ(f[1].substr(0, head.size()), head);
  // A replica has no pending entry for 5-1 yet, so the claim needs FORCE to create it. RETRYCOUNT
  // sets the count outright, and LASTID moves the group's position along with the delivery.
  EXPECT_EQ(f[1].substr(f[1].find(" RETRYCOUNT")), " RETRYCOUNT 1 FORCE JUSTID LASTID 5-1");

  // A history read that delivers nothing still makes its consumer.
  Do({"XREADGROUP", "GROUP", "g1", "hist", "STREAMS", "s1", "0"});
  EXPECT_EQ(TakeFed(), (std::vector<std::string>{"XGROUP CREATECONSUMER s1 g1 hist"}));
  // The consumer exists by now, so the same read changes nothing and propagates nothing.
  Do({"XREADGROUP", "GROUP", "g1", "hist", "STREAMS", "s1", "0"});
  EXPECT_EQ(TakeFed(), (std::vector<std::string>{}));

  // NOACK: the new consumer and the group's last ID, no pending entry.
  Do({"XREADGROUP", "GROUP", "g1", "c9", "NOACK", "STREAMS", "s1", ">"});
  EXPECT_EQ(TakeFed(), (std::vector<std::string>{"XGROUP CREATECONSUMER s1 g1 c9", "XGROUP SETID s1 g1 6-1"}));

  // XCLAIM moving only the last ID.
  Do({"XCLAIM", "s1", "g1", "c1", "0", "9-9", "LASTID", "7-0"});
  EXPECT_EQ(TakeFed(), (std::vector<std::string>{"XGROUP SETID s1 g1 7-0"}));
  // As typed.
  Do({"XCLAIM", "s1", "g1", "c2", "0", "5-1", "RETRYCOUNT", "7"});
  f = TakeFed();
  ASSERT_EQ(f.size(), 1u);
  // The explicit count is set, not incremented, and LASTID carries the group's current position,
  // 7-0, rather than the claimed ID.
  EXPECT_EQ(f[0].substr(f[0].find(" RETRYCOUNT")), " RETRYCOUNT 7 FORCE JUSTID LASTID 7-0");
}

// Group commands run on database 0 propagate vectors that, applied to
// database 1 holding the same entries, rebuild the same group state.
TEST_F(StreamCommands, PropagatedGroupStateIsReproducible) {
  // Explicit IDs 1-0 to 8-0 make the entries identical in both databases; generated ones would not
  // match the IDs in the recorded vectors.
  auto fill = [&] {
    for (int i = 1; i <= 8; i++) Do({"XADD", "s", std::to_string(i) + "-0", "f", std::to_string(i)});
  };
  fill();
  // In group g, the acknowledgement of 2-0 and the removal of erin with 7-0 leave four pending:
  // 1-0 and 3-0 with frank, 4-0 with bob, 5-0 with dave. Entry 4-0 is pending though deleted from
  // the stream. Group h is moved back to 3, so hank receives 5-0 to 8-0, and ivan then takes 6-0.
  const std::vector<std::vector<std::string>> script = {
      {"XGROUP", "CREATE", "s", "g", "0"},
      {"XGROUP", "CREATE", "s", "h", "$"},
      {"XREADGROUP", "GROUP", "g", "alice", "COUNT", "3", "STREAMS", "s", ">"},
      {"XREADGROUP", "GROUP", "g", "bob", "COUNT", "2", "STREAMS", "s", ">"},
      {"XREADGROUP", "GROUP", "g", "carol", "NOACK", "COUNT", "1", "STREAMS", "s", ">"},
      {"XACK", "s", "g", "2-0"},
      {"XCLAIM", "s", "g", "dave", "0", "1-0", "5-0", "RETRYCOUNT", "4"},
      {"XCLAIM", "s", "g", "erin", "0", "7-0", "FORCE", "JUSTID"},
      {"XDEL", "s", "4-0"},
      {"XAUTOCLAIM", "s", "g", "frank", "0", "0", "COUNT", "2"},
      {"XREADGROUP", "GROUP", "g", "bob", "STREAMS", "s", "0"},
      {"XGROUP", "CREATECONSUMER", "s", "g", "gina"},
      {"XGROUP", "DELCONSUMER", "s", "g", "erin"},
      {"XGROUP", "SETID", "s", "h", "3"},
      {"XREADGROUP", "GROUP", "h", "hank", "STREAMS", "s", ">"},
      {"XCLAIM", "s", "h", "ivan", "0", "6-0", "LASTID", "8-0"},
  };
  // Drops the XADDs made by fill, since database 1 gets its entries from its own fill call.
  fed.clear();
  for (const auto& cmd : script) Do(cmd);
  // A copy is needed because the replay below feeds the recorder again while this list is being
  // iterated.
  std::vector<Fed> vectors = fed;
  fed.clear();

  // Renders the group state of the selected database as comparable lines: summary and full pending
  // list for each group, then the group rows, then the consumers. Delivery counts are compared;
  // values tied to the clock are zeroed.
  auto state = [&] {
    std::vector<std::string> out;
    for (const char* g : {"g", "h"}) {
      out.push_back(Do({"XPENDING", "s", g}));
      out.push_back(Do({"XPENDING", "s", g, "-", "+", "100"}));
    }
    test::Reply groups = Parse({"XINFO", "GROUPS", "s"});
    for (auto& g : groups.elems) {
      g.elems[3].integer = 0;  // "consumers": creations by history reads are not propagated
      out.push_back(test::Show(g));
    }
    for (const char* g : {"g", "h"}) {
      for (auto& cons : Parse({"XINFO", "CONSUMERS", "s", g}).elems) {
        // Index 3 is the value after "pending", so gina and other consumers without entries are
        // not compared.
        if (cons.elems[3].integer == 0) continue;  // only consumers with pending entries
        cons.elems[5].integer = 0;                 // idle time
        out.push_back(g + std::string(": ") + test::Show(cons));
      }
    }
    return out;
  };
  const std::vector<std::string> master = state();
  // The run leaves pending entries in both groups, with several owners.
  ASSERT_GE(master.size(), 8u);
  EXPECT_EQ(master[0].substr(0, 2), "[4");
  EXPECT_EQ(master[2].substr(0, 2), "[4");

  // From here the same client works on database 1, and state() reads that one.
  Do({"SELECT", "1"});
  fill();
  for (const auto& v : vectors) {
    ASSERT_EQ(v.dbid, 0);
    if (v.argv[0] == "XREADGROUP") ADD_FAILURE() << "reads must not be propagated";
    std::string r = Do(v.argv);
    // Show marks an error with ERR<, so any vector that the second database refuses is reported
    // with its command.
    EXPECT_EQ(r.find("ERR<"), std::string::npos) << Join(v.argv) << " -> " << r;
  }
  const std::vector<std::string> replica = state();
  // ASSERT, because the loop indexes both vectors by the length of the first.
  ASSERT_EQ(master.size(), replica.size());
  for (size_t i = 0; i < master.size(); i++) EXPECT_EQ(master[i], replica[i]) << i;
}

// Checks the XINFO forms before and after the stream is emptied.
TEST_F(StreamCommands, Info) {
  Do({"XADD", "s", "1-0", "a", "1"});
  Do({"XADD", "s", "2-0", "b", "2"});
  // Both entries share one node, hence one radix tree key. After both are deleted, the last
  // generated ID stays 2-0 and the first and last entries are null. The key is looked up before
  // the subcommand is judged: FOO on a missing key says "no such key", while on s it is a syntax
  // error.
  Steps({
      {{"XINFO", "STREAM", "s"},
       "[\"length\", 2, \"radix-tree-keys\", 1, \"radix-tree-nodes\", 2, \"groups\", 0, \"last-generated-id\", "
       "\"2-0\", \"first-entry\", [\"1-0\", [\"a\", \"1\"]], \"last-entry\", [\"2-0\", [\"b\", \"2\"]]]"},
      {{"XINFO", "STREAM", "s", "FULL"}, "ERR<ERR syntax error>"},
      {{"XINFO", "STREAM", "missing"}, "ERR<ERR no such key>"},
      {{"XINFO", "FOO"}, "ERR<ERR syntax error, try 'XINFO HELP'>"},
      {{"XINFO", "FOO", "s"}, "ERR<ERR syntax error>"},
      {{"XINFO", "FOO", "missing"}, "ERR<ERR no such key>"},
      {{"XINFO", "GROUPS", "s"}, "[]"},
      {{"XINFO", "CONSUMERS", "s"}, "ERR<ERR syntax error>"},
      {{"XINFO", "CONSUMERS", "s", "nosuch"}, "ERR<NOGROUP No such consumer group 'nosuch' for key name 's'>"},
      {{"XINFO", "help", "whatever"},
       "[CONSUMERS <key> <groupname>  -- Show consumer groups of group <groupname>., GROUPS <key>                 "
       "-- Show the stream consumer groups., STREAM <key>                 -- Show information about the stream., "
       "HELP                         -- Print this help.]"},
      {{"XDEL", "s", "1-0", "2-0"}, "2"},
      {{"XINFO", "STREAM", "s"},
       "[\"length\", 0, \"radix-tree-keys\", 0, \"radix-tree-nodes\", 1, \"groups\", 0, \"last-generated-id\", "
       "\"2-0\", \"first-entry\", (nil), \"last-entry\", (nil)]"},
      {{"XGROUP", "CREATE", "s", "g", "0"}, "OK"},
      {{"XGROUP", "CREATECONSUMER", "s", "g", "c"}, "1"},
      {{"XINFO", "CONSUMERS", "s", "g"}, "[[\"name\", \"c\", \"pending\", 0, \"idle\", 0]]"},
  });
  c->resp = 3;
  std::string raw = Run({"XINFO", "STREAM", "s"});
  // The fourteen elements of the RESP2 array become a map of seven pairs.
  EXPECT_EQ(raw.substr(0, 4), "%7\r\n");
}

}  // namespace
}  // namespace velk::engine

namespace velk::engine {
namespace {

// A second client blocks; the first writes.
struct StreamBlocking : StreamCommands {
  Client* reader = nullptr;
  void SetUp() override {
    StreamCommands::SetUp();
    reader = NewTestClient();
  }
  // Returns an empty string when the command produced no reply, which is how a test sees that the
  // reader is waiting. Old output is cleared first so it cannot be mistaken for this reply.
  std::string ReaderRun(const std::vector<std::string>& args) {
    ClearOutput(reader);
    Feed(reader, testing::Encode(args));
    return TakeReader();
  }
  // Takes whatever has reached the reader since the last call. The empty check comes first because
  // there would be no reply to parse.
  std::string TakeReader() {
    std::string raw = Output(reader);
    ClearOutput(reader);
    if (raw.empty()) return "";
    return test::Show(test::ReadReply(raw, [] { return false; }));
  }
};

TEST_F(StreamBlocking, ServedByTheNextAdd) {
  Do({"XADD", "s", "1", "f", "old"});
  // "$" stands for the last ID at the time of the call, 1-0, so the old entry is not returned and
  // the client waits for a later one.
  EXPECT_EQ(ReaderRun({"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}), "");
  EXPECT_TRUE(reader->HasFlags(define::CLIENT_BLOCKED));
  EXPECT_EQ(e->blocked_clients_by_type[define::BLOCKED_STREAM], 1);
  // A write to another key must not wake the reader.
  Do({"XADD", "other", "1", "f", "v"});
  EXPECT_EQ(TakeReader(), "");
  Do({"XADD", "s", "2", "f", "new"});
  EXPECT_EQ(TakeReader(), "[[\"s\", [[\"2-0\", [\"f\", \"new\"]]]]]");
  EXPECT_FALSE(reader->HasFlags(define::CLIENT_BLOCKED));
  // The per-type counter has to go back down when the client is served, or it would drift from the
  // real number of blocked clients.
  EXPECT_EQ(e->blocked_clients_by_type[define::BLOCKED_STREAM], 0);
}

TEST_F(StreamBlocking, ServedGroupReadIsPropagatedAsClaims) {
  Do({"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"});
  EXPECT_EQ(ReaderRun({"XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "COUNT", "5", "STREAMS", "s", ">"}), "");
  // Drops the group creation. The consumer's own creation is still to come: it is propagated when
  // the read is served, as f[1] below shows.
  TakeFed();
  Do({"XADD", "s", "7-1", "f", "v"});
  EXPECT_EQ(TakeReader(), "[[\"s\", [[\"7-1\", [\"f\", \"v\"]]]]]");
  auto f = TakeFed();
  ASSERT_EQ(f.size(), 3u);
  // The order matters: the XADD must come before the claim, because a replica cannot claim an
  // entry that its stream does not yet hold.
  EXPECT_EQ(f[0], "XADD s 7-1 f v");
  EXPECT_EQ(f[1], "XGROUP CREATECONSUMER s g c");
  const std::string head = "XCLAIM s g c 0 7-1 TIME ";
  EXPECT_EQ(f[2].substr(0, head.size()), head);
  EXPECT_EQ(f[2].substr(f[2].find(" RETRYCOUNT")), " RETRYCOUNT 1 FORCE JUSTID LASTID 7-1");
  // Being served while blocked counts as a normal delivery, so the entry is pending for c.
  EXPECT_EQ(Do({"XPENDING", "s", "g"}), "[1, \"7-1\", \"7-1\", [[\"c\", \"1\"]]]");
}

// Destroying the group does not wake the reader by itself. It stays blocked until the next write
// to the stream, and only then learns that the group is gone.
TEST_F(StreamBlocking, DestroyedGroupAnswersNogroupOnTheNextWrite) {
  Do({"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"});
  EXPECT_EQ(ReaderRun({"XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", "s", ">"}), "");
  Do({"XGROUP", "DESTROY", "s", "g"});
  EXPECT_EQ(TakeReader(), "");
  EXPECT_TRUE(reader->HasFlags(define::CLIENT_BLOCKED));
  Do({"XADD", "s", "1", "f", "v"});
  EXPECT_EQ(TakeReader(), "ERR<NOGROUP the consumer group this client was blocked on no longer exists>");
  EXPECT_FALSE(reader->HasFlags(define::CLIENT_BLOCKED));
}

TEST_F(StreamBlocking, Resp3ServedReplyIsAMapOfOne) {
  // Only the reader speaks RESP3. The map in its reply shows that the format follows the client
  // being served, not the one whose XADD triggered it.
  reader->resp = 3;
  EXPECT_EQ(ReaderRun({"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}), "");
  Do({"XADD", "s", "1", "f", "v"});
  EXPECT_EQ(Output(reader), "%1\r\n$1\r\ns\r\n*1\r\n*2\r\n$3\r\n1-0\r\n*2\r\n$1\r\nf\r\n$1\r\nv\r\n");
}

}  // namespace
}  // namespace velk::engine
