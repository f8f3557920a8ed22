/*
 * Checks the command table from registration to use: the words that become flags, the ids and key
 * positions of the rows, the rename rules and the caller rules built on the flags. Tests that
 * register or rename work on a table of their own, while the others read the process-wide one, so
 * they do not depend on each other's order. Key lookups go through keysOf and caller verdicts
 * through effectsOf, which turns a request into the effect flags that a verdict is then taken
 * from.
 */
#include "engine/command/commands.h"

#include "engine/command/callers.h"
#include "engine/net/client.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velk::engine {
namespace {

using namespace velk::define;

// Returns argv indexes, with the command name at 0, so the first argument is 1. An empty argv
// throws at the first line.
std::vector<int> keysOf(const CommandTable& t, const std::vector<std::string_view>& argv) {
  std::string name(argv.at(0));
  // Find matches upper case alone, so the name is raised first. The cast to unsigned char is
  // needed because toupper is undefined for negative values other than EOF.
  for (char& ch : name) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  const Command* c = t.Find(name);
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
  // and the next line keeps the null pointer from being used.
  EXPECT_NE(c, nullptr) << name;
  if (!c) return {};
  return c->GetKeysFromCommand(argv);
}

// ---- the process-wide table ----

TEST(CommandTableTest, HoldsEveryCommandOnceWithIdsInOrder) {
  const CommandTable& t = CmdTable();
  // The size, the bound on each id and the count of distinct ids belong together: 213 different
  // ids, each below 213, must be exactly 0 to 212. A command added to the table changes all of
  // these numbers.
  ASSERT_EQ(t.Size(), 213u);
  std::set<uint64_t> ids;
  for (const auto& [name, cmd] : t.Entries()) {
    // The key and the record's own name agree as long as no rename rule has been applied to this
    // table; after one they may differ, as SwapMoveAndRemove shows.
    EXPECT_EQ(name, cmd->name);
    EXPECT_LT(cmd->id, 213u) << name;
    ids.insert(cmd->id);
    if (cmd->firstKey != 0) {
      // Key positions are walked from the first in steps, and a step of 0 would never leave the
      // first key.
      EXPECT_GE(cmd->stepCount, 1) << name;
    }
  }
  EXPECT_EQ(ids.size(), 213u);
}

TEST(CommandTableTest, LookupIsByExactUpperCaseName) {
  ASSERT_NE(GetCmdByName("GET"), nullptr);
  EXPECT_EQ(GetCmdByName("GET")->GetCommandId(), 49u);
  // Unlike registration, the lookup does not change the case of what it is given; callers must
  // raise the name themselves.
  EXPECT_EQ(GetCmdByName("get"), nullptr);
  EXPECT_EQ(GetCmdByName(""), nullptr);
  EXPECT_EQ(GetCmdByName("XLRANGE"), nullptr);
}

TEST(CommandTableTest, UnbuiltHandlersAreNotServed) {
  for (const auto& [name, cmd] : CmdTable().Entries()) {
    // A row may be in the table with its handler still null. LookupCommand then answers as for an
    // unknown name, so a row found in Entries is not yet one that can be run.
    EXPECT_EQ(LookupCommand(name) != nullptr, cmd->execFunc != nullptr) << name;
  }
  EXPECT_EQ(LookupCommand("NOSUCH"), nullptr);
}

// The expected contents of one row. Flag bits named in neither set nor clear are not checked, so a
// row can gain an unrelated flag without failing here.
struct RowCase {
  const char* name;
  // Ids follow registration order, so a command put in the middle of the table shifts the ids of
  // those after it.
  uint64_t id;
  // Counts the command name too. A negative value is a minimum: SET needs its name, a key and a
  // value, hence -3.
  int arity;
  COMMAND_FLAG set;     // bits that must be set
  COMMAND_FLAG clear;   // bits that must be clear
  // A negative last counts back from the end of the request. BLPOP has 1, -2, 1: "BLPOP a b 5" is
  // four words, so the last key is at 4 - 2 = 2 and the timeout is left out.
  int first, last, step;
  // True when the row has a key function of its own. SORT and MIGRATE have one besides their table
  // positions, because their options can name more keys.
  bool extractor;
};

// A sample chosen for variety: plain rows, rows with a key function, and rows whose categories do
// not follow from their flags.
const RowCase kRows[] = {
    {"ACL", 0, -2, CMD_ADMIN | CMD_CATEGORY_ADMIN | CMD_CATEGORY_DANGEROUS | CMD_NOSCRIPT | CMD_LOADING | CMD_STALE | CMD_CATEGORY_SLOW,
     CMD_CATEGORY_FAST, 0, 0, 0, false},
    {"AUTH", 2, -2, CMD_NO_AUTH | CMD_FAST | CMD_CATEGORY_FAST | CMD_CATEGORY_CONNECTION, CMD_CATEGORY_SLOW, 0, 0, 0, false},
    {"GET", 49, 2, CMD_READONLY | CMD_CATEGORY_READ | CMD_FAST | CMD_CATEGORY_FAST | CMD_CATEGORY_STRING,
     CMD_WRITE | CMD_CATEGORY_SLOW, 1, 1, 1, false},
    {"SET", 132, -3, CMD_WRITE | CMD_CATEGORY_WRITE | CMD_DENYOOM | CMD_CATEGORY_STRING | CMD_CATEGORY_SLOW,
     CMD_FAST | CMD_CATEGORY_FAST, 1, 1, 1, false},
    // LLEN sits in the string category.
    {"LLEN", 79, 2, CMD_CATEGORY_STRING | CMD_FAST, CMD_CATEGORY_LIST, 1, 1, 1, false},
    // PING: fast category without the fast flag.
    {"PING", 107, -1, CMD_CATEGORY_FAST | CMD_CATEGORY_CONNECTION | CMD_STALE, CMD_FAST | CMD_CATEGORY_SLOW, 0, 0, 0, false},
    // LASTSAVE: admin and dangerous categories without the admin flag.
    {"LASTSAVE", 76, 1, CMD_CATEGORY_ADMIN | CMD_CATEGORY_DANGEROUS | CMD_RANDOM | CMD_FAST, CMD_ADMIN, 0, 0, 0, false},
    {"COMMAND", 22, 0, CMD_RANDOM | CMD_CATEGORY_CONNECTION, 0, 0, 0, 0, false},
    {"LOLWUT", 81, 0, CMD_READONLY | CMD_FAST, 0, 0, 0, 0, false},
    {"VERSION", 167, 0, CMD_READONLY | CMD_FAST, 0, 0, 0, 0, false},
    {"MSET", 95, -3, CMD_WRITE | CMD_DENYOOM, 0, 1, -1, 2, false},
    {"BLPOP", 12, -3, CMD_WRITE | CMD_NOSCRIPT | CMD_CATEGORY_LIST | CMD_CATEGORY_BLOCKING | CMD_CATEGORY_SLOW, 0, 1, -2, 1, false},
    {"RESTORE-ASKING", 120, -4, CMD_ASKING | CMD_CATEGORY_DANGEROUS, CMD_ADMIN, 1, 1, 1, false},
    {"EXEC", 34, 1, CMD_SKIP_SLOWLOG | CMD_CATEGORY_TRANSACTION, 0, 0, 0, 0, false},
    {"EVAL", 32, -3, CMD_SKIP_MONITOR | CMD_MAY_REPLICATE | CMD_CATEGORY_SCRIPTING, 0, 0, 0, 0, true},
    {"PUBLISH", 111, 3, CMD_PUBSUB | CMD_CATEGORY_PUBSUB | CMD_MAY_REPLICATE | CMD_FAST, 0, 0, 0, 0, false},
    {"HKEYS", 61, 2, CMD_SORT_FOR_SCRIPT | CMD_CATEGORY_HASH, 0, 1, 1, 1, false},
    {"SORT", 145, -2, CMD_CATEGORY_LIST | CMD_CATEGORY_SET | CMD_CATEGORY_SORTEDSET | CMD_CATEGORY_DANGEROUS, CMD_ADMIN, 1, 1, 1, true},
    {"MIGRATE", 92, -6, CMD_RANDOM | CMD_CATEGORY_KEYSPACE, 0, 3, 3, 1, true},
    {"OBJECT", 98, -2, CMD_READONLY, 0, 2, 2, 1, false},
    {"GEOSEARCH", 47, -7, CMD_CATEGORY_GEO, 0, 1, 1, 1, false},
    {"GEOSEARCHSTORE", 48, -8, CMD_CATEGORY_GEO, 0, 1, 2, 1, false},
    {"PFDEBUG", 104, 3, CMD_ADMIN | CMD_CATEGORY_HYPERLOGLOG, 0, 2, 2, 1, false},
    {"ZMSCORE", 193, -3, CMD_FAST, 0, 1, 1, 1, false},
    {"XREADGROUP", 182, -7, CMD_WRITE | CMD_CATEGORY_STREAM | CMD_CATEGORY_BLOCKING, 0, 0, 0, 0, true},
    {"SYNC", 158, 1, CMD_ADMIN, 0, 0, 0, 0, false},
    {"PSYNC", 159, -1, CMD_ADMIN, 0, 0, 0, 0, false},
    {"CLUSTER", 21, -2, CMD_ADMIN | CMD_STALE | CMD_RANDOM, 0, 0, 0, 0, false},
    {"ZUNIONSTORE", 212, -4, CMD_WRITE | CMD_CATEGORY_SORTEDSET, 0, 0, 0, 0, true},
};

TEST(CommandTableTest, SampleRows) {
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.name);
    const Command* c = GetCmdByName(r.name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->id, r.id);
    EXPECT_EQ(c->arity, r.arity);
    // Comparing with the whole mask asks for each bit in it; testing for nonzero would pass with a
    // single one.
    EXPECT_EQ(c->commandFlags & r.set, r.set);
    EXPECT_EQ(c->commandFlags & r.clear, 0u);
    EXPECT_EQ(c->firstKey, r.first);
    EXPECT_EQ(c->lastKey, r.last);
    EXPECT_EQ(c->stepCount, r.step);
    EXPECT_EQ(!c->KeysFuncIsNil(), r.extractor);
  }
}

