// The memory limit against writes that grow memory past their arguments,
// memory held for a background save, and records given back: the figure
// INFO reports follows what the data holds, and the limit holds.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "memory_limit_fixture.h"

namespace velk::test {
namespace {

using memlimit::FillContainer;
using memlimit::FillSmallKeys;
using memlimit::kMB;
using memlimit::UsePlainAllocator;
using memlimit::MemoryLimitE2E;

// Each case builds a source well under the limit, then pipelines writes that
// would together add well past it: some are refused with the OOM error, the
// server lives under an address-space cap (writes of 512 MB each would pass
// it), and the figure stays near the limit.
TEST_F(MemoryLimitE2E, WritesGrowingPastTheirArgumentsKeepTheLimit) {
  constexpr long long kLimit = 16 * kMB;
  srv.memoryCap = 1ULL << 30;
  Start("noeviction", "16mb");
  std::string payload;
  auto bigString = [&](RespClient& to) { ASSERT_FALSE(to.Cmd({"SETRANGE", "src", "2097151", "x"}).isError()); };
  struct Case {
    const char* name;
    std::function<void(RespClient&)> setup;
    std::function<std::vector<std::string>(const std::string&)> write;
    int n;
    bool someFit;        // the first writes fit under the limit
    bool inMulti = false;  // the writes run in one MULTI/EXEC
  } cases[] = {
      {"SETRANGE", nullptr,
       [](const std::string& k) { return std::vector<std::string>{"SETRANGE", k, "8388608", "x"}; }, 12, true},
      {"SETBIT", nullptr,
       [](const std::string& k) { return std::vector<std::string>{"SETBIT", k, "4294967295", "1"}; }, 4, false},
      {"BITFIELD", nullptr,
       [](const std::string& k) { return std::vector<std::string>{"BITFIELD", k, "SET", "u8", "67108864", "1"}; }, 12,
       true},
      {"COPY", bigString, [](const std::string& k) { return std::vector<std::string>{"COPY", "src", k}; }, 12, true},
      {"BITOP", bigString, [](const std::string& k) { return std::vector<std::string>{"BITOP", "OR", k, "src"}; }, 12,
       true},
      {"RESTORE",
       [&](RespClient& to) {
         bigString(to);
         payload = to.Cmd({"DUMP", "src"}).str;
         ASSERT_LT(payload.size(), size_t(kMB)) << "a payload far smaller than its value";
       },
       [&](const std::string& k) { return std::vector<std::string>{"RESTORE", k, "0", payload}; }, 12, true},
      {"SUNIONSTORE", [](RespClient& to) { FillContainer(to, "SADD", "src", 10000, 100); },
       [](const std::string& k) { return std::vector<std::string>{"SUNIONSTORE", k, "src"}; }, 12, true},
      {"ZUNIONSTORE", [](RespClient& to) { FillContainer(to, "ZADD", "src", 7500, 100); },
       [](const std::string& k) { return std::vector<std::string>{"ZUNIONSTORE", k, "1", "src"}; }, 12, true},
      {"SORT STORE", [](RespClient& to) { FillContainer(to, "RPUSH", "src", 15000, 100); },
       [](const std::string& k) { return std::vector<std::string>{"SORT", "src", "BY", "nosort", "STORE", k}; }, 12,
       true},
      // Each listed element gets a copy of the 2 MB source: 1.2 GB built.
      {"SORT GET STORE",
       [&](RespClient& to) {
         bigString(to);
         FillContainer(to, "RPUSH", "list", 600, 8);
       },
       [](const std::string& k) {
         return std::vector<std::string>{"SORT", "list", "BY", "nosort", "GET", "src", "STORE", k};
       },
       2, false},
      // Growth under the dispatcher's slack, with no dispatcher check
      // between the writes.
      {"SETRANGE in MULTI", nullptr,
       [](const std::string& k) { return std::vector<std::string>{"SETRANGE", k, "131072", "x"}; }, 200, true, true},
      {"SUNIONSTORE in MULTI", [](RespClient& to) { FillContainer(to, "SADD", "src", 1000, 64); },
       [](const std::string& k) { return std::vector<std::string>{"SUNIONSTORE", k, "src"}; }, 300, true, true},
      // Values a script builds: the request's arguments are a few bytes.
      {"SET in a script", nullptr,
       [](const std::string& k) {
         return std::vector<std::string>{
             "EVAL", "local v = string.rep('x', 1048576) for i = 1, 24 do dudod.call('SET', KEYS[1] .. i, v) end",
             "1", k};
       },
       1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(Show(c->Cmd({"FLUSHALL"})), "OK");
    if (k.setup) k.setup(*c);
    ASSERT_LT(HeapNow(), kLimit / 2) << "the source fits well under the limit";
    std::vector<std::vector<std::string>> writes;
    for (int i = 0; i < k.n; i++) writes.push_back(k.write("dst:" + std::to_string(i)));
    std::vector<Reply> replies;
    if (k.inMulti) {
      writes.insert(writes.begin(), {"MULTI"});
      writes.push_back({"EXEC"});
      replies = Pipeline(*c, writes).back().elems;
      ASSERT_EQ(replies.size(), size_t(k.n)) << srv.Stderr();
    } else {
      replies = Pipeline(*c, writes);
    }
    int refused = 0;
    for (const Reply& r : replies) {
      ASSERT_TRUE(r.ok()) << "no reply: the server ended\n" << srv.Stderr();
      if (r.isError()) {
        EXPECT_NE(r.str.find("OOM command not allowed when used memory > 'maxmemory'."), std::string::npos) << r.str;
        refused++;
      }
    }
    EXPECT_GT(refused, 0);
    if (k.someFit) {
      EXPECT_LT(refused, k.n);
    }
    ExpectServing();
    EXPECT_LT(HeapNow(), kLimit + kLimit / 4);
  }
}

// Big values deleted while a background save runs: the deletes cost the
// loop little (another client's PING is answered at once), and the memory
// the save still holds for them does not make the emptied allkeys database
// refuse or evict new writes; it is given back once the save has written
// them, and what it freed counts as freed before the next sample.
TEST_F(MemoryLimitE2E, ValuesDeletedDuringABackgroundSaveNeitherStallNorFillTheLimit) {
  Start("allkeys-lru", "32mb", {{"VELK_TEST_SAVER_DELAY_US", "600"}});
  constexpr int kKeys = 12;
  // Bytes that do not compress, so that writing them takes its time.
  std::string value(2 * kMB, '\0');
  uint64_t x = 88172645463325252ULL;
  for (char& ch : value) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x);
  }
  for (int i = 0; i < kKeys; i++) ASSERT_EQ(Show(c->Cmd({"SET", "v:" + std::to_string(i), value})), "OK");
  std::vector<std::vector<std::string>> dels = {{"BGSAVE"}};
  for (int i = 0; i < kKeys; i++) dels.push_back({"DEL", "v:" + std::to_string(i)});
  auto other = Connect();
  std::string batch;
  for (const auto& args : dels) batch += EncodeCommand(args);
  ASSERT_TRUE(c->SendRaw(batch));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(other->Cmd({"PING"}).str, "PONG");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 1000);
  for (size_t i = 0; i < dels.size(); i++) ASSERT_FALSE(c->Read().isError());
  ASSERT_EQ(c->Cmd({"DBSIZE"}).integer, 0);

