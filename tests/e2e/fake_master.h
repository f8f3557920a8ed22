#pragma once
// A listener standing in for a master, for tests that drive a replica's
// handshake, transfer and command stream byte by byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test {

// A listener standing in for a master: accepts the replica's link and
// speaks to it byte by byte.
struct FakeMaster {
  int listenFd = -1;
  int port = 0;
  int conn = -1;
  std::string buf;

  FakeMaster() { listenFd = ListenOnLoopback(4, &port); }
  ~FakeMaster() {
    if (conn != -1) close(conn);
    close(listenFd);
  }

  bool Accept(int ms = 8000) {
    if (conn != -1) close(conn);
    conn = -1;
    buf.clear();
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    conn = accept(listenFd, nullptr, nullptr);
    return conn != -1;
  }

  bool fill(int ms = 5000) {
    pollfd p{conn, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char tmp[4096];
    ssize_t n = read(conn, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  // The words of the next command the replica sends; empty on time-out.
  std::vector<std::string> Command() {
    Reply r = ReadReply(buf, [this] { return fill(); });
    std::vector<std::string> out;
    for (const Reply& e : r.elems) out.push_back(e.str);
    return out;
  }

  std::string Line() {
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl + 1);
        buf.erase(0, nl + 1);
        return line;
      }
      if (!fill()) return {};
    }
  }

  void Send(std::string_view bytes) { ASSERT_EQ(write(conn, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  // True when the replica closed the link within `ms`.
  bool Closed(int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char tmp[4096];
        ssize_t n = read(conn, tmp, sizeof tmp);
        if (n <= 0) return true;
      }
    }
    return false;
  }

  // Answers the handshake up to PSYNC, checking its order; the PSYNC words.
  std::vector<std::string> Handshake(int replicaPort) {
    std::vector<std::vector<std::string>> seen;
    EXPECT_EQ(Command(), (std::vector<std::string>{"PING"}));
    Send("+PONG\r\n");
    EXPECT_EQ(Command(), (std::vector<std::string>{"REPLCONF", "listening-port", std::to_string(replicaPort)}));
    Send("+OK\r\n");
    EXPECT_EQ(Command(), (std::vector<std::string>{"REPLCONF", "capa", "eof", "capa", "psync2"}));
    Send("+OK\r\n");
    return Command();
  }
};

}  // namespace velk::test