TEST(CommandTableTest, FlagWordsAreKeptAsRegistered) {
  const Command* c = GetCmdByName("LASTSAVE");
  ASSERT_NE(c, nullptr);
  // The words stay as written, in their order. "fast" also sets the fast category in the flags,
  // but no "@fast" is added to this list.
  const std::vector<std::string> want{"random", "fast", "allow-loading", "allow-stale", "@admin", "@dangerous"};
  EXPECT_EQ(c->commandFlagsStr, want);
}

TEST(CommandTableTest, EveryCommandIsFastOrSlowNotBoth) {
  for (const auto& [name, cmd] : CmdTable().Entries()) {
    bool fast = cmd->HasFlags(CMD_CATEGORY_FAST), slow = cmd->HasFlags(CMD_CATEGORY_SLOW);
    // The parser adds the slow category where no word gave the fast one, so the failure left to
    // catch is a row that asks for both.
    EXPECT_NE(fast, slow) << name;
  }
}

TEST(CommandTableTest, CategoryTableDoublesAndCloses) {
  // The categories are consecutive bits starting with the keyspace one, and the table must list
  // them in bit order. The loop doubles want at each entry, so a swapped or skipped category fails
  // from there on.
  COMMAND_FLAG want = CMD_CATEGORY_KEYSPACE;
  for (std::size_t i = 0; i < kACLCategoryCount; i++, want <<= 1) {
    EXPECT_FALSE(ACLCommandCategoried[i].Name.empty());
    EXPECT_EQ(ACLCommandCategoried[i].Flag, want) << ACLCommandCategoried[i].Name;
  }
  // The loop above checks flags and that names are present, not which name goes with which flag;
  // these two positions pin that down.
  EXPECT_EQ(ACLCommandCategoried[5].Name, "list");
  EXPECT_EQ(ACLCommandCategoried[20].Name, "scripting");
  // One entry follows the counted ones, with an empty name and no flag, so the array holds
  // kACLCategoryCount + 1 entries and can be walked to its end mark.
  EXPECT_EQ(ACLCommandCategoried[kACLCategoryCount].Name, "");
  EXPECT_EQ(ACLCommandCategoried[kACLCategoryCount].Flag, 0u);
}

// ---- flag parsing ----

struct FlagCase {
  // The words as a row would register them; they are matched with their case.
  std::vector<std::string> words;
  bool ok;
  COMMAND_FLAG want;    // when ok
  const char* badWord;  // when not ok
};

