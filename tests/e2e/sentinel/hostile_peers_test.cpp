// A sentinel watching a scripted master that misbehaves: endless replica
// lists, endless replies, and values the sentinel must write to its file and
// read back after a restart.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "e2e/sentinel/scripted_master.h"
#include "e2e/sentinel/sentinel_fixture.h"

namespace velk::test {
namespace {

const std::string kWatcherId(40, 'd');

struct SentinelPeers : ::testing::Test {
  ScriptedMaster master;
  ServerProcess stn;
  RespClient c;
  int port = 0;

  // Starts the sentinel watching the scripted master as m, with `more`
  // statements after the monitor one.
  void StartWatching(const std::vector<std::string>& more = {}) {
    port = FreePort();
    std::vector<std::string> items = {"sentinel myid " + kWatcherId,
                                      "sentinel monitor m 127.0.0.1 " + std::to_string(master.port) + " 1"};
    items.insert(items.end(), more.begin(), more.end());
    ASSERT_TRUE(StartSentinel(stn, port, SentinelYaml(port, items))) << stn.Stderr();
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
  }

  std::string FileText() { return ReadFile(stn.dir + "/sentinel.yaml"); }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

// A master listing 3,000 replicas: the sentinel takes the first 1,000 and
// writes its file once for the whole reply.
TEST_F(SentinelPeers, ReplicasPerMasterAreBoundedAndWrittenOnce) {
  // On 127.0.0.2, where no test binds, the links to the replicas reach
  // nothing.
  for (int i = 0; i < 3000; i++)
    master.info += "slave" + std::to_string(i) + ":ip=127.0.0.2,port=" + std::to_string(20000 + i) +
                   ",state=online,offset=0,lag=0\r\n";
  StartWatching();
  ASSERT_TRUE(stn.WaitForOutput("Ignoring new replicas of master m: 1000 replicas are known already"))
      << stn.Stdout().substr(0, 2000);
  c.timeoutMs = 30000;
  EXPECT_EQ(c.Cmd({"SENTINEL", "REPLICAS", "m"}).elems.size(), 1000u);
  EXPECT_EQ(Count(FileText(), "sentinel known-replica m "), 1000u);
  EXPECT_EQ(Count(stn.Stdout(), "sentinel config flush"), 1u);
}

// A master answering INFO with an array that never ends: the sentinel
// closes the link once the reply passes its bound, and says why.
TEST_F(SentinelPeers, EndlessReplyClosesTheLink) {
  constexpr int64_t kMost = 16 << 20;
  // Bytes sent when the link closed (kMost when it did not); shared, since
  // the sentinel may reconnect and ask again until the fixture ends.
  auto sent = std::make_shared<std::atomic<int64_t>>(-1);
  master.onInfo = [sent](int fd) {
    int small = 64 << 10;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string chunk = [] {
      std::string s;
      for (int i = 0; i < 21845; i++) s += "_\r\n";
      return s;
    }();
    int64_t n = 0;
    bool open = ScriptedMaster::SendAll(fd, "*2147483647\r\n");
    while (open && n < kMost) {
      open = ScriptedMaster::SendAll(fd, chunk);
      if (open) n += static_cast<int64_t>(chunk.size());
    }
    int64_t none = -1;
    sent->compare_exchange_strong(none, n);
  };
  // Reading the reply keeps the sentinel busy for seconds on a loaded
  // machine: the link's own health check must not close it first.
  StartWatching({"sentinel down-after-milliseconds m 600000"});
  ASSERT_TRUE(Eventually([&] { return sent->load() >= 0; }, 90000)) << "no INFO came";
  EXPECT_LT(sent->load(), kMost) << "the link stayed open";
  // The items pass the memory the links share before their count bound.
  EXPECT_TRUE(stn.WaitForOutput("Closed the link to 127.0.0.1:" + std::to_string(master.port) +
                                    ": Replies under way hold more than the shared 67108864 bytes",
                                90000))
      << stn.Stdout().substr(0, 2000);
  EXPECT_EQ(c.Cmd({"PING"}).str, "PONG");
}

// A made-up sentinel: answers every connection with `reply` (repeated to
// `replyBytes`), counting the bytes it got out.
struct FakeSentinel {
  int listenFd = -1;
  int port = 0;
  std::string chunk;
  int64_t replyBytes = 0;
  std::atomic<int64_t> sent{0};
  std::atomic<int> connections{0};
  std::atomic<bool> stop{false};
  std::thread server;

  FakeSentinel(std::string head, std::string repeated, int64_t bytes) : replyBytes(bytes) {
    listenFd = ListenOnLoopback(4, &port);
    while (chunk.size() < 65536) chunk += repeated;
    server = std::thread([this, head] { serve(head); });
  }
  ~FakeSentinel() {
    stop = true;
    shutdown(listenFd, SHUT_RDWR);
    server.join();
    close(listenFd);
  }

