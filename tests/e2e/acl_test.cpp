// Users, AUTH, the ACL command and the ACL file against the real server.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/keyspace_fixture.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

// A server whose ACL file lives in a scratch directory.
struct AclServer {
  // Must be declared before aclPath, whose initialiser reads it, because members are initialised
  // in the order of their declaration.
  std::string dir = MakeTempDir();
  std::string aclPath = dir + "/users.acl";
  ServerProcess server;

  // With an empty aclText no file is written, yet the server is still told the path, so such a
  // test starts without an ACL file and with the default user only. The pairs in extra are added
  // to the environment after that path.
  bool Start(const std::string& aclText, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    if (!aclText.empty()) WriteFile(aclPath, aclText);
    std::vector<std::pair<std::string, std::string>> env = {{"SECURITY_ACL_FILE", aclPath}};
    env.insert(env.end(), extra.begin(), extra.end());
    return server.Start("", env);
  }
  std::unique_ptr<RespClient> Connect() {
    auto r = std::make_unique<RespClient>();
    // This is an EXPECT because the ASSERT macros return without a value and can't be used in a
    // function that returns one. A failed connection is reported here, and the client is still
    // handed back.
    EXPECT_TRUE(r->Connect("127.0.0.1", server.port));
    return r;
  }
};

// Sends one command and gives the reply as text. In the expected values a status such as OK is
// bare, a bulk string is in quotes, a missing value is (nil), an array is in brackets and an error
// is wrapped in ERR<...>.
std::string Do(RespClient& c, const std::vector<std::string>& args) { return Show(c.Cmd(args)); }

// Covers the ways a login can fail. A wrong password, a user that is off and an unknown name all
// get the same reply, so a client can't tell them apart.
TEST(AclE2E, AuthCases) {
  AclServer s;
  ASSERT_TRUE(s.Start("user default on nopass ~* &* +@all\nuser alice on >apw ~* &* +@all\nuser bob off >bpw +@all\n"))
      << s.server.Stderr();
  auto c = s.Connect();
  // The steps share one connection and build on each other: the failed attempts leave it as
  // default, AUTH then makes it alice, and the failed HELLO comes last. The ACL commands after
  // this list are therefore run with alice's rights, which is why she has +@all.
  RunSteps(*c, {
                   {{"AUTH", "x"},
                    "ERR<ERR AUTH <password> called without any password configured for the default user.Are you sure "
                    "your configurate is correct?>"},
                   {{"AUTH", "alice", "wrong"}, "ERR<WRONGPASS invalid username-password pair or user is disable.>"},
                   {{"AUTH", "bob", "bpw"}, "ERR<WRONGPASS invalid username-password pair or user is disable.>"},
                   {{"AUTH", "nobody", "x"}, "ERR<WRONGPASS invalid username-password pair or user is disable.>"},
                   {{"AUTH", "a", "b", "c"}, "ERR<ERR syntax error>"},
                   {{"ACL", "WHOAMI"}, "\"default\""},
                   {{"AUTH", "alice", "apw"}, "OK"},
                   {{"ACL", "WHOAMI"}, "\"alice\""},
                   {{"HELLO", "2", "AUTH", "bob", "bpw"},
                    "ERR<WRONGPASS invalid username-password pair or user is disabled.>"},
               });
  // Four failed logins make three entries: alice, nobody and bob, whose two failures are counted
  // together. The one-argument AUTH without a password set and the call with too many arguments
  // leave no entry.
  Reply log = c->Cmd({"ACL", "LOG"});
  ASSERT_EQ(log.elems.size(), 3u) << Show(log);
  // Newest first: HELLO's failure for bob groups with AUTH's.
  EXPECT_EQ(Show(log.elems[0].elems[1]), "2");
  // Names and values alternate, so index 3 is the reason, 7 the object and 9 the user name.
  EXPECT_EQ(log.elems[0].elems[3].str, "auth");
  EXPECT_EQ(log.elems[0].elems[7].str, "AUTH");
  EXPECT_EQ(log.elems[0].elems[9].str, "bob");
  // Only the reply type is compared here, a bulk string, and not its value.
  EXPECT_EQ(log.elems[0].elems[11].type, '$');
  // "[[" means an array whose first element is an array too, that is, a list of entries. The limit
  // of 2 then cuts the three entries down to two.
  EXPECT_EQ(Do(*c, {"ACL", "LOG", "2"}).substr(0, 2), "[[");
  EXPECT_EQ(c->Cmd({"ACL", "LOG", "2"}).elems.size(), 2u);
  EXPECT_EQ(Do(*c, {"ACL", "LOG", "abc"}), "ERR<ERR value is not an integer or out of range>");
  EXPECT_EQ(Do(*c, {"ACL", "LOG", "reset"}), "OK");
  EXPECT_EQ(Do(*c, {"ACL", "LOG"}), "[]");
}

