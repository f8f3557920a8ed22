// Numbers in bus frames outside what the bus can use: each frame is
// refused whole, and a failover election still raises the epoch by one and
// is won afterwards.
#include <gtest/gtest.h>

#include <functional>

#include "engine/cluster/cluster_fixture.h"
#include "support/server.h"

namespace velk::engine::test {
namespace {

// Puts one out-of-range number at a time into an otherwise ordinary frame from master b, and
// checks that nothing in the state moved. Myself is a replica of a, and each refused frame is
// followed by a full election, which shows that no leftover value blocks a later failover. Two
// further tests check the other side: the largest epoch step is accepted, and a failover record
// about a known node is kept. Myself's replication offset is read from this variable through the
// slaveOffset hook.
int64_t busNumbersOffset = 0;

// The three pointers refer to nodes of the current cs. Replacing cs leaves them stale until SetUp
// has run again.
struct BusNumbers : ClusterFixture {
  clusterNode* a = nullptr;  // myself's master, about to fail
  clusterNode* b = nullptr;
  clusterNode* c = nullptr;

  void SetUp() override {
    ClusterFixture::SetUp();
    cs->configFile = velk::test::MakeTempDir() + "/node.conf";
    cs->repl.slaveOffset = [](Engine*) { return busNumbersOffset; };
    // The ranges hold 100 + 7901 + 8383 = 16384 slots, so the cluster is fully covered. With a
    // failed, b and c are still two of three masters, a majority for the vote.
    a = AddNode('a', CLUSTER_NODE_MASTER, 0, 99);
    b = AddNode('b', CLUSTER_NODE_MASTER, 100, 8000);
    c = AddNode('c', CLUSTER_NODE_MASTER, 8001, 16383);
    clusterSetMaster(*cs, a);
    for (clusterNode* n : {a, b, c}) LinkTo(n);
    // The config epochs 1, 2 and 3 differ and lie below the current epoch, so no collision gets in
    // the way. The tests repeat 5, 2 and 3 as literals and must change along with these.
    cs->currentEpoch = 5;
    a->configEpoch = 1;
    b->configEpoch = 2;
    c->configEpoch = 3;
    // Nonzero, so an offset taken from a refused frame would be noticed.
    b->repl_offset = 10;
    // Comes last, because the cluster state is worked out from the nodes and slots set up above.
    clusterUpdateState(*cs);
  }

