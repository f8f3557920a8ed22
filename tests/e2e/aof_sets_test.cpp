// The append-only file set across a power cut, between two servers, and
// when a new set is started over files left behind.
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"
#include "e2e/aof_dir_fixture.h"

namespace velk::test {
namespace {


struct AofSets : AofDirTest {
  // `a` on the set with the file on, `b` in the same directory without it.
  void startHolderAndOther(ServerProcess& a, ServerProcess& b, RespClient& ca, RespClient& cb);
};

// The size each file had at its last sync, by the server's sync log.
std::map<std::string, long long> syncedSizes(const std::string& syncLog) {
  std::map<std::string, long long> synced;
  std::istringstream in(ReadFile(syncLog));
  long long size;
  std::string path;
  while (in >> size && std::getline(in >> std::ws, path)) synced[path] = size;
  return synced;
}

std::string realPath(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? std::string(real) : path;
}

// The power cut: every incremental file keeps only what its last sync
// covered (nothing when it was never synced). Base files are written whole
// and synced before they are named; the manifest is replaced whole.
void cutToLastSync(const std::string& dir, const std::string& syncLog) {
  std::map<std::string, long long> synced = syncedSizes(syncLog);
  FILE* ls = popen(("ls '" + dir + "'").c_str(), "r");
  ASSERT_NE(ls, nullptr);
  char line[4096];
  while (fgets(line, sizeof(line), ls)) {
    std::string name(line);
    name.pop_back();
    if (name.find(".incr") == std::string::npos) continue;
    std::string full = realPath(dir) + "/" + name;
    auto it = synced.find(full);
    EXPECT_EQ(truncate(full.c_str(), it == synced.end() ? 0 : it->second), 0) << full;
  }
  pclose(ls);
}

// Which of w:0 .. w:n-1 the server holds.
std::vector<bool> present(RespClient& c, int n) {
  std::vector<bool> have(size_t(n), false);
  for (int from = 0; from < n; from += 500) {
    std::vector<std::string> mget = {"MGET"};
    for (int i = from; i < std::min(n, from + 500); i++) mget.push_back("w:" + std::to_string(i));
    Reply r = c.Cmd(mget);
    for (size_t j = 0; j < r.elems.size(); j++) have[size_t(from) + j] = !r.elems[j].null;
  }
  return have;
}

const char* kAlwaysSync = "  AppendFSync: \"always\"\n";

void AofSets::startHolderAndOther(ServerProcess& a, ServerProcess& b, RespClient& ca, RespClient& cb) {
  ASSERT_TRUE(a.Start(AofYaml(kAlwaysSync), env())) << a.Stderr();
  ASSERT_TRUE(b.Start("", env())) << b.Stderr();
  ASSERT_TRUE(ca.Connect("127.0.0.1", a.port));
  ASSERT_TRUE(cb.Connect("127.0.0.1", b.port));
}

struct CutCase {
  const char* name;
  std::string yaml;                              // lines of the AppendOnlyMode section
  std::vector<std::vector<std::string>> during;  // sent once the rewrite runs
  bool shutdown;                                 // a clean SHUTDOWN before the cut
};

// A power cut while a rewrite runs loses at most a tail of the acknowledged
// writes: every write older than one that survived is there too.
TEST_F(AofSets, APowerCutDuringARewriteLeavesNoHole) {
  const std::string everysec = "  AppendFSync: \"everysec\"\n  AofNoFsyncOnRewrite: \"no\"\n";
  const std::vector<CutCase> cases = {
      {"everysec", everysec, {}, false},
      {"syncs back on during the rewrite",
       "  AppendFSync: \"everysec\"\n  AofNoFsyncOnRewrite: \"yes\"\n",
       {{"CONFIG", "SET", "no-appendfsync-on-rewrite", "no"}},
       false},
      {"always during the rewrite", everysec, {{"CONFIG", "SET", "appendfsync", "always"}}, false},
      {"shutdown during the rewrite", everysec, {}, true},
  };
  for (const CutCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)!system(("rm -rf '" + adir + "'").c_str());
    const std::string syncLog = data + "/synced.log";
    (void)!unlink(syncLog.c_str());
    int written = 0, atRewrite = 0;
    {
      ServerProcess a;
      // The rewrite crawls, so the cut falls while it runs.
      ASSERT_TRUE(a.Start(AofYaml(tc.yaml),
                          env({{"VELK_TEST_AOF_SYNC_LOG", syncLog}, {"VELK_TEST_SAVER_DELAY_US", "50000"}})))
          << a.Stderr();
      RespClient c, admin;
      ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
      ASSERT_TRUE(admin.Connect("127.0.0.1", a.port));
      auto batch = [&] {
        std::vector<std::vector<std::string>> cmds;
        for (int j = 0; j < 20; j++, written++) cmds.push_back({"SET", "w:" + std::to_string(written), "v"});
        for (const Reply& r : c.Pipeline(cmds)) ASSERT_EQ(r.str, "OK");
      };
      for (int i = 0; i < 50; i++) batch();
      atRewrite = written;
      ASSERT_EQ(Show(admin.Cmd({"BGREWRITEAOF"})), "Background append only file rewriting started");
      for (const auto& cmd : tc.during) ASSERT_EQ(Show(admin.Cmd(cmd)), "OK");
      const std::string incr2 = realPath(adir) + "/apendonly.2.incr.aof";
      // Until a sync of the new incremental file has kept some of its writes.
      ASSERT_TRUE(Eventually([&] {
        batch();
        return tc.shutdown ? written > atRewrite + 200 : syncedSizes(syncLog)[incr2] > 0;
      }));
      batch();
      EXPECT_EQ(InfoField(admin, "aof_rewrite_in_progress"), "1");
      if (tc.shutdown) {
        admin.Send({"SHUTDOWN", "NOSAVE"});
        ASSERT_TRUE(a.Wait(kWaitMs));
      } else {
        a.Signal(SIGKILL);
        a.Wait();
      }
    }
    cutToLastSync(adir, syncLog);
    ServerProcess b;
    ASSERT_TRUE(b.Start(AofYaml("  AofLoadTruncated: \"yes\"\n"), env())) << b.Stdout();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", b.port));
    std::vector<bool> have = present(c, written);
    int last = int(std::find(have.rbegin(), have.rend(), true).base() - have.begin()) - 1;
    int holes = int(std::count(have.begin(), have.begin() + std::max(last, 0), false));
    std::printf("%s: written %d, rewrite at %d, newest kept %d, missing below it %d\n", tc.name, written,
                atRewrite, last, holes);
    EXPECT_EQ(holes, 0);
    // Writes of the new incremental file survived, so a hole would show.
    EXPECT_GE(last, atRewrite);
  }
}

// Files of the set that the last run left unsynced are synced before the
// new run's writes are: a power cut after the restart leaves no hole.
TEST_F(AofSets, ARestartSyncsTheFilesTheLastRunLeftUnsynced) {
  std::string older;
  for (int i = 0; i < 100; i++) older += "*3\r\n$3\r\nSET\r\n$" + std::to_string(2 + std::to_string(i).size()) +
                                    "\r\nw:" + std::to_string(i) + "\r\n$1\r\nv\r\n";
  (void)!system(("mkdir -p '" + adir + "'").c_str());
  // Written and never synced, as a run killed before its syncs leaves them.
  WriteFile(adir + "apendonly.manifest",
            "file apendonly.1.base.aof seq 1 type b\nfile apendonly.1.incr.aof seq 1 type i\n"
            "file apendonly.2.incr.aof seq 2 type i\n");
  WriteFile(adir + "apendonly.1.base.aof", "");
  WriteFile(adir + "apendonly.1.incr.aof", older);
  WriteFile(adir + "apendonly.2.incr.aof", "");
  const std::string syncLog = data + "/synced.log";
  {
    ServerProcess a;
    ASSERT_TRUE(a.Start(AofYaml(kAlwaysSync), env({{"VELK_TEST_AOF_SYNC_LOG", syncLog}}))) << a.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
    ASSERT_EQ(Show(c.Cmd({"DBSIZE"})), "100");
    for (int i = 100; i < 200; i++) ASSERT_EQ(Show(c.Cmd({"SET", "w:" + std::to_string(i), "v"})), "OK");
    a.Signal(SIGKILL);
    a.Wait();
  }
  cutToLastSync(adir, syncLog);
  ServerProcess b;
  ASSERT_TRUE(b.Start(AofYaml(), env())) << b.Stdout();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", b.port));
  std::vector<bool> have = present(c, 200);
  EXPECT_EQ(std::count(have.begin(), have.end(), false), 0);
}

// Keys k0 .. k{n-1} written through `s`, each acknowledged.
void writeKeys(const ServerProcess& s, const std::string& prefix, int n) {
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  for (int i = 0; i < n; i++) ASSERT_EQ(Show(c.Cmd({"SET", prefix + std::to_string(i), "v"})), "OK");
}

std::string dbsize(const ServerProcess& s) {
  RespClient c;
  if (!c.Connect("127.0.0.1", s.port)) return "no connection";
  return Show(c.Cmd({"DBSIZE"}));
}

// Values that do not compress, so the base file is as large as the data.
void writeBulk(const ServerProcess& s, const std::string& prefix, int keys, size_t bytes) {
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < keys; i++) {
    std::string v(bytes, '\0');
    for (char& ch : v) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      ch = static_cast<char>('a' + x % 26 + (x >> 8) % 7);
    }
    ASSERT_EQ(Show(c.Cmd({"SET", prefix + std::to_string(i), v})), "OK");
  }
}

