// Replica elections, votes, manual failover, replica migration and the
// failover records, on a fake clock.
#include <gtest/gtest.h>

#include <functional>

#include "engine/cluster/cluster_fixture.h"
#include "engine/core/engine.h"
#include "engine/assembly/engine_states.h"
#include "support/server.h"

namespace velk::engine::test {
namespace {

// Replication offset that myself reports. The slaveOffset hook installed in SetUp reads this
// variable when it is called, so a test can move the offset afterwards. It outlives a single test,
// which is why SetUp puts it back to 0.
int64_t myOffsetValue = 0;

// Plays elections from the replica's side. BecomeReplica sets the scene, RequestVotes drives
// clusterHandleSlaveFailover as far as the sent request, and CountSent reads what went out on a
// peer's link. Votes are not delivered as messages here: tests write failover_auth_count
// themselves. `master` is null until BecomeReplica runs, so RequestVotes must come after it.
struct ClusterElection : ClusterFixture {
  clusterNode* master = nullptr;

  void SetUp() override {
    ClusterFixture::SetUp();
    cs->configFile = velk::test::MakeTempDir() + "/node.conf";
    myOffsetValue = 0;
    cs->repl.slaveOffset = [](Engine*) { return myOffsetValue; };
  }

  // Makes myself a replica of a master serving slots 0..99, and two other
  // masters serving the rest, all linked.
  void BecomeReplica() {
    // The three ranges hold 100, 7901 and 8383 slots, together 16384, so the whole slot space is
    // served. With three masters serving slots, a majority is two votes.
    master = AddNode('a', CLUSTER_NODE_MASTER, 0, 99);
    AddNode('b', CLUSTER_NODE_MASTER, 100, 8000);
    AddNode('c', CLUSTER_NODE_MASTER, 8001, 16383);
    clusterSetMaster(*cs, master);
    for (char ch : {'a', 'b', 'c'}) LinkTo(clusterLookupNode(*cs, Name(ch)));
    // Recounts the masters that serve slots, the number a majority is taken from. It has to come
    // after the nodes got their slots.
    clusterUpdateState(*cs);
  }

  // Ties the new replica to its master from both ends, the slaveof pointer and the master's own
  // list. The offset is written straight into the node, standing for what the replica would have
  // announced. The state owns the node; the returned pointer dies with it.
  clusterNode* AddReplicaOf(char c, clusterNode* m, int64_t offset) {
    clusterNode* r = AddNode(c, CLUSTER_NODE_SLAVE);
    r->slaveof = m;
    clusterNodeAddSlave(m, r);
    r->repl_offset = offset;
    return r;
  }

  // A fresh state, as SetUp leaves it.
  void Fresh() {
    // Replacing the state destroys the old one with its nodes, so `master` and other node pointers
    // taken before this call dangle until they are set again.
    cs = std::make_unique<clusterState>();
    SetUp();
  }

  // Elects myself as far as the request of an election for `master`'s
  // slots, which has failed.
  void RequestVotes() {
    // Two calls are needed because the first one merely picks a start time in the future. The
    // clock is then set to exactly that time, which already counts as due, and the second call
    // sends the requests.
    master->flags |= CLUSTER_NODE_FAIL;
    clusterHandleSlaveFailover(*cs);  // schedules
    fakeNow = cs->failover_auth_time;
    clusterHandleSlaveFailover(*cs);  // asks
  }

