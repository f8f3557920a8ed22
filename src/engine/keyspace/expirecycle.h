#pragma once
// The active expiry cycle, database emptying and the flush signal to
// clients that WATCH keys.
#include <cstdint>

#include "util/error.h"

namespace velk::engine {

struct Engine;
struct Client;

inline constexpr int ACTIVE_EXPIRE_CYCLE_LOOKUPS_PER_LOOP = 20;
inline constexpr int64_t ACTIVE_EXPIRE_CYCLE_FAST_DURATION = 1000;  // microseconds
inline constexpr int ACTIVE_EXPIRE_CYCLE_SLOW_TIME_PERC = 25;
inline constexpr int CRON_DBS_PER_CALL = 16;

// State kept between cycles (event-loop thread only).
struct activeExpireState {
  int current_db = 0;
  bool timelimit_exit = false;
  int64_t last_fast_cycle = 0;
};
activeExpireState& ActiveExpireState();

// Removes keys whose time to live has passed, within the time budget of the
// cycle type (ACTIVE_EXPIRE_CYCLE_SLOW or ACTIVE_EXPIRE_CYCLE_FAST).
void ActiveExpireCycle(Engine& e, int type);

// Empties database `dbid`, or all with -1; the number of keys removed.
// `async` asks for the lazy-free path, which this build does not have: the
// tables are emptied at once either way.
int64_t EmptyDb(Engine& e, int dbid, bool async, void (*callback)(void*), util::Error* err);

// Flags CLIENT_DIRTY_CAS on `c` when one of its watched keys of `dbid` (any
// database with -1) still exists.
void TouchWatchedKey(Engine& e, Client* c, int dbid);
void touchWatchedKeysOnFlush(Engine& e, int dbid);
void SignalFlushedDb(Engine& e, int dbid);

}  // namespace velk::engine
