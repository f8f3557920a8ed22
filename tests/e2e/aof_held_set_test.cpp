// An append-only file set belongs to the server that holds it: a server
// whose snapshot names a file of the set, or lives in the set's directory,
// neither starts nor moves a file of it, and moving or removing the lock
// file does not free the set.
#include <stdio.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/aof_dir_fixture.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

const std::string kHeldAlways = "  AppendFSync: \"always\"\n";

// The set's files by name with their contents, the lock file left out.
std::map<std::string, std::string> setFiles(const std::string& adir) {
  std::map<std::string, std::string> out;
  FILE* ls = popen(("ls '" + adir + "'").c_str(), "r");
  char line[4096];
  while (ls && fgets(line, sizeof(line), ls)) {
    std::string name(line);
    name.pop_back();
    if (!name.ends_with(".lock")) out[name] = ReadFile(adir + name);
  }
  if (ls) pclose(ls);
  return out;
}

struct Intruder {
  std::string name;
  std::function<void(const std::string& adir)> before;  // done to the set first
  std::string yaml;
  Env env;
  std::string want;  // in the refused start's log
  std::vector<std::string> args = {};
  int writes = 20;  // A's writes after the refusal
};

struct HeldSet : AofDirTest {
  ServerProcess a;
  RespClient ca;
  int written = 0;

  void SetUp() override {
    ASSERT_TRUE(a.Start(AofYaml(kHeldAlways), env())) << a.Stdout();
    ASSERT_TRUE(ca.Connect("127.0.0.1", a.port));
    writeA(10);
  }
  void writeA(int n) {
    for (int i = 0; i < n; i++, written++)
      ASSERT_EQ(Show(ca.Cmd({"SET", "a:" + std::to_string(written), "v"})), "OK");
  }
  // A rewrites, then a restart holds every key A acknowledged.
  void expectAKeepsAll() {
    EXPECT_EQ(Show(ca.Cmd({"BGREWRITEAOF"})), "Background append only file rewriting started");
    ASSERT_TRUE(a.WaitForOutput("Background AOF rewrite finished successfully")) << a.Stdout();
    writeA(5);
    ca.Send({"SHUTDOWN"});
    ASSERT_TRUE(a.Wait(kWaitMs)) << a.Stdout();
    ServerProcess again;
    ASSERT_TRUE(again.Start(AofYaml(kHeldAlways), env())) << again.Stdout();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", again.port));
    EXPECT_EQ(Show(c.Cmd({"DBSIZE"})), std::to_string(written));
  }
  Env snapshotIn(const std::string& dir, const std::string& file) {
    return {{"RDB_DIR", dir}, {"RDB_DB_FILE_NAME", file}};
  }
};

TEST_F(HeldSet, NoOtherServerStartsOnItOrMovesItsFiles) {
  auto moveLock = [](const std::string& d) { ASSERT_EQ(rename((d + "apendonly.lock").c_str(), (d + "moved").c_str()), 0); };
  auto removeLock = [](const std::string& d) { ASSERT_EQ(unlink((d + "apendonly.lock").c_str()), 0); };
  auto none = [](const std::string&) {};
  const std::string inUse = "in use by another server";
  std::vector<Intruder> cases = {
      {"snapshot named as the manifest", none, "", snapshotIn(adir, "apendonly.manifest"), "apendonly.manifest"},
      {"snapshot named as the lock file", none, "", snapshotIn(adir, "apendonly.lock"), "apendonly.lock"},
      {"snapshot named as the base", none, "", snapshotIn(adir, "apendonly.1.base.rdb"), "apendonly.1.base.rdb"},
      {"snapshot named as the incremental file", none, "", snapshotIn(adir, "apendonly.1.incr.aof"),
       "apendonly.1.incr.aof"},
      {"snapshot named as the temporary manifest", none, "", snapshotIn(adir, "temp-apendonly.manifest"),
       "temp-apendonly.manifest"},
      {"snapshot in the set's directory", none, "", snapshotIn(adir, "dump.rdb"), inUse},
      {"the same set", none, AofYaml(), env(), inUse},
      {"the same set, its lock file moved away", moveLock, AofYaml(kHeldAlways), env(), inUse},
      {"the same set, its lock file removed", removeLock, AofYaml(kHeldAlways), env(), inUse},
  };
  // The log and the configuration file as well (each file setting at each
  // file of a set is in the configuration's own tests).
  const std::string named = "the append-only file set apendonly in " + adir;
  auto confInSet = [](const std::string& d) { WriteFile(d + "b.yaml", ""); };
  cases.push_back({"log file at the manifest", none, "", {{"GENERAL_LOG_FILE", adir + "apendonly.manifest"}}, named,
                   {}, 2});
  cases.push_back({"log file at the incremental file", none, "",
                   {{"GENERAL_LOG_FILE", adir + "apendonly.1.incr.aof"}}, named, {}, 2});
  cases.push_back({"configuration file in the set's directory", confInSet, "", {}, named, {"-conf", adir + "b.yaml"},
                   2});
  for (const Intruder& k : cases) {
    SCOPED_TRACE(k.name);
    k.before(adir);
    const auto files = setFiles(adir);
    ServerProcess b;
    if (b.Start(k.yaml, k.env, k.args)) {
      ADD_FAILURE() << "the start is not refused";
      continue;
    }
    EXPECT_NE(b.result.status, 0);
    const std::string log = b.result.out + b.result.err;
    EXPECT_TRUE(Has(log, k.want)) << log;
    EXPECT_EQ(setFiles(adir), files);
    writeA(k.writes);
  }
  expectAKeepsAll();
}

