/*
 * Drives the TLS connection layer against real peers over loopback sockets and socket pairs, in
 * both roles: accepting clients and connecting out. The test body plays the event loop, while
 * handshakes of accepted connections run on another thread and come back through
 * server->tlsAcceptConn, which handleAsyncTLSConnection empties. An accepted client shows in
 * GetClientsNum as soon as its handshake is under way, but in GetTotalConnsReceived only once it
 * is admitted, and the tests use that gap to tell the stages apart. Handlers and hooks are plain
 * functions, so they report through trace() into `log` or through file-level variables. Settings
 * must be written to cf before they are published or the engine is built, and InitTlsConfig comes
 * before any TLS connection is made.
 */
#include "engine/net/connection_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conf/conf.h"
#include "define/define.h"
#include "engine/net/client.h"
#include "engine/core/engine.h"
#include "engine/net/server.h"
#include "engine/assembly/engine_init.h"
#include "engine/core/upcalls.h"
#include "engine/traced_engine_fixture.h"
#include "support/failed_alloc.h"
#include "support/http.h"
#include "support/server.h"
#include "support/tls_certs.h"
#include "support/tls_client.h"
#include "util/socket.h"
#include "util/tls.h"
#include "util/util.h"

namespace velk::engine {
namespace {

using define::C_ERR;
using define::C_OK;
using test::CertFiles;

// These three are set by TlsEnv before the first test and deleted after the last, so no static
// initializer or destructor may read them.
std::string* gDir;
CertFiles* gCerts;  // the trusted CA
CertFiles* gOther;  // an unrelated CA

// Makes both certificate sets once per run of the program; googletest calls SetUp and TearDown
// around all tests, not around each one.
class TlsEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    gDir = new std::string(test::MakeTempDir());
    gCerts = new CertFiles(test::MakeTestCerts(*gDir, "trusted"));
    gOther = new CertFiles(test::MakeTestCerts(*gDir, "foreign"));
  }
  void TearDown() override {
    // The directory goes before the string that names it.
    std::filesystem::remove_all(*gDir);
    delete gDir;
    delete gCerts;
    delete gOther;
  }
};
// The variable exists for its initializer, which registers the environment before main starts the
// tests. Googletest takes ownership of the object, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TlsEnv);

using testing::trace;

// Gives each test the trusted certificates for both roles and a port of its own; which uses of TLS
// are switched on is left to the test. Tests change cf first, then either publish it and use a
// local Server, or call Build() and work through `server`.
struct TlsConnTest : testing::TracedEngineTest {
  void SetUp() override {
    TracedEngineTest::SetUp();
    cf->SSLTlsCertFile = gCerts->serverCert;
    cf->SSLTlsKeyFile = gCerts->serverKey;
    cf->SSLTlsCaCertFile = gCerts->caCert;
    cf->SSLTlsClientCertFile = gCerts->clientCert;
    cf->SSLTlsClientKeyFile = gCerts->clientKey;
    cf->SSLTlsAuthClient = "no";
    cf->SSLPort = test::FreePort();
  }
  void TearDown() override {
    // AcceptByClientCertificateMode resets the server after each case, so it may be gone here.
    // Clients are freed before the hooks are taken out, because a hook a test has set may still be
    // needed to free them.
    if (server) server->FreeAllClients();
    SetFreeClientForTest(nullptr);
    SetNewClientForTest(nullptr);
    TracedEngineTest::TearDown();
  }
  // Runs loop passes (the hand-over runs before each sleep) until `done`.
  bool Pump(const std::function<bool()>& done, int ms = 4000) {
    int64_t end = util::MsTime() + ms;
    while (util::MsTime() < end) {
      // AE_DONT_WAIT keeps a pass from sleeping when no event is pending; otherwise the hand-over
      // and the deadline would have to wait for one.
      server->el->ProcessEvents(AE_ALL_EVENTS | AE_DONT_WAIT);
      handleAsyncTLSConnection(*server);
      // The condition runs once per pass, after the hand-over. Some callers do work in it, such as
      // emptying the free queue or reading from a socket, so it must bear being called many times.
      if (done()) return true;
      usleep(2000);
    }
    return false;
  }
  // Needs `server`, so it follows Build(). A failed ASSERT leaves only this helper; the calling
  // test carries on.
  void Listen() {
    ASSERT_TRUE(InitTlsConfig(*server).ok());
    ASSERT_TRUE(ListenTls(*server).ok());
  }
};

