#pragma once
// Value-object numbering and the value pool settings.
//
// Records are allocated directly by the system allocator, whose per-thread
// caches already hand out recently freed blocks without locking; the pool
// keeps its settings and the sequence numbers that the background save uses.
#include <atomic>
#include <cstdint>

namespace velk::engine {

struct Engine;

// The creation sequence: 0 at start, each numbered record takes the next.
extern std::atomic<uint64_t> idDataEntry;

inline uint64_t NextDataEntryID() { return idDataEntry.fetch_add(1, std::memory_order_relaxed) + 1; }

// Pool settings read at start: PoolSliceNum x PoolSliceSize records and
// PoolNewWorkerNum fillers.
struct MemPoolInfo {
  uint64_t capacity = 0;
  int64_t workers = 0;
  bool initialised = false;
};
const MemPoolInfo& GetMemPoolInfo();

// Returns free memory to the system and records the pool settings; called
// once by NewEngine in data-server mode.
void initMemPool(Engine& e);

}  // namespace velk::engine
