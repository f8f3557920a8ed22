#pragma once
// A listener standing in for a monitored master: each connection a sentinel
// opens is served on a thread of its own, every command is recorded, and the
// test decides how INFO is answered.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/fake_master.h"
#include "support/resp.h"

namespace velk::test {

struct ScriptedMaster {
  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> threads;
  std::vector<int> conns;
  std::vector<std::vector<std::string>> commands;  // every command, in arrival order
  std::vector<std::pair<int, std::string>> subscribers;  // connection, channel
  // Answers INFO on the connection; the default sends `info` as a bulk.
  std::function<void(int fd)> onInfo;
  std::string info = "role:master\r\n";

  ScriptedMaster() {
    listenFd = ListenOnLoopback(16, &port);
    acceptor = std::thread([this] { acceptLoop(); });
  }

  ~ScriptedMaster() {
    stop = true;
    shutdown(listenFd, SHUT_RDWR);
    acceptor.join();
    {
      std::lock_guard<std::mutex> g(mu);
      for (int fd : conns) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads) t.join();
    for (int fd : conns) close(fd);
    close(listenFd);
  }

  // Sends `message` on `channel` to every connection that subscribed to it.
  void Publish(const std::string& channel, const std::string& message) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& [fd, ch] : subscribers)
      if (ch == channel) SendAll(fd, "*3\r\n" + Bulk("message") + Bulk(channel) + Bulk(message));
  }

  // The commands seen so far whose first word is `name`.
  std::vector<std::vector<std::string>> Seen(const std::string& name) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::vector<std::string>> out;
    for (const auto& c : commands)
      if (!c.empty() && c[0] == name) out.push_back(c);
    return out;
  }

  static bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  static std::string Bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

 private:
  void acceptLoop() {
    while (!stop) {
      int fd = accept(listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> g(mu);
      conns.push_back(fd);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }

  bool fill(int fd, std::string& buf) {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, 100);
      if (r == 0) continue;
      if (r < 0) return false;
      char tmp[4096];
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  void serve(int fd) {
    std::string buf;
    for (;;) {
      Reply r = ReadReply(buf, [&] { return fill(fd, buf); });
      if (!r.ok()) return;
      std::vector<std::string> cmd;
      for (const Reply& e : r.elems) cmd.push_back(e.str);
      {
        std::lock_guard<std::mutex> g(mu);
        commands.push_back(cmd);
      }
      if (!answer(fd, cmd)) return;
    }
  }

  bool answer(int fd, const std::vector<std::string>& cmd) {
    const std::string name = cmd.empty() ? "" : cmd[0];
    if (name == "PING") return SendAll(fd, "+PONG\r\n");
    if (name == "INFO") {
      if (!onInfo) return SendAll(fd, Bulk(info));
      onInfo(fd);
      return true;
    }
    if (name == "SUBSCRIBE" && cmd.size() == 2) {
      std::lock_guard<std::mutex> g(mu);
      subscribers.emplace_back(fd, cmd[1]);
      return SendAll(fd, "*3\r\n" + Bulk("subscribe") + Bulk(cmd[1]) + ":1\r\n");
    }
    if (name == "PUBLISH") return SendAll(fd, ":1\r\n");
    return SendAll(fd, "+OK\r\n");
  }
};

}  // namespace velk::test
