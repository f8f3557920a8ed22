// A server whose allocations fail outside the commands' own door, or whose
// failed commands changed nothing or part of their keys: it stays up, and
// the replicas and the files follow what it holds without a full resync.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/memory_limit_fixture.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using memlimit::CapAddressSpace;
using memlimit::Env;
using memlimit::kMB;
using memlimit::UncapAddressSpace;
using memlimit::UsePlainAllocator;

// Warnings only; one allocator arena, which grows only by mapping more (a
// thread's own arena reserves its address space ahead of use).
const Env kCappedEnv = {{"GENERAL_LOG_LEVEL", "warn"}, {"GLIBC_TUNABLES", "glibc.malloc.arena_max=1"}};

std::unique_ptr<RespClient> ConnectTo(const ServerProcess& s) {
  auto r = std::make_unique<RespClient>();
  if (!r->Connect("127.0.0.1", s.port)) return nullptr;
  r->timeoutMs = 30000;
  return r;
}

// Every key of database 0 with a hash of its contents (not of its encoding,
// which a copy loaded from a snapshot may choose otherwise): equal digests,
// equal data.
std::string Digest(RespClient& c) {
  Reply keys = c.Cmd({"KEYS", "*"});
  std::vector<std::string> names;
  for (const Reply& k : keys.elems) names.push_back(k.str);
  std::sort(names.begin(), names.end());
  std::vector<std::vector<std::string>> types, reads;
  for (const std::string& k : names) types.push_back({"TYPE", k});
  std::vector<Reply> typed = c.Pipeline(types);
  for (size_t i = 0; i < names.size(); i++) {
    const std::string t = i < typed.size() ? typed[i].str : "";
    const std::string& k = names[i];
    if (t == "list") reads.push_back({"LRANGE", k, "0", "-1"});
    else if (t == "hash") reads.push_back({"HGETALL", k});
    else if (t == "set") reads.push_back({"SMEMBERS", k});
    else if (t == "zset") reads.push_back({"ZRANGE", k, "0", "-1", "WITHSCORES"});
    else if (t == "stream") reads.push_back({"XRANGE", k, "-", "+"});
    else reads.push_back({"GET", k});
  }
  std::vector<Reply> values = c.Pipeline(reads);
  size_t h = 0;
  for (size_t i = 0; i < names.size(); i++) {
    std::vector<std::string> parts;
    if (i < values.size()) {
      const std::vector<Reply>& el = values[i].elems;
      const size_t step = reads[i][0] == "HGETALL" ? 2 : 1;  // a field with its value
      for (size_t j = 0; j + step <= el.size(); j += step)
        parts.push_back(Show(el[j]) + (step == 2 ? "=" + Show(el[j + 1]) : ""));
      if (el.empty()) parts.push_back(Show(values[i]));
    }
    // Sets and hashes have no order of their own.
    if (reads[i][0] == "SMEMBERS" || reads[i][0] == "HGETALL") std::sort(parts.begin(), parts.end());
    std::string all = names[i] + ":" + (i < typed.size() ? typed[i].str : "?");
    for (const std::string& p : parts) all += "," + p;
    h = h * 1000003 ^ std::hash<std::string>{}(all);
  }
  return std::to_string(names.size()) + " keys, " + std::to_string(h);
}

std::string Field(RespClient& c, const std::string& name) { return InfoField(c, name); }

bool Alive(const ServerProcess& s) { return s.pid > 0 && ::kill(s.pid, 0) == 0; }

// Limits the size of any file process `pid` writes (0: no limit): a write
// past it fails.
bool LimitFileSize(pid_t pid, long long bytes) {
  rlimit lim{};
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &lim) != 0) return false;
  lim.rlim_cur = bytes > 0 ? rlim_t(bytes) : lim.rlim_max;
  return ::prlimit(pid, RLIMIT_FSIZE, &lim, nullptr) == 0;
}

