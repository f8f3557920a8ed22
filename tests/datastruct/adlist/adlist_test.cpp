/*
 * Checks the doubly linked list by building small lists, changing them and comparing the result
 * with the expected values. Most tests end in expectList, which reads the list through its
 * iterators in both directions and then looks at the length and the end pointers. An operation
 * that repairs the links one way but not the other therefore fails at the next such call.
 */
#include "datastruct/adlist/adlist.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velk::adlist {
namespace {

template <class T>
std::vector<T> forwards(const List<T>& l) {
  std::vector<T> out;
  auto it = l.ListGetIterator(AL_START_HEAD);
  while (auto* n = it.ListNext()) out.push_back(n->value);
  return out;
}

template <class T>
std::vector<T> backwards(const List<T>& l) {
  std::vector<T> out;
  auto it = l.ListGetIterator(AL_START_TAIL);
  while (auto* n = it.ListNext()) out.push_back(n->value);
  return out;
}

// Both directions agree with `want` and the length.
void expectList(const List<int>& l, std::vector<int> want) {
  EXPECT_EQ(forwards(l), want);
  std::vector<int> rev(want.rbegin(), want.rend());
  EXPECT_EQ(backwards(l), rev);
  EXPECT_EQ(l.Length(), want.size());
  // An empty list must have both ends null. Otherwise the outer links of the end nodes must be
  // null, which catches a list left circular or still tied to a removed node.
  if (want.empty()) {
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
  } else {
    EXPECT_EQ(l.head->prev, nullptr);
    EXPECT_EQ(l.tail->next, nullptr);
  }
}

List<int>* fill(List<int>* l, std::vector<int> v) {
  for (int x : v) l->AddNodeTail(x);
  return l;
}

TEST(List, AddAndIndex) {
  List<int> l;
  l.AddNodeTail(2);
  l.AddNodeHead(1);
  l.AddNodeTail(3);
  expectList(l, {1, 2, 3});
  // Negative indexes count from the tail: with {1, 2, 3}, -1 gives 3 and -3 gives 1, while 3 and
  // -4 are each one step too far. The -1 in `want` can mean "none" because every stored value is
  // positive.
  const struct {
    int64_t idx;
    int want;  // -1: none
  } cases[] = {{0, 1}, {2, 3}, {3, -1}, {-1, 3}, {-3, 1}, {-4, -1}};
  for (const auto& c : cases) {
    auto* n = l.Index(c.idx);
    if (c.want < 0) {
      EXPECT_EQ(n, nullptr) << c.idx;
    } else {
      ASSERT_NE(n, nullptr) << c.idx;
      EXPECT_EQ(n->value, c.want) << c.idx;
    }
  }
  List<int> one;
  one.AddNodeTail(9);
  EXPECT_EQ(one.Index(0), one.head);
  EXPECT_EQ(one.Index(-1), one.head);
  EXPECT_EQ(one.Index(1), nullptr);
  EXPECT_EQ(one.Index(-2), nullptr);
}

TEST(List, InsertAtEndsMovesHeadAndTail) {
  List<int> l;
  fill(&l, {2});
  l.InsertNode(l.tail, 3, true);
  l.InsertNode(l.head, 1, false);
  expectList(l, {1, 2, 3});
  // Index(1) is the node 2 in both calls: 5 goes after it, giving {1, 2, 5, 3}, then 4 before it.
  l.InsertNode(l.Index(1), 5, true);
  l.InsertNode(l.Index(1), 4, false);
  expectList(l, {1, 4, 2, 5, 3});
}

TEST(List, DeleteWhileIterating) {
  List<int> l;
  fill(&l, {1, 2, 3, 4, 5});
  std::vector<int> seen;
  auto it = l.ListGetIterator(AL_START_HEAD);
  while (auto* n = it.ListNext()) {
    seen.push_back(n->value);
    // Deletes the node the iterator has just returned, so the iterator must not need that node to
    // go on. The odd values include both the head and the tail.
    if (n->value % 2 == 1) l.DelNode(n);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
  expectList(l, {2, 4});
  l.DelNode(l.head);
  l.DelNode(l.head);
  expectList(l, {});
}

TEST(List, IteratorAtIndexAndRewind) {
  List<int> l;
  fill(&l, {1, 2, 3, 4});
  // Index -2 is the node 3, and the walk goes from there towards the head.
  auto it = l.ListGetIteratorAtIdx(AL_START_TAIL, -2);
  std::vector<int> got;
  while (auto* n = it.ListNext()) got.push_back(n->value);
  EXPECT_EQ(got, (std::vector<int>{3, 2, 1}));
  l.Rewind(&it);
  EXPECT_EQ(it.ListNext()->value, 1);
  // Two steps follow, since the second one shows that the direction is set as well as the
  // position.
  l.RewindTail(&it);
  EXPECT_EQ(it.ListNext()->value, 4);
  EXPECT_EQ(it.ListNext()->value, 3);
}

TEST(List, Rotations) {
  List<int> l;
  fill(&l, {1, 2, 3});
  l.RotateTailToHead();
  expectList(l, {3, 1, 2});
  l.RotateHeadToTail();
  expectList(l, {1, 2, 3});
  List<int> one;
  fill(&one, {7});
  one.RotateTailToHead();
  one.RotateHeadToTail();
  expectList(one, {7});
}

TEST(List, Join) {
  List<int> a, b, empty;
  fill(&a, {1, 2});
  fill(&b, {3, 4});
  a.Join(empty);
  expectList(a, {1, 2});
  a.Join(b);
  expectList(a, {1, 2, 3, 4});
  // Join moves the nodes, so the source is left empty.
  expectList(b, {});
  List<int> target;
  target.Join(a);
  expectList(target, {1, 2, 3, 4});
  expectList(a, {});
}

TEST(List, SearchKeyWithAndWithoutMatch) {
  List<std::string> l;
  l.AddNodeTail("Alpha");
  l.AddNodeTail("beta");
  EXPECT_EQ(l.SearchKey("beta"), l.tail);
  EXPECT_EQ(l.SearchKey("alpha"), nullptr);
  l.ListSetMatchMethod([](const std::string& v, const std::string& k) {
    // The sizes are compared first because std::equal reads as many characters of `k` as `v` has.
    return v.size() == k.size() && std::equal(v.begin(), v.end(), k.begin(),
                                              [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  });
  EXPECT_EQ(l.SearchKey("alpha"), l.head);
}

TEST(List, DupCopiesThroughCallbackOrFails) {
  List<int> l;
  auto empty = ListDup(l);
  ASSERT_NE(empty, nullptr);
  expectList(*empty, {});
  fill(&l, {1, 2, 3});
  auto plain = ListDup(l);
  expectList(*plain, {1, 2, 3});
  l.ListSetDupMethod([](const int& v) -> std::optional<int> { return v * 10; });
  auto copied = ListDup(l);
  ASSERT_NE(copied, nullptr);
  expectList(*copied, {10, 20, 30});
  EXPECT_TRUE(static_cast<bool>(copied->dup));
  l.ListSetDupMethod([](const int& v) -> std::optional<int> {
    // The refusal comes after 1 has been accepted: the result is null, not a partial copy.
    if (v == 2) return std::nullopt;
    return v;
  });
  EXPECT_EQ(ListDup(l), nullptr);
}

TEST(List, Show) {
  List<int> l;
  fill(&l, {1, 2, 3});
  std::ostringstream a, b;
  l.Show(a);
  l.ShowInverse(b);
  EXPECT_EQ(a.str(), "[1 2 3]\n");
  EXPECT_EQ(b.str(), "[3 2 1]\n");
}

TEST(List, EmptyDropsNodes) {
  auto l = NewList<int>();
  fill(l.get(), {1, 2, 3});
  l->Empty();
  expectList(*l, {});
  // An emptied list must still accept nodes.
  l->AddNodeTail(4);
  expectList(*l, {4});
}

}  // namespace
}  // namespace velk::adlist
