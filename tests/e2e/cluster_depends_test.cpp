// A node keeps the nodes it depends on (its master, a slot's owner, the node
// a slot moves from or to) while they are silent past the time unreached
// nodes are forgotten, and slots are given only to nodes that can serve
// them.
#include <signal.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/cluster_nodes.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

// What every node of a cluster that agrees shows in its CLUSTER NODES: per
// node its name, role, master and slots, in name order.
std::string AgreedView(Node& viewer) {
  std::istringstream in(viewer.Str({"CLUSTER", "NODES"}));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> w;
    for (std::string f; fields >> f;) w.push_back(f);
    if (w.size() < 8) return "";
    std::string v = w[0] + (Has(w[2], "slave") ? " slave " : " master ") + w[3];
    for (size_t i = 8; i < w.size(); i++)
      if (w[i][0] != '[') v += " " + w[i];
    lines.push_back(v);
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

bool ViewsAgree(std::vector<std::unique_ptr<Node>>& nodes) {
  std::string first = AgreedView(*nodes[0]);
  return std::all_of(nodes.begin(), nodes.end(), [&](auto& n) { return AgreedView(*n) == first; });
}

std::vector<std::string> SlotRange(const char* verb, int first, int last) {
  std::vector<std::string> args = {"CLUSTER", verb};
  for (int s = first; s <= last; s++) args.push_back(std::to_string(s));
  return args;
}

// A and B, masters of slots 0-8191 and 8192-`lastOfB`, the slots above free.
std::vector<std::unique_ptr<Node>> FormTwoMasters(const std::string& yaml, int lastOfB) {
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 2; i++) {
    nodes.push_back(std::make_unique<Node>());
    EXPECT_TRUE(nodes.back()->Start(yaml)) << nodes.back()->Log();
  }
  EXPECT_EQ(nodes[0]->Str({"CLUSTER", "MEET", "127.0.0.1", std::to_string(nodes[1]->port)}), "OK");
  EXPECT_EQ(nodes[0]->Str(SlotRange("ADDSLOTS", 0, 8191)), "OK");
  EXPECT_EQ(nodes[1]->Str(SlotRange("ADDSLOTS", 8192, lastOfB)), "OK");
  EXPECT_TRUE(Eventually([&] { return AllConnected(nodes) && AllState(nodes, "ok"); }, kWaitMs, kClusterPollMs));
  return nodes;
}

// B stops; a new node N meets A and so learns B from A's gossip alone; N is
// made to depend on B; B stays silent past the time N forgets nodes it never
// reached, then resumes. N keeps B throughout, reaches it, and every node
// ends with the same view.
TEST(ClusterDepends, NodesDependedOnOutliveTheirSilence) {
  auto nodes = FormTwoMasters(kClusterYaml, 16000);
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  const std::string idB = b.Str({"CLUSTER", "MYID"});
  using Check = std::function<bool(Node& n, const std::string& idN)>;
  auto myLine = [](Node& n, const std::string& idN) { return LineOf(n, idN); };
  struct Case {
    const char* kind;
    std::vector<std::vector<std::string>> commands;
    Check holds;
  } cases[] = {
      {"own master", {{"CLUSTER", "REPLICATE", idB}},
       [&](Node& n, const std::string& idN) { return Has(myLine(n, idN), "myself,slave " + idB + " "); }},
      {"importing source", {{"CLUSTER", "SETSLOT", "9000", "IMPORTING", idB}},
       [&](Node& n, const std::string& idN) { return Has(myLine(n, idN), "[9000-<-" + idB + "]"); }},
      {"migrating target", {{"CLUSTER", "ADDSLOTS", "16100"}, {"CLUSTER", "SETSLOT", "16100", "MIGRATING", idB}},
       [&](Node& n, const std::string& idN) { return Has(myLine(n, idN), "[16100->-" + idB + "]"); }},
      {"slot owner", {{"CLUSTER", "SETSLOT", "9100", "NODE", idB}},
       [&](Node& n, const std::string&) { return SlotOwner(n, 9100) == idB; }},
  };
  std::vector<Node*> ns;
  std::vector<std::string> ids;
  for (size_t i = 0; i < std::size(cases); i++) {
    nodes.push_back(std::make_unique<Node>());
    ns.push_back(nodes.back().get());
    ASSERT_TRUE(ns.back()->Start()) << ns.back()->Log();
    ids.push_back(ns.back()->Str({"CLUSTER", "MYID"}));
  }

  ASSERT_TRUE(b.proc.Signal(SIGSTOP));
  ASSERT_TRUE(Eventually([&] { return ProcessStopped(b.proc.pid); }));
  for (Node* n : ns) ASSERT_EQ(a.Str({"CLUSTER", "MEET", "127.0.0.1", std::to_string(n->port)}), "OK");
  for (size_t i = 0; i < ns.size(); i++) {
    SCOPED_TRACE(cases[i].kind);
    Node& n = *ns[i];
    ASSERT_TRUE(Eventually([&] { return !LineOf(n, idB).empty(); }, kWaitMs, kClusterPollMs)) << n.Str({"CLUSTER", "NODES"});
    for (const auto& args : cases[i].commands) ASSERT_EQ(n.Str(args), "OK") << args[1];
  }
  // Past the forgetting time of each N, B still silent.
  for (size_t i = 0; i < ns.size(); i++) {
    SCOPED_TRACE(cases[i].kind);
    Node& n = *ns[i];
    ASSERT_TRUE(n.proc.WaitForOutput("node " + idB + " gossiped by")) << n.Log();
    EXPECT_TRUE(cases[i].holds(n, ids[i])) << n.Str({"CLUSTER", "NODES"});
  }

  ASSERT_TRUE(b.proc.Signal(SIGCONT));
  bool agreed = Eventually([&] { return AllConnected(nodes) && ViewsAgree(nodes); }, kWaitMs, kClusterPollMs);
  for (size_t i = 0; i < ns.size(); i++) {
    SCOPED_TRACE(cases[i].kind);
    EXPECT_TRUE(cases[i].holds(*ns[i], ids[i])) << ns[i]->Str({"CLUSTER", "NODES"});
  }
  ASSERT_TRUE(agreed);
  EXPECT_EQ(SlotOwner(a, 9100), idB);
  EXPECT_EQ(SlotOwner(a, 16100), ids[2]);
  EXPECT_TRUE(Has(LineOf(b, ids[0]), "slave " + idB + " ")) << "B's view of its new replica";
}

