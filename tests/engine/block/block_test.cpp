// Blocking commands in-process: what a pop served at once or after waiting
// propagates, the answers inside a transaction, and the registry's state
// after serving, time-outs and disconnection.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/block/block.h"
#include "engine/keyspace/db.h"
#include "engine/set_request.h"
#include "engine/types/types_fixture.h"
#include "support/failed_alloc.h"
#include "support/resp.h"

namespace velk::engine::testing {
namespace {

std::vector<std::string>* gProp;

struct BlockTest : ReqPathTest {
  std::vector<std::string> prop;
  Client* ctl = nullptr;
  Client* w = nullptr;

  void SetUp() override {
    ReqPathTest::SetUp();
    gProp = &prop;
    upcalls_detail::table.ReplicationFeedSlaves = [](Engine&, int dbid, Argv a) {
      std::string line = std::to_string(dbid);
      for (auto x : a) line += " " + std::string(x);
      gProp->push_back(line);
    };
    ctl = NewTestClient();
    w = NewTestClient();
  }
  void TearDown() override {
    gProp = nullptr;
    ReqPathTest::TearDown();
  }

  std::string Run(Client* c, const std::vector<std::string>& args) {
    ClearOutput(c);
    Feed(c, Encode(args));
    std::string out = Output(c);
    ClearOutput(c);
    return out;
  }