TEST(CommandFlagsTest, ParseWords) {
  // A plain word may bring categories with it, an "@" word sets its category alone: "admin" adds
  // the admin and dangerous categories, "@admin" just the first. Slow is added whenever nothing
  // made the command fast, even for an empty list. A lone "@" is accepted and adds nothing, while
  // an empty word is an error.
  const FlagCase cases[] = {
      {{}, true, CMD_CATEGORY_SLOW, ""},
      {{"fast"}, true, CMD_FAST | CMD_CATEGORY_FAST, ""},
      {{"@fast"}, true, CMD_CATEGORY_FAST, ""},
      {{"admin"}, true, CMD_ADMIN | CMD_CATEGORY_ADMIN | CMD_CATEGORY_DANGEROUS | CMD_CATEGORY_SLOW, ""},
      {{"@admin"}, true, CMD_CATEGORY_ADMIN | CMD_CATEGORY_SLOW, ""},
      {{"@"}, true, CMD_CATEGORY_SLOW, ""},
      {{"write", "readonly", "deny-oom"}, true,
       CMD_WRITE | CMD_CATEGORY_WRITE | CMD_READONLY | CMD_CATEGORY_READ | CMD_DENYOOM | CMD_CATEGORY_SLOW, ""},
      {{"no-auth", "may-replicate", "cluster-asking", "skip-monitor", "skip-slowlog"}, true,
       CMD_NO_AUTH | CMD_MAY_REPLICATE | CMD_ASKING | CMD_SKIP_MONITOR | CMD_SKIP_SLOWLOG | CMD_CATEGORY_SLOW, ""},
      {{"@scripting", "@slow"}, true, CMD_CATEGORY_SCRIPTING | CMD_CATEGORY_SLOW, ""},
      {{"write", "WRITE"}, false, 0, "WRITE"},
      {{"@Fast"}, false, 0, "@Fast"},
      {{""}, false, 0, ""},
      {{"fastest"}, false, 0, "fastest"},
      {{"@nosuch"}, false, 0, "@nosuch"},
      {{"string"}, false, 0, "string"},
  };
  for (const auto& c : cases) {
    // back() must not be called on an empty vector, and the first case has no words.
    SCOPED_TRACE(c.words.empty() ? "(none)" : c.words.back());
    COMMAND_FLAG got = 0;
    // The starting value differs from each expected bad word. One case expects the empty string,
    // which a parser that reported nothing would match if this began empty.
    std::string bad = "unset";
    // A wrong result ends the test, since got and bad mean something only for the outcome they
    // belong to.
    ASSERT_EQ(ParseCommandFlags(c.words, &got, &bad), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(bad, c.badWord);
    }
  }
}

TEST(CommandFlagsDeathTest, UnknownWordEndsTheProcess) {
  std::vector<std::string> words{"readonly", "Readonly"};
  // The body runs in a child process, so its exit does not end the test run. The pattern is
  // matched against stderr, which must name the bad word; the valid word before it does not help.
  EXPECT_EXIT(populateCommandTableParseFlags(words), ::testing::ExitedWithCode(2), "Readonly");
}

// ---- registration ----

TEST(CommandRegisterTest, UpperCasesAndReplaces) {
  CommandTable t;
  // The first entry of an empty table gets id 0, and its name is raised to upper case whatever the
  // caller wrote.
  Command* get = t.RegisterCommand("get", 2, {"readonly"}, 1, 1, 1, nullptr);
  EXPECT_EQ(get->name, "GET");
  EXPECT_EQ(get->id, 0u);
  EXPECT_EQ(t.Find("GET"), get);
  EXPECT_EQ(t.Find("get"), nullptr);
  EXPECT_EQ(t.RegisterCommand("set", -3, {"write"}, 1, 1, 1, nullptr)->id, 1u);

  // "Get" is raised to GET and takes that entry over with a new record, so the size stays 2. The
  // record does not inherit the id 0: the table held GET and SET at this moment, which gives 2.
  // The test no longer uses the earlier pointer from here on.
  Command* again = t.RegisterCommand("Get", 3, {"write"}, 1, 1, 1, nullptr);
  EXPECT_EQ(t.Size(), 2u);
  EXPECT_EQ(t.Find("GET"), again);
  EXPECT_EQ(again->id, 2u);  // the number of entries at registration
  EXPECT_EQ(again->arity, 3);
}

TEST(CommandRegisterTest, CountersStartAtZeroAndAdd) {
  CommandTable t;
  Command* c = t.RegisterCommand("x", 1, {}, 0, 0, 0, nullptr);
  EXPECT_EQ(c->Calls(), 0);
  // CallAdd adds its argument rather than counting one call: 1 and 2 make 3. The rejected and
  // failed counters are separate and stay at 0.
  c->CallAdd(1);
  c->CallAdd(2);
  c->ExecTimeAdd(40);
  EXPECT_EQ(c->Calls(), 3);
  EXPECT_EQ(c->Milliseconds(), 40);
  EXPECT_EQ(c->rejectedCalls, 0);
  EXPECT_EQ(c->failedCalls, 0);
}

// ---- key extraction ----

struct KeysCase {
  std::vector<std::string_view> argv;
  // Compared as a vector, so the order counts as well as the positions; the store commands list
  // their destination last.
  std::vector<int> want;
};

// Each case is looked up in the process-wide table. The trace holds the whole request, because
// many cases share a command and differ in a late word.
void runKeyCases(const std::vector<KeysCase>& cases) {
  for (const auto& c : cases) {
    std::string line;
    for (auto w : c.argv) line += std::string(w) + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(keysOf(CmdTable(), c.argv), c.want);
  }
}

TEST(CommandKeysTest, FromTablePositions) {
  // These rows need no key function. "MSET a 1 b 2" is five words with positions 1, -1, 2: the
  // last index is 5 - 1 = 4, and steps of two from 1 give 1 and 3, passing over the values.
  runKeyCases({
      {{"MSET", "a", "1", "b", "2"}, {1, 3}},
      {{"BLPOP", "a", "b", "5"}, {1, 2}},
      {{"GET", "k"}, {1}},
      {{"RENAME", "a", "b"}, {1, 2}},
      {{"DEL", "a", "b", "c"}, {1, 2, 3}},
      {{"BITOP", "AND", "d", "a", "b"}, {2, 3, 4}},
      {{"OBJECT", "ENCODING", "k"}, {2}},
      {{"XINFO", "STREAM", "k"}, {2}},
      {{"PFDEBUG", "GETREG", "k"}, {2}},
      {{"GEOSEARCH", "k", "FROMMEMBER", "m", "BYRADIUS", "1", "km"}, {1}},
      {{"GEOSEARCHSTORE", "d", "k", "FROMMEMBER", "m", "BYRADIUS", "1", "km"}, {1, 2}},
      {{"DBSIZE"}, {}},
      {{"ZMSCORE", "k", "m"}, {1}},
  });
}