size_t incrFilesListed(const std::string& adir) {
  return CountOf(ReadFile(adir + "apendonly.manifest"), "type i");
}

// Rewrites that keep failing (the base cannot be written) leave the set as
// it was: each may start one new incremental file, never more than the
// writes since the last one call for, and a restart loads every key.
TEST_F(AofSets, FailingRewritesDoNotGrowTheSet) {
  ServerProcess a;
  ASSERT_TRUE(a.Start(AofYaml(), env())) << a.Stderr();
  writeBulk(a, "big", 40, 8 << 10);
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  ASSERT_EQ(Show(c.Cmd({"BGREWRITEAOF"})), "Background append only file rewriting started");
  ASSERT_TRUE(a.WaitForOutput("Background AOF rewrite finished successfully")) << a.Stdout();
  rlimit cap{160 << 10, RLIM_INFINITY};  // below the base, above any incremental file
  ASSERT_EQ(prlimit(a.pid, RLIMIT_FSIZE, &cap, nullptr), 0);
  const std::string failed = "Background AOF rewrite failed";
  size_t listed = incrFilesListed(adir);
  for (int i = 1; i <= 5; i++) {
    ASSERT_EQ(Show(c.Cmd({"BGREWRITEAOF"})), "Background append only file rewriting started");
    ASSERT_TRUE(Eventually([&] { return CountOf(a.Stdout(), failed) >= size_t(i); })) << a.Stdout();
    if (i == 1) listed = incrFilesListed(adir);
  }
  EXPECT_EQ(incrFilesListed(adir), listed) << "no writes, no new file";
  for (auto [name, value] : {std::pair{"auto-aof-rewrite-min-size", "1"}, {"auto-aof-rewrite-percentage", "1"}})
    ASSERT_EQ(Show(c.Cmd({"CONFIG", "SET", name, value})), "OK");
  const size_t failures = CountOf(a.Stdout(), failed);
  for (int i = 0; i < 200; i++) ASSERT_EQ(Show(c.Cmd({"SET", "w" + std::to_string(i), std::string(100, 'v')})), "OK");
  ASSERT_TRUE(Eventually([&] { return CountOf(a.Stdout(), failed) > failures; })) << a.Stdout();
  // A writer paced over many cron ticks: a retry on every tick would name a
  // new file each time.
  const size_t afterWrites = incrFilesListed(adir);
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(Show(c.Cmd({"SET", "w" + std::to_string(i), std::string(100, 'v')})), "OK");
    ::usleep(20000);
  }
  EXPECT_LE(incrFilesListed(adir), afterWrites + 1) << "an automatic rewrite that failed is not tried again at once";
  cap = {RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(a.pid, RLIMIT_FSIZE, &cap, nullptr), 0);
  c.Send({"SHUTDOWN"});
  ASSERT_TRUE(a.Wait(kWaitMs));
  ServerProcess b;
  ASSERT_TRUE(b.Start(AofYaml(), env())) << b.Stdout();
  EXPECT_EQ(dbsize(b), "240");
}

