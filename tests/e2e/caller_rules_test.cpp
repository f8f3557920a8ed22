// Callers that are not ordinary clients run only what their kind allows:
// a master's stream, the append-only loader, and other clients while a
// script runs past its time limit. One table per kind, each row a class of
// command and what it meets.
#include <signal.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/fake_master.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using Args = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

// Starts `s` (with `env`), connects `c` to it and makes it a replica of `m`
// through `c`, resumed partially, link up.
void StartLinkedToFakeMaster(FakeMaster& m, ServerProcess& s, RespClient& c, const Env& env = {}) {
  ASSERT_TRUE(s.Start("", env));
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  ASSERT_EQ(Show(c.Cmd({"REPLICAOF", "127.0.0.1", std::to_string(m.port)})), "OK");
  ASSERT_TRUE(m.Accept());
  ASSERT_EQ(m.Handshake(s.port).size(), 3u);
  m.Send("+CONTINUE " + std::string(40, 'c') + "\r\n");
  ASSERT_TRUE(Eventually([&] { return Show(c.Cmd({"ROLE"})).find("\"connected\"") != std::string::npos; }));
}

struct MasterRow {
  const char* what;
  std::vector<Args> sent;  // then SET probe:<row> v
  bool applied;            // the row's own writes are applied
};

// What a master's stream may or may not carry, by class.
const std::vector<MasterRow>& MasterRows() {
  static const std::vector<MasterRow> rows = {
      {"a resynchronisation request", {{"PSYNC", "?", "-1"}}, false},
      {"the old resynchronisation request", {{"SYNC"}}, false},
      {"a blocking pop", {{"BLPOP", "nolist", "0"}}, false},
      {"a blocking move", {{"BLMOVE", "nolist", "dst", "LEFT", "RIGHT", "0"}}, false},
      {"a blocking stream read", {{"XREAD", "BLOCK", "0", "STREAMS", "nostream", "$"}}, false},
      {"a blocking group read", {{"XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", "nostream", ">"}}, false},
      {"a subscription", {{"SUBSCRIBE", "ch"}}, false},
      {"a pattern subscription", {{"PSUBSCRIBE", "ch*"}}, false},
      {"a monitor", {{"MONITOR"}}, false},
      {"a wait", {{"WAIT", "1", "0"}}, false},
      {"a migration", {{"MIGRATE", "127.0.0.1", "1", "probe:0", "0", "100"}}, false},
      {"a pause", {{"CLIENT", "PAUSE", "100000"}}, false},
      {"a role change", {{"REPLICAOF", "NO", "ONE"}}, false},
      {"a failover", {{"FAILOVER"}}, false},
      {"a shutdown", {{"SHUTDOWN", "NOSAVE"}}, false},
      {"a snapshot", {{"BGSAVE"}}, false},
      {"a rewrite", {{"BGREWRITEAOF"}}, false},
      {"a rewrite by configuration", {{"CONFIG", "SET", "appendonly", "yes"}}, false},
      {"a quit", {{"QUIT"}}, false},
      {"an unknown command", {{"NOSUCHCOMMAND"}}, false},
      {"a blocking pop inside a transaction", {{"MULTI"}, {"BLPOP", "nolist", "0"}, {"SET", "in-tx", "1"}, {"EXEC"}},
       true},
      {"a transaction", {{"MULTI"}, {"SET", "tx", "1"}, {"EXEC"}}, true},
      {"a publish", {{"PUBLISH", "ch", "m"}}, true},
      {"a ping", {{"PING"}}, true},
      {"another database", {{"SELECT", "1"}, {"SET", "db1", "1"}, {"SELECT", "0"}}, true},
  };
  return rows;
}

