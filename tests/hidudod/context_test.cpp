// Asynchronous and blocking contexts against a real server and against
// scripted peers.
#include "hidudod/context.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hidudod/net.h"
#include "hidudod/poll_loop.h"
#include "hidudod/reply_text.h"
#include "support/resp.h"
#include "support/server.h"
#include "support/tls_certs.h"

namespace velk::hidudod {
namespace {

using Lines = std::vector<std::string>;

// Appends the rendered reply to the Lines passed as the private pointer. A null reply is recorded
// as "(none)", so the tests can count the teardown calls as well as the answers. The Lines must
// outlive the context, since freeing the context still runs pending callbacks.
void Record(DudodAsyncContext*, DudodReply* reply, void* priv) {
  static_cast<Lines*>(priv)->push_back(Render(reply));
}

// Connection events, reached through the context's Data.
struct Events {
  // Vectors rather than flags, so that a callback run twice, or not at all, shows up in a
  // comparison with the expected list.
  std::vector<int> connects;
  std::vector<int> disconnects;
  int err = 0;
  std::string errstr;
};

void OnConnect(const DudodAsyncContext* ac, int status) {
  static_cast<Events*>(ac->Data)->connects.push_back(status);
}

void OnDisconnect(const DudodAsyncContext* ac, int status) {
  auto* ev = static_cast<Events*>(ac->Data);
  ev->disconnects.push_back(status);
  // The error is copied here because the tests do not touch the context again once a disconnect
  // has been reported; afterwards they look at the Events.
  ev->err = ac->Err;
  ev->errstr = ac->ErrStr;
}

// Counts the entries of /proc/self/fd. The result is a little too high, as it includes ".", ".."
// and the descriptor that opendir itself holds, but that excess is the same each time, so two
// counts can be compared.
int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// Waits until the process is seen stopped by a signal.
bool WaitStopped(pid_t pid) {
  return test::Eventually([&] { return test::ProcessStopped(pid); }, 5000, 10);
}

// A context to 127.0.0.1:port attached to `loop`, with both callbacks set.
DudodAsyncContext* Open(PollLoop& loop, int port, Events* ev) {
  DudodAsyncContext* ac = DudodAsyncConnectBind("127.0.0.1", port, "");
  if (!ac) return nullptr;
  ac->Data = ev;
  // A context that failed at creation is returned unattached and without callbacks. The caller has
  // to look at Err before using it and still has to free it.
  if (ac->Err) return ac;
  loop.Attach(ac);
  DudodAsyncSetConnectCallback(ac, OnConnect);
  DudodAsyncSetDisconnectCallback(ac, OnDisconnect);
  return ac;
}

// One server serves the whole suite, so keys written by one test are visible to the next. The loop
// and the events are members and start fresh for each test.
struct AsyncServer : ::testing::Test {
  static inline std::unique_ptr<test::ServerProcess> server;
  static void SetUpTestSuite() {
    server = std::make_unique<test::ServerProcess>();
    ASSERT_TRUE(server->Start()) << server->Stderr();
  }
  static void TearDownTestSuite() { server.reset(); }
  PollLoop loop;
  Events ev;
};

// Queues eight commands while the connect is still pending and expects their replies in the same
// order. The value "v\r\n1" holds a line break, which must come back intact because bulk strings
// are read by length and not up to a line end.
TEST_F(AsyncServer, CommandsQueuedBeforeConnectRunInOrder) {
  DudodAsyncContext* ac = Open(loop, server->port, &ev);
  ASSERT_NE(ac, nullptr);
  ASSERT_EQ(ac->Err, 0) << ac->ErrStr;
  EXPECT_FALSE(ac->c->flags & DUDOD_CONNECTED);
  Lines got;
  const std::vector<std::vector<std::string>> cmds = {
      {"DEL", "ac:k"}, {"SET", "ac:k", "v\r\n1"}, {"GET", "ac:k"}, {"INCR", "ac:k"},
      {"RPUSH", "ac:l", "a", "b"}, {"LRANGE", "ac:l", "0", "-1"}, {"DEL", "ac:l"}, {"PING"}};
  for (const auto& c : cmds) ASSERT_EQ(DudodAsyncCommand(ac, Record, &got, c), DUDOD_OK);
  ASSERT_TRUE(loop.RunUntil([&] { return got.size() == cmds.size(); }));
  EXPECT_EQ(got, (Lines{":0", "+OK", "$v\r\n1", "-ERR value is not an integer or out of range",
                        ":2", "[$a,$b]", ":1", "+PONG"}));
  EXPECT_EQ(ev.connects, std::vector<int>{DUDOD_OK});
  EXPECT_TRUE(ac->c->flags & DUDOD_CONNECTED);
  DudodAsyncFree(ac);
  // The loop does not run between the free and this check, so DudodAsyncFree must call the
  // disconnect callback before it returns. A free asked for by the caller reports DUDOD_OK.
  EXPECT_EQ(ev.disconnects, std::vector<int>{DUDOD_OK});
}

TEST_F(AsyncServer, ReplyCallbacksCanBeRedirectedInTheQueue) {
  DudodAsyncContext* ac = Open(loop, server->port, &ev);
  Lines first, second;
  DudodAsyncCommand(ac, Record, &first, {"PING", "a"});
  DudodAsyncCommand(ac, Record, &first, {"PING", "b"});
  // Callers outside may rewrite queued records.
  ASSERT_NE(ac->Replies.Head, nullptr);
  // The queue holds one record per command, so Head->Next belongs to {"PING", "b"}. The loop has
  // not run yet, so the change is in place before any reply is dispatched.
  ac->Replies.Head->Next->Privdata = &second;
  ASSERT_TRUE(loop.RunUntil([&] { return first.size() + second.size() == 2; }));
  EXPECT_EQ(first, Lines{"$a"});
  EXPECT_EQ(second, Lines{"$b"});
  DudodAsyncFree(ac);
}

TEST_F(AsyncServer, SubscribeRoutesConfirmationsAndMessages) {
  DudodAsyncContext* ac = Open(loop, server->port, &ev);
  Lines chans, pats, other;
  // Outside subscribed mode UNSUBSCRIBE is refused when it is queued. The empty output buffer
  // shows that no part of the command was written before the refusal.
  ASSERT_EQ(DudodAsyncCommand(ac, Record, &other, {"UNSUBSCRIBE", "x"}), DUDOD_ERR);
  EXPECT_EQ(ac->c->obuf.Len(), 0);
  ASSERT_EQ(DudodAsyncCommand(ac, Record, &chans, {"SUBSCRIBE", "ch1", "ch2"}), DUDOD_OK);
  ASSERT_EQ(DudodAsyncCommand(ac, Record, &pats, {"psubscribe", "p.*"}), DUDOD_OK);
  // Subscriptions are kept in their own tables and not in Replies, because one command brings
  // several confirmations and then an open-ended run of messages. The subscribed flag is set on
  // queueing, before the server has confirmed anything.
  EXPECT_EQ(ac->Replies.Head, nullptr);
  EXPECT_TRUE(ac->c->flags & DUDOD_SUBSCRIBED);
  // The server confirms each channel on its own, so {"SUBSCRIBE", "ch1", "ch2"} gives two replies
  // and the pattern gives one. Publishing before these arrive could miss the subscriber.
  ASSERT_TRUE(loop.RunUntil([&] { return chans.size() == 2 && pats.size() == 1; }));
  test::RespClient pub;
  ASSERT_TRUE(pub.Connect("127.0.0.1", server->port));
  EXPECT_EQ(pub.Cmd({"PUBLISH", "ch2", "hello"}).integer, 1);
  EXPECT_EQ(pub.Cmd({"PUBLISH", "p.x", "world"}).integer, 1);
  ASSERT_TRUE(loop.RunUntil([&] { return chans.size() == 3 && pats.size() == 2; }))
      << ::testing::PrintToString(chans) << ::testing::PrintToString(pats);
  EXPECT_EQ(chans, (Lines{"[$subscribe,$ch1,:1]", "[$subscribe,$ch2,:2]", "[$message,$ch2,$hello]"}));
  EXPECT_EQ(pats, (Lines{"[$psubscribe,$p.*,:3]", "[$pmessage,$p.*,$p.x,$world]"}));
  // Unsubscribing reaches the entry's callback before the entry goes.
  ASSERT_EQ(DudodAsyncCommand(ac, nullptr, nullptr, {"UNSUBSCRIBE", "ch1", "ch2"}), DUDOD_OK);
  // The command was queued with no callback, so its confirmations go to the callback stored at
  // subscribe time: three earlier lines plus two make five.
  ASSERT_TRUE(loop.RunUntil([&] { return chans.size() == 5; }));
  EXPECT_EQ(chans[3], "[$unsubscribe,$ch1,:2]");
  EXPECT_EQ(chans[4], "[$unsubscribe,$ch2,:1]");
  EXPECT_EQ(ac->sub.channels->Size(), 0u);
  // The last number in a confirmation counts the remaining channels and patterns together. After
  // ch2 goes it is 1, for "p.*", so the mode stays on; the PUNSUBSCRIBE below brings it to 0 and
  // ends the mode.
  EXPECT_TRUE(ac->c->flags & DUDOD_SUBSCRIBED);
  ASSERT_EQ(DudodAsyncCommand(ac, nullptr, nullptr, {"PUNSUBSCRIBE"}), DUDOD_OK);
  ASSERT_TRUE(loop.RunUntil([&] { return pats.size() == 3; }));
  EXPECT_EQ(pats[2], "[$punsubscribe,$p.*,:0]");
  EXPECT_FALSE(ac->c->flags & DUDOD_SUBSCRIBED);
  // Out of subscribed mode, replies go through Replies again.
  ASSERT_EQ(DudodAsyncCommand(ac, Record, &other, {"PING"}), DUDOD_OK);
  ASSERT_TRUE(loop.RunUntil([&] { return other.size() == 1; }));
  EXPECT_EQ(other[0], "+PONG");
  DudodAsyncFree(ac);
}

// Teardown runs the callback once per subscribed channel with no reply. Two channels therefore add
// two "(none)" lines after their two confirmations.
TEST_F(AsyncServer, FreeRunsSubscribedCallbacksOnce) {
  DudodAsyncContext* ac = Open(loop, server->port, &ev);
  Lines chans;
  DudodAsyncCommand(ac, Record, &chans, {"SUBSCRIBE", "f1", "f2"});
  ASSERT_TRUE(loop.RunUntil([&] { return chans.size() == 2; }));
  DudodAsyncFree(ac);
  EXPECT_EQ(chans, (Lines{"[$subscribe,$f1,:1]", "[$subscribe,$f2,:2]", "(none)", "(none)"}));
}

struct FreeInside {
  DudodAsyncContext* ac = nullptr;
  Lines seen;
};

void FreeFromCallback(DudodAsyncContext* ac, DudodReply* reply, void* priv) {
  auto* f = static_cast<FreeInside*>(priv);
  f->seen.push_back(Render(reply));
  // A teardown call carries no reply, so this test keeps such a call from starting a second free.
  if (reply) DudodAsyncFree(ac);
}

TEST_F(AsyncServer, FreeFromInsideACallbackWaitsForIt) {
  DudodAsyncContext* ac = Open(loop, server->port, &ev);
  FreeInside f;
  Lines rest;
  DudodAsyncCommand(ac, FreeFromCallback, &f, {"PING"});
  DudodAsyncCommand(ac, Record, &rest, {"PING", "2"});
  DudodAsyncCommand(ac, Record, &rest, {"PING", "3"});
  // Waits on the events and not on the context, which may no longer be used once the callback has
  // freed it.
  ASSERT_TRUE(loop.RunUntil([&] { return !ev.disconnects.empty(); }));
  EXPECT_EQ(f.seen, Lines{"+PONG"});
  // The other replies of the same read are not dispatched; each pending
  // callback runs once with no reply.
  EXPECT_EQ(rest, (Lines{"(none)", "(none)"}));
  EXPECT_EQ(ev.disconnects, std::vector<int>{DUDOD_OK});
  // The watch belongs to the loop and outlives the context, so it can still be read here. Exactly
  // one cleanup means the context let go of the loop once.
  EXPECT_EQ(loop.watches[0]->cleanups, 1);
}

// The loop never runs, so the PING is still pending when the context is freed and its callback is
// called from within the free. A command queued at that point must be refused. The starting value
// 99 would remain if the callback were not called.
TEST_F(AsyncServer, CommandsRefusedWhileFreeing) {
  struct Probe {
    int result = 99;
  } probe;
  DudodAsyncContext* ac = Open(loop, server->port, &ev);
  DudodAsyncCommand(
      ac,
      [](DudodAsyncContext* a, DudodReply*, void* p) {
        static_cast<Probe*>(p)->result = DudodAsyncCommand(a, nullptr, nullptr, {"PING"});
      },
      &probe, {"PING"});
  DudodAsyncFree(ac);
  EXPECT_EQ(probe.result, DUDOD_ERR);
}

TEST_F(AsyncServer, ManyContextsLeaveNothingBehind) {
  int before = OpenFds();
  for (int i = 0; i < 1000; i++) {
    Events e;
    DudodAsyncContext* ac = Open(loop, server->port, &e);
    ASSERT_NE(ac, nullptr);
    Lines got;
    DudodAsyncCommand(ac, Record, &got, {"PING"});
    // Even rounds free an idle connection after its reply; odd rounds free it before the loop has
    // run for it, with the command still queued. Either way the callback runs exactly once, with
    // "+PONG" or with no reply.
    if (i % 2 == 0) {
      ASSERT_TRUE(loop.RunUntil([&] { return got.size() == 1; }));
    }
    DudodAsyncFree(ac);
    EXPECT_EQ(got.size(), 1u);
  }
  loop.watches.clear();
  EXPECT_EQ(OpenFds(), before);
}

// Uses a server of its own, because it is stopped and then killed, which would ruin a shared one.
TEST(AsyncKilledServer, PendingCallbacksGetNoReply) {
  test::ServerProcess s;
  ASSERT_TRUE(s.Start()) << s.Stderr();
  PollLoop loop;
  Events ev;
  DudodAsyncContext* ac = Open(loop, s.port, &ev);
  Lines got;
  DudodAsyncCommand(ac, Record, &got, {"PING"});
  ASSERT_TRUE(loop.RunUntil([&] { return got.size() == 1; }));
  // A stopped server leaves the next replies pending.
  ASSERT_TRUE(s.Signal(SIGSTOP));
  ASSERT_TRUE(WaitStopped(s.pid));
  DudodAsyncCommand(ac, Record, &got, {"PING", "a"});
  DudodAsyncCommand(ac, Record, &got, {"PING", "b"});
  // The condition never holds, so this runs the loop for the full 200 ms. That gives the two
  // commands time to be written and shows that no reply arrives while the server is stopped.
  loop.RunUntil([] { return false; }, 200);
  EXPECT_EQ(got.size(), 1u);
  ASSERT_TRUE(s.Signal(SIGKILL));
  s.Wait();
  ASSERT_TRUE(loop.RunUntil([&] { return !ev.disconnects.empty(); }));
  EXPECT_EQ(got, (Lines{"+PONG", "(none)", "(none)"}));
  EXPECT_EQ(ev.disconnects, std::vector<int>{DUDOD_ERR});
  // Requests left unread make the kernel reset the link rather than close it.
  EXPECT_TRUE(ev.err == DUDOD_ERR_EOF || ev.err == DUDOD_ERR_IO) << ev.err;
}

// A peer that answers one connection, once it has read something, with
// fixed pieces of bytes a little apart, then waits for the client to go.
struct ScriptedPeer {
  int lfd = -1;
  int port = 0;
  std::thread th;
  std::atomic<bool> stop{false};
  std::atomic<bool> closeAfter{false};  // close once the pieces are sent

