#pragma once
// Freed blocks merged as they are freed, not later all at once.
//
// The C library's allocator keeps small freed blocks on per-size lists
// unmerged, and merges them with their free neighbours only when a larger
// block is next asked for, all at once and under the arena's lock: a
// structure of millions of small blocks freed (on the loop or on a worker)
// left millions of blocks for the loop's next larger request, any buffer
// past a kilobyte, to merge, for seconds after the free. With those lists
// off, each block is merged with its free neighbours as it is freed, on
// whatever thread frees it; the per-thread cache of a few blocks a size
// still serves the hot sizes.
#include <cstddef>

namespace velk::util {

// Turns the allocator's small-block lists off. Called at start, before any
// thread is started. Nothing under a sanitizer, whose allocator is its own.
void MergeFreesAtOnce();

}  // namespace velk::util
