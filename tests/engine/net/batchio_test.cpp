// Client reads and writes with and without the batched socket calls: the
// same requests give the same bytes on the wire either way.
#include "engine/net/batchio.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "engine/net/ioworkers.h"
#include "engine/net/batched_fixture.h"
#include "util/batchio.h"

namespace velk::engine::testing {
namespace {

struct BatchedIOTest : BatchedReqPathTest {
  // What the event loop does for a readable client, then its pass before
  // sleep: the deferred reads and their commands, then the writes.
  void Readable(const std::vector<Client*>& cs) {
    for (Client* c : cs) ReadQueryAndReplyFromClient(c->conn);
    handleClientsWithPendingReadsUsingThreads(*e);
    handleClientsWithPendingWrites(*e);
  }
};

TEST_P(BatchedIOTest, ManyClientsGetTheirRepliesInOrder) {
  constexpr int kClients = 40;
  std::vector<Client*> cs;
  std::vector<int> fds;
  for (int i = 0; i < kClients; i++) {
    int peer;
    cs.push_back(NewTestClient(&peer));
    fds.push_back(peer);
  }
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < kClients; i++) {
      std::string req = "PING\r\nECHO r" + std::to_string(round) + "c" + std::to_string(i) + "\r\n";
      ASSERT_EQ(::write(fds[i], req.data(), req.size()), static_cast<ssize_t>(req.size()));
    }
    Readable(cs);
    for (int i = 0; i < kClients; i++) {
      std::string echo = "r" + std::to_string(round) + "c" + std::to_string(i);
      EXPECT_EQ(Drain(fds[i]), "+PONG\r\n$" + std::to_string(echo.size()) + "\r\n" + echo + "\r\n") << i;
    }
    EXPECT_TRUE(e->clients_pending_read.empty());
    EXPECT_TRUE(e->clients_pending_write.empty());
  }
}

// Replies spread over more blocks than one batched write gathers still
// leave whole and in order.
TEST_P(BatchedIOTest, LongRepliesLeaveWhole) {
  int peer;
  Client* c = NewTestClient(&peer);
  std::string req, want;
  for (int i = 0; i < 24; i++) {
    std::string v(5000 + i, static_cast<char>('a' + i));
    req += "ECHO " + v + "\r\n";
    want += "$" + std::to_string(v.size()) + "\r\n" + v + "\r\n";
  }
  ASSERT_EQ(::write(peer, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  for (int pass = 0; pass < 20 && got.size() < want.size(); pass++) {
    Readable({c});
    got += Drain(peer);
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// A peer that stops reading leaves the rest waiting for the socket, which
// goes once it reads again.
TEST_P(BatchedIOTest, FullSocketWaitsForTheWriteHandler) {
  int peer;
  Client* c = NewTestClient(&peer);
  int small = 4096;
  ASSERT_EQ(setsockopt(c->conn->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string v(100000, 'z');
  std::string req = "*2\r\n$4\r\nECHO\r\n$" + std::to_string(v.size()) + "\r\n" + v + "\r\n";
  ASSERT_EQ(::write(peer, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string want = "$" + std::to_string(v.size()) + "\r\n" + v + "\r\n";
  std::string got;
  for (int pass = 0; pass < 10 && !c->HasFlags(CLIENT_PENDING_WRITE) && !ClientHasPendingReplies(c); pass++)
    Readable({c});
  ASSERT_TRUE(ClientHasPendingReplies(c)) << "the socket took everything at once";
  EXPECT_EQ(c->conn->write_handler, SendReplyToClient);
  for (int i = 0; i < 10000 && got.size() < want.size(); i++) {
    got += Drain(peer);
    SendReplyToClient(c->conn);
  }
  got += Drain(peer);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_FALSE(ClientHasPendingReplies(c));
}

// A peer that closes: the read sees the end and the client goes.
TEST_P(BatchedIOTest, ClosedPeerClosesTheClient) {
  int peer;
  Client* c = NewTestClient(&peer);
  ASSERT_EQ(::write(peer, "PING\r\n", 6), 6);
  ::shutdown(peer, SHUT_WR);
  Readable({c});
  EXPECT_EQ(Drain(peer), "+PONG\r\n");
  Readable({c});
  EXPECT_TRUE(c->HasFlags(CLIENT_CLOSE_ASAP));
}

INSTANTIATE_TEST_SUITE_P(Both, BatchedIOTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Batched" : "Plain"; });

}  // namespace
}  // namespace velk::engine::testing
