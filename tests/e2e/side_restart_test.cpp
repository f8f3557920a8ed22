// The exporter and the proxy start again when their serving stops, and a
// start that cannot listen is tried again later while the server serves on.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/http.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test::side_restart {
namespace {

// A socket of this process listening on `port` of 127.0.0.1, or -1.
int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0) return fd;
  close(fd);
  return -1;
}

bool Pong(int port) {
  RespClient c;
  return c.Connect("127.0.0.1", port) && c.Cmd({"PING"}).str == "PONG";
}

// The exporter's and the proxy's listeners fail; another process takes
// their ports before they start again: the server answers all along, both
// say in the log and in INFO that they wait to try again, and both serve
// again once the ports are free.
TEST(SideRestart, PortTakenWhileRestartingIsTriedAgainUntilFree) {
  const int port = FreePort(), http = FreePort(), proxy = FreePort();
  ServerProcess s;
  ASSERT_TRUE(s.Start("", {{"NETWORK_PORT", std::to_string(port)},
                           {"PROMETHEUS_ENABLED", "true"},
                           {"PROMETHEUS_PORT", std::to_string(http)},
                           {"PROXY_ENABLED", "yes"},
                           {"PROXY_PORT", std::to_string(proxy)},
                           {"PROXY2_PORT", std::to_string(port)},
                           {"PROXY_CRIPT_ENABLED", "no"}}))
      << s.Stdout();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", port));
  auto services = [&](const std::string& field) { return InfoField(c.Cmd({"INFO", "services"}).str, field); };
  auto count = [&](const std::string& field) { return std::atoi(services(field).c_str()); };
  auto exporterServes = [&] { return Has(HttpGet(http, "/health"), "\r\n\r\nok"); };
  ASSERT_TRUE(Has(WaitHttp(http, "/health"), "\r\n\r\nok"));
  ASSERT_TRUE(Eventually([&] { return Pong(proxy); }));
  EXPECT_EQ(services("exporter_status"), "serving");
  EXPECT_EQ(services("proxy_status"), "serving");

  std::vector<int> taken;
  for (int side : {http, proxy}) {
    SCOPED_TRACE(side);
    int dup = DupListenerOf(s.pid, side);
    if (dup < 0) GTEST_SKIP() << "cannot take the server's listener: " << std::strerror(errno);
    ASSERT_EQ(shutdown(dup, SHUT_RDWR), 0);
    close(dup);
    // Taken in the pause before the service starts again.
    int fd = -1;
    ASSERT_TRUE(Eventually([&] { return (fd = Listen(side)) >= 0; }, 900, 5)) << s.Stdout();
    taken.push_back(fd);
  }
  ASSERT_TRUE(Eventually([&] {
    return Pong(port) && count("exporter_failed_starts") > 0 && count("proxy_failed_starts") > 0;
  })) << s.Stdout();
  EXPECT_EQ(services("exporter_status"), "waiting");
  EXPECT_TRUE(Has(services("proxy_last_error"), "in use")) << services("proxy_last_error");
  EXPECT_TRUE(Has(s.Stdout(), "metrics exporter: cannot start:")) << s.Stdout();
  EXPECT_TRUE(Has(s.Stdout(), "proxy: cannot start:")) << s.Stdout();
  EXPECT_TRUE(Pong(port));

  for (int fd : taken) close(fd);
  EXPECT_TRUE(Eventually(exporterServes)) << s.Stdout();
  EXPECT_TRUE(Eventually([&] { return Pong(proxy); })) << s.Stdout();
  EXPECT_EQ(services("exporter_status"), "serving");
  EXPECT_EQ(services("proxy_status"), "serving");
  EXPECT_EQ(services("proxy_failed_starts"), "0");
  EXPECT_GE(count("exporter_restarts"), 2);
  EXPECT_TRUE(Pong(port));
}

}  // namespace
}  // namespace velk::test::side_restart
