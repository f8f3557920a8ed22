// Hostile peers on the bus: names and flags that gossip may not plant,
// frames that may not take unbounded memory or time, epochs at the top
// (which peers cannot bring) stay there.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "engine/cluster/cluster_fixture.h"
#include "support/server.h"

namespace velk::engine::test {
namespace {

// Builds a small in-memory cluster state, feeds it forged or truncated bus frames, and checks that
// nodes, epochs, links and byte counters end up where they should. Most tests run a table: each
// case replaces the shared cs, calls SetUp again, delivers its frame and compares the state. Where
// a value could reach the nodes file, the state is also saved and parsed into a second
// clusterState. Links may be freed during a case, so their survival is checked through an index
// into made and not through the pointer.
constexpr uint64_t kTopEpoch = UINT64_MAX;

// Reads in binary so the parser sees the exact bytes on disk. A file that cannot be opened yields
// an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Puts the header for the body's length in front of the body, giving tests raw bytes they can cut
// at any point. The body need not be a decodable message.
std::string frameOf(std::string_view body) {
  auto h = clusterBuildMessageHeader(static_cast<uint32_t>(body.size()));
  return std::string(h.data(), h.size()) + std::string(body);
}

struct BusHostile : ClusterFixture {
  std::string dir = velk::test::MakeTempDir();

  // Runs again for each table case, after cs has been replaced, so the path must be set here each
  // time. The cases of one test share dir and overwrite the same file.
  void SetUp() override {
    ClusterFixture::SetUp();
    cs->configFile = dir + "/node.conf";
  }