  // Counts the frames still in the node's send buffer, so requests of earlier rounds add up unless
  // the buffer is cleared. The node must have a link.
  int CountSent(char node, int type) {
    int n = 0;
    for (const clusterMsg& m : Sent(clusterLookupNode(*cs, Name(node))->link))
      if (m.MsgType == type) n++;
    return n;
  }
};

// The vote time-out is twice the node time-out but at least 2000 ms, and the retry time is twice
// that. A node time-out of 500 gives 1000, raised to 2000, with a retry after 4000; 15000 gives
// 30000 and 60000.
TEST_F(ClusterElection, TimeoutsFollowNodeTimeout) {
  BecomeReplica();
  master->flags |= CLUSTER_NODE_FAIL;
  struct Case {
    int64_t timeout, authTimeout;
  } cases[] = {{500, 2000}, {15000, 30000}};
  for (const Case& c : cases) {
    cs->conf.nodeTimeout = c.timeout;
    cs->cant_failover_reason = 0;
    // Zero means that no election is scheduled, so each case starts from a clean slate whatever
    // the case before it left.
    cs->failover_auth_time = 0;
    clusterHandleSlaveFailover(*cs);  // schedules
    int64_t scheduled = cs->failover_auth_time;
    // Just past the retry time (twice the auth time-out) it schedules anew.
    fakeNow = scheduled + 2 * c.authTimeout + 1;
    clusterHandleSlaveFailover(*cs);
    EXPECT_GT(cs->failover_auth_time, scheduled) << c.timeout;
    // Past the auth time-out but not the retry time: expired, no request.
    int64_t again = cs->failover_auth_time;
    // Marks the votes as already asked for, so that the election is one still waiting for answers
    // when it runs out. It is cleared again at the end of the case.
    cs->failover_auth_sent = 1;
    fakeNow = again + c.authTimeout + 1;
    clusterHandleSlaveFailover(*cs);
    EXPECT_EQ(cs->failover_auth_time, again);
    EXPECT_EQ(cs->cant_failover_reason, CLUSTER_CANT_FAILOVER_EXPIRED);
    cs->failover_auth_sent = 0;
  }
}

// The rank is the number of fellow replicas with a greater offset than ours. Against our 100, x
// (200) and y (300) count, w (50) is behind, and z (400) is left out because it is flagged as not
// taking part in failovers. That makes rank 2.
TEST_F(ClusterElection, RankAndDelay) {
  BecomeReplica();
  master->flags |= CLUSTER_NODE_FAIL;
  myOffsetValue = 100;
  AddReplicaOf('x', master, 200);
  AddReplicaOf('y', master, 300);
  clusterNode* nofail = AddReplicaOf('z', master, 400);
  nofail->flags |= CLUSTER_NODE_NOFAILOVER;
  AddReplicaOf('w', master, 50);
  EXPECT_EQ(clusterGetSlaveRank(*cs), 2);
  // The delay is 500 ms, plus a random 0 to 499 ms, plus 1000 ms per rank: 2500 to 2999 for rank
  // 2. The rounds sample the random part, and zeroing the time makes each one draw a new delay.
  for (int i = 0; i < 20; i++) {
    cs->failover_auth_time = 0;
    clusterHandleSlaveFailover(*cs);
    int64_t delay = cs->failover_auth_time - fakeNow;
    EXPECT_GE(delay, 2500);
    EXPECT_LE(delay, 2999);
  }
  // Before the delay ends nothing is asked.
  clusterHandleSlaveFailover(*cs);
  EXPECT_EQ(cs->cant_failover_reason, CLUSTER_CANT_FAILOVER_WAITING_DELAY);
  EXPECT_EQ(cs->failover_auth_sent, 0);
  // A rank that grows adds a second per step.
  int64_t before = cs->failover_auth_time;
  // w jumps from 50 to 500 and overtakes us, which turns rank 2 into 3. The pending start time is
  // moved by exactly 1000 ms; the random part is not drawn again.
  clusterLookupNode(*cs, Name('w'))->repl_offset = 500;
  clusterHandleSlaveFailover(*cs);
  EXPECT_EQ(cs->failover_auth_rank, 3);
  EXPECT_EQ(cs->failover_auth_time, before + 1000);
}

// Follows an automatic election from the schedule through the request and the count of votes to
// the promotion, and checks that the failover record opened for the old master is closed on the
// way.
TEST_F(ClusterElection, ElectionWonPromotesAndFinishesRecord) {
  BecomeReplica();
  master->flags |= CLUSTER_NODE_FAIL;
  clusterFailoverRecordMsg r;
  r.BeginTime = fakeNow - 1000;
  r.Name = master->name;
  r.FaultIp = "127.0.0.1";
  r.FaultPort = 7097;
  cs->failoverRecords[master->name] = r;
  // The promotion closes the record stored under this name, provided it is also the master being
  // replaced, so both have to name the same node here.
  cs->myself_slaveof_node_name = master->name;
  EXPECT_EQ(clusterFailoverRecordsJson(*cs), "");  // unfinished records are not shown

  clusterHandleSlaveFailover(*cs);
  fakeNow = cs->failover_auth_time;
  // Taken before the request goes out, because asking raises currentEpoch by one. That new epoch
  // identifies the election and becomes our configEpoch once it is won.
  uint64_t epoch = cs->currentEpoch;
  clusterHandleSlaveFailover(*cs);
  EXPECT_EQ(cs->currentEpoch, epoch + 1);
  EXPECT_EQ(cs->failover_auth_epoch, epoch + 1);
  EXPECT_EQ(CountSent('b', CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST), 1);
  EXPECT_EQ(CountSent('c', CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST), 1);

  // One vote of three masters is not a majority.
  cs->failover_auth_count = 1;
  clusterHandleSlaveFailover(*cs);
  EXPECT_TRUE(cs->myself->Is(CLUSTER_NODE_SLAVE));
  // Three masters serve slots, so 3 / 2 + 1 = 2 votes are needed. The same handler call that
  // counts them carries out the promotion.
  cs->failover_auth_count = 2;
  clusterHandleSlaveFailover(*cs);
  EXPECT_TRUE(cs->myself->Is(CLUSTER_NODE_MASTER));
  EXPECT_EQ(cs->myself->configEpoch, epoch + 1);
  EXPECT_EQ(cs->myself->numslots, 100);
  EXPECT_EQ(cs->slots[0], cs->myself);
  EXPECT_EQ(master->numslots, 0);
  EXPECT_GT(cs->failoverRecords[master->name].EndTime, 0);
  std::string json = clusterFailoverRecordsJson(*cs);
  // The clock started at 1700000000000, so BeginTime is a fixed number. EndTime depends on the
  // random election delay, so the text is checked in two pieces around it.
  EXPECT_EQ(json.rfind("[{\"BeginTime\":1699999999000,\"EndTime\":", 0), 0u) << json;
  EXPECT_NE(json.find(",\"FaultIp\":\"127.0.0.1\",\"FaultPort\":7097,\"Name\":\"" + master->name +
                      "\"}]"),
            std::string::npos)
      << json;
  // Every linked node got a PONG after the promotion.
  EXPECT_GE(CountSent('b', CLUSTERMSG_TYPE_PONG), 1);
}

TEST_F(ClusterElection, NoElectionWithoutFailedServingMaster) {
  BecomeReplica();
  clusterHandleSlaveFailover(*cs);  // master up
  // A start time of 0 shows that nothing was scheduled. The first call is turned away because the
  // master is up, the second because this replica is configured not to fail over.
  EXPECT_EQ(cs->failover_auth_time, 0);
  master->flags |= CLUSTER_NODE_FAIL;
  cs->conf.replicaNoFailover = true;
  clusterHandleSlaveFailover(*cs);
  EXPECT_EQ(cs->failover_auth_time, 0);
  // A manual failover that may start ignores both.
  master->flags &= ~CLUSTER_NODE_FAIL;
  // A non-zero mf_end means that a manual failover is running, and mf_can_start that it may go
  // ahead. replicaNoFailover is still set at this point, so the flag and the live master are both
  // overruled.
  cs->mf_end = fakeNow + CLUSTER_MF_TIMEOUT;
  cs->mf_can_start = 1;
  clusterHandleSlaveFailover(*cs);
  EXPECT_EQ(cs->failover_auth_time, fakeNow);  // no delay, rank 0
  EXPECT_EQ(cs->failover_auth_rank, 0);
  // The start time is already due, so this second call sends the requests without the clock having
  // to move.
  clusterHandleSlaveFailover(*cs);
  EXPECT_EQ(cs->failover_auth_sent, 1);
  std::vector<clusterMsg> sent = Sent(clusterLookupNode(*cs, Name('b'))->link);
  ASSERT_FALSE(sent.empty());
  // The master is up, and voters would refuse for that reason alone. This flag in the request
  // tells them to vote regardless; ForceFlagVotesForLiveMaster checks the voter's side.
  EXPECT_TRUE(sent.back().Mflags[0] & CLUSTERMSG_FLAG0_FORCEACK);
}

// With a node time-out of 1000 ms the quiet period after the failure is 6000 ms, so the call at
// 7000 ms logs. cant_failover_lastlog is kept in seconds, hence the divisions by 1000.
TEST_F(ClusterElection, CantFailoverLogIsRateLimited) {
  BecomeReplica();
  master->flags |= CLUSTER_NODE_FAIL;
  master->fail_time = fakeNow;
  // Within timeout + 5 s of the failure nothing is logged.
  clusterLogCantFailover(*cs, CLUSTER_CANT_FAILOVER_WAITING_VOTES);
  EXPECT_EQ(cs->cant_failover_lastlog, 0);
  fakeNow += 7000;
  clusterLogCantFailover(*cs, CLUSTER_CANT_FAILOVER_WAITING_VOTES);
  int64_t first = cs->cant_failover_lastlog;
  EXPECT_EQ(first, fakeNow / 1000);
  // 299 seconds after the first line the same reason is still held back, and the stamp keeps its
  // old value.
  fakeNow += 299000;
  clusterLogCantFailover(*cs, CLUSTER_CANT_FAILOVER_WAITING_VOTES);
  EXPECT_EQ(cs->cant_failover_lastlog, first);
  clusterLogCantFailover(*cs, CLUSTER_CANT_FAILOVER_EXPIRED);  // another reason logs at once
  EXPECT_EQ(cs->cant_failover_lastlog, fakeNow / 1000);
}

// Turns the roles around: myself is a master asked for its vote, `failed` is the master that went
// down and `requester` is its replica. A test builds a message with Request, hands it to
// clusterSendFailoverAuthIfNeeded and looks for the answer with Voted.
struct ClusterVote : ClusterElection {
  clusterNode* failed = nullptr;
  clusterNode* requester = nullptr;