// The password of the default user comes from the environment here and not from an ACL file.
TEST(AclE2E, RequirePassAndNoAuth) {
  AclServer s;
  ASSERT_TRUE(s.Start("", {{"SECURITY_REQUIRE_PASS", "sekret"}})) << s.server.Stderr();
  auto c = s.Connect();
  // AUTH with one argument logs in as default, and the form with the name default does the same.
  // PING is tried before and after, to show that the login is what opens the connection.
  RunSteps(*c, {
                   {{"PING"}, "ERR<NOAUTH Authentication required.>"},
                   {{"AUTH", "bad"}, "ERR<WRONGPASS invalid username-password pair or user is disable.>"},
                   {{"AUTH", "sekret"}, "OK"},
                   {{"PING"}, "PONG"},
                   {{"AUTH", "default", "sekret"}, "OK"},
               });
  // Setting a password for default makes new connections authenticate.
  EXPECT_EQ(Do(*c, {"ACL", "SETUSER", "default", "nopass"}), "OK");
  // Opened while default has no password, so it may run PING without AUTH. The connection e,
  // opened after the password is set, may not.
  auto d = s.Connect();
  EXPECT_EQ(Do(*d, {"PING"}), "PONG");
  EXPECT_EQ(Do(*c, {"ACL", "SETUSER", "default", ">np"}), "OK");
  auto e = s.Connect();
  EXPECT_EQ(Do(*e, {"PING"}), "ERR<NOAUTH Authentication required.>");
}

