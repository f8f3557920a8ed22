// Claims on a slot are weighed by the epoch they were made under: an owner
// that moves on to a newer epoch without the slot keeps its claim as old
// as it was, so an older claim still made takes the slot, and no UPDATE
// hands the slot back to the node that gave it up (its receiver would
// delete its keys of the slot, the last copy).
#include <gtest/gtest.h>

#include <functional>

#include "engine/cluster/cluster_fixture.h"
#include "support/server.h"

namespace velk::engine::test {
namespace {

constexpr int kContested = 5461;

struct SlotClaims : ClusterFixture {
  clusterNode* x = nullptr;  // a: slots 0..5460, may claim the contested one
  clusterNode* y = nullptr;  // b: slots 5462..10922, may claim it too

  void SetUp() override {
    ClusterFixture::SetUp();
    cs->configFile = velk::test::MakeTempDir() + "/node.conf";
    for (int s = 10923; s < CLUSTER_SLOTS; s++) clusterAddSlot(*cs, cs->myself, s);
    cs->myself->configEpoch = 1;
    cs->currentEpoch = 1;
    x = AddNode('a', CLUSTER_NODE_MASTER);
    y = AddNode('b', CLUSTER_NODE_MASTER);
    LinkTo(x);
    LinkTo(y);
  }

  // A PING of `n` under `epoch` claiming [first, last], and the contested
  // slot when `contested`.
  void Claim(clusterNode* n, int first, int last, uint64_t epoch, bool contested) {
    clusterMsg m = MsgFrom(n, CLUSTERMSG_TYPE_PING);
    m.MySlots = SlotBitmap{};
    for (int s = first; s <= last; s++) BitmapSetBit(m.MySlots, s);
    if (contested) BitmapSetBit(m.MySlots, kContested);
    m.CurrentEpoch = epoch;
    m.ConfigEpoch = epoch;
    Deliver(n->link, m);
  }
  void X(uint64_t epoch, bool contested) { Claim(x, 0, 5460, epoch, contested); }
  void Y(uint64_t epoch, bool contested) { Claim(y, 5462, 10922, epoch, contested); }

  // The UPDATEs sent to `n` that give the contested slot to another node.
  std::vector<clusterMsgDataUpdate> UpdatesTakingIt(clusterNode* n) {
    std::vector<clusterMsgDataUpdate> out;
    for (const clusterMsg& m : Sent(n->link))
      if (m.MsgType == CLUSTERMSG_TYPE_UPDATE && m.MsgDataUpdate && BitmapTestBit(m.MsgDataUpdate->Slots, kContested))
        out.push_back(*m.MsgDataUpdate);
    return out;
  }
};

// The epoch collision of three masters: x claims the slot under 5, loses
// it to y's claim under 6, and moves on to 7 without it. Whatever order
// this node hears them in, y owns the slot, and y is never told to give
// it up.
TEST_F(SlotClaims, AClaimGivenUpLosesToAnOlderClaimStillMade) {
  struct Case {
    const char* what;
    std::function<void(SlotClaims&)> events;
    char owner;
    uint64_t claim;
    size_t updatesToY;
  } cases[] = {
      {"x's claim, x gives it up under 7, y's claim under 6",
       [](SlotClaims& t) { t.X(5, true); t.X(7, false); t.Y(6, true); }, 'b', 6, 0},
      {"y's claim first", [](SlotClaims& t) { t.Y(6, true); t.X(5, true); t.X(7, false); }, 'b', 6, 0},
      {"y's claim between", [](SlotClaims& t) { t.X(5, true); t.Y(6, true); t.X(7, false); }, 'b', 6, 0},
      // x still claims it under 7: y's older claim is told of x's.
      {"x keeps it under 7", [](SlotClaims& t) { t.X(5, true); t.X(7, true); t.Y(6, true); }, 'a', 7, 1},
      {"x keeps it under 7, y's claim first",
       [](SlotClaims& t) { t.Y(6, true); t.X(5, true); t.X(7, true); }, 'a', 7, 0},
  };
  for (const Case& c : cases) {
    cs = std::make_unique<clusterState>();
    SetUp();
    c.events(*this);
    ASSERT_NE(cs->slots[kContested], nullptr) << c.what;
    EXPECT_EQ(cs->slots[kContested]->name, Name(c.owner)) << c.what;
    EXPECT_EQ(clusterSlotEpoch(*cs, kContested), c.claim) << c.what;
    auto updates = UpdatesTakingIt(y);
    EXPECT_EQ(updates.size(), c.updatesToY) << c.what;
    for (const auto& u : updates) {
      EXPECT_EQ(u.NodeName, x->name) << c.what;
      EXPECT_EQ(u.ConfigEpoch, 7u) << c.what << ": the UPDATE names the epoch of the claim";
    }
    EXPECT_EQ(cs->slots[0], x) << c.what;
    EXPECT_EQ(cs->slots[5462], y) << c.what;
  }
}

// An UPDATE about a node carries only the slots it claimed under the
// epoch the UPDATE names.
TEST_F(SlotClaims, AnUpdateCarriesOnlyClaimsOfItsEpoch) {
  X(5, true);
  X(7, false);  // the contested slot stays x's in this view, under 5
  clusterNode* z = AddNode('c', CLUSTER_NODE_MASTER);
  LinkTo(z);
  Claim(z, 0, 10, 4, false);  // slots x claims under 7
  std::vector<clusterMsg> sent = Sent(z->link);
  auto it = std::find_if(sent.begin(), sent.end(), [](const clusterMsg& m) { return m.MsgType == CLUSTERMSG_TYPE_UPDATE; });
  ASSERT_NE(it, sent.end());
  ASSERT_TRUE(it->MsgDataUpdate);
  EXPECT_EQ(it->MsgDataUpdate->NodeName, x->name);
  EXPECT_EQ(it->MsgDataUpdate->ConfigEpoch, 7u);
  EXPECT_TRUE(BitmapTestBit(it->MsgDataUpdate->Slots, 0));
  EXPECT_TRUE(BitmapTestBit(it->MsgDataUpdate->Slots, 5460));
  EXPECT_FALSE(BitmapTestBit(it->MsgDataUpdate->Slots, kContested)) << "given up under 7";
}

}  // namespace
}  // namespace velk::engine::test
