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

// True on a marked thread, whose free loops may spend time and a temporary
// list on freeing in address order: each block then merges with the one
// freed before it, and the allocator's lists keep a few large free blocks
// rather than millions of small ones, which its later walks (a merge, a
// hand-back to the system, a count of the memory in use) each went through
// under the arena's lock.
bool BackgroundFreeThread();

// Called by free loops after releasing n blocks. Costs one thread-local
// read on an unmarked thread.
void BlocksFreed(size_t n);

// Merges the freed blocks pending in the arena the event loop allocates
// from. Nothing under a sanitizer, whose allocator merges nothing later.
void MergeFreedBlocks();

}  // namespace velk::util