// The size of the incremental file the set appends to now.
long long AppendedFileSize(const std::string& dir) {
  const std::string manifest = ReadFile(dir + "/appendonlydir/apendonly.manifest");
  std::string last;
  for (size_t at = 0; (at = manifest.find("file ", at)) != std::string::npos; at++) {
    const size_t end = manifest.find('\n', at);
    const std::string line = manifest.substr(at, end - at);
    if (line.find("type i") != std::string::npos) last = line.substr(5, line.find(' ', 5) - 5);
  }
  return last.empty() ? -1 : (long long)ReadFile(dir + "/appendonlydir/" + last).size();
}

// A replica of `master`, started and synced.
bool StartReplica(ServerProcess& replica, const ServerProcess& master, const std::string& bin) {
  replica.bin = bin;
  if (!replica.Start("", kCappedEnv)) return false;
  auto r = ConnectTo(replica);
  if (!r || Show(r->Cmd({"REPLICAOF", "127.0.0.1", std::to_string(master.port)})) != "OK") return false;
  return Eventually([&] { return Field(*r, "master_link_status") == "up"; }, 30000, 50);
}

struct OutOfMemoryE2E : ::testing::Test {
  ServerProcess srv, replica;
  std::string data;

  void SetUp() override { data = MakeTempDir(); }
  void TearDown() override { (void)!system(("rm -rf '" + data + "'").c_str()); }

  Env WithDir() const {
    Env env = kCappedEnv;
    env.push_back({"RDB_DIR", data});
    return env;
  }
};

// Refused writes that changed nothing (a growth past the capped address
// space) leave the replication id, the replica's link and the file set as
// they were; a write that failed after changing one of its keys sends that
// key's state, and the replica and the file converge on it, still without a
// new id.
TEST_F(OutOfMemoryE2E, FailedWritesKeepTheReplicationIdAndTheFileSet) {
  if (std::string why; !UsePlainAllocator(srv, &why)) GTEST_SKIP() << why;
  const std::string yaml = AofYaml("  AppendFSync: \"always\"\n");
  ASSERT_TRUE(srv.Start(yaml, WithDir())) << srv.Stderr();
  auto c = ConnectTo(srv);
  ASSERT_TRUE(c);
  ASSERT_EQ(Show(c->Cmd({"HSET", "h", "a", "1"})), "1");
  const std::string bkValue(256 * 1024, 'h');
  ASSERT_EQ(Show(c->Cmd({"SET", "bk", bkValue})), "OK");
  ASSERT_TRUE(StartReplica(replica, srv, srv.bin)) << replica.Stderr();
  auto r = ConnectTo(replica);
  const std::string replid = Field(*c, "master_replid");
  const std::string fullSyncs = Field(*c, "sync_full");
  const std::string manifest = ReadFile(data + "/appendonlydir/apendonly.manifest");
  ASSERT_FALSE(manifest.empty());
  // The second field's value is queued before the cap: its copy into the
  // hash is what fails, after the first field went in.
  const std::string big(32 * kMB, 'b');
  auto partial = ConnectTo(srv);
  ASSERT_EQ(Show(partial->Cmd({"MULTI"})), "OK");
  ASSERT_EQ(Show(partial->Cmd({"HSET", "h", "f1", "v1", "f2", big})), "QUEUED");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server's memory settles: no count shows it

  ASSERT_TRUE(CapAddressSpace(srv.pid, 16 * kMB));
  // Refused on a missing key and on one that holds a value: neither adds a
  // byte to the file, nor the value to the replicas' stream (which a ping
  // of the replication cron may lengthen by a few bytes meanwhile).
  const long long offsetBefore = std::atoll(Field(*c, "master_repl_offset").c_str());
  const long long appendedBefore = AppendedFileSize(data);
  std::vector<std::vector<std::string>> refused(100, {"SETRANGE", "nokey", "300000000", "x"});
  refused.insert(refused.end(), 10, {"SETRANGE", "bk", "300000000", "x"});
  for (const Reply& k : c->Pipeline(refused)) ASSERT_TRUE(k.isError()) << Show(k);
  EXPECT_EQ(AppendedFileSize(data), appendedBefore);
  EXPECT_LT(std::atoll(Field(*c, "master_repl_offset").c_str()) - offsetBefore, 100);
  EXPECT_EQ(c->Cmd({"STRLEN", "bk"}).integer, (long long)bkValue.size());
  Reply exec = partial->Cmd({"EXEC"});
  ASSERT_TRUE(UncapAddressSpace(srv.pid));
  ASSERT_EQ(exec.elems.size(), size_t(1)) << Show(exec).substr(0, 80);
  EXPECT_TRUE(exec.elems[0].isError()) << Show(exec).substr(0, 80);
  ASSERT_TRUE(Alive(srv)) << srv.Stderr();

  EXPECT_EQ(c->Cmd({"EXISTS", "nokey"}).integer, 0);
  const std::string held = Digest(*c);
  EXPECT_TRUE(Eventually([&] { return Digest(*r) == held; }, 20000, 100))
      << "replica " << Digest(*r) << ", master " << held;
  EXPECT_EQ(Field(*c, "master_replid"), replid);
  EXPECT_EQ(Field(*c, "sync_full"), fullSyncs);
  EXPECT_EQ(Field(*r, "master_link_status"), "up");
  EXPECT_EQ(Field(*c, "aof_rewrite_scheduled"), "0");
  EXPECT_EQ(Field(*c, "aof_rewrite_in_progress"), "0");
  EXPECT_EQ(ReadFile(data + "/appendonlydir/apendonly.manifest"), manifest) << "a rewrite ran";

  c.reset();
  partial.reset();
  srv.Signal(SIGKILL);
  srv.Wait();
  ASSERT_TRUE(srv.Start(yaml, WithDir())) << srv.Stderr();
  c = ConnectTo(srv);
  EXPECT_EQ(Digest(*c), held) << "read back from the append-only file";
}

