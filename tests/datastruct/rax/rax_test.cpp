/*
 * Exercises the radix tree that maps byte strings to untyped pointers: small trees whose shape is
 * pinned node by node, a long random run checked against std::map, and calls made while
 * allocations fail. The shape tests read t.head and the nodes under it directly, so they depend on
 * where runs are split and joined; checkTree then compares a full walk with the tree's own totals.
 * The failure tests compare the text from image before and after a call, with CompletesWith
 * setting how many allocations may succeed.
 */
#include "datastruct/rax/rax.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/failed_alloc.h"

namespace velk::rax {
namespace {

// Turns a number into a pointer that tests can tell apart by comparing. No memory stands behind
// it, so it must not be dereferenced or freed; ClearFreesValues stores real ints because its
// callback deletes them.
void* val(uintptr_t v) { return reinterpret_cast<void*>(v); }

// For a compressed node these bytes are the whole run leading to its single child; for a branching
// node they are one byte per child. The length comes from size, so NUL bytes are kept.
std::string run(const raxNode* n) { return std::string(reinterpret_cast<const char*>(n->Data()), n->size); }

// Walks the tree checking the node invariants; counts nodes and keys.
void checkTree(const Rax& t) {
  int64_t nodes = 0, keys = 0;
  std::vector<const raxNode*> todo{t.head};
  while (!todo.empty()) {
    const raxNode* n = todo.back();
    todo.pop_back();
    nodes++;
    if (n->iskey) keys++;
    if (n->iscompr) {
      // A single byte has to be held by a branching node with one child, so a run that shrinks to
      // one byte must change kind.
      ASSERT_GE(n->size, 2u) << "compressed node with fewer than 2 bytes";
    } else {
      // Strictly rising bytes also rule out two children for the same byte.
      for (uint32_t i = 1; i < n->size; i++) ASSERT_LT(n->Data()[i - 1], n->Data()[i]) << "child bytes unsorted";
    }
    // The root may be empty, as in a new tree. Elsewhere a node without children must end a key,
    // since nothing else would justify keeping it.
    if (n->size == 0 && n != t.head) {
      ASSERT_TRUE(n->iskey) << "leaf that is no key";
    }
    uint32_t children = n->size ? n->NumChildren() : 0;
    for (uint32_t i = 0; i < children; i++) {
      ASSERT_NE(n->Children()[i], nullptr);
      todo.push_back(n->Children()[i]);
    }
  }
  EXPECT_EQ(nodes, t.NodeNum());
  EXPECT_EQ(keys, t.GetNumEle());
}

TEST(Rax, NewTree) {
  Rax t;
  EXPECT_EQ(t.NodeNum(), 1);
  EXPECT_EQ(t.Size(), 0);
  EXPECT_EQ(t.SizeOfNodes(), 128);
  EXPECT_EQ(t.Find("x"), raxNotFound);
  EXPECT_EQ(t.Remove("x"), 0);
}

// With nothing to branch from, all three bytes go into the root as one run. The key mark sits on
// the node reached after the last byte, here an empty leaf, which makes two nodes.
TEST(Rax, InsertIntoEmptyCompressesRoot) {
  Rax t;
  EXPECT_EQ(t.Insert("foo", val(1)), 1);
  ASSERT_TRUE(t.head->iscompr);
  EXPECT_EQ(run(t.head), "foo");
  EXPECT_FALSE(t.head->iskey);
  const raxNode* child = t.head->Children()[0];
  EXPECT_TRUE(child->iskey);
  EXPECT_EQ(child->size, 0u);
  EXPECT_EQ(t.GetNumEle(), 1);
  EXPECT_EQ(t.NodeNum(), 2);
}

// The leaf ending "foo" takes the run "bar" and keeps its own key mark and value, so the second
// key adds one node: "foo", "bar" and the new leaf make three.
TEST(Rax, ExtendKeyNode) {
  Rax t;
  t.Insert("foo", val(1));
  t.Insert("foobar", val(2));
  const raxNode* fooNode = t.head->Children()[0];
  ASSERT_TRUE(fooNode->iskey);
  ASSERT_TRUE(fooNode->iscompr);
  EXPECT_EQ(run(fooNode), "bar");
  EXPECT_TRUE(fooNode->Children()[0]->iskey);
  EXPECT_EQ(t.Find("foo"), val(1));
  EXPECT_EQ(t.Find("foobar"), val(2));
  EXPECT_EQ(t.NodeNum(), 3);
  checkTree(t);
}

// "foobz" leaves the run "bar" at its second byte. The key node of "foo" is trimmed to "b" and
// must carry its value over. The six nodes are "foo", "b", the branch "az", "r", and the leaves of
// "foobar" and "foobz".
TEST(Rax, SplitKeepsValueOfTrimmedKey) {
  Rax t;
  t.Insert("foo", val(1));
  t.Insert("foobar", val(2));
  t.Insert("foobz", val(3));
  EXPECT_EQ(t.Find("foo"), val(1));
  EXPECT_EQ(t.Find("foobar"), val(2));
  EXPECT_EQ(t.Find("foobz"), val(3));
  EXPECT_EQ(t.Find("foob"), raxNotFound);
  EXPECT_EQ(t.Find("fooba"), raxNotFound);
  EXPECT_EQ(t.NodeNum(), 6);
  checkTree(t);
}

// Ending a key inside a run needs no branch: "foobar" is cut into "foo" and "bar", and the second
// part becomes the node that holds the new key.
TEST(Rax, KeyEndsInsideCompressedNode) {
  Rax t;
  t.Insert("foobar", val(1));
  t.Insert("foo", val(2));
  ASSERT_TRUE(t.head->iscompr);
  EXPECT_EQ(run(t.head), "foo");
  const raxNode* postfix = t.head->Children()[0];
  EXPECT_TRUE(postfix->iskey);
  EXPECT_EQ(run(postfix), "bar");
  EXPECT_EQ(t.Find("foo"), val(2));
  EXPECT_EQ(t.Find("foobar"), val(1));
  EXPECT_EQ(t.NodeNum(), 3);
  // A one-byte head of the run becomes a branching node.
  t.Insert("f", val(3));
  EXPECT_FALSE(t.head->iscompr);
  EXPECT_EQ(run(t.head), "f");
  EXPECT_EQ(t.Find("f"), val(3));
  EXPECT_EQ(t.Find("fo"), raxNotFound);
  checkTree(t);
}

// The node of "foo" stays because it is a key itself; it loses its run and becomes an empty leaf,
// leaving two nodes.
TEST(Rax, RemoveLeavesPrefixKey) {
  Rax t;
  t.Insert("foo", val(1));
  t.Insert("foobar", val(2));
  void* old = nullptr;
  EXPECT_EQ(t.Remove("foobar", &old), 1);
  EXPECT_EQ(old, val(2));
  const raxNode* fooNode = t.head->Children()[0];
  EXPECT_TRUE(fooNode->iskey);
  EXPECT_EQ(fooNode->size, 0u);
  EXPECT_EQ(t.Find("foo"), val(1));
  EXPECT_EQ(t.Find("foobar"), raxNotFound);
  EXPECT_EQ(t.NodeNum(), 2);
  checkTree(t);
}

// The two keys share "abc", then branch on "d" and "x", each followed by a two-byte run and a
// leaf: 1 + 1 + 2 + 2 = 6 nodes. Once one side is gone the branch has a single child and is no
// key, so "abc", "d" and "ef" join again into one run.
TEST(Rax, RemoveRecompresses) {
  Rax t;
  t.Insert("abcdef", val(1));
  t.Insert("abcxyz", val(2));
  EXPECT_EQ(t.NodeNum(), 6);
  EXPECT_EQ(t.Remove("abcxyz"), 1);
  EXPECT_EQ(t.NodeNum(), 2);
  EXPECT_EQ(run(t.head), "abcdef");
  EXPECT_EQ(t.Find("abcdef"), val(1));
  EXPECT_EQ(t.Remove("abcdef"), 1);
  EXPECT_EQ(t.NodeNum(), 1);
  EXPECT_EQ(t.head->size, 0u);
  checkTree(t);
}

// Insert replaces the value of a present key and TryInsert leaves it, yet both return 0 and hand
// back the value found. A return of 1 means the key was added.
TEST(Rax, InsertExistingAndTryInsert) {
  Rax t;
  void* old = nullptr;
  EXPECT_EQ(t.Insert("k", val(1), &old), 1);
  EXPECT_EQ(t.Insert("k", val(2), &old), 0);
  EXPECT_EQ(old, val(1));
  EXPECT_EQ(t.Find("k"), val(2));
  // Reset so that the value checked next must have been written by TryInsert and not left over
  // from the Insert above.
  old = nullptr;
  EXPECT_EQ(t.TryInsert("k", val(3), &old), 0);
  EXPECT_EQ(old, val(2));
  EXPECT_EQ(t.Find("k"), val(2));
  EXPECT_EQ(t.TryInsert("j", val(4), &old), 1);
  EXPECT_EQ(t.Size(), 2);
}

// A null value is legal, so absence needs a marker of its own: raxNotFound is the address of a
// text and thus differs from nullptr. Callers must compare with it rather than test for null.
TEST(Rax, KeyWithoutValueAndNotFoundMarker) {
  Rax t;
  EXPECT_EQ(t.Insert("slot-key", nullptr), 1);
  EXPECT_EQ(t.Find("slot-key"), nullptr);
  void* absent = t.Find("slot-kez");
  EXPECT_EQ(absent, raxNotFound);
  EXPECT_STREQ(static_cast<const char*>(absent), "rax-not-found-pointer");
  // Starts as non-null so that the nullptr seen afterwards proves Remove wrote the stored value
  // out.
  void* old = val(9);
  EXPECT_EQ(t.Remove("slot-key", &old), 1);
  EXPECT_EQ(old, nullptr);
  EXPECT_EQ(t.Size(), 0);
}

// The empty key uses up no bytes, so the search ends on the root at once; only the root's key mark
// tells whether the key is present. Removing it must leave the children in place.
TEST(Rax, EmptyKeyIsTheRoot) {
  Rax t;
  t.Insert("a", val(1));
  EXPECT_EQ(t.Find(""), raxNotFound);
  EXPECT_EQ(t.Insert("", val(2)), 1);
  EXPECT_TRUE(t.head->iskey);
  EXPECT_EQ(t.Find(""), val(2));
  EXPECT_EQ(t.Remove(""), 1);
  EXPECT_EQ(t.Find(""), raxNotFound);
  EXPECT_EQ(t.Find("a"), val(1));
  checkTree(t);
}

// Three ways to miss: "foo" ends inside the run "fooba", "fooba" ends on the branching node that
// is no key, and "foobarx" goes on past a leaf.
TEST(Rax, RemovePrefixNeverInserted) {
  Rax t;
  t.Insert("foobar", val(1));
  t.Insert("foobaz", val(2));
  EXPECT_EQ(t.Remove("foo"), 0);
  EXPECT_EQ(t.Remove("fooba"), 0);
  EXPECT_EQ(t.Remove("foobarx"), 0);
  EXPECT_EQ(t.Size(), 2);
  checkTree(t);
}

// The keys part at byte 50000, so the first run is cut in the middle. After one key is removed,
// the two remaining nodes show that the pieces were joined again into a single run of 100000
// bytes.
TEST(Rax, LongKeys) {
  Rax t;
  std::string a(100000, 'a'), b = a;
  b[50000] = 'b';
  EXPECT_EQ(t.Insert(a, val(1)), 1);
  EXPECT_EQ(t.Insert(b, val(2)), 1);
  EXPECT_EQ(t.Find(a), val(1));
  EXPECT_EQ(t.Find(b), val(2));
  EXPECT_EQ(t.Find(a.substr(0, 99999)), raxNotFound);
  EXPECT_EQ(t.Remove(a), 1);
  EXPECT_EQ(t.NodeNum(), 2);
  checkTree(t);
}

std::string randomKey(std::mt19937_64& rng) {
  // A braced list gets no terminator, so sizeof is 7 and the leading NUL is a real choice. Few
  // letters and at most 8 bytes make shared prefixes, repeats and the empty key frequent; bytes
  // from 0x80 up check that child bytes sort as unsigned.
  static const char alphabet[] = {'\0', 'a', 'b', 'c', '\x7f', '\x80', '\xff'};
  size_t len = rng() % 9;
  std::string k;
  for (size_t i = 0; i < len; i++) k += alphabet[rng() % sizeof alphabet];
  return k;
}

TEST(Rax, RandomAgainstMap) {
  std::mt19937_64 rng(2024);
  Rax t;
  std::map<std::string, void*> model;
  for (int step = 0; step < 40000; step++) {
    std::string k = randomKey(rng);
    // Of ten draws, 0 is TryInsert, 1 to 4 are Insert, 5 to 7 are Remove, and 8 and 9 are Find.
    int op = int(rng() % 10);
    if (op < 5) {
      void* v = (rng() % 8 == 0) ? nullptr : val(uintptr_t(step) + 1);
      // The filler cannot be mistaken for a stored value: those are null or at most 40000, while
      // 0xdead is 57005.
      void* old = val(0xdead);
      auto it = model.find(k);
      int r = (op == 0) ? t.TryInsert(k, v, &old) : t.Insert(k, v, &old);
      ASSERT_EQ(r, it == model.end() ? 1 : 0) << k;
      if (it != model.end()) {
        ASSERT_EQ(old, it->second);
        // TryInsert must not change a present key, so the model changes just for Insert.
        if (op != 0) it->second = v;
      } else {
        model[k] = v;
      }
    } else if (op < 8) {
      void* old = val(0xdead);
      auto it = model.find(k);
      ASSERT_EQ(t.Remove(k, &old), it == model.end() ? 0 : 1) << k;
      if (it != model.end()) {
        ASSERT_EQ(old, it->second);
        model.erase(it);
      }
    } else {
      auto it = model.find(k);
      ASSERT_EQ(t.Find(k), it == model.end() ? raxNotFound : it->second) << k;
    }
    ASSERT_EQ(t.Size(), int64_t(model.size()));
    if (step % 2000 == 0) checkTree(t);
  }
  for (auto& [k, v] : model) ASSERT_EQ(t.Find(k), v);
  checkTree(t);
  // Emptying the tree leaves the bare root.
  for (auto& kv : model) ASSERT_EQ(t.Remove(kv.first), 1);
  EXPECT_EQ(t.NodeNum(), 1);
  EXPECT_EQ(t.head->size, 0u);
  EXPECT_FALSE(t.head->iskey);
}

TEST(Rax, ClearFreesValues) {
  Rax t;
  // Static so that the callback can reach it without a capture; it is set to zero separately
  // because a static keeps its count if the test runs again in the same process.
  static int freed;
  freed = 0;
  for (int i = 0; i < 100; i++) t.Insert("key" + std::to_string(i), new int(i));
  // The 101st key has no value, and the count of 100 below shows that the callback is not called
  // for it.
  t.Insert("nil", nullptr);
  t.Clear([](void* p) {
    delete static_cast<int*>(p);
    freed++;
  });
  EXPECT_EQ(freed, 100);
  EXPECT_EQ(t.Size(), 0);
  EXPECT_EQ(t.NodeNum(), 1);
  EXPECT_EQ(t.Find("key1"), raxNotFound);
}

// Every node comes out once, in address order; the tree is left empty and
// usable, its values alone, and the nodes are the caller's to free.
TEST(Rax, TakeNodesInAddressOrderListsEveryNode) {
  for (int n : {0, 1, 3000}) {
    SCOPED_TRACE(n);
    Rax t;
    std::mt19937 rng(7);
    for (int i = 0; i < n; i++) t.Insert("k" + std::to_string(rng() % 100000), val(1));
    std::vector<const raxNode*> expected;
    std::vector<const raxNode*> todo{t.head};
    while (!todo.empty()) {
      const raxNode* node = todo.back();
      todo.pop_back();
      expected.push_back(node);
      for (uint32_t i = 0; i < (node->size ? node->NumChildren() : 0); i++) todo.push_back(node->Children()[i]);
    }
    // std::less gives a total order even for pointers into unrelated allocations, which a plain <
    // does not promise.
    std::sort(expected.begin(), expected.end(), std::less<>());
    std::vector<raxNode*> out;
    ASSERT_TRUE(t.TakeNodesInAddressOrder(&out));
    EXPECT_EQ(std::vector<const raxNode*>(out.begin(), out.end()), expected);
    // The list includes the old root, so the tree must already stand on another one when it is
    // used again below.
    for (raxNode* node : out) FreeraxNode(node);
    EXPECT_EQ(t.Size(), 0);
    EXPECT_EQ(t.NodeNum(), 1);
    EXPECT_EQ(t.Find("k1"), raxNotFound);
    EXPECT_EQ(t.Insert("k1", val(2)), 1);
    EXPECT_EQ(t.Find("k1"), val(2));
    checkTree(t);
  }
}

// A node with one child continues on the same line, while several children each get an indented
// line headed by their byte.
TEST(Rax, ShowLayout) {
  Rax t;
  t.Insert("ab", nullptr);
  t.Insert("ac", nullptr);
  std::ostringstream os;
  t.Show(os);
  EXPECT_EQ(os.str(), "[a] . [bc]\n        `-(b) []\n        `-(c) []\n");
}

// The tree's layout, keys and counts, as text.
std::string image(const Rax& t) {
  std::ostringstream os;
  t.Show(os);
  os << t.GetNumEle() << " keys " << t.NodeNum() << " nodes";
  return os.str();
}

// An insertion meeting a failed allocation at any point leaves the tree as
// it was and whole; with memory to spare it gives what it gives anyway.
TEST(RaxFailedAllocation, AKeyIsInsertedWholeOrNotAtAll) {
  // The keys in before are inserted with memory to spare, and the limit applies to the insertion
  // of key alone. In the "hexagon" case, "he" is a key whose node holds "llo", so the split at "l"
  // must also preserve that key.
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string key;
  } cases[] = {
      {"into an empty tree", {}, "abcdef"},
      {"one byte under a leaf key", {"abc"}, "abcd"},
      {"a run under a leaf key", {"abc"}, "abcdefgh"},
      {"a byte added to a branch", {"ab1", "ab2"}, "ab3xyz"},
      {"a run split at its first byte", {"hello"}, "world"},
      {"a run split inside", {"hello"}, "helium"},
      {"a run split at its last byte", {"hello"}, "hellx"},
      {"a split run that was a key", {"he", "hello"}, "hexagon"},
      {"a key ending inside a run", {"hello"}, "hel"},
      {"a long key", {"k"}, std::string(300, 'z')},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto fill = [&](Rax& t) {
      uintptr_t v = 1;
      for (const std::string& b : k.before) t.Insert(b, val(v++));
    };
    Rax expected;
    fill(expected);
    expected.Insert(k.key, val(99));
    bool done = false;
    // Raises the number of allocations until the insertion completes, so each point of failure
    // before that is visited once. A fresh tree per round keeps one failure from affecting the
    // next.
    for (int allowed = 0; !done && allowed < 16; allowed++) {
      Rax t;
      fill(t);
      const std::string before = image(t);
      done = velk::testing::CompletesWith(allowed, [&] { t.Insert(k.key, val(99)); });
      EXPECT_EQ(image(t), done ? image(expected) : before) << "after " << allowed << " allocations";
      checkTree(t);
    }
    EXPECT_TRUE(done);
  }
}

// Without memory for the list the tree stays as it was and nothing is
// listed.
TEST(RaxFailedAllocation, NodesAreTakenAllOrNone) {
  bool done = false;
  for (int allowed = 0; !done && allowed < 16; allowed++) {
    Rax t;
    for (int i = 0; i < 200; i++) t.Insert("key" + std::to_string(i), val(1));
    const std::string before = image(t);
    std::vector<raxNode*> out;
    bool taken = false;
    // Running to the end is not enough: the call may also return false to report that it had no
    // memory, and that counts as a failed round.
    done = velk::testing::CompletesWith(allowed, [&] { taken = t.TakeNodesInAddressOrder(&out); }) && taken;
    if (!done) {
      EXPECT_EQ(image(t), before) << "after " << allowed << " allocations";
      EXPECT_TRUE(out.empty());
    }
    for (raxNode* node : out) FreeraxNode(node);
    checkTree(t);
  }
  EXPECT_TRUE(done);
}

// Clearing and destroying a tree need no memory: they run in destructors,
// and when memory has run out.
TEST(RaxFailedAllocation, ClearingAndDestroyingAllocateNothing) {
  std::vector<std::vector<std::string>> trees = {
      {}, {""}, {"abc"}, {"ab1", "ab2", "ab3xyz"}, {"he", "hello", "helium", std::string(300, 'z')}, {}, {}};
  // A chain deeper than the walk keeps its way back for, and a wide tree.
  for (int n = 1; n <= 700; n++) trees[5].push_back(std::string(n, 'a'));
  for (int b = 0; b < 256; b++)
    for (int c = 0; c < 4; c++) trees[6].push_back(std::string(1, char(b)) + std::string(1, char('a' + c)));
  for (const auto& keys : trees) {
    SCOPED_TRACE(keys.size());
    auto t = std::make_unique<Rax>();
    int freed = 0;
    for (const std::string& k : keys) t->Insert(k, val(1));
    // The callback has no capture, so it finds this round's counter through a static pointer.
    static int* counter;
    counter = &freed;
    EXPECT_TRUE(velk::testing::CompletesWith(0, [&] { t->Clear([](void*) { (*counter)++; }); }));
    // The keys in a tree are distinct and their values non-null, so there must be one callback per
    // key.
    EXPECT_EQ(freed, int(keys.size()));
    EXPECT_EQ(t->Size(), 0);
    EXPECT_EQ(image(*t), image(Rax()));
    checkTree(*t);
    t->Insert("again", val(2));
    EXPECT_NE(t->Find("again"), raxNotFound);
    EXPECT_TRUE(velk::testing::CompletesWith(0, [&] { t.reset(); }));
  }
}

}  // namespace
}  // namespace velk::rax
