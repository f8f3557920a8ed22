#include "hidudod/read.h"

namespace velk::hidudod {

int String2ll(const char* s, size_t len, int64_t* out) {
  if (len == 0) return -1;
  if (len == 1 && s[0] == '0') {
    if (out) *out = 0;
    return 0;
  }
  size_t i = 0;
  bool negative = false;
  if (s[0] == '-') {
    negative = true;
    if (++i == len) return -1;
  }
  if (s[i] < '1' || s[i] > '9') return -1;
  uint64_t v = static_cast<uint64_t>(s[i++] - '0');
  for (; i < len; i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > UINT64_MAX / 10) return -1;
    if (v * 10 > UINT64_MAX - d) return -1;
    v = v * 10 + d;
  }
  if (negative) {
    if (v > (uint64_t{1} << 63)) return -1;
    if (out) *out = static_cast<int64_t>(0 - v);
  } else {
    if (v > static_cast<uint64_t>(INT64_MAX)) return -1;
    if (out) *out = static_cast<int64_t>(v);
  }
  return 0;
}

}  // namespace velk::hidudod
