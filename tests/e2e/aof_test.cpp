// The append-only file end to end: the file set on disk, restarts, the
// loading failure table, rewrites, switching it on and off, write and sync
// failures.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"
#include "e2e/aof_dir_fixture.h"

namespace velk::test {
namespace {


// Fixture for the append-only file tests. Scenarios either build the file set by hand with
// writeSet before a server starts, or let a server make it and then read the files back. File
// names are joined straight onto adir, so adir has to end with a slash.
struct Aof : AofDirTest {
  // A set of one command-form base and the given incr file text.
  void writeSet(const std::string& base, const std::string& incr) {
    (void)!system(("mkdir -p '" + adir + "'").c_str());
    // The manifest has to name exactly the two files written below it, both at sequence 1: type b
    // marks the base, type i the incremental file. A server that starts on this set goes on from
    // these numbers, so a first rewrite would use 2.
    WriteFile(adir + "apendonly.manifest",
              "file apendonly.1.base.aof seq 1 type b\nfile apendonly.1.incr.aof seq 1 type i\n");
    // An empty base is valid input here. Callers pass "" when the content of interest is in the
    // incremental file alone.
    WriteFile(adir + "apendonly.1.base.aof", base);
    WriteFile(adir + "apendonly.1.incr.aof", incr);
  }
  // Waits until the success line has shown up at least n times in the server's output. The count
  // runs over the whole output since the process started, so waiting for a second rewrite on the
  // same server needs n = 2; the default returns at once if an earlier rewrite already finished.
  bool rewritten(ServerProcess& s, size_t n = 1) {
    return Eventually([&] {
      std::string out = s.Stdout();
      size_t k = 0;
      // Each search resumes one character past the last match; resuming at the match itself would
      // find the same line forever.
      for (size_t at = out.find("Background AOF rewrite finished successfully"); at != std::string::npos;
           at = out.find("Background AOF rewrite finished successfully", at + 1))
        k++;
      return k >= n;
    });
  }
};

// Under everysec a write may wait behind a pending sync; always writes and
// syncs every pass.
const char* kAlways = "  AppendFSync: \"always\"\n";

// Uses the always policy so that the incremental file can be read directly after a reply, with no
// wait for a later write or sync.
TEST_F(Aof, FirstStartWritesTheSetAndSelectOnce) {
  ServerProcess a;
  ASSERT_TRUE(a.Start(AofYaml(kAlways), env())) << a.Stderr();
  EXPECT_EQ(ReadFile(adir + "apendonly.manifest"),
            "file apendonly.1.base.rdb seq 1 type b\nfile apendonly.1.incr.aof seq 1 type i\n");
  EXPECT_TRUE(FileExists(adir + "apendonly.1.base.rdb"));
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  EXPECT_EQ(Show(c.Cmd({"SET", "k", "v"})), "OK");
  EXPECT_EQ(Show(c.Cmd({"SET", "k2", "v"})), "OK");
  // The whole file is compared, so an extra record would fail too. SELECT 0 comes before the first
  // write because a replay has to know the database; the second SET goes to the same one and adds
  // no SELECT.
  EXPECT_EQ(ReadFile(adir + "apendonly.1.incr.aof"),
            "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n"
            "*3\r\n$3\r\nSET\r\n$2\r\nk2\r\n$1\r\nv\r\n");
  EXPECT_EQ(InfoField(c, "aof_enabled"), "1");
  EXPECT_EQ(InfoField(c, "aof_last_write_status"), "ok");
}

// Every type, a transaction and several databases survive kill -9, from an
// RDB-form and a command-form base with incr files after them.
TEST_F(Aof, DataSurvivesKillInBothBaseForms) {
  // The order matters, since the SELECT entries act on the connection: "far" lives in database 5
  // and is read between SELECT 5 and the final SELECT 0, which puts the connection back. The same
  // list runs before the kill and after the restart, so the replies can be compared as text.
  const std::vector<std::vector<std::string>> reads = {
      {"GET", "s"},       {"LRANGE", "l", "0", "-1"}, {"HGETALL", "h"},        {"SCARD", "set"},
      {"ZRANGE", "z", "0", "-1", "WITHSCORES"},       {"PFCOUNT", "p"},        {"XLEN", "x"},
      {"XINFO", "GROUPS", "x"},                       {"GET", "tx"},           {"GET", "tx2"},
      {"EXISTS", "gone"},                             {"SELECT", "5"},         {"GET", "far"},
      {"SELECT", "0"}};
  auto readAll = [&](RespClient& c) {
    std::vector<std::string> out;
    for (const auto& r : reads) out.push_back(Show(c.Cmd(r)));
    return out;
  };
  for (std::string preamble : {"yes", "no"}) {
    SCOPED_TRACE(preamble);
    (void)!system(("rm -rf '" + adir + "'").c_str());
    std::vector<std::string> before;
    {
      ServerProcess a;
      ASSERT_TRUE(a.Start(AofYaml(kAlways + ("  AofUseRdbPreamble: \"" + preamble + "\"\n")), env())) << a.Stderr();
      RespClient c;
      ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
      c.Cmd({"SET", "s", "hello"});
      c.Cmd({"RPUSH", "l", "a", "b", "3"});
      c.Cmd({"HSET", "h", "f", "v"});
      c.Cmd({"SADD", "set", "x", "1"});
      c.Cmd({"ZADD", "z", "1.5", "a"});
      c.Cmd({"PFADD", "p", "a", "b", "c"});
      c.Cmd({"XADD", "x", "1-1", "f", "v"});
      c.Cmd({"XGROUP", "CREATE", "x", "g", "0"});
      c.Cmd({"SET", "gone", "v"});
      // Splits the data over both files. What was written so far goes to the new base, what
      // follows to the new incremental file. The key "gone" is set before this point and deleted
      // after it, so EXISTS gives 0 only if the incremental file is replayed on top of the base.
      EXPECT_EQ(Show(c.Cmd({"BGREWRITEAOF"})), "Background append only file rewriting started");
      ASSERT_TRUE(rewritten(a)) << a.Stdout();
      c.Cmd({"MULTI"});
      c.Cmd({"SET", "tx", "1"});
      c.Cmd({"INCR", "tx"});
      c.Cmd({"DEL", "gone"});
      c.Cmd({"EXEC"});
      c.Cmd({"SET", "tx2", "b"});
      c.Cmd({"SELECT", "5"});
      c.Cmd({"SET", "far", "5"});
      c.Cmd({"SELECT", "0"});
      // The expected replies come from the live server, just before SIGKILL takes away any chance
      // of an orderly flush.
      before = readAll(c);
      a.Signal(SIGKILL);
      a.Wait();
    }
    // The first start made sequence 1 and the rewrite moved to 2. The extension shows which form
    // the base was written in, so both passes really test different loaders.
    EXPECT_TRUE(FileExists(adir + (preamble == "yes" ? "apendonly.2.base.rdb" : "apendonly.2.base.aof")));
    ServerProcess b;
    ASSERT_TRUE(b.Start(AofYaml(), env())) << b.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", b.port));
    EXPECT_EQ(readAll(c), before);
    // Equal replies alone would not show which files were read; this log line ties the result to
    // the incremental file written after the rewrite.
    EXPECT_NE(b.Stdout().find("DB loaded from incr file apendonly.2.incr.aof"), std::string::npos);
  }
}

// The time to live has to survive as a point in time. If the replay started the 300 ms over at
// load, "short" would be back after the restart.
TEST_F(Aof, AKeyWhoseTimeRanOutWhileDownIsGone) {
  {
    ServerProcess a;
    ASSERT_TRUE(a.Start(AofYaml(kAlways), env())) << a.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
    c.Cmd({"SET", "short", "v", "PX", "300"});
    c.Cmd({"SET", "long", "v", "EX", "1000"});
    a.Signal(SIGKILL);
    a.Wait();
  }
  // Past the 300 ms time to live while the server is down.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ServerProcess b;
  ASSERT_TRUE(b.Start(AofYaml(), env())) << b.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", b.port));
  EXPECT_EQ(Show(c.Cmd({"EXISTS", "short"})), "0");
  Reply ttl = c.Cmd({"TTL", "long"});
  // The lower bound leaves about ten seconds for the kill, the sleep and the restart, while still
  // showing that the long key kept its expiry.
  EXPECT_GT(ttl.integer, 990);
  EXPECT_LE(ttl.integer, 1000);
}

// A string a client could no longer send under a lowered bulk limit is
// still the server's data: the file set loads it back, from its commands
// and from a snapshot base.
TEST_F(Aof, StringsPastALoweredBulkLimitLoadBack) {
  const Env lowered = env({{"PROTO_MAX_BULK_LEN", "1mb"}});
  // Each APPEND carries 700000 bytes, below the lowered limit of 1mb, but two of them make a
  // string of 1400000 bytes, above it. The first server runs without the lowered limit and builds
  // the string.
  const std::string part(700000, 'a');
  {
    ServerProcess a;
    ASSERT_TRUE(a.Start(AofYaml(kAlways), env())) << a.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
    ASSERT_EQ(c.Cmd({"APPEND", "k", part}).integer, 700000);
    ASSERT_EQ(c.Cmd({"APPEND", "k", part}).integer, 1400000);
    a.Signal(SIGKILL);
    a.Wait();
  }
  {
    // This start replays the two APPEND commands from the incremental file, with the limit already
    // lowered.
    ServerProcess b;
    ASSERT_TRUE(b.Start(AofYaml(kAlways), lowered)) << b.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", b.port));
    EXPECT_EQ(c.Cmd({"STRLEN", "k"}).integer, 1400000) << b.Stdout();
    // Clients stay held to the limit.
    EXPECT_TRUE(c.Cmd({"APPEND", "k", "b"}).isError());
    // The rewrite puts the string into a new base as one value of 1400000 bytes. The next start
    // therefore meets it whole instead of growing it from two smaller commands.
    EXPECT_EQ(Show(c.Cmd({"BGREWRITEAOF"})), "Background append only file rewriting started");
    ASSERT_TRUE(rewritten(b)) << b.Stdout();
    b.Signal(SIGKILL);
    b.Wait();
  }
  ServerProcess d;
  ASSERT_TRUE(d.Start(AofYaml(), lowered)) << d.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", d.port));
  EXPECT_EQ(c.Cmd({"STRLEN", "k"}).integer, 1400000) << d.Stdout();
}

// The loading failure table.
struct LoadCase {
  const char* name;
  // Text of the incremental file. It follows an empty base, so it is the last file of the set, the
  // one place where a cut tail may be dropped.
  std::string incr;
  bool truncatedOn;     // aof-load-truncated yes
  int status;           // exit status; 0: the server starts
  // A part of the log text is enough: it is searched for in the output, not compared with a full
  // line.
  const char* logLine;  // expected in the output
  // Read only for rows where the server starts, and then compared as the exact file text. Rows
  // with a nonzero status are checked against incr instead, so their "-" is never compared with
  // anything; a new row that starts must spell out the text.
  std::string incrAfter;  // the incr file after a start ("-": unchanged)
};

// Separates two kinds of damage. A file that ends too early may be cut back to the last complete
// point when the setting is on; malformed content ends the process with a format or command error.
TEST_F(Aof, LoadingFailureTable) {
  // One complete command of 27 bytes: 4 for the count, 4 + 5 for SET, 4 + 3 for the key and 4 + 3
  // for the value. That is why the row without the final CRLF expects a cut at offset 27, which
  // leaves exactly this text.
  const std::string set1 = "*3\r\n$3\r\nSET\r\n$1\r\na\r\n$1\r\n1\r\n";
  // An open transaction is dropped from its MULTI on. In those rows the SET of b is complete, yet
  // it goes too, because no EXEC follows; the file again ends after the first 27 bytes.
  const std::string multi = "*1\r\n$5\r\nMULTI\r\n";
  const std::vector<LoadCase> cases = {
      {"truncated, setting off", set1 + "*3\r\n$3\r\nSET\r\n$1\r\nb", false, 1,
       "Unexpected end of file reading the append only file", "-"},
      {"truncated, setting on", set1 + "*3\r\n$3\r\nSET\r\n$1\r\nb", true, 0,
       "AOF loaded anyway because aof-load-truncated is enabled", set1},
      {"no final CRLF", set1 + "*3\r\n$3\r\nSET\r\n$1\r\nb\r\n$1\r\n2", true, 0, "Truncating the AOF at offset 27",
       set1},
      {"MULTI without EXEC, on", set1 + multi + "*3\r\n$3\r\nSET\r\n$1\r\nb\r\n$1\r\n2\r\n", true, 0,
       "Revert incomplete MULTI/EXEC transaction in AOF file", set1},
      {"MULTI without EXEC, off", set1 + multi + "*3\r\n$3\r\nSET\r\n$1\r\nb\r\n$1\r\n2\r\n", false, 1,
       "Unexpected end of file reading the append only file", "-"},
      {"count 0", "*0\r\n", false, 1, "Bad file format reading the append only file", "-"},
      {"length -1", "*1\r\n$-1\r\n", false, 1, "Bad file format reading the append only file", "-"},
      {"no star", "SET a 1\r\n", false, 1, "Bad file format reading the append only file", "-"},
      {"unknown command", "*1\r\n$7\r\nNOSUCHX\r\n", false, 1,
       "Unknown command 'NOSUCHX' reading the append only file", "-"},
      {"wrong arity", "*2\r\n$3\r\nSET\r\n$1\r\na\r\n", false, 1, "Bad file format reading the append only file",
       "-"},
      {"huge length", "*1\r\n$99999999999\r\nab", true, 0, "Truncating the AOF at offset 0", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)!system(("rm -rf '" + adir + "'").c_str());
    writeSet("", tc.incr);
    std::string y = AofYaml(tc.truncatedOn ? "  AofLoadTruncated: \"yes\"\n" : "");
    // A row that must fail is run to its exit. The file has to be byte for byte what it was, so
    // that a refused start leaves the data to be inspected or loaded with another setting.
    if (tc.status != 0) {
      ExitResult r = RunServer({}, y, env());
      EXPECT_EQ(r.status, tc.status);
      EXPECT_NE(r.out.find(tc.logLine), std::string::npos) << r.out;
      EXPECT_EQ(ReadFile(adir + "apendonly.1.incr.aof"), tc.incr);
      continue;
    }
    ServerProcess a;
    ASSERT_TRUE(a.Start(y, env())) << a.Stderr();
    EXPECT_TRUE(a.WaitForOutput(tc.logLine)) << a.Stdout();
    EXPECT_EQ(ReadFile(adir + "apendonly.1.incr.aof"), tc.incrAfter);
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
    // Where b occurs in a row that starts, it stands in the dropped tail. Finding it would mean
    // the server applied a command that it then cut from the file.
    EXPECT_EQ(Show(c.Cmd({"EXISTS", "b"})), "0");
  }
}

// The base spells the command in lower case, as a client may, and the incremental file has an
// argument of length 0, which still carries its own CRLF.
TEST_F(Aof, EmptyArgumentAndLowerCaseNames) {
  writeSet("*3\r\n$3\r\nset\r\n$1\r\na\r\n$3\r\nxyz\r\n", "*3\r\n$3\r\nSET\r\n$1\r\nb\r\n$0\r\n\r\n");
  ServerProcess a;
  ASSERT_TRUE(a.Start(AofYaml(), env())) << a.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  EXPECT_EQ(Show(c.Cmd({"GET", "a"})), "\"xyz\"");
  EXPECT_EQ(Show(c.Cmd({"STRLEN", "b"})), "0");
  // Needed next to STRLEN, which also gives 0 for a missing key; the two together show that b
  // exists and holds an empty string.
  EXPECT_EQ(Show(c.Cmd({"EXISTS", "b"})), "1");
}

// The base is cut inside its command while a complete incremental file follows. Dropping the tail
// would lose a write older than ones that are kept, so the load stops even with the truncation
// setting on.
TEST_F(Aof, ATruncatedBaseBeforeAnIncrFileIsFatal) {
  writeSet("*3\r\n$3\r\nSET\r\n$1\r\na", "*3\r\n$3\r\nSET\r\n$1\r\nb\r\n$1\r\n2\r\n");
  ExitResult r = RunServer({}, AofYaml("  AofLoadTruncated: \"yes\"\n"), env());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Fatal error: the truncated file is not the last file"), std::string::npos) << r.out;
}

TEST_F(Aof, BadManifestsEndTheProcess) {
  // Each row pairs a manifest text with the reason expected in the output. 9223372036854775807 is
  // the largest signed 64-bit number, so there is no next sequence after it. In the third row the
  // incremental files go from 3 down to 2.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Found an empty AOF manifest"},
      {"file a/b seq 1 type b\n", "File can't be a path, just a filename"},
      {"file a seq 3 type i\nfile b seq 2 type i\n", "Found a non-monotonic sequence number"},
      // No rewrite could follow these numbers, or it would write a negative one.
      {"file a seq 9223372036854775807 type b\n", "Found a sequence number out of range"},
      {"file a seq 1 type b\nfile i seq 9223372036854775807 type i\n", "Found a sequence number out of range"},
      {"file a seq -5 type b\n", "Found a sequence number out of range"},
      {"file . seq 1 type b\n", "File can't be a path, just a filename"},
      {"file a seq 1 type b\nfile .. seq 2 type i\n", "File can't be a path, just a filename"},
  };
  for (const auto& [text, reason] : cases) {
    (void)!system(("mkdir -p '" + adir + "'").c_str());
    // Only the manifest is replaced between rows. The files it names are never created, so the
    // expected reason has to come from checking the text, before a missing file could be reported.
    WriteFile(adir + "apendonly.manifest", text);
    ExitResult r = RunServer({}, AofYaml(), env());
    EXPECT_EQ(r.status, 1) << reason;
    EXPECT_NE(r.out.find("*** FATAL AOF MANIFEST FILE ERROR ***"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(reason), std::string::npos) << r.out;
  }
}

// The old file lies next to the set's directory, under the bare base name. It becomes the base by
// being moved, not copied, and keeps its name without a sequence or form suffix; new writes get an
// ordinary incremental file.
TEST_F(Aof, AnOldSingleFileIsMigrated) {
  WriteFile(data + "/apendonly", "*3\r\n$3\r\nSET\r\n$3\r\nold\r\n$1\r\n1\r\n");
  ServerProcess a;
  ASSERT_TRUE(a.Start(AofYaml(), env())) << a.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  EXPECT_EQ(Show(c.Cmd({"GET", "old"})), "\"1\"");
  EXPECT_FALSE(FileExists(data + "/apendonly"));
  EXPECT_EQ(ReadFile(adir + "apendonly.manifest"),
            "file apendonly seq 1 type b\nfile apendonly.1.incr.aof seq 1 type i\n");
}

// The file switched on in the configuration of a server that kept its data
// in a snapshot: the first start loads the snapshot and makes the set's
// base from it; from then on the set holds the data, whatever the snapshot
// says.
TEST_F(Aof, SwitchedOnInTheFileStartsFromTheSnapshot) {
  const std::vector<std::string> keys = {"a", "b", "c"};
  {
    ServerProcess a;
    ASSERT_TRUE(a.Start("", env())) << a.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
    for (const std::string& k : keys) c.Cmd({"SET", k, "v" + k});
    // This server runs without the append-only file, so after the kill the dump written here is
    // the one place the three keys can come from.
    ASSERT_EQ(Show(c.Cmd({"SAVE"})), "OK");
    a.Signal(SIGKILL);
    a.Wait();
  }
  {
    ServerProcess b;
    ASSERT_TRUE(b.Start(AofYaml(kAlways), env())) << b.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", b.port));
    for (const std::string& k : keys) EXPECT_EQ(Show(c.Cmd({"GET", k})), "\"v" + k + "\"") << k;
    EXPECT_TRUE(Has(b.Stdout(), "loading the RDB file " + data + "/dump.rdb")) << b.Stdout();
    EXPECT_EQ(ReadFile(adir + "apendonly.manifest"),
              "file apendonly.1.base.rdb seq 1 type b\nfile apendonly.1.incr.aof seq 1 type i\n");
    // Changes the snapshot does not have.
    EXPECT_EQ(Show(c.Cmd({"DEL", "a"})), "1");
    // Together with the DEL above, this makes the two sources differ. The dump alone would answer
    // the final MGET with va, vb, vc and nil; the file set gives nil, vb, vc and vd.
    EXPECT_EQ(Show(c.Cmd({"SET", "d", "vd"})), "OK");
    b.Signal(SIGKILL);
    b.Wait();
  }
  ServerProcess s;
  ASSERT_TRUE(s.Start(AofYaml(), env())) << s.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  EXPECT_EQ(Show(c.Cmd({"MGET", "a", "b", "c", "d"})), "[(nil), \"vb\", \"vc\", \"vd\"]");
  EXPECT_TRUE(Has(s.Stdout(), "DB loaded from base file apendonly.1.base.rdb")) << s.Stdout();
  // The dump is still on disk at this start, so its absence from the log shows that an existing
  // set takes its place and that the two are not merged.
  EXPECT_FALSE(Has(s.Stdout(), "loading the RDB file")) << s.Stdout();
}

// A slowed record stream keeps the save and the rewrite running.
TEST_F(Aof, RewriteRepliesAndScheduling) {
  ServerProcess a;
  ASSERT_TRUE(a.Start(AofYaml(kAlways), env({{"VELK_TEST_SAVER_DELAY_US", "2000"}}))) << a.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  for (int i = 0; i < 300; i++) c.Cmd({"SET", "k" + std::to_string(i), "v"});
  EXPECT_EQ(Show(c.Cmd({"BGSAVE"})), "Background saving started");
  // While the save runs the rewrite is only noted, and the reply says scheduled instead of
  // started. It begins by itself later, with no further command.
  EXPECT_EQ(Show(c.Cmd({"BGREWRITEAOF"})), "Background append only file rewriting scheduled");
  EXPECT_EQ(InfoField(c, "aof_rewrite_scheduled"), "1");
  // The next request can be refused as already in progress only once the scheduled rewrite really
  // runs, so the test waits for that state first.
  ASSERT_TRUE(Eventually([&] { return InfoField(c, "aof_rewrite_in_progress") == "1"; })) << a.Stdout();
  EXPECT_EQ(Show(c.Cmd({"BGREWRITEAOF"})), "ERR<ERR Background append only file rewriting already in progress>");
  // Written while the rewrite runs, so it belongs to the new incremental file. With the 300 keys
  // from before it makes the 301 expected after the restart.
  c.Cmd({"SET", "during", "rw"});
  ASSERT_TRUE(rewritten(a)) << a.Stdout();
  EXPECT_EQ(ReadFile(adir + "apendonly.manifest"),
            "file apendonly.2.base.rdb seq 2 type b\nfile apendonly.2.incr.aof seq 2 type i\n");
  // Once the new base is in place the old incremental file is covered by it and is removed;
  // replaying it as well would apply its writes a second time.
  EXPECT_FALSE(FileExists(adir + "apendonly.1.incr.aof"));
  EXPECT_EQ(InfoField(c, "aof_last_bgrewrite_status"), "ok");
  a.Signal(SIGKILL);
  a.Wait();
  ServerProcess b;
  ASSERT_TRUE(b.Start(AofYaml(), env())) << b.Stderr();
  RespClient d;
  ASSERT_TRUE(d.Connect("127.0.0.1", b.port));
  EXPECT_EQ(Show(d.Cmd({"DBSIZE"})), "301");
}

// The configuration sets a sync policy but does not switch the file on. CONFIG SET then does so in
// the middle of a transaction, with a write queued behind it in the same EXEC.
TEST_F(Aof, SwitchedOnInsideMultiAndOffAgain) {
  ServerProcess a;
  ASSERT_TRUE(a.Start(std::string("AppendOnlyMode:\n") + kAlways, env())) << a.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  c.Cmd({"SET", "before", "1"});
  c.Cmd({"MULTI"});
  c.Cmd({"CONFIG", "SET", "appendonly", "yes"});
  c.Cmd({"SET", "in", "1"});
  EXPECT_EQ(Show(c.Cmd({"EXEC"})), "[OK, OK]");
  EXPECT_TRUE(a.WaitForOutput("AOF was enabled during a transaction")) << a.Stdout();
  ASSERT_TRUE(rewritten(a)) << a.Stdout();
  c.Cmd({"SET", "after", "1"});
  // Sequence 1, although the base comes from a rewrite: no set existed before, so the numbering
  // starts here.
  EXPECT_EQ(ReadFile(adir + "apendonly.manifest"),
            "file apendonly.1.base.rdb seq 1 type b\nfile apendonly.1.incr.aof seq 1 type i\n");
  EXPECT_EQ(Show(c.Cmd({"CONFIG", "SET", "appendonly", "no"})), "OK");
  c.Cmd({"SET", "off", "1"});
  // Only writes made while the file was on may be in it. The check for "after" below guards
  // against passing merely because the file is empty.
  EXPECT_EQ(ReadFile(adir + "apendonly.1.incr.aof").find("off"), std::string::npos);
  EXPECT_NE(ReadFile(adir + "apendonly.1.incr.aof").find("after"), std::string::npos);
}

// Writes to a full device: under everysec writes and PING are refused
// with the write error; under always the process ends.
TEST_F(Aof, WriteFailures) {
  for (std::string policy : {"everysec", "always"}) {
    SCOPED_TRACE(policy);
    (void)!system(("rm -rf '" + adir + "'").c_str());
    writeSet("", "");
    ::unlink((adir + "apendonly.1.incr.aof").c_str());
    // Linux's /dev/full can be opened, but a write to it fails with "no space left on device".
    // Linking it in place of the incremental file gives write errors without filling a disk. The
    // set is written first because the manifest must already name the file.
    ASSERT_EQ(::symlink("/dev/full", (adir + "apendonly.1.incr.aof").c_str()), 0);
    ServerProcess a;
    ASSERT_TRUE(a.Start(AofYaml("  AppendFSync: \"" + policy + "\"\n"), env())) << a.Stderr();
    // Two connections, because the reply to the write on c may never come: c sends without
    // reading, and d watches the server meanwhile.
    RespClient c, d;
    ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
    ASSERT_TRUE(d.Connect("127.0.0.1", a.port));
    c.Send({"SET", "k", "v"});
    if (policy == "always") {
      ASSERT_TRUE(a.Wait());
      EXPECT_EQ(a.result.status, 1);
      EXPECT_NE(a.Stdout().find("Can't recover from AOF write error when the AOF fsync policy is 'always'"),
                std::string::npos);
      EXPECT_FALSE(c.Read().ok()) << "answered, then the process ended without it";
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return InfoField(d, "aof_last_write_status") == "err"; })) << a.Stdout();
    Reply r = d.Cmd({"SET", "k2", "v"});
    EXPECT_EQ(r.str.rfind("MISCONF Errors writing to the AOF file: ", 0), 0u) << Show(r);
    EXPECT_EQ(d.Cmd({"PING"}).str.rfind("MISCONF", 0), 0u);
    // The write was applied in memory before the file refused it, so another client can read a
    // value whose writer has had no answer.
    EXPECT_EQ(Show(d.Cmd({"GET", "k"})), "\"v\"");
    // The write the file did not take waits unanswered.
    c.timeoutMs = 100;
    EXPECT_FALSE(c.Read().ok());
  }
}