TEST(CommandKeysTest, TablePositionEdges) {
  CommandTable t;
  // With "RUNS a" the last position 3 lies beyond the two words, and the answer is empty rather
  // than the one key that is there.
  t.RegisterCommand("RUNS", -2, {}, 1, 3, 1, nullptr);
  t.RegisterCommand("NOLAST", -2, {}, 1, 0, 1, nullptr);
  t.RegisterCommand("NOFIRST", -2, {}, 0, 2, 1, nullptr);
  // A variable-arity command whose positions run past the end gives none.
  EXPECT_EQ(keysOf(t, {"RUNS", "a"}), std::vector<int>{});
  EXPECT_EQ(keysOf(t, {"RUNS", "a", "b", "c"}), (std::vector<int>{1, 2, 3}));
  // A last position of 0 means no keys, even with a first position set.
  EXPECT_EQ(keysOf(t, {"NOLAST", "a", "b"}), std::vector<int>{});
  // A first position of 0 means no keys, whatever the last one says.
  EXPECT_EQ(keysOf(t, {"NOFIRST", "a", "b"}), std::vector<int>{});
}

TEST(CommandKeysTest, Eval) {
  // The key count is word 2 and the keys start at 3. A count larger than the words left is cut to
  // what is there, so 3 with two keys still gives 3 and 4; a count that is negative or no number
  // gives none.
  runKeyCases({
      {{"EVAL", "s", "2", "k1", "k2", "a"}, {3, 4}},
      {{"EVALSHA", "s", "1", "k1"}, {3}},
      {{"EVAL", "s", "0"}, {}},
      {{"EVAL", "s", "3", "k1", "k2"}, {3, 4}},
      {{"EVAL", "s", "x", "k1"}, {}},
      {{"EVAL", "s", "-1", "k1"}, {}},
  });
}

TEST(CommandKeysTest, SortedSetCombinations) {
  // The store forms have the destination at 1, the count at 2 and the sources from 3; the
  // destination is reported after the sources, as in 3, 4, 1. ZDIFF has no destination, so its
  // count is at 1 and its keys start at 2. Unlike EVAL, a count beyond the words present gives no
  // keys at all, not even the destination.
  runKeyCases({
      {{"ZUNIONSTORE", "d", "2", "a", "b", "WEIGHTS", "1", "2"}, {3, 4, 1}},
      {{"ZINTERSTORE", "d", "1", "a"}, {3, 1}},
      {{"ZDIFFSTORE", "d", "3", "a", "b"}, {}},
      {{"ZINTERSTORE", "d", "0", "a"}, {}},
      {{"ZUNIONSTORE", "d", "two", "a", "b"}, {}},
      {{"ZDIFF", "2", "a", "b", "WITHSCORES"}, {2, 3}},
      {{"ZDIFF", "3", "a", "b"}, {}},
      {{"ZDIFF", "x", "a"}, {}},
  });
}

TEST(CommandKeysTest, Georadius) {
  // The store options match in any case and each adds the word after it: with STORE at 6 and the
  // distance form at 8, the keys are 1, 7 and 9. An option at the very end has no word to add. The
  // word joined from two parts is a temporary string, which lives until this call returns and so
  // outlasts its view.
  runKeyCases({
      {{"GEORADIUS", "k", "0", "0", "10", "km"}, {1}},
      {{"GEORADIUS", "k", "0", "0", "10", "km", "STORE", "d1", std::string("store") + "dist", "d2"}, {1, 7, 9}},
      {{"GEORADIUS", "k", "0", "0", "10", "km", "store"}, {1}},
      {{"GEORADIUSBYMEMBER", "k", "m", "10", "km", "Store", "d"}, {1, 6}},
  });
}

TEST(CommandKeysTest, Sort) {
  // The arguments of an option are passed over, not read as options. In "SORT k BY store STORE d"
  // word 3 is the pattern of BY, so the destination is word 5 and not word 4. A repeated STORE
  // reports each destination, and one at the end adds nothing.
  runKeyCases({
      {{"SORT", "k"}, {1}},
      {{"SORT", "k", "LIMIT", "0", "10", "STORE", "d"}, {1, 6}},
      {{"SORT", "k", "BY", "store", "STORE", "d"}, {1, 5}},
      {{"SORT", "k", "GET", "#", "store", "d2"}, {1, 5}},
      {{"SORT", "k", "STORE", "a", "STORE", "b"}, {1, 3, 5}},
      {{"SORT", "k", "STORE"}, {1}},
  });
}

TEST(CommandKeysTest, Xread) {
  // The words after STREAMS are keys followed by as many ids, so the first half are the keys: "a b
  // 0 0" starting at 4 gives 4 and 5. An odd number cannot be split and gives none. An unknown
  // option such as FOO also gives none, though STREAMS follows it.
  runKeyCases({
      {{"XREAD", "COUNT", "2", "STREAMS", "a", "b", "0", "0"}, {4, 5}},
      {{"XREAD", "streams", "a", "0"}, {2}},
      {{"XREAD", "BLOCK", "0", "STREAMS", "a", "b", "0"}, {}},
      {{"XREAD", "STREAMS"}, {}},
      {{"XREAD", "BLOCK", "0"}, {}},
      {{"XREAD", "FOO", "STREAMS", "a", "0"}, {}},
      {{"XREADGROUP", "GROUP", "g", "c", "NOACK", "STREAMS", "a", ">"}, {6}},
  });
}

