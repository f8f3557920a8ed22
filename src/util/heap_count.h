#pragma once
// A running count of the bytes the C library's allocator has handed out.
//
// The allocator's own figure (mallinfo2) walks every free list of every
// arena under its lock: on a heap holding millions of free blocks that took
// hundreds of milliseconds, during which no thread could allocate. The
// process's allocation entry points forward to the C library's and keep this
// count as they go, so reading it costs one load.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace velk::util {

// The blocks in use, each with its header, as the allocator sizes them:
// about what mallinfo2 reports as in use in the arenas plus the blocks
// mapped on their own. Under a sanitizer, whose allocator serves every
// block, that allocator's own figure.
uint64_t HeapBytesInUse();

// Of those, the bytes of blocks mapped on their own. 0 under a sanitizer.
uint64_t HeapMappedBytes();

// The process's resident anonymous memory (heap, mapped blocks, stacks):
// what the allocator holds from the system and has not handed back. Read
// from the kernel's counters, no walk; false when they cannot be read.
bool AnonResidentBytes(uint64_t* out);

// The size of the main arena's region (the program break's heap); false
// when the process has none or it cannot be read.
bool MainArenaBytes(uint64_t* out);

// While one lives on a thread, the memory that thread frees goes back to the
// system in steps of a few megabytes as it is freed, and large structures
// free their blocks in address order (HandingBackWhileFreeing), so each
// block merges with the one freed before it and the allocator's lists keep
// a few large free blocks. One hand-back of everything a large structure
// held, done after the free, kept the allocator's lock through hundreds of
// milliseconds of page releases, and the event loop's next allocation
// waited for it; a step holds it for a few milliseconds. Steps that took
// long (blocks freed out of order, which the hand-back walks one by one)
// end the steps of that scope. No steps under a sanitizer.
struct HandBackWhileFreeing {
  HandBackWhileFreeing();
  ~HandBackWhileFreeing();
  HandBackWhileFreeing(const HandBackWhileFreeing&) = delete;
  HandBackWhileFreeing& operator=(const HandBackWhileFreeing&) = delete;
};

// True inside a HandBackWhileFreeing on this thread: a free loop may spend
// time and a temporary list on freeing a large structure in address order.
bool HandingBackWhileFreeing();

// Blocks of one kind sorted by address, and what frees one.
template <typename T, typename Free>
struct AddressOrdered {
  std::vector<T*>& blocks;
  Free free;
  size_t next = 0;

  uintptr_t head() const { return next < blocks.size() ? reinterpret_cast<uintptr_t>(blocks[next]) : UINTPTR_MAX; }
  bool freeIfAt(uintptr_t at) {
    if (head() != at) return false;
    free(blocks[next++]);
    return true;
  }
};
template <typename T, typename Free>
AddressOrdered(std::vector<T*>&, Free) -> AddressOrdered<T, Free>;

// Frees the blocks of several structures, each listed in address order, in
// one address-ordered pass: blocks that sit interleaved merge with the ones
// freed just before them, whichever structure held them.
template <typename... Lists>
void FreeInAddressOrder(Lists... lists) {
  for (;;) {
    const uintptr_t lowest = std::min({lists.head()...});
    if (lowest == UINTPTR_MAX) return;
    (lists.freeIfAt(lowest) || ...);
  }
}

}  // namespace velk::util