// A running server can be told neither a snapshot name of a set's file nor
// a held set's directory.
TEST_F(HeldSet, ConfigSetCannotPointASnapshotAtIt) {
  ServerProcess b;
  ASSERT_TRUE(b.Start("", snapshotIn(MakeTempDir(), "dump.rdb"))) << b.Stdout();
  RespClient cb;
  ASSERT_TRUE(cb.Connect("127.0.0.1", b.port));
  const std::vector<std::pair<std::string, std::string>> sets = {
      {"dir", adir},
      {"dbfilename", "apendonly.manifest"},
      {"dbfilename", "other.manifest"},
      {"dbfilename", "apendonly.lock"},
      {"dbfilename", "apendonly.7.base.rdb"},
      {"dbfilename", "apendonly.7.base.aof"},
      {"dbfilename", "apendonly.12.incr.aof"},
      {"dbfilename", "temp-apendonly.incr"},
      {"dbfilename", "temp-rewriteaof-bg-12-34.aof"},
  };
  for (const auto& [setting, value] : sets) {
    SCOPED_TRACE(setting + " " + value);
    Reply r = cb.Cmd({"CONFIG", "SET", setting, value});
    EXPECT_TRUE(r.isError()) << Show(r);
  }
  EXPECT_EQ(Show(cb.Cmd({"CONFIG", "SET", "dbfilename", "base.rdb"})), "OK");
  writeA(5);
  expectAKeepsAll();
}

// A server whose directory a set is taken in afterwards saves no snapshot
// there while the set is held.
TEST_F(HeldSet, ASnapshotIsNotWrittenIntoASetTakenLater) {
  const std::string top = MakeTempDir();
  ServerProcess b;
  ASSERT_EQ(mkdir((top + "/appendonlydir").c_str(), 0755), 0);
  ASSERT_TRUE(b.Start("", snapshotIn(top + "/appendonlydir", "dump.rdb"))) << b.Stdout();
  ServerProcess c;
  ASSERT_TRUE(c.Start(AofYaml(kHeldAlways), {{"RDB_DIR", top}})) << c.Stdout();
  RespClient cb, cc;
  ASSERT_TRUE(cb.Connect("127.0.0.1", b.port));
  ASSERT_TRUE(cc.Connect("127.0.0.1", c.port));
  ASSERT_EQ(Show(cc.Cmd({"SET", "c", "v"})), "OK");
  const auto files = setFiles(top + "/appendonlydir/");
  EXPECT_TRUE(cb.Cmd({"SAVE"}).isError());
  EXPECT_EQ(setFiles(top + "/appendonlydir/"), files);
  (void)!system(("rm -rf '" + top + "'").c_str());
}

// A nodes file in use stays its node's when its lock file is moved or
// removed: a second node on it refuses to start and names the file.
TEST(HeldNodesFile, ASecondNodeIsRefusedWhateverHappensToTheLockFile) {
  const std::string dir = MakeTempDir();
  const std::string yaml = "Cluster:\n  ClusterEnabled: \"yes\"\n  ClusterConfigFile: \"" + dir + "/nodes.conf\"\n";
  auto node = [&](ServerProcess& s) {
    const int port = FreePortPair(10000);
    return s.Start(yaml, {{"NETWORK_PORT", std::to_string(port)}});
  };
  ServerProcess a;
  ASSERT_TRUE(node(a)) << a.Stdout();
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"lock file in place", [] {}},
      {"lock file moved", [&] { ASSERT_EQ(rename((dir + "/nodes.conf.lock").c_str(), (dir + "/moved").c_str()), 0); }},
      {"lock file removed", [&] { ASSERT_EQ(unlink((dir + "/nodes.conf.lock").c_str()), 0); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    change();
    ServerProcess b;
    EXPECT_FALSE(node(b));
    EXPECT_TRUE(Has(b.result.out, "is already used by a different Cluster node")) << b.result.out;
  }
  (void)!system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace velk::test
