#pragma once
// Value-object numbering and the memory of value objects.
//
// Records come from the size-class allocator below; the background save
// uses the sequence numbers.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/spinlock.h"

namespace velk::engine {

struct Engine;

// The creation sequence: 0 at start, each numbered record takes the next.
extern std::atomic<uint64_t> idDataEntry;

inline uint64_t NextDataEntryID() { return idDataEntry.fetch_add(1, std::memory_order_relaxed) + 1; }

// Record memory in size classes of 8 bytes: carved from large blocks without
// per-record allocator headers; a freed record returns to its class's free
// list and is reused. Sizes above kSlabMax, and sanitizer builds, use the
// system allocator. Safe for concurrent use.
inline constexpr size_t kSlabMax = 128;
void* AllocEntryMem(size_t n);
void FreeEntryMem(void* p, size_t n);

// The size-class allocator behind AllocEntryMem; `n` is a multiple of 8
// from 8 to kSlabMax. Blocks live as long as the allocator.
struct Slabs {
  struct FreeNode {
    FreeNode* next;
  };
  struct SizeClass {
    FreeNode* free = nullptr;
    char* cur = nullptr;  // unused tail of the newest block
    char* end = nullptr;
  };
  static constexpr size_t kBlockBytes = 64 * 1024;

  util::SpinLocker lock;
  SizeClass classes[kSlabMax / 8];
  std::vector<std::unique_ptr<char[]>> blocks;

  void* Alloc(size_t n);
  void Free(void* p, size_t n);
};

// Returns free memory to the system; called once by NewEngine in
// data-server mode.
void initMemPool(Engine& e);

}  // namespace velk::engine
