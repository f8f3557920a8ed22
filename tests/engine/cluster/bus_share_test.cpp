// Peers crowding the bus: links kept alive only by known nodes' frames,
// strangers' links bounded per address and in all, two links per known
// node, nodes learned from gossip bounded per sender and in total, told to
// no one, connected a few per cron run and forgotten when never reached.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "engine/cluster/cluster_fixture.h"
#include "engine/net/connection.h"
#include "support/failed_alloc.h"
#include "support/server.h"

namespace velk::engine::test {
namespace {

struct BusShare : ClusterFixture {
  int named = 0;
  // A port nothing listens on, for the links the cron starts.
  int closedPort = velk::test::FreePort();

  // A node name nothing else uses.
  std::string FreshName() {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%040x", 0x1000000 + named++);
    return buf;
  }

  // A connection from `ip` as the listener takes it: room made, then the
  // link, or null when the bus holds its share of links.
  clusterLink* Accept(const std::string& ip) {
    clusterMakeRoomForInbound(*cs, ip);
    NoteFrees();
    clusterLink* l = createClusterLink(*cs, nullptr);
    if (!l) return nullptr;
    l->connected = true;
    l->connected_time = cs->Now();
    l->peer = ip;
    cs->inbound.push_back(l);
    made.push_back(l);
    return l;
  }

  size_t Strangers(const std::string& ip = "") const {
    return static_cast<size_t>(std::count_if(cs->inbound.begin(), cs->inbound.end(), [&](const clusterLink* l) {
      return l->from.empty() && (ip.empty() || l->peer == ip);
    }));
  }

  // A PING from `from` naming `count` nodes nobody knows.
  clusterMsg GossipOf(const clusterNode* from, int count) {
    clusterMsg m = MsgFrom(from, CLUSTERMSG_TYPE_PING);
    for (int i = 0; i < count; i++)
      m.MsgDataGossip.push_back({FreshName(), 0, 0, "127.0.0.1", 7100, 0, 17100, CLUSTER_NODE_MASTER, 0});
    return m;
  }

  // A node learned from `introducer`'s gossip, not reached yet; a reached
  // one without it.
  clusterNode* Unreached(const clusterNode* introducer) {
    auto n = createClusterNode(*cs, FreshName(), CLUSTER_NODE_MASTER);
    n->ip = "127.0.0.1";
    n->port = 7100;
    n->cport = closedPort;
    if (introducer) n->introducer = introducer->name;
    return clusterAddNode(*cs, std::move(n));
  }