// A replica that cannot apply a command of its master's stream (an
// allocation that fails on the replica alone) does not go on diverged, nor
// pass the command on: it drops the link, takes a full copy once it can,
// and its own replica follows.
TEST_F(OutOfMemoryE2E, AReplicaThatCannotApplyAWriteTakesAFullCopy) {
  if (std::string why; !UsePlainAllocator(srv, &why)) GTEST_SKIP() << why;
  ASSERT_TRUE(srv.Start("", kCappedEnv)) << srv.Stderr();
  auto m = ConnectTo(srv);
  ASSERT_TRUE(m);
  ASSERT_EQ(Show(m->Cmd({"SET", "before", "1"})), "OK");
  ServerProcess sub;
  ASSERT_TRUE(StartReplica(replica, srv, srv.bin)) << replica.Stderr();
  ASSERT_TRUE(StartReplica(sub, replica, srv.bin)) << sub.Stderr();
  auto r1 = ConnectTo(replica), r2 = ConnectTo(sub);
  ASSERT_TRUE(Eventually([&] { return r2->Cmd({"GET", "before"}).str == "1"; }, 10000, 20));
  const long long masterFull = std::atoll(Field(*m, "sync_full").c_str());
  const long long replicaFull = std::atoll(Field(*r1, "sync_full").c_str());

  ASSERT_TRUE(CapAddressSpace(replica.pid, 8 * kMB));
  const long long len = 32 * kMB;
  ASSERT_EQ(m->Cmd({"SETRANGE", "k", std::to_string(len - 1), "x"}).integer, len);
  ASSERT_EQ(Show(m->Cmd({"SET", "after", "1"})), "OK");
  // The replica asks for a full copy, which it cannot load while capped.
  EXPECT_TRUE(Eventually([&] { return std::atoll(Field(*m, "sync_full").c_str()) > masterFull; }, 10000, 20))
      << replica.Stdout().substr(0, 4000);
  ASSERT_TRUE(UncapAddressSpace(replica.pid));

  for (RespClient* r : {r1.get(), r2.get()})
    EXPECT_TRUE(Eventually([&] { return r->Cmd({"STRLEN", "k"}).integer == len && r->Cmd({"GET", "after"}).str == "1"; },
                           20000, 50))
        << "STRLEN k " << r->Cmd({"STRLEN", "k"}).integer;
  EXPECT_GT(std::atoll(Field(*r1, "sync_full").c_str()), replicaFull) << "the replica's replica went on partially";
  for (RespClient* r : {r1.get(), r2.get()}) {
    EXPECT_EQ(r->Cmd({"DBSIZE"}).integer, m->Cmd({"DBSIZE"}).integer);
    EXPECT_EQ(Field(*r, "master_link_status"), "up");
  }
  EXPECT_TRUE(Alive(replica));
}

