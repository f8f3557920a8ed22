// Users and rule words, descriptions, permission checks, the ACL log and the
// ACL file, on an engine without a network.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/acl/acl.h"
#include "engine/reqpath_fixture.h"
#include "support/server.h"
#include "util/util.h"

namespace velk::engine::testing {
namespace {

// Most tests here feed rule words to Make and compare the user's aclDescribeUser text, or the
// error text of a refused word, with a table row. The description doubles as the form written to
// the ACL file, so the helpers also parse it back and compare the users field by field. Tests that
// need registered users, the log or a load work on the shared Acl() state and on settings in cf,
// which have to be set before the call that reads them. AclFileTest adds a directory and a path
// that cf->ACLFile points to, and its tests move between memory and disk with ACLSaveFile and
// ACLLoad.
struct AclTest : ReqPathTest {
  void SetUp() override {
    ReqPathTest::SetUp();
  }
  // A new user with the rule words applied in order; fails on an error.
  std::unique_ptr<User> Make(const std::vector<std::string>& words) {
    // The name is fixed, so tests that store such a user in Acl().users under another key then set
    // its name to match that key.
    auto u = NewUser("u");
    for (const auto& w : words) {
      util::Error err = u->ACLSetUser(w);
      // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a refused
      // word the remaining words are still applied.
      EXPECT_TRUE(err.ok()) << w << ": " << err.Text();
    }
    return u;
  }
  static std::string SetErr(User& u, std::string_view w) { return u.ACLSetUser(w).Text(); }
  // The views point into v, so v must outlive the result; callers pass named vectors, not
  // temporaries.
  static std::vector<std::string_view> Args(const std::vector<std::string>& v) {
    return std::vector<std::string_view>(v.begin(), v.end());
  }
  // The user's description, word by word, rebuilds the same user.
  static void ExpectRebuiltFromDescription(const User& u) {
    const std::string desc = u.aclDescribeUser();
    // The copy starts with the channels that ACLPubsubDefault gives new users. Under allchannels a
    // description must therefore carry resetchannels for a user without &*, or the copy would end
    // up with more channels than the original.
    auto back = NewUser("u");
    std::vector<std::string> words;
    size_t start = 0;
    // Splits at single blanks: "off &* -@all" has blanks at 3 and 6, giving "off" and "&*". The
    // last word has no blank after it and is added below the loop.
    for (size_t sp; (sp = desc.find(' ', start)) != std::string::npos; start = sp + 1)
      words.push_back(desc.substr(start, sp - start));
    words.push_back(desc.substr(start));
    for (const auto& w : words) EXPECT_TRUE(back->ACLSetUser(w).ok()) << w;
    // The fields are compared and not the two texts, so a difference that the description fails to
    // show is still caught.
    EXPECT_EQ(back->flags, u.flags) << desc;
    EXPECT_EQ(back->allowedCommands, u.allowedCommands) << desc;
    EXPECT_EQ(back->allowedSubcommands, u.allowedSubcommands) << desc;
    EXPECT_EQ(back->patterns, u.patterns) << desc;
    EXPECT_EQ(back->passwords, u.passwords) << desc;
    EXPECT_EQ(back->channels, u.channels) << desc;
  }
};

// Has the form of a password hash, 64 lowercase hexadecimal digits, without being computed from a
// password.
const std::string kHash(64, 'a');

TEST_F(AclTest, RuleWordErrors) {
  // Start of the messages that put the word in quotes. Unrecognised words and words holding blanks
  // get a message without quotes, so those rows spell it out in full.
  const std::string pre = "ERR Error in ACL SETUSRE modifier '";
  struct Case {
    std::vector<std::string> before;
    std::string word, err;
  };
  // Flag words and category names are case-sensitive, so ON and +@READ are refused. A malformed
  // hash is reported without its leading # or !, while a well-formed one that the user lacks is
  // reported with it. A single subcommand can be added but not taken away: -config|get is an
  // error, although +config|get is accepted elsewhere.
  const std::vector<Case> cases = {
      {{}, "ON", "ERR Error in ACL SETUSER modifier ON: Syntax error"},
      {{}, "Reset", "ERR Error in ACL SETUSER modifier Reset: Syntax error"},
      {{}, "xyz", "ERR Error in ACL SETUSER modifier xyz: Syntax error"},
      {{}, "", "ERR Error in ACL SETUSER modifier : Syntax error"},
      {{}, "+@READ", pre + "+@READ': Unknown command or category name in ACL"},
      {{}, "+@", pre + "+@': Unknown command or category name in ACL"},
      {{}, "+", pre + "+': Unknown command or category name in ACL"},
      {{}, "-nosuch", pre + "-nosuch': Unknown command or category name in ACL"},
      {{}, "-config|get", pre + "-config|get': Unknown command or category name in ACL"},
      {{}, "+nosuch|x", pre + "+nosuch|x': Unknown command or category name in ACL"},
      {{}, "+config|", pre + "+config|': Syntax error"},
      {{}, "#" + std::string(64, 'A'),
       pre + std::string(64, 'A') +
           "': The password hash must be exactly 64 characters and contain only lowercase hexadecimal characters"},
      {{}, "!abc", pre + "abc': The password hash must be exactly 64 characters and contain only lowercase hexadecimal characters"},
      {{}, "!" + kHash, pre + "!" + kHash + "': The password you are trying to remove from the user does not exist"},
      {{}, "<never", pre + "<never': The password you are trying to remove from the user does not exist"},
      {{"allkeys"}, "~foo",
       pre + "~foo': Adding a pattern after the * pattern (or the 'allkeys' flag) is not valid and does not have any "
             "effect. Try 'resetKeys' to start with an empty list of patterns"},
      {{"allchannels"}, "&foo",
       pre + "&foo': Adding a pattern after the * pattern (or the 'allchannels' flag) is not valid and does not have "
             "any effect. Try 'resetchannels' to start with an empty list of patterns"},
      // Words the ACL file could not read back.
      {{"resetkeys"}, "~a b", "ERR Error in ACL SETUSER modifier ~a b: Syntax error"},
      {{"resetchannels"}, "&a\nb", "ERR Error in ACL SETUSER modifier &a\nb: Syntax error"},
      {{"-config"}, "+config|a b", "ERR Error in ACL SETUSER modifier +config|a b: Syntax error"},
  };
  for (const Case& k : cases) {
    auto u = Make(k.before);
    // A refused word must leave the user as it was, so the description is taken before and
    // compared after.
    std::string before = u->aclDescribeUser();
    EXPECT_EQ(SetErr(*u, k.word), k.err) << k.word;
    EXPECT_EQ(u->aclDescribeUser(), before) << k.word;
  }
}

TEST_F(AclTest, RuleWordsAndDescriptions) {
  // Must be set before Make: new users then start with all channels, which is why rows that never
  // mention channels still expect &*.
  cf->ACLPubsubDefault = "allchannels";
  struct Case {
    std::vector<std::string> words;
    std::string desc;
  };
  // Later words override earlier ones. A password drops nopass, and nopass drops the passwords;
  // +config absorbs an earlier or later +config|get, and -config removes it. Repeats are kept
  // once, as with ~foo*. After reset the description names sanitize-payload, which that of a new
  // user does not.
  const std::vector<Case> cases = {
      {{}, "off &* -@all"},
      {{"on", "nopass", "~*", "&*", "+@all"}, "on nopass ~* &* +@all"},
      {{"+@all", "-get"}, "off &* +@all -GET"},
      {{"+get"}, "off &* -@all +GET"},
      {{"+GET"}, "off &* -@all +GET"},
      {{"-@all", "+@read"}, "off &* -@all +@read"},
      {{"+config|get"}, "off &* -@all +CONFIG|get"},
      {{"+config", "+config|get"}, "off &* -@all +CONFIG"},
      {{"-config", "+config|get", "+config|get"}, "off &* -@all +CONFIG|get"},
      {{"+config|get", "+config"}, "off &* -@all +CONFIG"},
      {{"+config|get", "-config"}, "off &* -@all"},
      {{"allkeys", "resetkeys", "~foo*", "~foo*", "~"}, "off ~foo* ~ &* -@all"},
      {{"resetchannels", "&news.*"}, "off resetchannels &news.* -@all"},
      {{"resetchannels"}, "off resetchannels -@all"},
      {{"nopass", ">pw"}, "off #" + util::AclHashPassword("pw") + " &* -@all"},
      {{">pw", "nopass"}, "off nopass &* -@all"},
      {{">a", ">b", "<a"}, "off #" + util::AclHashPassword("b") + " &* -@all"},
      {{"#" + kHash, "!" + kHash}, "off &* -@all"},
      {{"skip-sanitize-payload"}, "off skip-sanitize-payload &* -@all"},
      {{"skip-sanitize-payload", "sanitize-payload"}, "off sanitize-payload &* -@all"},
      {{"on", ">x", "~k", "+@all", "reset"}, "off sanitize-payload &* -@all"},
  };
  for (const Case& k : cases) {
    auto u = Make(k.words);
    std::string desc = u->aclDescribeUser();
    EXPECT_EQ(desc, k.desc);
    ExpectRebuiltFromDescription(*u);
  }
}

// Under rename rules a rule names a command by the name clients call or by
// its own; a description (and so the ACL file) names it by its own, which
// rebuilds the same user.
TEST_F(AclTest, RulesUnderRenameRulesNameEachCommandByItsOwnName) {
  cf->ACLPubsubDefault = "allchannels";
  // From here SET is called PUT and CONFIG is called CFG in the table, so +put has to be traced
  // back to SET for the description.
  ASSERT_TRUE(CmdTable().Move("SET", "PUT"));
  ASSERT_TRUE(CmdTable().Move("CONFIG", "CFG"));
  struct Case {
    std::vector<std::string> words;
    std::string desc;
  };
  const std::vector<Case> cases = {
      {{"+put"}, "off &* -@all +SET"},
      {{"+set"}, "off &* -@all +SET"},
      {{"+@all", "-put"}, "off &* +@all -SET"},
      {{"+cfg|get"}, "off &* -@all +CONFIG|get"},
  };
  for (const Case& k : cases) {
    auto u = Make(k.words);
    EXPECT_EQ(u->aclDescribeUser(), k.desc);
    ExpectRebuiltFromDescription(*u);
  }
  // The table is reached through CmdTable() and not through the fixture, so the names are put back
  // by hand. The loop uses EXPECT, which lets a failing row still get here.
  ASSERT_TRUE(CmdTable().Move("CFG", "CONFIG"));
  ASSERT_TRUE(CmdTable().Move("PUT", "SET"));
}

TEST_F(AclTest, DefaultUserAndRequirePass) {
  EXPECT_EQ(DefaultUser()->aclDescribeUser(), "on nopass ~* &* +@all");
  EXPECT_EQ(ACLList(), std::vector<std::string>{"user default on nopass ~* &* +@all"});
  // Swaps nopass for the hash of the password; the keys, channels and commands of the default user
  // stay as they were.
  ACLUpdateDefaultUserPassword("secret");
  EXPECT_EQ(DefaultUser()->aclDescribeUser(), "on #" + util::AclHashPassword("secret") + " ~* &* +@all");
  EXPECT_TRUE(up::DefaultUserNeedsAuth());
  EXPECT_TRUE(ACLCheckUserCredentials("default", "secret"));
  EXPECT_FALSE(ACLCheckUserCredentials("default", "other"));
  ACLUpdateDefaultUserPassword("");
  EXPECT_FALSE(up::DefaultUserNeedsAuth());
}

TEST_F(AclTest, CommandKeyAndChannelChecks) {
  // The order matters: -config has to follow +@all, which would grant CONFIG again, and
  // +config|get has to follow -config, which drops the subcommands granted before it.
  auto u = Make({"on", "+@all", "resetkeys", "~foo*", "resetchannels", "&news.*", "-config", "+config|get"});
  struct Case {
    std::vector<std::string> argv;
    int want;
    // The key or channel that stopped the check; empty when the command itself is refused.
    std::string denied;
  };
  // Which arguments are keys depends on the command. In MSET foo1 bar foo2 baz the keys are foo1
  // and foo2, so bar passes as a value; in EVAL the count decides, so bar is checked with 2 but
  // not with 1. The subcommand is compared as sent: get passes and GET does not. PSUBSCRIBE needs
  // the very pattern that was granted, so news.a* is refused even though news.* covers all its
  // channels.
  const std::vector<Case> cases = {
      {{"DEL", "foo1", "foo2"}, define::ACL_OK, ""},
      {{"DEL", "foo1", "bar"}, define::ACL_DENIED_KEY, "bar"},
      {{"MSET", "foo1", "bar", "foo2", "baz"}, define::ACL_OK, ""},
      {{"MSET", "foo1", "v", "bar", "v"}, define::ACL_DENIED_KEY, "bar"},
      {{"EVAL", "return 1", "1", "foo", "bar"}, define::ACL_OK, ""},
      {{"EVAL", "return 1", "2", "foo", "bar"}, define::ACL_DENIED_KEY, "bar"},
      {{"PING"}, define::ACL_OK, ""},
      {{"DBSIZE"}, define::ACL_OK, ""},
      {{"CONFIG", "get", "x"}, define::ACL_OK, ""},
      {{"CONFIG", "GET", "x"}, define::ACL_DENIED_CMD, ""},
      {{"CONFIG", "set", "x", "y"}, define::ACL_DENIED_CMD, ""},
      {{"PUBLISH", "news.a", "m"}, define::ACL_OK, ""},
      {{"PUBLISH", "sport", "m"}, define::ACL_DENIED_CHANNEL, "sport"},
      {{"SUBSCRIBE", "news.a", "news.b"}, define::ACL_OK, ""},
      {{"SUBSCRIBE", "news.a", "x"}, define::ACL_DENIED_CHANNEL, "x"},
      {{"PSUBSCRIBE", "news.*"}, define::ACL_OK, ""},
      {{"PSUBSCRIBE", "news.a*"}, define::ACL_DENIED_CHANNEL, "news.a*"},
      {{"MEMORY", "usage", "bar"}, define::ACL_DENIED_KEY, "bar"},
  };
  for (const Case& k : cases) {
    Command* cmd = GetCmdByName(k.argv[0]);
    // ASSERT, because cmd is dereferenced below.
    ASSERT_NE(cmd, nullptr) << k.argv[0];
    auto args = Args(k.argv);
    std::string denied;
    // The remainder keeps the index in range: PING has one word, so 1 % 1 gives 0, while longer
    // commands give 1.
    EXPECT_EQ(ACLCheckAllPerm(u.get(), *cmd, args, &denied), k.want) << k.argv[0] << " " << k.argv[1 % k.argv.size()];
    EXPECT_EQ(denied, k.want == define::ACL_OK ? "" : k.denied) << k.argv[0];
  }
  // No commands at all: AUTH still passes; no keys: every keyed command fails.
  auto none = Make({"on"});
  std::vector<std::string> auth = {"AUTH", "p"}, get = {"GET", "k"};
  EXPECT_EQ(ACLCheckAllPerm(none.get(), *GetCmdByName("AUTH"), Args(auth), nullptr), define::ACL_OK);
  // Has all commands, so the refusal of GET can come from the missing key patterns alone.
  auto keyless = Make({"on", "+@all"});
  EXPECT_EQ(ACLCheckAllPerm(keyless.get(), *GetCmdByName("GET"), Args(get), nullptr), define::ACL_DENIED_KEY);
  // With a null user the same GET passes.
  EXPECT_EQ(ACLCheckAllPerm(nullptr, *GetCmdByName("GET"), Args(get), nullptr), define::ACL_OK);
}

TEST_F(AclTest, CatGenpassAndDeluser) {
  std::string out;
  ASSERT_TRUE(ACLCat("", &out).ok());
  // A RESP array of 21 names, where $8 is the length of keyspace. Just the count and the first two
  // names are compared.
  EXPECT_TRUE(out.starts_with("*21\r\n$8\r\nkeyspace\r\n$4\r\nread\r\n"));
  EXPECT_EQ(ACLCat("nosuch", &out).Text(), "ERR Unknown category 'nosuch'");
  ASSERT_TRUE(ACLCat("transaction", &out).ok());
  // The whole reply is compared, so a command added to this category changes both the count and
  // the list, which is in alphabetical order.
  EXPECT_EQ(out, "*5\r\n$7\r\nDISCARD\r\n$4\r\nEXEC\r\n$5\r\nMULTI\r\n$7\r\nUNWATCH\r\n$5\r\nWATCH\r\n");

  // One hexadecimal digit carries 4 bits, rounded up: 256 bits give 64 digits and 5 bits give 2.
  // The values 1 and 4096 are the two ends of the accepted range.
  for (auto [bits, len] : std::vector<std::pair<int64_t, size_t>>{{256, 64}, {5, 2}, {1, 1}, {4096, 1024}}) {
    std::string p;
    ASSERT_TRUE(GenPass(bits, &p).ok()) << bits;
    EXPECT_EQ(p.size(), len);
    EXPECT_EQ(p.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  std::string p1, p2;
  ASSERT_TRUE(GenPass(256, &p1).ok());
  ASSERT_TRUE(GenPass(256, &p2).ok());
  // Two equal outputs of 256 bits are too unlikely to happen by chance, so equality would mean
  // that the generator repeats itself.
  EXPECT_NE(p1, p2);
  for (int64_t bad : {0, -1, 4097}) {
    std::string p;
    EXPECT_EQ(GenPass(bad, &p).Text(),
              "ACL GENPASS argument must be the number of bits for the output password, a positive number up to 4096");
  }

  Acl().users["a"] = NewUser("a");
  Acl().users["b"] = NewUser("b");
  util::Error err;
  // Naming the default user refuses the whole call: a comes before it in the list and must still
  // exist afterwards.
  EXPECT_EQ(DelUser({"a", "default", "b"}, nullptr, &err), -1);
  EXPECT_EQ(err.Text(), "ERR the 'default' user cannot be removed");
  EXPECT_NE(ACLGetUserByName("a"), nullptr);
  // Counts users removed, not names given: the second a and the unknown name add nothing, which
  // leaves a and b.
  EXPECT_EQ(DelUser({"a", "a", "nosuch", "b"}, nullptr, &err), 2);
  EXPECT_EQ(ACLGetUserByName("a"), nullptr);
}

TEST_F(AclTest, LogGroupingAndTrimming) {
  // Well above the 15 entries made below, so trimming plays no part until the limit is lowered.
  cf->ACLLogMaxLen = 128;
  Client* c = NewTestClient();
  // A denied command is logged under the name of the client's current command, which is where the
  // object GET further down comes from.
  c->cmd = GetCmdByName("GET");
  auto count = [] { return Acl().log.size(); };
  // Identical denials share one entry, whose count goes up to 11.
  for (int i = 0; i < 11; i++) AddACLLogEntry(c, "k", define::ACL_DENIED_KEY, "");
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(Acl().log.front().count, 11u);
  // Ten other entries push the twin to eleventh place: a new entry follows.
  for (int i = 0; i < 10; i++) AddACLLogEntry(c, "k" + std::to_string(i), define::ACL_DENIED_KEY, "");
  AddACLLogEntry(c, "k", define::ACL_DENIED_KEY, "");
  // One grouped entry, ten others and the new one.
  EXPECT_EQ(count(), 12u);
  EXPECT_EQ(Acl().log.front().count, 1u);
  // A twin within the ten newest is moved to the front.
  AddACLLogEntry(c, "k5", define::ACL_DENIED_KEY, "");
  EXPECT_EQ(count(), 12u);
  EXPECT_EQ(Acl().log.front().object, "k5");
  EXPECT_EQ(Acl().log.front().count, 2u);
  // Context, reason and user take part in the grouping.
  c->AddFlags(CLIENT_MULTI);
  // Same key and reason as the front entry, but inside a transaction, so it gets an entry of its
  // own.
  AddACLLogEntry(c, "k5", define::ACL_DENIED_KEY, "");
  c->RemoveFlags(CLIENT_MULTI);
  EXPECT_EQ(Acl().log.front().context, define::ACL_LOG_CTX_MULTI);
  // The name passed in is logged in place of the client's user; the next call passes none and is
  // logged under default.
  AddACLLogEntry(c, "", define::ACL_DENIED_AUTH, "bob");
  EXPECT_EQ(Acl().log.front().object, "AUTH");
  EXPECT_EQ(Acl().log.front().username, "bob");
  AddACLLogEntry(c, "", define::ACL_DENIED_CMD, "");
  EXPECT_EQ(Acl().log.front().object, "GET");
  EXPECT_EQ(Acl().log.front().username, "default");
  // The 12 from before plus one each for the transaction, the failed AUTH and the denied command.
  EXPECT_EQ(count(), 15u);

  // *14 stands for seven field names with their values. The comparison ends at the name
  // client-info, leaving its value unchecked.
  std::string two = GetACLLog(2);
  EXPECT_TRUE(two.starts_with("*2\r\n*14\r\n$5\r\ncount\r\n:1\r\n$6\r\nreason\r\n$7\r\ncommand\r\n$7\r\ncontext\r\n"
                              "$8\r\ntoplevel\r\n$6\r\nobject\r\n$3\r\nGET\r\n$8\r\nusername\r\n$7\r\ndefault\r\n"
                              "$11\r\nage-seconds\r\n$1\r\n0\r\n$11\r\nclient-info\r\n"))
      << two;
  // A negative count, or one beyond the length of the log, gives all entries.
  EXPECT_TRUE(GetACLLog(-1).starts_with("*15\r\n"));
  EXPECT_TRUE(GetACLLog(100).starts_with("*15\r\n"));

  // The next entry trims the log to the new limit and the newest one survives. With a limit of 0
  // the new entry goes as well.
  cf->ACLLogMaxLen = 1;
  AddACLLogEntry(c, "x", define::ACL_DENIED_KEY, "");
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(Acl().log.front().object, "x");
  cf->ACLLogMaxLen = 0;
  AddACLLogEntry(c, "y", define::ACL_DENIED_KEY, "");
  EXPECT_EQ(count(), 0u);
}

struct AclFileTest : AclTest {
  std::string dir = test::MakeTempDir();
  // Has to stay below dir, because members are initialised in the order of their declaration.
  std::string path = dir + "/users.acl";
  void SetUp() override {
    AclTest::SetUp();
    cf->ACLFile = path;
  }
};

TEST_F(AclFileTest, SaveAndLoadRoundTrip) {
  Acl().users["alice"] = Make({"on", ">pw", "~foo*", "resetchannels", "&news.*", "-@all", "+@read", "-config", "+config|get"});
  Acl().users["alice"]->name = "alice";
  // Checks that having no channels is written out: if it were not, a load under allchannels would
  // give this user all of them.
  Acl().users["nochan"] = Make({"resetchannels"});
  Acl().users["nochan"]->name = "nochan";
  std::string before = ACLSaveString();
  ASSERT_TRUE(ACLSaveFile(path).ok());
  EXPECT_EQ(test::ReadFile(path), before);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves the permission bits. A newly created file is readable and writable by its
  // owner alone, as it holds password hashes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file keeps its mode.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(ACLSaveFile(path).ok());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Kept to compare addresses after the load: clients refer to their user by pointer, so a user
  // present on both sides must be updated in place.
  User* alice = ACLGetUserByName("alice");
  // Memory is made to differ from the file: nochan has to be created again and alice switched back
  // on.
  Acl().users.erase("nochan");
  // New users start with all channels; the file still restores the patterns.
  cf->ACLPubsubDefault = "allchannels";
  Acl().users["alice"]->ACLSetUser("off");
  ASSERT_TRUE(ACLLoad().ok());
  // Same object, rules from the file; the channel-less user stays so.
  EXPECT_EQ(ACLGetUserByName("alice"), alice);
  EXPECT_TRUE(alice->HasUserFlag(define::USER_FLAG_ENABLED));
  EXPECT_TRUE(ACLCheckUserCredentials("alice", "pw"));
  ASSERT_NE(ACLGetUserByName("nochan"), nullptr);
  EXPECT_FALSE(ACLGetUserByName("nochan")->HasUserFlag(define::USER_FLAG_ALLCHANNELS));
  EXPECT_TRUE(ACLGetUserByName("nochan")->channels.empty());
  EXPECT_EQ(ACLGetUserByName("alice")->aclDescribeUser(),
            "on #" + util::AclHashPassword("pw") + " ~foo* resetchannels &news.* -@all +@read +CONFIG|get");
}

// SAVE writes a file of its own next to the ACL file, whatever is planted
// there; LOAD refuses a line that does not define one new user, naming the
// line, and changes nothing.
TEST_F(AclFileTest, SaveWritesAFreshFileAndLoadRefusesBadLines) {
  const std::string victim = dir + "/victim";
  test::WriteFile(victim, "keep\n");
  // A save that opened this name for writing would follow the link and overwrite victim, so the
  // unchanged "keep" shows that it did not.
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/temp.acl").c_str()), 0);
  Acl().users["bob"] = Make({"on", "nopass", "~*", "-@all", "+get"});
  Acl().users["bob"]->name = "bob";
  ASSERT_TRUE(ACLSaveFile(path).ok());
  EXPECT_EQ(test::ReadFile(victim), "keep\n");
  EXPECT_EQ(test::ReadFile(path), ACLSaveString());
  struct stat st;
  // lstat does not follow links, so a link put in place of the ACL file would show up here.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing else was left in the directory.
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(dir)) names.push_back(f.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"temp.acl", "users.acl", "victim"}));

