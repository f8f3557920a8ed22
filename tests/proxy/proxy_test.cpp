// The relay in process, against a real server.
#include "proxy/proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conf/conf.h"
#include "log/log.h"
#include "proxy/relay.h"
#include "support/failed_alloc.h"
#include "support/failed_alloc_new.h"
#include "support/gm_certs.h"
#include "support/http.h"
#include "support/resp.h"
#include "support/server.h"
#include "support/tlcp_client.h"
#include "support/tls_certs.h"
#include "support/tls_client.h"
#include "util/util.h"

namespace velk::proxy {
namespace {

ProxySettings Settings(int port, int remotePort) {
  ProxySettings s;
  s.bind = "127.0.0.1";
  s.port = port;
  s.remoteIP = "127.0.0.1";
  s.remotePort = remotePort;
  s.laddr = s.bind + ":" + std::to_string(port);
  s.raddr = s.remoteIP + ":" + std::to_string(remotePort);
  return s;
}

// Waits until no connection of `p` is left above `n`.
bool ActiveFallsTo(std::atomic<int>& active, int n, int ms = test::kWaitMs) {
  return test::Eventually([&] { return active.load() <= n; }, ms, 10);
}

// A proxy serving on a thread of its own until the test ends.
struct Running {
  Listener l;
  std::atomic<int> active{0};
  std::thread th;
  bool Start(const ProxySettings& s) {
    if (!Listen(s, &l).ok()) return false;
    l.active = &active;
    th = std::thread([this] { Serve(&l); });
    return true;
  }
  ~Running() {
    if (l.fd >= 0) {
      shutdown(l.fd, SHUT_RDWR);
      if (th.joinable()) th.join();
      close(l.fd);
    }
    ActiveFallsTo(active, 0, 2000);
  }
};

struct ProxyTest : ::testing::Test {
  static inline std::unique_ptr<test::ServerProcess> server;
  static void SetUpTestSuite() {
    server = std::make_unique<test::ServerProcess>();
    ASSERT_TRUE(server->Start()) << server->Stderr();
  }
  static void TearDownTestSuite() { server.reset(); }
};

TEST_F(ProxyTest, RelaysLargeValuesWholeAndInOrder) {
  Running p;
  int port = test::FreePort();
  ASSERT_TRUE(p.Start(Settings(port, server->port)));
  test::RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", port));
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + (i * 7) % 26);
  EXPECT_EQ(c.Cmd({"SET", "proxy:big", big}).str, "OK");
  EXPECT_EQ(c.Cmd({"GET", "proxy:big"}).str, big);
  // Pipelined requests come back in order.
  std::string many;
  for (int i = 0; i < 500; i++) many += test::EncodeCommand({"ECHO", std::to_string(i)});
  ASSERT_TRUE(c.SendRaw(many));
  for (int i = 0; i < 500; i++) ASSERT_EQ(c.Read().str, std::to_string(i));
  EXPECT_EQ(p.active.load(), 1);
  // The client leaving ends the connection's task.
  c.Close();
  EXPECT_TRUE(ActiveFallsTo(p.active, 0));
}

TEST_F(ProxyTest, ClosedRemoteDropsTheClientAndKeepsAccepting) {
  Running p;
  int port = test::FreePort();
  ASSERT_TRUE(p.Start(Settings(port, test::FreePort())));
  for (int i = 0; i < 3; i++) {
    test::RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
    EXPECT_TRUE(c.WaitClosed(3000));
  }
}

TEST_F(ProxyTest, ConnectionsBeyondTheCapAreClosed) {
  Running p;
  int port = test::FreePort();
  p.l.maxConns = 2;
  ASSERT_TRUE(p.Start(Settings(port, server->port)));
  test::RespClient a, b, c;
  ASSERT_TRUE(a.Connect("127.0.0.1", port));
  ASSERT_TRUE(b.Connect("127.0.0.1", port));
  EXPECT_EQ(a.Cmd({"PING"}).str, "PONG");
  EXPECT_EQ(b.Cmd({"PING"}).str, "PONG");
  ASSERT_TRUE(c.Connect("127.0.0.1", port));
  EXPECT_TRUE(c.WaitClosed(3000));
  a.Close();
  ASSERT_TRUE(ActiveFallsTo(p.active, 1));
  test::RespClient d;
  ASSERT_TRUE(d.Connect("127.0.0.1", port));
  EXPECT_EQ(d.Cmd({"PING"}).str, "PONG");
}

// Each allocation of the accept path in turn fails, with the one after it
// (the failure's own handling): the connection is served or closed, never
// held, and the next one is served.
TEST_F(ProxyTest, AcceptLoopServesOnAfterFailedAllocations) {
  using velk::testing::FailOnThreadsNamed;
  Running p;
  int port = test::FreePort();
  ASSERT_TRUE(p.Start(Settings(port, server->port)));
  {
    // Serving first: the relay loops are up.
    test::RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
    ASSERT_EQ(c.Cmd({"PING"}).str, "PONG");
  }
  int closed = 0;
  for (int skip = 0; skip < 12; skip++) {
    FailOnThreadsNamed("proxy-accept", skip, 2);
    {
      test::RespClient c;
      ASSERT_TRUE(c.Connect("127.0.0.1", port));
      test::Reply r = c.Cmd({"PING"});
      if (r.type == 0) {
        EXPECT_TRUE(c.WaitClosed(3000)) << "failure after " << skip;
        closed++;
      } else {
        EXPECT_EQ(r.str, "PONG");
      }
    }
    FailOnThreadsNamed("proxy-accept", 0, 0);
    test::RespClient d;
    ASSERT_TRUE(d.Connect("127.0.0.1", port));
    EXPECT_EQ(d.Cmd({"PING"}).str, "PONG") << "failure after " << skip;
  }
  EXPECT_GT(closed, 0);
  EXPECT_TRUE(ActiveFallsTo(p.active, 0));
}

// A reply larger than the client takes at once leaves its rest in the
// relay's buffer; when that buffer cannot be had the connection is closed
// and the loop serves its other connections on.
TEST_F(ProxyTest, RelayLoopClosesAConnectionItCannotHold) {
  using velk::testing::FailOnThreadsNamed;
  using velk::testing::NamedFailuresLeft;
  Running p;
  int port = test::FreePort();
  ASSERT_TRUE(p.Start(Settings(port, server->port)));
  const std::string logDir = test::MakeTempDir(), logPath = logDir + "/proxy.log";
  log::InitLog(logPath, define::LEVEL_INFO, false);
  test::RespClient a;
  ASSERT_TRUE(a.Connect("127.0.0.1", port));
  std::string big(6 << 20, 'v');
  ASSERT_EQ(a.Cmd({"SET", "proxy:oom", big}).str, "OK");
  // A small window: the reply cannot all sit in the client's socket.
  int small = 4096;
  ASSERT_EQ(setsockopt(a.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  FailOnThreadsNamed("proxy-relay", 0, 1);
  ASSERT_TRUE(a.Send({"GET", "proxy:oom"}));
  // Not read until the relay had to keep bytes back.
  EXPECT_TRUE(test::Eventually([] { return NamedFailuresLeft() == 0; }));
  FailOnThreadsNamed("proxy-relay", 0, 0);
  // Ended on the proxy's side, without waiting for the client to read.
  EXPECT_TRUE(ActiveFallsTo(p.active, 0));
  EXPECT_NE(test::ReadFile(logPath).find("proxy: out of memory, closing a connection"), std::string::npos)
      << test::ReadFile(logPath);
  log::InitLog("", define::LEVEL_DEBUG, false);
  std::filesystem::remove_all(logDir);
  a.Close();
  test::RespClient b;
  ASSERT_TRUE(b.Connect("127.0.0.1", port));
  EXPECT_EQ(b.Cmd({"PING"}).str, "PONG");
  b.Close();
  EXPECT_TRUE(ActiveFallsTo(p.active, 0));
}

// A GM/T TLS connection the relay cannot hold is ended the same way, its
// close_notify sent without memory: the allocations of the end fail too.
TEST_F(ProxyTest, RelayLoopEndsATlcpConnectionItCannotHold) {
  using velk::testing::FailOnThreadsNamed;
  using velk::testing::NamedFailuresLeft;
  std::string dir = test::MakeTempDir();
  test::MakeGmCerts(dir);
  Running p;
  int port = test::FreePort();
  ProxySettings s = Settings(port, server->port);
  s.cript = s.gm = true;
  s.certPath = dir;
  ASSERT_TRUE(p.Start(s));
  test::TlcpClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", port)) << c.error;
  ASSERT_EQ(c.Cmd({"PING"}).str, "PONG");
  constexpr int kFails = 1 << 20;
  FailOnThreadsNamed("proxy-relay", 0, kFails);
  ASSERT_TRUE(c.Send({"PING"}));
  EXPECT_TRUE(c.WaitAlertOrClose(5000));
  bool met = NamedFailuresLeft() < kFails;
  FailOnThreadsNamed("proxy-relay", 0, 0);
  EXPECT_TRUE(met);
  EXPECT_EQ(c.alert, 0) << "no close_notify";
  EXPECT_TRUE(ActiveFallsTo(p.active, 0));
  test::TlcpClient d;
  ASSERT_TRUE(d.Connect("127.0.0.1", port)) << d.error;
  EXPECT_EQ(d.Cmd({"PING"}).str, "PONG");
  std::filesystem::remove_all(dir);
}

// A GM/T TLS connection whose hand-over to a relay loop (the last
// allocation of its task, once the handshake is done) fails is closed with
// a close_notify sent on its own socket, before that socket is closed.
TEST_F(ProxyTest, ConnectionTaskEndsAHandshakenTlcpConnectionOnItsOwnSocket) {
  using velk::testing::FailOnThreadsNamed;
  using velk::testing::NamedSkipsLeft;
  std::string dir = test::MakeTempDir();
  test::MakeGmCerts(dir);
  ProxySettings s = Settings(0, server->port);
  s.cript = s.gm = true;
  s.certPath = dir;
  // A fresh proxy each time: the first hand-over to a loop allocates.
  int skipsLeft = 0;
  auto attempt = [&](int skip, bool* handshaken, std::string* pong, int* alert) {
    Running p;
    int port = test::FreePort();
    s.port = port;
    s.laddr = "127.0.0.1:" + std::to_string(port);
    if (!p.Start(s)) return false;
    FailOnThreadsNamed("proxy-conn", skip, 1);
    test::TlcpClient c;
    *handshaken = c.Connect("127.0.0.1", port);
    if (*handshaken) *pong = c.Cmd({"PING"}).str;
    if (*handshaken && pong->empty()) c.WaitAlertOrClose(5000);
    *alert = c.alert;
    skipsLeft = NamedSkipsLeft();
    FailOnThreadsNamed("proxy-conn", 0, 0);
    c.Close();
    return ActiveFallsTo(p.active, 0);
  };
  bool handshaken = false;
  std::string pong;
  int alert = -1;
  constexpr int kAll = 1 << 20;
  ASSERT_TRUE(attempt(kAll, &handshaken, &pong, &alert));
  ASSERT_EQ(pong, "PONG");
  int made = kAll - skipsLeft;
  // Around the last allocation, until one attempt fails just that one: the
  // handshake's allocations vary by a few (lengths of signatures and
  // ciphertexts).
  int closedAfterHandshake = 0;
  for (int i = 0; i < 60 && closedAfterHandshake == 0; i++) {
    int skip = made - 6 + i % 9;
    pong.clear();
    EXPECT_TRUE(attempt(skip, &handshaken, &pong, &alert)) << skip;
    if (!handshaken || pong == "PONG") continue;
    closedAfterHandshake++;
    EXPECT_EQ(alert, 0) << "no close_notify after a failure after " << skip << " of " << made;
  }
  EXPECT_GT(closedAfterHandshake, 0);
  std::filesystem::remove_all(dir);
}

// A child forked while a connection is relayed holds copies of its sockets,
// so closing ours leaves them open: the relay loop must stop watching them
// before it frees the connection, or their events name freed memory.
TEST_F(ProxyTest, ConnectionEndsWhileAForkedChildHoldsItsSockets) {
  Running p;
  int port = test::FreePort();
  ASSERT_TRUE(p.Start(Settings(port, server->port)));
  test::RespClient a;
  ASSERT_TRUE(a.Connect("127.0.0.1", port));
  ASSERT_EQ(a.Cmd({"PING"}).str, "PONG");
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Keeps the proxy's sockets, not the client's, until the gate closes.
    close(a.fd);
    close(gate[1]);
    char b;
    (void)!::read(gate[0], &b, 1);
    _exit(0);
  }
  close(gate[0]);
  a.Close();
  // The remote side ends once the client's end of stream reached it; its
  // socket, still open in the child, stays ready.
  EXPECT_TRUE(ActiveFallsTo(p.active, 0));
  for (int i = 0; i < 8; i++) {
    test::RespClient b;
    ASSERT_TRUE(b.Connect("127.0.0.1", port));
    EXPECT_EQ(b.Cmd({"PING"}).str, "PONG") << i;
  }
  close(gate[1]);
  EXPECT_EQ(waitpid(child, nullptr, 0), child);
}

// Whether a PING through port `port` is answered within a few seconds.
bool ServesOn(int port) {
  return test::Eventually(
      [&] {
        test::RespClient c;
        return c.Connect("127.0.0.1", port) && c.Cmd({"PING"}).str == "PONG";
      },
      10000, 50);
}

// The start-up meets a failed allocation once it holds its port (starting
// the relay loops): it lets the port go and starts again. So it does when
// serving stops (its listener fails).
TEST_F(ProxyTest, StartUpTriesAgainOnItsOwnPort) {
  using velk::testing::FailOnThreadsNamed;
  using velk::testing::NamedFailuresLeft;
  auto cf = std::make_shared<conf::Conf>();
  cf->ProxyBind = "127.0.0.1";
  cf->ProxyPort = test::FreePort();
  cf->Proxy2IP = "127.0.0.1";
  cf->Proxy2Port = server->port;
  cf->ProxyCriptEnabled = false;
  conf::PublishConf(cf);
  FailOnThreadsNamed("proxy-accept", 0, 1);
  // Serves for the rest of the test program.
  static util::SideService status("proxy");
  std::thread(Init, std::ref(status)).detach();
  EXPECT_TRUE(test::Eventually([] { return NamedFailuresLeft() == 0; }));
  int port = static_cast<int>(cf->ProxyPort);
  EXPECT_TRUE(ServesOn(port));
  int lfd = test::ListenerOn(port);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(shutdown(lfd, SHUT_RDWR), 0);
  EXPECT_TRUE(ServesOn(port));
}

TEST_F(ProxyTest, TlsSideWithHandshakeDeadline) {
  std::string dir = test::MakeTempDir();
  auto certs = test::MakeTestCerts(dir, "px");
  std::filesystem::copy_file(certs.serverCert, dir + "/server.pem");
  std::filesystem::copy_file(certs.serverKey, dir + "/server.key");
  Running p;
  int port = test::FreePort();
  ProxySettings s = Settings(port, server->port);
  s.cript = true;
  s.certPath = dir;
  ASSERT_TRUE(p.Start(s));
  test::TlsClient t;
  ASSERT_TRUE(t.Connect("127.0.0.1", port, certs.caCert)) << t.error;
  EXPECT_EQ(t.Cmd({"PING"}).str, "PONG");
  EXPECT_EQ(t.Cmd({"ECHO", std::string(150000, 'q')}).str.size(), 150000u);
  // Silent after accept: dropped once the handshake deadline passes.
  test::RespClient idle;
  ASSERT_TRUE(idle.Connect("127.0.0.1", port));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.WaitClosed(15000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  std::filesystem::remove_all(dir);
}

// True when the peer closed `fd`, which it sends nothing on, within `ms`.
bool ClosedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char b;
  return recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

struct SilentCase {
  const char* name;
  bool gm;         // GM/T TLS, else standard TLS
  int maxPending;  // the listener's bound of connections waiting for a handshake
  int silent;      // connections opened first that never send a byte
};

// Clients that connect and never start their handshake lock no one out: a
// client that handshakes is served beside them, also once they pass the
// bound, which then drops the oldest of them.
TEST_F(ProxyTest, SilentHandshakesLockNoOneOut) {
  std::string tlsDir = test::MakeTempDir(), gmDir = test::MakeTempDir();
  auto certs = test::MakeTestCerts(tlsDir, "px");
  std::filesystem::copy_file(certs.serverCert, tlsDir + "/server.pem");
  std::filesystem::copy_file(certs.serverKey, tlsDir + "/server.key");
  test::MakeGmCerts(gmDir);
  const SilentCase cases[] = {
      {"tls", false, PROXY_MAX_PENDING, 80},
      {"gm", true, PROXY_MAX_PENDING, 80},
      {"tls past the bound", false, 8, 20},
      {"gm past the bound", true, 8, 20},
  };
  for (const SilentCase& k : cases) {
    SCOPED_TRACE(k.name);
    Running p;
    int port = test::FreePort();
    ProxySettings s = Settings(port, server->port);
    s.cript = true;
    s.gm = k.gm;
    s.certPath = k.gm ? gmDir : tlsDir;
    p.l.maxPending = k.maxPending;
    ASSERT_TRUE(p.Start(s));
    std::vector<int> silent;
    for (int i = 0; i < k.silent; i++) silent.push_back(test::Dial(port));
    ASSERT_EQ(std::count(silent.begin(), silent.end(), -1), 0);
    if (k.gm) {
      test::TlcpClient c;
      ASSERT_TRUE(c.Connect("127.0.0.1", port)) << c.error;
      EXPECT_EQ(c.Cmd({"PING"}).str, "PONG");
    } else {
      test::TlsClient t;
      ASSERT_TRUE(t.Connect("127.0.0.1", port, certs.caCert)) << t.error;
      EXPECT_EQ(t.Cmd({"PING"}).str, "PONG");
    }
    if (k.silent > k.maxPending) {
      EXPECT_TRUE(ClosedWithin(silent[0], 3000)) << "the oldest one is still open";
    }
    for (int fd : silent) close(fd);
  }
  std::filesystem::remove_all(tlsDir);
  std::filesystem::remove_all(gmDir);
}

// Each allocation of starting the relay loops in turn fails: the loops
// that started serve, or none is left behind (no thread, no descriptor)
// and the caller hears why.
TEST(ProxyRelays, StartThatMeetsAFailedAllocationLeavesNothingBehind) {
  using velk::testing::FailOnThreadsNamed;
  using velk::testing::NamedFailuresLeft;
  int completed = 0;
  for (int skip = 0; skip < 20; skip++) {
    // A thread of its own name, so that no other thread meets the failure;
    // a loop's thread carries it too until it names itself.
    std::string name = "relays-" + std::to_string(skip);
    auto relayThreads = [] {
      return test::ThreadsWhere([](const std::string& n) { return n == "proxy-relay" || n.rfind("relays-", 0) == 0; });
    };
    int loopsBefore = relayThreads(), fdsBefore = test::OpenDescriptors();
    FailOnThreadsNamed(name.c_str(), skip, 1);
    std::shared_ptr<RelayPool> pool;
    bool threw = false;
    util::Error err;
    pid_t tid = 0;
    std::thread([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      util::NameThread(name.c_str());
      try {
        pool = StartRelays(&err);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }).join();
    // Joined, it may still be listed a moment.
    std::string task = "/proc/self/task/" + std::to_string(tid);
    test::Eventually([&] { return !std::filesystem::exists(task); }, 2000, 1);
    bool met = NamedFailuresLeft() == 0;
    FailOnThreadsNamed(name.c_str(), 0, 0);
    completed += !met;
    int loops = relayThreads() - loopsBefore;
    size_t started = pool ? pool->loops.size() : 0;
    EXPECT_EQ(loops, static_cast<int>(started)) << "failure after " << skip;
    EXPECT_EQ(test::OpenDescriptors() - fdsBefore, static_cast<int>(2 * started)) << "failure after " << skip;
    EXPECT_TRUE(pool || threw || !err.ok()) << "failure after " << skip;
  }
  EXPECT_GT(completed, 0);
}

// The proxy holds its share of the process's descriptors, three for each
// connection, half of them at most waiting for their handshake, within the
// bounds.
TEST(ProxyListener, ConnectionsFollowTheShare) {
  struct Case {
    uint64_t share;
    int conns, pending;
  } cases[] = {{0, PROXY_MIN_CONNS, PROXY_MIN_PENDING},
               {32, 10, 5},
               {128, 42, 21},
               {2500, 833, 416},
               {1u << 20, PROXY_MAX_CONNS, PROXY_MAX_PENDING}};
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyMaxConns(c.share), c.conns) << c.share;
    EXPECT_EQ(ProxyMaxPending(ProxyMaxConns(c.share)), c.pending) << c.share;
  }
}

TEST(ProxyCerts, MissingFilesAreStartUpErrors) {
  std::string dir = test::MakeTempDir();
  util::Error err;
  EXPECT_EQ(loadCerts(dir, &err), nullptr);
  EXPECT_EQ(err.Text(), "open " + dir + "/server.pem: no such file or directory");
  EXPECT_EQ(loadGmCerts(dir, &err), nullptr);
  EXPECT_EQ(err.Text(), "open " + dir + "/SS.cert.pem: no such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velk::proxy
