// Eviction with an injected memory figure: pool insertion, each policy's
// choice, round-robin databases, what an eviction propagates and publishes,
// and the passes that must not evict.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/evict/evict.h"
#include "engine/keyspace/db.h"
#include "engine/types/types_fixture.h"

namespace velk::engine::testing {
namespace {

std::vector<std::string>* gProp;

struct EvictTest : ReqPathTest {
  Client* c = nullptr;
  std::vector<std::string> prop;

  void SetUp() override {
    ReqPathTest::SetUp();
    EvictionPoolLRU.fill(evictionPoolEntry{});
    gProp = &prop;
    upcalls_detail::table.ReplicationFeedSlaves = [](Engine&, int dbid, Argv a) {
      std::string line = std::to_string(dbid);
      for (auto x : a) line += " " + std::string(x);
      gProp->push_back(line);
    };
    // Far above the real figure: only the injected one starts a pass.
    cf->MaxMemory = uint64_t{1} << 40;
    cf->MaxMemorySamples = 10;
    cf->MaxMemoryPolicy = define::MAXMEMORY_ALLKEYS_LRU;
    cf->ReplSlaveIgnoreMaxMemory = true;
    c = NewTestClient();
    out_of_memory = false;
  }
  void TearDown() override {
    gProp = nullptr;
    out_of_memory = false;
    ReqPathTest::TearDown();
  }

