// A slot this node imports while its source fails over: whatever order the
// new master's claim and the old master's demotion arrive in, the slot gets
// the new master as its owner and source, and the keys imported stay.
#include <gtest/gtest.h>

#include <functional>

#include "engine/cluster/cluster_fixture.h"
#include "support/server.h"

namespace velk::engine::test {
namespace {

constexpr int kMoving = 5;

struct ImportingSlot : ClusterFixture {
  clusterNode* source = nullptr;   // a: master of slots 0..99
  clusterNode* standby = nullptr;  // r: its replica, about to take over
  clusterNode* other = nullptr;    // c: a third master

  void SetUp() override {
    ClusterFixture::SetUp();
    cs->configFile = velk::test::MakeTempDir() + "/node.conf";
    for (int s = 100; s < 8000; s++) clusterAddSlot(*cs, cs->myself, s);
    source = AddNode('a', CLUSTER_NODE_MASTER, 0, 99, 1);
    other = AddNode('c', CLUSTER_NODE_MASTER, 8000, 16383, 2);
    standby = AddNode('r', CLUSTER_NODE_SLAVE);
    standby->slaveof = source;
    clusterNodeAddSlave(source, standby);
    for (clusterNode* n : {source, other, standby}) LinkTo(n);
    cs->currentEpoch = 3;
    cs->myself->configEpoch = 3;
    cs->importing_slots_from[kMoving] = source;
    cs->slots_keys_count[kMoving] = 3;  // keys that came already
  }

  // The standby, now master under epoch 4, claims the source's slots.
  void Claim(uint64_t epoch = 4) {
    clusterMsg m = MsgFrom(standby, CLUSTERMSG_TYPE_PING);
    m.Slaveof.clear();
    m.Flags = CLUSTER_NODE_MASTER;
    m.MySlots = SlotBitmap{};
    for (int s = 0; s < 100; s++) BitmapSetBit(m.MySlots, s);
    m.CurrentEpoch = 4;
    m.ConfigEpoch = epoch;
    Deliver(standby->link, m);
  }

  // The old source says it is a replica of the standby now.
  void Demote() {
    clusterMsg m = MsgFrom(source, CLUSTERMSG_TYPE_PING);
    m.Slaveof = standby->name;
    m.Flags = CLUSTER_NODE_SLAVE;
    m.MySlots = SlotBitmap{};
    m.CurrentEpoch = 4;
    m.ConfigEpoch = 4;
    Deliver(source->link, m);
  }

  // Another master tells of the standby's newer claim.
  void Update() {
    clusterMsg m = MsgFrom(other, CLUSTERMSG_TYPE_UPDATE);
    m.CurrentEpoch = 4;
    auto& u = m.MsgDataUpdate.emplace();
    u.ConfigEpoch = 4;
    u.NodeName = standby->name;
    for (int s = 0; s < 100; s++) BitmapSetBit(u.Slots, s);
    Deliver(other->link, m);
  }
};

TEST_F(ImportingSlot, FollowsTheNewMasterOfItsSource) {
  struct Case {
    const char* what;
    std::function<void(ImportingSlot&)> events;
  } cases[] = {
      {"claim, then demotion", [](ImportingSlot& t) { t.Claim(); t.Demote(); }},
      {"demotion, then claim", [](ImportingSlot& t) { t.Demote(); t.Claim(); }},
      {"demotion, then an UPDATE", [](ImportingSlot& t) { t.Demote(); t.Update(); }},
      {"an UPDATE, then demotion", [](ImportingSlot& t) { t.Update(); t.Demote(); }},
      {"claim, UPDATE and demotion", [](ImportingSlot& t) { t.Claim(); t.Update(); t.Demote(); }},
  };
  for (const Case& c : cases) {
    cs = std::make_unique<clusterState>();
    SetUp();
    c.events(*this);
    EXPECT_EQ(cs->slots[kMoving], standby) << c.what << ": the slot has an owner";
    EXPECT_EQ(cs->importing_slots_from[kMoving], standby) << c.what << ": the import comes from it";
    EXPECT_EQ(cs->slots[0], standby) << c.what;
    EXPECT_EQ(cs->slots_keys_count[kMoving], 3u) << c.what << ": the imported keys stay";
    EXPECT_TRUE(cs->myself->Is(CLUSTER_NODE_MASTER)) << c.what;
    EXPECT_EQ(cs->slots[100], cs->myself) << c.what;
  }
}

// A claim no newer than the owner's changes neither owner nor source.
TEST_F(ImportingSlot, OlderClaimsChangeNothing) {
  Claim(1);
  EXPECT_EQ(cs->slots[kMoving], source);
  EXPECT_EQ(cs->importing_slots_from[kMoving], source);
  EXPECT_EQ(cs->slots[0], source);
}

}  // namespace
}  // namespace velk::engine::test