  explicit ScriptedPeer(std::string answer) : ScriptedPeer(std::vector<std::string>{answer}) {}
  // The listener is opened before the thread starts, so the port is valid and a client can connect
  // as soon as the constructor returns.
  explicit ScriptedPeer(std::vector<std::string> pieces) {
    lfd = velk::test::ListenOnLoopback(4, &port);
    th = std::thread([this, pieces] {
      int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      char buf[512];
      // An empty first piece makes a silent peer: it accepts, skips the answer and goes straight
      // to discarding what the client sends.
      bool answer = !pieces.empty() && !pieces[0].empty();
      if (answer && read(fd, buf, sizeof buf) > 0) {
        for (const auto& p : pieces) {
          (void)!write(fd, p.data(), p.size());
          // Apart in time, so that the client reads them as separate pieces.
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
      }
      // Both flags are looked at between reads and do not wake a read that is already blocked.
      // Without closeAfter, the loop normally ends when the client closes its end.
      while (!stop && !closeAfter && read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
    });
  }
  // The shutdown wakes a thread still waiting in accept, but not one reading from an accepted
  // connection. A client must therefore be closed before its peer is destroyed, or the join
  // blocks; declaring an owning client after the peer gives that order.
  ~ScriptedPeer() {
    stop = true;
    shutdown(lfd, SHUT_RDWR);
    close(lfd);
    th.join();
  }
};

TEST(AsyncPeer, PeerCloseIsEndOfStream) {
  ScriptedPeer peer("+OK\r\n");
  // Setting this after the thread has started is in time: the peer cannot get past its first read
  // until the client sends the PING queued below.
  peer.closeAfter = true;
  PollLoop loop;
  Events ev;
  DudodAsyncContext* ac = Open(loop, peer.port, &ev);
  Lines got;
  DudodAsyncCommand(ac, Record, &got, {"PING"});
  ASSERT_TRUE(loop.RunUntil([&] { return !ev.disconnects.empty(); }));
  EXPECT_EQ(got, (Lines{"+OK"}));
  EXPECT_EQ(ev.disconnects, std::vector<int>{DUDOD_ERR});
  EXPECT_EQ(ev.err, DUDOD_ERR_EOF);
  EXPECT_EQ(ev.errstr, "Server closed the connection");
}

// Two commands are pending and one valid reply comes before the bad byte. The first callback gets
// its reply, the second gets none, and the error text names the byte that is no reply type.
TEST(AsyncPeer, GarbageAfterAValidReplyIsAProtocolError) {
  ScriptedPeer peer("+OK\r\n@garbage\r\n");
  PollLoop loop;
  Events ev;
  DudodAsyncContext* ac = Open(loop, peer.port, &ev);
  Lines got;
  DudodAsyncCommand(ac, Record, &got, {"PING"});
  DudodAsyncCommand(ac, Record, &got, {"PING"});
  ASSERT_TRUE(loop.RunUntil([&] { return !ev.disconnects.empty(); }));
  EXPECT_EQ(got, (Lines{"+OK", "(none)"}));
  EXPECT_EQ(ev.disconnects, std::vector<int>{DUDOD_ERR});
  EXPECT_EQ(ev.err, DUDOD_ERR_PROTOCOL);
  EXPECT_EQ(ev.errstr, "Protocol error, got \"@\" as reply type byte");
}

// The first piece ends in the middle of the "+1.1" line and the second begins with the rest of it,
// so the reader must keep a partial line between reads. One MONITOR callback receives "+OK" and
// the three lines that follow.
TEST(AsyncPeer, MonitorLinesAcrossReads) {
  std::vector<std::string> pieces = {"+OK\r\n+1.0 [0 127.0.0.1:1] \"SET\" \"a\"\r\n+1.1 [0 127.0.",
                                     "0.1:1] \"GET\" \"a\"\r\n", "+1.2 [0 127.0.0.1:1] \"PING\"\r\n"};
  ScriptedPeer peer(pieces);
  PollLoop loop;
  Events ev;
  DudodAsyncContext* ac = Open(loop, peer.port, &ev);
  Lines lines;
  ASSERT_EQ(DudodAsyncCommand(ac, Record, &lines, {"MONITOR"}), DUDOD_OK);
  EXPECT_TRUE(ac->c->flags & DUDOD_MONITORING);
  ASSERT_TRUE(loop.RunUntil([&] { return lines.size() == 4; }));
  EXPECT_EQ(lines, (Lines{"+OK", "+1.0 [0 127.0.0.1:1] \"SET\" \"a\"", "+1.1 [0 127.0.0.1:1] \"GET\" \"a\"",
                          "+1.2 [0 127.0.0.1:1] \"PING\""}));
  // The MONITOR record waits in Replies for the next batch; the free runs it
  // once more with no reply.
  DudodAsyncFree(ac);
  EXPECT_EQ(lines.back(), "(none)");
  EXPECT_EQ(lines.size(), 5u);
}

// The single PING takes "+OK", so the error finds no callback. It becomes the error of the
// connection, with its text kept without the leading "-".
TEST(AsyncPeer, ErrorWithNoCallbackWaitingEndsTheConnection) {
  ScriptedPeer peer("+OK\r\n-ERR unsolicited\r\n");
  PollLoop loop;
  Events ev;
  DudodAsyncContext* ac = Open(loop, peer.port, &ev);
  Lines got;
  DudodAsyncCommand(ac, Record, &got, {"PING"});
  ASSERT_TRUE(loop.RunUntil([&] { return !ev.disconnects.empty(); }));
  EXPECT_EQ(got, Lines{"+OK"});
  EXPECT_EQ(ev.err, DUDOD_ERR_OTHER);
  EXPECT_EQ(ev.errstr, "ERR unsolicited");
}

TEST(AsyncPeer, StrayReplyReachesNoEarlierCallback) {
  ScriptedPeer peer("+OK\r\n+stray\r\n");
  PollLoop loop;
  Events ev;
  DudodAsyncContext* ac = Open(loop, peer.port, &ev);
  Lines got;
  DudodAsyncCommand(ac, Record, &got, {"PING"});
  ASSERT_TRUE(loop.RunUntil([&] { return got.size() == 1; }));
  // Keeps the loop going for 100 ms after the first reply so that the stray one has time to be
  // read. Unlike an unsolicited error it is dropped and the connection stays up, which is why the
  // context is still freed by hand.
  loop.RunUntil([] { return false; }, 100);
  EXPECT_EQ(got, Lines{"+OK"});
  DudodAsyncFree(ac);
}

TEST(AsyncPeer, SubscribedModeOddArraysAreOrdinaryReplies) {
  // A one-element array, an array headed by an integer, and an unsubscribe
  // confirmation without its count: none is routed as a message.
  ScriptedPeer peer("*1\r\n$7\r\nmessage\r\n*2\r\n:1\r\n$2\r\nch\r\n*2\r\n$11\r\nunsubscribe\r\n$2\r\nch\r\n");
  PollLoop loop;
  Events ev;
  DudodAsyncContext* ac = Open(loop, peer.port, &ev);
  Lines chans, odd;
  DudodAsyncCommand(ac, Record, &chans, {"SUBSCRIBE", "ch"});
  DudodAsyncCommand(ac, Record, &odd, {"X"});
  DudodAsyncCommand(ac, Record, &odd, {"Y"});
  DudodAsyncCommand(ac, Record, &odd, {"Z"});
  ASSERT_TRUE(loop.RunUntil([&] { return odd.size() == 3; }));
  // Being in subscribed mode is not enough for routing; the shape of the array counts too. These
  // three fall through to Replies and are handed out in the order X, Y, Z.
  EXPECT_EQ(odd, (Lines{"[$message]", "[:1,$ch]", "[$unsubscribe,$ch]"}));
  EXPECT_TRUE(chans.empty());
  // The channel was entered when SUBSCRIBE was queued, and the confirmation without a count does
  // not remove it.
  EXPECT_EQ(ac->sub.channels->Size(), 1u);
  DudodAsyncFree(ac);
}

// A refusal can show up at once or only when the loop polls the socket, so both outcomes are
// accepted. In the first the test frees the context; in the second it leaves the context alone
// after the connect callback.
TEST(AsyncConnect, RefusedPortFailsTheConnect) {
  int port = test::FreePort();
  PollLoop loop;
  Events ev;
  DudodAsyncContext* ac = Open(loop, port, &ev);
  ASSERT_NE(ac, nullptr);
  if (ac->Err) {
    // Refused at once: the error is on the context, there is no descriptor.
    EXPECT_EQ(ac->Err, DUDOD_ERR_IO);
    EXPECT_EQ(ac->ErrStr, "connection refused");
    EXPECT_EQ(ac->c->fd, -1);
    DudodAsyncFree(ac);
    EXPECT_TRUE(ev.disconnects.empty());
    return;
  }
  ASSERT_TRUE(loop.RunUntil([&] { return !ev.connects.empty(); }));
  EXPECT_EQ(ev.connects, std::vector<int>{DUDOD_ERR});
  // The connect never completed: no disconnect callback.
  EXPECT_TRUE(ev.disconnects.empty());
}

// A creation failure still yields a context that carries the error and has to be freed. 2000000
// microseconds is refused because it exceeds a full second, and __MAX_MSEC + 1 seconds because it
// is beyond the limit. An empty text means that just the kind is compared.
TEST(AsyncConnect, CreationErrors) {
  struct Case {
    const char* host;
    std::optional<TimeVal> timeout;
    int kind;
    std::string text;
  };
  const Case cases[] = {
      {"127.0.0.1", TimeVal{0, 2000000}, DUDOD_ERR_IO, "Invalid timeout specified"},
      {"127.0.0.1", TimeVal{__MAX_MSEC + 1, 0}, DUDOD_ERR_IO, "Invalid timeout specified"},
      {"not an address", std::nullopt, DUDOD_ERR_OTHER, ""},
  };
  for (const auto& c : cases) {
    DudodOptions o;
    o.tcp.ip = c.host;
    o.tcp.port = 1;
    o.connect_timeout = c.timeout;
    DudodAsyncContext* ac = dudodAsyncConnectWithOptions(o);
    ASSERT_NE(ac, nullptr);
    EXPECT_EQ(ac->Err, c.kind) << c.host;
    if (!c.text.empty()) {
      EXPECT_EQ(ac->ErrStr, c.text);
    }
    EXPECT_FALSE(ac->ErrStr.empty());
    DudodAsyncFree(ac);
  }
  // A source address that does not resolve.
  DudodAsyncContext* ac = DudodAsyncConnectBind("127.0.0.1", 1, "not an address");
  EXPECT_EQ(ac->Err, DUDOD_ERR_OTHER);
  EXPECT_EQ(ac->ErrStr.rfind("Can't get addr: ", 0), 0u) << ac->ErrStr;
  DudodAsyncFree(ac);
}

// A connect call that answers the first `failing` attempts with `err` and
// runs the real one after that; counts the attempts.
struct ScriptedConnect {
  int failing = 0;
  int err = 0;
  int calls = 0;
};
// The connect call has no parameter for its script, so it finds the script here. It must be set
// before the address walk starts.
ScriptedConnect* scripted = nullptr;

int ScriptedConnectCall(int fd, const sockaddr* a, socklen_t n) {
  // The counter goes up on failing and real attempts alike. With failing = 1 the first call
  // compares 0 < 1 and fails, the second compares 1 < 1 and connects, leaving calls at 2.
  if (scripted->calls++ < scripted->failing) {
    errno = scripted->err;
    return -1;
  }
  return ::connect(fd, a, n);
}

TEST(AsyncConnect, AddressWalkGoesOnPastAnUnreachableAddress) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in la{};
  la.sin_family = AF_INET;
  la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t len = sizeof la;
  // The bind asked for port 0, so the port chosen by the kernel has to be read back before the
  // address can be used for connecting.
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&la), &len), 0);
  // Two resolved addresses, both the listener.
  addrinfo second{}, first{};
  for (addrinfo* ai : {&first, &second}) {
    ai->ai_family = AF_INET;
    ai->ai_socktype = SOCK_STREAM;
    ai->ai_addr = reinterpret_cast<sockaddr*>(&la);
    ai->ai_addrlen = sizeof la;
  }
  first.ai_next = &second;