  size_t UnreachedFrom(const clusterNode* introducer) const {
    return static_cast<size_t>(std::count_if(cs->nodes.order.begin(), cs->nodes.order.end(),
                                             [&](const clusterNode* n) { return n->introducer == introducer->name; }));
  }
  size_t UnreachedCount() const {
    return static_cast<size_t>(std::count_if(cs->nodes.order.begin(), cs->nodes.order.end(),
                                             [](const clusterNode* n) { return !n->introducer.empty(); }));
  }
};

// An inbound link that carries a frame every second stays open only while
// the frames come from a node this one knows and has reached.
TEST_F(BusShare, OnlyAKnownNodesFramesKeepAnInboundLinkAlive) {
  struct Case {
    const char* sender;
    bool survives;
  } cases[] = {{"known", true}, {"stranger", false}, {"unreached", false}};
  for (const Case& c : cases) {
    cs = std::make_unique<clusterState>();
    SetUp();
    clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER, 0, 100);
    LinkTo(a);
    clusterNode* u = Unreached(a);
    LinkTo(u);  // being reached, so the cron neither connects nor forgets it
    u->ctime = fakeNow + 3600'000;
    auto stranger = createClusterNode(*cs, Name('9'), CLUSTER_NODE_MASTER);
    const clusterNode* from = c.sender[0] == 'k' ? a : c.sender[0] == 's' ? stranger.get() : u;
    const size_t l = Made(Inbound());
    for (int s = 0; s < 12 && Open(l); s++) {
      Deliver(made[l], MsgFrom(from, CLUSTERMSG_TYPE_PING));
      fakeNow += 1000;
      a->pong_received = fakeNow;
      clusterCron(*cs);
    }
    EXPECT_EQ(Open(l), c.survives) << c.sender;
  }
}

// An inbound link's first frame is awaited from when the link came up: a
// TLS handshake that took long (bounded on its own) leaves it its time.
TEST_F(BusShare, AFirstFrameIsAwaitedFromWhenTheLinkCameUp) {
  const int64_t firstFrame = std::max(cs->conf.nodeTimeout, CLUSTER_INBOUND_QUIET_MIN);
  const size_t l = Made(Accept("10.0.0.1"));
  made[l]->connected = false;  // its handshake runs
  fakeNow += firstFrame + 1;
  clusterCron(*cs);
  ASSERT_TRUE(Open(l)) << "closed during its handshake";
  made[l]->connected = true;
  made[l]->connected_time = fakeNow;
  fakeNow += firstFrame;
  clusterCron(*cs);
  EXPECT_TRUE(Open(l)) << "its first frame has till the bound from when it came up";
  fakeNow += 1;
  clusterCron(*cs);
  EXPECT_FALSE(Open(l));
}

// Links no known node spoke on: a quarter of their bound per address, the
// bound in all; a new one takes the place of the oldest of its address, or
// of the address holding the most, a stranger's spoken one first. Known
// nodes' links are never dropped for them; past the bus's share of links a
// connection is refused.
TEST_F(BusShare, StrangersLinksAreBoundedPerAddressAndInAll) {
  cs->conf.busStrangerLinks = 8;
  cs->conf.busLinks = 20;
  std::vector<size_t> one;
  for (int i = 0; i < 10; i++) one.push_back(Made(Accept("10.0.0.1")));
  EXPECT_EQ(Strangers("10.0.0.1"), 2u) << "a quarter of the bound per address";
  EXPECT_TRUE(Open(one[8]) && Open(one[9])) << "the newest stay";

  for (int i = 0; i < 20; i++) Accept("10.0.1." + std::to_string(i));
  EXPECT_EQ(Strangers(), 8u) << "the bound in all";

  // A stranger's spoken link goes before a silent one of the same address.
  const size_t spoke = Made(Accept("10.0.2.1"));
  const size_t silent = Made(Accept("10.0.2.1"));
  Deliver(made[spoke], MsgFrom(createClusterNode(*cs, Name('9'), CLUSTER_NODE_MASTER).get(), CLUSTERMSG_TYPE_PING));
  EXPECT_TRUE(made[spoke]->strangerSpoke);
  const size_t third = Made(Accept("10.0.2.1"));
  EXPECT_FALSE(Open(spoke));
  EXPECT_TRUE(Open(silent) && Open(third));

  // Known nodes' links fill the rest of the share: a stranger's link makes
  // room for a new connection; once none is left, connections are refused.
  auto addKnown = [&] {
    clusterNode* n = Unreached(nullptr);
    clusterLink* l = Accept("10.0.3.1");
    ASSERT_NE(l, nullptr);
    Deliver(l, MsgFrom(n, CLUSTERMSG_TYPE_PING));
    EXPECT_EQ(l->from, n->name);
  };
  while (cs->links < cs->conf.busLinks) addKnown();
  size_t strangers = Strangers();
  ASSERT_GT(strangers, 0u);
  EXPECT_NE(Accept("10.0.4.1"), nullptr);
  EXPECT_EQ(Strangers(), strangers) << "one in the place of another";
  EXPECT_EQ(cs->links, cs->conf.busLinks);
  std::vector<clusterLink*> gone;
  for (clusterLink* l : cs->inbound)
    if (l->from.empty()) gone.push_back(l);
  for (clusterLink* l : gone) freeClusterLink(l);
  while (cs->links < cs->conf.busLinks) addKnown();
  std::vector<size_t> known;
  for (const clusterLink* l : cs->inbound) known.push_back(Made(l));
  EXPECT_EQ(Accept("10.0.4.1"), nullptr);
  for (size_t l : known) EXPECT_TRUE(Open(l));
  EXPECT_EQ(cs->links, cs->conf.busLinks);
}

// A known node's frames keep two inbound links at most: its link and the
// one replacing it; a third closes the oldest.
TEST_F(BusShare, AKnownNodeKeepsTwoInboundLinks) {
  clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER);
  clusterNode* b = AddNode('b', CLUSTER_NODE_MASTER);
  std::vector<size_t> la;
  for (int i = 0; i < 3; i++) {
    la.push_back(Made(Inbound()));
    fakeNow += 10;
    Deliver(made[la.back()], MsgFrom(a, CLUSTERMSG_TYPE_PING));
  }
  const size_t lb = Made(Inbound());
  Deliver(made[lb], MsgFrom(b, CLUSTERMSG_TYPE_PING));
  EXPECT_FALSE(Open(la[0]));
  EXPECT_TRUE(Open(la[1]) && Open(la[2]) && Open(lb));
  EXPECT_EQ(cs->inbound.size(), 3u);
}

