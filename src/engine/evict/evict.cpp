// Eviction under MaxMemory: the sampling pool and the eviction pass.
#include "engine/evict/evict.h"

#include <algorithm>
#include <string>
#include <utility>

#include "conf/conf.h"
#include "datastruct/dict/dict.h"
#include "engine/command/call.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/entry.h"
#include "engine/keyspace/notify.h"
#include "log/log.h"
#include "util/check.h"
#include "util/util.h"

namespace velk::engine {

using define::C_ERR;
using define::C_OK;

namespace {

bool poolPolicy(int policy) {
  return (policy & (define::MAXMEMORY_FLAG_LRU | define::MAXMEMORY_FLAG_LFU)) ||
         policy == define::MAXMEMORY_VOLATILE_TTL;
}

bool randomPolicy(int policy) {
  return policy == define::MAXMEMORY_ALLKEYS_RANDOM || policy == define::MAXMEMORY_VOLATILE_RANDOM;
}

// The candidate table of a database under the policy.
dict::Dict* candidates(DB* db, int policy) {
  return (policy & define::MAXMEMORY_FLAG_ALLKEYS) ? db->dict.get() : db->expires.get();
}

// The pool score of one sample; false when its key is gone.
bool sampleScore(int policy, const dict::DictEntry* de, dict::Dict* sampledict, dict::Dict* keydict,
                 uint64_t* idle) {
  if (policy == define::MAXMEMORY_VOLATILE_TTL) {
    *idle = ~static_cast<uint64_t>(de->GetSignedInteger());
    return true;
  }
  const DataEntry* o = nullptr;
  if (sampledict == keydict) {
    o = static_cast<const DataEntry*>(de->GetVal());
  } else if (dict::DictEntry* kde = keydict->Find(de->Key())) {
    o = static_cast<const DataEntry*>(kde->GetVal());
  }
  if (!o) return false;
  // Release: a sample of no pooled policy is skipped.
  if (!VELK_CHECK(policy & (define::MAXMEMORY_FLAG_LRU | define::MAXMEMORY_FLAG_LFU),
                  "the pool is filled only under an LRU, LFU or volatile-ttl policy"))
    return false;
  *idle = (policy & define::MAXMEMORY_FLAG_LRU) ? estimateObjectIdleTime(o) : 255 - LFUDecrAndReturn(o);
  return true;
}

}  // namespace

void EvictionPoolInsert(uint64_t idle, std::string_view key, int dbid) {
  auto& pool = EvictionPoolLRU;
  int k = 0;
  while (k < EVPOOL_SIZE && !pool[k].key.empty() && pool[k].idle < idle) k++;
  if (k == 0 && !pool[EVPOOL_SIZE - 1].key.empty()) return;
  if (k < EVPOOL_SIZE && pool[k].key.empty()) {
    // A free slot in place.
  } else if (pool[EVPOOL_SIZE - 1].key.empty()) {
    for (int i = EVPOOL_SIZE - 1; i > k; i--) pool[i] = std::move(pool[i - 1]);
  } else {
    k--;
    for (int i = 0; i < k; i++) pool[i] = std::move(pool[i + 1]);
  }
  pool[k].idle = idle;
  pool[k].key.assign(key);
  pool[k].dbid = dbid;
}

namespace {

struct Chosen {
  std::string key;
  int dbid = -1;
};

// Random draws, and pool rounds, that met only held keys before a choice
// walks the candidates for one that is not held; candidates such a walk
// passes between looks at the clock.
constexpr int kHeldDraws = 8;
constexpr int kHeldRounds = 8;
constexpr uint64_t kWalkClockEvery = 1024;

// A key the running command, MULTI block or script has looked up: a pass
// inside it must not free what it holds.
bool heldByCommand(const Engine& e, const DB* db, std::string_view key) {
  return e.held.depth > 0 && e.held.Holds(db->dict->KeyHash(key));
}

// The first candidate of database `dbid` the running command does not hold,
// in table order, within the pass's time budget; false when none is found.
// A held set too full to tell keys apart holds them all.
bool firstUnheld(Engine& e, int policy, int dbid, int64_t start, Chosen* out) {
  if (e.held.Saturated()) return false;
  DB* db = e.db[dbid];
  bool found = false;
  uint64_t seen = 0;
  dict::DictIterator it = candidates(db, policy)->GetIterator();
  while (dict::DictEntry* de = it.Next()) {
    if (!heldByCommand(e, db, de->Key())) {
      out->key.assign(de->Key());
      out->dbid = dbid;
      found = true;
      break;
    }
    if (++seen % kWalkClockEvery == 0 && util::MsTime() - start > EvictTimeOutMill) break;
  }
  it.ReleaseIterator();
  return found;
}

// Random policies: one key from the next database in turn with candidates
// not all held.
bool chooseRandom(Engine& e, int policy, int64_t start, Chosen* out) {
  for (int tries = 0; tries < e.dbNum; tries++) {
    int j = static_cast<int>(e.evict_next_db++ % static_cast<uint64_t>(e.dbNum));
    DB* db = e.db[j];
    if (!db) continue;
    dict::Dict* table = candidates(db, policy);
    if (table->Size() == 0) continue;
    for (int draw = 0; draw < kHeldDraws; draw++) {
      std::string_view key = table->GetRandomKey()->Key();
      if (heldByCommand(e, db, key)) continue;
      out->key.assign(key);
      out->dbid = j;
      return true;
    }
    if (firstUnheld(e, policy, j, start, out)) return true;
  }
  return false;
}

// Takes the best pooled key still present and not held, from slot 15 down;
// *sawHeld tells whether a held key was passed over.
bool takeFromPool(Engine& e, int policy, Chosen* out, bool* sawHeld) {
  for (int k = EVPOOL_SIZE - 1; k >= 0; k--) {
    evictionPoolEntry& slot = EvictionPoolLRU[k];
    if (slot.key.empty()) continue;
    std::string key = std::move(slot.key);
    slot.key.clear();
    int dbid = slot.dbid;
    DB* db = dbid >= 0 && dbid < e.dbNum ? e.db[dbid] : nullptr;
    if (!db || !candidates(db, policy)->Find(key)) continue;
    if (heldByCommand(e, db, key)) {
      *sawHeld = true;
      continue;
    }
    out->key = std::move(key);
    out->dbid = dbid;
    return true;
  }
  return false;
}

// Pool policies: populate and take until a key is found, the candidates
// run out (or are all held), or the time budget is spent (*timedout).
bool choosePooledKey(Engine& e, int policy, int64_t start, bool* timedout, Chosen* out) {
  int heldRounds = 0;
  while (true) {
    if (util::MsTime() - start > EvictTimeOutMill) {
      *timedout = true;
      return false;
    }
    uint64_t total = 0;
    for (int i = 0; i < e.dbNum; i++) {
      DB* db = e.db[i];
      if (!db) continue;
      dict::Dict* table = candidates(db, policy);
      if (table->Size() == 0) continue;
      evictionPoolPopulate(e, i, table, db->dict.get());
      total += table->Size();
    }
    if (total == 0) return false;
    bool sawHeld = false;
    if (takeFromPool(e, policy, out, &sawHeld)) return true;
    if (sawHeld && ++heldRounds >= kHeldRounds) {
      for (int i = 0; i < e.dbNum; i++)
        if (e.db[i] && firstUnheld(e, policy, i, start, out)) return true;
      return false;
    }
  }
}

void evictKey(Engine& e, const Chosen& k, bool lazy, uint64_t* freed) {
  DB* db = e.db[k.dbid];
  uint64_t delta = memSizeOfKeyInDb(db, k.key);
  db->serverDelete(k.key, lazy, define::NOTIFY_EVICTED, "evicted");
  e.stats.stat_evictedkeys++;
  if (!e.slaves.empty()) up::flushSlavesOutputBuffers(e);
  *freed += delta;
}

}  // namespace

void evictionPoolPopulate(Engine& e, int dbid, dict::Dict* sampledict, dict::Dict* keydict) {
  auto cf = CurrentConf();
  int policy = static_cast<int>(cf->MaxMemoryPolicy);
  (void)e;
  for (dict::DictEntry* de : sampledict->GetSomeKeys(static_cast<uint64_t>(cf->MaxMemorySamples))) {
    uint64_t idle;
    if (!sampleScore(policy, de, sampledict, keydict, &idle)) continue;
    EvictionPoolInsert(idle, de->Key(), dbid);
  }
}

uint64_t memSizeOfKeyInDb(DB* db, std::string_view key) {
  const DataEntry* o = db->lookupKeyReadWithFlags(key, LOOKUP_NOHOLD);
  if (!o) return 0;
  return MemSize(o, 5) + key.size() + 16;
}

int freeMemoryIfNeeded(Engine& e) {
  auto cf = CurrentConf();
  const uint64_t maxmemory = cf->MaxMemory;
  if (maxmemory == 0) return C_OK;
  if (!e.master_host.empty() && cf->ReplSlaveIgnoreMaxMemory) return C_OK;
  if (e.client_pause_type != CLIENT_PAUSE_OFF) return C_OK;
  const uint64_t counted = e.CountedMemory();
  if (counted < maxmemory) return C_OK;

  const int64_t start = util::MsTime();
  log::Info("usedMemory=", e.usedMemory, " > configedMaxMemory=", maxmemory, ", try delete keys");
  const uint64_t tofree = counted - maxmemory;
  const int policy = static_cast<int>(cf->MaxMemoryPolicy);
  if (policy == define::MAXMEMORY_NO_EVICTION) {
    log::Info("cant_free because maxMemoryPolicy is MAXMEMORY_NO_EVICTION");
    out_of_memory = true;
    return C_ERR;
  }
  uint64_t freed = 0, keys = 0;
  bool timedout = false;
  const uint64_t heldBefore = e.UncountedSaveMemory();
  while (freed < tofree) {
    Chosen k;
    bool found = false;
    if (randomPolicy(policy)) found = chooseRandom(e, policy, start, &k);
    else if (poolPolicy(policy)) found = choosePooledKey(e, policy, start, &timedout, &k);
    // No key left to choose (none, all held, or the time spent): another
    // iteration would find none either.
    if (!found) break;
    evictKey(e, k, cf->LazyEviction, &freed);
    keys++;
    if (freed >= tofree || util::MsTime() - start > EvictTimeOutMill) break;
  }
  // The figure stays current until the next sample: the dispatcher works
  // from it between cron runs. Values a running save took are held, not
  // freed: they leave the counted figure through heldForSave instead.
  const uint64_t heldNow = e.UncountedSaveMemory();
  freed -= std::min(freed, heldNow > heldBefore ? heldNow - heldBefore : 0);
  e.usedMemory -= std::min(freed, e.usedMemory);
  if (keys > 0 || timedout) return C_OK;
  log::Info("cant_free because not found avaible evict key");
  out_of_memory = true;
  return C_ERR;
}

int FreeMemoryIfNeededAndSafe(Engine& e) {
  out_of_memory = false;
  if (e.script_run.timedout || e.ClientsArePaused()) return C_OK;
  return freeMemoryIfNeeded(e);
}


}  // namespace velk::engine