  void SetUp() override {
    ClusterElection::SetUp();
    for (int s = 0; s < 100; s++) clusterAddSlot(*cs, cs->myself, s);
    failed = AddNode('f', CLUSTER_NODE_MASTER | CLUSTER_NODE_FAIL, 100, 200);
    // Equal to the config epoch that the tests put in their requests, so the claim on slots 100 to
    // 200 is not older than the owner's and does not stand in the way of a vote.
    failed->configEpoch = 3;
    requester = AddReplicaOf('r', failed, 0);
    LinkTo(requester);
    cs->currentEpoch = 5;
  }

  // The header claims the failed master's slots, as a replica's header does. The bitmap is copied
  // at this moment, so slots moved later do not show up in the message.
  clusterMsg Request(uint64_t epoch, uint64_t configEpoch) {
    clusterMsg m = MsgFrom(requester, CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST);
    m.CurrentEpoch = epoch;
    m.ConfigEpoch = configEpoch;
    m.MySlots = failed->slots;
    return m;
  }

  // SetUp is virtual and also renews `failed` and `requester`, which would otherwise point into
  // the destroyed state.
  void Reset() {
    cs = std::make_unique<clusterState>();
    SetUp();
  }

  // Looks through the whole send buffer, so an earlier vote still counts unless the buffer was
  // cleared first.
  bool Voted() {
    for (const clusterMsg& m : Sent(requester->link))
      if (m.MsgType == CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK) return true;
    return false;
  }
};

// Every refusal starts from the same acceptable request and spoils one thing, either in the state
// or in the message. The run after the loop sends that request unspoiled and gets the vote, which
// shows that the spoiled part was the cause.
TEST_F(ClusterVote, Rules) {
  struct Case {
    const char* what;
    std::function<void(ClusterVote&, clusterMsg&)> setup;
  } refusals[] = {
      {"request epoch below ours", [](ClusterVote&, clusterMsg& m) { m.CurrentEpoch = 4; }},
      {"already voted this epoch", [](ClusterVote& t, clusterMsg&) { t.cs->lastVoteEpoch = 5; }},
      {"requester is a master",
       [](ClusterVote& t, clusterMsg&) { t.requester->flags = CLUSTER_NODE_MASTER; }},
      {"master unknown",
       [](ClusterVote& t, clusterMsg&) {
         clusterNodeRemoveSlave(t.failed, t.requester);
         t.requester->slaveof = nullptr;
       }},
      {"master up", [](ClusterVote& t, clusterMsg&) { t.failed->flags &= ~CLUSTER_NODE_FAIL; }},
      {"voted about this master recently",
       [](ClusterVote& t, clusterMsg&) { t.failed->voted_time = fakeNow - 1999; }},
      {"slot owned with a newer epoch",
       [](ClusterVote&, clusterMsg& m) { BitmapSetBit(m.MySlots, 50); }},
      {"myself is a replica",
       [](ClusterVote& t, clusterMsg&) {
         t.cs->myself->flags = CLUSTER_NODE_MYSELF | CLUSTER_NODE_SLAVE;
       }},
  };
  for (const Case& c : refusals) {
    Reset();
    // Matters to the slot case: slot 50 is ours under epoch 4, and the request claims it under 3.
    // The other requests claim just 100 to 200, so our epoch does not affect them.
    cs->myself->configEpoch = 4;
    clusterMsg m = Request(5, 3);
    c.setup(*this, m);
    // Read after the setup because one case changes lastVoteEpoch itself. A refusal must leave
    // both this epoch and the master's voted_time as they were, or it would block a later rightful
    // vote.
    uint64_t lastVote = cs->lastVoteEpoch;
    clusterSendFailoverAuthIfNeeded(*cs, requester, m);
    EXPECT_FALSE(Voted()) << c.what;
    EXPECT_EQ(cs->lastVoteEpoch, lastVote) << c.what;
    EXPECT_NE(failed->voted_time, fakeNow) << c.what;
  }
  Reset();
  clusterMsg m = Request(5, 3);
  clusterSendFailoverAuthIfNeeded(*cs, requester, m);
  EXPECT_TRUE(Voted());
  EXPECT_EQ(cs->lastVoteEpoch, 5u);
  EXPECT_EQ(failed->voted_time, fakeNow);
  // A second request in the same epoch is refused.
  requester->link->sndbuf.clear();
  clusterSendFailoverAuthIfNeeded(*cs, requester, m);
  EXPECT_FALSE(Voted());
  // A new epoch, but the same master within twice the node time-out.
  cs->currentEpoch = 6;
  // The vote was cast 1999 ms ago, inside the 2000 ms window, and two more milliseconds take it to
  // 2001. The request's epoch is now 6, so the rule of one vote per epoch cannot be what refuses.
  fakeNow += 1999;
  clusterSendFailoverAuthIfNeeded(*cs, requester, Request(6, 3));
  EXPECT_FALSE(Voted());
  fakeNow += 2;
  clusterSendFailoverAuthIfNeeded(*cs, requester, Request(6, 3));
  EXPECT_TRUE(Voted());
}

// A slot of the failed master claimed meanwhile by another node refuses
// the vote only while that node's claim is newer than the request's: a
// node that moved on to a newer epoch without the slot claims it under its
// old epoch still.
TEST_F(ClusterVote, ClaimsOnTheSlotsAreWeighedByTheirOwnEpoch) {
  struct Case {
    const char* what;
    bool keepsIt;
    bool voted;
  } cases[] = {{"the other node moved on without the slot", false, true},
               {"the other node claims it under its newer epoch", true, false}};
  for (const Case& c : cases) {
    Reset();
    cs->currentEpoch = 7;
    // clusterAddSlot leaves an owned slot with its owner, so the slot must be freed before the
    // other node can take it. That node's epoch is set to 2 first, so the claim is made under 2.
    clusterDelSlot(*cs, 150);
    clusterNode* other = AddNode('o', CLUSTER_NODE_MASTER);
    other->configEpoch = 2;
    clusterAddSlot(*cs, other, 150);
    LinkTo(other);
    clusterMsg ping = MsgFrom(other, CLUSTERMSG_TYPE_PING);
    ping.MySlots = SlotBitmap{};
    BitmapSetBit(ping.MySlots, 300);
    if (c.keepsIt) BitmapSetBit(ping.MySlots, 150);
    ping.CurrentEpoch = 7;
    ping.ConfigEpoch = 7;
    Deliver(other->link, ping);
    // The case rests on the PING having raised the node to epoch 7. The request carries 3: it
    // beats a claim still standing at 2 and loses to one renewed at 7.
    ASSERT_EQ(other->configEpoch, 7u) << c.what;
    clusterMsg m = Request(7, 3);
    // Slot 150 left the failed master's bitmap above, so Request no longer claims it and the bit
    // is put back by hand.
    BitmapSetBit(m.MySlots, 150);
    clusterSendFailoverAuthIfNeeded(*cs, requester, m);
    EXPECT_EQ(Voted(), c.voted) << c.what;
  }
}

TEST_F(ClusterVote, ForceFlagVotesForLiveMaster) {
  failed->flags &= ~CLUSTER_NODE_FAIL;
  clusterMsg m = Request(5, 3);
  m.Mflags[0] |= CLUSTERMSG_FLAG0_FORCEACK;
  clusterSendFailoverAuthIfNeeded(*cs, requester, m);
  EXPECT_TRUE(Voted());
}

TEST_F(ClusterElection, ManualFailover) {
  BecomeReplica();
  myOffsetValue = 1000;
  cs->mf_end = fakeNow + CLUSTER_MF_TIMEOUT;
  clusterHandleManualFailover(*cs);
  EXPECT_EQ(cs->mf_can_start, 0);  // master offset not known yet
  // The offset comes with a separate flag, so a master offset of 0 differs from one not received
  // yet. Our offset then has to reach it: 1000 against 1200 is not enough, 1200 is.
  cs->mf_master_offset = 1200;
  cs->mf_master_offset_known = true;
  clusterHandleManualFailover(*cs);
  EXPECT_EQ(cs->mf_can_start, 0);
  myOffsetValue = 1200;
  clusterHandleManualFailover(*cs);
  EXPECT_EQ(cs->mf_can_start, 1);
  // Timed out: reset.
  fakeNow += CLUSTER_MF_TIMEOUT - 1;
  manualFailoverCheckTimeout(*cs);
  EXPECT_NE(cs->mf_end, 0);
  // Moves from one millisecond before mf_end to one after it, where the check clears all manual
  // failover fields, including a start that was already allowed.
  fakeNow += 2;
  manualFailoverCheckTimeout(*cs);
  EXPECT_EQ(cs->mf_end, 0);
  EXPECT_EQ(cs->mf_can_start, 0);
  EXPECT_EQ(cs->mf_master_offset, 0);
  EXPECT_FALSE(cs->mf_master_offset_known);
}

TEST_F(ClusterElection, DataAgeBlocksOnlyAutomaticElections) {
  BecomeReplica();
  master->flags |= CLUSTER_NODE_FAIL;
  Engine eng;
  AttachEngineStates(eng);
  eng.unixtime = fakeNow / 1000;
  eng.repl_state = REPL_STATE_CONNECT;  // link down
  cs->engine = &eng;
  // Limit: 10 s ping period + 10 x 1000 ms; the age loses one node timeout.
  struct Case {
    int64_t downSecs, factor;
    bool manual, elects;
  } cases[] = {
      {20, 10, false, true},   // 19000 ms
      {22, 10, false, false},  // 21000 ms
      {22, 0, false, true},    // check off
      {1000, 10, true, true},  // a manual failover ignores the age
  };
  for (const Case& c : cases) {
    cs->failover_auth_time = 0;
    cs->cant_failover_reason = 0;
    // The engine keeps this time in seconds while the limit is in milliseconds. 20 s down gives
    // 20000 - 1000 = 19000, within the 20000 allowed; 22 s gives 21000, which is over.
    eng.repl_down_since = eng.unixtime - c.downSecs;
    cs->conf.replicaValidityFactor = c.factor;
    cs->mf_end = c.manual ? fakeNow + CLUSTER_MF_TIMEOUT : 0;
    cs->mf_can_start = c.manual;
    clusterHandleSlaveFailover(*cs);
    EXPECT_EQ(cs->failover_auth_time != 0, c.elects) << c.downSecs << " " << c.factor;
    if (!c.elects) {
      EXPECT_EQ(cs->cant_failover_reason, CLUSTER_CANT_FAILOVER_DATA_AGE);
    }
  }
  cs->mf_end = 0;
  // The engine is a local that dies before the fixture's state does, so the state must not keep
  // the pointer.
  cs->engine = nullptr;
}

TEST_F(ClusterElection, ManualFailoverTimeoutEndsClientPause) {
  Engine eng;
  AttachEngineStates(eng);
  cs->engine = &eng;
  eng.client_pause_type = CLIENT_PAUSE_WRITE;
  eng.client_pause_end_time = fakeNow + 10000;
  cs->mf_end = fakeNow + CLUSTER_MF_TIMEOUT;  // as MFSTART leaves a master
  fakeNow += CLUSTER_MF_TIMEOUT + 1;
  manualFailoverCheckTimeout(*cs);
  EXPECT_EQ(cs->mf_end, 0);
  EXPECT_EQ(eng.client_pause_end_time, 0);
  cs->engine = nullptr;
}

TEST_F(ClusterElection, ReplicaMigration) {
  clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER, 0, 5000);
  clusterNode* orphan = AddNode('o', CLUSTER_NODE_MASTER, 5001, 16383);
  // Set by hand: the master got its slots before any master had a replica, and a first slot brings
  // this flag only when some master has one.
  orphan->flags |= CLUSTER_NODE_MIGRATE_TO;
  clusterSetMaster(*cs, a);  // myself 'm...'
  clusterNode* other = AddReplicaOf('z', a, 0);
  cs->state = CLUSTER_OK;

