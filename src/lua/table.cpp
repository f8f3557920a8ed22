/*
 * Stores Lua tables in two parts and sorts the array part. A number key that IsArrayKey accepts
 * goes to a vector indexed by the key minus one; other keys go to the parallel vectors keys and
 * vals, with strIndex or otherIndex giving the position. Deleting a hash entry only sets its value
 * to nil, so positions stay fixed and Next can carry on from a hash key cleared during a
 * traversal. Code that may grow the vectors measures vectorBytes first and hands that to
 * chargeVectors afterwards, which reports the difference to the heap.
 */
#include "lua/table.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

namespace velk::lua {

namespace {

void traverseTable(GCObject* o, GCMarker& m) {
  auto* t = static_cast<LTable*>(o);
  m.MarkValue(t->Metatable);
  for (const auto& v : t->array) m.MarkValue(v);
  // Keys are marked even when their value is nil, because strIndex holds views into the bytes of
  // string keys, which must not be freed before the table.
  for (const auto& v : t->keys) m.MarkValue(v);
  for (const auto& v : t->vals) m.MarkValue(v);
}

void destroyTable(GCObject* o) { delete static_cast<LTable*>(o); }

const GCOps kTableOps = {traverseTable, destroyTable};

// Rough per-entry cost of an index map node.
constexpr size_t kMapEntryBytes = 48;

}  // namespace

size_t KeyHash::operator()(const LValue& k) const {
  switch (k.type) {
    case LTNumber: {
      // 0 and -0 compare equal but differ in their bits, so both have to hash as 0.0 to reach the
      // same entry.
      double d = k.u.n == 0 ? 0.0 : k.u.n;
      return std::hash<uint64_t>{}(std::bit_cast<uint64_t>(d));
    }
    case LTBool: return k.u.b ? 1 : 2;
    case LTString: return std::hash<std::string_view>{}(k.StrView());
    default: return std::hash<const void*>{}(k.u.gc);
  }
}

namespace {

// Hash of a key's bytes, eight at a time, with a full final mix (the probe
// uses the low bits).
uint64_t strHash64(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  // The length goes into the start value because short keys can load the same tail: "a" and "aa"
  // both give three equal bytes below.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(n) * 0xff51afd7ed558ccdull);
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 29;
  }
  if (n > 0) {
    // The tail in whole loads: the last eight bytes (overlapping) when the
    // key is that long, else two overlapping halves or three bytes.
    uint64_t v;
    if (s.size() >= 8) {
      std::memcpy(&v, s.data() + s.size() - 8, 8);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      v = static_cast<uint64_t>(a) << 32 | b;
    } else {
      // For one to three bytes the indexes 0, n/2 and n-1 reach every byte: n = 2 reads 0, 1, 1
      // and n = 3 reads 0, 1, 2.
      v = static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16 |
          static_cast<uint64_t>(static_cast<uint8_t>(p[n >> 1])) << 8 | static_cast<uint8_t>(p[n - 1]);
    }
    h = (h ^ v) * 0x94d049bb133111ebull;
    h ^= h >> 32;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace

uint32_t StrKeyHash(std::string_view s) {
  auto h = static_cast<uint32_t>(strHash64(s));
  // A cached hash of 0 means not computed yet, so a real 0 becomes 1; otherwise such a string
  // would be hashed again at each lookup.
  return h ? h : 1;
}

void StrIndex::Insert(std::string_view k, uint32_t h, int64_t pos) {
  // At most half full.
  if ((count_ + 1) * 2 > slots_.size()) {
    // The first insertion makes 8 slots, or more if Reserve left a hint: 100 keys give
    // bit_ceil(200) = 256. Later growth doubles: with 8 slots, the fifth key makes 5 * 2 > 8 and
    // leads to 16. The free slots that remain are what ends the probe loops here and in Find.
    size_t want = std::max<size_t>({8, slots_.size() * 2, std::bit_ceil(hint_ * 2)});
    grow(want);
  }
  size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  while (slots_[i].pos >= 0) i = (i + 1) & mask;
  slots_[i] = Slot{k, h, pos};
  count_++;
}

void StrIndex::grow(size_t slots) {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.resize(slots);
  size_t mask = slots - 1;
  // Slots move by their stored hash. The keys are already distinct, so no bytes need comparing.
  for (const Slot& s : old) {
    if (s.pos < 0) continue;
    size_t i = s.hash & mask;
    while (slots_[i].pos >= 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

bool KeyEq::operator()(const LValue& a, const LValue& b) const { return RawEqual(a, b); }

bool IsArrayKey(const LValue& k, int64_t* index) {
  if (k.type != LTNumber) return false;
  double d = k.u.n;
  // The range test comes before the cast to keep the conversion defined, and its negated form also
  // rejects NaN. A fraction fails the round trip below: 2.5 becomes 2.
  if (!(d > 0 && d < static_cast<double>(MaxArrayIndex))) return false;
  auto i = static_cast<int64_t>(d);
  if (static_cast<double>(i) != d) return false;
  *index = i;
  return true;
}

LTable* newLTable(Heap& h, int acap, int hcap) {
  auto* t = h.make<LTable>(&kTableOps, LTTable);
  // chargeVectors does nothing without a heap, so this must be set before the call below. Only
  // acap allocates here; hcap is just a hint to strIndex.
  t->heap = &h;
  size_t before = t->vectorBytes();
  if (acap > 0) t->array.reserve(static_cast<size_t>(acap));
  if (hcap > 0) t->strIndex.Reserve(static_cast<size_t>(hcap));
  t->chargeVectors(before);
  return t;
}

// The vectors count by capacity, not size, so taking elements out leaves the charge unchanged. The
// key indexes are estimated per key.
size_t LTable::vectorBytes() const {
  return (array.capacity() + keys.capacity() + vals.capacity()) * sizeof(LValue) +
         keys.size() * kMapEntryBytes;
}

void LTable::chargeVectors(size_t before) {
  size_t after = vectorBytes();
  if (after != before && heap)
    heap->Charge(this, static_cast<ptrdiff_t>(after) - static_cast<ptrdiff_t>(before));
}

// i is zero-based, one less than the key. A write past the end first extends the array to i
// elements and then appends: with size 2 and i = 4, the new indexes 2 and 3 are filler and the
// size becomes 5.
void LTable::setArray(int64_t i, const LValue& v) {
  size_t before = vectorBytes();
  if (array.capacity() == 0) array.reserve(defaultArrayCap);
  auto idx = static_cast<size_t>(i);
  if (idx < array.size()) {
    array[idx] = v;
    return;
  }
  array.resize(idx);
  array.push_back(v);
  chargeVectors(before);
}

int64_t LTable::indexOf(const LValue& k) const {
  if (k.IsString()) {
    return strIndex.Find(k.StrView(), StrKeyHash(k.Str()));
  }
  auto it = otherIndex.find(k);
  return it == otherIndex.end() ? -1 : it->second;
}

// Stores to hash values go through here to keep the live counts right, since Next uses them to
// tell that the hash part has nothing to return. A count changes only when a value turns from nil
// to non-nil or back.
void LTable::setHashAt(int64_t pos, const LValue& v) {
  LValue& slot = vals[static_cast<size_t>(pos)];
  int64_t& live = keys[static_cast<size_t>(pos)].IsString() ? liveStr : liveOther;
  if (slot.IsNil() && !v.IsNil()) live++;
  if (!slot.IsNil() && v.IsNil()) live--;
  slot = v;
}

void LTable::RawSet(const LValue& k, const LValue& v) {
  int64_t i = 0;
  if (IsArrayKey(k, &i)) {
    setArray(i - 1, v);
    return;
  }
  RawSetH(k, v);
}

void LTable::RawSetInt(int64_t k, const LValue& v) {
  if (k > 0 && k < MaxArrayIndex) {
    setArray(k - 1, v);
    return;
  }
  RawSetH(LNumber(static_cast<double>(k)), v);
}

// Looking up by bytes first means that overwriting a present key, or clearing an absent one, makes
// no heap string.
void LTable::RawSetString(std::string_view k, const LValue& v) {
  int64_t pos = strIndex.Find(k);
  if (pos >= 0) {
    setHashAt(pos, v);
    return;
  }
  if (v.IsNil()) return;
  RawSetH(heap->Str(k), v);
}

// Stores into the hash part; nil and NaN keys are silently ignored. A number that IsArrayKey
// accepts must not be passed here, because RawGet looks for it in the array only.
void LTable::RawSetH(const LValue& k, const LValue& v) {
  if (k.IsNil() || (k.IsNumber() && std::isnan(k.u.n))) return;
  int64_t pos = indexOf(k);
  if (pos >= 0) {
    setHashAt(pos, v);
    return;
  }
  if (v.IsNil()) return;
  size_t before = vectorBytes();
  pos = static_cast<int64_t>(keys.size());
  keys.push_back(k);
  // Starting as nil lets setHashAt see a change from nil and count the new key as live.
  vals.push_back(LNil);
  if (k.IsString()) {
    strIndex.Insert(k.StrView(), StrKeyHash(k.Str()), pos);
  } else {
    otherIndex.emplace(k, pos);
  }
  setHashAt(pos, v);
  chargeVectors(before);
}

// A key of the array range that lies past the current array gives nil without a look at the hash
// part.
LValue LTable::RawGet(const LValue& k) const {
  int64_t i = 0;
  if (IsArrayKey(k, &i)) {
    return static_cast<size_t>(i) <= array.size() ? array[static_cast<size_t>(i - 1)] : LNil;
  }
  return RawGetH(k);
}

LValue LTable::RawGetInt(int64_t k) const {
  if (k > 0 && k < MaxArrayIndex) {
    return static_cast<size_t>(k) <= array.size() ? array[static_cast<size_t>(k - 1)] : LNil;
  }
  return RawGetH(LNumber(static_cast<double>(k)));
}

LValue LTable::RawGetString(std::string_view k) const {
  int64_t pos = strIndex.Find(k);
  return pos < 0 ? LNil : vals[static_cast<size_t>(pos)];
}

LValue LTable::RawGetString(std::string_view k, uint32_t hash) const {
  int64_t pos = strIndex.Find(k, hash);
  return pos < 0 ? LNil : vals[static_cast<size_t>(pos)];
}

LValue LTable::RawGetH(const LValue& k) const {
  if (k.IsNil() || (k.IsNumber() && std::isnan(k.u.n))) return LNil;
  int64_t pos = indexOf(k);
  return pos < 0 ? LNil : vals[static_cast<size_t>(pos)];
}

// Scans back from the end, so the cost grows with the number of trailing nils. Nils further down
// are not noticed: {1, nil, 3} has length 3.
int64_t LTable::Len() const {
  for (size_t i = array.size(); i > 0; i--)
    if (!array[i - 1].IsNil()) return static_cast<int64_t>(i);
  return 0;
}

void LTable::Append(const LValue& v) {
  if (v.IsNil()) return;
  size_t before = vectorBytes();
  if (array.capacity() == 0) array.reserve(defaultArrayCap);
  if (array.empty() || !array.back().IsNil()) {
    array.push_back(v);
  } else {
    // Reuses the first of the trailing nil slots: with {a, nil, nil}, Len() is 1 and v lands at
    // index 1, which is key 2.
    array[static_cast<size_t>(Len())] = v;
  }
  chargeVectors(before);
}

void LTable::Insert(int64_t pos, const LValue& v) {
  if (array.capacity() == 0) {
    size_t before = vectorBytes();
    array.reserve(defaultArrayCap);
    chargeVectors(before);
  }
  auto n = static_cast<int64_t>(array.size());
  if (pos > n) {
    RawSetInt(pos, v);
    return;
  }
  if (pos < 1) {
    RawSet(LNumber(static_cast<double>(pos)), v);
    return;
  }
  size_t before = vectorBytes();
  // Values from pos on move up by one key; with pos equal to n, v goes before the last element.
  array.insert(array.begin() + (pos - 1), v);
  chargeVectors(before);
}

// Takes out the value at pos and closes the gap. A pos below 1 removes the last element, and one
// past the end removes nothing. No charge is needed because the capacity stays the same.
LValue LTable::Remove(int64_t pos) {
  if (array.empty()) return LNil;
  auto n = static_cast<int64_t>(array.size());
  if (pos > n) return LNil;
  LValue v;
  if (pos == n || pos < 1) {
    v = array.back();
    array.pop_back();
    return v;
  }
  v = array[static_cast<size_t>(pos - 1)];
  array.erase(array.begin() + (pos - 1));
  return v;
}

std::pair<LValue, LValue> LTable::Next(const LValue& key) const {
  size_t from = 0;  // first position of keys to look at
  int64_t k = 0;
  bool arrayPhase = key.IsNil() || IsArrayKey(key, &k);
  if (arrayPhase) {
    auto n = static_cast<int64_t>(array.size());
    bool present = array.capacity() > 0;
    if (present && k > n) {
      int64_t pos = indexOf(key);
      from = static_cast<size_t>(pos < 0 ? 0 : pos) + 1;
    } else {
      // k is the one-based key just visited, which is also the zero-based index of the element
      // after it; a nil key leaves it 0 and starts at the front.
      for (int64_t i = k; present && i < n; i++)
        if (!array[static_cast<size_t>(i)].IsNil())
          return {LNumber(static_cast<double>(i + 1)), array[static_cast<size_t>(i)]};
      // Past this check at least one hash entry is live, so keys is not empty and vals[0] exists.
      if (liveStr == 0 && liveOther == 0) return {LNil, LNil};
      if (!vals[0].IsNil()) return {keys[0], vals[0]};
      from = 1;
    }
  } else {
    int64_t pos = indexOf(key);
    from = static_cast<size_t>(pos < 0 ? 0 : pos) + 1;
  }
  for (size_t i = from; i < keys.size(); i++)
    if (!vals[i].IsNil()) return {keys[i], vals[i]};
  return {LNil, LNil};
}

// ---- sorting ----

void lValueArraySorter::Swap(int64_t i, int64_t j) {
  auto n = static_cast<int64_t>(Values->size());
  // Less may have shrunk the array since Sort read its length, so the bounds are tested against
  // the current size each time.
  if (i < 0 || j < 0 || i >= n || j >= n) return;
  std::swap((*Values)[static_cast<size_t>(i)], (*Values)[static_cast<size_t>(j)]);
}

bool lValueArraySorter::LessAt(int64_t i, int64_t j) {
  auto n = static_cast<int64_t>(Values->size());
  // Copies: the comparison may change the array under us.
  LValue a = i >= 0 && i < n ? (*Values)[static_cast<size_t>(i)] : LNil;
  LValue b = j >= 0 && j < n ? (*Values)[static_cast<size_t>(j)] : LNil;
  return Less(ctx, a, b);
}

// Heap sort: its number of steps does not depend on the answers of Less,
// so an inconsistent comparison cannot make it loop or run off the array.
void lValueArraySorter::Sort() {
  int64_t n = Len();
  auto sift = [this](int64_t root, int64_t end) {
    for (;;) {
      int64_t child = 2 * root + 1;
      if (child >= end) return;
      // Picks the larger child, so that the swap below puts it above both its sibling and the old
      // root.
      if (child + 1 < end && LessAt(child, child + 1)) child++;
      if (!LessAt(root, child)) return;
      Swap(root, child);
      root = child;
    }
  };
  // Nodes from n / 2 on have no children, so building the heap starts at the last parent: for n =
  // 5 that is index 1, with children 3 and 4.
  for (int64_t start = n / 2 - 1; start >= 0; start--) sift(start, n);
  for (int64_t end = n - 1; end > 0; end--) {
    // The root is the largest remaining element and moves to its final place at end, which gives
    // ascending order. Equal elements may change their relative order.
    Swap(0, end);
    sift(0, end);
  }
}

}  // namespace velk::lua
