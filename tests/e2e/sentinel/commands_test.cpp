// The monitor mode's commands, through the test-only sentinel program.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <string_view>

#include "e2e/sentinel/sentinel_fixture.h"

namespace velk::test {
namespace {

// Starts a sentinel process for a test, sends it commands over a RESP connection and checks the
// replies, the log output and the configuration file it writes. The fixture picks the ports,
// writes a starting file with one master and two peer sentinels, and connects a client that the
// test bodies share. Many checks read the file straight after a reply, so they depend on a change
// reaching the disk before it is answered. The restart tests go further: they kill the process
// with SIGKILL and look at what a new one makes of the file left behind.
const std::string kMyId(40, 'e');

// The state set up here is what the numbers in the tests count from: master m with quorum 3, and
// two known peers that make three sentinels together with this one. Changing the starting lines
// changes the expected list sizes, the CKQUORUM texts and the INFO line.
struct SentinelCommands : ::testing::Test {
  ServerProcess stn;
  RespClient c;
  int port = 0;
  int deadPort = 0;  // a master nobody listens on

  void SetUp() override {
    port = FreePort();
    deadPort = FreePort();
    // Quorum 3 equals the number of sentinels in the starting file, so it can just be reached; a
    // quorum of 4 cannot.
    std::string m = "sentinel monitor m 127.0.0.1 " + std::to_string(deadPort) + " 3";
    ASSERT_TRUE(StartSentinel(stn, port,
                              SentinelYaml(port, {"sentinel myid " + kMyId, m,
                                                  "sentinel known-sentinel m 127.0.0.1 1 " + std::string(40, 'f'),
                                                  "sentinel known-sentinel m 127.0.0.1 2 " + std::string(40, '1')})))
        << stn.Stderr();
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
  }

  // Reads the disk anew on every call, so a test sees the file as it is at that moment and not
  // what the process holds in memory.
  std::string FileText() { return ReadFile(stn.dir + "/sentinel.yaml"); }