// Two servers started at once on one file set: one runs, the other refuses
// to start and names the directory; the set holds only the first's keys.
TEST_F(AofSets, TwoServersStartedAtOnceOnOneSetRunOne) {
  ServerProcess s[2];
  bool up[2] = {false, false};
  std::thread t([&] { up[1] = s[1].Start(AofYaml(kAlwaysSync), env()); });
  up[0] = s[0].Start(AofYaml(kAlwaysSync), env());
  t.join();
  ASSERT_EQ(int(up[0]) + int(up[1]), 1);
  ServerProcess& runs = up[0] ? s[0] : s[1];
  ServerProcess& refused = up[0] ? s[1] : s[0];
  EXPECT_EQ(refused.result.status, 1);
  EXPECT_TRUE(Has(refused.result.out, realPath(adir))) << refused.result.out;
  writeKeys(runs, "k", 100);
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", runs.port));
  c.Send({"SHUTDOWN", "NOSAVE"});
  ASSERT_TRUE(runs.Wait(kWaitMs));
  ServerProcess again;
  ASSERT_TRUE(again.Start(AofYaml(kAlwaysSync), env())) << again.Stdout();
  EXPECT_EQ(dbsize(again), "100");
}

struct SecondServer {
  const char* name;
  std::string yaml;  // the second server's AppendOnlyMode section
  bool refused;
};