// SETSLOT and its siblings name a node that cannot serve the slot, hand it
// over or take it: each is refused with the reason, and no node's slot map
// changes.
TEST(ClusterDepends, SlotsGoOnlyToMasters) {
  // Handshakes with a closed port last the node timeout.
  const std::string yaml = "Cluster:\n  ClusterEnabled: \"yes\"\n  ClusterNodeTimeout: 4000\n";
  auto nodes = FormTwoMasters(yaml, 16382);
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  nodes.push_back(std::make_unique<Node>());
  Node& r = *nodes.back();
  ASSERT_TRUE(r.Start(yaml)) << r.Log();
  const std::string idB = b.Str({"CLUSTER", "MYID"});
  const std::string idR = r.Str({"CLUSTER", "MYID"});
  ASSERT_EQ(a.Str({"CLUSTER", "MEET", "127.0.0.1", std::to_string(r.port)}), "OK");
  ASSERT_TRUE(Eventually([&] { return !LineOf(r, idB).empty(); }, kWaitMs, kClusterPollMs));
  ASSERT_EQ(r.Str({"CLUSTER", "REPLICATE", idB}), "OK");
  ASSERT_TRUE(Eventually([&] {
    return AllConnected(nodes) && std::all_of(nodes.begin(), nodes.end(), [&](auto& n) {
             return Has(LineOf(*n, idR), "slave " + idB + " ");
           });
  }, kWaitMs, kClusterPollMs));

  // A node in handshake, under the random name it carries until it answers.
  auto handshakeNode = [&](Node& on) {
    EXPECT_EQ(on.Str({"CLUSTER", "MEET", "127.0.0.1", std::to_string(FreePort())}), "OK");
    std::string all = on.Str({"CLUSTER", "NODES"});
    size_t at = all.find(" handshake ");
    if (at == std::string::npos) return std::string();
    size_t start = all.rfind('\n', at);
    return all.substr(start == std::string::npos ? 0 : start + 1, 40);
  };
  const std::string shakingA = handshakeNode(a), shakingR = handshakeNode(r);
  ASSERT_EQ(shakingA.size(), 40u) << a.Str({"CLUSTER", "NODES"});
  ASSERT_EQ(shakingR.size(), 40u) << r.Str({"CLUSTER", "NODES"});
  const std::string unknown(40, 'e');

  auto slotMap = [](Node& n) {
    std::string mine = LineOf(n, n.Str({"CLUSTER", "MYID"}));
    return Show(n.Cmd({"CLUSTER", "SLOTS"})) + "\n" + mine.substr(std::min(mine.size(), mine.find(" connected")));
  };
  std::vector<std::string> before;
  for (auto& n : nodes) before.push_back(slotMap(*n));

  struct Case {
    Node* on;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {&a, {"CLUSTER", "SETSLOT", "100", "NODE", idR}, "ERR Can't assign hashslot 100 to node " + idR + ": it is a replica"},
      {&a, {"CLUSTER", "SETSLOT", "100", "NODE", unknown}, "ERR Unknown node " + unknown},
      {&a, {"CLUSTER", "SETSLOT", "100", "NODE", shakingA},
       "ERR Can't assign hashslot 100 to node " + shakingA + ": it is in handshake"},
      {&a, {"CLUSTER", "SETSLOT", "100", "MIGRATING", idR}, "ERR Can't migrate hashslot 100 to node " + idR + ": it is a replica"},
      {&a, {"CLUSTER", "SETSLOT", "100", "MIGRATING", shakingA},
       "ERR Can't migrate hashslot 100 to node " + shakingA + ": it is in handshake"},
      {&b, {"CLUSTER", "SETSLOT", "100", "IMPORTING", idR}, "ERR Can't import hashslot 100 from node " + idR + ": it is a replica"},
      {&r, {"CLUSTER", "ADDSLOTS", "16383"}, "ERR Please use ADDSLOTS only with masters."},
      {&r, {"CLUSTER", "REPLICATE", shakingR}, "ERR Can't replicate node " + shakingR + ": it is in handshake"},
  };
  for (const Case& t : cases) EXPECT_EQ(t.on->Str(t.args), t.want) << t.args[2] << " " << t.args[3];
  for (size_t i = 0; i < nodes.size(); i++) EXPECT_EQ(slotMap(*nodes[i]), before[i]) << "node " << i;
  EXPECT_TRUE(Has(LineOf(r, idR), "myself,slave " + idB + " ")) << r.Str({"CLUSTER", "NODES"});
}

}  // namespace
}  // namespace velk::test