// The seeded run: a workload of every command family with saves, rewrites,
// a replica and new connections, against a server whose address space is
// capped near what it holds, so that allocations fail at random points in
// commands, request reads, accepts, the saver and the rewrite. Once the cap
// is lifted: the server never ended on its own, the replica and a restart
// from the file set (default settings) hold what the server holds, and every
// acknowledged count is there.
struct Workload {
  std::mt19937 rng;
  std::string value;
  explicit Workload(uint32_t seed) : rng(seed), value(64 * 1024, 'v') {}

  int pick(int n) { return int(rng() % uint32_t(n)); }
  std::string key(const char* family) { return std::string(family) + ":" + std::to_string(pick(40)); }
  std::string blob() { return value.substr(0, size_t(1 + pick(int(value.size())))); }
  std::string num() { return std::to_string(pick(100000)); }

  std::vector<std::string> next() {
    switch (pick(24)) {
      case 0: return {"SET", key("s"), blob()};
      case 1: return {"APPEND", key("s"), blob()};
      case 2: return {"SETRANGE", key("s"), std::to_string(pick(200000)), blob()};
      case 3: return {"MSET", key("s"), blob(), key("s"), blob()};
      case 4: return {"SETBIT", key("b"), std::to_string(pick(2000000)), "1"};
      case 5: return {"BITOP", "OR", key("b"), key("b"), key("b")};
      case 6: return {"RPUSH", key("l"), blob(), blob()};
      case 7: return {"LMOVE", key("l"), key("l"), "LEFT", "RIGHT"};
      case 8: return {"HSET", key("h"), num(), blob(), num(), blob()};
      case 9: return {"SADD", key("t"), num(), num(), blob()};
      case 10: return {"SUNIONSTORE", key("t"), key("t"), key("t")};
      case 11: return {"ZADD", key("z"), num(), blob(), num(), num()};
      case 12: return {"ZUNIONSTORE", key("z"), "2", key("z"), key("z")};
      case 13: return {"GEOADD", key("g"), "13.36", "38.11", blob().substr(0, 200)};
      case 14: return {"PFADD", key("p"), num(), num(), num()};
      case 15: return {"XADD", key("x"), "*", "f", blob()};
      case 16: return {"XTRIM", key("x"), "MAXLEN", "20"};
      case 17: return {"COPY", key("s"), key("s"), "REPLACE"};
      case 18: return {"EXPIRE", key("s"), "600"};
      case 19: return {"EVAL", "dudod.call('SET', KEYS[1], ARGV[1]) return dudod.call('APPEND', KEYS[1], ARGV[1])", "1",
                       key("s"), blob()};
      case 20: return {"SORT", key("l"), "ALPHA", "LIMIT", "0", "5", "STORE", key("l")};
      default: {
        // Deletions keep the data near the cap.
        const char* fam[] = {"s", "b", "l", "h", "t", "z", "g", "p", "x"};
        return {pick(2) ? "UNLINK" : "DEL", key(fam[pick(9)]), key(fam[pick(9)])};
      }
    }
  }
};

