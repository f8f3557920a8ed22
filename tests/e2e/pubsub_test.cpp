// Publish/subscribe and keyspace notifications against the real server.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/keyspace_fixture.h"
#include "support/resp.h"

namespace velk::test {
namespace {

// Exercises publish/subscribe and key-change notifications by comparing rendered replies as text.
// Subscriber connections opened with Connect() receive the messages, while commands sent
// separately publish, change keys or query state. Replies and pushed messages arrive on a
// subscriber in one stream, so the tests must consume them in exact order; one left unread would
// be taken for the answer to the next command. The second fixture supplies an environment setting
// for the notification tests.
struct PubSub : SharedServerTest<PubSub> {};

// The reply's type byte followed by its rendering.
std::string Typed(const Reply& r) { return std::string(1, r.type) + Show(r); }

// Runs one script under both protocols. The rendered text is the same, so the type byte that Typed
// prepends is what tells an array from a push.
TEST_F(PubSub, MessageShapesByProtocol) {
  struct Case {
    int resp;
    char agg;  // aggregate type of confirmations and messages
  };
  for (Case t : {Case{2, '*'}, Case{3, '>'}}) {
    auto sub = Connect();
    if (t.resp == 3) {
      ASSERT_TRUE(sub->Cmd({"HELLO", "3"}).ok());
    }
    std::string a(1, t.agg);
    // One command naming two channels yields two confirmations: Cmd returns the first and Read
    // takes the second. The duplicate leaves the count at 1.
    EXPECT_EQ(Typed(sub->Cmd({"SUBSCRIBE", "news", "news"})), a + "[\"subscribe\", \"news\", 1]");
    EXPECT_EQ(Typed(sub->Read()), a + "[\"subscribe\", \"news\", 1]");
    EXPECT_EQ(Typed(sub->Cmd({"PSUBSCRIBE", "n*"})), a + "[\"psubscribe\", \"n*\", 2]");
    // The one connection counts twice, through its channel and its pattern, and so gets two
    // messages.
    EXPECT_EQ(Do({"PUBLISH", "news", "hello"}), "2");
    EXPECT_EQ(Typed(sub->Read()), a + "[\"message\", \"news\", \"hello\"]");
    EXPECT_EQ(Typed(sub->Read()), a + "[\"pmessage\", \"n*\", \"news\", \"hello\"]");
    EXPECT_EQ(Do({"PUBLISH", "nothing-here", "x"}), "1");
    EXPECT_EQ(Typed(sub->Read()), a + "[\"pmessage\", \"n*\", \"nothing-here\", \"x\"]");
    // Leaving a channel never joined is still confirmed, with the count unchanged: one channel
    // plus one pattern.
    EXPECT_EQ(Typed(sub->Cmd({"UNSUBSCRIBE", "never"})), a + "[\"unsubscribe\", \"never\", 2]");
    EXPECT_EQ(Typed(sub->Cmd({"UNSUBSCRIBE"})), a + "[\"unsubscribe\", \"news\", 1]");
    // Still in subscribe mode through the pattern.
    EXPECT_EQ(sub->Cmd({"GET", "x"}).type, '-');
    EXPECT_EQ(Typed(sub->Cmd({"UNSUBSCRIBE"})), a + "[\"unsubscribe\", (nil), 1]");
    EXPECT_EQ(Typed(sub->Cmd({"PUNSUBSCRIBE"})), a + "[\"punsubscribe\", \"n*\", 0]");
    EXPECT_EQ(Typed(sub->Cmd({"PUNSUBSCRIBE"})), a + "[\"punsubscribe\", (nil), 0]");
    // Out of subscribe mode: ordinary commands again.
    EXPECT_EQ(Show(sub->Cmd({"GET", "never-set"})), "(nil)");
  }
}

TEST_F(PubSub, PubsubIntrospection) {
  auto s1 = Connect();
  auto s2 = Connect();
  ASSERT_TRUE(s1->Cmd({"SUBSCRIBE", "chan:a", "chan:b"}).ok());
  ASSERT_TRUE(s1->Read().ok());
  ASSERT_TRUE(s2->Cmd({"SUBSCRIBE", "chan:a"}).ok());
  ASSERT_TRUE(s1->Cmd({"PSUBSCRIBE", "p*"}).ok());
  ASSERT_TRUE(s2->Cmd({"PSUBSCRIBE", "p*", "chan:*"}).ok());
  ASSERT_TRUE(s2->Read().ok());
  // NUMPAT counts subscriptions, not distinct patterns: p* on both connections plus chan:* makes
  // 3. NUMSUB leaves patterns out, so chan:* does not raise chan:a above 2.
  RunSteps(c, {
                  {{"PUBSUB", "NUMSUB", "chan:a", "chan:b", "chan:none"},
                   "[\"chan:a\", 2, \"chan:b\", 1, \"chan:none\", 0]"},
                  {{"PUBSUB", "NUMSUB"}, "[]"},
                  {{"PUBSUB", "NUMPAT"}, "3"},
                  {{"PUBSUB", "CHANNELS", "chan:b"}, "[\"chan:b\"]"},
                  {{"PUBSUB", "NUMPAT", "x"},
                   "ERR<ERR Unknown subcommand or wrong number of arguments for 'NUMPAT'. Try PUBSUB HELP.>"},
                  {{"PUBSUB", "bogus"},
                   "ERR<ERR Unknown subcommand or wrong number of arguments for 'bogus'. Try PUBSUB HELP.>"},
              });
  Reply help = Cmd({"PUBSUB", "HELP"});
  // Must be fatal, because the next line indexes into the elements.
  ASSERT_EQ(help.elems.size(), 10u) << Show(help);
  EXPECT_EQ(help.elems[1].str, "CHANNELS [<pattern>]");
  // A channel whose last subscriber leaves is gone.
  ASSERT_TRUE(s1->Cmd({"UNSUBSCRIBE", "chan:b"}).ok());
  EXPECT_EQ(Do({"PUBSUB", "CHANNELS", "chan:b"}), "[]");
  // A closed connection drops its subscriptions.
  s2.reset();
  // The server may notice the close a little later, so poll for a bounded number of rounds.
  // Dropping the two patterns of s2 takes the count from 3 to 1.
  for (int i = 0; i < 50 && Do({"PUBSUB", "NUMPAT"}) != "1"; i++) Do({"PING"});
  EXPECT_EQ(Do({"PUBSUB", "NUMPAT"}), "1");
  EXPECT_EQ(Do({"PUBSUB", "NUMSUB", "chan:a"}), "[\"chan:a\", 1]");
}

struct Notify : SharedServerTest<Notify> {
  static std::vector<std::pair<std::string, std::string>> Env() {
    return {{"EVENT_NOTIFY_KEY_SPACE", "KEA"}};
  }
};

TEST_F(Notify, EventsOfCommands) {
  auto sub = Connect();
  ASSERT_TRUE(sub->Cmd({"PSUBSCRIBE", "__keyevent@*"}).ok());
  // Limited to keys starting with k, so a key such as marker produces only a keyevent message.
  ASSERT_TRUE(sub->Cmd({"PSUBSCRIBE", "__keyspace@0__:k*"}).ok());
  struct Case {
    std::vector<std::string> cmd;
    std::vector<std::string> events;  // keyevent channel suffix / key, in order
  };
  // Rows run in order and build on earlier keys: COPY reports del k1 because the first row created
  // k1. PXAT 1 lies in the past, so the following GET finds k6 expired.
  const Case cases[] = {
      {{"SET", "k1", "v", "EX", "100"}, {"set k1", "expire k1"}},
      {{"APPEND", "k1", "x"}, {"append k1"}},
      {{"SETRANGE", "k1", "0", "y"}, {"setrange k1"}},
      {{"INCR", "k2"}, {"incrby k2"}},
      {{"INCRBYFLOAT", "k2", "1.5"}, {"incrbyfloat k2"}},
      {{"RENAME", "k2", "k3"}, {"rename_from k2", "rename_to k3"}},
      {{"COPY", "k3", "k1", "REPLACE"}, {"del k1", "copy_to k1"}},
      {{"EXPIRE", "k3", "100"}, {"expire k3"}},
      {{"GETEX", "k3", "PERSIST"}, {"persist k3"}},
      {{"EXPIRE", "k3", "0"}, {"del k3"}},
      {{"MSET", "k4", "a", "k5", "b"}, {"set k4", "set k5"}},
      {{"GETDEL", "k4"}, {"del k4"}},
      {{"SET", "k6", "v", "PXAT", "1"}, {"set k6", "expire k6"}},
      {{"GET", "k6"}, {"expired k6"}},
      {{"DEL", "k5", "k1"}, {"del k5", "del k1"}},
  };
  for (const auto& t : cases) {
    c.Cmd(t.cmd);
    for (const auto& ev : t.events) {
      // Split at the first space: "rename_from k2" gives name rename_from and key k2.
      std::string name = ev.substr(0, ev.find(' '));
      std::string key = ev.substr(ev.find(' ') + 1);
      // Keyspace first, then keyevent, for each event.
      EXPECT_EQ(Show(sub->Read()),
                "[\"pmessage\", \"__keyspace@0__:k*\", \"__keyspace@0__:" + key + "\", \"" + name + "\"]")
          << Joined(t.cmd);
      EXPECT_EQ(Show(sub->Read()),
                "[\"pmessage\", \"__keyevent@*\", \"__keyevent@0__:" + name + "\", \"" + key + "\"]")
          << Joined(t.cmd);
    }
  }
  // Commands that change nothing publish nothing: the next event is the marker.
  c.Cmd({"SETNX", "k-absent-not", "x"});
  c.Cmd({"DEL", "k-absent-not"});
  c.Cmd({"SET", "k7", "v", "NX"});
  // This repeat fails because k7 exists, PERSIST finds no expiry to remove, and GET only reads.
  c.Cmd({"SET", "k7", "v", "NX"});
  c.Cmd({"PERSIST", "k7"});
  c.Cmd({"GET", "k7"});
  c.Cmd({"SET", "marker", "v"});
  std::vector<std::string> got;
  // Three changes with two messages each, plus one for marker, make 7. Any stray event would push
  // marker out of the last slot.
  for (int i = 0; i < 7; i++) got.push_back(Show(sub->Read()));
  EXPECT_EQ(got[0], "[\"pmessage\", \"__keyspace@0__:k*\", \"__keyspace@0__:k-absent-not\", \"set\"]");
  EXPECT_EQ(got[4], "[\"pmessage\", \"__keyspace@0__:k*\", \"__keyspace@0__:k7\", \"set\"]");
  EXPECT_EQ(got[6], "[\"pmessage\", \"__keyevent@*\", \"__keyevent@0__:set\", \"marker\"]");
}

TEST_F(Notify, OtherDatabaseNumber) {
  auto sub = Connect();
  ASSERT_TRUE(sub->Cmd({"SUBSCRIBE", "__keyevent@7__:set"}).ok());
  // The subscriber stays in its own database; the channel name alone selects database 7.
  RunSteps(c, {{{"SELECT", "7"}, "OK"}, {{"SET", "seven", "v"}, "OK"}, {{"SELECT", "0"}, "OK"}});
  EXPECT_EQ(Show(sub->Read()), "[\"message\", \"__keyevent@7__:set\", \"seven\"]");
}

}  // namespace
}  // namespace velk::test
