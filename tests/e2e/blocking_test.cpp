// Blocking commands over the wire: arrival order, serving at once or after
// waiting, moves, sorted-set pops, time-outs, CLIENT UNBLOCK, WAIT, and a
// disconnect storm in which every pushed element ends up exactly once.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "types_e2e.h"

namespace velk::test {
namespace {

// Tests here share one pattern: a control connection confirms through WaitBlocked that a waiter is
// parked, then pushes or unblocks, and only then is the waiter's reply read. Skipping the
// WaitBlocked step would let the push overtake the blocking command, so the test would cover the
// served-at-once path instead. The helpers identify clients by server id, which links a connection
// held by the test to its line in CLIENT LIST.
struct BlockingE2E : TypesE2E {
  // Ids of the blocked clients.
  static std::set<int64_t> blockedIds(RespClient& c) {
    std::set<int64_t> out;
    std::string list = c.Cmd({"CLIENT", "LIST"}).str;
    for (size_t p = 0; (p = list.find("id=", p)) != std::string::npos; p++) {
      // A match counts only at the start of the text, after a newline or after a colon, so a
      // longer field name that happens to end in "id=" is not taken for a client.
      if (p > 0 && list[p - 1] != '\n' && list[p - 1] != ':') continue;
      int64_t id = std::stoll(list.substr(p + 3));
      // The search for the closing space starts at f + 1 because f itself is a space. For "
      // flags=b db=0" counted from f = 0, end is 8 and the value is the one character at 7.
      size_t f = list.find(" flags=", p), end = list.find(' ', f + 1);
      if (list.substr(f + 7, end - f - 7).find('b') != std::string::npos) out.insert(id);
    }
    return out;
  }
  // Ask before the client sends its blocking command: afterwards the connection owes that reply
  // first.
  static int64_t clientId(RespClient& c) { return c.Cmd({"CLIENT", "ID"}).integer; }
};

TEST_F(BlockingE2E, WaitersServedInArrivalOrder) {
  auto ctl = Connect();
  auto a = Connect(), b = Connect();
  a->Send({"BLPOP", "bk1", "0"});
  // Seeing one blocked client before b sends is what fixes the arrival order; two sends on
  // separate connections have none of their own.
  ASSERT_TRUE(WaitBlocked(*ctl, 1));
  b->Send({"BLPOP", "bk1", "0"});
  ASSERT_TRUE(WaitBlocked(*ctl, 2));
  // LPUSH puts y in front of x, so the first waiter gets y and the second x. The reply is still 2,
  // the length before either waiter was served.
  EXPECT_EQ(Show(ctl->Cmd({"LPUSH", "bk1", "x", "y"})), "2");
  EXPECT_EQ(Show(a->Read()), "[\"bk1\", \"y\"]");
  EXPECT_EQ(Show(b->Read()), "[\"bk1\", \"x\"]");
  EXPECT_EQ(Show(ctl->Cmd({"EXISTS", "bk1"})), "0");
  EXPECT_EQ(BlockedCount(*ctl), 0);
}

TEST_F(BlockingE2E, ServedAtOnce) {
  auto c = Connect();
  // The rows share keys and depend on their order. For example bsrc holds 1, 2: the first move
  // takes 2 from the right, the second appends 1, and bdst reads 2, 1. Both pops that empty a key
  // are followed by an EXISTS of 0.
  RunSteps(*c, {
      {{"RPUSH", "bb", "c", "d"}, "2"},
      {{"BLPOP", "ba", "bb", "0"}, "[\"bb\", \"c\"]"},
      {{"BRPOP", "ba", "bb", "0"}, "[\"bb\", \"d\"]"},
      {{"EXISTS", "bb"}, "0"},
      {{"RPUSH", "bsrc", "1", "2"}, "2"},
      {{"BRPOPLPUSH", "bsrc", "bdst", "0"}, "\"2\""},
      {{"BLMOVE", "bsrc", "bdst", "LEFT", "RIGHT", "0"}, "\"1\""},
      {{"LRANGE", "bdst", "0", "-1"}, "[\"2\", \"1\"]"},
      {{"ZADD", "bz", "1", "a", "2", "b"}, "2"},
      {{"BZPOPMAX", "bnone", "bz", "0"}, "[\"bz\", \"b\", \"2\"]"},
      {{"BZPOPMIN", "bz", "0"}, "[\"bz\", \"a\", \"1\"]"},
      {{"EXISTS", "bz"}, "0"},
      {{"SET", "bstr", "x"}, "OK"},
      {{"BLPOP", "bmissing", "bstr", "0"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"BZPOPMIN", "bstr", "0"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"BRPOPLPUSH", "bstr", "x", "0"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"BLMOVE", "bstr", "x", "LEFT", "LEFT", "0"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"BLMOVE", "bstr", "x", "UP", "LEFT", "0"}, "ERR<ERR syntax error>"},
      {{"BLPOP", "bk", "-1"}, "ERR<ERR timeout is negative>"},
      {{"BLPOP", "bk", "abc"}, "ERR<ERR timeout is not a float or out of range>"},
      {{"BLPOP", "bk", "inf"}, "ERR<ERR timeout is negative>"},
      {{"BZPOPMIN", "bk", "nan"}, "ERR<ERR timeout is negative>"},
      {{"BLMOVE", "bk", "x", "LEFT", "LEFT", "-2"}, "ERR<ERR timeout is negative>"},
      {{"WAIT", "0", "0"}, "0"},
      {{"WAIT", "x", "0"}, "ERR<ERR value is not an integer or out of range>"},
      {{"WAIT", "1", "-1"}, "ERR<ERR timeout is negative>"},
      {{"WAIT", "1", "1.5"}, "ERR<ERR timeout is not an integer or out of range>"},
  });
}

TEST_F(BlockingE2E, OnlyMatchingKindsWake) {
  auto ctl = Connect();
  auto z = Connect(), l = Connect();
  z->Send({"BZPOPMIN", "bmix", "0"});
  ASSERT_TRUE(WaitBlocked(*ctl, 1));
  l->Send({"BLPOP", "bmix", "0"});
  ASSERT_TRUE(WaitBlocked(*ctl, 2));
  // The sorted-set waiter came first, yet the list push must pass over it and serve the later list
  // waiter.
  ctl->Cmd({"RPUSH", "bmix", "v"});
  EXPECT_EQ(Show(l->Read()), "[\"bmix\", \"v\"]");
  EXPECT_EQ(BlockedCount(*ctl), 1);
  // The pop emptied and removed the list, so the name is free to become a set, a kind neither
  // command waits for.
  ctl->Cmd({"SADD", "bmix", "m"});
  EXPECT_EQ(BlockedCount(*ctl), 1);
  // Without this the ZADD would meet a set and fail with WRONGTYPE, leaving z blocked.
  ctl->Cmd({"DEL", "bmix"});
  ctl->Cmd({"ZADD", "bmix", "3", "m"});
  EXPECT_EQ(Show(z->Read()), "[\"bmix\", \"m\", \"3\"]");
  EXPECT_EQ(Show(ctl->Cmd({"EXISTS", "bmix"})), "0");
}

TEST_F(BlockingE2E, MovesAfterWaiting) {
  auto ctl = Connect();
  auto w = Connect();
  w->Send({"BRPOPLPUSH", "msrc", "mdst", "0"});
  ASSERT_TRUE(WaitBlocked(*ctl, 1));
  ctl->Cmd({"LPUSH", "msrc", "a"});
  EXPECT_EQ(Show(w->Read()), "\"a\"");
  EXPECT_EQ(Show(ctl->Cmd({"LRANGE", "mdst", "0", "-1"})), "[\"a\"]");
  EXPECT_EQ(Show(ctl->Cmd({"EXISTS", "msrc"})), "0");

  // A target of another type: the waiter gets WRONGTYPE, the element stays.
  ctl->Cmd({"SET", "mstr", "x"});
  // This blocks only because msrc is gone; the wrong type of the target comes to light when an
  // element arrives, not when the command is sent.
  w->Send({"BRPOPLPUSH", "msrc", "mstr", "0"});
  ASSERT_TRUE(WaitBlocked(*ctl, 1));
  ctl->Cmd({"LPUSH", "msrc", "b"});
  EXPECT_EQ(Show(w->Read()), "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>");
  EXPECT_EQ(Show(ctl->Cmd({"LRANGE", "msrc", "0", "-1"})), "[\"b\"]");
  // The element left behind would serve the next BLMOVE at once, and the wait for a blocked client
  // would fail.
  ctl->Cmd({"DEL", "msrc"});

  w->Send({"BLMOVE", "msrc", "mdst", "RIGHT", "LEFT", "0"});
  ASSERT_TRUE(WaitBlocked(*ctl, 1));
  ctl->Cmd({"RPUSH", "msrc", "c", "d"});
  // The source is c, d when the waiter is served: RIGHT takes d, and LEFT puts it ahead of the a
  // already in mdst.
  EXPECT_EQ(Show(w->Read()), "\"d\"");
  EXPECT_EQ(Show(ctl->Cmd({"LRANGE", "mdst", "0", "-1"})), "[\"d\", \"a\"]");
  EXPECT_EQ(Show(ctl->Cmd({"LRANGE", "msrc", "0", "-1"})), "[\"c\"]");

  // A move into a missing list wakes that list's own waiter in the same pass.
  auto w2 = Connect();
  w2->Send({"BLPOP", "mchain", "0"});
  ASSERT_TRUE(WaitBlocked(*ctl, 1));
  w->Send({"BLMOVE", "mempty", "mchain", "LEFT", "LEFT", "0"});
  ASSERT_TRUE(WaitBlocked(*ctl, 2));
  ctl->Cmd({"RPUSH", "mempty", "e"});
  EXPECT_EQ(Show(w->Read()), "\"e\"");
  EXPECT_EQ(Show(w2->Read()), "[\"mchain\", \"e\"]");
  EXPECT_EQ(Show(ctl->Cmd({"EXISTS", "mchain", "mempty"})), "0");
}

TEST_F(BlockingE2E, SortedSetPopAfterWaiting) {
  auto ctl = Connect();
  auto w = Connect();
  w->Send({"BZPOPMAX", "zw", "0"});
  ASSERT_TRUE(WaitBlocked(*ctl, 1));
  ctl->Cmd({"ZADD", "zw", "1", "a", "2", "b"});
  // The waiter sees the set after the whole ZADD. Served after the first member alone, it would
  // have received a.
  EXPECT_EQ(Show(w->Read()), "[\"zw\", \"b\", \"2\"]");
  EXPECT_EQ(Show(ctl->Cmd({"ZRANGE", "zw", "0", "-1"})), "[\"a\"]");
}

TEST_F(BlockingE2E, TimeOutsAndUnblock) {
  auto ctl = Connect();
  auto w = Connect();
  auto w3 = Connect();
  // Switching w3 to RESP3 changes how a time-out looks: a null array, type '*', on w, but the '_'
  // null on w3.
  ASSERT_FALSE(w3->Cmd({"HELLO", "3"}).isError());
  w->Send({"BLPOP", "tk", "0.2"});
  w3->Send({"BZPOPMIN", "tk", "0.2"});
  Reply r = w->Read();
  EXPECT_TRUE(r.null) << Show(r);
  EXPECT_EQ(r.type, '*');
  r = w3->Read();
  EXPECT_TRUE(r.null) << Show(r);
  EXPECT_EQ(r.type, '_');

  // 0.4 ms truncates to no deadline; CLIENT UNBLOCK ends the wait.
  int64_t id = clientId(*w);
  w->Send({"BLPOP", "tk", "tk", "0.0004"});
  ASSERT_TRUE(WaitBlocked(*ctl, 1));
  // Well past any deadline 0.4 ms could have set: nothing may end the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(BlockedCount(*ctl), 1);
  EXPECT_EQ(Show(ctl->Cmd({"CLIENT", "UNBLOCK", std::to_string(id)})), "1");
  r = w->Read();
  EXPECT_TRUE(r.null) << Show(r);
  // Zero means nothing was unblocked: here the client exists but is no longer waiting, and in the
  // next line the id is one this test never obtained.
  EXPECT_EQ(Show(ctl->Cmd({"CLIENT", "UNBLOCK", std::to_string(id)})), "0");
  EXPECT_EQ(Show(ctl->Cmd({"CLIENT", "UNBLOCK", "12345"})), "0");

  w->Send({"BRPOPLPUSH", "tk", "td", "0"});
  ASSERT_TRUE(WaitBlocked(*ctl, 1));
  EXPECT_EQ(Show(ctl->Cmd({"CLIENT", "UNBLOCK", std::to_string(id), "ERROR"})), "1");
  EXPECT_EQ(Show(w->Read()), "ERR<UNBLOCKED client unblocked via CLIENT UNBLOCK>");
  EXPECT_EQ(Show(ctl->Cmd({"CLIENT", "UNBLOCK", std::to_string(id), "MAYBE"})),
            "ERR<ERR CLIENT UNBLOCK reason should be TIMEOUT or ERROR>");
  // The unblocked client runs its next command normally; the key it named
  // twice was registered once.
  w->Send({"BLPOP", "tk", "tk", "0"});
  ASSERT_TRUE(WaitBlocked(*ctl, 1));
  ctl->Cmd({"RPUSH", "tk", "1", "2"});
  EXPECT_EQ(Show(w->Read()), "[\"tk\", \"1\"]");
  // One waiter takes one element, even with its key named twice, so the 2 must remain.
  EXPECT_EQ(Show(ctl->Cmd({"LRANGE", "tk", "0", "-1"})), "[\"2\"]");
  EXPECT_EQ(Show(w->Cmd({"PING"})), "PONG");
}

TEST_F(BlockingE2E, WaitTimesOutWithNoReplicas) {
  auto c = Connect();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Show(c->Cmd({"WAIT", "1", "100"})), "0");
  // Only the lower bound is checked, since a slow machine may add any delay; the clock starts
  // before the send, so the measured time includes the full wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(BlockingE2E, PausedClientIsNotUnblocked) {
  auto ctl = Connect();
  auto w = Connect();
  int64_t id = clientId(*w);
  EXPECT_EQ(Show(ctl->Cmd({"CLIENT", "PAUSE", "5000", "WRITE"})), "OK");
  w->Send({"SET", "pk", "1"});
  // A write held by the pause counts as blocked, yet CLIENT UNBLOCK must answer 0 for it. The
  // pause of 5000 ms has to outlast these checks, and UNPAUSE then lets the held SET run.
  ASSERT_TRUE(WaitBlocked(*ctl, 1));
  EXPECT_EQ(Show(ctl->Cmd({"CLIENT", "UNBLOCK", std::to_string(id), "ERROR"})), "0");
  EXPECT_EQ(Show(ctl->Cmd({"CLIENT", "UNPAUSE"})), "OK");
  EXPECT_EQ(Show(w->Read()), "OK");
  EXPECT_EQ(Show(ctl->Cmd({"GET", "pk"})), "\"1\"");
}

// 200 waiters on a few keys, elements pushed one at a time while waiters
// disconnect at random: each element ends in a list or with exactly one
// waiter. A waiter that is no longer blocked was served, so its reply is
// read before it disconnects; a blocked one that disconnects is gone from
// the server before the next push.
TEST_F(BlockingE2E, DisconnectStormLosesNothing) {
  auto ctl = Connect();
  // Leftover elements would serve some waiters at once, and the count of 200 would not be reached.
  ctl->Cmd({"DEL", "s0", "s1", "s2", "s3"});
  // The fixed seed repeats the same choices of waiter and key on each run.
  std::mt19937 rng(7);
  std::vector<std::unique_ptr<RespClient>> waiters;
  // ids[j], waiters[j] and later closed[j] describe the same client.
  std::vector<int64_t> ids;
  for (int i = 0; i < 200; i++) {
    waiters.push_back(Connect());
    ids.push_back(clientId(*waiters.back()));
    waiters.back()->Send({"BLPOP", "s" + std::to_string(i % 4), "0"});
  }
  ASSERT_TRUE(WaitBlocked(*ctl, 200));
  std::multiset<std::string> landed;
  // Returns false without reading while the waiter is blocked, as no reply is due; otherwise reads
  // its key and element pair and records the element.
  auto collect = [&](size_t j, const std::set<int64_t>& blocked) {
    if (blocked.count(ids[j])) return false;
    Reply r = waiters[j]->Read();
    EXPECT_EQ(r.elems.size(), 2u) << Show(r);
    if (r.elems.size() == 2) landed.insert(r.elems[1].str);
    return true;
  };
  std::vector<bool> closed(waiters.size(), false);
  // 300 elements meet 200 waiters that take at most one each, so at least 100 end up in the lists.
  for (int i = 0; i < 300; i++) {
    size_t j = rng() % waiters.size();
    if (rng() % 2 && !closed[j]) {
      // The list of blocked ids stays true until the close because ctl makes all the pushes, and
      // none comes in between.
      collect(j, blockedIds(*ctl));
      waiters[j]->Close();
      closed[j] = true;
      // The server learns of the disconnection on its own time; the next
      // push waits for it, so no element goes to a socket already closed.
      std::string needle = "id=" + std::to_string(ids[j]) + " ";
      // The space that ends the needle keeps id=1 from matching id=12.
      EXPECT_TRUE(Eventually([&] { return !Has(ctl->Cmd({"CLIENT", "LIST"}).str, needle); }, kWaitMs, 2));
    }
    ctl->Cmd({"RPUSH", "s" + std::to_string(rng() % 4), "e" + std::to_string(i)});
  }
  std::set<int64_t> blocked = blockedIds(*ctl);
  int stillWaiting = 0;
  // Open waiters served since the last look are read here; closed ones were read before closing.
  for (size_t j = 0; j < waiters.size(); j++)
    if (!closed[j] && !collect(j, blocked)) stillWaiting++;
  for (int k = 0; k < 4; k++)
    for (const auto& e : ctl->Cmd({"LRANGE", "s" + std::to_string(k), "0", "-1"}).elems) landed.insert(e.str);
  std::multiset<std::string> want;
  for (int i = 0; i < 300; i++) want.insert("e" + std::to_string(i));
  std::vector<std::string> missing, twice;
  for (const auto& e : want)
    if (!landed.count(e)) missing.push_back(e);
  // A repeated element is listed once per copy, so the count printed below is of copies.
  for (const auto& e : landed)
    if (landed.count(e) > 1) twice.push_back(e);
  EXPECT_EQ(landed.size(), want.size());
  // missing[0] is evaluated only when the check fails, and then the vector has an element.
  EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << missing[0];
  EXPECT_TRUE(twice.empty()) << twice.size() << " repeated, first " << twice[0];
  // A closed client that the server still held as blocked would make the left side larger.
  EXPECT_EQ(static_cast<int>(blocked.size()), stillWaiting);
}

}  // namespace
}  // namespace velk::test
