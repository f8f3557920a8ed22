// A slot moving from one master to another under writes while the source
// fails over to its replica at each step of the move: the target learns
// the new source as the slot's owner, the move goes on and ends, and every
// acknowledged key sits on exactly one master, the slot's owner.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/cluster_nodes.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

// Steps of a move after which the source fails over.
enum MoveStep { AfterImporting, AfterMigrating, AfterFirstBatch, AfterAllKeys, AfterNodeOnTarget, AfterNodeOnSource };

const char* const kStepNames[] = {"after IMPORTING", "after MIGRATING", "after the first batch",
                                  "after the last key", "after NODE on the target", "after NODE on the source"};

bool MigIsMaster(Node& n) { return InfoField(n.Str({"INFO", "replication"}), "role") == "master"; }

// Writes unique keys following MOVED and ASK on connections kept per port;
// remembers the acknowledged ones.
struct MigWriter {
  std::vector<Node*> nodes;
  std::map<int, std::unique_ptr<RespClient>> conns;
  std::mutex mu;
  std::map<std::string, std::string> acked;
  std::vector<std::string> tags;  // the slots written to, by hash tag
  std::atomic<bool> stop{false};
  std::atomic<int> asks{0};

  RespClient* To(int port) {
    auto& c = conns[port];
    if (!c) {
      c = std::make_unique<RespClient>();
      if (!c->Connect("127.0.0.1", port)) c.reset();
    }
    return c.get();
  }

  bool Set(const std::string& key, const std::string& value) {
    int port = nodes[0]->port;
    bool asking = false;
    for (int hop = 0; hop < 6; hop++) {
      RespClient* c = To(port);
      if (!c) return false;
      if (asking && c->Cmd({"ASKING"}).str != "OK") return false;
      Reply r = c->Cmd({"SET", key, value});
      if (r.type == 0) conns.erase(port);
      if (r.type == '+') {
        std::lock_guard<std::mutex> g(mu);
        acked[key] = value;
        return true;
      }
      bool moved = r.str.rfind("MOVED ", 0) == 0, ask = r.str.rfind("ASK ", 0) == 0;
      if (!moved && !ask) return false;
      asks += ask;
      asking = ask;
      port = std::stoi(r.str.substr(r.str.rfind(':') + 1));
    }
    return false;
  }