TEST_F(OutOfMemoryE2E, SeededFaultsLoseNoAcknowledgedWrite) {
  if (std::string why; !UsePlainAllocator(srv, &why)) GTEST_SKIP() << why;
  const uint32_t seed = 8701;
  const std::string yaml = AofYaml("  AppendFSync: \"everysec\"\n");
  ASSERT_TRUE(srv.Start(yaml, WithDir())) << srv.Stderr();
  auto c = ConnectTo(srv);
  ASSERT_TRUE(c);
  for (auto [name, value] : {std::pair{"auto-aof-rewrite-min-size", "1048576"}, {"auto-aof-rewrite-percentage", "50"},
                             {"save", "1 1"}})
    ASSERT_EQ(Show(c->Cmd({"CONFIG", "SET", name, value})), "OK");
  {
    Workload fill(seed);
    for (int i = 0; i < 300; i++) ASSERT_TRUE(c->Cmd(fill.next()).ok());
  }
  ASSERT_TRUE(StartReplica(replica, srv, srv.bin)) << replica.Stderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server's memory settles: no count shows it
  ASSERT_TRUE(CapAddressSpace(srv.pid, 48 * kMB));
  {
    // Up to the cap first: large values until one is refused.
    const std::string fill(100 * 1024, 'f');
    for (int i = 0; i < 2000; i++) {
      Reply r = c->Cmd({"SET", "fill:" + std::to_string(i), fill});
      if (!r.ok() || r.isError()) break;
    }
    c = ConnectTo(srv);
    ASSERT_TRUE(c);
  }

  std::atomic<bool> stop{false};
  constexpr int kWriters = 3;
  std::vector<long long> acked(kWriters, 0);
  std::atomic<long long> refused{0}, connections{0};
  std::vector<std::thread> threads;
  // Joined on every way out, a failed assertion's too.
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{stop, threads};
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      Workload load(seed + uint32_t(w) + 1);
      std::unique_ptr<RespClient> to;
      const std::string counter = "ack:" + std::to_string(w);
      while (!stop.load()) {
        if (!to && !(to = ConnectTo(srv))) continue;
        to->timeoutMs = 10000;
        Reply r = to->Cmd(load.next());
        if (r.isError()) refused++;
        Reply n = to->Cmd({"INCR", counter});
        if (!n.ok()) {
          to.reset();  // closed for want of memory: a new connection
          continue;
        }
        if (!n.isError()) acked[size_t(w)] = std::max(acked[size_t(w)], (long long)n.integer);
      }
    });
  }
  threads.emplace_back([&] {
    // New connections all along, and saves and rewrites asked for.
    for (int i = 0; !stop.load(); i++) {
      auto fresh = ConnectTo(srv);
      if (!fresh) continue;
      connections++;
      fresh->timeoutMs = 10000;
      fresh->Cmd({i % 2 ? "BGSAVE" : "BGREWRITEAOF"});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the workload's pace
    }
  });
  auto runFor = [&](std::chrono::seconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until && Alive(srv))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  // Allocations fail, then writes to the files: a size limit just past
  // the appended file's end.
  runFor(std::chrono::seconds(4));
  ASSERT_TRUE(UncapAddressSpace(srv.pid));
  const long long allocRefused = refused.load();
  const long long appended = AppendedFileSize(data);
  ASSERT_GE(appended, 0);
  ASSERT_TRUE(LimitFileSize(srv.pid, appended + 256 * 1024));
  runFor(std::chrono::seconds(2));
  ASSERT_TRUE(LimitFileSize(srv.pid, 0));
  runFor(std::chrono::seconds(1));
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(Alive(srv)) << "the server ended\n" << srv.Stdout().substr(0, 4000) << srv.Stderr().substr(0, 4000);
  EXPECT_GT(allocRefused, 0) << "no allocation failed: the cap is too high";
  EXPECT_GT(refused.load(), allocRefused) << "no write was refused past the file-size limit";
  EXPECT_GT(connections.load(), 10);

  c = ConnectTo(srv);
  ASSERT_TRUE(c) << "no connection\n" << srv.Stderr().substr(0, 4000);
  {
    // Answered: a pong, or the refusal of a master whose last save failed
    // (a save started under the limits), until the next one goes through.
    const Reply pong = c->Cmd({"PING"});
    ASSERT_TRUE(pong.ok()) << "no reply\n" << srv.Stderr().substr(0, 4000);
    if (pong.isError()) EXPECT_EQ(pong.str.substr(0, 8), "MISCONF ") << Show(pong);
    else EXPECT_EQ(Show(pong), "PONG");
  }
  // Writes go through again once memory is back.
  ASSERT_TRUE(Eventually([&] { return Show(c->Cmd({"SET", "after", "1"})) == "OK"; }, 20000, 20));
  ASSERT_TRUE(Eventually(
      [&] { return Field(*c, "aof_rewrite_in_progress") == "0" && Field(*c, "rdb_bgsave_in_progress") == "0"; },
      30000, 100));
  const std::string held = Digest(*c);
  auto r = ConnectTo(replica);
  EXPECT_TRUE(Eventually([&] { return Digest(*r) == held; }, 30000, 200))
      << "replica " << Digest(*r) << ", master " << held;

  ASSERT_EQ(c->Cmd({"SHUTDOWN"}).ok(), false) << "SHUTDOWN answered";
  ASSERT_TRUE(srv.Wait(30000));
  const std::string log = srv.Stdout();
  EXPECT_EQ(srv.result.status, 0) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  ASSERT_TRUE(srv.Start(AofYaml(), {{"RDB_DIR", data}})) << srv.Stdout() << srv.Stderr();
  c = ConnectTo(srv);
  EXPECT_EQ(Digest(*c), held) << "read back from the file set";
  for (int w = 0; w < kWriters; w++) {
    const std::string counter = "ack:" + std::to_string(w);
    EXPECT_GE(std::atoll(c->Cmd({"GET", counter}).str.c_str()), acked[size_t(w)]) << counter;
  }
}

