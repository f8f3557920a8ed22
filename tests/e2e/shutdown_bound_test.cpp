// Shutdowns end within a bound whatever is in flight: TLS handshakes the
// event loop will never take back, and each background thread at work. The
// files the server leaves load whole.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/http.h"
#include "support/resp.h"
#include "support/server.h"
#include "support/tls_certs.h"
#include "util/crc64.h"

namespace velk::test::shutdown_bound {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
using Words = std::vector<std::string>;

constexpr int kKeys = 2000;
// How long a stop may take: far above what it needs on a loaded machine,
// far below never.
constexpr int kExitBoundMs = 15000;

// Connections to the TLS port in the middle of their handshake: each sent
// the header of a record it never finishes, and a byte of it now and then,
// so that the handshake neither ends nor times out while the test runs.
struct Handshakes {
  std::vector<int> fds;
  std::atomic<bool> done{false};
  std::thread dribbler;

  bool Open(int port, int n) {
    static const char header[] = {0x16, 0x03, 0x01, 0x00, char(0xff)};
    for (int i = 0; i < n; i++) {
      int fd = Dial(port);
      if (fd < 0) return false;
      fds.push_back(fd);
      if (send(fd, header, sizeof header, MSG_NOSIGNAL) != ssize_t(sizeof header)) return false;
      fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    dribbler = std::thread([this] {
      for (int sent = 0; !done.load() && sent < 200; sent++) {
        for (int fd : fds) (void)!send(fd, "x", 1, MSG_NOSIGNAL);
        // A byte every 250 ms, by design; cut short once done.
        for (int i = 0; i < 25 && !done.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    return true;
  }
  ~Handshakes() {
    done = true;
    if (dribbler.joinable()) dribbler.join();
    for (int fd : fds) close(fd);
  }
};

enum class Busy { Rewrite, Save, LazyFree, FullSync };

struct Case {
  const char* name;
  int handshakes;
  Busy busy;
  bool bySignal;  // SIGTERM, else SHUTDOWN
};

// The snapshot file is whole: its header, and a checksum over the rest
// that matches its trailer.
void ExpectWholeSnapshot(const std::string& path) {
  std::string rdb = ReadFile(path);
  ASSERT_GE(rdb.size(), 18u) << path;
  EXPECT_EQ(rdb.substr(0, 9), "DUDOD0009");
  uint64_t stored = 0;
  for (int i = 7; i >= 0; i--) stored = stored << 8 | uint8_t(rdb[rdb.size() - 8 + size_t(i)]);
  EXPECT_EQ(uint8_t(rdb[rdb.size() - 9]), 0xff);
  EXPECT_EQ(util::Crc64(0, rdb.data(), rdb.size() - 8), stored);
}

bool Pipelined(RespClient& c, const std::vector<Words>& cmds) {
  for (const Reply& r : c.Pipeline(cmds))
    if (!r.ok() || r.isError()) return false;
  return true;
}

// What a busy thread needs before it starts: a set whose free keeps the
// lazy-free worker busy a while.
bool PrepareBusy(Busy busy, RespClient& c) {
  if (busy != Busy::LazyFree) return true;
  std::vector<Words> fill;
  for (int b = 0; b < 5; b++) {
    Words w{"SADD", "big"};
    for (int i = 0; i < 10000; i++) w.push_back("m" + std::to_string(b * 10000 + i));
    fill.push_back(std::move(w));
  }
  return Pipelined(c, fill);
}

// Sets the busy thread to work; true once it is. `replica` holds the link
// of a full sync.
bool StartBusy(Busy busy, RespClient& c, RespClient& replica, int port) {
  switch (busy) {
    case Busy::Rewrite:
      return c.Cmd({"BGREWRITEAOF"}).str == "Background append only file rewriting started" &&
             InfoField(c, "aof_rewrite_in_progress") == "1";
    case Busy::Save:
      return c.Cmd({"BGSAVE"}).ok() && InfoField(c, "rdb_bgsave_in_progress") == "1";
    case Busy::LazyFree: {
      // The stop follows at once, while the worker frees.
      std::vector<Reply> r = c.Pipeline({{"UNLINK", "big"}, {"INFO", "memory"}});
      return r.size() == 2 && r[0].integer == 1 && InfoField(r[1].str, "lazyfree_pending_objects") == "1";
    }
    case Busy::FullSync:
      // A replica that asked for the snapshot the master is still saving.
      return replica.Connect("127.0.0.1", port) && replica.SendRaw("PSYNC ? -1\r\n") &&
             replica.ReadLine().rfind("+FULLRESYNC", 0) == 0 && InfoField(c, "rdb_bgsave_in_progress") == "1";
  }
  return false;
}

// Each start has handshakes under way and a background thread at work
// when it is stopped; more than 50 handshakes (the loop's hand-over queue)
// are stopped both ways.
TEST(ShutdownBound, EndsWhateverIsInFlight) {
  std::string certs = MakeTempDir();
  CertFiles f = MakeTestCerts(certs);
  const Case cases[] = {
      {"no handshake, a rewrite, SHUTDOWN", 0, Busy::Rewrite, false},
      {"49 handshakes, a save, SIGTERM", 49, Busy::Save, true},
      {"51 handshakes, a lazy free, SHUTDOWN", 51, Busy::LazyFree, false},
      {"500 handshakes, a full sync, SIGTERM", 500, Busy::FullSync, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string data = MakeTempDir();
    const int tlsPort = FreePort();
    const Env env = {{"RDB_DIR", data},
                     {"RDB_SAVE", "900 1"},
                     {"SSL_ENABLE", "true"},
                     {"SSL_PORT", std::to_string(tlsPort)},
                     {"SSL_TLS_CERT_FILE", f.serverCert},
                     {"SSL_TLS_KEY_FILE", f.serverKey},
                     {"SSL_TLS_CA_CERT_FILE", f.caCert},
                     {"VELK_TEST_SAVER_DELAY_US", "300"}};
    ServerProcess s;
    ASSERT_TRUE(s.Start(AofYaml(), env)) << s.Stdout();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
    std::vector<Words> sets;
    for (int i = 0; i < kKeys; i++) sets.push_back({"SET", "k:" + std::to_string(i), std::to_string(i)});
    ASSERT_TRUE(Pipelined(c, sets));
    ASSERT_TRUE(PrepareBusy(k.busy, c));

    Handshakes hs;
    ASSERT_TRUE(hs.Open(tlsPort, k.handshakes));
    // The handshakes are under way (past the hand-over queue's 50 where the
    // case has more: on a slow machine the first of 500 may time out before
    // the last is accepted); the busy thread starts, and the stop follows.
    const int inFlight = std::min(k.handshakes, 51);
    ASSERT_TRUE(Eventually([&] {
      const std::string n = InfoField(c, "connected_clients");
      return !n.empty() && std::stoi(n) >= inFlight + 1;
    }));
    RespClient replica;
    ASSERT_TRUE(StartBusy(k.busy, c, replica, s.port)) << s.Stdout();
    if (k.bySignal) {
      ASSERT_TRUE(s.Signal(SIGTERM));
    } else {
      ASSERT_TRUE(c.Send({"SHUTDOWN"}));
    }
    ASSERT_TRUE(s.Wait(kExitBoundMs)) << "still running " << kExitBoundMs << " ms after the stop\n" << s.Stdout();
    EXPECT_EQ(s.result.status, 0) << s.result.out;

    ExpectWholeSnapshot(data + "/dump.rdb");
    ServerProcess again;
    ASSERT_TRUE(again.Start(AofYaml(), {{"RDB_DIR", data}})) << again.Stdout();
    RespClient a;
    ASSERT_TRUE(a.Connect("127.0.0.1", again.port));
    EXPECT_EQ(a.Cmd({"DBSIZE"}).integer, kKeys);
    EXPECT_EQ(a.Cmd({"GET", "k:" + std::to_string(kKeys - 1)}).str, std::to_string(kKeys - 1));
    (void)!system(("rm -rf '" + data + "'").c_str());
  }
  (void)!system(("rm -rf '" + certs + "'").c_str());
}

}  // namespace
}  // namespace velk::test::shutdown_bound