TEST(CommandKeysTest, MemoryAndMigrate) {
  // MEMORY has a key in its usage form alone. MIGRATE names its key at 3, and the list after KEYS
  // counts just when that word is empty: with "k" at 3 and KEYS a behind it, the answer is 3
  // alone.
  runKeyCases({
      {{"MEMORY", "usage", "k"}, {2}},
      {{"MEMORY", "USAGE", "k"}, {2}},
      {{"MEMORY", "usage"}, {}},
      {{"MEMORY", "stats"}, {}},
      {{"MIGRATE", "h", "p", "k", "0", "5000"}, {3}},
      {{"MIGRATE", "h", "p", "", "0", "5000", "KEYS", "a", "b"}, {7, 8}},
      {{"MIGRATE", "h", "p", "", "0", "5000", "COPY", "keys", "a"}, {8}},
      {{"MIGRATE", "h", "p", "k", "0", "5000", "KEYS", "a"}, {3}},
      {{"MIGRATE", "h", "p", "", "0", "5000", "KEYS"}, {}},
  });
}

// ---- rename-command ----

struct RenameCase {
  const char* what;
  // Pairs of source and target, applied as one set by a single call.
  RenameRules rules;
  const char* err;  // null when the rules apply
};

TEST(RenameCommandTest, Errors) {
  const RenameCase cases[] = {
      {"hyphen", {{"get", "my-cmd"}}, "renamed-command target value must be character string, not: my-cmd"},
      {"digit", {{"get", "get1"}}, "renamed-command target value must be character string, not: get1"},
      {"blank", {{"get", "a b"}}, "renamed-command target value must be character string, not: a b"},
      {"no source", {{"nosuch", "x"}}, "renamed-command source nosuch command is not exist"},
      {"duplicate", {{"get", "set"}}, "renamed-command setting a duplicate cmd: GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh table for each case, so that whatever a failing set of rules did cannot affect the
    // next one.
    CommandTable t;
    populateCommandTable(t);
    auto err = ApplyRenameCommands(t, c.rules);
    // The result is empty on success and holds the message on failure. The message for a missing
    // source repeats the rule's spelling, while the one for a duplicate gives the upper-case name.
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, c.err);
  }
}

TEST(RenameCommandTest, EmptyTargetRemoves) {
  CommandTable t;
  populateCommandTable(t);
  ASSERT_EQ(ApplyRenameCommands(t, {{"flushall", ""}}), std::nullopt);
  // An empty target removes the command; it is not stored under an empty name, as the next line
  // shows. The table goes from 213 entries to 212.
  EXPECT_EQ(t.Find("FLUSHALL"), nullptr);
  EXPECT_EQ(t.Find(""), nullptr);
  EXPECT_EQ(t.Size(), 212u);
}

// The rules file commands under other names; what the server writes still
// names each by its own name, which a stream finds whatever the rules, and
// still by a renamed name (files written under one).
TEST(RenameCommandTest, SwapMoveAndRemove) {
  CommandTable t;
  populateCommandTable(t);
  // The records are fetched before the rules apply, because afterwards some of these names lead
  // elsewhere or nowhere.
  Command* get = t.Find("GET");
  Command* set = t.Find("SET");
  Command* del = t.Find("DEL");
  Command* select = t.Find("SELECT");
  // "get" to "set" alone is refused as a duplicate, as the Errors test has it. Here it passes
  // because "set" is moved away in the same call, so the rules are judged as a set and not one by
  // one. Sources match in any case, and targets are stored in upper case.
  ASSERT_EQ(ApplyRenameCommands(t, {{"get", "set"}, {"set", "get"}, {"Del", "remove"}, {"select", ""}}),
            std::nullopt);
  EXPECT_EQ(t.Find("GET"), set);
  EXPECT_EQ(t.Find("SET"), get);
  EXPECT_EQ(t.Find("SET")->name, "GET");  // the record keeps its own name
  EXPECT_EQ(t.Find("REMOVE"), del);
  EXPECT_EQ(t.Find("DEL"), nullptr);
  EXPECT_EQ(t.Find("SELECT"), nullptr);
  // The swap and the move keep the number of entries; the removal of SELECT accounts for the one
  // missing from 213.
  EXPECT_EQ(t.Size(), 212u);
  const struct {
    const char* name;
    Command* want;
  } written[] = {{"SET", set}, {"GET", get}, {"DEL", del}, {"REMOVE", del}, {"SELECT", select}, {"NOSUCH", nullptr}};
  // A command's own name comes first and a renamed one second. "SET" gives the SET record here
  // although Find gives GET's, "REMOVE" still leads to DEL, and the removed SELECT is found as
  // well.
  for (const auto& w : written) EXPECT_EQ(t.FindWritten(w.name), w.want) << w.name;
  // The rows the server names itself keep their records.
  for (size_t i = 0; i < kRowCount; i++) {
    // Rows are reached by id and not by name, so a rename or a removal must not change what this
    // returns.
    const Command* row = t.Row(static_cast<RowId>(i));
    ASSERT_NE(row, nullptr) << kRowNames[i];
    EXPECT_EQ(row->name, kRowNames[i]);
  }
  EXPECT_EQ(t.Row(RowId::Del), del);
  EXPECT_EQ(t.Row(RowId::Set), set);
  // These commands come from the process-wide table, which the rules given to t have not touched.
  // A null command is accepted and matches no row.
  EXPECT_TRUE(IsRow(GetCmdByName("DEL"), RowId::Del));
  EXPECT_FALSE(IsRow(GetCmdByName("UNLINK"), RowId::Del));
  EXPECT_FALSE(IsRow(nullptr, RowId::Del));
}

TEST(RenameCommandTest, LaterRuleForSameSourceWinsAndLettersMayBeUnicode) {
  CommandTable t;
  populateCommandTable(t);
  Command* get = t.Find("GET");
  // "get" and "GET" are the same source, so the second rule replaces the first and FIRST never
  // appears. Letters beyond ASCII are allowed and raised too: é becomes É.
  ASSERT_EQ(ApplyRenameCommands(t, {{"get", "first"}, {"GET", "obtené"}}), std::nullopt);
  EXPECT_EQ(t.Find("FIRST"), nullptr);
  EXPECT_EQ(t.Find("OBTENÉ"), get);
}

TEST(RenameCommandDeathTest, InvalidRuleExits255) {
  // Where ApplyRenameCommands returns its message, renameCommand ends the process. It runs in a
  // child here, so the table of this process keeps its names. The empty pattern accepts any
  // output.
  EXPECT_EXIT(renameCommand(RenameRules{{"get", "my-cmd"}}), ::testing::ExitedWithCode(255), "");
  // Rules may also come as a std::map, and a duplicate target is as fatal there as a malformed
  // one.
  EXPECT_EXIT(renameCommand(std::map<std::string, std::string>{{"get", "set"}}),
              ::testing::ExitedWithCode(255), "");
}

