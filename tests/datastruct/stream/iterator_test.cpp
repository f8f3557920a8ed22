// The entry iterator over ranges in both directions, deletion through it,
// and the entry helpers built on it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "datastruct/stream/stream.h"
#include "stream_helpers.h"

namespace velk::stream {
namespace {

using testing::Add;
using testing::NodeKeys;

// "ms-seq:f=v,f=v" per entry of a walk.
std::vector<std::string> Walk(Stream& s, std::optional<ID> start, std::optional<ID> end, bool rev) {
  std::vector<std::string> out;
  Iterator it;
  // A null bound leaves that end of the range open.
  it.Start(&s, start ? &*start : nullptr, end ? &*end : nullptr, rev);
  ID id;
  int64_t n;
  while (it.GetID(&id, &n)) {
    std::string e = id.CreateString() + ":";
    for (int64_t i = 0; i < n; i++) {
      Field f, v;
      // One call is needed for each of the n fields that GetID reported.
      it.GetField(&f, &v);
      e += (i ? "," : "") + std::string(f.View()) + "=" + std::string(v.View());
    }
    out.push_back(e);
  }
  it.Stop();
  return out;
}

// Ten entries 1-0 .. 10-0 over nodes of three, 4-0 and 8-0 deleted, mixed
// field layouts.
struct StreamIter : ::testing::Test {
  // Declared before the stream so that the limits hold while entries are added and are restored
  // only after the stream is destroyed.
  testing::NodeLimits limits{4096, 3};
  Stream s;
  void SetUp() override {
    for (uint64_t i = 1; i <= 10; i++) {
      // Multiples of three use other names than the node's first entry, so 3-0, 6-0 and 9-0 each
      // carry their own field names.
      if (i % 3 == 0) Add(s, {i, 0}, {"x", std::to_string(i), "y", "1"});
      else Add(s, {i, 0}, {"f", std::to_string(i)});
    }
    // 4-0 is the first entry of its node and 8-0 the middle one of node 7-0, so walks must step
    // over deleted entries in both places.
    ASSERT_TRUE(s.DeleteItem({4, 0}));
    ASSERT_TRUE(s.DeleteItem({8, 0}));
  }
  static std::vector<std::string> Reversed(std::vector<std::string> v) {
    std::reverse(v.begin(), v.end());
    return v;
  }
};

TEST_F(StreamIter, RangesBothWays) {
  struct Case {
    std::optional<ID> start, end;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt,
       {"1-0:f=1", "2-0:f=2", "3-0:x=3,y=1", "5-0:f=5", "6-0:x=6,y=1", "7-0:f=7", "9-0:x=9,y=1",
        "10-0:f=10"}},
      {ID{5, 0}, ID{5, 0}, {"5-0:f=5"}},
      {ID{4, 0}, ID{4, 0}, {}},                      // deleted
      {ID{4, 5}, ID{4, 9}, {}},                      // absent
      {ID{2, 1}, ID{6, 0}, {"3-0:x=3,y=1", "5-0:f=5", "6-0:x=6,y=1"}},  // start inside a node
      {ID{0, 0}, ID{1, 0}, {"1-0:f=1"}},             // start below the first master
      {ID{8, 0}, std::nullopt, {"9-0:x=9,y=1", "10-0:f=10"}},
      {ID{11, 0}, std::nullopt, {}},
      {ID{6, 0}, ID{5, 0}, {}},                      // inverted
  };
  for (const auto& c : cases) {
    std::string label = (c.start ? c.start->CreateString() : "-") + " " + (c.end ? c.end->CreateString() : "+");
    // Both directions share one expected list: the reverse walk takes the same start and end, not
    // swapped, and must give the list backwards.
    EXPECT_EQ(Walk(s, c.start, c.end, false), c.want) << label;
    EXPECT_EQ(Walk(s, c.start, c.end, true), Reversed(c.want)) << label;
  }
}

TEST_F(StreamIter, UnreadFieldsAreSkipped) {
  // Callers that only look at IDs still walk correctly both ways.
  for (bool rev : {false, true}) {
    Iterator it;
    it.Start(&s, nullptr, nullptr, rev);
    ID id;
    int64_t n;
    // GetField is not called, so GetID itself has to get past the unread fields. Ten entries less
    // the two deleted ones leave 8.
    int count = 0;
    while (it.GetID(&id, &n)) count++;
    it.Stop();
    EXPECT_EQ(count, 8) << rev;
  }
}

TEST(StreamIterInts, ShortIntegerAfterLongerOne) {
  Stream s;
  Add(s, {1, 0}, {"f", "12345"});
  // The length must belong to this value: digits left over from 12345 must not show after 12.
  Add(s, {2, 0}, {"f", "12"});
  // Names and values may contain zero bytes, so lengths are given explicitly. The expected text
  // has 9 bytes: 4 for "3-0:", 3 for the name, 1 for the equals sign and 1 for the value.
  Add(s, {3, 0}, {std::string("a\0b", 3), std::string("\0", 1)});
  EXPECT_EQ(Walk(s, std::nullopt, std::nullopt, false),
            (std::vector<std::string>{"1-0:f=12345", "2-0:f=12", std::string("3-0:a\0b=\0", 9)}));
}

TEST_F(StreamIter, RemoveWhileWalking) {
  for (bool rev : {false, true}) {
    Stream t;
    for (uint64_t i = 1; i <= 7; i++) Add(t, {i, 0}, {"f", std::to_string(i)});
    Iterator it;
    it.Start(&t, nullptr, nullptr, rev);
    ID id;
    int64_t n;
    std::vector<std::string> seen;
    while (it.GetID(&id, &n)) {
      seen.push_back(id.CreateString());
      // The entry removed is the one GetID has just returned. The walk must still reach all 7,
      // with nodes starting at 1-0, 4-0 and 7-0, although 2-0, 4-0 and 6-0 go on the way.
      if (id.ms % 2 == 0) it.RemoveEntry(id);
    }
    it.Stop();
    EXPECT_EQ(seen.size(), 7u) << rev;
    EXPECT_EQ(t.length, 4u);
    EXPECT_EQ(Walk(t, std::nullopt, std::nullopt, false),
              (std::vector<std::string>{"1-0:f=1", "3-0:f=3", "5-0:f=5", "7-0:f=7"}));
  }
}

TEST_F(StreamIter, DeleteLastLiveEntryDropsTheNode) {
  // Node 4-0 holds 4-0 (deleted), 5-0 and 6-0.
  ASSERT_EQ(NodeKeys(s), (std::vector<ID>{{1, 0}, {4, 0}, {7, 0}, {10, 0}}));
  EXPECT_TRUE(s.DeleteItem({5, 0}));
  // 6-0 is still live, so the node stays; deleting it next takes the key out of the tree.
  EXPECT_EQ(NodeKeys(s).size(), 4u);
  EXPECT_TRUE(s.DeleteItem({6, 0}));
  EXPECT_EQ(NodeKeys(s), (std::vector<ID>{{1, 0}, {7, 0}, {10, 0}}));
  // The fixture leaves 8 live entries, and two more are gone now.
  EXPECT_EQ(s.length, 6u);
  EXPECT_FALSE(s.DeleteItem({6, 0}));
  EXPECT_FALSE(s.EntryExists({6, 0}));
  EXPECT_TRUE(s.EntryExists({7, 0}));
  EXPECT_FALSE(s.EntryExists({7, 1}));
}

TEST_F(StreamIter, LastValidID) {
  ID out;
  s.LastValidID(&out);
  EXPECT_EQ(out, (ID{10, 0}));
  // 8-0 is already deleted, so once 10-0 and 9-0 go the last live entry is 7-0. The stream's
  // last_id stays at 10-0, as deletion does not lower it.
  s.DeleteItem({10, 0});
  s.DeleteItem({9, 0});
  s.LastValidID(&out);
  EXPECT_EQ(out, (ID{7, 0}));
  EXPECT_EQ(s.last_id, (ID{10, 0}));
  Stream empty;
  // With no entries the output is not written, so a caller keeps whatever value it put there.
  ID keep{42, 42};
  empty.LastValidID(&keep);
  EXPECT_EQ(keep, (ID{42, 42}));
}

}  // namespace
}  // namespace velk::stream
