// The append-only set after a bad day: leftovers of a killed rewrite, a
// damaged manifest, a command-form rewrite replayed after a restart, and
// the log of a rewrite that failed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"
#include "e2e/aof_dir_fixture.h"

namespace velk::test {
namespace {

using Args = std::vector<std::string>;

struct DurableAof : AofDirTest {
  // A command-form base holding a=1 and an incr file holding b=2, listed by
  // `manifest`.
  void writeSet(const std::string& manifest) {
    (void)!system(("mkdir -p '" + adir + "'").c_str());
    WriteFile(adir + "apendonly.manifest", manifest);
    WriteFile(adir + "apendonly.1.base.aof", "*3\r\n$3\r\nSET\r\n$1\r\na\r\n$1\r\n1\r\n");
    WriteFile(adir + "apendonly.1.incr.aof", "*3\r\n$3\r\nSET\r\n$1\r\nb\r\n$1\r\n2\r\n");
  }
};

const char* kManifest = "file apendonly.1.base.aof seq 1 type b\nfile apendonly.1.incr.aof seq 1 type i\n";

TEST_F(DurableAof, StaleRewriteTempFilesAreRemovedAtStart) {
  writeSet(kManifest);
  // Writers past the largest process id: gone.
  const std::vector<std::string> stale = {"temp-rewriteaof-bg-4194305-1765000000000000.aof",
                                          "temp-rewriteaof-4194306.aof"};
  for (const std::string& name : stale) WriteFile(adir + name, std::string(4096, 'z'));
  ServerProcess a;
  ASSERT_TRUE(a.Start(AofYaml(), env())) << a.Stderr();
  for (const std::string& name : stale) EXPECT_FALSE(FileExists(adir + name)) << name;
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  EXPECT_EQ(Show(c.Cmd({"MGET", "a", "b"})), "[\"1\", \"2\"]");
}

TEST_F(DurableAof, AManifestWithoutItsLastLineFeedIsRefused) {
  writeSet(std::string(kManifest, std::string(kManifest).size() - 1));
  ExitResult r = RunServer({}, AofYaml(), env({{"NETWORK_PORT", std::to_string(FreePort())}, {"NETWORK_BIND", "127.0.0.1"}}));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("*** FATAL AOF MANIFEST FILE ERROR ***"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Invalid AOF manifest file format"), std::string::npos) << r.out;
}

// A manifest naming a file twice, a key twice on a line, or a live file
// also as history is refused at start, and no file of the set is deleted.
TEST_F(DurableAof, AManifestNamingAFileTwiceIsRefused) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"incr twice", "file apendonly.1.base.aof seq 1 type b\nfile apendonly.1.incr.aof seq 1 type i\n"
                     "file apendonly.1.incr.aof seq 2 type i\n"},
      {"two file keys", "file apendonly.1.base.aof seq 1 type b\n"
                        "file apendonly.1.base.aof file apendonly.1.incr.aof seq 1 type i\n"},
      {"base also history", std::string(kManifest) + "file apendonly.1.base.aof seq 1 type h\n"},
      {"incr also history", std::string(kManifest) + "file apendonly.1.incr.aof seq 1 type h\n"},
  };
  for (const auto& [name, manifest] : cases) {
    SCOPED_TRACE(name);
    writeSet(manifest);
    ExitResult r =
        RunServer({}, AofYaml(), env({{"NETWORK_PORT", std::to_string(FreePort())}, {"NETWORK_BIND", "127.0.0.1"}}));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("*** FATAL AOF MANIFEST FILE ERROR ***"), std::string::npos) << r.out;
    EXPECT_TRUE(FileExists(adir + "apendonly.1.base.aof"));
    EXPECT_TRUE(FileExists(adir + "apendonly.1.incr.aof"));
  }
}

// Snapshot temporary files a killed save or transfer left behind are
// removed at start, each logged; other files stay.
TEST_F(DurableAof, StaleSnapshotTempFilesAreRemovedAtStart) {
  // Writers past the largest process id: gone.
  const std::vector<std::string> stale = {"temp-1765000000.4194305.rdb", "temp-4194306.rdb", "temp-4194307.rdb"};
  const std::vector<std::string> kept = {"temp-x.rdb", "temp-12.rdb.bak", "other-12.rdb"};
  for (const std::string& n : stale) WriteFile(data + "/" + n, std::string(4096, 'z'));
  for (const std::string& n : kept) WriteFile(data + "/" + n, "keep");
  ServerProcess a;
  ASSERT_TRUE(a.Start("", env())) << a.Stderr();
  for (const std::string& n : stale) {
    EXPECT_FALSE(FileExists(data + "/" + n)) << n;
    EXPECT_TRUE(a.WaitForOutput(n)) << n;
  }
  for (const std::string& n : kept) EXPECT_TRUE(FileExists(data + "/" + n)) << n;
}