// ---- the caller rules ----

struct CallerCase {
  // The kind of caller the request comes from; in the script test it is the caller the script runs
  // for.
  Caller who;
  // The first word must be present, since effectsOf reads it without a check.
  std::vector<std::string_view> argv;
  Verdict want;
};

// The effects of one request as the rows' flags and argument tests give
// them.
COMMAND_FLAG effectsOf(const CallerCase& k, COMMAND_FLAG queued = 0) {
  Client* c = NewFakeClient(nullptr);
  // The client points into this copy, which must stay alive until the pointer is cleared below.
  std::vector<std::string_view> argv = k.argv;
  c->argv = argv.data();
  c->argc = static_cast<int>(k.argv.size());
  // Zero means no transaction. Any other value puts the client in one and stands for the flags of
  // its queued commands together.
  if (queued) {
    c->AddFlags(CLIENT_MULTI);
    c->multiState.CmdFlags = queued;
  }
  std::string name(k.argv[0]);
  const Command* cmd = GetCmdByName(name);
  // A name not in the table yields no effects, so a caller's rule has to settle on what to do with
  // 0.
  COMMAND_FLAG fx = cmd ? RequestEffects(*cmd, *c) : 0;
  c->argv = nullptr;
  c->argc = 0;
  FreeFakeClient(c);
  return fx;
}

// The verdict for one request.
Verdict verdictFor(const CallerCase& k, COMMAND_FLAG queued = 0) { return CallerVerdict(k.who, effectsOf(k, queued)); }

