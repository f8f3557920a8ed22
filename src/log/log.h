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
// for debug lines, empty otherwise. Writing allocates nothing; a line that
// cannot be written is lost, never thrown.
void Write(define::LOG_LEVEL level, std::string_view where, std::string_view msg) noexcept;
// Whether a line of `level` would be written.
bool Enabled(define::LOG_LEVEL level) noexcept;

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

// The stream target of one line: its first 512 bytes need no allocation.
// When it cannot grow for want of memory it keeps what it has and is cut:
// the line is written with that and a note.
class LineBuf final : public std::streambuf {
 public:
  LineBuf() noexcept { setp(small_, small_ + sizeof small_); }
  LineBuf(const LineBuf&) = delete;
  LineBuf& operator=(const LineBuf&) = delete;
  std::string_view Text() const noexcept;
  bool Cut() const noexcept { return cut_; }
  void MarkCut() noexcept { cut_ = true; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  bool spill() noexcept;
  char small_[512];
  std::string big_;
  bool spilled_ = false;
  bool cut_ = false;
};

// Streams operands into os: a blank between two neighbours when neither
// is a text.
template <typename... Args>
void joinInto(std::ostream& os, const Args&... args) {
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
}

// The operands joined into b; an operand that throws cuts the line there.
template <typename... Args>
void build(LineBuf& b, const Args&... args) noexcept {
  try {
    std::ostream os(&b);
    joinInto(os, args...);
  } catch (...) {
    b.MarkCut();
  }
}

// Writes b's line (and the note when it was cut); `loc` names the caller
// of a debug line.
void WriteBuilt(define::LOG_LEVEL level, const SourceLoc* loc, const LineBuf& b) noexcept;
[[noreturn]] void WriteFatalBuilt(const LineBuf& b) noexcept;

template <typename... Args>
void logJoined(define::LOG_LEVEL level, const Args&... args) noexcept {
  if (!Enabled(level)) return;
  LineBuf b;
  build(b, args...);
  WriteBuilt(level, nullptr, b);
}

// The first operand of a debug line, with the caller's location.
struct TextLoc {
  std::string_view text;
  SourceLoc loc;
  template <typename T, typename = std::enable_if_t<isText<T>>>
  TextLoc(const T& t, SourceLoc l = SourceLoc::current()) : text(t), loc(l) {}
};

struct FmtLoc {
  const char* fmt;
  SourceLoc loc;
  FmtLoc(const char* f, SourceLoc l = SourceLoc::current()) : fmt(f), loc(l) {}
};
}  // namespace detail

// The operands joined as by the stream operators, a blank between two
// neighbours when neither is a text. A line below the level is not made; a
// line that cannot be made in full for want of memory is written cut, with
// a note. None of them throws.
template <typename... Args>
void Info(const Args&... args) noexcept { detail::logJoined(define::LEVEL_INFO, args...); }
template <typename... Args>
void Warn(const Args&... args) noexcept { detail::logJoined(define::LEVEL_WARN, args...); }
template <typename... Args>
void Error(const Args&... args) noexcept { detail::logJoined(define::LEVEL_ERROR, args...); }
// Writes the line and ends the process with status 1.
template <typename... Args>
[[noreturn]] void Fatal(const Args&... args) noexcept {
  detail::LineBuf b;
  detail::build(b, args...);
  detail::WriteFatalBuilt(b);
}

// Debug carries the caller's location; its first operand is a text. Pass
// the parts of a line as operands, not joined with +, so that nothing is
// made while Debug is off.
template <typename... Args>
void Debug(detail::TextLoc first, const Args&... rest) noexcept {
  if (!Enabled(define::LEVEL_DEBUG)) return;
  detail::LineBuf b;
  detail::build(b, first.text, rest...);
  detail::WriteBuilt(define::LEVEL_DEBUG, &first.loc, b);
}

// printf forms: a line of up to 511 bytes is made without allocating.
void Infof(const char* fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
void Warnf(const char* fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
void Errorf(const char* fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
[[noreturn]] void Fatalf(const char* fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
void Debugf(detail::FmtLoc fmt, ...) noexcept;

// "interface conversion: interface{} is %T, not %T"
void InterfaceConversion(std::string_view foundType, std::string_view expectedType) noexcept;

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
// A check the log file's path passes before a rotation opens it anew: what
// it says is why not (the file is left as it is), empty when it may.
using FileCheck = std::string (*)(const std::string& path);
void SetRotationCheck(FileCheck check);

}  // namespace velk::log
