/*
 * Loads settings from YAML text, line-format text and the environment, and checks what ends up in
 * the plain record and in the published one. Tests that stop at Unmarshal see values as decoded,
 * before range and word checks; tests that go through InitConfig also meet those checks and then
 * read the result with GetConf. Each test creates its ScratchDir first, because relative names
 * such as conf.yaml and the default-name lookup resolve against it. Environment guards have to be
 * alive when the load runs, since the variables are read at that moment and win over the file.
 */
#include <filesystem>

#include "conf/conf.h"
#include "conf/config.h"
#include "conf/config_get.h"
#include "helpers.h"

namespace velk::conf {
namespace {

using testing::DefaultsConfig;
using testing::ScopedEnv;
using testing::ScratchDir;

// Loads `yaml` written as conf.yaml through Unmarshal.
Config loadYAML(const ScratchDir& dir, const std::string& yaml, Error* err = nullptr) {
  // The same name is written on each call, so a loop over cases replaces the previous case's text
  // and never adds to it. An empty `yaml` still leaves a file behind, which is how the
  // environment-only cases load.
  dir.write("conf.yaml", yaml);
  Config c;
  Error e = Unmarshal(dir.file("conf.yaml"), &c);
  // A caller that passes `err` expects a failure and judges it itself. Without it a failed load is
  // recorded with EXPECT, which does not stop the test, so the record is still returned and the
  // caller's own checks run as well.
  if (err) *err = e;
  else EXPECT_TRUE(e.ok()) << e.Text();
  return c;
}

// The scratch directory holds no file, so the lookup of a default name comes back empty and
// InitConfig publishes the declared defaults alone. A name that is given, such as x.yaml, comes
// back as it is even though nothing exists under it.
TEST(ConfLoad, DefaultsOnlyWithoutFile) {
  ScratchDir dir;
  EXPECT_EQ(getDefaultConfig(""), "");
  EXPECT_EQ(getDefaultConfig("x.yaml"), "x.yaml");
  std::string err = InitConfig("");
  ASSERT_EQ(err, "");
  EXPECT_EQ(ConfFilePath(), "");
  auto c = GetConf();
  EXPECT_EQ(c->Port, 6359);
  EXPECT_EQ(c->Bind, StringList{"0.0.0.0"});
  EXPECT_EQ(c->TcpKeepAlive, 300);
  EXPECT_EQ(c->Databases, 16);
  EXPECT_EQ(c->AppendFileName, "apendonly");
  EXPECT_EQ(c->MaxMemoryPolicy, MAXMEMORY_VOLATILE_LRU);
  EXPECT_EQ(c->ClientQueryBufferLimit, 1073741824u);
  // The product is 536870912 bytes, that is 512 MB; the query buffer limit above it is 1024 * 1024
  // * 1024.
  EXPECT_EQ(c->ProtoMaxBulkLen, 512u * 1048576u);
  EXPECT_EQ(c->ReplBacklogSize, 1048576u);
  EXPECT_TRUE(c->Save.empty());
  // The runtime record holds the directory as an absolute path, and the working directory here is
  // the scratch directory.
  EXPECT_EQ(c->Dir, dir.path());
  EXPECT_EQ(c->LFULogFactor, 10.0f);
  EXPECT_EQ(c->ExpoterPort, 8004);
  EXPECT_EQ(c->Proxy2Port, 6359);
  EXPECT_EQ(c->SSLPort, 6369);
}

TEST(ConfLoad, DefaultNamesInOrder) {
  ScratchDir dir;
  // The files are added from the weakest name to the strongest, and none is removed: dudod.conf is
  // picked while it is alone, conf.yml takes over once it exists, and conf.yaml takes over from
  // both. Writing them in another order would hide which name wins.
  dir.write("dudod.conf", "port 7001\nsave 900 1\nsave 300 10\n");
  EXPECT_EQ(getDefaultConfig(""), "dudod.conf");
  ASSERT_EQ(InitConfig(""), "");
  EXPECT_EQ(ConfFilePath(), "dudod.conf");
  EXPECT_EQ(GetConf()->Port, 7001);
  // ASSERT is needed here because the next lines index the second rule; a shorter list has to end
  // the test before that.
  ASSERT_EQ(GetConf()->Save.size(), 2u);
  EXPECT_EQ(GetConf()->Save[1].Seconds, 300);
  EXPECT_EQ(GetConf()->Save[1].Changes, 10);
  dir.write("conf.yml", "Network:\n  Port: 7002\n");
  EXPECT_EQ(getDefaultConfig(""), "conf.yml");
  dir.write("conf.yaml", "Network:\n  Port: 7003\n");
  EXPECT_EQ(getDefaultConfig(""), "conf.yaml");
}

TEST(ConfLoad, ExtensionRules) {
  ScratchDir dir;
  dir.write("a.json", "{}");
  dir.write("a.YAML", "Network:\n  Port: 7000\n");
  // Only the first two names exist on disk, yet all four give the same message, so the extension
  // is judged before the file is opened. The match is exact in case, which is why a.YAML is
  // refused, and a dot in a directory name, as in dir.d/file, does not count as an extension.
  for (std::string name : {"a.json", "a.YAML", "noext", "dir.d/file"}) {
    Config c;
    EXPECT_EQ(Unmarshal(name, &c).Text(), name + " the file name extension is invalid ") << name;
  }
  Config c;
  EXPECT_FALSE(Unmarshal("missing.yaml", &c).ok()) << "a missing file is an error";
  // An empty path may fall back to defaults, but a path that is spelled out must exist, even when
  // it equals one of the default names.
  EXPECT_EQ(InitConfig("conf.yaml").empty(), false) << "the default path must exist";
}

TEST(ConfLoad, PrecedenceTable) {
  ScratchDir dir;
  struct Case {
    const char* what;
    std::string yaml;
    std::vector<std::pair<const char*, const char*>> env;
    // Receives the record straight from Unmarshal, before CheckConfig. That is why a TcpKeepAlive
    // of 0 counts as a good result in this table while InitConfigFailures expects the same 0 to be
    // refused.
    std::function<void(const Config&)> expect;
  } cases[] = {
      {"file zero is taken", "Network:\n  TcpKeepAlive: 0\n", {},
       [](const Config& c) { EXPECT_EQ(c.network.TcpKeepAlive, 0); }},
      {"key without value keeps default", "Network:\n  TcpKeepAlive:\n", {},
       [](const Config& c) { EXPECT_EQ(c.network.TcpKeepAlive, 300); }},
      {"file value replaces default", "Network:\n  TcpKeepAlive: 60\n", {},
       [](const Config& c) { EXPECT_EQ(c.network.TcpKeepAlive, 60); }},
      {"environment beats file", "Network:\n  TcpKeepAlive: 60\n", {{"NETWORK_TCP_KEEPALIVE", "0"}},
       [](const Config& c) { EXPECT_EQ(c.network.TcpKeepAlive, 0); }},
      {"file false beats true default", "Prometheus:\n  ExportClientList: false\n", {},
       [](const Config& c) { EXPECT_FALSE(c.exporter.ExportClientList); }},
      {"environment false overrides", "", {{"PROMETHEUS_EXPORT_CLIENT_LIST", "false"}},
       [](const Config& c) { EXPECT_FALSE(c.exporter.ExportClientList); }},
      {"file empty text is taken", "SnapShotting:\n  DbFileName: \"\"\n", {},
       [](const Config& c) { EXPECT_EQ(c.rdb.DbFileName, ""); }},
      {"environment empty empties text", "", {{"RDB_DB_FILE_NAME", ""}},
       [](const Config& c) { EXPECT_EQ(c.rdb.DbFileName, ""); }},
      {"save empty keeps default", "SnapShotting:\n  Save: \"\"\n", {},
       [](const Config& c) { EXPECT_TRUE(c.rdb.Save.empty()); }},
      {"save one text splits on comma", "SnapShotting:\n  Save: \"900 1,300 10\"\n", {},
       [](const Config& c) { EXPECT_EQ(c.rdb.Save, (StringList{"900 1", "300 10"})); }},
      {"save sequence", "SnapShotting:\n  Save:\n    - 900\n    - 1\n    - 300\n    - 10\n", {},
       [](const Config& c) { EXPECT_EQ(ToSave(c.rdb.Save), (StringList{"900 1", "300 10"})); }},
      {"keys without regard to case", "network:\n  PORT: 7000\n  bInD:\n    - 127.0.0.1\n", {},
       [](const Config& c) {
         EXPECT_EQ(c.network.Port, 7000);
         EXPECT_EQ(c.network.Bind, StringList{"127.0.0.1"});
       }},
      {"unquoted yes is a boolean, becomes 1", "AppendOnlyMode:\n  AppendOnly: yes\n", {},
       [](const Config& c) { EXPECT_EQ(c.aof.AppendOnly, "1"); }},
      {"quoted yes stays text", "AppendOnlyMode:\n  AppendOnly: \"yes\"\n", {},
       [](const Config& c) { EXPECT_EQ(c.aof.AppendOnly, "yes"); }},
      {"single y stays text", "LazyFree:\n  LazyExpire: y\n", {},
       [](const Config& c) { EXPECT_EQ(c.lazyFree.LazyExpire, "y"); }},
      {"number for text", "Security:\n  RequirePass: 0x10\n", {},
       [](const Config& c) { EXPECT_EQ(c.security.RequirePass, "16"); }},
      {"text for number with base", "Network:\n  Timeout: \"010\"\n", {},
       [](const Config& c) { EXPECT_EQ(c.network.Timeout, 8); }},
      {"float setting", "MemoryManagement:\n  LFULogFactor: 2.5\n  LFUDecayTime: \"3\"\n", {},
       [](const Config& c) {
         // 2.5 has an exact binary form, so comparing floats with == is sound here. The second
         // setting shows that quoted text "3" is converted to a number too.
         EXPECT_EQ(c.memoryManagement.LFULogFactor, 2.5f);
         EXPECT_EQ(c.memoryManagement.LFUDecayTime, 3.0f);
       }},
      {"duration text", "Prometheus:\n  ConnectionTimeout: \"1m\"\n", {},
       [](const Config& c) { EXPECT_EQ(c.exporter.ConnectionTimeout, std::chrono::minutes(1)); }},
      {"table keys lower-cased", "Security:\n  RenameCommand:\n    FLUSHALL: \"\"\n    Config: cfg\n", {},
       [](const Config& c) {
         // Keys from a file arrive in lower case (FLUSHALL becomes flushall), while an empty value
         // stays as an entry with empty text and is not dropped.
         EXPECT_EQ(c.security.RenameCommand, (StringMap{{"flushall", ""}, {"config", "cfg"}}));
       }},
      {"events section by member name", "EventNotify:\n  NotifyKeyspaceEvents: \"Ex\"\n", {},
       [](const Config& c) { EXPECT_EQ(c.eventNotify.NotifyKeyspaceEvents, "Ex"); }},
      {"unknown keys ignored", "Nothing:\n  X: 1\nNetwork:\n  Nope: 3\n", {},
       [](const Config& c) { EXPECT_EQ(c.network.Port, 0); }},
      {"environment list", "", {{"NETWORK_BIND", "127.0.0.1, ::1"}},
       [](const Config& c) { EXPECT_EQ(c.network.Bind, (StringList{"127.0.0.1", "::1"})); }},
      {"environment table", "", {{"SECURITY_RENAME_COMMAND", "FLUSHALL=,CONFIG=cfg"}},
       [](const Config& c) {
         // Unlike keys from a file, keys from the environment keep their case. The text is split
         // at commas and then at the equals sign, so "FLUSHALL=" gives the key FLUSHALL with an
         // empty value.
         EXPECT_EQ(c.security.RenameCommand, (StringMap{{"FLUSHALL", ""}, {"CONFIG", "cfg"}}));
       }},
      {"file table merged key by key", "Security:\n  RenameCommand:\n    keys: \"\"\n",
       {{"SECURITY_RENAME_COMMAND", nullptr}},
       [](const Config& c) { EXPECT_EQ(c.security.RenameCommand, (StringMap{{"keys", ""}})); }},
  };
  for (auto& tc : cases) {
    // The guards sit behind pointers so that growth of the vector moves only the pointers, not the
    // guards. They live to the end of the iteration, which covers the load below, and are gone
    // before the next case starts.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (auto& [k, v] : tc.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    SCOPED_TRACE(tc.what);
    Config c = loadYAML(dir, tc.yaml);
    tc.expect(c);
  }
}

TEST(ConfLoad, DecodingAndSetterErrors) {
  ScratchDir dir;
  // Each case is wrong in one place only, either in the YAML or in one variable. 1e39 is
  // well-formed but lies above the largest float, about 3.4e38, and the duration "5" lacks the
  // unit that "1m" in the precedence table has.
  struct Case {
    const char* what;
    std::string yaml;
    const char* env;
    const char* envValue;
  } cases[] = {
      {"syntax error", "Network: [\n", nullptr, nullptr},
      {"text for number", "Network:\n  Port: abc\n", nullptr, nullptr},
      {"fraction for number", "Network:\n  Port: 1.5\n", nullptr, nullptr},
      {"list for scalar", "Network:\n  Port:\n    - 1\n", nullptr, nullptr},
      {"section not a mapping", "Network: 5\n", nullptr, nullptr},
      {"text for boolean", "SSL:\n  Enable: \"maybe\"\n", nullptr, nullptr},
      {"scalar for table", "Security:\n  RenameCommand: x\n", nullptr, nullptr},
      {"float beyond range", "MemoryManagement:\n  LFULogFactor: 1e39\n", nullptr, nullptr},
      {"bad duration", "Prometheus:\n  ConnectionTimeout: \"5\"\n", nullptr, nullptr},
      {"empty env for number", "", "NETWORK_PORT", ""},
      {"bad env number", "", "NETWORK_PORT", "port"},
  };
  for (auto& tc : cases) {
    // A guard is built for every case to keep the loop uniform; cases without a variable use a
    // name that belongs to no setting, together with a null value.
    ScopedEnv env(tc.env ? tc.env : "VELK_CONF_TEST_UNUSED", tc.envValue);
    Error e;
    loadYAML(dir, tc.yaml, &e);
    EXPECT_FALSE(e.ok()) << tc.what;
  }
  ScopedEnv env("NETWORK_PORT", "");
  Error e;
  loadYAML(dir, "", &e);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  // Together with the ends_with check below, this fixes both ends of the message and leaves the
  // parser's own words in the middle open.
  EXPECT_EQ(e.Text().rfind("error setting \"Network.Port\"", 0), 0u) << e.Text();
  EXPECT_TRUE(e.Text().ends_with(" (Network.Port allows 0 to 65535; 0 listens on the TLS port only when TLS is on, else "
                                 "takes 6359)"))
      << e.Text();
}

// Four sections have a Port: a value refused in any of them names its
// section, and what the setting takes.
TEST(ConfLoad, DecodingErrorsNameTheSection) {
  ScratchDir dir;
  for (const char* section : {"Network", "SSL", "Proxy", "Prometheus"}) {
    Error e;
    loadYAML(dir, std::string(section) + ":\n  Port: abc\n", &e);
    std::string name = std::string(section) + ".Port";
    // For SSL the text has to begin with "yaml: cannot decode SSL.Port: ". The name is built from
    // the section under test, so a message that named another section's Port would fail.
    EXPECT_EQ(e.Text().rfind("yaml: cannot decode " + name + ": ", 0), 0u) << e.Text();
    EXPECT_NE(e.Text().find("(" + name + " allows 0 to 65535"), std::string::npos) << e.Text();
  }
}

TEST(ConfLoad, ConfFormat) {
  ScratchDir dir;
  dir.write("a.conf",
            "# comment\n"
            "port 6359\n"
            "PORT 6360\n"
            "bind 127.0.0.1 ::1\n"
            "save 900 1\n"
            "save 300 10\n"
            "dir \"/tmp\"\n"
            "appendfilename x.aof\n"
            "maxmemory 1 gb\n"
            "PoolNewWorkNum 9\n"
            "cluster-node-timeout 500\n"
            "rename-command flushall fa\n");
  Config c = DefaultsConfig();
  // The file is read into a record of its own and laid over the defaults afterwards. `given` goes
  // from the reader to the merge, and settings the file does not mention, such as the exporter's
  // port, come out of the merge with their defaults.
  Config file;
  FileSettings given;
  ASSERT_TRUE(getFileValues("a.conf", &file, &given).ok());
  mergeFileValues(c, file, given);
  // Keys match without regard to case, so "port" and "PORT" are the same setting and the later
  // line replaces the earlier one.
  EXPECT_EQ(c.network.Port, 6360);
  EXPECT_EQ(c.network.Bind, (StringList{"127.0.0.1", "::1"}));
  // Repeated save lines add up, unlike repeated port lines. ToSave brings the collected words into
  // the one-rule-per-item form before the comparison.
  EXPECT_EQ(ToSave(c.rdb.Save), (StringList{"900 1", "300 10"}));
  EXPECT_EQ(c.rdb.Dir, "/tmp");
  EXPECT_EQ(c.rdb.AppendFileName, "x.aof") << "the key is declared twice";
  EXPECT_EQ(c.aof.AppendFileName, "x.aof");
  EXPECT_EQ(c.memoryManagement.MaxMemory, "1 gb") << "a text takes the words after the key";
  EXPECT_EQ(c.memoryManagement.PoolNewWorkerNum, 9) << "mixed-case classic keys are looked up lower-cased";
  EXPECT_EQ(c.cluster.ClusterNodeTimeout, 500);
  EXPECT_EQ(c.security.RenameCommand, (StringMap{{"flushall", "fa"}}));
  EXPECT_EQ(c.exporter.Port, 8004) << "sections without classic keys keep their defaults";
}

// A value of several words in a .conf file is the words after the key:
// the master's address and port, snapshot rules on one line or several.
TEST(ConfLoad, LineFormatValuesOfSeveralWords) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("my data"));
  dir.write("a.conf",
            "replicaof 127.0.0.1 6380\n"
            "save 900 1\n"
            "save 300 10 60 10000\n"
            "dir \"my data\"\n"
            "port 6359\n"
            "PORT 6360\n");
  ASSERT_EQ(InitConfig("a.conf"), "");
  // at(0) throws when no row matches, so a mistyped name fails the test and does not read past an
  // empty list.
  auto get = [](const char* name) { return ConfigGet(*GetConf(), name).at(0).second; };
  EXPECT_EQ(get("replicaof"), "127.0.0.1 6380");
  // Three rules spread over two lines come back as one line, in file order: 900 1, then 300 10,
  // then 60 10000.
  EXPECT_EQ(get("save"), "900 1 300 10 60 10000");
  // The quotes are gone, the space inside the name is kept, and the relative name has become an
  // absolute path under the working directory.
  EXPECT_EQ(get("dir"), dir.file("my data"));
  EXPECT_EQ(get("port"), "6360") << "the last line of a key wins";
  // A number of several words is refused, naming the setting.
  dir.write("b.conf", "port 6359 6360\n");
  std::string err = InitConfig("b.conf");
  EXPECT_EQ(err.rfind("error setting \"Network.Port\": ", 0), 0u) << err;
}

