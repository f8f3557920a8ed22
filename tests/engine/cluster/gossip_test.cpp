// Nodes, failure reports, message processing, gossip and the cluster state,
// on a fake clock and links without sockets.
#include <algorithm>

#include "support/server.h"
#include "util/tls.h"
#include "engine/cluster/cluster_fixture.h"

namespace velk::engine::test {
namespace {

using Cluster = ClusterFixture;

// A node holds one report per reporter. Adding returns 1 for a new reporter and 0 when an existing
// report merely gets a new time, so a repeated report cannot be counted twice towards a quorum.
TEST_F(Cluster, FailureReports) {
  clusterNode* f = AddNode('f', CLUSTER_NODE_MASTER);
  clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER);
  clusterNode* b = AddNode('b', CLUSTER_NODE_MASTER);
  EXPECT_EQ(clusterNodeAddFailureReport(*cs, f, a), 1);
  fakeNow += 500;
  EXPECT_EQ(clusterNodeAddFailureReport(*cs, f, a), 0);
  ASSERT_EQ(f->fail_reports.size(), 1u);
  EXPECT_EQ(f->fail_reports.front().time, fakeNow);
  EXPECT_EQ(clusterNodeAddFailureReport(*cs, f, b), 1);
  EXPECT_EQ(clusterNodeFailureReportsCount(*cs, f), 2);
  // Reports live for twice the node time-out. Counting also removes the expired ones, so the
  // delete that follows finds nothing and returns 0.
  fakeNow += 2 * cs->conf.nodeTimeout + 1;
  EXPECT_EQ(clusterNodeFailureReportsCount(*cs, f), 0);
  EXPECT_EQ(clusterNodeDelFailureReport(*cs, f, a), 0);
  // Deleting a reporter drops its reports about every node.
  clusterNodeAddFailureReport(*cs, f, a);
  clusterDelNode(*cs, a);
  EXPECT_TRUE(f->fail_reports.empty());
}

TEST_F(Cluster, SlotBitsAndMigrateTo) {
  clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER);
  // Returns the previous value of the bit, and numslots grows only when the bit was clear.
  EXPECT_EQ(clusterNodeSetSlotBit(*cs, a, 7), 0);
  EXPECT_EQ(clusterNodeSetSlotBit(*cs, a, 7), 1);
  EXPECT_EQ(a->numslots, 1);
  EXPECT_FALSE(a->Is(CLUSTER_NODE_MIGRATE_TO)) << "no master has replicas";
  clusterNode* b = AddNode('b', CLUSTER_NODE_MASTER);
  clusterNode* r = AddNode('r', CLUSTER_NODE_SLAVE);
  r->slaveof = a;
  clusterNodeAddSlave(a, r);
  EXPECT_TRUE(a->Is(CLUSTER_NODE_MIGRATE_TO));
  clusterNodeSetSlotBit(*cs, b, 9);
  EXPECT_TRUE(b->Is(CLUSTER_NODE_MIGRATE_TO)) << "first slot while a master has replicas";
  // a loses its last replica and the flag with it, although it still has its slot.
  clusterNodeRemoveSlave(a, r);
  EXPECT_FALSE(a->Is(CLUSTER_NODE_MIGRATE_TO));
  EXPECT_EQ(a->numslaves, 0);
  clusterNodeAddSlave(a, r);
  clusterSetNodeAsMaster(*cs, r);
  EXPECT_TRUE(r->Is(CLUSTER_NODE_MASTER | CLUSTER_NODE_MIGRATE_TO));
  EXPECT_FALSE(r->Is(CLUSTER_NODE_SLAVE));
  EXPECT_EQ(r->slaveof, nullptr);
  EXPECT_EQ(clusterDelSlot(*cs, 100), -1);
  clusterAddSlot(*cs, a, 100);
  clusterAddSlot(*cs, b, 100);
  EXPECT_EQ(cs->slots[100], a) << "an owned slot is not taken";
  // a holds slot 7, set as a bare bit in its bitmap, and slot 100, assigned through
  // clusterAddSlot. Both count, which gives 2.
  EXPECT_EQ(clusterDelNodeSlots(*cs, a), 2);
  EXPECT_EQ(cs->slots[100], nullptr);
}

// A soft reset forgets the other nodes and the slots but keeps our name and the current epoch. A
// hard reset also draws a new name and zeroes the epochs.
TEST_F(Cluster, ResetSoftAndHard) {
  cs->configFile = velk::test::MakeTempDir() + "/node.conf";
  AddNode('a', CLUSTER_NODE_MASTER, 0, 10);
  cs->currentEpoch = 4;
  cs->myself->configEpoch = 4;
  clusterReset(*cs, false);
  EXPECT_EQ(cs->nodes.Size(), 1u);
  EXPECT_EQ(cs->myself->name, Name('m'));
  EXPECT_EQ(cs->currentEpoch, 4u);
  EXPECT_EQ(cs->slots[0], nullptr);
  clusterReset(*cs, true);
  EXPECT_NE(cs->myself->name, Name('m'));
  EXPECT_EQ(cs->currentEpoch, 0u);
  EXPECT_EQ(cs->myself->configEpoch, 0u);
  // The node table is keyed by name, so renaming myself has to move the entry too, or lookups
  // would miss it.
  EXPECT_EQ(clusterLookupNode(*cs, cs->myself->name), cs->myself);
}