TEST(AclE2E, AclSubcommands) {
  AclServer s;
  ASSERT_TRUE(s.Start("")) << s.server.Stderr();
  auto c = s.Connect();
  // The first step creates alice, and several later ones must fail without side effects. The
  // checks after this list depend on that: the bad modifier xyz must leave her rules alone, and
  // DELUSER naming alice together with default must be refused as a whole, so that she still
  // exists.
  RunSteps(*c, {
                   {{"ACL", "SETUSER", "alice", "on", ">pw", "~k*", "+get"}, "OK"},
                   {{"ACL", "SETUSER", "alice", "xyz"}, "ERR<ERR Error in ACL SETUSER modifier xyz: Syntax error>"},
                   {{"ACL", "SETUSER", "a b"}, "ERR<ERR Usernames can't contain space or null characters>"},
                   {{"ACL", "SETUSER", "a\nb"}, "ERR<ERR Usernames can't contain space or null characters>"},
                   {{"ACL", "GETUSER", "nobody"}, "(nil)"},
                   {{"ACL", "GETUSER", "a", "b"},
                    "ERR<ERR Unknown subcommand or wrong number of arguments for 'GETUSER'. Try ACL HELP.>"},
                   {{"ACL", "nosuch"},
                    "ERR<ERR Unknown subcommand or wrong number of arguments for 'nosuch'. Try ACL HELP.>"},
                   {{"ACL", "DELUSER", "alice", "default"}, "ERR<ERR the 'default' user cannot be removed>"},
                   {{"ACL", "CAT", "nosuch"}, "ERR<ERR Unknown category 'nosuch'>"},
                   {{"ACL", "GENPASS", "x"}, "ERR<ERR value is not an integer or out of range>"},
                   {{"ACL", "GENPASS", "0"},
                    "ERR<ERR ACL GENPASS argument must be the number of bits for the output password, a positive "
                    "number up to 4096>"},
                   {{"ACL", "WHOAMI"}, "\"default\""},
               });
  Reply u = c->Cmd({"ACL", "GETUSER", "alice"});
  // Five pairs of name and value, with the values at odd indexes.
  ASSERT_EQ(u.elems.size(), 10u) << Show(u);
  // The allchannels flag, and the "*" at index 9, appear although SETUSER gave no channel rule, so
  // a new user starts with all channels.
  EXPECT_EQ(Show(u.elems[1]), "[\"on\", \"allchannels\"]");
  EXPECT_EQ(u.elems[3].elems.size(), 1u);
  // A new user starts with no commands, and +get is reported in upper case after that.
  EXPECT_EQ(Show(u.elems[5]), "\"-@all +GET\"");
  EXPECT_EQ(Show(u.elems[7]), "[\"k*\"]");
  EXPECT_EQ(Show(u.elems[9]), "[\"*\"]");
  // A second connection is used so that the switch to RESP3 does not change the reply types c sees
  // in the rest of the test. There GETUSER answers with a map ('%') and its flags with a set
  // ('~').
  auto r3 = s.Connect();
  ASSERT_TRUE(r3->Cmd({"HELLO", "3"}).ok());
  EXPECT_EQ(r3->Cmd({"ACL", "GETUSER", "alice"}).type, '%');
  EXPECT_EQ(r3->Cmd({"ACL", "GETUSER", "alice"}).elems[1].type, '~');
  // The password is written in hexadecimal, 4 bits to a digit, so 64 digits stand for 256 bits. A
  // request for 5 bits is rounded up to 2 digits.
  EXPECT_EQ(c->Cmd({"ACL", "GENPASS"}).str.size(), 64u);
  EXPECT_EQ(c->Cmd({"ACL", "GENPASS", "5"}).str.size(), 2u);
  // The counts here and for HELP are exact, so adding a category or a help line means changing
  // them, and the index 24 below may move as well.
  EXPECT_EQ(c->Cmd({"ACL", "CAT"}).elems.size(), 21u);
  Reply help = c->Cmd({"ACL", "HELP"});
  ASSERT_EQ(help.elems.size(), 27u);
  EXPECT_EQ(help.elems[1].str, "CAT [<category>]");
  EXPECT_EQ(help.elems[24].str, "    Return the current connection username.");
  Reply users = c->Cmd({"ACL", "USERS"});
  // These are default and alice, which also shows that the refused names with a space and a
  // newline created no user.
  EXPECT_EQ(users.elems.size(), 2u);
  Reply list = c->Cmd({"ACL", "LIST"});
  ASSERT_EQ(list.elems.size(), 2u);

  // Rights take effect on live connections at their next command.
  auto a = s.Connect();
  // Each refusal has a single cause: GET x is an allowed command on a key outside k*, while SET k1
  // is a forbidden command on an allowed key.
  RunSteps(*a, {
                   {{"AUTH", "alice", "pw"}, "OK"},
                   {{"GET", "k1"}, "(nil)"},
                   {{"GET", "x"}, "ERR<NOPERM this user has no permissions to access one of the keys used as arguments>"},
                   {{"SET", "k1", "v"}, "ERR<NOPERM this user has no permissions to run the SET command or its subcommand>"},
               });
  // Sent over c while alice's connection stays open, so the next GET on it tests the changed rule
  // without a new login.
  EXPECT_EQ(Do(*c, {"ACL", "SETUSER", "alice", "-get"}), "OK");
  EXPECT_EQ(Do(*a, {"GET", "k1"}), "ERR<NOPERM this user has no permissions to run the GET command or its subcommand>");
  // The newest entry comes first, so a limit of 1 picks the refusal of GET just caused. For a
  // refused command the object is the command name, where a refused key would give the key.
  Reply log = c->Cmd({"ACL", "LOG", "1"});
  ASSERT_EQ(log.elems.size(), 1u);
  EXPECT_NE(Show(log.elems[0]).find("\"reason\", \"command\", \"context\", \"toplevel\", \"object\", \"GET\", "
                                    "\"username\", \"alice\""),
            std::string::npos)
      << Show(log);
  // Deleting the user closes its other connections too.
  EXPECT_EQ(Do(*c, {"ACL", "DELUSER", "alice", "nobody"}), "1");
  // The reply to DELUSER was 1 because only alice existed; the unknown name nobody is not counted
  // and is no error.
  EXPECT_TRUE(a->WaitClosed());
  // Deleting the user the caller runs as closes the caller after the reply.
  EXPECT_EQ(Do(*c, {"ACL", "SETUSER", "carl", "on", "nopass", "+@all", "~*"}), "OK");
  auto k = s.Connect();
  // A user with nopass accepts any password, so "x" will do.
  EXPECT_EQ(Do(*k, {"AUTH", "carl", "x"}), "OK");
  EXPECT_EQ(Do(*k, {"ACL", "DELUSER", "carl"}), "1");
  EXPECT_TRUE(k->WaitClosed());
}