// Gossip introduces unknown nodes as not reached yet: a sender a quarter
// of the bound, the bound the larger of 16 and the reached nodes. Past the
// bound a sender holding fewer than the top one takes the place of the top
// one's oldest. Nodes not reached introduce no one.
TEST_F(BusShare, GossipLearnsUnreachedNodesWithinBounds) {
  std::vector<clusterNode*> senders;
  for (char c = 'a'; c <= 'e'; c++) {
    senders.push_back(AddNode(c, CLUSTER_NODE_MASTER));
    LinkTo(senders.back());
  }
  Deliver(senders[0]->link, GossipOf(senders[0], 1000));
  EXPECT_EQ(UnreachedFrom(senders[0]), 4u) << "a quarter of 16";
  for (int i = 1; i < 4; i++) Deliver(senders[i]->link, GossipOf(senders[i], 1000));
  EXPECT_EQ(UnreachedCount(), 16u);
  Deliver(senders[4]->link, GossipOf(senders[4], 1000));
  EXPECT_EQ(UnreachedCount(), 16u) << "the bound holds";
  EXPECT_EQ(UnreachedFrom(senders[4]), 3u) << "in the place of the top ones' oldest";

  // Nodes not reached introduce no one, on our link or theirs.
  clusterNode* u = cs->nodes.order.back();
  ASSERT_FALSE(u->Reached());
  size_t known = cs->nodes.Size();
  Deliver(Inbound(), GossipOf(u, 10));
  Deliver(LinkTo(u), GossipOf(u, 10));
  EXPECT_EQ(cs->nodes.Size(), known);

  // More reached nodes raise the bound.
  for (int i = 0; i < 40; i++) Unreached(nullptr);
  Deliver(senders[0]->link, GossipOf(senders[0], 1000));
  EXPECT_EQ(UnreachedFrom(senders[0]), 46u / 4) << "a quarter of the reached nodes";
}

// A PONG on our own link to a node not reached yet reaches it; from then
// on its messages count and it is told to others.
TEST_F(BusShare, APongOnOurLinkReachesANode) {
  clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER, 0, 100);
  LinkTo(a);
  clusterNode* u = Unreached(a);
  u->flags |= CLUSTER_NODE_PFAIL;
  cs->stats_pfail_nodes = 1;
  clusterLink* lu = LinkTo(u);
  for (int i = 0; i < 20; i++) clusterSendPing(*cs, a->link, CLUSTERMSG_TYPE_PING);
  for (const clusterMsg& m : Sent(a->link))
    for (const auto& g : m.MsgDataGossip) EXPECT_NE(g.NodeName, u->name) << "not told while unreached";
  a->link->sndbuf.clear();
  clusterMsg claim = MsgFrom(u, CLUSTERMSG_TYPE_PING);
  claim.Flags = CLUSTER_NODE_SLAVE;
  claim.Slaveof = a->name;
  Deliver(Inbound(), claim);
  EXPECT_EQ(u->slaveof, nullptr) << "what it says does not count while unreached";

  clusterMsg pong = MsgFrom(u, CLUSTERMSG_TYPE_PONG);
  pong.Flags = CLUSTER_NODE_SLAVE;
  pong.Slaveof = a->name;
  Deliver(lu, pong);
  EXPECT_TRUE(u->Reached());
  EXPECT_EQ(u->slaveof, a) << "its role counts once reached";
  u->flags |= CLUSTER_NODE_PFAIL;
  clusterSendPing(*cs, a->link, CLUSTERMSG_TYPE_PING);
  bool told = false;
  for (const clusterMsg& m : Sent(a->link))
    for (const auto& g : m.MsgDataGossip) told = told || g.NodeName == u->name;
  EXPECT_TRUE(told);
}