// A ping gossips about a tenth of the known nodes but at least 3, and no more than there are
// besides myself and the receiver. Two nodes leave 0, 20 give 2 raised to 3, and 100 give 10.
TEST_F(Cluster, PingGossipSize) {
  struct Case {
    int nodes;
    size_t max;
  } cases[] = {{2, 0}, {20, 3}, {100, 10}};
  for (const Case& c : cases) {
    cs = std::make_unique<clusterState>();
    SetUp();
    for (int i = 1; i < c.nodes; i++) {
      // The names are built from characters 1 to 99, which stay below 'm' (109), so no node
      // collides with myself.
      clusterNode* n = AddNode(static_cast<char>(i), CLUSTER_NODE_MASTER);
      LinkTo(n);
    }
    // Myself is the first entry of the order, so index 1 is the first node added by the loop.
    clusterNode* peer = cs->nodes.order[1];
    clusterSendPing(*cs, peer->link, CLUSTERMSG_TYPE_PING);
    EXPECT_EQ(peer->ping_sent, fakeNow);
    auto sent = Sent(peer->link);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_LE(sent[0].MsgDataGossip.size(), c.max) << c.nodes;
    if (c.nodes >= 20) {
      EXPECT_GT(sent[0].MsgDataGossip.size(), 0u) << c.nodes;
    }
    EXPECT_EQ(sent[0].Count, sent[0].MsgDataGossip.size());
    for (const auto& g : sent[0].MsgDataGossip) EXPECT_NE(g.NodeName, Name('m'));
    EXPECT_EQ(cs->stats_bus_messages_sent[CLUSTERMSG_TYPE_PING], 1);
  }
}

// Of 14 nodes a tenth is 1, raised to 3, yet all 12 suspects must be in the message. They come on
// top of the usual share, so that failure reports spread quickly.
TEST_F(Cluster, PingCarriesEveryPfailNode) {
  clusterNode* peer = AddNode('p', CLUSTER_NODE_MASTER);
  LinkTo(peer);
  for (int i = 0; i < 12; i++) AddNode(static_cast<char>('A' + i), CLUSTER_NODE_MASTER | CLUSTER_NODE_PFAIL);
  // The counter is written by hand because no cron run has counted the suspects, and the sender
  // makes room for them by this number.
  cs->stats_pfail_nodes = 12;
  clusterSendPing(*cs, peer->link, CLUSTERMSG_TYPE_PONG);
  auto sent = Sent(peer->link);
  ASSERT_EQ(sent.size(), 1u);
  size_t pfail = 0;
  for (const auto& g : sent[0].MsgDataGossip) pfail += (g.Flags & CLUSTER_NODE_PFAIL) != 0;
  EXPECT_EQ(pfail, 12u);
  EXPECT_EQ(peer->ping_sent, 0) << "a PONG leaves no ping pending";
}

// A MEET makes an unknown sender a node in handshake. The name in the message is not adopted yet:
// the node keeps a random one until a PONG on our own link confirms it, as
// HandshakePongRenamesNode shows.
TEST_F(Cluster, MeetFromStrangerStartsHandshake) {
  clusterLink* in = Inbound();
  clusterMsg m = MeetFrom(Name('s'), "10.1.1.1", 7100);
  EXPECT_EQ(Deliver(in, m), 1);
  ASSERT_EQ(cs->nodes.Size(), 2u);
  clusterNode* hs = cs->nodes.order[1];
  EXPECT_TRUE(hs->Is(CLUSTER_NODE_HANDSHAKE));
  EXPECT_NE(hs->name, Name('s')) << "a handshake node has a random name";
  EXPECT_EQ(hs->ip, "10.1.1.1");
  EXPECT_EQ(hs->cport, 17100);
  auto sent = Sent(in);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].MsgType, CLUSTERMSG_TYPE_PONG);
  EXPECT_TRUE(cs->todo_before_sleep & CLUSTER_TODO_SAVE_CONFIG);
}

// The second number is the end time. Being non-zero, it makes the record a finished one, the kind
// that is passed on between nodes.
clusterFailoverRecordMsg finishedRecord(const std::string& name) {
  return clusterFailoverRecordMsg{1000, 2000, "10.0.0.9", 7000, name};
}

