// File-name settings: a name that cannot be a plain file of the server in
// its directory is refused when read at start or set at run time, and a
// start never moves what it did not write.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Every path under `dir`, its own files' and its subdirectories'.
void Walk(const std::string& dir, const std::string& prefix, std::set<std::string>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // Entered before its type is known, so pipes and directories count as well as files.
    out->insert(prefix + n);
    struct stat st;
    // lstat does not follow links, so a link to a directory is listed but not entered, and a loop
    // of links cannot trap the walk. A file keep in sub comes out as sub/keep.
    if (::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Walk(dir + "/" + n, prefix + n + "/", out);
  }
  ::closedir(d);
}

std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  Walk(dir, "", &out);
  // The server's captured output appears once it runs, so it would make the trees before and after
  // differ.
  out.erase("stdout.txt");
  out.erase("stderr.txt");
  return out;
}

struct StartCase {
  const char* name;
  std::string yaml;
  std::string want;  // in the log of the refused start
};

// A directory "sub" with a file in it, and a snapshot-named FIFO "pipe"
// wait in the server's directory.
TEST(FileNames, AStartWithANameThatCannotBeAPlainFileIsRefusedAndMovesNothing) {
  const std::string aof = "AppendOnlyMode:\n  AppendOnly: \"yes\"\n  AppendFileName: ";
  const std::string rdb = "SnapShotting:\n  DbFileName: ";
  // The doubled backslashes reach the file as YAML escapes, so the name holds a real line feed or
  // tab. The 250-letter name would fit the usual 255-byte limit by itself, but not with a suffix:
  // .manifest alone brings it to 259. Cases that clash with dump.rdb set no DbFileName and so meet
  // the default.
  const StartCase cases[] = {
      {"aof name with a blank", aof + "\"a b\"\n", "AppendFileName"},
      {"aof name with a line feed", aof + "\"a\\nb\"\n", "AppendFileName"},
      {"aof name with a tab", aof + "\"a\\tb\"\n", "AppendFileName"},
      {"aof name .", aof + "\".\"\n", "AppendFileName"},
      {"aof name ..", aof + "\"..\"\n", "AppendFileName"},
      {"aof name is a directory", aof + "\"sub\"\n", "AppendFileName"},
      {"aof name too long", aof + "\"" + std::string(250, 'a') + "\"\n", "AppendFileName"},
      {"snapshot name is a directory", rdb + "\"sub\"\n", "dbfilename"},
      {"snapshot name .", rdb + "\".\"\n", "dbfilename"},
      {"snapshot name ..", rdb + "\"..\"\n", "dbfilename"},
      {"snapshot name is a pipe", rdb + "\"pipe\"\n", "dbfilename"},
      {"nodes file is a directory", "Cluster:\n  ClusterEnabled: \"yes\"\n  ClusterConfigFile: \"sub\"\n",
       "ClusterConfigFile"},
      {"nodes file is ..", "Cluster:\n  ClusterEnabled: \"yes\"\n  ClusterConfigFile: \"sub/..\"\n",
       "ClusterConfigFile"},
      {"ACL file is a directory", "Security:\n  ACLFile: \"sub\"\n", "ACLFile"},
      {"ACL file is a pipe", "Security:\n  ACLFile: \"pipe\"\n", "ACLFile"},
      {"log file is a directory", "General:\n  LogFile: \"sub\"\n", "LogFile"},
      {"log file is a pipe", "General:\n  LogFile: \"pipe\"\n", "LogFile"},
      // Two settings, or a setting and the configuration file, on one file.
      {"snapshot is the configuration file", rdb + "\"conf.yaml\"\n", "dbfilename"},
      {"log file is the snapshot", "General:\n  LogFile: \"dump.rdb\"\n", "LogFile"},
      {"log file is the configuration file", "General:\n  LogFile: \"./conf.yaml\"\n", "LogFile"},
      {"ACL file is the snapshot", "Security:\n  ACLFile: \"sub/../dump.rdb\"\n", "ACLFile"},
      {"nodes file is the snapshot", "Cluster:\n  ClusterEnabled: \"yes\"\n  ClusterConfigFile: \"dump.rdb\"\n",
       "ClusterConfigFile"},
      {"nodes file is the ACL file",
       "Security:\n  ACLFile: \"users.acl\"\nCluster:\n  ClusterEnabled: \"yes\"\n  ClusterConfigFile: \"users.acl\"\n",
       "ClusterConfigFile"},
      {"ACL file is the old append-only file", "Security:\n  ACLFile: \"apendonly\"\n", "ACLFile"},
  };
  for (const StartCase& k : cases) {
    SCOPED_TRACE(k.name);
    ServerProcess s;
    s.dir = MakeTempDir();
    WriteFile(s.dir + "/conf.yaml", k.yaml);
    ASSERT_EQ(::mkdir((s.dir + "/sub").c_str(), 0755), 0);
    WriteFile(s.dir + "/sub/keep", "kept");
    // Opening a pipe for reading blocks until a writer comes, so a server that opened it instead
    // of checking its type would hang and run into the 10-second wait.
    ASSERT_EQ(::mkfifo((s.dir + "/pipe").c_str(), 0644), 0);
    // Taken after the last fixture and just before the start, so a difference can only come from
    // the server.
    const std::set<std::string> before = Tree(s.dir);
    const int port = FreePortPair(10000);
    ASSERT_TRUE(s.Spawn({"-conf", "conf.yaml"}, {{"NETWORK_PORT", std::to_string(port)}, {"NETWORK_BIND", "127.0.0.1"}}));
    // A server that does run is killed and reaped here, and the remaining cases still get their
    // turn.
    if (!s.Wait(10000)) {
      ADD_FAILURE() << "the start is not refused";
      s.Signal(SIGKILL);
      s.Wait();
      continue;
    }
    EXPECT_NE(s.result.status, 0);
    const std::string log = s.result.out + s.result.err;
    EXPECT_TRUE(Has(log, k.want)) << log;
    // The trees compare names only; a file put back with other content would pass, so the content
    // of sub/keep is checked by itself.
    EXPECT_EQ(Tree(s.dir), before);
    EXPECT_EQ(ReadFile(s.dir + "/sub/keep"), "kept");
  }
}

