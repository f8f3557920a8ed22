// Replication between real servers when links break, replicas die and the
// master keeps writing: partial and full resynchronisations, and the
// replicas' data compared with the master's key by key.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

// Syncs under load on a busy machine may take long.
constexpr int kSyncWaitMs = 60000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

Env ReplicaOf(int port, Env more = {}) {
  more.push_back({"REPLICA_OF", "127.0.0.1 " + std::to_string(port)});
  return more;
}

// The offset ROLE reports: the master's stream offset, or the offset a
// connected replica has processed (-1 while it is not connected).
int64_t RoleOffset(RespClient& c) {
  Reply r = c.Cmd({"ROLE"});
  if (r.elems.size() == 3 && r.elems[0].str == "master") return r.elems[1].integer;
  if (r.elems.size() == 5 && r.elems[3].str == "connected") return r.elems[4].integer;
  return -1;
}

// True once every replica has processed the master's whole stream.
bool CaughtUp(RespClient& m, const std::vector<RespClient*>& replicas) {
  int64_t want = RoleOffset(m);
  for (RespClient* r : replicas)
    if (RoleOffset(*r) != want) return false;
  return want > 0;
}

std::vector<std::string> AllKeys(RespClient& c) {
  std::set<std::string> keys;
  std::string cursor = "0";
  do {
    Reply r = c.Cmd({"SCAN", cursor, "COUNT", "1000"});
    if (r.elems.size() != 2) break;
    cursor = r.elems[0].str;
    for (const Reply& k : r.elems[1].elems) keys.insert(k.str);
  } while (cursor != "0");
  return {keys.begin(), keys.end()};
}

// Flat field/value pairs rendered without the named fields.
std::string Without(const Reply& flat, const std::set<std::string>& drop) {
  std::string out;
  for (size_t i = 0; i + 1 < flat.elems.size(); i += 2)
    if (!drop.count(flat.elems[i].str)) out += Show(flat.elems[i]) + "=" + Show(flat.elems[i + 1]) + " ";
  return out;
}

