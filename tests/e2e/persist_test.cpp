// DUMP, RESTORE and MIGRATE between two real servers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/keyspace_fixture.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

// Moves keys between live server processes with MIGRATE, and by hand with DUMP and RESTORE, then
// checks both ends. The source is the shared server behind the inherited client c. Two more
// servers live for the whole suite, one open and one demanding a password, and each test gets
// fresh connections to them, t and l. This fixture never clears the targets, so tests keep to key
// names of their own. A peer that accepts but stays silent stands in for a target that hangs.
struct Migrate : SharedServerTest<Migrate> {
  static inline std::unique_ptr<ServerProcess> target, locked;
  RespClient t, l;

  // Hides the base's static function of the same name, so the base version must be called
  // explicitly or the source server is not set up.
  static void SetUpTestSuite() {
    SharedServerTest<Migrate>::SetUpTestSuite();
    target = std::make_unique<ServerProcess>();
    ASSERT_TRUE(target->Start()) << target->Stderr();
    locked = std::make_unique<ServerProcess>();
    ASSERT_TRUE(locked->Start("", {{"SECURITY_REQUIRE_PASS", "pw"}})) << locked->Stderr();
  }
  static void TearDownTestSuite() {
    // Static pointers would otherwise keep both servers until the test program exits.
    target.reset();
    locked.reset();
    SharedServerTest<Migrate>::TearDownTestSuite();
  }
  void SetUp() override {
    SharedServerTest<Migrate>::SetUp();
    ASSERT_TRUE(t.Connect("127.0.0.1", target->port));
    ASSERT_TRUE(l.Connect("127.0.0.1", locked->port));
    // Only logs in this checking connection; MIGRATE opens its own link and needs its own AUTH
    // option.
    ASSERT_EQ(Show(l.Cmd({"AUTH", "pw"})), "OK");
  }
  std::vector<std::string> To(int port, std::string key, std::vector<std::string> extra = {},
                              std::string db = "0", std::string timeout = "5000") {
    std::vector<std::string> a{"MIGRATE", "127.0.0.1", std::to_string(port), key, db, timeout};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

// A listener that accepts and never answers, counting its connections.
struct SilentPeer {
  int fd = -1, port = 0;
  // Atomic because the accept thread writes it while the test thread reads it.
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread th;
  // Touched only by the accept thread until the destructor has joined it, so it needs no lock.
  std::vector<int> conns;
  SilentPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port stays 0 and the kernel picks a free one, which getsockname then reads
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 8);
    th = std::thread([this] {
      while (!stop) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) break;
        // Kept open on purpose: closing it would show the caller an end of stream instead of a
        // silence that runs into the timeout.
        conns.push_back(c);
        accepted++;
      }
    });
  }
  ~SilentPeer() {
    // Set before the shutdown that wakes the blocked accept, so the thread finds a reason to leave
    // either way.
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    th.join();
    for (int c : conns) ::close(c);
  }
};

// Port 1 needs no listener, since these replies come before any connection is made. The key k is
// not created here, yet the bad options still win over NOKEY.
TEST_F(Migrate, ArgumentErrorsAndNoKey) {
  RunSteps(c, {
                  {To(1, "nokey-missing"), "NOKEY"},
                  {To(1, "k", {"KEYS", "a"}), "ERR<ERR When using MIGRATE KEYS option, the key argument must be set to the empty string>"},
                  {To(1, "k", {"AUTH"}), "ERR<ERR syntax error>"},
                  {To(1, "k", {"BOGUS"}), "ERR<ERR syntax error>"},
                  {{"MIGRATE", "127.0.0.1", "x", "k", "0", "10"}, "ERR<ERR value is not an integer or out of range>"},
                  {{"MIGRATE", "127.0.0.1", "1", "k", "0", "x"}, "ERR<ERR value is not an integer or out of range>"},
                  {{"MIGRATE", "127.0.0.1", "1", "k", "x", "10"}, "ERR<ERR value is not an integer or out of range>"},
              });
}

TEST_F(Migrate, MovesKeysWithTheirTtl) {
  c.Cmd({"RPUSH", "m-list", "a", "b", "c"});
  c.Cmd({"SET", "m-ttl", "v", "PX", "100000"});
  EXPECT_EQ(Show(c.Cmd(To(target->port, "m-list"))), "OK");
  EXPECT_EQ(Show(c.Cmd({"EXISTS", "m-list"})), "0");
  EXPECT_EQ(Show(t.Cmd({"LRANGE", "m-list", "0", "-1"})), "[\"a\", \"b\", \"c\"]");
  // A listed key that does not exist is skipped and the rest still move.
  EXPECT_EQ(Show(c.Cmd(To(target->port, "", {"KEYS", "m-ttl", "m-none"}))), "OK");
  Reply pttl = t.Cmd({"PTTL", "m-ttl"});
  // Allows ten seconds of the 100000 ms to pass; a lost expiry (-1) or a missing key (-2) fails
  // too.
  EXPECT_GT(pttl.integer, 90000) << Show(pttl);
  // Another database on the target.
  c.Cmd({"SET", "m-db", "x"});
  EXPECT_EQ(Show(c.Cmd(To(target->port, "m-db", {}, "3"))), "OK");
  // Lasts only for this test's connection; the next test connects anew in database 0.
  t.Cmd({"SELECT", "3"});
  EXPECT_EQ(Show(t.Cmd({"GET", "m-db"})), "\"x\"");
}