// A message from an unknown sender is counted and changes nothing, and the link stays. A PING
// still gets a PONG.
TEST_F(Cluster, StrangersMessagesAreDropped) {
  clusterLink* in = Inbound();
  struct Case {
    int type;
    bool answered;  // a PONG goes back
  } cases[] = {{CLUSTERMSG_TYPE_PUBLISH, false}, {CLUSTERMSG_TYPE_FAIL, false},
               {CLUSTERMSG_TYPE_UPDATE, false},  {CLUSTERMSG_TYPE_PONG, false},
               {CLUSTERMSG_TYPE_PING, true}};
  clusterNode* victim = AddNode('v', CLUSTER_NODE_MASTER);
  for (const Case& c : cases) {
    // Emptied for each case so that a PONG found afterwards belongs to this message.
    in->sndbuf.clear();
    clusterMsg m;
    m.Ver = 1;
    m.MsgType = static_cast<uint16_t>(c.type);
    m.Sender = Name('s');
    // Each message carries publish, fail and failover data whatever its type, so whichever branch
    // handled it would have something to act on if the sender were not checked.
    m.MsgDataPublish = clusterMsgDataPublish{1, 1, "ab"};
    m.MsgDataFail = clusterMsgDataFail{victim->name};
    m.MsgDataFailover = finishedRecord(Name('x'));
    EXPECT_EQ(Deliver(in, m), 1);
    EXPECT_TRUE(cs->failoverRecords.empty()) << c.type;
    EXPECT_FALSE(victim->Is(CLUSTER_NODE_FAIL)) << c.type;
    EXPECT_EQ(!in->sndbuf.empty(), c.answered) << c.type;
    EXPECT_EQ(cs->stats_bus_messages_received[c.type], 1) << c.type;
  }
  // A known sender's record about a known node is kept.
  AddNode('x', CLUSTER_NODE_MASTER);
  clusterNode* k = AddNode('k', CLUSTER_NODE_MASTER);
  clusterMsg m = MsgFrom(k, CLUSTERMSG_TYPE_PUBLISH);
  m.MsgDataPublish = clusterMsgDataPublish{0, 0, ""};
  // Both ends are known now: the sender k and the node x that the record is about.
  m.MsgDataFailover = finishedRecord(Name('x'));
  Deliver(in, m);
  EXPECT_EQ(cs->failoverRecords.count(Name('x')), 1u);
}

TEST_F(Cluster, HandshakePongRenamesNode) {
  auto hs = createClusterNode(*cs, "", CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_MEET);
  hs->ip = "127.0.0.1";
  // The state takes over the node, and the plain pointer stays valid through the rename.
  clusterNode* h = clusterAddNode(*cs, std::move(hs));
  clusterLink* l = LinkTo(h);
  clusterMsg m;
  m.Ver = 1;
  m.MsgType = CLUSTERMSG_TYPE_PONG;
  m.Sender = Name('n');
  m.Flags = CLUSTER_NODE_MASTER;
  EXPECT_EQ(Deliver(l, m), 1);
  EXPECT_EQ(h->name, Name('n'));
  // The lookup by the new name must give the same node object, so the rename also has to move the
  // table entry; the link attached to it is kept.
  EXPECT_EQ(clusterLookupNode(*cs, Name('n')), h);
  EXPECT_FALSE(h->Is(CLUSTER_NODE_HANDSHAKE));
  EXPECT_TRUE(h->Is(CLUSTER_NODE_MASTER));
  EXPECT_EQ(h->pong_received, fakeNow);
}

TEST_F(Cluster, PongFromAnotherNameOnKnownLink) {
  clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER);
  clusterNode* b = AddNode('b', CLUSTER_NODE_MASTER);
  clusterLink* l = LinkTo(a);
  // A known node answering on a's link: a loses its address and link.
  EXPECT_EQ(Deliver(l, MsgFrom(b, CLUSTERMSG_TYPE_PONG)), 0);
  EXPECT_TRUE(a->Is(CLUSTER_NODE_NOADDR));
  EXPECT_EQ(a->link, nullptr);
  EXPECT_EQ(a->ip, "");
  // An unknown name on a link to a node past its handshake is dropped.
  l = LinkTo(b);
  clusterMsg m = MsgFrom(b, CLUSTERMSG_TYPE_PONG);
  m.Sender = Name('z');
  EXPECT_EQ(Deliver(l, m), 1);
  EXPECT_EQ(b->link, l);
  // The reply under a foreign name must not pass as a sign of life from b, so its pong time stays
  // 0.
  EXPECT_EQ(b->pong_received, 0);
}

TEST_F(Cluster, FailMessages) {
  clusterNode* k = AddNode('k', CLUSTER_NODE_MASTER);
  clusterNode* t = AddNode('t', CLUSTER_NODE_MASTER | CLUSTER_NODE_PFAIL);
  clusterLink* in = Inbound();
  struct Case {
    std::string about;
    bool marks;
  } cases[] = {{Name('m'), false}, {Name('t'), true}, {Name('t'), false}, {Name('q'), false}};
  for (const Case& c : cases) {
    int before = t->flags;
    // Each message gets its own time, so an unchanged fail_time can be told from one that was
    // stamped again.
    fakeNow += 10;
    clusterMsg m = MsgFrom(k, CLUSTERMSG_TYPE_FAIL);
    m.MsgDataFail = clusterMsgDataFail{c.about};
    EXPECT_EQ(Deliver(in, m), 1);
    if (c.marks) {
      EXPECT_TRUE(t->Is(CLUSTER_NODE_FAIL));
      EXPECT_FALSE(t->Is(CLUSTER_NODE_PFAIL));
      EXPECT_EQ(t->fail_time, fakeNow);
    } else if (c.about == Name('t')) {
      EXPECT_EQ(t->flags, before) << "already failing";
      EXPECT_NE(t->fail_time, fakeNow);
    }
    EXPECT_FALSE(cs->myself->Is(CLUSTER_NODE_FAIL));
  }
  // A FAIL without its data record is dropped.
  clusterMsg m = MsgFrom(k, CLUSTERMSG_TYPE_FAIL);
  EXPECT_EQ(Deliver(in, m), 1);
}

