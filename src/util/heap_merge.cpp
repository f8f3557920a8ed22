#include "util/heap_merge.h"

#include <malloc.h>

namespace velk::util {

void MergeFreesAtOnce() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  mallopt(M_MXFAST, 0);
#endif
}

}  // namespace velk::util