// The cron starts a few links per run to nodes not reached, the least
// recently tried first, none while many such links are open, and forgets
// the nodes never reached.
TEST_F(BusShare, CronPacesAndForgetsUnreachedNodes) {
  clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER, 0, 100);
  LinkTo(a);
  std::vector<clusterNode*> waiting;
  for (int i = 0; i < 3 * CLUSTER_UNREACHED_CONNECTS_PER_RUN; i++) waiting.push_back(Unreached(a));
  for (int run = 1; run <= 3; run++) {
    fakeNow += 100;
    a->pong_received = fakeNow;
    clusterCron(*cs);
    auto tried = std::count_if(waiting.begin(), waiting.end(), [](const clusterNode* n) { return n->connect_time == fakeNow; });
    EXPECT_EQ(tried, CLUSTER_UNREACHED_CONNECTS_PER_RUN) << "run " << run;
  }
  EXPECT_TRUE(std::all_of(waiting.begin(), waiting.end(), [](const clusterNode* n) { return n->connect_time > 0; }))
      << "each was tried once before any twice";

  // A node met by CLUSTER MEET goes first.
  auto met = createClusterNode(*cs, "", CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_MEET);
  met->ip = "127.0.0.1";
  met->cport = closedPort;
  clusterNode* m = clusterAddNode(*cs, std::move(met));
  m->connect_time = fakeNow;
  fakeNow += 100;
  a->pong_received = fakeNow;
  clusterCron(*cs);
  EXPECT_EQ(m->connect_time, fakeNow);
  if (m->link) freeClusterLink(m->link);
  clusterDelNode(*cs, m);

  // Many open links to unreached nodes: no more start, until one still
  // connecting past its bound is dropped.
  for (clusterNode* n : waiting)
    if (n->link) freeClusterLink(n->link);
  std::vector<clusterLink*> open;
  for (int i = 0; i < CLUSTER_UNREACHED_LINKS; i++) open.push_back(LinkTo(Unreached(a)));
  fakeNow += 100;
  a->pong_received = fakeNow;
  clusterCron(*cs);
  EXPECT_TRUE(std::none_of(waiting.begin(), waiting.end(), [](const clusterNode* n) { return n->connect_time == fakeNow; }));
  open[0]->connected = false;
  fakeNow += CLUSTER_UNREACHED_CONNECT_MIN + 1;
  a->pong_received = fakeNow;
  clusterCron(*cs);
  EXPECT_EQ(std::count_if(waiting.begin(), waiting.end(), [](const clusterNode* n) { return n->connect_time == fakeNow; }),
            1) << "one connecting too long made room for one";

  fakeNow += 2 * std::max<int64_t>(cs->conf.nodeTimeout, 1000) + 1;
  a->pong_received = fakeNow;
  clusterCron(*cs);
  EXPECT_EQ(UnreachedCount(), 0u) << "never reached, forgotten";
  EXPECT_EQ(cs->nodes.Size(), 2u);
}

