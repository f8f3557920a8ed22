// Snapshot files end to end: restarts, BGSAVE, the exact cut, load failures
// and failed saves.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Reads that describe a data set by value, type and TTL presence.
const std::vector<std::vector<std::string>> kReads = {
    {"GET", "s"},           {"GET", "n"},        {"LRANGE", "l", "0", "-1"},
    {"HGET", "h", "f"},     {"HLEN", "h"},       {"SCARD", "set"},
    {"SISMEMBER", "set", "x"}, {"ZRANGE", "z", "0", "-1", "WITHSCORES"},
    {"PFCOUNT", "p"},       {"XLEN", "x"},       {"XINFO", "GROUPS", "x"},
    {"TYPE", "p"},          {"EXISTS", "gone", "renamed", "s2"},
    {"GET", "counter"},     {"GET", "app"},      {"TTL", "nottl"},
};

// Each key here has a matching read in kReads, except ttl, which snapshot() checks by itself. XADD
// must come before XGROUP CREATE, which fails on a key that does not exist unless MKSTREAM is
// given. The names renamed and s2 are left unset on purpose, so EXISTS counts 1 (gone alone) until
// a test changes them.
void fill(RespClient& c) {
  c.Cmd({"SET", "s", "hello"});
  c.Cmd({"SET", "n", "42"});
  c.Cmd({"RPUSH", "l", "a", "b", "c"});
  c.Cmd({"HSET", "h", "f", "v"});
  c.Cmd({"SADD", "set", "x", "y", "3"});
  c.Cmd({"ZADD", "z", "1.5", "a", "2", "b"});
  c.Cmd({"PFADD", "p", "a", "b", "c"});
  c.Cmd({"XADD", "x", "1-1", "f", "v"});
  c.Cmd({"XGROUP", "CREATE", "x", "g", "0"});
  c.Cmd({"SET", "gone", "v"});
  c.Cmd({"SET", "counter", "10"});
  c.Cmd({"SET", "app", "x"});
  c.Cmd({"SET", "ttl", "v", "EX", "1000"});
  c.Cmd({"SET", "nottl", "v"});
}

// Turns the selected database into a list of reply texts in kReads order, so two equal lists mean
// equal data for those reads. It follows the connection's SELECT, so callers must be on database
// 0.
std::vector<std::string> snapshot(RespClient& c) {
  std::vector<std::string> out;
  for (const auto& r : kReads) out.push_back(Show(c.Cmd(r)));
  Reply ttl = c.Cmd({"TTL", "ttl"});
  // Seconds pass between two snapshots, so the exact TTL cannot be compared. Anything above 900 of
  // the 1000 set by fill() becomes one fixed text, while a lost expiry (-1) or a missing key (-2)
  // shows as its number and breaks the comparison.
  out.push_back(ttl.integer > 900 ? "ttl-kept" : Show(ttl));
  return out;
}

