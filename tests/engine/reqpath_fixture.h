#pragma once
// An engine with clients over socket pairs, for tests of the request path.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conf/conf.h"
#include "engine/engine_fixture.h"
#include "engine/net/client.h"
#include "engine/command/commands.h"
#include "engine/net/connection.h"
#include "engine/core/engine.h"
#include "engine/net/networking.h"
#include "engine/net/reply.h"
#include "engine/command/call.h"
#include "engine/net/server.h"
#include "engine/core/upcalls.h"

namespace velk::engine::testing {

struct ReqPathTest : ::testing::Test {
  std::shared_ptr<conf::Conf> cf = std::make_shared<conf::Conf>();
  std::unique_ptr<Server> server;
  Engine* e = nullptr;
  Upcalls savedUpcalls = UpcallsForTest();
  std::vector<int> peers;

  void SetUp() override {
    SetTestConf(*cf);
    cf->ClientQueryBufferLimit = 1ULL << 30;
    cf->ProtoMaxBulkLen = 512ULL << 20;
    cf->SlowLogSlowerThan = 10000;
    cf->SlowLogMaxLen = 128;
    conf::PublishConf(cf);
    RefreshLoopConf();
    util::Error err;
    e = NewTestEngine("", cf->MaxClients, &server, &err);
    ASSERT_TRUE(e) << err.Text();
    e->updateCachedTime();
  }

  void TearDown() override {
    server->FreeConnsInAsyncFreeQueue();
    server->FreeAllClients();
    SlowLogReset(*e);
    InstallUpcalls(savedUpcalls);
    delete e;
    for (int fd : peers) close(fd);
  }

  // Fields of `cf` may be changed in place: it is the published record.

  // A client over a socket pair; the far end is returned in `peer`.
  Client* NewTestClient(int* peer = nullptr) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peers.push_back(sv[1]);
    if (peer) *peer = sv[1];
    Connection* conn = NewSocketConnection(sv[0], ConnAddr{"127.0.0.1", 40000, ""}, CONN_STATE_CONNECTED);
    util::Error err;
    Client* c = NewClient(conn, &err);
    EXPECT_TRUE(c) << err.Text();
    return c;
  }

  // Everything queued for the client: the fixed buffer, then the blocks.
  static std::string Output(const Client* c) {
    std::string out(c->buf + c->sentlen, static_cast<size_t>(c->bufpos - c->sentlen));
    for (const auto& b : c->reply)
      if (!b.IsPlaceholder()) out.append(b.buf.get(), static_cast<size_t>(b.used));
    return out;
  }

  static void ClearOutput(Client* c) {
    c->bufpos = 0;
    c->sentlen = 0;
    c->reply.clear();
    c->reply_bytes = 0;
  }

  // Appends bytes to the query buffer and runs the parse loop.
  static void Feed(Client* c, std::string_view bytes) {
    QueryBuf& qb = *c->querybuf;
    qb.MakeRoomFor(bytes.size());
    std::memcpy(qb.data + qb.len, bytes.data(), bytes.size());
    qb.len += bytes.size();
    processInputBuffer(c);
  }
};

}  // namespace velk::engine::testing