  struct Case {
    ScriptedConnect script;
    int mode;  // 0 or DUDOD_BLOCK
    int result;
    int calls;
    std::string errstr;  // when the walk fails
  };
  const Case cases[] = {
      {{1, EHOSTUNREACH}, 0, DUDOD_OK, 2, ""},
      {{1, EHOSTUNREACH}, DUDOD_BLOCK, DUDOD_OK, 2, ""},
      {{2, EHOSTUNREACH}, 0, DUDOD_ERR, 2, "Can't create socket : addr error"},
      // Only an unreachable host moves on; other failures end the walk.
      {{1, ECONNREFUSED}, 0, DUDOD_ERR, 1, "connection refused"},
      {{1, ENETUNREACH}, 0, DUDOD_ERR, 1, "network is unreachable"},
  };
  // Taken after the listener is opened, so the listener is part of the baseline.
  int before = OpenFds();
  for (const Case& k : cases) {
    ScriptedConnect script = k.script;
    scripted = &script;
    {
      // The inner scope destroys the context, and with it closes its socket, before the
      // descriptors are counted again below.
      DudodContext c;
      c.flags = k.mode;
      EXPECT_EQ(dudodConnectAddrList(&c, &first, 1000, ScriptedConnectCall), k.result) << k.script.err;
      EXPECT_EQ(script.calls, k.calls);
      if (k.result == DUDOD_OK) {
        EXPECT_TRUE(c.flags & DUDOD_CONNECTED);
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        ASSERT_EQ(::getpeername(c.fd, reinterpret_cast<sockaddr*>(&peer), &plen), 0);
        EXPECT_EQ(peer.sin_port, la.sin_port);
        // Must come before the accept, which opens one more descriptor in this same process.
        EXPECT_EQ(OpenFds(), before + 1) << "the unreachable attempt's socket is closed";
        int accepted = ::accept(lfd, nullptr, nullptr);
        EXPECT_GE(accepted, 0);
        ::close(accepted);
      } else {
        EXPECT_EQ(c.errstr, k.errstr);
        EXPECT_EQ(c.fd, -1);
      }
    }
    EXPECT_EQ(OpenFds(), before);
  }
  scripted = nullptr;
  ::close(lfd);
}

