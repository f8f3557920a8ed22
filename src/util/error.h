#pragma once
// The error value of the utilities: a text and, for system failures, the
// system error number. An empty text means success.
#include <initializer_list>
#include <string>
#include <string_view>

namespace velk::util {

struct Error {
  int code = 0;     // system error number, 0 when none applies
  std::string msg;  // empty: no error

  // Whether this is success: read `if (!err.ok())` for a failure.
  bool ok() const noexcept { return msg.empty(); }
  // No truth value: `if (err)` would read backwards.
  explicit operator bool() const = delete;
  const std::string& Text() const { return msg; }
};

// None of these throws: when its text cannot be made for want of memory
// it is "out of memory" (short enough to need no allocation), and the error
// number stays.

// The system's text for an error number, starting in lower case
// ("invalid argument", "connection timed out").
std::string ErrnoText(int code) noexcept;
// The same text in buf (NUL-terminated), made without allocating.
std::string_view ErrnoInto(char (&buf)[256], int code) noexcept;
// An error carrying `code` with its text.
Error ErrnoError(int code) noexcept;
// "<call>: <text of code>", carrying `code`.
Error SysError(std::string_view call, int code) noexcept;
// The same with the call text given in parts: SysError({"open ", path}, e).
Error SysError(std::initializer_list<std::string_view> call, int code) noexcept;
// A plain text error without error number. A text built with + is made
// by the caller, before the call.
Error MakeError(std::string_view text) noexcept;
Error MakeError(const char* text) noexcept;
Error MakeError(std::string&& text) noexcept;
// A text error made of parts, joined here: JoinError({"lookup ", host, ": no such host"}).
Error JoinError(std::initializer_list<std::string_view> parts) noexcept;

}  // namespace velk::util
