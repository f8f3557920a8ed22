// Stream nodes byte by byte, IDs, appending and trimming, copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datastruct/stream/stream.h"
#include "stream_helpers.h"

namespace velk::stream {
namespace {

using testing::Add;
using testing::Elements;
using testing::Node;
using testing::NodeKeys;

TEST(StreamID, KeyFormOrdersLikeIDs) {
  // The neighbours sit where a wrong byte order would show: 255 to 256 carries into a higher byte,
  // and 0-max to 1-0 checks that ms outranks seq.
  const ID ids[] = {{0, 0}, {0, 1}, {0, UINT64_MAX}, {1, 0}, {255, 7}, {256, 0}, {UINT64_MAX, UINT64_MAX}};
  for (size_t i = 0; i + 1 < std::size(ids); i++) {
    uint8_t a[16], b[16];
    ids[i].Encode(a);
    ids[i + 1].Encode(b);
    EXPECT_LT(std::memcmp(a, b, 16), 0) << i;
    EXPECT_LT(ids[i].Compare(ids[i + 1]), 0);
    ID back;
    back.Decode(a);
    EXPECT_EQ(back, ids[i]);
  }
  uint8_t k[16];
  // Each ms byte equals its position plus one, so the checks show that ms fills bytes 0 to 7 and
  // seq bytes 8 to 15, both with the highest byte first.
  ID{0x0102030405060708ULL, 9}.Encode(k);
  EXPECT_EQ(k[0], 1);
  EXPECT_EQ(k[7], 8);
  EXPECT_EQ(k[15], 9);
  EXPECT_EQ((ID{5, 3}).CreateString(), "5-3");
  EXPECT_EQ(MaxID().CreateString(), "18446744073709551615-18446744073709551615");
}

TEST(StreamID, IncrAndNext) {
  // A full seq carries into ms.
  ID a{5, UINT64_MAX};
  EXPECT_EQ(a.IncrID(), 0);
  EXPECT_EQ(a, (ID{6, 0}));
  ID m = MaxID();
  // The largest ID wraps to 0-0, and only the -1 tells the caller so.
  EXPECT_EQ(m.IncrID(), -1);
  EXPECT_EQ(m, (ID{0, 0}));

  // A clock ahead of the last ms starts a new ms at seq 0.
  EXPECT_EQ(NextID(ID{5, 9}, 10), (ID{10, 0}));
  // A clock set back never gives a smaller ID.
  EXPECT_EQ(NextID(ID{50, 9}, 10), (ID{50, 10}));
  EXPECT_EQ(NextID(ID{10, 3}, 10), (ID{10, 4}));
  // The wrap to 0-0 comes back as an ordinary ID, with no error value as IncrID gives.
  EXPECT_EQ(NextID(MaxID(), 10), (ID{0, 0}));
}

TEST(StreamNode, FirstEntryIsSameFields) {
  Stream s;
  Add(s, {5, 1}, {"a", "1", "bb", "xyz"});
  auto keys = NodeKeys(s);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], (ID{5, 1}));
  // The master entry is live count, deleted count, number of fields, the names and a closing 0.
  // The entry after it is flags, ms and seq as differences from the node's key, the values, and a
  // back count. Flag 2 marks an entry with the master's fields, which stores no names; its back
  // count of 5 covers three header elements and two values.
  EXPECT_EQ(Elements(Node(s, keys[0])),
            (std::vector<std::string>{"1", "0", "2", "a", "bb", "0",  // master entry
                                      "2", "0", "0", "1", "xyz", "5"}));
  EXPECT_EQ(s.length, 1u);
  EXPECT_EQ(s.last_id, (ID{5, 1}));
}

TEST(StreamNode, OtherFieldsCarryTheirNames) {
  Stream s;
  Add(s, {5, 10}, {"a", "1", "b", "2"});
  Add(s, {5, 11}, {"b", "3", "a", "4"});  // same names, other order
  Add(s, {6, 0}, {"a", "5"});             // fewer fields; seq below the master's
  Add(s, {6, 1}, {"a", "6", "b", "7"});   // same again
  // An entry with its own names also stores its field count, so its back count is 4 plus two for
  // each field: 8 for 5-11 and 6 for 6-0. Differences are signed: 6-0 against the master 5-10 is 1
  // and -10. Names in another order count as other fields, so 5-11 repeats them, while 6-1 matches
  // the master again.
  EXPECT_EQ(Elements(Node(s, {5, 10})),
            (std::vector<std::string>{"4", "0", "2", "a", "b", "0",
                                      "2", "0", "0", "1", "2", "5",
                                      "0", "0", "1", "2", "b", "3", "a", "4", "8",
                                      "0", "1", "-10", "1", "a", "5", "6",
                                      "2", "1", "-9", "6", "7", "5"}));
  std::vector<ID> ids;
  Iterator it;
  it.Start(&s, nullptr, nullptr, false);
  ID id;
  int64_t n;
  while (it.GetID(&id, &n)) ids.push_back(id);
  it.Stop();
  // Adding the differences back must restore the IDs, including the negative seq: 10 plus -10
  // gives 6-0.
  EXPECT_EQ(ids, (std::vector<ID>{{5, 10}, {5, 11}, {6, 0}, {6, 1}}));
}