// The server settings follow SSLEnabled alone, and the client settings follow replication or
// cluster. With {true, true, false} both are built and the port is set; with {false, true, false}
// only the client settings are, and the port stays 0.
TEST_F(TlsConnTest, SettingsBuiltOnlyWhereTlsIsUsed) {
  struct Case {
    bool enabled, repl, cluster;
    bool wantServer, wantClient;
    // -1 stands for cf->SSLPort, which is picked at run time and cannot be written in the table.
    int wantPort;
  } cases[] = {
      {false, false, false, false, false, 0},
      {false, true, false, false, true, 0},
      {false, false, true, false, true, 0},
      {true, false, false, true, false, -1},
      {true, true, false, true, true, -1},
  };
  for (const auto& c : cases) {
    cf->SSLEnabled = c.enabled;
    cf->SSLTlsReplication = c.repl;
    cf->SSLTlsCluster = c.cluster;
    conf::PublishConf(cf);
    // A new Server for each case, so that settings built for one case cannot satisfy the next.
    Server s;
    ASSERT_TRUE(InitTlsConfig(s).ok());
    EXPECT_EQ(s.tlsConfig != nullptr, c.wantServer);
    EXPECT_EQ(s.tlsClientConfig != nullptr, c.wantClient);
    EXPECT_EQ(s.tls_port, c.wantPort < 0 ? cf->SSLPort : c.wantPort);
  }
}

TEST_F(TlsConnTest, SettingsErrorsAreReturned) {
  cf->SSLEnabled = true;
  cf->SSLTlsKeyFile = gCerts->caCert;  // a certificate, not a key
  conf::PublishConf(cf);
  Server s;
  util::Error err = InitTlsConfig(s);
  // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
  // the message is left open.
  EXPECT_EQ(err.Text().rfind("tls: cannot load private key", 0), 0u) << err.Text();
  EXPECT_EQ(s.tlsConfig, nullptr);

  // With the server side off and the cluster on, only the client settings are built, so this error
  // comes from them.
  cf->SSLEnabled = false;
  cf->SSLTlsCluster = true;
  cf->SSLTlsCaCertFile = "";
  conf::PublishConf(cf);
  EXPECT_EQ(InitTlsConfig(s).Text(), "root ca certification not set");
}

// A client-certificate mode, the certificate a client shows, and whether
// the connection is admitted.
struct AcceptCase {
  const char* auth;
  const CertFiles* cert;  // null: no client certificate
  bool admitted;
};

