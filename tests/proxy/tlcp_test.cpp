// GM/T TLS through the proxy in process, against a real server, with the
// test tree's own client.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy.h"
#include "support/gm_certs.h"
#include "support/resp.h"
#include "support/server.h"
#include "support/tlcp_client.h"

namespace velk::proxy {
namespace {

using test::TlcpClient;
using test::TlcpClientOptions;

// Certificate DER of a PEM file, through the openssl command.
std::string derOf(const std::string& pem) {
  // The DER lands beside its PEM, as SS.cert.pem.der for SS.cert.pem, and goes when the test
  // removes the directory. The path enters a shell command unquoted, so it must hold no spaces or
  // shell characters.
  std::string out = pem + ".der";
  std::system(("openssl x509 -in " + pem + " -outform DER -out " + out).c_str());
  return test::ReadFile(out);
}

// A GM/T TLS proxy on an accept thread of its own, stopped by its destructor. The thread and the
// listener point into this object, so it must stay in place while it serves.
struct GmProxy {
  Listener l;
  std::atomic<int> active{0};
  std::thread th;
  int port = test::FreePort();
  bool Start(const std::string& certDir, int remotePort) {
    ProxySettings s;
    s.bind = s.remoteIP = "127.0.0.1";
    s.port = port;
    s.remotePort = remotePort;
    s.laddr = "127.0.0.1:" + std::to_string(port);
    s.raddr = "127.0.0.1:" + std::to_string(remotePort);
    s.cript = s.gm = true;
    s.certPath = certDir;
    // Listening runs on the caller's thread, so a failure comes back as false with no thread
    // started.
    if (!Listen(s, &l).ok()) return false;
    // Set before the thread exists, since Serve works on the same listener without a lock here.
    l.active = &active;
    th = std::thread([this] { Serve(&l); });
    return true;
  }
  ~GmProxy() {
    // The shutdown makes Serve return, which the join needs. The descriptor is closed only after
    // the join, so the accept thread cannot meet its number reused by another file.
    if (l.fd >= 0) {
      shutdown(l.fd, SHUT_RDWR);
      if (th.joinable()) th.join();
      close(l.fd);
    }
    // Connections can outlast the accept thread and are still counted in `active`, a member of
    // this object, so it must not go before they do.
    test::Eventually([this] { return active.load() == 0; }, 15000, 10);
  }
};

// One server, certificate directory and proxy serve the whole suite, so each test must leave the
// proxy serving and use keys of its own.
struct TlcpTest : ::testing::Test {
  static inline std::unique_ptr<test::ServerProcess> server;
  static inline std::string dir;
  static inline std::unique_ptr<GmProxy> proxy;
  static void SetUpTestSuite() {
    server = std::make_unique<test::ServerProcess>();
    ASSERT_TRUE(server->Start()) << server->Stderr();
    dir = test::MakeTempDir();
    test::MakeGmCerts(dir);
    proxy = std::make_unique<GmProxy>();
    // Comes last because it needs the server's port and the certificate files.
    ASSERT_TRUE(proxy->Start(dir, server->port));
  }
  static void TearDownTestSuite() {
    // The proxy goes first, while the server its connections lead to is still up.
    proxy.reset();
    server.reset();
    std::filesystem::remove_all(dir);
  }
  // A fresh client through the proxy still gets served.
  static void ExpectServed() {
    // A failed ASSERT leaves only this helper: the failure is recorded and the calling test runs
    // on.
    TlcpClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", proxy->port)) << c.error;
    EXPECT_EQ(c.Cmd({"PING"}).str, "PONG");
  }
};

TEST_F(TlcpTest, CommandsAndLargeValuesThroughTheProxy) {
  TlcpClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", proxy->port)) << c.error;
  // Signing certificate, encryption certificate, then the CA.
  ASSERT_EQ(c.certs.size(), 3u);
  EXPECT_EQ(c.certs[0], derOf(dir + "/SS.cert.pem"));
  EXPECT_EQ(c.certs[1], derOf(dir + "/SE.cert.pem"));
  EXPECT_EQ(c.certs[2], derOf(dir + "/CA.cert.pem"));
  EXPECT_EQ(c.Cmd({"SET", "gm:k", "v"}).str, "OK");
  EXPECT_EQ(c.Cmd({"GET", "gm:k"}).str, "v");
  std::string big(200000, '\0');
  // Runs through all of 0 to 250 before repeating (0, 131, 11, ...), zero bytes and line ends
  // included. As 16384 is no multiple of 251, a lost or swapped full record shifts the pattern and
  // shows.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 % 251);
  EXPECT_EQ(c.Cmd({"SET", "gm:big", big}).str, "OK");
  // Taken after the SET, so that the difference counts only the records of the GET's reply.
  int before = c.dataRecords;
  EXPECT_EQ(c.Cmd({"GET", "gm:big"}).str, big);
  // 200000 bytes need at least 13 records of 16384.
  EXPECT_GE(c.dataRecords - before, 13);
  std::string many;
  for (int i = 0; i < 300; i++) many += test::EncodeCommand({"ECHO", std::to_string(i)});
  ASSERT_TRUE(c.SendData(many));
  // Stops at the first mismatch, because every later reply would be out of step as well.
  for (int i = 0; i < 300; i++) ASSERT_EQ(c.Read().str, std::to_string(i));
}

TEST_F(TlcpTest, RefusedHandshakesGetTheirAlert) {
  // Each row departs from an accepted handshake in one point: the first does not offer 0xE013, the
  // second sets only the last flag, the third changes only the version.
  struct Case {
    const char* what;
    TlcpClientOptions opt;
    int alert;
  } cases[] = {
      {"no ECC_SM4_CBC_SM3", {{0xE011, 0xE053, 0xC02F}, 0x0101, 0, false}, 40},
      {"wrong Finished", {{0xE013}, 0x0101, 0, true}, 51},
      {"other version", {{0xE013}, 0x0303, 0, false}, 70},
  };
  for (const auto& c : cases) {
    TlcpClient cl;
    EXPECT_FALSE(cl.Connect("127.0.0.1", proxy->port, c.opt)) << c.what;
    // Compared before any further wait, so Connect itself must have received the alert.
    EXPECT_EQ(cl.alert, c.alert) << c.what << ": " << cl.error;
    EXPECT_TRUE(cl.WaitAlertOrClose(5000)) << c.what;
  }
  ExpectServed();
}

TEST_F(TlcpTest, WrongMacEndsOnlyThatConnection) {
  TlcpClient other;
  ASSERT_TRUE(other.Connect("127.0.0.1", proxy->port)) << other.error;
  TlcpClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", proxy->port)) << c.error;
  // Shows that both sides agree on their keys, so the alert below answers the spoiled record and
  // not the handshake.
  EXPECT_EQ(c.Cmd({"PING"}).str, "PONG");
  ASSERT_TRUE(c.SendRecord(23, test::EncodeCommand({"PING"}), true));
  EXPECT_TRUE(c.WaitAlertOrClose(5000));
  EXPECT_EQ(c.alert, 20);
  // This session was open before the failure; ExpectServed then covers a new one.
  EXPECT_EQ(other.Cmd({"PING"}).str, "PONG");
  ExpectServed();
}

TEST_F(TlcpTest, GarbageAndHalfHandshakesDisturbNoOne) {
  TlcpClient steady;
  ASSERT_TRUE(steady.Connect("127.0.0.1", proxy->port)) << steady.error;
  // Rows with zero bytes give their length, as a string built from a plain literal would end at
  // the first zero: the short ClientHello would shrink from 11 bytes to 3.
  struct Case {
    const char* what;
    std::string bytes;
  } garbage[] = {
      {"plain RESP", test::EncodeCommand({"PING"})},
      {"HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"huge record length", std::string("\x16\x01\x01\xff\xff", 5) + std::string(100, 'x')},
      {"handshake record with a huge message", std::string("\x16\x01\x01\x00\x04\x01\xff\xff\xff", 9)},
      {"ChangeCipherSpec first", std::string("\x14\x01\x01\x00\x01\x01", 6)},
      {"short ClientHello", std::string("\x16\x01\x01\x00\x06\x01\x00\x00\x02\x01\x01", 11)},
  };
  for (const auto& g : garbage) {
    test::RespClient raw;
    ASSERT_TRUE(raw.Connect("127.0.0.1", proxy->port));
    ASSERT_TRUE(raw.SendRaw(g.bytes));
    // Five seconds is less than the eight that SilentClientMeetsTheHandshakeDeadline requires of
    // the deadline, so the close must come from refusing the bytes, not from running out of time.
    EXPECT_TRUE(raw.WaitClosed(5000)) << g.what;
  }
  // Clients that stop part-way and close.
  for (int stop = 1; stop <= 3; stop++) {
    TlcpClientOptions o;
    o.stopAfter = stop;
    TlcpClient half;
    // Connect reports success when it stops where it was told to, leaving the handshake unfinished
    // on the proxy's side.
    ASSERT_TRUE(half.Connect("127.0.0.1", proxy->port, o)) << half.error;
    half.Close();
  }
  EXPECT_EQ(steady.Cmd({"ECHO", "still here"}).str, "still here");
  ExpectServed();
}

TEST_F(TlcpTest, ManyClientsAtOnce) {
  constexpr int kClients = 16;
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kClients; t++) {
    ts.emplace_back([t, &good] {
      TlcpClient c;
      c.timeoutMs = 30000;
      // A client that fails just leaves `good` short, and the count is checked once all threads
      // are joined.
      if (!c.Connect("127.0.0.1", proxy->port)) return;
      std::string key = "gm:many:" + std::to_string(t);
      // Each client has its own letter, 'a' to 'p', and its own place for the '!', so bytes
      // crossing between connections make the comparison fail.
      std::string value(200000, static_cast<char>('a' + t));
      value[t] = '!';
      bool ok = true;
      for (int round = 0; round < 3 && ok; round++) {
        // The counter reaches 1, 2, 3 only if each INCR ran exactly once on a key that was new.
        ok = c.Cmd({"SET", key, value}).str == "OK" && c.Cmd({"GET", key}).str == value &&
             c.Cmd({"INCR", key + ":n"}).integer == round + 1;
      }
      if (ok) good++;
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(good.load(), kClients);
}

TEST_F(TlcpTest, SilentClientMeetsTheHandshakeDeadline) {
  TlcpClientOptions o;
  o.stopAfter = 2;  // has the server's flight, never answers
  TlcpClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", proxy->port, o)) << c.error;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.WaitAlertOrClose(20000));
  // Together with the wait above, this puts the drop between 8 and 20 seconds: neither cut off
  // early nor held for good.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  ExpectServed();
}

TEST(GmCerts, LoadingFailuresNameTheirStep) {
  std::string base = test::MakeTempDir();
  std::string good = base + "/good";
  std::filesystem::create_directory(good);
  test::MakeGmCerts(good, true);
  struct Case {
    const char* what;
    // Breaks one thing in a private copy of the good directory.
    std::function<void(const std::string&)> spoil;
    // Empty when loading must still succeed, as it does without the CA's key.
    std::string cause;  // with %s for the directory
  } cases[] = {
      {"no SS certificate", [](const std::string& d) { std::filesystem::remove(d + "/SS.cert.pem"); },
       "open %s/SS.cert.pem: no such file or directory"},
      {"no SS key", [](const std::string& d) { std::filesystem::remove(d + "/SS.key.pem"); },
       "open %s/SS.key.pem: no such file or directory"},
      {"no CA certificate", [](const std::string& d) { std::filesystem::remove(d + "/CA.cert.pem"); },
       "open %s/CA.cert.pem: no such file or directory"},
      {"no SE certificate", [](const std::string& d) { std::filesystem::remove(d + "/SE.cert.pem"); },
       "open %s/SE.cert.pem: no such file or directory"},
      {"no SE key", [](const std::string& d) { std::filesystem::remove(d + "/SE.key.pem"); },
       "open %s/SE.key.pem: no such file or directory"},
      {"keys swapped",
       [](const std::string& d) {
         // Both key files now hold the SE key, so the SS certificate meets a key that is not its
         // own.
         std::filesystem::copy_file(d + "/SE.key.pem", d + "/SS.key.pem",
                                    std::filesystem::copy_options::overwrite_existing);
       },
       "private key does not match certificate"},
      {"not PEM", [](const std::string& d) { test::WriteFile(d + "/CA.cert.pem", "junk"); },
       "no PEM certificate found"},
      {"not a key", [](const std::string& d) { test::WriteFile(d + "/SE.key.pem", "junk"); },
       "no PEM private key found"},
      {"P-256 key",
       [](const std::string& d) {
         // Unlike the junk above, this is a well-formed PEM key, so loading gets as far as
         // checking its kind.
         std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "/SE.key.pem")
                         .c_str());
       },
       "private key: not an SM2 key"},
      {"CA key gone", [](const std::string& d) { std::filesystem::remove(d + "/CA.key.pem"); }, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string d = base + "/c" + std::to_string(i++);
    // Creates the directory and copies the files directly in it; without the recursive option,
    // nested directories would not come along with their contents.
    std::filesystem::copy(good, d);
    c.spoil(d);
    util::Error err;
    auto certs = loadGmCerts(d, &err);
    std::string cause = c.cause;
    // For the first case "open %s/SS.cert.pem: ..." becomes "open <base>/c0/SS.cert.pem: ...".
    // Only the first %s is replaced.
    if (auto at = cause.find("%s"); at != std::string::npos) cause.replace(at, 2, d);
    EXPECT_EQ(err.Text(), cause) << c.what;
    // Certificates must be null exactly when an error is expected, so neither a partial result nor
    // a silent failure passes.
    EXPECT_EQ(certs == nullptr, !cause.empty()) << c.what;
  }
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace velk::proxy
