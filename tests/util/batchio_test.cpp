/*
 * Tests the batched socket calls on non-blocking socket pairs: RunSends and RunRecvs take arrays
 * of operations and leave a byte count or a negated errno in each result. Pairs owns the
 * descriptors, and the fixture skips every case where no ring is offered. The off switch is shared
 * by the whole process, so the case that uses it turns it on again.
 */
#include "util/batchio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace velk::util {
namespace {

// Non-blocking socket pairs, closed at the end.
struct Pairs {
  std::vector<int> near, far;
  explicit Pairs(int n) {
    for (int i = 0; i < n; i++) {
      int sv[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      for (int fd : sv) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      near.push_back(sv[0]);
      far.push_back(sv[1]);
    }
  }
  ~Pairs() {
    for (int fd : near) close(fd);
    // A test that closes a far end itself sets it to -1, or this would close a number that may by
    // then belong to another file.
    for (int fd : far) if (fd >= 0) close(fd);
  }
};

struct BatchIOTest : ::testing::Test {
  void SetUp() override {
    if (!BatchIOAvailable()) GTEST_SKIP() << "the kernel offers no ring here";
  }
};

// More sockets than the ring holds at once: every send gathers its pieces
// and every receive gets exactly what its peer sent.
TEST_F(BatchIOTest, GatheredSendsAndReceivesOverManySockets) {
  constexpr int kSockets = 300;
  Pairs p(kSockets);
  std::vector<std::string> heads, tails;
  // Sized once, since each send keeps a pointer into it.
  std::vector<iovec> iov(2 * kSockets);
  std::vector<BatchSend> sends(kSockets);
  for (int i = 0; i < kSockets; i++) {
    heads.push_back("head" + std::to_string(i) + "|");
    // Lengths run from 0 to 600, so every seventh send has an empty second piece.
    tails.push_back(std::string(static_cast<size_t>(i % 7) * 100, 'x'));
  }
  // Pointers are taken only after both vectors stop growing: a short string can keep its bytes
  // inside the object, which moves when the vector reallocates.
  for (int i = 0; i < kSockets; i++) {
    iov[2 * i] = {heads[i].data(), heads[i].size()};
    iov[2 * i + 1] = {tails[i].data(), tails[i].size()};
    sends[i] = {.fd = p.near[i], .iov = &iov[2 * i], .iovcnt = 2};
  }
  ASSERT_TRUE(RunSends(sends.data(), sends.size()));
  // Room for more than the longest message, "head299|" being 8 bytes and the longest tail 600, so
  // one receive can take it whole.
  std::vector<std::string> got(kSockets, std::string(4096, '\0'));
  std::vector<BatchRecv> recvs(kSockets);
  for (int i = 0; i < kSockets; i++) recvs[i] = {.fd = p.far[i], .buf = got[i].data(), .len = got[i].size()};
  ASSERT_TRUE(RunRecvs(recvs.data(), recvs.size()));
  for (int i = 0; i < kSockets; i++) {
    std::string want = heads[i] + tails[i];
    ASSERT_EQ(sends[i].result, static_cast<ssize_t>(want.size())) << i;
    ASSERT_EQ(recvs[i].result, static_cast<ssize_t>(want.size())) << i;
    EXPECT_EQ(got[i].substr(0, want.size()), want) << i;
  }
}

// No operation waits: an empty socket and a full one answer -EAGAIN, a
// closed peer 0 on receive and -EPIPE on send.
TEST_F(BatchIOTest, NothingWaits) {
  Pairs p(3);
  std::string big(1 << 20, 'y');
  ssize_t filled = 0;
  // Writes until the socket takes no more, leaving near[1] full with nobody reading.
  while (true) {
    ssize_t n = ::write(p.near[1], big.data(), big.size());
    if (n <= 0) break;
    filled += n;
  }
  ASSERT_GT(filled, 0);
  close(p.far[2]);
  p.far[2] = -1;
  char buf[16];
  // far[0] is empty with its peer open; near[2] has lost its peer.
  BatchRecv recvs[] = {{.fd = p.far[0], .buf = buf, .len = sizeof buf}, {.fd = p.near[2], .buf = buf, .len = sizeof buf}};
  ASSERT_TRUE(RunRecvs(recvs, 2));
  EXPECT_EQ(recvs[0].result, -EAGAIN);
  EXPECT_EQ(recvs[1].result, 0);
  iovec one = {big.data(), 10};
  BatchSend sends[] = {{.fd = p.near[1], .iov = &one, .iovcnt = 1}, {.fd = p.near[2], .iov = &one, .iovcnt = 1}};
  ASSERT_TRUE(RunSends(sends, 2));
  EXPECT_EQ(sends[0].result, -EAGAIN);
  EXPECT_EQ(sends[1].result, -EPIPE);
}

TEST_F(BatchIOTest, SwitchedOffRunsNothing) {
  Pairs p(1);
  iovec one = {const_cast<char*>("abc"), 3};
  BatchSend send = {.fd = p.near[0], .iov = &one, .iovcnt = 1};
  SetBatchIOEnabled(false);
  EXPECT_FALSE(BatchIOAvailable());
  EXPECT_FALSE(RunSends(&send, 1));
  // Back on before the remaining checks, so later tests find the ring whatever these show.
  SetBatchIOEnabled(true);
  EXPECT_EQ(send.result, BATCH_NOT_RUN);
  char buf[4];
  // The far end does not block, so an empty socket gives -1 at once.
  EXPECT_EQ(::read(p.far[0], buf, sizeof buf), -1) << "nothing was sent";
}

}  // namespace
}  // namespace velk::util
