/*
 * Removes expired keys by random sampling, and empties databases on request. ActiveExpireCycle
 * walks the databases round-robin and hands each to expireDb, which repeats sampling passes while
 * they keep finding many expired keys. The cursor, the time-limit flag and the last fast start
 * live in one shared state, so each cycle depends on how the previous one ended. For a flush,
 * SignalFlushedDb has to run before EmptyDb, because it marks only clients whose watched keys
 * still exist.
 */
#include "engine/keyspace/expirecycle.h"

#include <algorithm>

#include "engine/net/client.h"
#include "engine/keyspace/db.h"
#include "engine/core/engine.h"
#include "engine/net/server.h"
#include "util/util.h"

namespace velk::engine {

activeExpireState& ActiveExpireState() {
  static activeExpireState s;
  return s;
}

namespace {

// Passes over one database until a pass expires few keys, the table is
// empty or too sparse, or the time limit is reached. Adds to the cycle's
// counters; a time-limit stop sets timelimit_exit.
void expireDb(Engine& e, DB* db, int64_t start, int64_t timelimit, int* passes,
              int64_t* sampled, int64_t* expired) {
  activeExpireState& st = ActiveExpireState();
  int passExpired;
  // Another pass follows only if more than a quarter of the lookup limit expired. The quarter is
  // of the constant, not of the keys present, so a database with few keys gets a single pass.
  do {
    (*passes)++;
    uint64_t n = db->expires->Size();
    if (n == 0) {
      db->avg_ttl = 0;
      return;
    }
    uint64_t slots = db->expires->Slots();
    // Under 1% full, for example 10 keys in 2048 slots, random picks would mostly meet empty
    // slots, so the database is left alone.
    if (slots > 4 && n * 100 / slots == 0) return;
    passExpired = 0;
    int64_t ttlSum = 0, ttlSamples = 0;
    int64_t now = util::MsTime();
    uint64_t num = std::min<uint64_t>(n, ACTIVE_EXPIRE_CYCLE_LOOKUPS_PER_LOOP);
    for (uint64_t i = 0; i < num; i++) {
      dict::DictEntry* de = db->expires->GetRandomKey();
      if (!de) break;
      int64_t ttl = 0;
      // Far-future (or far-past) expiry times saturate instead of wrapping.
      if (__builtin_sub_overflow(de->GetSignedInteger(), now, &ttl)) ttl = INT64_MAX;
      if (db->activeExpireCycleTryExpire(de, now)) passExpired++;
      if (ttl > 0) {
        if (__builtin_add_overflow(ttlSum, ttl, &ttlSum)) ttlSum = INT64_MAX;
        ttlSamples++;
      }
      (*sampled)++;
    }
    if (ttlSamples > 0) {
      int64_t avg = ttlSum / ttlSamples;
      if (db->avg_ttl == 0) db->avg_ttl = avg;
      // Moving average with 2% weight on the new pass: 1000 followed by a pass average of 2000
      // gives 980 + 40 = 1020. Dividing first keeps saturated values from overflowing.
      db->avg_ttl = (db->avg_ttl / 50) * 49 + avg / 50;
    }
    *expired += passExpired;
    // The clock is read only on every 16th pass. The count runs across all databases of the cycle,
    // not per database.
    if (*passes % 16 == 0 && util::UsTime() - start > timelimit) {
      st.timelimit_exit = true;
      e.stats.stat_expired_time_cap_reached_count++;
      return;
    }
  } while (passExpired > ACTIVE_EXPIRE_CYCLE_LOOKUPS_PER_LOOP / 4);
}

}  // namespace

void ActiveExpireCycle(Engine& e, int type) {
  activeExpireState& st = ActiveExpireState();
  int64_t start = util::UsTime();
  if (e.checkClientPauseTimeoutAndReturnIfPaused()) return;
  if (type == ACTIVE_EXPIRE_CYCLE_FAST) {
    // A fast cycle runs only if the previous cycle hit its time limit, and starts at least two
    // fast durations after the last fast one.
    if (!st.timelimit_exit) return;
    if (start < st.last_fast_cycle + ACTIVE_EXPIRE_CYCLE_FAST_DURATION * 2) return;
    st.last_fast_cycle = start;
  }
  if (e.dbNum <= 0) return;
  int dbsPerCall = CRON_DBS_PER_CALL;
  if (dbsPerCall > e.dbNum || st.timelimit_exit) dbsPerCall = e.dbNum;
  // Microseconds for this call: a share of 25 percent at hz 10 would give 1000000 * 25 / 10 / 100
  // = 25000. The inner max avoids dividing by zero.
  int64_t timelimit = type == ACTIVE_EXPIRE_CYCLE_FAST
                          ? ACTIVE_EXPIRE_CYCLE_FAST_DURATION
                          : std::max<int64_t>(1000000LL * ACTIVE_EXPIRE_CYCLE_SLOW_TIME_PERC /
                                                  std::max(e.hz, 1) / 100,
                                              1);
  // Cleared only now, since the checks above still need the previous cycle's result.
  st.timelimit_exit = false;
  int passes = 0;
  int64_t sampled = 0, expired = 0;
  for (int j = 0; j < dbsPerCall; j++) {
    DB* db = e.GetDB(st.current_db % e.dbNum);
    // Advances even when the database does not exist, so the next call continues after it.
    st.current_db++;
    if (!db) continue;
    expireDb(e, db, start, timelimit, &passes, &sampled, &expired);
  }
  double current = sampled ? static_cast<double>(expired) / static_cast<double>(sampled) : 0;
  // The new ratio weighs 5%: an old value of 0.10 and a current 0.50 give 0.025 + 0.095 = 0.12.
  e.stats.stat_expired_stale_perc = current * 0.05 + e.stats.stat_expired_stale_perc * 0.95;
}

// A dbid of -1 empties every database; any other value outside the range sets err and removes
// nothing. Returns the number of keys removed.
int64_t EmptyDb(Engine& e, int dbid, bool async, void (*)(void*), util::Error* err) {
  if (dbid < -1 || dbid >= e.dbNum) {
    if (err) *err = ErrDBIndex;
    return 0;
  }
  int from = dbid == -1 ? 0 : dbid;
  int to = dbid == -1 ? e.dbNum : dbid + 1;
  int64_t removed = 0;
  // The cluster's slot index lists database 0's keys: freed with its tables,
  // in one pass, as their blocks sit interleaved.
  std::unique_ptr<rax::Rax> index;
  if (GetKeyspaceHooks().slotToKeyFlush) index = GetKeyspaceHooks().slotToKeyFlush(e, dbid, async);
  for (int j = from; j < to; j++) {
    DB* db = e.GetDB(j);
    if (!db) continue;
    removed += static_cast<int64_t>(db->Empty(async, j == 0 ? &index : nullptr));
  }
  if (dbid == -1 && SlaveKeysWithExpire()) ReleaseSlaveKeysWithExpire();
  if (err) *err = util::Error{};
  return removed;
}

// One existing watched key is enough to mark the client, so the scan stops there. A dbid of -1
// matches keys of all databases.
void TouchWatchedKey(Engine& e, Client* c, int dbid) {
  for (const watchedKey& wk : c->watchKeys) {
    if (dbid != -1 && wk.dbid != dbid) continue;
    DB* db = e.GetDB(wk.dbid);
    if (db && db->HasDictKey(wk.key)) {
      c->AddFlags(CLIENT_DIRTY_CAS);
      return;
    }
  }
}

void touchWatchedKeysOnFlush(Engine& e, int dbid) {
  if (!e.server) return;
  e.server->IterClients([&](int64_t, Client* c) {
    TouchWatchedKey(e, c, dbid);
    return true;
  });
}

void SignalFlushedDb(Engine& e, int dbid) { touchWatchedKeysOnFlush(e, dbid); }

}  // namespace velk::engine
