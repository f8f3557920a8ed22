// A master with two replicas watched by three sentinels: kill -9 of the
// master, agreement, promotion, reconfiguration and the old master's return.
#include <signal.h>

#include <array>
#include <functional>

#include "e2e/sentinel/sentinel_fixture.h"

namespace velk::test {
namespace {

struct SentinelFailover : ::testing::Test {
  ServerProcess master;
  std::array<ServerProcess, 2> replicas;
  std::array<ServerProcess, 3> sentinels;
  std::array<int, 3> sentinelPorts{};

  void SetUp() override {
    ASSERT_TRUE(master.Start()) << master.Stderr();
    for (auto& r : replicas)
      ASSERT_TRUE(r.Start("", {{"REPLICA_OF", "127.0.0.1 " + std::to_string(master.port)}})) << r.Stderr();
    for (auto& r : replicas) ASSERT_TRUE(LinkUp(r.port, master.port)) << r.Stdout();
    RespClient m;
    ASSERT_TRUE(m.Connect("127.0.0.1", master.port));
    EXPECT_EQ(Show(m.Cmd({"SET", "before", "kill"})), "OK");
    EXPECT_EQ(Show(m.Cmd({"RPUSH", "list", "a", "b"})), "2");
    EXPECT_EQ(Show(m.Cmd({"WAIT", "2", "5000"})), "2");
    for (size_t i = 0; i < sentinels.size(); i++) {
      sentinelPorts[i] = FreePort();
      ASSERT_TRUE(StartSentinel(sentinels[i], sentinelPorts[i], SentinelYaml(sentinelPorts[i], Items(master.port))))
          << sentinels[i].Stderr();
    }
  }

  static std::vector<std::string> Items(int masterPort) {
    return {"sentinel monitor m 127.0.0.1 " + std::to_string(masterPort) + " 2",
            "sentinel down-after-milliseconds m 1000", "sentinel failover-timeout m 5000"};
  }

  // True once the replica on `port` reports an established link to `masterPort`.
  static bool LinkUp(int port, int masterPort, int ms = 30000) {
    return Eventually(
        [&] {
          RespClient c;
          if (!c.Connect("127.0.0.1", port)) return false;
          std::string info = c.Cmd({"INFO", "replication"}).str;
          return info.find("role:slave\r\n") != std::string::npos &&
                 info.find("master_port:" + std::to_string(masterPort) + "\r\n") != std::string::npos &&
                 info.find("master_link_status:up\r\n") != std::string::npos;
        },
        ms);
  }

  static bool Eventually(const std::function<bool()>& f, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return f();
  }

  // Each sentinel knows the two others and both replicas.
  bool AllDiscovered() {
    return Eventually(
        [&] {
          for (int p : sentinelPorts) {
            RespClient c;
            if (!c.Connect("127.0.0.1", p)) return false;
            if (c.Cmd({"SENTINEL", "SENTINELS", "m"}).elems.size() != 2) return false;
            if (c.Cmd({"SENTINEL", "REPLICAS", "m"}).elems.size() != 2) return false;
          }
          return true;
        },
        30000);
  }

  static int MasterPortOf(int sentinelPort) {
    RespClient c;
    if (!c.Connect("127.0.0.1", sentinelPort)) return -1;
    Reply r = c.Cmd({"SENTINEL", "GET-MASTER-ADDR-BY-NAME", "m"});
    if (r.elems.size() != 2) return -1;
    return std::atoi(r.elems[1].str.c_str());
  }