// The master's stream: commands a master never propagates are skipped with
// a log line; the stream goes on after them, the link stays and the offset
// counts every byte. Allowed rows are applied.
TEST(CallerRules, MasterLinkRunsOnlyWhatAStreamCarries) {
  const std::vector<MasterRow>& rows = MasterRows();
  FakeMaster m;
  ServerProcess s;
  RespClient c;
  ASSERT_NO_FATAL_FAILURE(StartLinkedToFakeMaster(m, s, c));
  int64_t sent = 0;
  auto send = [&](const Args& a) {
    std::string bytes = EncodeCommand(a);
    m.Send(bytes);
    sent += static_cast<int64_t>(bytes.size());
  };
  int i = 0;
  for (const MasterRow& r : rows) {
    SCOPED_TRACE(r.what);
    for (const Args& a : r.sent) send(a);
    std::string probe = "probe:" + std::to_string(i++);
    send({"SET", probe, "v"});
    ASSERT_TRUE(Eventually([&] { return Show(c.Cmd({"GET", probe})) == "\"v\""; }, 5000)) << s.Stdout();
    EXPECT_NE(Show(c.Cmd({"ROLE"})).find("\"connected\""), std::string::npos);
    if (!r.applied) {
      EXPECT_TRUE(s.WaitForOutput("which a replication stream does not carry: ignored", 5000));
    }
  }
  EXPECT_EQ(Show(c.Cmd({"GET", "tx"})), "\"1\"");
  EXPECT_EQ(Show(c.Cmd({"GET", "in-tx"})), "\"1\"");
  EXPECT_EQ(Show(c.Cmd({"EXISTS", "dst"})), "0");
  ASSERT_EQ(Show(c.Cmd({"SELECT", "1"})), "OK");
  EXPECT_EQ(Show(c.Cmd({"GET", "db1"})), "\"1\"");
  ASSERT_EQ(Show(c.Cmd({"SELECT", "0"})), "OK");
  // A pause, a subscription or a block would hold this client too.
  EXPECT_EQ(Show(c.Cmd({"PING"})), "PONG");
  EXPECT_EQ(Show(c.Cmd({"INFO", "persistence"})).find("aof_enabled:1"), std::string::npos);
  // The acknowledgement counts every byte of the stream.
  send({"REPLCONF", "GETACK", "*"});
  const std::string want = std::to_string(sent - static_cast<int64_t>(EncodeCommand({"REPLCONF", "GETACK", "*"}).size()));
  bool seen = false;
  for (int k = 0; k < 10 && !seen; k++) {
    std::vector<std::string> ack = m.Command();
    ASSERT_EQ(ack.size(), 3u);
    seen = ack[1] == "ACK" && ack[2] == want;
  }
  EXPECT_TRUE(seen) << want;
  EXPECT_EQ(s.Stdout().find("Caching the disconnected master state"), std::string::npos);
}

// The same rows called from a script the master sends: the script carries
// no more than the stream. A call the stream could not carry stops the
// script there (its next write is not made); the stream goes on.
TEST(CallerRules, MasterLinkScriptsCallOnlyWhatAStreamCarries) {
  const std::string body =
      "dudod.call('SET', KEYS[1], '1') dudod.call(unpack(ARGV)) dudod.call('SET', KEYS[2], '1') return 1";
  FakeMaster m;
  ServerProcess s;
  RespClient c;
  ASSERT_NO_FATAL_FAILURE(StartLinkedToFakeMaster(m, s, c));
  int i = 0;
  for (const MasterRow& r : MasterRows()) {
    if (r.sent.size() != 1) continue;
    SCOPED_TRACE(r.what);
    const std::string n = std::to_string(i++);
    Args eval{"EVAL", body, "2", "before:" + n, "after:" + n};
    eval.insert(eval.end(), r.sent[0].begin(), r.sent[0].end());
    m.Send(EncodeCommand(eval) + EncodeCommand({"SET", "probe:" + n, "v"}));
    ASSERT_TRUE(Eventually([&] { return Show(c.Cmd({"GET", "probe:" + n})) == "\"v\""; }, 5000)) << s.Stdout();
    EXPECT_EQ(Show(c.Cmd({"EXISTS", "before:" + n})), "1");
    EXPECT_EQ(Show(c.Cmd({"EXISTS", "after:" + n})), r.applied ? "1" : "0");
    EXPECT_NE(Show(c.Cmd({"ROLE"})).find("\"connected\""), std::string::npos);
  }
  EXPECT_EQ(Show(c.Cmd({"PING"})), "PONG");
  EXPECT_TRUE(s.WaitForOutput("A script the master sent calls 'MIGRATE', which a replication stream does not carry"));
  EXPECT_EQ(s.Stdout().find("Caching the disconnected master state"), std::string::npos);
}

