#pragma once
// keyspace/: databases, value entries and their pool, iterators, lazy and
// active expiry, keyspace notifications, the generic key commands and SCAN.
// It may call net/reply.h to answer and pubsub/ to publish events.
//
// One numbered logical database: the key table, the expiry table, the WATCH
// registry and the blocking registries, with the lookups and the key
// operations every command family goes through.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datastruct/dict/dict.h"
#include "datastruct/rax/rax.h"
#include "engine/command/memlimit.h"
#include "engine/keyspace/entry.h"
#include "engine/net/knownhash.h"
#include "util/error.h"

namespace velk::engine {

struct Engine;
struct Client;

inline constexpr int LOOKUP_NONE = 0;
inline constexpr int LOOKUP_NOTOUCH = 1;
// A lookup of the server's own (an eviction weighing a key): the running
// command does not hold the key by it.
inline constexpr int LOOKUP_NOHOLD = 2;

// The clients listed under one key of watchKeys or blocking_keys.
using ClientList = std::list<Client*>;


struct DB {
  Engine* engine = nullptr;
  std::unique_ptr<dict::Dict> dict;           // key -> DataEntry*
  std::unique_ptr<dict::Dict> expires;        // key -> absolute ms (s64)
  std::unique_ptr<dict::Dict> watchKeys;      // key -> ClientList*
  std::unique_ptr<dict::Dict> blocking_keys;  // key -> ClientList*
  std::unique_ptr<dict::Dict> ready_keys;     // keys signalled ready
  int id = 0;
  int64_t avg_ttl = 0;
  // Set by the call path around one command (event-loop thread only).
  KnownKeyHash knownHash;

  DB(int id, Engine* engine);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Accessors.
  int GetId() const { return id; }
  uint64_t GetDictSize() const { return dict->Size(); }
  bool HasDictKey(std::string_view key) const;
  bool HasExpire(std::string_view key) const;
  bool HasWatchKey(std::string_view key) const;
  uint64_t GetWatchKeysCount() const { return watchKeys->Size(); }

  // Lookups. The read lookups hand out a value that cannot be changed: a
  // command that changes a value, even one that only answers a read (a
  // cached count, a consumer group's state), takes it through the write
  // lookup, which lets a running background save keep the key's state at
  // the cut first.
  const DataEntry* LookupKey(std::string_view key, int flags);
  const DataEntry* lookupKeyReadWithFlags(std::string_view key, int flags);
  const DataEntry* lookupKeyRead(std::string_view key) { return lookupKeyReadWithFlags(key, LOOKUP_NONE); }
  DataEntry* lookupKeyWrite(std::string_view key);
  // The string under the client's first argument, made or lengthened with
  // zero bytes to hold bit `maxbit`; null after replying WRONGTYPE.
  DataEntry* lookupStringForBitCommand(Client* c, uint64_t maxbit);
  // A deep copy of the key's value (read lookup, access stamped), or null.
  DataEntry* GetObjCopy(std::string_view key);

  // Adding, overwriting and deleting. Each takes the entry from the call on
  // (freed when the call fails, a failed allocation included); dbAdd leaves
  // a key already present with its value and frees the new entry (false).
  bool dbAdd(std::string_view key, EntryPtr entry);
  bool dbAdd(std::string_view key, DataEntry* entry) { return dbAdd(key, EntryPtr(entry)); }
  void dbOverwrite(std::string_view key, EntryPtr entry);
  void dbOverwrite(std::string_view key, DataEntry* entry) { dbOverwrite(key, EntryPtr(entry)); }
  // Adds or overwrites, dropping any expiry. The caller signals the change
  // through the write door (keyspace/signal.h), which touches the watchers.
  void setKey(std::string_view key, EntryPtr entry);
  void setKey(std::string_view key, DataEntry* entry) { setKey(key, EntryPtr(entry)); }
  bool dbDelete(std::string_view key);
  bool dbSyncDelete(std::string_view key);
  bool dbAsyncDelete(std::string_view key);
  // Removes the key and its expiry but hands the value to the caller
  // (RENAME and MOVE put the same object under another name).
  DataEntry* dbDetach(std::string_view key);

  // Expiry.
  void setExpire(Client* c, std::string_view key, int64_t when);
  int64_t getExpire(std::string_view key) const;
  bool removeExpire(std::string_view key);
  bool keyIsExpired(std::string_view key) const;
  bool ExpireIfNeeded(std::string_view key);
  void propagateExpire(std::string_view key, bool lazy);
  // A key the server removes by itself (expired, evicted): the deletion
  // propagated, event `event` of class `type`, the watchers touched, the
  // key deleted, lazily when `lazy`.
  void serverDelete(std::string_view key, bool lazy, int type, std::string_view event);
  // One sampled entry of the active expiry cycle.
  bool activeExpireCycleTryExpire(const dict::DictEntry* de, int64_t now);
  void rememberSlaveKeyWithExpire(std::string_view key);

  // WATCH registry.
  // Lists `c` under `key`; the caller makes sure it is not listed yet.
  void WatchForKey(std::string_view key, Client* c);
  void UnWatchKey(std::string_view key, Client* c);
  // Flags the clients watching `key` (CLIENT_DIRTY_CAS). Handlers reach it
  // only through the write door (keyspace/signal.h).
  void touchWatchedKey(std::string_view key);

  // Counts `key` as changed by the running command (TouchedKeys), right
  // after a change: `added` when the key did not exist before it.
  void noteChanged(std::string_view key, bool added = false);

