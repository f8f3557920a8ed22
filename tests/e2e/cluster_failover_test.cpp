// Cluster mode across real server processes: the keys of each slot,
// moving slots, claiming slots of loaded keys, replicas and failover.
#include <atomic>
#include <fstream>
#include <map>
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

// slot("a") = slot("{a}b") = 15495, slot("c") = 7365.
TEST(ClusterSlots, KeysInSlotAndSetSlot) {
  Node a, b;
  ASSERT_TRUE(a.Start()) << a.Log();
  ASSERT_TRUE(b.Start()) << b.Log();
  std::vector<std::string> all = {"CLUSTER", "ADDSLOTS"};
  for (int s = 0; s < 16384; s++) all.push_back(std::to_string(s));
  ASSERT_EQ(a.Str(all), "OK");
  ASSERT_EQ(a.Str({"CLUSTER", "MEET", "127.0.0.1", std::to_string(b.port)}), "OK");
  std::string ida = a.Str({"CLUSTER", "MYID"});
  std::string idb = b.Str({"CLUSTER", "MYID"});
  ASSERT_TRUE(Eventually([&] {
    return LineOf(a, idb).find(" connected") != std::string::npos &&
           LineOf(b, ida).find(" connected") != std::string::npos &&
           InfoField(a.Str({"CLUSTER", "INFO"}), "cluster_state") == "ok" &&
           InfoField(b.Str({"CLUSTER", "INFO"}), "cluster_state") == "ok";
  }, kWaitMs, kClusterPollMs)) << a.Str({"CLUSTER", "NODES"});

  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  for (const char* k : {"a", "{a}b", "c"}) ASSERT_EQ(c.Cmd({"SET", k, "v"}).str, "OK");
  ASSERT_EQ(c.Cmd({"SET", "a", "w"}).str, "OK");
  EXPECT_EQ(c.Cmd({"CLUSTER", "COUNTKEYSINSLOT", "15495"}).integer, 2);
  EXPECT_EQ(c.Cmd({"CLUSTER", "COUNTKEYSINSLOT", "7365"}).integer, 1);
  EXPECT_EQ(Show(c.Cmd({"CLUSTER", "GETKEYSINSLOT", "15495", "10"})), "[\"a\", \"{a}b\"]");
  EXPECT_EQ(Show(c.Cmd({"CLUSTER", "GETKEYSINSLOT", "15495", "1"})), "[\"a\"]");
  EXPECT_EQ(Show(c.Cmd({"CLUSTER", "GETKEYSINSLOT", "0", "0"})), "[]");

  std::string unknown(40, 'f');
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } onA[] = {
      {{"CLUSTER", "COUNTKEYSINSLOT", "x"}, "ERR value is not an integer or out of range"},
      {{"CLUSTER", "COUNTKEYSINSLOT", "-1"}, "ERR Invalid slot"},
      {{"CLUSTER", "COUNTKEYSINSLOT", "16384"}, "ERR Invalid slot"},
      {{"CLUSTER", "GETKEYSINSLOT", "0", "-1"}, "ERR Invalid slot or number of keys"},
      {{"CLUSTER", "GETKEYSINSLOT", "16384", "1"}, "ERR Invalid slot or number of keys"},
      {{"CLUSTER", "GETKEYSINSLOT", "0", "x"}, "ERR value is not an integer or out of range"},
      {{"CLUSTER", "SETSLOT", "16384", "STABLE"}, "ERR Invalid or out of range slot"},
      {{"CLUSTER", "SETSLOT", "100", "BOGUS"},
       "ERR Invalid CLUSTER SETSLOT action or number of arguments."},
      {{"CLUSTER", "SETSLOT", "100", "STABLE", "x"},
       "ERR Invalid CLUSTER SETSLOT action or number of arguments."},
      {{"CLUSTER", "SETSLOT", "100", "NODE", unknown}, "ERR Unknown node " + unknown},
      {{"CLUSTER", "SETSLOT", "100", "IMPORTING", idb}, "ERR I'm already the owner of hash slot 100"},
      {{"CLUSTER", "SETSLOT", "100", "MIGRATING", unknown},
       "ERR I don't know about node " + unknown},
      {{"CLUSTER", "SETSLOT", "15495", "NODE", idb},
       "ERR Can't assign hashslot 15495 to a different node while I still hold keys for this "
       "hash slot."},
      {{"CLUSTER", "SETSLOT", "15495", "migrating", idb}, "OK"},
      {{"CLUSTER", "REPLICATE", unknown}, "ERR Unknown node " + unknown},
      {{"CLUSTER", "REPLICATE", ida}, "ERR Can't replicate myself"},
      {{"CLUSTER", "REPLICATE", idb},
       "ERR To set a master the node must be empty and without assigned slots."},
      {{"CLUSTER", "FAILOVER"}, "ERR You should send CLUSTER FAILOVER to a replica"},
      {{"CLUSTER", "FAILOVER", "sideways"}, "ERR syntax error"},
      {{"CLUSTER", "FAILOVER", "force", "x"},
       "ERR Unknown subcommand or wrong number of arguments for 'FAILOVER'. Try CLUSTER HELP."},
  };
  for (const Case& t : onA) EXPECT_EQ(c.Cmd(t.args).str, t.want) << t.args[1] << " " << t.args[2];
  Case onB[] = {
      {{"CLUSTER", "SETSLOT", "15495", "MIGRATING", ida}, "ERR I'm not the owner of hash slot 15495"},
      {{"CLUSTER", "SETSLOT", "15495", "IMPORTING", unknown},
       "ERR I don't know about node " + unknown},
      {{"CLUSTER", "SETSLOT", "15495", "IMPORTING", ida}, "OK"},
  };
  for (const Case& t : onB) EXPECT_EQ(b.Str(t.args), t.want) << t.args[3];

  // Migrating: present keys are served here, missing ones are asked of b.
  std::string bAddr = "127.0.0.1:" + std::to_string(b.port);
  EXPECT_EQ(c.Cmd({"GET", "a"}).str, "w");
  EXPECT_EQ(c.Cmd({"GET", "{a}gone"}).str, "ASK 15495 " + bAddr);
  EXPECT_EQ(c.Cmd({"DEL", "a", "{a}b"}).integer, 2);
  EXPECT_EQ(c.Cmd({"CLUSTER", "COUNTKEYSINSLOT", "15495"}).integer, 0);
  // Without keys the slot moves, on both sides.
  EXPECT_EQ(c.Cmd({"CLUSTER", "SETSLOT", "15495", "NODE", idb}).str, "OK");
  EXPECT_EQ(b.Str({"CLUSTER", "SETSLOT", "15495", "NODE", idb}), "OK");
  EXPECT_EQ(c.Cmd({"GET", "a"}).str, "MOVED 15495 " + bAddr);
  EXPECT_TRUE(Eventually([&] { return LineOf(a, idb).ends_with(" 15495"); }, kWaitMs, kClusterPollMs)) << LineOf(a, idb);
  // Importing it raised b's epoch to the largest unless it was already there.
  int64_t epochA = std::stoll(InfoField(a.Str({"CLUSTER", "INFO"}), "cluster_my_epoch"));
  int64_t epochB = std::stoll(InfoField(b.Str({"CLUSTER", "INFO"}), "cluster_my_epoch"));
  EXPECT_GT(epochB, 0);
  EXPECT_GE(epochB, epochA);
  EXPECT_EQ(b.Str({"SET", "a", "1"}), "OK");
  EXPECT_EQ(b.Cmd({"CLUSTER", "COUNTKEYSINSLOT", "15495"}).integer, 1);

  // Emptying the database empties the index.
  EXPECT_EQ(c.Cmd({"FLUSHALL"}).str, "OK");
  EXPECT_EQ(c.Cmd({"CLUSTER", "COUNTKEYSINSLOT", "7365"}).integer, 0);
  EXPECT_EQ(Show(c.Cmd({"CLUSTER", "GETKEYSINSLOT", "7365", "5"})), "[]");
}