TEST(Format, CommandsAreArraysOfBulks) {
  std::string cmd = DudodFormatCommandArgv({"SET", "k", std::string_view("a\0b", 3)});
  // The explicit length is needed because the text holds a zero byte. It adds up as 4 for the
  // array header, 9 for SET, 7 for k and 9 for the last argument, which is 29.
  EXPECT_EQ(cmd, std::string("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$3\r\na\0b\r\n", 29));
  NextArgument a = nextArgument(cmd);
  ASSERT_TRUE(a.found);
  EXPECT_EQ(a.arg, "SET");
  NextArgument b = nextArgument(a.rest);
  EXPECT_EQ(b.arg, "k");
  NextArgument c = nextArgument(b.rest);
  EXPECT_EQ(c.arg, std::string_view("a\0b", 3));
  EXPECT_TRUE(c.rest.empty());
  EXPECT_FALSE(nextArgument(c.rest).found);
  // Here the length is not a number; in the next line it promises five bytes and two are there.
  // Neither counts as an argument.
  EXPECT_FALSE(nextArgument("$x\r\nab").found);
  EXPECT_FALSE(nextArgument("$5\r\nab").found);
}

// Blocking contexts.

TEST_F(AsyncServer, BlockingCommandsAndTimeout) {
  DudodOptions o;
  o.tcp.ip = "127.0.0.1";
  o.tcp.port = server->port;
  // The limit is 300 ms, given in microseconds. It lets the real server answer and keeps the wait
  // on the silent peer short.
  o.command_timeout = TimeVal{0, 300000};
  auto c = DudodConnectWithOptions(o);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->err, 0) << c->errstr;
  EXPECT_TRUE(c->flags & DUDOD_BLOCK);
  ReplyPtr r;
  ASSERT_EQ(DudodCommand(c.get(), {"ECHO", "hi"}, &r), DUDOD_OK);
  EXPECT_EQ(Render(r.get()), "$hi");
  // A peer that never answers: the command time-out ends the wait.
  ScriptedPeer silent("");
  o.tcp.port = silent.port;
  auto s = DudodConnectWithOptions(o);
  ASSERT_EQ(s->err, 0) << s->errstr;
  EXPECT_EQ(DudodCommand(s.get(), {"PING"}, &r), DUDOD_ERR);
  EXPECT_EQ(s->err, DUDOD_ERR_TIMEOUT);
  EXPECT_EQ(s->errstr, "recv timeout");
}