  std::string fresh(2 * kMB, 'n');
  for (int i = 0; i < 11; i++) EXPECT_EQ(Show(c->Cmd({"SET", "n:" + std::to_string(i), fresh})), "OK") << i;
  EXPECT_EQ(c->Cmd({"DBSIZE"}).integer, 11);
  EXPECT_EQ(InfoField(*c, "evicted_keys"), "0");
  // The save ends; what it held goes back.
  ASSERT_TRUE(Eventually([&] { return InfoField(*c, "rdb_bgsave_in_progress") == "0"; }));
  EXPECT_TRUE(UsedMemoryFallsBelow(16 * kMB + kKeys * 2 * kMB / 2)) << UsedMemory();
  // Nor does memory the save freed since the last sample.
  EXPECT_EQ(c->Cmd({"DBSIZE"}).integer, 11);
  EXPECT_EQ(InfoField(*c, "evicted_keys"), "0");
}

// Small records freed by FLUSHALL leave the figure: the record pool gives
// its emptied blocks back.
TEST_F(MemoryLimitE2E, FlushedSmallRecordsLeaveTheMemoryFigure) {
  Start("allkeys-lru", "0");
  const long long base = MeasuredMemory();
  std::string value(40, 'v');
  ASSERT_NO_FATAL_FAILURE(FillSmallKeys(*c, 100000, value, 1000));
  const long long grown = MeasuredMemory() - base;
  ASSERT_GT(grown, 5 * kMB);
  ASSERT_EQ(Show(c->Cmd({"FLUSHALL"})), "OK");
  EXPECT_TRUE(UsedMemoryFallsBelow(base + grown / 10)) << "base " << base << ", grown " << grown << ", now "
                                                          << UsedMemory();
}

