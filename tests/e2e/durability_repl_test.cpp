// What a torn append-only tail, a master's bad snapshot, a read-only
// refusal inside MULTI and a switch to replica inside EXEC leave behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/fake_master.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

struct DurabilityRepl : ::testing::Test {
  std::string data = MakeTempDir();
  void TearDown() override { (void)!system(("rm -rf '" + data + "'").c_str()); }
};

// A script's writes reach the file as one MULTI block (one write alone stays
// bare), so a tail torn inside the block loads none of them.
TEST_F(DurabilityRepl, ScriptWritesLoadAllOrNoneFromATornTail) {
  const std::string conf =
      "AppendOnlyMode:\n  AppendOnly: \"yes\"\n  AppendFSync: \"always\"\n  AofLoadTruncated: \"yes\"\n";
  const std::string incr = data + "/appendonlydir/apendonly.1.incr.aof";
  const std::string three =
      "dudod.call('SET', KEYS[1], 'x') dudod.call('SET', KEYS[2], 'x') dudod.call('SET', KEYS[3], 'x')";
  std::string block = EncodeCommand({"MULTI"}) + EncodeCommand({"SET", "a", "x"}) + EncodeCommand({"SET", "b", "x"}) +
                      EncodeCommand({"SET", "c", "x"}) + EncodeCommand({"EXEC"});
  {
    ServerProcess s;
    ASSERT_TRUE(s.Start(conf, {{"RDB_DIR", data}})) << s.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
    EXPECT_EQ(Show(c.Cmd({"EVAL", "return dudod.call('SET', KEYS[1], '1')", "1", "one"})), "OK");
    std::string single = EncodeCommand({"SELECT", "0"}) + EncodeCommand({"SET", "one", "1"});
    EXPECT_EQ(ReadFile(incr), single);
    EXPECT_EQ(Show(c.Cmd({"EVAL", three, "3", "a", "b", "c"})), "(nil)");
    EXPECT_EQ(ReadFile(incr), single + block);
    ASSERT_TRUE(s.Signal(SIGKILL));
    ASSERT_TRUE(s.Wait());
  }
  // The tail ends inside the script's third write.
  off_t size = static_cast<off_t>(ReadFile(incr).size());
  ASSERT_EQ(::truncate(incr.c_str(), size - static_cast<off_t>(EncodeCommand({"EXEC"}).size()) - 10), 0);
  ServerProcess s;
  ASSERT_TRUE(s.Start(conf, {{"RDB_DIR", data}})) << s.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  EXPECT_EQ(Show(c.Cmd({"GET", "one"})), "\"1\"");
  EXPECT_EQ(Show(c.Cmd({"EXISTS", "a", "b", "c"})), "0");
}

// The RDB bytes of a snapshot: header, the records given, end and a zero
// checksum (accepted as "saved with checksum disabled").
std::string Snapshot(const std::string& records) {
  return "DUDOD0009" + records + "\xff" + std::string(8, '\0');
}
// One string key in the database selected before.
std::string StringKey(const std::string& key, const std::string& value) {
  return std::string("\x00", 1) + char(key.size()) + key + char(value.size()) + value;
}
std::string SelectDb(int id) { return std::string("\xfe", 1) + char(id); }

// A replica whose load of its master's snapshot fails serves no part of it,
// keeps its own snapshot file, stays up and syncs again.
TEST_F(DurabilityRepl, ReplicaDropsAFailedSyncLoadAndSyncsAgain) {
  struct Case {
    std::string name;
    std::string records;  // loaded before the load fails
    std::string why;      // the log line that says why
  } cases[] = {
      {"database index 16", SelectDb(0) + StringKey("a", "1") + SelectDb(16),
       "Data file was created with a server configured to handle more than 16 databases"},
      {"bad type byte", SelectDb(0) + StringKey("a", "1") + "\x64", "Short read or OOM loading DB."},
  };
  // One case per call, so that a failed assertion ends only its case.
  auto run = [&](const Case& k, const std::string& dir) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    FakeMaster m;
    ServerProcess s;
    ASSERT_TRUE(s.Start("", {{"RDB_DIR", dir}, {"REPLICA_OF", "127.0.0.1 " + std::to_string(m.port)}}))
        << s.Stderr();
    auto fullSync = [&](const std::string& rdb) {
      ASSERT_TRUE(m.Accept());
      EXPECT_EQ(m.Handshake(s.port).at(0), "PSYNC");
      m.Send("+FULLRESYNC " + std::string(40, 'a') + " 0\r\n$" + std::to_string(rdb.size()) + "\r\n" + rdb);
    };
    fullSync(Snapshot(k.records));
    EXPECT_TRUE(m.Closed());
    EXPECT_TRUE(s.WaitForOutput(k.why));
    EXPECT_TRUE(s.WaitForOutput("Failed trying to load the MASTER synchronization DB from disk"));
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", s.port)) << "the replica exited";
    EXPECT_EQ(Show(c.Cmd({"DBSIZE"})), "0");
    EXPECT_FALSE(FileExists(dir + "/dump.rdb"));
    // The cron syncs again, and a good snapshot then replaces the data set.
    fullSync(Snapshot(SelectDb(0) + StringKey("good", "v")));
    EXPECT_TRUE(Eventually([&] { return Show(c.Cmd({"GET", "good"})) == "\"v\""; }));
    EXPECT_EQ(Show(c.Cmd({"DBSIZE"})), "1");
    EXPECT_TRUE(FileExists(dir + "/dump.rdb"));
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    run(k, data + "/" + std::to_string(&k - cases));
  }
}

