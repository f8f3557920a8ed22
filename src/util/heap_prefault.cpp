#include "util/heap_prefault.h"
#include "util/sanitizer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

namespace velk::util {

namespace {

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

// Below the allocator's threshold for mapping a block on its own, and about
// the room it keeps at the top when it gives pages back.
constexpr size_t kBlock = 120 * 1024;
// Bounds of the wait between looks.
constexpr int64_t kMinEveryUs = 200;
constexpr int64_t kMaxEveryUs = 4000;
constexpr uintptr_t kPage = 4096;

}  // namespace

void PrefaultHeapTop(HeapPrefault* s, int64_t nowUs) {
#ifdef VELK_SANITIZED_HEAP
  s->off = true;
#endif
  const int64_t elapsed = nowUs - s->lastUs;
  if (s->off || (elapsed >= 0 && elapsed < s->everyUs)) return;
  s->lastUs = nowUs;
  void* p = std::malloc(kBlock);
  if (!p) return;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + kBlock) & ~(kPage - 1);
  // A block starting inside the range backed last only reaches past it.
  const bool inside = from >= s->from && from < s->to;
  const uintptr_t start = inside ? s->to : from;
  if (start < to && madvise(reinterpret_cast<void*>(start), to - start, MADV_POPULATE_WRITE) != 0) s->off = true;
  // How far the top went since the last look; a whole block when it left
  // the pages backed then.
  const int64_t moved = inside ? int64_t(from - s->from) : int64_t(kBlock);
  const double wait = moved == 0 ? double(kMaxEveryUs) : double(elapsed) * double(kBlock / 2) / double(moved);
  s->everyUs = static_cast<int64_t>(std::clamp(wait, double(kMinEveryUs), double(kMaxEveryUs)));
  s->from = from;
  s->to = inside && s->to > to ? s->to : to;
  std::free(p);
}

}  // namespace velk::util