TEST(CallerRulesTest, EveryKindOfCallerAgainstEveryClassOfCommand) {
  using C = Caller;
  using V = Verdict;
  // The same command recurs under several callers, since its effects stay the same and the rule
  // alone changes the verdict: PING runs on the master link, closes a replica link, is refused
  // from the file and deferred on a busy link. Other rows vary the arguments: SHUTDOWN is refused
  // during a busy script, but runs with NOSAVE.
  const CallerCase cases[] = {
      // An ordinary client runs anything its other checks let through.
      {C::Client, {"SHUTDOWN"}, V::Run},
      {C::Client, {"BLPOP", "l", "0"}, V::Run},
      // The master's stream: writes, what may replicate, and the stream's own.
      {C::MasterLink, {"SET", "k", "v"}, V::Run},
      {C::MasterLink, {"FLUSHALL"}, V::Run},
      {C::MasterLink, {"PUBLISH", "ch", "m"}, V::Run},
      {C::MasterLink, {"EVAL", "return 1", "0"}, V::Run},
      {C::MasterLink, {"SELECT", "1"}, V::Run},
      {C::MasterLink, {"MULTI"}, V::Run},
      {C::MasterLink, {"EXEC"}, V::Run},
      {C::MasterLink, {"PING"}, V::Run},
      {C::MasterLink, {"REPLCONF", "GETACK", "*"}, V::Run},
      {C::MasterLink, {"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"}, V::Run},
      {C::MasterLink, {"BLPOP", "l", "0"}, V::Ignore},
      {C::MasterLink, {"BZPOPMIN", "z", "0"}, V::Ignore},
      {C::MasterLink, {"XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", "s", ">"}, V::Ignore},
      {C::MasterLink, {"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}, V::Ignore},
      {C::MasterLink, {"WAIT", "1", "0"}, V::Ignore},
      {C::MasterLink, {"SUBSCRIBE", "ch"}, V::Ignore},
      {C::MasterLink, {"MONITOR"}, V::Ignore},
      {C::MasterLink, {"PSYNC", "?", "-1"}, V::Ignore},
      {C::MasterLink, {"REPLICAOF", "NO", "ONE"}, V::Ignore},
      {C::MasterLink, {"CLIENT", "PAUSE", "10"}, V::Ignore},
      {C::MasterLink, {"CONFIG", "GET", "save"}, V::Ignore},
      {C::MasterLink, {"SHUTDOWN", "NOSAVE"}, V::Ignore},
      {C::MasterLink, {"NOSUCH"}, V::Ignore},
      {C::MasterLink, {"MIGRATE", "h", "1", "k", "0", "10"}, V::Ignore},
      // A replica link carries its acknowledgements alone.
      {C::ReplicaLink, {"REPLCONF", "ACK", "5"}, V::Run},
      {C::ReplicaLink, {"REPLCONF", "ack", "5"}, V::Run},
      {C::ReplicaLink, {"REPLCONF", "ACK"}, V::Close},
      {C::ReplicaLink, {"REPLCONF", "GETACK", "*"}, V::Close},
      {C::ReplicaLink, {"PING"}, V::Close},
      {C::ReplicaLink, {"NOSUCH"}, V::Close},
      // The file holds writes, SELECT and transactions.
      {C::FileLoader, {"SET", "k", "v"}, V::Run},
      {C::FileLoader, {"PFDEBUG", "TODENSE", "h"}, V::Run},
      {C::FileLoader, {"SELECT", "1"}, V::Run},
      {C::FileLoader, {"MULTI"}, V::Run},
      {C::FileLoader, {"EXEC"}, V::Run},
      {C::FileLoader, {"PING"}, V::Refuse},
      {C::FileLoader, {"GET", "k"}, V::Refuse},
      {C::FileLoader, {"BLPOP", "l", "0"}, V::Refuse},
      {C::FileLoader, {"PUBLISH", "ch", "m"}, V::Refuse},
      {C::FileLoader, {"REPLCONF", "GETACK", "*"}, V::Refuse},
      {C::FileLoader, {"CLIENT", "KILL", "TYPE", "normal"}, V::Refuse},
      {C::FileLoader, {"BGREWRITEAOF"}, V::Refuse},
      {C::FileLoader, {"MIGRATE", "h", "1", "k", "0", "10"}, V::Refuse},
      // A script's calls.
      {C::Script, {"SET", "k", "v"}, V::Run},
      {C::Script, {"BLMOVE", "a", "b", "LEFT", "LEFT", "0"}, V::Run},
      {C::Script, {"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}, V::Run},
      {C::Script, {"CLUSTER", "INFO"}, V::Run},
      {C::Script, {"CLUSTER", "FAILOVER"}, V::Refuse},
      {C::Script, {"CLUSTER", "RESET"}, V::Refuse},
      {C::Script, {"CLIENT", "LIST"}, V::Refuse},
      {C::Script, {"SUBSCRIBE", "ch"}, V::Refuse},
      // Other clients while a script is busy: reads, not what lands inside it.
      {C::BusyScript, {"GET", "k"}, V::Run},
      {C::BusyScript, {"CONFIG", "GET", "save"}, V::Run},
      {C::BusyScript, {"CONFIG", "SET", "appendonly", "no"}, V::Run},
      {C::BusyScript, {"CLIENT", "LIST"}, V::Run},
      {C::BusyScript, {"SHUTDOWN", "NOSAVE"}, V::Run},
      {C::BusyScript, {"SET", "k", "v"}, V::Refuse},
      {C::BusyScript, {"CONFIG", "SET", "maxmemory", "0", "appendonly", "yes"}, V::Refuse},
      {C::BusyScript, {"CLIENT", "PAUSE", "10", "WRITE"}, V::Refuse},
      {C::BusyScript, {"CLIENT", "UNPAUSE"}, V::Refuse},
      {C::BusyScript, {"SHUTDOWN"}, V::Refuse},
      {C::BusyScript, {"SHUTDOWN", "SAVE"}, V::Refuse},
      {C::BusyScript, {"BGSAVE"}, V::Refuse},
      {C::BusyScript, {"SYNC"}, V::Refuse},
      {C::BusyScript, {"FAILOVER"}, V::Refuse},
      {C::BusyScript, {"REPLICAOF", "h", "1"}, V::Refuse},
      {C::BusyScript, {"CLUSTER", "FAILOVER"}, V::Refuse},
      // The master's stream waits for the script to end.
      {C::BusyLink, {"SET", "k", "v"}, V::Defer},
      {C::BusyLink, {"PING"}, V::Defer},
  };
  for (const CallerCase& k : cases) {
    SCOPED_TRACE(std::string(k.argv[0]) + (k.argv.size() > 1 ? " " + std::string(k.argv[1]) : ""));
    EXPECT_EQ(verdictFor(k), k.want) << int(k.who);
  }
}

// A script's calls meet the scripting rule and, on top, the rule of the
// caller it runs for: a link or the loader carries through a script no more
// than it carries itself, reads aside.
TEST(CallerRulesTest, AScriptCarriesNoMoreThanItsCaller) {
  using C = Caller;
  using V = Verdict;
  // Reads are where this differs from the table above: GET is refused from the file directly, yet
  // runs when a script in the file calls it. What the caller may not carry stays barred, so
  // MIGRATE is ignored for the master link and refused for the loader.
  const CallerCase cases[] = {
      {C::Client, {"MIGRATE", "h", "1", "k", "0", "10"}, V::Run},
      {C::Client, {"SLOWLOG", "RESET"}, V::Run},
      {C::MasterLink, {"SET", "k", "v"}, V::Run},
      {C::MasterLink, {"GET", "k"}, V::Run},
      {C::MasterLink, {"TTL", "k"}, V::Run},
      {C::MasterLink, {"TIME"}, V::Run},
      {C::MasterLink, {"PFCOUNT", "h"}, V::Run},
      {C::MasterLink, {"PUBLISH", "ch", "m"}, V::Run},
      {C::MasterLink, {"PING"}, V::Run},
      {C::MasterLink, {"SELECT", "1"}, V::Run},
      {C::MasterLink, {"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"}, V::Run},
      {C::MasterLink, {"MIGRATE", "h", "1", "k", "0", "10"}, V::Ignore},
      {C::MasterLink, {"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}, V::Ignore},
      {C::MasterLink, {"XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", "s", ">"}, V::Ignore},
      {C::MasterLink, {"SLOWLOG", "RESET"}, V::Ignore},
      {C::MasterLink, {"CLUSTER", "ADDSLOTS", "1"}, V::Ignore},
      {C::FileLoader, {"SET", "k", "v"}, V::Run},
      {C::FileLoader, {"GET", "k"}, V::Run},
      {C::FileLoader, {"PING"}, V::Run},
      {C::FileLoader, {"PUBLISH", "ch", "m"}, V::Refuse},
      {C::FileLoader, {"MIGRATE", "h", "1", "k", "0", "10"}, V::Refuse},
      {C::FileLoader, {"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}, V::Refuse},
      {C::FileLoader, {"SLOWLOG", "RESET"}, V::Refuse},
  };
  for (const CallerCase& k : cases) {
    SCOPED_TRACE(std::string(k.argv[0]) + (k.argv.size() > 1 ? " " + std::string(k.argv[1]) : ""));
    // Taken once and used for both checks, so the two rules judge the same request.
    const COMMAND_FLAG fx = effectsOf(k);
    // The scripting rule has to let the request through first. That way an Ignore or Refuse in the
    // next line can come from the rule of the caller behind the script and from nothing else.
    ASSERT_EQ(CallerVerdict(Caller::Script, fx), Verdict::Run);
    EXPECT_EQ(ScriptCallVerdict(k.who, fx), k.want) << int(k.who);
  }
}

// The loader's fake client is known by its kind.
TEST(CallerRulesTest, TheLoadersClientIsTheFileLoader) {
  Client* c = NewFakeClient(nullptr);
  EXPECT_EQ(CallerOf(*c), Caller::Client);
  // The flag alone changes the kind; the client is otherwise the one that counted as an ordinary
  // client a line earlier.
  c->AddFlags(CLIENT_LOADER);
  EXPECT_EQ(CallerOf(*c), Caller::FileLoader);
  FreeFakeClient(c);
}

// EXEC has the effects of what it runs.
TEST(CallerRulesTest, ExecCarriesTheEffectsOfItsQueue) {
  const CallerCase exec{Caller::BusyScript, {"EXEC"}, Verdict::Run};
  // An ordinary client's EXEC during a busy script is judged by its queue: reads pass, and a
  // write, a snapshot or a pause is refused just as it would be outside a transaction.
  EXPECT_EQ(verdictFor(exec, CMD_READONLY), Verdict::Run);
  EXPECT_EQ(verdictFor(exec, CMD_WRITE), Verdict::Refuse);
  EXPECT_EQ(verdictFor(exec, CMD_SNAPSHOT), Verdict::Refuse);
  EXPECT_EQ(verdictFor(exec, CMD_PAUSES), Verdict::Refuse);
  EXPECT_EQ(verdictFor(CallerCase{Caller::MasterLink, {"EXEC"}, Verdict::Run}, CMD_BLOCKS), Verdict::Ignore);
}

// Before a request is even parsed: the master's stream waits for a busy
// script, other callers go on to their rule.
TEST(CallerRulesTest, WhileAScriptIsBusyOnlyTheMastersStreamWaits) {
  // Zero stands for a request whose command is not known yet. The master link waits with or
  // without known effects, so its stream is not read past the busy script.
  EXPECT_EQ(VerdictWhileScriptBusy(Caller::MasterLink, 0), Verdict::Defer);
  EXPECT_EQ(VerdictWhileScriptBusy(Caller::MasterLink, CMD_WRITE), Verdict::Defer);
  // Before parsing, the claim is just that an ordinary client is not made to wait. Once the flags
  // are known, the next two lines expect the verdicts of the busy-script rule: reads run and
  // writes are refused.
  EXPECT_NE(VerdictWhileScriptBusy(Caller::Client, 0), Verdict::Defer);
  EXPECT_EQ(VerdictWhileScriptBusy(Caller::Client, CMD_READONLY), Verdict::Run);
  EXPECT_EQ(VerdictWhileScriptBusy(Caller::Client, CMD_WRITE), Verdict::Refuse);
  EXPECT_EQ(VerdictWhileScriptBusy(Caller::ReplicaLink, 0), Verdict::Run);
}

// The rows are the caller kinds in order, one each.
TEST(CallerRulesTest, OneRowPerKind) {
  auto rules = CallerRules();
  // The bound is taken from BusyLink as the last kind; a kind added behind it must move the bound
  // and bring its own row.
  ASSERT_EQ(rules.size(), size_t(Caller::BusyLink) + 1);
  for (size_t i = 0; i < rules.size(); i++) EXPECT_EQ(size_t(rules[i].who), i);
}

// The request path's decisions are flags of exactly these rows.
TEST(CommandTableTest, RequestPathFlagsSitOnTheirRows) {
  const struct {
    COMMAND_FLAG flag;
    std::set<std::string> names;
  } cases[] = {
      {CMD_TX_CONTROL, {"MULTI", "EXEC", "DISCARD", "WATCH"}},
      {CMD_TX_OPEN, {"MULTI"}},
      {CMD_TX_EXEC, {"EXEC"}},
      {CMD_SUBSCRIBED, {"SUBSCRIBE", "PSUBSCRIBE", "UNSUBSCRIBE", "PUNSUBSCRIBE", "PING"}},
      {CMD_DENY_MISCONF, {"PING"}},
      {CMD_SCRIPT, {"EVAL", "EVALSHA"}},
      {CMD_CHANNEL_ARG, {"PUBLISH"}},
      {CMD_CHANNEL_ARGS, {"SUBSCRIBE"}},
      {CMD_PATTERN_ARGS, {"PSUBSCRIBE"}},
      {CMD_KEY_PATTERNS, {"SORT"}},
      {CMD_MIGRATES, {"MIGRATE"}},
  };
  for (const auto& k : cases) {
    // The names are gathered from the table and compared as sets, so a flag missing from its row
    // fails, and so does one that has strayed onto another. A command that is to share such a flag
    // must be added to the list.
    std::set<std::string> got;
    for (const auto& [name, cmd] : CmdTable().Entries())
      if (cmd->HasFlags(k.flag)) got.insert(name);
    EXPECT_EQ(got, k.names) << k.flag;
  }
  // The same exact comparison for the commands with a redaction function, so a new one has to be
  // entered here.
  std::set<std::string> redacted;
  for (const auto& [name, cmd] : CmdTable().Entries())
    if (cmd->redactFunc) redacted.insert(name);
  EXPECT_EQ(redacted, (std::set<std::string>{"AUTH", "HELLO", "MIGRATE", "CONFIG", "ACL"}));
}

// Whatever a command does beyond the data set is in its row: the effects
// the rules read are on the rows that have them.
TEST(CallerRulesTest, RowsCarryTheirEffects) {
  const struct {
    const char* name;
    COMMAND_FLAG effects;
  } rows[] = {
      {"SAVE", CMD_SNAPSHOT},          {"BGSAVE", CMD_SNAPSHOT},       {"BGREWRITEAOF", CMD_SNAPSHOT},
      {"SYNC", CMD_SNAPSHOT | CMD_REPLICATION}, {"PSYNC", CMD_SNAPSHOT | CMD_REPLICATION},
      {"SHUTDOWN", CMD_SHUTDOWN | CMD_SNAPSHOT}, {"FAILOVER", CMD_PAUSES | CMD_REPLICATION},
      {"REPLICAOF", CMD_REPLICATION},  {"SLAVEOF", CMD_REPLICATION},    {"WAIT", CMD_BLOCKS},
      {"BLPOP", CMD_BLOCKS},           {"BRPOP", CMD_BLOCKS},          {"BRPOPLPUSH", CMD_BLOCKS},
      {"BLMOVE", CMD_BLOCKS},          {"BZPOPMIN", CMD_BLOCKS},       {"BZPOPMAX", CMD_BLOCKS},
      {"SUBSCRIBE", CMD_SUBSCRIBES},   {"PSUBSCRIBE", CMD_SUBSCRIBES}, {"MONITOR", CMD_SUBSCRIBES},
      {"MIGRATE", CMD_BLOCKS},
  };
  for (const auto& r : rows) {
    const Command* cmd = GetCmdByName(r.name);
    ASSERT_NE(cmd, nullptr) << r.name;
    // Here the listed flags are the least a row must have; others may be present, unlike the exact
    // sets of the request path flags.
    EXPECT_EQ(cmd->commandFlags & r.effects, r.effects) << r.name;
  }
  // Every command of the blocking category can block.
  for (const auto& [name, cmd] : CmdTable().Entries())
    if (cmd->HasFlags(CMD_CATEGORY_BLOCKING)) {
      // CMD_BLOCKS may also stand on a row outside the blocking category, which this loop does not
      // look at.
      EXPECT_TRUE(cmd->HasFlags(CMD_BLOCKS)) << name;
    }
}

}  // namespace
}  // namespace velk::engine