  // Releases the tables; logs "DB %d is closed.".
  void Close();
  // Removes every key; returns how many there were. `async` hands the
  // tables to the lazy-free worker when one is installed; *index, the
  // cluster's detached slot-to-key index of these keys when given, goes
  // with them (it is freed either way).
  uint64_t Empty(bool async = false, std::unique_ptr<rax::Rax>* index = nullptr);

 private:
  // The key's hash in dict and expires: the known one for the very view.
  uint64_t keyHash(std::string_view key) const {
    if (key.data() == knownHash.key && key.size() == knownHash.len) return knownHash.hash;
    return dict->KeyHash(key);
  }
  // The scan's entry for the key, when it is the known key and still in the
  // key table; else null.
  const dict::DictEntry* knownEntry(std::string_view key) const {
    const KnownKeyHash& k = knownHash;
    if (!k.entry || key.data() != k.key || key.size() != k.len) return nullptr;
    return k.table == dict.get() && k.removals == dict->removals ? k.entry : nullptr;
  }
  // dict->Find of the key, which the running command holds from now on
  // unless the lookup is the server's own.
  dict::DictEntry* findEntry(std::string_view key, int flags = LOOKUP_NONE) {
    if (const dict::DictEntry* de = knownEntry(key)) {
      if (!(flags & LOOKUP_NOHOLD)) hold(knownHash.hash);
      return dict->Found(de);
    }
    const uint64_t h = keyHash(key);
    if (!(flags & LOOKUP_NOHOLD)) hold(h);
    return dict->Find(key, h);
  }
  // Notes a key the running command looked up or added (HeldKeys).
  void hold(uint64_t hash);
  // Expired-key removal shared by the lazy and active paths: the deletion
  // propagated, "expired", the watchers touched, the key deleted, counted.
  void expireNow(std::string_view key);
  // The expiry step of the write lookup.
  void expireForWrite(std::string_view key);
  void stampAccess(DataEntry* val, int flags);
  void addedKey(std::string_view key, const DataEntry* entry);
  void overwriteEntry(dict::DictEntry* de, EntryPtr entry);
  // Unlinks `key` and releases its value, on the lazy-free thread when `lazy`.
  bool deleteEntry(std::string_view key, bool lazy);
  // The beforeKeyChange hook for an entry or a key, while a job runs.
  void noteEntry(const dict::DictEntry* de);
  void noteKey(std::string_view key);
  // The same for an entry whose value leaves the keyspace: true when the
  // job took the value (the caller must not free it).
  bool noteLeaving(const dict::DictEntry* de);
};

DB* NewDb(int id, Engine& e);
// Before two databases swap: the watchers of a key present in either see
// their data change.
void TouchSwappedWatchers(DB* a, DB* b);
// Selects database `idx` for the client, building it on first use.
util::Error SelectClientDB(Client* c, int idx);
// Closes and frees a database.
void CloseDb(DB* d);

// The process-wide table of keys with a time to live written on a writable
// replica: key -> bit set of database numbers. Null until first use.
dict::Dict* SlaveKeysWithExpire();
void ReleaseSlaveKeysWithExpire();

// The time expiry tests use now: the script's start time while a script
// runs, the command's time while a command runs, else the wall clock.
int64_t ExpiryNow(const Engine& e);

// Feeds a deletion ("DEL"/"UNLINK" key) to the append-only file (when on)
// and to the replicas.
void PropagateDeletion(Engine& e, int dbid, const std::vector<std::string>& argv);

// True while a background save or an append-only rewrite runs.
bool BackgroundJobRunning(const Engine& e);

// Before storing value `v` that a command built: AdmitBuilt for its
// estimated size. When refused the value is freed and the OOM reply sent
// (false).
bool AdmitBuiltValue(Client* c, EntryPtr& v);
// Room for `len` bytes in string value `o`, held as a heap buffer. A buffer
// too small is replaced by one of `len` bytes, or of one and a half times
// its size when `amortize` and that is more (appends), after AdmitGrowth
// for what it gains beyond `counted` argument bytes; false with the OOM
// reply when refused, the value unchanged.
bool ReserveString(Client* c, DataEntry* o, size_t len, bool amortize, size_t counted);

// Hooks into subsystems built elsewhere; each defaults to the behaviour that
// needs no such subsystem.
struct KeyspaceHooks {
  // Releases a deleted value, possibly on a background worker.
  void (*freeObjAsync)(DataEntry* e) = nullptr;
  // Cluster slot index: add or remove the key of db.
  void (*slotToKeyUpdateKey)(DB* db, std::string_view key, bool add) = nullptr;
  // Cluster slot index: the databases are emptied (dbid -1: all). With
  // `async` the old index comes back, to go to the worker with the tables
  // of its keys; otherwise it is freed in place (null back).
  std::unique_ptr<rax::Rax> (*slotToKeyFlush)(Engine& e, int dbid, bool async) = nullptr;
  // While a background job runs: the key's value, expiry or place is about
  // to change; the job takes the key's state first.
  // With `leaving` the value is about to leave the keyspace (deleted or
  // overwritten): true when the job took the value itself.
  bool (*beforeKeyChange)(DB* db, const dict::DictEntry* de, bool leaving) = nullptr;
  // Empties a database by handing its two tables over (to a running job
  // that still has to write them, or with `async` to the lazy-free worker),
  // with *index when given: the key count, or -1 (nothing taken) when the
  // caller frees them in place.
  int64_t (*handOverTables)(DB* db, bool async, std::unique_ptr<rax::Rax>* index) = nullptr;
};
KeyspaceHooks& GetKeyspaceHooks();

}  // namespace velk::engine
