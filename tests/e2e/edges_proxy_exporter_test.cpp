// The proxy and the exporter against hostile or greedy clients: what they
// cannot serve is closed at once, and the server keeps its tasks and
// descriptors.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http.h"
#include "support/resp.h"
#include "support/server.h"
#include "support/tls_certs.h"
#include "support/tls_client.h"

namespace {

using velk::test::ServerProcess;
using Env = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

using velk::test::Dial;
using velk::test::Has;
using velk::test::HttpExchange;
using velk::test::WaitHttp;

// True when the peer closed `fd` (end of stream or reset) within `ms`;
// bytes that came before are dropped.
bool ClosedWithin(int fd, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left > 0 ? left : 0) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// Starts a server with the exporter on `http`, up once it answers.
bool StartWithExporter(ServerProcess& s, int http) {
  return s.Start("", {{"PROMETHEUS_ENABLED", "true"}, {"PROMETHEUS_PORT", std::to_string(http)}}) &&
         Has(WaitHttp(http, "/health"), "200 OK");
}

// Counts the sockets the peer closed within `ms` in all, looking no
// further once `enough` are closed.
int CountClosed(const std::vector<int>& fds, int ms, int enough) {
  std::vector<bool> seen(fds.size(), false);
  int closed = 0;
  velk::test::Eventually(
      [&] {
        for (size_t i = 0; i < fds.size(); i++)
          if (!seen[i] && ClosedWithin(fds[i], 0)) seen[i] = true, closed++;
        return closed >= enough;
      },
      ms, 10);
  return closed;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

// A script that runs the server through `prefix` (a command and its
// options), after opening its directory to every user.
std::string Wrapper(const std::string& prefix) {
  std::string dir = velk::test::MakeTempDir();
  chmod(dir.c_str(), 0755);
  std::string path = dir + "/run.sh";
  velk::test::WriteFile(path, "#!/bin/sh\nchmod 0777 .\nexec " + prefix + " " + VELK_SERVER_BIN + " \"$@\"\n");
  chmod(path.c_str(), 0755);
  return path;
}

// Tasks (threads included) whose real user is `uid`, as RLIMIT_NPROC counts.
int TasksOf(uid_t uid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "status");
    std::string line;
    bool mine = false;
    while (std::getline(in, line)) {
      if (line.rfind("Uid:", 0) == 0) mine = std::strtoul(line.c_str() + 4, nullptr, 10) == uid;
      if (line.rfind("Threads:", 0) == 0 && mine) n += std::atoi(line.c_str() + 8);
    }
  }
  return n;
}