// Each case builds an engine, listens on a new port and lets one client connect from its own
// thread. For "optional" with gOther the handshake fails, the free hook traces "free" and both
// counts are 0; for "optional" without a certificate both are 1.
TEST_F(TlsConnTest, AcceptByClientCertificateMode) {
  AcceptCase cases[] = {
      {"no", nullptr, true},      {"optional", nullptr, true}, {"optional", gCerts, true},
      {"optional", gOther, false}, {"yes", gCerts, true},      {"yes", nullptr, false},
      {"yes", gOther, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.auth) + (c.cert == nullptr ? " none" : c.cert == gCerts ? " trusted" : " foreign"));
    cf->SSLEnabled = true;
    cf->SSLTlsAuthClient = c.auth;
    cf->SSLPort = test::FreePort();
    Build();
    Listen();
    // Holds the client's connection open until the counts are read; a client that left early could
    // take GetClientsNum back to 0 in an admitted case.
    std::atomic<bool> finished{false};
    std::thread cl([&] {
      test::TlsClient t;
      if (t.Connect("127.0.0.1", cf->SSLPort, gCerts->caCert, c.cert ? c.cert->clientCert : "",
                    c.cert ? c.cert->clientKey : "")) {
        t.SendRaw("x");  // a refused client learns it here (TLS 1.3)
        while (!finished) usleep(1000);
      }
    });
    // Records the free and then does it, so a refusal can be noticed without changing what happens
    // to the client.
    SetFreeClientForTest([](Client* cl) {
      trace("free");
      FreeClient(cl);
    });
    // Either outcome ends the wait: an admitted client raises the count, a refused one leaves a
    // trace. The checks below then tell which it was.
    EXPECT_TRUE(Pump([&] { return server->GetTotalConnsReceived() == 1 || !log.empty(); }));
    EXPECT_EQ(server->GetTotalConnsReceived(), c.admitted ? 1 : 0);
    EXPECT_EQ(server->GetClientsNum(), c.admitted ? 1 : 0);
    finished = true;
    cl.join();
    // The engine is taken down by hand because the next case calls Build() again. Clients go
    // first, while the engine and the server they belong to still exist.
    server->FreeAllClients();
    // A "free" left over from this case would end the next case's Pump at its first pass, before
    // its client was accepted.
    log.clear();
    InstallUpcalls(saved);
    SetFreeClientForTest(nullptr);
    SetNewClientForTest(nullptr);
    delete e;
    // e and server are both left null, so that later clean-up does not reach freed objects.
    e = nullptr;
    server.reset();
  }
}

// The peer connects over plain TCP and never sends a byte, so only the time limit can end its
// handshake.
TEST_F(TlsConnTest, SilentClientIsDroppedAfterOneSecond) {
  cf->SSLEnabled = true;
  Build();
  Listen();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(cf->SSLPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(Pump([&] { return server->GetClientsNum() == 1; }));
  int64_t start = util::MsTime();
  ASSERT_TRUE(Pump([&] { return server->GetClientsNum() == 0; }, 4000));
  int64_t took = util::MsTime() - start;
  // The clock starts when Pump notices the client, a little after the handshake may have begun, so
  // the lower bound stays below 1000 ms. The upper one leaves room for a busy machine.
  EXPECT_GE(took, 800);
  EXPECT_LT(took, 3000);
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0) << "the connection was closed";
  // The client was in GetClientsNum but was never admitted, so the total does not count it.
  EXPECT_EQ(server->GetTotalConnsReceived(), 0);
  close(fd);
}

// Where recordRead puts its bytes. It points at a local string of the running test and must be
// null again before that string is gone.
std::string* gRead;
// Reads once per call, 64 bytes at most, which is enough for the one short request used here.
// While gRead is null the bytes are read and dropped.
void recordRead(Connection* conn) {
  char buf[64];
  ssize_t n = conn->Ctype->read(conn, buf, sizeof buf);
  if (n > 0 && gRead) gRead->append(buf, static_cast<size_t>(n));
}

// The request may have arrived before the loop watches the descriptor, so the hand-over itself
// must call the read handler. The test stops pumping once the client is registered, then makes one
// hand-over call and expects the bytes from that alone.
TEST_F(TlsConnTest, DataSentWithTheHandshakeIsReadAtHandOver) {
  cf->SSLEnabled = true;
  Build();
  // Sets the read handler while the connection is still being accepted and traces the loop's event
  // mask for its descriptor; 0 means that the loop does not watch it yet, so it cannot take bytes
  // from the handshake.
  SetNewClientForTest([](Connection* conn, util::Error* err) {
    Client* c = NewClient(conn, err);
    conn->Ctype->set_read_handler(conn, recordRead);
    trace(std::string("registered:") + std::to_string(ConnEventLoop()->GetFileEvents(conn->fd)));
    return c;
  });
  std::string got;
  gRead = &got;
  Listen();
  std::atomic<bool> finished{false};
  std::thread cl([&] {
    test::TlsClient t;
    if (t.Connect("127.0.0.1", cf->SSLPort, gCerts->caCert)) {
      t.SendRaw("PING\r\n");
      while (!finished) usleep(1000);
    }
  });
  // Accept and start the handshake, then wait for it to come back without
  // running the loop.
  ASSERT_TRUE(Pump([&] { return server->GetClientsNum() == 1; }));
  EXPECT_EQ(log, std::vector<std::string>{"registered:0"})
      << "a handler set while accepting registers nothing";
  int64_t end = util::MsTime() + 3000;
  while (server->tlsAcceptConn.Size() == 0 && util::MsTime() < end) usleep(1000);
  usleep(50000);  // the request follows the client's last handshake flight
  // No ProcessEvents call precedes this, so a read event from the loop cannot be what fills `got`.
  handleAsyncTLSConnection(*server);
  EXPECT_EQ(got, "PING\r\n");
  EXPECT_EQ(server->GetTotalConnsReceived(), 1);
  finished = true;
  cl.join();
  // Clients are freed only in TearDown, after `got` is gone, so a late read must not find its
  // address here.
  gRead = nullptr;
}