  // Saves the nodes file and parses it into a fresh state.
  std::unique_ptr<clusterState> SaveAndReload(int* rc) {
    // Needs the configFile set by SetUp. A failed save is recorded but does not stop the helper,
    // so callers still check rc.
    EXPECT_TRUE(clusterSaveConfig(*cs).ok());
    auto st = std::make_unique<clusterState>();
    // Set before parsing, so the fresh state runs on the same fake time as cs.
    st->clock = [] { return fakeNow; };
    *rc = ParseClusterConfig(*st, slurp(cs->configFile));
    return st;
  }
};

// Only the node's own record carries the flags gossip may not set.
void expectNoPlantedFlags(const clusterState& st, const std::string& me, const char* what) {
  // Walks the whole node list and skips the record by name, not by its flags, so a second record
  // claiming to be this node is still examined.
  for (const clusterNode* n : st.nodes.order) {
    if (n->name == me) continue;
    EXPECT_FALSE(n->Is(CLUSTER_NODE_LOCAL_FLAGS)) << what << ": " << n->name << " " << n->flags;
  }
}

TEST_F(BusHostile, GossipCannotPlantNamesOrLocalFlags) {
  const std::string invented = Name('9');
  struct Case {
    const char* what;
    std::function<void(clusterMsg*)> forge;
    // When false, the rest of the frame may be processed and may add a node, so the node count is
    // not compared for that case.
    bool dropped;  // the whole frame is refused
  } cases[] = {
      {"myself flag under an invented name",
       [&](clusterMsg* m) {
         m->MsgDataGossip.push_back({invented, 0, 0, "10.0.0.9", 7009, 0, 17009,
                                     CLUSTER_NODE_MYSELF | CLUSTER_NODE_MASTER, 0});
       },
       false},
      {"handshake and meet flags",
       [&](clusterMsg* m) {
         m->MsgDataGossip.push_back({invented, 0, 0, "10.0.0.9", 7009, 0, 17009,
                                     CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_MEET | CLUSTER_NODE_SLAVE, 0});
       },
       false},
      {"gossiped name with a blank and a line feed",
       [&](clusterMsg* m) {
         // The pieces add up to 19 + 3 + 18 = 40 characters, the right length for a name, so a
         // length check alone would let it through. The blank and line feed are what must refuse
         // it.
         m->MsgDataGossip.push_back({std::string(19, 'a') + " x\n" + std::string(18, 'b'), 0, 0,
                                     "10.0.0.9", 7009, 0, 17009, CLUSTER_NODE_MASTER, 0});
       },
       true},
      {"gossiped name in upper case",
       [&](clusterMsg* m) {
         m->MsgDataGossip.push_back({std::string(40, 'A'), 0, 0, "10.0.0.9", 7009, 0, 17009,
                                     CLUSTER_NODE_MASTER, 0});
       },
       true},
      {"gossiped name one character short",
       [&](clusterMsg* m) {
         m->MsgDataGossip.push_back({std::string(39, 'a'), 0, 0, "10.0.0.9", 7009, 0, 17009,
                                     CLUSTER_NODE_MASTER, 0});
       },
       true},
      {"gossiped address with a line feed",
       [&](clusterMsg* m) {
         // Written out as it stands, this address would end the node's line in the nodes file and
         // start another one beginning with vars.
         m->MsgDataGossip.push_back({invented, 0, 0, "10.0.0.9 x\nvars", 7009, 0, 17009,
                                     CLUSTER_NODE_MASTER, 0});
       },
       true},
      {"sender address with a blank",
       [&](clusterMsg* m) { m->MyIp = "10.0.0.1 myself"; },
       true},
      {"master name not in exact form",
       [&](clusterMsg* m) {
         // The length is right but z is not a hex digit. The replica flag below goes with it, so
         // the frame claims to follow that master.
         m->Slaveof = std::string(40, 'z');
         m->Flags = CLUSTER_NODE_SLAVE;
       },
       true},
  };
  for (const Case& c : cases) {
    // A fresh state keeps nodes from one case out of the next. It must come before SetUp, which
    // fills in cs.
    cs = std::make_unique<clusterState>();
    SetUp();
    // This node owns all the slots, which lets slot 0 show after the reload whether ownership
    // survived.
    clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER, 0, 16383);
    clusterLink* la = LinkTo(a);
    // The forged PING names `a` as its sender but arrives on an inbound link.
    clusterLink* in = Inbound();
    clusterMsg m = MsgFrom(a, CLUSTERMSG_TYPE_PING);
    c.forge(&m);
    // Counted after the setup and before delivery, so a difference comes from the frame alone.
    size_t known = cs->nodes.Size();
    Deliver(in, m);
    if (c.dropped) {
      EXPECT_EQ(cs->nodes.Size(), known) << c.what;
      EXPECT_TRUE(in->sndbuf.empty()) << c.what << ": a refused frame is not answered";
    }
    EXPECT_EQ(cs->myself->name, Name('m')) << c.what;
    expectNoPlantedFlags(*cs, Name('m'), c.what);
    int rc = -1;
    auto st = SaveAndReload(&rc);
    // Fatal, because the checks below read through st->myself. A fatal failure ends the whole
    // test, not just this case.
    ASSERT_EQ(rc, CONFIG_LOAD_OK) << c.what << ": the node's own file loads";
    ASSERT_NE(st->myself, nullptr) << c.what;
    EXPECT_EQ(st->myself->name, Name('m')) << c.what << ": identity survives a restart";
    // The reloaded state has its own node objects, so the owner is looked up there by name and not
    // compared with a.
    EXPECT_EQ(st->slots[0], clusterLookupNode(*st, a->name)) << c.what;
    expectNoPlantedFlags(*st, Name('m'), c.what);
    (void)la;
  }