// Consumers of group g of key `key` as "name:pending" in name order.
std::string consumers(RespClient& c, const std::string& key) {
  Reply r = c.Cmd({"XINFO", "CONSUMERS", key, "g"});
  std::vector<std::string> out;
  for (const Reply& m : r.elems) {
    std::string name, pending;
    for (size_t i = 0; i + 1 < m.elems.size(); i += 2) {
      if (m.elems[i].str == "name") name = m.elems[i + 1].str;
      if (m.elems[i].str == "pending") pending = std::to_string(m.elems[i + 1].integer);
    }
    out.push_back(name + ":" + pending);
  }
  std::sort(out.begin(), out.end());
  std::string joined;
  for (const std::string& s : out) joined += s + " ";
  return joined;
}

std::string sortedMembers(RespClient& c, const std::string& key) { return Show(c.Cmd({"SORT", key, "ALPHA"})); }

struct ReplayCase {
  const char* name;
  std::string key;
  std::vector<Args> writes;
  std::function<std::string(RespClient&, const std::string&)> read;
  std::string want;
};

// With the command form, a rewrite and a restart give back every set
// member as written and every consumer, pending entries or none.
TEST_F(DurableAof, CommandFormRewriteReplaysExactly) {
  const std::vector<ReplayCase> cases = {
      {"signs", "s1", {{"SADD", "s1", "a", "+5", "5", "-0", "0"}}, sortedMembers,
       "[\"+5\", \"-0\", \"0\", \"5\", \"a\"]"},
      {"leading zeros", "s2", {{"SADD", "s2", "x", "007", "7", "0010"}}, sortedMembers,
       "[\"0010\", \"007\", \"7\", \"x\"]"},
      {"only integers", "s3", {{"SADD", "s3", "a", "+5", "5", "007"}, {"SREM", "s3", "a"}}, sortedMembers,
       "[\"+5\", \"007\", \"5\"]"},
      {"canonical integers", "s4", {{"SADD", "s4", "3", "1", "2"}}, sortedMembers, "[\"1\", \"2\", \"3\"]"},
      {"consumers",
       "st",
       {{"XADD", "st", "1-1", "f", "v"},
        {"XGROUP", "CREATE", "st", "g", "0"},
        {"XGROUP", "CREATECONSUMER", "st", "g", "idle"},
        {"XREADGROUP", "GROUP", "g", "busy", "COUNT", "1", "STREAMS", "st", ">"}},
       consumers,
       "busy:1 idle:0 "},
      // Its pending entry points at a deleted entry and cannot be written.
      {"consumer of deleted entries",
       "st2",
       {{"XADD", "st2", "1-1", "f", "v"},
        {"XGROUP", "CREATE", "st2", "g", "0"},
        {"XREADGROUP", "GROUP", "g", "gone", "COUNT", "1", "STREAMS", "st2", ">"},
        {"XDEL", "st2", "1-1"}},
       [](RespClient& c, const std::string& key) {
         return consumers(c, key).substr(0, 5);  // the pending count differs after the replay
       },
       "gone:"},
  };
  const std::string y = AofYaml("  AofUseRdbPreamble: \"no\"\n  AppendFSync: \"always\"\n");
  {
    ServerProcess a;
    ASSERT_TRUE(a.Start(y, env())) << a.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
    for (const auto& tc : cases) {
      for (const Args& w : tc.writes) ASSERT_FALSE(c.Cmd(w).isError()) << tc.name;
      EXPECT_EQ(tc.read(c, tc.key), tc.want) << tc.name;
    }
    EXPECT_EQ(Show(c.Cmd({"BGREWRITEAOF"})), "Background append only file rewriting started");
    ASSERT_TRUE(a.WaitForOutput("Background AOF rewrite finished successfully")) << a.Stdout();
    a.Signal(SIGKILL);
    a.Wait();
  }
  ASSERT_TRUE(FileExists(adir + "apendonly.2.base.aof"));
  ServerProcess b;
  ASSERT_TRUE(b.Start(y, env())) << b.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", b.port));
  for (const auto& tc : cases) EXPECT_EQ(tc.read(c, tc.key), tc.want) << tc.name;
}

// A rewrite whose base cannot be synced logs that it failed, and only that.
TEST_F(DurableAof, AFailedRewriteLogsOneOutcome) {
  std::string flag = data + "/fail-fsync";
  WriteFile(flag, "");
  ServerProcess a;
  ASSERT_TRUE(a.Start("", env({{"VELK_TEST_AOF_FSYNC_FAIL", flag}}))) << a.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  c.Cmd({"SET", "k", "v"});
  EXPECT_EQ(Show(c.Cmd({"BGREWRITEAOF"})), "Background append only file rewriting started");
  ASSERT_TRUE(a.WaitForOutput("Background AOF rewrite failed")) << a.Stdout();
  EXPECT_NE(c.Cmd({"INFO", "persistence"}).str.find("aof_last_bgrewrite_status:err"), std::string::npos);
  std::string out = a.Stdout();
  EXPECT_EQ(CountOf(out, "Background AOF rewrite failed"), 1u) << out;
  EXPECT_EQ(CountOf(out, "Background AOF rewrite terminated with success"), 0u) << out;
}

}  // namespace
}  // namespace velk::test
