#pragma once
// Strict decimal parsing shared by the reply reader and the keyspace.
#include <cstddef>
#include <cstdint>

namespace velk::hidudod {

// Canonical decimal text to int64: 0 on success, -1 on failure; `out` is
// written only on success and only when not null.
int String2ll(const char* s, size_t len, int64_t* out);

}  // namespace velk::hidudod
