#include "util/error.h"
#include "util/text.h"

#include <cctype>
#include <cstring>
#include <new>

namespace velk::util {

namespace {

// Fits the inline buffer of a string: making it allocates nothing.
constexpr const char* kOutOfMemory = "out of memory";

// The system's text for code in buf, starting in lower case.
std::string_view errnoInto(char (&buf)[256], int code) noexcept {
  const char* s = strerror_r(code, buf, sizeof buf);
  if (s != buf) {
    std::strncpy(buf, s, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
  }
  if (buf[0] != '\0') buf[0] = LowerByte(buf[0]);
  return buf;
}

}  // namespace

std::string ErrnoText(int code) noexcept {
  char buf[256];
  std::string_view t = errnoInto(buf, code);
  try {
    return std::string(t);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

Error ErrnoError(int code) noexcept { return Error{code, ErrnoText(code)}; }

Error SysError(std::string_view call, int code) noexcept {
  char buf[256];
  std::string_view text = errnoInto(buf, code);
  try {
    std::string t;
    t.reserve(call.size() + 2 + text.size());
    t += call;
    t += ": ";
    t += text;
    return Error{code, std::move(t)};
  } catch (const std::bad_alloc&) {
    return Error{code, kOutOfMemory};
  }
}

Error MakeError(std::string_view text) noexcept {
  try {
    return Error{0, std::string(text)};
  } catch (const std::bad_alloc&) {
    return Error{0, kOutOfMemory};
  }
}

Error MakeError(const char* text) noexcept { return MakeError(std::string_view(text)); }

Error MakeError(std::string&& text) noexcept { return Error{0, std::move(text)}; }

}  // namespace velk::util