// Keys read through SORT patterns, and the geo search keys, are checked
// against the key patterns.
TEST(AclE2E, SortPatternsAndGeoSearchKeys) {
  AclServer s;
  ASSERT_TRUE(s.Start("")) << s.server.Stderr();
  auto c = s.Connect();
  // Sets up both sides of the pattern k*: k1 and kg are inside it, w_1 is outside. The list is
  // pushed as 2, 1, so a sorted result can be told from one in stored order.
  RunSteps(*c, {
                   {{"ACL", "SETUSER", "kay", "on", ">pw", "~k*", "+@all"}, "OK"},
                   {{"ACL", "SETUSER", "all", "on", ">pw", "allkeys", "+@all"}, "OK"},
                   {{"RPUSH", "k1", "2", "1"}, "2"},
                   {{"SET", "w_1", "5"}, "OK"},
                   {{"GEOADD", "kg", "13.361389", "38.115556", "m"}, "1"},
               });
  const std::string noKey = "ERR<NOPERM this user has no permissions to access one of the keys used as arguments>";
  struct Case {
    std::vector<std::string> cmd;
    std::string want;
    std::string logged;  // object of the ACL log entry, empty when allowed
  };
  // BY nosort and GET # read no other key and are allowed. A pattern with "*" is refused even when
  // it looks like k*, which is kay's own pattern, and the log then holds the pattern itself. Where
  // several are forbidden, as in GET w_* BY k*, one entry names the first in the order of the
  // arguments. The lower-case row shows that the option words are matched without regard to case.
  const std::vector<Case> cases = {
      {{"SORT", "k1"}, "[\"1\", \"2\"]", ""},
      {{"SORT", "k1", "BY", "nosort"}, "[\"2\", \"1\"]", ""},
      {{"SORT", "k1", "GET", "#"}, "[\"1\", \"2\"]", ""},
      {{"SORT", "k1", "LIMIT", "0", "1", "GET", "#"}, "[\"1\"]", ""},
      {{"SORT", "k1", "STORE", "k2"}, "2", ""},
      {{"SORT", "k1", "BY", "w_*"}, noKey, "w_*"},
      {{"sort", "k1", "by", "nosort", "get", "k*"}, noKey, "k*"},
      {{"SORT", "k1", "GET", "#", "GET", "w_*", "BY", "k*"}, noKey, "w_*"},
      {{"SORT", "k1", "STORE", "w_2"}, noKey, "w_2"},
      {{"GEOSEARCH", "kg", "FROMLONLAT", "13", "38", "BYRADIUS", "200", "km"}, "[\"m\"]", ""},
      {{"GEOSEARCH", "w_g", "FROMLONLAT", "13", "38", "BYRADIUS", "200", "km"}, noKey, "w_g"},
      {{"GEOSEARCHSTORE", "k3", "kg", "FROMLONLAT", "13", "38", "BYRADIUS", "200", "km"}, "1", ""},
      {{"GEOSEARCHSTORE", "w_d", "kg", "FROMLONLAT", "13", "38", "BYRADIUS", "200", "km"}, noKey, "w_d"},
      {{"GEOSEARCHSTORE", "k3", "w_g", "FROMLONLAT", "13", "38", "BYRADIUS", "200", "km"}, noKey, "w_g"},
  };
  auto a = s.Connect();
  ASSERT_EQ(Do(*a, {"AUTH", "kay", "pw"}), "OK");
  for (const Case& k : cases) {
    // Clears the log before each case, so that it holds no entry after an allowed command and
    // exactly one after a refused one.
    ASSERT_EQ(Do(*c, {"ACL", "LOG", "RESET"}), "OK");
    EXPECT_EQ(Do(*a, k.cmd), k.want) << Joined(k.cmd);
    Reply log = c->Cmd({"ACL", "LOG"});
    if (k.logged.empty()) {
      EXPECT_EQ(log.elems.size(), 0u) << Joined(k.cmd) << Show(log);
      continue;
    }
    ASSERT_EQ(log.elems.size(), 1u) << Joined(k.cmd) << Show(log);
    // Compares only the middle of the entry, from the reason to the user name, and leaves out the
    // fields around it.
    EXPECT_NE(Show(log.elems[0]).find("\"reason\", \"key\", \"context\", \"toplevel\", \"object\", \"" +
                                      k.logged + "\", \"username\", \"kay\""),
              std::string::npos)
        << Joined(k.cmd) << Show(log);
  }
  // Refused when queued in a transaction too, which spoils it.
  ASSERT_EQ(Do(*c, {"ACL", "LOG", "RESET"}), "OK");
  // The refusal comes in place of QUEUED, at the time of queueing, and EXEC then runs nothing.
  RunSteps(*a, {{{"MULTI"}, "OK"},
                {{"SORT", "k1", "GET", "w_*"}, noKey},
                {{"EXEC"}, "ERR<EXECABORT Transaction discarded because of previous errors.>"}});
  Reply log = c->Cmd({"ACL", "LOG"});
  // One entry only: the SORT is logged, with the context multi, and the aborted EXEC adds nothing.
  ASSERT_EQ(log.elems.size(), 1u) << Show(log);
  EXPECT_EQ(log.elems[0].elems[5].str, "multi");
  EXPECT_EQ(log.elems[0].elems[7].str, "w_*");
  // A user with all keys may use any pattern.
  auto b = s.Connect();
  // The STORE into w_2 was refused above, so that key does not exist and its weight counts as 0,
  // while w_1 weighs 5. The order is therefore 2, 1, and GET w_* yields a missing value and then
  // "5". The key w_g does not exist either, which gives an empty result and no error.
  RunSteps(*b, {
                   {{"AUTH", "all", "pw"}, "OK"},
                   {{"SORT", "k1", "BY", "w_*", "GET", "w_*"}, "[\"(nil)\", \"5\"]"},
                   {{"GEOSEARCH", "w_g", "FROMLONLAT", "13", "38", "BYRADIUS", "200", "km"}, "[]"},
               });
  // COMMAND reports the keys the check uses.
  EXPECT_EQ(Do(*c, {"COMMAND", "GETKEYS", "GEOSEARCH", "w_g", "FROMLONLAT", "13", "38", "BYRADIUS", "200", "km"}),
            "[\"w_g\"]");
}