  std::string Logs() {
    std::string all;
    for (size_t i = 0; i < sentinels.size(); i++) all += "--- sentinel " + std::to_string(i) + "\n" + sentinels[i].Stdout();
    return all;
  }
};

TEST_F(SentinelFailover, KillOfTheMasterPromotesAReplica) {
  ASSERT_TRUE(AllDiscovered()) << Logs();
  const int oldPort = master.port;
  ASSERT_TRUE(master.Signal(SIGKILL));
  ASSERT_TRUE(master.Wait());
  master.pid = -1;

  for (auto& s : sentinels) {
    EXPECT_TRUE(s.WaitForOutput("+sdown master m 127.0.0.1 " + std::to_string(oldPort), 30000)) << Logs();
    EXPECT_TRUE(s.WaitForOutput("+switch-master m 127.0.0.1 " + std::to_string(oldPort) + " 127.0.0.1 ", 60000))
        << Logs();
  }
  int odown = 0, elected = 0;
  for (auto& s : sentinels) {
    odown += s.Stdout().find("+odown master m 127.0.0.1 " + std::to_string(oldPort)) != std::string::npos;
    elected += s.Stdout().find("+elected-leader master m 127.0.0.1 " + std::to_string(oldPort)) != std::string::npos;
  }
  EXPECT_GE(odown, 1) << Logs();
  EXPECT_GE(elected, 1) << Logs();

  // All three agree on the promoted replica.
  int newPort = MasterPortOf(sentinelPorts[0]);
  ASSERT_TRUE(newPort == replicas[0].port || newPort == replicas[1].port) << newPort << "\n" << Logs();
  for (int p : sentinelPorts)
    EXPECT_TRUE(Eventually([&] { return MasterPortOf(p) == newPort; }, 20000)) << Logs();
  ServerProcess& promoted = newPort == replicas[0].port ? replicas[0] : replicas[1];
  ServerProcess& other = newPort == replicas[0].port ? replicas[1] : replicas[0];

  RespClient nm;
  ASSERT_TRUE(nm.Connect("127.0.0.1", promoted.port));
  EXPECT_NE(nm.Cmd({"INFO", "replication"}).str.find("role:master\r\n"), std::string::npos);
  EXPECT_EQ(Show(nm.Cmd({"GET", "before"})), "\"kill\"");
  EXPECT_EQ(Show(nm.Cmd({"LRANGE", "list", "0", "-1"})), "[\"a\", \"b\"]");
  // The other replica follows the new master and receives its writes.
  EXPECT_TRUE(LinkUp(other.port, newPort)) << other.Stdout() << Logs();
  EXPECT_EQ(Show(nm.Cmd({"SET", "after", "failover"})), "OK");
  RespClient oc;
  ASSERT_TRUE(oc.Connect("127.0.0.1", other.port));
  EXPECT_TRUE(Eventually([&] { return Show(oc.Cmd({"GET", "after"})) == "\"failover\""; }, 10000));
  EXPECT_EQ(Show(oc.Cmd({"GET", "before"})), "\"kill\"");

  // The old master, back on its port, is turned into a replica.
  ServerProcess back;
  ASSERT_TRUE(back.Start("", {{"NETWORK_PORT", std::to_string(oldPort)}})) << back.Stderr();
  EXPECT_TRUE(LinkUp(oldPort, newPort, 60000)) << back.Stdout() << Logs();
  EXPECT_TRUE(Eventually(
      [&] {
        RespClient b;
        return b.Connect("127.0.0.1", oldPort) && Show(b.Cmd({"GET", "after"})) == "\"failover\"";
      },
      10000));
  bool seen = false;
  for (auto& s : sentinels)
    seen |= s.Stdout().find("+role-change slave 127.0.0.1:" + std::to_string(oldPort) + " 127.0.0.1 " +
                            std::to_string(oldPort) + " @ m 127.0.0.1 " + std::to_string(newPort) +
                            " new reported role is slave") != std::string::npos;
  EXPECT_TRUE(seen) << Logs();

  // One failover only: the promoted replica is never taken for down.
  for (auto& s : sentinels) {
    std::string out = s.Stdout();
    size_t first = out.find("+switch-master");
    EXPECT_EQ(out.find("+switch-master", first + 1), std::string::npos) << Logs();
  }

  // A sentinel killed and restarted reads back what it learned.
  RespClient s0;
  ASSERT_TRUE(s0.Connect("127.0.0.1", sentinelPorts[0]));
  std::string id = s0.Cmd({"SENTINEL", "MYID"}).str;
  s0.Close();
  ASSERT_TRUE(sentinels[0].Signal(SIGKILL));
  ASSERT_TRUE(sentinels[0].Wait());
  sentinels[0].pid = -1;
  std::string text = ReadFile(sentinels[0].dir + "/sentinel.yaml");
  EXPECT_NE(text.find("sentinel monitor m 127.0.0.1 " + std::to_string(newPort) + " 2"), std::string::npos) << text;
  EXPECT_NE(text.find("sentinel current-epoch "), std::string::npos) << text;
  ASSERT_TRUE(StartSentinel(sentinels[0], sentinelPorts[0], "")) << sentinels[0].Stderr();
  ASSERT_TRUE(s0.Connect("127.0.0.1", sentinelPorts[0]));
  EXPECT_EQ(s0.Cmd({"SENTINEL", "MYID"}).str, id);
  EXPECT_EQ(MasterPortOf(sentinelPorts[0]), newPort);
  EXPECT_EQ(s0.Cmd({"SENTINEL", "SENTINELS", "m"}).elems.size(), 2u);
  EXPECT_EQ(s0.Cmd({"SENTINEL", "REPLICAS", "m"}).elems.size(), 2u);
  Reply info = s0.Cmd({"SENTINEL", "MASTER", "m"});
  std::string shown = Show(info);
  EXPECT_EQ(shown.find("\"config-epoch\", \"0\""), std::string::npos) << shown;
}

}  // namespace
}  // namespace velk::test