// A node this one depends on (its master, a slot's owner, the node a slot
// is imported from or migrated to) is never forgotten for not being
// reached: neither to make room for another sender's gossip nor by the
// cron; one it does not depend on is.
TEST_F(BusShare, NodesDependedOnAreNeverForgotten) {
  struct Case {
    const char* kind;
    void (*dependOn)(clusterState& cs, clusterNode* u);
  } cases[] = {
      {"nothing", [](clusterState&, clusterNode*) {}},
      {"own master", [](clusterState& cs, clusterNode* u) { clusterSetMaster(cs, u); }},
      {"importing source", [](clusterState& cs, clusterNode* u) { cs.importing_slots_from[200] = u; }},
      {"migrating target",
       [](clusterState& cs, clusterNode* u) {
         clusterAddSlot(cs, cs.myself, 300);
         cs.migrating_slots_to[300] = u;
       }},
      {"slot owner", [](clusterState& cs, clusterNode* u) { clusterAddSlot(cs, u, 400); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    cs = std::make_unique<clusterState>();
    SetUp();
    std::vector<clusterNode*> senders;
    for (char k = 'a'; k <= 'e'; k++) senders.push_back(LinkTo(AddNode(k, CLUSTER_NODE_MASTER))->node);
    const std::string u = Unreached(senders[0])->name;
    c.dependOn(*cs, clusterLookupNode(*cs, u));
    const bool kept = c.kind != std::string("nothing");
    // Four senders fill the bound; the fifth takes the place of the oldest
    // of the first, which is u unless this node depends on it.
    for (clusterNode* s : senders) Deliver(s->link, GossipOf(s, 1000));
    ASSERT_EQ(UnreachedFrom(senders[4]), 3u);
    EXPECT_EQ(clusterLookupNode(*cs, u) != nullptr, kept) << "after the gossip";
    if (!kept) continue;
    fakeNow += 2 * std::max<int64_t>(cs->conf.nodeTimeout, 1000) + 1;
    for (clusterNode* s : senders) s->pong_received = fakeNow;
    clusterCron(*cs);
    EXPECT_NE(clusterLookupNode(*cs, u), nullptr) << "after the forgetting time";
    EXPECT_EQ(UnreachedCount(), 1u) << "the others are forgotten";
  }
}

// A link that cannot be made for want of memory is not counted: repeated
// failures never use up the bus's share of links.
TEST_F(BusShare, LinksThatCannotBeMadeAreNotCounted) {
  clusterNode* n = Unreached(nullptr);
  auto dial = [&](int budget) {
    const size_t before = cs->links;
    int used = 0;
    velk::testing::CompletesWith(budget, [&] {
      clusterLinkConnect(*cs, n);
      used = budget - velk::testing::AllocationsLeft();
    });
    EXPECT_EQ(cs->links, before + (n->link ? 1 : 0));
    freeClusterLink(n->link);
    EXPECT_EQ(cs->links, before);
    return used;
  };
  EXPECT_GT(velk::testing::ForEveryAllocationCount(dial), 0);
  // A peer's address long enough to be stored apart.
  const ConnAddr addr{"fd00:1234:5678:9abc:def0:1234:5678:9abc", 40000, ""};
  auto accept = [&](int budget) {
    cs->inbound.clear();
    cs->inbound.shrink_to_fit();
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Connection* conn = NewSocketConnection(sv[0], addr, CONN_STATE_ACCEPTING);
    const size_t before = cs->links;
    clusterLink* link = nullptr;
    int used = 0;
    velk::testing::CompletesWith(budget, [&] {
      link = clusterLinkAccepted(*cs, conn, addr);
      used = budget - velk::testing::AllocationsLeft();
    });
    if (link) {
      EXPECT_EQ(cs->links, before + 1);
      EXPECT_EQ(conn->private_data, link);
      EXPECT_EQ(link->peer, addr.ip);
      EXPECT_EQ(cs->inbound, std::vector<clusterLink*>{link});
      freeClusterLink(link);  // closes the connection
    } else {
      EXPECT_EQ(cs->links, before);
      EXPECT_EQ(conn->private_data, nullptr);
      EXPECT_TRUE(cs->inbound.empty());
      conn->Ctype->close(conn);
    }
    ::close(sv[1]);
    return used;
  };
  EXPECT_GT(velk::testing::ForEveryAllocationCount(accept), 0);
}

}  // namespace
}  // namespace velk::engine::test