// A write the read-only replica refuses inside MULTI spoils the transaction.
TEST_F(DurabilityRepl, ReadOnlyRefusalInsideMultiAbortsExec) {
  ServerProcess s;
  ASSERT_TRUE(s.Start("", {{"RDB_DIR", data}, {"REPLICA_OF", "127.0.0.1 " + std::to_string(FreePort())}}))
      << s.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  EXPECT_EQ(Show(c.Cmd({"MULTI"})), "OK");
  EXPECT_EQ(Show(c.Cmd({"SET", "k", "v"})), "ERR<READONLY You can't write against a read only replica.>");
  EXPECT_EQ(Show(c.Cmd({"GET", "k"})), "QUEUED");
  EXPECT_EQ(Show(c.Cmd({"EXEC"})), "ERR<EXECABORT Transaction discarded because of previous errors.>");
}

// A master that turns replica inside EXEC closes, in its backlog, the MULTI
// block it opened there: a replica continuing from before the block gets
// the whole of it.
TEST_F(DurabilityRepl, MasterTurnedReplicaInsideExecClosesTheBlockInTheBacklog) {
  FakeMaster m;
  ServerProcess s;
  ASSERT_TRUE(s.Start("Replication:\n  ReplPingSlavePeriod: 3600\n", {{"RDB_DIR", data}})) << s.Stderr();
  RespClient first;  // a replica, so that the backlog exists
  ASSERT_TRUE(first.Connect("127.0.0.1", s.port));
  ASSERT_TRUE(first.Send({"PSYNC", "?", "-1"}));
  ASSERT_EQ(first.Read().str.substr(0, 11), "FULLRESYNC ");
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  EXPECT_EQ(Show(c.Cmd({"SET", "before", "1"})), "OK");
  std::string replid = InfoField(c, "master_replid");
  std::string from = std::to_string(std::stoll(InfoField(c, "master_repl_offset")) + 1);
  EXPECT_EQ(Show(c.Cmd({"MULTI"})), "OK");
  EXPECT_EQ(Show(c.Cmd({"SET", "k", "v"})), "QUEUED");
  EXPECT_EQ(Show(c.Cmd({"REPLICAOF", "127.0.0.1", std::to_string(m.port)})), "QUEUED");
  EXPECT_EQ(Show(c.Cmd({"EXEC"})), "[OK, OK]");
  // The new master continues this server's history.
  ASSERT_TRUE(m.Accept());
  EXPECT_EQ(m.Handshake(s.port).at(0), "PSYNC");
  m.Send("+CONTINUE\r\n");
  ASSERT_TRUE(Eventually([&] { return Show(c.Cmd({"ROLE"})).find("\"connected\"") != std::string::npos; }));
  RespClient sub;
  ASSERT_TRUE(sub.Connect("127.0.0.1", s.port));
  sub.timeoutMs = 1000;
  ASSERT_TRUE(sub.Send({"PSYNC", replid, from}));
  std::string want = "+CONTINUE\r\n" + EncodeCommand({"MULTI"}) + EncodeCommand({"SET", "k", "v"}) + EncodeCommand({"EXEC"});
  EXPECT_EQ(sub.ReadRaw(want.size()), want);
}

}  // namespace
}  // namespace velk::test