// A failed background sync refuses writes until a sync goes through.
TEST_F(Aof, FailedBackgroundSyncRefusesWritesUntilRepaired) {
  std::string flag = data + "/fail-fsync";
  ServerProcess a;
  // The flag file is the switch: syncs fail while it exists. It is created only after the
  // connection is up, so the start itself is not disturbed.
  ASSERT_TRUE(a.Start(AofYaml(), env({{"VELK_TEST_AOF_FSYNC_FAIL", flag}}))) << a.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  WriteFile(flag, "");
  // Each poll writes again, since a sync needs something new to cover; the failure reaches the
  // status field some time after the write that led to it.
  ASSERT_TRUE(Eventually([&] {
    c.Cmd({"SET", "k", "v"});
    return InfoField(c, "aof_last_write_status") == "err";
  })) << a.Stdout();
  EXPECT_EQ(c.Cmd({"SET", "k", "v"}).str.rfind("MISCONF Errors writing to the AOF file: ", 0), 0u);
  ::unlink(flag.c_str());
  // This poll sends no writes, so the server has to retry the sync by itself. If recovery depended
  // on a new write it would never come, because writes are being refused.
  ASSERT_TRUE(Eventually([&] { return InfoField(c, "aof_last_write_status") == "ok"; })) << a.Stdout();
  EXPECT_EQ(Show(c.Cmd({"SET", "k", "v"})), "OK");
}