// Folding joins neighbouring bare numbers into "seconds changes" items and keeps items that are
// already joined. A list of three bare numbers is left alone, and in the last case "300" and "10"
// are joined while "60" has no partner and stays single. InitConfigFailures relies on that
// leftover: the unpaired 60 makes the start fail on the format of Save.
TEST(ConfLoad, ToSaveFolding) {
  struct Case {
    StringList in, want;
  } cases[] = {
      {{}, {}},
      {{"900", "1", "300"}, {"900", "1", "300"}},  // odd: unchanged
      {{"900", "1", "300", "10"}, {"900 1", "300 10"}},
      {{"900 1", "300 10"}, {"900 1", "300 10"}},
      {{"900 1", "300", "10", "60"}, {"900 1", "300 10", "60"}},
  };
  for (auto& c : cases) EXPECT_EQ(ToSave(c.in), c.want);
}

TEST(ConfLoad, DefaultPortOnlyWithoutTls) {
  ScratchDir dir;
  {
    // The default port depends on SSL_ENABLE at the moment the defaults are built. The inner scope
    // ends the guard before the second DefaultsConfig call; with the guard still alive that call
    // would give 0 as well.
    ScopedEnv ssl("SSL_ENABLE", "true");
    Config c = DefaultsConfig();
    EXPECT_EQ(c.network.Port, 0);
  }
  Config c = DefaultsConfig();
  EXPECT_EQ(c.network.Port, 6359);
}