  // The nodes file takes names only in their exact form, wherever they stand.
  const std::string me = Name('m') + " 127.0.0.1:7000@17000 myself,master - 0 0 0 connected";
  // Starts with a blank because each use puts a name directly in front of it.
  const std::string other = " 127.0.0.1:7001@17001 master - 0 0 0 connected\n";
  // One name is wrong in each text: this node's own in upper case, another node's at 41
  // characters, a replica's master in upper case, and the target of a migrating slot written with
  // g, which is not a hex digit.
  const std::string lines[] = {
      std::string(40, 'M') + " 127.0.0.1:7000@17000 myself,master - 0 0 0 connected\n",
      me + "\n" + std::string(41, 'b') + other,
      me + "\n" + Name('c') + " 127.0.0.1:7001@17001 slave " + std::string(40, 'B') +
          " 0 0 0 connected\n",
      me + " [5->-" + std::string(40, 'g') + "]\n",
  };
  // Each text gets its own state, so nothing parsed from an earlier one can affect the result.
  for (const std::string& text : lines) {
    clusterState st;
    st.clock = [] { return fakeNow; };
    EXPECT_EQ(ParseClusterConfig(st, text), CONFIG_LOAD_CORRUPT) << text;
  }
}

TEST_F(BusHostile, FramesStayWithinCountsTimeAndBudget) {
  struct Case {
    const char* what;
    // Feeds the link; may move the clock and run the cron.
    std::function<void(clusterLink*)> attack;
    // Tells a refused frame, after which the link stays open, from a breach of the time or memory
    // limits, which closes it.
    bool linkSurvives;
  } cases[] = {
      {"gossip count of empty records beyond what the body can carry",
       [&](clusterLink* l) {
         clusterMsg m = MsgFrom(cs->myself, CLUSTERMSG_TYPE_PING);
         // The message is built from myself because no other node is at hand here, then renamed to
         // the known node a. Frames naming this node as sender are dropped for that reason alone,
         // which would hide the count check.
         m.Sender = Name('a');
         m.MsgDataGossip.resize(200000);  // each one a lone end byte
         std::string body = clusterMsgToBytes(m);
         clusterMsg out;
         std::string err;
         EXPECT_FALSE(DecodeClusterMsg(body, &out, &err)) << "decoded " << out.MsgDataGossip.size();
         // The decoder may not build more records than one for every 43 bytes of body, even when
         // it fails. A body of 430,000 bytes would allow at most 10,000.
         EXPECT_TRUE(out.MsgDataGossip.size() * 43 <= body.size()) << out.MsgDataGossip.size();
         std::string f = frameOf(body);
         clusterLinkFeed(l, f.data(), f.size());
         // The same body also goes through the link: it is refused before it is counted as a
         // received PING, and the link stays open.
         EXPECT_EQ(cs->stats_bus_messages_received[CLUSTERMSG_TYPE_PING], 0);
       },
       true},
      {"a frame that does not complete within the node timeout",
       [&](clusterLink* l) {
         std::string f = frameOf(std::string(100000, 'x'));
         // The header promises 100,000 bytes, and the two feeds bring 10,000 in all, so the frame
         // stays incomplete.
         clusterLinkFeed(l, f.data(), 5000);
         fakeNow += cs->conf.nodeTimeout / 2;
         clusterCron(*cs);
         ASSERT_EQ(cs->inbound.size(), 1u) << "still within the node timeout";
         clusterLinkFeed(l, f.data() + 5000, 5000);
         // With a timeout of 1000 this makes 500 + 501 = 1001 since the first bytes but just 501
         // since the latest ones. The link must close, so the limit runs from the start of the
         // frame and a slow trickle does not renew it.
         fakeNow += cs->conf.nodeTimeout / 2 + 1;
         clusterCron(*cs);
       },
       false},
      {"a header that does not complete within the node timeout",
       [&](clusterLink* l) {
         // Three bytes do not make a header, so the limit must apply before the frame's length is
         // known.
         clusterLinkFeed(l, "RCm", 3);
         fakeNow += cs->conf.nodeTimeout + 1;
         clusterCron(*cs);
       },
       false},
      {"partial frames on other links fill the budget",
       [&](clusterLink* l) {
         // The budget is 1,048,576 bytes for all links together. One partial body of 614,399 bytes
         // fits, but two need 1,228,798 and do not.
         cs->conf.busHeldLimit = 1 << 20;
         std::string f = frameOf(std::string(600 << 10, 'x'));
         clusterLink* other = Inbound();
         ASSERT_TRUE(clusterLinkFeed(other, f.data(), f.size() - 1));
         // The frame's last byte is held back. The header is not part of the count, which is why
         // the sum starts from the body size.
         EXPECT_EQ(cs->rcv_held, (600u << 10) - 1);
         EXPECT_FALSE(clusterLinkFeed(l, f.data(), f.size() - 1));
         EXPECT_EQ(cs->rcv_held, (600u << 10) - 1) << "the closed link's bytes are given back";
         // Freeing a link with a partial frame must return its bytes too, or the budget would
         // shrink for good.
         freeClusterLink(other);
         EXPECT_EQ(cs->rcv_held, 0u);
       },
       false},
      {"complete frames give their bytes back",
       [&](clusterLink* l) {
         cs->conf.busHeldLimit = 1 << 20;
         std::string f = frameOf(std::string(600 << 10, 'x'));
         // Four bodies make 2,457,600 bytes, more than twice the budget, so this passes only if
         // each finished frame is released before the next.
         for (int i = 0; i < 4; i++) ASSERT_TRUE(clusterLinkFeed(l, f.data(), f.size()));
         EXPECT_EQ(cs->rcv_held, 0u);
       },
       true},
  };
  for (const Case& c : cases) {
    cs = std::make_unique<clusterState>();
    SetUp();
    LinkTo(AddNode('a', CLUSTER_NODE_MASTER, 0, 16383));
    // Keeps the index because the attack may free the link, after which the pointer must not be
    // used.
    const size_t l = Made(Inbound());
    c.attack(made[l]);
    EXPECT_EQ(Open(l), c.linkSurvives) << c.what;
  }
}

TEST_F(BusHostile, EpochsSaturate) {
  struct Case {
    const char* what;
    std::function<void(clusterNode* a)> next;  // what would raise the epoch again
  } cases[] = {
      {"bump without consensus",
       [&](clusterNode*) {
         // With both epochs at the top, adding one would wrap to 0 and make this node's claims
         // look older than all others.
         clusterBumpConfigEpochWithoutConsensus(*cs);
         EXPECT_EQ(cs->myself->configEpoch, kTopEpoch);
       }},
      {"config epoch collision",
       [&](clusterNode* a) {
         // Set equal to a's epoch, since a collision needs two nodes with the same one.
         cs->myself->configEpoch = kTopEpoch;
         clusterHandleConfigEpochCollision(*cs, a);
         EXPECT_EQ(cs->myself->configEpoch, kTopEpoch);
       }},
      {"failover election",
       [&](clusterNode* a) {
         // Turns myself from a master with a slot into a replica without slots whose master has
         // failed, the position from which an election starts.
         clusterDelNodeSlots(*cs, cs->myself);
         clusterSetMaster(*cs, a);
         a->flags |= CLUSTER_NODE_FAIL;
         cs->conf.replicaValidityFactor = 0;
         cs->size = 1;
         clusterHandleSlaveFailover(*cs);  // schedules
         // The first call picks the time of the election, so the clock has to pass it before the
         // second call can act.
         fakeNow = cs->failover_auth_time + 1;
         clusterHandleSlaveFailover(*cs);  // asks for votes
         EXPECT_EQ(cs->failover_auth_epoch, kTopEpoch);
       }},
  };
  for (const Case& c : cases) {
    cs = std::make_unique<clusterState>();
    SetUp();
    clusterAddSlot(*cs, cs->myself, 1);
    clusterNode* a = AddNode('f', CLUSTER_NODE_MASTER, 0, 0);
    // A nonzero start shows that the PING leaves the old value in place and does not reset it.
    a->configEpoch = 5;
    clusterLink* la = LinkTo(a);
    // A forged PING cannot raise the epochs to the top.
    clusterMsg m = MsgFrom(a, CLUSTERMSG_TYPE_PING);
    m.CurrentEpoch = kTopEpoch;
    m.ConfigEpoch = kTopEpoch;
    Deliver(la, m);
    ASSERT_EQ(cs->currentEpoch, 0u) << c.what;
    ASSERT_EQ(a->configEpoch, 5u) << c.what;
    // A nodes file may still hold them there.
    cs->currentEpoch = kTopEpoch;
    a->configEpoch = kTopEpoch;
    c.next(a);
    EXPECT_EQ(cs->currentEpoch, kTopEpoch) << c.what << ": the epoch did not wrap";
    int rc = -1;
    auto st = SaveAndReload(&rc);
    ASSERT_EQ(rc, CONFIG_LOAD_OK) << c.what;
    // The top value does not fit a signed 64-bit integer, so saving and parsing must both treat
    // the epoch as unsigned.
    EXPECT_EQ(st->currentEpoch, kTopEpoch) << c.what;
  }
}

// A frame of any type that names this node as its sender changes nothing:
// not its role, slots, address or epochs, and it gets no answer.
TEST_F(BusHostile, FramesNamingThisNodeAsSenderAreDropped) {
  // Covers every message type on both kinds of link, so no handler may act before the sender
  // check.
  for (int type = 0; type < CLUSTERMSG_TYPE_COUNT; type++) {
    for (bool outbound : {false, true}) {
      cs = std::make_unique<clusterState>();
      SetUp();
      // Together with a's range from 100 up, all slots are owned. The frame's empty slot map would
      // take these 100 away if it were believed.
      for (int s = 0; s < 100; s++) clusterAddSlot(*cs, cs->myself, s);
      cs->myself->configEpoch = 3;
      cs->currentEpoch = 3;
      clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER, 100, 16383);
      clusterLink* l = outbound ? LinkTo(a) : Inbound();
      const size_t at = Made(l);
      clusterMsg m = MsgFrom(cs->myself, type);
      // From here on the header contradicts what this node knows of itself: replica, other
      // address, other ports, top epochs and no slots.
      m.Slaveof = a->name;
      m.Flags = CLUSTER_NODE_SLAVE;
      m.MyIp = "10.9.9.9";
      m.Port = 9999;
      m.CPort = 19999;
      m.CurrentEpoch = kTopEpoch;
      m.ConfigEpoch = kTopEpoch;
      m.MySlots = {};
      m.MsgDataGossip.push_back({Name('9'), 0, 0, "10.0.0.9", 7009, 0, 17009, CLUSTER_NODE_MASTER, 0});
      // The FAIL, UPDATE and PUBLISH parts are filled in whatever the type, so each type that
      // reads one finds it. If acted on, the first two would show up as a's fail flag and a's
      // config epoch.
      m.MsgDataFail.emplace().NodeName = a->name;
      auto& u = m.MsgDataUpdate.emplace();
      u.ConfigEpoch = kTopEpoch;
      u.NodeName = a->name;
      m.MsgDataPublish.emplace();
      const std::string what = std::string(clusterGetMessageTypeString(type)) +
                               (outbound ? " on an outbound link" : " on an inbound link");
      size_t known = cs->nodes.Size();
      // Copies, taken before delivery, since the node's own fields are what the frame tries to
      // change.
      const std::string ip = cs->myself->ip;
      const int port = cs->myself->port;
      EXPECT_EQ(Deliver(l, m), 1) << what;
      EXPECT_TRUE(cs->myself->Is(CLUSTER_NODE_MASTER)) << what;
      EXPECT_EQ(cs->myself->slaveof, nullptr) << what;
      EXPECT_EQ(cs->myself->numslots, 100) << what;
      EXPECT_EQ(cs->slots[0], cs->myself) << what;
      EXPECT_EQ(cs->myself->ip, ip) << what;
      EXPECT_EQ(cs->myself->port, port) << what;
      EXPECT_EQ(cs->currentEpoch, 3u) << what;
      EXPECT_EQ(cs->myself->configEpoch, 3u) << what;
      EXPECT_EQ(a->configEpoch, 0u) << what;
      EXPECT_FALSE(a->Is(CLUSTER_NODE_FAIL)) << what;
      EXPECT_EQ(cs->nodes.Size(), known) << what;
      // For an outbound link it is not enough to be open: a must still point to that same link.
      // The check is fatal because the next line reads l.
      bool linked = Open(at) && (!outbound || a->link == made[at]);
      ASSERT_TRUE(linked) << what << ": the link stays";
      EXPECT_TRUE(l->sndbuf.empty()) << what << ": no answer";
    }
  }
}

