#pragma once
// The value object: one DataEntry per key, holding the value's type and
// encoding codes, the access stamp (LRU clock or LFU counter), the creation
// sequence number and the value itself.
//
// Layout: a 16-byte header followed by the value. Strings of up to
// kEmbedMax bytes live in the same allocation right after the header; a
// string that is the canonical decimal text of a 64-bit integer is held as
// that integer; longer or growing strings live in a heap buffer; the other
// types hold a pointer to their own value record, released and copied
// through the operations their family registers (RegisterValueOps).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "conf/conf.h"
#include "define/define.h"

namespace velk::dict {
struct Dict;
}

namespace velk::engine {

using define::OBJ_ENCODING;
using define::OBJ_TYPE;

inline constexpr uint32_t LRU_BITS = 24;
inline constexpr uint32_t LRU_CLOCK_RESOLUTION = 1000;
inline constexpr uint8_t LFU_INIT_VAL = 5;

// How a DataEntry holds its value (private to the value object).
enum class Store : uint8_t {
  Embedded = 0,  // string bytes follow the header
  Int = 1,       // string held as its 64-bit integer
  Heap = 2,      // string in an owned std::string
  Ptr = 3,       // value record of another type
};

// Buffer large enough for the decimal text of any int64.
inline constexpr size_t kLongStrSize = 21;
// Longest string kept inside the value object.
inline constexpr size_t kEmbedMax = 64;

struct DataEntry {
  uint32_t LRU : 24;   // access stamp, layout by eviction policy
  uint32_t Type : 8;   // OBJ_STRING ... OBJ_LOGLOG
  int8_t Encoding;     // OBJ_ENCODING_RAW ... OBJ_ENCODING_STREAM
  Store store;
  uint8_t bits;        // kEmbAlloc
  uint8_t embLen;      // byte count of an embedded string (kept after growth)
  uint64_t ID;         // creation sequence number (0: not numbered)
  union {
    int64_t ival;
    std::string* heap;
    void* ptr;
  } v;
  // Embedded strings continue past `v` in the same allocation.

  static constexpr uint8_t kEmbAlloc = 2;  // allocated with room for embLen bytes
  // The value record lies in the same allocation, right after `v` (which
  // points to it): ended by its family's Destroy, not freed on its own.
  static constexpr uint8_t kInlineValue = 4;

