#pragma once
// Integers from text, by the three rules the system reads them with. Each
// takes the whole text (no blanks anywhere) and writes `out` only on success.
// IntView: the other way, an integer's decimal text in a caller's buffer.
#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace velk::util {

// The canonical form a value is stored and compared in: an optional '-', no
// '+', no leading zero (so "0" but not "-0" or "01"), within int64. `out`
// may be null to only test the text.
inline bool String2ll(std::string_view s, int64_t* out) {
  const size_t n = s.size();
  if (n == 0) return false;
  if (n == 1 && s[0] == '0') {
    if (out) *out = 0;
    return true;
  }
  size_t i = 0;
  const bool neg = s[0] == '-';
  if (neg && ++i == n) return false;
  if (s[i] < '1' || s[i] > '9') return false;
  uint64_t v = 0;
  for (; i < n; i++) {
    const unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9 || v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (v > (neg ? uint64_t{1} << 63 : uint64_t{INT64_MAX})) return false;
  if (out) *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// The looser form of arguments and lengths: an optional '+' or '-', then
// decimal digits, leading zeros allowed, within int64.
inline bool ParseInt64(std::string_view s, int64_t* out) {
  const size_t n = s.size();
  size_t i = 0;
  bool neg = false;
  if (n > 0 && (s[0] == '+' || s[0] == '-')) neg = s[i++] == '-';
  if (i == n) return false;
  const uint64_t limit = neg ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  uint64_t v = 0;
  for (; i < n; i++) {
    const unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9 || v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Plain decimal within T: digits with an optional '-' for a signed T (no
// '+'; leading zeros allowed), digits only for an unsigned one.
template <class T>
bool ParseNumber(std::string_view s, T* out) {
  if (s.empty()) return false;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = v;
  return true;
}

// The decimal text of `v`, written into `buf`, which has room for any int64.
template <size_t N>
std::string_view IntView(int64_t v, char (&buf)[N]) {
  static_assert(N >= 20, "room for the text of any int64");
  auto r = std::to_chars(buf, buf + N, v);
  return {buf, size_t(r.ptr - buf)};
}

}  // namespace velk::util
