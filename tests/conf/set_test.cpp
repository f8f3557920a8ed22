/*
 * Drives CONFIG SET and CONFIG REWRITE through their functions and compares two views of the
 * settings: the Config record with its texts, and the runtime record that GetConf returns. Ready
 * supplies a checked Config and publishes the matching runtime record; SetConfigField then changes
 * the one and replaces the other, or fails and publishes nothing. RewriteConfig turns the whole
 * record into text, which the tests also use as a handy way to compare records. The rewrite tests
 * read that text back through Unmarshal and expect the same settings. As elsewhere, the ScratchDir
 * has to exist before Ready, since the paths in the record depend on the working directory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "conf/conf.h"
#include "conf/config.h"
#include "helpers.h"
#include "util/util.h"

namespace velk::conf {
namespace {

using testing::DefaultsConfig;
using testing::readText;
using testing::ScratchDir;

// A checked record with its runtime record published.
Config Ready() {
  // The order matters: the check normalises the texts, loadConf derives the runtime record from
  // them, and only then is that record published. Calling this again replaces the published
  // record, so tests that loop over cases start each one from the defaults.
  Config c = DefaultsConfig();
  Error e = CheckConfig(c);
  EXPECT_TRUE(e.ok()) << e.Text();
  std::shared_ptr<Conf> f;
  EXPECT_TRUE(loadConf(c, &f).ok());
  PublishConf(f);
  return c;
}

TEST(ConfSet, Dispatch) {
  ScratchDir dir;
  struct Case {
    const char* name;
    const char* value;
    // The table covers three stages of refusal. ErrUnsupportedConfig is for names that cannot be
    // set at run time, ErrValueType for text that cannot be converted, and the errors named after
    // a setting are for values that convert but fail its check. "nan" shows the difference: it is
    // a valid float, so it passes the conversion and is refused by the check. "0x10" is not taken
    // as a number here.
    Error want;
  } cases[] = {
      {"port", "7000", ErrUnsupportedConfig},
      {"ioreadgoroutinenum", "3", ErrUnsupportedConfig},
      {"tlscertfile", "x", ErrUnsupportedConfig},  // the SSL section is never offered
      {"enable", "true", ErrUnsupportedConfig},
      {"nosuchparameter", "1", ErrUnsupportedConfig},
      {"timeout", "abc", ErrValueType},
      {"timeout", "0x10", ErrValueType},
      {"lfu-log-factor", "abc", ErrValueType},
      {"rename-command", "a=b", ErrValueType},
      {"save", "900 1 300", ErrValueType},
      {"poolnewworknum", "3", ErrUnsupportedConfig},  // mixed-case classic key never matches
      {"dbfilename", "a/b.rdb", ErrDBFilename},
      {"maxmemory-samples", "0", ErrMaxMemorySamples},
      {"cluster-node-timeout", "0", ErrClusterNodeTimeout},
      {"lfu-log-factor", "nan", ErrLFULogFactor},
      {"lfu-decay-time", "nan", ErrLFUDecayTime},
      {"notify-keyspace-events", "Q", ErrNotifyKeyspaceEvents},
      {"lua-time-limit", "0", ErrLuaTimeLimit},
      {"slowlog-max-len", "-1", ErrSlowLogMaxLen},
      {"metricspath", "/m", ErrUnsupportedConfig},
      {"ip", "1.2.3.4", ErrUnsupportedConfig},
      {"appendfilename", "x.aof", ErrUnsupportedConfig},  // the file keeps the name it started with
  };
  for (auto& tc : cases) {
    Config c = Ready();
    Config before = c;
    // Holding the pointer keeps the record alive, so a newly published one could not reuse its
    // address and pass for the same record in the comparison below.
    ConfPtr published = GetConf();
    Error e = SetConfigField(c, tc.name, tc.value);
    EXPECT_EQ(e, tc.want) << tc.name << " " << tc.value << ": " << e.Text();
    EXPECT_EQ(GetConf(), published) << "a failed change publishes nothing: " << tc.name;
    // Comparing the two rewrites covers the settings of all sections at once, so a refused change
    // that altered some other setting would show as well.
    EXPECT_EQ(RewriteConfig(c, ""), RewriteConfig(before, "")) << "the record keeps its values: " << tc.name;
  }
}

TEST(ConfSet, FileNamesThatCannotBePlainFilesAreRefused) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_directory(dir.file("other"));
  // A directory that carries the snapshot's file name. Changing only `dir` to its parent makes the
  // unchanged dbfilename point at it, so the error speaks of dbfilename although another setting
  // was changed.
  std::filesystem::create_directory(dir.file("other/dump.rdb"));
  dir.write("dump.rdb", "");
  // The link's target is relative and so resolves next to the link, to dump.rdb in the scratch
  // directory. The acl-link case expects the message to name that target, which means links are
  // followed before two settings are compared.
  std::filesystem::create_symlink("dump.rdb", dir.file("acl-link"));
  struct Case {
    const char* name;
    // The expected text shows the path as compared: "sub/../dump.rdb" is reported as the absolute
    // path of dump.rdb. The clash is found from either side, but the message names ACLFile first
    // both when aclfile is changed and when dbfilename is.
    std::string value, want;
  } cases[] = {
      {"dbfilename", ".", "ERR dbfilename '.' is not a file name"},
      {"dbfilename", "..", "ERR dbfilename '..' is not a file name"},
      {"dbfilename", "", "ERR dbfilename '' is not a file name"},
      {"dbfilename", "sub", "ERR dbfilename 'sub' names a directory"},
      {"dir", dir.file("other"), "ERR dbfilename 'dump.rdb' names a directory"},
      {"aclfile", "sub", "ERR ACLFile 'sub' names a directory"},
      {"aclfile", "/dev/null", "ERR ACLFile '/dev/null' names something that is not a regular file"},
      // One file named by two settings.
      {"aclfile", "sub/../dump.rdb", "ERR ACLFile '" + dir.file("dump.rdb") + "' is the file of dbfilename"},
      {"dbfilename", "users.acl", "ERR ACLFile '" + dir.file("users.acl") + "' is the file of dbfilename"},
      {"aclfile", "apendonly", "ERR ACLFile '" + dir.file("apendonly") + "' is the file of AppendFileName"},
      {"aclfile", "appendonlydir", "ERR ACLFile '" + dir.file("appendonlydir") +
                                       "' is the file of the append-only directory"},
      {"aclfile", "acl-link", "ERR ACLFile '" + dir.file("dump.rdb") + "' is the file of dbfilename"},
  };
  for (auto& tc : cases) {
    Config c = Ready();
    // Written directly into the settings record, after publishing. The clashes below are expected
    // against this name, so the check has to work from the settings record and not from the
    // published one.
    c.rdb.DbFileName = "dump.rdb";
    Config before = c;
    Error e = SetConfigField(c, tc.name, tc.value);
    EXPECT_EQ(e.Text(), tc.want) << tc.name << " " << tc.value;
    EXPECT_EQ(RewriteConfig(c, ""), RewriteConfig(before, "")) << "the record keeps its values: " << tc.name;
  }
}

// Every file the server writes by a setting's name, pointed at each file of
// an append-only set another holder marks, or beside them: refused at start
// and by CONFIG SET, the error naming the set. Once the set is let go the
// same names pass.
TEST(ConfSet, FilesInAHeldAppendOnlySetAreRefused) {
  ScratchDir dir;
  const std::string set = dir.file("held");
  std::filesystem::create_directory(set);
  // new.file is deliberately left uncreated below: a name that is not part of the set, and not
  // even on disk, must be refused just for lying in the directory.
  const std::vector<std::string> files = {"apendonly.manifest", "apendonly.1.base.rdb", "apendonly.1.incr.aof",
                                          "apendonly.lock", "new.file"};
  for (const std::string& f : files)
    if (f != "new.file") dir.write("held/" + f, "");
  // The mark lasts as long as this descriptor is open; closing it further down is what lets the
  // set go.
  int mark = util::MarkDir(set, util::DirMarkKind::AppendOnlySet, "apendonly");
  ASSERT_GE(mark, 0);
  const std::string named = "is inside the append-only file set apendonly in " + set + "/";
  // What a start with the setting pointed at `path` answers.
  using Point = std::function<void(Config&, const std::string& path)>;
  // Pairs each setting with a function that points it at a path. The name is also searched for in
  // the error, so it has to match the spelling the messages use.
  const std::vector<std::pair<const char*, Point>> settings = {
      {"LogFile", [](Config& c, const std::string& p) { c.general.LogFile = p; }},
      {"ACLFile", [](Config& c, const std::string& p) { c.security.ACLFile = p; }},
      {"ClusterConfigFile",
       [](Config& c, const std::string& p) {
         // Cluster mode is turned on together with the path, so that the file is pointed at by a
         // setup that uses it.
         c.cluster.ClusterEnabled = "yes";
         c.cluster.ClusterConfigFile = p;
       }},
  };
  // Takes the record by value, so the normalising done by the check and by loadConf stays in the
  // copy, and the same record can be started again. The refusal may come from either step; the
  // caller sees one error.
  auto start = [](Config c) {
    if (Error e = CheckConfig(c); !e.ok()) return e;
    std::shared_ptr<Conf> f;
    return loadConf(c, &f);
  };
  for (const std::string& f : files) {
    const std::string path = set + "/" + f;
    for (const auto& [name, point] : settings) {
      SCOPED_TRACE(std::string(name) + " " + f);
      Config c = DefaultsConfig();
      point(c, path);
      const Error e = start(c);
      EXPECT_NE(e.Text().find(named), std::string::npos) << e.Text();
      EXPECT_NE(e.Text().find(name), std::string::npos) << e.Text();
    }
    SCOPED_TRACE("CONFIG SET aclfile " + f);
    Config c = Ready();
    const Config before = c;
    const Error e = SetConfigField(c, "aclfile", path);
    EXPECT_NE(e.Text().find(named), std::string::npos) << e.Text();
    EXPECT_EQ(RewriteConfig(c, ""), RewriteConfig(before, ""));
  }
  // The snapshot in the set's directory, at start and by CONFIG SET dir.
  Config c = DefaultsConfig();
  c.rdb.Dir = set;
  // The snapshot keeps its default name here. Moving only the directory is enough to bring the
  // file into the set.
  EXPECT_NE(start(c).Text().find(named), std::string::npos) << start(c).Text();
  c = Ready();
  EXPECT_NE(SetConfigField(c, "dir", set).Text().find(named), std::string::npos);

  ::close(mark);
  c = DefaultsConfig();
  // The same directory as before, now without a holder. Both names have to pass, which shows that
  // the mark causes the refusal and not the files lying there.
  c.general.LogFile = set + "/new.file";
  c.security.ACLFile = set + "/other.acl";
  ASSERT_TRUE(CheckConfig(c).ok());
  std::shared_ptr<Conf> f;
  ASSERT_TRUE(loadConf(c, &f).ok()) << loadConf(c, &f).Text();
  PublishConf(f);
  // A set taken there since: a change elsewhere goes on, a change that
  // points a file into it does not.
  mark = util::MarkDir(set, util::DirMarkKind::AppendOnlySet, "apendonly");
  ASSERT_GE(mark, 0);
  // LogFile and ACLFile of this record already lie in the directory that has just been marked
  // again. An unrelated change must not fail because of them, or a running server could no longer
  // be adjusted at all.
  EXPECT_TRUE(SetConfigField(c, "timeout", "7").ok());
  EXPECT_NE(SetConfigField(c, "aclfile", set + "/third.acl").Text().find(named), std::string::npos);
  ::close(mark);
}

TEST(ConfSet, SuccessfulChanges) {
  ScratchDir dir;
  struct Case {
    const char* name;
    const char* value;
    // Gets both views after the change: the settings record, which keeps text such as "1gb", and
    // the newly published record, which holds the derived value 1073741824.
    std::function<void(const Config&, const Conf&)> expect;
  } cases[] = {
      {"tcp-keepalive", "60", [](const Config& c, const Conf& f) {
         EXPECT_EQ(c.network.TcpKeepAlive, 60);
         EXPECT_EQ(f.TcpKeepAlive, 60);
       }},
      {"tcpkeepalive", "61", [](const Config&, const Conf& f) { EXPECT_EQ(f.TcpKeepAlive, 61); }},
      {"maxmemory", "1gb", [](const Config& c, const Conf& f) {
         EXPECT_EQ(c.memoryManagement.MaxMemory, "1gb");
         EXPECT_EQ(f.MaxMemory, 1073741824u);
       }},
      {"maxmemory-policy", "AllKeys-LFU", [](const Config& c, const Conf& f) {
         // The check stores the lower-case form, so a later rewrite prints the normalised text and
         // not the spelling that was typed.
         EXPECT_EQ(c.memoryManagement.MaxMemoryPolicy, "allkeys-lfu");
         EXPECT_EQ(f.MaxMemoryPolicy, MAXMEMORY_ALLKEYS_LFU);
       }},
      {"lfu-log-factor", "2.5", [](const Config&, const Conf& f) { EXPECT_EQ(f.LFULogFactor, 2.5f); }},
      {"poolslicesize", "7", [](const Config&, const Conf& f) { EXPECT_EQ(f.PoolSliceSize, 7); }},
      {"save", "", [](const Config& c, const Conf& f) {
         // An empty value clears the rules and is not an error, whereas Dispatch expects the three
         // numbers of "900 1 300" to be refused.
         EXPECT_TRUE(c.rdb.Save.empty());
         EXPECT_TRUE(f.Save.empty());
       }},
      {"save", "900 1 300 10", [](const Config& c, const Conf& f) {
         EXPECT_EQ(c.rdb.Save, (StringList{"900 1", "300 10"}));
         ASSERT_EQ(f.Save.size(), 2u);
         EXPECT_EQ(f.Save[0].Seconds, 900);
         EXPECT_EQ(f.Save[0].Changes, 1);
       }},
      {"appendonly", "YES", [](const Config& c, const Conf& f) {
         EXPECT_EQ(c.aof.AppendOnly, "yes");
         EXPECT_EQ(f.AppendOnly.load(), AOF_ON);
       }},
      {"loglevel", "Warning", [](const Config& c, const Conf& f) {
         // "Warning" is accepted as another word for the level and is stored under the shorter
         // name "warn".
         EXPECT_EQ(c.general.LogLevel, "warn");
         EXPECT_EQ(f.LogLevel, define::LEVEL_WARN);
       }},
      {"notify-keyspace-events", "Ex", [](const Config&, const Conf& f) { EXPECT_EQ(f.NotifyKeyspaceEvents, 258); }},
      {"cluster-node-timeout", "500", [](const Config&, const Conf& f) { EXPECT_EQ(f.ClusterNodeTimeout, 500); }},
      {"clusternodetimeout", "501", [](const Config&, const Conf& f) { EXPECT_EQ(f.ClusterNodeTimeout, 501); }},
      {"clusterannounceip", "10.0.0.1", [](const Config&, const Conf& f) { EXPECT_EQ(f.ClusterAnnounceIp, "10.0.0.1"); }},
      {"requirepass", "se\"cret", [](const Config&, const Conf& f) { EXPECT_EQ(f.RequirePass, "se\"cret"); }},
      {"maxclients", "100", [](const Config& c, const Conf& f) {
         EXPECT_EQ(c.network.MaxClients, 100);
         EXPECT_EQ(f.MaxClients, 100);
       }},
  };
  for (auto& tc : cases) {
    Config c = Ready();
    ConfPtr old = GetConf();
    Error e = SetConfigField(c, tc.name, tc.value);
    ASSERT_TRUE(e.ok()) << tc.name << ": " << e.Text();
    ConfPtr now = GetConf();
    // `old` is still held at this point, so its address cannot have been reused and unequal
    // pointers do mean a different record.
    ASSERT_NE(now, old) << "a new record is published";
    SCOPED_TRACE(tc.name);
    tc.expect(c, *now);
  }
}

TEST(ConfSet, LaterChangesKeepEarlierOnes) {
  ScratchDir dir;
  Config c = Ready();
  // Puts a value into the settings record that the runtime record cannot take as it is. The next
  // successful change rebuilds the runtime record from all the settings, raises this 0 to 1 and
  // stores the 1 back.
  c.network.IOReadGoroutineNum = 0;  // as a file with 0 leaves it
  ASSERT_TRUE(SetConfigField(c, "maxmemory", "1gb").ok());
  ASSERT_TRUE(SetConfigField(c, "timeout", "5").ok());
  ConfPtr f = GetConf();
  // The second change builds a complete new record, so the first one survives only because it was
  // kept in `c`, not just in the record published then.
  EXPECT_EQ(f->MaxMemory, 1073741824u);
  EXPECT_EQ(f->Timeout, 5);
  EXPECT_EQ(f->IOReadGoroutineNum, 1);
  EXPECT_EQ(c.network.IOReadGoroutineNum, 1) << "written back into the record";
  std::string text = RewriteConfig(c, "");
  EXPECT_NE(text.find("  MaxMemory: \"1gb\"\n"), std::string::npos);
  EXPECT_NE(text.find("  IOReadGoroutineNum: 1\n"), std::string::npos);
}

TEST(ConfSet, FailedCheckKeepsOtherNormalisations) {
  ScratchDir dir;
  Config c = Ready();
  // Both texts are assigned directly and so skip the check. That leaves unnormalised values in the
  // record, whose later spelling tells how far a check got before it failed.
  c.memoryManagement.ReplSlaveIgnoreMaxMemory = "YES";
  c.memoryManagement.MaxMemoryPolicy = "NoEviction";
  // The numbers of a section are held to their ranges before its texts are
  // checked: a refused number leaves the texts as they were.
  EXPECT_EQ(SetConfigField(c, "maxmemory-samples", "0"), ErrMaxMemorySamples);
  EXPECT_EQ(c.memoryManagement.MaxMemorySamples, 5);
  EXPECT_EQ(c.memoryManagement.MaxMemoryPolicy, "NoEviction");
  // A text refused after the policy's check keeps the policy normalised.
  EXPECT_EQ(SetConfigField(c, "replica-ignore-maxmemory", "maybe"), ErrReplSlaveIgnoreMaxMemory);
  // The refused "maybe" is taken back and the earlier text returns exactly as it was, still in
  // capitals. Only the setting that was being changed is restored; the policy below keeps what the
  // check made of it.
  EXPECT_EQ(c.memoryManagement.ReplSlaveIgnoreMaxMemory, "YES");
  EXPECT_EQ(c.memoryManagement.MaxMemoryPolicy, "noeviction");
}

TEST(ConfSet, GlobalRecordSurvivesReplacement) {
  ScratchDir dir;
  Config c = Ready();
  // A reader's view: the pointer was taken before the change and must keep showing the old
  // timeout, while a new GetConf call sees 42. Replacing the record and not editing it is what
  // makes this hold.
  ConfPtr held = GetConf();
  int64_t before = held->Timeout;
  ASSERT_TRUE(SetConfigField(c, "timeout", "42").ok());
  EXPECT_EQ(held->Timeout, before) << "a held record is never changed";
  EXPECT_EQ(GetConf()->Timeout, 42);
  held->AppendOnly.store(AOF_OFF);  // the one in-place write
  EXPECT_EQ(held->AppendOnly.load(), AOF_OFF);
}

TEST(ConfRewrite, SectionTexts) {
  ScratchDir dir;
  Config c = DefaultsConfig();
  // Compared in full, so the section line, the indentation, the order of fields and the wording of
  // the comments are all fixed by this text.
  EXPECT_EQ(RewriteSection(c, Sec::Script, ""),
            "Script:\n"
            "  # Script time limit in milliseconds; must be above 0\n"
            "  LuaTimeLimit: 5000\n"
            "  # Most local variables of a script; must be above 0\n"
            "  LuaMaxLocalVarNum: 600\n");
  c.ipTable.Segment = {"10.0.0.0/8"};
  EXPECT_EQ(RewriteSection(c, Sec::IPTable, ""),
            "IpTable:\n"
            "  # Single client addresses allowed to connect (IPv4 or IPv6)\n"
            "  Ip: \"\"\n"
            "  # Address ranges allowed to connect, in CIDR notation such as \"10.0.0.0/8\"\n"
            "  Segment:\n"
            "    - \"10.0.0.0/8\"\n");
  c.eventNotify.NotifyKeyspaceEvents = "Ex";
  std::string ev = RewriteSection(c, Sec::EventNotify, "");
  // 19 is the length of "EventNotification:" plus its line break. The section is written under
  // this name, while the member name EventNotify is accepted on reading too.
  EXPECT_EQ(ev.substr(0, 19), "EventNotification:\n");
  EXPECT_NE(ev.find("\n  NotifyKeyspaceEvents: \"Ex\"\n"), std::string::npos);

  std::string net = RewriteSection(c, Sec::Network, "");
  EXPECT_NE(net.find("  Bind:\n    - \"0.0.0.0\"\n"), std::string::npos) << net;
  EXPECT_NE(net.find("  Port: 6359\n"), std::string::npos);
  EXPECT_NE(net.find("  IOGoroutineDoReads: \"yes\"\n"), std::string::npos);
  c.network.Bind.clear();
  // The next thing after the name line must be the comment of the following field. An empty Ip
  // list in IpTable is written differently, as an empty quoted text.
  EXPECT_NE(RewriteSection(c, Sec::Network, "").find("  Bind:\n  #"), std::string::npos)
      << "an empty Network list writes its name line alone";

  std::string mem = RewriteSection(c, Sec::MemoryManagement, "");
  EXPECT_NE(mem.find("  LFULogFactor: 10.000000\n"), std::string::npos) << mem;
  EXPECT_NE(mem.find("  LFUDecayTime: 1.000000\n"), std::string::npos);

  std::string prom = RewriteSection(c, Sec::Prometheus, "");
  EXPECT_NE(prom.find("  Enabled: false\n"), std::string::npos);
  EXPECT_NE(prom.find("  ExportClientList: true\n"), std::string::npos);
  EXPECT_NE(prom.find("  ConnectionTimeout: \"0s\"\n"), std::string::npos);

  std::string snap = RewriteSection(c, Sec::SnapShotting, "");
  EXPECT_NE(snap.find("  Save: \"\"\n"), std::string::npos);

  std::string repl = RewriteSection(c, Sec::Replication, "10.0.0.9 6400");
  // The third argument supplies the master's address for the Replicaof line. With an empty
  // argument the line holds the empty quoted text.
  EXPECT_NE(repl.find("  Replicaof: \"10.0.0.9 6400\"\n"), std::string::npos);
  EXPECT_NE(RewriteSection(c, Sec::Replication, "").find("  Replicaof: \"\"\n"), std::string::npos);

  // Every value line follows its comment line.
  for (auto& s : Sections()) {
    std::string t = RewriteSection(c, s.id, "");
    EXPECT_EQ(t.rfind(std::string(s.fileName) + ":\n", 0), 0u) << s.fileName;
    for (auto& f : s.fields) {
      // The leading line break with two spaces and the trailing colon tie the match to a whole
      // key, so a field whose name is only part of a longer one is not found by mistake.
      std::string valueLine = "\n  " + std::string(f.name) + ":";
      size_t at = t.find(valueLine);
      ASSERT_NE(at, std::string::npos) << f.name;
      std::string ann = "  " + std::string(f.annotation);
      // `at` is the line break before the value line, so the comment has to end just ahead of it.
      // With `at` 60 and a comment of 20 characters the start is 60 + 1 - 20 - 1 = 40, which
      // covers positions 40 to 59.
      EXPECT_EQ(t.substr(at + 1 - ann.size() - 1, ann.size()), ann) << f.name;
    }
  }
}

TEST(ConfRewrite, WholeTextOrderAndRoundTrip) {
  ScratchDir dir;
  Config c = Ready();
  ASSERT_TRUE(SetConfigField(c, "requirepass", "a\"b\\c").ok());
  ASSERT_TRUE(SetConfigField(c, "notify-keyspace-events", "AKE").ok());
  ASSERT_TRUE(SetConfigField(c, "save", "900 1 300 10").ok());
  // Assigned directly because CONFIG SET refuses rename-command, as the Dispatch table shows.
  c.security.RenameCommand = {{"flushall", ""}, {"config", "cfg"}};
  c.exporter.ConnectionTimeout = std::chrono::milliseconds(1500);
  std::string text = RewriteConfig(c, "");
  EXPECT_EQ(text.rfind("Network:\n", 0), 0u);
  const char* order[] = {"Network", "General", "MemoryManagement", "SnapShotting", "AppendOnlyMode",
                         "Security", "SlowLog", "Script", "LazyFree", "Replication", "EventNotification",
                         "Cluster", "Advanced", "Proxy", "IpTable", "Prometheus", "SSL"};
  size_t prev = 0;
  for (size_t i = 0; i < std::size(order); i++) {
    // A section's last line ends with one line break and an empty line follows, so later headings
    // come after two. Searching from just past the previous heading makes the loop check the
    // order, not merely that each heading is present.
    std::string head = (i ? "\n\n" : "") + std::string(order[i]) + ":\n";
    size_t at = text.find(head, prev);
    ASSERT_NE(at, std::string::npos) << order[i];
    prev = at + 1;
  }
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << "an empty line after the last section";
  // Quotes and backslashes are each written with a backslash before them, so the password a"b\c
  // takes two extra characters in the file.
  EXPECT_NE(text.find("  RequirePass: \"a\\\"b\\\\c\"\n"), std::string::npos);

  dir.write("back.yaml", text);
  Config back;
  ASSERT_TRUE(Unmarshal("back.yaml", &back).ok());
  // Unmarshal alone leaves the Save items as the file gave them, so they are folded here before
  // being compared.
  back.rdb.Save = ToSave(back.rdb.Save);
  EXPECT_EQ(back.security.RequirePass, "a\"b\\c");
  EXPECT_EQ(back.eventNotify.NotifyKeyspaceEvents, "AKE");
  EXPECT_EQ(back.rdb.Save, (StringList{"900 1", "300 10"}));
  EXPECT_EQ(back.security.RenameCommand, c.security.RenameCommand);
  EXPECT_EQ(back.exporter.ConnectionTimeout, std::chrono::milliseconds(1500));
  // The strongest check comes last: rewriting the record that was read back must give the same
  // text byte for byte, so repeated rewrites do not drift.
  EXPECT_EQ(RewriteConfig(back, ""), text) << "the rewrite reads back to the same settings";
}

// A checked record with `name` set to `value` into `c`, and what CONFIG
// REWRITE's file of it reads back as into `back`.
void setAndReadBack(const std::string& name, const std::string& value, Config* c, Config* back) {
  // The directory lives only for this call, which is enough: both records hold their values
  // themselves once the file has been read.
  ScratchDir dir;
  *c = Ready();
  // A failed ASSERT returns from this helper only, not from the test that called it. Callers
  // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on to compare records
  // that were never filled.
  ASSERT_TRUE(SetConfigField(*c, name, value).ok());
  dir.write("back.yaml", RewriteConfig(*c, ""));
  ASSERT_TRUE(Unmarshal("back.yaml", back).ok());
}

// Every byte a setting may hold reads back the same after a rewrite:
// line breaks, tabs, other control bytes, quotes and backslashes.
TEST(ConfRewrite, OddBytesReadBackUnchanged) {
  // The control-byte literal is split into pieces because a hex escape takes every hex digit that
  // follows: "\x01bel" would swallow the b, and "\x07del" the d and the e. The last value is not
  // valid UTF-8 and still has to come back byte for byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dbfilename", "a\nb.rdb"},       {"dbfilename", "a\r\nb"},      {"dbfilename", "tab\there"},
      {"dbfilename", "nul\x01" "bel\x07" "del\x7f"}, {"requirepass", "x\\n\"\n"},
      {"requirepass", " lead and trail "}, {"dbfilename", "esc\x1b[0m"},
      {"dbfilename", "high\xff\xfe\x80"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name + " " + ::testing::PrintToString(value));
    Config c, back;
    ASSERT_NO_FATAL_FAILURE(setAndReadBack(name, value, &c, &back));
    EXPECT_EQ(name == "dbfilename" ? back.rdb.DbFileName : back.security.RequirePass, value);
  }
}

// A float CONFIG SET takes reads back from the rewrite as the same value,
// and the server starts from it: six decimals would turn a small factor
// into 0, which the check refuses (or a small decay time into "never").
TEST(ConfRewrite, FloatsReadBackAsSet) {
  // The values sit at the edges of the type: 1e-45 is stored as the smallest positive float, and
  // 3.4028234663852886e38 is the largest finite one. 0.1234567 needs more than six decimals, while
  // 2.75 is exact.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lfu-log-factor", "1e-07"},     {"lfu-log-factor", "0.0000004"}, {"lfu-log-factor", "1e-45"},
      {"lfu-log-factor", "0.1234567"}, {"lfu-log-factor", "3.4028234663852886e38"}, {"lfu-decay-time", "2e-07"},
      {"lfu-decay-time", "0.1"},       {"lfu-decay-time", "2.75"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name + " " + value);
    Config c, back;
    ASSERT_NO_FATAL_FAILURE(setAndReadBack(name, value, &c, &back));
    EXPECT_TRUE(CheckConfig(back).ok());
    // Compared with what CONFIG SET stored and not with the literal, since the stored float may
    // already be a rounded form of it. The setting that was not changed is compared too and must
    // keep its default.
    EXPECT_EQ(back.memoryManagement.LFULogFactor, c.memoryManagement.LFULogFactor);
    EXPECT_EQ(back.memoryManagement.LFUDecayTime, c.memoryManagement.LFUDecayTime);
  }
}

TEST(ConfRewrite, FileReplacement) {
  ScratchDir dir;
  // A new file is private; an existing one keeps its permission bits.
  ASSERT_TRUE(RewriteConfigFile(dir.file("new.yaml"), "A:\n").ok());
  struct stat st;
  ASSERT_EQ(::stat(dir.file("new.yaml").c_str(), &st), 0);
  // The mask keeps the permission bits together with set-id and sticky, and drops the file type
  // that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readText(dir.file("new.yaml")), "A:\n");

  dir.write("old.yaml", "old");
  ::chmod(dir.file("old.yaml").c_str(), 0640);
  ASSERT_TRUE(RewriteConfigFile(dir.file("old.yaml"), "B:\n").ok());
  ASSERT_EQ(::stat(dir.file("old.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readText(dir.file("old.yaml")), "B:\n");

  dir.write("line.conf", "port 1\n");
  // Rewriting produces YAML, which the line format could not read back, so a .conf file is refused
  // by its name and its content stays as it was.
  EXPECT_EQ(RewriteConfigFile(dir.file("line.conf"), "C:\n"), ErrRewriteLineFormat);
  EXPECT_EQ(readText(dir.file("line.conf")), "port 1\n");

  EXPECT_FALSE(RewriteConfigFile(dir.file("nodir/x.yaml"), "D:\n").ok());
  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().rfind("temp_", 0), std::string::npos) << e.path();
    entries++;
  }
  // new.yaml, old.yaml and line.conf. The attempt in the missing directory must add nothing,
  // neither the directory nor a leftover file.
  EXPECT_EQ(entries, 3);
}

TEST(ConfRewrite, ShippedFileHoldsTheDefaults) {
  ScratchDir dir;
  std::string shipped = std::string(VELK_SOURCE_DIR) + "/conf.yaml";
  Config c = DefaultsConfig();
  // Compares the whole file byte for byte, so a changed default, comment text or section order
  // also requires the shipped file to be written anew. The load that follows shows that this same
  // text is accepted at start.
  EXPECT_EQ(readText(shipped), RewriteConfig(c, ""))
      << "conf.yaml must be the rewrite form of the declared defaults";
  ASSERT_EQ(InitConfig(shipped), "");
  EXPECT_EQ(GetConf()->Port, 6359);
  EXPECT_EQ(GetConf()->Bind, StringList{"0.0.0.0"});
}

}  // namespace
}  // namespace velk::conf
