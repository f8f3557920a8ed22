// The reply gate: while it is on a client's output leaves only up to the
// marks its groups were given, whichever write path sends it.
#include "engine/net/replygate.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "engine/net/batched_fixture.h"
#include "engine/net/batchio.h"
#include "engine/net/ioworkers.h"

namespace velk::engine::testing {
namespace {

struct ReplyGateTest : BatchedReqPathTest {
  // One pass of the loop for the client: its request runs, then the writes.
  void Serve(Client* c, int peer, const std::string& req) {
    ASSERT_EQ(::write(peer, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // A long request takes several reads.
    char probe;
    while (::recv(c->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
      ReadQueryAndReplyFromClient(c->conn);
      handleClientsWithPendingReadsUsingThreads(*e);
    }
    handleClientsWithPendingWrites(*e);
  }
};

TEST_P(ReplyGateTest, OutputLeavesUpToTheMarkOfASyncedGroup) {
  int peer;
  Client* c = NewTestClient(&peer);
  ReplyGateOn(*server);
  Serve(c, peer, "PING\r\n");
  EXPECT_EQ(Drain(peer), "");

  ReplyGateClose(*server, 100);
  // Output after the group closed waits for a later group.
  Serve(c, peer, "ECHO later\r\n");
  ReplyGateRelease(*server, 99);
  handleClientsWithPendingWrites(*e);
  EXPECT_EQ(Drain(peer), "");

  ReplyGateRelease(*server, 100);
  handleClientsWithPendingWrites(*e);
  EXPECT_EQ(Drain(peer), "+PONG\r\n");
  EXPECT_EQ(PendingReplyBytes(c), 11);

  ReplyGateOpenNext(*server);
  handleClientsWithPendingWrites(*e);
  EXPECT_EQ(Drain(peer), "$5\r\nlater\r\n");
  EXPECT_EQ(PendingReplyBytes(c), 0);
  ReplyGateOff(*server);
}

// A reply larger than the fixed buffer spans the block list: the mark cuts
// it at the right byte.
TEST_P(ReplyGateTest, MarksCountTheBlockList) {
  int peer;
  Client* c = NewTestClient(&peer);
  ReplyGateOn(*server);
  const std::string big(40000, 'x');
  Serve(c, peer, "*2\r\n$4\r\nECHO\r\n$40000\r\n" + big + "\r\n");
  ReplyGateClose(*server, 1);
  Serve(c, peer, "PING\r\n");
  const std::string first = "$40000\r\n" + big + "\r\n";
  EXPECT_EQ(PendingReplyBytes(c), static_cast<int64_t>(first.size() + 7));

  ReplyGateRelease(*server, 1);
  handleClientsWithPendingWrites(*e);
  std::string got;
  for (int i = 0; i < 100 && got.size() < first.size(); i++) {
    got += Drain(peer);
    SendReplyToClient(c->conn);
  }
  EXPECT_TRUE(got == first) << got.size() << " bytes of " << first.size();
  EXPECT_EQ(PendingReplyBytes(c), 7);
  ReplyGateOff(*server);
  handleClientsWithPendingWrites(*e);
  EXPECT_EQ(Drain(peer), "+PONG\r\n");
}

// Switching the gate off lets every held reply out; a client freed while it
// waits in a group leaves the group.
TEST_P(ReplyGateTest, OffReleasesAndFreedClientsLeave) {
  int p1, p2;
  Client* c1 = NewTestClient(&p1);
  Client* c2 = NewTestClient(&p2);
  ReplyGateOn(*server);
  Serve(c1, p1, "PING\r\n");
  Serve(c2, p2, "PING\r\n");
  ReplyGateClose(*server, 5);
  FreeClient(c2);
  ReplyGateRelease(*server, 5);
  handleClientsWithPendingWrites(*e);
  EXPECT_EQ(Drain(p1), "+PONG\r\n");

  Serve(c1, p1, "ECHO held\r\n");
  EXPECT_EQ(Drain(p1), "");
  ReplyGateOff(*server);
  handleClientsWithPendingWrites(*e);
  EXPECT_EQ(Drain(p1), "$4\r\nheld\r\n");
  // With the gate off replies go as before.
  Serve(c1, p1, "PING\r\n");
  EXPECT_EQ(Drain(p1), "+PONG\r\n");
}

// A client whose command put bytes in the append-only buffer: its reply
// and all its output after it wait until the buffer is all in the file;
// other clients' replies leave meanwhile.
struct FedReplyTest : ReplyGateTest {
  // One pass in which the client's request is a write whose bytes wait.
  void ServeWrite(Client* c, int peer, const std::string& req) {
    ASSERT_EQ(::write(peer, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    e->aof.buf += "*1\r\n$4\r\nPING\r\n";
    ReadQueryAndReplyFromClient(c->conn);
    handleClientsWithPendingReadsUsingThreads(*e);
    ASSERT_GT(PendingReplyBytes(c), 0);
    ReplyGateFed(c);
    EndPass();
  }
  void EndPass() {
    ReleaseWrittenReplies(*e);
    handleClientsWithPendingWrites(*e);
  }
  void FileWritten() {
    e->aof.buf.clear();
    EndPass();
  }
};

TEST_P(FedReplyTest, AWriterWaitsForTheFileAndOnlyIt) {
  int pw, pr;
  Client* w = NewTestClient(&pw);
  Client* r = NewTestClient(&pr);
  ServeWrite(w, pw, "PING\r\n");
  EXPECT_EQ(Drain(pw), "");
  Serve(r, pr, "PING\r\n");
  EXPECT_EQ(Drain(pr), "+PONG\r\n");
  // Its next replies keep their place behind the held one.
  Serve(w, pw, "ECHO later\r\n");
  EndPass();
  EXPECT_EQ(Drain(pw), "");

  FileWritten();
  EXPECT_EQ(Drain(pw), "+PONG\r\n$5\r\nlater\r\n");
  Serve(w, pw, "PING\r\n");
  EXPECT_EQ(Drain(pw), "+PONG\r\n");
}

// Under always the gate holds every reply; when it goes off (the policy
// changed) a writer whose bytes are not in the file stays held, the others
// go. A writer freed while held leaves the gate.
TEST_P(FedReplyTest, TheGateGoingOffKeepsWritersHeld) {
  int pw, pr, pf;
  Client* w = NewTestClient(&pw);
  Client* r = NewTestClient(&pr);
  Client* f = NewTestClient(&pf);
  ReplyGateOn(*server);
  ServeWrite(w, pw, "PING\r\n");
  ServeWrite(f, pf, "PING\r\n");
  Serve(r, pr, "PING\r\n");
  EXPECT_EQ(Drain(pw) + Drain(pr), "");
  FreeClient(f);

  ReplyGateOff(*server);
  EndPass();
  EXPECT_EQ(Drain(pr), "+PONG\r\n");
  EXPECT_EQ(Drain(pw), "");
  FileWritten();
  EXPECT_EQ(Drain(pw), "+PONG\r\n");
}

// Under always a writer let go by the file still waits for its sync.
TEST_P(FedReplyTest, UnderTheGateTheFileIsNotEnough) {
  int pw;
  Client* w = NewTestClient(&pw);
  ReplyGateOn(*server);
  ServeWrite(w, pw, "PING\r\n");
  FileWritten();
  EXPECT_EQ(Drain(pw), "");
  ReplyGateClose(*server, 7);
  ReplyGateRelease(*server, 7);
  handleClientsWithPendingWrites(*e);
  EXPECT_EQ(Drain(pw), "+PONG\r\n");
  ReplyGateOff(*server);
}

// The write paths' share of the gate is the marks, tested above.
INSTANTIATE_TEST_SUITE_P(Writes, FedReplyTest, ::testing::Values(false),
                         [](const auto& info) { return info.param ? "Batched" : "Plain"; });

INSTANTIATE_TEST_SUITE_P(Writes, ReplyGateTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Batched" : "Plain"; });

}  // namespace
}  // namespace velk::engine::testing