  // Barrier 2: two working replicas are not enough.
  cs->conf.migrationBarrier = 2;
  // The second argument is the number of replicas of the best supplied master, here myself and z
  // under a. Moving away would leave one, which fails a barrier of 2 and meets a barrier of 1.
  clusterHandleSlaveMigration(*cs, 2);
  EXPECT_EQ(cs->myself->slaveof, a);
  EXPECT_EQ(orphan->orphaned_time, 0);
  cs->conf.migrationBarrier = 1;
  // Not while the state is FAIL.
  cs->state = CLUSTER_FAIL;
  clusterHandleSlaveMigration(*cs, 2);
  EXPECT_EQ(cs->myself->slaveof, a);
  cs->state = CLUSTER_OK;
  // First seen orphaned now: wait 5 s.
  clusterHandleSlaveMigration(*cs, 2);
  EXPECT_EQ(orphan->orphaned_time, fakeNow);
  EXPECT_EQ(cs->myself->slaveof, a);
  fakeNow += 5001;
  // A replica with a smaller name moves instead of us.
  clusterNode* smaller = AddReplicaOf('b', a, 0);
  // Of a's replicas the one with the smallest name moves. b sorts before our m, so we stay; once b
  // is gone we come before z and move.
  clusterHandleSlaveMigration(*cs, 3);
  EXPECT_EQ(cs->myself->slaveof, a);
  clusterNodeRemoveSlave(a, smaller);
  smaller->slaveof = nullptr;
  clusterHandleSlaveMigration(*cs, 2);
  EXPECT_EQ(cs->myself->slaveof, orphan);
  EXPECT_EQ(other->slaveof, a);
}

// What an earlier election or failover left behind is not read by a later
// one.
TEST_F(ClusterElection, EarlierRoundsLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::function<bool(ClusterElection&)> holds;
  } cases[] = {
      {"a vote about a master does not hold against its next term",
       [](ClusterElection& t) {
         clusterState& cs = *t.cs;
         for (int s = 0; s < 100; s++) clusterAddSlot(cs, cs.myself, s);
         clusterNode* f = t.AddNode('f', CLUSTER_NODE_MASTER, 100, 200);
         clusterNode* r = t.AddReplicaOf('r', f, 0);
         t.LinkTo(r);
         cs.currentEpoch = 5;
         // The force flag is needed because f is never marked as failed in this case, and a live
         // master would be a reason to refuse.
         auto request = [&](uint64_t epoch) {
           clusterMsg m = t.MsgFrom(r, CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST);
           m.CurrentEpoch = epoch;
           m.ConfigEpoch = epoch;
           m.Mflags[0] |= CLUSTERMSG_FLAG0_FORCEACK;
           return m;
         };
         // What a node says of itself in a PING: its master, or else the
         // slots it serves under `epoch`.
         clusterLink* in = t.Inbound();
         // Copied before the announcements, since f's own bitmap changes as the slots go to r and
         // come back.
         SlotBitmap slots = f->slots;
         auto announce = [&](clusterNode* n, clusterNode* masterOf, uint64_t epoch) {
           clusterMsg m = t.MsgFrom(n, CLUSTERMSG_TYPE_PING);
           m.Flags = masterOf ? CLUSTER_NODE_SLAVE : CLUSTER_NODE_MASTER;
           m.Slaveof = masterOf ? masterOf->name : "";
           m.MySlots = slots;
           m.ConfigEpoch = m.CurrentEpoch = epoch;
           t.Deliver(in, m);
         };
         clusterSendFailoverAuthIfNeeded(cs, r, request(5));  // r replaces f
         announce(r, nullptr, 6);
         announce(f, r, 6);
         announce(f, nullptr, 7);  // f takes its slots back
         announce(r, f, 7);
         // Without f back as master and r back as its replica, the vote below would prove nothing
         // about a new term.
         if (!f->Is(CLUSTER_NODE_MASTER) || r->slaveof != f) return false;
         r->link->sndbuf.clear();
         fakeNow += 100;  // well within twice the node timeout of the vote
         clusterSendFailoverAuthIfNeeded(cs, r, request(8));
         for (const clusterMsg& m : t.Sent(r->link))
           if (m.MsgType == CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK) return true;
         return false;
       }},
      {"a manual failover asks anew when the election before it expired",
       [](ClusterElection& t) {
         t.BecomeReplica();
         t.RequestVotes();
         // The vote time-out is 2000 ms and a retry comes after 4000, so the old election is
         // expired but still recorded.
         fakeNow += 2001;  // no votes: expired, but not yet to be retried
         clusterHandleSlaveFailover(*t.cs);
         t.master->flags &= ~CLUSTER_NODE_FAIL;
         // CLUSTER FAILOVER FORCE.
         resetManualFailover(*t.cs);
         t.cs->mf_end = fakeNow + CLUSTER_MF_TIMEOUT;
         t.cs->mf_can_start = 1;
         clusterHandleSlaveFailover(*t.cs);
         clusterHandleSlaveFailover(*t.cs);
         return t.CountSent('b', CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST) == 2 &&
                t.cs->failover_auth_epoch == 2;
       }},
      {"a won election finishes no record of another master",
       [](ClusterElection& t) {
         t.BecomeReplica();
         std::string other = Name('x');
         // The unfinished record names x while the master being replaced is a, so winning must
         // leave its EndTime at 0.
         t.cs->failoverRecords[other] = clusterFailoverRecordMsg{1000, 0, "127.0.0.1", 7120, other};
         t.cs->myself_slaveof_node_name = other;
         t.RequestVotes();
         t.cs->failover_auth_count = 2;
         clusterHandleSlaveFailover(*t.cs);
         return t.cs->myself->Is(CLUSTER_NODE_MASTER) && t.cs->failoverRecords[other].EndTime == 0;
       }},
      {"a won election keeps the end of a finished record",
       [](ClusterElection& t) {
         t.BecomeReplica();
         std::string name = t.master->name;
         t.cs->failoverRecords[name] = clusterFailoverRecordMsg{1000, 2000, "127.0.0.1", 7097, name};
         t.cs->myself_slaveof_node_name = name;
         t.RequestVotes();
         t.cs->failover_auth_count = 2;
         clusterHandleSlaveFailover(*t.cs);
         return t.cs->myself->Is(CLUSTER_NODE_MASTER) && t.cs->failoverRecords[name].EndTime == 2000;
       }},
      {"a master orphaned again waits the migration delay again",
       [](ClusterElection& t) {
         clusterState& cs = *t.cs;
         clusterNode* a = t.AddNode('a', CLUSTER_NODE_MASTER, 0, 5000);
         clusterNode* orphan = t.AddNode('o', CLUSTER_NODE_MASTER | CLUSTER_NODE_MIGRATE_TO, 5001, 16383);
         clusterSetMaster(cs, a);
         t.AddReplicaOf('z', a, 0);
         for (clusterNode* n : std::vector<clusterNode*>(cs.nodes.order))
           if (n != cs.myself) t.LinkTo(n);
         cs.state = CLUSTER_OK;
         clusterHandleSlaveMigration(cs, 2);  // orphaned since now
         clusterNode* q = t.AddReplicaOf('q', orphan, 0);
         t.LinkTo(q);
         clusterCron(cs);  // not orphaned any more
         // Far beyond the 5 s wait. Had the cron kept the first orphaned_time, the next call would
         // move us at once instead of starting a new wait.
         fakeNow += 60000;
         q->flags |= CLUSTER_NODE_FAIL;
         clusterHandleSlaveMigration(cs, 2);  // orphaned again, since now
         return cs.myself->slaveof == a;
       }},
  };
  for (const Case& c : cases) {
    Fresh();
    EXPECT_TRUE(c.holds(*this)) << c.what;
  }
}

TEST_F(ClusterElection, RecordsNewestFirst) {
  auto add = [&](char c, int64_t begin, int64_t end) {
    clusterFailoverRecordMsg r;
    r.BeginTime = begin;
    r.EndTime = end;
    r.Name = Name(c);
    r.FaultIp = "10.0.0.1";
    r.FaultPort = 7000;
    cs->failoverRecords[r.Name] = r;
  };
  add('a', 100, 200);
  add('b', 300, 0);  // unfinished
  add('c', 300, 400);
  add('d', 100, 250);
  // Sorted by begin time and then by end time, both descending: c (300, 400), d (100, 250), a
  // (100, 200). b has no end and is left out.
  std::vector<clusterFailoverRecordMsg> recs = getLastClusterFailoverMsg(*cs);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Name, Name('c'));
  EXPECT_EQ(recs[1].Name, Name('d'));
  EXPECT_EQ(recs[2].Name, Name('a'));
  // Bytes that are not UTF-8 leave the line out rather than fail.
  add('e', 500, 600);
  cs->failoverRecords[Name('e')].FaultIp = "\xff\xfe";
  EXPECT_EQ(clusterFailoverRecordsJson(*cs), "");
}

}  // namespace
}  // namespace velk::engine::test
