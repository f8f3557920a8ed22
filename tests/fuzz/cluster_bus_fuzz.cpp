// Bytes from a bus peer, through the receive path of a link into message
// processing, on a node loaded from a small nodes file, without sockets.
// The first input byte picks the link (bits 0-1) and whether the rest is
// raw link bytes or one frame body (bit 2).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "engine/cluster/cluster.h"
#include "log/log.h"

namespace {

using namespace velk::engine;

constexpr const char* kNodesFile =
    "1111111111111111111111111111111111111111 127.0.0.1:7000@17000 myself,master - 0 0 3 connected 0-5000\n"
    "2222222222222222222222222222222222222222 127.0.0.1:7001@17001 master - 0 0 2 connected 5001-10000\n"
    "3333333333333333333333333333333333333333 127.0.0.1:7002@17002 slave 2222222222222222222222222222222222222222 0 0 2 connected\n"
    "4444444444444444444444444444444444444444 127.0.0.1:7003@17003 master,fail - 0 0 4 connected 10001-16383\n"
    "5555555555555555555555555555555555555555 127.0.0.1:7004@17004 slave,fail?,nofailover 1111111111111111111111111111111111111111 0 0 3 connected\n"
    "vars currentEpoch 5 lastVoteEpoch 0\n";

int64_t fixedNow() { return 1'700'000'000'000; }

// A link taken as connected, without a socket; outbound when `n` is given.
clusterLink* connectedLink(clusterState& cs, clusterNode* n) {
  clusterLink* l = createClusterLink(cs, n);
  l->connected = true;
  if (n)
    n->link = l;
  else
    cs.inbound.push_back(l);
  return l;
}

// The state lives in storage of its own, built and torn down per input:
// a fresh allocation of its size per input costs more than the input.
alignas(clusterState) unsigned char stateStorage[sizeof(clusterState)];

struct StateInStorage {
  clusterState* cs = new (stateStorage) clusterState;
  ~StateInStorage() { cs->~clusterState(); }
};

void loadNode(clusterState* cs) {
  cs->clock = fixedNow;
  cs->conf.announceIp = "127.0.0.1";
  cs->conf.port = 7000;
  cs->conf.busFrameLimit = 1 << 20;
  cs->conf.busHeldLimit = 2 << 20;
  cs->conf.busSendLimit = 1 << 20;
  if (ParseClusterConfig(*cs, kNodesFile) != CONFIG_LOAD_OK) __builtin_trap();
  auto hs = createClusterNode(*cs, "", CLUSTER_NODE_HANDSHAKE);
  hs->ip = "127.0.0.1";
  hs->port = 7005;
  hs->cport = 17005;
  clusterNode* h = clusterAddNode(*cs, std::move(hs));
  connectedLink(*cs, h);
  connectedLink(*cs, clusterLookupNode(*cs, std::string(40, '2')));
  connectedLink(*cs, clusterLookupNode(*cs, std::string(40, '3')));
}

clusterLink* pickLink(clusterState& cs, uint8_t which) {
  switch (which & 3) {
    case 1: return clusterLookupNode(cs, std::string(40, '2'))->link;
    case 2: return clusterLookupNode(cs, std::string(40, '3'))->link;
    case 3:
      for (clusterNode* n : cs.nodes.order)
        if (n->Is(CLUSTER_NODE_HANDSHAKE)) return n->link;
      return nullptr;
    default: return connectedLink(cs, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk::log::InitLog("", velk::define::LEVEL_FATAL, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  StateInStorage state;
  clusterState* cs = state.cs;
  loadNode(cs);
  clusterLink* link = pickLink(*cs, data[0]);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string bytes;
  if (data[0] & 4) {
    auto hdr = clusterBuildMessageHeader(static_cast<uint32_t>(rest.size()));
    bytes.assign(hdr.data(), hdr.size());
  }
  bytes.append(rest);
  if (link) clusterLinkFeed(link, bytes.data(), bytes.size());
  clusterFreeOverflowedLinks(*cs);
  return 0;
}
