// Files of a server sharing its directory, a directory that moves, and
// shutdowns that answer what they did.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using FsEnv = std::vector<std::pair<std::string, std::string>>;
using FsArgs = std::vector<std::string>;

// The id of a process that has ended: a child reaped at once.
pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Two servers in one directory, each with its own snapshot file.
struct SharedDir : ::testing::Test {
  std::string data = MakeTempDir();
  void TearDown() override { (void)!system(("rm -rf '" + data + "'").c_str()); }
  FsEnv env(const std::string& dbfile, FsEnv extra = {}) {
    extra.emplace_back("RDB_DIR", data);
    extra.emplace_back("RDB_DB_FILE_NAME", dbfile);
    return extra;
  }
  static void connect(RespClient& c, const ServerProcess& s) { ASSERT_TRUE(c.Connect("127.0.0.1", s.port)); }
};

// A server's start removes only the temporary files whose writer is gone:
// never another live server's, never its own configured snapshot.
TEST_F(SharedDir, StartRemovesOnlyTheFilesOfWritersThatAreGone) {
  ServerProcess a;
  ASSERT_TRUE(a.Start("", env("a.rdb"))) << a.Stdout();
  const std::string live = std::to_string(a.pid), dead = std::to_string(DeadPid());
  ASSERT_EQ(mkdir((data + "/appendonlydir").c_str(), 0755), 0);
  struct Case {
    std::string file;
    bool kept;
  } cases[] = {
      {"temp-" + live + ".rdb", true},
      {"temp-1765843200." + live + ".rdb", true},
      {"appendonlydir/temp-rewriteaof-bg-" + live + "-1.aof", true},
      {"temp-" + dead + ".rdb", false},
      {"temp-1765843200." + dead + ".rdb", false},
      {"appendonlydir/temp-rewriteaof-bg-" + dead + "-1.aof", false},
  };
  for (const Case& k : cases) WriteFile(data + "/" + k.file, "partial");

  // B's own snapshot has a temporary file's form; it holds B's data.
  for (const std::string bfile : {"temp-7.rdb", "temp-20261216.1.rdb"}) {
    SCOPED_TRACE(bfile);
    const FsEnv benv = env(bfile);
    {
      ServerProcess b;
      ASSERT_TRUE(b.Start("", benv)) << b.Stdout();
      RespClient c;
      connect(c, b);
      ASSERT_EQ(Show(c.Cmd({"SET", "k", bfile})), "OK");
      ASSERT_EQ(Show(c.Cmd({"SAVE"})), "OK");
    }
    ServerProcess b;
    ASSERT_TRUE(b.Start("", benv)) << b.Stdout();
    RespClient c;
    connect(c, b);
    EXPECT_EQ(Show(c.Cmd({"GET", "k"})), "\"" + bfile + "\"");
  }
  for (const Case& k : cases) EXPECT_EQ(FileExists(data + "/" + k.file), k.kept) << k.file;
}

