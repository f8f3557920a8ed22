#pragma once
// Process-wide log: one plain and one formatted operation per level.
// Lines go to the log file (when configured) and to standard output.
#include <chrono>
#include <cstdint>
#include <sstream>
#if __has_include(<source_location>)
#include <source_location>
#endif
#include <string>
#include <string_view>
#include <type_traits>

#include "define/define.h"

namespace velk::log {

// The caller's file and line. The standard type where the library has it;
// clang 14 over libstdc++ 12 does not, and gets the same from builtins.
#if defined(__cpp_lib_source_location)
using SourceLoc = std::source_location;
#else
struct SourceLoc {
  const char* file = "";
  unsigned ln = 0;
  static constexpr SourceLoc current(const char* f = __builtin_FILE(), unsigned l = __builtin_LINE()) {
    return SourceLoc{f, l};
  }
  constexpr const char* file_name() const { return file; }
  constexpr unsigned line() const { return ln; }
};
#endif

// Opens the sinks; starts the midnight rotation when `path` is not empty.
void InitLog(const std::string& path, define::LOG_LEVEL level, bool sentinelMode);

// Hands a finished message to the active sinks. `where` is "file.cpp:12"
// for debug lines, empty otherwise.
void Write(define::LOG_LEVEL level, std::string_view where, std::string_view msg);
[[noreturn]] void WriteFatal(std::string_view msg);

// The caller location text of a debug line: base name and line.
std::string Where(const SourceLoc& loc);

// Text from a client or a script, fit for a log line: control characters
// become "\n", "\r", "\t" or "\xHH", so it cannot start a line of its own.
std::string EscapeControls(std::string_view text);

// The most message bytes one log line carries; what is left out is counted
// in a note after them, "... (N more bytes)", at most kLeftOutNoteBytes long.
inline constexpr size_t kMaxMessageBytes = size_t{64} << 10;
inline constexpr size_t kLeftOutNoteBytes = 40;
// Appends text to out escaped as EscapeControls does, while out stays
// within `limit` bytes; returns the bytes of text left out.
size_t AppendEscaped(std::string& out, std::string_view text, size_t limit = kMaxMessageBytes);
// Appends the note for n bytes left out; nothing when n is 0.
void NoteLeftOut(std::string& out, size_t n);

namespace detail {
template <typename T>
constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;

// Joins operands: a blank between two neighbours when neither is a text.
template <typename... Args>
std::string join(const Args&... args) {
  std::ostringstream os;
  bool prevText = true, first = true;
  auto one = [&](const auto& a) {
    constexpr bool t = isText<std::decay_t<decltype(a)>>;
    if (!first && !t && !prevText) os << ' ';
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, bool>)
      os << (a ? "true" : "false");
    else if constexpr (std::is_integral_v<std::decay_t<decltype(a)>> && sizeof(a) == 1)
      os << static_cast<int>(a);
    else
      os << a;
    prevText = t;
    first = false;
  };
  (one(args), ...);
  return os.str();
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

struct FmtLoc {
  const char* fmt;
  SourceLoc loc;
  FmtLoc(const char* f, SourceLoc l = SourceLoc::current()) : fmt(f), loc(l) {}
};
}  // namespace detail

template <typename... Args>
void Info(const Args&... args) { Write(define::LEVEL_INFO, {}, detail::join(args...)); }
template <typename... Args>
void Warn(const Args&... args) { Write(define::LEVEL_WARN, {}, detail::join(args...)); }
template <typename... Args>
void Error(const Args&... args) { Write(define::LEVEL_ERROR, {}, detail::join(args...)); }
template <typename... Args>
[[noreturn]] void Fatal(const Args&... args) { WriteFatal(detail::join(args...)); }

// Debug carries the caller's location; Debug takes one message text.
void Debug(std::string_view msg, SourceLoc loc = SourceLoc::current());

void Infof(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Warnf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Debugf(detail::FmtLoc fmt, ...);

// "interface conversion: interface{} is %T, not %T"
void InterfaceConversion(std::string_view foundType, std::string_view expectedType);

// The clock of the line times and rotation names; nullptr restores the
// system clock. Meant for tests.
using Clock = std::chrono::system_clock::time_point (*)();
void SetClock(Clock clock);

// One finished line: "[LEVEL][time] msg\n"; debug lines carry "[where]"
// between the level and the time.
std::string FormatLine(define::LOG_LEVEL level, std::string_view where, std::string_view msg);
// "path-YYYY-MM-DD" with the clock's local date.
std::string RotatedName(const std::string& path);
// 00:00:00 local time of the calendar day after `now`.
std::chrono::system_clock::time_point NextMidnight(std::chrono::system_clock::time_point now);
// Moves the log file aside and opens a fresh one; returns the failure text
// or an empty text. The midnight task calls it.
std::string RotateLog();

}  // namespace velk::log
