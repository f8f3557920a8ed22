/*
 * Checks the thin connection wrapper TcpConn over local socket pairs. Its reads return 0 both when
 * no data is waiting and at end of stream, so callers must look at the error to tell them apart:
 * EAGAIN for the first, none for the second. Writes pass on the system call's result, and
 * deadlines are accepted without effect.
 */
#include "util/tcpconn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velk::util {
namespace {

// Only the first end, the one given to TcpConn, is non-blocking. A test that closes an end sets
// its slot to -1 so the destructor skips it.
struct Pair {
  int fds[2] = {-1, -1};
  Pair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~Pair() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

TEST(TcpConnTest, ReadWithoutDataIsWouldBlockNotEnd) {
  Pair p;
  TcpConn c{p.fds[0], {}};
  char buf[8];
  Error err;
  EXPECT_EQ(c.Read(buf, sizeof buf, &err), 0);
  EXPECT_EQ(err.code, EAGAIN);
}

TEST(TcpConnTest, AnyFailedReadIsReportedAsWouldBlock) {
  // The real cause is a bad descriptor, yet the caller sees the same 0 and EAGAIN as for an idle
  // connection.
  TcpConn c{-1, {}};  // EBADF underneath
  char buf[8];
  Error err;
  EXPECT_EQ(c.Read(buf, sizeof buf, &err), 0);
  EXPECT_EQ(err.code, EAGAIN);
}

TEST(TcpConnTest, ReadAfterPeerClosedIsEndOfStream) {
  Pair p;
  ASSERT_EQ(write(p.fds[1], "ab", 2), 2);
  close(p.fds[1]);
  p.fds[1] = -1;
  TcpConn c{p.fds[0], {}};
  char buf[8];
  Error err;
  EXPECT_EQ(c.Read(buf, sizeof buf, &err), 2);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(c.Read(buf, sizeof buf, &err), 0);
  EXPECT_TRUE(err.ok()) << "end of stream carries no error";
}

TEST(TcpConnTest, WriteReturnsTheSystemCallResult) {
  Pair p;
  TcpConn c{p.fds[0], {}};
  Error err;
  EXPECT_EQ(c.Write("hello", 5, &err), 5);
  EXPECT_TRUE(err.ok());
  char buf[8];
  EXPECT_EQ(read(p.fds[1], buf, sizeof buf), 5);
  close(p.fds[1]);
  p.fds[1] = -1;
  // EPIPE can be seen here only if SIGPIPE is ignored or suppressed, as its default action ends
  // the process.
  EXPECT_EQ(c.Write("x", 1, &err), -1);
  EXPECT_EQ(err.code, EPIPE);
}

TEST(TcpConnTest, DeadlinesHaveNoEffect) {
  Pair p;
  TcpConn c{p.fds[0], {}};
  EXPECT_TRUE(c.SetDeadline(1).ok());
  EXPECT_TRUE(c.SetReadDeadline(1).ok());
  EXPECT_TRUE(c.SetWriteDeadline(1).ok());
  usleep(5000);  // lets the 1 ms deadlines pass: nothing shows time but the clock
  Error err;
  EXPECT_EQ(c.Write("ok", 2, &err), 2) << "a passed deadline does not stop a write";
  ASSERT_EQ(write(p.fds[1], "z", 1), 1);
  char buf[4];
  EXPECT_EQ(c.Read(buf, sizeof buf, &err), 1);
}

TEST(TcpConnTest, LocalAddrIsThePeerAddress) {
  TcpConn c;
  ASSERT_TRUE(IP::Parse("10.1.2.3", &c.addr.ip));
  c.addr.port = 4321;
  // Both address calls give the stored addr; no local address is looked up.
  EXPECT_EQ(c.LocalAddr().ip.String(), "10.1.2.3");
  EXPECT_EQ(c.LocalAddr().port, 4321);
  EXPECT_EQ(c.RemoteAddr().port, 4321);
}

TEST(TcpConnTest, CloseClosesTheDescriptor) {
  Pair p;
  TcpConn c{p.fds[0], {}};
  EXPECT_TRUE(c.Close().ok());
  p.fds[0] = -1;
  char buf[1];
  // A result of 0 means the other end is gone.
  EXPECT_EQ(read(p.fds[1], buf, 1), 0);
}

}  // namespace
}  // namespace velk::util