// Background saves of two servers at once each write their own file.
TEST_F(SharedDir, SavesAtOnceKeepEachServersKeys) {
  ServerProcess a, b;
  ASSERT_TRUE(a.Start("", env("a.rdb"))) << a.Stdout();
  ASSERT_TRUE(b.Start("", env("b.rdb"))) << b.Stdout();
  RespClient ca, cb;
  connect(ca, a);
  connect(cb, b);
  const std::string value(200, 'v');
  for (auto [c, name] : {std::pair{&ca, "a"}, std::pair{&cb, "b"}}) {
    std::string pipe;
    for (int i = 0; i < 20000; i++) pipe += EncodeCommand({"SET", std::string(name) + std::to_string(i), value});
    ASSERT_TRUE(c->SendRaw(pipe));
    for (int i = 0; i < 20000; i++) ASSERT_EQ(Show(c->Read()), "OK");
  }
  auto idle = [](RespClient& c) { return InfoField(c, "rdb_bgsave_in_progress") == "0"; };
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(ca.Send({"BGSAVE"}));
    ASSERT_TRUE(cb.Send({"BGSAVE"}));
    EXPECT_EQ(Show(ca.Read()), "Background saving started");
    EXPECT_EQ(Show(cb.Read()), "Background saving started");
    ASSERT_TRUE(Eventually([&] { return idle(ca) && idle(cb); }));
    EXPECT_EQ(InfoField(ca, "rdb_last_bgsave_status"), "ok");
    EXPECT_EQ(InfoField(cb, "rdb_last_bgsave_status"), "ok");
  }
  ca.Close();
  cb.Close();
  ASSERT_TRUE(a.Signal(SIGKILL) && a.Wait());
  ASSERT_TRUE(b.Signal(SIGKILL) && b.Wait());
  for (auto [file, name] : {std::pair{"a.rdb", "a"}, std::pair{"b.rdb", "b"}}) {
    SCOPED_TRACE(file);
    ServerProcess s;
    ASSERT_TRUE(s.Start("", env(file))) << s.Stdout();
    RespClient c;
    connect(c, s);
    EXPECT_EQ(Show(c.Cmd({"DBSIZE"})), "20000");
    EXPECT_EQ(Show(c.Cmd({"EXISTS", std::string(name) + "19999"})), "1");
  }
}

// One server with its directory and configuration file under a scratch
// directory; restarts read the configuration it rewrote.
struct MovingDir : ::testing::Test {
  std::string root = MakeTempDir();
  void TearDown() override { (void)!system(("rm -rf '" + root + "'").c_str()); }
  std::string conf(const std::string& dir, bool aof) const {
    return "SnapShotting:\n  Dir: \"" + dir + "\"\nAppendOnlyMode:\n  AppendOnly: \"" + (aof ? "yes" : "no") +
           "\"\n  AppendFSync: \"always\"\n";
  }
};