  const std::string bob = ACLGetUserByName("bob")->aclDescribeUser();
  const std::string head = "user default on nopass ~* &* +@all\n";
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {head + "alice on nopass +@all\n", "ERR Error in ACL file line 2: the line does not start with 'user'"},
      {head + "\nuser\n", "ERR Error in ACL file line 3: no user name"},
      {head + "user bob on nopass ~* -@all\nuser bob on nopass ~* +@all\n",
       "ERR Error in ACL file line 3: the user 'bob' is defined more than once"},
  };
  for (const Case& k : cases) {
    test::WriteFile(path, k.text);
    EXPECT_EQ(ACLLoad().Text(), k.err) << k.text;
    ASSERT_NE(ACLGetUserByName("bob"), nullptr);
    // The third text holds a valid first line for bob with other rules, so a load that applied
    // lines as it read them would show here.
    EXPECT_EQ(ACLGetUserByName("bob")->aclDescribeUser(), bob);
    EXPECT_EQ(ACLGetUserByName("alice"), nullptr);
  }
}

TEST_F(AclFileTest, LoadCases) {
  Client* c = NewTestClient();
  Acl().users["carol"] = Make({"on", "nopass", "+@all", "~*"});
  Acl().users["carol"]->name = "carol";
  // Ties the connection to carol, whose nopass lets any password through; the last load then
  // removes her from under it.
  ASSERT_EQ(ACLAuthenticateUser(c, "carol", "x"), define::C_OK);
  ACLUpdateDefaultUserPassword("rp");
  // Placed ahead of a bad last line below, so bob would exist if lines took effect before the
  // whole file had been checked.
  std::string good = "user bob on nopass ~* +@all\n";
  struct Case {
    std::string text;
    std::string err;  // empty: loads
  };
  // Lines end at the newline alone, so a carriage return stays part of the last word and spoils
  // it. The length 12 is given because a plain C string would end at the null character within the
  // name.
  const std::vector<Case> cases = {
      {"user bob on nopass\r\n", "ERR Error in ACL SETUSER modifier nopass\r: Syntax error"},
      {good + "user a on\n" + "user b on\nuser c on\nuser d on\nuser e on\nuser f on\nuser g on\nuser h on\n" +
           "user i +nosuch\n",
       "ERR Error in ACL SETUSRE modifier '+nosuch': Unknown command or category name in ACL"},
      {std::string("user a\0b on\n", 12), "ERR Usernames can't contain space or null characters"},
  };
  for (const Case& k : cases) {
    test::WriteFile(path, k.text);
    EXPECT_EQ(ACLLoad().Text(), k.err) << k.text;
    // Nothing changed.
    EXPECT_EQ(ACLGetUserByName("bob"), nullptr);
    EXPECT_EQ(c->user, ACLGetUserByName("carol"));
  }
  // Blank lines are skipped; two blanks give an empty word.
  test::WriteFile(path, good + "\n" + "user  on\n" + "user bob2  on  nopass\n");
  ASSERT_TRUE(ACLLoad().ok());
  ASSERT_NE(ACLGetUserByName("bob"), nullptr);
  ASSERT_NE(ACLGetUserByName(""), nullptr);
  EXPECT_TRUE(ACLGetUserByName("bob2")->HasUserFlag(define::USER_FLAG_NOPASS));
  // No default line: the default user keeps its password; carol is gone and
  // her connection holds a user that may run nothing until it closes.
  EXPECT_TRUE(ACLCheckUserCredentials("default", "rp"));
  EXPECT_EQ(c->user, &Acl().removed);
  EXPECT_FALSE(c->authenticated);
  // A missing file fails the load.
  ::unlink(path.c_str());
  EXPECT_FALSE(ACLLoad().Text().empty());
}

}  // namespace
}  // namespace velk::engine::testing