TEST_F(TlsConnTest, CloseDuringHandshakeIsFinishedByTheHandOver) {
  cf->SSLEnabled = true;
  Build();
  Listen();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(cf->SSLPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(Pump([&] { return server->GetClientsNum() == 1; }));
  // The condition below polls this descriptor; a blocking read would hold up the very loop passes
  // that finish the close.
  util::SetNonBlock(fd, true);
  server->FreeAllClients();  // closes the connection while its handshake runs
  EXPECT_EQ(server->GetClientsNum(), 0);
  // The task stops without waiting for its time-out, and the record is
  // released at hand-over (the sanitizer checks the release).
  int64_t start = util::MsTime();
  ASSERT_TRUE(Pump([&] {
    char c;
    return ::read(fd, &c, 1) == 0 && server->tlsAcceptConn.Size() == 0;
  }));
  // 900 ms is under the one-second handshake limit, so passing shows that the close ended the
  // handshake and not the time-out.
  EXPECT_LT(util::MsTime() - start, 900);
  close(fd);
}

// Failed allocations on the handshake thread, from any point on: each
// connection it took comes back to the loop, admitted or closed, and the
// thread serves on.
TEST_F(TlsConnTest, HandshakeThreadOutOfMemoryHandsEveryConnectionBack) {
  cf->SSLEnabled = true;
  Build();
  Listen();
  // Static because the hook is a plain function pointer and its lambda cannot capture. It is set
  // to 0 separately, since a static keeps its value when the test is repeated in one process.
  static int registered;
  registered = 0;
  SetNewClientForTest([](Connection* conn, util::Error* err) {
    registered++;
    return NewClient(conn, err);
  });
  // Far more failures than one handshake can use up, so once they start, they last until they are
  // switched off.
  constexpr int kFails = 1 << 20;
  // Switches the failures off however the test is left, so that they cannot reach later tests.
  struct stopFailing {
    ~stopFailing() { velk::testing::FailOnThreadsNamed("tls-handshake", 0, 0); }
  } stop;
  for (bool tlsPeer : {false, true}) {
    for (int skip = 0; skip < 6; skip++) {
      SCOPED_TRACE(std::string(tlsPeer ? "tls peer" : "peer failing the handshake") + ", skip " +
                   std::to_string(skip));
      int64_t admitted = server->GetTotalConnsReceived();
      int before = registered;
      // Armed before the peer connects, so that the skipped allocations are counted from the start
      // of this connection's handling.
      velk::testing::FailOnThreadsNamed("tls-handshake", skip, kFails);
      std::atomic<bool> finished{false};
      std::thread cl;
      int fd = -1;
      if (tlsPeer) {
        cl = std::thread([&] {
          test::TlsClient t;
          if (t.Connect("127.0.0.1", cf->SSLPort, gCerts->caCert))
            while (!finished) usleep(1000);
        });
      } else {
        fd = test::Dial(cf->SSLPort);
        EXPECT_GE(fd, 0);
        // These bytes are not a TLS record, so the handshake fails even where memory does not run
        // out.
        EXPECT_EQ(::write(fd, "PING\r\n\r\n", 8), 8);
      }
      // Taken by the thread, then handed back: admitted, or failed and freed.
      bool back = Pump([&] {
        server->FreeConnsInAsyncFreeQueue();
        // GetClientsNum is also 0 before the accept, so `registered` must have grown first. Then 0
        // clients means failed and freed, and a higher total means admitted.
        return registered > before &&
               (server->GetClientsNum() == 0 || server->GetTotalConnsReceived() > admitted);
      });
      EXPECT_TRUE(back) << "the connection was never handed back";
      // Only skip 0 is sure to meet an allocation; with a larger skip the thread may finish before
      // the failures begin.
      if (skip == 0) {
        EXPECT_LT(velk::testing::NamedFailuresLeft(), kFails) << "no allocation failed";
      }
      velk::testing::FailOnThreadsNamed("tls-handshake", 0, 0);
      // The read blocks, so it is tried only when the connection is known to have come back
      // without being admitted.
      if (back && fd >= 0 && server->GetTotalConnsReceived() == admitted) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        // Closing a socket that still holds unread bytes, here the PING, can send a reset instead
        // of a normal end, so both count as closed.
        EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "the connection was closed";
      }
      finished = true;
      if (cl.joinable()) cl.join();
      server->FreeAllClients();
      // A connection still queued here would be handed over during the next round and disturb its
      // counts.
      EXPECT_TRUE(Pump([&] { return server->tlsAcceptConn.Size() == 0; }));
      if (fd >= 0) close(fd);
    }
  }
}