  void Run() {
    for (int i = 0; !stop; i++) {
      std::vector<std::string> now;
      {
        std::lock_guard<std::mutex> g(mu);
        now = tags;
      }
      for (const std::string& t : now)
        if (!Set("{" + t + "}w" + std::to_string(i), "v" + std::to_string(i)))
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

struct ClusterMove : ::testing::Test {
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::string> ids;
  Node* source = nullptr;   // the master of the first slot range now
  Node* standby = nullptr;  // its replica
  Node* target = nullptr;
  std::vector<std::string> problems;

  void SetUp() override {
    nodes = FormCluster();
    ASSERT_TRUE(AllState(nodes, "ok"));
    for (auto& n : nodes) ids.push_back(n->Str({"CLUSTER", "MYID"}));
    for (int i = 0; i < 3; i++) {
      nodes.push_back(std::make_unique<Node>());
      ASSERT_TRUE(nodes.back()->Start()) << nodes.back()->Log();
      ASSERT_EQ(nodes.back()->Str({"CLUSTER", "MEET", "127.0.0.1", std::to_string(nodes[0]->port)}), "OK");
    }
    ASSERT_TRUE(Eventually([&] { return AllConnected(nodes); }, kWaitMs, kClusterPollMs));
    for (int i = 0; i < 3; i++) {
      ids.push_back(nodes[3 + i]->Str({"CLUSTER", "MYID"}));
      ASSERT_EQ(nodes[3 + i]->Str({"CLUSTER", "REPLICATE", ids[i]}), "OK");
    }
    for (int i = 3; i < 6; i++)
      ASSERT_TRUE(Eventually([&] { return InfoField(nodes[i]->Str({"INFO", "replication"}), "master_link_status") == "up"; },
                             kWaitMs, kClusterPollMs));
    ASSERT_TRUE(Eventually([&] { return AllState(nodes, "ok"); }, kWaitMs, kClusterPollMs));
    source = nodes[0].get();
    standby = nodes[3].get();
    target = nodes[1].get();
  }

  std::string Id(Node* n) {
    for (size_t i = 0; i < nodes.size(); i++)
      if (nodes[i].get() == n) return ids[i];
    return "";
  }

  // The standby takes over from the source by a manual failover.
  void FailOver() {
    // A master that lost its last slot to the target follows the target:
    // it is made the source's replica again, as an operator would.
    if (InfoField(standby->Str({"INFO", "replication"}), "master_port") != std::to_string(source->port)) {
      ASSERT_EQ(standby->Str({"CLUSTER", "REPLICATE", Id(source)}), "OK");
    }
    ASSERT_TRUE(Eventually([&] {
      return InfoField(standby->Str({"INFO", "replication"}), "master_link_status") == "up";
    }, kWaitMs, kClusterPollMs));
    // The source takes the request only from a node it knows as its replica.
    ASSERT_TRUE(Eventually([&] {
      return Show(source->Cmd({"CLUSTER", "REPLICAS", Id(source)})).find(Id(standby)) != std::string::npos;
    }, kWaitMs, kClusterPollMs));
    ASSERT_EQ(standby->Str({"CLUSTER", "FAILOVER"}), "OK");
    ASSERT_TRUE(Eventually([&] { return MigIsMaster(*standby) && !MigIsMaster(*source); }, 30000, kClusterPollMs))
        << standby->Log() << "\n--- source\n" << source->Log();
    std::swap(source, standby);
    // The move goes on once the target knows the new source as a master.
    ASSERT_TRUE(Eventually([&] { return KnownAsMaster(*target, Id(source)); }, kWaitMs, kClusterPollMs))
        << target->Str({"CLUSTER", "NODES"});
  }

  // Whether `seer` lists the node `id` as a master in CLUSTER NODES.
  static bool KnownAsMaster(Node& seer, const std::string& id) {
    std::istringstream lines(seer.Str({"CLUSTER", "NODES"}));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string name, addr, flags;
      if (fields >> name >> addr >> flags && name == id) return flags.find("master") != std::string::npos;
    }
    return false;
  }

  void Expect(bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
  }

  // One MIGRATE of `keys` to the target. Right after a failover the
  // target may not have heard the new source's claim yet: a slot without
  // an owner there is waited on for a few seconds, never for good.
  std::string MigrateOnce(const std::vector<std::string>& keys) {
    std::vector<std::string> cmd = {"MIGRATE", "127.0.0.1", std::to_string(target->port), "", "0", "5000", "KEYS"};
    cmd.insert(cmd.end(), keys.begin(), keys.end());
    std::string r;
    Eventually([&] {
      r = source->Cmd(cmd).str;
      return r.find("CLUSTERDOWN") == std::string::npos;
    }, 5000, kClusterPollMs);
    return r;
  }

  // Moves the keys of `slot` still on the source, ten at a time; with
  // `once` only one batch.
  void MigrateKeys(int slot, bool once = false) {
    for (int round = 0; round < 1000; round++) {
      Reply keys = source->Cmd({"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), "10"});
      if (keys.elems.empty()) return;
      std::vector<std::string> names;
      for (const Reply& k : keys.elems) names.push_back(k.str);
      std::string r = MigrateOnce(names);
      Expect(r == "OK" || r == "NOKEY", "MIGRATE of slot " + std::to_string(slot) + ": " + r);
      if ((r != "OK" && r != "NOKEY") || once) return;
    }
  }

  void Migrating(int slot) {
    std::string r = source->Str({"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", Id(target)});
    Expect(r == "OK", "MIGRATING on the source: " + r);
  }

  // The whole move of `slot`, with a failover of the source after `step`.
  void Move(int slot, MoveStep step) {
    const std::string s = std::to_string(slot);
    const std::string importing = target->Str({"CLUSTER", "SETSLOT", s, "IMPORTING", Id(source)});
    Expect(importing == "OK", "IMPORTING: " + importing);
    if (step == AfterImporting) FailOver();
    Migrating(slot);
    if (step == AfterMigrating) {
      FailOver();
      Migrating(slot);
    }
    MigrateKeys(slot, true);
    if (step == AfterFirstBatch) {
      FailOver();
      Migrating(slot);
    }
    MigrateKeys(slot);
    if (step == AfterAllKeys) {
      FailOver();
      Migrating(slot);
      MigrateKeys(slot);
    }
    // The target tells the other nodes of its claim at once (a PONG to
    // each of the five, less any link being reconnected).
    int64_t pongs = PongsSent(*target);
    Expect(target->Str({"CLUSTER", "SETSLOT", s, "NODE", Id(target)}) == "OK", "NODE on the target");
    Expect(PongsSent(*target) - pongs >= 3, "a PONG to every node");
    if (step == AfterNodeOnTarget) FailOver();
    // Keys the source took while it did not know of the move follow.
    MigrateKeys(slot);
    std::string r = source->Str({"CLUSTER", "SETSLOT", s, "NODE", Id(target)});
    Expect(r == "OK", "NODE on the source: " + r);
    if (step == AfterNodeOnSource) FailOver();
  }

  static int64_t PongsSent(Node& n) {
    return std::atoll(InfoField(n.Str({"CLUSTER", "INFO"}), "cluster_stats_messages_pong_sent").c_str());
  }
};

TEST_F(ClusterMove, SourceFailsOverAtEachStep) {
  MigWriter w;
  for (auto& n : nodes) w.nodes.push_back(n.get());
  // One slot of the source per step, named by a hash tag.
  std::vector<std::pair<std::string, int>> slots;
  for (int i = 0; slots.size() < std::size(kStepNames); i++) {
    std::string tag = "t" + std::to_string(i);
    int slot = static_cast<int>(nodes[0]->Cmd({"CLUSTER", "KEYSLOT", tag}).integer);
    if (slot <= 5460) slots.emplace_back(tag, slot);
  }
  for (const auto& [tag, slot] : slots)
    for (int k = 0; k < 40; k++) ASSERT_TRUE(w.Set("{" + tag + "}k" + std::to_string(k), "k"));
  for (const auto& [tag, slot] : slots) w.tags.push_back(tag);
  std::thread writer([&] { w.Run(); });

  for (size_t i = 0; i < slots.size(); i++) {
    SCOPED_TRACE(kStepNames[i]);
    Move(slots[i].second, static_cast<MoveStep>(i));
    for (const std::string& p : problems) ADD_FAILURE() << kStepNames[i] << ": " << p;
    problems.clear();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  w.stop = true;
  writer.join();

  // Every node sees the target own every moved slot.
  for (const auto& [tag, slot] : slots)
    for (auto& n : nodes)
      EXPECT_TRUE(Eventually([&] { return SlotOwner(*n, slot) == Id(target); }, kWaitMs, kClusterPollMs))
          << "slot " << slot << " as node " << n->port << " sees it: " << Show(n->Cmd({"CLUSTER", "SLOTS"}));
  // Every acknowledged key is on the target alone, with its value.
  std::map<int, std::set<std::string>> held;  // port -> keys of the moved slots
  for (auto& n : nodes) {
    if (!MigIsMaster(*n)) continue;
    for (const auto& [tag, slot] : slots)
      for (const Reply& k : n->Cmd({"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), "100000"}).elems)
        held[n->port].insert(k.str);
  }
  int checked = 0;
  for (const auto& [key, value] : w.acked) {
    int copies = 0;
    for (const auto& [port, keys] : held) copies += keys.count(key) ? 1 : 0;
    EXPECT_EQ(copies, 1) << key;
    EXPECT_TRUE(held[target->port].count(key)) << key;
    checked++;
  }
  EXPECT_GT(checked, 240);
  RespClient t;
  ASSERT_TRUE(t.Connect("127.0.0.1", target->port));
  for (const auto& [key, value] : w.acked) EXPECT_EQ(t.Cmd({"GET", key}).str, value) << key;
  EXPECT_GT(w.asks.load(), 0) << "the writer never met a slot on the move";
  if (HasFailure())
    for (auto& n : nodes) {
      std::string lines, log = n->Log();
      for (size_t at = 0, end; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string l = log.substr(at, end - at);
        if (l.find("poch") != std::string::npos || l.find("ailover") != std::string::npos ||
            l.find("lection") != std::string::npos || l.find("slot") != std::string::npos)
          lines += l + "\n";
      }
      ADD_FAILURE() << "node " << n->port << ":\n" << n->Str({"CLUSTER", "NODES"}) << lines;
    }
}

}  // namespace
}  // namespace velk::test
