/*
 * Turns settings records into the runtime form and checks the derived values, the rows CONFIG GET
 * offers, the sentinel's text and record, and reading the published record across a fork. Most of
 * the tests fill a Config by hand and pass it to loadConf, so the values reach the conversion
 * without a file in between. The sentinel tests do the same with sentinelConfig and
 * loadSentinelConf. Relative paths are resolved against the working directory, so a ScratchDir
 * comes first wherever paths matter. The fork test publishes a record of its own before it starts
 * its reader thread.
 */
#include "conf/conf.h"
#include "conf/config.h"
#include "conf/config_get.h"
#include "conf/sentinelconf.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "util/fork.h"
#include "util/util.h"

#include "helpers.h"

namespace velk::conf {
namespace {

using testing::DefaultsConfig;
using testing::ScratchDir;

// Takes the record by reference because loadConf also writes corrected values back into it.
// CheckConfig is not run here, so texts reach the conversion exactly as the test wrote them. A
// failure is recorded but does not stop the test, and the caller gets whatever `f` then holds.
std::shared_ptr<Conf> build(Config& c) {
  std::shared_ptr<Conf> f;
  Error e = loadConf(c, &f);
  EXPECT_TRUE(e.ok()) << e.Text();
  return f;
}

TEST(ConfRuntime, Conversions) {
  ScratchDir dir;
  Config c = DefaultsConfig();
  // Zero is raised to 1 in the runtime record, and the settings record is corrected too, as the
  // first check after build shows.
  c.network.IOReadGoroutineNum = 0;
  c.network.IOWriteGoroutineNum = 0;
  c.network.ReadonlyProGoNum = 0;
  c.general.LogFile = "srv.log";
  c.general.LogLevel = "warn";
  // "1g" is the decimal unit, 1000 * 1000 * 1000 bytes. "1gb" is the binary one and gives
  // 1073741824.
  c.memoryManagement.MaxMemory = "1g";
  c.aof.AppendFSync = "EverySec";
  c.aof.AppendOnly = "yes";
  c.rdb.Save = {"900 1", "300 10"};
  // Cleaned as text: "sub/.." cancels out although no directory sub exists, and what remains is
  // the working directory.
  c.rdb.Dir = "sub/../.";
  c.proxy.Enabled = "YES";
  // Same text as for Enabled, opposite result: Enabled is matched without regard to case, this one
  // only in its exact spelling, so "YES" leaves it off.
  c.proxy.CriptEnabled = "YES";
  c.cluster.ClusterConfigFile = "node.conf";
  c.eventNotify.NotifyKeyspaceEvents = "Ex";
  c.security.RenameCommand = {{"flushall", ""}};
  auto f = build(c);
  EXPECT_EQ(c.network.IOReadGoroutineNum, 1);
  EXPECT_EQ(f->IOReadGoroutineNum, 1);
  EXPECT_EQ(f->IOWriteGoroutineNum, 1);
  EXPECT_EQ(f->ReadonlyProGoNum, 1);
  EXPECT_EQ(f->LogFile, dir.path() + "/srv.log");
  EXPECT_EQ(f->LogLevel, define::LEVEL_WARN);
  EXPECT_EQ(f->MaxMemory, 1000000000u);
  EXPECT_EQ(f->AppendFSync, AOF_FSYNC_EVERYSEC);
  EXPECT_EQ(f->AppendOnly.load(), AOF_ON);
  ASSERT_EQ(f->Save.size(), 2u);
  EXPECT_EQ(f->Save[1].Seconds, 300);
  EXPECT_EQ(f->Save[1].Changes, 10);
  EXPECT_EQ(f->Dir, dir.path());
  EXPECT_TRUE(f->ProxyEnabled);
  EXPECT_FALSE(f->ProxyCriptEnabled) << "compared exactly";
  EXPECT_EQ(f->ClusterConfigFile, dir.path() + "/node.conf");
  EXPECT_EQ(f->NotifyKeyspaceEvents, 258);
  EXPECT_EQ(f->ACLFile, dir.path() + "/users.acl");
  EXPECT_EQ(f->ReplDisklessSyncDelay, 5);
  EXPECT_FALSE(f->ReplDisklessSync);
  EXPECT_FALSE(f->Daemonize);
  // The table is held through a pointer, so it has to be present before the next line dereferences
  // it.
  ASSERT_TRUE(f->RenameCommand);
  EXPECT_EQ(*f->RenameCommand, (StringMap{{"flushall", ""}}));

  c.general.LogFile = "";
  c.memoryManagement.MaxMemory = "0";
  // An empty log file name stays empty and is not joined to the working directory, where it would
  // come out as a directory path. A MaxMemory of "0" converts to plain 0.
  EXPECT_EQ(build(c)->LogFile, "");
  EXPECT_EQ(build(c)->MaxMemory, 0u);
}

TEST(ConfRuntime, CodesOfTexts) {
  // Matching ignores case, and an unknown text gives 0, the same code as "no". The conversion
  // therefore cannot report a bad word; that has to happen before it.
  const std::pair<const char*, int64_t> fsync[] = {{"always", 1}, {"everysec", 2}, {"EVERYSEC", 2}, {"no", 0}, {"x", 0}};
  for (auto [t, want] : fsync) EXPECT_EQ(StringToAppendFSyncType(t), want) << t;
  // An unknown policy likewise falls back to the code of noeviction, 1792.
  const std::pair<const char*, int64_t> policies[] = {
      {"volatile-lru", 1},   {"volatile-lfu", 258},  {"volatile-ttl", 512}, {"volatile-random", 768},
      {"allkeys-lru", 1029}, {"allkeys-lfu", 1286},  {"allkeys-random", 1540}, {"noeviction", 1792},
      {"other", 1792}};
  for (auto [t, want] : policies) EXPECT_EQ(MaxMemoryPolicyCode(t), want) << t;
}

TEST(ConfRuntime, ClusterConfigFilePaths) {
  ScratchDir dir;
  std::filesystem::create_directories("data/srv");
  // Moving two levels down gives ".." somewhere to climb to: from data/srv, "../node.conf" must
  // come out as data/node.conf. An absolute name passes through unchanged, and an empty one stays
  // empty and does not become the directory itself.
  ASSERT_EQ(::chdir("data/srv"), 0);
  std::string base = dir.path();
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {{"./node.conf", base + "/data/srv/node.conf"},
               {"node.conf", base + "/data/srv/node.conf"},
               {"../node.conf", base + "/data/node.conf"},
               {"../conf/node.conf", base + "/data/conf/node.conf"},
               {"/etc/x/node.conf", "/etc/x/node.conf"},
               {"", ""}};
  Config c;
  for (auto& tc : cases) {
    c.cluster.ClusterConfigFile = tc.in;
    EXPECT_EQ(GetClusterConfigFile(c), tc.want) << tc.in;
  }
  // Goes back up so that the process does not stay inside the nested directory once the test is
  // over.
  ASSERT_EQ(::chdir(base.c_str()), 0);
}

TEST(ConfRuntime, CleanPath) {
  // The result depends on the text alone. ".." at the root is dropped, so "/../../node.conf" gives
  // "/node.conf", while in a relative path the surplus is kept: "a/../.." gives "..". An empty
  // path and "./" both become ".", and a trailing slash goes away unless the path is the root.
  const std::pair<const char*, const char*> cases[] = {
      {"/data/srv/./node.conf", "/data/srv/node.conf"}, {"/../../node.conf", "/node.conf"},
      {"a//b/", "a/b"}, {"a/../..", ".."}, {"", "."}, {"/", "/"}, {"./", "."}};
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(ConfGet, RowsAndPatterns) {
  ScratchDir dir;
  Config c = DefaultsConfig();
  ASSERT_TRUE(CheckConfig(c).ok());
  // Set to a fraction on purpose: the row below reads "10", so CONFIG GET shows this float without
  // its decimals.
  c.memoryManagement.LFULogFactor = 10.5f;
  c.rdb.Save = {"900 1", "300 10"};
  c.ipTable.Ip = {"1.2.3.4", "::1"};
  auto f = build(c);
  // A row added to or removed from the table changes this number, and both counts here have to
  // follow. The pattern "*" must return every row, in table order from Bind to IptableSegment.
  EXPECT_EQ(ConfigGetRows().size(), 66u);
  auto all = ConfigGet(*f, "*");
  ASSERT_EQ(all.size(), 66u);
  EXPECT_EQ(all.front().first, "Bind");
  EXPECT_EQ(all.back().first, "IptableSegment");
  auto dashed = ConfigGet(*f, "*-*");
  for (auto& [name, value] : dashed) EXPECT_NE(name.find('-'), std::string::npos) << name;
  // Without this the loop above would also pass if the pattern matched nothing.
  EXPECT_FALSE(dashed.empty());
  // Patterns match without regard to case, but the reply carries the row's own spelling: asking
  // for "APPENDONLY" answers with "AppendOnly". Lists are joined with spaces, and a pattern
  // without a match gives an empty list, not an error.
  struct Case {
    const char* pattern;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"port", {{"Port", "6359"}}},
      {"APPENDONLY", {{"AppendOnly", "no"}}},
      {"lfu-log-factor", {{"lfu-log-factor", "10"}}},
      {"save", {{"Save", "900 1 300 10"}}},
      {"maxmemory-policy", {{"maxmemory-policy", "volatile-lru"}}},
      {"appendfsync", {{"AppendFSync", "everysec"}}},
      {"loglevel", {{"LogLevel", "info"}}},
      {"iptable-ip", {{"iptable-ip", "1.2.3.4 ::1"}}},
      {"groutine-max-cpu-num", {{"groutine-max-cpu-num", "0"}}},
      {"repl-diskless-sync-delay", {{"repl-diskless-sync-delay", "5"}}},
      {"requirepass", {{"RequirePass", ""}}},
      {"nomatch*", {}},
  };
  for (auto& tc : cases) EXPECT_EQ(ConfigGet(*f, tc.pattern), tc.want) << tc.pattern;
  EXPECT_EQ(configEnumName(aof_fsync_enum, 7), "unknown");
}

TEST(ConfSentinel, RewriteText) {
  ScratchDir dir;
  Config c = DefaultsConfig();
  sentinelConfig s;
  s.Bind = {"127.0.0.1", "::1"};
  s.Port = 26379;
  s.LogLevel = "info";
  s.LogFile = "";
  std::string text = RewriteSentinelConfig(c, s);
  // The sentinel's text starts with the server's SSL section, produced here separately so that the
  // expectation follows its wording. The SentinelItems line comes last and has no value, which
  // leaves room for statements to be appended after it.
  std::string ssl = RewriteSection(c, Sec::SSL, "");
  EXPECT_EQ(text,
            ssl + "\n" +
                "Sentinel:\n"
                "  # Addresses to listen on, IPv4 or IPv6; several may be given\n"
                "  Bind:\n"
                "    - \"127.0.0.1\"\n"
                "    - \"::1\"\n"
                "  # Port to listen on\n"
                "  Port: 26379\n"
                "  # Lowest level written to the log: debug, info, warn, error or fatal\n"
                "  LogLevel: \"info\"\n"
                "  # Log file path; empty means no log file\n"
                "  LogFile: \"\"\n"
                "  # Sentinel statements, one per item\n"
                "  SentinelItems:\n");
  s.Bind.clear();
  std::string noBind = rewriteSentinelSection(s);
  EXPECT_NE(noBind.find("  Bind:\n  # Port"), std::string::npos) << "an empty Bind writes its name line only";

  // Appended statements become the list's items.
  dir.write("s.yaml", rewriteSentinelSection(s) + "    - \"sentinel myid abc\"\n");
  // Parsing the result shows that the indentation of the appended line fits: the item has to land
  // in the list under SentinelItems, not beside it.
  YAML::Node n = YAML::LoadFile("s.yaml");
  ASSERT_TRUE(n["Sentinel"]["SentinelItems"].IsSequence());
  EXPECT_EQ(n["Sentinel"]["SentinelItems"][0].as<std::string>(), "sentinel myid abc");
}

TEST(ConfSentinel, RuntimeRecordChecks) {
  ScratchDir dir;
  sentinelConfig s;
  s.Bind = {"0.0.0.0"};
  s.Port = 26379;
  s.LogLevel = "WARN";
  s.SentinelItems = {"sentinel monitor m 127.0.0.1 6379 2"};
  std::shared_ptr<SentinelConf> r;
  ASSERT_TRUE(loadSentinelConf(s, &r).ok());
  EXPECT_EQ(r->LogLevel, define::LEVEL_WARN);
  EXPECT_EQ(r->Dir, dir.path());
  EXPECT_EQ(r->SentinelItems, s.SentinelItems);
  // Each refusal starts from a fresh copy of the good record, so only the field just changed can
  // be the cause.
  auto bad = s;
  bad.Bind = {"host"};
  EXPECT_EQ(loadSentinelConf(bad, &r), ErrSntBind);
  bad = s;
  bad.Port = 70000;
  EXPECT_EQ(loadSentinelConf(bad, &r), ErrSntPort);
  bad = s;
  bad.LogLevel = "loud";
  EXPECT_EQ(loadSentinelConf(bad, &r), ErrSntLogLevel);
  // The log file: a regular file or nothing yet.
  std::filesystem::create_directory(dir.file("sub"));
  // "sub/.." is refused for its last part, which is not a file name, even though the path exists.
  // /dev/null exists but is a device and so not a regular file.
  const std::pair<std::string, std::string> logCases[] = {
      {"sub", "ERR LogFile 'sub' names a directory"},
      {"sub/..", "ERR LogFile 'sub/..' is not a file name"},
      {"/dev/null", "ERR LogFile '/dev/null' names something that is not a regular file"},
  };
  for (const auto& [file, want] : logCases) {
    bad = s;
    bad.LogFile = file;
    EXPECT_EQ(loadSentinelConf(bad, &r).Text(), want);
  }
  bad = s;
  bad.LogFile = "sentinel.log";
  EXPECT_TRUE(loadSentinelConf(bad, &r).ok());
  // Nor in an append-only set some server holds, whatever the name.
  std::filesystem::create_directory(dir.file("held"));
  dir.write("held/apendonly.lock", "");
  const int mark = util::MarkDir(dir.file("held"), util::DirMarkKind::AppendOnlySet, "apendonly");
  ASSERT_GE(mark, 0);
  // Neither name has been created, and the second has nothing to do with the set's own files.
  // Lying in the marked directory is enough for the refusal. The mark is held through the
  // descriptor, which must stay open until the loop is done.
  for (const char* file : {"held/apendonly.manifest", "held/sentinel.log"}) {
    bad.LogFile = file;
    EXPECT_NE(loadSentinelConf(bad, &r).Text().find("is inside the append-only file set apendonly in " +
                                                     dir.file("held") + "/"),
              std::string::npos)
        << file;
  }
  ::close(mark);
  EXPECT_EQ(s.GetPort(), 26379);
  EXPECT_EQ(s.GetSentinelItems().size(), 1u);
}

}  // namespace
}  // namespace velk::conf