TEST_F(Cluster, UpdateMessages) {
  cs->configFile = velk::test::MakeTempDir() + "/node.conf";
  clusterNode* k = AddNode('k', CLUSTER_NODE_MASTER);
  clusterNode* o = AddNode('o', CLUSTER_NODE_MASTER, 0, 99);
  o->configEpoch = 3;
  clusterLink* in = Inbound();
  SlotBitmap claim{};
  // The claim covers slots 0 to 49 of the 100 that o owns. Were it applied under the same epoch 3,
  // numslots could give that away.
  for (int s = 0; s < 50; s++) BitmapSetBit(claim, s);
  clusterMsg m = MsgFrom(k, CLUSTERMSG_TYPE_UPDATE);
  m.MsgDataUpdate = clusterMsgDataUpdate{3, o->name, claim};
  Deliver(in, m);
  EXPECT_EQ(o->numslots, 100) << "same epoch changes nothing";
  // o now claims slots 0-49 only under a newer epoch, and k's slots 200-210.
  for (int s = 200; s <= 210; s++) {
    clusterAddSlot(*cs, k, s);
    BitmapSetBit(claim, s);
  }
  // Epoch 4 is newer than o's 3 and than the epoch of k, which owns slots 200 to 210. Those 11
  // slots go to o, and k is left with none.
  m.MsgDataUpdate = clusterMsgDataUpdate{4, o->name, claim};
  Deliver(in, m);
  EXPECT_EQ(o->configEpoch, 4u);
  EXPECT_EQ(cs->slots[205], o);
  EXPECT_EQ(cs->slots[60], o) << "an UPDATE only takes slots, it does not release them";
  EXPECT_EQ(k->numslots, 0);
}

// Myself is a replica of a. When b claims all ten of a's slots under a greater epoch, a is left
// empty and we go over to b, the node that now serves the data. Both replica lists have to follow.
TEST_F(Cluster, ReplicaFollowsMasterWhoseSlotsMoved) {
  clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER, 0, 9);
  clusterNode* b = AddNode('b', CLUSTER_NODE_MASTER);
  cs->myself->flags = CLUSTER_NODE_MYSELF | CLUSTER_NODE_SLAVE;
  cs->myself->slaveof = a;
  clusterNodeAddSlave(a, cs->myself);
  SlotBitmap all{};
  for (int s = 0; s < 10; s++) BitmapSetBit(all, s);
  b->configEpoch = 9;
  clusterUpdateSlotsConfigWith(*cs, b, 9, all);
  EXPECT_EQ(cs->myself->slaveof, b);
  EXPECT_EQ(a->numslaves, 0);
  EXPECT_EQ(b->numslaves, 1);
}

// A node becomes FAIL when a majority of the slot-serving masters finds it down. A master adds its
// own view to the reports it holds; a replica has to rely on the reports alone.
TEST_F(Cluster, QuorumMarksFail) {
  struct Case {
    bool iAmMaster;
    int reportsNeeded;
  } cases[] = {{true, 1}, {false, 2}};
  for (const Case& c : cases) {
    cs = std::make_unique<clusterState>();
    SetUp();
    clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER, 0, 0);
    clusterNode* b = AddNode('b', CLUSTER_NODE_MASTER, 1, 1);
    clusterNode* t = AddNode('t', CLUSTER_NODE_MASTER, 2, 2);
    clusterLink* la = LinkTo(a);
    LinkTo(b);
    if (c.iAmMaster) {
      clusterAddSlot(*cs, cs->myself, 3);
      // The size is set by hand since clusterUpdateState does not run here. For 4 masters the
      // quorum is 3: b's report, a's gossip and myself. For 3 it is 2: a and b.
      cs->size = 4;  // quorum 3 with myself counting
    } else {
      cs->myself->flags = CLUSTER_NODE_MYSELF | CLUSTER_NODE_SLAVE;
      cs->myself->slaveof = a;
      cs->size = 3;  // quorum 2
    }
    // Our own suspicion comes first: reports from others turn a node into FAIL only if we cannot
    // reach it either.
    t->flags |= CLUSTER_NODE_PFAIL;
    clusterNodeAddFailureReport(*cs, t, b);
    if (c.reportsNeeded == 2) {
      // With b's report alone the replica counts 1 of 2, so nothing may happen before a's gossip
      // arrives.
      markNodeAsFailingIfNeeded(*cs, t);
      EXPECT_FALSE(t->Is(CLUSTER_NODE_FAIL));
    }
    // a gossips t as PFAIL.
    clusterMsg m = MsgFrom(a, CLUSTERMSG_TYPE_PING);
    clusterMsgDataGossip g;
    g.NodeName = t->name;
    g.Flags = CLUSTER_NODE_MASTER | CLUSTER_NODE_PFAIL;
    m.MsgDataGossip.push_back(g);
    Deliver(la, m);
    EXPECT_TRUE(t->Is(CLUSTER_NODE_FAIL)) << c.iAmMaster;
    auto sent = Sent(la);
    bool failSent = std::any_of(sent.begin(), sent.end(), [](const clusterMsg& s) {
      return s.MsgType == CLUSTERMSG_TYPE_FAIL;
    });
    EXPECT_EQ(failSent, c.iAmMaster) << "only masters broadcast FAIL";
  }
}

