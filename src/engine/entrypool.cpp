// Value-object numbering and the value pool settings.
#include "engine/entrypool.h"

#include <malloc.h>

#include "conf/conf.h"

namespace velk::engine {

// NextDataEntryID returns the incremented value, so the first number is 1.
std::atomic<uint64_t> idDataEntry{0};

namespace {
MemPoolInfo poolInfo;
}

const MemPoolInfo& GetMemPoolInfo() { return poolInfo; }

void initMemPool(Engine&) {
  malloc_trim(0);
  auto c = conf::GetConf();
  int64_t num = c ? c->PoolSliceNum : 0;
  int64_t size = c ? c->PoolSliceSize : 0;
  // Both settings must be positive, or a negative would become a huge unsigned count: 4 and 1000
  // give 4000, -1 and 1000 give 0.
  poolInfo.capacity = num > 0 && size > 0 ? static_cast<uint64_t>(num) * static_cast<uint64_t>(size) : 0;
  poolInfo.workers = c ? c->PoolNewWorkerNum : 0;
  poolInfo.initialised = true;
}

}  // namespace velk::engine
