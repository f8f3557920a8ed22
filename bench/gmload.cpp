// Load through the proxy over GM/T TLS (the test tree's client) or standard
// TLS: handshakes per second (connect, handshake, PING, close, in a loop per
// thread) or 16 KB ECHO round trips per second on one connection per thread.
// Prints handshakes_per_sec=N or msgs_per_sec=N mb_per_sec=M.
// Build: see bench/gmtls_bench.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/resp.h"
#include "support/tlcp_client.h"

namespace {

// Each worker thread runs loop, which drives either client type through the same Connect and Cmd
// calls, so one template measures both protocols. In handshake mode a connection is built and
// destroyed for every count; otherwise one connection stays open and its echoes are counted. main
// starts the threads, sleeps for the run time, raises stop, joins them and divides the summed
// counts by the elapsed time. A thread reports failure as -1, and a single failure discards the
// whole result.
struct Opts {
  int port = 8002, threads = 4, secs = 5, size = 16384;
  bool gm = true, handshakes = true;
};

// A standard TLS connection speaking RESP, certificate not checked.
struct TlsConn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buf;
  ~TlsConn() {
    // SSL_set_fd does not hand the socket over to the SSL object, so SSL_free leaves it open and
    // it has to be closed separately.
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  bool Connect(SSL_CTX* ctx, int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    return SSL_connect(ssl) == 1;
  }
  velk::test::Reply Cmd(const std::vector<std::string>& args) {
    std::string req = velk::test::EncodeCommand(args);
    if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) != static_cast<int>(req.size())) return {};
    // The callback fetches more bytes when the reply is incomplete and returns false on a close or
    // an error. buf belongs to the connection, not to the call, so it can carry bytes from one Cmd
    // to the next.
    return velk::test::ReadReply(buf, [&] {
      char b[65536];
      int n = SSL_read(ssl, b, sizeof b);
      if (n <= 0) return false;
      buf.append(b, static_cast<size_t>(n));
      return true;
    });
  }
};

template <typename Conn, typename Open>
long loop(const Opts& o, Open open, std::atomic<bool>& stop) {
  long done = 0;
  std::string payload(static_cast<size_t>(o.size), 'p');
  if (o.handshakes) {
    while (!stop) {
      // Declared inside the loop so that its destructor closes the connection before the next
      // handshake starts.
      Conn c;
      if (!open(c) || c.Cmd({"PING"}).str != "PONG") return -1;
      done++;
    }
    return done;
  }
  Conn c;
  if (!open(c)) return -1;
  while (!stop) {
    if (c.Cmd({"ECHO", payload}).str.size() != payload.size()) return -1;
    done++;
  }
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  Opts o;
  // Options come in name and value pairs; an unknown name or a last name without a value is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") o.port = std::atoi(v.c_str());
    if (k == "--threads") o.threads = std::atoi(v.c_str());
    if (k == "--seconds") o.secs = std::atoi(v.c_str());
    if (k == "--size") o.size = std::atoi(v.c_str());
    // Any value other than gm selects standard TLS, and likewise any --what other than handshakes
    // selects echoes.
    if (k == "--mode") o.gm = v == "gm";
    if (k == "--what") o.handshakes = v == "handshakes";
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < o.threads; t++) {
    ts.emplace_back([&] {
      long n = o.gm ? loop<velk::test::TlcpClient>(
                          o, [&](velk::test::TlcpClient& c) { return c.Connect("127.0.0.1", o.port); }, stop)
                    : loop<TlsConn>(o, [&](TlsConn& c) { return c.Connect(ctx, o.port); }, stop);
      if (n < 0) failed = true;
      else total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.secs));
  stop = true;
  for (auto& t : ts) t.join();
  // Taken after the joins, because threads test stop only between round trips and the last ones
  // finish after the sleep.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "a connection failed\n");
    return 1;
  }
  double rate = static_cast<double>(total.load()) / secs;
  if (o.handshakes) {
    std::printf("handshakes_per_sec=%.1f\n", rate);
  } else {
    // The payload is counted in one direction only: 1000 echoes of 16384 bytes per second print as
    // 16.38 MB.
    std::printf("msgs_per_sec=%.1f mb_per_sec=%.2f\n", rate, rate * o.size / 1e6);
  }
  SSL_CTX_free(ctx);
  return 0;
}