// A second server on a running server's set refuses to start, naming the
// directory; one on its own set in the same directory runs. The first
// keeps every acknowledged key through a rewrite and a restart.
TEST_F(AofSets, ASecondServerOnARunningSetRefusesToStart) {
  const std::vector<SecondServer> cases = {
      {"same set", AofYaml(kAlwaysSync), true},
      {"same set, everysec", AofYaml(), true},
      {"own file name", AofYaml("  AppendFileName: \"other\"\n"), false},
  };
  ServerProcess a;
  ASSERT_TRUE(a.Start(AofYaml(kAlwaysSync), env())) << a.Stderr();
  writeKeys(a, "a", 50);
  for (const SecondServer& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerProcess b;
    bool up = b.Start(tc.yaml, env());
    EXPECT_EQ(up, !tc.refused) << b.result.out;
    if (tc.refused) {
      EXPECT_EQ(b.result.status, 1);
      EXPECT_TRUE(Has(b.result.out, realPath(adir))) << b.result.out;
      continue;
    }
    writeKeys(b, "b", 10);
  }
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  EXPECT_EQ(Show(c.Cmd({"BGREWRITEAOF"})), "Background append only file rewriting started");
  ASSERT_TRUE(a.WaitForOutput("Background AOF rewrite finished successfully")) << a.Stdout();
  writeKeys(a, "c", 50);
  c.Send({"SHUTDOWN", "NOSAVE"});
  ASSERT_TRUE(a.Wait(kWaitMs));
  ServerProcess again;
  ASSERT_TRUE(again.Start(AofYaml(kAlwaysSync), env())) << again.Stdout();
  EXPECT_EQ(dbsize(again), "100");
}

