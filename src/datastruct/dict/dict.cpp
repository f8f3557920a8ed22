/*
 * A chained hash table whose keys are stored inside the entries and which changes size gradually
 * instead of in one pass. Expand allocates a second bucket array, ht[1]; later lookups, inserts
 * and deletes each move a little of ht[0] across through rehashStep, and Rehash makes ht[1] the
 * main table once ht[0] is empty. Until then both halves are searched, and new entries go to
 * ht[1]. A DictType supplies hashing, comparison and destructors. A safe iterator pauses these
 * steps by raising `iterators`, so it has to be released; an unsafe one needs the table to stay
 * unchanged while it runs.
 */
#include "datastruct/dict/dict.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/check.h"
#include "util/heap_count.h"
#include "util/siphash.h"
#include "util/size.h"
#include "util/util.h"

namespace velk::dict {

namespace {

// Shared by all tables of the process. Clearing it blocks Resize and ordinary growth, but
// expandIfNeeded still grows a table whose load passes dict_force_resize_ratio.
bool dict_can_resize = true;

// The SipHash key of every table: 16 random hexadecimal characters, drawn
// once, at the first use or while the process starts, whichever comes first.
struct Seed {
  uint8_t bytes[16];
  Seed() {
    std::string hex = util::GetRandomHexChars(16, false);
    std::memcpy(bytes, hex.data(), sizeof bytes);
  }
};

// The seed has to stay fixed while any table holds entries: they are placed by hash, so a new seed
// would leave them in buckets that lookups no longer visit.
inline const uint8_t* dict_hash_function_seed() {
  static const Seed s;
  return s.bytes;
}

[[maybe_unused]] const uint8_t* const kSeedAtStart = dict_hash_function_seed();

// Offset of the first key byte, directly after keyLen. Both the allocation size and the prefetch
// addresses are computed from it.
constexpr std::size_t kEntryHeader = offsetof(DictEntry, keyLen) + sizeof(uint32_t);

// Non-negative 63-bit value of the shared generator.
uint64_t rand63() { return util::RandUint64() >> 1; }

// Returns an unlinked entry with a zero value; callers fill the value in afterwards. The key is
// copied, so the caller's buffer may go away, and it is not zero-terminated: keyLen alone marks
// its end.
DictEntry* newEntry(std::string_view key) {
  if (key.size() > UINT32_MAX) throw std::length_error("dict key too long");
  std::size_t bytes = kEntryHeader + key.size();
  // A short key may fit in the padding after keyLen, giving fewer bytes than the struct itself;
  // rounding up keeps a whole DictEntry inside its block.
  if (bytes < sizeof(DictEntry)) bytes = sizeof(DictEntry);
  auto* he = static_cast<DictEntry*>(::operator new(bytes));
  he->Next = nullptr;
  he->Value.u64 = 0;
  he->keyLen = static_cast<uint32_t>(key.size());
  if (!key.empty()) std::memcpy(const_cast<char*>(he->KeyData()), key.data(), key.size());
  return he;
}

// Pairs with the raw ::operator new in newEntry. No destructor runs here, so freeEntry has to call
// the type's destructors first.
void deleteEntry(DictEntry* he) { ::operator delete(he); }

// Smallest doubling of DICT_HT_INITIAL_SIZE that holds `size`, for example 128 for 100. Bucket
// masks rely on the result being a power of two.
uint64_t nextPower(uint64_t size) {
  uint64_t i = DICT_HT_INITIAL_SIZE;
  // Without this cap the shift below would push the only set bit out, leaving i at 0 and the loop
  // endless.
  if (size >= (uint64_t{1} << 63)) return uint64_t{1} << 63;
  while (i < size) i <<= 1;
  return i;
}

// Reverses the order of all 64 bits: neighbouring bits are swapped, then pairs, then groups of
// four, and finally the bytes. rev(1) is 1 << 63. Scan uses it to count from the top bit of the
// mask downwards.
uint64_t rev(uint64_t v) {
  v = ((v >> 1) & 0x5555555555555555ULL) | ((v & 0x5555555555555555ULL) << 1);
  v = ((v >> 2) & 0x3333333333333333ULL) | ((v & 0x3333333333333333ULL) << 2);
  v = ((v >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((v & 0x0F0F0F0F0F0F0F0FULL) << 4);
  return __builtin_bswap64(v);
}

}  // namespace

// ---- hash and compare functions, table types ----

const uint8_t* dictHashFunctionSeed() { return dict_hash_function_seed(); }

uint64_t dictKeyHash(const char* key, std::size_t len) {
  return util::SipHash(key, len, dict_hash_function_seed());
}

// Has to be paired with a compare that ignores case too: keys that compare equal must hash
// equally, or they land in different buckets and are never compared.
uint64_t dictKeyCaseHash(const char* key, std::size_t len) {
  return util::SipHash_nocase(key, len, dict_hash_function_seed());
}

bool dictKeyCompare(void*, std::string_view a, std::string_view b) { return a == b; }

bool dictKeyCaseCompare(void*, std::string_view a, std::string_view b) { return util::EqualFold(a, b); }

// Keys live inside their entries and values belong to the tables' owners.
void dictKeyDestructor(void*, std::string_view) {}
void dictObjectDestructor(void*, DictValue) {}
void dictListDestructor(void*, DictValue) {}

// The ValDup slot is null in all of these types, so SetVal stores the value exactly as it was
// handed in. A null destructor and one with an empty body have the same effect.
const DictType DbDictType = {dictKeyHash, nullptr, dictKeyCompare, dictKeyDestructor, dictObjectDestructor};
const DictType KeyptrDictType = {dictKeyHash, nullptr, dictKeyCompare, nullptr, nullptr};
const DictType KeylistDictType = {dictKeyHash, nullptr, dictKeyCompare, dictKeyDestructor, dictListDestructor};
const DictType ObjectKeyPointerValueDictType = {dictKeyHash, nullptr, dictKeyCompare, dictKeyDestructor, nullptr};
const DictType HashDictType = {dictKeyHash, nullptr, dictKeyCompare, dictKeyDestructor, dictObjectDestructor};
const DictType SetDictType = {dictKeyHash, nullptr, dictKeyCompare, dictKeyDestructor, nullptr};
const DictType ZsetDictType = {dictKeyHash, nullptr, dictKeyCompare, nullptr, nullptr};
const DictType SetAccumulatorDictType = {dictKeyHash, nullptr, dictKeyCompare, nullptr, nullptr};
const DictType ShaScriptObjectDictType = {dictKeyHash, nullptr, dictKeyCompare, dictKeyDestructor, dictObjectDestructor};
const DictType ClusterNodesDictType = {dictKeyHash, nullptr, dictKeyCompare, dictKeyDestructor, nullptr};
const DictType ClusterNodesBlackListDictType = {dictKeyCaseHash, nullptr, dictKeyCaseCompare, dictKeyDestructor, nullptr};

void EnableResize() { dict_can_resize = true; }
void DisableResize() { dict_can_resize = false; }
bool ResizeEnabled() { return dict_can_resize; }

std::unique_ptr<Dict> NewDict(const DictType* type, void* privdata) {
  return std::make_unique<Dict>(type, privdata);
}

// ---- entries ----

// Byte equality of two runs of n bytes; runs of 8 to 16 bytes (most keys)
// compare as two overlapping words.
static inline bool sameBytes(const char* a, const char* b, std::size_t n) {
  // Shorter runs cannot supply an 8-byte load, and beyond 16 bytes two words would leave a gap in
  // the middle. For n = 12 the words cover bytes 0-7 and 4-11.
  if (n < 8 || n > 16) return std::memcmp(a, b, n) == 0;
  uint64_t a0, b0, a1, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&a1, a + n - 8, 8);
  std::memcpy(&b1, b + n - 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Equal bytes count as a match under every type, so a custom KeyCompare is only asked when the
// bytes or lengths differ, as with two spellings of one name.
bool Dict::keysMatch(const DictEntry* he, std::string_view key) const {
  if (he->keyLen == key.size() && sameBytes(he->KeyData(), key.data(), key.size())) return true;
  // Byte equality has already answered for the plain compare.
  if (dtype->KeyCompare && dtype->KeyCompare != dictKeyCompare)
    return dtype->KeyCompare(privdata, he->Key(), key);
  return false;
}

bool Dict::CompareKeys(std::string_view a, std::string_view b) const {
  if (dtype->KeyCompare) return dtype->KeyCompare(privdata, a, b);
  return a == b;
}

// Overwrites without destroying the previous value; a caller replacing a live value has to keep
// the old one and destroy it itself, as Replace does.
void Dict::SetVal(DictEntry* he, DictValue val) {
  he->Value = dtype->ValDup ? dtype->ValDup(privdata, val) : val;
}

void Dict::FreeKey(DictEntry* he) {
  if (dtype->KeyDestructor) dtype->KeyDestructor(privdata, he->Key());
}

void Dict::FreeVal(DictEntry* he) {
  if (dtype->ValDestructor) dtype->ValDestructor(privdata, he->Value);
}

// The destructors read the key and value from the entry's own memory, so the block goes last. The
// entry must already be out of its chain, or the chain must be on its way out too.
void Dict::freeEntry(DictEntry* he) {
  FreeKey(he);
  FreeVal(he);
  deleteEntry(he);
}

// ---- sizing and rehashing ----

DICT_TYPE Dict::Expand(uint64_t size) {
  // One resize at a time, as there is only one spare half. A size below the number of entries is
  // refused as well.
  if (IsRehashing() || ht[0].used > size) return DICT_ERR;
  uint64_t realsize = nextPower(size);
  if (realsize == ht[0].size) return DICT_ERR;
  dictht n;
  n.size = realsize;
  n.sizemask = realsize - 1;
  // The parentheses zero the buckets, which marks them empty. If the allocation throws, the table
  // is still as it was, because ht is only assigned further down.
  n.table = new DictEntry*[realsize]();
  n.used = 0;
  // The first allocation has nothing to move, so it becomes the main table directly. Otherwise
  // setting rehashidx to 0 below starts the gradual move.
  if (ht[0].table == nullptr) {
    ht[0] = n;
    return DICT_OK;
  }
  ht[1] = n;
  rehashidx = 0;
  return DICT_OK;
}

// Shrinks to the smallest size that holds the present entries. DICT_ERR also covers a table
// already at that size.
DICT_TYPE Dict::Resize() {
  if (!dict_can_resize || IsRehashing()) return DICT_ERR;
  uint64_t minimal = ht[0].used;
  if (minimal < DICT_HT_INITIAL_SIZE) minimal = DICT_HT_INITIAL_SIZE;
  // Shrinking is optional, so running out of memory is reported as DICT_ERR and the table carries
  // on with its present buckets.
  try {
    return Expand(minimal);
  } catch (const std::bad_alloc&) {
    return DICT_ERR;
  }
}

// The fill is a whole percentage: 5 entries in 64 slots give 500 / 64 = 7. The size test comes
// first and also rules out a division by zero.
bool Dict::HtNeedsResize() const {
  uint64_t size = Slots(), used = Size();
  return size > DICT_HT_INITIAL_SIZE && (used * 100 / size < HASHTABLE_MIN_FILL);
}

// Moves up to n non-empty buckets, each with its whole chain, and returns 1 while entries remain
// in ht[0], 0 when done or idle. Entries are relinked, not copied, so pointers to them stay valid.
int Dict::Rehash(int n) {
  if (!IsRehashing()) return 0;
  // Bounds the time spent on sparse tables: Rehash(1) gives up after passing 10 empty buckets and
  // the next call resumes from rehashidx.
  int64_t emptyVisits = static_cast<int64_t>(n) * 10;
  while (n-- > 0 && ht[0].used != 0) {
    while (static_cast<uint64_t>(rehashidx) < ht[0].size && ht[0].table[rehashidx] == nullptr) {
      rehashidx++;
      if (--emptyVisits == 0) return 1;
    }
    if (static_cast<uint64_t>(rehashidx) >= ht[0].size) break;
    DictEntry* de = ht[0].table[rehashidx];
    while (de) {
      DictEntry* next = de->Next;
      // Entries do not store their hash, so it is computed again and cut to the new table's mask.
      uint64_t h = hashKey(de->Key()) & ht[1].sizemask;
      de->Next = ht[1].table[h];
      ht[1].table[h] = de;
      ht[0].used--;
      ht[1].used++;
      de = next;
    }
    ht[0].table[rehashidx] = nullptr;
    rehashidx++;
  }
  // The old bucket array is empty and can go. ht[1] is reset after the copy so that only ht[0]
  // owns the new array.
  if (ht[0].used == 0) {
    delete[] ht[0].table;
    ht[0] = ht[1];
    ht[1] = dictht{};
    rehashidx = -1;
    return 0;
  }
  return 1;
}

// While a safe iterator is active no bucket moves, since a moved entry could be returned twice or
// missed.
void Dict::rehashStep() {
  if (IsRehashing() && iterators == 0) Rehash(1);
}

DICT_TYPE Dict::expandIfNeeded() {
  if (IsRehashing()) return DICT_OK;
  if (ht[0].size == 0) return Expand(DICT_HT_INITIAL_SIZE);
  // Growth normally starts at one entry per bucket: 64 entries in 64 buckets ask for 128. With
  // resizing disabled, longer chains are accepted until the ratio is exceeded.
  if ((ht[0].used >= ht[0].size && dict_can_resize) ||
      ht[0].used / ht[0].size > dict_force_resize_ratio)
    return Expand(ht[0].used * 2);
  return DICT_OK;
}

// Returns the bucket for a new key, or -1 if the key is present or no table could be made; only
// `existing` tells these apart. The index belongs to the last table searched, ht[1] during a
// rehash, which is the one AddRaw inserts into.
int64_t Dict::keyIndex(std::string_view key, uint64_t hash, DictEntry** existing) {
  if (existing) *existing = nullptr;
  if (expandIfNeeded() == DICT_ERR) return -1;
  uint64_t idx = 0;
  for (int table = 0; table <= 1; table++) {
    idx = hash & ht[table].sizemask;
    for (DictEntry* he = ht[table].table[idx]; he; he = he->Next) {
      if (keysMatch(he, key)) {
        if (existing) *existing = he;
        return -1;
      }
    }
    if (!IsRehashing()) break;
  }
  return static_cast<int64_t>(idx);
}

// ---- insertion, lookup, deletion ----

DictEntry* Dict::AddRaw(std::string_view key, DictEntry** existing) {
  return AddRaw(key, hashKey(key), existing);
}

// `hash` must be this table's hash of `key`. The new entry goes to the front of its chain, and
// during a rehash into ht[1], so that ht[0] only ever shrinks. A null result means that nothing
// was added.
DictEntry* Dict::AddRaw(std::string_view key, uint64_t hash, DictEntry** existing) {
  rehashStep();
  int64_t index = keyIndex(key, hash, existing);
  if (index == -1) return nullptr;
  dictht* t = IsRehashing() ? &ht[1] : &ht[0];
  DictEntry* he = newEntry(key);
  he->Next = t->table[index];
  t->table[index] = he;
  t->used++;
  return he;
}

DICT_TYPE Dict::Add(std::string_view key, DictValue val) {
  DictEntry* he = AddRaw(key);
  if (!he) return DICT_ERR;
  SetVal(he, val);
  return DICT_OK;
}

// True when the key was new, false when an existing value was overwritten.
bool Dict::Replace(std::string_view key, DictValue val) {
  DictEntry* existing = nullptr;
  DictEntry* he = AddRaw(key, &existing);
  if (he) {
    SetVal(he, val);
    return true;
  }
  if (!existing) return false;  // no bucket could be made; nothing stored
  // The old value is destroyed only after the new one is in place, so a ValDup that takes a
  // reference does so before the old reference is dropped, even if both are the same object.
  DictValue old = existing->Value;
  SetVal(existing, val);
  if (dtype->ValDestructor) dtype->ValDestructor(privdata, old);
  return false;
}

DictEntry* Dict::AddOrFind(std::string_view key) {
  DictEntry* existing = nullptr;
  DictEntry* he = AddRaw(key, &existing);
  return he ? he : existing;
}

DictEntry* Dict::Find(std::string_view key) {
  if (Size() == 0) return nullptr;
  return Find(key, hashKey(key));
}

DictEntry* Dict::Find(std::string_view key, uint64_t h) {
  // An empty table may have no bucket array at all, so this must come before the bucket access
  // below.
  if (Size() == 0) return nullptr;
  // Has to run before the search: the step may finish the rehash and swap the halves.
  rehashStep();
  for (int table = 0; table <= 1; table++) {
    for (DictEntry* he = ht[table].table[h & ht[table].sizemask]; he; he = he->Next)
      if (keysMatch(he, key)) return he;
    if (!IsRehashing()) return nullptr;
  }
  return nullptr;
}

const DictEntry* Dict::Find(std::string_view key) const {
  if (Size() == 0) return nullptr;
  return Find(key, hashKey(key));
}

const DictEntry* Dict::Find(std::string_view key, uint64_t h) const {
  if (Size() == 0) return nullptr;
  readRehashStep();
  return Peek(key, h);
}

void Dict::PrefetchBucket(uint64_t hash) const {
  for (int table = 0; table <= 1; table++) {
    if (ht[table].size) __builtin_prefetch(&ht[table].table[hash & ht[table].sizemask]);
    if (!IsRehashing()) return;
  }
}

// Reads the bucket slot itself, so it pays off after PrefetchBucket has had time to load that
// slot. PrefetchChainNext in turn reads the head entry and belongs after this one.
void Dict::PrefetchChainHead(uint64_t hash, std::size_t keyLen) const {
  for (int table = 0; table <= 1; table++) {
    if (ht[table].size) {
      if (const DictEntry* he = ht[table].table[hash & ht[table].sizemask]) {
        // The key bytes of a matching entry may reach into the next line.
        __builtin_prefetch(he);
        __builtin_prefetch(reinterpret_cast<const char*>(he) + kEntryHeader + (keyLen ? keyLen - 1 : 0));
      }
    }
    if (!IsRehashing()) return;
  }
}

void Dict::PrefetchChainNext(uint64_t hash, std::size_t keyLen) const {
  for (int table = 0; table <= 1; table++) {
    if (ht[table].size) {
      const DictEntry* he = ht[table].table[hash & ht[table].sizemask];
      if (he && he->Next) {
        __builtin_prefetch(he->Next);
        __builtin_prefetch(reinterpret_cast<const char*>(he->Next) + kEntryHeader + (keyLen ? keyLen - 1 : 0));
      }
    }
    if (!IsRehashing()) return;
  }
}

// A lookup without a rehash step: it changes nothing in the table. The size test lets it run on a
// table without buckets.
const DictEntry* Dict::Peek(std::string_view key, uint64_t hash) const {
  for (int table = 0; table <= 1; table++) {
    if (ht[table].size) {
      for (const DictEntry* he = ht[table].table[hash & ht[table].sizemask]; he; he = he->Next)
        if (keysMatch(he, key)) return he;
    }
    if (!IsRehashing()) return nullptr;
  }
  return nullptr;
}

// Does the rehash step that Peek left out, for an entry already found. The pointer stays good
// because rehashing only relinks entries.
DictEntry* Dict::Found(const DictEntry* he) {
  rehashStep();
  return const_cast<DictEntry*>(he);
}

// Does the work AddRaw would do for a key that is already present, a rehash step and the growth
// check, without searching again. Null means that the growth failed.
DictEntry* Dict::FoundForAdd(const DictEntry* he) {
  rehashStep();
  if (expandIfNeeded() == DICT_ERR) return nullptr;
  return const_cast<DictEntry*>(he);
}

std::optional<DictValue> Dict::FetchValue(std::string_view key) {
  DictEntry* he = Find(key);
  if (!he) return std::nullopt;
  return he->Value;
}

// Takes the entry out of its chain without freeing it; the caller then owns it. Next is cleared so
// that it no longer points into the table.
DictEntry* Dict::genericDelete(std::string_view key) {
  if (ht[0].used == 0 && ht[1].used == 0) return nullptr;
  rehashStep();
  uint64_t h = hashKey(key);
  for (int table = 0; table <= 1; table++) {
    if (ht[table].size == 0) continue;
    uint64_t idx = h & ht[table].sizemask;
    DictEntry* prev = nullptr;
    for (DictEntry* he = ht[table].table[idx]; he; prev = he, he = he->Next) {
      if (!keysMatch(he, key)) continue;
      if (prev)
        prev->Next = he->Next;
      else
        ht[table].table[idx] = he->Next;
      ht[table].used--;
      removals++;
      he->Next = nullptr;
      return he;
    }
    if (!IsRehashing()) break;
  }
  return nullptr;
}

DICT_TYPE Dict::Delete(std::string_view key) {
  DictEntry* he = genericDelete(key);
  if (!he) return DICT_ERR;
  freeEntry(he);
  return DICT_OK;
}

DictEntry* Dict::Unlink(std::string_view key) { return genericDelete(key); }

// Second half of Unlink: the value can be used in between, and the entry must then be freed here,
// on a table with the same type and privdata.
void Dict::FreeUnlinkedEntry(DictEntry* he) {
  if (he) freeEntry(he);
}

namespace {

// The entries of both halves of a table in address order: those of a
// table being rehashed in one list, as the rehash left them interleaved.
// False when the list cannot be had.
bool inAddressOrder(const dictht (&t)[2], std::vector<DictEntry*>* all) {
  try {
    // Reserving everything first makes this the one allocation; if it fails, no entry has been
    // touched.
    all->reserve(t[0].used + t[1].used);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (const dictht& h : t)
    for (uint64_t i = 0; i < h.size; i++)
      for (DictEntry* he = h.table[i]; he; he = he->Next) all->push_back(he);
  // std::less gives a total order for pointers into separate allocations, which a plain < does not
  // promise.
  std::sort(all->begin(), all->end(), std::less<>());
  return true;
}

}  // namespace

void Dict::clear(dictht* t, void (*callback)(void*)) {
  removals++;
  // Stops as soon as the last entry is gone, so a table emptied beforehand only has its bucket
  // array freed.
  for (uint64_t i = 0; i < t->size && t->used > 0; i++) {
    // Lets the owner do other work during a long clear: once every 65536 buckets, starting with
    // the first, as long as entries remain.
    if (callback && (i & 65535) == 0) callback(privdata);
    DictEntry* he = t->table[i];
    while (he) {
      DictEntry* next = he->Next;
      freeEntry(he);
      t->used--;
      he = next;
    }
  }
  delete[] t->table;
  *t = dictht{};
}

// Hands all entries to the caller, who must free them; their Next pointers are stale from then on.
// On false the table is unchanged.
bool Dict::UnlinkAllInAddressOrder(std::vector<DictEntry*>* out) {
  if (!inAddressOrder(ht, out)) return false;
  removals++;
  for (dictht& h : ht) {
    std::fill(h.table, h.table + h.size, nullptr);
    h.used = 0;
  }
  return true;
}

// The entries of a large table freed while handing memory back go in
// address order (see util::HandBackWhileFreeing); the halves keep their
// bucket arrays, emptied.
void Dict::freeInAddressOrder() {
  constexpr uint64_t kMinEntries = 4096;
  std::vector<DictEntry*> ordered;
  // The unlinking is tested last because it empties the table. If any condition fails, the entries
  // stay in place and clear frees them bucket by bucket.
  if (Size() < kMinEntries || !util::HandingBackWhileFreeing() || !UnlinkAllInAddressOrder(&ordered)) return;
  for (DictEntry* he : ordered) freeEntry(he);
}

void Dict::Release() {
  freeInAddressOrder();
  clear(&ht[0], nullptr);
  clear(&ht[1], nullptr);
}

void Dict::Empty(void (*callback)(void*)) {
  // With a callback the entries have to stay for clear to walk; if they were unlinked here, its
  // loop would end before calling back.
  if (!callback) freeInAddressOrder();
  clear(&ht[0], callback);
  clear(&ht[1], callback);
  rehashidx = -1;
  iterators = 0;
}

// ---- iteration ----

int64_t Dict::Fingerprint() const {
  const uint64_t integers[6] = {
      reinterpret_cast<uint64_t>(&ht[0]), ht[0].size, ht[0].used,
      reinterpret_cast<uint64_t>(&ht[1]), ht[1].size, ht[1].used,
  };
  // Signed 64-bit arithmetic with wrap-around: adds and products on the
  // unsigned value, right shifts on the signed one.
  auto sar = [](uint64_t x, int n) { return static_cast<uint64_t>(static_cast<int64_t>(x) >> n); };
  uint64_t h = 0;
  // Each word is mixed into the hash of those before it, so the result depends on their order as
  // well as their values.
  for (uint64_t w : integers) {
    h += w;
    h = (h << 21) - h - 1;
    h ^= sar(h, 24);
    h *= 265;
    h ^= sar(h, 14);
    h *= 21;
    h ^= sar(h, 28);
    h += h << 31;
  }
  return static_cast<int64_t>(h);
}

DictIterator Dict::GetIterator() {
  DictIterator it;
  it.d = this;
  return it;
}

ConstDictIterator Dict::GetIterator() const {
  ConstDictIterator it;
  it.it.d = this;
  return it;
}

DictIterator Dict::GetSafeIterator() {
  DictIterator it = GetIterator();
  it.safe = 1;
  return it;
}

DictEntry* DictIterator::Next() {
  for (;;) {
    if (entry == nullptr) {
      // The iterator takes effect at the first Next, not when it is created: here a safe one
      // pauses rehashing and an unsafe one records the table's state.
      if (index == -1 && table == 0) {
        if (safe)
          d->iterators++;
        else
          fingerprint = d->Fingerprint();
      }
      index++;
      if (static_cast<uint64_t>(index) >= d->ht[table].size) {
        // During a rehash the walk continues in the second half once the first is used up.
        if (d->IsRehashing() && table == 0 && d->ht[1].size > 0) {
          table = 1;
          index = 0;
        } else {
          return nullptr;
        }
      }
      entry = d->ht[table].table[index];
    } else {
      entry = nextEntry;
    }
    if (entry) {
      // The successor is saved before the entry is handed out, so under a safe iterator the caller
      // may delete the returned entry.
      nextEntry = entry->Next;
      return entry;
    }
  }
}

void DictIterator::ReleaseIterator() {
  // An iterator that was never advanced has neither raised the count nor taken a fingerprint, so
  // there is nothing to undo.
  if (!(index == -1 && table == 0)) {
    if (safe) {
      if (d->iterators > 0) d->iterators--;  // Empty() may have reset it
    } else {
      // Release: the line is written, the iterator released all the same.
      VELK_CHECK(d->Fingerprint() == fingerprint, "a table does not change under an unsafe iterator");
    }
  }
  index = -1;
  table = 0;
  entry = nextEntry = nullptr;
}

// ---- scan ----

namespace {
void scanBucket(const DictEntry* const* bucket, DictScanFunction fn, DictScanBucketFunction bucketfn,
                void* priv) {
  if (bucketfn) bucketfn(priv, bucket);
  const DictEntry* de = *bucket;
  while (de) {
    // Read before the callback, which may free the entry.
    const DictEntry* next = de->Next;
    fn(priv, de);
    de = next;
  }
}
}  // namespace

// Visits one cursor position and returns the next cursor; start with 0 and stop when 0 comes back.
// The count runs from the mask's highest bit down: with 8 buckets 0, 4, 2, 6, 1, 5, 3, 7. After a
// resize the buckets already visited map to ones already covered, so entries present throughout
// are not missed, though some may be reported twice.
uint64_t Dict::Scan(uint64_t v, DictScanFunction fn, DictScanBucketFunction bucketfn, void* priv) const {
  if (Size() == 0) return 0;
  if (!IsRehashing()) {
    const dictht* t0 = &ht[0];
    uint64_t m0 = t0->sizemask;
    scanBucket(&t0->table[v & m0], fn, bucketfn, priv);
    // Setting the bits above the mask makes the increment on the reversed value carry straight
    // through them into the mask bits.
    v |= ~m0;
    v = rev(v);
    v++;
    return rev(v);
  }
  const dictht* t0 = &ht[0];
  const dictht* t1 = &ht[1];
  if (t0->size > t1->size) std::swap(t0, t1);
  uint64_t m0 = t0->sizemask, m1 = t1->sizemask;
  scanBucket(&t0->table[v & m0], fn, bucketfn, priv);
  // Visits every bucket of the larger table that shares the smaller one's low bits. With sizes 8
  // and 32 and cursor 0 these are 0, 16, 8 and 24; the cursor then becomes 4, the bits in m0 ^ m1
  // are zero and the loop ends.
  do {
    scanBucket(&t1->table[v & m1], fn, bucketfn, priv);
    v |= ~m1;
    v = rev(v);
    v++;
    v = rev(v);
  } while (v & (m0 ^ m1));
  return v;
}

// ---- sampling ----

DictEntry* Dict::GetRandomKey() { return const_cast<DictEntry*>(std::as_const(*this).GetRandomKey()); }

const DictEntry* Dict::GetRandomKey() const {
  if (Size() == 0) return nullptr;
  readRehashStep();
  const DictEntry* he = nullptr;
  if (IsRehashing()) {
    const uint64_t start = static_cast<uint64_t>(rehashidx);
    do {
      // Buckets of ht[0] below rehashidx are already empty and are left out of the draw. With
      // sizes 8 and 16 and rehashidx 3, h runs from 3 to 23, and 10 means bucket 2 of ht[1].
      uint64_t h = start + rand63() % (Slots() - start);
      he = h >= ht[0].size ? ht[1].table[h - ht[0].size] : ht[0].table[h];
    } while (!he);
  } else {
    do {
      he = ht[0].table[rand63() & ht[0].sizemask];
    } while (!he);
  }
  // Picks evenly within the chain. The bucket was drawn first, so an entry in a long chain is less
  // likely than one alone in its bucket.
  uint64_t listlen = 0;
  for (const DictEntry* e = he; e; e = e->Next) listlen++;
  uint64_t pos = rand63() % listlen;
  while (pos--) he = he->Next;
  return he;
}

// Collects entries from neighbouring buckets after a random start, which is cheaper than separate
// draws but less random. The result may hold fewer than `count` entries, and may repeat some.
std::vector<DictEntry*> Dict::GetSomeKeys(uint64_t count) {
  std::vector<DictEntry*> des;
  if (count > Size()) count = Size();
  if (count == 0) return des;
  des.reserve(count);
  uint64_t maxsteps = count * 10;
  for (uint64_t j = 0; j < count; j++) {
    if (!IsRehashing()) break;
    rehashStep();
  }
  const int tables = IsRehashing() ? 2 : 1;
  uint64_t maxsizemask = ht[0].sizemask;
  if (tables > 1 && maxsizemask < ht[1].sizemask) maxsizemask = ht[1].sizemask;
  uint64_t i = rand63() & maxsizemask;
  uint64_t emptylen = 0;
  while (des.size() < count && maxsteps--) {
    for (int j = 0; j < tables; j++) {
      // When shrinking from 64 to 16 buckets with rehashidx 40, index 20 has entries in neither
      // half, so the walk jumps to 40; index 10 is still looked up in ht[1].
      if (tables == 2 && j == 0 && i < static_cast<uint64_t>(rehashidx)) {
        // Buckets of table 0 below rehashidx are empty.
        if (i >= ht[1].size)
          i = static_cast<uint64_t>(rehashidx);
        else
          continue;
      }
      if (i >= ht[j].size) continue;
      DictEntry* he = ht[j].table[i];
      if (!he) {
        emptylen++;
        // After a run of empty buckets the walk restarts elsewhere: at the fifth for a count of up
        // to 4, at the sixth for a count of 5.
        if (emptylen > 4 && emptylen > count) {
          i = rand63() & maxsizemask;
          emptylen = 0;
        }
        continue;
      }
      emptylen = 0;
      for (; he; he = he->Next) {
        des.push_back(he);
        if (des.size() == count) return des;
      }
    }
    i = (i + 1) & maxsizemask;
  }
  return des;
}

// An estimate: the average over the first `samples` entries, scaled to all entries, plus the
// bucket arrays. With 0 samples or an empty table only the fixed part is returned.
uint64_t Dict::MemSize(uint64_t samples) const {
  uint64_t sum = 0, taken = 0;
  ConstDictIterator it = GetIterator();
  while (taken < samples) {
    const DictEntry* de = it.Next();
    if (!de) break;
    sum += util::DeepSize(de->Key()) + 8;
    taken++;
  }
  it.ReleaseIterator();
  uint64_t base = Slots() * 8 + 136;
  if (taken == 0) return base;
  // The average is a whole number before scaling: a sum of 303 over 5 entries counts as 60 each,
  // so 1000 entries add 60000.
  return base + static_cast<uint64_t>(static_cast<double>(sum / taken) * static_cast<double>(Size()));
}

}  // namespace velk::dict
