// The value object: creation, strings, copies, access stamps and estimates.
#include "engine/keyspace/entry.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/keyspace/entrypool.h"
#include "log/log.h"
#include "util/strconv.h"
#include "util/util.h"

namespace velk::engine {

namespace {

// Embedded bytes start at v itself and overlay it, so a string of up to 8 bytes needs no more room
// than a record that holds a pointer.
constexpr size_t kHeader = offsetof(DataEntry, v);
static_assert(kHeader == 16, "value must follow a 16-byte header");

// Indexed by type code. A slot stays null until its family registers, so callers have to cope with
// a null table.
const ValueOps* valueOps[8] = {};

char* embData(DataEntry* e) { return reinterpret_cast<char*>(e) + kHeader; }
const char* embData(const DataEntry* e) { return reinterpret_cast<const char*>(e) + kHeader; }

// A record with room for `payload` bytes after the header (at least the
// pointer-sized slot).
size_t recordSize(size_t payload) {
  // The size includes the header: 5 bytes of payload give 16 + 8 = 24, and 64 bytes give 16 + 64 =
  // 80.
  return kHeader + (payload < sizeof(DataEntry::v) ? sizeof(DataEntry::v) : payload);
}

DataEntry* allocEntry(size_t payload) {
  void* mem = AllocEntryMem(recordSize(payload));
  auto* e = new (mem) DataEntry;
  e->LRU = 0;
  e->Type = 0;
  e->Encoding = 0;
  e->store = Store::Ptr;
  e->bits = payload > sizeof(DataEntry::v) ? DataEntry::kEmbAlloc : 0;
  // FreeDataEntry recomputes the allocation size from this byte, so a payload over 8 bytes must
  // still fit in 255. The largest one, an inline value, is 8 + 240 = 248.
  e->embLen = static_cast<uint8_t>(payload > sizeof(DataEntry::v) ? payload : 0);
  e->ID = 0;
  e->v.ptr = nullptr;
  return e;
}

// Ends only the value; the record's memory stays with the caller. Embedded and integer strings own
// nothing outside the record and fall through to the default.
void freeValue(DataEntry* e) {
  switch (e->store) {
    case Store::Heap:
      delete e->v.heap;
      break;
    case Store::Ptr:
      if (e->v.ptr) {
        const ValueOps* ops = GetValueOps(static_cast<OBJ_TYPE>(e->Type));
        // An inline value shares the record's allocation, so it is only destroyed here; passing it
        // to Free would release memory that was never allocated on its own.
        if (e->bits & DataEntry::kInlineValue)
          ops->Destroy(e->v.ptr, e->Encoding);
        else if (ops && ops->Free)
          ops->Free(e->v.ptr, e->Encoding);
      }
      break;
    default:
      break;
  }
}

// Frees a value record of a pointer-held type that no object holds yet.
void freeRecord(OBJ_TYPE type, int8_t encoding, void* value) {
  const ValueOps* ops = GetValueOps(type);
  if (value && ops && ops->Free) ops->Free(value, encoding);
}

// A record holding `value` (a record of type `type`), or none: the value is
// freed when the record cannot be had.
DataEntry* allocHolding(OBJ_TYPE type, int8_t encoding, void* value) {
  try {
    return allocEntry(sizeof(void*));
  } catch (...) {
    freeRecord(type, encoding, value);
    throw;
  }
}

// A record holding a heap string; the string is made first, so a failed
// allocation leaves nothing behind.
DataEntry* allocHeapString(std::unique_ptr<std::string> s) {
  DataEntry* e = allocEntry(sizeof(void*));
  e->store = Store::Heap;
  e->v.heap = s.release();
  return e;
}

// Fills a string record's value from bytes: integer, embedded or heap.
DataEntry* makeString(std::string_view bytes, OBJ_ENCODING enc) {
  int64_t n;
  DataEntry* e;
  // The longest 64-bit integer text, -9223372036854775808, has 20 characters, so longer input
  // skips the parse. An empty string goes on to the embedded branch with length 0.
  if (bytes.size() <= 20 && !bytes.empty() &&
      util::String2ll(bytes, &n)) {
    e = allocEntry(sizeof(int64_t));
    e->store = Store::Int;
    e->v.ival = n;
  } else if (bytes.size() <= kEmbedMax) {
    e = allocEntry(bytes.size());
    e->store = Store::Embedded;
    // allocEntry leaves embLen at 0 for payloads of up to 8 bytes, so the real length has to be
    // set here or short strings would read as empty.
    e->embLen = static_cast<uint8_t>(bytes.size());
    if (!bytes.empty()) std::memcpy(embData(e), bytes.data(), bytes.size());
  } else {
    e = allocHeapString(std::make_unique<std::string>(bytes));
  }
  e->Type = define::OBJ_STRING;
  e->Encoding = enc;
  e->SetLRU(InitialStamp());
  return e;
}

bool lfuPolicy(const conf::Conf& c) { return (c.MaxMemoryPolicy & define::MAXMEMORY_FLAG_LFU) != 0; }

// Uses the engine's stored clock once there is an engine; before that, it derives the same kind of
// stamp from the current time in seconds.
uint32_t currentLRUClock() {
  if (globalEngine) return globalEngine->lruclock.load(std::memory_order_relaxed);
  return static_cast<uint32_t>((util::MsTime() / 1000) & LRU_CLOCK_MAX);
}

}  // namespace

// Keeps the pointer, not a copy, so the table must outlive every value of the type. Type codes of
// 8 and above are ignored.
void RegisterValueOps(OBJ_TYPE type, const ValueOps* ops) {
  if (type < 8) valueOps[type] = ops;
}

const ValueOps* GetValueOps(OBJ_TYPE type) { return type < 8 ? valueOps[type] : nullptr; }

thread_local constinit KeyspaceConf keyspaceSettingsCache;
thread_local constinit uint64_t keyspaceSettingsGeneration = 0;

const KeyspaceConf& ReloadKeyspaceSettings() {
  // The generation is read before the configuration. If a publish lands in between, the new
  // settings are cached under the old number and are simply read again; the other order could keep
  // stale settings under the new number.
  uint64_t gen = conf::GetConfGeneration();
  KeyspaceConf k;
  if (auto c = conf::GetConf()) {
    k.lfu = lfuPolicy(*c);
    k.lfuLogFactor = c->LFULogFactor;
    k.lfuDecayTime = c->LFUDecayTime;
    k.lazyServerDel = c->LazyServerDel;
    k.lazyExpire = c->LazyExpire;
    k.lazyUserDel = c->LazyUserDel;
    k.replicaReadOnly = c->ReplicaReadOnly;
    k.clusterEnabled = c->ClusterEnabled;
    k.notify = c->NotifyKeyspaceEvents;
  }
  keyspaceSettingsCache = k;
  keyspaceSettingsGeneration = gen;
  return keyspaceSettingsCache;
}

bool LFUPolicy() { return KeyspaceSettings().lfu; }


// Under LFU the 24 bits hold 16 bits of minutes above an 8-bit counter: at minute 100 the stamp is
// 100 * 256 + 5 = 25605. Otherwise it is the LRU clock.
uint32_t InitialStamp() {
  if (LFUPolicy()) return (LFUGetTimeInMinutes() << 8) | LFU_INIT_VAL;
  return currentLRUClock();
}

// Takes ownership of value even on failure: allocHolding frees it before passing the exception on,
// so the caller must not free it again.
DataEntry* NewDataEntryOld(OBJ_TYPE type, OBJ_ENCODING encoding, void* value) {
  DataEntry* e = allocHolding(type, encoding, value);
  e->Type = type;
  e->Encoding = encoding;
  e->store = Store::Ptr;
  e->v.ptr = value;
  e->SetLRU(InitialStamp());
  return e;
}

DataEntry* NewInlineEntry(OBJ_TYPE type, OBJ_ENCODING encoding, size_t size, void (*make)(void* at)) {
  // The family needs Destroy because freeValue calls it for inline values without checking for
  // null.
  assert(size <= kInlineMax && GetValueOps(type) && GetValueOps(type)->Destroy);
  DataEntry* e = allocEntry(sizeof(void*) + size);
  // The value starts 24 bytes into the record, after the header and v. Slab records are only
  // 8-byte aligned, so a type that needs stricter alignment cannot be made inline.
  void* at = embData(e) + sizeof(void*);
  make(at);
  e->Type = type;
  e->Encoding = encoding;
  e->store = Store::Ptr;
  e->bits |= DataEntry::kInlineValue;
  e->v.ptr = at;
  e->SetLRU(InitialStamp());
  e->ID = NextDataEntryID();
  return e;
}

DataEntry* NewDataEntry(OBJ_TYPE type, OBJ_ENCODING encoding, void* value) {
  DataEntry* e = NewDataEntryOld(type, encoding, value);
  e->ID = NextDataEntryID();
  return e;
}

DataEntry* NewStringEntry(std::string_view bytes, OBJ_ENCODING encoding) {
  DataEntry* e = makeString(bytes, encoding);
  e->ID = NextDataEntryID();
  return e;
}

DataEntry* NewStringEntryTaking(std::string&& bytes) {
  // Short input is copied, which leaves the caller's string untouched. Longer input is moved from,
  // and needs no integer check since no 64-bit integer has more than 20 characters.
  if (bytes.size() <= kEmbedMax) return NewStringEntry(bytes, define::OBJ_ENCODING_RAW);
  DataEntry* e = allocHeapString(std::make_unique<std::string>(std::move(bytes)));
  e->Type = define::OBJ_STRING;
  e->Encoding = define::OBJ_ENCODING_RAW;
  e->SetLRU(InitialStamp());
  e->ID = NextDataEntryID();
  return e;
}

DataEntry* NewIntStringEntry(int64_t n, OBJ_ENCODING encoding) {
  DataEntry* e = allocEntry(sizeof(int64_t));
  e->Type = define::OBJ_STRING;
  e->Encoding = encoding;
  e->store = Store::Int;
  e->v.ival = n;
  e->SetLRU(InitialStamp());
  e->ID = NextDataEntryID();
  return e;
}

void FreeDataEntry(DataEntry* e) {
  if (!e) return;
  freeValue(e);
  // The size must match the one allocEntry asked for, because it selects the slab class. kEmbAlloc
  // and embLen survive a string's move to the heap, so a 30-byte embedded string that has grown
  // since is still released as 16 + 30 = 46 bytes.
  size_t n = (e->bits & DataEntry::kEmbAlloc) ? recordSize(e->embLen) : recordSize(0);
  e->~DataEntry();
  FreeEntryMem(e, n);
}

// Strings.

std::string_view StringView(const DataEntry* e, char (&buf)[kLongStrSize]) {
  // The view points into buf for an integer and into the record or its heap string otherwise, so
  // it lasts only until the buffer goes or the value changes. Values that are not strings give an
  // empty view.
  switch (e->store) {
    case Store::Int: {
      auto r = std::to_chars(buf, buf + kLongStrSize, e->v.ival);
      return {buf, static_cast<size_t>(r.ptr - buf)};
    }
    case Store::Embedded:
      return {embData(e), e->embLen};
    case Store::Heap:
      return *e->v.heap;
    default:
      return {};
  }
}

size_t StringLen(const DataEntry* e) {
  char buf[kLongStrSize];
  return StringView(e, buf).size();
}

std::string& StringMutable(DataEntry* e) {
  if (e->store != Store::Heap) {
    char buf[kLongStrSize];
    // The new string must be complete before v.heap is set, since that pointer overwrites the
    // integer or the first 8 embedded bytes being copied.
    auto* s = new std::string(StringView(e, buf));
    e->store = Store::Heap;
    e->v.heap = s;
  }
  return *e->v.heap;
}

// The result stays in a heap string even when the bytes are short or spell an integer, so
// StringIsInt is false afterwards. Since the conversion overwrites embedded storage first, bytes
// must not view this entry's own embedded text.
void StringAssign(DataEntry* e, std::string_view bytes) { StringMutable(e).assign(bytes); }

bool StringIsInt(const DataEntry* e, int64_t* out) {
  if (e->store != Store::Int) return false;
  if (out) *out = e->v.ival;
  return true;
}

// Copies.

namespace {

// The copy's value is made before its record (and freed when the record
// cannot be had), so a copy that fails part way leaves nothing behind.
DataEntry* copyEntry(const DataEntry* src, bool snapshot) {
  DataEntry* e;
  switch (src->store) {
    case Store::Int:
      e = allocEntry(sizeof(int64_t));
      e->v.ival = src->v.ival;
      break;
    case Store::Embedded:
      e = allocEntry(src->embLen);
      // For 8 bytes or fewer allocEntry has stored 0 here, so the length is copied explicitly.
      e->embLen = src->embLen;
      std::memcpy(embData(e), embData(src), src->embLen);
      break;
    case Store::Heap:
      e = allocHeapString(std::make_unique<std::string>(*src->v.heap));
      break;
    default: {
      const auto type = static_cast<OBJ_TYPE>(src->Type);
      const ValueOps* ops = GetValueOps(type);
      // A snapshot falls back to the plain Copy where the family has no SnapshotCopy. Without
      // registered operations, the copy keeps its type but holds a null value.
      auto* copy = ops ? (snapshot && ops->SnapshotCopy ? ops->SnapshotCopy : ops->Copy) : nullptr;
      void* value = src->v.ptr && copy ? copy(src->v.ptr, src->Encoding) : nullptr;
      e = allocHolding(type, src->Encoding, value);
      e->v.ptr = value;
      break;
    }
  }
  // bits is deliberately not taken from the source: it describes how each record was allocated.
  // The copy of an inline value is a separate record, so it must be released through Free.
  e->store = src->store;
  e->LRU = src->LRU;
  e->Type = src->Type;
  e->Encoding = src->Encoding;
  e->ID = src->ID;
  return e;
}

}  // namespace

DataEntry* Copy(const DataEntry* src) { return copyEntry(src, false); }

DataEntry* SnapshotCopy(const DataEntry* src) { return copyEntry(src, true); }

// Access stamps.

uint32_t LFUGetTimeInMinutes() {
  uint32_t secs = static_cast<uint32_t>(util::MsTime() / 1000);
  return (secs / 60) & 65535;
}

// Computes the decayed counter without storing it. With a decay time of 1, a counter of 10 stamped
// at minute 100 reads as 7 at minute 103.
uint32_t LFUDecrAndReturn(const DataEntry* e) {
  uint32_t ldt = e->LRU >> 8;
  uint32_t counter = e->LRU & 255;
  float decay = KeyspaceSettings().lfuDecayTime;
  // Written as a negation so that NaN, like zero or a negative setting, turns decay off and never
  // reaches the division.
  if (!(decay > 0)) return counter;
  uint32_t now = LFUGetTimeInMinutes();
  uint32_t elapsed = now >= ldt ? now - ldt : 65535 - ldt + now;
  float periods = static_cast<float>(elapsed) / decay;
  // Converting a float of 2^32 or more to uint32_t is undefined; that many periods would empty an
  // 8-bit counter anyway.
  if (!(periods < 4294967296.0f)) return 0;
  uint32_t p = static_cast<uint32_t>(periods);
  return p > counter ? 0 : counter - p;
}

// The higher the counter, the less likely a step. Up to 5 the probability is 1; at 15 with a
// factor of 10 it is 1 / (10 * 10 + 1), about 1%. The counter stops at 255 so it cannot spill into
// the minutes.
uint32_t LFULogIncr(uint32_t counter) {
  if (counter >= 255) return 255;
  float factor = KeyspaceSettings().lfuLogFactor;
  float r = static_cast<float>(util::RandFloat64());
  float base = counter > LFU_INIT_VAL ? static_cast<float>(counter - LFU_INIT_VAL) : 0.0f;
  float p = 1.0f / (base * factor + 1.0f);
  return r < p ? counter + 1 : counter;
}

// Decay comes before the increment, and the stamp then takes the current minute so that the same
// idle time is not deducted twice.
void updateLFU(DataEntry* e) {
  uint32_t counter = LFULogIncr(LFUDecrAndReturn(e));
  e->SetLRU((LFUGetTimeInMinutes() << 8) | counter);
}

// Only the argument that fits the policy in force is used, and a negative one leaves the stamp as
// it is. A frequency keeps its low 8 bits, so 300 would be stored as 44.
void objectSetLRUOrLFU(DataEntry* e, int64_t lfu_freq, int64_t lru_idle, int64_t lru_clock) {
  if (LFUPolicy()) {
    if (lfu_freq >= 0) e->SetLRU((LFUGetTimeInMinutes() << 8) | static_cast<uint32_t>(lfu_freq & 255));
    return;
  }
  if (lru_idle < 0) return;
  // Seconds on a clock of LRU_CLOCK_RESOLUTION ms: the idle time scales by
  // 1000 / 1000, so it is subtracted as is (no product to overflow).
  static_assert(LRU_CLOCK_RESOLUTION == 1000);
  int64_t lru_abs = lru_clock - lru_idle;
  // An idle time longer than the clock's reading would give a negative stamp. It is placed half a
  // range ahead instead, which estimateObjectIdleTime reads as a wrapped clock and so as about
  // half a range idle.
  if (lru_abs < 0) lru_abs = (lru_clock + (LRU_CLOCK_MAX / 2)) % LRU_CLOCK_MAX;
  e->SetLRU(static_cast<uint32_t>(lru_abs));
}

// Returns milliseconds. A stamp ahead of the clock is taken to come from before the clock wrapped.
// The result means something only for LRU stamps, not for LFU minutes and counters.
uint64_t estimateObjectIdleTime(const DataEntry* e) {
  uint64_t c = currentLRUClock();
  uint64_t l = e->LRU;
  if (c >= l) return (c - l) * LRU_CLOCK_RESOLUTION;
  return (LRU_CLOCK_MAX - l + c) * LRU_CLOCK_RESOLUTION;
}

// Estimates.

uint64_t MemSize(const DataEntry* e, uint64_t samples) {
  using namespace define;
  // A heap string counts its capacity, the others their text length: the integer 12345 gives 48 +
  // 24 + 5 = 77. A null value of another type counts only the 48 bytes.
  switch (e->Type) {
    case OBJ_STRING:
      // 48 plus the byte array's estimate: 24 plus its capacity.
      return 48 + 24 + (e->store == Store::Heap ? e->v.heap->capacity() : StringLen(e));
    case OBJ_LIST:
    case OBJ_SET:
    case OBJ_ZSET:
    case OBJ_HASH:
    case OBJ_STREAM:
    case OBJ_LOGLOG: {
      const ValueOps* ops = GetValueOps(static_cast<OBJ_TYPE>(e->Type));
      uint64_t inner = ops && ops->MemSize && e->v.ptr ? ops->MemSize(e->v.ptr, e->Encoding, samples) : 0;
      return 48 + inner;
    }
    default:
      log::Fatal("Unknown object type");
  }
  return 0;
}

}  // namespace velk::engine
