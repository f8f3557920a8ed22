#pragma once
// VELK_CHECK(cond, why): a state the code holds impossible. When cond is
// false the check writes one log line naming the file, the line and why it
// cannot happen; in Debug builds and under the sanitizers it then aborts,
// in Release the caller takes a defined outcome. The macro evaluates to
// cond, so the outcome reads at the call:
//
//   if (!VELK_CHECK(node->size > 0, "a stored node is never empty")) return {};
//
// Outside input (a file, a peer's bytes, a client) is never checked here: a
// bad blob from outside gets an error, not an assertion.
#include "util/sanitizer.h"

namespace velk::util {

#if !defined(NDEBUG) || defined(VELK_SANITIZED_HEAP) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kCheckAborts = true;
#else
inline constexpr bool kCheckAborts = false;
#endif

// Writes the line "check failed at <file>:<line>: <why> (<cond>)", the file
// named from its src/ folder down; aborts after it when `abort` is set.
[[gnu::cold]] void CheckFailed(const char* file, int line, const char* cond, const char* why,
                               bool abort) noexcept;

}  // namespace velk::util

#define VELK_CHECK(cond, why)                                                          \
  (__builtin_expect(static_cast<bool>(cond), 1)                                        \
       ? true                                                                          \
       : (::velk::util::CheckFailed(__FILE__, __LINE__, #cond, why, ::velk::util::kCheckAborts), \
          false))