// kill -9 under an INCR, LPUSH and APPEND load with appendfsync always, with
// and without back-to-back rewrites: after the restart every acknowledged
// write is there and nothing is applied twice (each key holds at most the
// writes sent).
TEST_F(Aof, KillUnderLoadLosesNoAcknowledgedWrite) {
  for (bool rewrites : {false, true}) {
    SCOPED_TRACE(rewrites ? "with rewrites" : "without rewrites");
    (void)!system(("rm -rf '" + adir + "'").c_str());
    // Both count rounds, not commands: one round is an INCR, an LPUSH and an APPEND of one byte.
    // The counter, the list length and the string length can therefore be held to the same two
    // bounds.
    int64_t sent = 0, acked = 0;
    {
      ServerProcess a;
      ASSERT_TRUE(a.Start(AofYaml(kAlways), env())) << a.Stderr();
      RespClient c, admin;
      ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
      ASSERT_TRUE(admin.Connect("127.0.0.1", a.port));
      std::atomic<bool> stop{false};
      // Runs beside the load and uses its own connection, admin, so that its replies cannot mix
      // with the pipelined ones read from c.
      std::thread killer([&] {
        // Writes run for 1.5 s, rewrites started along the way, then the kill.
        for (int i = 0; i < 15; i++) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the workload's pace
          if (rewrites) admin.Cmd({"BGREWRITEAOF"});
        }
        a.Signal(SIGKILL);
        stop = true;
      });
      // Batches of 16 writes of each kind in flight; acknowledged ones counted.
      while (!stop) {
        std::string wire;
        for (int j = 0; j < 16; j++) {
          // Numbers go on from batch to batch with no gap, 0 to 15 and then 16 to 31, which lets
          // the list check below work out each expected element.
          std::string n = std::to_string(sent + j);
          wire += EncodeCommand({"INCR", "c"}) + EncodeCommand({"LPUSH", "l", n}) +
                  EncodeCommand({"APPEND", "s", "x"});
        }
        if (!c.SendRaw(wire)) break;
        sent += 16;
        bool lost = false;
        for (int j = 0; j < 16 && !lost; j++) {
          // Replies arrive in the order the commands were put on the wire, three for each round. A
          // round counts as acknowledged only when all three came; the first missing reply ends
          // the load.
          Reply r1 = c.Read(), r2 = c.Read(), r3 = c.Read();
          lost = !r1.ok() || !r2.ok() || !r3.ok();
          if (!lost) acked++;
        }
        if (lost) break;
      }
      killer.join();
      a.Wait();
      if (rewrites) {
        EXPECT_NE(a.Stdout().find("Background AOF rewrite finished successfully"), std::string::npos);
      }
    }
    ASSERT_GT(acked, 0);
    ServerProcess b;
    ASSERT_TRUE(b.Start(AofYaml(), env())) << b.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", b.port));
    int64_t counter = std::stoll(c.Cmd({"GET", "c"}).str);
    int64_t len = c.Cmd({"LLEN", "l"}).integer, slen = c.Cmd({"STRLEN", "s"}).integer;
    // A write that was sent but not answered may or may not have reached the file. With 100 rounds
    // acknowledged and 112 sent, each value may be anything from 100 to 112, and the three may
    // differ.
    for (int64_t v : {counter, len, slen}) {
      EXPECT_GE(v, acked);
      EXPECT_LE(v, sent);
    }
    // The list holds each pushed number once, newest first.
    Reply items = c.Cmd({"LRANGE", "l", "0", "-1"});
    ASSERT_EQ(int64_t(items.elems.size()), len);
    // LPUSH puts the newest element first, so a list of length 3 has to read 2, 1, 0. A lost or
    // repeated push would shift the numbers even if the length stayed within its bounds.
    for (int64_t i = 0; i < len; i++) ASSERT_EQ(items.elems[size_t(i)].str, std::to_string(len - 1 - i));
  }
}

