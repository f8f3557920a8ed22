#pragma once
// The error value of the utilities: a text and, for system failures, the
// system error number. An empty text means success.
#include <string>
#include <string_view>

namespace velk::util {

struct Error {
  int code = 0;     // system error number, 0 when none applies
  std::string msg;  // empty: no error

  explicit operator bool() const { return !msg.empty(); }
  const std::string& Text() const { return msg; }
};

// The system's text for an error number, starting in lower case
// ("invalid argument", "connection timed out").
std::string ErrnoText(int code);
// An error carrying `code` with its text.
Error ErrnoError(int code);
// "<call>: <text of code>", carrying `code`.
Error SysError(std::string_view call, int code);
// A plain text error without error number.
Error MakeError(std::string text);

}  // namespace velk::util
