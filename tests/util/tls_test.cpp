#include "util/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/failed_alloc.h"
#include "support/server.h"
#include "support/tls_certs.h"
#include "util/util.h"

namespace velk::util {
namespace {

using test::CertFiles;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::string(test::MakeTempDir());
    certs = new CertFiles(test::MakeTestCerts(*dir, "one"));
    other = new CertFiles(test::MakeTestCerts(*dir, "two"));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir);
    delete dir;
    delete certs;
    delete other;
  }
  static std::string* dir;
  static CertFiles* certs;  // the trusted CA and its certificates
  static CertFiles* other;  // a second, unrelated CA

  std::shared_ptr<TlsConfig> Server(const std::string& auth, const CertFiles& f = *certs) {
    Error err;
    auto cfg = CreateTlsConfig4Server(f.serverCert, f.serverKey, certs->caCert, "", auth, &err);
    EXPECT_TRUE(cfg) << err.Text();
    return cfg;
  }
  std::shared_ptr<TlsConfig> Client(const CertFiles* withCert, const std::string& ca) {
    Error err;
    auto cfg = CreateTlsConfig4Client(withCert ? withCert->clientCert : "",
                                      withCert ? withCert->clientKey : "", ca, "", "yes", &err);
    EXPECT_TRUE(cfg) << err.Text();
    return cfg;
  }
};

std::string* TlsTest::dir;
CertFiles* TlsTest::certs;
CertFiles* TlsTest::other;

// Two layers over a non-blocking socket pair.
struct Link {
  int fds[2] = {-1, -1};
  std::unique_ptr<TlsConn> srv, cli;
  Error srvErr, cliErr;

  Link(const TlsConfig& s, const TlsConfig& c) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    Error err;
    srv = TlsConn::New(s, fds[0], {}, &err);
    cli = TlsConn::New(c, fds[1], {}, &err);
  }
  ~Link() {
    srv.reset();
    cli.reset();
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  // Steps both sides until neither can go on; true when both finished.
  bool Handshake() {
    int s = TLS_HS_WANT_READ, c = TLS_HS_WANT_READ;
    for (int i = 0; i < 100; i++) {
      if (c != TLS_HS_DONE && c != TLS_HS_FAILED) c = cli->Handshake(&cliErr);
      if (s != TLS_HS_DONE && s != TLS_HS_FAILED) s = srv->Handshake(&srvErr);
      if ((s == TLS_HS_DONE || s == TLS_HS_FAILED) && (c == TLS_HS_DONE || c == TLS_HS_FAILED))
        break;
    }
    return s == TLS_HS_DONE && c == TLS_HS_DONE;
  }
  // The server reads what the client sent; a refused client may only learn
  // of the refusal here (TLS 1.3 ends its side of the handshake first).
  bool Exchange() {
    Error err;
    if (cli->Write("ping", 4, &err) != 4) return false;
    char buf[16];
    for (int i = 0; i < 10; i++) {
      ssize_t n = srv->Read(buf, sizeof buf, &err);
      if (n == 4) return std::string(buf, 4) == "ping";
      if (n == 0 || !err.ok()) return false;
    }
    return false;
  }
};

TEST_F(TlsTest, CaPoolSources) {
  std::string caDir = *dir + "/cadir";
  std::filesystem::create_directory(caDir);
  std::filesystem::copy_file(certs->caCert, caDir + "/a.crt");
  std::filesystem::copy_file(other->caCert, caDir + "/b.crt");
  std::string badDir = *dir + "/baddir";
  std::filesystem::create_directory(badDir);
  test::WriteFile(badDir + "/notes.txt", "no certificate here\n");
  std::string emptyDir = *dir + "/emptydir";
  std::filesystem::create_directory(emptyDir);
  std::string missing = *dir + "/missing.crt";

  struct Case {
    std::string file, caDirArg, wantErr;
    int wantCount;
  } cases[] = {
      {certs->caCert, "", "", 1},
      {"", caDir, "", 2},
      {certs->caCert, caDir, "", 3},
      {missing, caDir, "cannot load root CA certification:" + missing, 0},
      {certs->serverKey, "", "cannot load root CA certification:" + certs->serverKey, 0},
      {"", badDir, "cannot load root CA certification" + badDir + "/notes.txt", 0},
      {"", emptyDir, "root ca certification not set", 0},
      {"", *dir + "/no-such-dir", "root ca certification not set", 0},
      {"", "", "root ca certification not set", 0},
  };
  for (const auto& c : cases) {
    Error err;
    int count = 0;
    CertPool pool = loadCaCert(c.file, c.caDirArg, &err, &count);
    SCOPED_TRACE(c.file + " | " + c.caDirArg);
    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_EQ(static_cast<bool>(pool), c.wantErr.empty());
    if (pool) {
      EXPECT_EQ(count, c.wantCount);
    }
  }
}

