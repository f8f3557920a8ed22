// Failed allocations in an asynchronous context (the sentinel's links): a command that cannot be
// queued leaves the context as it was; an event handler (a reply callback
// included) that meets one drops the context, tells its user once and runs
// no more callbacks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hidudod/context.h"
#include "hidudod/poll_loop.h"
#include "hidudod/reply_text.h"
#include "support/failed_alloc.h"
#include "support/server.h"

namespace velk::hidudod::link_oom {
namespace {

using velk::testing::FailAllocationsAfter;
using velk::testing::AllocationsLeft;

// A peer that answers the first bytes it reads with `answer`, then holds
// the connection until the test ends.
struct Peer {
  int lfd = -1;
  int port = 0;
  std::thread th;
  std::atomic<bool> stop{false};
  std::atomic<int> conn{-1};

  explicit Peer(std::string answer) {
    lfd = velk::test::ListenOnLoopback(4, &port);
    th = std::thread([this, answer] {
      int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      conn = fd;
      char buf[512];
      if (read(fd, buf, sizeof buf) > 0) (void)!write(fd, answer.data(), answer.size());
      while (!stop && read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
    });
  }
  ~Peer() {
    stop = true;
    shutdown(lfd, SHUT_RDWR);
    if (conn >= 0) shutdown(conn, SHUT_RDWR);
    close(lfd);
    th.join();
  }
};

// Told without allocating: the drop runs while memory is short.
struct Seen {
  std::vector<std::string> replies;
  int disconnects = 0;
  int status = 0;
  int err = 0;
};

void Record(DudodAsyncContext* ac, DudodReply* reply, void*) {
  if (reply && ac->Data) static_cast<Seen*>(ac->Data)->replies.push_back(Render(reply));
}

void OnDisconnect(const DudodAsyncContext* ac, int status) {
  auto* s = static_cast<Seen*>(ac->Data);
  s->disconnects++;
  s->status = status;
  s->err = ac->Err;
}

TEST(AsyncOutOfMemory, CommandNotQueuedLeavesTheContextAsItWas) {
  Peer peer("");
  DudodAsyncContext* ac = DudodAsyncConnectBind("127.0.0.1", peer.port, "");
  ASSERT_TRUE(ac && !ac->Err);
  bool queued = false;
  const std::vector<std::string> argv{"SUBSCRIBE", "a-channel-name-of-some-length"};
  for (int n = 0; !queued && n < 64; n++) {
    int64_t len = ac->c->obuf.Len();
    FailAllocationsAfter(n);
    int rc = DudodAsyncCommand(ac, Record, nullptr, argv);
    bool failed = AllocationsLeft() == 0;
    FailAllocationsAfter(-1);
    queued = rc == DUDOD_OK;
    if (!queued) {
      EXPECT_TRUE(failed) << n;
      EXPECT_EQ(ac->c->obuf.Len(), len) << n;
    }
  }
  EXPECT_TRUE(queued);
  DudodAsyncFree(ac);
}

// Each allocation of reading two replies in turn fails: the replies before
// it reach their callbacks, the context is dropped with DUDOD_ERR_OOM,
// its user told once, no callback runs after, and nothing is left.
TEST(AsyncOutOfMemory, HandlerThatFailsDropsTheContext) {
  bool completed = false;
  for (int n = 0; !completed && n < 200; n++) {
    Peer peer("+first\r\n$6\r\nsecond\r\n");
    PollLoop loop;
    Seen seen;
    DudodAsyncContext* ac = DudodAsyncConnectBind("127.0.0.1", peer.port, "");
    ASSERT_TRUE(ac && !ac->Err);
    ac->Data = &seen;
    PollLoop::Watch* w = loop.Attach(ac);
    DudodAsyncSetDisconnectCallback(ac, OnDisconnect);
    DudodAsyncSetConnectCallback(ac, [](const DudodAsyncContext*, int) {});
    DudodAsyncCommand(ac, Record, nullptr, {"A"});
    DudodAsyncCommand(ac, Record, nullptr, {"B"});
    ASSERT_TRUE(loop.RunUntil([&] { return w->writing == false && w->reading; }));
    pollfd p{w->fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    FailAllocationsAfter(n);
    DudodAsyncHandleRead(ac);
    FailAllocationsAfter(-1);
    if (w->cleanups == 0) {
      completed = true;
      EXPECT_EQ(seen.replies, (std::vector<std::string>{"+first", "$second"})) << n;
      EXPECT_EQ(seen.disconnects, 0) << n;
      DudodAsyncFree(ac);
      continue;
    }
    EXPECT_EQ(w->cleanups, 1) << n;
    EXPECT_EQ(seen.disconnects, 1) << n;
    EXPECT_EQ(seen.status, DUDOD_ERR) << n;
    EXPECT_EQ(seen.err, DUDOD_ERR_OOM) << n;
    EXPECT_LE(seen.replies.size(), 2u) << n;
  }
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace velk::hidudod::link_oom
