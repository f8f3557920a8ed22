/*
 * Tests the ordered iterator of the radix tree in rax. A seek picks a position by operator and
 * key, the first step after it returns that very key in either direction, and later steps move on
 * from there. Small fixed trees cover the operators, the ends and odd keys, and a random test
 * compares seeks and mixed walks with a std::set. The set works as a model because std::string
 * compares its characters as unsigned bytes, the order expected of the tree.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "datastruct/rax/rax.h"

namespace velk::rax {
namespace {

// Packs a number into the value pointer. The tests compare these pointers and do not dereference
// them.
void* iterVal(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Numbers the values from 1 in list order, so none of the stored pointers is null.
Rax& fill(Rax& t, std::initializer_list<std::string> keys) {
  uintptr_t i = 1;
  for (auto& k : keys) t.Insert(k, iterVal(i++));
  return t;
}

// The key a seek lands on, or none when it ends.
std::optional<std::string> seekFirst(Rax& t, const char* op, const std::string& k) {
  Iterator it;
  it.Start(&t);
  EXPECT_TRUE(it.Seek(op, k));
  if (!it.Next()) return std::nullopt;
  // The key is copied out because the iterator it is viewed through ends with this function.
  return std::string(it.KeyView());
}

// The tree holds a key, so the failed steps come from the missing seek and not from an empty tree.
TEST(RaxIterator, StepBeforeSeekEnds) {
  Rax t;
  fill(t, {"a"});
  Iterator it;
  it.Start(&t);
  EXPECT_FALSE(it.Next());
  EXPECT_FALSE(it.Prev());
  EXPECT_TRUE(it.Eof());
}

// Seek returns true when the operator is known, even if no key matches. That nothing was found
// shows in Eof and in the failing step.
TEST(RaxIterator, EmptyTreeSeeks) {
  Rax t;
  for (const char* op : {"^", "$", "=", ">", ">=", "<", "<="}) {
    Iterator it;
    it.Start(&t);
    EXPECT_TRUE(it.Seek(op, "x")) << op;
    EXPECT_TRUE(it.Eof()) << op;
    EXPECT_FALSE(it.Next()) << op;
  }
}

// An unknown or empty operator makes Seek return false, and the same iterator still accepts a
// proper seek afterwards.
TEST(RaxIterator, BadOperator) {
  Rax t;
  fill(t, {"a"});
  Iterator it;
  it.Start(&t);
  EXPECT_FALSE(it.Seek("!", "a"));
  EXPECT_FALSE(it.Seek("", "a"));
  EXPECT_TRUE(it.Seek("<=", "a"));
}

TEST(RaxIterator, FullWalksBothWays) {
  Rax t;
  // Holds the empty key, keys that are prefixes of others, bytes from 0x80 up and an embedded
  // zero, which needs the explicit length of 2 to survive.
  std::set<std::string> keys = {"", "a", "ab", "abc", "abd", "b", "ba", "\xff", "\x80x", std::string("\0z", 2)};
  uintptr_t i = 1;
  for (auto& k : keys) t.Insert(k, iterVal(i++));

  Iterator it;
  it.Start(&t);
  // The operators for the first and last key take no key, so a null pointer with length 0 is
  // passed.
  ASSERT_TRUE(it.Seek("^", nullptr, 0));
  std::vector<std::string> fwd;
  while (it.Next()) fwd.emplace_back(it.KeyView());
  EXPECT_EQ(fwd, std::vector<std::string>(keys.begin(), keys.end()));

  ASSERT_TRUE(it.Seek("$", nullptr, 0));
  std::vector<std::string> back;
  while (it.Prev()) back.emplace_back(it.KeyView());
  EXPECT_EQ(back, std::vector<std::string>(keys.rbegin(), keys.rend()));
  // The end stays reached until the next seek.
  EXPECT_FALSE(it.Prev());
  EXPECT_FALSE(it.Next());
}

TEST(RaxIterator, SingleKey) {
  Rax t;
  t.Insert("only", iterVal(7));
  for (const char* op : {"^", "$"}) {
    Iterator it;
    it.Start(&t);
    ASSERT_TRUE(it.Seek(op, nullptr, 0));
    bool forward = op[0] == '^';
    ASSERT_TRUE(forward ? it.Next() : it.Prev());
    EXPECT_EQ(it.KeyView(), "only");
    EXPECT_EQ(it.Data(), iterVal(7));
    EXPECT_FALSE(forward ? it.Next() : it.Prev());
  }
}

TEST(RaxIterator, SeekOperatorsSmallTree) {
  Rax t;
  fill(t, {"a", "ab", "b"});
  struct Case {
    const char* op;
    std::string key;
    std::optional<std::string> want;
  };
  // The keys in order are a, ab, b. A sought key need not exist: "aa" falls between a and ab, so >
  // gives ab and <= gives a, while = finds nothing. "abc" falls between ab and b.
  const std::vector<Case> cases = {
      {">=", "a", "a"},   {">", "a", "ab"},         {"<", "b", "ab"},          {"<=", "aa", "a"},
      {">", "b", std::nullopt}, {"=", "aa", std::nullopt}, {"=", "ab", "ab"},       {"<", "a", std::nullopt},
      {">=", "", "a"},    {"<=", "zz", "b"},        {">", "aa", "ab"},         {"<", "abc", "ab"},
      {"<=", "ab", "ab"}, {">=", "abc", "b"},       {"<", "", std::nullopt},  {">", "", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seekFirst(t, c.op, c.key), c.want) << c.op << " " << c.key;
  }
}

// Writes both numbers with the high byte first, so that byte order equals numeric order. 1000 ends
// in 03 E8 and 2000 in 07 D0. With the low byte first, E8 would sort after D0 and put 1000 behind
// 2000.
std::string streamId(uint64_t ms, uint64_t seq) {
  std::string id(16, '\0');
  for (int i = 0; i < 8; i++) {
    id[size_t(i)] = char(ms >> (56 - 8 * i));
    id[size_t(8 + i)] = char(seq >> (56 - 8 * i));
  }
  return id;
}

TEST(RaxIterator, StreamIds) {
  Rax t;
  for (uint64_t ms : {1000u, 2000u, 3000u, 70000u}) t.Insert(streamId(ms, 0), iterVal(ms));
  EXPECT_EQ(seekFirst(t, "<=", streamId(2500, 7)), streamId(2000, 0));
  EXPECT_EQ(seekFirst(t, ">=", streamId(2500, 7)), streamId(3000, 0));
  EXPECT_EQ(seekFirst(t, "<=", streamId(2000, 0)), streamId(2000, 0));
  // The ms part equals that of the last key, so the higher seq alone puts the target past the end.
  EXPECT_EQ(seekFirst(t, ">=", streamId(70000, 1)), std::nullopt);
  EXPECT_EQ(seekFirst(t, "<=", streamId(999, 1)), std::nullopt);
}

TEST(RaxIterator, ReseekAfterRemoval) {
  Rax t;
  fill(t, {"alpha", "beta", "gamma"});
  Iterator it;
  it.Start(&t);
  ASSERT_TRUE(it.Seek(">=", "beta"));
  ASSERT_TRUE(it.Next());
  ASSERT_EQ(it.KeyView(), "beta");
  ASSERT_EQ(t.Remove("beta"), 1);
  // Removal may reshape the nodes the iterator stood on, so the walk goes on from a new seek. The
  // key is gone by then, and >= lands on the next one.
  ASSERT_TRUE(it.Seek(">=", "beta"));
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.KeyView(), "gamma");
}

std::string iterRandomKey(std::mt19937_64& rng) {
  // Few letters and lengths of 0 to 6 make shared prefixes and repeated keys frequent. The array
  // has no terminator, so sizeof gives exactly its 7 letters.
  static const char alphabet[] = {'\0', 'a', 'b', 'c', '\x7f', '\x80', '\xff'};
  size_t len = rng() % 7;
  std::string k;
  for (size_t i = 0; i < len; i++) k += alphabet[rng() % sizeof alphabet];
  return k;
}

// Where a seek lands in the model; end() for none.
std::set<std::string>::const_iterator modelSeek(const std::set<std::string>& s, const std::string& op,
                                                 const std::string& k) {
  if (op == "^") return s.begin();
  if (op == "$") return s.empty() ? s.end() : std::prev(s.end());
  if (op == "=") return s.find(k);
  if (op == ">=") return s.lower_bound(k);
  if (op == ">") return s.upper_bound(k);
  // Finds the first key past the wanted range and steps back one. If that is already the first
  // key, nothing smaller exists and end() is returned.
  auto it = op == "<=" ? s.upper_bound(k) : s.lower_bound(k);
  return it == s.begin() ? s.end() : std::prev(it);
}

TEST(RaxIterator, RandomSeeksAndWalksAgainstSet) {
  std::mt19937_64 rng(77);
  const char* ops[] = {"^", "$", "=", ">", ">=", "<", "<="};
  for (int round = 0; round < 30; round++) {
    Rax t;
    std::set<std::string> model;
    size_t n = 1 + rng() % 300;
    for (size_t i = 0; i < n; i++) {
      std::string k = iterRandomKey(rng);
      model.insert(k);
      // The value follows from the key, 2 * 256 + 97 = 609 for "ab", so inserting a key twice
      // stores the same value and no second map is needed. The empty key has no first byte and
      // stores null.
      t.Insert(k, k.empty() ? nullptr : iterVal(uintptr_t(k.size() * 256 + uint8_t(k[0]))));
    }
    // Remove some keys so that recompressed shapes are walked too.
    for (size_t i = 0; i < n / 3; i++) {
      std::string k = iterRandomKey(rng);
      t.Remove(k);
      model.erase(k);
    }
    ASSERT_EQ(t.Size(), int64_t(model.size()));
    for (int q = 0; q < 200; q++) {
      std::string op = ops[rng() % 7];
      std::string k = iterRandomKey(rng);
      Iterator it;
      it.Start(&t);
      ASSERT_TRUE(it.Seek(op.c_str(), k));
      auto want = modelSeek(model, op, k);
      // The first step returns the sought key in either direction.
      bool firstForward = rng() % 2;
      bool got = firstForward ? it.Next() : it.Prev();
      ASSERT_EQ(got, want != model.end()) << op << " " << k;
      if (!got) continue;
      ASSERT_EQ(std::string(it.KeyView()), *want) << op << " " << k;
      // Then a random mix of steps in both directions.
      auto cur = want;
      for (int s = 0; s < 12; s++) {
        bool fwd = rng() % 3 != 0;
        bool ok = fwd ? it.Next() : it.Prev();
        bool wantOk;
        if (fwd) {
          // cur is not end() here, because the loop breaks as soon as a step fails, so moving it
          // forward is valid.
          ++cur;
          wantOk = cur != model.end();
        } else {
          wantOk = cur != model.begin();
          if (wantOk) --cur;
        }
        ASSERT_EQ(ok, wantOk) << op << " " << k << " step " << s;
        // Once an end is reached the iterator stays there until another seek, so there is no
        // position left to compare.
        if (!ok) break;
        ASSERT_EQ(std::string(it.KeyView()), *cur);
        void* expected = cur->empty() ? nullptr : iterVal(uintptr_t(cur->size() * 256 + uint8_t((*cur)[0])));
        ASSERT_EQ(it.Data(), expected);
      }
    }
  }
}

}  // namespace
}  // namespace velk::rax
