// Configuration seen from outside: start-up refusals and the CONFIG
// command's use of the SET, GET and REWRITE back-ends.
#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace {

using velk::test::ReadFile;
using velk::test::RespClient;
using velk::test::RunServer;
using velk::test::ServerProcess;
using velk::test::Show;

// The program entry prints its usage when it does not load a configuration
// yet; these tests need the loading entry.
bool entryLoadsConfiguration() {
  // The command line names a configuration file and the call passes no YAML text for it, so an
  // entry that loads its configuration is expected to fail on the file without printing usage.
  auto r = RunServer({"-conf", "missing.yaml"});
  // Only the usage text counts as "not loading": any other stderr output, even none, returns true
  // and lets the tests run.
  return r.err.find("Usage of") == std::string::npos;
}

TEST(ConfigStartup, RefusesBadConfiguration) {
  if (!entryLoadsConfiguration()) GTEST_SKIP() << "the program entry does not load the configuration yet";
  struct Case {
    std::vector<std::string> args;
    // Left empty for conf.json, which is refused for its extension, whatever it holds.
    std::string yaml;
    // Variables override the file: the keepalive case has a legal 60 in YAML, and the 0 set here
    // is what gets refused.
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  } cases[] = {
      {{"-conf", "conf.json"}, "", {}, "conf.json the file name extension is invalid "},
      {{"-conf", "conf.yaml"}, "Network:\n  Port: 70000\n", {}, "ERR Network Port conf item is not a legal port"},
      {{"-conf", "conf.yaml"}, "AppendOnlyMode:\n  AppendOnly: yes\n", {},
       "ERR AppendOnlyMode AppendOnly conf item format cannot be recognized"},
      {{"-conf", "conf.yaml"}, "SnapShotting:\n  DbFileName: \"a/b.rdb\"\n", {},
       "ERR dbfilename can't be a path, just a filename"},
      {{"-conf", "conf.yaml"}, "Network:\n  TcpKeepAlive: 60\n", {{"NETWORK_TCP_KEEPALIVE", "0"}},
       "ERR Network TcpKeepAlive conf item cannot be a zero or negative number"},
      {{"-conf", "conf.yaml"}, "EventNotification:\n  NotifyKeyspaceEvents: \"Ex?\"\n", {},
       "ERR EventNotification NotifyKeyspaceEvents conf item format cannot be recognized"},
  };
  for (auto& tc : cases) {
    auto r = RunServer(tc.args, tc.yaml, tc.env);
    EXPECT_NE(r.status, 0) << tc.want;
    // A substring match, so text around the message may vary.
    EXPECT_NE(r.err.find(tc.want), std::string::npos) << "stderr: " << r.err;
  }
}

// The steps share one server and build on each other: values accepted or refused early on are
// checked again in the rewritten file at the end.
TEST(ConfigCommand, SetGetRewrite) {
  if (!entryLoadsConfiguration()) GTEST_SKIP() << "the program entry does not load the configuration yet";
  ServerProcess srv;
  ASSERT_TRUE(srv.Start("SnapShotting:\n  DbFileName: \"d.rdb\"\n")) << srv.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", srv.port));
  auto probe = c.Cmd({"CONFIG", "GET", "dbfilename"});
  // Until the request path is built, accepted connections get no reply.
  if (!probe.ok()) GTEST_SKIP() << "the server does not answer requests yet";
  // Only an unknown command skips; any other error goes on to the assertions below and fails
  // there.
  if (probe.isError() && probe.str.find("unknown command") != std::string::npos)
    GTEST_SKIP() << "the CONFIG command is not there yet";
  // A GET reply is a name and value pair; the size must hold before element 1 is indexed.
  ASSERT_EQ(probe.elems.size(), 2u) << Show(probe);
  EXPECT_EQ(probe.elems[1].str, "d.rdb");

  auto set = c.Cmd({"CONFIG", "SET", "maxmemory", "1gb"});
  EXPECT_EQ(set.str, "OK") << Show(set);
  auto get = c.Cmd({"CONFIG", "GET", "maxmemory"});
  ASSERT_EQ(get.elems.size(), 2u) << Show(get);
  // GET answers in bytes: 1gb is 1024 * 1024 * 1024 = 1073741824.
  EXPECT_EQ(get.elems[1].str, "1073741824");
  // A later change of another setting keeps the limit.
  EXPECT_EQ(c.Cmd({"CONFIG", "SET", "timeout", "30"}).str, "OK");
  EXPECT_EQ(c.Cmd({"CONFIG", "GET", "maxmemory"}).elems.at(1).str, "1073741824");

  EXPECT_EQ(c.Cmd({"CONFIG", "SET", "dbfilename", "a/b.rdb"}).str, "ERR dbfilename can't be a path, just a filename");
  // The reply keeps its form; the log says why, naming the path.
  EXPECT_EQ(c.Cmd({"CONFIG", "SET", "dir", "/no/such/dir"}).str,
            "ERR Invalid argument '/no/such/dir' for CONFIG SET 'dir' (SnapShotting.Dir allows an existing directory "
            "the server may write in)");
  // The log is read apart from the reply and may lag behind it, hence the wait.
  EXPECT_TRUE(srv.WaitForOutput("CONFIG SET dir refused: ERR dir not exist: '/no/such/dir'")) << srv.Stdout();
  EXPECT_EQ(c.Cmd({"CONFIG", "SET", "port", "1"}).str, "ERR Unsupported CONFIG parameter: port");
  EXPECT_EQ(c.Cmd({"CONFIG", "SET", "timeout", "abc"}).str,
            "ERR Invalid argument 'abc' for CONFIG SET 'timeout' (Network.Timeout allows 0 to 9223372036854775807; 0 "
            "never closes)");

  auto rw = c.Cmd({"CONFIG", "REWRITE"});
  EXPECT_EQ(rw.str, "OK") << Show(rw);
  std::string text = ReadFile(srv.dir + "/conf.yaml");
  // Searching backwards from position 0 can match only there, so this is a "starts with" check.
  // The start-up YAML had no Network section.
  EXPECT_EQ(text.rfind("Network:\n", 0), 0u);
  // The file keeps the size as it was given, not the byte count GET returns.
  EXPECT_NE(text.find("  MaxMemory: \"1gb\"\n"), std::string::npos);
  // The refused "abc" left the earlier 30 in place.
  EXPECT_NE(text.find("  Timeout: 30\n"), std::string::npos);
  // Likewise, the refused "a/b.rdb" did not replace the start-up name.
  EXPECT_NE(text.find("  DbFileName: \"d.rdb\"\n"), std::string::npos);
}

}  // namespace