  std::string Run(const std::vector<std::string>& args) {
    ClearOutput(c);
    Feed(c, Encode(args));
    std::string out = Output(c);
    ClearOutput(c);
    return out;
  }
  // The key's value itself, to set its access stamp (no lookup).
  DataEntry* Entry(std::string_view key, int db = 0) {
    dict::DictEntry* de = e->GetOrInitDB(db)->dict->Find(key);
    return de ? static_cast<DataEntry*>(de->GetVal()) : nullptr;
  }
  // Over the limit by one byte: one eviction frees enough.
  int Pass() {
    e->usedMemory = cf->MaxMemory + 1;
    return FreeMemoryIfNeededAndSafe(*e);
  }
  std::vector<std::string> Keys(int db = 0) {
    std::vector<std::string> out;
    DB* d = e->GetOrInitDB(db);
    auto it = d->dict->GetIterator();
    while (auto* de = it.Next()) out.emplace_back(de->Key());
    it.ReleaseIterator();
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::vector<std::pair<uint64_t, std::string>> poolContents() {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& s : EvictionPoolLRU)
    if (!s.key.empty()) out.emplace_back(s.idle, s.key);
  return out;
}

TEST_F(EvictTest, PoolKeepsAscendingScoresAndDropsTheWorst) {
  using P = std::vector<std::pair<uint64_t, std::string>>;
  EvictionPoolInsert(50, "m", 0);
  EvictionPoolInsert(10, "l", 0);
  EvictionPoolInsert(90, "h", 0);
  EvictionPoolInsert(50, "m2", 0);  // an equal score goes before the present one
  EXPECT_EQ(poolContents(), (P{{10, "l"}, {50, "m2"}, {50, "m"}, {90, "h"}}));
  EXPECT_TRUE(EvictionPoolLRU[4].key.empty());
  for (uint64_t i = 0; i < 12; i++) EvictionPoolInsert(100 + i, "f" + std::to_string(i), 1);
  ASSERT_FALSE(EvictionPoolLRU[15].key.empty());
  EvictionPoolInsert(5, "worse", 0);  // below everything in a full pool: skipped
  EXPECT_EQ(EvictionPoolLRU[0].key, "l");
  EvictionPoolInsert(60, "mid", 2);  // slot 0 drops out, the lower half shifts left
  P got = poolContents();
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got[0], (std::pair<uint64_t, std::string>{50, "m2"}));
  EXPECT_EQ(got[2], (std::pair<uint64_t, std::string>{60, "mid"}));
  EXPECT_EQ(EvictionPoolLRU[2].dbid, 2);
  EvictionPoolInsert(500, "best", 0);  // above everything: the top slot
  EXPECT_EQ(EvictionPoolLRU[15].key, "best");
  EXPECT_EQ(EvictionPoolLRU[14].key, "f11");
  EvictionPoolInsert(500, "m", 0);  // a key already pooled may be stored again
  int copies = 0;
  for (const auto& s : EvictionPoolLRU) copies += s.key == "m";
  EXPECT_EQ(copies, 1);  // the old "m" (score 50) was the lowest and dropped out
}

TEST_F(EvictTest, EachPolicyChoosesItsCandidate) {
  struct Case {
    define::MAXMEMORY_POLICY policy;
    std::string evicted;
  } cases[] = {
      {define::MAXMEMORY_ALLKEYS_LRU, "old"},       // longest idle of all keys
      {define::MAXMEMORY_VOLATILE_LRU, "vold"},     // longest idle with a time to live
      {define::MAXMEMORY_ALLKEYS_LFU, "rare"},      // lowest counter of all keys
      {define::MAXMEMORY_VOLATILE_LFU, "vrare"},    // lowest counter with a time to live
      {define::MAXMEMORY_VOLATILE_TTL, "soon"},     // nearest expiry
      {define::MAXMEMORY_VOLATILE_RANDOM, "?v"},    // any key with a time to live
      {define::MAXMEMORY_ALLKEYS_RANDOM, "?"},      // any key
  };
  for (const auto& t : cases) {
    cf->MaxMemoryPolicy = t.policy;
    ResetKeyspaceSettings();
    EvictionPoolLRU.fill(evictionPoolEntry{});
    for (const char* k : {"old", "rare", "fresh", "vold", "vrare", "soon", "later"}) Run({"SET", k, "v"});
    Run({"PEXPIRE", "vold", "100000"});
    Run({"PEXPIRE", "vrare", "100000"});
    Run({"PEXPIRE", "soon", "5000"});
    Run({"PEXPIRE", "later", "900000"});
    // Stamps: idle seconds for LRU, the counter for LFU.
    bool lfu = t.policy & define::MAXMEMORY_FLAG_LFU;
    for (const char* k : {"old", "rare", "fresh", "vold", "vrare", "soon", "later"}) {
      DataEntry* o = Entry(k);
      uint32_t base = o->LRU;
      std::string_view key = k;
      if (lfu) o->SetLRU((base & ~255u) | (key == "rare" ? 1u : key == "vrare" ? 2u : 200u));
      else o->SetLRU(base - (key == "old" ? 1000u : key == "vold" ? 500u : 0u));
    }
    EXPECT_EQ(Pass(), define::C_OK) << t.evicted;
    EXPECT_FALSE(out_of_memory);
    std::vector<std::string> left = Keys();
    EXPECT_EQ(left.size(), 6u) << t.evicted;
    if (t.evicted[0] != '?') {
      EXPECT_EQ(std::find(left.begin(), left.end(), t.evicted), left.end()) << t.evicted;
    } else if (t.evicted == "?v") {
      for (const char* k : {"old", "rare", "fresh"})
        EXPECT_NE(std::find(left.begin(), left.end(), k), left.end()) << k;
    }
    Run({"DEL", "old", "rare", "fresh", "vold", "vrare", "soon", "later"});
  }
}

TEST_F(EvictTest, EvictionPropagatesAndPublishes) {
  Run({"SET", "k", "v"});
  DB* db = e->GetOrInitDB(0);
  Client* watcher = NewTestClient();
  db->WatchForKey("k", watcher);
  prop.clear();
  EXPECT_EQ(Pass(), define::C_OK);
  EXPECT_EQ(prop, (std::vector<std::string>{"0 DEL k"}));
  EXPECT_EQ(e->stats.stat_evictedkeys, 1);
  EXPECT_TRUE(watcher->HasFlags(CLIENT_DIRTY_CAS));
  db->UnWatchKey("k", watcher);
  cf->LazyEviction = true;
  Run({"SET", "k2", "v"});
  prop.clear();
  EXPECT_EQ(Pass(), define::C_OK);
  EXPECT_EQ(prop, (std::vector<std::string>{"0 UNLINK k2"}));
}

TEST_F(EvictTest, RandomPoliciesVisitDatabasesInTurn) {
  cf->MaxMemoryPolicy = define::MAXMEMORY_ALLKEYS_RANDOM;
  for (int db : {1, 3, 4}) {
    Run({"SELECT", std::to_string(db)});
    Run({"SET", "a", "v"});
    Run({"SET", "b", "v"});
  }
  e->evict_next_db = 0;
  std::vector<int> order;
  for (int i = 0; i < 5; i++) {
    std::vector<size_t> before = {Keys(1).size(), Keys(3).size(), Keys(4).size()};
    ASSERT_EQ(Pass(), define::C_OK);
    std::vector<size_t> after = {Keys(1).size(), Keys(3).size(), Keys(4).size()};
    for (int j = 0; j < 3; j++)
      if (after[j] < before[j]) order.push_back(j == 0 ? 1 : j == 1 ? 3 : 4);
  }
  // Each pass continues after the database the previous one used.
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 1, 3}));
}