namespace velk::conf {
namespace {

// A forked child reads the record while another thread keeps reading it:
// the lock the reader may hold at the fork must not stay held in the child.
TEST(ConfRuntime, AForkedChildReadsTheRecordWhileAnotherThreadDoes) {
  // A record has to be published first, because the child reports failure when GetConf gives it
  // null.
  PublishConf(std::make_shared<Conf>());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) (void)GetConf();
  });
  int stuck = 0;
  // Whether the reader holds the lock at the moment of the fork is a matter of timing, so the
  // attempt is repeated up to 100 times. The first stuck child ends the loop, since each one costs
  // the full wait.
  for (int i = 0; i < 100 && stuck == 0; i++) {
    int err = 0;
    pid_t pid = util::Fork(&err);
    // The child does one read and leaves through _exit, which skips exit handlers and the rest of
    // the test program it was copied from.
    if (pid == 0) _exit(GetConf() ? 0 : 1);
    ASSERT_GT(pid, 0) << err;
    int status = 0;
    pid_t got = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running. 1000 rounds of 10 ms allow
    // it about ten seconds before it counts as stuck.
    for (int t = 0; t < 1000 && (got = ::waitpid(pid, &status, WNOHANG)) == 0; t++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A child waiting for a lock whose owner does not exist in its process would never finish. It
    // is killed and then collected with a blocking wait, so no zombie remains.
    if (got == 0) {
      stuck++;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  // The flag has to be set before the join, because the reader's loop ends only when it sees it.
  stop = true;
  reader.join();
  EXPECT_EQ(stuck, 0);
}

}  // namespace
}  // namespace velk::conf
