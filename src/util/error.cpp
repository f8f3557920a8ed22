#include "util/error.h"
#include "util/text.h"

#include <cctype>
#include <cstring>

namespace velk::util {

std::string ErrnoText(int code) {
  char buf[256];
  const char* s = strerror_r(code, buf, sizeof buf);
  std::string t(s);
  if (!t.empty()) t[0] = LowerByte(t[0]);
  return t;
}

Error ErrnoError(int code) { return Error{code, ErrnoText(code)}; }

Error SysError(std::string_view call, int code) {
  std::string t(call);
  t += ": ";
  t += ErrnoText(code);
  return Error{code, std::move(t)};
}

Error MakeError(std::string text) { return Error{0, std::move(text)}; }

}  // namespace velk::util