// While a script on the replica runs past its limit the master's stream
// waits unread; once the script ends it goes on at once, without waiting
// for the master's next bytes.
TEST(CallerRules, MasterLinkWaitsOutABusyScript) {
  FakeMaster m;
  ServerProcess s;
  RespClient c, runner, stop;
  ASSERT_NO_FATAL_FAILURE(StartLinkedToFakeMaster(m, s, c, {{"SCRIPT_LUA_TIME_LIMIT", "100"}}));
  ASSERT_TRUE(runner.Connect("127.0.0.1", s.port));
  runner.timeoutMs = 30000;
  ASSERT_TRUE(runner.Send({"EVAL", "while dudod.call('PUBSUB', 'NUMSUB', 'stop')[2] == 0 do end return 1", "0"}));
  // Each probe on a connection of its own: a request read in the same pass
  // as the script's EVAL waits for the script's end.
  auto ask = [&](std::vector<std::string> cmd) {
    RespClient probe;
    probe.timeoutMs = 2000;
    return probe.Connect("127.0.0.1", s.port) ? Show(probe.Cmd(cmd)) : std::string();
  };
  ASSERT_TRUE(Eventually([&] { return ask({"EVAL", "return 1", "0"}).find("BUSY") != std::string::npos; }));
  m.Send(EncodeCommand({"SET", "held", "v"}));
  EXPECT_FALSE(Eventually([&] { return ask({"EXISTS", "held"}) == "1"; }, 500));
  ASSERT_TRUE(stop.Connect("127.0.0.1", s.port));
  ASSERT_TRUE(stop.Send({"SUBSCRIBE", "stop"}));
  EXPECT_EQ(Show(runner.Read()), "1");
  EXPECT_TRUE(Eventually([&] { return ask({"GET", "held"}) == "\"v\""; }, 3000)) << s.Stdout();
}

// The append-only loader replays only what a file holds: the writes, SELECT
// and transactions. Anything else stops the start with a format error that
// names the command and its offset.
TEST(CallerRules, FileLoaderReplaysOnlyWhatAFileHolds) {
  struct Row {
    const char* what;
    Args cmd;
  } refused[] = {
      {"a monitor", {"MONITOR"}},
      {"a wait", {"WAIT", "0", "0"}},
      {"a resynchronisation request", {"SYNC"}},
      {"a partial one", {"PSYNC", "?", "-1"}},
      {"a rewrite", {"BGREWRITEAOF"}},
      {"a snapshot", {"BGSAVE"}},
      {"a save", {"SAVE"}},
      {"a rewrite by configuration", {"CONFIG", "SET", "appendonly", "yes"}},
      {"a client kill", {"CLIENT", "KILL", "TYPE", "normal"}},
      {"a shutdown", {"SHUTDOWN", "NOSAVE"}},
      {"a pause", {"CLIENT", "PAUSE", "100000"}},
      {"a role change", {"REPLICAOF", "127.0.0.1", "1"}},
      {"a failover", {"FAILOVER"}},
      {"a blocking pop", {"BLPOP", "l", "0"}},
      {"a migration", {"MIGRATE", "127.0.0.1", "1", "k", "0", "100"}},
      {"a subscription", {"SUBSCRIBE", "ch"}},
      {"a publish", {"PUBLISH", "ch", "m"}},
      {"a script", {"EVAL", "return 1", "0"}},
      {"an acknowledgement request", {"REPLCONF", "GETACK", "*"}},
  };
  const std::string pre = EncodeCommand({"SET", "pre", "1"});
  const std::string after = EncodeCommand({"SET", "after", "1"});
  std::string data = MakeTempDir();
  std::string adir = data + "/appendonlydir/";
  auto writeSet = [&](const std::string& incr) {
    (void)!system(("rm -rf '" + adir + "' && mkdir -p '" + adir + "'").c_str());
    WriteFile(adir + "apendonly.manifest",
              "file apendonly.1.base.aof seq 1 type b\nfile apendonly.1.incr.aof seq 1 type i\n");
    WriteFile(adir + "apendonly.1.base.aof", "");
    WriteFile(adir + "apendonly.1.incr.aof", incr);
  };
  for (const Row& r : refused) {
    SCOPED_TRACE(r.what);
    writeSet(pre + EncodeCommand(r.cmd) + after);
    ExitResult x = RunServer({}, AofYaml(), {{"RDB_DIR", data}}, 15000);
    EXPECT_EQ(x.status, 1) << x.out << x.err;
    EXPECT_NE(x.out.find("Bad file format reading the append only file: '" + r.cmd[0] + "' at offset " +
                         std::to_string(pre.size())),
              std::string::npos)
        << x.out;
  }
  // What a file holds loads.
  writeSet(pre + EncodeCommand({"SELECT", "1"}) + EncodeCommand({"MULTI"}) + EncodeCommand({"SET", "tx", "1"}) +
           EncodeCommand({"EXEC"}) + EncodeCommand({"SELECT", "0"}) + after);
  ServerProcess s;
  ASSERT_TRUE(s.Start(AofYaml(), {{"RDB_DIR", data}})) << s.Stdout();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  EXPECT_EQ(Show(c.Cmd({"MGET", "pre", "after"})), "[\"1\", \"1\"]");
  EXPECT_EQ(Show(c.Cmd({"SELECT", "1"})), "OK");
  EXPECT_EQ(Show(c.Cmd({"GET", "tx"})), "\"1\"");
  (void)!system(("rm -rf '" + data + "'").c_str());
}

