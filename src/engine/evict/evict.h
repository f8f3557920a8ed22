#pragma once
// evict/: keeping memory under MaxMemory. One eviction pass frees keys by
// the configured policy (sampled LRU, LFU or TTL through the 16-slot pool
// kept between passes, or random keys across the databases in turn) and
// sets the out-of-memory flag the dispatcher reads when it cannot free
// enough. It may call keyspace/ (lookups, deletion, expiry propagation,
// notifications) and reads the engine's sampled memory figure.
#include <cstdint>
#include <string_view>

namespace velk::dict {
struct Dict;
}

namespace velk::engine {

struct Engine;
struct DB;

// Time budget of one pass in milliseconds.
inline constexpr int64_t EvictTimeOutMill = 100;

// Clears the out-of-memory flag, then runs a pass unless a script timed out
// or clients are paused; C_OK or C_ERR (the flag is set).
int FreeMemoryIfNeededAndSafe(Engine& e);
// One eviction pass over Engine::usedMemory.
int freeMemoryIfNeeded(Engine& e);
// Samples database `dbid` into the pool: `sampledict` is the candidate
// table (keys or expiries), `keydict` the key table holding the values.
void evictionPoolPopulate(Engine& e, int dbid, dict::Dict* sampledict, dict::Dict* keydict);
// Files a scored key in the pool (EvictionPoolLRU), keeping occupied slots
// in ascending score order from slot 0; a key worse than all of a full pool
// is dropped.
void EvictionPoolInsert(uint64_t idle, std::string_view key, int dbid);
// Bytes counted as freed by evicting `key` (0 when absent or expired).
uint64_t memSizeOfKeyInDb(DB* db, std::string_view key);

}  // namespace velk::engine
