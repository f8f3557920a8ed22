// Eviction under a real memory limit, one server per policy family: the
// pool policies keep the recent keys, the volatile ones spare keys without
// a time to live, the random ones evict across the data, and noeviction
// refuses writes (reads and DEL still served) until memory is freed.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

constexpr int kValueBytes = 100 * 1024;

struct EvictionE2E : ::testing::Test {
  ServerProcess srv;
  std::unique_ptr<RespClient> c;

  void StartWith(const std::string& policy) {
    std::string yaml = "MemoryManagement:\n  MaxMemory: \"8mb\"\n  MaxMemoryPolicy: \"" + policy + "\"\n";
    ASSERT_TRUE(srv.Start(yaml, {{"EVENT_NOTIFY_KEY_SPACE", "KEA"}})) << srv.Stderr() << srv.Stdout();
    c = std::make_unique<RespClient>();
    ASSERT_TRUE(c->Connect("127.0.0.1", srv.port));
  }
  static std::string Key(const std::string& prefix, int i) { return prefix + std::to_string(i); }
  // Writes n values of kValueBytes; returns how many were refused.
  int Fill(const std::string& prefix, int n, bool withTtl) {
    int refused = 0;
    std::string value(kValueBytes, 'v');
    for (int i = 0; i < n; i++) {
      std::vector<std::string> args = {"SET", Key(prefix, i), value};
      if (withTtl) args.insert(args.end(), {"EX", "1000"});
      if (c->Cmd(args).isError()) refused++;
    }
    return refused;
  }
  int Present(const std::string& prefix, int n) {
    int have = 0;
    for (int i = 0; i < n; i++) have += static_cast<int>(c->Cmd({"EXISTS", Key(prefix, i)}).integer);
    return have;
  }
  // Waits until the server reports evicted keys.
  bool Evicted() {
    return Eventually([&] {
      std::string n = InfoField(*c, "evicted_keys");
      return !n.empty() && n != "0";
    });
  }
};

TEST_F(EvictionE2E, LruPoolKeepsRecentKeysAndPublishes) {
  StartWith("allkeys-lru");
  RespClient sub;
  ASSERT_TRUE(sub.Connect("127.0.0.1", srv.port));
  ASSERT_FALSE(sub.Cmd({"SUBSCRIBE", "__keyevent@0__:evicted"}).isError());
  EXPECT_EQ(Fill("k", 200, false), 0);  // 20 MB through an 8 MB limit
  EXPECT_TRUE(Evicted());
  int have = Present("k", 200);
  EXPECT_LT(have, 200);
  EXPECT_GT(have, 0);
  EXPECT_EQ(c->Cmd({"EXISTS", "k199"}).integer, 1);
  sub.timeoutMs = 2000;
  Reply m = sub.Read();
  ASSERT_EQ(m.elems.size(), 3u) << Show(m);
  EXPECT_EQ(m.elems[1].str, "__keyevent@0__:evicted");
  EXPECT_EQ(m.elems[2].str.substr(0, 1), "k");
}

TEST_F(EvictionE2E, VolatileSparesKeysWithoutTtl) {
  StartWith("volatile-lru");
  EXPECT_EQ(Fill("keep", 30, false), 0);  // 3 MB that must stay
  EXPECT_EQ(Fill("tmp", 150, true), 0);   // 15 MB evictable
  EXPECT_TRUE(Evicted());
  EXPECT_EQ(Present("keep", 30), 30);
  EXPECT_LT(Present("tmp", 150), 150);
}

TEST_F(EvictionE2E, RandomEvictsAcrossTheData) {
  StartWith("allkeys-random");
  EXPECT_EQ(Fill("r", 200, false), 0);
  EXPECT_TRUE(Evicted());
  int have = Present("r", 200);
  EXPECT_LT(have, 200);
  EXPECT_GT(have, 0);
}

