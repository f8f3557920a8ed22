// The metrics exporter's HTTP endpoints and the TCP proxy, in the server.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/gm_certs.h"
#include "support/http.h"
#include "support/resp.h"
#include "support/server.h"
#include "support/tls_certs.h"
#include "support/tlcp_client.h"
#include "support/tls_client.h"

namespace {

using velk::test::ServerProcess;
using Env = std::vector<std::pair<std::string, std::string>>;

using velk::test::Has;
using velk::test::HttpGet;
using velk::test::WaitHttp;

// PROMETHEUS_METRICS_PATH moves the scrape page to /m, so the test can tell a configured route
// from a fixed one: metrics answer at /m, while /metrics falls to the index page that links there.
TEST(ExporterE2E, RoutesAndScrape) {
  int http = velk::test::FreePort();
  ServerProcess s;
  ASSERT_TRUE(s.Start("", {{"PROMETHEUS_ENABLED", "true"}, {"PROMETHEUS_PORT", std::to_string(http)},
                           {"PROMETHEUS_METRICS_PATH", "/m"}}))
      << s.Stderr();
  std::string metrics = WaitHttp(http, "/m");
  ASSERT_TRUE(Has(metrics, "200 OK")) << metrics;
  EXPECT_TRUE(Has(metrics, "# TYPE velk_up gauge\n"));
  // The leading line feed ties the name to the start of a line, so a comment line that mentions it
  // does not match; the trailing one pins the value, so 10 would fail where 1 passes.
  EXPECT_TRUE(Has(metrics, "\nvelk_up 1\n")) << metrics;
  EXPECT_TRUE(Has(metrics, "velk_exporter_last_scrape_error{err=\"\"} 0\n")) << metrics;
  EXPECT_TRUE(Has(metrics, "velk_db_keys{db=\"db15\"} 0\n")) << metrics;
  EXPECT_TRUE(Has(metrics, "\nvelk_connected_clients ")) << metrics;
  EXPECT_TRUE(Has(metrics, "\nvelk_exporter_build_info{version=\"g++ "));
  EXPECT_TRUE(Has(metrics, "\nprocess_open_fds "));
  EXPECT_TRUE(Has(metrics, "\nruntime_threads "));
  std::string health = HttpGet(http, "/health");
  EXPECT_TRUE(Has(health, "200 OK"));
  EXPECT_EQ(health.substr(health.size() - 4), "\r\nok");
  std::string index = HttpGet(http, "/metrics");
  EXPECT_TRUE(Has(index, "200 OK"));
  EXPECT_TRUE(Has(index, "<p><a href='/m'>Metrics</a></p>")) << index;
  EXPECT_TRUE(Has(s.Stdout(), "VELK Metrics Exporter"));
  EXPECT_TRUE(Has(s.Stdout(), "Providing prometheus metrics at 127.0.0.1:" + std::to_string(http)));
}

// A real Prometheus scraping every second sees the target up.
TEST(ExporterE2E, PrometheusScrapes) {
  if (access("/usr/bin/prometheus", X_OK) != 0) GTEST_SKIP() << "prometheus is not installed";
  int http = velk::test::FreePort();
  ServerProcess s;
  ASSERT_TRUE(s.Start("", {{"PROMETHEUS_ENABLED", "true"}, {"PROMETHEUS_PORT", std::to_string(http)}}))
      << s.Stderr();
  ASSERT_FALSE(WaitHttp(http, "/health").empty());
  std::string dir = velk::test::MakeTempDir();
  velk::test::WriteFile(dir + "/prometheus.yml",
                        "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: velk\n"
                        "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(http) + "']\n");
  int api = velk::test::FreePort();
  std::vector<std::string> args = {"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml",
                                   "--storage.tsdb.path=" + dir + "/data",
                                   "--web.listen-address=127.0.0.1:" + std::to_string(api)};
  pid_t prom = fork();
  ASSERT_GE(prom, 0);
  if (prom == 0) {
    int log = open((dir + "/prometheus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, 1);
    dup2(log, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit leaves at once, so the child never returns into the
    // test runner as a second copy of it.
    _exit(127);
  }
  // An instant query gives each sample as a time and a quoted value, such as [1700000000.5,"1"];
  // matching from the comma on leaves the time out of the comparison.
  const std::string want = ",\"1\"]";
  std::string last;
  // A failed expectation here does not leave the test, so the child is still stopped and reaped
  // below. With one scrape a second, 30 seconds leave ample room for Prometheus to start.
  EXPECT_TRUE(velk::test::Eventually(
      [&] {
        last = HttpGet(api, "/api/v1/query?query=velk_up");
        return Has(last, "\"value\":[") && Has(last, want);
      },
      30000, 500))
      << want << " " << last;
  std::string targets = HttpGet(api, "/api/v1/targets");
  EXPECT_TRUE(Has(targets, "\"health\":\"up\"")) << targets;
  kill(prom, SIGTERM);
  waitpid(prom, nullptr, 0);
  std::filesystem::remove_all(dir);
}

// The certificate is looked for before the key: with neither there the message names server.pem,
// and with only server.pem there it names server.key. Either way the server ends by itself with
// status 1.
TEST(ExporterE2E, HttpsNeedsItsFiles) {
  std::string dir = velk::test::MakeTempDir();
  struct Case {
    bool pem, key;
    std::string msg;
  } cases[] = {
      {false, false, "err tls certification file no exist: " + dir + "/server.pem "},
      {true, false, "err tls certification key file no exist: " + dir + "/server.key "},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir + "/server.pem");
    // The content is no certificate; presence alone carries the start on to the check for the key,
    // which no case creates.
    if (c.pem) velk::test::WriteFile(dir + "/server.pem", "x");
    ServerProcess s;
    ASSERT_TRUE(s.Start("", {{"PROMETHEUS_ENABLED", "true"}, {"PROMETHEUS_PORT", std::to_string(velk::test::FreePort())},
                             {"PROMETHEUS_ENABLE_HTTPS", "true"}, {"PROMETHEUS_CERT_PATH", dir}}));
    ASSERT_TRUE(s.Wait(10000));
    EXPECT_EQ(s.result.status, 1);
    EXPECT_TRUE(Has(s.Stdout() + s.Stderr(), c.msg)) << s.Stdout();
  }
  std::filesystem::remove_all(dir);
}

TEST(ExporterE2E, HttpsServesReplacedCertificatesAndRefusesOldTls) {
  std::string dir = velk::test::MakeTempDir();
  auto one = velk::test::MakeTestCerts(dir, "one");
  auto two = velk::test::MakeTestCerts(dir, "two");
  std::filesystem::copy_file(one.serverCert, dir + "/server.pem");
  std::filesystem::copy_file(one.serverKey, dir + "/server.key");
  int http = velk::test::FreePort();
  ServerProcess s;
  ASSERT_TRUE(s.Start("", {{"PROMETHEUS_ENABLED", "true"}, {"PROMETHEUS_PORT", std::to_string(http)},
                           {"PROMETHEUS_ENABLE_HTTPS", "true"}, {"PROMETHEUS_CERT_PATH", dir}}))
      << s.Stderr();
  // Fetches /health over a new TLS connection that trusts only the given CA, retrying the
  // handshake for up to 5 seconds. Returns an empty string when no connection comes about, so a
  // refused certificate shows as a missing 200 OK.
  auto get = [&](const std::string& ca) {
    velk::test::TlsClient t;
    t.timeoutMs = 3000;
    velk::test::Eventually([&] { return t.Connect("127.0.0.1", http, ca, "", ""); }, 5000, 100);
    if (!t.ssl || !t.SendRaw("GET /health HTTP/1.0\r\n\r\n")) return std::string();
    std::string out;
    char buf[512];
    for (int n; (n = SSL_read(t.ssl, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  };
  EXPECT_TRUE(Has(get(one.caCert), "200 OK"));
  // Proves that the client does check the CA. Without it, the success with the second CA below
  // would not show that the certificate was replaced.
  EXPECT_FALSE(Has(get(two.caCert), "200 OK"));
  std::filesystem::copy_file(two.serverCert, dir + "/server.pem", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(two.serverKey, dir + "/server.key", std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(Has(get(two.caCert), "200 OK"));
  // A client offering at most TLS 1.1 is refused; TLS 1.2 is served.
  auto sClient = [&](const std::string& version) {
    std::string file = dir + "/sclient" + version + ".txt";
    // Input ends right after echo's line, so s_client leaves after the handshake, and timeout
    // bounds a hang. SECLEVEL=0 lets the client offer old protocol versions, so a refusal comes
    // from the server. The exit status is dropped because the captured output decides.
    int rc = std::system(("echo | timeout 5 openssl s_client -connect 127.0.0.1:" + std::to_string(http) + " " +
                          version + " -cipher DEFAULT@SECLEVEL=0 > " + file + " 2>&1")
                             .c_str());
    (void)rc;
    return velk::test::ReadFile(file);
  };
  // TLS 1.2 goes first as the control: it shows that the command works, so a missing certificate
  // under TLS 1.1 means a refusal.
  std::string v12 = sClient("-tls1_2");
  EXPECT_TRUE(Has(v12, "BEGIN CERTIFICATE")) << v12;
  std::string v11 = sClient("-tls1_1");
  EXPECT_FALSE(Has(v11, "BEGIN CERTIFICATE")) << v11;
  std::filesystem::remove_all(dir);
}

// The order of the entries matters: the GM tests switch the mode by writing env[4], which is
// PROXY_GM_FLAG. Anything new belongs after that entry.
Env proxyEnv(int proxyPort, int remotePort, const std::string& cript, const std::string& certDir = "") {
  Env e = {{"PROXY_ENABLED", "yes"}, {"PROXY_PORT", std::to_string(proxyPort)},
           {"PROXY2_PORT", std::to_string(remotePort)}, {"PROXY_CRIPT_ENABLED", cript},
           {"PROXY_GM_FLAG", "0"}};
  e.push_back({"PROXY_CERT_PATH", certDir});
  return e;
}

bool WaitPort(int port) {
  return velk::test::Eventually([&] { return velk::test::PortOpen(port); });
}

TEST(ProxyE2E, PlainRelaysBothWaysWhole) {
  int proxy = velk::test::FreePort();
  ServerProcess s;
  // The proxy forwards to the server's own port: the port is known only
  // once chosen, so it is fixed here.
  int port = velk::test::FreePort();
  // The same port goes in as the proxy's remote and as NETWORK_PORT, so the proxy relays to the
  // server that hosts it.
  Env env = proxyEnv(proxy, port, "no");
  env.push_back({"NETWORK_PORT", std::to_string(port)});
  ASSERT_TRUE(s.Start("", env)) << s.Stderr();
  ASSERT_TRUE(WaitPort(proxy));
  velk::test::RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", proxy));
  std::string big(200000, 'x');
  // The period of 26 makes shifted data visible: a 4096-byte block out of place puts the letters
  // off by 14, as 4096 % 26 is 14, where a run of one letter would hide it.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(c.Cmd({"SET", "big", big}).str, "OK");
  EXPECT_EQ(c.Cmd({"GET", "big"}).str, big);
  c.Close();
  std::string log;
  auto count = [&](const std::string& what) { return velk::test::CountOf(log, what); };
  // One closing line per relayed connection (the port probe is one too);
  // each relay logs its close on its own, so wait for all of them.
  velk::test::Eventually([&] {
    log = s.Stdout();
    return count("Opened ") >= 2 && count("Closed (") == count("Opened ");
  });
  EXPECT_TRUE(Has(log, "proxing from 127.0.0.1:" + std::to_string(proxy) + " to 127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(Has(log, "no cript enabled"));
  EXPECT_TRUE(Has(log, "Opened 127.0.0.1:" + std::to_string(proxy) + " to 127.0.0.1:" + std::to_string(port)));
  // At least two are the port probe and the client. These checks repeat the condition of the wait
  // above, whose result is not looked at, so a time-out shows up here with its counts.
  EXPECT_GE(count("Opened "), 2u);
  EXPECT_EQ(count("Closed ("), count("Opened "));
  EXPECT_TRUE(Has(log, "bytes recieved)"));
}

TEST(ProxyE2E, ClosedRemoteDropsTheClientAndKeepsAccepting) {
  int proxy = velk::test::FreePort();
  int closed = velk::test::FreePort();
  ServerProcess s;
  ASSERT_TRUE(s.Start("", proxyEnv(proxy, closed, "no"))) << s.Stderr();
  for (int round = 0; round < 2; round++) {
    velk::test::RespClient c;
    // The client's connection succeeds although nothing listens on the remote port, because the
    // proxy accepts it first; the drop comes after. The second round shows that the first failure
    // did not end the accept loop.
    ASSERT_TRUE(velk::test::Eventually([&] { return c.Connect("127.0.0.1", proxy); }));
    EXPECT_TRUE(c.WaitClosed(3000));
  }
  EXPECT_TRUE(Has(s.Stdout(), "Remote connection failed: "));
}

TEST(ProxyE2E, TlsTerminatedWithServerPem) {
  std::string dir = velk::test::MakeTempDir();
  auto certs = velk::test::MakeTestCerts(dir, "px");
  std::filesystem::copy_file(certs.serverCert, dir + "/server.pem");
  std::filesystem::copy_file(certs.serverKey, dir + "/server.key");
  int proxy = velk::test::FreePort();
  int port = velk::test::FreePort();
  Env env = proxyEnv(proxy, port, "yes", dir);
  env.push_back({"NETWORK_PORT", std::to_string(port)});
  ServerProcess s;
  ASSERT_TRUE(s.Start("", env)) << s.Stderr();
  ASSERT_TRUE(WaitPort(proxy));
  velk::test::TlsClient t;
  t.timeoutMs = 3000;
  ASSERT_TRUE(t.Connect("127.0.0.1", proxy, certs.caCert, "", "")) << t.error;
  EXPECT_EQ(t.Cmd({"PING"}).str, "PONG");
  // A TLS record carries at most 16384 bytes of data, so a reply of 100000 takes at least seven of
  // them and has to be put together again.
  EXPECT_EQ(t.Cmd({"ECHO", std::string(100000, 'q')}).str.size(), 100000u);
  EXPECT_TRUE(Has(s.Stdout(), "Unwrapping TLS"));
  // A client that never starts its handshake is dropped after the deadline.
  velk::test::RespClient idle;
  ASSERT_TRUE(idle.Connect("127.0.0.1", proxy));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.WaitClosed(15000));
  // The drop has to fall between 8 and 15 seconds: an earlier one would mean the proxy refused the
  // silent client instead of waiting for its handshake.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  std::filesystem::remove_all(dir);
}

TEST(ProxyE2E, GmModeNeedsItsPairs) {
  std::string dir = velk::test::MakeTempDir();
  // Port 1 as the remote is never reached, since the server ends while it loads the certificates.
  Env env = proxyEnv(velk::test::FreePort(), 1, "yes", dir);
  env[4].second = "1";
  env.push_back({"NETWORK_PORT", std::to_string(velk::test::FreePort())});
  velk::test::ExitResult r = velk::test::RunServer({"-conf", "conf.yaml"}, "Network:\n  Bind: 127.0.0.1\n", env);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.out + r.err, "server_echo : loadCerts err->open " + dir + "/SS.cert.pem")) << r.out;
  std::filesystem::remove_all(dir);
}

TEST(ProxyE2E, GmModeEndsOnEachMissingFile) {
  std::string good = velk::test::MakeTempDir();
  velk::test::MakeGmCerts(good);
  // The file to remove, the loading step the log must name, and the key file that step reports.
  // CA.cert.pem is loaded without a key, so its line ends in a bare key= field.
  struct Case {
    std::string file, step, key;
  } cases[] = {{"SS.cert.pem", "LoadGMX509KeyPair", "SS.key.pem"},
               {"SS.key.pem", "LoadGMX509KeyPair", "SS.key.pem"},
               {"CA.cert.pem", "LoadGMX509Cert", ""},
               {"SE.cert.pem", "LoadGMX509KeyPair", "SE.key.pem"},
               {"SE.key.pem", "LoadGMX509KeyPair", "SE.key.pem"}};
  for (const auto& c : cases) {
    std::string dir = velk::test::MakeTempDir();
    std::filesystem::copy(good, dir, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(dir + "/" + c.file);
    Env env = proxyEnv(velk::test::FreePort(), 1, "yes", dir);
    env[4].second = "1";
    env.push_back({"NETWORK_PORT", std::to_string(velk::test::FreePort())});
    velk::test::ExitResult r = velk::test::RunServer({"-conf", "conf.yaml"}, "Network:\n  Bind: 127.0.0.1\n", env);
    EXPECT_EQ(r.status, 1) << c.file;
    std::string cause = "open " + dir + "/" + c.file + ": no such file or directory";
    // The first two letters pick the pair: without SE.key.pem the cause names that file, while
    // name= still shows SE.cert.pem and key= shows SE.key.pem.
    std::string cert = dir + "/" + c.file.substr(0, 2) + ".cert.pem";
    std::string key = c.key.empty() ? "" : dir + "/" + c.key;
    EXPECT_TRUE(Has(r.out, c.step + " err->" + cause + " name=" + cert + " key=" + key + "\n")) << r.out;
    EXPECT_TRUE(Has(r.out + r.err, "server_echo : loadCerts err->" + cause)) << r.out;
    std::filesystem::remove_all(dir);
  }
  std::filesystem::remove_all(good);
}

TEST(ProxyE2E, GmTlsTerminatedWithoutTheCaKey) {
  std::string dir = velk::test::MakeTempDir();
  velk::test::MakeGmCerts(dir);
  // Guards the premise: were the CA key there, the start below would not show that the server does
  // without it.
  ASSERT_FALSE(std::filesystem::exists(dir + "/CA.key.pem"));
  int proxy = velk::test::FreePort();
  int port = velk::test::FreePort();
  Env env = proxyEnv(proxy, port, "yes", dir);
  env[4].second = "1";
  env.push_back({"NETWORK_PORT", std::to_string(port)});
  ServerProcess s;
  ASSERT_TRUE(s.Start("", env)) << s.Stderr();
  ASSERT_TRUE(WaitPort(proxy));
  velk::test::TlcpClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", proxy)) << c.error;
  EXPECT_EQ(c.Cmd({"SET", "gm", std::string(100000, 'g')}).str, "OK");
  EXPECT_EQ(c.Cmd({"STRLEN", "gm"}).integer, 100000);
  c.Close();
  // The relay logs its close after the client has gone, so the log is read only after this wait.
  s.WaitForOutput("Closed (");
  std::string log = s.Stdout();
  EXPECT_TRUE(Has(log, "Unwrapping TLS"));
  EXPECT_TRUE(Has(log, "Opened 127.0.0.1:" + std::to_string(proxy) + " to 127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(Has(log, "Closed ("));
  std::filesystem::remove_all(dir);
}

}  // namespace
