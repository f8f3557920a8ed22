/*
 * Checks how a Lua table stores, finds and walks its entries, with an array for small positive
 * integer keys and a keyed part for the rest. The fixture gives each test a new heap and an empty
 * table, so no test sees another's keys. State is compared as text: array slots joined by commas,
 * or keys in Next order joined by spaces. The last tests sort the array through a callback that
 * can also change the table during the sort.
 */
#include "lua/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velk::lua {
namespace {

class Table : public ::testing::Test {
 protected:
  Heap h;
  // Must stay below h: members are initialised in declaration order, and the table is built on
  // that heap.
  LTable* t = newLTable(h, 0, 0);
  LValue S(const char* s) { return h.Str(s); }
  static LValue N(double d) { return LNumber(d); }
  // Nil slots are printed too, so a cleared slot ("a,nil") can be told from one that is gone
  // ("a").
  std::string array() const {
    std::string s;
    for (size_t i = 0; i < t->array.size(); i++) s += (i ? "," : "") + String(t->array[i]);
    return s;
  }
  std::string order() const {
    std::string s;
    LValue k = LNil;
    // The bound ends the walk with a wrong string instead of a hang if Next ever returns to an
    // earlier key.
    for (int guard = 0; guard < 1000; guard++) {
      auto [nk, nv] = t->Next(k);
      if (nk.IsNil()) break;
      s += (s.empty() ? "" : " ") + String(nk);
      k = nk;
    }
    return s;
  }
};

TEST_F(Table, ArrayLengthWithHoles) {
  t->RawSet(N(1), S("a"));
  t->RawSet(N(3), S("c"));
  EXPECT_EQ(array(), "a,nil,c");
  EXPECT_EQ(t->Len(), 3);
  // The cleared slot stays in the array, but Len passes over trailing nils: slots 3 and 2 are both
  // nil, which leaves 1.
  t->RawSet(N(3), LNil);
  EXPECT_EQ(array(), "a,nil,nil");
  EXPECT_EQ(t->Len(), 1);
  EXPECT_EQ(t->MaxN(), 1);
}

TEST_F(Table, HashKeysDoNotCount) {
  for (double k : {0.0, -1.0, 1.5, 67108864.0}) t->RawSet(N(k), S("v"));
  EXPECT_TRUE(t->array.empty());
  EXPECT_EQ(t->Len(), 0);
  EXPECT_EQ(t->RawGet(N(67108864)).StrView(), "v");
  EXPECT_EQ(t->RawGetInt(-1).StrView(), "v");
  t->RawSetInt(0, S("zero"));
  EXPECT_EQ(t->RawGetInt(0).StrView(), "zero");
  // -0.0 equals 0.0 but has other bits, so a lookup that hashed the raw bits would miss the entry.
  EXPECT_EQ(t->RawGet(N(-0.0)).StrView(), "zero");
}

TEST_F(Table, FarKeyFillsWithNil) {
  t->RawSet(N(1000), S("v"));
  EXPECT_EQ(t->array.size(), 1000u);
  EXPECT_EQ(t->Len(), 1000);
  EXPECT_TRUE(t->RawGetInt(999).IsNil());
  EXPECT_TRUE(t->RawGet(N(2000)).IsNil());
}

TEST_F(Table, StringAndNumberKeysDiffer) {
  t->RawSet(S("1"), S("s"));
  t->RawSet(N(1), S("n"));
  EXPECT_EQ(t->RawGet(S("1")).StrView(), "s");
  EXPECT_EQ(t->RawGetString("1").StrView(), "s");
  EXPECT_EQ(t->RawGetInt(1).StrView(), "n");
}

// Keys of every length up to 24 that differ from each other in one byte
// only (first, middle or last): each finds its own value, by bytes and by a
// string whose hash the lookup keeps in its header, and a key with one
// byte changed finds nothing.
TEST_F(Table, StringKeysDifferingInOneByte) {
  std::vector<std::string> keys;
  for (size_t n = 0; n <= 24; n++) {
    std::string base(n, 'a');
    for (size_t i = 0; i < n; i++) base[i] = static_cast<char>('a' + i % 26);
    keys.push_back(base);
    if (n == 0) continue;
    // At length 1 the three positions are all 0, and at length 2 the last two are both 1. The
    // search below drops such repeats, since a repeated key would overwrite the number stored for
    // the first one.
    for (size_t at : {size_t{0}, n / 2, n - 1}) {
      std::string k = base;
      k[at] = '#';
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
  }
  for (size_t i = 0; i < keys.size(); i++) t->RawSet(h.Str(keys[i]), N(static_cast<double>(i)));
  for (size_t i = 0; i < keys.size(); i++) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(t->RawGetString(keys[i]).Num(), static_cast<double>(i));
    LString* fresh = h.NewString(keys[i]);
    // The hash taken from the string object must equal the one taken from its bytes, or the two
    // kinds of lookup would part ways.
    EXPECT_EQ(StrKeyHash(fresh), StrKeyHash(std::string_view(keys[i])));
    EXPECT_EQ(t->RawGetString(fresh->view(), StrKeyHash(fresh)).Num(), static_cast<double>(i));
    EXPECT_EQ(t->RawGet(LStr(fresh)).Num(), static_cast<double>(i));
    if (keys[i].empty()) continue;
    std::string miss = keys[i];
    miss.back() = '!';
    EXPECT_TRUE(t->RawGetString(miss).IsNil());
  }
}

TEST_F(Table, NextOrder) {
  t->RawSet(N(1), N(10));
  t->RawSet(N(2), N(20));
  t->RawSet(S("b"), N(1));
  t->RawSet(S("a"), N(2));
  t->RawSet(LTrue, N(3));
  EXPECT_EQ(order(), "1 2 b a true");
}

TEST_F(Table, DeletedKeyKeepsItsPlace) {
  t->RawSet(S("x"), N(1));
  t->RawSet(S("x"), LNil);
  t->RawSet(S("y"), N(2));
  EXPECT_EQ(order(), "y");
  // Setting the key again revives its old entry, so x comes before y although it was written
  // later.
  t->RawSet(S("x"), N(3));
  EXPECT_EQ(order(), "x y");
  t->RawSetString("z", LNil);  // deleting an absent key adds nothing
  EXPECT_EQ(t->keys.size(), 2u);
}

TEST_F(Table, NextDuringChanges) {
  t->RawSet(N(1), N(1));
  t->RawSet(S("a"), N(1));
  t->RawSet(S("b"), N(1));
  std::vector<std::string> seen;
  LValue k = LNil;
  for (int guard = 0; guard < 100; guard++) {
    auto [nk, nv] = t->Next(k);
    if (nk.IsNil()) break;
    seen.push_back(String(nk));
    if (seen.size() == 1) t->RawSet(N(2), N(2));  // behind the cursor, still in the array phase
    if (seen.back() == "a") {
      t->RawSet(S("a"), LNil);  // clearing the current key
      t->RawSet(S("c"), N(1));  // a new key comes later
    }
    // The cleared "a" is the starting point of the next step, which works because a cleared key
    // keeps its place.
    k = nk;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "a", "b", "c"}));
}