// The file set never stays behind in a directory the next start does not
// read: with the file on, CONFIG SET dir is refused; switched off, moved and
// on again, the set starts in the new directory.
TEST_F(MovingDir, EveryAcknowledgedWriteSurvivesARestartOnTheRewrittenFile) {
  const std::string d1 = root + "/d1", d2 = root + "/d2";
  ASSERT_EQ(mkdir(d1.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(d2.c_str(), 0755), 0);
  ServerProcess s;
  ASSERT_TRUE(s.Start(conf(d1, true))) << s.Stdout();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  const std::vector<std::pair<FsArgs, std::string>> steps = {
      {{"SET", "before", "1"}, "OK"},
      {{"CONFIG", "SET", "dir", d2},
       "ERR<ERR dir can't change while the append-only file is on; set appendonly no first>"},
      {{"CONFIG", "GET", "dir"}, "[\"Dir\", \"" + d1 + "\"]"},
      {{"CONFIG", "SET", "appendonly", "no"}, "OK"},
      {{"CONFIG", "SET", "dir", d2}, "OK"},
      {{"CONFIG", "SET", "appendonly", "yes"}, "OK"},
  };
  for (const auto& [args, want] : steps) ASSERT_EQ(Show(c.Cmd(args)), want) << args[0] << " " << args[1];
  ASSERT_TRUE(Eventually([&] { return InfoField(c, "aof_rewrite_in_progress") == "0"; }));
  for (const FsArgs& w : std::vector<FsArgs>{{"SET", "after", "2"}, {"BGREWRITEAOF"}})
    ASSERT_FALSE(c.Cmd(w).isError()) << w[0];
  ASSERT_TRUE(Eventually([&] { return InfoField(c, "aof_rewrite_in_progress") == "0"; }));
  ASSERT_EQ(Show(c.Cmd({"SET", "last", "3"})), "OK");
  ASSERT_EQ(Show(c.Cmd({"CONFIG", "REWRITE"})), "OK");
  const std::string rewritten = ReadFile(s.dir + "/conf.yaml");
  ASSERT_TRUE(s.Signal(SIGKILL) && s.Wait());

  ServerProcess again;
  ASSERT_TRUE(again.Start(rewritten)) << again.Stdout();
  RespClient d;
  ASSERT_TRUE(d.Connect("127.0.0.1", again.port));
  EXPECT_EQ(Show(d.Cmd({"MGET", "before", "after", "last"})), "[\"1\", \"2\", \"3\"]");
}

// A script that writes "half", runs past its limit until a client
// subscribes to "stop", then writes "end".
const char* kHalfScript =
    "dudod.call('SET', 'half', '1') "
    "while dudod.call('PUBSUB', 'NUMSUB', 'stop')[2] == 0 do end "
    "dudod.call('SET', 'end', '1') return 1";

const std::string kBusyReply =
    "ERR<BUSY Velk is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.>";

// While a script runs past its limit, a SHUTDOWN that would save gets BUSY,
// alone or in a transaction; the snapshot never holds half a script.
TEST_F(SharedDir, ShutdownThatSavesWaitsForABusyScript) {
  const FsEnv e = env("dump.rdb", {{"SCRIPT_LUA_TIME_LIMIT", "100"}, {"RDB_SAVE", "3600 1"}});
  ServerProcess s;
  ASSERT_TRUE(s.Start("", e)) << s.Stdout();
  RespClient script, other;
  connect(script, s);
  connect(other, s);
  script.timeoutMs = 20000;
  ASSERT_TRUE(script.Send({"EVAL", kHalfScript, "0"}));
  ASSERT_TRUE(Eventually([&] { return Show(other.Cmd({"EVAL", "return 1", "0"})) == kBusyReply; }));
  const std::vector<std::vector<FsArgs>> cases = {
      {{"SHUTDOWN"}},
      {{"SHUTDOWN", "SAVE"}},
      {{"MULTI"}, {"SHUTDOWN", "SAVE"}, {"EXEC"}},
      {{"MULTI"}, {"GET", "half"}, {"SHUTDOWN"}, {"EXEC"}},
  };
  for (const auto& cmds : cases) {
    SCOPED_TRACE(cmds.size() > 1 ? "in MULTI" : "alone");
    Reply last;
    for (const FsArgs& w : cmds) last = other.Cmd(w);
    EXPECT_EQ(Show(last), kBusyReply) << cmds.front()[0];
  }
  RespClient stop;
  connect(stop, s);
  ASSERT_TRUE(stop.Send({"SUBSCRIBE", "stop"}));
  EXPECT_EQ(Show(script.Read()), "1");
  ASSERT_TRUE(other.Send({"SHUTDOWN", "SAVE"}));
  ASSERT_TRUE(s.Wait());

  ServerProcess again;
  ASSERT_TRUE(again.Start("", e)) << again.Stdout();
  RespClient c;
  connect(c, again);
  EXPECT_EQ(Show(c.Cmd({"MGET", "half", "end"})), "[\"1\", \"1\"]");
}

// A SHUTDOWN in a transaction that cannot stop the server answers the
// error in its element, and the server runs on.
TEST_F(SharedDir, AFailedShutdownInsideMultiAnswersItsError) {
  const std::string gone = data + "/gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  ServerProcess s;
  ASSERT_TRUE(s.Start("", {{"RDB_DIR", gone}})) << s.Stdout();
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  RespClient c;
  connect(c, s);
  const std::string err = "ERR<ERR trying to SHUTDOWN. Check logs.>";
  EXPECT_EQ(Show(c.Cmd({"SHUTDOWN", "SAVE"})), err);
  for (const FsArgs& w : std::vector<FsArgs>{{"MULTI"}, {"SET", "k", "v"}, {"SHUTDOWN", "SAVE"}})
    c.Cmd(w);
  EXPECT_EQ(Show(c.Cmd({"EXEC"})), "[OK, " + err + "]");
  EXPECT_EQ(Show(c.Cmd({"GET", "k"})), "\"v\"");
}

}  // namespace
}  // namespace velk::test