TEST_F(Cluster, GossipFromReplicaAddsNoReport) {
  clusterNode* r = AddNode('r', CLUSTER_NODE_SLAVE);
  clusterNode* t = AddNode('t', CLUSTER_NODE_MASTER);
  clusterLink* l = LinkTo(r);
  clusterMsg m = MsgFrom(r, CLUSTERMSG_TYPE_PING);
  // The header has to say replica and name a master, so that r is still a replica when its gossip
  // is read. Reports are taken from masters only.
  m.Flags = CLUSTER_NODE_SLAVE;
  m.Slaveof = Name('t');
  clusterMsgDataGossip g;
  g.NodeName = t->name;
  g.Flags = CLUSTER_NODE_PFAIL;
  m.MsgDataGossip.push_back(g);
  Deliver(l, m);
  EXPECT_TRUE(t->fail_reports.empty());
}

// Gossip carries pong times in whole seconds by the sender's clock. A time at or before our own is
// taken over if it is newer than ours; one 2000 ms ahead is refused, as it would make the node
// look alive for too long.
TEST_F(Cluster, GossipPongTimes) {
  clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER);
  clusterNode* t = AddNode('t', CLUSTER_NODE_MASTER);
  clusterLink* l = LinkTo(a);
  struct Case {
    int64_t offsetMs;
    bool taken;
  } cases[] = {{-5000, true}, {0, true}, {2000, false}};
  for (const Case& c : cases) {
    // Back to 0, so that an accepted time is always newer than the stored one and the cases do not
    // influence each other.
    t->pong_received = 0;
    clusterMsg m = MsgFrom(a, CLUSTERMSG_TYPE_PING);
    clusterMsgDataGossip g;
    g.NodeName = t->name;
    g.Flags = CLUSTER_NODE_MASTER;
    g.PongReceived = static_cast<uint32_t>((fakeNow + c.offsetMs) / 1000);
    m.MsgDataGossip.push_back(g);
    Deliver(l, m);
    EXPECT_EQ(t->pong_received != 0, c.taken) << c.offsetMs;
  }
}

TEST_F(Cluster, GossipIntroducesNodes) {
  clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER);
  clusterLink* l = LinkTo(a);
  clusterMsg m = MsgFrom(a, CLUSTERMSG_TYPE_PING);
  clusterMsgDataGossip g;
  g.NodeName = Name('n');
  g.Ip = "10.0.0.5";
  g.Port = 7005;
  g.CPort = 17005;
  g.Flags = CLUSTER_NODE_MASTER;
  m.MsgDataGossip.push_back(g);
  // The same entry is used again and still holds an address and ports, so it is the flag alone
  // that keeps this node out.
  g.NodeName = Name('o');
  g.Flags = CLUSTER_NODE_NOADDR;
  m.MsgDataGossip.push_back(g);
  Deliver(l, m);
  clusterNode* n = clusterLookupNode(*cs, Name('n'));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->ip, "10.0.0.5");
  EXPECT_EQ(n->cport, 17005);
  EXPECT_EQ(clusterLookupNode(*cs, Name('o')), nullptr) << "no address, not added";
}

TEST_F(Cluster, ForgottenNodesStayAwayForAMinute) {
  clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER);
  clusterLink* l = LinkTo(a);
  clusterNode* f = AddNode('f', CLUSTER_NODE_MASTER);
  // Must come before the deletion, which frees the node whose name is being recorded.
  clusterBlacklistAddNode(*cs, f);
  clusterDelNode(*cs, f);
  EXPECT_TRUE(clusterBlacklistExists(*cs, std::string(40, 'F'))) << "names compare without case";
  clusterMsg m = MsgFrom(a, CLUSTERMSG_TYPE_PING);
  clusterMsgDataGossip g;
  g.NodeName = Name('f');
  g.Ip = "10.0.0.6";
  g.Flags = CLUSTER_NODE_MASTER;
  m.MsgDataGossip.push_back(g);
  Deliver(l, m);
  EXPECT_EQ(clusterLookupNode(*cs, Name('f')), nullptr);
  // The ban lasts 60 seconds. The same message is delivered again after 61, and now it introduces
  // the node; looking at the list also removed the expired entry.
  fakeNow += 61'000;
  Deliver(l, m);
  EXPECT_NE(clusterLookupNode(*cs, Name('f')), nullptr);
  EXPECT_TRUE(cs->nodes_black_list.empty());
}

TEST_F(Cluster, WrongVersionIsCounted) {
  clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER);
  clusterLink* l = LinkTo(a);
  clusterMsg m = MsgFrom(a, CLUSTERMSG_TYPE_PING);
  // A message of another version is counted and then ignored: no PONG goes out and the link is
  // kept.
  m.Ver = 2;
  Deliver(l, m);
  EXPECT_EQ(cs->stats_bus_messages_received[CLUSTERMSG_TYPE_PING], 1);
  EXPECT_TRUE(l->sndbuf.empty());
  l->rcvbuf = "garbage";
  EXPECT_EQ(clusterProcessPacket(l), 1) << "the link stays";
}

