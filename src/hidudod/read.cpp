/*
 * Turns the bool answer of util::String2ll into 0 or -1.
 */
#include "hidudod/read.h"

#include "util/strconv.h"

namespace velk::hidudod {

int String2ll(const char* s, size_t len, int64_t* out) { return util::String2ll({s, len}, out) ? 0 : -1; }

}  // namespace velk::hidudod
