// Peers on the cluster bus that crowd it: strangers holding links, a
// genuine peer gossiping made-up nodes. Real nodes keep their links and
// clients keep being served.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/bus_peer.h"
#include "e2e/cluster_nodes.h"
#include "engine/cluster/cluster.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using Clock = std::chrono::steady_clock;

const char* kPeersYaml =
    "Cluster:\n"
    "  ClusterEnabled: \"yes\"\n"
    "  ClusterNodeTimeout: 2000\n";

int OpenDescriptors(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (readdir(d)) n++;
  closedir(d);
  return n - 2;
}

int KnownNodes(Node& n) {
  std::string v = InfoField(n.Str({"CLUSTER", "INFO"}), "cluster_known_nodes");
  return v.empty() ? -1 : std::stoi(v);
}

// Two masters, each serving half of the slots.
std::vector<std::unique_ptr<Node>> FormPair() {
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 2; i++) {
    nodes.push_back(std::make_unique<Node>());
    EXPECT_TRUE(nodes.back()->Start(kPeersYaml)) << nodes.back()->Log();
  }
  EXPECT_EQ(nodes[0]->Str({"CLUSTER", "MEET", "127.0.0.1", std::to_string(nodes[1]->port)}), "OK");
  for (int i = 0; i < 2; i++) {
    std::vector<std::string> args = {"CLUSTER", "ADDSLOTS"};
    for (int s = i * 8192; s < (i + 1) * 8192; s++) args.push_back(std::to_string(s));
    EXPECT_EQ(nodes[i]->Str(args), "OK");
  }
  EXPECT_TRUE(Eventually([&] { return AllConnected(nodes) && AllState(nodes, "ok"); }, kWaitMs, kClusterPollMs));
  return nodes;
}

// A host holds as many links to B's bus as B took from peers (two per known
// node and 64), pinging on each from random unknown senders and reopening
// every link B closes. A restarts from its nodes file: B still takes its
// link, A sees B connected and a PUBLISH on A reaches B's subscriber.
TEST(ClusterPeers, StrangersHoldingTheLinksLockNoNodeOut) {
  auto nodes = FormPair();
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  std::string idB = b.Str({"CLUSTER", "MYID"});
  StrangerSwarm swarm;
  swarm.Start(b.port + 10000, 2 * 2 + 64, 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  RespClient sub;
  ASSERT_TRUE(sub.Connect("127.0.0.1", b.port));
  ASSERT_TRUE(sub.Cmd({"SUBSCRIBE", "news"}).ok());
  sub.timeoutMs = 100;
  a.Kill();
  ASSERT_TRUE(a.Start(kPeersYaml)) << a.Log();
  auto restarted = Clock::now();
  // A's link to B carries its PUBLISH to B's subscriber.
  bool relinked = Eventually([&] {
    a.Cmd({"PUBLISH", "news", "hello"});
    return Show(sub.Read()) == "[\"message\", \"news\", \"hello\"]";
  }, 14000, 0);
  double secs = std::chrono::duration<double>(Clock::now() - restarted).count();
  std::cout << (relinked ? "a PUBLISH on A reached B " : "no PUBLISH on A reached B in ") << secs << " s after A's restart; the swarm reopened "
            << swarm.reopened.load() << " links\n";
  ASSERT_TRUE(relinked) << "A's view of B: " << LineOf(a, idB) << "\n" << b.Log().substr(0, 3000);
  EXPECT_LT(secs, 8.0) << "A relinks within the bound";
  // And it keeps its link.
  for (int i = 0; i < 20; i++) {
    EXPECT_TRUE(Has(LineOf(a, idB), " connected")) << LineOf(a, idB);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  swarm.Stop();
}

// A fake node met by CLUSTER MEET completes its handshake, then gossips
// thousands of made-up nodes at a closed port, new ones every second. The
// node learns only a few of them at a time, tells its peers about none,
// keeps its descriptors, answers a client promptly throughout, and forgets
// them once the gossip stops.
TEST(ClusterPeers, GossipOfMadeUpNodesStaysBounded) {
  auto nodes = FormCluster(kPeersYaml);
  Node& x = *nodes[0];
  std::mt19937_64 rng(5);
  FakeNode fake;
  int fakePort = ClusterPort();
  ASSERT_TRUE(fake.Listen(fakePort, RandomNodeName(rng)));
  ASSERT_EQ(x.Str({"CLUSTER", "MEET", "127.0.0.1", std::to_string(fakePort)}), "OK");
  ASSERT_TRUE(Eventually([&] { return Has(LineOf(x, fake.name), " connected"); }, kWaitMs, kClusterPollMs))
      << x.Str({"CLUSTER", "NODES"});
  int fdsBefore = OpenDescriptors(x.proc.pid);
  int closedPort = FreePort();

  // The gossip goes on a link of the fake's own to X, so only X hears it.
  int toX = Dial(x.port + 10000);
  ASSERT_GE(toX, 0);
  std::string unread;
  Repeater flood;
  flood.Start(1000, [&] {
    int frames = 0;
    DrainFrames(toX, &unread, &frames);
    engine::clusterMsg m = BusMsg(engine::CLUSTERMSG_TYPE_PING, fake.name, fakePort);
    AddMadeUpNodes(&m, 3000, closedPort, rng);
    SendAll(toX, BusFrame(m));
  });
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", x.port));
  double worstMs = 0;
  int maxKnown = 0, maxFds = 0;
  for (auto end = Clock::now() + std::chrono::seconds(8); Clock::now() < end;) {
    auto sent = Clock::now();
    ASSERT_EQ(c.Cmd({"PING"}).str, "PONG");
    worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    maxKnown = std::max(maxKnown, KnownNodes(x));
    maxFds = std::max(maxFds, OpenDescriptors(x.proc.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  flood.Stop();
  close(toX);
  std::cout << "worst PING " << worstMs << " ms, known nodes at most " << maxKnown << ", descriptors " << fdsBefore
            << " before, at most " << maxFds << "\n";
  EXPECT_LT(worstMs, 1000) << "a client is never held by the bus";
  EXPECT_LE(maxKnown, 4 + engine::CLUSTER_UNREACHED_MIN) << "only a few made-up nodes are learned at a time";
  EXPECT_LE(maxFds, fdsBefore + 2 * engine::CLUSTER_UNREACHED_LINKS) << "connects to them are bounded";
  for (int i = 1; i < 3; i++) EXPECT_EQ(KnownNodes(*nodes[i]), 4) << "peers learn none of them";
  EXPECT_TRUE(Eventually([&] { return KnownNodes(x) == 4; }, kWaitMs, kClusterPollMs))
      << "never reached, they are forgotten: " << KnownNodes(x);
  EXPECT_TRUE(AllState(nodes, "ok"));
}

}  // namespace
}  // namespace velk::test
