/*
 * Exercises the socket helpers on real descriptors: options are set and read back through
 * getsockopt, addresses are converted and printed, and listeners and clients meet on loopback. The
 * blocking-style read and write helpers run over a local socket pair. Helpers report failure
 * through an Error, either returned or filled in beside a -1 result, and the tests check both its
 * code and its text. Ports are taken from FreePort just before use.
 */
#include "util/socket.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/server.h"

namespace velk::util {
namespace {

// EXPECT is used because ASSERT needs a function returning void. On failure v keeps -1, which none
// of the callers expects as a value.
int getInt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, opt, &v, &len), 0);
  return v;
}

// Owns one descriptor and closes it at scope end, also when an ASSERT leaves the test early. Don't
// copy it: both copies would close the same number.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

TEST(SocketOptions, KeepAliveIntervals) {
  // Beyond the kernel's bound the idle time is the bound: a cluster's bus
  // asks for twice its node time-out.
  const struct {
    // The idle time is the interval held within 1 to 32767, and the probe gap is a third of it,
    // rounded down but at least 1: 10 gives 3, 2 gives 1, 32767 gives 10922. The interval is 64
    // bits wide because 1 << 32 cut to 32 bits would be 0 and come out as 1 instead of the upper
    // bound.
    int64_t interval;
    int idle, intvl;
  } cases[] = {{2, 2, 1},         {300, 300, 100},   {1, 1, 1},           {10, 10, 3},
               {0, 1, 1},         {32767, 32767, 10922}, {32768, 32767, 10922},
               {1LL << 32, 32767, 10922}};
  for (const auto& c : cases) {
    Fd s(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(SetKeepAlive(s.fd, c.interval).ok()) << c.interval;
    EXPECT_EQ(getInt(s.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(getInt(s.fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(getInt(s.fd, IPPROTO_TCP, TCP_KEEPINTVL), c.intvl);
    EXPECT_EQ(getInt(s.fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  }
}

TEST(SocketOptions, TimeoutsAndFlags) {
  Fd s(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(SetSendTimeout(s.fd, 1500).ok());
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  // 1500 ms must be split into 1 second and 500000 microseconds; tv_usec holds only the part below
  // a second.
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);
  ASSERT_TRUE(SetReadTimeout(s.fd, 2500).ok());
  ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 500000);
  ASSERT_TRUE(SetTcpNoDelay(s.fd, 1).ok());
  EXPECT_NE(getInt(s.fd, IPPROTO_TCP, TCP_NODELAY), 0);
  ASSERT_TRUE(SetReuseAddr(s.fd).ok());
  EXPECT_EQ(getInt(s.fd, SOL_SOCKET, SO_REUSEADDR), 1);
}

TEST(SocketOptions, FailureNamesTheCall) {
  Error e = SetTcpNoDelay(-1, 1);
  EXPECT_EQ(e.msg, "setsockopt TCP_NODELAY: bad file descriptor");
  // rfind with position 0 can match only at the start, so this is a prefix test. It also shows
  // that SO_KEEPALIVE is the option whose failure is reported.
  EXPECT_EQ(SetKeepAlive(-1, 5).msg.rfind("setsockopt SO_KEEPALIVE: ", 0), 0u);
}

TEST(FormatAddr, BracketsIPv6) {
  EXPECT_EQ(FormatAddr("::1", 6359), "[::1]:6359");
  EXPECT_EQ(FormatAddr("10.0.0.1", 6359), "10.0.0.1:6359");
}

TEST(IpToSockaddr, Families) {
  // none is left unparsed on purpose: for AF_INET an address without a value must become the
  // wildcard, all zeros.
  IP v4, v6, mapped, none;
  ASSERT_TRUE(IP::Parse("10.1.2.3", &v4));
  ASSERT_TRUE(IP::Parse("fe80::1", &v6));
  ASSERT_TRUE(IP::Parse("::ffff:10.1.2.3", &mapped));
  SockAddr sa;
  ASSERT_TRUE(IpToSockaddr(AF_INET, mapped, 80, "", &sa).ok());
  auto* sin = reinterpret_cast<const sockaddr_in*>(&sa.ss);
  EXPECT_EQ(ntohs(sin->sin_port), 80);
  // The mapped form has to shrink to the same four bytes that the plain IPv4 text gives.
  EXPECT_EQ(std::memcmp(&sin->sin_addr, v4.b, 4), 0);
  ASSERT_TRUE(IpToSockaddr(AF_INET, none, 81, "", &sa).ok());
  EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&sa.ss)->sin_addr.s_addr, 0u);
  EXPECT_EQ(IpToSockaddr(AF_INET, v6, 80, "", &sa).msg, "non-IPv4 address fe80::1");

  // The other direction: an IPv4 address in an IPv6 socket address takes the 16-byte mapped form.
  ASSERT_TRUE(IpToSockaddr(AF_INET6, v4, 80, "", &sa).ok());
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&sa.ss);
  EXPECT_EQ(std::memcmp(&sin6->sin6_addr, mapped.b, 16), 0);
  // The zone is taken as a decimal scope id, so "3" gives 3 while an interface name is refused.
  ASSERT_TRUE(IpToSockaddr(AF_INET6, v6, 80, "3", &sa).ok());
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&sa.ss)->sin6_scope_id, 3u);
  EXPECT_FALSE((IpToSockaddr(AF_INET6, v6, 80, "eth0", &sa)).ok());
  // The IPv4 wildcard is the exception to mapping: it must become the IPv6 wildcard, sixteen zero
  // bytes, so that it still means any address.
  IP any4;
  ASSERT_TRUE(IP::Parse("0.0.0.0", &any4));
  ASSERT_TRUE(IpToSockaddr(AF_INET6, any4, 80, "", &sa).ok());
  in6_addr zero{};
  EXPECT_EQ(std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&sa.ss)->sin6_addr, &zero, 16), 0);
  EXPECT_EQ(IpToSockaddr(AF_UNIX, v4, 80, "", &sa).msg, "invalid address family 10.1.2.3");
}