// Output goes only to connected links, and a link whose peer does not read
// is freed once its pending output passes the bound.
TEST_F(BusHostile, LinkOutputIsBounded) {
  clusterNode* a = AddNode('a', CLUSTER_NODE_MASTER, 0, 100);
  clusterNode* b = AddNode('b', CLUSTER_NODE_MASTER, 101, 200);
  clusterNode* c = AddNode('c', CLUSTER_NODE_MASTER, 201, 300);
  clusterLink* la = LinkTo(a);
  clusterLink* lb = createClusterLink(*cs, b);  // connecting
  // Attached by hand because LinkTo would give a link that is already connected. The broadcast
  // therefore meets b with a link it may not write to yet.
  b->link = lb;
  clusterSendFail(*cs, c->name);
  EXPECT_EQ(Sent(la).size(), 1u);
  EXPECT_TRUE(lb->sndbuf.empty()) << "nothing queued before the connection is made";

  cs->conf.busSendLimit = 256 << 10;
  const std::string payload(10 << 10, 'p');
  // The limit is 262,144 bytes and each payload 10,240, so at most 25 frames fit and 100 rounds
  // are ample. The loop tests a->link first because la is gone once the link is freed.
  for (int i = 0; i < 100 && a->link; i++) {
    clusterSendPublish(*cs, nullptr, "ch", payload);
    // Reads la between the two calls, so sending must leave an overflowing link in place and
    // clusterBeforeSleep must be what frees it.
    EXPECT_LE(la->sndbuf.size(), cs->conf.busSendLimit);
    clusterBeforeSleep(*cs);
  }
  EXPECT_EQ(a->link, nullptr) << "the link of a peer that does not read is freed";
  // The count of overflowed links has to return to zero when they are freed.
  EXPECT_EQ(cs->overflowed_links, 0);
  // One frame above the bound still goes on an empty buffer.
  clusterLink* la2 = LinkTo(a);
  // The payload of 307,200 bytes is larger than the limit. Refusing it on an empty buffer would
  // mean it could not be sent at all.
  clusterSendPublish(*cs, nullptr, "ch", std::string(300 << 10, 'q'));
  clusterBeforeSleep(*cs);
  EXPECT_EQ(a->link, la2);
  EXPECT_EQ(Sent(la2).size(), 1u);
}

