// A sentinel writes no file into an append-only file set a server holds:
// neither its log nor its configuration file may lie there. The server's
// set stays as it was and loads at its next start.
#include <gtest/gtest.h>

#include <string>

#include "e2e/sentinel/sentinel_fixture.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

TEST(SentinelHeldSet, ItsFilesMayNotLieInAHeldSet) {
  const std::string data = MakeTempDir();
  const std::string adir = data + "/appendonlydir/";
  ServerProcess a;
  ASSERT_TRUE(a.Start(AofYaml(), {{"RDB_DIR", data}})) << a.Stdout();
  RespClient ca;
  ASSERT_TRUE(ca.Connect("127.0.0.1", a.port));
  ASSERT_EQ(Show(ca.Cmd({"SET", "a", "1"})), "OK");
  const std::string manifest = ReadFile(adir + "apendonly.manifest");

  const std::string yaml = SentinelYaml(FreePort(), {});
  const std::string logInSet = "LogFile: \"" + adir + "apendonly.manifest\"";
  struct Case {
    const char* name;
    std::string conf, text;
  } cases[] = {
      {"log file at the manifest", MakeTempDir() + "/s.yaml",
       yaml.substr(0, yaml.find("LogFile: \"\"")) + logInSet + yaml.substr(yaml.find("LogFile: \"\"") + 11)},
      {"configuration file in the set's directory", adir + "s.yaml", yaml},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WriteFile(k.conf, k.text);
    ServerProcess s;
    s.bin = VELK_SENTINEL_BIN;
    s.dir = MakeTempDir();
    ASSERT_TRUE(s.Spawn({"-conf", k.conf}, {}));
    ASSERT_TRUE(s.Wait(kWaitMs));
    EXPECT_EQ(s.result.status, 1);
    EXPECT_TRUE(Has(s.result.err, "the append-only file set apendonly in " + adir)) << s.result.err;
  }
  EXPECT_EQ(ReadFile(adir + "apendonly.manifest"), manifest);

  ASSERT_EQ(Show(ca.Cmd({"SET", "b", "2"})), "OK");
  ca.Send({"SHUTDOWN"});
  ASSERT_TRUE(a.Wait(kWaitMs)) << a.Stdout();
  ServerProcess again;
  ASSERT_TRUE(again.Start(AofYaml(), {{"RDB_DIR", data}})) << again.Stdout();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", again.port));
  EXPECT_EQ(Show(c.Cmd({"DBSIZE"})), "2");
  (void)!system(("rm -rf '" + data + "'").c_str());
}

}  // namespace
}  // namespace velk::test