// The state turns to OK with a delay, so that a master which just started or just regained the
// majority does not take writes too early.
TEST_F(Cluster, StateDelays) {
  clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER, 0, 100);
  (void)a;
  clusterAddSlot(*cs, cs->myself, 200);
  clusterUpdateState(*cs);
  EXPECT_EQ(cs->state, CLUSTER_FAIL) << "a master waits 2000 ms after its first update";
  fakeNow += 1999;
  clusterUpdateState(*cs);
  EXPECT_EQ(cs->state, CLUSTER_FAIL);
  // 1999 ms were too few, and 2001 are enough.
  fakeNow += 2;
  clusterUpdateState(*cs);
  EXPECT_EQ(cs->state, CLUSTER_OK);
  EXPECT_EQ(cs->size, 2);

  struct Case {
    int64_t timeout, delay;
  } cases[] = {{15000, 5000}, {300, 500}, {2000, 2000}};
  for (const Case& c : cases) {
    cs->conf.nodeTimeout = c.timeout;
    // Two masters serve slots, so a majority is 2. With a down we are alone and the state has to
    // fail.
    a->flags |= CLUSTER_NODE_FAIL;
    clusterUpdateState(*cs);
    ASSERT_EQ(cs->state, CLUSTER_FAIL);
    a->flags &= ~CLUSTER_NODE_FAIL;
    fakeNow += c.delay - 1;
    clusterUpdateState(*cs);
    EXPECT_EQ(cs->state, CLUSTER_FAIL) << c.timeout;
    fakeNow += 2;
    clusterUpdateState(*cs);
    EXPECT_EQ(cs->state, CLUSTER_OK) << c.timeout;
  }
}

TEST_F(Cluster, FullCoverage) {
  fakeNow += 10000;
  // Puts the first update far in the past, so that the start-up wait is over and coverage alone
  // decides the result.
  cs->first_call_time = 1;
  // Leaves the last slot, 16383, without an owner.
  for (int s = 0; s < CLUSTER_SLOTS - 1; s++) clusterAddSlot(*cs, cs->myself, s);
  cs->conf.requireFullCoverage = false;
  clusterUpdateState(*cs);
  EXPECT_EQ(cs->state, CLUSTER_OK);
  cs->conf.requireFullCoverage = true;
  clusterUpdateState(*cs);
  EXPECT_EQ(cs->state, CLUSTER_FAIL);
}

TEST_F(Cluster, CronPingsThenMarksPfail) {
  struct Case {
    bool iAmReplica;
  } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    cs = std::make_unique<clusterState>();
    SetUp();
    clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER, 0, 10);
    // The last pong is 600 ms old, more than half the node time-out of 1000 ms. That makes the
    // cron ping this node at once instead of leaving it to chance.
    a->pong_received = fakeNow - 600;
    LinkTo(a);
    if (c.iAmReplica) {
      cs->myself->flags = CLUSTER_NODE_MYSELF | CLUSTER_NODE_SLAVE;
      cs->myself->slaveof = a;
      clusterNodeAddSlave(a, cs->myself);
    }
    clusterCron(*cs);
    EXPECT_EQ(a->ping_sent, fakeNow);
    auto sent = Sent(a->link);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].MsgType, CLUSTERMSG_TYPE_PING);
    // The ping has gone unanswered for longer than the node time-out, so the second run marks the
    // node as suspect and gives up its link.
    fakeNow += cs->conf.nodeTimeout + 1;
    clusterCron(*cs);
    EXPECT_TRUE(a->Is(CLUSTER_NODE_PFAIL));
    EXPECT_EQ(a->link, nullptr) << "the dead link is dropped";
    // A replica that loses its own master opens a failover record under that master's name and
    // remembers the name, which a won election later uses to close the record. A master opens
    // none.
    EXPECT_EQ(cs->failoverRecords.count(a->name), c.iAmReplica ? 1u : 0u);
    if (c.iAmReplica) {
      EXPECT_EQ(cs->myself_slaveof_node_name, a->name);
    }
  }
}

// The dead-link rule counts from the moment a link came up; a link still
// connecting is dropped past the node timeout, and over TLS never before
// the handshake's own bound (a busy peer's handshake may outlast a short
// node timeout).
TEST_F(Cluster, LinksAreJudgedFromWhenTheyCameUp) {
  const int64_t timeout = cs->conf.nodeTimeout;
  const int64_t tlsBound = std::max(timeout, util::TLS_HANDSHAKE_TOTAL_MS);
  struct Case {
    const char* what;
    bool tls, connected;
    int64_t age;    // since the link was made
    int64_t upFor;  // since it came up, when it did
    bool dropped;
  } cases[] = {
      {"plain, connecting past the node timeout", false, false, timeout + 1, 0, true},
      {"TLS, connecting past the node timeout", true, false, timeout + 1, 0, false},
      {"TLS, connecting past the handshake's bound", true, false, tlsBound + 1, 0, true},
      {"up just now after a long connect", true, true, tlsBound, 10, false},
      {"up past the node timeout", true, true, tlsBound, timeout + 1, true},
      {"plain, up past the node timeout", false, true, timeout + 20, timeout + 1, true},
  };
  for (const Case& c : cases) {
    cs = std::make_unique<clusterState>();
    SetUp();
    cs->conf.tlsCluster = c.tls;
    clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER, 0, 10);
    clusterLink* l = createClusterLink(*cs, a);
    a->link = l;
    l->connected = c.connected;
    // The link takes its creation time from the clock, so the clock moves on after the link was
    // made. The time it came up is then counted back from the new now.
    fakeNow += c.age;
    if (c.connected) l->connected_time = fakeNow - c.upFor;
    // A link is judged dead only while a ping is waiting for its answer. The ping dates from the
    // creation of the link, the last pong is older than that, and no data has come in since.
    a->ping_sent = l->ctime;  // queued when the link was made, never answered
    a->pong_received = l->ctime - 1;
    a->data_received = l->ctime;
    clusterCron(*cs);
    EXPECT_EQ(a->link == nullptr, c.dropped) << c.what;
  }
}

