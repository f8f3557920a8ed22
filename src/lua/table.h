#pragma once
// The interpreter's table: an array part for the keys 1..n and a hash part
// that remembers every key in the order it was first stored.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lua/value.h"

namespace velk::lua {

// Integral keys 1 .. MaxArrayIndex-1 live in the array part.
inline constexpr int64_t MaxArrayIndex = 67108864;
inline constexpr int defaultArrayCap = 32;
inline constexpr int defaultHashCap = 32;

// Hash and equality of non-string keys: numbers by value (0 and -0 alike),
// booleans by value, objects by identity.
struct KeyHash {
  size_t operator()(const LValue& k) const;
};
struct KeyEq {
  bool operator()(const LValue& a, const LValue& b) const;
};

// Hash of a string key's bytes; never 0.
uint32_t StrKeyHash(std::string_view s);
// The same, kept in the string's header after the first call.
inline uint32_t StrKeyHash(LString* s) {
  if (s->strHash == 0) s->strHash = StrKeyHash(s->view());
  return s->strHash;
}

// Equal bytes of two keys of length n, short keys in whole loads.
inline bool sameKeyBytes(const char* a, const char* b, size_t n) {
  if (a == b) return true;
  if (n >= 8 && n <= 16) {
    uint64_t x0, y0, x1, y1;
    std::memcpy(&x0, a, 8);
    std::memcpy(&y0, b, 8);
    std::memcpy(&x1, a + n - 8, 8);
    std::memcpy(&y1, b + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  if (n >= 4 && n < 8) {
    uint32_t x0, y0, x1, y1;
    std::memcpy(&x0, a, 4);
    std::memcpy(&y0, b, 4);
    std::memcpy(&x1, a + n - 4, 4);
    std::memcpy(&y1, b + n - 4, 4);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  return std::memcmp(a, b, n) == 0;
}

// String keys to their positions: open addressing with linear probing over
// a power-of-two slot array, each slot keeping its key's hash. Keys are
// never removed (a table key keeps its place for the table's lifetime).
class StrIndex {
 public:
  // The position of k (whose StrKeyHash is h), or -1.
  int64_t Find(std::string_view k, uint32_t h) const;
  int64_t Find(std::string_view k) const { return count_ ? Find(k, StrKeyHash(k)) : -1; }
  // Adds k, which must not be present.
  void Insert(std::string_view k, uint32_t h, int64_t pos);
  // Room for n keys, made at the first insertion; small counts are left to
  // growth (most tables stay far below the default capacity).
  void Reserve(size_t n) { hint_ = n > 32 ? n : 0; }
  size_t size() const { return count_; }

 private:
  struct Slot {
    std::string_view key;
    uint32_t hash = 0;
    int64_t pos = -1;  // -1: empty
  };
  void grow(size_t slots);

  std::vector<Slot> slots_;
  size_t count_ = 0;
  size_t hint_ = 0;
};

inline int64_t StrIndex::Find(std::string_view k, uint32_t h) const {
  if (count_ == 0) return -1;
  size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.pos < 0) return -1;
    if (s.hash == h && s.key.size() == k.size() && sameKeyBytes(s.key.data(), k.data(), k.size()))
      return s.pos;
  }
}

struct LTable : GCObject {
  LValue Metatable = LNil;
  // Protected: the interpreter's stores and metatable changes raise (the
  // host's own raw methods below do not check).
  bool sealed = false;
  // Position p holds the value of key p+1; slots may hold nil.
  std::vector<LValue> array;
  // Every hash key ever stored, in first-store order, and its current value
  // (nil once deleted). A key keeps its place for the table's lifetime.
  std::vector<LValue> keys;
  std::vector<LValue> vals;
  // Key to its position in keys: string keys by bytes (the view points into
  // the key's LString, kept alive by keys), other keys by value.
  StrIndex strIndex;
  std::unordered_map<LValue, int64_t, KeyHash, KeyEq> otherIndex;
  int64_t liveStr = 0;    // string keys with a non-nil value
  int64_t liveOther = 0;  // other hash keys with a non-nil value
  Heap* heap = nullptr;

  void RawSet(const LValue& k, const LValue& v);
  void RawSetInt(int64_t k, const LValue& v);
  void RawSetString(std::string_view k, const LValue& v);
  void RawSetH(const LValue& k, const LValue& v);
  LValue RawGet(const LValue& k) const;
  LValue RawGetInt(int64_t k) const;
  LValue RawGetString(std::string_view k) const;
  // The same with the key's StrKeyHash given.
  LValue RawGetString(std::string_view k, uint32_t hash) const;
  LValue RawGetH(const LValue& k) const;

  // Highest array position holding a non-nil value; 0 when none.
  int64_t Len() const;
  int64_t MaxN() const { return Len(); }
  void Append(const LValue& v);
  void Insert(int64_t pos, const LValue& v);
  LValue Remove(int64_t pos);

  // Array entries by position, then string keys, then other keys; nil
  // values skipped. fn must not change the table.
  template <class F>
  void ForEach(F&& fn) const {
    for (size_t i = 0; i < array.size(); i++)
      if (!array[i].IsNil()) fn(LNumber(static_cast<double>(i + 1)), array[i]);
    for (size_t i = 0; i < keys.size(); i++)
      if (keys[i].IsString() && !vals[i].IsNil()) fn(keys[i], vals[i]);
    for (size_t i = 0; i < keys.size(); i++)
      if (!keys[i].IsString() && !vals[i].IsNil()) fn(keys[i], vals[i]);
  }

  // The step behind next/pairs: (nil, nil) at the end.
  std::pair<LValue, LValue> Next(const LValue& key) const;

  // Memory bookkeeping: bytes held by the parts, and charging the heap for
  // the change since `before`.
  size_t vectorBytes() const;
  void chargeVectors(size_t before);

 private:
  void setArray(int64_t i, const LValue& v);
  int64_t indexOf(const LValue& k) const;  // position in keys, or -1
  void setHashAt(int64_t pos, const LValue& v);
};

// Makes a table on heap h (negative capacities count as 0).
LTable* newLTable(Heap& h, int acap, int hcap);

// Is k a number key of the array part?
bool IsArrayKey(const LValue& k, int64_t* index);

// Sorts the table's array part in place through Less. Whatever Less does
// (answer inconsistently, change the table, raise), every access stays
// inside the array and the sort ends after O(n log n) comparisons.
struct lValueArraySorter {
  std::vector<LValue>* Values = nullptr;
  // Is a ordered before b? May raise by throwing.
  bool (*Less)(void* ctx, const LValue& a, const LValue& b) = nullptr;
  void* ctx = nullptr;

  int64_t Len() const { return static_cast<int64_t>(Values->size()); }
  void Swap(int64_t i, int64_t j);
  bool LessAt(int64_t i, int64_t j);
  void Sort();
};

}  // namespace velk::lua