// Memory running out while an accepted TLS connection is set up and its
// handshake started: the connection is admitted with its handshake running,
// or closed, never left open without an owner.
TEST_F(TlsConnTest, OutOfMemoryStartingTheHandshakeAdmitsOrCloses) {
  cf->SSLEnabled = true;
  Build();
  ASSERT_TRUE(InitTlsConfig(*server).ok());
  // Runs one accept with `budget` allocations allowed and returns how many it used.
  auto attempt = [&](int budget) {
    int p[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
    // Made before the budget applies, so that failures fall on acceptCommonHandler and not on
    // making the record. p[0] now belongs to the connection; p[1] plays the client.
    Connection* conn = ConnCreateAcceptedTLS(p[0], "", ConnAddr{"127.0.0.1", 40000, ""});
    int used = 0;
    velk::testing::CompletesWith(budget, [&] {
      acceptCommonHandler(*server, conn, 0);
      // Reached only if the handler returns; when a failed allocation escapes from it, `used`
      // stays 0.
      used = budget - velk::testing::AllocationsLeft();
    });
    server->FreeAllClients();  // abandons a handshake still running
    EXPECT_TRUE(Pump([&] {
      server->FreeConnsInAsyncFreeQueue();
      char c;
      // With MSG_DONTWAIT, recv gives -1 while the other end is open and silent, and 0 once it is
      // closed. The queue must be empty too, as the record is released at hand-over.
      return ::recv(p[1], &c, 1, MSG_DONTWAIT) == 0 && server->tlsAcceptConn.Size() == 0;
    }, 2000)) << "the connection was left open";
    EXPECT_EQ(server->GetClientsNum(), 0);
    close(p[1]);
    return used;
  };
  velk::testing::ForEveryAllocationCount(attempt);
}

// Memory running out while a connection record is made: nothing is left
// behind (the sanitizer checks the release) and the descriptor stays the
// caller's, open.
TEST_F(TlsConnTest, OutOfMemoryMakingAConnectionLeavesNothingBehind) {
  cf->SSLEnabled = true;
  Build();
  ASSERT_TRUE(InitTlsConfig(*server).ok());
  // Texts past the strings' own room, so that copying them allocates.
  const ConnAddr addr{"2001:db8:1234:5678:9abc:def0:1234:5678", 40000, "a-long-zone-name"};
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "socket");
    auto attempt = [&](int budget) {
      int p[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
      Connection* conn = nullptr;
      int used = 0;
      bool made = velk::testing::CompletesWith(budget, [&] {
        conn = tls ? ConnCreateAcceptedTLS(p[0], "", addr) : NewSocketConnection(p[0], addr, CONN_STATE_ACCEPTING);
        used = budget - velk::testing::AllocationsLeft();
      });
      // A finished connection owns p[0] and closes it. After a failure the descriptor is still the
      // test's, so it is checked and closed here.
      if (made) {
        conn->Ctype->close(conn);
      } else {
        EXPECT_NE(fcntl(p[0], F_GETFD), -1) << "the caller's descriptor was closed";
        close(p[0]);
      }
      close(p[1]);
      return used;
    };
    velk::testing::ForEveryAllocationCount(attempt);
  }
}