// Tables a flush hands to a running background save are held for the save,
// like the values it parks: the emptied database takes new writes up to the
// limit without refusing or evicting any, and the memory goes back once the
// save has written the tables.
TEST_F(MemoryLimitE2E, TablesFlushedDuringASaveCountAsHeldForIt) {
  constexpr int kKeys = 2400, kFresh = 2000;
  // The save is held until the new writes are done.
  memlimit::SaveHold save;
  Start("noeviction", "40mb", save.ServerEnv());
  const std::string value(10 * 1024, 'v');
  auto write = [&](const std::string& prefix, int n) {
    int refused = 0;
    for (int at = 0; at < n; at += 100) {
      std::vector<std::vector<std::string>> sets;
      for (int i = at; i < at + 100 && i < n; i++) sets.push_back({"SET", prefix + std::to_string(i), value});
      for (const Reply& r : Pipeline(*c, sets)) {
        EXPECT_TRUE(r.ok());
        if (r.isError()) refused++;
      }
    }
    return refused;
  };
  for (const char* policy : {"noeviction", "allkeys-lru"}) {
    SCOPED_TRACE(policy);
    ASSERT_TRUE(Eventually([&] { return InfoField(*c, "rdb_bgsave_in_progress") == "0"; }));
    ASSERT_EQ(Show(c->Cmd({"CONFIG", "SET", "maxmemory-policy", policy})), "OK");
    ASSERT_EQ(Show(c->Cmd({"FLUSHALL"})), "OK");
    ASSERT_EQ(write("old:", kKeys), 0);
    const std::string evicted = InfoField(*c, "evicted_keys");
    save.Hold();
    ASSERT_EQ(Show(c->Cmd({"BGSAVE"})), "Background saving started");
    ASSERT_EQ(Show(c->Cmd({"FLUSHDB"})), "OK");
    EXPECT_EQ(write("new:", kFresh), 0);
    EXPECT_EQ(c->Cmd({"DBSIZE"}).integer, kFresh);
    EXPECT_EQ(InfoField(*c, "evicted_keys"), evicted);
    EXPECT_EQ(InfoField(*c, "rdb_bgsave_in_progress"), "1") << "the writes ran during the save";
    // The save ends and frees the tables.
    save.Release();
    ASSERT_TRUE(Eventually([&] { return InfoField(*c, "rdb_bgsave_in_progress") == "0"; }));
    EXPECT_EQ(InfoField(*c, "rdb_last_bgsave_status"), "ok");
    EXPECT_TRUE(UsedMemoryFallsBelow(kFresh * long(value.size()) + 12 * kMB)) << UsedMemory();
  }
}

