// A YAML value that is empty, 0 or false keeps the default: start-up says
// so, key by key, with the environment variable that sets it.
#include <string>
#include <vector>

#include "conf/conf.h"
#include "conf/config.h"
#include "helpers.h"

namespace velk::conf {
namespace {

using testing::ScopedEnv;
using testing::readText;
using testing::ScratchDir;

// Checks the warnings InitConfig prints for YAML values that are empty, 0 or false, and that the
// defaults stay in force. The helper builds the exact sentence expected for one key and its
// environment variable; the table test looks for it in captured stdout, and also for its absence
// where the default is equally zero or the environment supplies the value. A last load reads two
// kept defaults back through GetConf.
std::string warningFor(const std::string& key, const std::string& env) {
  return "the value of " + key + " is ignored (an empty, 0 or false value in the file keeps the default); " +
         "set it with the environment variable " + env + "\n";
}

TEST(ConfIgnoredValues, EachIgnoredKeyIsNamedWithItsVariable) {
  struct Case {
    const char* what;
    std::string yaml;
    const char* env;       // variable set for the case, or null
    const char* envValue;
    // Split at the first space, so neither half may contain one.
    std::vector<std::string> warned;  // "Section.Field VARIABLE"
    // Keys alone, without a variable, that must not be reported.
    std::vector<std::string> quiet;
    bool none;  // no warning at all
  } cases[] = {
      {"zeroes that lose to their defaults",
       "Network:\n  Port: 0\nScript:\n  LuaTimeLimit: 0\nSlowLog:\n  SlowLogSlowerThan: 0\n  SlowLogMaxLen: 0\n"
       "Proxy:\n  GMflag: 0\nPrometheus:\n  ExportClientList: false\n  NameSpace: \"\"\n",
       nullptr, nullptr,
       {"Network.Port NETWORK_PORT", "Script.LuaTimeLimit SCRIPT_LUA_TIME_LIMIT",
        "SlowLog.SlowLogSlowerThan SLOW_LOG_LOWER_THAN", "SlowLog.SlowLogMaxLen SLOW_LOG_MAX_LEN",
        "Proxy.GMflag PROXY_GM_FLAG", "Prometheus.ExportClientList PROMETHEUS_EXPORT_CLIENT_LIST",
        "Prometheus.NameSpace PROMETHEUS_NAMESPACE"},
       {},
       false},
      {"a zero the default holds too is taken as it is",
       "Network:\n  Timeout: 0\n  MaxClients: 0\nGeneral:\n  LogFile: \"\"\n", nullptr, nullptr, {},
       {"Network.Timeout", "Network.MaxClients", "General.LogFile"},
       true},
      {"the environment sets the value",
       "Proxy:\n  GMflag: 0\nScript:\n  LuaTimeLimit: 0\n", "PROXY_GM_FLAG", "0",
       {"Script.LuaTimeLimit SCRIPT_LUA_TIME_LIMIT"}, {"Proxy.GMflag"}, false},
      // Its zero values are those of the defaults.
      {"the shipped file", readText(std::string(VELK_SOURCE_DIR) + "/conf.yaml"), nullptr, nullptr, {}, {}, true},
  };
  // The table is complete before the first ScratchDir changes the working directory, so the
  // shipped file is read from where the test was started.
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write("conf.yaml", c.yaml);
    // Declared before env so that a row can set the same variable again. Destruction runs in
    // reverse: env undoes the row's value first, then gm restores the one found at the start.
    ScopedEnv gm("PROXY_GM_FLAG", nullptr);
    // ScopedEnv needs a real name, as it builds a std::string from it. Rows without a variable
    // pass a placeholder with a null value, which merely unsets it.
    ScopedEnv env(c.env ? c.env : "VELK_UNUSED_VARIABLE", c.envValue);
    ::testing::internal::CaptureStdout();
    std::string err = InitConfig("conf.yaml");
    std::string out = ::testing::internal::GetCapturedStdout();
    for (const auto& w : c.warned) {
      // "Proxy.GMflag PROXY_GM_FLAG" gives key "Proxy.GMflag" and var "PROXY_GM_FLAG".
      std::string key = w.substr(0, w.find(' ')), var = w.substr(w.find(' ') + 1);
      // Each line is searched for separately, so the order of the warnings is left open.
      EXPECT_NE(out.find("Warn conf.yaml: " + warningFor(key, var)), std::string::npos) << c.what << ": " << out;
    }
    for (const auto& q : c.quiet) {
      // The space after the key ends the match, so a longer key with the same beginning does not
      // count.
      EXPECT_EQ(out.find("the value of " + q + " "), std::string::npos) << c.what << ": " << out;
    }
    if (c.none) {
      EXPECT_EQ(out.find(" is ignored "), std::string::npos) << c.what << ": " << out;
    }
    (void)err;  // the warnings come before the checks
  }
  // The values kept are the defaults.
  ScratchDir dir;
  // Both zeroes differ from their defaults, 1 and 5000, so the checks below can tell a kept
  // default from a value taken from the file.
  dir.write("conf.yaml", "Proxy:\n  GMflag: 0\nScript:\n  LuaTimeLimit: 0\n");
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(InitConfig("conf.yaml"), "");
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(GetConf()->ProxyGMflag, 1);
  EXPECT_EQ(GetConf()->LuaTimeLimit, 5000);
}

}  // namespace
}  // namespace velk::conf
