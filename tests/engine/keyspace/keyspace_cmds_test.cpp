// Keyspace commands run in-process through the call path: what they reply
// and what they propagate to the append-only file and the replicas.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conf/conf.h"
#include "engine/net/client.h"
#include "engine/keyspace/db.h"
#include "engine/core/engine.h"
#include "engine/keyspace/generic.h"
#include "util/util.h"
#include "engine/keyspace/iterator.h"
#include "engine/pubsub/pubsub.h"
#include "engine/types/string.h"
#include "engine/net/reply.h"
#include "engine/command/call.h"
#include "engine/assembly/engine_states.h"
#include "engine/set_request.h"

namespace velk::engine {
namespace {

// The upcall lambdas below capture nothing, so they reach the running test's list through this
// pointer. It is set in SetUp and null again after TearDown; nothing may be recorded outside that
// span.
std::vector<std::string>* gProp;

// Flattens one propagated command into a line such as "aof 0 SET k w": target, database, then the
// arguments joined by single spaces. Argument boundaries are lost, so an argument holding a space
// looks like two.
void record(const char* target, int dbid, Argv argv) {
  std::string line = std::string(target) + " " + std::to_string(dbid);
  for (auto a : argv) line += " " + std::string(a);
  gProp->push_back(line);
}

// Runs commands on a client without a connection, through the same Call that applies propagation,
// and replaces the two feeding upcalls with recorders. A test can thus compare both the raw reply
// (Run) and the ordered list of what went to the append-only file and the replicas (Prop).
struct KeyspaceCmds : ::testing::Test {
  std::shared_ptr<conf::Conf> cf = std::make_shared<conf::Conf>();
  Engine e;
  Client* c = nullptr;
  std::vector<std::string> prop;
  // This copy and the global engine pointer are taken at construction, before SetUp overwrites
  // both, so that TearDown can restore them.
  Upcalls saved = upcalls_detail::table;
  Engine* savedGlobal = globalEngine;

  void SetUp() override {
    AttachEngineStates(e);
    cf->Databases = 16;
    cf->MaxMemoryPolicy = define::MAXMEMORY_VOLATILE_LRU;
    cf->AppendOnly = AOF_ON;
    conf::PublishConf(cf);
    ResetKeyspaceSettings();
    globalEngine = &e;
    e.dbNum = 16;
    e.db.assign(16, nullptr);
    gProp = &prop;
    // The command flags are dropped here, so no test in this fixture checks them.
    upcalls_detail::table.feedAppendOnlyFile = [](Engine&, int dbid, Argv a, define::COMMAND_FLAG) { record("aof", dbid, a); };
    upcalls_detail::table.ReplicationFeedSlaves = [](Engine&, int dbid, Argv a) { record("repl", dbid, a); };
    c = NewFakeClient(&e);
    c->resp = 2;
    // Connection-less clients keep replies only as the scripting client.
    c->AddFlags(CLIENT_LUA);
  }
  void TearDown() override {
    // The client goes first, while the global pointer still names the engine it was made for.
    FreeFakeClient(c);
    InstallUpcalls(saved);
    globalEngine = savedGlobal;
    gProp = nullptr;
  }
  // Must follow every change a test makes to cf; changing the fields alone is not enough, as SetUp
  // pairs the same two steps.
  void Publish() {
    conf::PublishConf(cf);
    ResetKeyspaceSettings();
  }

