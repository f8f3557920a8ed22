// A transaction or a script reaches the data set, the append-only file and
// the replicas as one unit: other clients' writes wait out a slow script,
// a transaction that stops the server, switches the file off or starts a
// rewrite is written whole, and an access refusal while queuing spoils it.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/fake_master.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
using Args = std::vector<std::string>;

const std::string kBusy = "ERR<BUSY Velk is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.>";

struct WholeUnits : ::testing::Test {
  std::string data = MakeTempDir();
  void TearDown() override { (void)!system(("rm -rf '" + data + "'").c_str()); }
  Env env(Env extra = {}) {
    extra.emplace_back("RDB_DIR", data);
    return extra;
  }
  static std::string yaml(const std::string& fsync) {
    return "AppendOnlyMode:\n  AppendOnly: \"yes\"\n  AppendFSync: \"" + fsync + "\"\n";
  }
  static void connect(RespClient& c, const ServerProcess& s) { ASSERT_TRUE(c.Connect("127.0.0.1", s.port)); }
  // Starts again from the files left in the data directory.
  static void restart(ServerProcess& s, const std::string& conf, const Env& e, RespClient& c) {
    ASSERT_TRUE(s.Start(conf, e)) << s.Stdout();
    connect(c, s);
  }
};

// A script that writes k, then runs past its time limit until a client
// subscribes to channel "stop", and reads k back.
const char* kSlowScript =
    "dudod.call('SET', KEYS[1], 'A') "
    "while dudod.call('PUBSUB', 'NUMSUB', 'stop')[2] == 0 do end "
    "return dudod.call('GET', KEYS[1])";

// While a script runs past its limit, another client's writes (and an EXEC
// that holds one) meet BUSY, its reads run; the master, its replica and the
// file agree with the script's own view afterwards.
TEST_F(WholeUnits, WritesOfOtherClientsWaitOutASlowScript) {
  const std::string conf = yaml("everysec");
  const Env menv = env({{"SCRIPT_LUA_TIME_LIMIT", "200"}});
  ServerProcess m;
  ASSERT_TRUE(m.Start(conf, menv)) << m.Stderr();
  std::string rdir = data + "/replica";
  ASSERT_EQ(system(("mkdir -p '" + rdir + "'").c_str()), 0);
  ServerProcess r;
  ASSERT_TRUE(r.Start("", {{"RDB_DIR", rdir}, {"REPLICA_OF", "127.0.0.1 " + std::to_string(m.port)}})) << r.Stderr();
  RespClient a, b, rc;
  connect(a, m);
  connect(b, m);
  connect(rc, r);
  ASSERT_EQ(Show(b.Cmd({"SADD", "s", "x", "y", "z"})), "3");
  ASSERT_TRUE(Eventually([&] { return Show(rc.Cmd({"SCARD", "s"})) == "3"; }, 10000));

  a.timeoutMs = 20000;
  ASSERT_TRUE(a.Send({"EVAL", kSlowScript, "1", "k"}));
  ASSERT_TRUE(Eventually([&] { return Show(b.Cmd({"EVAL", "return 1", "0"})) == kBusy; }));
  EXPECT_EQ(Show(b.Cmd({"FLUSHALL"})), kBusy);
  EXPECT_EQ(Show(b.Cmd({"SPOP", "s"})), kBusy);
  EXPECT_EQ(Show(b.Cmd({"MULTI"})), "OK");
  EXPECT_EQ(Show(b.Cmd({"SET", "k", "B"})), "QUEUED");
  EXPECT_EQ(Show(b.Cmd({"EXEC"})), kBusy);
  EXPECT_EQ(Show(b.Cmd({"GET", "k"})), "\"A\"");
  EXPECT_EQ(Show(b.Cmd({"SCARD", "s"})), "3");
  RespClient stop;
  connect(stop, m);
  ASSERT_TRUE(stop.Send({"SUBSCRIBE", "stop"}));
  EXPECT_EQ(Show(a.Read()), "\"A\"");

  EXPECT_EQ(Show(b.Cmd({"GET", "k"})), "\"A\"");
  EXPECT_EQ(Show(b.Cmd({"SCARD", "s"})), "3");
  EXPECT_TRUE(Eventually([&] { return Show(rc.Cmd({"GET", "k"})) == "\"A\""; }, 10000));
  EXPECT_EQ(Show(rc.Cmd({"SCARD", "s"})), "3");
  EXPECT_EQ(r.Stdout().find("== CRITICAL =="), std::string::npos) << r.Stdout();
  ASSERT_TRUE(m.Signal(SIGKILL));
  ASSERT_TRUE(m.Wait());
  RespClient again;
  restart(m, conf, menv, again);
  EXPECT_EQ(Show(again.Cmd({"GET", "k"})), "\"A\"");
  EXPECT_EQ(Show(again.Cmd({"SCARD", "s"})), "3");
}

