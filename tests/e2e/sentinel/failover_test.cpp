// A master with two replicas watched by three sentinels: kill -9 of the
// master, agreement, promotion, reconfiguration and the old master's return.
#include <signal.h>

#include <array>
#include <functional>

#include "e2e/sentinel/sentinel_fixture.h"
#include "support/tls_certs.h"

namespace velk::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// A data server; `addrPort` is the port the others reach it on (its TLS
// port when links run over TLS).
struct Node {
  ServerProcess proc;
  int addrPort = 0;
};

// Runs plain (false) or with TLS on every server and sentinel and on all
// their links (true).
struct SentinelFailover : ::testing::TestWithParam<bool> {
  Node master;
  std::array<Node, 2> replicas;
  std::array<ServerProcess, 3> sentinels;
  std::array<int, 3> sentinelPorts{};
  std::array<Env, 3> sentinelEnv;
  CertFiles certs;
  std::string certDir;

  bool Tls() const { return GetParam(); }

  // The TLS settings with `tlsPort` as the TLS listener; nothing when plain.
  Env TlsEnv(int tlsPort) const {
    if (!Tls()) return {};
    return {{"SSL_ENABLE", "true"},
            {"SSL_PORT", std::to_string(tlsPort)},
            {"SSL_TLS_CERT_FILE", certs.serverCert},
            {"SSL_TLS_KEY_FILE", certs.serverKey},
            {"SSL_TLS_CA_CERT_FILE", certs.caCert},
            {"SSL_CLIENT_CERT_FILE", certs.clientCert},
            {"SSL_TLS_CLIENT_KEY_FILE", certs.clientKey},
            {"SSL_TLS_REPLICATION", "true"}};
  }

  // Starts a data server, a replica of the node reached on `masterAddrPort`
  // when not 0, on `port` when not 0.
  bool StartNode(Node& n, int masterAddrPort, int port = 0) {
    int tlsPort = n.addrPort && Tls() ? n.addrPort : FreePort();
    Env env = TlsEnv(tlsPort);
    if (masterAddrPort) env.push_back({"REPLICA_OF", "127.0.0.1 " + std::to_string(masterAddrPort)});
    if (port) env.push_back({"NETWORK_PORT", std::to_string(port)});
    if (!n.proc.Start("", env)) return false;
    n.addrPort = Tls() ? tlsPort : n.proc.port;
    return true;
  }

  void SetUp() override {
    if (Tls()) {
      certDir = MakeTempDir();
      certs = MakeTestCerts(certDir);
    }
    ASSERT_TRUE(StartNode(master, 0)) << master.proc.Stderr();
    for (auto& r : replicas) ASSERT_TRUE(StartNode(r, master.addrPort)) << r.proc.Stderr();
    for (auto& r : replicas) ASSERT_TRUE(LinkUp(r.proc.port, master.addrPort)) << r.proc.Stdout();
    RespClient m;
    ASSERT_TRUE(m.Connect("127.0.0.1", master.proc.port));
    EXPECT_EQ(Show(m.Cmd({"SET", "before", "kill"})), "OK");
    EXPECT_EQ(Show(m.Cmd({"RPUSH", "list", "a", "b"})), "2");
    EXPECT_EQ(Show(m.Cmd({"WAIT", "2", "5000"})), "2");
    for (size_t i = 0; i < sentinels.size(); i++) {
      sentinelPorts[i] = FreePort();
      sentinelEnv[i] = TlsEnv(FreePort());
      ASSERT_TRUE(StartSentinel(sentinels[i], sentinelPorts[i],
                                SentinelYaml(sentinelPorts[i], Items(master.addrPort)), sentinelEnv[i]))
          << sentinels[i].Stderr();
    }
  }

