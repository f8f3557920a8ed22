// List values on both encodings: every operation must behave the same on a
// quicklist and on a linked list loaded from a snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/types/list.h"
#include "support/failed_alloc.h"
#include "types_fixture.h"

namespace velk::engine {
namespace {

using define::OBJ_ENCODING_LINKEDLIST;
using define::OBJ_ENCODING_QUICKLIST;
using define::OBJ_ENCODING_ZIPLIST;

// Owns one object for the length of a scope, so it is freed even when a failed ASSERT returns
// early. Copying is deleted because two owners would free the same object twice.
struct ListOwned {
  DataEntry* e;
  explicit ListOwned(DataEntry* x) : e(x) {}
  ~ListOwned() { FreeDataEntry(e); }
  ListOwned(const ListOwned&) = delete;
  ListOwned& operator=(const ListOwned&) = delete;
};

// Only the quicklist constant is tested for; every other value, OBJ_ENCODING_ZIPLIST included,
// gives a linked list.
DataEntry* makeList(int8_t enc) {
  return enc == OBJ_ENCODING_QUICKLIST ? createQuicklistObject() : createLinkedListObject();
}

// Reads from the head through listTypeRange and copies each view into a string, so the result
// stays valid when the list changes or is freed.
std::vector<std::string> contents(DataEntry* o) {
  std::vector<std::string> out;
  listTypeRange(o, 0, listTypeLength(o), [&](std::string_view v) { out.emplace_back(v); });
  return out;
}

// Steps an iterator from `index` towards the end named by `direction`: LIST_HEAD with index -1
// gives the list backwards. `buf` is shared by all steps, so each view has to be copied into `out`
// before the next one.
std::vector<std::string> walk(DataEntry* o, int64_t index, int direction) {
  std::vector<std::string> out;
  listTypeIterator li = NewListTypeIterator(o, index, direction);
  listTypeEntry e;
  char buf[kLongStrSize];
  while (listTypeNext(&li, &e)) out.emplace_back(listTypeEntryView(&e, buf));
  listTypeReleaseIterator(&li);
  return out;
}

// The parameter is the encoding under test. Another encoding needs a value in the INSTANTIATE line
// below and a branch in makeList.
class ListEncodings : public ::testing::TestWithParam<int8_t> {};

TEST_P(ListEncodings, PushPopOrderAndIntegerElements) {
  ListOwned l(makeList(GetParam()));
  // Each push to the head lands before the last one, so a, b, c end up as c, b, a; "42" then goes
  // behind them.
  for (const char* v : {"a", "b", "c"}) listTypePush(l.e, v, LIST_HEAD);
  listTypePush(l.e, "42", LIST_TAIL);
  EXPECT_EQ(contents(l.e), (std::vector<std::string>{"c", "b", "a", "42"}));
  EXPECT_EQ(listTypeLength(l.e), 4u);
  engine::ListValue v;
  ASSERT_TRUE(listTypePop(l.e, LIST_TAIL, &v));
  // An element that reads as an integer must come back as the text that was pushed, whatever form
  // the list holds it in.
  EXPECT_EQ(v.View(), "42");
  ASSERT_TRUE(listTypePop(l.e, LIST_TAIL, &v));
  EXPECT_EQ(v.View(), "a");
  ASSERT_TRUE(listTypePop(l.e, LIST_HEAD, &v));
  EXPECT_EQ(v.View(), "c");
  ASSERT_TRUE(listTypePop(l.e, LIST_HEAD, &v));
  // The four pops above took 42, a, c and b. Popping an empty list returns false, and the object
  // itself stays usable with length 0.
  EXPECT_FALSE(listTypePop(l.e, LIST_HEAD, &v));
  EXPECT_EQ(listTypeLength(l.e), 0u);
}

TEST_P(ListEncodings, IteratorsFromEitherEnd) {
  ListOwned l(makeList(GetParam()));
  for (const char* v : {"1", "two", "3", "four"}) listTypePush(l.e, v, LIST_TAIL);
  // Negative start indexes count from the tail, -1 being the last element. With four elements, -2
  // is "3", so walking from it to the head skips "four".
  EXPECT_EQ(walk(l.e, -1, LIST_HEAD), (std::vector<std::string>{"four", "3", "two", "1"}));
  EXPECT_EQ(walk(l.e, 1, LIST_TAIL), (std::vector<std::string>{"two", "3", "four"}));
  EXPECT_EQ(walk(l.e, -2, LIST_HEAD), (std::vector<std::string>{"3", "two", "1"}));
  // With four elements the valid indexes are -4 to 3. A start just outside them gives a walk
  // without steps; it is not clamped to the nearest element.
  EXPECT_TRUE(walk(l.e, 4, LIST_TAIL).empty());
  EXPECT_TRUE(walk(l.e, -5, LIST_HEAD).empty());
}

TEST_P(ListEncodings, EqualMatchesIntegerText) {
  ListOwned l(makeList(GetParam()));
  listTypePush(l.e, "42", LIST_TAIL);
  listTypeIterator li = NewListTypeIterator(l.e, 0, LIST_TAIL);
  listTypeEntry e;
  ASSERT_TRUE(listTypeNext(&li, &e));
  // Equality is on the text, not the number: "042" has the same value as 42 but is a different
  // element, and "4" is merely a prefix.
  EXPECT_TRUE(listTypeEqual(&e, "42"));
  EXPECT_FALSE(listTypeEqual(&e, "042"));
  EXPECT_FALSE(listTypeEqual(&e, "4"));
  listTypeReleaseIterator(&li);
}

TEST_P(ListEncodings, DeleteEveryElementDuringOneWalk) {
  for (int direction : {LIST_TAIL, LIST_HEAD}) {
    ListOwned l(makeList(GetParam()));
    // Enough elements to span several quicklist nodes.
    for (int i = 0; i < 3000; i++) listTypePush(l.e, std::string(20, char('a' + i % 26)), LIST_TAIL);
    // The walk has to start at the end it moves away from: index 0 when heading for the tail, -1
    // when heading for the head.
    listTypeIterator li = NewListTypeIterator(l.e, direction == LIST_TAIL ? 0 : -1, direction);
    listTypeEntry e;
    int seen = 0;
    while (listTypeNext(&li, &e)) {
      // The delete takes the iterator as well as the entry, since the walk must carry on after the
      // element it stands on has gone.
      listTypeDelete(&li, &e);
      seen++;
    }
    listTypeReleaseIterator(&li);
    // The count shows an element skipped or visited twice after a delete; the length shows one
    // that was visited but not removed.
    EXPECT_EQ(seen, 3000);
    EXPECT_EQ(listTypeLength(l.e), 0u);
  }
}

TEST_P(ListEncodings, DeleteSomeKeepsWalkOrder) {
  for (int direction : {LIST_TAIL, LIST_HEAD}) {
    ListOwned l(makeList(GetParam()));
    // Every third element becomes "0", giving 0 1 2 0 4 5 0 7 8 0. The deletes thus hit both the
    // first and the last element as well as some in the middle, from either direction.
    for (int i = 0; i < 10; i++) listTypePush(l.e, std::to_string(i % 3 == 0 ? 0 : i), LIST_TAIL);
    listTypeIterator li = NewListTypeIterator(l.e, direction == LIST_TAIL ? 0 : -1, direction);
    listTypeEntry e;
    std::vector<std::string> visited;
    char buf[kLongStrSize];
    while (listTypeNext(&li, &e)) {
      // The text is copied before the delete, because afterwards the entry no longer stands for a
      // live element.
      visited.emplace_back(listTypeEntryView(&e, buf));
      if (listTypeEqual(&e, "0")) listTypeDelete(&li, &e);
    }
    listTypeReleaseIterator(&li);
    std::vector<std::string> all = {"0", "1", "2", "0", "4", "5", "0", "7", "8", "0"};
    // The walk must report each element once, the deleted ones too, so a walk towards the head
    // sees the same list reversed. What remains afterwards is in list order for both directions.
    if (direction == LIST_HEAD) std::reverse(all.begin(), all.end());
    EXPECT_EQ(visited, all);
    EXPECT_EQ(contents(l.e), (std::vector<std::string>{"1", "2", "4", "5", "7", "8"}));
  }
}

TEST_P(ListEncodings, InsertIndexReplaceTrim) {
  ListOwned l(makeList(GetParam()));
  for (const char* v : {"a", "b", "c", "d", "e"}) listTypePush(l.e, v, LIST_TAIL);
  listTypeIterator li = NewListTypeIterator(l.e, 2, LIST_TAIL);
  listTypeEntry e;
  ASSERT_TRUE(listTypeNext(&li, &e));
  // LIST_HEAD inserts on the head side of the entry: x goes before c, which moves c from index 2
  // to 3. That is why the next iterator starts at 3, where LIST_TAIL puts y after c.
  listTypeInsert(&e, "x", LIST_HEAD);
  listTypeReleaseIterator(&li);
  li = NewListTypeIterator(l.e, 3, LIST_TAIL);
  ASSERT_TRUE(listTypeNext(&li, &e));
  listTypeInsert(&e, "y", LIST_TAIL);
  listTypeReleaseIterator(&li);
  EXPECT_EQ(contents(l.e), (std::vector<std::string>{"a", "b", "x", "c", "y", "d", "e"}));

  engine::ListValue v;
  ASSERT_TRUE(listTypeIndex(l.e, -1, &v));
  EXPECT_EQ(v.View(), "e");
  // Seven elements make -7 to 6 the valid indexes, so 7 and -8 are the first ones out of range on
  // each side.
  EXPECT_FALSE(listTypeIndex(l.e, 7, &v));
  EXPECT_FALSE(listTypeIndex(l.e, -8, &v));
  EXPECT_TRUE(listTypeReplaceAtIndex(l.e, -2, "123"));
  EXPECT_FALSE(listTypeReplaceAtIndex(l.e, 9, "z"));
  // The arguments are how many elements to drop from the head and from the tail, not index bounds
  // as in LTRIM: 1 drops a, and 2 drops 123 and e.
  listTypeTrim(l.e, 1, 2);
  EXPECT_EQ(contents(l.e), (std::vector<std::string>{"b", "x", "c", "y"}));
  std::vector<std::string> part;
  listTypeRange(l.e, 1, 2, [&](std::string_view s) { part.emplace_back(s); });
  EXPECT_EQ(part, (std::vector<std::string>{"x", "c"}));
}

TEST_P(ListEncodings, CopyIsDeep) {
  ListOwned l(makeList(GetParam()));
  for (int i = 0; i < 100; i++) listTypePush(l.e, std::to_string(i), LIST_TAIL);
  // The copy has its own owner, so both lists are freed at the end of the test; nodes shared
  // between them would be freed twice.
  ListOwned copy(Copy(l.e));
  // Changing the original after the copy is what tells a deep copy from a shared one: the copy
  // must still have 100 elements and begin with "0".
  listTypePush(l.e, "extra", LIST_HEAD);
  EXPECT_EQ(copy.e->Encoding, GetParam());
  EXPECT_EQ(listTypeLength(copy.e), 100u);
  EXPECT_EQ(contents(copy.e).front(), "0");
}

INSTANTIATE_TEST_SUITE_P(Encodings, ListEncodings, ::testing::Values(OBJ_ENCODING_QUICKLIST, OBJ_ENCODING_LINKEDLIST));

// Conversion works in place: the same entry gets a new encoding, while order and text, including
// the integers 17 and -5, stay as they were.
TEST(ListConvert, ZiplistRecordToBothEncodings) {
  for (int8_t enc : {OBJ_ENCODING_QUICKLIST, OBJ_ENCODING_LINKEDLIST}) {
    auto* zl = new ziplist::ZipList(ziplist::NewZipList());
    for (const char* v : {"x", "17", "-5", "hello"}) zl->Push(v, ziplist::ZIPLIST_TAIL);
    // The entry takes over the ziplist allocated with new, so from here on only `o` has to be
    // freed.
    ListOwned o(NewDataEntry(define::OBJ_LIST, OBJ_ENCODING_ZIPLIST, zl));
    listTypeConvert(o.e, enc);
    EXPECT_EQ(o.e->Encoding, enc);
    EXPECT_EQ(contents(o.e), (std::vector<std::string>{"x", "17", "-5", "hello"}));
  }
}

// The same commands give the same replies on both encodings.
struct ListCommandsBothEncodings : testing::TypesTest {
  // Puts the list into the database directly, because a list created by a command is a quicklist
  // and would never cover the other encoding. The key must be free, so each round has to leave it
  // deleted before the next Load.
  void Load(int8_t enc, const std::string& key, const std::vector<std::string>& elems) {
    DataEntry* o = makeList(enc);
    for (const auto& v : elems) listTypePush(o, v, LIST_TAIL);
    ASSERT_TRUE(Db()->dbAdd(key, o));
  }
};

TEST_F(ListCommandsBothEncodings, RepliesMatch) {
  struct Step {
    std::vector<std::string> args;
    std::string want;
  };
  // The steps form one script, each relying on the list left by those before it. From a 42 b c a,
  // LSET gives a 42 b z a, LINSERT a 42 n b z a, LREM a 42 n b z, LMOVE z a 42 n b, RPOPLPUSH z a
  // 42 n and LTRIM a 42. After RPUSH, LPOP with count 5 takes the three that are there, and the
  // emptied key disappears.
  const std::vector<Step> steps = {
      {{"LLEN", "k"}, ":5\r\n"},
      {{"LINDEX", "k", "-1"}, "$1\r\na\r\n"},
      {{"LINDEX", "k", "1"}, "$2\r\n42\r\n"},
      {{"LINDEX", "k", "5"}, "$-1\r\n"},
      {{"LINDEX", "k", "-9223372036854775808"}, "$-1\r\n"},
      {{"LINDEX", "k", "9223372036854775807"}, "$-1\r\n"},
      {{"LSET", "k", "-9223372036854775808", "z"}, "-ERR index out of range\r\n"},
      {{"LRANGE", "k", "-100", "100"}, "*5\r\n$1\r\na\r\n$2\r\n42\r\n$1\r\nb\r\n$1\r\nc\r\n$1\r\na\r\n"},
      {{"LRANGE", "k", "2", "1"}, "*0\r\n"},
      {{"LPOS", "k", "a", "RANK", "-1", "COUNT", "0"}, "*2\r\n:4\r\n:0\r\n"},
      {{"LPOS", "k", "42"}, "*1\r\n:1\r\n"},
      {{"LSET", "k", "-2", "z"}, "+OK\r\n"},
      {{"LSET", "k", "5", "z"}, "-ERR index out of range\r\n"},
      {{"LINSERT", "k", "AFTER", "42", "n"}, ":6\r\n"},
      {{"LINSERT", "k", "before", "nope", "n"}, ":-1\r\n"},
      {{"LREM", "k", "-1", "a"}, ":1\r\n"},
      {{"LRANGE", "k", "0", "-1"}, "*5\r\n$1\r\na\r\n$2\r\n42\r\n$1\r\nn\r\n$1\r\nb\r\n$1\r\nz\r\n"},
      {{"LMOVE", "k", "k", "RIGHT", "LEFT"}, "$1\r\nz\r\n"},
      {{"RPOPLPUSH", "k", "k2"}, "$1\r\nb\r\n"},
      {{"LTRIM", "k", "1", "-2"}, "+OK\r\n"},
      {{"LRANGE", "k", "0", "-1"}, "*2\r\n$1\r\na\r\n$2\r\n42\r\n"},
      {{"RPUSH", "k", "t"}, ":3\r\n"},
      {{"LPOP", "k", "5"}, "*3\r\n$1\r\na\r\n$2\r\n42\r\n$1\r\nt\r\n"},
      {{"EXISTS", "k"}, ":0\r\n"},
  };
  for (int8_t enc : {OBJ_ENCODING_QUICKLIST, OBJ_ENCODING_LINKEDLIST}) {
    Load(enc, "k", {"a", "42", "b", "c", "a"});
    for (const auto& s : steps) {
      std::string line;
      for (const auto& a : s.args) line += a + " ";
      EXPECT_EQ(Run(s.args), s.want) << "encoding " << int(enc) << ": " << line;
    }
    // k2 was made by RPOPLPUSH and would carry over into the next encoding's round. k is normally
    // gone already, but after a failed step it could still block the next Load.
    Run({"DEL", "k", "k2"});
  }
}

// LREM's count picks the end it starts from and how many go.
TEST_F(ListCommandsBothEncodings, RemoveCountsFromEitherEnd) {
  struct Case {
    std::string count, removed, left;
  };
  // From a b a c a, count 2 removes the first two a's and leaves b c a, while -2 removes the last
  // two and leaves a b c. The lowest 64-bit value has no positive counterpart in that type, yet
  // must act as a negative count larger than the list and remove all three.
  const std::vector<Case> cases = {
      {"2", ":2\r\n", "*3\r\n$1\r\nb\r\n$1\r\nc\r\n$1\r\na\r\n"},
      {"-2", ":2\r\n", "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"},
      {"0", ":3\r\n", "*2\r\n$1\r\nb\r\n$1\r\nc\r\n"},
      {"-9223372036854775808", ":3\r\n", "*2\r\n$1\r\nb\r\n$1\r\nc\r\n"},
  };
  for (int8_t enc : {OBJ_ENCODING_QUICKLIST, OBJ_ENCODING_LINKEDLIST}) {
    for (const Case& c : cases) {
      Load(enc, "k", {"a", "b", "a", "c", "a"});
      EXPECT_EQ(Run({"LREM", "k", c.count, "a"}), c.removed) << "encoding " << int(enc) << ", count " << c.count;
      EXPECT_EQ(Run({"LRANGE", "k", "0", "-1"}), c.left) << "encoding " << int(enc) << ", count " << c.count;
      Run({"DEL", "k"});
    }
  }
}

TEST_F(ListCommandsBothEncodings, LinkedListKeepsItsEncoding) {
  Load(OBJ_ENCODING_LINKEDLIST, "k", {"a"});
  Run({"RPUSH", "k", "b", "c"});
  // Removing b leaves a and c, so the key survives to be looked up; a list emptied by LREM would
  // lose its key.
  Run({"LREM", "k", "0", "b"});
  const DataEntry* o = Db()->lookupKeyRead("k");
  ASSERT_NE(o, nullptr);
  // Writes change a linked list where it is and do not convert it; only a newly created list gets
  // the quicklist encoding.
  EXPECT_EQ(o->Encoding, OBJ_ENCODING_LINKEDLIST);
  Run({"RPUSH", "fresh", "x"});
  EXPECT_EQ(Db()->lookupKeyRead("fresh")->Encoding, OBJ_ENCODING_QUICKLIST);
}

// The feed hook gets no context argument for the test's own state, so it finds the vector through
// this pointer, which must be set before any command runs with the hook installed.
std::vector<std::string>* gListFed;
void recordListFeed(Engine&, int, Argv argv) {
  std::string line;
  for (auto a : argv) line += (line.empty() ? "" : " ") + std::string(a);
  gListFed->push_back(line);
}

// Only writes that changed something reach the replicas; LTRIM always does
// once it has found its list.
TEST_F(ListCommandsBothEncodings, NoOpWritesAreNotPropagated) {
  struct Case {
    std::vector<std::string> args;
    bool propagated;
  };
  // The cases run in order on one list, starting from a b. LINSERT and LREM add and remove x,
  // RPUSHX gives a b c, LSET z b c and RPOPLPUSH c z b. LTRIM 0 -1 then keeps all three and still
  // counts as a write.
  const std::vector<Case> cases = {
      {{"LINSERT", "k", "BEFORE", "nope", "x"}, false},
      {{"LINSERT", "k", "AFTER", "a", "x"}, true},
      {{"LREM", "k", "0", "nope"}, false},
      {{"LREM", "k", "1", "x"}, true},
      {{"LPUSHX", "nokey", "a"}, false},
      {{"RPUSHX", "k", "c"}, true},
      {{"LSET", "k", "99", "z"}, false},
      {{"LSET", "k", "0", "z"}, true},
      {{"LPOP", "nokey"}, false},
      {{"LMOVE", "nokey", "k", "LEFT", "LEFT"}, false},
      {{"RPOPLPUSH", "k", "k"}, true},
      {{"LTRIM", "nokey", "0", "-1"}, false},
      {{"LTRIM", "k", "0", "-1"}, true},
      {{"LTRIM", "k", "5", "10"}, true},
  };
  std::vector<std::string> fed;
  gListFed = &fed;
  upcalls_detail::table.ReplicationFeedSlaves = recordListFeed;
  for (int8_t enc : {OBJ_ENCODING_QUICKLIST, OBJ_ENCODING_LINKEDLIST}) {
    Load(enc, "k", {"a", "b"});
    for (const auto& cs : cases) {
      std::string line;
      for (const auto& a : cs.args) line += (line.empty() ? "" : " ") + a;
      // Emptied before each command, so the comparison below sees just what this command fed: its
      // own words once, or nothing.
      fed.clear();
      Run(cs.args);
      EXPECT_EQ(fed, cs.propagated ? std::vector<std::string>{line} : std::vector<std::string>{})
          << "encoding " << int(enc) << ": " << line;
    }
    // The last LTRIM starts at index 5 of a three-element list, so nothing is kept and the key is
    // removed. The next Load relies on that.
    EXPECT_EQ(Run({"EXISTS", "k"}), ":0\r\n");
  }
  gListFed = nullptr;
}

// Lists of four-entry nodes kept compressed beyond the end nodes, the keys
// "src" (24 elements, two values in runs of four) and "dst" (12).
struct CompressedListCommands : testing::TypesTest {
  static DataEntry* compressed(int n) {
    auto ql = quicklist::NewQuickListWithOption(4, 1);
    // With i / 4 % 2 choosing the letter and i % 4 / 3 the digit, the nodes alternate between y0
    // y0 y0 y1 and x0 x0 x0 x1. The long runs of one letter give the compressor something to
    // shrink.
    for (int i = 0; i < n; i++) ql->PushTail(std::string(60, i / 4 % 2 ? 'x' : 'y') + std::to_string(i % 4 / 3));
    // release() hands the quicklist to the entry, which owns it from then on.
    return NewDataEntry(define::OBJ_LIST, OBJ_ENCODING_QUICKLIST, ql.release());
  }

