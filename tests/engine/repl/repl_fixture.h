#pragma once
// An engine with the replication operations installed, and helpers to make
// replicas and a master link over socket pairs.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "engine/net/client_repl.h"
#include "engine/repl/repl.h"
#include "engine/reqpath_fixture.h"
#include "util/shared.h"

namespace velk::engine::testing {

struct ReplTest : ReqPathTest {
  void SetUp() override {
    ReqPathTest::SetUp();
    cf->ReplBacklogSize = 1 << 20;
    cf->ReplTimeout = 60;
    cf->ReplPingSlavePeriod = 10;
    cf->ReplBacklogTTL = 3600;
    cf->MinReplicasMaxLag = 10;
    cf->ReplicaReadOnly = true;
    cf->ReplServeStaleData = true;
  }

  void TearDown() override {
    // The master client is freed like any other, not cached.
    e->master = nullptr;
    replicationDiscardCachedMaster(*e);
    CancelReplicationHandshake(*e);
    e->master_host.clear();
    ReqPathTest::TearDown();
  }

  // A client made a replica in `state`, over a socket pair.
  Client* NewReplica(int state, int* peer = nullptr) {
    Client* c = NewTestClient(peer);
    c->AddFlags(CLIENT_SLAVE);
    c->replstate = state;
    e->slaves.push_back(c);
    return c;
  }

  // Everything the peer can read within `ms`.
  static std::string ReadPeer(int fd, int ms = 200) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      ms = 50;
    }
    return out;
  }

  // Still one of the master's replicas: neither freed nor dropped.
  bool IsReplica(Client* c) const { return std::find(e->slaves.begin(), e->slaves.end(), c) != e->slaves.end(); }

  // What the peer holds already, without waiting.
  static std::string Drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  static std::string Cmd(std::initializer_list<std::string_view> words) {
    std::string out = "*" + std::to_string(words.size()) + "\r\n";
    for (std::string_view w : words) out += "$" + std::to_string(w.size()) + "\r\n" + std::string(w) + "\r\n";
    return out;
  }
};

}  // namespace velk::engine::testing