  // Runs the handler as EXEC would, with the client's transaction flag set.
  std::string RunInMulti(Client* c, const std::vector<std::string>& args, CLIENT_FLAG extra = 0) {
    ClearOutput(c);
    EXPECT_TRUE(SetRequest(c, args)) << args[0];
    c->AddFlags(CLIENT_MULTI | extra);
    Call(c, define::CMD_CALL_FULL);
    c->RemoveFlags(CLIENT_MULTI | extra);
    std::string out = Output(c);
    ClearOutput(c);
    return out;
  }
};

TEST_F(BlockTest, PropagationForms) {
  struct Case {
    std::vector<std::vector<std::string>> setup;
    std::vector<std::string> waiter;
    std::vector<std::string> push;  // empty: served at once
    std::string reply;
    std::vector<std::string> prop;
  } cases[] = {
      {{{"RPUSH", "k", "a", "b"}}, {"BLPOP", "x", "k", "0"}, {}, "*2\r\n$1\r\nk\r\n$1\r\na\r\n", {"0 LPOP k"}},
      {{}, {"BRPOP", "k", "0"}, {"RPUSH", "k", "a", "b"}, "*2\r\n$1\r\nk\r\n$1\r\nb\r\n",
       {"0 RPUSH k a b", "0 RPOP k"}},
      {{{"RPUSH", "s", "a"}}, {"BRPOPLPUSH", "s", "d", "0"}, {}, "$1\r\na\r\n", {"0 RPOPLPUSH s d"}},
      {{}, {"BRPOPLPUSH", "s", "d", "0"}, {"LPUSH", "s", "a"}, "$1\r\na\r\n", {"0 LPUSH s a", "0 RPOPLPUSH s d"}},
      {{{"RPUSH", "s", "a"}}, {"BLMOVE", "s", "d", "LEFT", "RIGHT", "0"}, {}, "$1\r\na\r\n",
       {"0 LMOVE s d LEFT RIGHT"}},
      {{}, {"BLMOVE", "s", "d", "RIGHT", "LEFT", "0"}, {"LPUSH", "s", "a"}, "$1\r\na\r\n",
       {"0 LPUSH s a", "0 LMOVE s d right left"}},
      {{{"ZADD", "z", "1", "a"}}, {"BZPOPMIN", "z", "0"}, {}, "*3\r\n$1\r\nz\r\n$1\r\na\r\n$1\r\n1\r\n",
       {"0 ZPOPMIN z"}},
      {{}, {"BZPOPMAX", "z", "0"}, {"ZADD", "z", "1", "a", "2", "b"}, "*3\r\n$1\r\nz\r\n$1\r\nb\r\n$1\r\n2\r\n",
       {"0 ZADD z 1 a 2 b", "0 ZPOPMAX z"}},
  };
  for (const auto& t : cases) {
    Run(ctl, {"DEL", "k", "s", "d", "z"});
    for (const auto& s : t.setup) Run(ctl, s);
    prop.clear();
    std::string got = Run(w, t.waiter);
    if (!t.push.empty()) {
      EXPECT_EQ(got, "") << t.waiter[0];
      EXPECT_TRUE(w->HasFlags(CLIENT_BLOCKED)) << t.waiter[0];
      Run(ctl, t.push);
      got = Output(w);
      ClearOutput(w);
    }
    EXPECT_EQ(got, t.reply) << t.waiter[0];
    EXPECT_EQ(prop, t.prop) << t.waiter[0];
    EXPECT_FALSE(w->HasFlags(CLIENT_BLOCKED));
    ProcessUnblockedClients(*e);
  }
}

TEST_F(BlockTest, TransactionAnswersNeverBlock) {
  struct Case {
    std::vector<std::string> args;
    std::string resp2, resp3;
  } cases[] = {
      {{"BLPOP", "m1", "m2", "0"}, "*0\r\n", "*0\r\n"},
      {{"BRPOP", "m1", "0"}, "*0\r\n", "*0\r\n"},
      {{"BRPOPLPUSH", "m1", "d", "0"}, "$-1\r\n", "_\r\n"},
      {{"BLMOVE", "m1", "d", "LEFT", "LEFT", "0"}, "$-1\r\n", "_\r\n"},
      {{"BZPOPMIN", "m1", "0"}, "*-1\r\n", "_\r\n"},
      {{"BZPOPMAX", "m1", "m2", "0"}, "*-1\r\n", "_\r\n"},
      {{"WAIT", "1", "0"}, ":0\r\n", ":0\r\n"},
  };
  for (int resp : {2, 3}) {
    w->resp = resp;
    for (const auto& t : cases) {
      EXPECT_EQ(RunInMulti(w, t.args), resp == 2 ? t.resp2 : t.resp3) << t.args[0] << " resp" << resp;
      EXPECT_FALSE(w->HasFlags(CLIENT_BLOCKED)) << t.args[0];
    }
  }
  EXPECT_EQ(BlockedClientsOnKey(w->db, "m1"), 0u);
  EXPECT_EQ(e->blocked_clients, 0);
}

TEST_F(BlockTest, RegistryEmptiesOnEveryExit) {
  // Served: the waiter leaves every key it waited on.
  Run(w, {"BLPOP", "a", "b", "b", "0"});
  EXPECT_EQ(BlockedClientsOnKey(w->db, "a"), 1u);
  EXPECT_EQ(BlockedClientsOnKey(w->db, "b"), 1u);
  EXPECT_EQ(e->blocked_clients, 1);
  EXPECT_EQ(e->blocked_clients_by_type[BLOCKED_LIST], 1);
  Run(ctl, {"RPUSH", "b", "x"});
  EXPECT_EQ(BlockedClientsOnKey(w->db, "a"), 0u);
  EXPECT_EQ(BlockedClientsOnKey(w->db, "b"), 0u);
  EXPECT_EQ(e->blocked_clients, 0);
  ProcessUnblockedClients(*e);

  // Timed out.
  Run(w, {"BZPOPMIN", "a", "100"});
  ASSERT_TRUE(w->HasFlags(CLIENT_BLOCKED));
  ClientsCronHandleTimeout(w, w->bpop->timeout + 1);
  EXPECT_EQ(Output(w), "*-1\r\n");
  ClearOutput(w);
  EXPECT_EQ(BlockedClientsOnKey(w->db, "a"), 0u);
  EXPECT_EQ(e->blocked_clients_by_type[BLOCKED_ZSET], 0);
  ProcessUnblockedClients(*e);

  // Disconnected: a later push finds nobody and the element stays.
  Run(w, {"BLPOP", "a", "0"});
  DB* db = w->db;
  FreeClient(w);
  w = nullptr;
  EXPECT_EQ(BlockedClientsOnKey(db, "a"), 0u);
  EXPECT_EQ(e->blocked_clients, 0);
  Run(ctl, {"RPUSH", "a", "x"});
  EXPECT_EQ(Run(ctl, {"LLEN", "a"}), ":1\r\n");
}

TEST_F(BlockTest, ReadyKeyQueuedOncePerRound) {
  Run(w, {"BLPOP", "q", "0"});
  DB* db = ctl->db;
  signalKeyAsReady(db, "q");
  signalKeyAsReady(db, "q");
  signalKeyAsReady(db, "nobody-waits");
  EXPECT_EQ(e->ready_keys.size(), 1u);
  handleClientsBlockedOnKeys(*e);  // q holds nothing: the waiter keeps waiting
  EXPECT_TRUE(w->HasFlags(CLIENT_BLOCKED));
  EXPECT_TRUE(e->ready_keys.empty());
  EXPECT_EQ(db->ready_keys->Size(), 0u);
}

// A push that serves a blocked move meeting a failed allocation at any
// point: once the push is acknowledged its element is in exactly one of the
// two lists, the waiter has an answer or still waits, and later pushes
// serve the key again.
TEST_F(BlockTest, ServingAMoveIsWholeWhenMemoryRunsOut) {
  for (std::string cmd : {"BLMOVE", "BRPOPLPUSH", "BLPOP"}) {
    SCOPED_TRACE(cmd);
    // The push with `budget` allocations to spare; gives how many it made.
    auto attempt = [&](int budget) {
      Client* pusher = NewTestClient();
      Client* waiter = NewTestClient();
      Run(pusher, {"DEL", "s", "d"});
      Run(pusher, {"RPUSH", "d", std::string(300, 'd')});
      std::vector<std::string> wait = {cmd, "s"};
      if (cmd != "BLPOP") wait.push_back("d");
      if (cmd == "BLMOVE") wait.insert(wait.end(), {"RIGHT", "LEFT"});
      wait.push_back("0");
      Run(waiter, wait);
      EXPECT_TRUE(waiter->HasFlags(CLIENT_BLOCKED));
      const std::string bytes = Encode({"LPUSH", "s", "e"});
      int used = 0;
      velk::testing::CompletesWith(budget, [&] {
        Feed(pusher, bytes);
        used = budget - velk::testing::AllocationsLeft();
      });
      const bool acked = Output(pusher).find(":1\r\n") != std::string::npos;
      const std::string answer = Output(waiter);
      ClearOutput(pusher);
      ClearOutput(waiter);
      // Checked from another client: the pusher may have been closed.
      const std::string inS = Run(ctl, {"LRANGE", "s", "0", "-1"});
      const std::string inD = Run(ctl, {"LRANGE", "d", "0", "-1"});
      const std::string e1 = "$1\r\ne\r\n";
      int copies = int(inS.find(e1) != std::string::npos) + int(inD.find(e1) != std::string::npos) +
                   int(cmd == "BLPOP" && answer.find(e1) != std::string::npos);
      if (acked) EXPECT_EQ(copies, 1) << "s: " << inS << " d: " << inD << " answer: " << answer;
      else EXPECT_LE(copies, 1);
      EXPECT_NE(inD.find(std::string(300, 'd')), std::string::npos);
      if (waiter->HasFlags(CLIENT_BLOCKED)) {
        // Still waiting: the key's next change serves it.
        Run(ctl, {"RPUSH", "s", "f"});
        EXPECT_FALSE(waiter->HasFlags(CLIENT_BLOCKED));
      } else {
        // Answered, or closed when not even the error had room.
        EXPECT_TRUE(!answer.empty() || waiter->HasFlags(CLIENT_CLOSE_AFTER_REPLY | CLIENT_CLOSE_ASAP))
            << "unblocked without an answer";
      }
      ProcessUnblockedClients(*e);
      return used;
    };
    EXPECT_GT(velk::testing::ForEveryAllocationCount(attempt), 0) << "the change made no allocation";
  }
}

// Whether `out` is a run of whole replies; their bulk strings go to `bulks`.
bool wholeReplies(std::string out, std::vector<std::string>* bulks) {
  std::function<void(const test::Reply&)> walk = [&](const test::Reply& r) {
    if (r.type == '$' && !r.null) bulks->push_back(r.str);
    for (const auto& e : r.elems) walk(e);
  };
  while (!out.empty()) {
    test::Reply r = test::ReadReply(out, [] { return false; });
    if (!r.ok()) return false;
    walk(r);
  }
  return true;
}

// A write that serves a sorted-set or stream waiter meeting a failed
// allocation at any point: the waiter gets a whole answer, the out-of-memory
// error, is closed, or still waits (and the key's next change serves it);
// an acknowledged member or entry is in one place: still in the key (for a
// group, pending or not yet delivered) or handed to the waiter whole.
TEST_F(BlockTest, ServingSortedSetAndStreamWaitersIsWholeWhenMemoryRunsOut) {
  const std::string big(20000, 'e');
  struct Case {
    std::vector<std::string> setup;
    std::vector<std::string> wait;
    std::vector<std::string> write;
    std::vector<std::string> again;  // serves a waiter still waiting
    std::vector<std::string> holds;  // after the write: the key still holds the element
    std::string holdsMark;           // in the reply of `holds` when it does
  };
  const std::vector<std::string> nogroup = {"DEL", "z"};
  const std::vector<Case> cases = {
      {nogroup, {"BZPOPMIN", "z", "0"}, {"ZADD", "z", "1", big}, {"ZADD", "z", "2", "f"}, {"ZRANGE", "z", "0", "-1"},
       big},
      {nogroup, {"BZPOPMAX", "x", "z", "0"}, {"ZADD", "z", "1", big}, {"ZADD", "z", "2", "f"},
       {"ZRANGE", "z", "0", "-1"}, big},
      {{"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"},
       {"XREADGROUP", "GROUP", "g", "c1", "BLOCK", "0", "STREAMS", "s", ">"},
       {"XADD", "s", "1-1", "f", big},
       {"XADD", "s", "2-1", "f", "v"},
       {"XPENDING", "s", "g", "-", "+", "10"},
       "1-1"},
      {{"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"},
       {"XREADGROUP", "GROUP", "g", "c1", "NOACK", "BLOCK", "0", "STREAMS", "s", ">"},
       {"XADD", "s", "1-1", "f", big},
       {"XADD", "s", "2-1", "f", "v"},
       {"XPENDING", "s", "g", "-", "+", "10"},
       "1-1"},
      {{"XADD", "s", "0-1", "f", "v"}, {"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}, {"XADD", "s", "1-1", "f", big},
       {"XADD", "s", "2-1", "f", "v"}, {"XRANGE", "s", "1-1", "1-1"}, "1-1"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.wait[0] + " " + t.wait[1]);
    const bool group = t.wait[0] == "XREADGROUP";
    auto attempt = [&](int budget) {
      Client* writer = NewTestClient();
      Client* waiter = NewTestClient();
      Run(ctl, {"DEL", "z", "s"});
      Run(ctl, t.setup);
      Run(waiter, t.wait);
      EXPECT_TRUE(waiter->HasFlags(CLIENT_BLOCKED));
      const std::string bytes = Encode(t.write);
      int used = 0;
      velk::testing::CompletesWith(budget, [&] {
        Feed(writer, bytes);
        used = budget - velk::testing::AllocationsLeft();
      });
      const std::string ack = Output(writer);
      const bool acked = ack.rfind("-", 0) != 0 && !ack.empty();
      const std::string answer = Output(waiter);
      ClearOutput(writer);
      ClearOutput(waiter);
      std::vector<std::string> handed;
      const bool whole = wholeReplies(answer, &handed);
      EXPECT_TRUE(whole) << "a broken answer: " << answer.substr(0, 60);
      const bool inAnswer = whole && std::find(handed.begin(), handed.end(), big) != handed.end();
      // Checked from another client: the writer may have been closed.
      bool kept = Run(ctl, t.holds).find(t.holdsMark) != std::string::npos;
      if (group) {
        // Not delivered yet: another consumer's read gets it.
        const std::string fresh =
            Run(ctl, {"XREADGROUP", "GROUP", "g", "c2", "COUNT", "10", "STREAMS", "s", ">"});
        kept = kept || fresh.find(big) != std::string::npos;
        if (acked) {
          EXPECT_TRUE(inAnswer || kept) << "an entry was lost";
        }
      } else if (acked && t.wait[0] == "XREAD") {
        EXPECT_TRUE(kept) << "a read took the entry";
      } else if (acked) {
        EXPECT_EQ(int(inAnswer) + int(kept), 1) << "answer: " << answer.substr(0, 60);
      }
      const bool closed = waiter->HasFlags(CLIENT_CLOSE_AFTER_REPLY | CLIENT_CLOSE_ASAP);
      if (waiter->HasFlags(CLIENT_BLOCKED)) {
        EXPECT_TRUE(answer.empty()) << "answered, yet still waiting";
        Run(ctl, t.again);
        EXPECT_FALSE(waiter->HasFlags(CLIENT_BLOCKED)) << "the next change did not serve it";
      } else {
        EXPECT_TRUE(!answer.empty() || closed) << "unblocked without an answer";
      }
      ProcessUnblockedClients(*e);
      return used;
    };
    EXPECT_GT(velk::testing::ForEveryAllocationCount(attempt), 0) << "the change made no allocation";
  }
}

}  // namespace
}  // namespace velk::engine::testing