  // Runs one command and returns its raw reply bytes.
  std::string Run(const std::vector<std::string>& args) {
    // A fatal assertion cannot be used in a function that returns a value, so a refused request is
    // reported as a failure and yields an empty reply.
    if (!testing::SetRequest(c, args)) {
      ADD_FAILURE() << args[0];
      return {};
    }
    // Drop what earlier commands left, so the result holds this command's reply alone.
    c->reply.clear();
    c->reply_bytes = 0;
    Call(c, define::CMD_CALL_FULL);
    std::string out;
    // A reply may be spread over several blocks; they are joined in order, and those without a
    // buffer are skipped.
    for (const auto& b : c->reply)
      if (b.buf) out.append(b.buf.get(), static_cast<size_t>(b.used));
    return out;
  }
  // Runs a command and returns what it propagated.
  std::vector<std::string> Prop(const std::vector<std::string>& args) {
    // Cleared first, so the list also shows deletions of expired keys that this command sets off,
    // in the order they happened.
    prop.clear();
    Run(args);
    return prop;
  }
};

using V = std::vector<std::string>;

TEST_F(KeyspaceCmds, PropagatedForms) {
  Run({"SET", "k", "v"});
  Run({"SET", "f", "1.5", "EX", "100"});
  struct Case {
    V cmd;
    V want;
  };
  // The cases share one database and depend on their order. The first PERSIST removes the expiry
  // set by GETEX, so the second changes nothing and sends nothing. EXPIRE with 0 deletes k, which
  // is why a SET follows it. EXAT goes out in milliseconds: 4102444800 s becomes 4102444800000.
  // PXAT 1 is one millisecond after the epoch, long past, so GETEX becomes a deletion.
  const Case cases[] = {
      {{"SET", "k", "w"}, {"aof 0 SET k w", "repl 0 SET k w"}},
      {{"SET", "k", "w", "NX"}, {}},
      {{"GET", "k"}, {}},
      {{"INCRBYFLOAT", "f", "1"}, {"aof 0 SET f 2.5 KEEPTTL", "repl 0 SET f 2.5 KEEPTTL"}},
      {{"GETEX", "k", "PXAT", "4102444800000"},
       {"aof 0 PEXPIREAT k 4102444800000", "repl 0 PEXPIREAT k 4102444800000"}},
      {{"GETEX", "k", "EXAT", "4102444800"}, {"aof 0 PEXPIREAT k 4102444800000", "repl 0 PEXPIREAT k 4102444800000"}},
      {{"GETEX", "k", "PERSIST"}, {"aof 0 PERSIST k", "repl 0 PERSIST k"}},
      {{"GETEX", "k", "PERSIST"}, {}},
      {{"GETEX", "k"}, {}},
      {{"PERSIST", "k"}, {}},
      {{"EXPIRE", "none", "10"}, {}},
      {{"EXPIRE", "k", "0"}, {"aof 0 DEL k", "repl 0 DEL k"}},
      {{"SET", "k", "v"}, {"aof 0 SET k v", "repl 0 SET k v"}},
      {{"GETEX", "k", "PXAT", "1"}, {"aof 0 DEL k", "repl 0 DEL k"}},
      {{"SET", "k", "v"}, {"aof 0 SET k v", "repl 0 SET k v"}},
      {{"GETDEL", "k"}, {"aof 0 DEL k", "repl 0 DEL k"}},
      {{"GETDEL", "k"}, {}},
      {{"DEL", "none"}, {}},
      // PUBLISH reaches the replicas only.
      {{"PUBLISH", "ch", "m"}, {"repl 0 PUBLISH ch m"}},
  };
  for (const auto& t : cases) EXPECT_EQ(Prop(t.cmd), t.want) << t.cmd[0] << " " << t.cmd[1];
  // Relative times go out as absolute PEXPIREAT within the run's window.
  Run({"SET", "k", "v"});
  for (const V& cmd : {V{"GETEX", "k", "EX", "10"}, V{"EXPIRE", "k", "100"}}) {
    // The same time to live in milliseconds, 10 s or 100 s.
    int64_t ttl = cmd[0] == "GETEX" ? 10000 : 100000;
    // The command reads the clock somewhere between these two readings, so its deadline must lie
    // between before + ttl and after + ttl. This avoids guessing how long the run takes.
    int64_t before = util::MsTime();
    V got = Prop(cmd);
    int64_t after = util::MsTime();
    ASSERT_EQ(got.size(), 2u) << cmd[0];
    const std::string prefix = "aof 0 PEXPIREAT k ";
    ASSERT_EQ(got[0].rfind(prefix, 0), 0u) << got[0];
    int64_t ms = std::stoll(got[0].substr(prefix.size()));
    EXPECT_GE(ms, before + ttl);
    EXPECT_LE(ms, after + ttl);
    // Dropping the three letters of "aof" leaves the rest of the line, so both targets must carry
    // the very same deadline.
    EXPECT_EQ(got[1], "repl" + got[0].substr(3));
  }
}

TEST_F(KeyspaceCmds, LazySettingsChooseUnlink) {
  // Both settings are switched on together, so this test does not show which one governs which
  // command.
  cf->LazyExpire = true;
  cf->LazyUserDel = true;
  Publish();
  Run({"SET", "k", "v"});
  EXPECT_EQ(Prop({"EXPIRE", "k", "-1"}), (V{"aof 0 UNLINK k", "repl 0 UNLINK k"}));
  Run({"SET", "k", "v"});
  EXPECT_EQ(Prop({"GETDEL", "k"}), (V{"aof 0 UNLINK k", "repl 0 UNLINK k"}));
  Run({"SET", "k", "v"});
  EXPECT_EQ(Prop({"GETEX", "k", "PXAT", "1"}), (V{"aof 0 UNLINK k", "repl 0 UNLINK k"}));
  // DEL itself is propagated as received.
  Run({"SET", "k", "v"});
  EXPECT_EQ(Prop({"DEL", "k"}), (V{"aof 0 DEL k", "repl 0 DEL k"}));
}

TEST_F(KeyspaceCmds, ExpiredKeyDeletionPrecedesTheCommand) {
  // The key is stored although its time is past; it is the next access that removes it. The
  // deletion must go out before the command's own effect, or a replica would delete the value just
  // written.
  Run({"SET", "k", "v", "PXAT", "1"});
  EXPECT_EQ(Prop({"GET", "k"}), (V{"aof 0 DEL k", "repl 0 DEL k"}));
  Run({"SET", "j", "v", "PXAT", "1"});
  EXPECT_EQ(Prop({"SET", "j", "w"}), (V{"aof 0 DEL j", "repl 0 DEL j", "aof 0 SET j w", "repl 0 SET j w"}));
}

TEST_F(KeyspaceCmds, ReplicaKeepsPastExpiry) {
  Run({"SET", "k", "v"});
  // A master host makes the engine act as a replica. Here a past deadline is stored instead of
  // turning into a deletion, so the key stays, reads as having 0 ms left and still returns its
  // value.
  e.master_host = "10.0.0.1";
  EXPECT_EQ(Run({"EXPIRE", "k", "0"}), ":1\r\n");
  EXPECT_TRUE(c->db->HasDictKey("k"));
  EXPECT_EQ(Run({"PTTL", "k"}), ":0\r\n");
  EXPECT_EQ(Run({"GET", "k"}), "$1\r\nv\r\n");
}

// An expiry kept far in the past reads as nothing left, whatever its size.
TEST_F(KeyspaceCmds, TimeToLiveOfExtremePastExpiry) {
  Run({"SET", "k", "v"});
  e.master_host = "10.0.0.1";
  EXPECT_EQ(Run({"PEXPIREAT", "k", "-9223372036854775808"}), ":1\r\n");
  // The deadline is stored unclamped. Subtracting the current time from INT64_MIN would overflow,
  // so the two readers below need to answer 0 without relying on that difference.
  EXPECT_EQ(c->db->getExpire("k"), INT64_MIN);
  EXPECT_EQ(Run({"PTTL", "k"}), ":0\r\n");
  EXPECT_EQ(Run({"TTL", "k"}), ":0\r\n");
}

// A write to an expired key during a background save acts on a missing key.
TEST_F(KeyspaceCmds, WritesDuringBackgroundSaveSeeExpiredKeysGone) {
  struct Case {
    V setup;
    V cmd;
    std::string reply;
    std::string after;  // GET of the key afterwards
  };
  // Each reply would differ if the stale value were still seen: INCR would give 42 instead of 1,
  // APPEND a length of 3 instead of 1, and NX would refuse the write. KEEPTTL must not carry over
  // the dead deadline, and GET must report no old value.
  const Case cases[] = {
      {{"SET", "k", "old", "PXAT", "1"}, {"SET", "k", "new", "NX"}, "+OK\r\n", "$3\r\nnew\r\n"},
      {{"SET", "k", "41", "PXAT", "1"}, {"INCR", "k"}, ":1\r\n", "$1\r\n1\r\n"},
      {{"SET", "k", "ab", "PXAT", "1"}, {"APPEND", "k", "c"}, ":1\r\n", "$1\r\nc\r\n"},
      {{"SET", "k", "ab", "PXAT", "1"}, {"SET", "k", "x", "KEEPTTL", "GET"}, "$-1\r\n", "$1\r\nx\r\n"},
  };
  for (const auto& t : cases) {
    // -1 means no child is running. The cleanup and the setup are done in that state, so only the
    // command under test sees a save.
    e.rdbChildPid = -1;
    Run({"DEL", "k"});
    Run(t.setup);
    // Only the number marks the save as running; no process is started.
    e.rdbChildPid = 1;
    EXPECT_EQ(Run(t.cmd), t.reply) << t.cmd[0];
    // -1 is the answer for a key without an expiry, so the new value has not inherited the old
    // deadline.
    EXPECT_EQ(c->db->getExpire("k"), -1) << t.cmd[0];
    e.rdbChildPid = -1;
    EXPECT_EQ(Run({"GET", "k"}), t.after) << t.cmd[0];
  }
}

// A running background save or rewrite changes neither what expiry deletes
// nor what it propagates.
TEST_F(KeyspaceCmds, ExpiryDuringABackgroundJobDeletesAndPropagates) {
  struct Job {
    const char* name;
    void (*start)(Engine&);
  };
  const Job jobs[] = {
      {"bgsave", [](Engine& en) { en.rdbChildPid = 1; }},
      {"aofrewrite", [](Engine& en) { en.aof.child_pid = 1; }},
  };
  for (const Job& j : jobs) {
    Run({"SET", "k", "v"});
    Run({"SET", "x", "v", "PXAT", "1"});
    j.start(e);
    EXPECT_EQ(Prop({"EXPIRE", "k", "0"}), (V{"aof 0 DEL k", "repl 0 DEL k"})) << j.name;
    EXPECT_EQ(Prop({"GET", "x"}), (V{"aof 0 DEL x", "repl 0 DEL x"})) << j.name;
    EXPECT_EQ(Run({"DBSIZE"}), ":0\r\n") << j.name;
    // Clear both marks whichever job was started, so the next round sees only its own.
    e.rdbChildPid = -1;
    e.aof.child_pid = -1;
  }
}

TEST_F(KeyspaceCmds, RandomKeyGivesUpOnStaleDraws) {
  Run({"SET", "a", "v", "PXAT", "1"});
  Run({"SET", "b", "v", "PXAT", "1"});
  // As a replica the engine keeps both expired keys, so every draw is stale. The command has to
  // stop drawing at some point and return one of them, or it would never end.
  e.master_host = "10.0.0.1";
  std::string r = Run({"RANDOMKEY"});
  EXPECT_TRUE(r == "$1\r\na\r\n" || r == "$1\r\nb\r\n") << r;
  // Back as a primary, the expired draws are deleted until the database is empty, hence the null
  // reply and the size of 0.
  e.master_host.clear();
  EXPECT_EQ(Run({"RANDOMKEY"}), "$-1\r\n");
  EXPECT_EQ(c->db->GetDictSize(), 0u);
}

TEST_F(KeyspaceCmds, KeysSkipsButKeepsExpired) {
  Run({"SET", "a", "v", "PXAT", "1"});
  Run({"SET", "b", "v"});
  EXPECT_EQ(Run({"KEYS", "*"}), "*1\r\n$1\r\nb\r\n");
  // The expired key is filtered out of the reply, not removed by the listing.
  EXPECT_TRUE(c->db->HasDictKey("a"));
}

TEST_F(KeyspaceCmds, WatchedKeysTouchedByWrites) {
  Client other;
  // Registered directly on the database, so no MULTI or WATCH command is involved.
  c->db->WatchForKey("w", &other);
  struct Case {
    V cmd;
    bool touches;
  };
  // Order matters, as w starts out missing. SET, INCR and APPEND take it to 1, 2 and 2x. The first
  // PERSIST removes the expiry and counts as a write, while the second finds none. NX is refused
  // because w exists, and the last DEL finds nothing. A command that changes nothing must leave
  // watchers alone.
  const Case cases[] = {
      {{"GET", "w"}, false},  {{"SET", "w", "1"}, true},       {{"INCR", "w"}, true},
      {{"APPEND", "w", "x"}, true}, {{"EXPIRE", "w", "100"}, true}, {{"PERSIST", "w"}, true},
      {{"PERSIST", "w"}, false},
      {{"SET", "w", "x", "NX"}, false}, {{"DEL", "w"}, true},  {{"DEL", "w"}, false},
  };
  for (const auto& t : cases) {
    // The mark stays once set, so it is cleared before each case.
    other.RemoveFlags(CLIENT_DIRTY_CAS);
    Run(t.cmd);
    EXPECT_EQ(other.HasFlags(CLIENT_DIRTY_CAS), t.touches) << t.cmd[0];
  }
  // The watcher is a local, so the database must drop its pointer before the test returns.
  c->db->UnWatchKey("w", &other);
}

// The setting picks the channels (K, E) and the classes that publish.
TEST_F(KeyspaceCmds, NotificationSettingSelectsChannelsAndClasses) {
  using namespace define;
  Client* sub = NewFakeClient(&e);
  sub->resp = 2;
  sub->AddFlags(CLIENT_LUA);
  pubsubSubscribePattern(e, sub, "__key*");
  // The keyspace channel names the key and carries the event; the keyevent channel below names the
  // event and carries the key. When both are on, the keyspace message comes first.
  const std::string ks = "*4\r\n$8\r\npmessage\r\n$6\r\n__key*\r\n$16\r\n__keyspace@0__:k\r\n$3\r\nset\r\n";
  const std::string ke = "*4\r\n$8\r\npmessage\r\n$6\r\n__key*\r\n$18\r\n__keyevent@0__:set\r\n$1\r\nk\r\n";
  struct Case {
    int flags;
    std::string want;
  };
  // SET publishes under the string class. A message needs a channel flag and a matching class flag
  // together: classes without a channel publish nothing, and neither do both channels with only
  // the generic class.
  const Case cases[] = {
      {NOTIFY_KEYSPACE | NOTIFY_KEYEVENT | NOTIFY_ALL, ks + ke},
      {NOTIFY_KEYEVENT | NOTIFY_STRING, ke},
      {NOTIFY_KEYSPACE | NOTIFY_STRING, ks},
      {NOTIFY_GENERIC | NOTIFY_STRING, ""},
      {NOTIFY_KEYSPACE | NOTIFY_KEYEVENT | NOTIFY_GENERIC, ""},
      {0, ""},
  };
  for (const auto& t : cases) {
    cf->NotifyKeyspaceEvents = static_cast<uint16_t>(t.flags);
    Publish();
    // Removes the subscription reply before the first case and the earlier messages before later
    // ones.
    sub->reply.clear();
    sub->reply_bytes = 0;
    Run({"SET", "k", "v"});
    std::string got;
    for (const auto& b : sub->reply)
      if (b.buf) got.append(b.buf.get(), static_cast<size_t>(b.used));
    EXPECT_EQ(got, t.want) << t.flags;
  }
  // The pattern must go before the client is freed, or a later publish could reach a freed client.
  PubsubUnsubscribeAllPatterns(e, sub, false);
  FreeFakeClient(sub);
}

TEST_F(KeyspaceCmds, OtherTypesAreRefused) {
  const std::string wrong = "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";
  // The list has no data behind it, so the commands must judge it by its type before they touch
  // its contents.
  ASSERT_TRUE(c->db->dbAdd("l", NewDataEntry(define::OBJ_LIST, define::OBJ_ENCODING_QUICKLIST, nullptr)));
  const V refused[] = {
      {"GET", "l"},          {"GETSET", "l", "v"},     {"GETDEL", "l"},        {"GETEX", "l", "EX", "5"},
      {"APPEND", "l", "x"},  {"SETRANGE", "l", "0", "x"}, {"GETRANGE", "l", "0", "1"}, {"STRLEN", "l"},
      {"INCR", "l"},         {"DECRBY", "l", "2"},     {"INCRBYFLOAT", "l", "1"}, {"SET", "l", "v", "GET"},
  };
  for (const auto& cmd : refused) {
    EXPECT_EQ(Run(cmd), wrong) << cmd[0];
    // A refusal must leave the key as it was: GETDEL has not deleted it and SET with GET has not
    // replaced it.
    EXPECT_EQ(Run({"TYPE", "l"}), "+list\r\n") << cmd[0];
  }
  // MGET is the exception among the readers: it reports another type as a null element, not as an
  // error.
  EXPECT_EQ(Run({"MGET", "l"}), "*1\r\n$-1\r\n");
  // Writing an empty string would change nothing, yet the type is still checked first.
  EXPECT_EQ(Run({"SETRANGE", "l", "0", ""}), wrong);
  EXPECT_EQ(Run({"RENAME", "l", "l2"}), "+OK\r\n");
  EXPECT_EQ(Run({"TYPE", "l2"}), "+list\r\n");
  // A plain SET replaces a value of any type, unlike SET with GET above.
  EXPECT_EQ(Run({"SET", "l2", "v"}), "+OK\r\n");
  EXPECT_EQ(Run({"TYPE", "l2"}), "+string\r\n");
}

TEST_F(KeyspaceCmds, StringForBitCommands) {
  // The lookup is given only the client and the bit offset, so the key comes from the request
  // placed here; the command itself is not run.
  ASSERT_TRUE(testing::SetRequest(c, {"SETBIT", "b", "7", "1"}));
  DataEntry* o = c->db->lookupStringForBitCommand(c, 7);
  ASSERT_NE(o, nullptr);
  // The string is grown to hold the bit: offset 7 falls in byte 7 / 8 = 0, so one byte is enough,
  // while offset 8 below falls in byte 1 and needs two.
  EXPECT_EQ(StringLen(o), 1u);
  ASSERT_TRUE(testing::SetRequest(c, {"SETBIT", "b", "8", "1"}));
  o = c->db->lookupStringForBitCommand(c, 8);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(StringLen(o), 2u);
  // A lower offset returns the same entry and does not shrink it.
  EXPECT_EQ(c->db->lookupStringForBitCommand(c, 0), o);
  EXPECT_EQ(StringLen(o), 2u);
  ASSERT_TRUE(c->db->dbAdd("l", NewDataEntry(define::OBJ_LIST, define::OBJ_ENCODING_QUICKLIST, nullptr)));
  ASSERT_TRUE(testing::SetRequest(c, {"SETBIT", "l", "8", "1"}));
  c->reply.clear();
  EXPECT_EQ(c->db->lookupStringForBitCommand(c, 8), nullptr);
  // The refusal comes as a null result plus one error block in the reply, so a caller must not add
  // another.
  EXPECT_EQ(c->reply.size(), 1u);
}

// The scanning worker over values of other types, through their registered walks.
TEST_F(KeyspaceCmds, ScanOfContainerValues) {
  // Static, because the lambda below must be free of captures to be stored in the table of walks.
  static dict::Dict members(&dict::SetDictType);
  for (const char* m : {"apple", "avocado", "banana"}) members.Add(m, dict::ValPtr(nullptr));
  static const ScanValueOps setOps = {[](const DataEntry*) -> const dict::Dict* { return &members; }, nullptr,
                                      nullptr, false};
  // This walk fills a flat list instead of handing over a table. With the last member true, the
  // list is read as pairs: a1 with x, b1 with y, a2 with 7.
  static const ScanValueOps hashOps = {
      nullptr, nullptr,
      [](const DataEntry*, std::vector<ScanElem>* out) {
        for (const char* s : {"a1", "x", "b1", "y", "a2", "7"}) out->push_back(ScanElem{s, 0, false});
      },
      true};
  // The registered walks are shared beyond this test, so the real ones are kept and put back at
  // the end.
  const ScanValueOps* savedSet = GetScanValueOps(define::OBJ_SET);
  const ScanValueOps* savedHash = GetScanValueOps(define::OBJ_HASH);
  RegisterScanValueOps(define::OBJ_SET, &setOps);
  RegisterScanValueOps(define::OBJ_HASH, &hashOps);
  // Only the type and encoding are set; the walks above ignore the entry they are given, so it
  // needs no contents.
  DataEntry set{};
  set.Type = define::OBJ_SET;
  set.Encoding = define::OBJ_ENCODING_HT;
  DataEntry hash{};
  hash.Type = define::OBJ_HASH;
  hash.Encoding = define::OBJ_ENCODING_ZIPLIST;
  // Calls the worker directly with a hand-made entry, bypassing the key lookup. The request still
  // matters, since the options are read from it.
  auto scan = [&](DataEntry* o, const V& args) {
    EXPECT_TRUE(testing::SetRequest(c, args));
    c->reply.clear();
    scanGenericCommand(c, o, 0);
    std::string out;
    for (const auto& b : c->reply)
      if (b.buf) out.append(b.buf.get(), static_cast<size_t>(b.used));
    return out;
  };
  // COUNT exceeds the three members, so one call finishes with cursor 0. The order within a hash
  // table is not fixed, hence the two accepted replies.
  std::string r = scan(&set, {"SSCAN", "k", "0", "MATCH", "a*", "COUNT", "100"});
  EXPECT_TRUE(r == "*2\r\n$1\r\n0\r\n*2\r\n$5\r\napple\r\n$7\r\navocado\r\n" ||
              r == "*2\r\n$1\r\n0\r\n*2\r\n$7\r\navocado\r\n$5\r\napple\r\n")
      << r;
  // Pairs: the pattern applies to names only; values go with their names.
  EXPECT_EQ(scan(&hash, {"HSCAN", "k", "0", "MATCH", "a*"}),
            "*2\r\n$1\r\n0\r\n*4\r\n$2\r\na1\r\n$1\r\nx\r\n$2\r\na2\r\n$1\r\n7\r\n");
  // Here x occurs only as a value, so nothing matches.
  EXPECT_EQ(scan(&hash, {"HSCAN", "k", "0", "MATCH", "x"}), "*2\r\n$1\r\n0\r\n*0\r\n");
  // COUNT must be at least 1.
  EXPECT_EQ(scan(&hash, {"HSCAN", "k", "0", "COUNT", "0"}), "-ERR syntax error\r\n");
  RegisterScanValueOps(define::OBJ_SET, savedSet);
  RegisterScanValueOps(define::OBJ_HASH, savedHash);
}

TEST_F(KeyspaceCmds, NumericReaders) {
  struct IntCase {
    const char* text;
    bool ok;
    int64_t v;
  };
  // A plus sign and leading zeros are accepted, while blanks, hexadecimal and exponents are
  // refused. The 64-bit limits themselves parse, and one above the maximum fails instead of
  // wrapping.
  const IntCase ints[] = {
      {"+5", true, 5},          {"005", true, 5},   {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},     {"9223372036854775808", false, 0},
      {" 5", false, 0},         {"5 ", false, 0},   {"0x10", false, 0},
      {"1e3", false, 0},        {"", false, 0},     {"-", false, 0},
  };
  for (const auto& t : ints) {
    int64_t v = 0;
    EXPECT_EQ(ParseLongLong(t.text, &v), t.ok) << t.text;
    if (t.ok) {
      EXPECT_EQ(v, t.v) << t.text;
    }
  }
  struct DblCase {
    const char* text;
    bool ok;
    double v;
  };
  // Underscores may stand between digits or right after 0x, but not doubled, leading or trailing.
  // Hexadecimal needs a binary exponent: 0x1p4 is 1 times 2 to the 4th, 16, while 0x10 is refused.
  // Too large a value fails, but one too small to represent, such as 1e-400, is accepted as 0.
  const DblCase dbls[] = {
      {"1e3", true, 1000},  {"-.5", true, -0.5},   {"1_000", true, 1000}, {"0x1p4", true, 16},
      {"0x_1p4", true, 16},  {"1e400", false, 0},   {"1__0", false, 0},    {"_1", false, 0},
      {"1_", false, 0},     {" 1", false, 0},      {"abc", false, 0},     {"0x10", false, 0},
      {"1e-400", true, 0},  {"+nan", false, 0},    {"", false, 0},
      {"0.1", true, 0.1},   {"3479099956230698.000000", true, 3479099956230698.0},
      {"-1.5e-3", true, -0.0015},                   {"1e308", true, 1e308},
  };
  for (const auto& t : dbls) {
    // Starts at a value no case expects, so a result of 0 proves that it was written.
    double v = -1;
    EXPECT_EQ(ParseDouble(t.text, &v), t.ok) << t.text;
    if (t.ok) {
      EXPECT_EQ(v, t.v) << t.text;
    }
  }
  double v;
  EXPECT_TRUE(ParseDouble("INF", &v) && std::isinf(v) && v > 0);
  EXPECT_TRUE(ParseDouble("-Infinity", &v) && std::isinf(v) && v < 0);
  EXPECT_TRUE(ParseDouble("nan", &v) && std::isnan(v));
  // The decimal reader refuses the hexadecimal and underscore forms that the general one accepts.
  EXPECT_FALSE(ParseDecimalDouble("0x1p4", &v));
  EXPECT_FALSE(ParseDecimalDouble("1_000", &v));

  int64_t out;
  // Overflow is caught at both steps: here when seconds are multiplied by 1000, and in the next
  // line when the base time is added. The good case is 5 + 2 * 1000 = 2005.
  EXPECT_FALSE(ExpireTimeToMs(0, INT64_MAX / 1000 + 1, UNIT_SECONDS, &out));
  EXPECT_FALSE(ExpireTimeToMs(1, INT64_MAX, UNIT_MILLISECONDS, &out));
  EXPECT_TRUE(ExpireTimeToMs(5, 2, UNIT_SECONDS, &out));
  EXPECT_EQ(out, 2005);
}

TEST_F(KeyspaceCmds, TimeoutReader) {
  struct Case {
    const char* text;
    int unit;
    std::string reply;  // empty: accepted
    bool zero;          // accepted as "no deadline"
  };
  // Seconds may have a fraction, milliseconds may not. 0.0004 s is 0.4 ms, which comes out as 0
  // and so means no deadline. 9223372036854775 s still fits once multiplied by 1000, only 807
  // below the maximum, and overflows when the current time is added. The error text for an
  // overflow depends on the unit.
  const Case cases[] = {
      {"0.0004", UNIT_SECONDS, "", true},
      {"0", UNIT_MILLISECONDS, "", true},
      {"1.5", UNIT_SECONDS, "", false},
      {"-1", UNIT_SECONDS, "-ERR timeout is negative\r\n", false},
      {"abc", UNIT_SECONDS, "-ERR timeout is not a float or out of range\r\n", false},
      {"1.5", UNIT_MILLISECONDS, "-ERR timeout is not an integer or out of range\r\n", false},
      {"inf", UNIT_SECONDS, "-ERR timeout is negative\r\n", false},
      {"nan", UNIT_SECONDS, "-ERR timeout is negative\r\n", false},
      // Deadlines (now + value) past the 64-bit range.
      {"9223372036854775", UNIT_SECONDS, "-ERR timeout is negative\r\n", false},
      {"9223372036854775807", UNIT_MILLISECONDS, "-ERR timeout is not an integer or out of range\r\n", false},
  };
  for (const auto& t : cases) {
    c->reply.clear();
    // Preset to -1, so a deadline of 0 can only come from the call.
    int64_t deadline = -1;
    int rc = getTimeoutFromObjectOrReply(c, t.text, &deadline, t.unit);
    std::string out;
    for (const auto& b : c->reply)
      if (b.buf) out.append(b.buf.get(), static_cast<size_t>(b.used));
    EXPECT_EQ(out, t.reply) << t.text;
    EXPECT_EQ(rc == define::C_OK, t.reply.empty()) << t.text;
    if (rc == define::C_OK) {
      EXPECT_EQ(deadline == 0, t.zero) << t.text;
    }
  }
}

TEST_F(KeyspaceCmds, QueuedOperationsFollowTheHandler) {
  Run({"SADD", "s", "a", "b", "c", "d", "e"});
  // Several queued SREMs go out wrapped in MULTI/EXEC, the SPOP itself not.
  V got = Prop({"SPOP", "s", "2"});
  // Four commands, MULTI, two SREMs and EXEC, each sent to two targets.
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0], "aof 0 MULTI");
  EXPECT_EQ(got[1], "repl 0 MULTI");
  // Even places hold the append-only file's line and odd ones the replicas'. SPOP picks members at
  // random, so only the part before the member is compared.
  for (size_t i = 2; i < 6; i++) EXPECT_EQ(got[i].find(i % 2 == 0 ? "aof 0 SREM s " : "repl 0 SREM s "), 0u) << got[i];
  EXPECT_EQ(got[6], "aof 0 EXEC");
  EXPECT_EQ(got[7], "repl 0 EXEC");
  // A single queued operation is sent bare.
  got = Prop({"SPOP", "s", "1"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].find("aof 0 SREM s "), 0u) << got[0];
  EXPECT_EQ(got[1].find("repl 0 SREM s "), 0u) << got[1];
}

}  // namespace
}  // namespace velk::engine
