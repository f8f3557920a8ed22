#include "util/heap_merge.h"

#include <malloc.h>

namespace velk::util {

namespace {

thread_local bool marked = false;

}  // namespace

void MergeFreesAtOnce() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  mallopt(M_MXFAST, 0);
#endif
}

void MarkBackgroundFreeThread() { marked = true; }

bool BackgroundFreeThread() { return marked; }

}  // namespace velk::util
