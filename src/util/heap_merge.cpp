#include "util/heap_merge.h"

#include <malloc.h>

namespace velk::util {

namespace {

// Blocks freed between two merges: one merge then takes well under a
// millisecond of the lock the loop shares.
constexpr size_t kBlocksPerMerge = 2048;

thread_local bool marked = false;
thread_local size_t sinceMerge = 0;

}  // namespace

void MarkBackgroundFreeThread() { marked = true; }

bool BackgroundFreeThread() { return marked; }

void BlocksFreed(size_t n) {
  if (!marked) return;
  sinceMerge += n;
  if (sinceMerge < kBlocksPerMerge) return;
  sinceMerge = 0;
  MergeFreedBlocks();
}

void MergeFreedBlocks() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Setting any option first merges the small freed blocks of the main
  // arena, the one the event loop (run on the process's first thread)
  // allocates from; the value set is the option's default.
  mallopt(M_PERTURB, 0);
#endif
}

}  // namespace velk::util