TEST(ClusterStartup, ClaimsSlotsOfLoadedKeys) {
  Node n;
  n.dir = MakeTempDir();
  {
    // A snapshot written without cluster mode, copied into the node's directory.
    ServerProcess plain;
    ASSERT_TRUE(plain.Start());
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", plain.port));
    for (const char* k : {"a", "{a}b", "c"}) ASSERT_EQ(c.Cmd({"SET", k, "v"}).str, "OK");
    ASSERT_EQ(c.Cmd({"SAVE"}).str, "OK");
    std::ifstream in(plain.dir + "/dump.rdb", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    ASSERT_FALSE(bytes.str().empty());
    WriteFile(n.dir + "/dump.rdb", bytes.str());
  }
  WriteFile(n.dir + "/conf.yaml", kClusterYaml);
  n.port = ClusterPort();
  ASSERT_TRUE(n.Start()) << n.Log();
  EXPECT_NE(n.Log().find("I have keys for unassigned slot 15495. Taking responsibility for it."),
            std::string::npos)
      << n.Log();
  std::string me = n.Str({"CLUSTER", "MYID"});
  EXPECT_TRUE(LineOf(n, me).ends_with(" 7365 15495")) << LineOf(n, me);
  EXPECT_EQ(n.Cmd({"CLUSTER", "COUNTKEYSINSLOT", "15495"}).integer, 2);
  // The claim was saved: it survives a restart.
  n.Kill();
  ASSERT_TRUE(n.Start()) << n.Log();
  EXPECT_TRUE(LineOf(n, me).ends_with(" 7365 15495")) << LineOf(n, me);
}

std::string ReplInfo(Node& n, const std::string& field) {
  return InfoField(n.Str({"INFO", "replication"}), field);
}

// slot("bar") = 5061 on a, slot("foo") = 12182 on b; r replicates a.
TEST(ClusterRouting, SlotStatesAndReplicaReads) {
  Node a, b, r;
  for (Node* n : {&a, &b, &r}) ASSERT_TRUE(n->Start()) << n->Log();
  std::vector<std::string> lo = {"CLUSTER", "ADDSLOTS"}, hi = lo;
  for (int s = 0; s < 8192; s++) lo.push_back(std::to_string(s));
  for (int s = 8192; s < 16384; s++) hi.push_back(std::to_string(s));
  ASSERT_EQ(a.Str(lo), "OK");
  ASSERT_EQ(b.Str(hi), "OK");
  for (Node* n : {&b, &r})
    ASSERT_EQ(a.Str({"CLUSTER", "MEET", "127.0.0.1", std::to_string(n->port)}), "OK");
  std::string ida = a.Str({"CLUSTER", "MYID"}), idb = b.Str({"CLUSTER", "MYID"});
  ASSERT_TRUE(Eventually([&] {
    return LineOf(r, ida).find(" connected") != std::string::npos &&
           LineOf(r, idb).find(" connected") != std::string::npos;
  }, kWaitMs, kClusterPollMs));
  ASSERT_EQ(r.Str({"CLUSTER", "REPLICATE", ida}), "OK");
  ASSERT_TRUE(Eventually([&] {
    for (Node* n : {&a, &b, &r})
      if (InfoField(n->Str({"CLUSTER", "INFO"}), "cluster_state") != "ok") return false;
    return ReplInfo(r, "master_link_status") == "up";
  }, kWaitMs, kClusterPollMs)) << r.Log();
  ASSERT_EQ(a.Str({"SET", "bar", "v"}), "OK");
  std::string A = "127.0.0.1:" + std::to_string(a.port), B = "127.0.0.1:" + std::to_string(b.port);

  RespClient ca, cb, cr;
  ASSERT_TRUE(ca.Connect("127.0.0.1", a.port));
  ASSERT_TRUE(cb.Connect("127.0.0.1", b.port));
  ASSERT_TRUE(cr.Connect("127.0.0.1", r.port));
  struct Step {
    RespClient* c;
    std::vector<std::string> args;
    std::string want;
  };
  auto run = [](const char* phase, std::vector<Step> steps) {
    for (Step& s : steps) EXPECT_EQ(Show(s.c->Cmd(s.args)), s.want) << phase << " " << s.args[0];
  };
  run("stable", {
      {&ca, {"GET", "bar"}, "\"v\""},
      {&ca, {"GET", "foo"}, "ERR<MOVED 12182 " + B + ">"},
      {&cb, {"GET", "bar"}, "ERR<MOVED 5061 " + A + ">"},
      {&ca, {"EVAL", "return dudod.call('GET', KEYS[1])", "1", "foo"}, "ERR<MOVED 12182 " + B + ">"},
  });
  std::string script = Show(ca.Cmd({"EVAL", "return dudod.call('GET', 'foo')", "0"}));
  EXPECT_NE(script.find("Lua script attempted to access a non local key in a cluster node"),
            std::string::npos) << script;

  ASSERT_EQ(a.Str({"CLUSTER", "SETSLOT", "5061", "MIGRATING", idb}), "OK");
  ASSERT_EQ(b.Str({"CLUSTER", "SETSLOT", "5061", "IMPORTING", ida}), "OK");
  run("migrating and importing", {
      {&ca, {"GET", "bar"}, "\"v\""},
      {&ca, {"GET", "{bar}x"}, "ERR<ASK 5061 " + B + ">"},
      {&ca, {"MGET", "bar", "{bar}x"}, "ERR<ASK 5061 " + B + ">"},
      {&cb, {"GET", "{bar}x"}, "ERR<MOVED 5061 " + A + ">"},
      {&cb, {"ASKING"}, "OK"},
      {&cb, {"SET", "{bar}x", "1"}, "OK"},
      {&cb, {"GET", "{bar}x"}, "ERR<MOVED 5061 " + A + ">"},  // ASKING lasts one command
      {&cb, {"ASKING"}, "OK"},
      {&cb, {"MGET", "{bar}x", "{bar}y"},
       "ERR<TRYAGAIN Multiple keys request during rehashing of slot>"},
      {&cb, {"ASKING"}, "OK"},
      {&cb, {"MGET", "{bar}x", "{bar}x"}, "[\"1\", \"1\"]"},
  });
  ASSERT_EQ(a.Str({"CLUSTER", "SETSLOT", "5061", "STABLE"}), "OK");
  ASSERT_EQ(b.Str({"CLUSTER", "SETSLOT", "5061", "STABLE"}), "OK");

  ASSERT_TRUE(Eventually([&] { return ReplInfo(r, "slave_repl_offset") == ReplInfo(a, "master_repl_offset"); }, kWaitMs, kClusterPollMs));
  run("replica", {
      {&cr, {"GET", "bar"}, "ERR<MOVED 5061 " + A + ">"},
      {&cr, {"READONLY"}, "OK"},
      {&cr, {"GET", "bar"}, "\"v\""},
      {&cr, {"SET", "bar", "2"}, "ERR<MOVED 5061 " + A + ">"},
      {&cr, {"GET", "foo"}, "ERR<MOVED 12182 " + B + ">"},
      {&cr, {"READWRITE"}, "OK"},
      {&cr, {"GET", "bar"}, "ERR<MOVED 5061 " + A + ">"},
  });
}

// A client that follows MOVED and remembers acknowledged writes.
struct Writer {
  std::vector<Node*> nodes;
  std::map<std::string, std::string> acked;
  std::atomic<bool> stop{false};
  std::atomic<int> redirects{0}, failures{0};

  Node* byPort(int port) {
    for (Node* n : nodes)
      if (n->port == port) return n;
    return nullptr;
  }

  // SET with redirections; true when acknowledged.
  bool Set(Node* first, const std::string& key, const std::string& value) {
    Node* target = first;
    for (int hop = 0; hop < 5 && target; hop++) {
      Reply r = target->Cmd({"SET", key, value});
      if (r.type == '+') return true;
      if (r.str.rfind("MOVED ", 0) == 0) {
        redirects++;
        target = byPort(std::stoi(r.str.substr(r.str.rfind(':') + 1)));
        continue;
      }
      return false;
    }
    return false;
  }
};

TEST(ClusterFailover, ReplicaOfKilledMasterTakesOver) {
  auto nodes = FormCluster();
  ASSERT_TRUE(AllState(nodes, "ok"));
  std::vector<std::string> ids;
  for (auto& n : nodes) ids.push_back(n->Str({"CLUSTER", "MYID"}));
  // One replica per master.
  for (int i = 0; i < 3; i++) {
    nodes.push_back(std::make_unique<Node>());
    Node& r = *nodes.back();
    ASSERT_TRUE(r.Start()) << r.Log();
    ASSERT_EQ(r.Str({"CLUSTER", "MEET", "127.0.0.1", std::to_string(nodes[0]->port)}), "OK");
  }
  ASSERT_TRUE(Eventually([&] { return AllConnected(nodes); }, kWaitMs, kClusterPollMs)) << nodes[0]->Str({"CLUSTER", "NODES"});
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(nodes[3 + i]->Str({"CLUSTER", "REPLICATE", ids[i]}), "OK");
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(Eventually([&] { return ReplInfo(*nodes[3 + i], "master_link_status") == "up"; }, kWaitMs, kClusterPollMs))
        << nodes[3 + i]->Log();
  }
  ASSERT_TRUE(Eventually([&] { return AllState(nodes, "ok"); }, kWaitMs, kClusterPollMs));
  // Every node sees each master with its replica.
  EXPECT_TRUE(Eventually([&] { return nodes[1]->Cmd({"CLUSTER", "SLOTS"}).elems.size() == 3 &&
                                   nodes[1]->Cmd({"CLUSTER", "SLOTS"}).elems[0].elems.size() == 4; }, kWaitMs, kClusterPollMs));
  std::string replicaId = nodes[3]->Str({"CLUSTER", "MYID"});
  EXPECT_EQ(nodes[3]->Str({"CLUSTER", "REPLICATE", ids[1]}),
            "OK") << "a replica may switch masters";
  ASSERT_EQ(nodes[3]->Str({"CLUSTER", "REPLICATE", ids[0]}), "OK");
  EXPECT_TRUE(Eventually([&] { return ReplInfo(*nodes[3], "master_link_status") == "up"; }, kWaitMs, kClusterPollMs));
  EXPECT_EQ(nodes[3]->Str({"CLUSTER", "REPLICATE", replicaId}), "ERR Can't replicate myself");
  EXPECT_TRUE(Eventually([&] {
    return Show(nodes[0]->Cmd({"CLUSTER", "REPLICAS", ids[0]})).find(replicaId) != std::string::npos;
  }, kWaitMs, kClusterPollMs));
  EXPECT_EQ(nodes[0]->Str({"CLUSTER", "REPLICATE", replicaId}),
            "ERR I can only replicate a master, not a replica.");

  // A writer following MOVED across all masters, before and during the failover.
  Writer w;
  for (auto& n : nodes) w.nodes.push_back(n.get());
  for (int i = 0; i < 300; i++) {
    std::string k = "k" + std::to_string(i);
    if (w.Set(nodes[1].get(), k, "v" + std::to_string(i))) w.acked[k] = "v" + std::to_string(i);
  }
  ASSERT_EQ(w.acked.size(), 300u);
  // Let the replica catch up before the master dies.
  EXPECT_TRUE(Eventually([&] {
    return ReplInfo(*nodes[3], "slave_repl_offset") == ReplInfo(*nodes[0], "master_repl_offset");
  }, kWaitMs, kClusterPollMs));
  // A writer keeps going through the failure and the election.
  std::vector<std::string> during;
  std::atomic<bool> stopDuring{false};
  std::thread duringWriter([&] {
    for (int i = 0; !stopDuring; i++) {
      std::string k = "w" + std::to_string(i);
      if (w.Set(nodes[1].get(), k, "d")) during.push_back(k);
      else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  nodes[0]->Kill();
  EXPECT_TRUE(Eventually([&] {
    return nodes[3]->Log().find("Failover election won: I'm the new master.") != std::string::npos;
  }, 30000, kClusterPollMs)) << nodes[3]->Log();
  for (int i : {1, 2, 3, 4, 5}) {
    EXPECT_TRUE(Eventually([&] {
      Reply slots = nodes[i]->Cmd({"CLUSTER", "SLOTS"});
      for (const Reply& r : slots.elems)
        if (r.elems.size() >= 3 && r.elems[0].integer == 0 &&
            r.elems[2].elems.size() == 3 && r.elems[2].elems[2].str == replicaId)
          return true;
      return false;
    }, kWaitMs, kClusterPollMs)) << i << " " << Show(nodes[i]->Cmd({"CLUSTER", "SLOTS"}));
  }
  EXPECT_TRUE(Eventually([&] {
    return InfoField(nodes[3]->Str({"CLUSTER", "INFO"}), "cluster_state") == "ok";
  }, kWaitMs, kClusterPollMs));
  // Until the writer reached the promoted node's slots.
  int64_t promotedKeys = nodes[3]->Cmd({"DBSIZE"}).integer;
  EXPECT_TRUE(Eventually([&] { return nodes[3]->Cmd({"DBSIZE"}).integer > promotedKeys; }, kWaitMs, kClusterPollMs));
  stopDuring = true;
  duringWriter.join();
  // Writes acknowledged by the masters that stayed up are all there; the
  // writer also reached the promoted node's slots after the election.
  int kept = 0, promoted = 0;
  for (const std::string& k : during) {
    int64_t slot = nodes[1]->Cmd({"CLUSTER", "KEYSLOT", k}).integer;
    if (slot <= 5460) {
      promoted++;
      continue;
    }
    Node* owner = slot <= 10922 ? nodes[1].get() : nodes[2].get();
    EXPECT_EQ(owner->Str({"GET", k}), "d") << k;
    kept++;
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(promoted, 0);
  // Every acknowledged write is readable, following redirections.
  for (const auto& [k, v] : w.acked) {
    Node* target = nodes[1].get();
    Reply r = target->Cmd({"GET", k});
    if (r.str.rfind("MOVED ", 0) == 0) r = w.byPort(std::stoi(r.str.substr(r.str.rfind(':') + 1)))->Cmd({"GET", k});
    EXPECT_EQ(r.str, v) << k;
  }
  // Writing goes on after redirection, also to the promoted node's slots.
  EXPECT_TRUE(w.Set(nodes[1].get(), "bar", "after"));  // slot 5061, was node 0's
  EXPECT_EQ(nodes[3]->Str({"GET", "bar"}), "after");
  std::string info = nodes[3]->Str({"CLUSTER", "INFO"});
  std::string rec = InfoField(info, "cluster_failover_message");
  EXPECT_NE(rec.find("\"Name\":\"" + ids[0] + "\""), std::string::npos) << info;
  EXPECT_EQ(rec.rfind("[{\"BeginTime\":", 0), 0u) << rec;
  EXPECT_NE(rec.find("\"FaultPort\":" + std::to_string(nodes[0]->port)), std::string::npos) << rec;
  // The record spreads to the other nodes.
  EXPECT_TRUE(Eventually([&] {
    return InfoField(nodes[1]->Str({"CLUSTER", "INFO"}), "cluster_failover_message") == rec;
  }, kWaitMs, kClusterPollMs));

  // The old master comes back as a replica of the new one.
  ASSERT_TRUE(nodes[0]->Start()) << nodes[0]->Log();
  EXPECT_TRUE(Eventually([&] {
    return LineOf(*nodes[0], ids[0]).find("slave " + replicaId) != std::string::npos;
  }, 30000, kClusterPollMs)) << LineOf(*nodes[0], ids[0]);
  EXPECT_TRUE(Eventually([&] { return ReplInfo(*nodes[0], "master_link_status") == "up"; }, kWaitMs, kClusterPollMs))
      << nodes[0]->Log();

  // A manual failover under writes swaps the roles back without losing a write.
  std::thread writer([&] {
    for (int i = 0; !w.stop; i++) {
      std::string k = "{bar}" + std::to_string(i);  // the moving slot
      if (w.Set(nodes[1].get(), k, "m")) {
        w.acked[k] = "m";
      } else {
        w.failures++;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });
  // The failover starts under writes to the moving slot.
  // Kept as a time: asked within a moment of the restarted replica's sync,
  // on a loaded machine, the manual failover times out.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(nodes[0]->Str({"CLUSTER", "FAILOVER"}), "OK");
  EXPECT_TRUE(Eventually([&] {
    return LineOf(*nodes[1], ids[0]).find("master") != std::string::npos &&
           LineOf(*nodes[1], replicaId).find("slave " + ids[0]) != std::string::npos;
  }, 30000, kClusterPollMs)) << LineOf(*nodes[1], ids[0]) << "\n" << nodes[0]->Log();
  // And goes on after the swap, on the new master.
  int64_t swappedKeys = nodes[0]->Cmd({"DBSIZE"}).integer;
  EXPECT_TRUE(Eventually([&] { return nodes[0]->Cmd({"DBSIZE"}).integer > swappedKeys; }, kWaitMs, kClusterPollMs));
  w.stop = true;
  writer.join();
  EXPECT_NE(nodes[0]->Log().find("All master replication stream processed, manual failover can start."),
            std::string::npos);
  int checked = 0;
  for (const auto& [k, v] : w.acked) {
    if (k.rfind("{bar}", 0) != 0) continue;
    EXPECT_EQ(nodes[0]->Str({"GET", k}), v) << k;
    checked++;
  }
  EXPECT_GT(checked, 0);
}

TEST(ClusterFailover, ForceAndTakeover) {
  auto nodes = FormCluster();
  ASSERT_TRUE(AllState(nodes, "ok"));
  std::string id0 = nodes[0]->Str({"CLUSTER", "MYID"});
  nodes.push_back(std::make_unique<Node>());
  Node& r = *nodes.back();
  // This replica never fails over on its own.
  ASSERT_TRUE(r.Start(std::string(kClusterYaml) + "  ClusterReplicaNoFailover: \"yes\"\n"))
      << r.Log();
  EXPECT_EQ(r.Str({"CLUSTER", "FAILOVER"}), "ERR You should send CLUSTER FAILOVER to a replica");
  ASSERT_EQ(r.Str({"CLUSTER", "MEET", "127.0.0.1", std::to_string(nodes[0]->port)}), "OK");
  ASSERT_TRUE(Eventually([&] { return AllConnected(nodes); }, kWaitMs, kClusterPollMs));
  ASSERT_EQ(r.Str({"CLUSTER", "REPLICATE", id0}), "OK");
  ASSERT_TRUE(Eventually([&] { return ReplInfo(r, "master_link_status") == "up"; }, kWaitMs, kClusterPollMs)) << r.Log();
  // TAKEOVER: no vote at all.
  EXPECT_EQ(r.Str({"CLUSTER", "FAILOVER", "TakeOver"}), "OK");
  std::string rid = r.Str({"CLUSTER", "MYID"});
  EXPECT_TRUE(Eventually([&] {
    return LineOf(*nodes[1], rid).find("master") != std::string::npos &&
           LineOf(*nodes[1], rid).ends_with(" 0-5460");
  }, kWaitMs, kClusterPollMs)) << LineOf(*nodes[1], rid);
  EXPECT_NE(r.Log().find("Taking over the master (user request)."), std::string::npos);
  // The old master follows as a replica; FORCE takes the slots back while
  // the master is up.
  EXPECT_TRUE(Eventually([&] { return LineOf(*nodes[0], id0).find("slave " + rid) != std::string::npos; }, kWaitMs, kClusterPollMs))
      << LineOf(*nodes[0], id0);
  EXPECT_TRUE(Eventually([&] { return ReplInfo(*nodes[0], "master_link_status") == "up"; }, kWaitMs, kClusterPollMs));
  EXPECT_EQ(nodes[0]->Str({"CLUSTER", "FAILOVER", "force"}), "OK");
  EXPECT_TRUE(Eventually([&] { return LineOf(*nodes[1], id0).ends_with(" 0-5460"); }, 30000, kClusterPollMs))
      << LineOf(*nodes[1], id0);
  EXPECT_NE(nodes[0]->Log().find("Forced failover user request accepted."), std::string::npos);
  EXPECT_TRUE(Eventually([&] {
    std::string l = LineOf(r, rid);
    return l.find("slave") != std::string::npos && l.find(" " + id0 + " ") != std::string::npos;
  }, kWaitMs, kClusterPollMs)) << LineOf(r, rid);
  // The replica must know its master's slots before the master dies: a
  // master's last word as a replica can arrive after its first as master.
  EXPECT_TRUE(Eventually([&] { return LineOf(r, id0).ends_with(" 0-5460"); }, kWaitMs, kClusterPollMs)) << LineOf(r, id0);
  // Its master dead, the replica that may not fail over on its own waits
  // for FORCE.
  nodes[0]->Kill();
  EXPECT_TRUE(Eventually([&] { return LineOf(r, id0).find("fail") != std::string::npos; }, kWaitMs, kClusterPollMs))
      << r.Str({"CLUSTER", "NODES"}) << r.Log();
  // Three node time-outs in which it must not fail over.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(LineOf(r, rid).find("slave") != std::string::npos) << LineOf(r, rid);
  EXPECT_EQ(r.Str({"CLUSTER", "FAILOVER"}),
            "ERR Master is down or failed, please use CLUSTER FAILOVER FORCE");
  EXPECT_EQ(r.Str({"CLUSTER", "FAILOVER", "FORCE"}), "OK");
  EXPECT_TRUE(Eventually([&] { return LineOf(*nodes[1], rid).ends_with(" 0-5460"); }, 30000, kClusterPollMs))
      << LineOf(*nodes[1], rid);
  if (::testing::Test::HasFailure())
    for (size_t i = 0; i < nodes.size(); i++)
      ADD_FAILURE() << "node " << i << ":\n" << nodes[i]->Log();
}

// Adds a replica of `masterId` to the cluster and waits until it
// replicates; answers the replica's id.
std::string AddReplica(std::vector<std::unique_ptr<Node>>& nodes, const std::string& masterId,
                       const std::string& yaml) {
  nodes.push_back(std::make_unique<Node>());
  Node& r = *nodes.back();
  EXPECT_TRUE(r.Start(yaml)) << r.Log();
  EXPECT_EQ(r.Str({"CLUSTER", "MEET", "127.0.0.1", std::to_string(nodes[0]->port)}), "OK");
  EXPECT_TRUE(Eventually([&] { return AllConnected(nodes); }, kWaitMs, kClusterPollMs));
  EXPECT_EQ(r.Str({"CLUSTER", "REPLICATE", masterId}), "OK");
  std::string rid = r.Str({"CLUSTER", "MYID"});
  // Its master knows it as its replica, or it would not heed a failover
  // request from it.
  EXPECT_TRUE(Eventually([&] {
    return ReplInfo(r, "master_link_status") == "up" &&
           LineOf(*nodes[0], rid).find("slave " + masterId) != std::string::npos;
  }, kWaitMs, kClusterPollMs)) << r.Log();
  return rid;
}

// The config epoch of node `id` as `viewer` sees it (0 when unknown).
uint64_t EpochOf(Node& viewer, const std::string& id) {
  std::istringstream in(LineOf(viewer, id));
  std::string f;
  for (int i = 0; i < 7 && in >> f; i++) {
  }
  return !f.empty() && f.find_first_not_of("0123456789") == std::string::npos ? std::stoull(f) : 0;
}

// `viewer` sees `id` as the master of the first third of the slots, and
// `replicaId` as its replica.
bool ServesFirstThird(Node& viewer, const std::string& id, const std::string& replicaId) {
  std::string l = LineOf(viewer, id);
  return l.find("master") != std::string::npos && l.ends_with(" 0-5460") &&
         LineOf(viewer, replicaId).find("slave " + id) != std::string::npos;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = 0; (p = text.find(part, p)) != std::string::npos; p += part.size()) n++;
  return n;
}

// A replica fails over, its old master takes the slots back, and at once
// the replica asks again while a client writes straight to it: the second
// election is a new one, above the old master's epoch, and every write the
// replica acknowledged stays. (A node time-out of 2 s: an election expires
// after 4 s and is retried after 8 s, so the request comes well within the
// first election's time.)
TEST(ClusterFailover, EveryElectionCountsOnlyItsOwnVotes) {
  const std::string yaml =
      "Cluster:\n  ClusterEnabled: \"yes\"\n  ClusterNodeTimeout: 2000\n";
  auto nodes = FormCluster(yaml);
  ASSERT_TRUE(AllState(nodes, "ok"));
  Node& m = *nodes[0];
  std::string mid = m.Str({"CLUSTER", "MYID"});
  std::string rid = AddReplica(nodes, mid, yaml);
  Node& r = *nodes.back();
  ASSERT_EQ(m.Str({"SET", "{bar}first", "v"}), "OK");
  // Until every node knows the new roles.
  auto failover = [&](Node& replica, const std::string& newId, const std::string& oldId) {
    EXPECT_EQ(replica.Str({"CLUSTER", "FAILOVER"}), "OK");
    EXPECT_TRUE(Eventually([&] {
      for (auto& n : nodes)
        if (!ServesFirstThird(*n, newId, oldId)) return false;
      return true;
    }, 30000, kClusterPollMs)) << LineOf(*nodes[1], newId) << "\n" << replica.Log();
  };
  failover(r, rid, mid);
  EXPECT_TRUE(Eventually([&] { return ReplInfo(m, "master_link_status") == "up"; }, kWaitMs,
                         kClusterPollMs)) << m.Log();
  failover(m, mid, rid);
  EXPECT_TRUE(Eventually([&] { return ReplInfo(r, "master_link_status") == "up"; }, kWaitMs,
                         kClusterPollMs)) << r.Log();
  uint64_t epochM = EpochOf(*nodes[1], mid);

  std::vector<std::string> acked;
  std::atomic<int> ackedCount{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; i++) {
      std::string k = "{bar}" + std::to_string(i);
      if (r.Cmd({"SET", k, "v"}).type == '+') {
        acked.push_back(k);
        ackedCount++;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  });
  EXPECT_EQ(r.Str({"CLUSTER", "FAILOVER"}), "OK");
  bool promoted = Eventually([&] {
    return ServesFirstThird(*nodes[1], rid, mid) && EpochOf(*nodes[1], rid) > epochM;
  }, 30000, kClusterPollMs);
  EXPECT_TRUE(promoted) << LineOf(*nodes[1], rid) << " (old master at epoch " << epochM << ")";
  if (promoted) {
    int before = ackedCount;
    EXPECT_TRUE(Eventually([&] { return ackedCount > before; }, kWaitMs, kClusterPollMs));
  }
  // Whatever happened, let the roles settle before reading back.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  writer.join();
  EXPECT_TRUE(Eventually([&] { return ServesFirstThird(*nodes[1], rid, mid); }, kWaitMs,
                         kClusterPollMs)) << LineOf(*nodes[1], rid);
  EXPECT_GT(acked.size(), 0u);
  int lost = 0;
  for (const std::string& k : acked)
    if (r.Str({"GET", k}) != "v") lost++;
  EXPECT_EQ(lost, 0) << "of " << acked.size() << " acknowledged writes";
  // Two elections of its own, each under a new epoch.
  EXPECT_GE(Count(r.Log(), "Starting a failover election for epoch"), 2) << r.Log();
  if (::testing::Test::HasFailure())
    for (size_t i = 0; i < nodes.size(); i++) ADD_FAILURE() << "node " << i << ":\n" << nodes[i]->Log();
}

// On a cluster that has written nothing the master's offset is 0, which is
// an offset like any other: the manual failover goes through.
TEST(ClusterFailover, ManualFailoverAtOffsetZero) {
  // No replication pings either, which would move the offset.
  const std::string yaml = std::string(kClusterYaml) + "Replication:\n  ReplPingSlavePeriod: 3600\n";
  auto nodes = FormCluster(yaml);
  ASSERT_TRUE(AllState(nodes, "ok"));
  std::string mid = nodes[0]->Str({"CLUSTER", "MYID"});
  std::string rid = AddReplica(nodes, mid, yaml);
  Node& r = *nodes.back();
  ASSERT_EQ(ReplInfo(*nodes[0], "master_repl_offset"), "0");
  EXPECT_EQ(r.Str({"CLUSTER", "FAILOVER"}), "OK");
  EXPECT_TRUE(Eventually([&] { return ServesFirstThird(*nodes[1], rid, mid); }, 30000,
                         kClusterPollMs)) << LineOf(*nodes[1], rid) << "\n" << r.Log();
  EXPECT_NE(r.Log().find("All master replication stream processed, manual failover can start."),
            std::string::npos) << r.Log();
}

}  // namespace
}  // namespace velk::test