// Two connections of the user p, subscribed to "news" and to "sport".
std::pair<std::unique_ptr<RespClient>, std::unique_ptr<RespClient>> SubscribeAsP(AclServer& s) {
  // The user p must already exist with nopass, since the password sent is arbitrary, and must be
  // allowed both channels.
  auto news = s.Connect();
  auto sport = s.Connect();
  EXPECT_EQ(Do(*news, {"AUTH", "p", "x"}), "OK");
  EXPECT_EQ(Do(*sport, {"AUTH", "p", "x"}), "OK");
  EXPECT_TRUE(news->Cmd({"SUBSCRIBE", "news"}).ok());
  EXPECT_TRUE(sport->Cmd({"SUBSCRIBE", "sport"}).ok());
  // The clients are held by unique_ptr, which can't be copied, so they are moved into the pair.
  // Callers unpack it in this order, news first.
  return {std::move(news), std::move(sport)};
}

TEST(AclE2E, PubsubClientsClosedWhenChannelsShrink) {
  AclServer s;
  ASSERT_TRUE(s.Start("")) << s.server.Stderr();
  auto c = s.Connect();
  ASSERT_EQ(Do(*c, {"ACL", "SETUSER", "p", "on", "nopass", "+@all", "~*", "allchannels"}), "OK");
  auto [news, sport] = SubscribeAsP(s);
  // resetchannels drops allchannels before &news is added, so p loses every channel but news. Only
  // the connection subscribed to a lost channel is to be closed.
  EXPECT_EQ(Do(*c, {"ACL", "SETUSER", "p", "resetchannels", "&news"}), "OK");
  EXPECT_TRUE(sport->WaitClosed());
  // PUBLISH returns the number of receivers, so 1 shows that the news subscriber outlived the
  // change.
  EXPECT_EQ(Do(*c, {"PUBLISH", "news", "m"}), "1");
  EXPECT_EQ(Show(news->Read()), "[\"message\", \"news\", \"m\"]");
  // A change keeping every old pattern closes nothing.
  EXPECT_EQ(Do(*c, {"ACL", "SETUSER", "p", "&more"}), "OK");
  // Again one receiver: adding &more took nothing away, so the subscription is still there.
  EXPECT_EQ(Do(*c, {"PUBLISH", "news", "m2"}), "1");
  EXPECT_EQ(Do(*news, {"PING"}).empty(), false);
}

