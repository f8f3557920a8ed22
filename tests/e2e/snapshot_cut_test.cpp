// The snapshot cut against commands that change a value they reach through a
// lookup that reads: popping most of a set with SPOP and a count, reading a
// stream through a consumer group, and PFCOUNT's cached count. Each runs
// right after BGSAVE, before the save's walk reached its key; the file must
// hold every such key as it was at the cut.
#include <signal.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
using Cmds = std::vector<std::vector<std::string>>;

// Keys of other values around the ones under test, so that the walk meets
// most of them well after the commands that follow BGSAVE ran.
constexpr int kFiller = 40000;

struct SnapshotCut : ::testing::Test {
  std::string data = MakeTempDir();
  void TearDown() override { (void)!system(("rm -rf '" + data + "'").c_str()); }

  Env env(Env extra = {}) {
    Env e{{"RDB_DIR", data}};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // Sends `cmds` in one write and reads their replies.
  static std::vector<Reply> pipeline(RespClient& c, const Cmds& cmds) { return c.Pipeline(cmds); }

  static void fill(RespClient& c) {
    Cmds cmds;
    for (int i = 0; i < kFiller; i += 500) {
      std::vector<std::string> mset{"MSET"};
      for (int j = i; j < i + 500 && j < kFiller; j++) {
        mset.push_back("filler:" + std::to_string(j));
        mset.push_back(std::to_string(j));
      }
      cmds.push_back(std::move(mset));
    }
    for (const Reply& r : pipeline(c, cmds)) ASSERT_EQ(Show(r), "OK");
  }

  // BGSAVE followed at once, in the same write, by `during`; waits for the
  // save, then starts a server on the file (returned in `b`).
  void saveAround(ServerProcess& a, RespClient& c, const Cmds& during, std::vector<Reply>* replies) {
    Cmds cmds{{"BGSAVE"}};
    cmds.insert(cmds.end(), during.begin(), during.end());
    *replies = pipeline(c, cmds);
    ASSERT_EQ(replies->size(), cmds.size());
    ASSERT_EQ(Show(replies->front()), "Background saving started");
    replies->erase(replies->begin());
    ASSERT_TRUE(Eventually([&] { return Has(a.Stdout(), "Background saving terminated with success."); }))
        << a.Stdout();
    a.Signal(SIGKILL);
    a.Wait();
  }
};

std::vector<std::string> sortedMembers(const Reply& r) {
  std::vector<std::string> out;
  for (const Reply& e : r.elems) out.push_back(e.str);
  std::sort(out.begin(), out.end());
  return out;
}

// SPOP with a count that leaves one member keeps the survivor in a new set
// and puts that set under the key: the file must hold all 12 members.
TEST_F(SnapshotCut, SpopWithCountKeepsTheSetAsAtTheCut) {
  constexpr int kSets = 40;
  std::vector<std::vector<std::string>> before(kSets);
  {
    ServerProcess a;
    ASSERT_TRUE(a.Start("", env({{"VELK_TEST_SAVER_DELAY_US", "20"}}))) << a.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
    fill(c);
    Cmds adds;
    for (int i = 0; i < kSets; i++) {
      // Even sets hold words (a table), odd ones integers (an intset).
      std::vector<std::string> sadd{"SADD", "set:" + std::to_string(i)};
      for (int m = 0; m < 12; m++) sadd.push_back(i % 2 ? std::to_string(100 + m) : "m" + std::to_string(m));
      adds.push_back(std::move(sadd));
    }
    for (const Reply& r : pipeline(c, adds)) ASSERT_EQ(Show(r), "12");
    for (int i = 0; i < kSets; i++) {
      before[i] = sortedMembers(c.Cmd({"SMEMBERS", "set:" + std::to_string(i)}));
      ASSERT_EQ(before[i].size(), 12u);
    }
    Cmds pops;
    for (int i = 0; i < kSets; i++) pops.push_back({"SPOP", "set:" + std::to_string(i), "11"});
    std::vector<Reply> replies;
    saveAround(a, c, pops, &replies);
    if (HasFatalFailure()) return;
    for (const Reply& r : replies) ASSERT_EQ(r.elems.size(), 11u) << Show(r);
  }
  ServerProcess b;
  ASSERT_TRUE(b.Start("", env())) << b.Stderr();
  RespClient d;
  ASSERT_TRUE(d.Connect("127.0.0.1", b.port));
  EXPECT_EQ(Show(d.Cmd({"DBSIZE"})), std::to_string(kFiller + kSets));
  for (int i = 0; i < kSets; i++) {
    std::string key = "set:" + std::to_string(i);
    EXPECT_EQ(sortedMembers(d.Cmd({"SMEMBERS", key})), before[i]) << key;
  }
}

// XREADGROUP moves the group's last delivered ID and adds pending entries,
// XACK removes pending entries, XCLAIM moves them to another consumer: the
// file holds every group as it was at the cut.
TEST_F(SnapshotCut, StreamGroupCommandsKeepTheGroupAsAtTheCut) {
  constexpr int kStreams = 20;
  std::vector<std::string> groups(kStreams), pending(kStreams), consumers(kStreams);
  auto key = [](int i) { return "stream:" + std::to_string(i); };
  auto state = [&](RespClient& c, int i, std::string* g, std::string* p, std::string* cs) {
    *g = Show(c.Cmd({"XINFO", "GROUPS", key(i)}));
    // The summary form: counts, ID range and owners, no idle times.
    *p = Show(c.Cmd({"XPENDING", key(i), "g"}));
    *cs = Show(c.Cmd({"XINFO", "CONSUMERS", key(i), "g"}));
  };
  {
    ServerProcess a;
    ASSERT_TRUE(a.Start("", env({{"VELK_TEST_SAVER_DELAY_US", "20"}}))) << a.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
    fill(c);
    Cmds setup;
    for (int i = 0; i < kStreams; i++) {
      for (int e = 1; e <= 6; e++) setup.push_back({"XADD", key(i), "1-" + std::to_string(e), "f", std::to_string(e)});
      setup.push_back({"XGROUP", "CREATE", key(i), "g", "0"});
      // Two entries delivered to c0 before the cut: pending there.
      setup.push_back({"XREADGROUP", "GROUP", "g", "c0", "COUNT", "2", "STREAMS", key(i), ">"});
    }
    for (const Reply& r : pipeline(c, setup)) ASSERT_FALSE(r.isError()) << Show(r);
    for (int i = 0; i < kStreams; i++) {
      state(c, i, &groups[i], &pending[i], &consumers[i]);
      ASSERT_TRUE(Has(pending[i], "1-2")) << pending[i];
    }
    Cmds during;
    for (int i = 0; i < kStreams; i++) {
      switch (i % 3) {
        case 0:
          during.push_back({"XREADGROUP", "GROUP", "g", "c1", "COUNT", "3", "STREAMS", key(i), ">"});
          break;
        case 1:
          during.push_back({"XACK", key(i), "g", "1-1", "1-2"});
          break;
        default:
          during.push_back({"XCLAIM", key(i), "g", "c2", "0", "1-1"});
          break;
      }
    }
    std::vector<Reply> replies;
    saveAround(a, c, during, &replies);
    if (HasFatalFailure()) return;
    for (const Reply& r : replies) ASSERT_FALSE(r.isError()) << Show(r);
  }
  ServerProcess b;
  ASSERT_TRUE(b.Start("", env())) << b.Stderr();
  RespClient d;
  ASSERT_TRUE(d.Connect("127.0.0.1", b.port));
  for (int i = 0; i < kStreams; i++) {
    std::string g, p, cs;
    state(d, i, &g, &p, &cs);
    EXPECT_EQ(g, groups[i]) << key(i);
    EXPECT_EQ(p, pending[i]) << key(i);
    // Seen times are not part of the comparison: only the names and counts.
    EXPECT_EQ(cs.size() > 0, consumers[i].size() > 0);
    EXPECT_EQ(CountOf(cs, "\"c1\""), CountOf(consumers[i], "\"c1\"")) << cs;
    EXPECT_EQ(CountOf(cs, "\"c2\""), CountOf(consumers[i], "\"c2\"")) << cs;
  }
}

// PFCOUNT writes the counter's cached estimate: the file holds the counter's
// bytes as they were at the cut (cache marked stale after PFADD).
TEST_F(SnapshotCut, PfcountCacheKeepsTheCounterAsAtTheCut) {
  constexpr int kCounters = 20;
  std::vector<std::string> bytes(kCounters);
  auto key = [](int i) { return "hll:" + std::to_string(i); };
  {
    ServerProcess a;
    ASSERT_TRUE(a.Start("", env({{"VELK_TEST_SAVER_DELAY_US", "20"}}))) << a.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
    fill(c);
    for (int i = 0; i < kCounters; i++) {
      ASSERT_EQ(Show(c.Cmd({"PFADD", key(i), "a", "b", "c", std::to_string(i)})), "1");
      bytes[i] = c.Cmd({"GET", key(i)}).str;
      ASSERT_GE(bytes[i].size(), 16u);
      // The estimate is not cached yet (the stale bit of byte 15).
      ASSERT_NE(static_cast<uint8_t>(bytes[i][15]) & 0x80, 0) << i;
    }
    Cmds counts;
    for (int i = 0; i < kCounters; i++) counts.push_back({"PFCOUNT", key(i)});
    std::vector<Reply> replies;
    saveAround(a, c, counts, &replies);
    if (HasFatalFailure()) return;
    for (const Reply& r : replies) ASSERT_EQ(Show(r), "4");
  }
  ServerProcess b;
  ASSERT_TRUE(b.Start("", env())) << b.Stderr();
  RespClient d;
  ASSERT_TRUE(d.Connect("127.0.0.1", b.port));
  for (int i = 0; i < kCounters; i++) EXPECT_EQ(d.Cmd({"GET", key(i)}).str, bytes[i]) << key(i);
}

}  // namespace
}  // namespace velk::test
