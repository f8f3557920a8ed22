/*
 * Opens one loopback connection per exchange, sends the request, then collects bytes until the
 * peer ends the connection or the time is up. HttpExchange hands its socket to ReadToClose, which
 * closes it on every path, so callers deal with text alone; an empty string also stands for a
 * failed connection.
 */
#include "support/http.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/server.h"

namespace velk::test {

int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReadToClose(int fd, int ms) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // The time left is worked out anew each turn, so a peer that trickles bytes cannot stretch the
    // wait beyond ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

std::string HttpExchange(int port, const std::string& req, int ms, bool shutWrite) {
  int fd = Dial(port);
  if (fd < 0) return "";
  (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // The peer sees the end of its input here but can still answer.
  if (shutWrite) shutdown(fd, SHUT_WR);
  return ReadToClose(fd, ms);
}

std::string HttpGet(int port, const std::string& path) {
  return HttpExchange(port, "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
}

std::string WaitHttp(int port, const std::string& path) {
  std::string r;
  Eventually([&] { return !(r = HttpGet(port, path)).empty(); }, kWaitMs, 100);
  return r;
}

}  // namespace velk::test
