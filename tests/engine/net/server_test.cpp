// The listeners, the accept path, the client registry and its close queue,
// the TLS hand-over and the idle MIGRATE links.
#include "engine/net/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/traced_engine_fixture.h"

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/core/eventloop.h"
#include "engine/core/upcalls.h"
#include "engine/net/client.h"
#include "engine/net/connection.h"
#include "engine/net/pause.h"
#include "support/failed_alloc.h"
#include "util/fd.h"
#include "util/util.h"

namespace velk::engine {
namespace {

using testing::trace;

// The client operations the tests swap are restored at the end.
struct ServerTest : testing::TracedEngineTest {
  void TearDown() override {
    SetFreeClientForTest(nullptr);
    SetAddReplyForTest(nullptr);
    TracedEngineTest::TearDown();
  }
};

// The two links sit on either side of the limit: one last used 11 seconds ago must go, one used
// exactly 10 seconds ago must stay, so the sweep compares with "more than ten".
TEST_F(ServerTest, IdleMigrateLinksClosedAfterTenSeconds) {
  Build();
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  // The cached clock is refreshed first, because both ages are counted back from it.
  e->updateCachedTime();
  int64_t now = e->unixtime.load();
  e->migrate_cached_sockets["old:1"] = {NewSocketConnection(a[0], {}, CONN_STATE_CONNECTED), 0,
                                        now - 11};
  e->migrate_cached_sockets["recent:1"] = {NewSocketConnection(b[0], {}, CONN_STATE_CONNECTED),
                                           0, now - 10};
  migrateCloseTimedoutSockets(*e);
  EXPECT_EQ(e->migrate_cached_sockets.count("old:1"), 0u);
  ASSERT_EQ(e->migrate_cached_sockets.count("recent:1"), 1u);
  char c;
  EXPECT_EQ(::read(a[1], &c, 1), 0) << "the idle link was closed";
  CT_Socket.close(e->migrate_cached_sockets["recent:1"].conn);
  close(a[1]);
  close(b[1]);
}

// The close queue keeps protected clients and frees the others.
TEST_F(ServerTest, CloseQueueKeepsProtectedClients) {
  Build();
  // The replacement only records the id. The clients below are locals of the test, so a real free
  // must not reach them.
  SetFreeClientForTest([](Client* c) { trace("free " + std::to_string(c->id)); });
  Client cs[3];
  for (int i = 0; i < 3; i++) {
    cs[i].id = i + 1;
    cs[i].flags = CLIENT_CLOSE_ASAP;
    server->AddClientsToClose(&cs[i]);
  }
  // Protection is added after queueing, which shows that the drain looks at the flag when it runs,
  // not when the client joined the queue.
  cs[0].AddFlags(CLIENT_PROTECTED);
  server->FreeConnsInAsyncFreeQueue();
  EXPECT_EQ(log, (std::vector<std::string>{"free 2", "free 3"}));
  ASSERT_EQ(server->clients_to_close.size(), 1u);
  EXPECT_EQ(server->clients_to_close.front(), &cs[0]);
  // The replaced free never touches the flags, so it is the drain itself that cleared this one.
  EXPECT_FALSE(cs[1].HasFlags(CLIENT_CLOSE_ASAP));
  // The protected client is still queued and is a local, so it is taken out before its storage
  // ends.
  server->RemoveClientFromClientsToClose(&cs[0]);
  EXPECT_TRUE(server->clients_to_close.empty());
}

TEST_F(ServerTest, RegistryLinksLooksUpAndIterates) {
  Build();
  Client a, b;
  a.id = 10;
  b.id = 20;
  server->LinkClient(&a);
  server->LinkClient(&b);
  EXPECT_EQ(server->GetClientsNum(), 2);
  EXPECT_EQ(server->LookupClientByID(20), &b);
  EXPECT_EQ(server->LookupClientByID(30), nullptr);
  int seen = 0;
  // The first call raises seen to 1, and 1 < 1 is false, which asks the iteration to stop. With
  // two clients linked, carrying on would leave seen at 2.
  server->IterClients([&](int64_t, Client*) { return ++seen < 1; });
  EXPECT_EQ(seen, 1) << "stops at the first false";
  server->RemoveClient(10);
  EXPECT_EQ(server->LookupClientByID(10), nullptr);
  // Unlinked by hand so that the registry keeps no pointer to a local.
  server->RemoveClient(20);
}

}  // namespace
}  // namespace velk::engine