// A server without the file on another's set can neither switch it on nor
// rewrite it while the other holds it; once the other switches it off, it
// can, and then holds the set itself. A holder killed holds nothing.
TEST_F(AofSets, SwitchingOnAtRunTimeNeedsTheSet) {
  ServerProcess a, b;
  RespClient ca, cb;
  ASSERT_NO_FATAL_FAILURE(startHolderAndOther(a, b, ca, cb));
  for (const std::vector<std::string>& cmd :
       std::vector<std::vector<std::string>>{{"CONFIG", "SET", "appendonly", "yes"}, {"BGREWRITEAOF"}}) {
    Reply r = cb.Cmd(cmd);
    EXPECT_TRUE(r.isError()) << Show(r);
    EXPECT_TRUE(Has(r.str, realPath(adir))) << r.str;
  }
  EXPECT_EQ(Show(cb.Cmd({"CONFIG", "GET", "appendonly"})), "[\"AppendOnly\", \"no\"]");
  EXPECT_EQ(Show(ca.Cmd({"SET", "held", "a"})), "OK");
  EXPECT_EQ(Show(ca.Cmd({"CONFIG", "SET", "appendonly", "no"})), "OK");
  EXPECT_EQ(Show(cb.Cmd({"CONFIG", "SET", "appendonly", "yes"})), "OK");
  EXPECT_TRUE(ca.Cmd({"CONFIG", "SET", "appendonly", "yes"}).isError());
  EXPECT_TRUE(Eventually([&] { return InfoField(cb, "aof_rewrite_in_progress") == "0"; }));
  EXPECT_EQ(Show(cb.Cmd({"SET", "held", "b"})), "OK");
  b.Signal(SIGKILL);
  b.Wait();
  EXPECT_EQ(Show(ca.Cmd({"CONFIG", "SET", "appendonly", "yes"})), "OK");
}

// The names in `dir`, sorted, the lock file left out.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  FILE* ls = popen(("ls '" + dir + "'").c_str(), "r");
  char line[4096];
  while (ls && fgets(line, sizeof(line), ls)) {
    std::string name(line);
    name.pop_back();
    if (name.find(".lock") == std::string::npos) out.push_back(name);
  }
  if (ls) pclose(ls);
  return out;
}

// A server taking over a set another server changed meanwhile works on the
// set as it is on disk: its rewrite retires the other's files, and the
// restart holds its keys.
TEST_F(AofSets, ASetTakenOverIsReadAgain) {
  ServerProcess a, b;
  RespClient ca, cb;
  ASSERT_NO_FATAL_FAILURE(startHolderAndOther(a, b, ca, cb));
  for (int round = 1; round <= 2; round++) {
    EXPECT_EQ(Show(ca.Cmd({"SET", "a" + std::to_string(round), "v"})), "OK");
    EXPECT_EQ(Show(ca.Cmd({"BGREWRITEAOF"})), "Background append only file rewriting started");
    ASSERT_TRUE(Eventually([&] {
      return CountOf(a.Stdout(), "Background AOF rewrite finished successfully") == size_t(round);
    })) << a.Stdout();
  }
  EXPECT_EQ(Show(ca.Cmd({"CONFIG", "SET", "appendonly", "no"})), "OK");
  EXPECT_EQ(Show(cb.Cmd({"SET", "b", "v"})), "OK");
  EXPECT_EQ(Show(cb.Cmd({"CONFIG", "SET", "appendonly", "yes"})), "OK");
  ASSERT_TRUE(b.WaitForOutput("Background AOF rewrite finished successfully")) << b.Stdout();
  EXPECT_EQ(filesIn(adir), (std::vector<std::string>{"apendonly.4.base.rdb", "apendonly.4.incr.aof",
                                                     "apendonly.manifest"}));
  cb.Send({"SHUTDOWN", "NOSAVE"});
  ASSERT_TRUE(b.Wait(kWaitMs));
  ServerProcess again;
  ASSERT_TRUE(again.Start(AofYaml(), env())) << again.Stdout();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", again.port));
  EXPECT_EQ(Show(c.Cmd({"KEYS", "*"})), "[\"b\"]");
}

