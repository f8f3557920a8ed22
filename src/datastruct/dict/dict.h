#pragma once
// Chained hash table with two bucket arrays and incremental rehashing.
//
// Keys are byte strings copied into the entry itself, so one allocation holds
// the chain link, the value slot and the key bytes. Values are an untyped
// 8-byte slot whose meaning belongs to the table's owner.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace velk::dict {

using DICT_TYPE = uint8_t;
inline constexpr DICT_TYPE DICT_OK = 0;
inline constexpr DICT_TYPE DICT_ERR = 1;

inline constexpr uint64_t DICT_HT_INITIAL_SIZE = 4;
inline constexpr uint64_t HASHTABLE_MIN_FILL = 1;  // percent
inline constexpr uint64_t dict_force_resize_ratio = 10;

union DictValue {
  void* ptr;
  uint64_t u64;
  int64_t s64;
  double d;
};

inline DictValue ValPtr(void* p) { DictValue v; v.ptr = p; return v; }
inline DictValue ValInt(int64_t i) { DictValue v; v.s64 = i; return v; }

struct DictEntry {
  DictEntry* Next;
  DictValue Value;
  uint32_t keyLen;
  // keyLen key bytes follow keyLen in the same allocation

  const char* KeyData() const { return reinterpret_cast<const char*>(&keyLen + 1); }
  std::string_view Key() const { return {KeyData(), keyLen}; }
  void* GetVal() const { return Value.ptr; }
  int64_t GetSignedInteger() const { return Value.s64; }
  double GetDouble() const { return Value.d; }
};

// Behaviour of a table. Every callback but HashFunction may be null. Keys are
// always copied into their entry, so a table type has no key copier.
struct DictType {
  uint64_t (*HashFunction)(const char* key, std::size_t len);
  DictValue (*ValDup)(void* privdata, DictValue v);
  bool (*KeyCompare)(void* privdata, std::string_view a, std::string_view b);
  void (*KeyDestructor)(void* privdata, std::string_view key);
  void (*ValDestructor)(void* privdata, DictValue v);
};

// Hash and compare functions of the package.
uint64_t dictKeyHash(const char* key, std::size_t len);
uint64_t dictKeyCaseHash(const char* key, std::size_t len);
bool dictKeyCompare(void* privdata, std::string_view a, std::string_view b);
bool dictKeyCaseCompare(void* privdata, std::string_view a, std::string_view b);
void dictKeyDestructor(void* privdata, std::string_view key);
void dictObjectDestructor(void* privdata, DictValue v);
void dictListDestructor(void* privdata, DictValue v);

const uint8_t* dictHashFunctionSeed();

extern const DictType DbDictType;
extern const DictType KeyptrDictType;
extern const DictType KeylistDictType;
extern const DictType ObjectKeyPointerValueDictType;
extern const DictType HashDictType;
extern const DictType SetDictType;
extern const DictType ZsetDictType;
extern const DictType SetAccumulatorDictType;
extern const DictType ShaScriptObjectDictType;
extern const DictType ClusterNodesDictType;
extern const DictType ClusterNodesBlackListDictType;  // keys ignore ASCII case

// The resize switch shared by every table (on at start).
void EnableResize();
void DisableResize();
bool ResizeEnabled();

struct dictht {
  DictEntry** table = nullptr;
  uint64_t size = 0;
  uint64_t sizemask = 0;
  uint64_t used = 0;
};

struct Dict;

// A walk over a table. A safe iterator lets the caller change the table
// while it runs (it pauses the rehash); an unsafe one checks on release that
// the table did not change.
struct DictIterator {
  const Dict* d = nullptr;
  int64_t index = -1;
  int table = 0;
  int safe = 0;
  DictEntry* entry = nullptr;
  DictEntry* nextEntry = nullptr;
  int64_t fingerprint = 0;

  DictEntry* Next();
  void ReleaseIterator();
  DictEntry* GetDictEntry() const { return entry; }
};

// An unsafe walk over a table that is only read (Dict::GetIterator of a
// const table): the entries come out const.
struct ConstDictIterator {
  const DictEntry* Next() { return it.Next(); }
  void ReleaseIterator() { it.ReleaseIterator(); }

 private:
  friend struct Dict;
  DictIterator it;
};

using DictScanFunction = void (*)(void* privdata, const DictEntry* de);
using DictScanBucketFunction = void (*)(void* privdata, const DictEntry* const* bucketref);

struct Dict {
  const DictType* dtype;
  void* privdata;
  dictht ht[2];
  int64_t rehashidx = -1;
  // Safe iterators running (they pause the rehash): bookkeeping of the
  // walks, which hold their table as const.
  mutable uint64_t iterators = 0;
  // Entries freed so far: an entry found while this held a value is still
  // in the table while it holds it.
  uint64_t removals = 0;

  explicit Dict(const DictType* type, void* priv = nullptr) : dtype(type), privdata(priv) {}
  ~Dict() { Release(); }
  Dict(const Dict&) = delete;
  Dict& operator=(const Dict&) = delete;

