// Three masters under one config epoch, two of them claiming one slot with
// a key each: once they meet the slot settles on one owner, and that
// owner's key stays.
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/cluster_nodes.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

constexpr int kContested = 5461;  // the slot of the hash tag {c12298}

// The config epochs of every node as `viewer` lists them, by name.
std::map<std::string, std::string> EpochsSeenBy(Node& viewer) {
  std::map<std::string, std::string> out;
  std::istringstream lines(viewer.Str({"CLUSTER", "NODES"}));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string name, addr, flags, master, ping, pong, epoch;
    if (f >> name >> addr >> flags >> master >> ping >> pong >> epoch) out[name] = epoch;
  }
  return out;
}

// One run of the set-up: three nodes, two of them claiming the slot.
struct Trio {
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::string> ids;
};

// The runs go side by side, each its own three nodes.
TEST(ClusterCollision, OneOwnerAndItsKeyEveryRun) {
  const int runs = getenv("VELK_COLLISION_RUNS") ? atoi(getenv("VELK_COLLISION_RUNS")) : 3;
  const int ranges[3][2] = {{0, kContested}, {kContested, 10922}, {10923, 16383}};
  const std::string keys[2] = {"{c12298}a", "{c12298}b"};
  std::vector<Trio> trios(static_cast<size_t>(runs));
  for (Trio& t : trios)
    for (int i = 0; i < 3; i++) {
      t.nodes.push_back(std::make_unique<Node>());
      ASSERT_TRUE(t.nodes[i]->Spawn());
    }
  for (Trio& t : trios)
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(t.nodes[i]->Listening()) << t.nodes[i]->Log();
      t.ids.push_back(t.nodes[i]->Str({"CLUSTER", "MYID"}));
      ASSERT_EQ(t.nodes[i]->Str({"CLUSTER", "SET-CONFIG-EPOCH", "5"}), "OK");
      std::vector<std::string> args = {"CLUSTER", "ADDSLOTS"};
      for (int s = ranges[i][0]; s <= ranges[i][1]; s++) args.push_back(std::to_string(s));
      ASSERT_EQ(t.nodes[i]->Str(args), "OK");
    }
  // Each claimant holds a key of the contested slot.
  for (Trio& t : trios)
    for (int i = 0; i < 2; i++)
      ASSERT_TRUE(Eventually([&] { return t.nodes[i]->Str({"SET", keys[i], "v"}) == "OK"; }, kWaitMs, kClusterPollMs));
  for (Trio& t : trios)
    for (int i = 1; i < 3; i++)
      ASSERT_EQ(t.nodes[0]->Str({"CLUSTER", "MEET", "127.0.0.1", std::to_string(t.nodes[i]->port)}), "OK");
  for (int run = 0; run < runs; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    Trio& t = trios[static_cast<size_t>(run)];
    // Settled: three epochs, seen alike by all, and one owner of the slot
    // in every view.
    auto settled = [&] {
      std::map<std::string, std::string> first;
      std::set<std::string> owners;
      for (auto& n : t.nodes) {
        auto e = EpochsSeenBy(*n);
        std::set<std::string> distinct;
        for (auto& [name, epoch] : e) distinct.insert(epoch);
        if (e.size() != 3 || distinct.size() != 3) return false;
        if (first.empty()) first = e;
        if (e != first) return false;
        owners.insert(SlotOwner(*n, kContested));
      }
      return owners.size() == 1 && !owners.begin()->empty();
    };
    ASSERT_TRUE(Eventually(settled, kWaitMs, kClusterPollMs));
    std::string owner = SlotOwner(*t.nodes[0], kContested);
    int copies = 0;
    for (int i = 0; i < 2; i++) {
      bool holds = t.nodes[i]->Cmd({"CLUSTER", "COUNTKEYSINSLOT", std::to_string(kContested)}).integer > 0;
      copies += holds;
      if (t.ids[i] == owner) {
        EXPECT_TRUE(holds) << "the owner keeps its key";
      }
    }
    EXPECT_EQ(copies, 1) << "one copy of the slot's keys";
    if (HasFailure())
      for (auto& n : t.nodes) ADD_FAILURE() << n->Str({"CLUSTER", "NODES"}) << n->Log();
  }
}

}  // namespace
}  // namespace velk::test