TEST(StreamNode, SplitsAtTheByteLimit) {
  // The first entry leaves a tail of T bytes; an entry whose names and
  // values bring T to 4096 starts a node, one byte less does not.
  for (int extra : {0, 1}) {
    Stream s;
    Add(s, {1, 0}, {"f", "v"});
    const uint32_t tail = Node(s, {1, 0})->GetTotalBytes();
    // The tail, the name and the value add up to 4095 + extra, so extra 1 reaches the limit
    // exactly. The sum leaves out the bytes that encoding adds to the elements.
    const size_t valueLen = 4096 - tail - 1 - 1 + extra;  // field "f" is 1 byte
    Add(s, {2, 0}, {"f", std::string(valueLen, 'x')});
    EXPECT_EQ(NodeKeys(s).size(), extra ? 2u : 1u) << "tail " << tail << " extra " << extra;
  }
}

TEST(StreamNode, SplitsAtTheEntryLimit) {
  Stream s;
  for (uint64_t i = 1; i <= STREAM_NODE_MAX_ENTRIES + 1; i++) Add(s, {i, 0}, {"f", "v"});
  auto keys = NodeKeys(s);
  // Small entries fill 4096 bytes before 1024 entries.
  ASSERT_GE(keys.size(), 2u);
  uint64_t total = 0;
  // Element 0 of a node is its live count, so the sum over all nodes must equal the number of
  // entries added.
  for (const ID& k : keys) total += uint64_t(std::stoll(Elements(Node(s, k))[0]));
  EXPECT_EQ(total, STREAM_NODE_MAX_ENTRIES + 1u);

  // Set only now, so the part above runs with the default limits. With three entries to a node,
  // seven entries open nodes at 1, 4 and 7.
  testing::NodeLimits limits(4096, 3);
  Stream t;
  for (uint64_t i = 1; i <= 7; i++) Add(t, {i, 0}, {"f", "v"});
  EXPECT_EQ(NodeKeys(t), (std::vector<ID>{{1, 0}, {4, 0}, {7, 0}}));
  // A node closed by the entry limit is trimmed to its size.
  EXPECT_EQ(Node(t, {1, 0})->Data().size(), Node(t, {1, 0})->GetTotalBytes());
}

TEST(StreamAppend, RefusesSmallerIDsAndChangesNothing) {
  Stream s;
  Add(s, {5, 0}, {"a", "1"});
  std::string_view argv[] = {"a", "2"};
  // A value no append here would give, to show that a refused append leaves the output alone.
  ID out{99, 99};
  ID same{5, 0}, older{4, 9};
  EXPECT_EQ(s.AppendItem(argv, 1, &out, &same), kErrIDTooSmall);
  EXPECT_EQ(s.AppendItem(argv, 1, &out, &older), kErrIDTooSmall);
  EXPECT_EQ(out, (ID{99, 99}));
  EXPECT_EQ(s.length, 1u);
  // Five master elements (two counts, field count, one name, closing 0) and five for the single
  // entry; a refused append adds none.
  EXPECT_EQ(Elements(Node(s, {5, 0})).size(), 10u);
  // Without an ID: NextID of the last one.
  EXPECT_TRUE(s.AppendItem(argv, 1, &out, nullptr).empty());
  EXPECT_GT(out, (ID{5, 0}));
}