TEST(ConfLoad, InitConfigFailures) {
  ScratchDir dir;
  struct Case {
    std::string yaml;
    std::vector<std::pair<const char*, const char*>> env;
    // The full answer of InitConfig, which is empty on success. The cases fail at different
    // stages: "nan" for a whole number fails while the variable is being set, whereas the unquoted
    // yes loads as "1" and is refused only by the later check. A .nan float also loads, but it is
    // not above 0 and so gets the same answer as a zero. In the keepalive case the file's 60 is
    // valid, and it is the overriding 0 from the environment that is refused.
    std::string want;
  } cases[] = {
      {"AppendOnlyMode:\n  AppendOnly: yes\n", {},
       "ERR AppendOnlyMode AppendOnly conf item format cannot be recognized (AppendOnlyMode.AppendOnly allows \"yes\" "
       "or \"no\", quoted in YAML (an unquoted yes reads as true))"},
      {"Network:\n  TcpKeepAlive: 60\n", {{"NETWORK_TCP_KEEPALIVE", "0"}},
       "ERR Network TcpKeepAlive conf item cannot be a zero or negative number (Network.TcpKeepAlive allows 1 to "
       "32767)"},
      {"Cluster:\n  ClusterEnabled: \"YES\"\nReplication:\n  Replicaof: \"127.0.0.1 6379\"\n", {},
       "replicaof directive not allowed in cluster mode"},
      {"SnapShotting:\n  Save:\n    - \"900 1\"\n    - 300\n    - 10\n    - 60\n", {},
       "ERR SNAPSHOTTING SaveParam conf item format cannot be recognized (SnapShotting.Save allows rules \"<seconds> "
       "<changes>\" such as \"900 1\"; several are written \"900 1,300 10\" in YAML and the environment, as save "
       "lines or \"900 1 300 10\" in a .conf file and CONFIG SET; none: no snapshots)"},
      {"Network:\n  TcpKeepAlive: 60\n", {{"NETWORK_TCP_KEEPALIVE", "nan"}},
       "error setting \"Network.TcpKeepAlive\": parsing \"nan\": invalid syntax (Network.TcpKeepAlive allows 1 to "
       "32767)"},
      {"MemoryManagement:\n  LFULogFactor: .nan\n", {},
       "ERR MemoryManagement LFULogFactor conf item cannot be a zero or negative number "
       "(MemoryManagement.LFULogFactor allows above 0 up to 3.4028234663852886e+38)"},
      {"Advanced:\n  ClientQueryBufferLimit: 0\n", {},
       "ERR Advanced ClientQueryBufferLimit conf item is out of range (Advanced.ClientQueryBufferLimit allows a size "
       "of 1mb to 18446744073709551615 bytes)"},
  };
  for (auto& tc : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (auto& [k, v] : tc.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    dir.write("conf.yaml", tc.yaml);
    EXPECT_EQ(InitConfig("conf.yaml"), tc.want) << tc.yaml;
  }
  // The same setting as in the first case, now quoted, so it stays the text "yes" and passes. The
  // path is reported as it was given, not made absolute.
  dir.write("conf.yaml", "AppendOnlyMode:\n  AppendOnly: \"yes\"\n");
  ASSERT_EQ(InitConfig("conf.yaml"), "");
  EXPECT_EQ(GetConf()->AppendOnly.load(), AOF_ON);
  EXPECT_EQ(ConfFilePath(), "conf.yaml");
}

}  // namespace
}  // namespace velk::conf