// With no I/O workers, replies of plain clients may leave from their read
// handlers while the append-only buffer holds nothing: kill -9 under many
// clients' writes loses no acknowledged one, under no and always.
TEST_F(Aof, ManyClientsKilledLoseNoAcknowledgedWrite) {
  constexpr size_t kClients = 16;
  // Even the policy "no" must pass. A killed process loses its own buffers but not what it already
  // handed to the kernel, so a write has to be passed on before its reply leaves.
  for (const char* policy : {"no", "always"}) {
    SCOPED_TRACE(policy);
    (void)!system(("rm -rf '" + adir + "'").c_str());
    std::vector<int64_t> sent(kClients), acked(kClients);
    const std::string conf = AofYaml(std::string("  AppendFSync: \"") + policy + "\"\n");
    const Env single = env({{"NETWORK_IO_READ_GROUTINE_NUM", "1"}, {"NETWORK_IO_WRITE_GROUTINE_NUM", "1"}});
    {
      ServerProcess a;
      ASSERT_TRUE(a.Start(conf, single)) << a.Stderr();
      std::vector<RespClient> cs(kClients);
      for (auto& c : cs) ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
      std::atomic<bool> stop{false};
      std::thread killer([&] {
        // The kill comes after 1.5 s of writes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the workload's length
        a.Signal(SIGKILL);
        stop = true;
      });
      // One INCR in flight per client, on a key of its own.
      bool lost = false;
      while (!stop && !lost) {
        // One round sends an INCR on each connection, then the loop below reads one reply from
        // each. A client thus has at most one unanswered command, and sent and acked differ by at
        // most 1 for each key.
        for (size_t i = 0; i < kClients && !lost; i++) {
          lost = !cs[i].SendRaw(EncodeCommand({"INCR", "k" + std::to_string(i)}));
          if (!lost) sent[i]++;
        }
        for (size_t i = 0; i < kClients && !lost; i++) {
          Reply r = cs[i].Read();
          lost = !r.ok() || r.isError();
          if (!lost) acked[i]++;
        }
      }
      killer.join();
      a.Wait();
    }
    ServerProcess b;
    ASSERT_TRUE(b.Start(AofYaml(), env())) << b.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", b.port));
    for (size_t i = 0; i < kClients; i++) {
      // Without an acknowledged write the lower bound below would hold for an empty server as
      // well.
      ASSERT_GT(acked[i], 0) << i;
      Reply r = c.Cmd({"GET", "k" + std::to_string(i)});
      ASSERT_FALSE(r.str.empty()) << i;
      int64_t v = std::stoll(r.str);
      EXPECT_GE(v, acked[i]) << "client " << i << ": an acknowledged write is missing";
      EXPECT_LE(v, sent[i]) << i;
    }
  }
}