// GoogleTest builds a new fixture for each test, so every test has its own directory, and the
// servers started within one test share it through RDB_DIR.
struct Snapshot : ::testing::Test {
  std::string data = MakeTempDir();
  void TearDown() override { (void)!system(("rm -rf '" + data + "'").c_str()); }
  Env env(Env extra = {}) {
    Env e{{"RDB_DIR", data}};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // Counts success lines in all the output so far, not only new ones: after a background save that
  // already succeeded, waiting for the next one needs a higher n.
  bool saved(ServerProcess& s, size_t n = 1) {
    return Eventually([&] { return CountOf(s.Stdout(), "Background saving terminated with success.") >= n; });
  }
};

TEST_F(Snapshot, EveryTypeSurvivesARestart) {
  std::vector<std::string> before;
  {
    ServerProcess a;
    ASSERT_TRUE(a.Start("", env({{"RDB_SAVE", "3600 1"}}))) << a.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
    fill(c);
    before = snapshot(c);
    // No save command is sent, so the file checked below has to come from the server's own stop on
    // SIGTERM, with the save rule of RDB_SAVE set.
    ASSERT_TRUE(a.Signal(SIGTERM));
    ASSERT_TRUE(a.Wait());
    EXPECT_EQ(a.result.status, 0) << a.result.err;
  }
  ASSERT_TRUE(FileExists(data + "/dump.rdb"));
  ServerProcess b;
  ASSERT_TRUE(b.Start("", env())) << b.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", b.port));
  EXPECT_EQ(snapshot(c), before);
  EXPECT_NE(b.Stdout().find("DB loaded from disk: "), std::string::npos);
}

// A slowed saver and one pipelined connection changing keys around BGSAVE:
// the file holds the data set as it was when BGSAVE ran.
TEST_F(Snapshot, BackgroundSaveIsAnExactCut) {
  ServerProcess a;
  ASSERT_TRUE(a.Start("", env({{"VELK_TEST_SAVER_DELAY_US", "1000"}}))) << a.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  fill(c);
  // These keys lengthen the slowed save, so that the commands after BGSAVE run while it is still
  // under way.
  for (int i = 0; i < 500; i++) c.Cmd({"SET", "bulk" + std::to_string(i), std::to_string(i)});
  // A key in a second database lets the later FLUSHDB test the cut there too. The switch back to 0
  // is needed before snapshot() reads.
  c.Cmd({"SELECT", "1"});
  c.Cmd({"SET", "in1", "v"});
  c.Cmd({"SELECT", "0"});
  std::vector<std::string> before = snapshot(c);
  std::vector<std::vector<std::string>> burst = {
      {"BGSAVE"},
      {"BGSAVE"},
      {"SET", "s", "changed"},
      {"INCR", "counter"},
      {"LPUSH", "l", "z"},
      {"HSET", "h", "f", "w", "g", "x"},
      {"APPEND", "app", "more"},
      {"EXPIRE", "nottl", "500"},
      {"PERSIST", "ttl"},
      {"DEL", "gone"},
      {"RENAME", "n", "renamed"},
      {"SET", "s2", "new"},
      {"SREM", "set", "x"},
      {"SET", "bulk499", "changed"},
      {"DEL", "bulk250"},
      {"SELECT", "1"},
      {"FLUSHDB"},
      {"SELECT", "0"},
  };
  // One write carries the whole burst, so no round trip separates BGSAVE from the changes. Replies
  // come back in command order, one Read for each, so replies[1] belongs to the second BGSAVE,
  // refused because the first still runs.
  std::string wire;
  for (const auto& cmd : burst) wire += EncodeCommand(cmd);
  ASSERT_TRUE(c.SendRaw(wire));
  std::vector<Reply> replies;
  for (size_t i = 0; i < burst.size(); i++) replies.push_back(c.Read());
  EXPECT_EQ(Show(replies[0]), "Background saving started");
  EXPECT_EQ(Show(replies[1]), "ERR<ERR Background save already in process>");
  ASSERT_TRUE(saved(a)) << a.Stdout();
  // SIGKILL leaves the server no chance to save again on its way out, which could replace the file
  // under test with the changed data.
  a.Signal(SIGKILL);
  a.Wait();

  ServerProcess b;
  ASSERT_TRUE(b.Start("", env())) << b.Stderr();
  RespClient d;
  ASSERT_TRUE(d.Connect("127.0.0.1", b.port));
  // "n" was renamed after the cut: the file has "n", not "renamed".
  std::vector<std::string> got = snapshot(d);
  EXPECT_EQ(got, before);
  // kReads does not cover the bulk keys. One was deleted and the other overwritten after the cut,
  // so both must still hold their own index.
  EXPECT_EQ(Show(d.Cmd({"GET", "bulk250"})), "\"250\"");
  EXPECT_EQ(Show(d.Cmd({"GET", "bulk499"})), "\"499\"");
  d.Cmd({"SELECT", "1"});
  EXPECT_EQ(Show(d.Cmd({"GET", "in1"})), "\"v\"");
}

TEST_F(Snapshot, FailedLoadIsMovedAside) {
  // The text starts with the nine header bytes of a real snapshot, so it is what follows them that
  // cannot be loaded.
  WriteFile(data + "/dump.rdb", "DUDOD0009 not a snapshot");
  ServerProcess a;
  ASSERT_TRUE(a.Start("", env())) << a.Stderr();
  EXPECT_FALSE(FileExists(data + "/dump.rdb"));
  bool aside = false;
  for (const auto& entry : std::filesystem::directory_iterator(data))
    aside |= entry.path().filename().string().rfind("dump.rdb.bad-", 0) == 0;
  EXPECT_TRUE(aside);
  EXPECT_NE(a.Stdout().find("start velk-server without rdb file load"), std::string::npos) << a.Stdout();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  EXPECT_EQ(Show(c.Cmd({"PING"})), "PONG");
}

// A killed save and a failed one leave the old file whole and loadable.
TEST_F(Snapshot, KilledOrFailedSaveKeepsTheOldFile) {
  std::string old;
  {
    ServerProcess a;
    ASSERT_TRUE(a.Start("", env({{"VELK_TEST_SAVER_DELAY_US", "2000"}}))) << a.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
    c.Cmd({"SET", "k", "old"});
    ASSERT_EQ(Show(c.Cmd({"BGSAVE"})), "Background saving started");
    // BGSAVE replies when the save starts, so the file may be read only after the success line.
    ASSERT_TRUE(saved(a));
    old = ReadFile(data + "/dump.rdb");
    // With k that makes 1001 keys, and at 2000 microseconds each the save takes about 2 s.
    for (int i = 0; i < 1000; i++) c.Cmd({"SET", "k" + std::to_string(i), "v"});
    ASSERT_EQ(Show(c.Cmd({"BGSAVE"})), "Background saving started");
    // Part way into the 2 s save, which shows no progress to wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    a.Signal(SIGKILL);
    a.Wait();
  }
  EXPECT_EQ(ReadFile(data + "/dump.rdb"), old);
  {
    ServerProcess a;
    ASSERT_TRUE(a.Start("", env())) << a.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
    EXPECT_EQ(Show(c.Cmd({"GET", "k"})), "\"old\"");
    // Writes to the temporary file fail.
    const std::string temp = data + "/temp-" + std::to_string(a.pid) + ".rdb";
    ::unlink(temp.c_str());
    // The name holds the server's pid, so the link can only be made after the start. Writes to
    // /dev/full fail with ENOSPC as on a full disk.
    ASSERT_EQ(::symlink("/dev/full", temp.c_str()), 0);
    c.Cmd({"SET", "k", "new"});
    ASSERT_EQ(Show(c.Cmd({"BGSAVE"})), "Background saving started");
    ASSERT_TRUE(Eventually([&] { return a.Stdout().find("Background saving error") != std::string::npos; }));
    EXPECT_EQ(ReadFile(data + "/dump.rdb"), old);
    EXPECT_FALSE(FileExists(temp));
  }
}

TEST_F(Snapshot, FailedRenameKeepsNothingHalfWritten) {
  ServerProcess a;
  // The directory made next takes the snapshot's name, and a file cannot be renamed over a
  // directory. It is made after the start so that loading does not meet it.
  ASSERT_TRUE(a.Start("", env())) << a.Stderr();
  ::mkdir((data + "/dump.rdb").c_str(), 0755);
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  c.Cmd({"SET", "k", "v"});
  ASSERT_EQ(Show(c.Cmd({"BGSAVE"})), "Background saving started");
  ASSERT_TRUE(Eventually([&] { return a.Stdout().find("Background saving error") != std::string::npos; }))
      << a.Stdout();
  EXPECT_FALSE(FileExists(data + "/temp-" + std::to_string(a.pid) + ".rdb"));
  // The failure is over: the next BGSAVE may start, and succeeds once
  // the target name is free.
  ::rmdir((data + "/dump.rdb").c_str());
  // Asks again until a BGSAVE is accepted, as the error line may appear before the failed save is
  // fully cleared.
  EXPECT_TRUE(Eventually([&] { return Show(c.Cmd({"BGSAVE"})) == "Background saving started"; }));
  EXPECT_TRUE(saved(a));
}

// FLUSHALL stops a running save: the old file stays and the next save
// starts from a clean state.
TEST_F(Snapshot, FlushallStopsARunningSave) {
  ServerProcess a;
  ASSERT_TRUE(a.Start("", env({{"VELK_TEST_SAVER_DELAY_US", "2000"}}))) << a.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  c.Cmd({"SET", "k", "old"});
  ASSERT_EQ(Show(c.Cmd({"SAVE"})), "OK");
  std::string old = ReadFile(data + "/dump.rdb");
  for (int i = 0; i < 1000; i++) c.Cmd({"SET", "k" + std::to_string(i), "v"});
  ASSERT_EQ(Show(c.Cmd({"BGSAVE"})), "Background saving started");
  // The checks below do not wait, so by the time FLUSHALL replies the save must have ended and its
  // temporary file be gone.
  EXPECT_EQ(Show(c.Cmd({"FLUSHALL"})), "OK");
  EXPECT_EQ(ReadFile(data + "/dump.rdb"), old);
  EXPECT_FALSE(FileExists(data + "/temp-" + std::to_string(a.pid) + ".rdb"));
  c.Cmd({"SET", "after", "v"});
  ASSERT_EQ(Show(c.Cmd({"BGSAVE"})), "Background saving started");
  // Waits for a first success line, which counts on neither SAVE nor the stopped save having
  // logged one.
  ASSERT_TRUE(saved(a));
  a.Signal(SIGKILL);
  a.Wait();
  ServerProcess b;
  ASSERT_TRUE(b.Start("", env())) << b.Stderr();
  RespClient d;
  ASSERT_TRUE(d.Connect("127.0.0.1", b.port));
  EXPECT_EQ(Show(d.Cmd({"DBSIZE"})), "1");
  EXPECT_EQ(Show(d.Cmd({"GET", "after"})), "\"v\"");
}

}  // namespace
}  // namespace velk::test
