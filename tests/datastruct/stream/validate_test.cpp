// The node validator against what the server writes, truncated and
// corrupted nodes, and the order check over a whole node tree.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "datastruct/stream/stream.h"
#include "stream_helpers.h"

namespace velk::stream {
namespace {

using testing::Add;
using testing::Node;
using testing::NodeKeys;

std::string Key(ID id) {
  uint8_t k[16];
  id.Encode(k);
  return std::string(reinterpret_cast<char*>(k), 16);
}

bool Valid(Listpack* lp, ID key, std::string* err = nullptr) {
  return ValidateNode(Key(key), lp->Data().data(), lp->GetTotalBytes(), err);
}

bool AllNodesValid(Stream& s) {
  for (const ID& k : NodeKeys(s)) {
    std::string err;
    if (!Valid(Node(s, k), k, &err)) {
      ADD_FAILURE() << k.CreateString() << ": " << err;
      return false;
    }
  }
  std::string err;
  EXPECT_TRUE(ValidateStream(&s, &err)) << err;
  return true;
}

// Mixed layouts, a deleted entry, a node boundary.
void Fill(Stream& s) {
  Add(s, {1, 0}, {"a", "1", "b", "2"});
  Add(s, {1, 5}, {"b", "x", "a", "y"});
  Add(s, {2, 0}, {"a", "-7"});
  Add(s, {3, 0}, {"a", "1", "b", std::string(100, 'z')});
  s.DeleteItem({1, 5});
}

TEST(StreamValidate, AcceptsWhatTheServerWrites) {
  Stream s;
  Fill(s);
  EXPECT_TRUE(AllNodesValid(s));

  testing::NodeLimits limits(4096, 4);
  Stream t;
  for (uint64_t i = 1; i <= 30; i++) Add(t, {i, i % 3}, {"f", std::to_string(i * 1000)});
  t.TrimByLength(17, false);
  t.DeleteItem({20, 2});
  EXPECT_TRUE(AllNodesValid(t));
}

TEST(StreamValidate, DeletedEntryAboveTheLastID) {
  // Live 10-0, deleted 11-0, then the top moved below it: the next entry
  // lands after the deleted one with a smaller ID.
  Stream s;
  Add(s, {10, 0}, {"f", "v"});
  Add(s, {11, 0}, {"f", "v"});
  ASSERT_TRUE(s.DeleteItem({11, 0}));
  s.last_id = {10, 5};
  Add(s, {10, 6}, {"f", "v"});
  ASSERT_EQ(NodeKeys(s).size(), 1u);
  EXPECT_TRUE(AllNodesValid(s));
}

TEST(StreamValidate, EveryTruncationFails) {
  Stream s;
  Fill(s);
  Listpack* lp = Node(s, {1, 0});
  const uint32_t total = lp->GetTotalBytes();
  for (uint32_t len = 0; len < total; len++) {
    std::vector<uint8_t> bytes(lp->Data().begin(), lp->Data().begin() + len);
    EXPECT_FALSE(ValidateNode(Key({1, 0}), bytes.data(), bytes.size())) << len;
  }
  EXPECT_FALSE(ValidateNode(Key({1, 0}).substr(0, 15), lp->Data().data(), total));
}

TEST(StreamValidate, CorruptedElements) {
  // Elements of node 1-0: count deleted N a b 0 | 2 0 0 1 2 5 | 1 0 5 2 b x a y 8 | 0 1 0 1 a -7 6 |
  // 0 2 -1 2 a 1 b zzz 8
  struct Case {
    int index;
    int64_t value;
    const char* what;
  } cases[] = {
      {0, 4, "live count too high"},   {0, 2, "live count too low"},
      {1, 0, "deleted count"},         {2, 3, "master field count"},
      {5, 1, "terminator"},            {6, 4, "unknown flag bit"},
      {6, 10, "unknown flag bits"},    {11, 4, "same-fields back count"},
      {15, 3, "field count"},          {20, 9, "back count"},
      {12, 0, "deleted entry losing its flag"},
  };
  for (const auto& c : cases) {
    Stream s;
    Fill(s);
    Listpack copy = Node(s, {1, 0})->Copy();
    ASSERT_TRUE(Valid(&copy, {1, 0})) << c.what;
    uint8_t* p = copy.Seek(c.index);
    ASSERT_NE(p, nullptr) << c.what;
    copy.ReplaceInteger(&p, c.value);
    EXPECT_FALSE(Valid(&copy, {1, 0})) << c.what;
  }
  // A string where a count must be.
  Stream s;
  Fill(s);
  Listpack copy = Node(s, {1, 0})->Copy();
  uint8_t* p = copy.Seek(7);
  copy.Insert(reinterpret_cast<const uint8_t*>("ms"), 2, p, listpack::LP_REPLACE, nullptr);
  EXPECT_FALSE(Valid(&copy, {1, 0}));
}

TEST(StreamValidate, RandomDamageNeverCrashesAndWalksWhenAccepted) {
  std::mt19937 rng(12345);
  Stream src;
  Fill(src);
  const std::vector<uint8_t> good(Node(src, {1, 0})->Data().begin(),
                                  Node(src, {1, 0})->Data().begin() + Node(src, {1, 0})->GetTotalBytes());
  int accepted = 0;
  for (int round = 0; round < 3000; round++) {
    std::vector<uint8_t> bytes = good;
    int flips = 1 + int(rng() % 3);
    for (int i = 0; i < flips; i++) bytes[rng() % bytes.size()] = uint8_t(rng());
    if (!ValidateNode(Key({1, 0}), bytes.data(), bytes.size())) continue;
    accepted++;
    // An accepted node is walked both ways and appended to without harm.
    auto lp = listpack::Listpack::NewlpWithData(bytes);
    ASSERT_TRUE(lp);
    Stream s;
    s.rx.Insert(reinterpret_cast<const uint8_t*>(Key({1, 0}).data()), 16, new Listpack(std::move(*lp)), nullptr);
    ValidateStream(&s);
    for (bool rev : {false, true}) {
      Iterator it;
      it.Start(&s, nullptr, nullptr, rev);
      ID id;
      int64_t n;
      while (it.GetID(&id, &n))
        for (int64_t i = 0; i < n; i++) {
          Field f, v;
          it.GetField(&f, &v);
        }
      it.Stop();
    }
  }
  // Value bytes may change freely, so some damage is accepted.
  EXPECT_GT(accepted, 0);
}

TEST(StreamValidate, OrderAcrossNodes) {
  Stream a, b;
  Add(a, {5, 0}, {"f", "v"});
  Add(a, {6, 0}, {"f", "v"});
  Add(b, {3, 0}, {"f", "v"});
  Add(b, {4, 0}, {"f", "v"});
  // Node keys 1-0 and 2-0 holding 5-0,6-0 then 3-0,4-0.
  Stream s;
  s.rx.Insert(reinterpret_cast<const uint8_t*>(Key({1, 0}).data()), 16, new Listpack(Node(a, {5, 0})->Copy()), nullptr);
  s.rx.Insert(reinterpret_cast<const uint8_t*>(Key({2, 0}).data()), 16, new Listpack(Node(b, {3, 0})->Copy()), nullptr);
  std::string err;
  EXPECT_FALSE(ValidateStream(&s, &err));
  EXPECT_FALSE(err.empty());

  // Two nodes under one key: the later listpack replaces the earlier one,
  // and the order check sees the tree after the replacement.
  void* old = nullptr;
  s.rx.Insert(reinterpret_cast<const uint8_t*>(Key({2, 0}).data()), 16, new Listpack(Node(a, {5, 0})->Copy()), &old);
  delete static_cast<Listpack*>(old);
  s.rx.Remove(reinterpret_cast<const uint8_t*>(Key({1, 0}).data()), 16, &old);
  delete static_cast<Listpack*>(old);
  EXPECT_TRUE(ValidateStream(&s));
}

}  // namespace
}  // namespace velk::stream
