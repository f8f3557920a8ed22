#pragma once
// Backs the pages at the top of the calling thread's heap before they are
// first written. Where a first write to a page traps to the hypervisor
// (tens of microseconds a page) while backing pages in one call costs about
// a microsecond each, a heap that keeps growing pays mostly for its faults.
#include <cstdint>

namespace velk::util {

// The pages the last look backed (or found backed), when it ran, and the
// wait before the next.
struct HeapPrefault {
  uintptr_t from = 0;
  uintptr_t to = 0;
  int64_t lastUs = 0;
  int64_t everyUs = 0;
  // Set once backing failed (a kernel without the call): nothing more is tried.
  bool off = false;
};

// Takes a block from the thread's heap and frees it again, backing those of
// its pages that lie past the ones backed before. A block cut from the
// heap's top goes back to the top, so allocations there find their pages
// present. A look where the top has moved still faults the one page the
// allocator writes as it extends the heap, so looks are spaced (by nowUs)
// to come when about half a block has gone at the last pace. Does nothing
// under a sanitizer, whose allocator holds freed blocks back.
void PrefaultHeapTop(HeapPrefault* s, int64_t nowUs);

}  // namespace velk::util
