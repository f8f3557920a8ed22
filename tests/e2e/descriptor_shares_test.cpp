// Each listener of the process holds at most its share of the descriptors
// the process may open: flooded with more connections than the process has
// descriptors, it leaves the server's clients served and the process never
// runs out.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/bus_peer.h"
#include "support/http.h"
#include "support/resp.h"
#include "support/server.h"
#include "support/tls_certs.h"

namespace velk::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Keeps `count` connections open to a port, opening a new one (and running
// `greet` on it) in place of every one the peer closes.
struct HeldFlood {
  int port = 0;
  std::function<void(int fd)> greet;
  std::vector<int> fds;
  std::vector<std::string> unread;
  Repeater loop;

  void Start(int target, int count, std::function<void(int fd)> onOpen) {
    port = target;
    greet = std::move(onOpen);
    fds.assign(static_cast<size_t>(count), -1);
    unread.assign(static_cast<size_t>(count), "");
    loop.Start(100, [this] { Round(); });
  }
  void Round() {
    for (size_t i = 0; i < fds.size(); i++) {
      int frames = 0;
      if (fds[i] >= 0 && !DrainFrames(fds[i], &unread[i], &frames)) close(fds[i]), fds[i] = -1;
      if (fds[i] >= 0) continue;
      unread[i].clear();
      if ((fds[i] = Dial(port)) >= 0 && greet) greet(fds[i]);
    }
  }
  void Stop() {
    loop.Stop();
    for (int& fd : fds)
      if (fd >= 0) close(fd), fd = -1;
  }
  ~HeldFlood() { Stop(); }
};

struct ShareCase {
  const char* listener;  // exporter, proxy, proxy_handshakes or bus
  unsigned long nofile;  // the server's descriptor limit
  int links;             // connections the flood holds
};

class DescriptorShares : public ::testing::TestWithParam<ShareCase> {};

// The environment that opens the listener on `port` in front of a server on
// `serverPort`.
Env listenerEnv(const std::string& listener, int port, int serverPort, const std::string& certDir) {
  if (listener == "exporter") return {{"PROMETHEUS_ENABLED", "true"}, {"PROMETHEUS_PORT", std::to_string(port)}};
  Env proxy = {{"PROXY_ENABLED", "yes"}, {"PROXY_PORT", std::to_string(port)},
               {"PROXY2_PORT", std::to_string(serverPort)}, {"PROXY_CRIPT_ENABLED", "no"}};
  if (listener == "proxy_handshakes") {
    proxy.back().second = "yes";
    proxy.push_back({"PROXY_GM_FLAG", "0"});
    proxy.push_back({"PROXY_CERT_PATH", certDir});
  }
  return listener == "bus" ? Env{} : proxy;
}

// A directory with server.pem and server.key for the proxy.
std::string proxyCerts() {
  std::string dir = MakeTempDir();
  CertFiles made = MakeTestCerts(dir, "px");
  std::filesystem::copy_file(made.serverCert, dir + "/server.pem");
  std::filesystem::copy_file(made.serverKey, dir + "/server.key");
  return dir;
}

TEST_P(DescriptorShares, FloodedListenerLeavesClientsServed) {
  const ShareCase& c = GetParam();
  const std::string listener = c.listener;
  bool bus = listener == "bus";
  int serverPort = FreePortPair(10000);
  int port = bus ? serverPort + 10000 : FreePort();
  std::string certs = listener == "proxy_handshakes" ? proxyCerts() : "";
  Env env = listenerEnv(listener, port, serverPort, certs);
  env.push_back({"NETWORK_PORT", std::to_string(serverPort)});
  ServerProcess s;
  s.nofile = c.nofile;
  ASSERT_TRUE(s.Start(bus ? "Cluster:\n  ClusterEnabled: \"yes\"\n" : "", env)) << s.Stderr();
  ASSERT_TRUE(Eventually([&] { return PortOpen(port); })) << s.Stdout().substr(0, 2000);

  // On the bus, each link introduces a stranger at an address of its own.
  std::mt19937_64 rng(3);
  int strangerPort = 20000;
  HeldFlood flood;
  flood.Start(port, c.links, [&](int fd) {
    if (bus) SendAll(fd, BusFrame(BusMsg(engine::CLUSTERMSG_TYPE_MEET, RandomNodeName(rng), strangerPort++)));
  });
  // The flood runs its rounds a while: no count shows it at its worst.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  RespClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", serverPort));
  EXPECT_EQ(client.Cmd({"PING"}).str, "PONG") << "a client is served beside the flood";
  std::this_thread::sleep_for(std::chrono::seconds(1));  // still served while the flood goes on
  flood.Stop();
  EXPECT_EQ(client.Cmd({"ECHO", "still served"}).str, "still served");
  std::string log = s.Stdout();
  size_t out = log.find("too many open files");
  EXPECT_EQ(out, std::string::npos) << log.substr(out > 300 ? out - 300 : 0, 600);
  if (!certs.empty()) std::filesystem::remove_all(certs);
}

INSTANTIATE_TEST_SUITE_P(Listeners, DescriptorShares,
                         ::testing::Values(ShareCase{"exporter", 256, 400}, ShareCase{"exporter", 1024, 1100},
                                           ShareCase{"proxy", 256, 300}, ShareCase{"proxy_handshakes", 256, 300},
                                           ShareCase{"bus", 256, 300}),
                         [](const ::testing::TestParamInfo<ShareCase>& i) {
                           return std::string(i.param.listener) + "_" + std::to_string(i.param.nofile);
                         });

}  // namespace
}  // namespace velk::test