std::string SortedElems(const Reply& r, size_t group) {
  std::vector<std::string> parts;
  for (size_t i = 0; i + group <= r.elems.size(); i += group) {
    std::string p;
    for (size_t j = 0; j < group; j++) p += Show(r.elems[i + j]) + " ";
    parts.push_back(p);
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += p + "| ";
  return out;
}

// The groups, consumers and pending entries of a stream, idle times left out.
std::string StreamGroups(RespClient& c, const std::string& key) {
  std::string out;
  Reply groups = c.Cmd({"XINFO", "GROUPS", key});
  for (const Reply& g : groups.elems) {
    out += Without(g, {}) + "{";
    std::string name = g.elems.size() > 1 ? g.elems[1].str : "";
    for (const Reply& cons : c.Cmd({"XINFO", "CONSUMERS", key, name}).elems)
      out += Without(cons, {"idle", "inactive", "seen-time", "active-time"}) + "; ";
    for (const Reply& p : c.Cmd({"XPENDING", key, name, "-", "+", "100000"}).elems)
      if (p.elems.size() == 4) out += p.elems[0].str + "/" + p.elems[1].str + "/" + Show(p.elems[3]) + " ";
    out += "}";
  }
  return out;
}

// A key's value read back with ordered reads.
std::string Content(RespClient& c, const std::string& key, const std::string& type) {
  if (type == "string") {
    Reply v = c.Cmd({"GET", key});
    if (v.str.starts_with("HYLL")) return "hll " + Show(c.Cmd({"PFCOUNT", key}));
    return Show(v);
  }
  if (type == "list") return Show(c.Cmd({"LRANGE", key, "0", "-1"}));
  if (type == "hash") return SortedElems(c.Cmd({"HGETALL", key}), 2);
  if (type == "set") return SortedElems(c.Cmd({"SMEMBERS", key}), 1);
  if (type == "zset") return Show(c.Cmd({"ZRANGE", key, "0", "-1", "WITHSCORES"}));
  if (type == "stream") return Show(c.Cmd({"XRANGE", key, "-", "+"})) + StreamGroups(c, key);
  return "?" + type;
}

struct KeyView {
  std::string type;
  int64_t pttl = -2;
  std::string content;
};

KeyView View(RespClient& c, const std::string& key) {
  KeyView v;
  v.type = c.Cmd({"TYPE", key}).str;
  if (v.type == "none") return v;
  v.pttl = c.Cmd({"PTTL", key}).integer;
  // Ran out between the two reads (its expiry, or the master's DEL for it).
  if (v.pttl == -2) {
    v.type = "none";
    return v;
  }
  v.content = Content(c, key, v.type);
  return v;
}

// A key missing on one side is fine when the other side's copy is about
// to run out.
bool RunningOut(const KeyView& v) { return v.type == "none" || (v.pttl >= 0 && v.pttl < 2000); }

// Every way database `db` of the replica differs from the master's. Relative
// expiry times travel as sent, so a replica that applied one later may
// expire that key up to `lagMs` later than its master; two replicas of one
// master may differ that much either way (`eitherWay`).
std::vector<std::string> Differences(RespClient& m, RespClient& r, int db, int64_t lagMs, bool eitherWay) {
  std::vector<std::string> out;
  m.Cmd({"SELECT", std::to_string(db)});
  r.Cmd({"SELECT", std::to_string(db)});
  std::set<std::string> keys;
  for (const std::string& k : AllKeys(m)) keys.insert(k);
  for (const std::string& k : AllKeys(r)) keys.insert(k);
  for (const std::string& k : keys) {
    int64_t t0 = NowMs();
    KeyView a = View(m, k);
    KeyView b = View(r, k);
    int64_t between = NowMs() - t0 + 1;
    std::string where = "db " + std::to_string(db) + " key " + k + ": ";
    if (a.type == "none" || b.type == "none") {
      if (a.type != b.type && !(RunningOut(a) && RunningOut(b)))
        out.push_back(where + "type " + a.type + " on the master, " + b.type + " on the replica");
      continue;
    }
    if (a.type != b.type) {
      out.push_back(where + "type " + a.type + " against " + b.type);
      continue;
    }
    int64_t below = between + (eitherWay ? lagMs : 0);
    if ((a.pttl < 0) != (b.pttl < 0) || b.pttl < a.pttl - below || b.pttl > a.pttl + between + lagMs)
      out.push_back(where + "pttl " + std::to_string(a.pttl) + " against " + std::to_string(b.pttl));
    if (a.content != b.content && !(RunningOut(a) || RunningOut(b)))
      out.push_back(where + a.content + " against " + b.content);
  }
  return out;
}

std::string Describe(const std::vector<std::string>& diffs) {
  std::string out = std::to_string(diffs.size()) + " differences\n";
  for (size_t i = 0; i < diffs.size() && i < 20; i++) out += diffs[i] + "\n";
  return out;
}

// Random writes of every type over a small key space, in two databases,
// with expiry times, until stopped.
struct RandomWriter {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> ops{0};
  std::atomic<int64_t> errors{0};
  std::string lastError;
  std::thread thread;
  int64_t started = 0;

  void Start(int port, unsigned seed) {
    started = NowMs();
    thread = std::thread([this, port, seed] { Run(port, seed); });
  }
  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  ~RandomWriter() { Stop(); }

  void Run(int port, unsigned seed) {
    RespClient c;
    if (!c.Connect("127.0.0.1", port)) return;
    std::mt19937 rng(seed);
    auto n = [&](int k) { return std::to_string(rng() % static_cast<unsigned>(k)); };
    while (!stop) {
      if (rng() % 50 == 0) c.Cmd({"SELECT", rng() % 2 ? "0" : "3"});
      std::vector<std::string> cmd = Pick(rng, n);
      Reply r = c.Cmd(cmd);
      if (!r.ok()) return;
      // Type clashes and missing groups are expected from random picks.
      if (r.isError() && r.str.find("WRONGTYPE") == std::string::npos && r.str.find("NOGROUP") == std::string::npos &&
          r.str.find("BUSYGROUP") == std::string::npos) {
        errors++;
        lastError = Show(r) + " for " + cmd[0];
      }
      ops++;
    }
  }

  template <class Rng, class N>
  static std::vector<std::string> Pick(Rng& rng, N& n) {
    std::string v = "v" + n(1000000);
    switch (rng() % 24) {
      case 0: return {"SET", "s:" + n(20), v};
      case 1: return {"SET", "s:" + n(20), v, "PX", std::to_string(50 + rng() % 30000)};
      case 2: return {"APPEND", "s:" + n(20), v};
      case 3: return {"INCRBY", "c:" + n(10), n(100)};
      case 4: return {"LPUSH", "l:" + n(20), v, v + "b"};
      case 5: return {"RPOP", "l:" + n(20)};
      case 6: return {"LTRIM", "l:" + n(20), "0", "30"};
      case 7: return {"HSET", "h:" + n(20), "f" + n(30), v};
      case 8: return {"HDEL", "h:" + n(20), "f" + n(30)};
      case 9: return {"HINCRBY", "h:" + n(20), "n" + n(3), n(10)};
      case 10: return {"SADD", "t:" + n(20), "m" + n(50), "m" + n(50)};
      case 11: return {"SPOP", "t:" + n(20)};
      case 12: return {"ZADD", "z:" + n(20), n(1000), "m" + n(50)};
      case 13: return {"ZINCRBY", "z:" + n(20), "1.5", "m" + n(50)};
      case 14: return {"ZPOPMIN", "z:" + n(20)};
      case 15: return {"XADD", "x:" + n(10), "MAXLEN", "~", "50", "*", "f", v};
      case 16: return {"XGROUP", "CREATE", "x:" + n(10), "g" + n(2), "0", "MKSTREAM"};
      case 17: return {"XREADGROUP", "GROUP", "g" + n(2), "c" + n(3), "COUNT", "2", "STREAMS", "x:" + n(10), ">"};
      case 18: return {"XAUTOCLAIM", "x:" + n(10), "g" + n(2), "c" + n(3), "0", "0-0", "COUNT", "1"};
      case 19: return {"PFADD", "p:" + n(10), "e" + n(5000), "e" + n(5000)};
      case 20: return {"PEXPIRE", "l:" + n(20), std::to_string(100 + rng() % 20000)};
      case 21: return {"EXPIRE", "h:" + n(20), std::to_string(1 + rng() % 60)};
      case 22: return {"PERSIST", "h:" + n(20)};
      default: return {"DEL", "z:" + n(20), "t:" + n(20)};
    }
  }
};

std::vector<std::string> AllDifferences(RespClient& m, RespClient& r, int64_t lagMs = 0, bool eitherWay = false) {
  std::vector<std::string> out = Differences(m, r, 0, lagMs, eitherWay);
  for (const std::string& d : Differences(m, r, 3, lagMs, eitherWay)) out.push_back(d);
  return out;
}

struct Reliability : ::testing::Test {
  ServerProcess master;
  RespClient m;
  void StartMaster(Env env = {}) {
    ASSERT_TRUE(master.Start("", env)) << master.Stderr();
    ASSERT_TRUE(m.Connect("127.0.0.1", master.port));
  }
  static void Follow(ServerProcess& p, RespClient& c, int of, Env env = {}) {
    ASSERT_TRUE(p.Start("", ReplicaOf(of, env))) << p.Stderr();
    ASSERT_TRUE(c.Connect("127.0.0.1", p.port));
    ASSERT_TRUE(Eventually([&] { return RoleOffset(c) != -1; }, kSyncWaitMs)) << p.Stdout();
  }
  void Settle(const std::vector<RespClient*>& replicas) {
    ASSERT_TRUE(Eventually([&] { return CaughtUp(m, replicas); }, kSyncWaitMs)) << master.Stdout();
  }
};

TEST_F(Reliability, ChainUnderRandomWritesHoldsTheMastersData) {
  StartMaster();
  ServerProcess p1, p2;
  RespClient r1, r2;
  Follow(p1, r1, master.port);
  RandomWriter w;
  w.Start(master.port, 1);
  // Writes go on for a while: the load is the point, there is nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The chained replica syncs from the first one while writes go on.
  Follow(p2, r2, p1.port);
  // Writes go on for a while: the load is the point, there is nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  w.Stop();
  EXPECT_GT(w.ops.load(), 100);
  EXPECT_EQ(w.errors.load(), 0) << w.lastError;
  Settle({&r1, &r2});
  auto d1 = AllDifferences(m, r1, NowMs() - w.started);
  EXPECT_TRUE(d1.empty()) << Describe(d1);
  auto d2 = AllDifferences(m, r2, NowMs() - w.started);
  EXPECT_TRUE(d2.empty()) << Describe(d2);
}

TEST_F(Reliability, CutLinkResyncsPartially) {
  StartMaster();
  ServerProcess p;
  RespClient r;
  Follow(p, r, master.port);
  RandomWriter w;
  w.Start(master.port, 2);
  for (int cut = 1; cut <= 2; cut++) {
    // Writes go on for a while: the load is the point, there is nothing to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Show(r.Cmd({"CLIENT", "KILL", "TYPE", "master"})), "1");
    EXPECT_TRUE(Eventually([&] { return CountOf(p.Stdout(), "Successful partial resynchronization with master.") == size_t(cut); }, kSyncWaitMs))
        << p.Stdout();
  }
  // Writes go on for a while: the load is the point, there is nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  w.Stop();
  EXPECT_EQ(w.errors.load(), 0) << w.lastError;
  Settle({&r});
  EXPECT_EQ(InfoField(m, "sync_full"), "1");
  EXPECT_EQ(InfoField(m, "sync_partial_ok"), "2");
  EXPECT_EQ(CountOf(p.Stdout(), "MASTER <-> REPLICA sync: Finished with success"), 1u);
  auto d = AllDifferences(m, r, NowMs() - w.started);
  EXPECT_TRUE(d.empty()) << Describe(d);
}

TEST_F(Reliability, CutLinksInAChainResyncPartially) {
  StartMaster();
  ServerProcess p1, p2;
  RespClient r1, r2;
  Follow(p1, r1, master.port);
  Follow(p2, r2, p1.port);
  RandomWriter w;
  w.Start(master.port, 4);
  // Writes go on for a while: the load is the point, there is nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The middle link first, then the chained replica's own link.
  EXPECT_EQ(Show(r1.Cmd({"CLIENT", "KILL", "TYPE", "master"})), "1");
  EXPECT_TRUE(Eventually([&] { return CountOf(p1.Stdout(), "Successful partial resynchronization with master.") == 1; }, kSyncWaitMs))
      << p1.Stdout();
  // Writes go on for a while: the load is the point, there is nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The chained replica kept its link through its master's resync.
  EXPECT_EQ(CountOf(p2.Stdout(), "Successful partial resynchronization with master."), 0u) << p2.Stdout();
  EXPECT_EQ(Show(r2.Cmd({"CLIENT", "KILL", "TYPE", "master"})), "1");
  EXPECT_TRUE(Eventually([&] { return CountOf(p2.Stdout(), "Successful partial resynchronization with master.") == 1; }, kSyncWaitMs))
      << p2.Stdout();
  // Writes go on for a while: the load is the point, there is nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  w.Stop();
  Settle({&r1, &r2});
  EXPECT_EQ(CountOf(p1.Stdout(), "MASTER <-> REPLICA sync: Finished with success"), 1u);
  EXPECT_EQ(CountOf(p2.Stdout(), "MASTER <-> REPLICA sync: Finished with success"), 1u);
  EXPECT_EQ(InfoField(m, "sync_partial_ok"), "1");
  EXPECT_EQ(InfoField(r1, "sync_partial_ok"), "1");
  auto d = AllDifferences(m, r2, NowMs() - w.started);
  EXPECT_TRUE(d.empty()) << Describe(d);
}

// A replica promoted with REPLICAOF NO ONE keeps its history as the second
// id: its former sibling follows it with a partial resynchronisation.
TEST_F(Reliability, SiblingFollowsAPromotedReplicaPartially) {
  StartMaster();
  ServerProcess pa, pb;
  RespClient a, b;
  Follow(pa, a, master.port);
  Follow(pb, b, master.port);
  RandomWriter w;
  w.Start(master.port, 5);
  // Writes go on for a while: the load is the point, there is nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  w.Stop();
  Settle({&a, &b});
  EXPECT_EQ(Show(a.Cmd({"REPLICAOF", "NO", "ONE"})), "OK");
  EXPECT_EQ(Show(b.Cmd({"REPLICAOF", "127.0.0.1", std::to_string(pa.port)})), "OK");
  ASSERT_TRUE(Eventually([&] { return CountOf(pb.Stdout(), "Successful partial resynchronization with master.") == 1; }, kSyncWaitMs))
      << pb.Stdout() << pa.Stdout();
  EXPECT_EQ(CountOf(pb.Stdout(), "MASTER <-> REPLICA sync: Finished with success"), 1u);
  RandomWriter w2;
  w2.Start(pa.port, 6);
  // Writes go on for a while: the load is the point, there is nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  w2.Stop();
  EXPECT_EQ(w2.errors.load(), 0) << w2.lastError;
  ASSERT_TRUE(Eventually([&] { return CaughtUp(a, {&b}); }, kSyncWaitMs));
  // Both applied the first writes as replicas, in either order.
  auto d = AllDifferences(a, b, NowMs() - w.started, true);
  EXPECT_TRUE(d.empty()) << Describe(d);
}

// FAILOVER while clients write: writes pause, the replica catches up and
// takes over, and the old master follows it holding the same data.
TEST_F(Reliability, FailoverUnderWritesKeepsTheData) {
  StartMaster();
  ServerProcess p;
  RespClient r;
  Follow(p, r, master.port);
  RandomWriter w;
  w.Start(master.port, 7);
  // Writes go on for a while: the load is the point, there is nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(Show(m.Cmd({"FAILOVER", "TIMEOUT", "10000"})), "OK");
  ASSERT_TRUE(Eventually([&] { return Show(r.Cmd({"ROLE"})).find("\"master\"") != std::string::npos; }, kSyncWaitMs))
      << master.Stdout();
  // The writer now meets a read-only replica.
  w.Stop();
  ASSERT_TRUE(Eventually([&] { return CaughtUp(r, {&m}); }, kSyncWaitMs)) << master.Stdout() << p.Stdout();
  EXPECT_NE(master.Stdout().find("Successful partial resynchronization with master."), std::string::npos);
  // Every write was applied on the old master first: it is the reference
  // for expiry times.
  auto d = AllDifferences(m, r, NowMs() - w.started);
  EXPECT_TRUE(d.empty()) << Describe(d);
}

// A replica that is stopped while its master drops it and writes on: it
// continues from the backlog when the backlog still covers what it missed,
// and copies everything again once the backlog was overrun.
TEST_F(Reliability, BacklogDecidesBetweenPartialAndFullResync) {
  struct Case {
    int values;  // 1 KiB values written while the replica is away
    bool partial;
  } cases[] = {{4, true}, {64, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.values);
    ServerProcess mp, p;
    RespClient mc, r;
    ASSERT_TRUE(mp.Start("", {{"REPL_BACK_LOG_SIZE", "16kb"}}));
    ASSERT_TRUE(mc.Connect("127.0.0.1", mp.port));
    EXPECT_EQ(Show(mc.Cmd({"SET", "before", "1"})), "OK");
    Follow(p, r, mp.port);
    ASSERT_TRUE(p.Signal(SIGSTOP));
    EXPECT_EQ(Show(mc.Cmd({"CLIENT", "KILL", "TYPE", "replica"})), "1");
    for (int i = 0; i < k.values; i++)
      EXPECT_EQ(Show(mc.Cmd({"SET", "k" + std::to_string(i), std::string(1024, 'a' + i % 26)})), "OK");
    ASSERT_TRUE(p.Signal(SIGCONT));
    ASSERT_TRUE(Eventually([&] { return CaughtUp(mc, {&r}); }, kSyncWaitMs)) << mp.Stdout() << p.Stdout();
    EXPECT_EQ(InfoField(mc, "sync_partial_ok"), k.partial ? "1" : "0");
    EXPECT_EQ(InfoField(mc, "sync_full"), k.partial ? "1" : "2");
    EXPECT_EQ(mp.Stdout().find("for lack of backlog") != std::string::npos, !k.partial) << mp.Stdout();
    auto d = AllDifferences(mc, r);
    EXPECT_TRUE(d.empty()) << Describe(d);
    r.Cmd({"SELECT", "0"});
    EXPECT_EQ(Show(r.Cmd({"DBSIZE"})), std::to_string(k.values + 1));
  }
}

TEST_F(Reliability, KilledReplicaResyncsPartiallyFromItsSnapshot) {
  StartMaster();
  std::string data = MakeTempDir();
  Env env = {{"RDB_DIR", data}};
  RandomWriter w;
  w.Start(master.port, 3);
  {
    ServerProcess p;
    RespClient r;
    Follow(p, r, master.port, env);
    // Writes go on for a while: the load is the point, there is nothing to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(Show(r.Cmd({"SAVE"})), "OK");
    // Writes go on for a while: the load is the point, there is nothing to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(p.Signal(SIGKILL));
    p.Wait();
  }
  // Writes go on for a while: the load is the point, there is nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ServerProcess p;
  RespClient r;
  Follow(p, r, master.port, env);
  // Writes go on for a while: the load is the point, there is nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  w.Stop();
  EXPECT_EQ(w.errors.load(), 0) << w.lastError;
  Settle({&r});
  EXPECT_NE(p.Stdout().find("Successful partial resynchronization with master."), std::string::npos) << p.Stdout();
  EXPECT_EQ(p.Stdout().find("MASTER <-> REPLICA sync: Finished with success"), std::string::npos);
  EXPECT_EQ(InfoField(m, "sync_full"), "1");
  EXPECT_EQ(InfoField(m, "sync_partial_ok"), "1");
  auto d = AllDifferences(m, r, NowMs() - w.started);
  EXPECT_TRUE(d.empty()) << Describe(d);
}

TEST_F(Reliability, FullSyncDuringIncrAndLpushLoad) {
  StartMaster();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> incrs{0}, pushes{0};
  auto load = [&](std::vector<std::string> cmd, std::atomic<int64_t>& done) {
    RespClient c;
    if (!c.Connect("127.0.0.1", master.port)) return;
    while (!stop) {
      Reply r = c.Cmd(cmd);
      if (r.type != ':') return;
      done++;
    }
  };
  std::thread a(load, std::vector<std::string>{"INCR", "counter"}, std::ref(incrs));
  std::thread b(load, std::vector<std::string>{"LPUSH", "list", "item"}, std::ref(pushes));
  // A bigger data set so that the copy takes a while under load.
  for (int i = 0; i < 4; i++) {
    std::vector<std::string> mset = {"MSET"};
    for (int j = 0; j < 500; j++) {
      mset.push_back("fill:" + std::to_string(i * 500 + j));
      mset.push_back(std::string(1000, 'f'));
    }
    EXPECT_EQ(Show(m.Cmd(mset)), "OK");
  }
  ServerProcess p;
  RespClient r;
  Follow(p, r, master.port);
  // Writes go on for a while: the load is the point, there is nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  a.join();
  b.join();
  Settle({&r});
  EXPECT_GT(incrs.load(), 0);
  EXPECT_EQ(Show(r.Cmd({"GET", "counter"})), "\"" + std::to_string(incrs.load()) + "\"");
  EXPECT_EQ(r.Cmd({"LLEN", "list"}).integer, pushes.load());
  auto d = AllDifferences(m, r);
  EXPECT_TRUE(d.empty()) << Describe(d);
}

// Every value type, with and without expiry, compared after a full sync
// and after the stream carried more writes of each.
TEST_F(Reliability, EveryTypeMatchesAfterSyncAndStream) {
  StartMaster();
  auto writeAll = [&](const std::string& p) {
    std::vector<std::vector<std::string>> cmds = {
        {"SET", p + "str", "value"},
        {"SET", p + "int", "12345"},
        {"SET", p + "ttl", "x", "PX", "600000"},
        {"RPUSH", p + "list", "a", "b", "c", "d"},
        {"HSET", p + "hash", "f1", "1", "f2", "2"},
        {"SADD", p + "set", "x", "y", "z"},
        {"SADD", p + "intset", "1", "2", "3"},
        {"ZADD", p + "zset", "1", "a", "2.5", "b", "-3", "c"},
        {"PFADD", p + "hll", "a", "b", "c", "d", "e"},
        {"XADD", p + "stream", "1-1", "f", "v"},
        {"XADD", p + "stream", "2-1", "f", "w"},
        {"XGROUP", "CREATE", p + "stream", "grp", "0"},
        {"XREADGROUP", "GROUP", "grp", "alice", "COUNT", "1", "STREAMS", p + "stream", ">"},
        {"EXPIRE", p + "hash", "1000"},
    };
    for (auto& c : cmds) EXPECT_FALSE(m.Cmd(c).isError()) << c[0];
    std::vector<std::string> big = {"HSET", p + "bighash"};
    for (int i = 0; i < 300; i++) big.insert(big.end(), {"field" + std::to_string(i), std::string(80, 'h')});
    EXPECT_FALSE(m.Cmd(big).isError());
    std::vector<std::string> bigz = {"ZADD", p + "bigzset"};
    for (int i = 0; i < 300; i++) bigz.insert(bigz.end(), {std::to_string(i * 0.5), "member" + std::to_string(i)});
    EXPECT_FALSE(m.Cmd(bigz).isError());
  };
  writeAll("a:");
  m.Cmd({"SELECT", "3"});
  writeAll("a:");
  m.Cmd({"SELECT", "0"});
  ServerProcess p1, p2;
  RespClient r1, r2;
  Follow(p1, r1, master.port);
  Follow(p2, r2, p1.port);
  int64_t streamed = NowMs();
  writeAll("b:");
  Settle({&r1, &r2});
  for (RespClient* r : {&r1, &r2}) {
    auto d = AllDifferences(m, *r, NowMs() - streamed);
    EXPECT_TRUE(d.empty()) << Describe(d);
    r->Cmd({"SELECT", "0"});
    EXPECT_EQ(Show(r->Cmd({"TYPE", "b:stream"})), "stream");
    EXPECT_EQ(r->Cmd({"XPENDING", "b:stream", "grp"}).elems.size(), 4u);
    EXPECT_EQ(r->Cmd({"DBSIZE"}).integer, 24);
  }
}

}  // namespace
}  // namespace velk::test
