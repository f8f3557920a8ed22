#pragma once
// Scripted peers on a node's cluster bus: frames built with the node's own
// codec over plain sockets. A peer answers every frame it receives with a
// PONG and never decodes what the node sends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/cluster/codec.h"
#include "support/http.h"

namespace velk::test {

// A node name in its exact form: 40 lower-case hex characters.
inline std::string RandomNodeName(std::mt19937_64& rng) {
  static const char hex[] = "0123456789abcdef";
  std::string s(40, '0');
  for (char& c : s) c = hex[rng() % 16];
  return s;
}

// A master's message of `type` from `sender`, whose client port is `port`
// and bus port 10000 above it.
inline engine::clusterMsg BusMsg(int type, const std::string& sender, int port) {
  engine::clusterMsg m;
  m.Ver = engine::CLUSTER_PROTO_VER;
  m.MsgType = static_cast<uint16_t>(type);
  m.Sender = sender;
  m.Port = static_cast<uint16_t>(port);
  m.CPort = static_cast<uint16_t>(port + 10000);
  m.Flags = 1;  // master
  return m;
}

// Adds `count` gossip entries about made-up masters at 127.0.0.1:`port`.
inline void AddMadeUpNodes(engine::clusterMsg* m, int count, int port, std::mt19937_64& rng) {
  for (int i = 0; i < count; i++) {
    engine::clusterMsgDataGossip g;
    g.NodeName = RandomNodeName(rng);
    g.Ip = "127.0.0.1";
    g.Port = static_cast<uint16_t>(port);
    g.CPort = static_cast<uint16_t>(port);
    g.Flags = 1;
    m->MsgDataGossip.push_back(std::move(g));
  }
  m->Count = static_cast<uint16_t>(m->MsgDataGossip.size());
}

inline std::string BusFrame(const engine::clusterMsg& m) {
  std::string body = engine::clusterMsgToBytes(m);
  auto h = engine::clusterBuildMessageHeader(static_cast<uint32_t>(body.size()));
  return std::string(h.data(), h.size()) + body;
}

// Writes all of `bytes` within a few seconds; false when the peer is gone.
inline bool SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (off < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 50);
  }
  return off == bytes.size();
}

// Reads what is there without waiting; counts the whole frames that
// arrived. False once the peer closed the connection.
inline bool DrainFrames(int fd, std::string* pending, int* frames) {
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    pending->append(buf, static_cast<size_t>(n));
    while (pending->size() >= 8) {
      uint32_t len = 0;
      for (int i = 0; i < 4; i++) len |= static_cast<uint32_t>(static_cast<uint8_t>((*pending)[4 + i])) << (8 * i);
      if (pending->size() < 8 + static_cast<size_t>(len)) break;
      pending->erase(0, 8 + static_cast<size_t>(len));
      (*frames)++;
    }
  }
}

// Runs `step` every `periodMs` on a thread of its own until stopped.
struct Repeater {
  std::atomic<bool> stop{false};
  std::thread t;

  void Start(int periodMs, std::function<void()> step) {
    t = std::thread([this, periodMs, step] {
      while (!stop.load()) {
        step();
        // The period, by design; cut short by Stop.
        for (int waited = 0; waited < periodMs && !stop.load(); waited += 10)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  void Stop() {
    stop.store(true);
    if (t.joinable()) t.join();
  }
  ~Repeater() { Stop(); }
};

// A host that keeps `count` links open to a bus port, each sending a PING
// from a random unknown sender every `periodMs`, and opens a new link at
// once in place of every one the node closes.
struct StrangerSwarm {
  int busPort = 0;
  int periodMs = 0;
  std::mt19937_64 rng{11};
  std::vector<int> fds;
  std::vector<std::string> pending;
  std::vector<std::chrono::steady_clock::time_point> pinged;
  std::atomic<int> reopened{0};
  Repeater loop;

  void Start(int port, int links, int everyMs) {
    busPort = port;
    periodMs = everyMs;
    fds.assign(static_cast<size_t>(links), -1);
    pending.assign(static_cast<size_t>(links), "");
    pinged.assign(static_cast<size_t>(links), {});
    loop.Start(20, [this] { Round(); });
  }
  void Round() {
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < fds.size(); i++) {
      int frames = 0;
      if (fds[i] >= 0 && !DrainFrames(fds[i], &pending[i], &frames)) {
        close(fds[i]);
        fds[i] = -1;
        reopened++;
      }
      if (fds[i] < 0) {
        fds[i] = Dial(busPort);
        pending[i].clear();
        pinged[i] = {};
      }
      if (fds[i] < 0 || now - pinged[i] < std::chrono::milliseconds(periodMs)) continue;
      SendAll(fds[i], BusFrame(BusMsg(engine::CLUSTERMSG_TYPE_PING, RandomNodeName(rng), 1)));
      pinged[i] = now;
    }
  }
  void Stop() {
    loop.Stop();
    for (int& fd : fds)
      if (fd >= 0) close(fd), fd = -1;
  }
  ~StrangerSwarm() { Stop(); }
};

// A fake node: listens on the bus port 10000 above `port` and answers every
// frame on every link with a PONG from `name`.
struct FakeNode {
  std::string name;
  int port = 0;
  int listenFd = -1;
  std::vector<int> links;
  std::vector<std::string> pending;
  Repeater loop;

  bool Listen(int clientPort, const std::string& nodeName) {
    port = clientPort;
    name = nodeName;
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port + 10000));
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd, 16) != 0) return false;
    loop.Start(10, [this] { Serve(); });
    return true;
  }
  void Serve() {
    for (int fd; (fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      links.push_back(fd);
      pending.emplace_back();
    }
    std::string pong = BusFrame(BusMsg(engine::CLUSTERMSG_TYPE_PONG, name, port));
    for (size_t i = 0; i < links.size(); i++) {
      if (links[i] < 0) continue;
      int frames = 0;
      bool open = DrainFrames(links[i], &pending[i], &frames);
      for (int f = 0; open && f < frames; f++) open = SendAll(links[i], pong);
      if (!open) close(links[i]), links[i] = -1;
    }
  }
  void Stop() {
    loop.Stop();
    for (int& fd : links)
      if (fd >= 0) close(fd), fd = -1;
    if (listenFd >= 0) close(listenFd), listenFd = -1;
  }
  ~FakeNode() { Stop(); }
};

}  // namespace velk::test
