/*
 * Runs the CT_Socket operations and the event dispatch on real descriptors: Unix socket pairs for
 * reads, writes and handlers, loopback TCP for connects. Handlers are lambdas without captures, so
 * they report through statics or gLog. A connection needs a close even after it failed or saw the
 * end of the stream, because that call also releases the record. While a handler runs or a
 * reference is held, the release waits, and several tests check the record in that window.
 */
#include "engine/net/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "define/define.h"
#include "engine/core/engine.h"
#include "engine/assembly/engine_states.h"

namespace velk::engine {
namespace {

using define::C_ERR;
using define::C_OK;

// An engine record holding only the loop the connections register with.
struct ConnTest : ::testing::Test {
  // Declared before engine, so it is destroyed after it; engine.el only borrows the pointer.
  std::unique_ptr<EventLoop> el;
  Engine engine;
  int sp[2] = {-1, -1};
  void SetUp() override {
    AttachEngineStates(engine);
    std::string err;
    el = NewEventLoop(1024, &err);
    ASSERT_TRUE(el) << err;
    engine.el = el.get();
    globalEngine = &engine;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sp), 0);
  }
  void TearDown() override {
    // Cleared while the engine still exists, so the global does not outlive the fixture it points
    // to.
    globalEngine = nullptr;
    if (sp[1] >= 0) close(sp[1]);
  }
  // Hands sp[0] to the connection, whose close releases it; that is why TearDown closes only
  // sp[1]. Call it once per test, since a second connection would share the descriptor.
  Connection* conn(int state) { return NewSocketConnection(sp[0], ConnAddr{"127.0.0.1", 1, ""}, state); }
};

TEST_F(ConnTest, WouldBlockWriteIsNoError) {
  Connection* c = conn(CONN_STATE_CONNECTED);
  std::string chunk(65536, 'x');
  ssize_t n;
  // Nothing reads sp[1], so the buffers fill until the non-blocking write would block. That
  // returns -1 just as a failure does; only State and last_err tell the two apart.
  do {
    n = CT_Socket.write(c, chunk.data(), chunk.size());
  } while (n > 0);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(c->State, CONN_STATE_CONNECTED);
  EXPECT_TRUE(c->last_err.ok());
  CT_Socket.close(c);
}

TEST_F(ConnTest, ReadOfZeroBytesClosesFromAnyState) {
  for (int state : {CONN_STATE_CONNECTED, CONN_STATE_ACCEPTING, CONN_STATE_ERROR}) {
    int p[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p), 0);
    // With the peer closed and no data queued, the read reports the end of the stream.
    close(p[1]);
    Connection* c = NewSocketConnection(p[0], ConnAddr{}, state);
    char buf[8];
    EXPECT_EQ(CT_Socket.read(c, buf, sizeof buf), 0);
    EXPECT_EQ(c->State, CONN_STATE_CLOSED) << state;
    CT_Socket.close(c);
  }
}

TEST_F(ConnTest, FailedReadOrWriteMovesOnlyConnectedToError) {
  for (int state : {CONN_STATE_CONNECTED, CONN_STATE_ACCEPTING}) {
    int p[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p), 0);
    close(p[1]);
    Connection* c = NewSocketConnection(p[0], ConnAddr{}, state);
    EXPECT_EQ(CT_Socket.write(c, "x", 1), -1);  // EPIPE; SIGPIPE is ignored below
    EXPECT_FALSE(c->last_err.ok());
    // The error is recorded in both cases, but an accepting connection keeps its state.
    EXPECT_EQ(c->State, state == CONN_STATE_CONNECTED ? CONN_STATE_ERROR : state);
    CT_Socket.close(c);
  }
}

TEST_F(ConnTest, AcceptNeedsAcceptingState) {
  Connection* c = conn(CONN_STATE_CONNECTED);
  static int runs;
  // The static outlives one run of the test, so it is reset before use.
  runs = 0;
  // A refused accept neither runs the handler nor changes the state.
  EXPECT_EQ(CT_Socket.accept(c, [](Connection*) { runs++; }), C_ERR);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(c->State, CONN_STATE_CONNECTED);
  c->State = CONN_STATE_ACCEPTING;
  // The handler runs inside the call, so its effect can be checked at once, and no reference is
  // left behind afterwards.
  EXPECT_EQ(CT_Socket.accept(c, [](Connection*) { runs++; }), C_OK);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(c->State, CONN_STATE_CONNECTED);
  EXPECT_EQ(c->refs, 0);
  CT_Socket.close(c);
}