TEST_F(Aof, AutomaticRewriteOnGrowth) {
  ServerProcess a;
  ASSERT_TRUE(a.Start(AofYaml(kAlways), env())) << a.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  EXPECT_EQ(Show(c.Cmd({"CONFIG", "SET", "auto-aof-rewrite-min-size", "4096"})), "OK");
  // Each SET takes 68 or 69 bytes in the file, so the 100 writes come to nearly 7000 bytes, well
  // past the lowered minimum of 4096 but far below what a larger minimum would need.
  for (int i = 0; i < 100; i++) c.Cmd({"SET", "k" + std::to_string(i), std::string(40, 'v')});
  EXPECT_TRUE(a.WaitForOutput("Starting automatic rewriting of AOF on ")) << a.Stdout();
  ASSERT_TRUE(rewritten(a)) << a.Stdout();
  EXPECT_EQ(InfoField(c, "aof_current_size"), InfoField(c, "aof_base_size"));
}

// Switching the file off stops a running rewrite: nothing is installed and
// the next background save still writes a whole snapshot.
TEST_F(Aof, SwitchingOffStopsARewrite) {
  ServerProcess a;
  ASSERT_TRUE(a.Start(AofYaml(kAlways), env({{"VELK_TEST_SAVER_DELAY_US", "3000"}}))) << a.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  for (int i = 0; i < 300; i++) c.Cmd({"SET", "k" + std::to_string(i), "v"});
  // Kept from before the rewrite, so that the final comparison shows exactly which line the
  // stopped rewrite added.
  std::string manifest = ReadFile(adir + "apendonly.manifest");
  EXPECT_EQ(Show(c.Cmd({"BGREWRITEAOF"})), "Background append only file rewriting started");
  EXPECT_TRUE(Eventually([&] { return InfoField(c, "aof_rewrite_in_progress") == "1"; }));
  EXPECT_EQ(Show(c.Cmd({"CONFIG", "SET", "appendonly", "no"})), "OK");
  // Asked once, without polling: the rewrite has to be over by the time CONFIG SET answers.
  EXPECT_EQ(InfoField(c, "aof_rewrite_in_progress"), "0");
  EXPECT_EQ(Show(c.Cmd({"BGSAVE"})), "Background saving started");
  ASSERT_TRUE(a.WaitForOutput("Background saving terminated with success.")) << a.Stdout();
  EXPECT_EQ(a.Stdout().find("Background AOF rewrite finished successfully"), std::string::npos);
  // The manifest names the new incr file opened at the start, nothing else.
  EXPECT_EQ(ReadFile(adir + "apendonly.manifest"),
            manifest + "file apendonly.2.incr.aof seq 2 type i\n");
  a.Signal(SIGKILL);
  a.Wait();
  ServerProcess b;
  // Started without the append-only file, so the 300 keys have to come from the snapshot. A save
  // cut short or mixed up with the stopped rewrite would show here.
  ASSERT_TRUE(b.Start("", env())) << b.Stderr();
  RespClient d;
  ASSERT_TRUE(d.Connect("127.0.0.1", b.port));
  EXPECT_EQ(Show(d.Cmd({"DBSIZE"})), "300");
}