  void TearDown() override {
    if (!certDir.empty()) (void)!system(("rm -rf '" + certDir + "'").c_str());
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

  // What each sentinel sees of the others and of the replicas, and whether
  // it still runs: short, so it heads a failure's output.
  std::string Seen() {
    std::string out;
    for (size_t i = 0; i < sentinels.size(); i++) {
      out += "sentinel " + std::to_string(i) + " on " + std::to_string(sentinelPorts[i]) + ": ";
      out += kill(sentinels[i].pid, 0) == 0 && ListensOn(sentinels[i].pid, sentinelPorts[i]) ? "listening" : "gone";
      RespClient c;
      if (c.Connect("127.0.0.1", sentinelPorts[i])) {
        for (const char* what : {"SENTINELS", "REPLICAS"}) {
          out += std::string(", ") + what + ":";
          for (const auto& e : c.Cmd({"SENTINEL", what, "m"}).elems) out += " " + Field(e, "port");
        }
      }
      out += "\n";
    }
    return out;
  }

  // The value after `name` in a flat field list.
  static std::string Field(const Reply& r, const std::string& name) {
    for (size_t i = 0; i + 1 < r.elems.size(); i += 2)
      if (r.elems[i].str == name) return r.elems[i + 1].str;
    return "?";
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

TEST_P(SentinelFailover, KillOfTheMasterPromotesAReplica) {
  ASSERT_TRUE(AllDiscovered()) << Seen() << Logs();
  // Peers announce the port their links reach them on.
  RespClient first;
  ASSERT_TRUE(first.Connect("127.0.0.1", sentinelPorts[0]));
  std::string peers = Show(first.Cmd({"SENTINEL", "SENTINELS", "m"}));
  first.Close();
  for (size_t i = 1; i < sentinels.size(); i++) {
    std::string want = Tls() ? sentinelEnv[i][1].second : std::to_string(sentinelPorts[i]);
    EXPECT_NE(peers.find("\"port\", \"" + want + "\""), std::string::npos) << peers;
  }
  const int oldPort = master.addrPort;
  const std::string oldAt = "m 127.0.0.1 " + std::to_string(oldPort);
  ASSERT_TRUE(master.proc.Signal(SIGKILL));
  ASSERT_TRUE(master.proc.Wait());
  master.proc.pid = -1;

  for (auto& s : sentinels) {
    EXPECT_TRUE(s.WaitForOutput("+sdown master " + oldAt, 30000)) << Logs();
    EXPECT_TRUE(s.WaitForOutput("+switch-master " + oldAt + " 127.0.0.1 ", 60000)) << Logs();
  }
  int odown = 0, elected = 0;
  for (auto& s : sentinels) {
    odown += s.Stdout().find("+odown master " + oldAt) != std::string::npos;
    elected += s.Stdout().find("+elected-leader master " + oldAt) != std::string::npos;
  }
  EXPECT_GE(odown, 1) << Logs();
  EXPECT_GE(elected, 1) << Logs();

  // All three agree on the promoted replica.
  int newPort = MasterPortOf(sentinelPorts[0]);
  ASSERT_TRUE(newPort == replicas[0].addrPort || newPort == replicas[1].addrPort) << newPort << "\n" << Logs();
  for (int p : sentinelPorts)
    EXPECT_TRUE(Eventually([&] { return MasterPortOf(p) == newPort; }, 20000)) << Logs();
  Node& promoted = newPort == replicas[0].addrPort ? replicas[0] : replicas[1];
  Node& other = newPort == replicas[0].addrPort ? replicas[1] : replicas[0];

  RespClient nm;
  ASSERT_TRUE(nm.Connect("127.0.0.1", promoted.proc.port));
  EXPECT_NE(nm.Cmd({"INFO", "replication"}).str.find("role:master\r\n"), std::string::npos);
  EXPECT_EQ(Show(nm.Cmd({"GET", "before"})), "\"kill\"");
  EXPECT_EQ(Show(nm.Cmd({"LRANGE", "list", "0", "-1"})), "[\"a\", \"b\"]");
  // The other replica follows the new master and receives its writes.
  EXPECT_TRUE(LinkUp(other.proc.port, newPort)) << other.proc.Stdout() << Logs();
  EXPECT_EQ(Show(nm.Cmd({"SET", "after", "failover"})), "OK");
  RespClient oc;
  ASSERT_TRUE(oc.Connect("127.0.0.1", other.proc.port));
  EXPECT_TRUE(Eventually([&] { return Show(oc.Cmd({"GET", "after"})) == "\"failover\""; }, 10000));
  EXPECT_EQ(Show(oc.Cmd({"GET", "before"})), "\"kill\"");

  // The old master, back on its ports, is turned into a replica.
  Node back;
  back.addrPort = oldPort;
  ASSERT_TRUE(StartNode(back, 0, master.proc.port)) << back.proc.Stderr();
  EXPECT_TRUE(LinkUp(back.proc.port, newPort, 60000)) << back.proc.Stdout() << Logs();
  EXPECT_TRUE(Eventually(
      [&] {
        RespClient b;
        return b.Connect("127.0.0.1", back.proc.port) && Show(b.Cmd({"GET", "after"})) == "\"failover\"";
      },
      10000));
  // The sentinels see the new role on their next INFO.
  const std::string roleLine = "+role-change slave 127.0.0.1:" + std::to_string(oldPort) + " 127.0.0.1 " +
                               std::to_string(oldPort) + " @ m 127.0.0.1 " + std::to_string(newPort) +
                               " new reported role is slave";
  EXPECT_TRUE(Eventually(
      [&] {
        for (auto& s : sentinels)
          if (s.Stdout().find(roleLine) != std::string::npos) return true;
        return false;
      },
      20000))
      << Logs();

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
  ASSERT_TRUE(StartSentinel(sentinels[0], sentinelPorts[0], "", sentinelEnv[0])) << sentinels[0].Stderr();
  ASSERT_TRUE(s0.Connect("127.0.0.1", sentinelPorts[0]));
  EXPECT_EQ(s0.Cmd({"SENTINEL", "MYID"}).str, id);
  EXPECT_EQ(MasterPortOf(sentinelPorts[0]), newPort);
  EXPECT_EQ(s0.Cmd({"SENTINEL", "SENTINELS", "m"}).elems.size(), 2u) << Seen() << text << Logs();
  EXPECT_EQ(s0.Cmd({"SENTINEL", "REPLICAS", "m"}).elems.size(), 2u) << Seen() << text;
  std::string shown = Show(s0.Cmd({"SENTINEL", "MASTER", "m"}));
  EXPECT_EQ(shown.find("\"config-epoch\", \"0\""), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(Links, SentinelFailover, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace velk::test