TEST_F(ConnTest, AcceptHandlerThatClosesReportsFailure) {
  Connection* c = conn(CONN_STATE_ACCEPTING);
  // The handler's close drops the descriptor immediately but only schedules the release, so accept
  // can still report the failure and c stays readable below.
  EXPECT_EQ(CT_Socket.accept(c, [](Connection* x) { x->Ctype->close(x); }), C_ERR);
  // The record stays for its owner, whose close releases it.
  EXPECT_EQ(c->fd, -1);
  EXPECT_TRUE(c->flags & CONN_FLAG_CLOSE_SCHEDULED);
  CT_Socket.close(c);
}

TEST_F(ConnTest, WriteBarrierOnlyForOne) {
  Connection* c = conn(CONN_STATE_CONNECTED);
  auto h = [](Connection*) {};
  struct Case {
    int barrier;
    // Whether the barrier flag is expected after the call. The cases run on one connection, so 2
    // after 1 shows that a value other than 1 also clears a flag set earlier.
    bool set;
  } cases[] = {{1, true}, {2, false}, {0, false}, {1, true}, {-1, false}};
  for (const auto& k : cases) {
    EXPECT_EQ(CT_Socket.set_write_handler(c, h, k.barrier), C_OK);
    EXPECT_EQ((c->flags & CONN_FLAG_WRITE_BARRIER) != 0, k.set) << k.barrier;
    EXPECT_TRUE(el->GetFileEvents(c->fd) & AE_WRITABLE);
  }
  // A null handler withdraws the interest in that event, leaving the loop with nothing registered
  // for writing.
  EXPECT_EQ(CT_Socket.set_write_handler(c, nullptr, 0), C_OK);
  EXPECT_FALSE(el->GetFileEvents(c->fd) & AE_WRITABLE);
  EXPECT_EQ(CT_Socket.set_read_handler(c, h), C_OK);
  EXPECT_EQ(el->GetFileEvents(c->fd), AE_READABLE);
  EXPECT_EQ(CT_Socket.set_read_handler(c, nullptr), C_OK);
  EXPECT_EQ(el->GetFileEvents(c->fd), 0);
  CT_Socket.close(c);
}

// Points to the running test's local log. Each user sets it before installing handlers and clears
// it before the log goes out of scope.
std::vector<std::string>* gLog;

TEST_F(ConnTest, HandlerThatClosesStopsTheEvent) {
  std::vector<std::string> log;
  gLog = &log;
  Connection* c = conn(CONN_STATE_CONNECTED);
  ASSERT_EQ(write(sp[1], "x", 1), 1);
  CT_Socket.set_read_handler(c, [](Connection* x) {
    gLog->push_back("read");
    x->Ctype->close(x);
  });
  CT_Socket.set_write_handler(c, [](Connection*) { gLog->push_back("write"); }, 0);
  // Both events are passed by hand, so the outcome does not depend on polling. The read handler
  // closes the connection, which must keep the write handler from running; c may not be used after
  // this call.
  connSocketEventHandler(el.get(), c->fd, c, AE_READABLE | AE_WRITABLE);
  // The record is gone; the descriptor was released by the close.
  EXPECT_EQ(log, std::vector<std::string>{"read"});
  EXPECT_EQ(el->maxfd, -1);
  gLog = nullptr;
}

TEST_F(ConnTest, BarrierRunsWriteBeforeRead) {
  std::vector<std::string> log;
  gLog = &log;
  Connection* c = conn(CONN_STATE_CONNECTED);
  CT_Socket.set_read_handler(c, [](Connection*) { gLog->push_back("read"); });
  CT_Socket.set_write_handler(c, [](Connection*) { gLog->push_back("write"); }, 1);
  // Reads normally go first. With the barrier the same two events run in the opposite order.
  connSocketEventHandler(el.get(), c->fd, c, AE_READABLE | AE_WRITABLE);
  EXPECT_EQ(log, (std::vector<std::string>{"write", "read"}));
  log.clear();
  // Installing the handler again with 0 drops the barrier, and the usual order returns.
  CT_Socket.set_write_handler(c, [](Connection*) { gLog->push_back("write"); }, 0);
  connSocketEventHandler(el.get(), c->fd, c, AE_READABLE | AE_WRITABLE);
  EXPECT_EQ(log, (std::vector<std::string>{"read", "write"}));
  CT_Socket.close(c);
  gLog = nullptr;
}

TEST_F(ConnTest, CallHandlerReportsAClosedConnection) {
  Connection* c = conn(CONN_STATE_CONNECTED);
  connIncrRefs(c);  // keep the record to look at it
  // Having no handler counts as success: 1 means the connection is still open, 0 that it was
  // closed during the call and the caller must stop using it.
  EXPECT_EQ(callHandler(c, nullptr), 1);
  EXPECT_EQ(callHandler(c, [](Connection* x) { x->Ctype->close(x); }), 0);
  EXPECT_EQ(c->fd, -1);
  // A second close while held is harmless.
  CT_Socket.close(c);
  EXPECT_EQ(c->fd, -1);
  connDecrRefs(c);  // releases the record
}

