/*
 * Builds error values without letting a failed allocation out as an exception. Joined texts go
 * through one helper that falls back on a short fixed text, while the error number is carried
 * separately and survives. System texts are first written to a stack buffer, so reading them needs
 * no heap.
 */
#include "util/error.h"
#include "util/text.h"

#include <cctype>
#include <cstring>
#include <new>

namespace velk::util {

namespace {

// Fits the inline buffer of a string: making it allocates nothing.
constexpr const char* kOutOfMemory = "out of memory";

// The parts, then sep and last, joined; "out of memory" when that text
// cannot be made.
std::string joined(std::initializer_list<std::string_view> parts, std::string_view sep = {},
                   std::string_view last = {}) noexcept {
  // Summed first so that one reserve covers all the appends.
  size_t n = sep.size() + last.size();
  for (std::string_view p : parts) n += p.size();
  try {
    std::string t;
    t.reserve(n);
    for (std::string_view p : parts) t += p;
    t += sep;
    t += last;
    return t;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

}  // namespace

std::string_view ErrnoInto(char (&buf)[256], int code) noexcept {
  const char* s = strerror_r(code, buf, sizeof buf);
  // strerror_r may return a fixed string instead of filling buf; it is copied over because the
  // first letter is changed in place next.
  if (s != buf) {
    std::strncpy(buf, s, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
  }
  if (buf[0] != '\0') buf[0] = LowerByte(buf[0]);
  return buf;
}

std::string ErrnoText(int code) noexcept {
  char buf[256];
  return joined({ErrnoInto(buf, code)});
}

Error ErrnoError(int code) noexcept { return Error{code, ErrnoText(code)}; }

Error SysError(std::string_view call, int code) noexcept { return SysError({call}, code); }

Error SysError(std::initializer_list<std::string_view> call, int code) noexcept {
  char buf[256];
  return Error{code, joined(call, ": ", ErrnoInto(buf, code))};
}

Error MakeError(std::string_view text) noexcept { return Error{0, joined({text})}; }

Error MakeError(const char* text) noexcept { return MakeError(std::string_view(text)); }

// Takes over the caller's string, so no new text is allocated here.
Error MakeError(std::string&& text) noexcept { return Error{0, std::move(text)}; }

Error JoinError(std::initializer_list<std::string_view> parts) noexcept { return Error{0, joined(parts)}; }

}  // namespace velk::util
