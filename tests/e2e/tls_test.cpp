// The TLS port end to end: client-certificate modes, start-up failures.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"
#include "support/tls_certs.h"
#include "support/tls_client.h"

namespace {

using velk::test::CertFiles;
using velk::test::ServerProcess;
using velk::test::TlsClient;

using Env = std::vector<std::pair<std::string, std::string>>;

Env tlsEnv(const CertFiles& f, int tlsPort, const std::string& auth) {
  return {{"SSL_ENABLE", "true"},
          {"SSL_PORT", std::to_string(tlsPort)},
          {"SSL_TLS_CERT_FILE", f.serverCert},
          {"SSL_TLS_KEY_FILE", f.serverKey},
          {"SSL_TLS_CA_CERT_FILE", f.caCert},
          {"SSL_AUTH_CLIENTS", auth}};
}

using velk::test::Has;

TEST(Tls, PingByClientCertificateMode) {
  std::string dir = velk::test::MakeTempDir();
  CertFiles trusted = velk::test::MakeTestCerts(dir, "trusted");
  CertFiles foreign = velk::test::MakeTestCerts(dir, "foreign");
  for (std::string auth : {"no", "optional", "yes"}) {
    SCOPED_TRACE(auth);
    int tlsPort = velk::test::FreePort();
    ServerProcess s;
    ASSERT_TRUE(s.Start("", tlsEnv(trusted, tlsPort, auth))) << s.Stdout() << s.Stderr();
    EXPECT_TRUE(s.WaitForOutput("Bind tls: 127.0.0.1:" + std::to_string(tlsPort)));
    struct Case {
      const CertFiles* cert;
      bool accepted;
    } cases[] = {
        {nullptr, auth != "yes"},
        {&trusted, true},
        {&foreign, auth == "no"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.cert == nullptr ? "no certificate" : c.cert == &trusted ? "trusted" : "foreign");
      TlsClient t;
      t.timeoutMs = 3000;
      bool connected = t.Connect("127.0.0.1", tlsPort, trusted.caCert,
                                 c.cert ? c.cert->clientCert : "", c.cert ? c.cert->clientKey : "");
      velk::test::Reply r;
      if (connected) r = t.Cmd({"PING"});
      EXPECT_EQ(r.ok() && r.str == "PONG", c.accepted) << t.error;
      if (c.accepted) {
        // Several requests in one record are all answered (the TLS read loop).
        ASSERT_TRUE(t.SendRaw("PING\r\nECHO a\r\nPING\r\n"));
        EXPECT_EQ(t.Read().str, "PONG");
        EXPECT_EQ(t.Read().str, "a");
        EXPECT_EQ(t.Read().str, "PONG");
      }
    }
    // The plain port keeps working beside the TLS port.
    velk::test::RespClient plain;
    ASSERT_TRUE(plain.Connect("127.0.0.1", s.port));
    EXPECT_EQ(plain.Cmd({"PING"}).str, "PONG");
  }
  std::filesystem::remove_all(dir);
}

TEST(Tls, TlsOnlyWhenPlainPortIsZero) {
  std::string dir = velk::test::MakeTempDir();
  CertFiles f = velk::test::MakeTestCerts(dir);
  int tlsPort = velk::test::FreePort();
  Env env = tlsEnv(f, tlsPort, "no");
  env.push_back({"NETWORK_PORT", "0"});
  env.push_back({"NETWORK_BIND", "127.0.0.1"});
  ServerProcess s;
  s.dir = velk::test::MakeTempDir();
  velk::test::WriteFile(s.dir + "/conf.yaml", "");
  ASSERT_TRUE(s.Spawn({"-conf", s.dir + "/conf.yaml"}, env));
  TlsClient t;
  ASSERT_TRUE(velk::test::Eventually([&] { return t.Connect("127.0.0.1", tlsPort, f.caCert); })) << t.error;
  EXPECT_EQ(t.Cmd({"PING"}).str, "PONG");
  std::filesystem::remove_all(dir);
}

TEST(Tls, StartUpFailures) {
  std::string dir = velk::test::MakeTempDir();
  CertFiles f = velk::test::MakeTestCerts(dir);
  std::string badKey = dir + "/bad.key";
  velk::test::WriteFile(badKey, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  std::string textKey = dir + "/text.key";
  velk::test::WriteFile(textKey, "not pem at all\n");
  std::string missing = dir + "/missing.crt";
  struct Case {
    std::string cert, key, ca;
    std::string want;  // in the output
  } cases[] = {
      {f.serverCert, badKey, f.caCert, "load tls certification err: tls: cannot load private key"},
      {f.serverCert, textKey, f.caCert, "load tls certification err: tls: cannot load private key"},
      {f.serverCert, f.caKey, f.caCert, "load tls certification err: tls: cannot load private key " + f.caKey},
      {f.serverCert, f.serverKey, dir + "/none.crt",
       "load tls certification err: cannot load root CA certification:" + dir + "/none.crt"},
      {missing, f.serverKey, f.caCert, missing + " is not exist"},
  };
  for (const auto& c : cases) {
    Env env = {{"SSL_ENABLE", "true"},
               {"SSL_PORT", std::to_string(velk::test::FreePort())},
               {"SSL_TLS_CERT_FILE", c.cert},
               {"SSL_TLS_KEY_FILE", c.key},
               {"SSL_TLS_CA_CERT_FILE", c.ca},
               {"NETWORK_PORT", std::to_string(velk::test::FreePort())},
               {"NETWORK_BIND", "127.0.0.1"}};
    velk::test::ExitResult r = velk::test::RunServer({"-conf", "conf.yaml"}, "SSL:\n  Enable: true\n", env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out + r.err, c.want)) << r.out << r.err;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// TLS clients pipelining at once, so their reads and writes go through the
// I/O workers (the TLS layer then runs on worker threads).
TEST(Tls, PipelinedClientsOverIOWorkers) {
  std::string dir = velk::test::MakeTempDir();
  CertFiles f = velk::test::MakeTestCerts(dir);
  int tlsPort = velk::test::FreePort();
  Env env = tlsEnv(f, tlsPort, "no");
  env.push_back({"NETWORK_IO_READ_GROUTINE_NUM", "4"});
  env.push_back({"NETWORK_IO_WRITE_GROUTINE_NUM", "4"});
  ServerProcess s;
  ASSERT_TRUE(s.Start("", env)) << s.Stdout() << s.Stderr();
  constexpr int kClients = 16, kRounds = 40;
  std::vector<std::string> errors(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; i++) {
    threads.emplace_back([&, i] {
      TlsClient t;
      if (!t.Connect("127.0.0.1", tlsPort, f.caCert)) {
        errors[static_cast<size_t>(i)] = "connect: " + t.error;
        return;
      }
      std::string batch;
      for (int r = 0; r < kRounds; r++)
        batch += velk::test::EncodeCommand({"ECHO", std::to_string(i) + ":" + std::to_string(r)});
      if (!t.SendRaw(batch)) {
        errors[static_cast<size_t>(i)] = "send: " + t.error;
        return;
      }
      for (int r = 0; r < kRounds; r++) {
        velk::test::Reply rep = t.Read();
        std::string want = std::to_string(i) + ":" + std::to_string(r);
        if (rep.str != want) {
          errors[static_cast<size_t>(i)] = "got " + velk::test::Show(rep) + " want " + want;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  std::filesystem::remove_all(dir);
}

}  // namespace