  // Ends the sentinel at once, without a chance to write anything more.
  void Kill() {
    c.Close();
    stn.Signal(SIGKILL);
    // Waiting for the process to end comes before any restart, because the next one takes the same
    // port and the same file.
    stn.Wait();
    stn.pid = -1;
  }
  // Kills the sentinel and starts it again on the file it left.
  void KillAndRestart() {
    Kill();
    ASSERT_TRUE(StartSentinel(stn, port, ""));
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
  }
};

// The second word of cmd labels a failure through cmd[1], which is not bounds-checked, so a case
// needs at least two words.
struct ErrCase {
  std::vector<std::string> cmd;
  std::string error;  // the whole error line without "-"
};

TEST_F(SentinelCommands, Errors) {
  // Where two arguments are bad, the case fixes the order of the checks: port "port" with quorum
  // "q" reports the quorum, and the port is reported once the quorum is valid. Several numbers sit
  // at an edge: 2147483648 is one past the largest signed 32-bit value, 9223372036854775807 is the
  // largest signed 64-bit value, and 99999999999999999999 does not fit in 64 bits. The refused
  // epochs come with a well-formed 40-character id, so the epoch alone can be the cause.
  const ErrCase cases[] = {
      {{"SENTINEL", "MASTERS", "x"}, "ERR Wrong number of arguments for 'sentinel masters'"},
      {{"SENTINEL", "MASTER", "nope"}, "ERR No such master with that name"},
      {{"SENTINEL", "SLAVES", "nope"}, "ERR No such master with that name"},
      {{"SENTINEL", "FAILOVER", "nope"}, "ERR No such master with that name"},
      {{"SENTINEL", "MONITOR", "x", "127.0.0.1", "port", "q"}, "ERR Invalid quorum"},
      {{"SENTINEL", "MONITOR", "x", "127.0.0.1", "port", "2"}, "ERR Invalid port"},
      {{"SENTINEL", "MONITOR", "x", "127.0.0.1", "1", "0"}, "ERR Quorum must be 1 or greater."},
      {{"SENTINEL", "MONITOR", "x", "no.such.host.invalid", "1", "1"}, "ERR Invalid IP address specified"},
      {{"SENTINEL", "MONITOR", "m", "127.0.0.1", "1", "1"}, "ERR Duplicated master name"},
      {{"SENTINEL", "MONITOR", "x", "127.0.0.1", "70000", "1"}, "ERR Invalid port number"},
      {{"SENTINEL", "SET", "m", "quorum", "0"}, "ERR Invalid argument '0' for SENTINEL SET 'quorum'"},
      {{"SENTINEL", "SET", "m", "down-after-milliseconds", "9223372036854775807"},
       "ERR Invalid argument '9223372036854775807' for SENTINEL SET 'down-after-milliseconds'"},
      {{"SENTINEL", "SET", "m", "failover-timeout", "2147483648"},
       "ERR Invalid argument '2147483648' for SENTINEL SET 'failover-timeout'"},
      {{"SENTINEL", "SET", "m", "rename-command", "CONFIG"},
       "ERR Unknown option or number of arguments for SENTINEL SET 'rename-command'"},
      {{"SENTINEL", "SET", "m", "bogus", "1"}, "ERR Unknown option or number of arguments for SENTINEL SET 'bogus'"},
      {{"SENTINEL", "SET", "m", "notification-script", ""},
       "ERR Reconfiguration of scripts path is denied for security reasons. Check the deny-scripts-reconfig "
       "configuration directive in your Sentinel configuration"},
      {{"SENTINEL", "IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", "x", "0", "*"},
       "ERR value is not an integer or out of range"},
      {{"SENTINEL", "IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", "1", "99999999999999999999", std::string(40, 'c')},
       "ERR value is not an integer or out of range"},
      {{"SENTINEL", "IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", "1", "9223372036854775807", std::string(40, 'c')},
       "ERR Refused vote request: epoch at or past the top"},
      {{"SENTINEL", "IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", "1", "1048577", std::string(40, 'c')},
       "ERR Refused vote request: epoch too far ahead"},
      {{"SENTINEL", "IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", "1", "5", "leader"},
       "ERR Refused vote request: invalid run id"},
      {{"SENTINEL", "SIMULATE-FAILURE", "crash-never"}, "ERR Unknown failure simulation specified"},
      {{"PUBLISH", "news", "x"}, "ERR Only HELLO messages are accepted by Sentinel instances."},
      {{"INFO", "a", "b"}, "ERR syntax error"},
  };
  for (const auto& k : cases) {
    Reply r = c.Cmd(k.cmd);
    // The error text is held without its "-", so comparing the text alone would also accept a
    // plain status reply with the same words.
    EXPECT_TRUE(r.isError()) << k.cmd[1] << " " << Show(r);
    EXPECT_EQ(r.str, k.error) << k.cmd[1];
  }
  Reply r = c.Cmd({"GET", "k"});
  EXPECT_TRUE(r.isError()) << "data commands are cut from the table";
  r = c.Cmd({"SENTINEL", "NOSUCH"});
  EXPECT_TRUE(r.isError());
}

TEST_F(SentinelCommands, MasterReplyAndLists) {
  Reply r = c.Cmd({"SENTINEL", "MASTER", "m"});
  // The reply is a flat list of names and values, so 40 elements are 20 fields. The size is
  // asserted first because the next lines index into the list.
  ASSERT_EQ(r.elems.size(), 40u) << Show(r);
  EXPECT_EQ(r.elems[0].str, "name");
  EXPECT_EQ(r.elems[1].str, "m");
  r = c.Cmd({"SENTINEL", "MASTERS"});
  ASSERT_EQ(r.elems.size(), 1u);
  r = c.Cmd({"SENTINEL", "SENTINELS", "m"});
  // These are the two peers from the starting file; the sentinel does not list itself here, though
  // CKQUORUM and INFO count it and arrive at 3.
  ASSERT_EQ(r.elems.size(), 2u) << Show(r);
  r = c.Cmd({"SENTINEL", "REPLICAS", "m"});
  // Having no replicas must give an empty array, not a null or an error.
  EXPECT_EQ(r.type, '*');
  EXPECT_TRUE(r.elems.empty());
  r = c.Cmd({"SENTINEL", "GET-MASTER-ADDR-BY-NAME", "m"});
  ASSERT_EQ(r.elems.size(), 2u);
  EXPECT_EQ(r.elems[1].str, std::to_string(deadPort));
  r = c.Cmd({"SENTINEL", "GET-MASTER-ADDR-BY-NAME", "nope"});
  // An unknown name gives a null here, while SENTINEL MASTER answers the same name with an error.
  EXPECT_TRUE(r.null) << Show(r);
  EXPECT_EQ(c.Cmd({"SENTINEL", "MYID", "extra"}).str, kMyId);
  r = c.Cmd({"ROLE"});
  ASSERT_EQ(r.elems.size(), 2u);
  EXPECT_EQ(r.elems[0].str, "sentinel");
  ASSERT_EQ(r.elems[1].elems.size(), 1u);
  EXPECT_EQ(r.elems[1].elems[0].str, "m");
  EXPECT_EQ(c.Cmd({"SENTINEL", "CKQUORUM", "m"}).str, "OK 3 usable Sentinels. Quorum and failover authorization can be reached");
  // With "*" in place of a run id no vote is asked for, so the leader comes back as "*" and its
  // epoch as 0. The first element, the down state, is not checked: nothing listens on the master's
  // port, so it depends on how long the sentinel has been running.
  r = c.Cmd({"SENTINEL", "IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", std::to_string(deadPort), "0", "*"});
  ASSERT_EQ(r.elems.size(), 3u);
  EXPECT_EQ(r.elems[1].str, "*");
  EXPECT_EQ(r.elems[2].integer, 0);
  // The channel name matches in any letter case, and a payload too short to be a hello is still
  // answered with 1.
  EXPECT_EQ(c.Cmd({"PUBLISH", "__SENTINEL__:Hello", "a,b"}).integer, 1);
  r = c.Cmd({"SENTINEL", "PENDING-SCRIPTS"});
  EXPECT_EQ(r.type, '*');
  r = c.Cmd({"SENTINEL", "INFO-CACHE", "m", "m", "nope"});
  // One name and its cache entry make the two elements: the repeated m is listed once and the
  // unknown name is left out.
  ASSERT_EQ(r.elems.size(), 2u) << Show(r);
  EXPECT_EQ(r.elems[0].str, "m");
}

TEST_F(SentinelCommands, InfoSection) {
  Reply r = c.Cmd({"INFO", "sentinel"});
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(r.str.rfind("# Sentinel\r\nsentinel_masters:1\r\nsentinel_tilt:0\r\n", 0), 0u) << r.str;
  // The check stops before the status value, since that changes once the dead master is noticed.
  EXPECT_NE(r.str.find("master0:name=m,status="), std::string::npos);
  EXPECT_NE(r.str.find(",slaves=0,sentinels=3\r\n"), std::string::npos) << r.str;
  EXPECT_EQ(c.Cmd({"INFO", ""}).str, "");
  r = c.Cmd({"INFO"});
  EXPECT_NE(r.str.find("# Server"), std::string::npos);
  EXPECT_NE(r.str.find("# Sentinel"), std::string::npos);
}

TEST_F(SentinelCommands, SetMonitorRemoveFlush) {
  // Two options go in one command, one of them with a capital letter, and both must be in the file
  // by the time OK arrives.
  EXPECT_EQ(c.Cmd({"SENTINEL", "SET", "m", "Quorum", "2", "down-after-milliseconds", "1500"}).str, "OK");
  std::string text = FileText();
  EXPECT_NE(text.find("sentinel monitor m 127.0.0.1 " + std::to_string(deadPort) + " 2"), std::string::npos) << text;
  EXPECT_NE(text.find("sentinel down-after-milliseconds m 1500"), std::string::npos);
  EXPECT_EQ(c.Cmd({"SENTINEL", "SET", "m", "quorum", "4"}).str, "OK");
  EXPECT_EQ(c.Cmd({"SENTINEL", "CKQUORUM", "m"}).str,
            "NOQUORUM 3 usable Sentinels. Not enough available Sentinels to reach the specified quorum for this master");
  // The flush keeps the file's own permission bits.
  ASSERT_EQ(chmod((stn.dir + "/sentinel.yaml").c_str(), 0600), 0);
  EXPECT_EQ(c.Cmd({"SENTINEL", "SET", "m", "auth-pass", "s3"}).str, "OK");
  EXPECT_NE(FileText().find("sentinel auth-pass m s3"), std::string::npos);
  struct stat sb {};
  ASSERT_EQ(stat((stn.dir + "/sentinel.yaml").c_str(), &sb), 0);
  // The mask drops the file type bits that stat puts in the same field, leaving the permissions to
  // compare.
  EXPECT_EQ(sb.st_mode & 0777, 0600u) << "a file holding passwords stays private";
  EXPECT_EQ(c.Cmd({"SENTINEL", "MONITOR", "n", "127.0.0.1", "1", "1"}).str, "OK");
  EXPECT_NE(FileText().find("sentinel monitor n 127.0.0.1 1 1"), std::string::npos);
  // The log line travels apart from the reply, so it is waited for and not read once.
  EXPECT_TRUE(stn.WaitForOutput("+monitor master n 127.0.0.1 1 quorum 1"));
  EXPECT_EQ(c.Cmd({"SENTINEL", "REMOVE", "n"}).str, "OK");
  EXPECT_EQ(FileText().find("monitor n "), std::string::npos);
  // RESET answers with the number of masters matched: 1 here, because n was removed just before;
  // with n still present it would be 2.
  EXPECT_EQ(c.Cmd({"SENTINEL", "RESET", "*"}).integer, 1);
  EXPECT_EQ(c.Cmd({"SENTINEL", "FLUSHCONFIG"}).str, "OK");
  EXPECT_EQ(c.Cmd({"SENTINEL", "SIMULATE-FAILURE", "help"}).elems.size(), 2u);
}

TEST_F(SentinelCommands, FlushFailureIsReported) {
  // A directory in the file's place makes the final rename fail.
  std::string path = stn.dir + "/sentinel.yaml";
  ASSERT_EQ(rename(path.c_str(), (path + ".kept").c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  WriteFile(path + "/inside", "x");
  Reply r = c.Cmd({"SENTINEL", "FLUSHCONFIG"});
  EXPECT_TRUE(r.isError());
  // Just the start of the message is compared, leaving the reason after the colon open.
  EXPECT_EQ(r.str.rfind("ERR Failed to flush the configuration: ", 0), 0u) << r.str;
  EXPECT_EQ(ReadFile(path + "/inside"), "x");
}

// A change the file cannot take (a write past the process's file-size
// limit) is not answered OK; the file stays whole and the next start reads
// the state it held.
TEST_F(SentinelCommands, AChangeTheFileCannotTakeIsNotAcknowledged) {
  const std::string path = stn.dir + "/sentinel.yaml";
  ASSERT_EQ(c.Cmd({"SENTINEL", "FLUSHCONFIG"}).str, "OK");
  // Taken after a flush, so this is the text the sentinel itself writes, and its size is a fair
  // base for the limit below.
  const std::string before = ReadFile(path);
  // The limit equals the present size: a rewrite of the same length fits, and one byte more does
  // not. The 4000-character password and the 3000-character name push the new text well past it.
  rlimit lim{before.size(), before.size()};
  ASSERT_EQ(::prlimit(stn.pid, RLIMIT_FSIZE, &lim, nullptr), 0);
  const std::vector<std::vector<std::string>> changes = {
      {"SENTINEL", "SET", "m", "quorum", "2", "auth-pass", std::string(4000, 'p')},
      {"SENTINEL", "MONITOR", "n" + std::string(3000, 'n'), "127.0.0.1", "1", "1"},
      {"SENTINEL", "REMOVE", "m"},
  };
  for (const auto& cmd : changes) {
    SCOPED_TRACE(cmd[1]);
    Reply r = c.Cmd(cmd);
    EXPECT_TRUE(r.isError()) << Show(r);
    EXPECT_EQ(ReadFile(path), before);
  }
  // Going over a file-size limit raises a signal that ends a process by default, so this shows the
  // sentinel is still alive and serving.
  EXPECT_EQ(c.Cmd({"PING"}).str, "PONG");
  // The limit was set on the old process, so the new one runs without it, and what it reports
  // comes from the file and not from the memory of the refused changes.
  KillAndRestart();
  std::string shown = Show(c.Cmd({"SENTINEL", "MASTER", "m"}));
  EXPECT_NE(shown.find("\"quorum\", \"3\""), std::string::npos) << shown;
  EXPECT_EQ(c.Cmd({"SENTINEL", "MASTERS"}).elems.size(), 1u);
}

TEST_F(SentinelCommands, EventsArePublished) {
  RespClient sub;
  ASSERT_TRUE(sub.Connect("127.0.0.1", port));
  // Subscribing comes before the MONITOR command and on its own connection: published messages are
  // not kept, so a later subscriber would miss the event. The three-element confirmation shows
  // that the subscription is in place.
  ASSERT_EQ(sub.Cmd({"SUBSCRIBE", "+monitor"}).elems.size(), 3u);
  EXPECT_EQ(c.Cmd({"SENTINEL", "MONITOR", "n", "127.0.0.1", "1", "1"}).str, "OK");
  Reply msg = sub.Read();
  ASSERT_EQ(msg.elems.size(), 3u) << Show(msg);
  EXPECT_EQ(msg.elems[1].str, "+monitor");
  EXPECT_EQ(msg.elems[2].str, "master n 127.0.0.1 1 quorum 1");
}

TEST_F(SentinelCommands, RestartReadsBackItsFile) {
  // The kill that follows leaves no time for a late write, so 7777 survives only if it was on disk
  // before the OK.
  EXPECT_EQ(c.Cmd({"SENTINEL", "SET", "m", "failover-timeout", "7777"}).str, "OK");
  KillAndRestart();
  EXPECT_EQ(c.Cmd({"SENTINEL", "MYID"}).str, kMyId);
  Reply r = c.Cmd({"SENTINEL", "MASTER", "m"});
  std::string shown = Show(r);
  EXPECT_NE(shown.find("\"failover-timeout\", \"7777\""), std::string::npos) << shown;
  EXPECT_EQ(c.Cmd({"SENTINEL", "SENTINELS", "m"}).elems.size(), 2u);
}

// Hellos from peers: fields that could not be written to the file back are
// refused, the sentinels known per master are bounded, and a file line that
// cannot be read stops start-up.
TEST_F(SentinelCommands, ForgedHellosAndUnreadableLines) {
  // A complete hello has eight comma-separated fields: ip, port, run id, epoch 7, then the
  // master's name, ip, port and epoch 0.
  const std::string master = ",m,127.0.0.1," + std::to_string(deadPort) + ",0";
  auto hello = [&](const std::string& ip, const std::string& p, const std::string& runid) {
    return ip + "," + p + "," + runid + ",7" + master;
  };
  const std::string good(40, 'c');
  // Each entry spoils one thing. The first id is 20 + 1 + 19 = 40 characters, so its length is
  // right and the space inside must be what refuses it; the others are one character short or use
  // "g", which is no hex digit. The last entry has a good sender but a space in the master's
  // address.
  const std::string bad[] = {
      hello("127.0.0.1", "26379", std::string(20, 'a') + " " + std::string(19, 'b')),
      hello("127.0.0.1", "26379", std::string(39, 'a')),
      hello("127.0.0.1", "26379", std::string(40, 'g')),
      hello("127.0.0.1 x", "26379", good),
      hello("", "26379", good),
      hello("127.0.0.1", "0", good),
      hello("127.0.0.1", "70000", good),
      hello("127.0.0.1", "x", good),
      "127.0.0.1,26379," + good + ",7,m,10.0.0.1 x,6359,9",
  };
  for (const std::string& h : bad) {
    // PUBLISH answers 1 even for a refused hello, so the refusal has to be read from the peer list
    // staying at two.
    EXPECT_EQ(c.Cmd({"PUBLISH", "__sentinel__:hello", h}).integer, 1) << h;
    EXPECT_EQ(c.Cmd({"SENTINEL", "SENTINELS", "m"}).elems.size(), 2u) << h;
  }
  EXPECT_EQ(FileText().find("known-sentinel m 127.0.0.1 26379"), std::string::npos) << FileText();
  EXPECT_EQ(FileText().find("current-epoch 7"), std::string::npos) << "a refused hello brings no epoch";

  // New sentinels past the bound are ignored. The sentinel links to each
  // one it takes: on 127.0.0.2, where no test binds, they reach nothing,
  // never a server or sentinel of a test running alongside.
  std::string many;
  for (int i = 0; i < 1050; i++) {
    char id[41];
    // Pads the number to 40 hex digits, so i = 0 gives 39 zeros and a 1; the 41st byte holds the
    // terminator. Ids and ports differ in every round, so no hello repeats an earlier sentinel.
    std::snprintf(id, sizeof id, "%040x", i + 1);
    many += EncodeCommand({"PUBLISH", "__sentinel__:hello", hello("127.0.0.2", std::to_string(10000 + i), id)});
  }
  c.timeoutMs = 120000;  // each new sentinel rewrites the file
  ASSERT_TRUE(c.SendRaw(many));
  // The commands went out in one batch, so all 1050 replies must be read before the next Cmd,
  // which would otherwise take a leftover 1 for its own answer.
  for (int i = 0; i < 1050; i++) ASSERT_EQ(c.Read().integer, 1) << i;
  // The two peers from the starting file count towards the 1000, so 998 of the 1050 new ones are
  // taken and 52 ignored.
  EXPECT_EQ(c.Cmd({"SENTINEL", "SENTINELS", "m"}).elems.size(), 1000u);
  EXPECT_TRUE(stn.WaitForOutput("Ignoring hellos of new sentinels", 5000));

  // A line that cannot be read ends start-up with its error.
  Kill();
  // The broken line has a space within its id and stands between valid ones, so neither the good
  // lines before it nor those after it may carry the start through.
  WriteFile(stn.dir + "/sentinel.yaml",
            SentinelYaml(port, {"sentinel myid " + kMyId, "sentinel monitor m 127.0.0.1 " + std::to_string(deadPort) + " 3",
                                "sentinel known-sentinel m 127.0.0.1 5 " + std::string(20, 'a') + " " + std::string(19, 'b'),
                                "sentinel monitor n 127.0.0.1 " + std::to_string(deadPort) + " 2",
                                "sentinel current-epoch 7"}));
  // Spawned directly, because here the process is expected to end by itself and not to come up and
  // listen.
  ASSERT_TRUE(stn.Spawn({"-conf", stn.dir + "/sentinel.yaml"}, {}));
  ASSERT_TRUE(stn.Wait(20000)) << "start-up went on";
  EXPECT_EQ(stn.result.status, 1);
  EXPECT_NE(stn.Stdout().find("unrecognized sentinel configuration statement"), std::string::npos) << stn.Stdout();
}

// A sentinel killed between writing its new file and the rename leaves a
// temporary file beside it; the next start removes it.
TEST_F(SentinelCommands, AKillAtTheRenameLeavesNoTemporary) {
  auto temporaries = [&] {
    size_t n = 0;
    if (DIR* d = ::opendir(stn.dir.c_str())) {
      while (dirent* e = ::readdir(d)) n += std::string_view(e->d_name).starts_with("temp-");
      ::closedir(d);
    }
    // A directory that cannot be opened also counts as 0, so the checks for more than 0 in the
    // loop show as well that the directory is readable.
    return n;
  };
  Kill();
  // The second round starts with the first round's temporary file still in place from the kill,
  // and must come up all the same.
  for (int kill = 0; kill < 2; kill++) {
    stn.pid = -1;
    ASSERT_TRUE(StartSentinel(stn, port, "", {{"VELK_TEST_KILL_AT_RENAME", "sentinel.yaml"}}));
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
    // Sent without reading a reply, since the process dies during the flush and none will come.
    c.Send({"SENTINEL", "FLUSHCONFIG"});
    ASSERT_TRUE(stn.Wait(kWaitMs));
    // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137, which tells
    // the kill apart from an ordinary exit.
    EXPECT_EQ(stn.result.status, 128 + SIGKILL);
    EXPECT_GT(temporaries(), 0u);
  }
  stn.pid = -1;
  // Started without the kill setting, so this run can clean up and stay alive while the directory
  // is counted.
  ASSERT_TRUE(StartSentinel(stn, port, ""));
  EXPECT_EQ(temporaries(), 0u);
}

}  // namespace
}  // namespace velk::test
