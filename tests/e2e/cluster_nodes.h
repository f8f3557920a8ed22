#pragma once
// Cluster nodes as real server processes, for the end-to-end tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"
#include "support/tls_certs.h"

namespace velk::test {
namespace {

inline const char* kClusterYaml =
    "Cluster:\n"
    "  ClusterEnabled: \"yes\"\n"
    "  ClusterNodeTimeout: 500\n";

// The waits on nodes ask a little less often than others: six servers
// answer every poll.
constexpr int kClusterPollMs = 50;

// A free client port whose bus port (10000 above) is free too.
int ClusterPort() { return FreePortPair(10000); }

// The environment of a node whose clients and bus speak TLS on `tlsPort`
// (the bus above it) with the test certificates `certs`.
inline std::vector<std::pair<std::string, std::string>> TlsNodeEnv(const CertFiles& certs, int tlsPort) {
  return {{"SSL_ENABLE", "true"},
          {"SSL_PORT", std::to_string(tlsPort)},
          {"SSL_TLS_CERT_FILE", certs.serverCert},
          {"SSL_TLS_KEY_FILE", certs.serverKey},
          {"SSL_TLS_CA_CERT_FILE", certs.caCert},
          {"SSL_CLIENT_CERT_FILE", certs.clientCert},
          {"SSL_TLS_CLIENT_KEY_FILE", certs.clientKey},
          {"SSL_TLS_CLUSTER", "true"}};
}

// One cluster node: a server process with its own directory and ports,
// which survive a restart.
struct Node {
  ServerProcess proc;
  std::string dir;
  int port = 0;
  std::vector<std::pair<std::string, std::string>> env;

  bool Start(const std::string& yaml = kClusterYaml) { return Spawn(yaml) && Listening(); }
  // Start without waiting for the port: several nodes start side by side.
  bool Spawn(const std::string& yaml = kClusterYaml) {
    if (dir.empty()) {
      dir = MakeTempDir();
      WriteFile(dir + "/conf.yaml", yaml);
      port = ClusterPort();
    }
    proc.dir = dir;
    proc.port = port;
    std::vector<std::pair<std::string, std::string>> e = {
        {"NETWORK_PORT", std::to_string(port)}, {"NETWORK_BIND", "127.0.0.1"}};
    e.insert(e.end(), env.begin(), env.end());
    return proc.Spawn({"-conf", dir + "/conf.yaml"}, e);
  }
  bool Listening() {
    return Eventually([&] { return PortOpen(port) && ListensOn(proc.pid, port); }, kWaitMs, kClusterPollMs);
  }
  void Kill() {
    proc.Signal(SIGKILL);
    proc.Wait();
  }
  Reply Cmd(const std::vector<std::string>& args) {
    RespClient c;
    if (!c.Connect("127.0.0.1", port)) return Reply{};
    return c.Cmd(args);
  }
  std::string Str(const std::vector<std::string>& args) { return Cmd(args).str; }
  std::string Log() { return proc.Stdout(); }
};

// The CLUSTER NODES line of the node named `id`, as `viewer` sees it.
[[maybe_unused]] std::string LineOf(Node& viewer, const std::string& id) {
  std::string nodes = "\n" + viewer.Str({"CLUSTER", "NODES"});
  size_t p = nodes.find("\n" + id + " ");  // at a line's start, not as a master
  if (p == std::string::npos) return "";
  p++;
  return nodes.substr(p, nodes.find('\n', p) - p);
}

// The owner of `slot` in the CLUSTER SLOTS of `viewer`, or "".
inline std::string SlotOwner(Node& viewer, int slot) {
  for (const Reply& r : viewer.Cmd({"CLUSTER", "SLOTS"}).elems)
    if (r.elems.size() >= 3 && r.elems[0].integer <= slot && slot <= r.elems[1].integer &&
        r.elems[2].elems.size() == 3)
      return r.elems[2].elems[2].str;
  return "";
}

[[maybe_unused]] bool AllConnected(std::vector<std::unique_ptr<Node>>& nodes) {
  for (auto& n : nodes) {
    std::string s = n->Str({"CLUSTER", "NODES"});
    size_t lines = 0, connected = 0;
    for (size_t p = 0; (p = s.find('\n', p)) != std::string::npos; p++) lines++;
    for (size_t p = 0; (p = s.find(" connected", p)) != std::string::npos; p++) connected++;
    if (lines != nodes.size() || connected != nodes.size() || s.find("handshake") != std::string::npos)
      return false;
  }
  return true;
}

[[maybe_unused]] bool AllState(std::vector<std::unique_ptr<Node>>& nodes, const std::string& state) {
  for (auto& n : nodes)
    if (InfoField(n->Str({"CLUSTER", "INFO"}), "cluster_state") != state) return false;
  return true;
}

// Three masters sharing the slots.
[[maybe_unused]] std::vector<std::unique_ptr<Node>> FormCluster(const std::string& yaml = kClusterYaml) {
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 3; i++) {
    nodes.push_back(std::make_unique<Node>());
    EXPECT_TRUE(nodes.back()->Start(yaml)) << nodes.back()->proc.Stdout();
  }
  for (int i = 1; i < 3; i++)
    EXPECT_EQ(nodes[0]->Str({"CLUSTER", "MEET", "127.0.0.1", std::to_string(nodes[i]->port)}), "OK");
  const int ranges[3][2] = {{0, 5460}, {5461, 10922}, {10923, 16383}};
  for (int i = 0; i < 3; i++) {
    std::vector<std::string> args = {"CLUSTER", "ADDSLOTS"};
    for (int s = ranges[i][0]; s <= ranges[i][1]; s++) args.push_back(std::to_string(s));
    EXPECT_EQ(nodes[i]->Str(args), "OK");
  }
  bool formed = Eventually([&] { return AllConnected(nodes); }, kWaitMs, kClusterPollMs) &&
                Eventually([&] { return AllState(nodes, "ok"); }, kWaitMs, kClusterPollMs);
  EXPECT_TRUE(formed);
  if (!formed)
    for (auto& n : nodes) ADD_FAILURE() << "node on " << n->port << ":\n" << n->Str({"CLUSTER", "NODES"}) << n->Log();
  return nodes;
}

}  // namespace
}  // namespace velk::test