  // Each attempt starts from the same contents, so images can be compared as text. "new" is
  // deleted too, because one command creates it.
  void reset() {
    for (const char* k : {"src", "dst", "new"}) Db()->dbDelete(k);
    ASSERT_TRUE(Db()->dbAdd("src", compressed(24)));
    ASSERT_TRUE(Db()->dbAdd("dst", compressed(12)));
  }

  // Writes all three keys into one text, so an element that moved, vanished or doubled changes it.
  // LOOKUP_NOTOUCH keeps this look from counting as an access to the key.
  std::string image() {
    std::string out;
    for (const char* k : {"src", "dst", "new"}) {
      out += std::string(k) + ":";
      if (const DataEntry* o = Db()->lookupKeyReadWithFlags(k, LOOKUP_NOTOUCH))
        for (const std::string& v : contents(const_cast<DataEntry*>(o))) out += " " + v;
      out += "\n";
    }
    return out;
  }

  // Runs the command on a fresh client with `allowed` allocations to spare.
  void runWith(int allowed, const std::vector<std::string>& args) {
    Client* fresh = NewTestClient();
    // Encoded before the countdown starts, so that building the request uses up none of the
    // allowed allocations.
    const std::string bytes = testing::Encode(args);
    velk::testing::CompletesWith(allowed, [&] { Feed(fresh, bytes); });
  }
};

// A list command meeting a failed allocation at any point leaves every key
// as it was, or as the command leaves it with memory to spare: no element
// is lost or doubled on the way.
TEST_F(CompressedListCommands, AreMadeWholeOrNotAtAll) {
  const std::string x0 = std::string(60, 'x') + "0", y1 = std::string(60, 'y') + "1";
  // In src, x0 occurs nine times, in three nodes, and y1 at indexes 3, 11 and 19. LTRIM 9 10 keeps
  // two elements from the middle of one node, and LSET 13 also hits an inner node. LPOS changes
  // nothing, so its images before and after are equal.
  const std::vector<std::vector<std::string>> commands = {
      {"LREM", "src", "0", x0},
      {"LREM", "src", "-3", y1},
      {"LTRIM", "src", "9", "10"},
      {"LTRIM", "src", "5", "-6"},
      {"LINSERT", "src", "BEFORE", y1, std::string(300, 'n')},
      {"LSET", "src", "13", std::string(300, 's')},
      {"LPOS", "src", x0, "COUNT", "0"},
      {"LMOVE", "src", "dst", "RIGHT", "LEFT"},
      {"LMOVE", "src", "dst", "LEFT", "RIGHT"},
      {"LMOVE", "src", "src", "LEFT", "RIGHT"},
      {"RPOPLPUSH", "src", "new"},
      {"RPOPLPUSH", "dst", "src"},
  };
  for (const auto& args : commands) {
    // Reads three words, so each command in the table needs at least that many.
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    reset();
    const std::string before = image();
    constexpr int kPlenty = 1 << 30;
    Client* probe = NewTestClient();
    const std::string bytes = testing::Encode(args);
    int used = 0;
    // A first run with ample memory gives both the finished image and the number of allocations
    // the command makes. That number is read inside the callback, while the countdown is still
    // running.
    velk::testing::CompletesWith(kPlenty, [&] {
      Feed(probe, bytes);
      used = kPlenty - velk::testing::AllocationsLeft();
    });
    const std::string after = image();
    // Without a single allocation the loop below would have no failure to provoke.
    ASSERT_NE(used, 0);
    // With n allowed, allocation n + 1 is the one that fails. If the command makes 7, the loop
    // runs it 8 times, from 0 to 7, the last time with just enough.
    for (int allowed = 0; allowed <= used; allowed++) {
      reset();
      runWith(allowed, args);
      const std::string now = image();
      // Either image is accepted at every count, because the failure may come before the change or
      // after it.
      EXPECT_TRUE(now == before || now == after) << "after " << allowed << " allocations:\n" << now;
    }
  }
}

}  // namespace
}  // namespace velk::engine