TEST(Listen, AcceptConnectAndNames) {
  int port = velk::test::FreePort();
  std::vector<int> fds;
  Error err = ListenToPort({"127.0.0.1"}, port, &fds);
  ASSERT_TRUE(err.ok()) << err.msg;
  ASSERT_EQ(fds.size(), 1u);
  Fd lfd(fds[0]);
  PeerAddr peer;
  EXPECT_EQ(TcpAccept(lfd.fd, &peer, &err), -1);  // non-blocking, nothing pending
  EXPECT_EQ(err.code, EAGAIN);

  Fd c(tcpGenericConnect("127.0.0.1", port, "", CONNECT_NONE, &err));
  ASSERT_GE(c.fd, 0) << err.msg;
  Error werr;
  // The listener doesn't block, so accepting before the connection is queued would fail with
  // EAGAIN as above.
  ASSERT_EQ(Wait(lfd.fd, WAIT_READABLE, 1000, &werr), WAIT_READABLE);
  // err still holds the EAGAIN of the empty accept and is cleared before it is used again.
  err = {};
  Fd a(TcpAccept(lfd.fd, &peer, &err));
  ASSERT_GE(a.fd, 0) << err.msg;
  // The peer is kept in 16-byte form even for IPv4, yet prints as dotted IPv4.
  EXPECT_EQ(peer.ip.len, 16);
  EXPECT_EQ(peer.ip.String(), "127.0.0.1");

  int p = 0;
  EXPECT_EQ(GetPeerName(c.fd, &p), "127.0.0.1");
  EXPECT_EQ(p, port);
  EXPECT_EQ(GetSockName(a.fd, &p), "127.0.0.1");
  EXPECT_EQ(p, port);
  EXPECT_EQ(GetPeerName(a.fd, &p), "127.0.0.1");
  // The accepted side sees the client's own port, not the listening one, and it must match what
  // TcpAccept reported.
  EXPECT_EQ(p, peer.port);
  EXPECT_EQ(GetPeerName(-1, &p), "");
  EXPECT_EQ(p, -1);
}

