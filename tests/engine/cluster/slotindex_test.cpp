// The slot-to-keys index, kept by the keyspace of a real engine.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

#include "conf/conf.h"
#include "engine/cluster/cluster.h"
#include "engine/core/engine.h"
#include "engine/net/server.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/entry.h"
#include "engine/keyspace/expirecycle.h"
#include "util/check.h"

namespace velk::engine {
namespace {

// Binds a bare clusterState to a real engine, so that writes through a DB reach the slot index by
// the keyspace hooks. savedHooks is filled when the fixture is constructed, before SetUp installs
// the index hooks, and so holds the earlier set.
struct SlotIndex : ::testing::Test {
  std::shared_ptr<conf::Conf> cf = std::make_shared<conf::Conf>();
  std::unique_ptr<Server> server;
  Engine* e = nullptr;
  std::unique_ptr<clusterState> cs = std::make_unique<clusterState>();
  KeyspaceHooks savedHooks = GetKeyspaceHooks();
  DB* db0 = nullptr;

  void SetUp() override {
    testing::SetTestConf(*cf);
    conf::PublishConf(cf);
    util::Error err;
    e = testing::NewTestEngine("conf.yaml", cf->MaxClients, &server, &err);
    ASSERT_TRUE(e) << err.Text();
    // The link runs both ways: the index functions are handed cs, while the engine finds it
    // through its cluster pointer.
    cs->engine = e;
    e->cluster = cs.get();
    InstallSlotIndexHooks();
    db0 = e->GetOrInitDB(0);
  }
  void TearDown() override {
    // The hooks are reached through a shared reference and outlive this engine, so a test that
    // left them in place would change the tests after it.
    GetKeyspaceHooks() = savedHooks;
    if (e) e->cluster = nullptr;
    delete e;
  }
  void Set(DB* db, const std::string& key) { db->setKey(key, NewStringEntry("v")); }
};

// slot("a") = 15495, slot("c") = 7365.
TEST_F(SlotIndex, FollowsDatabaseZero) {
  Set(db0, "a");
  // Only the part between the braces is hashed, which puts "{a}b" in the slot of "a".
  Set(db0, "{a}b");
  Set(db0, "c");
  Set(db0, "a");  // overwrite: no change
  Set(e->GetOrInitDB(1), "a");  // other databases are not indexed
  EXPECT_EQ(countKeysInSlot(*cs, 15495), 2u);
  EXPECT_EQ(countKeysInSlot(*cs, 7365), 1u);
  EXPECT_EQ(getKeysInSlot(*cs, 15495, 10), (std::vector<std::string>{"a", "{a}b"}));
  EXPECT_EQ(getKeysInSlot(*cs, 15495, 1), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(getKeysInSlot(*cs, 15494, 10).empty());
  EXPECT_TRUE(getKeysInSlot(*cs, 15495, 0).empty());

  EXPECT_FALSE(db0->dbDelete("missing"));
  EXPECT_TRUE(db0->dbDelete("a"));
  EXPECT_EQ(countKeysInSlot(*cs, 15495), 1u);
  EXPECT_EQ(getKeysInSlot(*cs, 15495, 10), (std::vector<std::string>{"{a}b"}));
  // Detaching hands the entry to the caller, who must free it, yet the key leaves the index just
  // as with a delete.
  DataEntry* detached = db0->dbDetach("c");
  ASSERT_NE(detached, nullptr);
  FreeDataEntry(detached);
  EXPECT_EQ(countKeysInSlot(*cs, 7365), 0u);
}

TEST_F(SlotIndex, NeighbouringSlotsStayApart) {
  // Keys of slots 0, 1 and 256 share no prefix bytes with each other's
  // entries; keys holding the prefix bytes themselves stay in their slot.
  for (int i = 0; i < 2000; i++) Set(db0, "k" + std::to_string(i));
  uint64_t total = 0;
  for (int s = 0; s < CLUSTER_SLOTS; s++) {
    uint64_t n = countKeysInSlot(*cs, s);
    total += n;
    // Asking for five more than the count lets a key leaking in from a neighbouring slot show up
    // as a size above n.
    std::vector<std::string> keys = getKeysInSlot(*cs, s, n + 5);
    ASSERT_EQ(keys.size(), n) << s;
    for (const std::string& k : keys) EXPECT_EQ(keyHashSlot(k), static_cast<unsigned>(s));
  }
  EXPECT_EQ(total, 2000u);
}

TEST_F(SlotIndex, EmptyingResets) {
  Set(db0, "a");
  Set(db0, "c");
  EmptyDb(*e, 1, false, nullptr, nullptr);  // another database: index kept
  EXPECT_EQ(countKeysInSlot(*cs, 15495), 1u);
  EmptyDb(*e, 0, false, nullptr, nullptr);
  EXPECT_EQ(countKeysInSlot(*cs, 15495), 0u);
  EXPECT_EQ(cs->slots_to_keys.Size(), 0);
  Set(db0, "a");
  // With -1 in place of a database number, database 0 is emptied too and its index reset.
  EmptyDb(*e, -1, true, nullptr, nullptr);
  EXPECT_EQ(countKeysInSlot(*cs, 15495), 0u);
  EXPECT_TRUE(getKeysInSlot(*cs, 15495, 10).empty());
}

TEST_F(SlotIndex, DelKeysInSlot) {
  Set(db0, "a");
  Set(db0, "{a}b");
  Set(db0, "{a}c");
  Set(db0, "c");
  EXPECT_EQ(delKeysInSlot(*cs, 15495), 3);
  EXPECT_EQ(countKeysInSlot(*cs, 15495), 0u);
  EXPECT_FALSE(db0->HasDictKey("{a}b"));
  EXPECT_TRUE(db0->HasDictKey("c"));
  EXPECT_EQ(delKeysInSlot(*cs, 15495), 0);
}

// An entry without its key cannot be: a checked failure in Debug; in
// Release it is dropped and counted, with no endless loop.
TEST_F(SlotIndex, DelKeysInSlotOutOfStep) {
  // This writes to the index alone, so slot 15495 holds one entry without a key and, after the
  // next line, one with.
  slotToKeyUpdateKey(*cs, "{a}ghost", true);
  Set(db0, "{a}real");
  if constexpr (util::kCheckAborts) {
    EXPECT_DEATH(delKeysInSlot(*cs, 15495), "");
  } else {
    // The count covers both entries: the ghost that was dropped and the real key that was deleted.
    EXPECT_EQ(delKeysInSlot(*cs, 15495), 2);
    EXPECT_EQ(countKeysInSlot(*cs, 15495), 0u);
    EXPECT_FALSE(db0->HasDictKey("{a}real"));
  }
}

}  // namespace
}  // namespace velk::engine