TEST_F(Table, NextFromUnknownKeySkipsTheFirstKey) {
  t->RawSet(S("a"), N(1));
  t->RawSet(S("b"), N(2));
  auto [k, v] = t->Next(S("nope"));
  // An unknown key acts as if it were "a", the first one: the walk goes on at the second key.
  EXPECT_EQ(String(k), "b");
  auto [k0, v0] = t->Next(N(0));  // 0 skips the array phase
  EXPECT_EQ(String(k0), "b");
}

TEST_F(Table, NextOnEmpty) {
  auto [k, v] = t->Next(LNil);
  EXPECT_TRUE(k.IsNil());
  t->RawSet(S("a"), N(1));
  t->RawSet(S("a"), LNil);
  EXPECT_EQ(order(), "");
}

TEST_F(Table, Append) {
  t->Append(LNil);
  EXPECT_TRUE(t->array.empty());
  for (double v : {1.0, 0.0, 3.0, 0.0, 0.0}) t->Append(v ? N(v) : S("x"));
  for (int i : {2, 4, 5}) t->RawSetInt(i, LNil);
  EXPECT_EQ(array(), "1,nil,3,nil,nil");
  // Append writes after the last non-nil slot, here 3, so it fills slot 4 and the size stays 5.
  t->Append(N(4));
  EXPECT_EQ(array(), "1,nil,3,4,nil");
  EXPECT_EQ(t->array.size(), 5u);
  for (int i = 1; i <= 5; i++) t->RawSetInt(i, LNil);
  t->Append(N(9));
  EXPECT_EQ(array(), "9,nil,nil,nil,nil");
}

