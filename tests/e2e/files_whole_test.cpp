// Files the server rewrites stay whole when the new content cannot be
// written: the old file remains, the change is not acknowledged, and the
// next start loads what is on disk.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
using Cmd = std::vector<std::string>;

// From now on a write of process `pid` past `bytes` into any file fails.
bool CapFileSize(pid_t pid, rlim_t bytes) {
  rlimit lim{bytes, bytes};
  return ::prlimit(pid, RLIMIT_FSIZE, &lim, nullptr) == 0;
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) out.insert(e->d_name);
    ::closedir(d);
  }
  return out;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Single slots 2, 4, ... : the nodes file grows by one word per slot.
Cmd ManySlots() {
  Cmd c = {"CLUSTER", "ADDSLOTS"};
  for (int s = 2; s <= 7800; s += 2) c.push_back(std::to_string(s));
  return c;
}

Cmd ManyPasswords() {
  Cmd c = {"ACL", "SETUSER", "bob", "on"};
  for (int i = 0; i < 200; i++) c.push_back(">password-number-" + std::to_string(i));
  return c;
}

struct RewriteCase {
  const char* name;
  std::string yaml;
  Env env;
  std::string file;          // relative to the server's directory
  std::vector<Cmd> setup;    // leave the file written with a first content
  std::vector<Cmd> grow;     // change the state so the file must grow
  Cmd rewrite;               // the command that rewrites the file
  bool keepsRunning;         // false: the server stops rather than run on a file it could not write
  // Shows the state the file holds: the same after the restart as after setup.
  std::function<std::string(RespClient&)> probe;
};

std::string Ask(RespClient& c, const Cmd& cmd) { return Show(c.Cmd(cmd)); }

// The node's name and how many slots it holds.
std::string NodeProbe(RespClient& c) {
  return c.Cmd({"CLUSTER", "MYID"}).str + " " + InfoField(c.Cmd({"CLUSTER", "INFO"}).str, "cluster_slots_assigned");
}

std::vector<RewriteCase> RewriteCases() {
  return {
      {"nodes file",
       "",
       {{"CLUSTER_ENABLED", "yes"}},
       "node.conf",
       {{"CLUSTER", "ADDSLOTS", "0"}, {"CLUSTER", "SAVECONFIG"}},
       {},
       ManySlots(),
       false,
       NodeProbe},
      {"configuration file",
       "",
       {},
       "conf.yaml",
       {{"CONFIG", "REWRITE"}},
       {{"CONFIG", "SET", "masterauth", Repeat("secret", 400)}},
       {"CONFIG", "REWRITE"},
       true,
       [](RespClient& c) { return Ask(c, {"CONFIG", "GET", "masterauth"}); }},
      {"ACL file",
       "",
       {{"SECURITY_ACL_FILE", "users.acl"}},
       "users.acl",
       {{"ACL", "SAVE"}},
       {ManyPasswords()},
       {"ACL", "SAVE"},
       true,
       [](RespClient& c) { return Ask(c, {"ACL", "USERS"}); }},
      {"snapshot",
       "",
       {},
       "dump.rdb",
       {{"SET", "k", "v"}, {"SAVE"}},
       {{"SET", "big", std::string(20000, 'b')}},
       {"SAVE"},
       true,
       [](RespClient& c) { return Ask(c, {"DBSIZE"}); }},
      // The manifest a rewrite starts with names one more file.
      {"append-only manifest",
       "AppendOnlyMode:\n  AppendOnly: \"yes\"\n",
       {},
       "appendonlydir/apendonly.manifest",
       {{"SET", "k", "v"}},
       {},
       {"BGREWRITEAOF"},
       true,
       [](RespClient& c) { return Ask(c, {"GET", "k"}); }},
  };
}

TEST(FilesWhole, ARewriteThatCannotBeWrittenLeavesTheOldFileAndIsNotAcknowledged) {
  for (const RewriteCase& k : RewriteCases()) {
    SCOPED_TRACE(k.name);
    ServerProcess s;
    Env env = k.env;
    env.emplace_back("NETWORK_PORT", std::to_string(FreePortPair(10000)));
    ASSERT_TRUE(s.Start(k.yaml, env)) << s.Stdout();
    const std::string path = s.dir + "/" + k.file;
    std::string before, held;
    {
      RespClient c;
      ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
      for (const Cmd& cmd : k.setup) ASSERT_EQ(Show(c.Cmd(cmd)), "OK") << cmd[0];
      held = k.probe(c);
      for (const Cmd& cmd : k.grow) ASSERT_EQ(Show(c.Cmd(cmd)), "OK") << cmd[0];
      if (!k.grow.empty()) {
        ASSERT_NE(k.probe(c), held) << "the change is seen";
      }
      before = ReadFile(path);
      ASSERT_FALSE(before.empty());
      const std::set<std::string> entries = Entries(s.dir);
      ASSERT_TRUE(CapFileSize(s.pid, before.size()));
      Reply r = c.Cmd(k.rewrite);
      EXPECT_NE(Show(r), "OK");
      if (k.keepsRunning) {
        EXPECT_TRUE(r.isError()) << Show(r);
        EXPECT_EQ(Show(c.Cmd({"PING"})), "PONG");
      } else {
        EXPECT_TRUE(s.Wait(kWaitMs));
      }
      EXPECT_EQ(ReadFile(path), before);
      // No temporary file is left behind.
      std::set<std::string> after = Entries(s.dir);
      after.erase("stdout.txt");
      after.erase("stderr.txt");
      std::set<std::string> was = entries;
      was.erase("stdout.txt");
      was.erase("stderr.txt");
      EXPECT_EQ(after, was);
    }
    s.Signal(SIGKILL);
    s.Wait();
    ASSERT_TRUE(s.startOnce(env, {})) << s.Stdout();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
    EXPECT_EQ(k.probe(c), held);
  }
}

// The nodes file is replaced on each save; the lock that keeps a second
// node off it holds across the replacements.
TEST(FilesWhole, ASecondNodeStaysOffANodesFileSavedSinceTheLock) {
  ServerProcess a;
  ASSERT_TRUE(a.Start("", {{"CLUSTER_ENABLED", "yes"}, {"NETWORK_PORT", std::to_string(FreePortPair(10000))}}))
      << a.Stdout();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  for (const char* slot : {"1", "2", "3"}) ASSERT_EQ(Show(c.Cmd({"CLUSTER", "ADDSLOTS", slot})), "OK");
  const std::string nodes = a.dir + "/node.conf";
  ASSERT_TRUE(Has(ReadFile(nodes), " 1-3\n")) << ReadFile(nodes);
  ExitResult r = RunServer({"-conf", "conf.yaml"}, "General:\n  LogLevel: \"info\"\n",
                           {{"NETWORK_PORT", std::to_string(FreePortPair(10000))},
                            {"NETWORK_BIND", "127.0.0.1"},
                            {"CLUSTER_ENABLED", "yes"},
                            {"CLUSTER_CONFIG_FILE", nodes}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.out, "is already used by a different Cluster node")) << r.out << r.err;
  EXPECT_EQ(Show(c.Cmd({"CLUSTER", "COUNTKEYSINSLOT", "2"})), "0");
  EXPECT_TRUE(Has(ReadFile(nodes), " 1-3\n"));
}

}  // namespace
}  // namespace velk::test