TEST_F(EvictionE2E, NoEvictionRefusesWritesUntilMemoryIsFreed) {
  StartWith("noeviction");
  std::string value(kValueBytes, 'v');
  int written = 0;
  bool refused = false;
  for (; written < 300 && !refused; written++) {
    Reply r = c->Cmd({"SET", Key("n", written), value});
    if (r.isError()) {
      EXPECT_EQ(r.str, "OOM command not allowed when used memory > 'maxmemory'.");
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << "no refusal after " << written << " writes";
  // The cron may give back the refused request's buffer, which can bring
  // memory just under the limit; a limit 1 MB below the data keeps it over.
  ASSERT_EQ(Show(c->Cmd({"CONFIG", "SET", "maxmemory", "7mb"})), "OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // cron passes that must evict nothing
  EXPECT_TRUE(c->Cmd({"SET", "more", value}).isError());
  // Reads and deletions go on; nothing was evicted.
  EXPECT_EQ(c->Cmd({"GET", "n0"}).str, value);
  EXPECT_EQ(Present("n", written - 1), written - 1);
  for (int i = 0; i < written; i++) c->Cmd({"DEL", Key("n", i)});
  EXPECT_TRUE(Eventually([&] { return Show(c->Cmd({"SET", "after", "x"})) == "OK"; }));
}

// Lowering the limit with CONFIG SET evicts at once, inside the same
// transaction, and a client watching an evicted key sees its EXEC fail.
TEST_F(EvictionE2E, ConfigSetLimitEvictsAtOnceAndFailsWatchers) {
  ASSERT_TRUE(srv.Start("MemoryManagement:\n  MaxMemoryPolicy: \"allkeys-random\"\n")) << srv.Stderr();
  c = std::make_unique<RespClient>();
  ASSERT_TRUE(c->Connect("127.0.0.1", srv.port));
  constexpr int n = 60;  // 6 MB under no limit
  EXPECT_EQ(Fill("w", n, false), 0);
  RespClient all, other;
  ASSERT_TRUE(all.Connect("127.0.0.1", srv.port));
  ASSERT_TRUE(other.Connect("127.0.0.1", srv.port));
  std::vector<std::string> watch = {"WATCH"};
  for (int i = 0; i < n; i++) watch.push_back(Key("w", i));
  ASSERT_EQ(Show(all.Cmd(watch)), "OK");
  ASSERT_EQ(Show(other.Cmd({"WATCH", "unrelated"})), "OK");
  // The cron measures the memory in use.
  EXPECT_TRUE(Eventually([&] { return std::atoll(InfoField(*c, "used_memory").c_str()) > (3LL << 20); }));
  ASSERT_EQ(Show(c->Cmd({"MULTI"})), "OK");
  ASSERT_EQ(Show(c->Cmd({"CONFIG", "SET", "maxmemory", "3mb"})), "QUEUED");
  ASSERT_EQ(Show(c->Cmd({"DBSIZE"})), "QUEUED");
  Reply r = c->Cmd({"EXEC"});
  ASSERT_EQ(r.elems.size(), 2u) << Show(r);
  EXPECT_EQ(r.elems[0].str, "OK");
  EXPECT_LT(r.elems[1].integer, n) << "nothing evicted before the next command";
  EXPECT_GT(r.elems[1].integer, 0);
  EXPECT_NE(srv.Stdout().find("WARNING: the new maxmemory value set via CONFIG SET is smaller than the current "
                              "memory usage."),
            std::string::npos)
      << srv.Stdout();
  Reply info = c->Cmd({"INFO", "stats"});
  EXPECT_EQ(info.str.find("evicted_keys:0\r\n"), std::string::npos) << info.str;
  for (RespClient* w : {&all, &other}) {
    ASSERT_EQ(Show(w->Cmd({"MULTI"})), "OK");
    ASSERT_EQ(Show(w->Cmd({"SET", "marker", "x"})), "QUEUED");
  }
  EXPECT_EQ(Show(all.Cmd({"EXEC"})), "(nil)");
  EXPECT_EQ(Show(other.Cmd({"EXEC"})), "[OK]");
}

}  // namespace
}  // namespace velk::test