// A TLS peer on its own thread: completes one handshake with `cfg` and
// echoes one line back, or with `echoBytes` that many bytes, then closes.
struct Peer {
  // Set by the constructor before the thread starts, so the thread and the test can both read them
  // without a lock.
  int lfd = -1, port = 0;
  std::thread th;
  // Written by the thread, so it may be read only after th is joined.
  util::Error hsErr;
  std::shared_ptr<util::TlsConfig> cfg;

  // The socket is listening before the constructor returns, so a test can connect at once, even if
  // the thread has not yet reached its accept.
  explicit Peer(const CertFiles& f, size_t echoBytes = 0) {
    util::Error err;
    cfg = util::CreateTlsConfig4Server(f.serverCert, f.serverKey, f.caCert, "", "no", &err);
    port = test::FreePort();
    lfd = util::_tcpServer("127.0.0.1", port, AF_INET, 16, &err);
    // The thread keeps `this`, so a Peer must stay at one address until its destructor has joined
    // the thread.
    th = std::thread([this, echoBytes] {
      util::Error e;
      util::PeerAddr pa;
      int fd = -1;
      // 500 tries with 10 ms between them give up after about five seconds, so a test that never
      // connects cannot hang the join.
      for (int i = 0; i < 500 && fd < 0; i++) {
        fd = util::TcpAccept(lfd, &pa, &e);
        if (fd < 0) usleep(10000);
      }
      if (fd < 0) return;
      util::SetNonBlock(fd, true);
      auto t = util::TlsConn::New(*cfg, fd, pa, &e);
      hsErr = t->HandshakeWithin(2000, 3000);
      if (hsErr.ok()) {
        std::string line;
        char buf[256];
        int64_t end = util::MsTime() + 3000;
        auto more = [&] { return echoBytes ? line.size() < echoBytes : line.find('\n') == std::string::npos; };
        while (more() && util::MsTime() < end) {
          ssize_t n = t->Read(buf, sizeof buf, &e);
          if (n > 0) line.append(buf, static_cast<size_t>(n));
          else if (n == 0 || !e.ok()) break;
          else usleep(1000);
        }
        // A write may take only part of the data, or nothing while the socket is full, so `at`
        // moves by what was accepted. Reading and writing share the one three-second deadline.
        for (size_t at = 0; at < line.size() && util::MsTime() < end;) {
          ssize_t n = t->Write(line.data() + at, line.size() - at, &e);
          if (n > 0) at += static_cast<size_t>(n);
          else if (!e.ok()) break;
          else usleep(1000);
        }
        usleep(100000);
      }
      // The TLS object works over fd, so it goes before the descriptor is closed.
      t.reset();
      close(fd);
    });
  }
  ~Peer() {
    // The thread accepts on lfd, so it must end before lfd is closed. The join is bounded by the
    // thread's own limits for accept, handshake and echo.
    th.join();
    close(lfd);
  }
};