// A handshake no answer ended is dropped after the node timeout (at least
// a second); over TLS not before the TLS handshake's own bound.
TEST_F(Cluster, CronDropsStaleHandshakes) {
  // The same lower limit that the cron applies: with a node time-out below a second, a handshake
  // still gets 1000 ms.
  const int64_t plain = std::max<int64_t>(cs->conf.nodeTimeout, 1000);
  const int64_t tls = std::max(plain, util::TLS_HANDSHAKE_TOTAL_MS);
  struct Case {
    bool tls;
    int64_t age;
    bool dropped;
  } cases[] = {{false, plain + 1, true}, {true, plain + 1, false}, {true, tls + 1, true}};
  for (const Case& c : cases) {
    cs = std::make_unique<clusterState>();
    SetUp();
    cs->conf.tlsCluster = c.tls;
    clusterAddNode(*cs, createClusterNode(*cs, "", CLUSTER_NODE_HANDSHAKE));
    fakeNow += c.age;
    clusterCron(*cs);
    // Myself always remains, so a count of 1 means that the handshake node is gone and 2 that it
    // is still waiting.
    EXPECT_EQ(cs->nodes.Size(), c.dropped ? 1u : 2u) << c.tls << " " << c.age;
  }
}

// When two masters share a config epoch, the one with the smaller name moves to a new one, so
// exactly one side gives way. Our m sorts before z, and we go from 3 to 4; a sorts before m, and
// we stay.
TEST_F(Cluster, EpochCollision) {
  cs->configFile = velk::test::MakeTempDir() + "/node.conf";
  struct Case {
    char sender;
    bool bumps;
  } cases[] = {{'z', true}, {'a', false}};
  for (const Case& c : cases) {
    clusterNode* s = AddNode(c.sender, CLUSTER_NODE_MASTER);
    // The first case leaves our epoch and the current one at 4, so all three are set again to
    // bring the collision back.
    cs->myself->configEpoch = 3;
    s->configEpoch = 3;
    cs->currentEpoch = 3;
    clusterHandleConfigEpochCollision(*cs, s);
    EXPECT_EQ(cs->myself->configEpoch, c.bumps ? 4u : 3u) << c.sender;
    clusterDelNode(*cs, s);
  }
}

// Bumping without agreement: none when our epoch is the greatest and ours
// alone; a greatest epoch shared with another master (a collision not yet
// resolved) bumps, or the slots go back to the other side. A replica
// showing our epoch (its master's) shares nothing.
TEST_F(Cluster, BumpWithoutConsensus) {
  cs->configFile = velk::test::MakeTempDir() + "/node.conf";
  struct Case {
    uint64_t mine, other;
    int otherFlags;
    int result;
    uint64_t after;
  } cases[] = {{0, 2, CLUSTER_NODE_MASTER, 0, 3},
               {1, 2, CLUSTER_NODE_MASTER, 0, 3},
               {3, 2, CLUSTER_NODE_MASTER, -1, 3},
               {3, 3, CLUSTER_NODE_MASTER, 0, 4},
               {3, 3, CLUSTER_NODE_SLAVE, -1, 3}};
  for (const Case& c : cases) {
    clusterNode* o = AddNode('o', c.otherFlags);
    o->configEpoch = c.other;
    cs->myself->configEpoch = c.mine;
    // A bump takes currentEpoch + 1, so it has to start at the greatest epoch known: 0 against 2
    // ends at 3. A result of 0 means bumped, -1 that it was not necessary.
    cs->currentEpoch = std::max(c.mine, c.other);
    EXPECT_EQ(clusterBumpConfigEpochWithoutConsensus(*cs), c.result) << c.mine << "/" << c.other;
    EXPECT_EQ(cs->myself->configEpoch, c.after) << c.mine << "/" << c.other;
    clusterDelNode(*cs, o);
  }
}

// A replica's header shows its master's slots and config epoch rather than its own, together with
// the master's name.
TEST_F(Cluster, HeaderOfAReplica) {
  clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER, 5, 5);
  a->configEpoch = 8;
  cs->myself->flags = CLUSTER_NODE_MYSELF | CLUSTER_NODE_SLAVE;
  cs->myself->slaveof = a;
  cs->failoverRecords[Name('x')] = finishedRecord(Name('x'));
  // An end time of 0 marks this record as unfinished, so the header must pick the other one.
  cs->failoverRecords[Name('y')] = clusterFailoverRecordMsg{5000, 0, "", 0, Name('y')};
  clusterMsg m;
  clusterBuildMessageHdr(*cs, &m, CLUSTERMSG_TYPE_PING);
  EXPECT_EQ(m.Slaveof, a->name);
  EXPECT_EQ(m.ConfigEpoch, 8u);
  EXPECT_TRUE(BitmapTestBit(m.MySlots, 5));
  EXPECT_EQ(m.Port, 7000);
  EXPECT_EQ(m.CPort, 17000);
  ASSERT_TRUE(m.MsgDataFailover.has_value());
  EXPECT_EQ(m.MsgDataFailover->Name, Name('x')) << "only finished records travel";
}