TEST_F(Table, InsertAndRemove) {
  // Position 5 in a list of three leaves a nil at 4, while position 4 is a plain append.
  const struct {
    int64_t pos;
    const char* want;
  } inserts[] = {{3, "a,b,v,c"}, {5, "a,b,c,nil,v"}, {1, "v,a,b,c"}, {4, "a,b,c,v"}};
  for (const auto& c : inserts) {
    t->array.clear();
    for (const char* s : {"a", "b", "c"}) t->Append(S(s));
    t->Insert(c.pos, S("v"));
    EXPECT_EQ(array(), c.want) << c.pos;
  }
  t->array.clear();
  for (const char* s : {"a", "b", "c"}) t->Append(S(s));
  // Position 0 shifts nothing: the value is stored under the key 0, outside the array.
  t->Insert(0, S("z"));
  EXPECT_EQ(array(), "a,b,c");
  EXPECT_EQ(t->RawGetInt(0).StrView(), "z");

  // Positions 0 and -1 both take the last element, and 4, past the end, returns nil and changes
  // nothing.
  const struct {
    int64_t pos;
    const char* got;
    const char* left;
  } removes[] = {{0, "c", "a,b"}, {-1, "c", "a,b"}, {3, "c", "a,b"},
                 {1, "a", "b,c"}, {4, "nil", "a,b,c"}, {2, "b", "a,c"}};
  for (const auto& c : removes) {
    t->array.clear();
    for (const char* s : {"a", "b", "c"}) t->Append(S(s));
    EXPECT_EQ(String(t->Remove(c.pos)), c.got) << c.pos;
    EXPECT_EQ(array(), c.left) << c.pos;
  }
  t->array.clear();
  EXPECT_TRUE(t->Remove(1).IsNil());
}

TEST_F(Table, ForEachSkipsNil) {
  t->RawSetInt(1, N(1));
  t->RawSetInt(3, N(3));
  t->RawSet(S("s"), N(4));
  t->RawSet(LTrue, N(5));
  t->RawSet(S("gone"), N(6));
  t->RawSet(S("gone"), LNil);
  std::vector<std::string> seen;
  t->ForEach([&](const LValue& k, const LValue& v) { seen.push_back(String(k) + "=" + String(v)); });
  EXPECT_EQ(seen, (std::vector<std::string>{"1=1", "3=3", "s=4", "true=5"}));
}

// ---- sorting ----

struct SortCtx {
  LTable* t;
  int calls = 0;
  int mode = 0;  // 0 numeric, 1 random answers, 2 shrink the table, 3 grow it
};

bool sortLess(void* p, const LValue& a, const LValue& b) {
  auto* c = static_cast<SortCtx*>(p);
  c->calls++;
  switch (c->mode) {
    // 7919 leaves 2 when divided by 3, so this is true on calls 3, 6, 9 and so on, whatever a and
    // b are.
    case 1: return (c->calls * 7919) % 3 == 0;
    case 2: c->t->Remove(-1); return c->calls % 2 == 0;
    // Growing the vector can move its storage in the middle of a sort, so a and b must not be read
    // after the change.
    case 3: c->t->Append(LNumber(c->calls)); return c->calls % 2 == 1;
    default: return a.Num() < b.Num();
  }
}

TEST_F(Table, SortOrders) {
  const double in[] = {5, 3, 9, 1, 1, 8, -2, 7, 0, 6};
  for (double d : in) t->Append(N(d));
  SortCtx c{t};
  lValueArraySorter s{&t->array, sortLess, &c};
  s.Sort();
  EXPECT_EQ(array(), "-2,0,1,1,3,5,6,7,8,9");
}

TEST_F(Table, SortSurvivesHostileComparisons) {
  for (int mode : {1, 2, 3}) {
    t->array.clear();
    for (int i = 0; i < 200; i++) t->Append(N(i % 17));
    SortCtx c{t, 0, mode};
    lValueArraySorter s{&t->array, sortLess, &c};
    s.Sort();
    // The limit is 3600 calls, well under the 19900 pairs of 200 elements, so contradictory
    // answers may not drive the sort into quadratic work.
    EXPECT_LT(c.calls, 200 * 2 * 9) << mode;
    if (mode == 1) {
      EXPECT_EQ(t->array.size(), 200u);
    }
  }
}

}  // namespace
}  // namespace velk::lua
