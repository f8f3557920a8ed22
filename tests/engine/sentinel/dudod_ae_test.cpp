// Client contexts driven by the server's own event loop.
#include "engine/sentinel/dudod_ae.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "support/server.h"

namespace velk::engine {
namespace {

using hidudod::DudodAsyncContext;

std::unique_ptr<EventLoop> Loop() {
  std::string err;
  auto el = NewEventLoop(1024, &err);
  EXPECT_NE(el, nullptr) << err;
  return el;
}

// A context over one end of a socket pair; the other end is returned.
DudodAsyncContext* PairContext(int* peer) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  hidudod::DudodOptions o;
  o.type_ = hidudod::DUDOD_CONN_USERFD;
  o.fd = sv[0];
  o.options = hidudod::DUDOD_OPT_NONBLOCK;
  *peer = sv[1];
  return hidudod::dudodAsyncInitialize(hidudod::DudodConnectWithOptions(o));
}

bool RunUntil(EventLoop* el, const std::function<bool()>& done, int ms = 5000) {
  return test::Eventually(
      [&] {
        if (done()) return true;
        el->ProcessEvents(AE_FILE_EVENTS | AE_DONT_WAIT);
        return false;
      },
      ms, std::chrono::microseconds(200));
}

TEST(DudodAe, HooksAreIdempotent) {
  auto el = Loop();
  int peer = -1;
  DudodAsyncContext* ac = PairContext(&peer);
  int fd = hidudod::DudodAsyncContextGetFd(ac);
  ASSERT_EQ(dudodAeAttach(el.get(), ac), 0);
  void* data = ac->ev.data;
  // A second attach keeps the first binding.
  EXPECT_EQ(dudodAeAttach(el.get(), ac), -1);
  EXPECT_EQ(ac->ev.data, data);
  auto* rec = static_cast<dudodAeEvents*>(data);
  EXPECT_EQ(rec->fd, fd);
  EXPECT_EQ(el->GetFileEvents(fd), AE_NONE);
  ac->ev.addWrite(data);
  ac->ev.addWrite(data);
  EXPECT_EQ(el->GetFileEvents(fd), AE_WRITABLE);
  EXPECT_EQ(rec->writing, 1);
  ac->ev.delWrite(data);
  EXPECT_EQ(el->GetFileEvents(fd), AE_NONE);
  ac->ev.delWrite(data);
  EXPECT_EQ(rec->writing, 0);
  // Cleanup on free drops every interest before the descriptor closes.
  ac->ev.addRead(data);
  ac->ev.addWrite(data);
  EXPECT_EQ(el->GetFileEvents(fd), AE_READABLE | AE_WRITABLE);
  hidudod::DudodAsyncFree(ac);
  EXPECT_EQ(el->GetFileEvents(fd), AE_NONE);
  close(peer);
}

void Count(DudodAsyncContext*, hidudod::DudodReply* r, void* priv) {
  auto* v = static_cast<std::vector<std::string>*>(priv);
  v->push_back(r ? r->Str : "(none)");
}

TEST(DudodAe, CommandsOverTheServerLoop) {
  test::ServerProcess s;
  ASSERT_TRUE(s.Start()) << s.Stderr();
  auto el = Loop();
  DudodAsyncContext* ac = hidudod::DudodAsyncConnectBind("127.0.0.1", s.port, "");
  ASSERT_EQ(ac->Err, 0) << ac->ErrStr;
  int fd = hidudod::DudodAsyncContextGetFd(ac);
  ASSERT_EQ(dudodAeAttach(el.get(), ac), 0);
  static int connected;
  connected = 0;
  hidudod::DudodAsyncSetConnectCallback(ac, [](const DudodAsyncContext*, int st) {
    connected = st == hidudod::DUDOD_OK ? 1 : -1;
  });
  EXPECT_EQ(el->GetFileEvents(fd), AE_WRITABLE);
  std::vector<std::string> got;
  for (int i = 0; i < 100; i++)
    hidudod::DudodAsyncCommand(ac, Count, &got, {"ECHO", std::to_string(i)});
  ASSERT_TRUE(RunUntil(el.get(), [&] { return got.size() == 100; }));
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "99");
  // Idle: the write interest is gone, the read interest stays.
  EXPECT_EQ(el->GetFileEvents(fd), AE_READABLE);
  hidudod::DudodAsyncFree(ac);
  EXPECT_EQ(el->GetFileEvents(fd), AE_NONE);
}

// A reply callback that meets a failed allocation (as the sentinel's reply
// processing can) drops its link: the loop no longer watches it, the peer
// sees it closed, the disconnect callback tells the link's owner (which
// then dials again), and no later callback runs.
TEST(DudodAe, FailedAllocationInACallbackDropsTheLink) {
  auto el = Loop();
  int peer = -1;
  DudodAsyncContext* ac = PairContext(&peer);
  int fd = hidudod::DudodAsyncContextGetFd(ac);
  ASSERT_EQ(dudodAeAttach(el.get(), ac), 0);
  hidudod::GetDudodContext(ac)->flags |= hidudod::DUDOD_CONNECTED;
  static int disconnects, errs, laterCalls;
  disconnects = errs = laterCalls = 0;
  hidudod::DudodAsyncSetDisconnectCallback(ac, [](const DudodAsyncContext* c, int st) {
    disconnects++;
    if (st == hidudod::DUDOD_ERR && c->Err == hidudod::DUDOD_ERR_OOM) errs++;
  });
  auto fails = [](DudodAsyncContext*, hidudod::DudodReply*, void*) { throw std::bad_alloc(); };
  auto later = [](DudodAsyncContext*, hidudod::DudodReply*, void*) { laterCalls++; };
  ASSERT_EQ(hidudod::DudodAsyncCommand(ac, fails, nullptr, {"PING"}), 0);
  ASSERT_EQ(hidudod::DudodAsyncCommand(ac, later, nullptr, {"PING"}), 0);
  ac->ev.addRead(ac->ev.data);
  ASSERT_EQ(::write(peer, "+PONG\r\n+PONG\r\n", 14), 14);
  ASSERT_TRUE(RunUntil(el.get(), [&] { return disconnects > 0; }));
  EXPECT_EQ(errs, 1);
  EXPECT_EQ(laterCalls, 0);
  EXPECT_EQ(el->GetFileEvents(fd), AE_NONE);
  // The link's end is closed: the peer reads the queued commands, then the end.
  char buf[256];
  ssize_t n;
  while ((n = ::read(peer, buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(n, 0);
  close(peer);
}

}  // namespace
}  // namespace velk::engine
