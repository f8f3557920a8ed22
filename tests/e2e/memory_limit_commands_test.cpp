// The memory limit inside commands: an eviction pass a command runs while it
// grows leaves the keys it holds alone, a failed allocation frees what the
// command built, and growth no write argument pays for is admitted too.
#include <signal.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_limit_fixture.h"

namespace velk::test {
namespace {

using memlimit::CapAddressSpace;
using memlimit::Env;
using memlimit::FillContainer;
using memlimit::kMB;
using memlimit::UsePlainAllocator;
using memlimit::MemoryLimitE2E;
using memlimit::UncapAddressSpace;

constexpr int kBigKeys = 40;
constexpr size_t kBigValue = 100 * 1024;

std::string bigKey(int i) { return "k:" + std::to_string(i); }

// Sends `cmds`, 20 to a pipeline: each is answered and none with an error.
void expectAllDone(RespClient& to, const std::vector<std::vector<std::string>>& cmds) {
  for (size_t at = 0; at < cmds.size(); at += 20) {
    const std::vector<std::vector<std::string>> batch(cmds.begin() + at, cmds.begin() + std::min(at + 20, cmds.size()));
    for (const Reply& r : to.Pipeline(batch)) {
      ASSERT_TRUE(r.ok()) << "no reply";
      ASSERT_FALSE(r.isError()) << r.str;
    }
  }
}

// 40 strings of 100 KB, then the limit a little above what the server holds.
void fillAtTheLimit(MemoryLimitE2E& t) {
  std::vector<std::vector<std::string>> sets;
  for (int i = 0; i < kBigKeys; i++) sets.push_back({"SET", bigKey(i), std::string(kBigValue, 'a' + i % 26)});
  for (const Reply& r : t.Pipeline(*t.c, sets)) ASSERT_EQ(Show(r), "OK");
  const long long held = t.HeapNow();
  ASSERT_EQ(Show(t.c->Cmd({"CONFIG", "SET", "maxmemory", std::to_string(held + 256 * 1024)})), "OK");
}

// One random write on the big keys: each may grow a key past the limit.
std::vector<std::string> randomWrite(std::mt19937& rng) {
  auto key = [&] { return bigKey(int(rng() % kBigKeys)); };
  switch (rng() % 5) {
    case 0: {
      const int from = int(rng() % kBigKeys), to = (from + 1 + int(rng() % (kBigKeys - 1))) % kBigKeys;
      return {"COPY", bigKey(from), bigKey(to), "REPLACE"};
    }
    case 1:
      return {"APPEND", key(), std::string(1024 + rng() % 4096, 'p')};
    case 2:
      return {"SETRANGE", key(), std::to_string(rng() % (2 * kBigValue)), "r"};
    case 3:
      return {"SETBIT", key(), std::to_string(rng() % (16 * kBigValue)), "1"};
    default:
      return {"SET", key(), std::string(kBigValue, 's')};
  }
}

// Seeded random writes at the limit, in the policies whose pass may choose
// any key (and LRU while a save stands the access stamps still): every write
// is answered (done or refused with the OOM error), the server lives, and
// evictions did run inside the commands.
TEST_F(MemoryLimitE2E, EvictionInsideACommandSparesTheKeysItHolds) {
  struct Case {
    const char* policy;
    bool duringSave;
  } cases[] = {{"allkeys-random", false}, {"allkeys-lru", true}, {"allkeys-lfu", false}, {"allkeys-random", true}};
  // The save is held until the writes are done.
  memlimit::SaveHold save;
  Start("noeviction", "0", save.ServerEnv());
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.policy) + (k.duringSave ? " during a save" : ""));
    ASSERT_EQ(Show(c->Cmd({"CONFIG", "SET", "maxmemory", "0"})), "OK");
    ASSERT_EQ(Show(c->Cmd({"CONFIG", "SET", "maxmemory-policy", k.policy})), "OK");
    ASSERT_EQ(Show(c->Cmd({"FLUSHALL"})), "OK");
    const long long evictedBefore = std::atoll(InfoField(*c, "evicted_keys").c_str());
    fillAtTheLimit(*this);
    if (k.duringSave) {
      save.Hold();
      ASSERT_EQ(Show(c->Cmd({"BGSAVE"})), "Background saving started");
    }
    for (unsigned seed = 1; seed <= 5; seed++) {
      std::mt19937 rng(seed);
      std::vector<std::vector<std::string>> writes;
      for (int i = 0; i < 120; i++) writes.push_back(randomWrite(rng));
      for (const Reply& r : Pipeline(*c, writes)) {
        ASSERT_TRUE(r.ok()) << "seed " << seed << ": no reply, the server ended\n" << srv.Stderr();
        if (r.isError()) {
          EXPECT_NE(r.str.find("OOM command not allowed"), std::string::npos) << r.str;
        }
      }
    }
    ExpectServing();
    EXPECT_GT(std::atoll(InfoField(*c, "evicted_keys").c_str()), evictedBefore);
    if (k.duringSave) {
      EXPECT_EQ(InfoField(*c, "rdb_bgsave_in_progress"), "1") << "the writes ran during the save";
      save.Release();
      ASSERT_TRUE(Eventually([&] { return InfoField(*c, "rdb_bgsave_in_progress") == "0"; }));
      EXPECT_EQ(InfoField(*c, "rdb_last_bgsave_status"), "ok");
    }
  }
}