TEST(Listen, PortInUseNamesAddress) {
  int port = velk::test::FreePort();
  std::vector<int> first, second;
  ASSERT_TRUE(ListenToPort({"127.0.0.1"}, port, &first).ok());
  // Keeps the first listener open; the second attempt fails only while the port is held.
  Fd hold(first[0]);
  Error err = ListenToPort({"127.0.0.1"}, port, &second);
  std::string prefix = "could not create server TCP listening socket 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_EQ(err.msg.rfind(prefix, 0), 0u) << err.msg;
  EXPECT_NE(err.msg.find("address already in use"), std::string::npos) << err.msg;
}

TEST(Listen, OptionalUnresolvableSkippedAndNothingLeft) {
  int port = velk::test::FreePort();
  std::vector<int> fds;
  // A leading '-' marks an address as optional, so failing to resolve it is skipped. Names under
  // .invalid are reserved and never resolve.
  Error err = ListenToPort({"-no-such-host.invalid", "127.0.0.1"}, port, &fds);
  ASSERT_TRUE(err.ok()) << err.msg;
  ASSERT_EQ(fds.size(), 1u);
  close(fds[0]);
  fds.clear();
  // Skipping every address leaves no listener, which is an error just like an empty list.
  EXPECT_EQ(ListenToPort({"-no-such-host.invalid"}, port, &fds).msg, "configured to not listen anywhere");
  EXPECT_EQ(ListenToPort({}, port, &fds).msg, "configured to not listen anywhere");
  // A required address that cannot be resolved ends the operation.
  err = ListenToPort({"no-such-host.invalid"}, port, &fds);
  EXPECT_EQ(err.msg.rfind("could not create server TCP listening socket no-such-host.invalid:", 0), 0u)
      << err.msg;
}

TEST(Listen, StarMeansAllIPv4) {
  int port = velk::test::FreePort();
  Error err;
  Fd l(_tcpServer("*", port, AF_INET, LISTEN_BACKLOG, &err));
  ASSERT_GE(l.fd, 0) << err.msg;
  int p = 0;
  EXPECT_EQ(GetSockName(l.fd, &p), "0.0.0.0");
  EXPECT_EQ(p, port);
}

TEST(Connect, NonBlockingToClosedPortReportsLater) {
  int port = velk::test::FreePort();  // nothing listens there
  Error err;
  Fd c(tcpGenericConnect("127.0.0.1", port, "", CONNECT_NONBLOCK, &err));
  if (c.fd < 0) {
    // Loopback may refuse at once; that is the plain failure path.
    EXPECT_EQ(err.code, ECONNREFUSED) << err.msg;
    return;
  }
  Error werr;
  // A pending connect makes the socket writable once it is decided, whether it succeeded or not.
  // Other bits may be set too, hence the mask.
  EXPECT_NE(Wait(c.fd, WAIT_WRITABLE, 2000, &werr) & WAIT_WRITABLE, 0);
  int soerr = 0;
  socklen_t len = sizeof soerr;
  // Fetches the outcome of the connect, since being writable alone doesn't tell success from
  // refusal.
  getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  EXPECT_EQ(soerr, ECONNREFUSED);
}