TEST_F(EvictTest, PassesThatDoNotEvict) {
  Run({"SET", "k", "v"});
  // Below the limit: nothing to do. Exactly at it a pass runs, with nothing
  // to free: it evicts nothing and sets the flag.
  e->usedMemory = cf->MaxMemory - 1;
  EXPECT_EQ(FreeMemoryIfNeededAndSafe(*e), define::C_OK);
  EXPECT_FALSE(out_of_memory);
  e->usedMemory = cf->MaxMemory;
  EXPECT_EQ(FreeMemoryIfNeededAndSafe(*e), define::C_ERR);
  EXPECT_TRUE(out_of_memory);
  EXPECT_EQ(Keys().size(), 1u);

  cf->MaxMemoryPolicy = define::MAXMEMORY_NO_EVICTION;
  EXPECT_EQ(Pass(), define::C_ERR);
  EXPECT_TRUE(out_of_memory);
  EXPECT_EQ(Keys().size(), 1u);

  // volatile-lru with no key that has a time to live.
  cf->MaxMemoryPolicy = define::MAXMEMORY_VOLATILE_LRU;
  EXPECT_EQ(Pass(), define::C_ERR);
  EXPECT_TRUE(out_of_memory);
  EXPECT_EQ(Keys().size(), 1u);

  // Paused clients, a replica ignoring the limit, no limit: no pass at all,
  // and the flag clears.
  cf->MaxMemoryPolicy = define::MAXMEMORY_ALLKEYS_LRU;
  e->client_pause_type = CLIENT_PAUSE_WRITE;
  EXPECT_EQ(Pass(), define::C_OK);
  EXPECT_FALSE(out_of_memory);
  e->client_pause_type = CLIENT_PAUSE_OFF;
  e->master_host = "127.0.0.1";
  EXPECT_EQ(Pass(), define::C_OK);
  e->master_host.clear();
  cf->MaxMemory = 0;
  EXPECT_EQ(Pass(), define::C_OK);
  EXPECT_EQ(Keys().size(), 1u);
  // A replica that does not ignore the limit evicts.
  cf->MaxMemory = uint64_t{1} << 40;
  cf->ReplSlaveIgnoreMaxMemory = false;
  e->master_host = "127.0.0.1";
  EXPECT_EQ(Pass(), define::C_OK);
  EXPECT_EQ(Keys().size(), 0u);
  e->master_host.clear();
}

TEST_F(EvictTest, FreedEstimateStopsThePass) {
  for (int i = 0; i < 50; i++) Run({"SET", "k" + std::to_string(i), std::string(100, 'x')});
  uint64_t one = memSizeOfKeyInDb(e->GetOrInitDB(0), "k0");
  EXPECT_GE(one, 100u + 2 + 16);
  EXPECT_EQ(memSizeOfKeyInDb(e->GetOrInitDB(0), "missing"), 0u);
  // Three keys' worth over the limit: three keys go.
  e->usedMemory = cf->MaxMemory + 3 * one - 1;
  EXPECT_EQ(FreeMemoryIfNeededAndSafe(*e), define::C_OK);
  EXPECT_EQ(Keys().size(), 47u);
}

// Inside a command (a scope that holds what it looks up) a pass takes only
// keys the command has not looked up, whatever the policy; with nothing
// else left it evicts nothing and sets the flag. A key the pass itself
// weighed and evicted is not held by that.
TEST_F(EvictTest, PassInsideACommandNeverTakesTheKeysItHolds) {
  const define::MAXMEMORY_POLICY policies[] = {define::MAXMEMORY_ALLKEYS_LRU, define::MAXMEMORY_ALLKEYS_LFU,
                                               define::MAXMEMORY_ALLKEYS_RANDOM, define::MAXMEMORY_VOLATILE_TTL,
                                               define::MAXMEMORY_VOLATILE_RANDOM};
  DB* db = e->GetOrInitDB(0);
  for (define::MAXMEMORY_POLICY policy : policies) {
    SCOPED_TRACE(policy);
    cf->MaxMemoryPolicy = policy;
    ResetKeyspaceSettings();
    EvictionPoolLRU.fill(evictionPoolEntry{});
    // More held keys than are kept exactly, and one that is not held.
    std::vector<std::string> held;
    for (int i = 0; i < 20; i++) held.push_back("held:" + std::to_string(i));
    std::sort(held.begin(), held.end());
    for (const std::string& k : held) Run({"SET", k, "v", "PX", "100000"});
    Run({"SET", "other", "v", "PX", "100000"});
    {
      HoldScope holding(e->held);
      for (const std::string& k : held) ASSERT_NE(db->lookupKeyWrite(k), nullptr);
      EXPECT_EQ(Pass(), define::C_OK);
      EXPECT_EQ(Keys(), std::vector<std::string>(held.begin(), held.end())) << "only the other key went";
      EXPECT_EQ(Pass(), define::C_ERR);
      EXPECT_TRUE(out_of_memory);
      EXPECT_EQ(Keys().size(), held.size());
      // The evicted key comes back: the pass's own lookup did not hold it.
      Run({"SET", "other", "v", "PX", "100000"});
    }
    EXPECT_EQ(e->held.depth, 0);
    // Outside a command nothing is held.
    for (size_t i = 0; i <= held.size(); i++) ASSERT_EQ(Pass(), define::C_OK);
    EXPECT_TRUE(Keys().empty());
  }
}

}  // namespace
}  // namespace velk::engine::testing