// TLS.

struct TlsServer : ::testing::Test {
  // One server listens on a plain port and on a TLS port, so the same client settings can be tried
  // against a peer that speaks TLS and one that does not.
  static inline std::unique_ptr<test::ServerProcess> server;
  static inline std::string dir;
  static inline test::CertFiles certs;
  static inline int tlsPort = 0;
  static inline std::shared_ptr<util::TlsConfig> cfg;

  static void SetUpTestSuite() {
    dir = test::MakeTempDir();
    certs = test::MakeTestCerts(dir, "cli");
    tlsPort = test::FreePort();
    server = std::make_unique<test::ServerProcess>();
    ASSERT_TRUE(server->Start("", {{"SSL_ENABLE", "true"},
                                   {"SSL_PORT", std::to_string(tlsPort)},
                                   {"SSL_TLS_CERT_FILE", certs.serverCert},
                                   {"SSL_TLS_KEY_FILE", certs.serverKey},
                                   {"SSL_TLS_CA_CERT_FILE", certs.caCert},
                                   {"SSL_AUTH_CLIENTS", "no"}}))
        << server->Stderr();
    util::Error err;
    cfg = util::CreateTlsConfig4Client(certs.clientCert, certs.clientKey, certs.caCert, "", "yes", &err);
    ASSERT_NE(cfg, nullptr) << err.Text();
  }
  static void TearDownTestSuite() {
    server.reset();
    cfg.reset();
    std::filesystem::remove_all(dir);
  }
};

