// appendfsync always with the data sync beside the event loop: a reply
// leaves only after the sync that covers the writes made before it, the loop
// serves on while a sync runs, and a failed sync ends the process with no
// reply sent. Syncs are slowed by a test hook so the order shows in time.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/fake_master.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr int kSyncMs = 400;
const std::string kAlwaysConf = "AppendOnlyMode:\n  AppendOnly: \"yes\"\n  AppendFSync: \"always\"\n";

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

struct AofGroupSync : ::testing::Test {
  std::string data = MakeTempDir();
  void TearDown() override { (void)!system(("rm -rf '" + data + "'").c_str()); }
  Env env(Env extra = {}) {
    Env e{{"RDB_DIR", data}, {"VELK_TEST_AOF_FSYNC_DELAY_US", std::to_string(kSyncMs * 1000)}};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  static void connect(RespClient& c, int port) {
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
    c.timeoutMs = 10 * kSyncMs;
  }
};

std::string pipelinedSets(int n, const std::string& key) {
  std::string out;
  for (int i = 0; i < n; i++)
    out += "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n$1\r\n1\r\n";
  return out;
}

// A SET sent while the sync of earlier SETs runs is answered only after its
// own sync; a read of the first value waits for the first sync, which
// covers it. The first writes come as a long pipeline (synced beside the
// loop) and as a single request (synced on the loop).
TEST_F(AofGroupSync, RepliesWaitForTheSyncThatCoversThem) {
  for (int first : {100, 1}) {
    SCOPED_TRACE(first);
    ServerProcess a;
    ASSERT_TRUE(a.Start(kAlwaysConf, env())) << a.Stderr();
    RespClient w1, w2, r;
    connect(w1, a.port);
    connect(w2, a.port);
    connect(r, a.port);
    // Let the syncs of start-up pass.
    ASSERT_EQ(Show(w1.Cmd({"PING"})), "PONG");

    auto t0 = Clock::now();
    ASSERT_TRUE(w1.SendRaw(pipelinedSets(first, "a")));
    // The next requests arrive while the first sync runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(kSyncMs / 4));
    ASSERT_TRUE(r.Send({"GET", "a"}));
    ASSERT_TRUE(w2.Send({"SET", "b", "2"}));

    Reply firstReply = w1.Read();
    int64_t firstMs = msSince(t0);
    for (int i = 1; i < first; i++) ASSERT_EQ(Show(w1.Read()), "OK");
    Reply read = r.Read();
    int64_t readMs = msSince(t0);
    Reply second = w2.Read();
    int64_t secondMs = msSince(t0);

    EXPECT_EQ(Show(firstReply), "OK");
    EXPECT_EQ(Show(read), "\"1\"");
    EXPECT_EQ(Show(second), "OK");
    EXPECT_GE(firstMs, kSyncMs - 20);
    EXPECT_GE(readMs, kSyncMs - 20);
    // The second write was written while the first sync ran: one more sync.
    EXPECT_GE(secondMs, 2 * kSyncMs - 20);
    EXPECT_LT(firstMs, secondMs);
  }
}

// Pipelined writes on one connection: every reply of the pipeline comes,
// in order, and none before the first sync.
TEST_F(AofGroupSync, APipelineIsAnsweredInOrder) {
  ServerProcess a;
  ASSERT_TRUE(a.Start(kAlwaysConf, env())) << a.Stderr();
  RespClient c;
  connect(c, a.port);
  ASSERT_EQ(Show(c.Cmd({"PING"})), "PONG");
  auto t0 = Clock::now();
  std::string batch;
  for (int i = 0; i < 200; i++) {
    std::string v = std::to_string(i);
    batch += "*3\r\n$5\r\nRPUSH\r\n$1\r\nl\r\n$" + std::to_string(v.size()) + "\r\n" + v + "\r\n";
  }
  ASSERT_TRUE(c.SendRaw(batch));
  for (int i = 0; i < 200; i++) {
    Reply r = c.Read();
    ASSERT_EQ(r.type, ':') << Show(r);
    EXPECT_EQ(r.integer, i + 1);
  }
  EXPECT_GE(msSince(t0), kSyncMs - 20);
  EXPECT_EQ(Show(c.Cmd({"LINDEX", "l", "199"})), "\"199\"");
}

// With the policy changed away from always the held replies go and later
// replies no longer wait for a sync.
TEST_F(AofGroupSync, LeavingAlwaysReleasesTheGate) {
  ServerProcess a;
  ASSERT_TRUE(a.Start(kAlwaysConf, env())) << a.Stderr();
  RespClient c;
  connect(c, a.port);
  EXPECT_EQ(Show(c.Cmd({"SET", "k", "v"})), "OK");
  EXPECT_EQ(Show(c.Cmd({"CONFIG", "SET", "appendfsync", "no"})), "OK");
  EXPECT_EQ(Show(c.Cmd({"SET", "k", "w"})), "OK");
  auto t0 = Clock::now();
  for (int i = 0; i < 5; i++) EXPECT_EQ(Show(c.Cmd({"SET", "k", std::to_string(i)})), "OK");
  EXPECT_LT(msSince(t0), kSyncMs);
  EXPECT_EQ(Show(c.Cmd({"GET", "k"})), "\"4\"");
}

// Under always, written data leaves the server another way only once the
// sync that covers it is done: the snapshot of a replica's full resync and
// the keys of MIGRATE ... COPY, both asked for while a pipeline's sync runs.
TEST_F(AofGroupSync, ShippedDataWaitsForItsSync) {
  std::string tdir = data + "/target";
  ASSERT_EQ(system(("mkdir -p '" + tdir + "'").c_str()), 0);
  ServerProcess target;
  ASSERT_TRUE(target.Start("", {{"RDB_DIR", tdir}})) << target.Stderr();
  RespClient t;
  connect(t, target.port);
  struct Case {
    const char* name;
    std::vector<std::string> ask;
    // Waits until the data has left; whether it held the write.
    std::function<bool(RespClient&)> shipped;
  } cases[] = {
      {"full resync",
       {"PSYNC", "?", "-1"},
       [](RespClient& c) {
         if (c.ReadLine().rfind("+FULLRESYNC ", 0) != 0) return false;
         std::string head = c.ReadLine();
         if (head.empty() || head[0] != '$') return false;
         std::string rdb = c.ReadRaw(std::stoul(head.substr(1)));
         return rdb.find("shipped") != std::string::npos;
       }},
      {"migrate copy",
       {"MIGRATE", "127.0.0.1", std::to_string(target.port), "shipped", "0", "5000", "COPY"},
       [&t](RespClient&) { return Eventually([&] { return Show(t.Cmd({"EXISTS", "shipped"})) == "1"; }); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerProcess a;
    ASSERT_TRUE(a.Start(kAlwaysConf, env())) << a.Stderr();
    RespClient w, other;
    connect(w, a.port);
    connect(other, a.port);
    ASSERT_EQ(Show(w.Cmd({"PING"})), "PONG");
    auto t0 = Clock::now();
    ASSERT_TRUE(w.SendRaw(pipelinedSets(100, "shipped")));
    // The request for the data arrives while the sync runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(kSyncMs / 4));
    ASSERT_TRUE(other.Send(k.ask));
    EXPECT_TRUE(k.shipped(other));
    EXPECT_GE(msSince(t0), kSyncMs - 20);
    for (int i = 0; i < 100; i++) ASSERT_EQ(Show(w.Read()), "OK");
  }
}

// A sync that fails on the worker ends the process; the write it covered is
// never acknowledged.
TEST_F(AofGroupSync, AFailedSyncEndsTheProcessWithoutAReply) {
  std::string flag = data + "/fail-fsync";
  ServerProcess a;
  ASSERT_TRUE(a.Start(kAlwaysConf, env({{"VELK_TEST_AOF_FSYNC_FAIL", flag}}))) << a.Stderr();
  RespClient c;
  connect(c, a.port);
  ASSERT_EQ(Show(c.Cmd({"PING"})), "PONG");
  WriteFile(flag, "");
  ASSERT_TRUE(c.Send({"SET", "k", "v"}));
  Reply r = c.Read();
  EXPECT_FALSE(r.ok()) << Show(r);
  ASSERT_TRUE(a.Wait());
  EXPECT_EQ(a.result.status, 1);
  EXPECT_NE(a.Stdout().find("Can't persist AOF for fsync error when the AOF fsync policy is 'always'"),
            std::string::npos)
      << a.Stdout();
}

}  // namespace
}  // namespace velk::test