TEST(Connect, BlockingRefusedAndBestEffortBinding) {
  int port = velk::test::FreePort();
  Error err;
  EXPECT_EQ(tcpGenericConnect("127.0.0.1", port, "", CONNECT_NONE, &err), -1);
  EXPECT_EQ(err.msg, "connect: connection refused");

  std::vector<int> fds;
  ASSERT_TRUE(ListenToPort({"127.0.0.1"}, port, &fds).ok());
  Fd l(fds[0]);
  // A source address that cannot be bound here: fails, unless best effort.
  err = {};
  EXPECT_EQ(tcpGenericConnect("127.0.0.1", port, "192.0.2.1", CONNECT_NONE, &err), -1);
  EXPECT_EQ(err.msg.rfind("bind: ", 0), 0u) << err.msg;
  err = {};
  // With best-effort binding the same unusable source address is no longer fatal: the connection
  // is made without it.
  Fd c(tcpGenericConnect("127.0.0.1", port, "192.0.2.1", CONNECT_BE_BINDING, &err));
  EXPECT_GE(c.fd, 0) << err.msg;
}

// Gives each test a fresh connected pair. A test that closes an end itself must set its slot to
// -1, or TearDown would close that number again.
class SyncIO : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0); }
  void TearDown() override {
    for (int fd : sv)
      if (fd >= 0) close(fd);
  }
  int sv[2] = {-1, -1};
};

TEST_F(SyncIO, ReadLine) {
  // 5 + 7 + 4 bytes of text plus the literal's closing NUL make 17.
  ASSERT_EQ(write(sv[1], "+OK\r\n-ERR x\nrest", 17), 17);
  char buf[64];
  Error err;
  // The count leaves out the line ending, and the second line shows that a bare LF ends a line as
  // well.
  EXPECT_EQ(SyncReadLine(sv[0], buf, sizeof buf, 1000, &err), 3);
  EXPECT_EQ(std::string(buf, 3), "+OK");
  EXPECT_EQ(SyncReadLine(sv[0], buf, sizeof buf, 1000, &err), 6);
  EXPECT_EQ(std::string(buf, 6), "-ERR x");
  // A 1-byte buffer returns 0 at once; a small one stops when full.
  EXPECT_EQ(SyncReadLine(sv[0], buf, 1, 1000, &err), 0);
  // One byte of the buffer size is held back, so size 3 yields two characters and the rest stays
  // unread.
  EXPECT_EQ(SyncReadLine(sv[0], buf, 3, 1000, &err), 2);
  EXPECT_EQ(std::string(buf, 2), "re");
}

TEST_F(SyncIO, ShortReadAndTimeout) {
  ASSERT_EQ(write(sv[1], "ab", 2), 2);
  close(sv[1]);
  sv[1] = -1;
  char buf[5];
  Error err;
  // Two bytes arrive and then the stream ends, so a request for five fails instead of returning a
  // partial count.
  EXPECT_EQ(SyncRead(sv[0], buf, 5, 1000, &err), -1);
  EXPECT_EQ(err.msg, "short read");
  EXPECT_EQ(SyncRead(sv[0], buf, 0, 1000, &err), 0);
}

TEST_F(SyncIO, ReadTimesOutWithoutData) {
  ASSERT_TRUE(SetNonBlock(sv[0], true).ok());
  char buf[4];
  Error err;
  EXPECT_EQ(SyncRead(sv[0], buf, 4, 30, &err), -1);
  EXPECT_EQ(err.code, ETIMEDOUT);
  EXPECT_EQ(err.msg, "connection timed out");
}

TEST_F(SyncIO, WriteAllAndTimeoutWhenPeerStalls) {
  ASSERT_TRUE(SetNonBlock(sv[0], true).ok());
  Error err;
  EXPECT_EQ(SyncWrite(sv[0], "hello", 5, 1000, &err), 5);
  char buf[5];
  ASSERT_EQ(read(sv[1], buf, 5), 5);
  std::string big(8 << 20, 'x');  // more than the socket buffers hold
  // Nobody reads the other end, so the buffers fill up and the wait runs out. The result is -1
  // even though part of the data has gone out.
  EXPECT_EQ(SyncWrite(sv[0], big.data(), big.size(), 30, &err), -1);
  EXPECT_EQ(err.code, ETIMEDOUT);
}

}  // namespace
}  // namespace velk::util