// TLS is set up after the context is created and before it is attached. On an asynchronous context
// this just prepares the handshake, which the loop then carries out, so the TLS flag is still off
// right after the call.
TEST_F(TlsServer, AsyncCommandsOverTls) {
  PollLoop loop;
  Events ev;
  DudodAsyncContext* ac = DudodAsyncConnectBind("127.0.0.1", tlsPort, "");
  ASSERT_EQ(ac->Err, 0) << ac->ErrStr;
  ac->Data = &ev;
  ASSERT_TRUE(DudodInitiateSSL(ac->c.get(), *cfg).ok()) << "tls start";
  EXPECT_FALSE(ac->c->flags & DUDOD_TLS_CONNECTED);
  loop.Attach(ac);
  EXPECT_EQ(loop.Attach(ac), nullptr);  // a second attach is refused
  DudodAsyncSetConnectCallback(ac, OnConnect);
  DudodAsyncSetDisconnectCallback(ac, OnDisconnect);
  Lines got;
  DudodAsyncCommand(ac, Record, &got, {"PING"});
  DudodAsyncCommand(ac, Record, &got, {"ECHO", std::string(100000, 'z')});
  ASSERT_TRUE(loop.RunUntil([&] { return got.size() == 2; }));
  EXPECT_EQ(got[0], "+PONG");
  // The 100000 characters plus the leading "$" of the rendering. A reply this long spans several
  // TLS records, so it has to be put together from more than one.
  EXPECT_EQ(got[1].size(), 100001u);
  EXPECT_EQ(ev.connects, std::vector<int>{DUDOD_OK});
  EXPECT_TRUE(ac->c->flags & DUDOD_TLS_CONNECTED);
  EXPECT_EQ(ac->c->funcs, &dudodContextSSLFuncs);
  DudodAsyncFree(ac);
}