// Listens on a loopback port chosen by the kernel and stores the resulting address, port included,
// in *a. The caller owns the returned descriptor.
int listenLoopback(int backlog, sockaddr_in* a) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  *a = sockaddr_in{};
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(a), sizeof *a);
  socklen_t len = sizeof *a;
  getsockname(fd, reinterpret_cast<sockaddr*>(a), &len);
  listen(fd, backlog);
  return fd;
}

TEST_F(ConnTest, BlockingConnectSucceeds) {
  sockaddr_in a;
  int lfd = listenLoopback(16, &a);
  Connection* c = NewSocketConnection(-1, ConnAddr{}, CONN_STATE_NONE);
  // No accept is needed, since the kernel finishes the handshake from the backlog.
  EXPECT_EQ(CT_Socket.blocking_connect(c, "127.0.0.1", ntohs(a.sin_port), 2000), C_OK);
  EXPECT_EQ(c->State, CONN_STATE_CONNECTED);
  EXPECT_GE(c->fd, 0);
  CT_Socket.close(c);
  close(lfd);
}

TEST_F(ConnTest, BlockingConnectRefusedReportsTheFailure) {
  sockaddr_in a;
  int lfd = listenLoopback(1, &a);
  close(lfd);  // nothing listens there now
  Connection* c = NewSocketConnection(-1, ConnAddr{}, CONN_STATE_NONE);
  EXPECT_EQ(CT_Socket.blocking_connect(c, "127.0.0.1", ntohs(a.sin_port), 2000), C_ERR);
  EXPECT_EQ(c->State, CONN_STATE_ERROR);
  // The failed attempt leaves no descriptor behind, while the cause stays readable in last_err.
  EXPECT_EQ(c->fd, -1);
  EXPECT_EQ(CT_Socket.get_last_error(c).code, ECONNREFUSED) << c->last_err.Text();
  CT_Socket.close(c);
}

TEST_F(ConnTest, NonBlockingConnectCompletesThroughTheEvent) {
  sockaddr_in a;
  int lfd = listenLoopback(16, &a);
  static int state;
  // -1 marks that the handler has not run yet; the loop below stops as soon as it stores a real
  // state.
  state = -1;
  Connection* c = NewSocketConnection(-1, ConnAddr{}, CONN_STATE_NONE);
  ASSERT_EQ(CT_Socket.connect(c, "127.0.0.1", ntohs(a.sin_port), "",
                              [](Connection* x) { state = x->State; }),
            C_OK);
  EXPECT_EQ(c->State, CONN_STATE_CONNECTING);
  for (int i = 0; i < 100 && state == -1; i++) el->ProcessEvents(AE_FILE_EVENTS);
  EXPECT_EQ(state, CONN_STATE_CONNECTED);
  // The connect handler is used once, and the write interest that signalled completion is removed
  // with it.
  EXPECT_EQ(c->conn_handler, nullptr);
  EXPECT_FALSE(el->GetFileEvents(c->fd) & AE_WRITABLE) << "no write handler installed";
  CT_Socket.close(c);
  close(lfd);
}

TEST_F(ConnTest, NonBlockingConnectRefusedEndsInError) {
  sockaddr_in a;
  int lfd = listenLoopback(1, &a);
  close(lfd);
  static int state;
  state = -1;
  Connection* c = NewSocketConnection(-1, ConnAddr{}, CONN_STATE_NONE);
  int rc = CT_Socket.connect(c, "127.0.0.1", ntohs(a.sin_port), "",
                             [](Connection* x) { state = x->State; });
  // A refusal may show up in connect itself or later through the event. Only the second path is
  // checked for the handler, but both must end in the error state.
  if (rc == C_OK) {
    for (int i = 0; i < 100 && state == -1; i++) el->ProcessEvents(AE_FILE_EVENTS);
    EXPECT_EQ(state, CONN_STATE_ERROR);
  }
  EXPECT_EQ(c->State, CONN_STATE_ERROR);
  EXPECT_FALSE(c->last_err.ok());
  CT_Socket.close(c);
}

// The global object's constructor runs before the tests start. Without it, the write to a closed
// peer would raise SIGPIPE and end the process instead of returning EPIPE.
struct IgnoreSigpipe {
  IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }
} ignoreSigpipe;

}  // namespace
}  // namespace velk::engine