TEST_F(TlsTest, LoadCaCertFileReportsWhetherCertificatesWereAdded) {
  CertPool pool(X509_STORE_new());
  bool added = true;
  EXPECT_TRUE(loadCaCertFile(pool.get(), certs->serverKey, &added).ok());
  EXPECT_FALSE(added) << "a key file holds no certificate";
  EXPECT_TRUE(loadCaCertFile(pool.get(), certs->caCert, &added).ok());
  EXPECT_TRUE(added);
  Error err = loadCaCertFile(pool.get(), *dir + "/absent.pem", &added);
  EXPECT_NE(err.Text().find("no such file or directory"), std::string::npos) << err.Text();
}

TEST_F(TlsTest, ServerSettingsErrors) {
  std::string garbage = *dir + "/garbage.key";
  test::WriteFile(garbage, "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
  std::string missing = *dir + "/nothing.pem";
  struct Case {
    std::string cert, key, ca, wantPrefix;
  } cases[] = {
      {certs->serverCert, "", certs->caCert, "tls cert file or key file is empty"},
      {"", certs->serverKey, certs->caCert, "tls cert file or key file is empty"},
      {missing, certs->serverKey, certs->caCert, "tls cert file no exits: " + missing},
      {certs->serverCert, missing, certs->caCert, "tls cert key file no exits: " + missing},
      {certs->serverCert, garbage, certs->caCert, "tls: cannot load private key"},
      {certs->serverCert, other->serverKey, certs->caCert, "tls: "},
      {certs->serverCert, certs->serverKey, "", "root ca certification not set"},
  };
  for (const auto& c : cases) {
    Error err;
    auto cfg = CreateTlsConfig4Server(c.cert, c.key, c.ca, "", "no", &err);
    EXPECT_FALSE(cfg);
    EXPECT_EQ(err.Text().rfind(c.wantPrefix, 0), 0u) << err.Text();
  }
}

TEST_F(TlsTest, ClientAuthenticationModes) {
  struct Case {
    const char* text;
    int mode;
  } cases[] = {{"no", TLS_NO_CLIENT_CERT},
               {"optional", TLS_VERIFY_CLIENT_CERT_IF_GIVEN},
               {"yes", TLS_REQUIRE_AND_VERIFY_CLIENT_CERT},
               {"require", TLS_REQUIRE_AND_VERIFY_CLIENT_CERT},
               {"YES", TLS_REQUIRE_AND_VERIFY_CLIENT_CERT},
               {"No", TLS_REQUIRE_AND_VERIFY_CLIENT_CERT},
               {"Optional", TLS_REQUIRE_AND_VERIFY_CLIENT_CERT}};
  for (const auto& c : cases) {
    auto cfg = Server(c.text);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->clientAuth, c.mode) << c.text;
  }
}

TEST_F(TlsTest, ClientSettingsWithoutKeySendNoCertificate) {
  Error err;
  auto cfg = CreateTlsConfig4Client(certs->clientCert, "", certs->caCert, "", "yes", &err);
  ASSERT_TRUE(cfg) << err.Text();
  EXPECT_FALSE(cfg->hasCertificate);
  cfg = CreateTlsConfig4Client(certs->clientCert, *dir + "/gone.key", certs->caCert, "", "yes",
                               &err);
  EXPECT_FALSE(cfg);
  EXPECT_EQ(err.Text(), "tls cert key file no exits: " + *dir + "/gone.key");
}

TEST_F(TlsTest, HandshakeByClientCertificateMode) {
  struct Case {
    const char* auth;
    const CertFiles* clientCert;  // null: none sent
    bool accepted;
  } cases[] = {
      {"no", nullptr, true},
      {"no", other, true},  // not asked for, so not checked
      {"optional", nullptr, true},
      {"optional", certs, true},
      {"optional", other, false},
      {"yes", certs, true},
      {"yes", nullptr, false},
      {"yes", other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.auth) + (c.clientCert == nullptr ? " none"
                                        : c.clientCert == certs ? " trusted"
                                                                : " foreign"));
    auto s = Server(c.auth);
    auto cl = Client(c.clientCert, certs->caCert);
    Link l(*s, *cl);
    bool ok = l.Handshake() && l.Exchange();
    EXPECT_EQ(ok, c.accepted) << l.srvErr.Text() << " / " << l.cliErr.Text();
  }
}