TEST_F(Migrate, CopyReplaceAndBusyKey) {
  c.Cmd({"SET", "cb-a", "new"});
  c.Cmd({"SET", "cb-b", "new"});
  t.Cmd({"SET", "cb-b", "old"});
  EXPECT_EQ(Show(c.Cmd(To(target->port, "", {"COPY", "KEYS", "cb-a", "cb-b"}))),
            "ERR<ERR Target instance replied with error: -BUSYKEY Target key name already exists.>");
  // COPY leaves both keys on the source, whether accepted or refused.
  EXPECT_EQ(Show(c.Cmd({"EXISTS", "cb-a", "cb-b"})), "2");
  EXPECT_EQ(Show(t.Cmd({"GET", "cb-a"})), "\"new\"");
  EXPECT_EQ(Show(t.Cmd({"GET", "cb-b"})), "\"old\"");
  // Without COPY the accepted key leaves, the refused one stays.
  t.Cmd({"DEL", "cb-a"});
  EXPECT_EQ(Show(c.Cmd(To(target->port, "", {"KEYS", "cb-a", "cb-b"}))),
            "ERR<ERR Target instance replied with error: -BUSYKEY Target key name already exists.>");
  // The count is 1: cb-a was accepted and deleted here, cb-b was refused and kept.
  EXPECT_EQ(Show(c.Cmd({"EXISTS", "cb-a", "cb-b"})), "1");
  EXPECT_EQ(Show(c.Cmd(To(target->port, "cb-b", {"REPLACE"}))), "OK");
  EXPECT_EQ(Show(t.Cmd({"GET", "cb-b"})), "\"new\"");
  EXPECT_EQ(Show(c.Cmd({"EXISTS", "cb-b"})), "0");
}

TEST_F(Migrate, Auth) {
  c.Cmd({"SET", "au", "v"});
  Reply r = c.Cmd(To(locked->port, "au"));
  EXPECT_TRUE(r.isError());
  EXPECT_NE(r.str.find("Target instance replied with error: -NOAUTH"), std::string::npos) << Show(r);
  r = c.Cmd(To(locked->port, "au", {"AUTH", "wrong"}));
  EXPECT_NE(r.str.find("Target instance replied with error: -WRONGPASS"), std::string::npos) << Show(r);
  // Gets OK rather than NOKEY only because the two refused attempts left the key on the source.
  EXPECT_EQ(Show(c.Cmd(To(locked->port, "au", {"AUTH", "pw"}))), "OK");
  EXPECT_EQ(Show(l.Cmd({"GET", "au"})), "\"v\"");
}

TEST_F(Migrate, TimeoutRetriesOnceThenFails) {
  SilentPeer peer;
  c.Cmd({"SET", "to", "v"});
  EXPECT_EQ(Show(c.Cmd(To(peer.port, "to", {}, "0", "200"))),
            "ERR<IOERR error or timeout reading to target instance>");
  // The first attempt plus one retry, each on a new connection.
  EXPECT_EQ(peer.accepted.load(), 2);
  // No answer came from the target, so the source must not have deleted its key.
  EXPECT_EQ(Show(c.Cmd({"EXISTS", "to"})), "1");
}

// A cached link the target closed meanwhile (killed, restarted) is not
// reused: the next MIGRATE dials again instead of failing on it.
TEST_F(Migrate, ALinkTheTargetClosedIsNotReused) {
  c.Cmd({"SET", "kc-a", "v"});
  c.Cmd({"SET", "kc-b", "v"});
  ASSERT_EQ(Show(c.Cmd(To(target->port, "kc-a"))), "OK");
  // Closes every normal client of the target except t. At least one kill proves that the link from
  // the first MIGRATE was still open; without it the next step would prove nothing.
  ASSERT_GE(t.Cmd({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}).integer, 1);
  EXPECT_EQ(Show(c.Cmd(To(target->port, "kc-b"))), "OK");
  EXPECT_EQ(Show(t.Cmd({"GET", "kc-b"})), "\"v\"");
}

TEST_F(Migrate, RefusedConnect) {
  int port = FreePort();
  c.Cmd({"SET", "rc", "v"});
  Reply r = c.Cmd(To(port, "rc", {}, "0", "500"));
  // Matches the prefix only, leaving the reason after the colon unchecked.
  EXPECT_NE(r.str.find("Can't connect to target node: "), std::string::npos) << Show(r);
}

TEST_F(Migrate, DumpRestoreAcrossServers) {
  c.Cmd({"ZADD", "dr-z", "1", "a", "2", "b"});
  c.Cmd({"HSET", "dr-h", "f", "v"});
  for (std::string key : {"dr-z", "dr-h"}) {
    Reply p = c.Cmd({"DUMP", key});
    // Stops here unless the reply is a bulk string, as its bytes are passed unchanged to RESTORE,
    // where a time of 0 means no expiry.
    ASSERT_EQ(p.type, '$');
    EXPECT_EQ(Show(t.Cmd({"RESTORE", key, "0", p.str})), "OK");
  }
  EXPECT_EQ(Show(t.Cmd({"ZRANGE", "dr-z", "0", "-1", "WITHSCORES"})), "[\"a\", \"1\", \"b\", \"2\"]");
  EXPECT_EQ(Show(t.Cmd({"HGET", "dr-h", "f"})), "\"v\"");
}

}  // namespace
}  // namespace velk::test
