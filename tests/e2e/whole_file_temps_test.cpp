// Temporary files of the whole-file writers (configuration, ACL and nodes
// files): a server killed between the write and the rename leaves one, the
// next start removes it, and no server removes one that a live writer holds.
#include <dirent.h>
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

// The names of the writers' temporary files in `dir`.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.starts_with("temp-") && n.ends_with(".tmp")) out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

struct TempCase {
  const char* name;
  std::string yaml;
  std::string file;                  // the file written
  std::vector<std::string> command;  // what writes it; none: the start does
};

// Runs a server in `dir`, which outlives it, on its conf.yaml there.
struct DirRun {
  ServerProcess p;
  explicit DirRun(const std::string& dir) { p.dir = dir; }
  ~DirRun() {
    if (p.pid > 0) p.Signal(SIGKILL), p.Wait();
    p.dir.clear();
  }
  // Starts the server; with `listens` waits until it accepts connections.
  bool start(const std::string& yaml, std::vector<std::pair<std::string, std::string>> env, bool listens) {
    WriteFile(p.dir + "/conf.yaml", yaml);
    p.port = FreePort();
    env.emplace_back("NETWORK_PORT", std::to_string(p.port));
    env.emplace_back("NETWORK_BIND", "127.0.0.1");
    if (!p.Spawn({"-conf", "conf.yaml"}, env)) return false;
    return !listens || Eventually([&] { return ListensOn(p.pid, p.port); });
  }
};

TEST(WholeFileTemps, AKillAtTheRenameLeavesNothingAfterTheNextStart) {
  const TempCase cases[] = {
      {"configuration file", "AppendOnlyMode:\n  AppendOnly: \"no\"\n", "conf.yaml", {"CONFIG", "REWRITE"}},
      {"ACL file", "Security:\n  ACLFile: \"users.acl\"\n", "users.acl", {"ACL", "SAVE"}},
      {"nodes file", "Cluster:\n  ClusterEnabled: \"yes\"\n  ClusterConfigFile: \"nodes.conf\"\n", "nodes.conf", {}},
  };
  for (const TempCase& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string dir = MakeTempDir();
    for (int kill = 0; kill < 3; kill++) {
      DirRun r(dir);
      ASSERT_TRUE(r.start(k.yaml, {{"VELK_TEST_KILL_AT_RENAME", k.file}}, !k.command.empty())) << r.p.Stdout();
      if (!k.command.empty()) {
        RespClient c;
        ASSERT_TRUE(c.Connect("127.0.0.1", r.p.port));
        c.Send(k.command);
      }
      ASSERT_TRUE(r.p.Wait(kWaitMs));
      EXPECT_EQ(r.p.result.status, 128 + SIGKILL);
    }
    EXPECT_FALSE(temporaries(dir).empty());
    DirRun r(dir);
    ASSERT_TRUE(r.start(k.yaml, {}, true)) << r.p.Stdout();
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
    (void)!system(("rm -rf '" + dir + "'").c_str());
  }
}

// A writer stopped at the rename keeps its temporary file through another
// server's start and saves of the same file, and finishes its own.
TEST(WholeFileTemps, ALiveWritersTemporaryIsKept) {
  const std::string dir = MakeTempDir();
  const std::string yaml = "AppendOnlyMode:\n  AppendOnly: \"no\"\n";
  DirRun a(dir);
  ASSERT_TRUE(a.start(yaml, {{"VELK_TEST_STOP_AT_RENAME", "conf.yaml"}}, true)) << a.p.Stdout();
  RespClient ca;
  ASSERT_TRUE(ca.Connect("127.0.0.1", a.p.port));
  ca.Send({"CONFIG", "REWRITE"});
  ASSERT_TRUE(Eventually([&] { return temporaries(dir).size() == 1; }));
  const std::vector<std::string> held = temporaries(dir);
  {
    DirRun b(dir);
    ASSERT_TRUE(b.start(yaml, {}, true)) << b.p.Stdout();
    RespClient cb;
    ASSERT_TRUE(cb.Connect("127.0.0.1", b.p.port));
    EXPECT_EQ(Show(cb.Cmd({"CONFIG", "REWRITE"})), "OK");
    EXPECT_EQ(temporaries(dir), held);
  }
  ASSERT_TRUE(a.p.Signal(SIGCONT));
  EXPECT_EQ(Show(ca.Read()), "OK");
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  (void)!system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace velk::test