// Memory freed in bulk goes back to the system whatever the limit: with none,
// and with one too small for a soft heap limit below it.
TEST_F(MemoryLimitE2E, LargeFreesGoBackToTheSystem) {
  if (std::string why; !UsePlainAllocator(srv, &why)) GTEST_SKIP() << why;
  Start("allkeys-lru", "0");
  std::string value(40, 'v');
  for (const char* maxmemory : {"0", "400mb"}) {
    SCOPED_TRACE(std::string("maxmemory ") + maxmemory);
    ASSERT_EQ(Show(c->Cmd({"CONFIG", "SET", "maxmemory", maxmemory})), "OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // memory settles: no count shows it
    const long long base = ResidentBytes(srv.pid);
    ASSERT_NO_FATAL_FAILURE(FillSmallKeys(*c, 1000000, value, 10000));
    const long long grown = ResidentBytes(srv.pid) - base;
    ASSERT_GT(grown, 60 * kMB);
    ASSERT_EQ(Show(c->Cmd({"FLUSHALL"})), "OK");
    EXPECT_TRUE(Eventually([&] { return ResidentBytes(srv.pid) < base + grown / 4; }, 10000, 20))
        << "base " << base << ", grown " << grown << ", now " << ResidentBytes(srv.pid);
  }
}

// Memory a script's tables took goes back to the system once the script has
// dropped them, with no limit as with one: the hand-back followed only
// frees of keys.
TEST_F(MemoryLimitE2E, MemoryAScriptFreedGoesBackToTheSystem) {
  if (std::string why; !UsePlainAllocator(srv, &why)) GTEST_SKIP() << why;
  Start("allkeys-lru", "0");
  const std::string script = "local t = {} for i = 1, 1000000 do t[i] = {i} end return #t";
  for (const char* maxmemory : {"0", "400mb"}) {
    SCOPED_TRACE(std::string("maxmemory ") + maxmemory);
    ASSERT_EQ(Show(c->Cmd({"CONFIG", "SET", "maxmemory", maxmemory})), "OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // memory settles: no count shows it
    const long long base = ResidentBytes(srv.pid);
    ASSERT_EQ(c->Cmd({"EVAL", script, "0"}).integer, 1000000);
    const long long grown = PeakResidentBytes(srv.pid) - base;
    ASSERT_GT(grown, 60 * kMB);
    EXPECT_TRUE(Eventually([&] { return ResidentBytes(srv.pid) < base + grown / 4; }, 10000, 100))
        << "base " << base << ", grown " << grown << ", now " << ResidentBytes(srv.pid);
  }
}

// Fills set "big" with n members; with `sorted` a sorted set, its members'
// scores out of their order of addition.
void FillBigSet(RespClient& c, int n, bool sorted = false) {
  for (int at = 0; at < n; at += 20000) {
    std::vector<std::vector<std::string>> batch;
    for (int i = at; i < at + 20000; i += 1000) {
      std::vector<std::string> add = {sorted ? "ZADD" : "SADD", "big"};
      for (int j = i; j < i + 1000; j++) {
        if (sorted) add.push_back(std::to_string(j % 9973));
        add.push_back("member:" + std::to_string(j));
      }
      batch.push_back(std::move(add));
    }
    for (const Reply& r : c.Pipeline(batch)) ASSERT_EQ(r.integer, 1000) << Show(r);
  }
}

// A writer sends one small SET after another while `free` runs on another
// connection, until the lazy-free worker is done and as many replies again
// came after it; the longest the writer waited for a reply (in ms) after the
// free was sent, or with `fromReply` after its reply came.
long long WritersLongestGapMs(MemoryLimitE2E& t, const std::vector<std::string>& free, bool fromReply = false) {
  auto writer = t.Connect();
  std::atomic<bool> stop{false};
  std::atomic<long long> replies{0}, longestMs{0};
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> fromTicks{Clock::time_point::max().time_since_epoch().count()};
  std::thread w([&] {
    auto last = Clock::now();
    while (!stop.load() && writer->Cmd({"SET", "{t}steady", "1"}).str == "OK") {
      const auto now = Clock::now();
      const auto since = std::max(last, Clock::time_point(Clock::duration(fromTicks.load())));
      const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
      longestMs.store(std::max(longestMs.load(), ms));
      last = now;
      replies++;
    }
  });
  EXPECT_TRUE(Eventually([&] { return replies.load() > 100; }, 10000, 5));
  if (!fromReply) fromTicks.store(Clock::now().time_since_epoch().count());
  EXPECT_FALSE(t.c->Cmd(free).isError());
  if (fromReply) fromTicks.store(Clock::now().time_since_epoch().count());
  EXPECT_TRUE(Eventually([&] { return InfoField(*t.c, "lazyfree_pending_objects") == "0"; }, 60000, 20));
  // As many replies again after the free as before it.
  const long long freed = replies.load();
  EXPECT_TRUE(Eventually([&] { return replies.load() > freed + 2000; }, 30000, 5));
  stop = true;
  w.join();
  EXPECT_GT(replies.load(), freed) << "the writer stopped";
  return longestMs.load();
}

// Fills n string keys of one slot ({t}) in a cluster node's database.
void FillTaggedKeys(RespClient& c, int n) {
  for (int at = 0; at < n; at += 20000) {
    std::vector<std::vector<std::string>> batch;
    for (int i = at; i < at + 20000 && i < n; i += 500) {
      std::vector<std::string> mset = {"MSET"};
      for (int j = i; j < i + 500 && j < n; j++) mset.insert(mset.end(), {"{t}" + std::to_string(j), "v"});
      batch.push_back(std::move(mset));
    }
    for (const Reply& r : c.Pipeline(batch)) ASSERT_EQ(Show(r), "OK");
  }
}

// Restarts the server as a cluster node serving every slot.
void StartClusterNode(MemoryLimitE2E& t) {
  t.c.reset();
  t.srv.Signal(SIGKILL);
  t.srv.Wait();
  const std::string yaml = "Cluster:\n  ClusterEnabled: \"yes\"\n";
  ASSERT_TRUE(t.srv.Start(yaml, {{"NETWORK_PORT", std::to_string(FreePortPair(10000))}})) << t.srv.Stderr();
  t.c = t.Connect();
  std::vector<std::string> addSlots = {"CLUSTER", "ADDSLOTS"};
  for (int slot = 0; slot < 16384; slot++) addSlots.push_back(std::to_string(slot));
  ASSERT_EQ(Show(t.c->Cmd(addSlots)), "OK");
  ASSERT_TRUE(Eventually([&] { return t.c->Cmd({"SET", "{t}probe", "1"}).str == "OK"; }, 30000, 50));
}

// A set of millions of members unlinked, deleted at once, or a database
// holding it flushed asynchronously, a sorted set unlinked, and a cluster
// node's keys and slot index flushed asynchronously: a writer sending one
// small SET after another meanwhile and after it gets its replies without a
// long wait (for DEL, after its reply). The allocator merged the blocks the
// worker freed on the loop's next larger request, at once, and the node's
// slot index was freed on the loop: the writer waited for seconds. A
// structure freed apart from the one interleaved with it (the slot index
// after the keys' tables, the skiplist before the member table) left
// millions of free blocks for a hand-back to walk under the allocator's
// lock. The bound is loose, for a loaded machine.
TEST_F(MemoryLimitE2E, AWriterIsServedWhileAnUnlinkedSetIsFreed) {
  if (std::string why; !UsePlainAllocator(srv, &why)) GTEST_SKIP() << why;
  Start("noeviction", "0");
  struct Case {
    std::vector<std::string> free;
    bool cluster;
    bool fromReply;
    bool sorted = false;
  } cases[] = {
      {{"UNLINK", "big"}, false, false},
      {{"FLUSHALL", "ASYNC"}, false, false},
      {{"DEL", "big"}, false, true},
      {{"UNLINK", "big"}, false, false, true},
      {{"FLUSHALL", "ASYNC"}, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.free[0] + (k.cluster ? " in cluster mode" : "") + (k.sorted ? " of a sorted set" : ""));
    if (k.cluster) {
      ASSERT_NO_FATAL_FAILURE(StartClusterNode(*this));
      ASSERT_NO_FATAL_FAILURE(FillTaggedKeys(*c, 2000000));
    } else {
      ASSERT_NO_FATAL_FAILURE(FillBigSet(*c, k.sorted ? 1000000 : 2000000, k.sorted));
    }
    const long long gap = WritersLongestGapMs(*this, k.free, k.fromReply);
    EXPECT_LT(gap, 1000) << "the loop paused " << gap << " ms";
  }
}

// An asynchronous flush on a cluster node hands the slot index to the
// lazy-free worker with the tables: while the worker is still busy with an
// earlier large value, the pending count holds the index's entries too,
// and the node already counts no key in any slot.
TEST_F(MemoryLimitE2E, AnAsynchronousFlushHandsTheSlotIndexToTheWorker) {
  ASSERT_NO_FATAL_FAILURE(StartClusterNode(*this));
  constexpr long long kKeys = 100000;
  ASSERT_NO_FATAL_FAILURE(FillTaggedKeys(*c, kKeys));
  ASSERT_NO_FATAL_FAILURE(FillBigSet(*c, 1000000));
  const std::string slot = std::to_string(c->Cmd({"CLUSTER", "KEYSLOT", "{t}"}).integer);
  ASSERT_EQ(c->Cmd({"UNLINK", "big"}).integer, 1);
  ASSERT_EQ(Show(c->Cmd({"FLUSHALL", "ASYNC"})), "OK");
  EXPECT_EQ(c->Cmd({"CLUSTER", "COUNTKEYSINSLOT", slot}).integer, 0);
  const long long pending = std::atoll(InfoField(*c, "lazyfree_pending_objects").c_str());
  // The set, then the flushed keys ({t}probe among them) once in the table
  // and once in the index.
  const long long flushed = kKeys + 1;
  ASSERT_GT(pending, 0) << "the worker was done before the count was read";
  EXPECT_EQ(pending, 1 + 2 * flushed);
  EXPECT_TRUE(Eventually([&] { return InfoField(*c, "lazyfree_pending_objects") == "0"; }, 60000, 20));
  EXPECT_EQ(c->Cmd({"DBSIZE"}).integer, 0);
}

// The memory of a large value goes back to the system as the value is
// freed: soon after DEL answers, or the lazy-free worker is done after
// UNLINK or FLUSHALL ASYNC, the resident size is near what it was before
// the value was built. (Soon, not at once: on a loaded machine the freeing
// thread may stop handing back in steps and leave the rest to the cron.)
TEST_F(MemoryLimitE2E, MemoryGoesBackAsALargeValueIsFreed) {
  if (std::string why; !UsePlainAllocator(srv, &why)) GTEST_SKIP() << why;
  Start("noeviction", "0");
  const long long base = ResidentBytes(srv.pid);
  const std::vector<std::string> frees[] = {{"DEL", "big"}, {"UNLINK", "big"}, {"FLUSHALL", "ASYNC"}};
  for (const auto& free : frees) {
    SCOPED_TRACE(free[0] + " " + free.back());
    // What the case before freed is back first.
    ASSERT_TRUE(Eventually([&] { return ResidentBytes(srv.pid) < base + 40 * kMB; }, 30000, 20));
    ASSERT_NO_FATAL_FAILURE(FillBigSet(*c, 2000000));
    const long long grown = ResidentBytes(srv.pid) - base;
    ASSERT_GT(grown, 100 * kMB);
    ASSERT_FALSE(c->Cmd(free).isError());
    ASSERT_TRUE(Eventually([&] { return InfoField(*c, "lazyfree_pending_objects") == "0"; }, 60000, 1));
    EXPECT_TRUE(Eventually([&] { return ResidentBytes(srv.pid) < base + grown / 3; }, 5000, 20))
        << "base " << base << ", grown " << grown << ", now " << ResidentBytes(srv.pid);
  }
}

}  // namespace
}  // namespace velk::test