// A MULTI block or a script that writes a key and then grows others past the
// limit still finds every key it looked up at its end: the passes its writes
// run evict other keys, or refuse the growth.
TEST_F(MemoryLimitE2E, EvictionInsideABlockOrScriptSparesWhatItLookedUp) {
  Start("allkeys-random", "0");
  std::string grow(64 * 1024, 'g');
  std::vector<std::string> touched = {"fresh"};
  for (int i = 0; i < kBigKeys; i += 4) touched.push_back(bigKey(i));
  struct Case {
    const char* name;
    std::function<Reply()> run;  // the EXISTS count of the touched keys at the block's end
  } cases[] = {
      {"MULTI",
       [&] {
         std::vector<std::vector<std::string>> block = {{"MULTI"}, {"SET", "fresh", std::string(kBigValue, 'f')}};
         for (size_t i = 1; i < touched.size(); i++) block.push_back({"APPEND", touched[i], grow});
         for (int i = 0; i < kBigKeys; i++) block.push_back({"SETRANGE", bigKey(i), std::to_string(2 * kBigValue), "x"});
         std::vector<std::string> exists = {"EXISTS"};
         exists.insert(exists.end(), touched.begin(), touched.end());
         block.push_back(exists);
         block.push_back({"EXEC"});
         Reply r = Pipeline(*c, block).back();
         return r.elems.empty() ? r : r.elems.back();
       }},
      {"script",
       [&] {
         const char* body =
             "dudod.call('SET', KEYS[1], ARGV[1]) "
             "for i = 2, #KEYS do pcall(dudod.call, 'APPEND', KEYS[i], ARGV[2]) end "
             "for i = 0, 39 do pcall(dudod.call, 'SETRANGE', 'k:' .. i, ARGV[3], 'x') end "
             "return dudod.call('EXISTS', unpack(KEYS))";
         std::vector<std::string> eval = {"EVAL", body, std::to_string(touched.size())};
         eval.insert(eval.end(), touched.begin(), touched.end());
         eval.insert(eval.end(), {std::string(kBigValue, 'f'), grow, std::to_string(2 * kBigValue)});
         return c->Cmd(eval);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(Show(c->Cmd({"FLUSHALL"})), "OK");
    ASSERT_EQ(Show(c->Cmd({"CONFIG", "SET", "maxmemory", "0"})), "OK");
    fillAtTheLimit(*this);
    const long long evictedBefore = std::atoll(InfoField(*c, "evicted_keys").c_str());
    Reply r = k.run();
    ASSERT_TRUE(r.ok()) << "no reply, the server ended\n" << srv.Stderr();
    EXPECT_EQ(Show(r), std::to_string(touched.size()));
    EXPECT_GT(std::atoll(InfoField(*c, "evicted_keys").c_str()), evictedBefore);
    ExpectServing();
  }
}

// Every builder and every read that builds a value, run with the address
// space capped a little above what the server maps: the allocation fails part
// way, the command fails with the OOM error (or its client is closed after a
// partial reply), what it built is freed, nothing on that path ends the
// process, and writes are accepted afterwards.
TEST_F(MemoryLimitE2E, FailedAllocationFreesWhatTheCommandBuilt) {
  if (std::string why; !UsePlainAllocator(srv, &why)) GTEST_SKIP() << why;
  constexpr int kMembers = 600000;
  // The sources, made once and restored on the server of each case that
  // reads it.
  const std::function<void(RespClient&)> fills[] = {
      [](RespClient& to) { FillContainer(to, "SADD", "S1", kMembers, 12); },
      [](RespClient& to) { FillContainer(to, "ZADD", "Z1", kMembers / 2, 12); },
      [](RespClient& to) { FillContainer(to, "RPUSH", "L1", kMembers, 12); },
      [](RespClient& to) {
        std::vector<std::vector<std::string>> batch;
        for (int at = 0; at < kMembers / 2; at += 500) {
          std::vector<std::string> geoadd = {"GEOADD", "G1"};
          for (int i = at; i < at + 500; i++)
            geoadd.insert(geoadd.end(), {std::to_string(-170 + (i % 3400) * 0.1),
                                         std::to_string(-80 + (i / 3400) * 0.1), "p" + std::to_string(i)});
          batch.push_back(std::move(geoadd));
        }
        ASSERT_NO_FATAL_FAILURE(expectAllDone(to, batch));
      },
  };
  enum { S1 = 1, Z1 = 2, L1 = 4, G1 = 8 };
  const char* names[] = {"S1", "Z1", "L1", "G1"};
  // The sources a case reads, each in short: the length and a digest of its
  // serialized form.
  auto sources = [&names](RespClient& to, int which) {
    std::string all;
    for (int j = 0; j < 4; j++) {
      if (!(which & (1 << j))) continue;
      const std::string dump = to.Cmd({"DUMP", names[j]}).str;
      all += std::string(names[j]) + " " + std::to_string(dump.size()) + " " +
             std::to_string(std::hash<std::string>{}(dump)) + "; ";
    }
    return all;
  };
  // Integers: a short payload that restores to a large table.
  Start("noeviction", "0");
  std::vector<std::vector<std::string>> sadds;
  for (int at = 0; at < 2 * kMembers; at += 500) {
    std::vector<std::string> sadd = {"SADD", "SI"};
    for (int i = at; i < at + 500; i++) sadd.push_back(std::to_string(i));
    sadds.push_back(std::move(sadd));
  }
  ASSERT_NO_FATAL_FAILURE(expectAllDone(*c, sadds));
  const std::string payload = c->Cmd({"DUMP", "SI"}).str;
  ASSERT_GT(payload.size(), size_t(kMB));
  std::string made[4];
  for (int j = 0; j < 4; j++) {
    fills[j](*c);
    made[j] = c->Cmd({"DUMP", names[j]}).str;
    ASSERT_GT(made[j].size(), size_t(kMB)) << names[j];
  }
  struct Case {
    std::vector<std::string> cmd;
    int sources;
    bool read;                      // the reply may be cut: the client is then closed
    long long headroom = 12 * kMB;  // room for the request itself
  } cases[] = {
      {{"SUNIONSTORE", "D", "S1", "S1"}, S1, false},
      {{"SINTERSTORE", "D", "S1", "S1"}, S1, false},
      {{"SDIFFSTORE", "D", "S1", "nokey"}, S1, false},
      {{"SUNION", "S1", "S1"}, S1, true},
      {{"SDIFF", "S1", "nokey"}, S1, true},
      {{"ZUNIONSTORE", "D", "2", "Z1", "S1"}, Z1 | S1, false},
      {{"ZINTERSTORE", "D", "2", "Z1", "Z1"}, Z1, false},
      {{"ZDIFFSTORE", "D", "1", "Z1"}, Z1, false},
      {{"ZDIFF", "1", "Z1"}, Z1, true},
      {{"ZRANGESTORE", "D", "Z1", "0", "-1"}, Z1, false},
      {{"GEOSEARCHSTORE", "D", "G1", "FROMLONLAT", "0", "0", "BYBOX", "40000", "40000", "km"}, G1, false},
      {{"GEORADIUS", "G1", "0", "0", "20000", "km", "STORE", "D"}, G1, false},
      {{"SORT", "L1", "ALPHA", "STORE", "D"}, L1, false},
      {{"SORT", "L1", "ALPHA"}, L1, true},
      {{"RESTORE", "D", "0", payload, "REPLACE"}, 0, false, 24 * kMB},
      {{"COPY", "S1", "D"}, S1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cmd[0] + " " + k.cmd[1]);
    // A fresh server each: memory an earlier case freed stays mapped, and
    // would let this one grow past the cap. One allocator arena, which grows
    // only by mapping more: a thread's own arena reserves its address space
    // ahead. Warnings only: the failure's log line is the first the loop
    // writes.
    Restart("noeviction", "0", {{"GENERAL_LOG_LEVEL", "warn"}, {"GLIBC_TUNABLES", "glibc.malloc.arena_max=1"}});
    for (int j = 0; j < 4; j++) {
      if (k.sources & (1 << j)) {
        ASSERT_EQ(Show(c->Cmd({"RESTORE", names[j], "0", made[j]})), "OK") << names[j];
      }
    }
    const std::string whole = sources(*c, k.sources);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server's memory settles: no count shows it
    const long long base = HeapNow();
    ASSERT_TRUE(CapAddressSpace(srv.pid, k.headroom));
    auto client = Connect();
    Reply r = client->Cmd(k.cmd);
    if (r.ok()) {
      EXPECT_TRUE(r.isError()) << "the command needs more than the cap leaves: " << Show(r).substr(0, 80);
      if (r.isError()) {
        EXPECT_NE(r.str.find("OOM"), std::string::npos) << r.str;
      }
    } else {
      EXPECT_TRUE(k.read) << "a store answers; only a cut reply closes the client";
    }
    ExpectServing();
    // What the command built went back (with the client and its request);
    // a small write fits again.
    client.reset();
    EXPECT_TRUE(Eventually([&] { return HeapNow() < base + 2 * kMB; }, 5000)) << HeapNow() - base;
    EXPECT_EQ(Show(c->Cmd({"SET", "small", "v"})), "OK");
    EXPECT_EQ(c->Cmd({"EXISTS", "D"}).integer, 0);
    // The sources are whole.
    ASSERT_TRUE(UncapAddressSpace(srv.pid));
    EXPECT_EQ(sources(*c, k.sources), whole);
  }
}

// What the keyspace holds, in short: the key count and the members of S1
// (the sum of their hashes: the same whatever order the reply lists them in).
std::string keyspaceDigest(RespClient& c) {
  Reply members = c.Cmd({"SMEMBERS", "S1"});
  size_t sum = 0;
  for (const Reply& m : members.elems) sum += std::hash<std::string>{}(m.str);
  return "keys " + std::to_string(c.Cmd({"DBSIZE"}).integer) + ", members " + std::to_string(members.elems.size()) +
         ", digest " + std::to_string(sum);
}

// Writes that fail on an allocation part way, under an address-space cap,
// after changing data: the replica and the append-only file (read back by a
// fresh server) end up holding what the server holds, neither more (a
// removal queued that did not happen, the command sent whole) nor less (a
// change that happened but was never sent).
TEST_F(MemoryLimitE2E, FailedAllocationLeavesTheReplicaAndTheFileAlike) {
  if (std::string why; !UsePlainAllocator(srv, &why)) GTEST_SKIP() << why;
  constexpr int kMembers = 300000;
  std::vector<std::string> mset = {"MSET"};
  for (int i = 0; i < 150000; i++) mset.insert(mset.end(), {"m:" + std::to_string(i), "v"});
  const std::vector<std::string> cases[] = {
      {"SPOP", "S1", "100000"},  // a few members: removed one by one
      {"SPOP", "S1", "275000"},  // most members: the survivors make a new set
      mset,                      // keys added one by one, sent as the command itself
  };
  const Env env = {{"GENERAL_LOG_LEVEL", "warn"}, {"GLIBC_TUNABLES", "glibc.malloc.arena_max=1"}};
  for (const auto& cmd : cases) {
    SCOPED_TRACE(cmd[0] + " " + cmd[1] + " " + cmd[2]);
    const std::string data = MakeTempDir();
    Env withDir = env;
    withDir.push_back({"RDB_DIR", data});
    const std::string yaml = AofYaml("  AppendFSync: \"always\"\n");
    c.reset();
    if (srv.pid > 0) {
      srv.Signal(SIGKILL);
      srv.Wait();
    }
    ASSERT_TRUE(srv.Start(yaml, withDir)) << srv.Stderr();
    c = Connect();
    FillContainer(*c, "SADD", "S1", kMembers, 12);
    ServerProcess replica;
    replica.bin = srv.bin;
    ASSERT_TRUE(replica.Start("", env)) << replica.Stderr();
    RespClient r;
    ASSERT_TRUE(r.Connect("127.0.0.1", replica.port));
    r.timeoutMs = 30000;
    ASSERT_EQ(Show(r.Cmd({"REPLICAOF", "127.0.0.1", std::to_string(srv.port)})), "OK");
    ASSERT_TRUE(Eventually([&] { return r.Cmd({"SCARD", "S1"}).integer == kMembers; }, 60000, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the master's memory settles: no count shows it

    ASSERT_TRUE(CapAddressSpace(srv.pid, 12 * kMB));
    {
      auto client = Connect();
      Reply failed = client->Cmd(cmd);
      if (failed.ok()) {
        EXPECT_TRUE(failed.isError()) << "the command needs more than the cap leaves: " << Show(failed).substr(0, 80);
      }
    }
    ASSERT_TRUE(UncapAddressSpace(srv.pid));
    ExpectServing();
    const std::string held = keyspaceDigest(*c);
    EXPECT_TRUE(Eventually([&] { return keyspaceDigest(r) == held; }, 60000, 200))
        << "the replica holds " << keyspaceDigest(r) << ", the server " << held << "\n" << srv.Stdout();
    ASSERT_TRUE(Eventually(
        [&] { return InfoField(*c, "aof_rewrite_scheduled") == "0" && InfoField(*c, "aof_rewrite_in_progress") == "0"; },
        60000, 100));
    c.reset();
    srv.Signal(SIGKILL);
    srv.Wait();
    ASSERT_TRUE(srv.Start(yaml, withDir)) << srv.Stderr();
    c = Connect();
    EXPECT_EQ(keyspaceDigest(*c), held) << "read back from the append-only file";
    (void)!system(("rm -rf '" + data + "'").c_str());
  }
}

// A write that makes a new list, set, sorted set or hash and whose first
// add fails on an allocation (a value larger than the capped address space
// leaves room for, queued in a block before the cap) leaves no empty key.
TEST_F(MemoryLimitE2E, FailedFirstAddLeavesNoEmptyKey) {
  if (std::string why; !UsePlainAllocator(srv, &why)) GTEST_SKIP() << why;
  const std::string big(32 * kMB, 'b');
  const std::vector<std::string> cases[] = {
      {"SADD", "fresh", big},
      {"HSET", "fresh", "f", big},
      {"RPUSH", "fresh", big},
      {"ZADD", "fresh", "1", big},
  };
  for (const auto& cmd : cases) {
    SCOPED_TRACE(cmd[0]);
    Restart("noeviction", "0", {{"GENERAL_LOG_LEVEL", "warn"}, {"GLIBC_TUNABLES", "glibc.malloc.arena_max=1"}});
    auto client = Connect();
    ASSERT_EQ(Show(client->Cmd({"MULTI"})), "OK");
    ASSERT_EQ(Show(client->Cmd(cmd)), "QUEUED");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server's memory settles: no count shows it
    ASSERT_TRUE(CapAddressSpace(srv.pid, 8 * kMB));
    Reply r = client->Cmd({"EXEC"});
    ASSERT_TRUE(UncapAddressSpace(srv.pid));
    if (r.ok()) {
      ASSERT_EQ(r.elems.size(), size_t(1)) << Show(r).substr(0, 80);
      EXPECT_NE(r.elems[0].str.find("OOM"), std::string::npos) << Show(r).substr(0, 80);
    }
    ExpectServing();
    EXPECT_EQ(c->Cmd({"EXISTS", "fresh"}).integer, 0) << "type " << Show(c->Cmd({"TYPE", "fresh"}));
  }
}

// Growth no write argument pays for: the pending entries a group read
// delivers or a forced claim makes, and the dense counter a few elements or a
// merge turn a counter into. Each is admitted against the limit, refused with
// the OOM error past it, and the figure stays near it.
TEST_F(MemoryLimitE2E, GrowthNoArgumentPaysForIsAdmittedAgainstTheLimit) {
  constexpr long long kLimit = 8 * kMB;
  constexpr int kEntries = 5000, kGroups = 16;
  Start("noeviction", "8mb");
  auto addEntries = [&](RespClient& to, int from, int n) {
    std::vector<std::vector<std::string>> adds;
    for (int i = from; i < from + n; i++) adds.push_back({"XADD", "s", std::to_string(i + 1) + "-0", "f", "v"});
    for (const Reply& r : Pipeline(to, adds)) ASSERT_FALSE(r.isError()) << r.str;
  };
  auto group = [](int g) { return "g:" + std::to_string(g); };
  auto count = [](const std::vector<Reply>& replies, int* refused, int* total) {
    *total += int(replies.size());
    for (const Reply& r : replies) {
      ASSERT_TRUE(r.ok()) << "no reply";
      if (!r.isError()) continue;
      EXPECT_NE(r.str.find("OOM command not allowed"), std::string::npos) << r.str;
      (*refused)++;
    }
  };
  struct Case {
    const char* name;
    std::function<void(int*, int*)> run;  // counts the refused and all commands that grow the lists
  } cases[] = {
      {"XREADGROUP",
       [&](int* refused, int* total) {
         addEntries(*c, 0, kEntries);
         std::vector<std::vector<std::string>> reads;
         for (int g = 0; g < kGroups; g++) {
           ASSERT_EQ(Show(c->Cmd({"XGROUP", "CREATE", "s", group(g), "0"})), "OK");
           reads.push_back({"XREADGROUP", "GROUP", group(g), "c", "STREAMS", "s", ">"});
         }
         count(Pipeline(*c, reads), refused, total);
       }},
      {"XCLAIM FORCE",
       [&](int* refused, int* total) {
         addEntries(*c, 0, kEntries);
         std::vector<std::vector<std::string>> claims;
         for (int g = 0; g < kGroups; g++) {
           ASSERT_EQ(Show(c->Cmd({"XGROUP", "CREATE", "s", group(g), "$"})), "OK");
           for (int at = 0; at < kEntries; at += 1000) {
             std::vector<std::string> claim = {"XCLAIM", "s", group(g), "c", "0"};
             for (int i = at; i < at + 1000; i++) claim.push_back(std::to_string(i + 1) + "-0");
             claim.insert(claim.end(), {"FORCE", "JUSTID"});
             claims.push_back(std::move(claim));
           }
         }
         count(Pipeline(*c, claims), refused, total);
       }},
      {"XREADGROUP served when blocked",
       [&](int* refused, int* total) {
         std::vector<std::unique_ptr<RespClient>> readers;
         for (int g = 0; g < kGroups; g++) {
           ASSERT_EQ(Show(c->Cmd({"XGROUP", "CREATE", "s", group(g), "$", "MKSTREAM"})), "OK");
           readers.push_back(Connect());
           ASSERT_TRUE(readers.back()->Send(
               {"XREADGROUP", "GROUP", group(g), "c", "COUNT", "100000", "BLOCK", "0", "STREAMS", "s", ">"}));
         }
         ASSERT_TRUE(Eventually([&] { return InfoField(*c, "blocked_clients") == std::to_string(kGroups); }));
         // All entries arrive in one script: each reader is served them at once.
         const std::string body =
             "for i = 1, " + std::to_string(kEntries) + " do dudod.call('XADD', KEYS[1], i .. '-0', 'f', 'v') end";
         ASSERT_FALSE(c->Cmd({"EVAL", body, "1", "s"}).isError());
         std::vector<Reply> served;
         for (auto& r : readers) served.push_back(r->Read());
         count(served, refused, total);
       }},
      // In a script: no dispatcher check comes between the writes. It
      // counts the writes refused.
      // Scripts of 100 writes each: a script that runs past the time limit
      // (a loaded machine) is no longer held to the memory limit.
      {"PFADD turning counters dense",
       [&](int* refused, int* total) {
         const char* body =
             "local refused = 0 "
             "for k = tonumber(ARGV[1]), tonumber(ARGV[1]) + 99 do "
             "  local add = {} "
             "  for i = 1, 300 do add[i] = tostring(k * 300 + i) end "
             "  if not pcall(dudod.call, 'PFADD', 'p:' .. k, unpack(add)) then refused = refused + 1 end "
             "end "
             "return refused";
         for (int from = 1; from <= 1000; from += 100) {
           Reply r = c->Cmd({"EVAL", body, "0", std::to_string(from)});
           ASSERT_EQ(r.type, ':') << Show(r);
           *refused += int(r.integer);
           *total += 100;
         }
       }},
      {"PFMERGE into new counters",
       [&](int* refused, int* total) {
         std::vector<std::string> add = {"PFADD", "src"};
         for (int i = 0; i < 5000; i++) add.push_back(std::to_string(i));
         ASSERT_EQ(c->Cmd(add).integer, 1);
         std::vector<std::vector<std::string>> merges;
         for (int k = 0; k < 1000; k++) merges.push_back({"PFMERGE", "m:" + std::to_string(k), "src"});
         count(Pipeline(*c, merges), refused, total);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(Show(c->Cmd({"FLUSHALL"})), "OK");
    ASSERT_LT(HeapNow(), kLimit / 2);
    int refused = 0, total = 0;
    k.run(&refused, &total);
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, total) << "the first ones fit under the limit";
    ExpectServing();
    EXPECT_LT(HeapNow(), kLimit + kLimit / 4);
  }
}

// A group command refused for the growth it would make changes nothing:
// the group's last ID, its consumers and pending entries, and the count of
// changes since the last save stay as they were.
TEST_F(MemoryLimitE2E, RefusedGroupGrowthChangesNothing) {
  constexpr int kEntries = 20000;
  Start("noeviction", "0");
  std::vector<std::vector<std::string>> adds;
  for (int i = 1; i <= kEntries; i++) adds.push_back({"XADD", "s", std::to_string(i) + "-0", "f", "v"});
  for (const Reply& r : Pipeline(*c, adds)) ASSERT_FALSE(r.isError()) << r.str;
  ASSERT_EQ(Show(c->Cmd({"XGROUP", "CREATE", "s", "g", "$"})), "OK");
  ASSERT_EQ(Show(c->Cmd({"XGROUP", "CREATE", "s", "h", "0"})), "OK");
  std::vector<std::string> claim = {"XCLAIM", "s", "g", "fresh", "0"};
  for (int i = 1; i <= kEntries; i++) claim.push_back(std::to_string(i) + "-0");
  std::vector<std::string> claimLastId = claim;
  claimLastId.insert(claimLastId.end(), {"LASTID", "99999-0", "FORCE", "JUSTID"});
  claim.insert(claim.end(), {"FORCE", "JUSTID"});
  const std::vector<std::string> cases[] = {
      claimLastId,
      claim,
      {"XREADGROUP", "GROUP", "h", "fresh", "STREAMS", "s", ">"},
  };
  // Room for far less than a pending entry per stream entry.
  ASSERT_EQ(Show(c->Cmd({"CONFIG", "SET", "maxmemory", std::to_string(HeapNow() + kMB)})), "OK");
  for (const auto& cmd : cases) {
    SCOPED_TRACE(cmd[0] + " " + cmd[cmd.size() - 3]);
    const std::string groups = Show(c->Cmd({"XINFO", "GROUPS", "s"}));
    const std::string changes = InfoField(*c, "rdb_changes_since_last_save");
    Reply r = c->Cmd(cmd);
    ASSERT_TRUE(r.isError()) << Show(r).substr(0, 80);
    EXPECT_NE(r.str.find("OOM command not allowed"), std::string::npos) << r.str;
    EXPECT_EQ(Show(c->Cmd({"XINFO", "GROUPS", "s"})), groups);
    EXPECT_EQ(InfoField(*c, "rdb_changes_since_last_save"), changes);
  }
}

}  // namespace
}  // namespace velk::test