  bool IsString() const { return Type == define::OBJ_STRING; }
  void SetLRU(uint32_t stamp) { LRU = stamp & ((1u << LRU_BITS) - 1); }
  uint32_t GetLRU() const { return LRU; }
  int ObjectGetLFU() const { return static_cast<int>(LRU & 255); }
  // The value record of a pointer-held type: read-only through a const
  // entry (the read lookup's), changeable through the write lookup's.
  const void* Value() const { return v.ptr; }
  void* Value() { return v.ptr; }
  int64_t IntValue() const { return v.ival; }
};

static_assert(sizeof(DataEntry) == 24, "DataEntry header grew");

// A pipelined write that sets one member's score (ValueOps::PrefetchUpdates):
// the value, the member with its hash in the value's member table, and the
// score argument (an increment when `incr`), unparsed.
struct MemberUpdateHint {
  const void* value;
  int8_t encoding;
  bool incr;
  std::string_view member;
  uint64_t hash;
  std::string_view score;
};

// Per-type operations of the value records held through a pointer. A family
// registers its table once at start (before any value of its type exists).
struct ValueOps {
  void (*Free)(void* value, int8_t encoding);
  // Deep copy sharing nothing with the source.
  void* (*Copy)(const void* value, int8_t encoding);
  // Estimated bytes (without the 48-byte object share), sampling at most
  // `samples` elements.
  uint64_t (*MemSize)(const void* value, int8_t encoding, uint64_t samples);
  // The table the value's commands look a member up in (its hash function
  // is the one those lookups use); null when it has none.
  const dict::Dict* (*MemberTable)(const void* value, int8_t encoding) = nullptr;
  // Optional memory hint for a pipelined request: reads the record (already
  // fetched, or on its way) and prefetches what a command reads next. Step 0
  // follows the record's own pointers; step 1, where there is one, goes a
  // level further and may read only what step 0 fetched.
  void (*Prefetch)(const void* value, int8_t encoding, int step) = nullptr;
  // Optional memory hint for a batch of pipelined writes that each set one
  // member's score: reads what those writes will read, changes nothing.
  void (*PrefetchUpdates)(const MemberUpdateHint* hints, size_t n) = nullptr;
  // Optional: a deep copy of everything a snapshot writes of the value, where
  // that is more than Copy gives (a stream's consumer groups).
  void* (*SnapshotCopy)(const void* value, int8_t encoding) = nullptr;
  // Ends a value record made inside its object (NewInlineEntry), leaving its
  // memory to the object; required of a family that makes such records.
  void (*Destroy)(void* value, int8_t encoding) = nullptr;
};

void RegisterValueOps(OBJ_TYPE type, const ValueOps* ops);
const ValueOps* GetValueOps(OBJ_TYPE type);

// Creation. NewDataEntry numbers the record from idDataEntry and stamps it;
// NewDataEntryOld stamps it and leaves ID 0. The object takes ownership of
// `value` (a record of a pointer-held type).
DataEntry* NewDataEntry(OBJ_TYPE type, OBJ_ENCODING encoding, void* value);
DataEntry* NewDataEntryOld(OBJ_TYPE type, OBJ_ENCODING encoding, void* value);
// The same with the value record, of `size` bytes (at most kInlineMax), in
// the object's own allocation: one allocation fewer for a new key. `make`
// constructs the record at the address it is given and must not throw.
inline constexpr size_t kInlineMax = 240;
DataEntry* NewInlineEntry(OBJ_TYPE type, OBJ_ENCODING encoding, size_t size, void (*make)(void* at));
// A string value (OBJ_STRING) with the given encoding code, numbered.
DataEntry* NewStringEntry(std::string_view bytes,
                          OBJ_ENCODING encoding = define::OBJ_ENCODING_RAW);
// Same, taking over a long string's buffer instead of copying it.
DataEntry* NewStringEntryTaking(std::string&& bytes);
// A string holding the decimal text of n, numbered.
DataEntry* NewIntStringEntry(int64_t n, OBJ_ENCODING encoding = define::OBJ_ENCODING_RAW);
// Releases the object and its value.
void FreeDataEntry(DataEntry* e);
// Owns a value not yet in the keyspace, so that a command that fails while
// building it (a failed allocation) frees it.
struct FreeEntry {
  void operator()(DataEntry* e) const { FreeDataEntry(e); }
};
using EntryPtr = std::unique_ptr<DataEntry, FreeEntry>;

// The bytes of a string value; an integer-held string is written into `buf`.
std::string_view StringView(const DataEntry* e, char (&buf)[kLongStrSize]);
// The string's length in bytes.
size_t StringLen(const DataEntry* e);
// The string's bytes as a heap buffer that the caller may change in place
// (same object, same ID and stamp).
std::string& StringMutable(DataEntry* e);
// Replaces a string's bytes in place (same object).
void StringAssign(DataEntry* e, std::string_view bytes);
// True when the string is held as an integer; `out` gets it.
bool StringIsInt(const DataEntry* e, int64_t* out);

// Deep copy with the same LRU, Type, Encoding and ID.
DataEntry* Copy(const DataEntry* e);
// The same, holding everything a snapshot writes of the value.
DataEntry* SnapshotCopy(const DataEntry* e);

// The settings the keyspace reads on every command, kept per thread until
// the configuration is published again.
struct KeyspaceConf {
  bool lfu = false;
  float lfuLogFactor = 10;
  float lfuDecayTime = 1;
  bool lazyServerDel = false;
  bool lazyExpire = false;
  bool lazyUserDel = false;
  bool replicaReadOnly = true;
  bool clusterEnabled = false;
  int notify = 0;
};
// Per thread: the settings of the configuration generation they were read
// from (0: none); a publish moves the generation and the next use reads them
// again.
extern thread_local constinit KeyspaceConf keyspaceSettingsCache;
extern thread_local constinit uint64_t keyspaceSettingsGeneration;
const KeyspaceConf& ReloadKeyspaceSettings();
inline const KeyspaceConf& KeyspaceSettings() {
  if (keyspaceSettingsGeneration == conf::GetConfGeneration()) [[likely]]
    return keyspaceSettingsCache;
  return ReloadKeyspaceSettings();
}
// The same, for code on the event-loop thread.
inline const KeyspaceConf& LoopKeyspaceSettings() { return KeyspaceSettings(); }
// Drops the cached settings (the next use reads the configuration).
inline void ResetKeyspaceSettings() { keyspaceSettingsGeneration = 0; }

// Access stamps.
uint32_t LFUGetTimeInMinutes();
uint32_t LFUDecrAndReturn(const DataEntry* e);
uint32_t LFULogIncr(uint32_t counter);
void updateLFU(DataEntry* e);
// The initial stamp for a new record under the policy in force.
uint32_t InitialStamp();
// True when the policy in force is an LFU one.
bool LFUPolicy();
void objectSetLRUOrLFU(DataEntry* e, int64_t lfu_freq, int64_t lru_idle, int64_t lru_clock);
uint64_t estimateObjectIdleTime(const DataEntry* e);

// Estimated bytes of the value.
uint64_t MemSize(const DataEntry* e, uint64_t samples);

}  // namespace velk::engine