// With TLS the main port is the TLS one and pport the plain one; without it pport is 0. The bus
// port is the listening main port plus 10000, 6369 giving 16369, unless one is announced.
// Announcing a client port of 7000 does not move it from 16359.
TEST_F(Cluster, AnnouncedPorts) {
  auto settings = [](int64_t port, int64_t sslPort, bool tls, int64_t announce,
                     int64_t announceTls, int64_t announceBus) {
    ClusterSettings s;
    s.port = port;
    s.sslPort = sslPort;
    s.tlsCluster = tls;
    s.announcePort = announce;
    s.announceTlsPort = announceTls;
    s.announceBusPort = announceBus;
    return s;
  };
  struct Case {
    ClusterSettings s;
    AnnouncedPorts want;
  } cases[] = {
      {settings(6359, 0, false, 0, 0, 0), {6359, 0, 16359}},
      {settings(6359, 0, false, 7000, 0, 0), {7000, 0, 16359}},
      {settings(6359, 0, false, 0, 0, 9999), {6359, 0, 9999}},
      {settings(6359, 6369, true, 0, 0, 0), {6369, 6359, 16369}},
      {settings(6359, 6369, true, 1, 2, 0), {2, 1, 16369}},
      {settings(6359, 6369, true, 1, 0, 0), {1, 6359, 16369}},
  };
  for (const Case& c : cases) {
    AnnouncedPorts p = deriveAnnouncedPorts(c.s);
    EXPECT_EQ(p.port, c.want.port);
    EXPECT_EQ(p.pport, c.want.pport);
    EXPECT_EQ(p.cport, c.want.cport);
  }
}

// A peer's plain port is not in the nodes file: a restarted node learns it
// from the peer's first message, PING or PONG, without taking it for a
// move: the link stays and replication does not start over.
TEST_F(Cluster, PlainPortIsLearnedWithoutAMove) {
  // Static because the hook below captures nothing. It keeps its value between cases and is
  // therefore reset in each.
  static int setMasterCalls;
  struct Case {
    const char* what;
    int type;
    bool inbound;
  } cases[] = {
      {"a PING on its inbound link", CLUSTERMSG_TYPE_PING, true},
      {"a PONG on our link", CLUSTERMSG_TYPE_PONG, false},
  };
  for (const Case& c : cases) {
    cs = std::make_unique<clusterState>();
    SetUp();
    setMasterCalls = 0;
    cs->repl.setMaster = [](Engine*, const std::string&, int) {
      setMasterCalls++;
      return util::Error{};
    };
    clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER, 0, 99);
    cs->myself->flags = CLUSTER_NODE_MYSELF | CLUSTER_NODE_SLAVE;
    cs->myself->slaveof = a;
    clusterNodeAddSlave(a, cs->myself);
    // Keeps the identity of the link instead of the pointer, so that the test can still ask
    // whether it is open if the message had caused it to be freed.
    size_t own = Made(LinkTo(a));
    clusterMsg m = MsgFrom(a, c.type);
    m.Pport = 6000;
    Deliver(c.inbound ? Inbound() : a->link, m);
    EXPECT_EQ(a->pport, 6000) << c.what;
    EXPECT_TRUE(Open(own)) << c.what << ": the link stays";
    EXPECT_EQ(setMasterCalls, 0) << c.what;
  }
}

// A frame is a four-byte signature, a four-byte body length and the body. clusterLinkFeed gathers
// these from pieces of whatever size, processes a message once it is complete, and returns false
// when it has freed the link.
TEST_F(Cluster, FrameAssembly) {
  clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER);
  clusterLink* l = LinkTo(a);
  std::string body = clusterMsgToBytes(MsgFrom(a, CLUSTERMSG_TYPE_PING));
  auto h = clusterBuildMessageHeader(static_cast<uint32_t>(body.size()));
  std::string frame = std::string(h.data(), h.size()) + body;
  std::string two = frame + frame;
  // Byte by byte, header included: two messages processed.
  for (char ch : two) ASSERT_TRUE(clusterLinkFeed(l, &ch, 1));
  EXPECT_EQ(cs->stats_bus_messages_received[CLUSTERMSG_TYPE_PING], 2);
  // An empty body is processed at once and fails to decode; the link stays.
  auto empty = clusterBuildMessageHeader(0);
  EXPECT_TRUE(clusterLinkFeed(l, empty.data(), empty.size()));
  EXPECT_EQ(a->link, l);
  // A bad signature frees the link.
  std::string bad = "RCmx" + std::string(4, '\0');
  EXPECT_FALSE(clusterLinkFeed(l, bad.data(), bad.size()));
  EXPECT_EQ(a->link, nullptr);
  // So does a frame announcing more than any message may hold.
  l = LinkTo(a);
  // The length field has all bits set. The link has to go as soon as the header is read, before
  // any body is waited for or room made for it.
  std::string huge = "RCmb" + std::string("\xff\xff\xff\xff", 4);
  EXPECT_FALSE(clusterLinkFeed(l, huge.data(), huge.size()));
  EXPECT_EQ(a->link, nullptr);
}

}  // namespace
}  // namespace velk::engine::test