struct SetCase {
  std::string setting, value;
};

TEST(FileNames, ConfigSetOfANameThatCannotBeAPlainFileIsRefused) {
  ServerProcess s;
  ASSERT_TRUE(s.Start("")) << s.Stdout();
  ASSERT_EQ(::mkdir((s.dir + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((s.dir + "/other").c_str(), 0755), 0);
  // The directory other is acceptable by itself, but the current snapshot name in it belongs to a
  // directory. Setting dir to it therefore has to check dbfilename in the new place too.
  ASSERT_EQ(::mkdir((s.dir + "/other/dump.rdb").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((s.dir + "/pipe").c_str(), 0644), 0);
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  // Kept in the form the replies print, to compare after the refusals: a refused CONFIG SET must
  // leave the old value in force.
  const std::string dbfile = Show(c.Cmd({"CONFIG", "GET", "dbfilename"}));
  const std::string dir = Show(c.Cmd({"CONFIG", "GET", "dir"}));
  const std::string acl = Show(c.Cmd({"CONFIG", "GET", "aclfile"}));
  // Names go to dbfilename bare and to aclfile as full paths. sub/../dump.rdb is the snapshot
  // spelled another way, so comparing the text of the paths would not catch it.
  const SetCase cases[] = {
      {"dbfilename", "."},          {"dbfilename", ".."},   {"dbfilename", ""},
      {"dbfilename", "sub"},        {"dbfilename", "pipe"}, {"dbfilename", std::string(300, 'a')},
      {"dbfilename", "apendonly"},  {"dir", s.dir + "/other"},    {"aclfile", s.dir + "/sub"},
      {"aclfile", s.dir + "/pipe"}, {"aclfile", s.dir + "/sub/.."},
      {"dbfilename", "conf.yaml"},  {"aclfile", s.dir + "/conf.yaml"}, {"aclfile", s.dir + "/sub/../dump.rdb"},
  };
  for (const SetCase& k : cases) {
    SCOPED_TRACE(k.setting + " " + k.value);
    Reply r = c.Cmd({"CONFIG", "SET", k.setting, k.value});
    EXPECT_TRUE(r.isError()) << Show(r);
  }
  EXPECT_EQ(Show(c.Cmd({"CONFIG", "GET", "dbfilename"})), dbfile);
  EXPECT_EQ(Show(c.Cmd({"CONFIG", "GET", "dir"})), dir);
  EXPECT_EQ(Show(c.Cmd({"CONFIG", "GET", "aclfile"})), acl);
  // What was kept is what the next start reads.
  ASSERT_EQ(Show(c.Cmd({"CONFIG", "REWRITE"})), "OK");
  ASSERT_EQ(Show(c.Cmd({"SET", "k", "v"})), "OK");
  ASSERT_EQ(Show(c.Cmd({"SAVE"})), "OK");
  c.Close();
  // SIGKILL leaves no chance to save on the way out, so the key read after the restart was on disk
  // already.
  s.Signal(SIGKILL);
  s.Wait();
  // Starts the server again in the same directory, without new settings, so it reads the conf.yaml
  // that CONFIG REWRITE wrote.
  ASSERT_TRUE(s.startOnce({}, {})) << s.Stdout() << s.Stderr();
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  EXPECT_EQ(Show(c.Cmd({"GET", "k"})), "\"v\"");
  struct stat st;
  ASSERT_EQ(::lstat((s.dir + "/sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Names the checks accept, the blank included where no manifest holds
// them, still work.
TEST(FileNames, PlainNamesStillWork) {
  ServerProcess s;
  ASSERT_TRUE(s.Start("SnapShotting:\n  DbFileName: \"my dump.rdb\"\n"
                      "AppendOnlyMode:\n  AppendOnly: \"yes\"\n  AppendFileName: \"data-1.aof\"\n"))
      << s.Stdout();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  ASSERT_EQ(Show(c.Cmd({"SET", "k", "v"})), "OK");
  ASSERT_EQ(Show(c.Cmd({"SAVE"})), "OK");
  EXPECT_TRUE(FileExists(s.dir + "/my dump.rdb"));
  // The configured name is only a stem: the set lives in appendonlydir, under names with suffixes
  // added.
  EXPECT_TRUE(FileExists(s.dir + "/appendonlydir/data-1.aof.manifest"));
  // A run-time change that no CONFIG REWRITE follows; the key has to come back after the restart
  // all the same.
  ASSERT_EQ(Show(c.Cmd({"CONFIG", "SET", "dbfilename", "other.rdb"})), "OK");
  c.Close();
  s.Signal(SIGKILL);
  s.Wait();
  ASSERT_TRUE(s.startOnce({}, {})) << s.Stdout();
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  EXPECT_EQ(Show(c.Cmd({"GET", "k"})), "\"v\"");
}

}  // namespace
}  // namespace velk::test
