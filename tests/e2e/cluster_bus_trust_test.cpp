// Who may speak on a TLS cluster bus: with client certificates required,
// only a peer whose certificate the configured authority signed gets its
// frames read; a peer without one, with another authority's, or on a plain
// socket is closed before any frame counts.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/bus_peer.h"
#include "e2e/cluster_nodes.h"
#include "support/resp.h"
#include "support/server.h"
#include "support/tls_certs.h"
#include "support/tls_client.h"

namespace velk::test {
namespace {

enum class Peer { Plain, NoCert, Cert, OtherCaCert };
enum class Outcome { Frame, Closed, Silent };

const char* outcomeName(Outcome o) { return o == Outcome::Frame ? "frame" : o == Outcome::Closed ? "closed" : "silent"; }

constexpr int kPeerWaitMs = 8000;

// Reads until `frame` holds a whole frame header; Closed when the node
// ends the link first, Silent when nothing comes within the wait.
template <typename ReadSome>
Outcome awaitReply(ReadSome readSome, std::string* got) {
  auto start = std::chrono::steady_clock::now();
  while (got->size() < 8) {
    char buf[4096];
    long n = readSome(buf, sizeof buf);
    if (n > 0) {
      got->append(buf, static_cast<size_t>(n));
      continue;
    }
    auto waited = std::chrono::steady_clock::now() - start;
    return waited < std::chrono::milliseconds(kPeerWaitMs - 1000) ? Outcome::Closed : Outcome::Silent;
  }
  return Outcome::Frame;
}

// Sends a MEET claiming client port `claimedPort` and waits for the answer.
Outcome meet(Peer kind, int busPort, int claimedPort, const CertFiles& certs, const CertFiles& other,
             std::string* got) {
  std::mt19937_64 rng(static_cast<uint64_t>(claimedPort));
  const std::string frame = BusFrame(BusMsg(engine::CLUSTERMSG_TYPE_MEET, RandomNodeName(rng), claimedPort));
  if (kind == Peer::Plain) {
    int fd = Dial(busPort);
    if (fd < 0) return Outcome::Closed;
    if (!SendAll(fd, frame)) {
      close(fd);
      return Outcome::Closed;
    }
    timeval tv{kPeerWaitMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Outcome o = awaitReply([&](char* b, size_t n) { return static_cast<long>(recv(fd, b, n, 0)); }, got);
    close(fd);
    return o;
  }
  TlsClient c;
  c.timeoutMs = kPeerWaitMs;
  bool ok = kind == Peer::NoCert ? c.Connect("127.0.0.1", busPort, certs.caCert)
            : kind == Peer::Cert ? c.Connect("127.0.0.1", busPort, certs.caCert, certs.clientCert, certs.clientKey)
                                 : c.Connect("127.0.0.1", busPort, certs.caCert, other.clientCert, other.clientKey);
  if (!ok || !c.SendRaw(frame)) return Outcome::Closed;  // refused within the handshake
  return awaitReply([&](char* b, size_t n) { return static_cast<long>(SSL_read(c.ssl, b, static_cast<int>(n))); },
                    got);
}

TEST(ClusterBusTrust, TlsBusWithClientCertificatesAdmitsOnlyTheAuthoritysPeers) {
  CertFiles certs = MakeTestCerts(MakeTempDir(), "bus");
  CertFiles other = MakeTestCerts(MakeTempDir(), "stranger");
  struct Case {
    const char* what;
    const char* authClients;
    Peer peer;
    Outcome want;
  } cases[] = {
      {"no certificate", "yes", Peer::NoCert, Outcome::Closed},
      {"another authority's certificate", "yes", Peer::OtherCaCert, Outcome::Closed},
      {"plain socket", "yes", Peer::Plain, Outcome::Closed},
      {"the authority's certificate", "yes", Peer::Cert, Outcome::Frame},
      {"no certificate, none asked", "no", Peer::NoCert, Outcome::Frame},
  };
  std::map<std::string, std::unique_ptr<Node>> nodes;  // by TlsAuthClients
  std::map<std::string, int> busPorts;
  int claimed = 30000;
  std::vector<std::pair<std::string, int>> refused;  // node, claimed port
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto& n = nodes[c.authClients];
    if (!n) {
      n = std::make_unique<Node>();
      n->dir = MakeTempDir();
      WriteFile(n->dir + "/conf.yaml", kClusterYaml);
      n->port = FreePort();
      int tls = ClusterPort();
      busPorts[c.authClients] = tls + 10000;
      n->env = TlsNodeEnv(certs, tls);
      n->env.emplace_back("SSL_AUTH_CLIENTS", c.authClients);
      ASSERT_TRUE(n->Start()) << n->Log();
    }
    std::string got;
    Outcome o = meet(c.peer, busPorts[c.authClients], ++claimed, certs, other, &got);
    EXPECT_EQ(outcomeName(o), outcomeName(c.want));
    if (o == Outcome::Frame) {
      std::string mine = BusFrame(BusMsg(engine::CLUSTERMSG_TYPE_PING, std::string(40, 'a'), 1));
      EXPECT_EQ(got.substr(0, 4), mine.substr(0, 4)) << "the answer is a bus frame";
    }
    if (c.want == Outcome::Closed) refused.emplace_back(c.authClients, claimed);
  }
  // A refused peer's MEET left no trace: no node at the port it claimed.
  for (auto& [auth, port] : refused) {
    std::string list = nodes[auth]->Str({"CLUSTER", "NODES"});
    EXPECT_EQ(list.find(":" + std::to_string(port) + "@"), std::string::npos) << list;
  }
}

}  // namespace
}  // namespace velk::test
