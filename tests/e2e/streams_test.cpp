// Stream commands over the wire: a session of entry and group commands,
// keyspace events, RESP3 shapes, and a larger stream checked against a model.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "types_e2e.h"

namespace velk::test {
namespace {

using StreamsE2E = TypesE2E;

// One stream goes through its whole life, each step relying on the ones before. An ID without a
// sequence becomes 2-0 in XADD, while as both ends of XRANGE the bare 1 covers 1-1 and 1-2. The
// group reads two entries and acknowledges one, so 1-2 stays pending. XCLAIM with a minimum idle
// time of 0 can move it at once and adds w2, hence two consumers with one pending entry. XREAD
// starts after the given ID, so 1-2 yields just 2-0.
TEST_F(StreamsE2E, EntryAndGroupSession) {
  auto c = Connect();
  RunSteps(*c, {
      {{"XADD", "st", "1-1", "name", "ada", "age", "36"}, "\"1-1\""},
      {{"XADD", "st", "1-2", "name", "bob", "age", "7"}, "\"1-2\""},
      {{"XADD", "st", "2", "other", "x"}, "\"2-0\""},
      {{"XLEN", "st"}, "3"},
      {{"XRANGE", "st", "1", "1"},
       "[[\"1-1\", [\"name\", \"ada\", \"age\", \"36\"]], [\"1-2\", [\"name\", \"bob\", \"age\", \"7\"]]]"},
      {{"XREVRANGE", "st", "+", "-", "COUNT", "2"},
       "[[\"2-0\", [\"other\", \"x\"]], [\"1-2\", [\"name\", \"bob\", \"age\", \"7\"]]]"},
      {{"XGROUP", "CREATE", "st", "grp", "0"}, "OK"},
      {{"XREADGROUP", "GROUP", "grp", "w1", "COUNT", "2", "STREAMS", "st", ">"},
       "[[\"st\", [[\"1-1\", [\"name\", \"ada\", \"age\", \"36\"]], [\"1-2\", [\"name\", \"bob\", \"age\", \"7\"]]]]]"},
      {{"XACK", "st", "grp", "1-1"}, "1"},
      {{"XPENDING", "st", "grp"}, "[1, \"1-2\", \"1-2\", [[\"w1\", \"1\"]]]"},
      {{"XCLAIM", "st", "grp", "w2", "0", "1-2", "JUSTID"}, "[\"1-2\"]"},
      {{"XINFO", "GROUPS", "st"},
       "[[\"name\", \"grp\", \"consumers\", 2, \"pending\", 1, \"last-delivered-id\", \"1-2\"]]"},
      {{"XREAD", "STREAMS", "st", "1-2"}, "[[\"st\", [[\"2-0\", [\"other\", \"x\"]]]]]"},
      {{"XTRIM", "st", "MAXLEN", "1"}, "2"},
      {{"XRANGE", "st", "-", "+"}, "[[\"2-0\", [\"other\", \"x\"]]]"},
      {{"TYPE", "st"}, "stream"},
      {{"DEL", "st"}, "1"},
  });
}

TEST_F(StreamsE2E, KeyspaceEvents) {
  EventWatcher w;
  // Started before the first XADD so that its event is not missed.
  ASSERT_TRUE(w.Start(srv->port));
  auto c = Connect();
  RunSteps(*c, {
      {{"XADD", "ev", "1", "f", "v"}, "\"1-0\""},
      {{"XADD", "ev", "MAXLEN", "0", "2", "f", "v"}, "\"2-0\""},
      {{"XADD", "ev", "3", "f", "v"}, "\"3-0\""},
      {{"XDEL", "ev", "9"}, "0"},
      {{"XDEL", "ev", "3"}, "1"},
      {{"XADD", "ev", "4", "f", "v"}, "\"4-0\""},
      {{"XTRIM", "ev", "MAXLEN", "5"}, "0"},
      {{"XTRIM", "ev", "MAXLEN", "0"}, "1"},
      {{"XSETID", "ev", "10"}, "OK"},
      {{"XGROUP", "CREATE", "ev", "g", "$"}, "OK"},
      {{"XGROUP", "SETID", "ev", "g", "0"}, "OK"},
      {{"XGROUP", "CREATECONSUMER", "ev", "g", "c"}, "1"},
      {{"XGROUP", "CREATECONSUMER", "ev", "g", "c"}, "0"},
      {{"XGROUP", "DELCONSUMER", "ev", "g", "nobody"}, "0"},
      {{"XGROUP", "DESTROY", "ev", "g"}, "1"},
  });
  // Fifteen commands give 13 events. XADD with MAXLEN 0 adds a second one, xtrim, because it
  // removes entries. Three commands that change nothing stay silent: XDEL of an absent ID, XTRIM
  // with nothing to cut and the repeated CREATECONSUMER. DELCONSUMER reports an event even though
  // it replies 0 for an unknown consumer.
  EXPECT_EQ(w.Take(13), (std::vector<std::string>{
                            "xadd ev", "xadd ev", "xtrim ev", "xadd ev", "xdel ev", "xadd ev", "xtrim ev",
                            "xsetid ev", "xgroup-create ev", "xgroup-setid ev", "xgroup-createconsumer ev",
                            "xgroup-delconsumer ev", "xgroup-destroy ev"}));
}

TEST_F(StreamsE2E, Resp3Shapes) {
  auto c = Connect();
  // The protocol is switched for this connection, and the replies below are checked by their type
  // byte as well as their content.
  ASSERT_TRUE(c->Cmd({"HELLO", "3"}).ok());
  ASSERT_EQ(Show(c->Cmd({"XADD", "r3", "1", "f", "v"})), "\"1-0\"");
  Reply r = c->Cmd({"XREAD", "STREAMS", "r3", "0"});
  // Under RESP3 the streams come as a map from key to entries, so the rendering is one level
  // flatter than the nested pairs seen in the session test.
  EXPECT_EQ(r.type, '%');
  EXPECT_EQ(Show(r), "[\"r3\", [[\"1-0\", [\"f\", \"v\"]]]]");
  r = c->Cmd({"XINFO", "STREAM", "r3"});
  EXPECT_EQ(r.type, '%');
  // Keys and values are counted separately in elems, so 14 elements are 7 pairs.
  EXPECT_EQ(r.elems.size(), 14u);
  // The dollar sign asks for entries newer than the last one. Without BLOCK there is nothing to
  // wait for, and the reply is the RESP3 null.
  r = c->Cmd({"XREAD", "STREAMS", "r3", "$"});
  EXPECT_EQ(r.type, '_');
  c->Cmd({"DEL", "r3"});
}

TEST_F(StreamsE2E, LargeStreamAgainstModel) {
  auto c = Connect();
  // 5000 entries with varying field sets, sent pipelined.
  std::string batch;
  std::vector<std::string> model;
  for (int i = 1; i <= 5000; i++) {
    // The sequence part cycles through 0, 1 and 2, so entry 5 is 5-2. The IDs still rise strictly
    // because the first part grows each time.
    std::vector<std::string> args = {"XADD", "big", std::to_string(i) + "-" + std::to_string(i % 3), "k",
                                     std::to_string(i)};
    // Every seventh entry gets a second field of 0 to 49 bytes; the value is empty at entry 350,
    // for instance.
    if (i % 7 == 0) args.insert(args.end(), {"extra", std::string(size_t(i % 50), 'e')});
    batch += EncodeCommand(args);
    model.push_back(std::to_string(i) + "-" + std::to_string(i % 3));
  }
  ASSERT_TRUE(c->SendRaw(batch));
  // All the replies must be read before the next command, or that command would receive a leftover
  // XADD reply.
  for (int i = 0; i < 5000; i++) ASSERT_FALSE(c->Read().isError());
  EXPECT_EQ(Show(c->Cmd({"XLEN", "big"})), "5000");
  Reply all = c->Cmd({"XRANGE", "big", "-", "+"});
  ASSERT_EQ(all.elems.size(), 5000u);
  for (size_t i = 0; i < model.size(); i++) ASSERT_EQ(all.elems[i].elems[0].str, model[i]) << i;
  Reply rev = c->Cmd({"XREVRANGE", "big", "+", "-", "COUNT", "3"});
  ASSERT_EQ(rev.elems.size(), 3u);
  EXPECT_EQ(rev.elems[0].elems[0].str, model.back());
  // Every tenth entry deleted, then a window read across nodes.
  std::vector<std::string> del = {"XDEL", "big"};
  // Indexes 0, 10, 20 and so on are entries 1, 11, 21 up to 4991, which makes 500 deletions.
  for (size_t i = 0; i < model.size(); i += 10) del.push_back(model[i]);
  EXPECT_EQ(Show(c->Cmd(del)), "500");
  Reply win = c->Cmd({"XRANGE", "big", "1000", "2000"});
  // Entries 1000 to 2000 are 1001 in number, since a bare 2000 as the end includes 2000-2. Of
  // these, 1001, 1011 up to 1991 were deleted, which is 100.
  EXPECT_EQ(win.elems.size(), 1001u - 100u);
  // Approximate trimming keeps whole nodes: at least the asked length.
  Reply trimmed = c->Cmd({"XTRIM", "big", "MAXLEN", "~", "1000"});
  Reply len = c->Cmd({"XLEN", "big"});
  // How much the approximate trim removes is left open, but the removed and remaining entries must
  // add up to the 4500 that were left.
  EXPECT_EQ(trimmed.integer + len.integer, 4500);
  EXPECT_GE(len.integer, 1000);
  EXPECT_EQ(Show(c->Cmd({"XTRIM", "big", "MAXLEN", "1000"})), std::to_string(len.integer - 1000));
  Reply first = c->Cmd({"XRANGE", "big", "-", "+", "COUNT", "1"});
  ASSERT_EQ(first.elems.size(), 1u);
  // Reading from the first surviving ID to the end must return as many entries as the exact trim
  // kept, so the stored length and the real content agree.
  Reply tail = c->Cmd({"XRANGE", "big", first.elems[0].elems[0].str, "+"});
  EXPECT_EQ(tail.elems.size(), 1000u);
  c->Cmd({"DEL", "big"});
}

TEST_F(StreamsE2E, BlockedReadersServedOncePerAddInWaitingOrder) {
  auto ctl = Connect();
  auto a = Connect(), b = Connect();
  ASSERT_EQ(Show(ctl->Cmd({"XGROUP", "CREATE", "bs", "g", "$", "MKSTREAM"})), "OK");
  a->Send({"XREADGROUP", "GROUP", "g", "ca", "BLOCK", "0", "STREAMS", "bs", ">"});
  // The first reader must be seen as blocked before the second sends its command; this fixes the
  // waiting order that the rest relies on.
  ASSERT_TRUE(WaitBlocked(*ctl, 1));
  b->Send({"XREADGROUP", "GROUP", "g", "cb", "BLOCK", "0", "STREAMS", "bs", ">"});
  ASSERT_TRUE(WaitBlocked(*ctl, 2));
  // One entry for the group: the first waiter takes it, the second waits on.
  EXPECT_EQ(Show(ctl->Cmd({"XADD", "bs", "1", "f", "one"})), "\"1-0\"");
  EXPECT_EQ(Show(a->Read()), "[[\"bs\", [[\"1-0\", [\"f\", \"one\"]]]]]");
  ASSERT_TRUE(WaitBlocked(*ctl, 1));
  EXPECT_EQ(Show(ctl->Cmd({"XADD", "bs", "2", "f", "two"})), "\"2-0\"");
  EXPECT_EQ(Show(b->Read()), "[[\"bs\", [[\"2-0\", [\"f\", \"two\"]]]]]");
  // Each consumer has exactly one pending entry, so neither entry was delivered twice within the
  // group.
  EXPECT_EQ(Show(ctl->Cmd({"XPENDING", "bs", "g"})), "[2, \"1-0\", \"2-0\", [[\"ca\", \"1\"], [\"cb\", \"1\"]]]");

  // Plain readers after "$": each is served with the same new entry.
  a->Send({"XREAD", "BLOCK", "0", "STREAMS", "bs", "$"});
  // This reader waits on two keys, one of which never gets an entry. Its reply must list just the
  // stream that received one.
  b->Send({"XREAD", "BLOCK", "0", "COUNT", "1", "STREAMS", "nothing", "bs", "$", "$"});
  ASSERT_TRUE(WaitBlocked(*ctl, 2));
  EXPECT_EQ(Show(ctl->Cmd({"XADD", "bs", "3", "f", "three"})), "\"3-0\"");
  EXPECT_EQ(Show(a->Read()), "[[\"bs\", [[\"3-0\", [\"f\", \"three\"]]]]]");
  EXPECT_EQ(Show(b->Read()), "[[\"bs\", [[\"3-0\", [\"f\", \"three\"]]]]]");
  EXPECT_EQ(BlockedCount(*ctl), 0);
  ctl->Cmd({"DEL", "bs"});
}

TEST_F(StreamsE2E, BlockedReaderTimesOut) {
  auto c = Connect();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Show(c->Cmd({"XREAD", "BLOCK", "100", "STREAMS", "bt", "$"})), "(nil)");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The lower bound leaves 10 ms for timer rounding and the upper one is wide enough for a slow
  // machine.
  EXPECT_GE(ms, 90);
  EXPECT_LT(ms, 3000);
  // History reads never block.
  ASSERT_EQ(Show(c->Cmd({"XGROUP", "CREATE", "bt", "g", "$", "MKSTREAM"})), "OK");
  // An ID other than the greater-than sign reads the consumer's own pending entries, here none.
  // BLOCK 0 has no time limit, so if it applied the test would hang instead of getting the empty
  // list.
  EXPECT_EQ(Show(c->Cmd({"XREADGROUP", "BLOCK", "0", "GROUP", "g", "c", "STREAMS", "bt", "0"})), "[[\"bt\", []]]");
  c->Cmd({"DEL", "bt"});
}

}  // namespace
}  // namespace velk::test