// A transaction holding a command that stops the server or switches the
// file off reaches the file whole: the next start loads all of it.
TEST_F(WholeUnits, ATransactionThatStopsTheServerOrTheFileIsWrittenWhole) {
  struct Case {
    const char* name;
    Args inside;
    bool exits;
  } cases[] = {
      {"shutdown", {"SHUTDOWN"}, true},
      {"shutdown nosave", {"SHUTDOWN", "NOSAVE"}, true},
      {"file switched off", {"CONFIG", "SET", "appendonly", "no"}, false},
  };
  const std::string conf = yaml("always");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Env e = env();
    (void)!system(("rm -rf '" + data + "'/*").c_str());
    ServerProcess s;
    ASSERT_TRUE(s.Start(conf, e)) << s.Stderr();
    RespClient c;
    connect(c, s);
    ASSERT_EQ(Show(c.Cmd({"MULTI"})), "OK");
    for (const Args& w : std::vector<Args>{{"SET", "a", "1"}, k.inside, {"SET", "b", "2"}})
      ASSERT_EQ(Show(c.Cmd(w)), "QUEUED") << w[0];
    ASSERT_TRUE(c.Send({"EXEC"}));
    if (k.exits) {
      ASSERT_TRUE(s.Wait());
    } else {
      EXPECT_EQ(Show(c.Read()), "[OK, OK, OK]");
      ASSERT_TRUE(s.Signal(SIGKILL));
      ASSERT_TRUE(s.Wait());
    }
    ServerProcess again;
    RespClient d;
    restart(again, conf, e, d);
    EXPECT_EQ(Show(d.Cmd({"MGET", "a", "b"})), "[\"1\", \"2\"]");
  }
}

// A rewrite started inside a transaction never splits its block across
// incremental files: killed while the rewrite runs, the next start loads it.
TEST_F(WholeUnits, ARewriteStartedInsideATransactionDoesNotSplitIt) {
  const std::string conf = yaml("no");
  // The rewrite's sync of its base takes long enough to kill it midway.
  const Env slow = env({{"VELK_TEST_AOF_FSYNC_DELAY_US", "3000000"}});
  ServerProcess s;
  ASSERT_TRUE(s.Start(conf, slow)) << s.Stderr();
  RespClient c;
  connect(c, s);
  ASSERT_EQ(Show(c.Cmd({"MULTI"})), "OK");
  for (const Args& w : std::vector<Args>{{"SET", "a", "1"}, {"BGREWRITEAOF"}, {"SET", "b", "2"}})
    ASSERT_EQ(Show(c.Cmd(w)), "QUEUED") << w[0];
  Reply r = c.Cmd({"EXEC"});
  ASSERT_EQ(r.elems.size(), 3u) << Show(r);
  ASSERT_TRUE(s.WaitForOutput("on background rewrite")) << s.Stdout();
  ASSERT_TRUE(s.Signal(SIGKILL));
  ASSERT_TRUE(s.Wait());
  ServerProcess again;
  RespClient d;
  restart(again, conf, env(), d);
  EXPECT_EQ(Show(d.Cmd({"MGET", "a", "b"})), "[\"1\", \"2\"]");
}

// A command the user may not run, met while queuing, spoils the
// transaction like an unknown command does.
TEST_F(WholeUnits, AnAccessRefusalWhileQueuingAbortsExec) {
  ServerProcess s;
  ASSERT_TRUE(s.Start("", env())) << s.Stderr();
  RespClient admin, u;
  connect(admin, s);
  connect(u, s);
  ASSERT_EQ(Show(admin.Cmd({"ACL", "SETUSER", "mu", "on", "nopass", "~bal:*", "+@all", "-del"})), "OK");
  ASSERT_EQ(Show(admin.Cmd({"SET", "bal:a", "100"})), "OK");
  ASSERT_EQ(Show(u.Cmd({"AUTH", "mu", "x"})), "OK");
  const std::vector<std::pair<Args, std::string>> steps = {
      {{"MULTI"}, "OK"},
      {{"DECRBY", "bal:a", "30"}, "QUEUED"},
      {{"DEL", "bal:b"}, "ERR<NOPERM this user has no permissions to run the DEL command or its subcommand>"},
      {{"SET", "other", "1"}, "ERR<NOPERM this user has no permissions to access one of the keys used as arguments>"},
      {{"EXEC"}, "ERR<EXECABORT Transaction discarded because of previous errors.>"},
  };
  for (const auto& [cmd, want] : steps) EXPECT_EQ(Show(u.Cmd(cmd)), want) << cmd[0];
  EXPECT_EQ(Show(admin.Cmd({"GET", "bal:a"})), "\"100\"");
}

}  // namespace
}  // namespace velk::test
