#pragma once
// A cluster state without an engine or sockets, on a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/cluster/cluster.h"

namespace velk::engine::test {

inline int64_t fakeNow = 1'700'000'000'000;

struct ClusterFixture : ::testing::Test {
  std::unique_ptr<clusterState> cs = std::make_unique<clusterState>();

  void SetUp() override {
    fakeNow = 1'700'000'000'000;
    cs->clock = [] { return fakeNow; };
    cs->conf.nodeTimeout = 1000;
    cs->conf.announceIp = "127.0.0.1";
    cs->conf.port = 7000;
    auto me = createClusterNode(*cs, Name('m'), CLUSTER_NODE_MYSELF | CLUSTER_NODE_MASTER);
    cs->myself = me.get();
    clusterAddNode(*cs, std::move(me));
  }

  // A node name in its exact form, one per character: a hex digit
  // repeated; any other letter as "f" and its code in hex, repeated, so
  // that names keep the letters' order (but for 'f', the largest name).
  static std::string Name(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) return std::string(40, c);
    static const char hex[] = "0123456789abcdef";
    const char unit[] = {'f', hex[(static_cast<unsigned char>(c) >> 4) & 15],
                         hex[static_cast<unsigned char>(c) & 15]};
    std::string s;
    for (int i = 0; i < 40; i++) s += unit[i % 3];
    return s;
  }

  // A node serving [firstSlot, lastSlot], claimed under `epoch`.
  clusterNode* AddNode(char c, int flags, int firstSlot = -1, int lastSlot = -1, uint64_t epoch = 0) {
    auto n = createClusterNode(*cs, Name(c), flags);
    n->configEpoch = epoch;
    n->ip = "127.0.0.1";
    n->port = 7000 + c;
    n->cport = 17000 + c;
    clusterNode* p = clusterAddNode(*cs, std::move(n));
    for (int s = firstSlot; s >= 0 && s <= lastSlot; s++) clusterAddSlot(*cs, p, s);
    return p;
  }

  // An outbound link taken as connected, without a socket: sends pile up
  // in sndbuf.
  clusterLink* LinkTo(clusterNode* n) {
    NoteFrees();
    clusterLink* l = createClusterLink(*cs, n);
    l->connected = true;
    l->connected_time = cs->Now();
    n->link = l;
    made.push_back(l);
    return l;
  }

  // An inbound link: no node; the state frees it.
  clusterLink* Inbound() {
    NoteFrees();
    clusterLink* l = createClusterLink(*cs, nullptr);
    l->connected = true;
    l->connected_time = cs->Now();
    cs->inbound.push_back(l);
    made.push_back(l);
    return l;
  }

  // The links made by LinkTo and Inbound, in order; an entry turns null
  // once the state no longer holds its link. The allocator may give a freed
  // link's address to the next one, so a test that asks after a link past
  // a free names it by its place here, and frees are noted before any new
  // link is made.
  std::vector<clusterLink*> made;

  bool Holds(const clusterLink* l) const {
    if (std::find(cs->inbound.begin(), cs->inbound.end(), l) != cs->inbound.end()) return true;
    return std::any_of(cs->nodes.order.begin(), cs->nodes.order.end(), [&](const clusterNode* n) { return n->link == l; });
  }
  void NoteFrees() {
    for (clusterLink*& l : made)
      if (l && !Holds(l)) l = nullptr;
  }
  // The place in `made` of a link the state holds.
  size_t Made(const clusterLink* l) {
    NoteFrees();
    auto at = std::find(made.begin(), made.end(), l);
    EXPECT_NE(at, made.end()) << "not a link made here and held";
    return static_cast<size_t>(at - made.begin());
  }
  bool Open(size_t at) {
    NoteFrees();
    return at < made.size() && made[at] != nullptr;
  }

  clusterMsg MsgFrom(const clusterNode* n, int type) {
    clusterMsg m;
    m.Ver = 1;
    m.MsgType = static_cast<uint16_t>(type);
    m.Sender = n->name;
    m.Port = static_cast<uint16_t>(n->port);
    m.CPort = static_cast<uint16_t>(n->cport);
    m.MyIp = n->ip;
    m.Flags = static_cast<uint16_t>(n->flags & ~CLUSTER_NODE_MYSELF);
    m.MySlots = n->slots;
    m.ConfigEpoch = n->configEpoch;
    if (n->slaveof) m.Slaveof = n->slaveof->name;
    return m;
  }

  // A MEET from a node not known here, at ip:port with its bus port 10000
  // above.
  static clusterMsg MeetFrom(const std::string& name, const std::string& ip, int port) {
    clusterMsg m;
    m.Ver = 1;
    m.MsgType = CLUSTERMSG_TYPE_MEET;
    m.Sender = name;
    m.MyIp = ip;
    m.Port = static_cast<uint16_t>(port);
    m.CPort = static_cast<uint16_t>(port + 10000);
    return m;
  }

  int Deliver(clusterLink* link, const clusterMsg& m) {
    link->rcvbuf = clusterMsgToBytes(m);
    int r = clusterProcessPacket(link);
    NoteFrees();
    return r;
  }

  // The messages queued on a link, decoded, oldest first.
  static std::vector<clusterMsg> Sent(clusterLink* l) {
    std::vector<clusterMsg> out;
    std::string_view b = l->sndbuf;
    while (b.size() >= CLUSTER_FRAME_HEADER_LEN) {
      uint32_t len = 0;
      for (int i = 0; i < 4; i++) len |= static_cast<uint32_t>(static_cast<uint8_t>(b[4 + i])) << (8 * i);
      EXPECT_EQ(b.substr(0, 4), "RCmb");
      clusterMsg m;
      std::string err;
      EXPECT_TRUE(DecodeClusterMsg(b.substr(8, len), &m, &err)) << err;
      out.push_back(m);
      b.remove_prefix(8 + len);
    }
    EXPECT_TRUE(b.empty());
    return out;
  }
};

}  // namespace velk::engine::test