namespace velk::engine {
namespace {

// Collects bytes until the end of the stream or an error. On a blocking socket it waits for as
// long as the other end is open, so callers must have had that end closed first.
std::string readAll(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct ServerAcceptCase {
  int64_t maxClients;
  std::vector<std::string> segment;
  std::string peer;
  std::string reply;  // bytes the peer receives before the close; "" when admitted
  // Expected counter values after a single connection: in the cases listed below, one of them is 1
  // and the other 0.
  int64_t rejected, admitted;
};

class AcceptPath : public ServerTest, public ::testing::WithParamInterface<ServerAcceptCase> {};

// One end of a socket pair plays the accepted connection and the other its remote peer. The
// connection goes through the accept path, the close queue is drained, and then the counters and
// the bytes the peer received are compared with the case.
TEST_P(AcceptPath, AdmitsOrRefuses) {
  const ServerAcceptCase& k = GetParam();
  cf->MaxClients = k.maxClients;
  cf->Segment = k.segment;
  Build();
  // This switch lives on the server, so it can only be set after Build. It is on just for the
  // cases that list a segment.
  server->iptableEnabled = !k.segment.empty();
  int p[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  // A Unix socket pair has no IP address, so the one the whitelist is checked against is supplied
  // here by hand.
  Connection* conn = NewSocketConnection(p[0], ConnAddr{k.peer, 40000, ""}, CONN_STATE_ACCEPTING);
  acceptCommonHandler(*server, conn, 0);
  server->FreeConnsInAsyncFreeQueue();
  EXPECT_EQ(server->GetRejectedConns(), k.rejected);
  // Refused connections do not enter this total: with a limit of 0 it stays at 0 while the
  // rejected count becomes 1.
  EXPECT_EQ(server->GetTotalConnsReceived(), k.admitted);
  if (k.admitted) {
    ASSERT_EQ(server->GetClientsNum(), 1);
    // An admitted connection is still open here. Freeing its client closes it, and without that
    // readAll below would wait forever.
    server->FreeAllClients();
    EXPECT_EQ(server->GetClientsNum(), 0);
  }
  EXPECT_EQ(readAll(p[1]), k.reply);
  close(p[1]);
}

// Memory running out at any point of the set-up: the connection ends up
// admitted as a client, or closed (its peer reads the end of the stream),
// never left open without an owner.
TEST_P(AcceptPath, OutOfMemoryAdmitsOrCloses) {
  const ServerAcceptCase& k = GetParam();
  cf->MaxClients = k.maxClients;
  cf->Segment = k.segment;
  Build();
  server->iptableEnabled = !k.segment.empty();
  // One accept with at most `budget` allocations allowed, returning how many it used. A fresh
  // socket pair is made each time, as the previous one is closed by then.
  auto attempt = [&](int budget) {
    int p[2];
    // The fatal ASSERT macros return without a value, which does not compile in a lambda returning
    // int, so EXPECT is used in these attempts.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
    Connection* conn = NewSocketConnection(p[0], ConnAddr{k.peer, 40000, ""}, CONN_STATE_ACCEPTING);
    int used = 0;
    velk::testing::CompletesWith(budget, [&] {
      acceptCommonHandler(*server, conn, 0);
      // Read inside the limited run, right after the call. If a failed allocation throws out of
      // the handler, this line is skipped and used stays 0.
      used = budget - velk::testing::AllocationsLeft();
    });
    // Done outside the limited run, so a close that was queued has memory to finish.
    server->FreeConnsInAsyncFreeQueue();
    if (server->GetClientsNum() == 1) {
      server->FreeAllClients();
    } else {
      // Without waiting: what was sent, then the end of the stream.
      std::string got;
      char buf[256];
      // The last result tells the outcomes apart: 0 means the connection was closed, while -1
      // means it is still open with nothing to read, where a waiting read would hang.
      ssize_t n;
      while ((n = ::recv(p[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, size_t(n));
      EXPECT_EQ(n, 0) << "the connection was left open";
      // Tests that what arrived is a prefix of the expected reply, since the refusal may be lost
      // when memory runs out. For "-ERR max number..." both "" and the whole line pass; for an
      // admitted case only "" does.
      EXPECT_TRUE(k.reply.rfind(got, 0) == 0) << got;
    }
    close(p[1]);
    return used;
  };
  velk::testing::ForEveryAllocationCount(attempt);
}

// A listener short of descriptors or memory pauses, or, when even the
// pause cannot be set up, keeps accepting: it is never left unwatched.
TEST(AcceptBackoff, OutOfMemoryLeavesTheListenerWatchedOrPaused) {
  std::string err;
  auto el = NewEventLoop(64, &err);
  ASSERT_TRUE(el) << err;
  int p[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  std::vector<util::Fd> open;
  open.emplace_back(p[0]);  // closes p[0]
  // The handler may be empty because the loop is only run for time events, so it is never called.
  FileProc proc = [](EventLoop*, int, void*, int) {};
  auto attempt = [&](int budget) {
    // Each attempt starts with the listener watched and ends with it removed, so no attempt
    // inherits the state of the one before.
    EXPECT_EQ(el->CreateFileEvent(p[0], AE_READABLE, proc, nullptr), 0);
    int used = 0;
    velk::testing::CompletesWith(budget, [&] {
      EXPECT_TRUE(acceptBackoffIfScarce(*el, p[0], ENOMEM, open));
      used = budget - velk::testing::AllocationsLeft();
    });
    if (!(el->GetFileEvents(p[0]) & AE_READABLE)) {
      // Paused: the timer it left watches the listener again.
      timeEvent* te = el->timeEventHead;
      EXPECT_NE(te, nullptr) << "the listener is neither watched nor paused";
      if (te) {
        // The timer is called directly instead of waiting for it to fall due. AE_NOMORE means it
        // does not repeat, and as the loop did not run it, the test has to delete it.
        EXPECT_EQ(te->timeProc(el.get(), te->id, te->clientData), AE_NOMORE);
        el->DeleteTimeEvent(te->id);
      }
      EXPECT_TRUE(el->GetFileEvents(p[0]) & AE_READABLE);
    }
    el->ProcessEvents(AE_TIME_EVENTS | AE_DONT_WAIT);  // releases the fired timer
    EXPECT_EQ(el->timeEventHead, nullptr);
    el->DeleteFileEvent(p[0], AE_READABLE);
    return used;
  };
  velk::testing::ForEveryAllocationCount(attempt);
  close(p[1]);
}

// A server whose poll set the system refuses (no descriptor left) does not
// start: NewServer returns none and the system's reason. Run in a child, whose
// descriptor limit may drop to nothing.
TEST(NewServerTest, NoDescriptorLeftFailsWithTheReason) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on each path, so it never returns into the test runner and its
  // result travels only in the exit code.
  if (pid == 0) {
    rlimit none{0, 0};
    if (::getrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(2);
    // Only the soft limit drops. Descriptors already open keep working, but a new one is refused.
    none.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(2);
    util::Error err;
    auto s = NewServer({"127.0.0.1"}, 0, 16, &err);
    const bool refused = !s && err.Text().find("epoll_create: ") == 0;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this is checked before reading one.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a server was made or the reason is missing; 2: no limit set";
}

void PrintTo(const ServerAcceptCase& k, std::ostream* os) { *os << k.peer << " max " << k.maxClients; }

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptPath,
    ::testing::Values(
        ServerAcceptCase{10, {}, "127.0.0.1", "", 0, 1},
        ServerAcceptCase{0, {}, "127.0.0.1", "-ERR max number of clients reached\r\n", 1, 0},
        ServerAcceptCase{0, {}, "192.168.100.200", "-ERR max number of clients reached\r\n", 1, 0},
        ServerAcceptCase{10, {"10.0.0.0/8"}, "10.1.2.3", "", 0, 1},
        ServerAcceptCase{10,
                   {"10.0.0.0/8"},
                   "192.168.1.1",
                   "-DENIED Error not in IP whitelist, connection denied",
                   1,
                   0}));

// Memory running out while a client is freed: it is freed whole, or stays
// registered (and served) so that a later free finds it.
TEST_F(ServerTest, FreeClientOutOfMemoryFreesOrKeepsTheClient) {
  Build();
  auto attempt = [&](int budget) {
    int p[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
    Connection* conn = NewSocketConnection(p[0], ConnAddr{"127.0.0.1", 1, ""}, CONN_STATE_ACCEPTING);
    util::Error err;
    Client* c = NewClient(conn, &err);
    EXPECT_NE(c, nullptr);
    // The id is copied now because the client may no longer exist after the limited free.
    int64_t id = c->id;
    int used = 0;
    bool freed = velk::testing::CompletesWith(budget, [&] {
      FreeClient(c);
      used = budget - velk::testing::AllocationsLeft();
    });
    if (!freed) {
      EXPECT_EQ(server->LookupClientByID(id), c) << "a client not freed left the registry";
      // Reached only when the client is still registered, so the pointer is valid. This second
      // free has no allocation limit and must succeed.
      if (server->LookupClientByID(id) == c) FreeClient(c);
    }
    EXPECT_EQ(server->GetClientsNum(), 0);
    char ch;
    EXPECT_EQ(::read(p[1], &ch, 1), 0) << "the connection was closed";
    close(p[1]);
    return used;
  };
  velk::testing::ForEveryAllocationCount(attempt);
}

TEST_F(ServerTest, ClientIdsGrowAndAreUnique) {
  Build();
  int64_t last = 0;
  std::vector<int> fds;
  for (int i = 0; i < 50; i++) {
    int p[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
    fds.push_back(p[1]);
    Connection* conn = NewSocketConnection(p[0], ConnAddr{"127.0.0.1", 1, ""}, CONN_STATE_ACCEPTING);
    util::Error err;
    Client* c = NewClient(conn, &err);
    ASSERT_NE(c, nullptr);
    // Starting from 0, each id must be greater than the one before, which also proves that no two
    // are equal.
    EXPECT_GT(c->id, last);
    last = c->id;
  }
  EXPECT_EQ(server->GetClientsNum(), 50);
  server->FreeAllClients();
  for (int fd : fds) close(fd);
}

}  // namespace
}  // namespace velk::engine

namespace velk::engine {
namespace {

// No handshake takes place: plain socket connections are given the state a handshake would have
// left, then queued as accepted. One succeeded, one failed with a client attached, and one failed
// with no handler at all.
TEST_F(ServerTest, TlsHandOverFinishesAcceptedConnections) {
  cf->SSLEnabled = true;
  Build();
  SetFreeClientForTest([](Client* c) { trace("free " + std::to_string(c->id)); });
  int ok[2], bad[2], bus[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ok), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, bad), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, bus), 0);

  Connection* done = NewSocketConnection(ok[0], {}, CONN_STATE_CONNECTED);
  done->conn_handler = [](Connection*) { trace("accept"); };
  done->read_handler = [](Connection*) { trace("read"); };
  Client client;
  client.id = 7;
  Connection* failed = NewSocketConnection(bad[0], {}, CONN_STATE_ERROR);
  // The real accept handler runs here. It finds the error state and frees the client in
  // private_data, which the replaced free records as "free 7".
  failed->conn_handler = clientAcceptHandler;
  failed->private_data = &client;
  Connection* peer = NewSocketConnection(bus[0], {}, CONN_STATE_ERROR);

  server->tlsAcceptConn.Push(done);
  server->tlsAcceptConn.Push(failed);
  server->tlsAcceptConn.Push(peer);
  beforeSleep(server->el);  // the hand-over runs last
  EXPECT_EQ(log, (std::vector<std::string>{"accept", "read", "free 7"}));
  EXPECT_EQ(done->conn_handler, nullptr);
  // Only reading is watched, since this connection has a read handler and no write handler.
  EXPECT_EQ(server->el->GetFileEvents(done->fd), AE_READABLE);
  char c;
  EXPECT_EQ(::read(bus[1], &c, 1), 0) << "the cluster peer was closed";
  EXPECT_EQ(server->tlsAcceptConn.Size(), 0u);

  CT_Socket.close(done);
  // The replaced free did not close this connection, so the test does. The cluster peer is absent
  // here because the hand-over already closed it.
  CT_Socket.close(failed);
  for (int fd : {ok[1], bad[1], bus[1]}) close(fd);
}

TEST_F(ServerTest, TlsHandOverTakesTenConnectsPerPass) {
  cf->SSLTlsReplication = true;
  Build();
  std::vector<Connection*> conns;
  std::vector<int> peers;
  // Static because a lambda used as a plain function pointer cannot capture a local. It is reset
  // on the next line in case the test is repeated in one process.
  static int connected;
  connected = 0;
  for (int i = 0; i < 12; i++) {
    int p[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
    peers.push_back(p[1]);
    Connection* c = NewSocketConnection(p[0], {}, CONN_STATE_CONNECTED);
    c->conn_handler = [](Connection*) { connected++; };
    if (i == 1) c->write_handler = [](Connection*) {};
    conns.push_back(c);
    server->tlsConnectConn.Push(c);
  }
  handleAsyncTLSConnection(*server);
  // Of the 12 queued, the first pass takes 10 and leaves 2 for the second, which brings the count
  // to 12.
  EXPECT_EQ(connected, 10);
  EXPECT_EQ(server->tlsConnectConn.Size(), 2u);
  // Writable interest only for a link with something to write: without a
  // handler it would wake the loop on every pass.
  EXPECT_EQ(server->el->GetFileEvents(conns[0]->fd), AE_NONE);
  EXPECT_EQ(server->el->GetFileEvents(conns[1]->fd), AE_WRITABLE);
  handleAsyncTLSConnection(*server);
  EXPECT_EQ(connected, 12);
  for (Connection* c : conns) CT_Socket.close(c);
  for (int fd : peers) close(fd);
}

}  // namespace
}  // namespace velk::engine

namespace velk::engine {
namespace {

TEST_F(ServerTest, DisconnectAllBlockedClientsSparesPausedOnes) {
  Build();
  // These clients are built without a connection, so the reply is recorded instead of sent.
  SetAddReplyForTest([](Client* c, const char* data, size_t len) {
    trace(std::to_string(c->id) + " " + std::string(data, len));
  });
  UpcallsForTest().UnBlockClient = [](Client* c) { trace("unblock " + std::to_string(c->id)); };
  Client list, paused, idle;
  list.id = 1;
  list.flags = CLIENT_BLOCKED;
  list.btype = BLOCKED_LIST;
  paused.id = 2;
  paused.flags = CLIENT_BLOCKED;
  paused.btype = BLOCKED_PAUSE;
  idle.id = 3;
  for (Client* c : {&list, &paused, &idle}) server->LinkClient(c);
  server->DisconnectAllBlockedClients();
  // The error reply has to come before the unblocking, and neither the paused nor the idle client
  // may appear in the log.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "1 -UNBLOCKED force unblock from blocking operation, instance state changed "
                     "(master -> replica?)\r\n",
                     "unblock 1"}));
  EXPECT_TRUE(list.HasFlags(CLIENT_CLOSE_AFTER_REPLY));
  EXPECT_FALSE(paused.HasFlags(CLIENT_CLOSE_AFTER_REPLY));
  EXPECT_FALSE(idle.HasFlags(CLIENT_CLOSE_AFTER_REPLY));
  for (int64_t id : {1, 2, 3}) server->RemoveClient(id);
}

TEST_F(ServerTest, AcceptHandlersRollBackOnFailure) {
  Build();
  int p[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  // The first descriptor registers and -1 then fails, so the call has a registration to take back.
  util::Error err = createSocketAcceptHandler({p[0], -1}, acceptTcpHandler);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(server->el->GetFileEvents(p[0]), 0) << "the first registration was undone";
  // The same first descriptor is accepted again after the failure. The two ends of the pair merely
  // serve as two descriptors to watch.
  EXPECT_TRUE(createSocketAcceptHandler({p[0], p[1]}, acceptTcpHandler).ok());
  EXPECT_EQ(server->el->GetFileEvents(p[0]), AE_READABLE);
  EXPECT_EQ(server->el->GetFileEvents(p[1]), AE_READABLE);
  // The events are removed before the descriptors are closed, as the system may hand the same
  // numbers out again.
  server->el->DeleteFileEvent(p[0], AE_READABLE);
  server->el->DeleteFileEvent(p[1], AE_READABLE);
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace velk::engine