// An old single file whose name the directory already holds is not moved
// over that file: the start is refused and both files stay as they were.
TEST_F(AofSets, AnOldFileIsNotMovedOverItsNameInTheDirectory) {
  ASSERT_EQ(system(("mkdir -p '" + adir + "'").c_str()), 0);
  const std::string oldText = "*3\r\n$3\r\nSET\r\n$1\r\na\r\n$1\r\n1\r\n";
  const std::string dirText = "*3\r\n$3\r\nSET\r\n$1\r\nb\r\n$1\r\n2\r\n";
  WriteFile(data + "/apendonly", oldText);
  WriteFile(adir + "apendonly", dirText);
  ServerProcess s;
  EXPECT_FALSE(s.Start(AofYaml(), env())) << s.Stdout();
  EXPECT_EQ(s.result.status, 1);
  EXPECT_TRUE(Has(s.result.out, "already holds a file of that name")) << s.result.out;
  EXPECT_EQ(ReadFile(data + "/apendonly"), oldText);
  EXPECT_EQ(ReadFile(adir + "apendonly"), dirText);
}

struct FreshStart {
  const char* name;
  std::function<void(const std::string& adir)> change;  // done to the set while the server is down
  bool atRunTime = false;                                // the file is switched on after the start
};

// A new set started over files left behind starts empty: a restart shows
// what the server held, not the leftovers appended to.
TEST_F(AofSets, ANewSetStartsWithEmptyFiles) {
  const std::vector<FreshStart> cases = {
      {"manifest emptied to a comment", [](const std::string& d) { WriteFile(d + "apendonly.manifest", "# emptied\n"); }},
      {"manifest removed", [](const std::string& d) { ASSERT_EQ(unlink((d + "apendonly.manifest").c_str()), 0); }},
      {"manifest lists the base only",
       [](const std::string& d) { WriteFile(d + "apendonly.manifest", "file apendonly.1.base.rdb seq 1 type b\n"); }},
      {"switched on over a manifest emptied to a comment",
       [](const std::string& d) { WriteFile(d + "apendonly.manifest", "# emptied\n"); }, true},
  };
  for (const FreshStart& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)!system(("rm -rf '" + adir + "'").c_str());
    {
      ServerProcess a;
      ASSERT_TRUE(a.Start(AofYaml(kAlwaysSync), env())) << a.Stderr();
      RespClient c;
      ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
      for (int i = 0; i < 5; i++) ASSERT_EQ(Show(c.Cmd({"SET", "old" + std::to_string(i), "v"})), "OK");
      ASSERT_EQ(Show(c.Cmd({"RPUSH", "L", "a"})), "1");
      c.Send({"SHUTDOWN", "NOSAVE"});
      ASSERT_TRUE(a.Wait(kWaitMs));
    }
    tc.change(adir);
    {
      ServerProcess a;
      ASSERT_TRUE(a.Start(tc.atRunTime ? "" : AofYaml(kAlwaysSync), env())) << a.Stdout();
      RespClient c;
      ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
      ASSERT_EQ(Show(c.Cmd({"DBSIZE"})), "0");
      if (tc.atRunTime) {
        ASSERT_EQ(Show(c.Cmd({"CONFIG", "SET", "appendfsync", "always"})), "OK");
        ASSERT_EQ(Show(c.Cmd({"CONFIG", "SET", "appendonly", "yes"})), "OK");
        ASSERT_TRUE(a.WaitForOutput("Background AOF rewrite finished successfully")) << a.Stdout();
      }
      ASSERT_EQ(Show(c.Cmd({"SET", "new", "1"})), "OK");
      ASSERT_EQ(Show(c.Cmd({"RPUSH", "L", "b"})), "1");
      c.Send({"SHUTDOWN", "NOSAVE"});
      ASSERT_TRUE(a.Wait(kWaitMs));
    }
    ServerProcess a;
    ASSERT_TRUE(a.Start(AofYaml(kAlwaysSync), env())) << a.Stdout();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
    EXPECT_EQ(Show(c.Cmd({"DBSIZE"})), "2");
    EXPECT_EQ(Show(c.Cmd({"LRANGE", "L", "0", "-1"})), "[\"b\"]");
  }
}

}  // namespace
}  // namespace velk::test