// The TCP connect succeeds and the handshake then fails, so the connect callback reports an error
// and no success comes before it. Unlike a refused TCP connect, this also runs the disconnect
// callback.
TEST_F(TlsServer, HandshakeRefusedByThePeerFailsTheConnect) {
  // The plain port does not speak TLS.
  PollLoop loop;
  Events ev;
  DudodAsyncContext* ac = DudodAsyncConnectBind("127.0.0.1", server->port, "");
  ac->Data = &ev;
  ASSERT_TRUE(DudodInitiateSSL(ac->c.get(), *cfg).ok());
  loop.Attach(ac);
  DudodAsyncSetConnectCallback(ac, OnConnect);
  DudodAsyncSetDisconnectCallback(ac, OnDisconnect);
  Lines got;
  DudodAsyncCommand(ac, Record, &got, {"PING"});
  ASSERT_TRUE(loop.RunUntil([&] { return !ev.connects.empty(); }, 15000));
  EXPECT_EQ(ev.connects, std::vector<int>{DUDOD_ERR});
  EXPECT_EQ(got, Lines{"(none)"});
  EXPECT_EQ(ev.disconnects, std::vector<int>{DUDOD_ERR});
  EXPECT_EQ(ev.err, DUDOD_ERR_TLS);
}

TEST_F(TlsServer, FreeDuringHandshakeLeavesNoDescriptor) {
  // A peer that accepts and never answers keeps the handshake pending.
  ScriptedPeer silent("");
  int before = OpenFds();
  PollLoop loop;
  Events ev;
  DudodAsyncContext* ac = DudodAsyncConnectBind("127.0.0.1", silent.port, "");
  ac->Data = &ev;
  ASSERT_TRUE(DudodInitiateSSL(ac->c.get(), *cfg).ok());
  loop.Attach(ac);
  DudodAsyncSetConnectCallback(ac, OnConnect);
  // Freeing before the handshake has begun would not exercise its cleanup, so the loop first runs
  // until it has started; the assertion below catches the case where time ran out.
  loop.RunUntil([&] { return ac->c->privctx && ac->c->privctx->started; }, 3000);
  ASSERT_TRUE(ac->c->privctx && ac->c->privctx->started);
  DudodAsyncFree(ac);
  // The peer's own end, in this process too, closes once it reads the end
  // of the stream.
  EXPECT_TRUE(test::Eventually([&] { return OpenFds() <= before; }, 3000, 10));
}

