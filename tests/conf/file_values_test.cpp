// What a configuration file says is taken or named: a value written takes
// effect (false, 0 and empty too), a key or section the server does not
// know gets a warning line and the start goes on, and a refused value
// names what is allowed.
#include <functional>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "conf/config.h"
#include "helpers.h"

namespace velk::conf {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

// Runs start-up on small configuration files and checks three things: the returned error text, the
// lines written to stdout and the resulting Config. Each table row is written into its own scratch
// directory, loaded by InitConfig under its bare file name, then compared with the row's expected
// error and warning, and last with its expect callback through GetConfig. YAML and line-format
// rows share this path. A second test holds the shipped conf.yaml to complete silence.
TEST(ConfFileValues, TakenWarnedOrRefused) {
  struct Case {
    const char* what;
    const char* file;  // its name gives the format
    std::string text;
    std::vector<std::pair<const char*, const char*>> env;
    std::string warning;  // a line start-up writes, or empty
    // Text starting with "(" is looked for anywhere in the error; other text must equal the whole
    // error.
    std::string error;    // the start-up error, or empty
    // Null in the rows whose start-up is refused, as they have no values to check.
    std::function<void(const Config&)> expect;
  } cases[] = {
      {"unknown key", "conf.yaml", "Network:\n  Prot: 35999\n", {},
       "Warn conf.yaml: unknown key Prot in section Network is ignored\n", "",
       [](const Config& c) { EXPECT_EQ(c.network.Port, 6359); }},
      {"unknown section", "conf.yaml", "Netwrok:\n  Port: 35999\n", {},
       "Warn conf.yaml: unknown section Netwrok is ignored\n", "",
       [](const Config& c) { EXPECT_EQ(c.network.Port, 6359); }},
      {"false over a true default", "conf.yaml", "Prometheus:\n  ExportClientList: false\n", {}, "", "",
       [](const Config& c) { EXPECT_FALSE(c.exporter.ExportClientList); }},
      {"empty text over a default", "conf.yaml", "Prometheus:\n  NameSpace: \"\"\n", {}, "", "",
       [](const Config& c) { EXPECT_EQ(c.exporter.NameSpace, ""); }},
      {"zero over a default", "conf.yaml", "SlowLog:\n  SlowLogSlowerThan: 0\n", {}, "", "",
       [](const Config& c) { EXPECT_EQ(c.slowLog.SlowLogSlowerThan, 0); }},
      {"the environment still wins", "conf.yaml", "Prometheus:\n  ExportClientList: false\n",
       {{"PROMETHEUS_EXPORT_CLIENT_LIST", "true"}}, "", "",
       [](const Config& c) { EXPECT_TRUE(c.exporter.ExportClientList); }},
      {"refused switch", "conf.yaml", "AppendOnlyMode:\n  AppendOnly: true\n", {}, "",
       "ERR AppendOnlyMode AppendOnly conf item format cannot be recognized (AppendOnlyMode.AppendOnly allows \"yes\" "
       "or \"no\", quoted in YAML (an unquoted yes reads as true))",
       nullptr},
      {"refused policy", "conf.yaml", "MemoryManagement:\n  MaxMemoryPolicy: lru\n", {}, "",
       "ERR MemoryManagement MaxMemoryPolicy conf format item cannot be recognized (MemoryManagement.MaxMemoryPolicy "
       "allows volatile-lru, volatile-lfu, volatile-ttl, volatile-random, allkeys-lru, allkeys-lfu, allkeys-random or "
       "noeviction)",
       nullptr},
      {"refused boolean", "conf.yaml", "SSL:\n  Enable: \"maybe\"\n", {}, "", "(SSL.Enable allows true or false)", nullptr},
      {"zero a check refuses", "conf.yaml", "Network:\n  TcpKeepAlive: 0\n", {}, "",
       "ERR Network TcpKeepAlive conf item cannot be a zero or negative number (Network.TcpKeepAlive allows 1 to 32767)",
       nullptr},
      {"line format: zero and unknown key", "dudod.conf", "slowlog-log-slower-than 0\nslowlog-max-lenn 5\n", {},
       "Warn dudod.conf: unknown key slowlog-max-lenn is ignored\n", "",
       [](const Config& c) {
         EXPECT_EQ(c.slowLog.SlowLogSlowerThan, 0);
         // The misspelt slowlog-max-lenn 5 must not reach this field, so it stays at 128.
         EXPECT_EQ(c.slowLog.SlowLogMaxLen, 128);
       }},
      {"line format: empty text", "dudod.conf", "aclfile \"\"\n", {}, "", "",
       [](const Config& c) { EXPECT_EQ(c.security.ACLFile, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write(c.file, c.text);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // Removed first, so that a value inherited from the shell cannot override the file in the
    // ExportClientList rows. The row's own variables come after it and may set it again.
    env.push_back(std::make_unique<ScopedEnv>("PROMETHEUS_EXPORT_CLIENT_LIST", nullptr));
    for (auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    ::testing::internal::CaptureStdout();
    // The bare name resolves because ScratchDir made its directory the working one; the expected
    // warnings quote this same short name.
    std::string err = InitConfig(c.file);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (c.error.empty()) {
      // A fatal check, since the expect callback below would otherwise read the configuration of a
      // failed start.
      ASSERT_EQ(err, "");
    } else if (c.error[0] == '(') {
      // The SSL.Enable row, for example, fixes only the closing list of allowed values and leaves
      // the words before it free.
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, c.error);
    }
    if (c.warning.empty()) {
      // Refused rows pass here too: their reason must come back as the error, with no warning line
      // printed.
      EXPECT_EQ(out.find("Warn "), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(c.warning), std::string::npos) << out;
    }
    // Calling an empty std::function throws std::bad_function_call, hence the test for null.
    if (c.expect) c.expect(GetConfig());
  }
}

// The shipped file holds every setting at its default: it warns of nothing.
TEST(ConfFileValues, ShippedFileIsQuiet) {
  // The working directory moves here, so a relative VELK_SOURCE_DIR would no longer lead to the
  // file.
  ScratchDir dir;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(InitConfig(std::string(VELK_SOURCE_DIR) + "/conf.yaml"), "");
  // Stricter than the table's search for "Warn ": a single line of any kind fails it.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace velk::conf