TEST_F(TlsConnTest, BlockingConnectVerifiesThePeer) {
  cf->SSLTlsReplication = true;
  Build();
  ASSERT_TRUE(InitTlsConfig(*server).ok());
  {
    // Its certificate comes from the other CA, while cf names the trusted one, so verification
    // fails on the connecting side.
    Peer foreign(*gOther);
    Connection* conn = ConnCreateTLS();
    EXPECT_EQ(CT_TLS.blocking_connect(conn, "127.0.0.1", foreign.port, 2000), C_ERR);
    EXPECT_EQ(conn->State, CONN_STATE_ERROR);
    EXPECT_NE(conn->last_err.Text().find("certificate verify failed"), std::string::npos)
        << conn->last_err.Text();
    // A failed connect leaves the record with its caller, who still has to close it.
    CT_TLS.close(conn);
  }
  {
    Peer trusted(*gCerts);
    Connection* conn = ConnCreateTLS();
    ASSERT_EQ(CT_TLS.blocking_connect(conn, "127.0.0.1", trusted.port, 2000), C_OK)
        << conn->last_err.Text();
    EXPECT_EQ(conn->State, CONN_STATE_CONNECTED);
    EXPECT_EQ(CT_TLS.get_type(conn), CONN_TYPE_TLS);
    util::Error err;
    EXPECT_EQ(CT_TLS.sync_write(conn, "hello\r\n", 7, 1000, &err), 7);
    char line[64];
    // Seven bytes come back, but the "\r\n" is not counted in the result, which leaves 5.
    EXPECT_EQ(CT_TLS.sync_readline(conn, line, sizeof line, 2000, &err), 5) << err.Text();
    EXPECT_EQ(std::string(line, 5), "hello");
    CT_TLS.close(conn);
  }
}

// The synchronous calls keep the plain socket's contract although the
// layer moves one record per call: every byte, or -1 and the error.
TEST_F(TlsConnTest, SyncCallsMoveEveryByteOrFail) {
  cf->SSLTlsReplication = true;
  Build();
  ASSERT_TRUE(InitTlsConfig(*server).ok());
  // A TLS record carries at most 16384 bytes, so 100000 bytes need seven: six full ones and 1696
  // bytes more.
  const size_t size = 100000;  // six records and more
  Peer echo(*gCerts, size);
  Connection* conn = ConnCreateTLS();
  ASSERT_EQ(CT_TLS.blocking_connect(conn, "127.0.0.1", echo.port, 2000), C_OK) << conn->last_err.Text();
  std::string out(size, '\0');
  // 16384 is 4 more than a multiple of 26, so each full record starts four letters further on, and
  // lost or swapped records show up in the comparison.
  for (size_t i = 0; i < size; i++) out[i] = static_cast<char>('a' + i % 26);
  util::Error err;
  EXPECT_EQ(CT_TLS.sync_write(conn, out.data(), size, 3000, &err), static_cast<ssize_t>(size)) << err.Text();
  std::string in(size, '\0');
  EXPECT_EQ(CT_TLS.sync_read(conn, in.data(), size, 3000, &err), static_cast<ssize_t>(size)) << err.Text();
  EXPECT_TRUE(in == out) << "the bytes come back in order";
  // The peer is gone: the read meets its end, a write fails at last.
  char more[16];
  EXPECT_EQ(CT_TLS.sync_read(conn, more, sizeof more, 3000, &err), -1);
  EXPECT_FALSE(err.ok());
  ssize_t w = 0;
  // The first writes after the peer has closed can still succeed into the kernel's buffers; the
  // error shows only once the peer's reset arrives, hence the repeats.
  for (int i = 0; i < 50 && w != -1; i++) w = CT_TLS.sync_write(conn, out.data(), size, 1000, &err);
  EXPECT_EQ(w, -1);
  EXPECT_FALSE(err.ok());
  CT_TLS.close(conn);
}

// Closes the connection from inside its own event, so the caller must not touch conn once this
// returns.
void closeOnRead(Connection* conn) {
  trace("read");
  conn->Ctype->close(conn);
}
void traceWrite(Connection*) { trace("write"); }

TEST_F(TlsConnTest, HandlerClosingItsConnectionStopsTheEvent) {
  cf->SSLTlsReplication = true;
  Build();
  ASSERT_TRUE(InitTlsConfig(*server).ok());
  Peer trusted(*gCerts);
  Connection* conn = ConnCreateTLS();
  ASSERT_EQ(CT_TLS.blocking_connect(conn, "127.0.0.1", trusted.port, 2000), C_OK)
      << conn->last_err.Text();
  ASSERT_EQ(CT_TLS.set_read_handler(conn, closeOnRead), C_OK);
  ASSERT_EQ(CT_TLS.set_write_handler(conn, traceWrite, 0), C_OK);
  util::Error err;
  CT_TLS.sync_write(conn, "x\n", 2, 1000, &err);  // the peer echoes it back
  // Called directly with both flags, so that the read and the write are due in the same event;
  // through the loop they might come apart. The test does not close conn afterwards, because
  // closeOnRead has done so.
  CT_TLS.ae_handler(server->el, conn->fd, conn, AE_READABLE | AE_WRITABLE);
  EXPECT_EQ(log, std::vector<std::string>{"read"}) << "no write handler after the close";
}