// FLUSHALL with save points starts a snapshot; inside a transaction or a
// script it waits until the unit is whole, so the snapshot and a restart
// from it hold the writes after the FLUSHALL too.
TEST(CallerRules, FlushallInsideAUnitSnapshotsTheWholeUnit) {
  struct Row {
    const char* what;
    std::vector<Args> sent;
  } rows[] = {
      {"a transaction", {{"MULTI"}, {"SET", "a", "1"}, {"FLUSHALL"}, {"SET", "b", "2"}, {"EXEC"}}},
      {"a script",
       {{"EVAL", "dudod.call('SET', 'a', '1') dudod.call('FLUSHALL') dudod.call('SET', 'b', '2') return 1", "0"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string data = MakeTempDir();
    const Env env{{"RDB_DIR", data}, {"RDB_SAVE", "3600 1"}};
    ServerProcess s;
    ASSERT_TRUE(s.Start("", env)) << s.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
    for (const Args& a : r.sent) ASSERT_TRUE(c.Cmd(a).ok());
    ASSERT_TRUE(s.WaitForOutput("Background saving terminated with success")) << s.Stdout();
    ASSERT_TRUE(s.Signal(SIGKILL));
    ASSERT_TRUE(s.Wait());
    ServerProcess again;
    ASSERT_TRUE(again.Start("", env)) << again.Stderr();
    RespClient d;
    ASSERT_TRUE(d.Connect("127.0.0.1", again.port));
    EXPECT_EQ(Show(d.Cmd({"MGET", "a", "b"})), "[(nil), \"2\"]");
    (void)!system(("rm -rf '" + data + "'").c_str());
  }
}

// While a script runs past its limit, everything that would cut a snapshot,
// a rewrite, a pause, a shutdown or a new replication through it answers
// BUSY, alone or at EXEC; afterwards a restart holds the whole script.
struct BusyRow {
  const char* what;
  std::vector<Args> sent;
};

void PrintTo(const BusyRow& r, std::ostream* os) { *os << r.what << (r.sent.size() > 1 ? " in MULTI" : ""); }

const std::string kBusyReply = "ERR<BUSY Velk is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.>";

// INCR c and RPUSH l a, past the limit until a client subscribes to "stop",
// then INCR c and RPUSH l b.
const char* kHalves =
    "dudod.call('INCR', 'c') dudod.call('RPUSH', 'l', 'a') "
    "while dudod.call('PUBSUB', 'NUMSUB', 'stop')[2] == 0 do end "
    "dudod.call('INCR', 'c') dudod.call('RPUSH', 'l', 'b') return 'done'";

struct BusyScriptRule : ::testing::TestWithParam<BusyRow> {
  std::string data = MakeTempDir();
  void TearDown() override { (void)!system(("rm -rf '" + data + "'").c_str()); }
};

TEST_P(BusyScriptRule, AnswersBusyAndTheRestartHoldsTheWholeScript) {
  const BusyRow& row = GetParam();
  const Env env{{"RDB_DIR", data}, {"SCRIPT_LUA_TIME_LIMIT", "100"}};
  ServerProcess s;
  ASSERT_TRUE(s.Start("", env)) << s.Stderr();
  RespClient a, b;
  ASSERT_TRUE(a.Connect("127.0.0.1", s.port));
  ASSERT_TRUE(b.Connect("127.0.0.1", s.port));
  a.timeoutMs = 30000;
  ASSERT_TRUE(a.Send({"EVAL", kHalves, "0"}));
  ASSERT_TRUE(Eventually([&] { return Show(b.Cmd({"EVAL", "return 1", "0"})) == kBusyReply; }));
  for (size_t i = 0; i < row.sent.size(); i++) {
    const Args& cmd = row.sent[i];
    std::string want = row.sent.size() == 1 || i + 1 == row.sent.size() ? kBusyReply : i == 0 ? "OK" : "QUEUED";
    EXPECT_EQ(Show(b.Cmd(cmd)), want) << cmd[0];
  }
  // Reads still run.
  EXPECT_EQ(Show(b.Cmd({"GET", "c"})), "\"1\"");
  RespClient stop;
  ASSERT_TRUE(stop.Connect("127.0.0.1", s.port));
  ASSERT_TRUE(stop.Send({"SUBSCRIBE", "stop"}));
  EXPECT_EQ(Show(a.Read()), "\"done\"");
  EXPECT_EQ(Show(b.Cmd({"INFO", "replication"})).find("role:slave"), std::string::npos);
  // The script as a whole goes into a new file set, which the restart loads.
  EXPECT_EQ(Show(b.Cmd({"CONFIG", "SET", "appendonly", "yes"})), "OK");
  ASSERT_TRUE(s.WaitForOutput("Background AOF rewrite finished successfully")) << s.Stdout();
  ASSERT_TRUE(s.Signal(SIGKILL));
  ASSERT_TRUE(s.Wait());
  ServerProcess again;
  ASSERT_TRUE(again.Start(AofYaml(), env)) << again.Stdout();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", again.port));
  EXPECT_EQ(Show(c.Cmd({"GET", "c"})), "\"2\"");
  EXPECT_EQ(Show(c.Cmd({"LRANGE", "l", "0", "-1"})), "[\"a\", \"b\"]");
}

std::vector<BusyRow> busyRows() {
  const std::vector<std::pair<const char*, Args>> forms = {
      {"snapshot", {"BGSAVE"}},
      {"save", {"SAVE"}},
      {"rewrite", {"BGREWRITEAOF"}},
      {"rewrite_by_configuration", {"CONFIG", "SET", "appendonly", "yes"}},
      {"pause", {"CLIENT", "PAUSE", "5000", "WRITE"}},
      {"failover", {"FAILOVER"}},
      {"role_change", {"REPLICAOF", "127.0.0.1", "1"}},
      {"saving_shutdown", {"SHUTDOWN", "SAVE"}},
  };
  std::vector<BusyRow> rows;
  for (const auto& [what, cmd] : forms) {
    rows.push_back({what, {cmd}});
    rows.push_back({what, {{"MULTI"}, cmd, {"EXEC"}}});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Forms, BusyScriptRule, ::testing::ValuesIn(busyRows()),
                         [](const ::testing::TestParamInfo<BusyRow>& p) {
                           return std::string(p.param.what) + (p.param.sent.size() > 1 ? "_in_multi" : "");
                         });

}  // namespace
}  // namespace velk::test
