// Databases: lookups with access stamping and lazy expiry, key operations,
// the expiry table and the database side of WATCH.
#include "engine/keyspace/db.h"

#include <algorithm>
#include <new>

#include "conf/conf.h"
#include "engine/core/upcalls.h"
#include "engine/net/client.h"
#include "engine/core/engine.h"
#include "engine/keyspace/notify.h"
#include "engine/net/networking.h"
#include "engine/command/call.h"
#include "util/check.h"
#include "util/heap_count.h"
#include "util/shared.h"
#include "log/log.h"
#include "util/util.h"

namespace velk::engine {

using dict::DictEntry;
using dict::ValInt;
using dict::ValPtr;

namespace {

// Keeps the key table and the expiry table of a database in step, and tells the rest of the engine
// about changes. A write usually expires the key first, lets a running background job take the old
// state through beforeKeyChange, changes the tables, then calls noteChanged; a job told after the
// change would see the wrong state. Values and client lists sit in the tables as raw pointers, so
// this code decides who frees them. The hooks and slaveKeys are shared by all databases of the
// process.
std::unique_ptr<dict::Dict> slaveKeys;

// Built on the first call, so code that installs hooks during static initialisation finds the
// object already constructed.
KeyspaceHooks& hooks() {
  static KeyspaceHooks h;
  return h;
}

bool isReplica(const Engine& e) { return !e.master_host.empty(); }

// Releases a value that left the keyspace (one a running job still owes was
// handed to it before, through beforeKeyChange).
void releaseValue(DataEntry* e, bool lazy) {
  // Without a freeObjAsync hook a lazy release falls through and frees the value in place.
  if (lazy && hooks().freeObjAsync) {
    hooks().freeObjAsync(e);
    return;
  }
  util::HandBackWhileFreeing handBack;
  FreeDataEntry(e);
}

// Frees the lists but leaves their pointers in the table, so the caller must empty or destroy the
// table straight afterwards.
void freeClientLists(dict::Dict* d) {
  auto it = d->GetSafeIterator();
  while (DictEntry* de = it.Next()) delete static_cast<ClientList*>(de->GetVal());
  it.ReleaseIterator();
}

}  // namespace

KeyspaceHooks& GetKeyspaceHooks() { return hooks(); }

bool BackgroundJobRunning(const Engine& e) {
  return e.rdbChildPid.load() != -1 || e.aof.child_pid != -1;
}

int64_t ExpiryNow(const Engine& e) {
  // A script sees one fixed time, so a key cannot expire between two of its own calls.
  if (e.script_run.caller) return e.script_run.time_start;
  if (e.fixed_time_expire > 0) return e.mstime;
  return util::MsTime();
}

DB::DB(int dbid, Engine* eng)
    : engine(eng),
      dict(dict::NewDict(&dict::DbDictType)),
      expires(dict::NewDict(&dict::KeyptrDictType)),
      watchKeys(dict::NewDict(&dict::KeylistDictType)),
      blocking_keys(dict::NewDict(&dict::KeylistDictType)),
      ready_keys(dict::NewDict(&dict::ObjectKeyPointerValueDictType)),
      id(dbid) {}

DB::~DB() {
  if (dict) Empty();
  if (watchKeys) freeClientLists(watchKeys.get());
  if (blocking_keys) freeClientLists(blocking_keys.get());
}

DB* NewDb(int id, Engine& e) { return new DB(id, &e); }

bool DB::HasDictKey(std::string_view key) const { return dict->Find(key) != nullptr; }

bool DB::HasExpire(std::string_view key) const {
  return expires->Size() != 0 && expires->Find(key) != nullptr;
}

bool DB::HasWatchKey(std::string_view key) const {
  return watchKeys->Size() != 0 && watchKeys->Find(key) != nullptr;
}

// Lookups.

void DB::stampAccess(DataEntry* val, int flags) {
  // While a job runs the access data is not updated, so a key read during a long save keeps its
  // older stamp.
  if (BackgroundJobRunning(*engine) || (flags & LOOKUP_NOTOUCH)) return;
  if (LoopKeyspaceSettings().lfu)
    updateLFU(val);
  else
    val->SetLRU(engine->lruclock.load(std::memory_order_relaxed));
}

void DB::noteEntry(const DictEntry* de) {
  if (hooks().beforeKeyChange && BackgroundJobRunning(*engine)) hooks().beforeKeyChange(this, de, false);
}

void DB::noteKey(std::string_view key) {
  if (!hooks().beforeKeyChange || !BackgroundJobRunning(*engine)) return;
  if (const DictEntry* de = dict->Find(key)) hooks().beforeKeyChange(this, de, false);
}

bool DB::noteLeaving(const DictEntry* de) {
  // The hook runs last, only when one is installed and a job is running; otherwise the result is
  // false and the caller still owns the value.
  return hooks().beforeKeyChange && BackgroundJobRunning(*engine) && hooks().beforeKeyChange(this, de, true);
}

void DB::noteChanged(std::string_view key, bool added) {
  if (engine->held.depth > 0) engine->touched.Note(id, key, added);
}

void DB::hold(uint64_t hash) {
  HeldKeys& h = engine->held;
  if (h.depth > 0) h.Note(hash);
}

const DataEntry* DB::LookupKey(std::string_view key, int flags) {
  DictEntry* de = findEntry(key, flags);
  if (!de) return nullptr;
  auto* val = static_cast<DataEntry*>(de->GetVal());
  stampAccess(val, flags);
  return val;
}

const DataEntry* DB::lookupKeyReadWithFlags(std::string_view key, int flags) {
  // ExpireIfNeeded also answers true while clients are paused, when the key is still in the table;
  // returning here hides the expired value all the same.
  if (ExpireIfNeeded(key) && !isReplica(*engine)) {
    engine->stats.stat_keyspace_misses++;
    return nullptr;
  }
  const DataEntry* val = LookupKey(key, flags);
  if (val)
    engine->stats.stat_keyspace_hits++;
  else
    engine->stats.stat_keyspace_misses++;
  return val;
}

void DB::expireForWrite(std::string_view key) { ExpireIfNeeded(key); }

DataEntry* DB::lookupKeyWrite(std::string_view key) {
  expireForWrite(key);
  DictEntry* de = findEntry(key);
  if (!de) return nullptr;
  // Must come before the pointer is handed out: the caller changes the value in place, and the job
  // could no longer take the old state.
  noteEntry(de);
  auto* val = static_cast<DataEntry*>(de->GetVal());
  stampAccess(val, LOOKUP_NONE);
  return val;
}

DataEntry* DB::lookupStringForBitCommand(Client* c, uint64_t maxbit) {
  std::string_view key = c->argv[1];
  // Bit 17 lies in byte 2, so the string needs 3 bytes.
  size_t byte = static_cast<size_t>(maxbit >> 3);
  DataEntry* o = lookupKeyWrite(key);
  if (!o) {
    if (!AdmitGrowth(c, byte + 1)) return nullptr;
    o = NewStringEntryTaking(std::string(byte + 1, '\0'));
    dbAdd(key, o);
    return o;
  }
  if (o->Type != define::OBJ_STRING) {
    AddReply(c, util::Shared.WrongTypeErr);
    return nullptr;
  }
  if (StringLen(o) < byte + 1) {
    // Reserving first means the resize below stays within capacity, so memory grows only by what
    // was admitted.
    if (!ReserveString(c, o, byte + 1, false, 0)) return nullptr;
    StringMutable(o).resize(byte + 1, '\0');
    noteChanged(key);
  }
  return o;
}

bool ReserveString(Client* c, DataEntry* o, size_t len, bool amortize, size_t counted) {
  // A value not held in a heap buffer counts as capacity 0, so its whole new buffer is charged as
  // gain.
  const size_t cap = o->store == Store::Heap ? o->v.heap->capacity() : 0;
  if (len <= cap) return true;
  const size_t want = amortize ? std::max(len, cap + cap / 2) : len;
  const size_t gain = want - cap;
  // With capacity 100, len 120 and amortize, want is 150 and gain 50; if 20 bytes were already
  // counted, 30 are asked for. The comparison keeps the unsigned subtraction from wrapping when
  // counted exceeds gain.
  if (!AdmitGrowth(c, gain > counted ? gain - counted : 0)) return false;
  std::string& s = StringMutable(o);
  // A new buffer of the chosen size: growing in place may double it.
  std::string grown;
  grown.reserve(want);
  grown.append(s);
  s.swap(grown);
  return true;
}

bool AdmitBuiltValue(Client* c, EntryPtr& v) {
  if (AdmitBuilt(c, MemSize(v.get(), 5))) return true;
  v.reset();
  return false;
}

DataEntry* DB::GetObjCopy(std::string_view key) {
  const DataEntry* o = lookupKeyReadWithFlags(key, LOOKUP_NONE);
  return o ? Copy(o) : nullptr;
}

// Adding, overwriting, deleting.

bool DB::dbAdd(std::string_view key, EntryPtr entry) {
  const uint64_t h = keyHash(key);
  hold(h);
  // The slot goes in with a null value while `entry` still owns the object, so a duplicate key or
  // a failed allocation frees it; ownership passes to the table only after the insert succeeded.
  DictEntry* de = dict->AddRaw(key, h, nullptr);
  if (!de) return false;
  DataEntry* added = entry.release();
  de->Value = ValPtr(added);
  noteChanged(key, true);
  addedKey(key, added);
  return true;
}

void DB::addedKey(std::string_view key, const DataEntry* entry) {
  // Lists and sorted sets are the types signalled here as ready for clients blocked on the key;
  // the value is already in place by now.
  if (entry->Type == define::OBJ_LIST || entry->Type == define::OBJ_ZSET) up::signalKeyAsReady(this, key);
  if (hooks().slotToKeyUpdateKey) hooks().slotToKeyUpdateKey(this, key, true);
}

void DB::dbOverwrite(std::string_view key, EntryPtr entry) {
  DictEntry* de = findEntry(key);
  // Release: the value is stored as a new key, as the caller meant it kept.
  if (!VELK_CHECK(de, "callers overwrite only a key they just looked up")) {
    dbAdd(key, std::move(entry));
    return;
  }
  overwriteEntry(de, std::move(entry));
}

void DB::overwriteEntry(DictEntry* de, EntryPtr entry) {
  auto* old = static_cast<DataEntry*>(de->GetVal());
  // Storing back the object the key already holds: the smart pointer must let go, or it would free
  // the live value on return.
  if (old == entry.get()) {
    entry.release();
    noteEntry(de);
    return;
  }
  // Asked while the entry still points to the old value, which is what the job needs to take.
  const bool parked = noteLeaving(de);
  const KeyspaceConf& k = LoopKeyspaceSettings();
  // Under LFU the access data moves to the new value, so overwriting a busy key does not reset its
  // standing with eviction.
  if (k.lfu) entry->LRU = old->LRU;
  de->Value = ValPtr(entry.release());
  noteChanged(de->Key());
  if (!parked) releaseValue(old, k.lazyServerDel);
}

void DB::setKey(std::string_view key, EntryPtr entry) {
  // The write lookup and the add or overwrite, hashing the key once.
  expireForWrite(key);
  DictEntry* existing = nullptr;
  DictEntry* de = nullptr;
  const uint64_t h = keyHash(key);
  hold(h);
  // knownEntry rejects a remembered entry once the table's removal count has moved, so a stale
  // pointer is not reused; the key is then added or found by its hash.
  if (const DictEntry* known = knownEntry(key))
    existing = dict->FoundForAdd(known);
  else
    de = dict->AddRaw(key, h, &existing);
  if (de) {
    DataEntry* added = entry.release();
    de->Value = ValPtr(added);
    noteChanged(key, true);
    addedKey(key, added);
  } else {
    // Neither added nor found only when the table cannot grow, which its
    // 64-bit sizes never reach; Release fails the write as out of memory.
    if (!VELK_CHECK(existing, "a key is either added or found")) throw std::bad_alloc();
    stampAccess(static_cast<DataEntry*>(existing->GetVal()), LOOKUP_NONE);
    overwriteEntry(existing, std::move(entry));
  }
  // An overwrite leaves the entry in expires alone, so without this the new value would die at the
  // old deadline.
  removeExpire(key);
}

bool DB::dbDelete(std::string_view key) {
  return LoopKeyspaceSettings().lazyServerDel ? dbAsyncDelete(key) : dbSyncDelete(key);
}

bool DB::dbSyncDelete(std::string_view key) { return deleteEntry(key, false); }

bool DB::dbAsyncDelete(std::string_view key) { return deleteEntry(key, true); }

bool DB::deleteEntry(std::string_view key, bool lazy) {
  // Looked up and noted before the expiry is dropped, so the job can still read the key's deadline
  // along with its value.
  const DictEntry* found = BackgroundJobRunning(*engine) ? dict->Find(key) : nullptr;
  const bool parked = found && noteLeaving(found);
  if (expires->Size() != 0) expires->Delete(key);
  DictEntry* de = dict->Unlink(key);
  if (!de) return false;
  noteChanged(key);
  if (!parked) releaseValue(static_cast<DataEntry*>(de->GetVal()), lazy);
  dict->FreeUnlinkedEntry(de);
  // The key is read again after its entry was freed, so callers must not pass a view into the
  // entry itself.
  if (hooks().slotToKeyUpdateKey) hooks().slotToKeyUpdateKey(this, key, false);
  return true;
}

DataEntry* DB::dbDetach(std::string_view key) {
  // Uses noteKey rather than noteLeaving because the value lives on: the job may record it but not
  // take it, and the caller owns the returned pointer.
  noteKey(key);
  if (expires->Size() != 0) expires->Delete(key);
  DictEntry* de = dict->Unlink(key);
  if (!de) return nullptr;
  noteChanged(key);
  auto* val = static_cast<DataEntry*>(de->GetVal());
  dict->FreeUnlinkedEntry(de);
  if (hooks().slotToKeyUpdateKey) hooks().slotToKeyUpdateKey(this, key, false);
  return val;
}

uint64_t DB::Empty(bool async, std::unique_ptr<rax::Rax>* index) {
  uint64_t n = dict->Size();
  // Instead of noting every key, the record of touched keys is marked as lost.
  if (n > 0 && engine && engine->held.depth > 0) engine->touched.lost = true;
  if (hooks().handOverTables && n > 0) {
    // Read before the hook runs, since the hook may replace the table that holds the count.
    const uint64_t removals = dict->removals;
    int64_t taken = hooks().handOverTables(this, async, index);
    if (taken >= 0) {
      // The fresh table may sit where the old one was: its count moves on
      // from the old one's, so no entry found in that one passes for its own.
      dict->removals = removals + 1;
      return uint64_t(taken);
    }
  }
  util::HandBackWhileFreeing handBack;
  // The values are freed by hand before the tables are emptied; a negative result from the hook
  // leads here too.
  auto it = dict->GetSafeIterator();
  while (DictEntry* de = it.Next()) FreeDataEntry(static_cast<DataEntry*>(de->GetVal()));
  it.ReleaseIterator();
  dict->Empty();
  expires->Empty();
  if (index) index->reset();
  return n;
}

// Each table is emptied right after its lists are freed, because the destructor walks the same
// tables again and would otherwise free the lists twice.
void DB::Close() {
  Empty();
  freeClientLists(watchKeys.get());
  watchKeys->Empty();
  freeClientLists(blocking_keys.get());
  blocking_keys->Empty();
  ready_keys->Empty();
  log::Infof("DB %d is closed.", id);
}

// Expiry.

void DB::setExpire(Client* c, std::string_view key, int64_t when) {
  // The job must take the old deadline before Replace overwrites it.
  noteKey(key);
  expires->Replace(key, ValInt(when));
  noteChanged(key);
  if (c && isReplica(*engine) && !LoopKeyspaceSettings().replicaReadOnly && !c->HasFlags(CLIENT_MASTER))
    rememberSlaveKeyWithExpire(key);
}

int64_t DB::getExpire(std::string_view key) const {
  // -1 stands for no expiry, and keyIsExpired treats every negative value that way.
  if (expires->Size() == 0) return -1;
  DictEntry* de = expires->Find(key, keyHash(key));
  return de ? de->GetSignedInteger() : -1;
}

bool DB::removeExpire(std::string_view key) {
  if (expires->Size() == 0) return false;
  // The job is told only if there is an expiry to remove, so a persistent key costs it nothing.
  if (hooks().beforeKeyChange && BackgroundJobRunning(*engine) && expires->Find(key)) noteKey(key);
  if (expires->Delete(key) != dict::DICT_OK) return false;
  noteChanged(key);
  return true;
}

bool DB::keyIsExpired(std::string_view key) const {
  int64_t when = getExpire(key);
  if (when < 0) return false;
  // The comparison is strict: a key due at 1000 is still alive at 1000 and expired at 1001. The
  // active cycle uses the same limit.
  return when < ExpiryNow(*engine);
}

// A running save or rewrite changes nothing here: the deletion hands the
// value to the job when it still owes it, and the DEL keeps the replicas
// and the append-only file in step.
bool DB::ExpireIfNeeded(std::string_view key) {
  if (!keyIsExpired(key)) return false;
  // True means expired, not deleted: on a replica or while clients are paused the key stays in the
  // table.
  if (isReplica(*engine) || engine->ClientsArePaused()) return true;
  expireNow(key);
  return true;
}

void DB::expireNow(std::string_view key) {
  serverDelete(key, LoopKeyspaceSettings().lazyExpire, define::NOTIFY_EXPIRED, "expired");
  engine->stats.stat_expiredkeys++;
}

void DB::serverDelete(std::string_view key, bool lazy, int type, std::string_view event) {
  propagateExpire(key, lazy);
  notifyKeyspaceEvent(*engine, type, event, key, id);
  // A watched key the server removes has changed for EXEC.
  touchWatchedKey(key);
  if (lazy)
    dbAsyncDelete(key);
  else
    dbSyncDelete(key);
}

void PropagateDeletion(Engine& e, int dbid, const std::vector<std::string>& argv) {
  // The views point into argv's strings, which must stay alive until both feeds have returned.
  std::vector<std::string_view> views(argv.begin(), argv.end());
  Argv a(views.data(), views.size());
  auto c = conf::GetConf();
  if (c && c->AppendOnly.load() != AOF_OFF) up::feedAppendOnlyFile(e, dbid, a);
  up::ReplicationFeedSlaves(e, dbid, a);
}

void DB::propagateExpire(std::string_view key, bool lazy) {
  // Replicas and the append-only file receive the command that matches the way the key is freed
  // here.
  std::vector<std::string> argv{lazy ? "UNLINK" : "DEL", std::string(key)};
  PropagateDeletion(*engine, id, argv);
}

bool DB::activeExpireCycleTryExpire(const DictEntry* de, int64_t now) {
  if (de->GetSignedInteger() >= now) return false;
  expireNow(std::string(de->Key()));  // the entry goes away with the key
  return true;
}

void DB::rememberSlaveKeyWithExpire(std::string_view key) {
  if (!slaveKeys) slaveKeys = dict::NewDict(&dict::KeyptrDictType);
  // The bit set has 64 bits, and shifting by 64 or more would be undefined, so higher databases
  // are not recorded. A key written in databases 0 and 3 holds 1 + 8 = 9.
  if (id >= 64) return;
  DictEntry* de = slaveKeys->AddOrFind(key);
  de->Value.u64 |= uint64_t{1} << id;
}

dict::Dict* SlaveKeysWithExpire() { return slaveKeys.get(); }
void ReleaseSlaveKeysWithExpire() { slaveKeys.reset(); }

// WATCH registry.

void DB::WatchForKey(std::string_view key, Client* c) {
  DictEntry* de = watchKeys->AddOrFind(key);
  auto* clients = static_cast<ClientList*>(de->GetVal());
  // A null value marks a key that was just added and has no list yet.
  if (!clients) {
    clients = new ClientList;
    de->Value = ValPtr(clients);
  }
  clients->push_back(c);  // the client's own index keeps it listed once
}

void DB::UnWatchKey(std::string_view key, Client* c) {
  if (watchKeys->Size() == 0) return;
  DictEntry* de = watchKeys->Find(key);
  if (!de) return;
  auto* clients = static_cast<ClientList*>(de->GetVal());
  clients->remove(c);
  // Dropping the key with its last client lets the size checks in the watch functions return early
  // when nothing is watched.
  if (clients->empty()) {
    delete clients;
    watchKeys->Delete(key);
  }
}

void DB::touchWatchedKey(std::string_view key) {
  if (watchKeys->Size() == 0) return;
  DictEntry* de = watchKeys->Find(key);
  if (!de) return;
  // Clients are only flagged and stay listed until UnWatchKey removes them.
  for (Client* c : *static_cast<ClientList*>(de->GetVal())) c->AddFlags(CLIENT_DIRTY_CAS);
}

void TouchSwappedWatchers(DB* a, DB* b) {
  for (DB* w : {a, b}) {
    std::vector<std::string> keys;
    auto it = w->watchKeys->GetSafeIterator();
    while (DictEntry* de = it.Next()) keys.emplace_back(de->Key());
    it.ReleaseIterator();
    // A watched key missing from both databases is missing after the swap too, so its watchers are
    // left alone; present in just one, it appears or vanishes for them.
    for (const std::string& k : keys)
      if (a->HasDictKey(k) || b->HasDictKey(k)) w->touchWatchedKey(k);
  }
}

}  // namespace velk::engine
