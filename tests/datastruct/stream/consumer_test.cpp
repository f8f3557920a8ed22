// Consumer groups, consumers and their pending entries.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "datastruct/stream/stream.h"

namespace velk::stream {
namespace {

// Makes `id` pending for consumer c as a delivery does.
NACK* Deliver(ConsumerGroup* g, Consumer* c, ID id) {
  uint8_t k[16];
  id.Encode(k);
  NACK* n = CreateNACK(c);
  // Insert gives 1 for a new key, so an ID that is already pending fails here. Both trees hold the
  // same NACK pointer, which is why a change made through one list shows in the other.
  EXPECT_EQ(g->Pel.Insert(k, 16, n, nullptr), 1);
  EXPECT_EQ(c->Pel.Insert(k, 16, n, nullptr), 1);
  return n;
}

bool InPel(rax::Rax& pel, ID id) {
  uint8_t k[16];
  id.Encode(k);
  // A missing key comes back as the raxNotFound sentinel, so a null test would not detect it.
  return pel.Find(k, 16) != rax::raxNotFound;
}

TEST(StreamGroups, CreateAndLookup) {
  Stream s;
  EXPECT_EQ(s.LookupCG("g"), nullptr);
  // Looking up a group does not make the tree; it stays null until the first CreateCG.
  EXPECT_EQ(s.cgroups, nullptr);
  ConsumerGroup* g = s.CreateCG("g", {5, 0});
  ASSERT_NE(g, nullptr);
  // A taken name gives null and keeps the old group: Last_id stays 5-0 and does not become 9-0.
  EXPECT_EQ(s.CreateCG("g", {9, 0}), nullptr);
  EXPECT_EQ(g->Last_id, (ID{5, 0}));
  EXPECT_EQ(s.LookupCG("g"), g);
  EXPECT_EQ(s.NumGroups(), 1u);
  EXPECT_TRUE(s.DestroyCG("g"));
  EXPECT_FALSE(s.DestroyCG("g"));
  // The tree stays once made.
  EXPECT_NE(s.cgroups, nullptr);
  EXPECT_EQ(s.NumGroups(), 0u);
}

TEST(StreamGroups, LookupConsumerFlags) {
  ConsumerGroup g;
  // Starting at true shows that the lookup writes false even when it finds nobody.
  bool created = true;
  EXPECT_EQ(g.LookupConsumer("c", SLC_NOCREAT, &created), nullptr);
  EXPECT_FALSE(created);
  EXPECT_EQ(g.Consumers.Size(), 0);
  Consumer* c = g.LookupConsumer("c", SLC_NONE, &created);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(created);
  EXPECT_EQ(c->Name, "c");

  // A value of 1 lies far below the current time, so a refresh shows as a larger number and
  // SLC_NOREFRESH as an unchanged 1.
  c->Seen_time = 1;
  EXPECT_EQ(g.LookupConsumer("c", SLC_NOREFRESH, &created), c);
  EXPECT_FALSE(created);
  EXPECT_EQ(c->Seen_time, 1);
  EXPECT_EQ(g.LookupConsumer("c", SLC_NONE), c);
  EXPECT_GT(c->Seen_time, 1);
  EXPECT_EQ(LookupConsumer(nullptr, "c", SLC_NONE), nullptr);
}

TEST(StreamGroups, CreateConsumerLeavesAnExistingOneAlone) {
  ConsumerGroup g;
  Consumer* c = g.CreateConsumer("c");
  ASSERT_NE(c, nullptr);
  // The pending entry would be lost if the second CreateConsumer replaced the consumer.
  Deliver(&g, c, {1, 0});
  EXPECT_EQ(g.CreateConsumer("c"), nullptr);
  EXPECT_EQ(g.LookupConsumer("c", SLC_NOCREAT), c);
  EXPECT_EQ(c->Pel.Size(), 1);
}

TEST(StreamGroups, DelConsumerDropsItsPendingEntries) {
  ConsumerGroup g;
  Consumer* a = g.LookupConsumer("a", SLC_NONE);
  Consumer* b = g.LookupConsumer("b", SLC_NONE);
  for (uint64_t i = 1; i <= 3; i++) Deliver(&g, a, {i, 0});
  Deliver(&g, b, {4, 0});
  // The result is the number of entries dropped with the consumer: the group list goes from 4 to
  // 1, leaving only b's 4-0.
  EXPECT_EQ(g.DelConsumer("a"), 3u);
  EXPECT_EQ(g.Pel.Size(), 1);
  EXPECT_FALSE(InPel(g.Pel, {1, 0}));
  EXPECT_TRUE(InPel(g.Pel, {4, 0}));
  EXPECT_EQ(g.LookupConsumer("a", SLC_NOCREAT), nullptr);
  EXPECT_EQ(g.DelConsumer("nobody"), 0u);
}

TEST(StreamGroups, RemovePendingFromBothLists) {
  ConsumerGroup g;
  Consumer* a = g.LookupConsumer("a", SLC_NONE);
  NACK* n = Deliver(&g, a, {1, 0});
  EXPECT_EQ(n->Delivery_count, 1u);
  EXPECT_EQ(n->Consumer, a);
  uint8_t k[16];
  ID{1, 0}.Encode(k);
  // Only the encoded key is passed, yet the entry must leave the consumer's list as well as the
  // group's.
  g.RemovePending(k);
  EXPECT_EQ(g.Pel.Size(), 0);
  EXPECT_EQ(a->Pel.Size(), 0);
  g.RemovePending(k);  // absent: nothing
}

TEST(StreamGroups, CopyWithGroupsKeepsConsumersAndPendingEntries) {
  Stream s;
  ConsumerGroup* g = s.CreateCG("g", {2, 0});
  Consumer* alice = g->LookupConsumer("alice", SLC_NONE);
  g->LookupConsumer("bob", SLC_NONE);
  NACK* n = Deliver(g, alice, {1, 0});
  // A new NACK starts at 1, so finding 7 in the copy proves the count was carried over.
  n->Delivery_count = 7;
  std::unique_ptr<Stream> plain(s.Copy());
  EXPECT_EQ(plain->NumGroups(), 0u);

  std::unique_ptr<Stream> c(s.Copy(true));
  ConsumerGroup* cg = c->LookupCG("g");
  ASSERT_NE(cg, nullptr);
  EXPECT_EQ(cg->Last_id, (ID{2, 0}));
  EXPECT_EQ(cg->Consumers.Size(), 2u);
  // SLC_NOCREAT makes a consumer missing from the copy show up as null; without it the lookup
  // would create one and hide the loss.
  Consumer* ca = cg->LookupConsumer("alice", SLC_NOCREAT | SLC_NOREFRESH);
  ASSERT_NE(ca, nullptr);
  EXPECT_NE(ca, alice);
  uint8_t k[16];
  ID{1, 0}.Encode(k);
  auto* cn = static_cast<NACK*>(cg->Pel.Find(k, 16));
  ASSERT_NE(static_cast<void*>(cn), rax::raxNotFound);
  EXPECT_NE(cn, n);
  EXPECT_EQ(cn->Delivery_count, 7u);
  // The copied entry must point to the copied consumer, and both copied lists must share that one
  // NACK, as in the source.
  EXPECT_EQ(cn->Consumer, ca);
  EXPECT_EQ(ca->Pel.Find(k, 16), cn);
  // Nothing shared with the source.
  g->RemovePending(k);
  s.DestroyCG("g");
  EXPECT_TRUE(InPel(cg->Pel, {1, 0}));
  EXPECT_TRUE(InPel(ca->Pel, {1, 0}));
}

}  // namespace
}  // namespace velk::stream