// Called for success and failure alike; conn->State tells them apart.
void traceConnected(Connection* conn) {
  trace(conn->State == CONN_STATE_CONNECTED ? "connected" : "failed");
}

TEST_F(TlsConnTest, AsyncConnectHandsTheLinkBack) {
  cf->SSLTlsReplication = true;
  Build();
  ASSERT_TRUE(InitTlsConfig(*server).ok());
  Peer trusted(*gCerts);
  Connection* conn = ConnCreateTLS();
  ASSERT_EQ(CT_TLS.connect(conn, "127.0.0.1", trusted.port, "", traceConnected), C_OK);
  // connect only starts the work; the result comes later through the handler, during Pump.
  EXPECT_EQ(conn->State, CONN_STATE_CONNECTING);
  ASSERT_TRUE(Pump([&] { return !log.empty(); }));
  EXPECT_EQ(log, std::vector<std::string>{"connected"});
  // The handler is cleared once it has run, so it reports a connect only once.
  EXPECT_EQ(conn->conn_handler, nullptr);
  util::Error err;
  EXPECT_EQ(CT_TLS.sync_write(conn, "ok\n", 3, 1000, &err), 3);
  char line[16];
  EXPECT_EQ(CT_TLS.sync_readline(conn, line, sizeof line, 2000, &err), 2);
  CT_TLS.close(conn);
}

// A connect that fails, refused or in its handshake, reaches the owner at
// once, as over a plain socket: a replica or bus link dials again at its
// next run instead of waiting out its time-out.
TEST_F(TlsConnTest, AsyncConnectFailuresReachTheOwner) {
  cf->SSLTlsReplication = true;
  Build();
  ASSERT_TRUE(InitTlsConfig(*server).ok());
  struct Case {
    const char* what;
    const CertFiles* peer;  // null: nothing listens
    const char* error;
  } cases[] = {{"refused", nullptr, "refused"}, {"a foreign peer", gOther, "certificate verify failed"}};
  for (const Case& c : cases) {
    log.clear();
    std::unique_ptr<Peer> peer;
    int port = 0;
    if (c.peer) {
      peer = std::make_unique<Peer>(*c.peer);
      port = peer->port;
    } else {
      port = test::FreePort();
    }
    Connection* conn = ConnCreateTLS();
    // Starting succeeds even in the refused case, so the owner learns of both failures only
    // through the handler.
    ASSERT_EQ(CT_TLS.connect(conn, "127.0.0.1", port, "", traceConnected), C_OK) << c.what;
    EXPECT_TRUE(Pump([&] { return !log.empty(); })) << c.what;
    EXPECT_EQ(log, std::vector<std::string>{"failed"}) << c.what;
    EXPECT_EQ(conn->State, CONN_STATE_ERROR) << c.what;
    EXPECT_NE(conn->last_err.Text().find(c.error), std::string::npos) << c.what << ": " << conn->last_err.Text();
    EXPECT_EQ(conn->conn_handler, nullptr) << c.what;
    CT_TLS.close(conn);
  }
}

TEST_F(TlsConnTest, ConnectToAHostNameIsRefused) {
  cf->SSLTlsReplication = true;
  Build();
  ASSERT_TRUE(InitTlsConfig(*server).ok());
  Connection* conn = ConnCreateTLS();
  // The name is turned down by the call itself, with C_ERR as its result, so there is nothing to
  // pump for. The record remains and is closed below.
  EXPECT_EQ(CT_TLS.connect(conn, "localhost", 1, "", traceConnected), C_ERR);
  EXPECT_EQ(conn->fd, -1) << "the started socket is released";
  CT_TLS.close(conn);
}

}  // namespace
}  // namespace velk::engine