// Under everysec a kill -9 may lose only writes acknowledged in the last 3 s
// (a write waits up to 2 s behind a pending sync, on a whole-second clock);
// the count lost is reported.
TEST_F(Aof, EverysecLosesAtMostTheLastSeconds) {
  using Clock = std::chrono::steady_clock;
  int64_t sent = 0, acked = 0, ackedBeforeWindow = 0;
  {
    ServerProcess a;
    ASSERT_TRUE(a.Start(AofYaml(), env())) << a.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
    // After each batch, the time and the running total acknowledged by then.
    std::vector<std::pair<Clock::time_point, int64_t>> acks;
    auto killAt = Clock::now() + std::chrono::milliseconds(4500);
    while (Clock::now() < killAt) {
      std::string wire;
      for (int j = 0; j < 16; j++) wire += EncodeCommand({"INCR", "c"});
      // Every batch is read to its end before the clock is looked at again, so at the kill sent
      // equals acked and no command is in flight.
      ASSERT_TRUE(c.SendRaw(wire));
      sent += 16;
      for (int j = 0; j < 16; j++) ASSERT_TRUE(c.Read().ok());
      acked += 16;
      acks.emplace_back(Clock::now(), acked);
    }
    a.Signal(SIGKILL);
    a.Wait();
    // The entries are in time order, so the last one that qualifies wins. The kill is set for 4.5
    // s, so this gives the total acknowledged in about the first 1.5 s. A kill that comes slightly
    // late only makes the check more lenient.
    for (const auto& [t, n] : acks)
      if (t <= killAt - std::chrono::seconds(3)) ackedBeforeWindow = n;
  }
  ServerProcess b;
  ASSERT_TRUE(b.Start(AofYaml(), env())) << b.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", b.port));
  int64_t v = std::stoll(c.Cmd({"GET", "c"}).str);
  EXPECT_GE(v, ackedBeforeWindow);
  EXPECT_LE(v, sent);
  // The loss is printed, not checked, since losing recent writes is allowed under this policy; the
  // bound above covers only the older ones.
  std::printf("everysec kill -9: acknowledged %lld, present %lld, lost %lld\n", static_cast<long long>(acked),
              static_cast<long long>(v), static_cast<long long>(std::max<int64_t>(0, acked - v)));
}

}  // namespace
}  // namespace velk::test