// Follows one ACL file through start-up, SAVE, a LOAD that fails and a LOAD that works. The
// connection a stays logged in as alice all along and shows which of the loads touches her.
TEST(AclE2E, FileLoadSaveAndStartup) {
  AclServer s;
  ASSERT_TRUE(s.Start("user default on nopass ~* &* +@all\nuser alice on >pw ~a* +@all\n"))
      << s.server.Stderr();
  EXPECT_NE(s.server.Stdout().find("ACL file " + s.aclPath + " is loaded."), std::string::npos);
  // Sets a known mode before ACL SAVE, so that the stat after it can tell whether the rewritten
  // file kept it.
  ASSERT_EQ(::chmod(s.aclPath.c_str(), 0640), 0);
  auto c = s.Connect();
  auto a = s.Connect();
  ASSERT_EQ(Do(*a, {"AUTH", "alice", "pw"}), "OK");
  ASSERT_EQ(Do(*c, {"ACL", "SETUSER", "bob", "on", ">bp", "~*", "+@read"}), "OK");
  ASSERT_EQ(Do(*c, {"ACL", "SAVE"}), "OK");
  // Kept for later as well: the file for the successful load is this text with alice's line cut
  // out, up to and including its newline.
  std::string saved = ReadFile(s.aclPath);
  // The "#" introduces a password hash, so the file does not hold the ">bp" given to SETUSER.
  EXPECT_NE(saved.find("user bob on #"), std::string::npos);
  // The file keeps its mode.
  struct stat st;
  ASSERT_EQ(::stat(s.aclPath.c_str(), &st), 0);
  // The mask leaves only the permission bits, since st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A failing load changes nothing.
  WriteFile(s.aclPath, "user alice on +nosuch\n");
  EXPECT_EQ(Do(*c, {"ACL", "LOAD"}),
            "ERR<ERR Error in ACL SETUSRE modifier '+nosuch': Unknown command or category name in ACL>");
  // alice is still logged in and default, alice and bob all remain, though the broken file named
  // only alice. A load therefore takes effect as a whole or not at all.
  EXPECT_EQ(Do(*a, {"ACL", "WHOAMI"}), "\"alice\"");
  EXPECT_EQ(c->Cmd({"ACL", "USERS"}).elems.size(), 3u);
  // A load without alice closes her connection.
  WriteFile(s.aclPath, saved.substr(0, saved.find("user alice")) + saved.substr(saved.find('\n', saved.find("user alice")) + 1));
  EXPECT_EQ(Do(*c, {"ACL", "LOAD"}), "OK");
  EXPECT_TRUE(a->WaitClosed());
  // default and bob are left. bob was created at run time and survives only because ACL SAVE had
  // written him to the file.
  EXPECT_EQ(c->Cmd({"ACL", "USERS"}).elems.size(), 2u);

  // A broken file ends start-up with the error.
  AclServer bad;
  // The object bad only lends its directory and path; its own server is not started. RunServer
  // starts one instead and gives back its exit status and error output, with the ACL file named in
  // the configuration text rather than in the environment.
  WriteFile(bad.aclPath, "user x on bogus\n");
  ExitResult r = RunServer({}, "Security:\n  ACLFile: \"" + bad.aclPath + "\"\n",
                           {{"NETWORK_PORT", std::to_string(FreePort())}, {"NETWORK_BIND", "127.0.0.1"}});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("ERR Error in ACL SETUSER modifier bogus: Syntax error"), std::string::npos) << r.err;
}

