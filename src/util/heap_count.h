#pragma once
// A running count of the bytes the C library's allocator has handed out.
//
// The allocator's own figure (mallinfo2) walks every free list of every
// arena under its lock: on a heap holding millions of free blocks that took
// hundreds of milliseconds, during which no thread could allocate. The
// process's allocation entry points forward to the C library's and keep this
// count as they go, so reading it costs one load.
#include <cstdint>

namespace velk::util {

// The blocks in use, each with its header, as the allocator sizes them:
// about what mallinfo2 reports as in use in the arenas plus the blocks
// mapped on their own. 0 under a sanitizer, whose allocator serves every
// block and keeps its own figure.
uint64_t HeapBytesInUse();

}  // namespace velk::util