// A server under a task limit: the proxy closes the connections it has no
// task for, and the server goes on. Without a limit, connections silent in
// their handshake lock no client out.
TEST(EdgesE2E, ProxyUnderATaskLimitClosesWhatItCannotServe) {
  if (geteuid() != 0) GTEST_SKIP() << "RLIMIT_NPROC binds an unprivileged user only; switching to one needs root";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  std::string certs = velk::test::MakeTempDir();
  auto made = velk::test::MakeTestCerts(certs, "px");
  std::filesystem::copy_file(made.serverCert, certs + "/server.pem");
  std::filesystem::copy_file(made.serverKey, certs + "/server.key");
  chmod(certs.c_str(), 0755);
  for (const auto& e : std::filesystem::directory_iterator(certs)) chmod(e.path().c_str(), 0644);
  int proxy = velk::test::FreePort();
  int port = velk::test::FreePort();
  Env env = {{"NETWORK_PORT", std::to_string(port)}, {"PROXY_ENABLED", "yes"}, {"PROXY_PORT", std::to_string(proxy)},
             {"PROXY2_PORT", std::to_string(port)}, {"PROXY_CRIPT_ENABLED", "yes"}, {"PROXY_GM_FLAG", "0"},
             {"PROXY_CERT_PATH", certs}};
  const std::string asNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups";
  // A checkout under a private folder (mode 0700) is out of the user's reach.
  if (std::system((asNobody + " test -x " + std::string(VELK_SERVER_BIN) + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "the server binary is out of reach of user nobody";
  auto waitProxy = [&] {
    bool up = velk::test::Eventually([&] { return velk::test::PortOpen(proxy); });
    // The probe's own connection waits for its handshake until the proxy
    // sees it closed, which nothing shows: a fixed pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return up;
  };
  auto flood = [&](std::vector<int>* fds) {
    for (int i = 0; i < 250; i++) {
      int fd = Dial(proxy);
      if (fd >= 0) fds->push_back(fd);
    }
    return fds->size() == 250u;
  };
  // Without a task limit: a client is served beside the connections that
  // wait for their handshake. The tasks the server has are counted first.
  uid_t nobody = 65534;
  int others = TasksOf(nobody);
  int own = 0;
  std::vector<int> silent;
  {
    ServerProcess unlimited;
    // Descriptors enough that the proxy's share takes every waiting one.
    unlimited.bin = Wrapper("prlimit --nofile=16384 " + asNobody);
    ASSERT_TRUE(unlimited.Start("", env)) << unlimited.Stderr();
    ASSERT_TRUE(waitProxy());
    own = TasksOf(nobody) - others;
    ASSERT_TRUE(flood(&silent));
    velk::test::TlsClient t;
    ASSERT_TRUE(t.Connect("127.0.0.1", proxy, made.caCert, "", "")) << t.error;
    EXPECT_EQ(t.Cmd({"PING"}).str, "PONG");
    EXPECT_EQ(CountClosed(silent, 500, 1), 0);
    CloseAll(silent);
    std::filesystem::remove_all(std::filesystem::path(unlimited.bin).parent_path());
  }
  // A few tasks more than the server has: the connections it has no task
  // for are closed, and the server goes on.
  ServerProcess s;
  s.bin = Wrapper(asNobody + " prlimit --nproc=" + std::to_string(others + own + 12));
  ASSERT_TRUE(s.Start("", env)) << s.Stderr();
  ASSERT_TRUE(waitProxy());
  ASSERT_TRUE(flood(&silent));
  EXPECT_GE(CountClosed(silent, 3000, 250 - 64), 250 - 64);
  EXPECT_FALSE(s.Wait(200)) << "the server ended with status " << s.result.status << "\n" << s.result.err;
  velk::test::RespClient direct;
  ASSERT_TRUE(direct.Connect("127.0.0.1", port));
  EXPECT_EQ(direct.Cmd({"PING"}).str, "PONG");
  EXPECT_TRUE(s.WaitForOutput("proxy: cannot serve a new connection, closed it: Resource temporarily unavailable"))
      << s.Stdout().substr(0, 4000);

  // Once they leave, the proxy serves again.
  CloseAll(silent);
  EXPECT_TRUE(velk::test::Eventually(
      [&] {
        velk::test::TlsClient t;
        t.timeoutMs = 2000;
        return t.Connect("127.0.0.1", proxy, made.caCert, "", "") && t.Cmd({"PING"}).str == "PONG";
      },
      velk::test::kWaitMs, 200));
  EXPECT_FALSE(s.Wait(100));
  std::filesystem::remove_all(certs);
  std::filesystem::remove_all(std::filesystem::path(s.bin).parent_path());
}

// The exporter holds at most its share of the process's descriptors: more
// connections close the oldest idle ones, and silent ones are closed once
// the bound for a request's head passes, so that the server keeps
// descriptors to accept its clients and to save. When clients take every
// descriptor (the server takes as many as its hard limit allows), further
// connections wait in the backlog while the exporter pauses accepting.
// Bodies are not read; a client too slow with its request is closed at that
// bound.
TEST(EdgesE2E, ExporterClosesWhatItsWorkersCannotTake) {
  int http = velk::test::FreePort();
  ServerProcess s;
  s.bin = Wrapper("prlimit --nofile=256:4096");
  ASSERT_TRUE(s.Start("", {{"PROMETHEUS_ENABLED", "true"}, {"PROMETHEUS_PORT", std::to_string(http)}}))
      << s.Stderr();
  ASSERT_TRUE(Has(WaitHttp(http, "/health"), "200 OK"));

  std::vector<int> idle;
  for (int i = 0; i < 300; i++) {
    int fd = Dial(http);
    if (fd >= 0) idle.push_back(fd);
  }
  ASSERT_EQ(idle.size(), 300u);
  auto flooded = Clock::now();
  EXPECT_EQ(CountClosed(idle, 15000, 300), 300);
  velk::test::RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  EXPECT_EQ(c.Cmd({"PING"}).str, "PONG");
  EXPECT_EQ(c.Cmd({"SET", "k", "v"}).str, "OK");
  velk::test::Reply save = c.Cmd({"BGSAVE"});
  EXPECT_FALSE(save.isError()) << save.str;
  std::string info;
  velk::test::Eventually([&] { return Has(info = c.Cmd({"INFO", "persistence"}).str, "rdb_bgsave_in_progress:0"); });
  EXPECT_TRUE(Has(info, "rdb_last_bgsave_status:ok")) << info;
  EXPECT_FALSE(Has(s.Stdout(), "too many open files")) << "the exporter keeps to its share";
  CloseAll(idle);
  c.Close();

  // Out of descriptors, the exporter says so at most once a second, and
  // accepts again once they are given back.
  std::vector<int> clients;
  for (int i = 0; i < 300; i++)
    if (int fd = Dial(s.port); fd >= 0) clients.push_back(fd);
  ASSERT_TRUE(s.WaitForOutput("Accepting client connection: accept: too many open files"));
  flooded = Clock::now();
  for (int i = 0; i < 50; i++)
    if (int fd = Dial(http); fd >= 0) idle.push_back(fd);
  const std::string line = "exporter: accept: too many open files";
  EXPECT_TRUE(s.WaitForOutput(line)) << s.Stdout().substr(0, 4000);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the window whose refusals are counted
  CloseAll(clients);
  CloseAll(idle);
  const std::string out = s.Stdout();
  size_t refusals = 0;
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) refusals++;
  EXPECT_LE(refusals, static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - flooded).count() + 2));
  EXPECT_TRUE(Has(WaitHttp(http, "/health"), "200 OK"));

  // A body is not waited for: the answer comes, then the close.
  auto posted = Clock::now();
  std::string answer = HttpExchange(
      http, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 400000000\r\n\r\n" + std::string(8192, 'b'), 5000);
  EXPECT_TRUE(Has(answer, "HTTP/1.1 200 OK")) << answer.substr(0, 300);
  EXPECT_TRUE(Has(answer, "Connection: close")) << answer.substr(0, 300);
  EXPECT_LT(Clock::now() - posted, std::chrono::seconds(4));

  // A request trickled a line a second is closed at the time-out.
  int slow = Dial(http);
  ASSERT_GE(slow, 0);
  auto start = Clock::now();
  (void)!send(slow, "GET /health HTTP/1.1\r\n", 22, MSG_NOSIGNAL);
  bool closed = false;
  while (!closed && Clock::now() - start < std::chrono::seconds(16)) {
    (void)!send(slow, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
    closed = ClosedWithin(slow, 1000);
  }
  close(slow);
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_TRUE(Has(HttpExchange(http, "GET /health HTTP/1.0\r\n\r\n"), "200 OK"));
  std::filesystem::remove_all(std::filesystem::path(s.bin).parent_path());
}

// Connections that send nothing, or stop inside their request's line and
// headers, hold no worker: the scraper is served beside more of them than
// there are workers, and each is closed once the bound for its request's
// line and headers passes.
TEST(EdgesE2E, SilentConnectionsLockNoScraperOut) {
  int http = velk::test::FreePort();
  ServerProcess s;
  ASSERT_TRUE(StartWithExporter(s, http)) << s.Stderr();
  const std::pair<const char*, std::string> cases[] = {
      {"silent", ""},
      {"unfinished head", "GET /metrics HTTP/1.1\r\nHost: x\r\n"},
  };
  for (const auto& [name, sent] : cases) {
    SCOPED_TRACE(name);
    std::vector<int> idle;
    for (int i = 0; i < 24; i++) {
      idle.push_back(Dial(http));
      if (!sent.empty()) (void)!send(idle.back(), sent.data(), sent.size(), MSG_NOSIGNAL);
    }
    ASSERT_EQ(std::count(idle.begin(), idle.end(), -1), 0);
    std::string answer = HttpExchange(http, "GET /metrics HTTP/1.0\r\n\r\n", 8000);
    EXPECT_TRUE(Has(answer, "200 OK")) << answer.substr(0, 300);
    EXPECT_TRUE(Has(answer, "velk_up 1")) << answer.substr(0, 300);
    EXPECT_EQ(CountClosed(idle, 8000, 24), 24);
    CloseAll(idle);
  }
}

// CONFIG SET while the exporter starts and scrapes: the exporter reads the
// published record only (ThreadSanitizer builds check the threads).
TEST(EdgesE2E, ConfigSetUnderARunningExporter) {
  int http = velk::test::FreePort();
  ServerProcess s;
  ASSERT_TRUE(s.Start("", {{"PROMETHEUS_ENABLED", "true"}, {"PROMETHEUS_PORT", std::to_string(http)}}))
      << s.Stderr();
  velk::test::RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  const std::vector<std::vector<std::string>> sets[2] = {
      {{"dbfilename", "a.rdb"}, {"masterauth", "first-secret"}, {"notify-keyspace-events", "Ex"}},
      {{"dbfilename", "dump.rdb"}, {"masterauth", ""}, {"notify-keyspace-events", ""}}};
  // The exporter reads its settings about a second after start: the
  // changes run from before that until it answers.
  auto until = Clock::now() + std::chrono::milliseconds(2500);
  for (int round = 0; Clock::now() < until || round < 2; round++) {
    for (const auto& kv : sets[round % 2]) ASSERT_EQ(c.Cmd({"CONFIG", "SET", kv[0], kv[1]}).str, "OK") << s.Stderr();
  }
  std::string metrics = WaitHttp(http, "/metrics");
  ASSERT_TRUE(Has(metrics, "200 OK")) << metrics;
  EXPECT_TRUE(Has(metrics, "\nvelk_up 1\n"));
  for (int round = 0; round < 20; round++) {
    for (const auto& kv : sets[round % 2]) ASSERT_EQ(c.Cmd({"CONFIG", "SET", kv[0], kv[1]}).str, "OK") << s.Stderr();
    EXPECT_TRUE(Has(HttpExchange(http, "GET /metrics HTTP/1.0\r\n\r\n"), "\nvelk_up 1\n"));
  }
  EXPECT_FALSE(s.Wait(100)) << s.result.err;
  EXPECT_FALSE(Has(s.Stderr(), "ThreadSanitizer")) << s.Stderr();
}

Env proxyTo(int proxy, int remote) {
  return {{"PROXY_ENABLED", "yes"}, {"PROXY_PORT", std::to_string(proxy)}, {"PROXY2_PORT", std::to_string(remote)},
          {"PROXY_CRIPT_ENABLED", "no"}};
}

// A client that sends its requests and ends its write side gets every
// reply through the proxy, as from the server's own port.
TEST(EdgesE2E, ProxyForwardsHalfCloseAndRelaysTheReplies) {
  int proxy = velk::test::FreePort();
  int port = velk::test::FreePort();
  Env env = proxyTo(proxy, port);
  env.push_back({"NETWORK_PORT", std::to_string(port)});
  ServerProcess s;
  ASSERT_TRUE(s.Start("", env)) << s.Stderr();
  ASSERT_TRUE(velk::test::Eventually([&] { return velk::test::PortOpen(proxy); }));
  std::string reqs = velk::test::EncodeCommand({"PING"}) + velk::test::EncodeCommand({"SET", "hc", "v"}) +
                     velk::test::EncodeCommand({"GET", "hc"});
  for (int target : {port, proxy})
    EXPECT_EQ(HttpExchange(target, reqs, 5000, true), "+PONG\r\n+OK\r\n$1\r\nv\r\n") << "port " << target;
}

// An upstream that stops accepting: each dial gives up at the set-up bound,
// says why and frees its slot for the next client.
TEST(EdgesE2E, ProxyDialGivesUpAtTheSetUpBound) {
  // A listener that never accepts, its queue full: further connects hang.
  int upstream = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(upstream, 0), 0);
  socklen_t alen = sizeof a;
  getsockname(upstream, reinterpret_cast<sockaddr*>(&a), &alen);
  int upstreamPort = ntohs(a.sin_port);
  int queued = Dial(upstreamPort);
  ASSERT_GE(queued, 0);

  int proxy = velk::test::FreePort();
  ServerProcess s;
  ASSERT_TRUE(s.Start("", proxyTo(proxy, upstreamPort))) << s.Stderr();
  ASSERT_TRUE(velk::test::Eventually([&] { return velk::test::PortOpen(proxy); }));
  std::vector<int> clients;
  for (int i = 0; i < 70; i++) {
    int fd = Dial(proxy);
    if (fd >= 0) clients.push_back(fd);
  }
  auto opened = Clock::now();
  EXPECT_EQ(CountClosed(clients, 15000, static_cast<int>(clients.size())), static_cast<int>(clients.size()))
      << "every dial gave up";
  EXPECT_LT(Clock::now() - opened, std::chrono::seconds(14));
  EXPECT_TRUE(s.WaitForOutput("no connection within", 5000)) << s.Stdout().substr(0, 2000);
  CloseAll(clients);
  int next = Dial(proxy);
  ASSERT_GE(next, 0);
  EXPECT_FALSE(ClosedWithin(next, 1000)) << "the freed slots take new clients";
  close(next);
  close(queued);
  close(upstream);
}

// Two Content-Length headers, differing or the same: 400, and the body is
// never served as a second request.
TEST(EdgesE2E, ExporterRefusesRepeatedContentLength) {
  int http = velk::test::FreePort();
  ServerProcess s;
  ASSERT_TRUE(StartWithExporter(s, http)) << s.Stderr();
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: y\r\n\r\n";
  const std::string len = std::to_string(smuggled.size());
  const std::vector<std::string> heads = {"Content-Length: 0\r\nContent-Length: " + len,
                                          "Content-Length: " + len + "\r\nContent-Length: 0",
                                          "Content-Length: " + len + "\r\nContent-Length: " + len};
  for (const std::string& h : heads) {
    auto start = Clock::now();
    std::string answer = HttpExchange(http, "POST /metrics HTTP/1.1\r\nHost: x\r\n" + h + "\r\n\r\n" + smuggled);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << h << "\n" << answer.substr(0, 300);
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << h << ": one answer only";
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << h << ": the connection closes";
  }
}

}  // namespace
