#pragma once
// Value-object numbering and the memory of value objects.
//
// Records come from the size-class allocator below; the background save
// uses the sequence numbers.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "util/spinlock.h"

namespace velk::engine {

struct Engine;

// The creation sequence: 0 at start, each numbered record takes the next.
extern std::atomic<uint64_t> idDataEntry;

inline uint64_t NextDataEntryID() { return idDataEntry.fetch_add(1, std::memory_order_relaxed) + 1; }

// Record memory in size classes of 8 bytes: carved from large blocks without
// per-record allocator headers; a freed record returns to its block and is
// reused. Sizes above kSlabMax use the system allocator; the largest class
// fits a list's record with its quicklist. Safe for concurrent use.
inline constexpr size_t kSlabMax = 144;
void* AllocEntryMem(size_t n);
void FreeEntryMem(void* p, size_t n);

// The size-class allocator behind AllocEntryMem; `n` is a multiple of 8
// from 8 to kSlabMax. A block holds records of one class; a block whose
// records are all free goes back to the system allocator, except one per
// class kept for the next records, so freed records leave the memory figure.
struct Slabs {
  struct FreeNode {
    FreeNode* next;
  };
  // The head of a block. Blocks are aligned to their size, so a record finds
  // its block from its own address.
  struct Block {
    Block* prev;  // in its class's list of blocks with room
    Block* next;
    Block* allPrev;  // in the list of every block
    Block* allNext;
    FreeNode* free;
    char* cur;  // unused tail
    char* end;
    uint32_t live;  // records in use
    bool listed;    // in the list of blocks with room
  };
  struct SizeClass {
    Block* room = nullptr;   // blocks with a free record or tail
    Block* spare = nullptr;  // an empty block kept for the next records
  };
  static constexpr size_t kBlockBytes = 64 * 1024;

  util::SpinLocker lock;
  SizeClass classes[kSlabMax / 8];
  Block* all = nullptr;
  size_t blocks = 0;  // blocks held, spares included

  Slabs() = default;
  Slabs(const Slabs&) = delete;
  Slabs& operator=(const Slabs&) = delete;
  ~Slabs();

  void* Alloc(size_t n);
  void Free(void* p, size_t n);

 private:
  Block* newBlock(size_t n);
  void resetBlock(Block* b, size_t n);
  void listRoom(SizeClass& sc, Block* b);
  void unlistRoom(SizeClass& sc, Block* b);
  void retire(SizeClass& sc, Block* b, size_t n);
  void release(Block* b);
};

// Returns free memory to the system; called once by NewEngine in
// data-server mode.
void initMemPool(Engine& e);

}  // namespace velk::engine
