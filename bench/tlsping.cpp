// PING load over TLS or plain TCP: T threads, each driving C blocking
// connections that keep P requests in flight. Prints ops_per_sec=N.
// Build: g++ -O2 -std=c++20 -pthread tlsping.cpp -lssl -lcrypto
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
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// One blocking connection. A null ssl means plain TCP, and both methods choose their calls by it.
// There is no destructor, so the worker thread that owns the connection frees ssl and closes fd
// itself.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  bool Write(const std::string& s) {
    size_t off = 0;
    // One write may take only part of the batch, so the loop goes on from off until every byte is
    // handed over. A result of 0 or less gives up on the connection.
    while (off < s.size()) {
      int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                  : static_cast<int>(::write(fd, s.data() + off, s.size() - off));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // May return fewer bytes than asked for, and 0 or a negative number at the end of the stream or
  // on an error. The caller loops until it has a whole batch.
  long Read(char* b, size_t n) { return ssl ? SSL_read(ssl, b, static_cast<int>(n)) : ::read(fd, b, n); }
};

int main(int argc, char** argv) {
  int port = 6359, threads = 4, conns = 50, pipeline = 16, secs = 5;
  bool tls = false;
  std::string ca;
  // Arguments are read as name and value pairs. An unknown name is skipped together with its
  // value, and a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") port = std::atoi(v.c_str());
    if (k == "--threads") threads = std::atoi(v.c_str());
    if (k == "--conns") conns = std::atoi(v.c_str());
    if (k == "--pipeline") pipeline = std::atoi(v.c_str());
    if (k == "--seconds") secs = std::atoi(v.c_str());
    // Naming a CA file is also what turns TLS on.
    if (k == "--tls-ca") tls = true, ca = v;
  }
  SSL_CTX* ctx = nullptr;
  if (tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
    // With peer verification on, SSL_connect fails unless the server's certificate chains to a
    // certificate in the CA file.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  std::string batch;
  // One request is 14 bytes, so the default pipeline of 16 makes a batch of 224 bytes.
  for (int i = 0; i < pipeline; i++) batch += "*1\r\n$4\r\nPING\r\n";
  std::atomic<long> total{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&] {
      // The division drops the remainder: 50 connections on 4 threads give 12 each, 48 in all.
      std::vector<Conn> cs(static_cast<size_t>(conns / threads));
      for (auto& c : cs) {
        c.fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (ctx) {
          c.ssl = SSL_new(ctx);
          SSL_set_fd(c.ssl, c.fd);
          if (SSL_connect(c.ssl) != 1) return;
        }
      }
      char buf[65536];
      long done = 0;
      while (!stop) {
        // All connections get their batch before the first reply is read, so that they are in
        // flight together and not one after another.
        for (auto& c : cs)
          if (!c.Write(batch)) return;
        for (auto& c : cs) {
          // The reply to PING is +PONG and a line end, 7 bytes, so 16 requests are answered by 112
          // bytes. Replies are counted by length and their text is not looked at.
          size_t want = 7 * static_cast<size_t>(pipeline), got = 0;
          while (got < want) {
            long n = c.Read(buf, std::min(sizeof buf, want - got));
            if (n <= 0) return;
            got += static_cast<size_t>(n);
          }
          done += pipeline;
        }
      }
      // Each thread counts in its own variable and adds it once at the end, so the shared atomic
      // costs nothing during the run.
      total += done;
      for (auto& c : cs) {
        if (c.ssl) SSL_free(c.ssl);
        close(c.fd);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  stop = true;
  for (auto& t : ts) t.join();
  std::printf("ops_per_sec=%.0f\n", static_cast<double>(total.load()) / secs);
  // The threads create their SSL objects from this context, so it is released only after they are
  // joined.
  if (ctx) SSL_CTX_free(ctx);
}
