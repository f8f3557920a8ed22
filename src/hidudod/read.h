#pragma once
// Strict decimal parsing of the reply reader, in the C calling form.
#include <cstddef>
#include <cstdint>

namespace velk::hidudod {

// Canonical decimal text to int64: 0 on success, -1 on failure; `out` is
// written only on success and only when not null.
int String2ll(const char* s, size_t len, int64_t* out);

}  // namespace velk::hidudod