  void serve(const std::string& head) {
    while (!stop) {
      pollfd p{listenFd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept(listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      connections++;
      bool open = ScriptedMaster::SendAll(fd, head);
      for (int64_t n = 0; open && n < replyBytes && !stop; n += static_cast<int64_t>(chunk.size())) {
        open = ScriptedMaster::SendAll(fd, chunk);
        if (open) sent += static_cast<int64_t>(chunk.size());
      }
      // Held open until the sentinel lets go.
      char buf[4096];
      while (!stop && open) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 100) > 0 && recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
      close(fd);
    }
  }
};

long long PeakResidentBytes(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 6) * 1024;
}

// Made-up sentinels announced by hellos answer every command with replies
// nested 400,000 deep or with endless items: the sentinel refuses the deep
// ones at once, and the endless ones together stay within the memory the
// links share, where each link used to hold hundreds of megabytes.
TEST_F(SentinelPeers, FakeSentinelsShareOneReplyBudget) {
  struct Case {
    const char* what;
    std::string head, repeated;
    int64_t bytes;         // sent per connection
    long long mostGrowth;  // of the sentinel's peak memory
    const char* closed;    // why each link closes
  } cases[] = {
      {"nested arrays", "", "*1\r\n", 1600000, 48LL << 20, "Reply nested deeper than 128 levels"},
      {"nested maps", "", "%1\r\n+k\r\n", 1600000, 48LL << 20, "Reply nested deeper than 128 levels"},
      {"endless nils", "*2147483647\r\n", "_\r\n", 3000000, 200LL << 20,
       "Replies under way hold more than the shared 67108864 bytes"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::unique_ptr<FakeSentinel>> fakes;
    for (int i = 0; i < 3; i++) fakes.push_back(std::make_unique<FakeSentinel>(k.head, k.repeated, k.bytes));
    ServerProcess proc;
    proc.memoryCap = 1536ULL << 20;
    port = FreePort();
    std::vector<std::string> items = {"sentinel myid " + kWatcherId,
                                      "sentinel monitor m 127.0.0.1 " + std::to_string(master.port) + " 1"};
    ASSERT_TRUE(StartSentinel(proc, port, SentinelYaml(port, items),
                              {{"ASAN_OPTIONS", "quarantine_size_mb=8:allocator_release_to_os_interval_ms=100"}}))
        << proc.Stderr();
    ASSERT_TRUE(Eventually([&] { return !master.Seen("SUBSCRIBE").empty(); }));
    long long before = ResidentBytes(proc.pid);
    for (size_t i = 0; i < fakes.size(); i++) {
      char id[41];
      std::snprintf(id, sizeof id, "%040zx", i + 1);
      master.Publish("__sentinel__:hello", "127.0.0.1," + std::to_string(fakes[i]->port) + "," + id +
                                               ",0,m,127.0.0.1," + std::to_string(master.port) + ",0");
    }
    // Each fake answered the sentinel at least twice.
    EXPECT_TRUE(Eventually([&] {
      for (auto& f : fakes)
        if (f->connections < 2) return false;
      return true;
    }, 60000));
    long long growth = PeakResidentBytes(proc.pid) - before;
    int64_t sent = 0;
    for (auto& f : fakes) sent += f->sent;
    EXPECT_LT(growth, k.mostGrowth) << "peak growth " << (growth >> 20) << " MB for " << (sent >> 20) << " MB sent";
    EXPECT_NE(proc.Stdout().find(k.closed), std::string::npos) << proc.Stdout().substr(0, 3000);
    RespClient probe;
    ASSERT_TRUE(probe.Connect("127.0.0.1", port)) << "the sentinel is gone: " << proc.Stderr().substr(0, 2000);
    EXPECT_EQ(probe.Cmd({"PING"}).str, "PONG");
    std::lock_guard<std::mutex> g(master.mu);
    master.commands.clear();
    master.subscribers.clear();
  }
}

struct Written {
  std::string name;     // a master's name, given to SENTINEL MONITOR
  std::string pass;     // its auth-pass
  std::string renamed;  // what its PING is renamed to
};

// Whatever SENTINEL MONITOR and SET accept is written so that it reads back
// the same: the restarted sentinel starts, knows every master under its
// name, and sends the master each password and renamed command as given.
TEST_F(SentinelPeers, AcceptedValuesLoadBackAfterARestart) {
  const Written cases[] = {
      {"m 2", "pass word", "P NG"},
      {"m\n3", "line\nfeed", "P\r\nNG"},
      {"\"q\"", "\"quoted\" and \\back\\ ", "\"P\\NG\""},
      {"\xc3\xa9 4", std::string("\x01\x7f\xff\0", 4), "P\tNG"},
      {"", " lead and trail ", "\"P"},
  };
  StartWatching();
  const std::string mport = std::to_string(master.port);
  for (const Written& w : cases) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(c.Cmd({"SENTINEL", "MONITOR", w.name, "127.0.0.1", mport, "1"}).str, "OK");
    Reply r = c.Cmd({"SENTINEL", "SET", w.name, "auth-pass", w.pass, "rename-command", "PING", w.renamed});
    EXPECT_EQ(r.str, "OK") << Show(r);
  }
  c.Close();
  stn.Signal(SIGKILL);
  stn.Wait();
  stn.pid = -1;
  {
    std::lock_guard<std::mutex> g(master.mu);
    master.commands.clear();
  }
  ASSERT_TRUE(StartSentinel(stn, port, "")) << stn.Stdout() << "\n" << FileText();
  ASSERT_TRUE(c.Connect("127.0.0.1", port));
  Reply masters = c.Cmd({"SENTINEL", "MASTERS"});
  ASSERT_EQ(masters.elems.size(), std::size(cases) + 1) << Show(masters);
  for (const Written& w : cases) {
    SCOPED_TRACE(w.name);
    Reply m = c.Cmd({"SENTINEL", "MASTER", w.name});
    ASSERT_GE(m.elems.size(), 2u) << Show(m);
    EXPECT_EQ(m.elems[1].str, w.name);
    EXPECT_TRUE(Eventually([&] {
      auto auths = master.Seen("AUTH");
      return std::any_of(auths.begin(), auths.end(),
                         [&](const auto& a) { return a.size() == 2 && a[1] == w.pass; });
    })) << "no AUTH with the password";
    EXPECT_TRUE(Eventually([&] { return !master.Seen(w.renamed).empty(); })) << "no renamed PING";
  }
}

}  // namespace
}  // namespace velk::test
