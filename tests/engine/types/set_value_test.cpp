// Set values: integer members, the conversion point, iteration, and the set
// commands' replies and propagation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/types/set.h"
#include "engine/set_request.h"
#include "support/failed_alloc.h"
#include "support/failed_alloc_new.h"
#include "types_fixture.h"

namespace velk::engine {
namespace {

using define::OBJ_ENCODING_HT;
using define::OBJ_ENCODING_INTSET;

// Frees the set when the scope ends, also after an early return from an ASSERT. It cannot be
// copied, since both copies would free the same entry.
struct SetOwned {
  DataEntry* e;
  explicit SetOwned(DataEntry* x) : e(x) {}
  ~SetOwned() { FreeDataEntry(e); }
  SetOwned(const SetOwned&) = delete;
  SetOwned& operator=(const SetOwned&) = delete;
};

// Copies each member out, as the view may point into `buf`, which the next step reuses. An intset
// gives its members in ascending order, but a table in no fixed one, so callers with a table must
// sort before comparing.
std::vector<std::string> members(DataEntry* o) {
  std::vector<std::string> out;
  setTypeIterator si = NewSetTypeInitIterator(o);
  std::string_view m;
  char buf[kLongStrSize];
  while (setTypeNextView(&si, &m, buf)) out.emplace_back(m);
  setTypeReleaseIterator(&si);
  return out;
}

TEST(SetValue, IntegerText) {
  struct Case {
    std::string text;
    bool ok;
    // Read only when `ok` is true; the zeros in the refused rows are fillers. The range ends at
    // the 64-bit limits: the lowest value is accepted, while 9223372036854775808, one above the
    // highest, is refused.
    int64_t want;
  } cases[] = {
      {"7", true, 7},        {"-7", true, -7},     {"0", true, 0},
      {"+7", false, 0},      {"007", false, 0},    {"-0", false, 0},
      {"-07", false, 0},     {"-9223372036854775808", true, INT64_MIN},
      {"1e3", false, 0},     {" 1", false, 0},     {"1 ", false, 0},
      {"", false, 0},        {"+", false, 0},      {"+-1", false, 0},
      {"9223372036854775808", false, 0},           {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    // Starts at -1, which no row expects, so a parse that reports success without storing a value
    // is noticed.
    int64_t v = -1;
    EXPECT_EQ(setParseInteger(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
}

// Only the canonical text of an integer goes into an intset; any other
// spelling is a member of its own, whatever the encoding.
TEST(SetValue, OtherSpellingsOfAnIntegerKeepTheirText) {
  // The text given to setTypeCreate only selects the encoding. The set starts out empty, which is
  // why adding "7" afterwards still returns 1.
  SetOwned s(setTypeCreate("7"));
  EXPECT_EQ(s.e->Encoding, OBJ_ENCODING_INTSET);
  EXPECT_EQ(setTypeAdd(s.e, "7"), 1);
  // Looking up or removing a text that is no canonical integer just fails on an intset; the
  // encoding stays as it is, since only an add needs the table.
  EXPECT_FALSE(setTypeIsMember(s.e, "007"));
  EXPECT_FALSE(setTypeRemove(s.e, "+7"));
  EXPECT_EQ(s.e->Encoding, OBJ_ENCODING_INTSET);
  EXPECT_EQ(setTypeAdd(s.e, "007"), 1);
  EXPECT_EQ(s.e->Encoding, OBJ_ENCODING_HT);
  EXPECT_EQ(setTypeAdd(s.e, "+7"), 1);
  // The integer 7 became the text "7" in the conversion, so adding it again finds it. The three
  // members are then 7, 007 and +7.
  EXPECT_EQ(setTypeAdd(s.e, "7"), 0);
  EXPECT_EQ(setTypeSize(s.e), 3u);
  EXPECT_TRUE(setTypeIsMember(s.e, "7"));
  EXPECT_FALSE(setTypeIsMember(s.e, "07"));

  SetOwned t(setTypeCreate("-0"));
  EXPECT_EQ(t.e->Encoding, OBJ_ENCODING_HT);
}

TEST(SetValue, ConversionPointAndNonIntegers) {
  SetOwned s(createIntsetObject());
  // An intset may hold 512 members; the 513th add moves them all to a table, and the loop below
  // checks that none was lost on the way.
  for (int i = 1; i <= 512; i++) setTypeAdd(s.e, std::to_string(i));
  EXPECT_EQ(s.e->Encoding, OBJ_ENCODING_INTSET);
  setTypeAdd(s.e, "513");
  EXPECT_EQ(s.e->Encoding, OBJ_ENCODING_HT);
  EXPECT_EQ(setTypeSize(s.e), 513u);
  for (int i = 1; i <= 513; i++) EXPECT_TRUE(setTypeIsMember(s.e, std::to_string(i)));
  for (int i = 1; i <= 510; i++) setTypeRemove(s.e, std::to_string(i));
  EXPECT_EQ(s.e->Encoding, OBJ_ENCODING_HT);  // never back to an intset

  // Each of these converts a set that holds just one integer, so it is the text that forces the
  // table and not the size. The empty string is a member like any other.
  for (const char* odd : {"1e3", " 1", "", "9223372036854775808"}) {
    SetOwned t(createIntsetObject());
    setTypeAdd(t.e, "5");
    EXPECT_EQ(setTypeAdd(t.e, odd), 1);
    EXPECT_EQ(t.e->Encoding, OBJ_ENCODING_HT) << "'" << odd << "'";
    EXPECT_TRUE(setTypeIsMember(t.e, "5"));
  }
}

TEST(SetValue, IntsetWalksAscendingAndTableShrinks) {
  SetOwned s(createIntsetObject());
  // Added out of order; the walk must sort by value, as sorting by text would put 10 before 7.
  for (const char* v : {"10", "-3", "7"}) setTypeAdd(s.e, v);
  EXPECT_EQ(members(s.e), (std::vector<std::string>{"-3", "7", "10"}));

  SetOwned t(createSetObject());
  for (int i = 0; i < 1000; i++) setTypeAdd(t.e, "m" + std::to_string(i));
  // A borrowed pointer: `t` still owns the table, which stays the same object here because a set
  // already in table form is not converted again.
  auto* d = static_cast<dict::Dict*>(t.e->Value());
  while (d->IsRehashing()) d->Rehash(100);
  // The loop above finishes any growth in progress first, so this counts the slots of one settled
  // table: 1000 members need 1024, the next power of two.
  ASSERT_EQ(d->Slots(), 1024u);
  for (int i = 0; i < 989; i++) setTypeRemove(t.e, "m" + std::to_string(i));
  EXPECT_EQ(d->Slots(), 1024u);  // 11 members: 1100 / 1024 is still 1
  EXPECT_FALSE(d->IsRehashing());
  // Ten members remain, and 1000 / 1024 is 0 in integer division, so this removal triggers the
  // shrink that the one before it did not. The loop below completes it before the slots are read.
  setTypeRemove(t.e, "m989");
  while (d->IsRehashing()) d->Rehash(100);
  EXPECT_LT(d->Slots(), 1024u);  // 10 members: below 1 %
  EXPECT_EQ(setTypeSize(t.e), 10u);
}

std::vector<std::string>* gSetFed;
void recordSetFeed(Engine&, int, Argv argv) {
  std::string line;
  for (auto a : argv) line += (line.empty() ? "" : " ") + std::string(a);
  gSetFed->push_back(line);
}

// Records what each command sends to the replicas, one string per command. `fed` belongs to the
// fixture object, so each test starts with an empty record, and TearDown drops the global pointer
// before the vector goes away.
struct SetCommands : testing::TypesTest {
  std::vector<std::string> fed;
  void SetUp() override {
    TypesTest::SetUp();
    gSetFed = &fed;
    upcalls_detail::table.ReplicationFeedSlaves = recordSetFeed;
  }
  void TearDown() override {
    gSetFed = nullptr;
    TypesTest::TearDown();
  }
  // Sends a single SADD for all members m0 to m(n-1), so it adds just one line to `fed`. n must be
  // at least 1, since SADD without a member is an error.
  void Fill(const std::string& key, int n) {
    std::vector<std::string> args = {"SADD", key};
    for (int i = 0; i < n; i++) args.push_back("m" + std::to_string(i));
    Run(args);
  }
};

TEST_F(SetCommands, RepliesAndErrors) {
  struct Step {
    std::vector<std::string> args;
    std::string want;
  };
  // The steps share their keys and depend on order. With a = 1 2 3 and b = 3 4 x, the union stored
  // in d has five members; the second SDIFFSTORE yields nothing and so deletes d. SMOVE onto a
  // string must fail before it takes x out of b, which the SISMEMBER after it confirms.
  const std::vector<Step> steps = {
      {{"SADD", "a", "1", "2", "3", "2"}, ":3\r\n"},
      {{"SADD", "b", "3", "4", "x"}, ":3\r\n"},
      {{"SMOVE", "a", "a", "1"}, ":1\r\n"},
      {{"SMOVE", "a", "a", "9"}, ":0\r\n"},
      {{"SPOP", "a", "0"}, "*0\r\n"},
      {{"SPOP", "a", "-1"}, "-ERR index out of range\r\n"},
      {{"SPOP", "a", "1", "2"}, "-ERR syntax error\r\n"},
      {{"SRANDMEMBER", "a", "1", "2"}, "-ERR syntax error\r\n"},
      {{"SRANDMEMBER", "a", "-9223372036854775808"}, "-ERR value is out of range\r\n"},
      {{"SRANDMEMBER", "nokey", "5"}, "*0\r\n"},
      {{"SINTER", "a", "b"}, "*1\r\n$1\r\n3\r\n"},
      {{"SINTER", "a", "nokey", "str"}, "*0\r\n"},
      {{"SUNION", "a", "nokey"}, "*3\r\n$1\r\n1\r\n$1\r\n2\r\n$1\r\n3\r\n"},
      {{"SDIFF", "a", "b"}, "*2\r\n$1\r\n1\r\n$1\r\n2\r\n"},
      {{"SDIFF", "a", "a"}, "*0\r\n"},
      {{"SDIFFSTORE", "d", "a", "a"}, ":0\r\n"},
      {{"SUNIONSTORE", "d", "a", "b"}, ":5\r\n"},
      {{"SCARD", "d"}, ":5\r\n"},
      {{"SDIFFSTORE", "d", "a", "a"}, ":0\r\n"},
      {{"EXISTS", "d"}, ":0\r\n"},
      {{"SINTERSTORE", "d", "a", "nokey"}, ":0\r\n"},
      {{"SREM", "a", "1", "2", "3", "4"}, ":3\r\n"},
      {{"EXISTS", "a"}, ":0\r\n"},
      {{"SISMEMBER", "b", "x"}, ":1\r\n"},
      {{"SSCAN", "b", "-1"}, "-ERR invalid cursor\r\n"},
      {{"SSCAN", "nokey", "0"}, "*2\r\n$1\r\n0\r\n*0\r\n"},
      {{"SET", "str", "v"}, "+OK\r\n"},
      {{"SADD", "str", "x"}, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
      {{"SUNION", "b", "str"}, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
      {{"SMOVE", "b", "str", "x"}, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
      {{"SISMEMBER", "b", "x"}, ":1\r\n"},
      // A table set holding only integers answers "all members" as SUNION
      // would: gathered into an intset, so in ascending order.
      {{"SADD", "tb", "x", "30", "1", "200"}, ":4\r\n"},
      {{"SREM", "tb", "x"}, ":1\r\n"},
      {{"SRANDMEMBER", "tb", "10"}, "*3\r\n$1\r\n1\r\n$2\r\n30\r\n$3\r\n200\r\n"},
      {{"SPOP", "tb", "10"}, "*3\r\n$1\r\n1\r\n$2\r\n30\r\n$3\r\n200\r\n"},
  };
  for (const auto& s : steps) {
    std::string line;
    for (const auto& a : s.args) line += a + " ";
    EXPECT_EQ(Run(s.args), s.want) << line;
  }
}

TEST_F(SetCommands, Resp3SetHeaders) {
  Run({"SADD", "one", "m"});
  // Switches the reply protocol directly on the client. RESP3 marks a set with ~, whereas a
  // negative SRANDMEMBER count may repeat members and therefore stays an array.
  c->resp = 3;
  EXPECT_EQ(Run({"SRANDMEMBER", "one", "5"}), "~1\r\n$1\r\nm\r\n");
  EXPECT_EQ(Run({"SRANDMEMBER", "one", "-3"}), "*3\r\n$1\r\nm\r\n$1\r\nm\r\n$1\r\nm\r\n");
  EXPECT_EQ(Run({"SMEMBERS", "nokey"}), "~0\r\n");
  EXPECT_EQ(Run({"SPOP", "one", "0"}), "~0\r\n");
  Fill("ten", 10);
  // Which two members come back is random, so only the header can be compared.
  EXPECT_EQ(Run({"SRANDMEMBER", "ten", "2"}).substr(0, 4), "*2\r\n");
  EXPECT_EQ(Run({"SINTER", "ten"}).substr(0, 5), "~10\r\n");
}

TEST_F(SetCommands, SpopRewrites) {
  Fill("s", 3);
  Run({"SPOP", "s", "10"});
  Run({"SADD", "t", "only"});
  Run({"SPOP", "t"});
  Run({"SMOVE", "u", "u", "x"});
  // A random pop cannot be replayed as it was sent, since a replica might pick other members. It
  // goes out as what it did: DEL when the whole set went, SREM with the member when one did. SMOVE
  // on a missing key changes nothing and adds no line.
  EXPECT_EQ(fed, (std::vector<std::string>{"SADD s m0 m1 m2", "DEL s", "SADD t only", "SREM t only"}));
  EXPECT_EQ(Run({"EXISTS", "s", "t"}), ":0\r\n");
}

TEST_F(SetCommands, SpopQueuesEveryMemberTakenOut) {
  // Taking 3 or 9 of 10 leaves the key in place, so each popped member has to be queued as its own
  // SREM and a DEL cannot stand in for them.
  for (int count : {3, 9}) {
    Fill("s", 10);
    Engine& eng = *c->engine;
    ASSERT_TRUE(testing::SetRequest(c, {"SPOP", "s", std::to_string(count)}));
    eng.also_propagate.ops.clear();
    ClearOutput(c);
    // Called directly and not through Run, so the queued commands are still there to be inspected.
    // The queue was emptied just before, so its size is the number of members popped.
    execSPop(c);
    ASSERT_EQ(eng.also_propagate.ops.size(), size_t(count));
    std::vector<std::string> popped;
    for (const auto& op : eng.also_propagate.ops) {
      ASSERT_EQ(op.argv.size(), 3u);
      EXPECT_EQ(op.argv[0], "SREM");
      EXPECT_EQ(op.argv[1], "s");
      popped.push_back(op.argv[2]);
    }
    std::sort(popped.begin(), popped.end());
    // After sorting, equal members are neighbours, so unique() reaching the end shows that no
    // member was popped twice.
    EXPECT_EQ(std::unique(popped.begin(), popped.end()), popped.end());
    // The SREMs replace the SPOP itself. Without both flags the original command would go out as
    // well, to the append-only file and to the replicas.
    EXPECT_TRUE(c->HasFlags(define::CLIENT_PREVENT_AOF_PROP));
    EXPECT_TRUE(c->HasFlags(define::CLIENT_PREVENT_REPL_PROP));
    // The flags and the queue are cleared by hand after the direct call, so that neither affects
    // the commands that follow on this client.
    c->RemoveFlags(define::CLIENT_PREVENT_PROP);
    eng.also_propagate.ops.clear();
    Run({"DEL", "s"});
  }
}

TEST_F(SetCommands, IntersectionOfIntsetAndTable) {
  std::vector<std::string> args = {"SADD", "ints"};
  // 300 integers stay below the limit of 512, so "ints" is an intset while the x makes "mixed" a
  // table. The result must not depend on which of the two is named first.
  for (int i = 0; i < 300; i++) args.push_back(std::to_string(i));
  Run(args);
  Run({"SADD", "mixed", "7", "x"});
  EXPECT_EQ(Run({"SINTER", "ints", "mixed"}), "*1\r\n$1\r\n7\r\n");
  EXPECT_EQ(Run({"SINTER", "mixed", "ints"}), "*1\r\n$1\r\n7\r\n");
  EXPECT_EQ(Run({"SINTERSTORE", "d", "mixed", "ints"}), ":1\r\n");
  EXPECT_EQ(Run({"SMEMBERS", "d"}), "*1\r\n$1\r\n7\r\n");
}

// A member that moves the set to a table goes in whole or not at all: the
// set keeps its members, or has the new one too.
TEST(SetValueFailedAllocation, AConvertingAddIsWholeOrNotAtAll) {
  for (const char* member : {"100000", "abc"}) {
    SCOPED_TRACE(member);
    auto fill = [&](SetOwned& s) {
      // The two members convert for different reasons: "abc" because it is no integer, whatever
      // the size, and 100000 because it is the 513th member.
      for (int i = 1; i <= (std::string(member) == "abc" ? 10 : 512); i++) setTypeAdd(s.e, std::to_string(i));
    };
    // Set by the first attempt that completes, which also ends the loop. The budgets run 0, 1, 2
    // up to 16, then 23, 30 and so on below 2000.
    bool done = false;
    // Each of the first allocations, then every seventh: the conversion makes
    // one or two per member.
    for (int allowed = 0; !done && allowed < 2000; allowed += allowed < 16 ? 1 : 7) {
      SetOwned s(createIntsetObject());
      fill(s);
      // Taken before the attempt, so after a failure it is what the set must still hold; the new
      // member joins it only on success.
      std::vector<std::string> want = members(s.e);
      done = velk::testing::CompletesWith(allowed, [&] { setTypeAdd(s.e, member); });
      if (done) want.push_back(member);
      std::vector<std::string> got = members(s.e);
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << "after " << allowed << " allocations";
      if (done) {
        EXPECT_EQ(s.e->Encoding, OBJ_ENCODING_HT);
      }
    }
    // Fails if the limit of 2000 was reached without a completed add, in which case the loop would
    // have tested nothing but failures.
    EXPECT_TRUE(done);
  }
}

// SMOVE that meets a failed allocation leaves the member in one of the two
// sets, never in neither nor both.
TEST_F(SetCommands, AFailedMoveLosesNoMember) {
  for (const char* dst : {"dst-table", "dst-intset", "dst-new"}) {
    SCOPED_TRACE(dst);
    bool moved = false;
    // Into the intset of 512 the member converts it: see above.
    for (int allowed = 0; !moved && allowed < 2000; allowed += allowed < 16 ? 1 : 7) {
      Run({"DEL", "src", "dst-table", "dst-intset", "dst-new"});
      Run({"SADD", "src", "7", "x"});
      Run({"SADD", "dst-table", "a", "b"});
      std::vector<std::string> ints{"SADD", "dst-intset"};
      // 100 to 611 are 512 integers without a 7 among them, so moving 7 in makes the 513th member
      // and forces the conversion.
      for (int i = 100; i < 612; i++) ints.push_back(std::to_string(i));
      Run(ints);
      // A client of its own: a failure while parsing leaves its query behind.
      Client* mover = NewTestClient();
      velk::testing::CompletesWith(allowed, [&] { Feed(mover, testing::Encode({"SMOVE", "src", dst, "7"})); });
      const std::string reply = Output(mover);
      // Only the full success reply ends the loop. A move that went through but was answered with
      // an error counts as a failure, and the next budget is tried on fresh sets.
      moved = reply == ":1\r\n";
      const bool inSrc = Run({"SISMEMBER", "src", "7"}) == ":1\r\n";
      const bool inDst = Run({"SISMEMBER", dst, "7"}) == ":1\r\n";
      // A failure after the move (a signal) is refused with the move kept.
      EXPECT_TRUE(inSrc != inDst) << "after " << allowed << " allocations: " << reply;
    }
    EXPECT_TRUE(moved);
  }
}

}  // namespace
}  // namespace velk::engine