TEST_F(TlsTest, OutgoingLinkRefusesServerFromAnotherAuthority) {
  // Even with "no" (about incoming clients), the peer's chain is verified.
  Error err;
  auto cl = CreateTlsConfig4Client("", "", certs->caCert, "", "no", &err);
  ASSERT_TRUE(cl);
  auto s = Server("no", *other);
  Link l(*s, *cl);
  EXPECT_FALSE(l.Handshake());
  EXPECT_NE(l.cliErr.Text().find("certificate verify failed"), std::string::npos)
      << l.cliErr.Text();
}

TEST_F(TlsTest, ReadAndWriteResults) {
  auto s = Server("no");
  auto cl = Client(nullptr, certs->caCert);
  Link l(*s, *cl);
  ASSERT_TRUE(l.Handshake());
  Error err;
  char buf[64];
  EXPECT_EQ(l.srv->Read(buf, sizeof buf, &err), -1);
  EXPECT_TRUE(err.ok()) << "no data is no error";
  ASSERT_EQ(l.cli->Write("hello world", 11, &err), 11);
  EXPECT_EQ(l.srv->Read(buf, 5, &err), 5);
  EXPECT_EQ(l.srv->Pending(), 6) << "the rest of the record stays decrypted in the layer";
  EXPECT_EQ(l.srv->Read(buf, sizeof buf, &err), 6);
  EXPECT_EQ(std::string(buf, 6), " world");
  close(l.fds[1]);
  l.fds[1] = -1;
  EXPECT_EQ(l.srv->Read(buf, sizeof buf, &err), 0) << err.Text();
}

TEST_F(TlsTest, HandshakeWithinTimesOutOnSilentPeer) {
  auto s = Server("no");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  Error err;
  auto srv = TlsConn::New(*s, fds[0], {}, &err);
  ASSERT_TRUE(srv);
  Error hs = srv->HandshakeWithin(50, 1000);
  EXPECT_EQ(hs.Text(), "tls: handshake timeout");
  close(fds[0]);
  close(fds[1]);
}

TEST_F(TlsTest, HandshakeWithinEndsOnTricklingPeerAtTheOverallDeadline) {
  auto s = Server("no");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  Error err;
  auto srv = TlsConn::New(*s, fds[0], {}, &err);
  std::atomic<bool> stop{false};
  // One byte of a record header every 20 ms: each step makes progress.
  std::thread trickle([&] {
    const char hello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
    for (size_t i = 0; i < sizeof hello - 1 && !stop; i++) {
      if (write(fds[1], hello + i, 1) != 1) break;
      usleep(20000);  // the trickle's pace is what the test is about
    }
  });
  int64_t start = MsTime();
  Error hs = srv->HandshakeWithin(100, 150);
  int64_t took = MsTime() - start;
  stop = true;
  trickle.join();
  EXPECT_EQ(hs.Text(), "tls: handshake timeout");
  EXPECT_LT(took, 1000);
  close(fds[0]);
  close(fds[1]);
}

// A handshake that fails while allocations fail: it still ends failed, with
// the layer's reason or "out of memory", and throws nothing.
TEST_F(TlsTest, HandshakeFailureUnderFailedAllocations) {
  auto s = Server("no");
  auto attempt = [&](int allowed) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    Error err;
    auto srv = TlsConn::New(*s, fds[0], {}, &err);
    EXPECT_TRUE(srv);
    const char junk[] = "this is not a record of the layer at all\r\n";
    EXPECT_EQ(write(fds[1], junk, sizeof junk - 1), ssize_t(sizeof junk - 1));
    int r = TLS_HS_DONE, used = 0;
    const bool done = velk::testing::CompletesWith(allowed, [&] {
      if (srv) r = srv->Handshake(&err);
      used = allowed - velk::testing::AllocationsLeft();
    });
    EXPECT_TRUE(done) << "threw after " << allowed << " allocations";
    EXPECT_EQ(r, TLS_HS_FAILED);
    if (err.Text() != "out of memory") {
      EXPECT_EQ(err.Text().rfind("tls: ", 0), 0u) << err.Text();
      EXPECT_GT(err.Text().size(), 5u);
    }
    srv.reset();
    close(fds[0]);
    close(fds[1]);
    return used;
  };
  EXPECT_GT(velk::testing::ForEveryAllocationCount(attempt), 0);
}

}  // namespace
}  // namespace velk::util