  // Asks for votes after the master failed, gets them from b and c, and
  // takes over.
  void ExpectElectionWon(const std::string& what) {
    // Read at the start because asking for votes raises the epoch: from 5 the election runs in 6,
    // and the winner takes 6 as its config epoch.
    uint64_t before = cs->currentEpoch;
    a->flags |= CLUSTER_NODE_FAIL;
    clusterHandleSlaveFailover(*cs);  // schedules
    // The clock stands exactly on the scheduled time, which already counts as due.
    fakeNow = cs->failover_auth_time;
    clusterHandleSlaveFailover(*cs);  // asks
    // Fatal for this helper alone; the calling test goes on with its next case.
    ASSERT_EQ(cs->failover_auth_epoch, before + 1) << what;
    for (clusterNode* voter : {b, c}) {
      clusterMsg ack = MsgFrom(voter, CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK);
      // A vote must carry the epoch of the election it belongs to, so this is read after the
      // request went out.
      ack.CurrentEpoch = cs->failover_auth_epoch;
      Deliver(voter->link, ack);
    }
    clusterHandleSlaveFailover(*cs);
    EXPECT_TRUE(cs->myself->Is(CLUSTER_NODE_MASTER)) << what;
    EXPECT_EQ(cs->myself->configEpoch, before + 1) << what;
    // Slot 0 belonged to the failed master, so its new owner shows that the takeover moved the
    // slots.
    EXPECT_EQ(cs->slots[0], cs->myself) << what;
  }
};

TEST_F(BusNumbers, FramesOutOfRangeAreRefused) {
  constexpr uint64_t kTop = CLUSTER_MAX_EPOCH;
  // One more than the largest step allowed from the current epoch 5. EpochsAtTheEdgeAreTaken sends
  // the value just below and expects it to be accepted.
  const uint64_t pastStep = 5 + CLUSTER_MAX_EPOCH_STEP + 1;
  struct Case {
    const char* what;
    std::function<void(clusterMsg&)> forge;
  } cases[] = {
      {"current epoch 2^64-1", [](clusterMsg& m) { m.CurrentEpoch = UINT64_MAX; }},
      {"current epoch past the top", [&](clusterMsg& m) { m.CurrentEpoch = kTop + 1; }},
      {"current epoch at the top", [&](clusterMsg& m) { m.CurrentEpoch = kTop; }},
      {"current epoch below the top", [&](clusterMsg& m) { m.CurrentEpoch = kTop - 1; }},
      {"current epoch too far ahead", [&](clusterMsg& m) { m.CurrentEpoch = pastStep; }},
      {"config epoch 2^64-1", [](clusterMsg& m) { m.ConfigEpoch = UINT64_MAX; }},
      {"config epoch at the top", [&](clusterMsg& m) { m.ConfigEpoch = kTop; }},
      {"config epoch too far ahead", [&](clusterMsg& m) { m.ConfigEpoch = pastStep; }},
      {"update epoch at the top",
       [&](clusterMsg& m) {
         m.MsgType = CLUSTERMSG_TYPE_UPDATE;
         auto& u = m.MsgDataUpdate.emplace();
         u.ConfigEpoch = kTop;
         u.NodeName = Name('c');
         // Slots 0 to 99 are a's, so an accepted update would hand them to c.
         for (int s = 0; s < 100; s++) BitmapSetBit(u.Slots, s);
       }},
      {"update epoch too far ahead",
       [&](clusterMsg& m) {
         m.MsgType = CLUSTERMSG_TYPE_UPDATE;
         auto& u = m.MsgDataUpdate.emplace();
         u.ConfigEpoch = pastStep;
         u.NodeName = Name('c');
       }},
      {"unknown flag", [](clusterMsg& m) { m.Flags |= 1024; }},
      {"top flag bit", [](clusterMsg& m) { m.Flags |= 0x8000; }},
      {"offset 2^64-1", [](clusterMsg& m) { m.Offset = UINT64_MAX; }},
      {"offset past 2^63-1", [](clusterMsg& m) { m.Offset = uint64_t{1} << 63; }},
      {"cluster state 2", [](clusterMsg& m) { m.State = 2; }},
      {"gossip unknown flag",
       [&](clusterMsg& m) { m.MsgDataGossip.push_back({Name('9'), 0, 0, "10.0.0.9", 7009, 0, 17009, 0x4001, 0}); }},
      {"publish lengths past the data",
       [](clusterMsg& m) {
         m.MsgType = CLUSTERMSG_TYPE_PUBLISH;
         auto& p = m.MsgDataPublish.emplace();
         p.ChannelLen = 5;
         // The lengths add up to 4,294,967,300, which wraps to 4 in 32 bits and would seem to fit
         // the 8 bytes of data. The sum has to be checked in a wider type.
         p.MessageLen = UINT32_MAX;
         p.BulkData = "abcdefgh";
       }},
      {"failover record port", [&](clusterMsg& m) { m.MsgDataFailover = {1, 2, "10.0.0.1", 70000, Name('a')}; }},
      {"failover record negative port", [&](clusterMsg& m) { m.MsgDataFailover = {1, 2, "10.0.0.1", -1, Name('a')}; }},
      {"failover record negative time", [&](clusterMsg& m) { m.MsgDataFailover = {-1, 2, "10.0.0.1", 7000, Name('a')}; }},
      {"failover record time far ahead",
       [&](clusterMsg& m) { m.MsgDataFailover = {1, INT64_MAX, "10.0.0.1", 7000, Name('a')}; }},
      {"failover record address", [&](clusterMsg& m) { m.MsgDataFailover = {1, 2, "10.0.0.1 x", 7000, Name('a')}; }},
  };
  for (const Case& k : cases) {
    cs = std::make_unique<clusterState>();
    SetUp();
    clusterMsg m = MsgFrom(b, CLUSTERMSG_TYPE_PING);
    // Matches the receiver's epoch, so the forged field is the one thing wrong with the frame. It
    // is set before forge, which may overwrite it.
    m.CurrentEpoch = 5;
    k.forge(m);
    size_t known = cs->nodes.Size();
    // The result is 1 for a refused frame too, so the refusal is judged by the unchanged state
    // below.
    EXPECT_EQ(Deliver(b->link, m), 1) << k.what;
    EXPECT_EQ(cs->currentEpoch, 5u) << k.what;
    EXPECT_EQ(b->configEpoch, 2u) << k.what;
    EXPECT_EQ(c->configEpoch, 3u) << k.what;
    EXPECT_EQ(b->port, 7000 + 'b') << k.what;
    EXPECT_EQ(b->repl_offset, 10) << k.what;
    EXPECT_EQ(cs->nodes.Size(), known) << k.what;
    EXPECT_TRUE(cs->failoverRecords.empty()) << k.what;
    EXPECT_TRUE(b->link->sndbuf.empty()) << k.what << ": no answer";
    // Runs last because it changes the roles and epochs that the checks above compare.
    ExpectElectionWon(k.what);
  }
}

// Epochs just inside the range are taken.
TEST_F(BusNumbers, EpochsAtTheEdgeAreTaken) {
  clusterMsg m = MsgFrom(b, CLUSTERMSG_TYPE_PING);
  m.CurrentEpoch = 5 + CLUSTER_MAX_EPOCH_STEP;
  m.ConfigEpoch = 5 + CLUSTER_MAX_EPOCH_STEP;
  Deliver(b->link, m);
  // The current epoch is now at the edge, and the election that follows must still be able to go
  // one higher.
  EXPECT_EQ(cs->currentEpoch, 5 + CLUSTER_MAX_EPOCH_STEP);
  EXPECT_EQ(b->configEpoch, 5 + CLUSTER_MAX_EPOCH_STEP);
  ExpectElectionWon("after the largest step");
}

// Failover records are kept about known nodes only: a peer naming made-up
// nodes adds nothing.
TEST_F(BusNumbers, FailoverRecordsOnlyAboutKnownNodes) {
  for (int i = 0; i < 100; i++) {
    clusterMsg m = MsgFrom(b, CLUSTERMSG_TYPE_PING);
    char name[41];
    // Gives 40 hex digits padded with zeros, so 100 becomes 38 zeros and 64. The names are in
    // valid form, and being unknown is what keeps their records out. The buffer has one byte more
    // for the terminator.
    std::snprintf(name, sizeof name, "%040x", i + 1);
    m.MsgDataFailover = {1, 2, "10.0.0.1", 7000, name};
    Deliver(b->link, m);
  }
  EXPECT_TRUE(cs->failoverRecords.empty());
  clusterMsg m = MsgFrom(b, CLUSTERMSG_TYPE_PING);
  // The same values about a known node are kept, which shows that the earlier records failed on
  // the name and not on another field.
  m.MsgDataFailover = {1, 2, "10.0.0.1", 7000, Name('a')};
  Deliver(b->link, m);
  EXPECT_EQ(cs->failoverRecords.size(), 1u);
}

}  // namespace
}  // namespace velk::engine::test