// The server must start with a proper file first, so the path is swapped for a directory only
// while it is running.
TEST(AclE2E, SaveFailureLeavesFileAndReplies) {
  AclServer s;
  ASSERT_TRUE(s.Start("user default on nopass ~* &* +@all\n")) << s.server.Stderr();
  auto c = s.Connect();
  // The ACL file's place is taken by a directory that is not empty: the
  // save fails, and leaves neither that place nor a temporary file changed.
  ASSERT_EQ(::unlink(s.aclPath.c_str()), 0);
  ASSERT_EQ(::mkdir(s.aclPath.c_str(), 0700), 0);
  // The file x keeps the directory from being empty, so it can't be replaced or removed by a plain
  // rename or rmdir, and its content shows afterwards whether anything was touched.
  WriteFile(s.aclPath + "/x", "x");
  Reply r = c->Cmd({"ACL", "SAVE"});
  EXPECT_TRUE(r.isError()) << Show(r);
  EXPECT_EQ(ReadFile(s.aclPath + "/x"), "x");
  // Lists the scratch directory: the name users.acl alone means that the failed save left no
  // temporary file beside it.
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(s.dir)) names.push_back(f.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"users.acl"});
}

// The same rule as for SETUSER, this time reached through ACL LOAD: a subscriber is closed when
// its user loses the channel and is kept otherwise.
TEST(AclE2E, LoadClosesSubscribersOfLostChannels) {
  AclServer s;
  ASSERT_TRUE(s.Start("user default on nopass ~* &* +@all\nuser p on nopass ~* &* +@all\n")) << s.server.Stderr();
  auto c = s.Connect();
  auto [news, sport] = SubscribeAsP(s);
  // Rewriting the file alone changes nothing on the server; the new rules count from ACL LOAD on.
  // The default user is kept as it was, so c can go on sending commands.
  WriteFile(s.aclPath, "user default on nopass ~* &* +@all\nuser p on nopass ~* resetchannels &news +@all\n");
  EXPECT_EQ(Do(*c, {"ACL", "LOAD"}), "OK");
  // Waiting for the close first means that the count of 0 receivers below does not depend on
  // timing.
  EXPECT_TRUE(sport->WaitClosed());
  EXPECT_EQ(Do(*c, {"PUBLISH", "sport", "m"}), "0");
  EXPECT_EQ(Do(*c, {"PUBLISH", "news", "m"}), "1");
  EXPECT_EQ(Show(news->Read()), "[\"message\", \"news\", \"m\"]");
}

}  // namespace
}  // namespace velk::test