TEST(StreamTrim, ThreeNodesOfAHundred) {
  testing::NodeLimits limits(4096, 100);
  for (bool approx : {true, false}) {
    Stream s;
    for (uint64_t i = 1; i <= 300; i++) Add(s, {i, 0}, {"f", std::to_string(i)});
    ASSERT_EQ(NodeKeys(s).size(), 3u);
    // An approximate trim drops whole nodes only: 300 falls to 200, and losing another node would
    // leave 100, below the 150 asked for, so it stops. An exact trim goes on inside node 101-0 and
    // flags 101-0 to 150-0 as deleted.
    EXPECT_EQ(s.TrimByLength(150, approx), approx ? 100 : 150);
    EXPECT_EQ(s.length, approx ? 200u : 150u);
    EXPECT_EQ(NodeKeys(s), (std::vector<ID>{{101, 0}, {201, 0}}));
    auto second = Elements(Node(s, {101, 0}));
    // Flagged entries move from the live count to the deleted count, so the exact trim leaves 50
    // and 50, and the node keeps its key 101-0 although its first live entry is 151-0.
    EXPECT_EQ(second[0], approx ? "100" : "50");
    EXPECT_EQ(second[1], approx ? "0" : "50");
    ID first;
    Iterator it;
    it.Start(&s, nullptr, nullptr, false);
    int64_t n;
    ASSERT_TRUE(it.GetID(&first, &n));
    it.Stop();
    EXPECT_EQ(first, approx ? (ID{101, 0}) : (ID{151, 0}));
    EXPECT_EQ(s.last_id, (ID{300, 0}));
    // A stream already shorter than the limit loses nothing.
    EXPECT_EQ(s.TrimByLength(1000, approx), 0);
  }
}

TEST(StreamTrim, ZeroRemovesTheOnlyNodeAndSkipsDeleted) {
  Stream s;
  for (uint64_t i = 1; i <= 10; i++) Add(s, {i, 0}, {"f", "v"});
  // Dropping the only node leaves exactly the 0 asked for, so even the approximate trim may take
  // it.
  EXPECT_EQ(s.TrimByLength(0, true), 10);
  EXPECT_TRUE(NodeKeys(s).empty());
  EXPECT_EQ(s.length, 0u);

  Stream t;
  for (uint64_t i = 1; i <= 10; i++) Add(t, {i, 0}, {"f", "v"});
  ASSERT_TRUE(t.DeleteItem({2, 0}));
  // 9 live: trimming to 6 flags 1-0, skips 2-0 (already deleted), then 3-0 and 4-0.
  EXPECT_EQ(t.TrimByLength(6, false), 3);
  auto e = Elements(Node(t, {1, 0}));
  EXPECT_EQ(e[0], "6");
  // One entry deleted earlier plus three trimmed ones.
  EXPECT_EQ(e[1], "4");
  ID first;
  Iterator it;
  it.Start(&t, nullptr, nullptr, false);
  int64_t n;
  ASSERT_TRUE(it.GetID(&first, &n));
  it.Stop();
  EXPECT_EQ(first, (ID{5, 0}));
}

TEST(StreamCopy, EntriesWithoutGroups) {
  Stream s;
  Add(s, {1, 0}, {"a", "1"});
  Add(s, {2, 0}, {"a", "2", "b", "3"});
  // The deleted entry stays in the node as a flagged entry. The copy must hold the same elements,
  // with a length of 1.
  s.DeleteItem({1, 0});
  s.CreateCG("g", {1, 0});
  std::unique_ptr<Stream> c(s.Copy());
  EXPECT_EQ(c->length, 1u);
  EXPECT_EQ(c->last_id, (ID{2, 0}));
  // Copy without an argument leaves the groups behind, although the source has one.
  EXPECT_EQ(c->cgroups, nullptr);
  EXPECT_EQ(NodeKeys(*c), NodeKeys(s));
  EXPECT_EQ(Elements(Node(*c, {1, 0})), Elements(Node(s, {1, 0})));
  // Independent bytes.
  c->DeleteItem({2, 0});
  EXPECT_TRUE(s.EntryExists({2, 0}));
}

TEST(StreamMemSize, SamplesAndExtrapolates) {
  testing::NodeLimits limits(4096, 10);
  Stream s;
  for (uint64_t i = 1; i <= 40; i++) Add(s, {i, 0}, {"f", "v"});
  ASSERT_EQ(NodeKeys(s).size(), 4u);
  // The part that depends on the tree alone: 16 for each of the four listpacks and 128 for each
  // tree node.
  const uint64_t base = 16 * 4 + 128 * uint64_t(s.rx.numnodes);
  // Each node holds ten entries of the same shape and ID differences, so the size of one serves
  // for all four.
  uint64_t node = Node(s, {1, 0})->GetTotalBytes();
  // All four sampled: twice the sum plus 40.
  EXPECT_EQ(s.MemSize(10), base + 2 * (4 * node) + 40);
  // No sample: only the last node and the base.
  EXPECT_EQ(s.MemSize(0), base + Node(s, {31, 0})->GetTotalBytes() + 40);
}

}  // namespace
}  // namespace velk::stream
