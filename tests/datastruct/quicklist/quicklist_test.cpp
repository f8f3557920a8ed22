/*
 * Tests QuickList, a doubly linked list of ziplist nodes, by checking both the values it gives
 * back and the layout it keeps inside. Small helpers turn entries, pops and whole lists into plain
 * strings, so integer and string storage compare alike, while checkInvariants follows the node
 * links and confirms counts, sizes and compression. Fixed cases come first, then random operations
 * mirrored on a std::deque, and last a table of changes repeated under a limited number of
 * allocations. Those later tests build a fresh list for each run or round, because the operations
 * change it in place.
 */
#include "datastruct/quicklist/quicklist.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>

#include "support/failed_alloc.h"

namespace velk::quicklist {
namespace {

// An entry holds either a string in Value or, when Value is empty as an optional, an integer in
// LongVal. Printing the integer in decimal lets tests compare both forms with the text that was
// pushed.
std::string text(const QuicklistEntry& e) { return e.Value ? *e.Value : std::to_string(e.LongVal); }

// A pop tells the two forms apart by isInt rather than by an optional, and an empty string is a
// valid Value here.
std::string text(const PopResult& r) { return r.isInt ? std::to_string(r.LongVal) : std::string(r.Value); }

// Gives the entries in head-to-tail order whichever way the walk goes: a walk from the tail is
// reversed at the end, so one expected vector serves both directions.
std::vector<std::string> contents(QuickList& ql, int dir = AL_START_HEAD) {
  std::vector<std::string> out;
  QuicklistIter it = ql.GetIterator(dir);
  while (QuicklistEntry* e = it.Next()) out.push_back(text(*e));
  // The iterator may have decompressed the node it stood on, so it is released before the caller
  // looks at compression again.
  it.ReleaseIterator();
  if (dir == AL_START_TAIL) std::reverse(out.begin(), out.end());
  return out;
}

// Shows how values are spread over nodes, which contents cannot: {2, 2} and {2, 1, 1} may hold the
// same sequence.
std::vector<uint16_t> nodeCounts(const QuickList& ql) {
  std::vector<uint16_t> out;
  for (QuicklistNode* n = ql.GetHead(); n; n = n->Next()) out.push_back(n->count);
  return out;
}

// Counts and links agree, no node is empty, raw sizes match their blobs,
// every node's ziplist is well-formed, and (depthRule) nodes within depth of
// an end are raw.
void checkInvariants(QuickList& ql, bool depthRule = true) {
  // A failed ASSERT in this helper leaves only the helper, not the test that called it, so a
  // caller goes on after a broken invariant has been reported.
  uint64_t total = 0, nodes = 0;
  QuicklistNode* prev = nullptr;
  for (QuicklistNode* n = ql.head; n; prev = n, n = n->next) {
    ASSERT_EQ(n->prev, prev);
    ASSERT_GT(n->count, 0);
    total += n->count;
    nodes++;
    // Size, length and byte checks need a readable ziplist, so a compressed node is checked for
    // its links and count alone.
    if (!n->IsCompressed()) {
      ziplist::ZipList* z = n->GetZlAsZiplist();
      ASSERT_EQ(n->sz, int64_t(z->BlobLen()));
      ASSERT_EQ(z->Len(), n->count);
      std::string why;
      ASSERT_TRUE(ziplist::ValidateZiplistBytes(z->GetZlView(), false, &why)) << why;
    }
  }
  // After the loop prev is the last node reached, or null for an empty list, and tail must agree
  // with it in both cases.
  ASSERT_EQ(ql.tail, prev);
  ASSERT_EQ(total, ql.Count());
  ASSERT_EQ(nodes, ql.Len());
  // A compress of 0 means that no depth is kept and there is nothing to check at the ends.
  if (ql.compress == 0 || !depthRule) return;
  QuicklistNode* f = ql.head;
  QuicklistNode* r = ql.tail;
  // f and r move inwards in step. Testing f alone is enough, because the links were verified above
  // and both run out after the same number of nodes. In a list shorter than twice the depth they
  // cross and check some nodes twice.
  for (int i = 0; i < ql.compress && f; i++, f = f->next, r = r->prev) {
    // A compressed node near an end is tolerated while its recompress flag is set.
    ASSERT_FALSE(f->IsCompressed() && f->recompress == 0) << "head side " << i;
    ASSERT_FALSE(r->IsCompressed() && r->recompress == 0) << "tail side " << i;
  }
}

// Push and Pop use different end codes: 1 is no valid end for Push, which then adds nothing, yet
// it makes Pop take from the tail, while 0 takes from the head. A pop with an unknown code or from
// an empty list reports ok as false and removes nothing.
TEST(QuickList, EndCodes) {
  auto ql = NewQuickList();
  ql->Push("a", 1);
  EXPECT_EQ(ql->Count(), 0u);
  ql->Push("a", QUICKLIST_TAIL);
  ql->Push("b", QUICKLIST_HEAD);
  EXPECT_EQ(contents(*ql), (std::vector<std::string>{"b", "a"}));
  PopResult none = ql->Pop(-1);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.LongVal, -1);
  EXPECT_EQ(ql->Count(), 2u);
  EXPECT_EQ(text(ql->Pop(1)), "a");
  EXPECT_EQ(text(ql->Pop(0)), "b");
  // Taking the last value must drop its node too, since an empty node may not stay in the list.
  EXPECT_EQ(ql->head, nullptr);
  EXPECT_EQ(ql->tail, nullptr);
  EXPECT_EQ(ql->Len(), 0u);
  EXPECT_FALSE(ql->Pop(0).ok);
}

// The text "42" comes back as an integer, while the empty string stays a string. For a string
// LongVal is -1, so isInt has to be read before LongVal means anything.
TEST(QuickList, PopKinds) {
  auto ql = NewQuickList();
  ql->PushTail("42");
  ql->PushTail("");
  PopResult n = ql->Pop(0);
  EXPECT_TRUE(n.isInt);
  EXPECT_EQ(n.LongVal, 42);
  PopResult e = ql->Pop(0);
  EXPECT_TRUE(e.ok);
  EXPECT_FALSE(e.isInt);
  EXPECT_EQ(e.Value, "");
  EXPECT_EQ(e.LongVal, -1);
}

// A fill of -2 limits a node by bytes, here 8192, instead of by entries. The loop stops as soon as
// a second node appears, so the first is as full as it gets and the tail holds just the value that
// did not fit.
TEST(QuickList, FillBySize) {
  auto ql = NewQuickListWithOption(-2, 0);
  std::string v(100, 'v');
  while (ql->Len() < 2) ql->PushTail(v);
  QuicklistNode* first = ql->head;
  EXPECT_LE(first->sz, 8192);
  EXPECT_GT(first->sz + 100 + 2, 8192) << "the next value would not have fitted";
  EXPECT_EQ(ql->tail->count, 1);
  // A 9000-byte value exceeds the limit by itself, so it gets a node of its own, and the "x" after
  // it opens a fourth node rather than joining it.
  ql->PushTail(std::string(9000, 'B'));
  EXPECT_EQ(ql->tail->count, 1);
  EXPECT_EQ(ql->Len(), 3u);
  ql->PushTail("x");
  EXPECT_EQ(ql->Len(), 4u);
  checkInvariants(*ql);
}

// A positive fill caps the entries in a node: seven values with a fill of 3 give 3, 3 and 1. A
// fill of 0 behaves like 1, and a negative one limits bytes, so seven one-digit values share one
// node.
TEST(QuickList, FillByCount) {
  struct Case {
    int16_t fill;
    std::vector<uint16_t> counts;
  };
  std::vector<Case> cases = {{0, {1, 1, 1, 1, 1, 1, 1}}, {3, {3, 3, 1}}, {-10, {7}}};
  for (const auto& c : cases) {
    auto ql = NewQuickListWithOption(c.fill, 0);
    for (int i = 0; i < 7; i++) ql->PushTail(std::to_string(i));
    EXPECT_EQ(nodeCounts(*ql), c.counts) << c.fill;
    checkInvariants(*ql);
  }
  // A fill below the lowest size class is clamped to -5 rather than refused.
  auto clamped = NewQuickListWithOption(-100, 0);
  EXPECT_EQ(clamped->fill, -5);
}

// Checks the boundary of the pop buffer. A value of exactly STATIC_SSTR_SIZE bytes leaves big
// empty and prints nothing, while one more byte prints the warning.
TEST(QuickList, PopBufferAndBigValues) {
  auto ql = NewQuickList();
  ql->PushTail(std::string(STATIC_SSTR_SIZE, 'a'));
  ql->PushTail(std::string(STATIC_SSTR_SIZE + 1, 'b'));
  ::testing::internal::CaptureStdout();
  PopResult exact = ql->Pop(0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(exact.Value.size(), STATIC_SSTR_SIZE);
  EXPECT_TRUE(exact.big.empty());
  ::testing::internal::CaptureStdout();
  PopResult big = ql->Pop(0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "warning: supper big element in ziplist(size> 1M)\n");
  EXPECT_EQ(big.Value.size(), STATIC_SSTR_SIZE + 1);
  EXPECT_EQ(big.Value.back(), 'b');
  // The value must stay readable at full length through the new object, since a caller may move a
  // result before using it.
  PopResult moved = std::move(big);
  EXPECT_EQ(moved.Value.size(), STATIC_SSTR_SIZE + 1);
  EXPECT_EQ(moved.Value.front(), 'b');
}

// With a fill of 3, ten values lie in nodes of 3, 3, 3 and 1. Index 4 is therefore the second
// node's entry at offset 4 - 3 = 1, while a negative index yields an offset counted from the
// node's tail. Valid indices run from -10 to 9.
TEST(QuickList, IndexBothWays) {
  auto ql = NewQuickListWithOption(3, 0);
  for (int i = 0; i < 10; i++) ql->PushTail("v" + std::to_string(i));
  QuicklistEntry e;
  ASSERT_TRUE(ql->Index(-1, &e));
  EXPECT_EQ(*e.Value, "v9");
  EXPECT_EQ(e.offset, -1);
  ASSERT_TRUE(ql->Index(4, &e));
  EXPECT_EQ(*e.Value, "v4");
  EXPECT_EQ(e.offset, 1);
  ASSERT_TRUE(ql->Index(-10, &e));
  EXPECT_EQ(*e.Value, "v0");
  EXPECT_FALSE(ql->Index(10, &e));
  EXPECT_FALSE(ql->Index(-11, &e));
}

TEST(QuickList, DelRange) {
  // DelRange changes the list, so each case starts from a new one with nodes {0 1 2}, {3 4 5}, {6
  // 7 8} and {9}.
  auto make = [] {
    auto ql = NewQuickListWithOption(3, 0);
    for (int i = 0; i < 10; i++) ql->PushTail(std::to_string(i));
    return ql;
  };
  // ok is the expected return value, which tells whether the range was accepted, and left is what
  // remains from head to tail.
  struct Case {
    int64_t start, n;
    bool ok;
    std::vector<std::string> left;
  };
  // A count reaching past the tail is cut short, but a start outside the list is refused, even
  // when the range would reach into it as -11 with 3 does. {1, 4} removes parts of two nodes, {3,
  // 3} removes exactly the second node, and {-5, 2} starts at index 5 and removes 5 and 6.
  // INT64_MIN is there because its negation does not fit in int64_t.
  std::vector<Case> cases = {
      {0, 0, false, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {-2, 10, true, {"0", "1", "2", "3", "4", "5", "6", "7"}},
      {1, 4, true, {"0", "5", "6", "7", "8", "9"}},
      {3, 3, true, {"0", "1", "2", "6", "7", "8", "9"}},
      {0, 100, true, {}},
      {10, 1, false, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {-5, 2, true, {"0", "1", "2", "3", "4", "7", "8", "9"}},
      {INT64_MIN, 1, false, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {-11, 3, false, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
  };
  for (const auto& c : cases) {
    auto ql = make();
    EXPECT_EQ(ql->DelRange(c.start, c.n), c.ok) << c.start << "," << c.n;
    EXPECT_EQ(contents(*ql), c.left) << c.start << "," << c.n;
    checkInvariants(*ql);
  }
}

TEST(QuickList, InsertAfterFullNode) {
  // Next node has room: the value goes to its head.
  auto ql = NewQuickListWithOption(2, 0);
  for (const char* v : {"a", "b", "c"}) ql->PushTail(v);
  QuicklistEntry e;
  // The nodes are {a b} and {c}, so index 1 is the last entry of a full node and the new value has
  // to go elsewhere.
  ASSERT_TRUE(ql->Index(1, &e));
  ql->InsertAfter(&e, "x");
  EXPECT_EQ(nodeCounts(*ql), (std::vector<uint16_t>{2, 2}));
  EXPECT_EQ(contents(*ql), (std::vector<std::string>{"a", "b", "x", "c"}));
  // Next node full too: a node of its own in between.
  ASSERT_TRUE(ql->Index(1, &e));
  ql->InsertAfter(&e, "y");
  EXPECT_EQ(nodeCounts(*ql), (std::vector<uint16_t>{2, 1, 2}));
  EXPECT_EQ(contents(*ql), (std::vector<std::string>{"a", "b", "y", "x", "c"}));
  // Inserting before the head of a full node with a full previous node.
  ASSERT_TRUE(ql->Index(3, &e));
  ql->InsertBefore(&e, "z");
  EXPECT_EQ(contents(*ql), (std::vector<std::string>{"a", "b", "y", "z", "x", "c"}));
  // Inside a full node: split.
  ASSERT_TRUE(ql->Index(0, &e));
  // Index 0 is the first of two entries in a full node, so "s" belongs between them and neither
  // neighbouring node can take it without breaking the order.
  ql->InsertAfter(&e, "s");
  EXPECT_EQ(contents(*ql), (std::vector<std::string>{"a", "s", "b", "y", "z", "x", "c"}));
  checkInvariants(*ql);
  // An empty list.
  auto empty = NewQuickList();
  // An empty list has no position to name, so a default entry is passed and the insert must create
  // the first node itself.
  QuicklistEntry none;
  empty->InsertBefore(&none, "only");
  EXPECT_EQ(contents(*empty), std::vector<std::string>{"only"});
}

// Comparison is by text, not by numeric value. "10" is stored as an integer, but "010" stays a
// string because printing the number 10 would lose its leading zero, so the two must not match
// each other.
TEST(QuickList, CompareEntries) {
  auto ql = NewQuickList();
  ql->PushTail("10");
  ql->PushTail("010");
  QuicklistEntry e;
  ASSERT_TRUE(ql->Index(0, &e));
  EXPECT_FALSE(e.Value.has_value());
  EXPECT_TRUE(e.Compare("10"));
  EXPECT_FALSE(e.Compare("010"));
  EXPECT_FALSE(e.Compare("10.0"));
  EXPECT_TRUE(e.CompareFromZiplist("10"));
  ASSERT_TRUE(ql->Index(1, &e));
  EXPECT_TRUE(e.Compare("010"));
  EXPECT_FALSE(e.Compare("10"));
}

// With a fill of 4 each node ends up full, and entry i carries the number i % 4. The repeated
// wording makes the nodes compressible, and equal texts recur in each node, which the removal
// cases rely on.
std::unique_ptr<QuickList> listWithNodes(uint16_t depth, int nodes) {
  auto ql = NewQuickListWithOption(4, depth);
  for (int i = 0; i < nodes * 4; i++) ql->PushTail("entry-number-" + std::to_string(i % 4) + "-padding-padding");
  return ql;
}

int compressedNodes(const QuickList& ql) {
  int n = 0;
  for (QuicklistNode* x = ql.head; x; x = x->next) n += x->IsCompressed();
  return n;
}

// With depth d the outer d nodes at either end stay raw. Three nodes with depth 1 leave one to
// compress, four with depth 2 leave none, and nine with depth 2 leave 9 - 4 = 5.
TEST(QuickList, CompressionDepth) {
  auto three = listWithNodes(1, 3);
  EXPECT_EQ(three->Len(), 3u);
  EXPECT_TRUE(three->head->next->IsCompressed());
  EXPECT_EQ(compressedNodes(*three), 1);
  // sz keeps the raw size while the node is compressed, and the compressed size is in SZ.
  EXPECT_LT(three->head->next->GetZlAsQuicklistLZF()->SZ, three->head->next->sz);
  QuicklistEntry e;
  // Index 5 is the second entry of the middle node. Index opens that node in place and marks it
  // with recompress, and it stays raw until Compress is called on it.
  ASSERT_TRUE(three->Index(5, &e));
  EXPECT_EQ(*e.Value, "entry-number-1-padding-padding");
  EXPECT_FALSE(e.Node->IsCompressed());
  EXPECT_EQ(e.Node->recompress, 1);
  three->Compress(e.Node);
  EXPECT_TRUE(e.Node->IsCompressed());

  auto four = listWithNodes(2, 4);
  EXPECT_EQ(compressedNodes(*four), 0);
  auto many = listWithNodes(2, 9);
  EXPECT_EQ(compressedNodes(*many), 5);
  EXPECT_EQ(contents(*many).size(), 36u);
  checkInvariants(*many);
  EXPECT_EQ(compressedNodes(*many), 5) << "iteration recompresses what it opened";

  // One short value per node keeps the middle node below the smallest size worth compressing,
  // though the depth rule would allow it.
  auto small = NewQuickListWithOption(1, 1);
  for (const char* v : {"a", "b", "c"}) small->PushTail(v);
  EXPECT_EQ(compressedNodes(*small), 0) << "nodes under 48 bytes stay raw";
}

// A read walk gives what the changing walk gives, from any index and both
// ways, and leaves every compressed node compressed, its bytes untouched.
TEST(QuickList, ReadIterLeavesTheListAsItIs) {
  auto many = listWithNodes(2, 9);
  many->PushTail("12345");  // an integer entry
  const std::vector<std::string> all = contents(*many);
  ASSERT_EQ(all.size(), 37u);
  // Copies of the compressed bytes taken before the read walks. An empty vector stands for a node
  // that was raw.
  std::vector<std::vector<uint8_t>> packed;
  for (QuicklistNode* x = many->head; x; x = x->next)
    packed.push_back(x->IsCompressed() ? x->GetZlAsQuicklistLZF()->Compressed : std::vector<uint8_t>{});
  const int compressed = compressedNodes(*many);
  ASSERT_GT(compressed, 0);
  // Reading through a const reference makes the compiler reject a walk that needs a changeable
  // list.
  const QuickList& ro = *many;
  auto read = [&](int dir, int64_t idx) {
    std::vector<std::string> out;
    // An index outside the list gives no iterator, so the lambda returns an empty vector for it.
    std::optional<QuicklistReadIter> it = ro.ReadIterAtIdx(dir, idx);
    ziplist::ZlRef r;
    while (it && it->Next(&r)) out.push_back(r.isInt ? std::to_string(r.lval) : std::string(r.sval));
    return out;
  };
  EXPECT_EQ(read(AL_START_HEAD, 0), all);
  std::vector<std::string> back(all.rbegin(), all.rend());
  EXPECT_EQ(read(AL_START_TAIL, -1), back);
  EXPECT_EQ(read(AL_START_HEAD, 21), std::vector<std::string>(all.begin() + 21, all.end()));
  EXPECT_EQ(read(AL_START_HEAD, -3), std::vector<std::string>(all.end() - 3, all.end()));
  // A walk from index 17 towards the head visits 17 down to 0, which is 18 entries and so the last
  // 18 of the reversed list.
  EXPECT_EQ(read(AL_START_TAIL, 17), std::vector<std::string>(back.end() - 18, back.end()));
  EXPECT_TRUE(read(AL_START_HEAD, 37).empty());
  EXPECT_TRUE(read(AL_START_HEAD, -38).empty());
  size_t i = 0;
  for (QuicklistNode* x = many->head; x; x = x->next, i++) {
    // A set recompress flag would show that the walk had opened the node in place, even if the
    // node was closed again.
    EXPECT_EQ(x->recompress, 0) << i;
    if (!packed[i].empty()) EXPECT_EQ(x->GetZlAsQuicklistLZF()->Compressed, packed[i]) << i;
    else EXPECT_FALSE(x->IsCompressed()) << i;
  }
  EXPECT_EQ(compressedNodes(*many), compressed);
}

// An empty list counts 40 bytes. A raw node adds 48 to its ziplist size, which for "abc" is 11
// bytes of ziplist frame plus a 5-byte entry, hence 16.
TEST(QuickList, MemSize) {
  auto ql = NewQuickList();
  EXPECT_EQ(ql->MemSize(8), 40u);
  ql->PushTail("abc");
  EXPECT_EQ(ql->MemSize(8), 40u + 16 + 48);
  auto c = listWithNodes(1, 3);
  QuicklistLZF* lzf = c->head->next->GetZlAsQuicklistLZF();
  // A compressed node is charged for the capacity of its byte vector, not for SZ or for the raw
  // size in sz.
  uint64_t want = (c->head->sz + 48) + (24 + lzf->Compressed.capacity() + 80) + (c->tail->sz + 48);
  EXPECT_EQ(c->MemSize(3), want + 40);
}

// Rotate moves the tail value to the head. Both shapes are tried: in a single node the value
// leaves and enters the same ziplist, while with a fill of 1 the old tail node goes away and a new
// head node appears.
TEST(QuickList, CreateFromZiplistAndRotate) {
  ziplist::ZipList z;
  for (const char* v : {"1", "two", "300"}) z.Push(v, ziplist::ZIPLIST_TAIL);
  auto ql = CreateFromZiplist(-2, 0, z);
  EXPECT_EQ(contents(*ql), (std::vector<std::string>{"1", "two", "300"}));
  ql->Rotate();
  EXPECT_EQ(contents(*ql), (std::vector<std::string>{"300", "1", "two"}));
  auto multi = NewQuickListWithOption(1, 0);
  for (const char* v : {"a", "b", "c"}) multi->PushTail(v);
  multi->Rotate();
  EXPECT_EQ(contents(*multi), (std::vector<std::string>{"c", "a", "b"}));
  checkInvariants(*multi);
}

TEST(QuickList, IteratorFromIndexAndDelete) {
  auto ql = NewQuickListWithOption(3, 0);
  for (int i = 0; i < 9; i++) ql->PushTail(std::to_string(i));
  // The entry at the given index is the first one returned, so walking from 4 towards the head
  // gives 4 down to 0.
  auto it = ql->GetIteratorAtIdx(AL_START_TAIL, 4);
  ASSERT_TRUE(it.has_value());
  std::vector<std::string> seen;
  while (QuicklistEntry* e = it->Next()) seen.push_back(text(*e));
  EXPECT_EQ(seen, (std::vector<std::string>{"4", "3", "2", "1", "0"}));
  EXPECT_FALSE(ql->GetIteratorAtIdx(AL_START_HEAD, 9).has_value());
  // Delete every even value while walking either way.
  for (int dir : {AL_START_HEAD, AL_START_TAIL}) {
    auto q = NewQuickListWithOption(3, 0);
    for (int i = 0; i < 9; i++) q->PushTail(std::to_string(i));
    QuicklistIter i = q->GetIterator(dir);
    std::vector<std::string> visited;
    // Deleting the current entry must leave the iterator on its neighbour in the walking
    // direction. A skipped or repeated value would change the nine visits expected below.
    while (QuicklistEntry* e = i.Next()) {
      visited.push_back(text(*e));
      if (e->LongVal % 2 == 0) i.DelEntry(e);
    }
    EXPECT_EQ(visited.size(), 9u);
    EXPECT_EQ(contents(*q), (std::vector<std::string>{"1", "3", "5", "7"}));
    checkInvariants(*q);
  }
}

// Random operations against a deque, under several fills and depths.
TEST(QuickList, MatchesModel) {
  struct Opt {
    int16_t fill;
    uint16_t depth;
  };
  // A fixed seed makes a failing step occur again on the next run.
  std::mt19937 rng(17);
  for (Opt o : {Opt{-2, 0}, Opt{-1, 1}, Opt{3, 1}, Opt{5, 2}, Opt{0, 0}, Opt{1, 3}, Opt{-5, 2}}) {
    auto ql = NewQuickListWithOption(o.fill, o.depth);
    std::deque<std::string> ref;
    // Mixes integers, runs of a repeated letter that may be empty, short items that often recur,
    // and strings up to 2999 bytes, so entries need length fields of different sizes.
    auto value = [&]() -> std::string {
      switch (rng() % 4) {
        case 0: return std::to_string(rng() % 100000);
        case 1: return std::string(rng() % 300, char('a' + rng() % 3));
        case 2: return "item-" + std::to_string(rng() % 50) + std::string(40, 'p');
        default: return std::string(rng() % 3000, 'z');
      }
    };
    for (int step = 0; step < 1500; step++) {
      int op = int(rng() % 10);
      // An empty model forces a push, so the other branches may take rng() % ref.size() without
      // dividing by zero.
      if (op <= 2 || ref.empty()) {
        std::string v = value();
        if (rng() % 2) {
          ql->PushHead(v);
          ref.push_front(v);
        } else {
          ql->PushTail(v);
          ref.push_back(v);
        }
      } else if (op == 3) {
        int where = int(rng() % 2);
        PopResult r = ql->Pop(where);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(text(r), where == 0 ? ref.front() : ref.back());
        if (where == 0) ref.pop_front();
        else ref.pop_back();
      } else if (op <= 5) {
        size_t i = rng() % ref.size();
        QuicklistEntry e;
        ASSERT_TRUE(ql->Index(int64_t(i), &e));
        ASSERT_EQ(text(e), ref[i]);
        std::string v = value();
        if (op == 4) {
          ql->InsertAfter(&e, v);
          ref.insert(ref.begin() + long(i) + 1, v);
        } else {
          ql->InsertBefore(&e, v);
          ref.insert(ref.begin() + long(i), v);
        }
      } else if (op == 6) {
        int64_t i = int64_t(rng() % ref.size());
        // Half the indices are turned into their negative form for the same entry: with 10
        // entries, 3 becomes -7. The model adds the size back to find it.
        if (rng() % 2) i -= int64_t(ref.size());
        std::string v = value();
        ASSERT_TRUE(ql->ReplaceAtIndex(i, v));
        ref[size_t(i < 0 ? i + int64_t(ref.size()) : i)] = v;
      } else if (op == 7) {
        int64_t start = int64_t(rng() % ref.size()), n = 1 + int64_t(rng() % 12);
        if (rng() % 2) start -= int64_t(ref.size());
        // The start lies inside the list and n is at least 1, so the call has to succeed. Only the
        // end may overshoot, and the model cuts it at its size.
        ASSERT_TRUE(ql->DelRange(start, n));
        size_t s = size_t(start < 0 ? start + int64_t(ref.size()) : start);
        ref.erase(ref.begin() + long(s), ref.begin() + long(std::min(ref.size(), s + size_t(n))));
      } else if (op == 8) {
        ql->Rotate();
        // With a single entry the rotation changes nothing, so the model is left alone.
        if (ref.size() > 1) {
          ref.push_front(ref.back());
          ref.pop_back();
        }
      } else {
        int64_t i = int64_t(rng() % ref.size());
        QuicklistEntry e;
        // Counts from the tail: i = 0 asks for -1, the last entry, which is ref.size() - 1 in the
        // model.
        ASSERT_TRUE(ql->Index(-1 - i, &e));
        ASSERT_EQ(text(e), ref[ref.size() - 1 - size_t(i)]);
        // Index may have opened the node and no change follows here to close it, so it is
        // compressed again by hand.
        ql->Compress(e.Node);
      }
      ASSERT_EQ(ql->Count(), ref.size());
      // The count is compared after each step, while the full walks cost time in proportion to the
      // list and run once in 50 steps.
      if (step % 50 == 0) {
        checkInvariants(*ql);
        ASSERT_EQ(contents(*ql), std::vector<std::string>(ref.begin(), ref.end()));
        ASSERT_EQ(contents(*ql, AL_START_TAIL), std::vector<std::string>(ref.begin(), ref.end()));
        // Rebuilds the list node by node. The copies are appended singly, so the depth rule is not
        // demanded of the result, only sound nodes and the same contents.
        auto copy = NewQuickListWithOption(o.fill, o.depth);
        for (QuicklistNode* n = ql->head; n; n = n->next) copy->AppendCopyOf(*n);
        checkInvariants(*copy, false);
        ASSERT_EQ(contents(*copy), std::vector<std::string>(ref.begin(), ref.end()));
      }
    }
    checkInvariants(*ql);
    ASSERT_EQ(contents(*ql), std::vector<std::string>(ref.begin(), ref.end()));
  }
}

// Removals of matches and trims against a deque, under several fills and
// depths, with integers and strings of both length-field sizes.
TEST(QuickList, RemovalsAndTrimsMatchModel) {
  std::mt19937 rng(29);
  // Just five values for up to 59 entries, so most removals find several matches, often next to
  // each other.
  const std::vector<std::string> values = {"7", "-300", std::string(20, 'q'), std::string(260, 'w'), "abc"};
  for (auto [fill, depth] : {std::pair<int16_t, uint16_t>{-2, 0}, {3, 1}, {5, 2}, {1, 3}}) {
    for (int round = 0; round < 60; round++) {
      auto ql = NewQuickListWithOption(fill, depth);
      std::deque<std::string> ref;
      for (int i = 0, n = int(rng() % 60); i < n; i++) {
        ref.push_back(values[rng() % values.size()]);
        ql->PushTail(ref.back());
      }
      if (rng() % 2) {
        const std::string& v = values[rng() % values.size()];
        // Gives a limit from -2 to 2. The sign picks the end to start from, and 0 removes all
        // matches, which the model expresses as a cap of UINT64_MAX.
        int64_t limit = int64_t(rng() % 5) - 2;  // negative: from the tail
        uint64_t want = 0;
        uint64_t cap = limit == 0 ? UINT64_MAX : uint64_t(std::abs(limit));
        if (limit >= 0) {
          for (auto it = ref.begin(); it != ref.end() && want < cap;) {
            if (*it == v) {
              it = ref.erase(it);
              want++;
            } else {
              ++it;
            }
          }
        } else {
          // i is one past the entry looked at, so the unsigned counter stops at 0 without
          // wrapping, and erasing i - 1 leaves the positions still to visit unchanged.
          for (size_t i = ref.size(); i > 0 && want < cap; i--) {
            if (ref[i - 1] == v) {
              ref.erase(ref.begin() + long(i - 1));
              want++;
            }
          }
        }
        // DelMatching takes the count without a sign and the direction separately, and returns how
        // many entries it removed.
        ASSERT_EQ(ql->DelMatching(v, limit < 0 ? uint64_t(-limit) : uint64_t(limit),
                                  limit < 0 ? AL_START_TAIL : AL_START_HEAD),
                  want);
      } else {
        uint64_t left = rng() % 40, right = rng() % 40;
        ql->Trim(left, right);
        // Each side is cut to what is still there, the left one first. With 30 entries, 20 from
        // the left leave 10, so 15 from the right remove just those and the list ends up empty.
        uint64_t l = std::min<uint64_t>(left, ref.size());
        ref.erase(ref.begin(), ref.begin() + long(l));
        uint64_t r = std::min<uint64_t>(right, ref.size());
        ref.erase(ref.end() - long(r), ref.end());
      }
      checkInvariants(*ql);
      ASSERT_EQ(contents(*ql), std::vector<std::string>(ref.begin(), ref.end()));
    }
  }
}

// Every node's blob copied to one without spare room, as a load gives: a
// change then allocates on its way.
void tighten(QuickList& ql) {
  for (QuicklistNode* n = ql.head; n; n = n->next) {
    if (n->IsCompressed()) continue;
    // The bytes are the same after the copy, so sz and count still hold and need no update.
    ziplist::ZipList z = *n->GetZlAsZiplist();
    n->zl = std::move(z);
  }
}

// Includes the node counts as well as the values, so a change that failed halfway shows even if it
// merely moved entries between nodes.
std::string image(QuickList& ql) {
  std::string out = std::to_string(ql.Count()) + " in " + std::to_string(ql.Len()) + " nodes:";
  for (uint16_t c : nodeCounts(ql)) out += " " + std::to_string(c);
  for (const std::string& e : contents(ql)) out += " [" + e + "]";
  return out;
}

void insertAt(QuickList& ql, int64_t index, const std::string& v, bool after) {
  QuicklistEntry e;
  ASSERT_TRUE(ql.Index(index, &e));
  if (after) ql.InsertAfter(&e, v);
  else ql.InsertBefore(&e, v);
}

// Walks from the head to the first entry equal to v and inserts there, as
// LINSERT does.
void insertAtMatch(QuickList& ql, const std::string& v, const std::string& value, bool after) {
  // Passes the insert an entry that still belongs to a running walk, whose node the iterator may
  // have opened. After the insert it returns without using the iterator again, and the release is
  // for a walk that found no match.
  QuicklistIter it = ql.GetIterator(AL_START_HEAD);
  while (QuicklistEntry* e = it.Next()) {
    if (!e->Compare(v)) continue;
    if (after) ql.InsertAfter(e, value);
    else ql.InsertBefore(e, value);
    return;
  }
  it.ReleaseIterator();
}

// Tiny integers between long strings: deleting one makes the next entry's
// previous-length field grow by more than the entry took.
std::unique_ptr<QuickList> tinyBetweenLong(uint16_t depth) {
  // Makes 24 entries in six nodes, each holding long, 5, long, 5.
  auto ql = NewQuickListWithOption(4, depth);
  for (int i = 0; i < 12; i++) {
    ql->PushTail(std::string(300, char('a' + i)));
    ql->PushTail("5");
  }
  return ql;
}

// A change meeting a failed allocation at any point leaves the list as it
// was and whole; with memory to spare it gives what it gives anyway.
TEST(QuickListFailedAllocation, AChangeIsMadeWholeOrNotAtAll) {
  // Entries whose previous-length fields cascade when one grows.
  auto chain = [](int16_t fill, uint16_t depth) {
    // A 249-byte string takes 1 + 2 + 249 = 252 bytes, so its successor stores that length in one
    // byte. Once its own previous-length field grows to 5 bytes it takes 256, which passes the 254
    // limit, and the next entry has to grow in turn, on to the end of the node.
    auto ql = NewQuickListWithOption(fill, depth);
    ql->PushTail(std::string(300, 'a'));
    ql->PushTail(std::string(10, 'b'));
    for (int i = 0; i < 12; i++) ql->PushTail(std::string(249, char('c' + i)));
    return ql;
  };
  // Entry i lies in node i / 4. With 8 nodes, DelRange(6, 17) drops entries 6 to 22: the end of
  // node 1, nodes 2 to 4 and most of node 5. With 5 nodes, Trim(9, 9) keeps entries 9 and 10, both
  // in node 2.
  auto nodes = [](uint16_t depth, int n) { return listWithNodes(depth, n); };
  // Nodes holding only one value, two values taking turns.
  auto stripes = [](uint16_t depth) {
    auto ql = NewQuickListWithOption(4, depth);
    // i / 4 % 2 switches letter every four entries, which is also the node size, so removing the x
    // values empties nodes 1, 3 and 5, the tail among them.
    for (int i = 0; i < 24; i++) ql->PushTail(std::string(60, i / 4 % 2 ? 'x' : 'y'));
    return ql;
  };
  // make is called again for each run and must build the same list each time, or the images could
  // not be compared.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<QuickList>()> make;
    std::function<void(QuickList&)> change;
  } cases[] = {
      {"an insert splitting a full node", [&] { return nodes(0, 3); },
       [](QuickList& q) { insertAt(q, 5, "new", true); }},
      {"an insert splitting a compressed node", [&] { return nodes(1, 5); },
       [](QuickList& q) { insertAt(q, 9, std::string(300, 'n'), false); }},
      {"an insert whose length fields cascade", [&] { return chain(-2, 0); },
       [](QuickList& q) { insertAt(q, 1, std::string(300, 'n'), true); }},
      {"a replacement of another size", [&] { return nodes(1, 5); },
       [](QuickList& q) { q.ReplaceAtIndex(9, std::string(100, 'r')); }},
      {"a replacement whose length fields cascade", [&] { return chain(-2, 0); },
       [](QuickList& q) { q.ReplaceAtIndex(1, std::string(300, 'r')); }},
      {"a deletion whose length fields cascade", [&] { return chain(-2, 0); },
       [](QuickList& q) { q.DelRange(1, 1); }},
      {"a deletion across compressed nodes", [&] { return nodes(1, 8); },
       [](QuickList& q) { q.DelRange(6, 17); }},
      {"a trim of both ends", [&] { return nodes(1, 8); }, [](QuickList& q) { q.Trim(10, 13); }},
      {"a push onto a new node", [&] { return nodes(1, 5); }, [](QuickList& q) { q.PushHead("new"); }},
      {"a deletion across compressed nodes, depth 2", [&] { return nodes(2, 8); },
       [](QuickList& q) { q.DelRange(6, 17); }},
      {"a trim of both ends, depth 2", [&] { return nodes(2, 8); }, [](QuickList& q) { q.Trim(10, 13); }},
      {"a trim whose ends share a compressed node", [&] { return nodes(1, 5); },
       [](QuickList& q) { q.Trim(9, 9); }},
      {"a trim whose ends share a node that compresses well", [&] { return stripes(1); },
       [](QuickList& q) { q.Trim(9, 13); }},
      {"a trim whose ends share a node of mixed entries", [&] { return tinyBetweenLong(1); },
       [](QuickList& q) { q.Trim(9, 13); }},
      {"a removal of matches across compressed nodes", [&] { return nodes(1, 6); },
       [](QuickList& q) { q.DelMatching("entry-number-1-padding-padding", 0, AL_START_HEAD); }},
      {"a removal of the last matches from the tail", [&] { return nodes(2, 7); },
       [](QuickList& q) { q.DelMatching("entry-number-2-padding-padding", 4, AL_START_TAIL); }},
      {"a removal emptying compressed nodes", [&] { return stripes(1); },
       [](QuickList& q) { q.DelMatching(std::string(60, 'x'), 0, AL_START_HEAD); }},
      {"a removal whose length fields grow", [&] { return tinyBetweenLong(1); },
       [](QuickList& q) { q.DelMatching("5", 0, AL_START_HEAD); }},
      {"an insert after a walk over compressed nodes", [&] { return nodes(1, 5); },
       [](QuickList& q) { insertAtMatch(q, "entry-number-1-padding-padding", std::string(300, 'n'), true); }},
      {"a replacement in a compressed node, depth 2", [&] { return nodes(2, 6); },
       [](QuickList& q) { q.ReplaceAtIndex(11, std::string(300, 'r')); }},
      {"a read walk over compressed nodes", [&] { return nodes(1, 5); },
       [](QuickList& q) {
         // This walk changes nothing, so its expected image equals the starting one. It is in the
         // table because reading compressed nodes can need memory.
         std::optional<QuicklistReadIter> it = q.ReadIterAtIdx(AL_START_HEAD, 2);
         ziplist::ZlRef r;
         while (it && it->Next(&r)) {
         }
       }},
      {"a pop from an end left compressed",
       [&] {
         auto q = nodes(1, 3);
         // The tail is normally raw, so it is compressed by hand to make ReadyEnd open it before
         // DelEnd removes the entry.
         q->CompressNode(q->tail);
         return q;
       },
       [](QuickList& q) {
         q.ReadyEnd(1);
         q.DelEnd(1);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Runs the change without an allocation limit, which fixes the result that a completed run
    // must reproduce.
    auto expected = k.make();
    k.change(*expected);
    checkInvariants(*expected);
    const std::string want = image(*expected);
    // Every allocation the change makes with memory to spare fails in turn,
    // also past the first run that completes: a compression that failed
    // quietly can spare a later allocation that then fails after a change.
    constexpr int kPlenty = 1 << 30;
    // The number of allocations is the drop in the allowance, read inside the callback while the
    // limit still applies.
    int used = 0;
    {
      auto probe = k.make();
      tighten(*probe);
      ASSERT_TRUE(velk::testing::CompletesWith(kPlenty, [&] {
        k.change(*probe);
        used = kPlenty - velk::testing::AllocationsLeft();
      }));
    }
    bool done = false;
    // Starts with no allocation allowed and goes up to the full number, where the change must
    // complete. That last run is what the check of done after the loop refers to.
    for (int allowed = 0; allowed <= used; allowed++) {
      SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
      auto ql = k.make();
      tighten(*ql);
      const std::string before = image(*ql);
      // Set only when the change runs to its end, so it stays 0 after a failure. A completed run
      // with 0 left may have had a compression step fail quietly, and then the depth rule is not
      // demanded.
      int left = 0;
      done = velk::testing::CompletesWith(allowed, [&] {
        k.change(*ql);
        left = velk::testing::AllocationsLeft();
      });
      // The compression policy may have met the failure after the change and
      // left a node compressed, as it may.
      checkInvariants(*ql, done && left > 0);
      EXPECT_EQ(image(*ql), done ? want : before) << "after " << allowed << " allocations";
    }
    EXPECT_TRUE(done);
  }
}

}  // namespace
}  // namespace velk::quicklist