// Memory a script used and freed goes back to the system with no memory
// limit set, as after a large delete.
TEST_F(OutOfMemoryE2E, MemoryAScriptFreedGoesBack) {
  if (std::string why; !UsePlainAllocator(srv, &why)) GTEST_SKIP() << why;
  ASSERT_TRUE(srv.Start("", kCappedEnv)) << srv.Stderr();
  auto c = ConnectTo(srv);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // start-up's memory settles: no count shows it
  const long long base = ResidentBytes(srv.pid);
  Reply r = c->Cmd({"EVAL", "local t = {} for i = 1, 400000 do t[i] = {i, i} end return #t", "0"});
  ASSERT_EQ(r.integer, 400000) << Show(r);
  const long long peak = ResidentBytes(srv.pid);
  ASSERT_GT(peak, base + 64 * kMB) << "the script used too little to tell";
  EXPECT_TRUE(Eventually([&] { return ResidentBytes(srv.pid) < base + 32 * kMB; }, 15000, 20))
      << "base " << base << ", peak " << peak << ", now " << ResidentBytes(srv.pid);
}

// SIGTERM during a rewrite: shutdown joins the threads it started (a
// thread sanitizer's build exits non-zero on one left running), and the set
// loads whole afterwards.
TEST_F(OutOfMemoryE2E, ShutdownJoinsTheBackgroundThreads) {
  const std::string yaml = AofYaml();
  ASSERT_TRUE(srv.Start(yaml, {{"RDB_DIR", data}})) << srv.Stderr();
  auto c = ConnectTo(srv);
  std::vector<std::vector<std::string>> sets;
  for (int i = 0; i < 2000; i++) sets.push_back({"SET", "k:" + std::to_string(i), std::to_string(i)});
  for (const Reply& r : c->Pipeline(sets)) ASSERT_EQ(Show(r), "OK");
  struct Case {
    const char* name;
    std::vector<std::string> cmd;
  } cases[] = {{"rewrite", {"BGREWRITEAOF"}}, {"save", {"BGSAVE"}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (!Alive(srv)) {
      ASSERT_TRUE(srv.Start(yaml, {{"RDB_DIR", data}})) << srv.Stderr();
    }
    c = ConnectTo(srv);
    ASSERT_FALSE(c->Cmd(k.cmd).isError());
    srv.Signal(SIGTERM);
    ASSERT_TRUE(srv.Wait(30000));
    EXPECT_EQ(srv.result.status, 0) << srv.result.err.substr(0, 4000);
    ASSERT_TRUE(srv.Start(yaml, {{"RDB_DIR", data}})) << srv.Stderr();
    c = ConnectTo(srv);
    EXPECT_EQ(c->Cmd({"DBSIZE"}).integer, 2000);
  }
}

}  // namespace
}  // namespace velk::test