// MEETs from strangers: one handshake per address, and a bounded number of
// handshakes in all.
TEST_F(BusHostile, MeetFloodsAreBounded) {
  clusterLink* in = Inbound();
  clusterMsg m = MeetFrom(Name('9'), "10.0.0.9", 7009);
  std::string frames;
  // All 2000 frames go in with one feed and name the same address and port, so the later ones must
  // find the handshake the first one started.
  for (int i = 0; i < 2000; i++) frames += frameOf(clusterMsgToBytes(m));
  ASSERT_TRUE(clusterLinkFeed(in, frames.data(), frames.size()));
  EXPECT_EQ(clusterHandshakeCount(*cs), 1) << "one handshake for one address";

  in->sndbuf.clear();
  // Each port makes a new address, and 500 more are tried than are allowed. The handshake from the
  // first part still counts toward the limit.
  for (int i = 0; i < CLUSTER_MAX_HANDSHAKE_NODES + 500; i++) {
    m.Port = static_cast<uint16_t>(20000 + i);
    // The highest value is 30000 + CLUSTER_MAX_HANDSHAKE_NODES + 499, so the limit can be at most
    // 35036 before this cast wraps.
    m.CPort = static_cast<uint16_t>(m.Port + 10000);
    Deliver(in, m);
    // Empties the answers each round so they do not pile up on the link.
    in->sndbuf.clear();
  }
  EXPECT_EQ(clusterHandshakeCount(*cs), CLUSTER_MAX_HANDSHAKE_NODES);
  // The extra one is this node itself.
  EXPECT_EQ(cs->nodes.Size(), static_cast<size_t>(CLUSTER_MAX_HANDSHAKE_NODES) + 1);
}

}  // namespace
}  // namespace velk::engine::test