// An idle socket is nearly always writable. If write interest stayed on while the handshake waits
// for input, poll would return at once on each pass and the handler would be called over and over;
// the low call count rules that out.
TEST_F(TlsServer, PendingHandshakeLetsTheLoopSleep) {
  // The peer never answers the client's hello: the handshake waits to read.
  ScriptedPeer silent("");
  PollLoop loop;
  Events ev;
  DudodAsyncContext* ac = DudodAsyncConnectBind("127.0.0.1", silent.port, "");
  ac->Data = &ev;
  ASSERT_TRUE(DudodInitiateSSL(ac->c.get(), *cfg).ok());
  PollLoop::Watch* w = loop.Attach(ac);
  DudodAsyncSetConnectCallback(ac, OnConnect);
  Lines got;
  DudodAsyncCommand(ac, Record, &got, {"PING"});  // queued output wants a writable socket
  loop.RunUntil([] { return false; }, 300);
  EXPECT_TRUE(ac->c->privctx->started);
  EXPECT_FALSE(w->writing);
  EXPECT_LT(w->calls, 10);
  EXPECT_TRUE(ev.connects.empty());
  DudodAsyncFree(ac);
}

// On a blocking context DudodInitiateSSL completes the handshake before it returns, so the flag
// and the TLS function table are in place at once. After a failed handshake the context keeps its
// default functions and has no TLS state.
TEST_F(TlsServer, BlockingTlsStartsAtOnce) {
  DudodOptions o;
  o.tcp.ip = "127.0.0.1";
  o.tcp.port = tlsPort;
  auto c = DudodConnectWithOptions(o);
  ASSERT_EQ(c->err, 0) << c->errstr;
  ASSERT_TRUE(DudodInitiateSSL(c.get(), *cfg).ok());
  EXPECT_EQ(c->funcs, &dudodContextSSLFuncs);
  EXPECT_TRUE(c->flags & DUDOD_TLS_CONNECTED);
  ReplyPtr r;
  ASSERT_EQ(DudodCommand(c.get(), {"PING"}, &r), DUDOD_OK);
  EXPECT_EQ(Render(r.get()), "+PONG");
  // Refused by a plain peer: an error and nothing changes.
  o.tcp.port = server->port;
  auto p = DudodConnectWithOptions(o);
  ASSERT_EQ(p->err, 0);
  EXPECT_FALSE(DudodInitiateSSL(p.get(), *cfg).ok());
  EXPECT_EQ(p->funcs, &dudodContextDefaultFuncs);
  EXPECT_EQ(p->privctx, nullptr);
}

}  // namespace
}  // namespace velk::hidudod
