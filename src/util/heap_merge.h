#pragma once
// Merging freed blocks off the event loop.
//
// The C library's allocator keeps small freed blocks on per-size lists of the
// arena that handed them out and merges them with their free neighbours only
// when a larger block is next asked for there, all at once and under the
// arena's lock. A structure of millions of small blocks freed on a worker
// thus left millions of unmerged blocks in the loop's arena, and the loop's
// next larger request (any buffer past a kilobyte) merged them all, for
// seconds. A thread that frees large structures marks itself; the free loops
// count the blocks they release, and on a marked thread every few thousand
// blocks the worker merges what is pending itself, so the loop never finds
// more than that.
#include <cstddef>

namespace velk::util {

// Marks the calling thread as one that frees large structures.
void MarkBackgroundFreeThread();

// Called by free loops after releasing n blocks. Costs one thread-local
// read on an unmarked thread.
void BlocksFreed(size_t n);

// Merges the freed blocks pending in the arena the event loop allocates
// from. Nothing under a sanitizer, whose allocator merges nothing later.
void MergeFreedBlocks();

}  // namespace velk::util