  const DictType* Getdtype() const { return dtype; }
  bool IsRehashing() const { return rehashidx != -1; }
  uint64_t Size() const { return ht[0].used + ht[1].used; }
  uint64_t Slots() const { return ht[0].size + ht[1].size; }

  // The new table is made before anything changes: a failed allocation
  // throws with the table as it was.
  DICT_TYPE Expand(uint64_t size);
  // Shrinks to fit the entries; only saves room, so without memory for the
  // smaller table it gives DICT_ERR and the table stays as it is.
  DICT_TYPE Resize();
  bool HtNeedsResize() const;
  int Rehash(int n);

  // The new entry (value unset), or null when the key is present; then
  // *existing (when given) receives the present entry.
  DictEntry* AddRaw(std::string_view key, DictEntry** existing = nullptr);
  // Same with the key's hash already known (KeyHash of the same bytes).
  DictEntry* AddRaw(std::string_view key, uint64_t hash, DictEntry** existing);
  DICT_TYPE Add(std::string_view key, DictValue val);
  // True when the key was added, false when its value was replaced.
  bool Replace(std::string_view key, DictValue val);
  DictEntry* AddOrFind(std::string_view key);
  DictEntry* Find(std::string_view key);
  DictEntry* Find(std::string_view key, uint64_t hash);
  // The same for a table that is only read: the entry comes out const.
  const DictEntry* Find(std::string_view key) const;
  const DictEntry* Find(std::string_view key, uint64_t hash) const;
  std::optional<DictValue> FetchValue(std::string_view key);
  DICT_TYPE Delete(std::string_view key);
  // Removes the entry without running destructors; the caller frees it with
  // FreeUnlinkedEntry.
  DictEntry* Unlink(std::string_view key);
  void FreeUnlinkedEntry(DictEntry* he);
  // Unlinks every entry of both halves into *out in address order, for the
  // caller to free with FreeUnlinkedEntry (in one pass with other blocks);
  // the table is left empty. False, the table unchanged, when the list
  // cannot be had.
  bool UnlinkAllInAddressOrder(std::vector<DictEntry*>* out);
  void Release();
  void Empty(void (*callback)(void* privdata) = nullptr);

  void SetVal(DictEntry* he, DictValue val);
  void FreeKey(DictEntry* he);
  void FreeVal(DictEntry* he);
  bool CompareKeys(std::string_view a, std::string_view b) const;

  // Lookup hints for a batch of keys: hash each key, prefetch its bucket,
  // then its chain head, then peek at its entry. None of them changes the
  // table (no rehash step).
  uint64_t KeyHash(std::string_view key) const { return hashKey(key); }
  void PrefetchBucket(uint64_t hash) const;
  void PrefetchChainHead(uint64_t hash, std::size_t keyLen) const;
  // After PrefetchChainHead (whose line it reads): the entry after the
  // chain head, for keys that sit second in their chain.
  void PrefetchChainNext(uint64_t hash, std::size_t keyLen) const;
  const DictEntry* Peek(std::string_view key, uint64_t hash) const;
  // Find and AddRaw (of a present key) for an entry known to be in the
  // table: the same table upkeep, without the chain walk.
  DictEntry* Found(const DictEntry* he);
  DictEntry* FoundForAdd(const DictEntry* he);

  // Iteration, scan and sampling. A const table gives const entries.
  DictIterator GetIterator();
  ConstDictIterator GetIterator() const;
  DictIterator GetSafeIterator();
  uint64_t Scan(uint64_t v, DictScanFunction fn, DictScanBucketFunction bucketfn, void* priv) const;
  DictEntry* GetRandomKey();
  const DictEntry* GetRandomKey() const;
  std::vector<DictEntry*> GetSomeKeys(uint64_t count);
  uint64_t MemSize(uint64_t samples) const;
  int64_t Fingerprint() const;

 private:
  uint64_t hashKey(std::string_view key) const { return dtype->HashFunction(key.data(), key.size()); }
  bool keysMatch(const DictEntry* he, std::string_view key) const;
  void rehashStep();
  // The reads of a table take one step of a running rehash, as its writes
  // do, so that a table that is only read still finishes its rehash. The
  // step moves entries from the old bucket array to the new one; the keys
  // and values, all that a reader can see, stay the same, so the reads
  // stay const and take the step through this adapter.
  void readRehashStep() const { const_cast<Dict*>(this)->rehashStep(); }
  DICT_TYPE expandIfNeeded();
  int64_t keyIndex(std::string_view key, uint64_t hash, DictEntry** existing);
  DictEntry* genericDelete(std::string_view key);
  void clear(dictht* t, void (*callback)(void*));
  void freeInAddressOrder();
  void freeEntry(DictEntry* he);
};

std::unique_ptr<Dict> NewDict(const DictType* type, void* privdata = nullptr);

}  // namespace velk::dict
