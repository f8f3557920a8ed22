#include "util/heap_prefault.h"

#include <sys/mman.h>

#include <cstdlib>

namespace velk::util {

namespace {

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

// Below the allocator's threshold for mapping a block on its own, and, with
// what is left of the top, about the room the allocator keeps at the top
// when it gives pages back.
constexpr size_t kBlock = 96 * 1024;
constexpr uintptr_t kPage = 4096;

}  // namespace

void PrefaultHeapTop(HeapPrefault* s) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  s->off = true;
#endif
  if (s->off) return;
  void* p = std::malloc(kBlock);
  if (!p) return;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + kBlock) & ~(kPage - 1);
  // A block starting inside the range backed last only reaches past it.
  const bool inside = from >= s->from && from < s->to;
  const uintptr_t start = inside ? s->to : from;
  if (start < to && madvise(reinterpret_cast<void*>(start), to - start, MADV_POPULATE_WRITE) != 0) s->off = true;
  s->from = from;
  s->to = inside && s->to > to ? s->to : to;
  std::free(p);
}

}  // namespace velk::util
