/*
 * Switches off glibc's fastbins for the process, except in sanitizer builds.
 */
#include "util/heap_merge.h"
#include "util/sanitizer.h"

#include <malloc.h>

namespace velk::util {

void MergeFreesAtOnce() {
#ifndef VELK_SANITIZED_HEAP
  // With a maximum of 0, no block size qualifies for a fastbin.
  mallopt(M_MXFAST, 0);
#endif
}

}  // namespace velk::util
