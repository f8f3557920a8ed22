#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace velk::log {

namespace {

// Writes each line in one write, under its own lock.
struct LineWriter {
  int fd;
  bool owned;
  std::mutex mu;

  LineWriter(int f, bool own) : fd(f), owned(own) {}
  ~LineWriter() {
    if (owned) ::close(fd);
  }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Write failures are ignored: the line is lost for this sink only.
  void Write(std::string_view line) {
    iovec one{const_cast<char*>(line.data()), line.size()};
    Write(&one, 1);
  }
  // The same for a line in pieces, written with one call where it fits.
  void Write(iovec* iov, int n) {
    std::lock_guard<std::mutex> g(mu);
    while (n > 0) {
      ssize_t w = ::writev(fd, iov, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return;
      }
      auto done = static_cast<size_t>(w);
      while (n > 0 && done >= iov->iov_len) {
        done -= iov->iov_len;
        iov++;
        n--;
      }
      if (n > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + done;
        iov->iov_len -= done;
      }
    }
  }
};

// The fan-out: the file sink first when there is one, then standard output.
struct Fanout {
  bool sentinelMode = false;
  define::LOG_LEVEL logLevel = define::LEVEL_INFO;
  std::vector<std::shared_ptr<LineWriter>> logs;
};

std::atomic<std::shared_ptr<const Fanout>> help;

// Rotation state: written by InitLog and each rotation.
std::mutex stateMu;
std::string logFileName;
define::LOG_LEVEL g_logLevel = define::LEVEL_INFO;
bool isSentinelMode = false;
std::once_flag rotateOnce;

std::atomic<Clock> clockFn{nullptr};

std::chrono::system_clock::time_point now() {
  Clock c = clockFn.load(std::memory_order_relaxed);
  return c ? c() : std::chrono::system_clock::now();
}

std::shared_ptr<LineWriter> stdoutWriter() {
  static std::shared_ptr<LineWriter> w = std::make_shared<LineWriter>(STDOUT_FILENO, false);
  return w;
}

LineWriter& stderrWriter() {
  static LineWriter w(STDERR_FILENO, false);
  return w;
}

const char* levelName(define::LOG_LEVEL l) {
  switch (l) {
    case define::LEVEL_DEBUG: return "DEBUG";
    case define::LEVEL_INFO: return "INFO";
    case define::LEVEL_WARN: return "WARN";
    case define::LEVEL_ERROR: return "ERROR";
    case define::LEVEL_FATAL: return "FATAL";
    default: return "";
  }
}

std::tm localTm(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// "Sun, 13 Dec 2026 18:09:23 UTC" into buf; its length.
size_t formatRfc1123(char* buf, size_t cap, std::chrono::system_clock::time_point t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = localTm(t);
  int n = std::snprintf(buf, cap, "%s, %02d %s %d %02d:%02d:%02d %s", days[tm.tm_wday % 7], tm.tm_mday % 100,
                        months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour % 100, tm.tm_min % 100,
                        tm.tm_sec % 100, tm.tm_zone ? tm.tm_zone : "");
  return n < 0 ? 0 : std::min(size_t(n), cap - 1);
}

// One line in pieces, "[LEVEL][where][date] message\n" with a message cut
// to kMaxMessageBytes and its note: it is written with one call and needs
// no buffer of its own, so writing a line allocates nothing (a line about a
// failed allocation can be written).
struct LineParts {
  char date[80];
  char note[kLeftOutNoteBytes + 8];
  iovec iov[12];
  int n = 0;

  void add(std::string_view piece) { iov[n++] = {const_cast<char*>(piece.data()), piece.size()}; }
};

// The note after a line cut for want of memory.
constexpr std::string_view kCutNote = "... (rest lost: out of memory)";
constexpr std::string_view kLostLine = "log line lost: out of memory";

void buildParts(LineParts& p, define::LOG_LEVEL level, std::string_view where, std::string_view msg,
                std::string_view tail) {
  p.add("[");
  p.add(levelName(level));
  p.add("][");
  if (level == define::LEVEL_DEBUG) {
    p.add(where);
    p.add("][");
  }
  p.add(std::string_view(p.date, formatRfc1123(p.date, sizeof p.date, now())));
  p.add("] ");
  // A message already cut by its builder keeps its own note.
  if (msg.size() > kMaxMessageBytes + kLeftOutNoteBytes) {
    p.add(msg.substr(0, kMaxMessageBytes));
    int len = std::snprintf(p.note, sizeof p.note, "... (%zu more bytes)", msg.size() - kMaxMessageBytes);
    p.add(std::string_view(p.note, len < 0 ? 0 : std::min(size_t(len), sizeof p.note - 1)));
  } else {
    p.add(msg);
  }
  if (!tail.empty()) p.add(tail);
  p.add("\n");
}

void emit(const Fanout& f, define::LOG_LEVEL level, std::string_view where, std::string_view msg,
          std::string_view tail) {
  if (level < f.logLevel) return;
  for (const auto& w : f.logs) {
    LineParts p;  // a write moves the pieces on
    buildParts(p, level, where, msg, tail);
    w->Write(p.iov, p.n);
  }
}

void writeDefault(define::LOG_LEVEL level, std::string_view where, std::string_view msg, std::string_view tail) {
  LineParts p;
  buildParts(p, level, where, msg, tail);
  stderrWriter().Write(p.iov, p.n);
}

// A line with `tail` after its message; nothing here allocates.
void writeLine(define::LOG_LEVEL level, std::string_view where, std::string_view msg,
               std::string_view tail) noexcept {
  try {
    std::shared_ptr<const Fanout> f = help.load();
    if (!f) {
      writeDefault(level, where, msg, tail);
      return;
    }
    emit(*f, level, where, msg, tail);
  } catch (...) {
  }
}

// A cut message goes with the note; one with nothing made is the lost line.
void writeMaybeCut(define::LOG_LEVEL level, std::string_view where, std::string_view msg, bool cut) noexcept {
  if (!cut) return writeLine(level, where, msg, {});
  if (msg.empty()) return writeLine(level, where, kLostLine, {});
  writeLine(level, where, msg, kCutNote);
}

// "file.cpp:12" of loc in buf.
std::string_view whereInto(char (&buf)[128], const SourceLoc& loc) noexcept {
  std::string_view file = loc.file_name();
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  int n = std::snprintf(buf, sizeof buf, "%.*s:%u", static_cast<int>(std::min<size_t>(file.size(), 100)),
                        file.data(), static_cast<unsigned>(loc.line()));
  return {buf, n < 0 ? 0 : std::min(size_t(n), sizeof buf - 1)};
}

// The message of a formatted log call: in `small` when it fits, else in
// `big`; cut to what `small` holds when `big` cannot be had.
struct Formatted {
  std::string_view msg;
  bool cut = false;
};

Formatted vformat(char (&small)[512], std::string& big, const char* fmt, va_list ap) noexcept {
  va_list cp;
  va_copy(cp, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, cp);
  va_end(cp);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return {{small, static_cast<size_t>(n)}};
  try {
    big.assign(static_cast<size_t>(n) + 1, '\0');
  } catch (const std::bad_alloc&) {
    return {{small, sizeof small - 1}, true};
  }
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(static_cast<size_t>(n));
  return {big};
}

int openLogFile(const std::string& path, int* err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) *err = errno;
  return fd;
}

std::string errText(int e) {
  std::string t = std::strerror(e);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] + 32);
  return t;
}

void install(int fileFd, define::LOG_LEVEL level, bool sentinel) {
  auto f = std::make_shared<Fanout>();
  f->sentinelMode = sentinel;
  f->logLevel = level;
  if (fileFd >= 0) f->logs.push_back(std::make_shared<LineWriter>(fileFd, true));
  f->logs.push_back(stdoutWriter());
  // The previous set, with its file, goes away once no writer holds it.
  help.store(std::move(f));
}

// Plain-logger prefix for rotation failures: "YYYY/MM/DD hh:mm:ss ".
void reportRotateFailure(const std::string& err) {
  std::tm tm = localTm(std::chrono::system_clock::now());
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  stderrWriter().Write(std::string(prefix) + "Failed to rotate log: " + err + "\n");
}

void logRotate() {
  for (;;) {
    auto target = NextMidnight(std::chrono::system_clock::now());
    while (std::chrono::system_clock::now() < target) std::this_thread::sleep_until(target);
    // Out of memory: the file stays as it is until the next midnight.
    try {
      std::string err = RotateLog();
      if (!err.empty()) reportRotateFailure(err);
    } catch (const std::bad_alloc&) {
    }
  }
}

}  // namespace

void InitLog(const std::string& path, define::LOG_LEVEL level, bool sentinelMode) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(stateMu);
    if (!path.empty()) {
      int e = 0;
      fd = openLogFile(path, &e);
      if (fd < 0) {
        std::string msg = "open " + path + ": " + errText(e) + "\n";
        stderrWriter().Write(msg);
        std::exit(2);
      }
    }
    logFileName = path;
    g_logLevel = level;
    isSentinelMode = sentinelMode;
    install(fd, level, sentinelMode);
  }
  // Detached: the rotation sleeps to each midnight for the life of the
  // process, and the process's exit ends it.
  if (!path.empty()) std::call_once(rotateOnce, [] { std::thread(logRotate).detach(); });
}

// A log call never fails its caller: a line that cannot be written is lost.
void Write(define::LOG_LEVEL level, std::string_view where, std::string_view msg) noexcept {
  writeLine(level, where, msg, {});
}

bool Enabled(define::LOG_LEVEL level) noexcept {
  std::shared_ptr<const Fanout> f = help.load();
  return !f || level >= f->logLevel;
}

size_t AppendEscaped(std::string& out, std::string_view text, size_t limit) {
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); i++) {
    auto c = static_cast<unsigned char>(text[i]);
    char esc[4];
    size_t n = 0;
    if (c >= 0x20 && c != 0x7f) {
      esc[n++] = static_cast<char>(c);
    } else if (c == '\n' || c == '\r' || c == '\t') {
      esc[n++] = '\\';
      esc[n++] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    } else {
      esc[0] = '\\';
      esc[1] = 'x';
      esc[2] = hex[c >> 4];
      esc[3] = hex[c & 15];
      n = 4;
    }
    if (out.size() + n > limit) return text.size() - i;
    out.append(esc, n);
  }
  return 0;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, SIZE_MAX);
  return out;
}

void NoteLeftOut(std::string& out, size_t n) {
  if (n == 0) return;
  out += "... (";
  out += std::to_string(n);
  out += " more bytes)";
}

std::string Where(const SourceLoc& loc) {
  std::string_view file = loc.file_name();
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string out(file);
  out += ':';
  out += std::to_string(loc.line());
  return out;
}

namespace detail {

std::string_view LineBuf::Text() const noexcept {
  if (spilled_) return big_;
  return {pbase(), static_cast<size_t>(pptr() - pbase())};
}

// Moves the text into big_; false (and cut) when big_ cannot be had.
bool LineBuf::spill() noexcept {
  try {
    big_.reserve(2 * sizeof small_);
    big_.assign(pbase(), static_cast<size_t>(pptr() - pbase()));
  } catch (...) {
    cut_ = true;
    return false;
  }
  setp(nullptr, nullptr);
  spilled_ = true;
  return true;
}

std::streamsize LineBuf::xsputn(const char* s, std::streamsize n) {
  if (cut_ || n <= 0) return 0;
  auto len = static_cast<size_t>(n);
  if (!spilled_) {
    auto room = static_cast<size_t>(epptr() - pptr());
    size_t part = std::min(len, room);
    std::memcpy(pptr(), s, part);
    pbump(static_cast<int>(part));
    if (part == len) return n;
    if (!spill()) return static_cast<std::streamsize>(part);
    s += part;
    len -= part;
  }
  try {
    big_.append(s, len);
  } catch (...) {
    cut_ = true;
    return 0;
  }
  return n;
}

LineBuf::int_type LineBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

void WriteBuilt(define::LOG_LEVEL level, const SourceLoc* loc, const LineBuf& b) noexcept {
  char where[128];
  writeMaybeCut(level, loc ? whereInto(where, *loc) : std::string_view{}, b.Text(), b.Cut());
}

void WriteFatalBuilt(const LineBuf& b) noexcept {
  WriteBuilt(define::LEVEL_FATAL, nullptr, b);
  std::_Exit(1);
}

}  // namespace detail

#define VELK_LOGF(level)                                   \
  va_list ap;                                              \
  va_start(ap, fmt);                                       \
  char small[512];                                         \
  std::string big;                                         \
  Formatted m = vformat(small, big, fmt, ap);              \
  va_end(ap);                                              \
  writeMaybeCut(level, {}, m.msg, m.cut)

void Infof(const char* fmt, ...) noexcept {
  if (!Enabled(define::LEVEL_INFO)) return;
  VELK_LOGF(define::LEVEL_INFO);
}
void Warnf(const char* fmt, ...) noexcept {
  if (!Enabled(define::LEVEL_WARN)) return;
  VELK_LOGF(define::LEVEL_WARN);
}
void Errorf(const char* fmt, ...) noexcept {
  if (!Enabled(define::LEVEL_ERROR)) return;
  VELK_LOGF(define::LEVEL_ERROR);
}

void Fatalf(const char* fmt, ...) noexcept {
  VELK_LOGF(define::LEVEL_FATAL);
  std::_Exit(1);
}

#undef VELK_LOGF

void Debugf(detail::FmtLoc fmt, ...) noexcept {
  if (!Enabled(define::LEVEL_DEBUG)) return;
  va_list ap;
  va_start(ap, fmt);
  char small[512];
  std::string big;
  Formatted m = vformat(small, big, fmt.fmt, ap);
  va_end(ap);
  char where[128];
  writeMaybeCut(define::LEVEL_DEBUG, whereInto(where, fmt.loc), m.msg, m.cut);
}

void InterfaceConversion(std::string_view foundType, std::string_view expectedType) noexcept {
  Error("interface conversion: interface{} is ", foundType, ", not ", expectedType);
}

void SetClock(Clock clock) { clockFn.store(clock); }

std::string FormatLine(define::LOG_LEVEL level, std::string_view where, std::string_view msg) {
  LineParts p;
  buildParts(p, level, where, msg, {});
  std::string out;
  for (int i = 0; i < p.n; i++) out.append(static_cast<const char*>(p.iov[i].iov_base), p.iov[i].iov_len);
  return out;
}

std::string RotatedName(const std::string& path) {
  std::tm tm = localTm(now());
  char date[48];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return path + "-" + date;
}

std::chrono::system_clock::time_point NextMidnight(std::chrono::system_clock::time_point t) {
  std::tm tm = localTm(t);
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

namespace {

std::atomic<FileCheck> rotationCheck{nullptr};

}  // namespace

void SetRotationCheck(FileCheck check) { rotationCheck.store(check); }

std::string RotateLog() {
  std::lock_guard<std::mutex> g(stateMu);
  if (logFileName.empty()) return "failed to rename log file: no log file configured";
  // What a start refuses a rotation does not take up either.
  if (FileCheck check = rotationCheck.load())
    if (std::string why = check(logFileName); !why.empty())
      return "failed to rename log file: " + logFileName + " is inside " + why;
  std::string target = RotatedName(logFileName);
  // Only a regular file is moved aside: never a device or a pipe.
  struct stat st;
  if (::stat(logFileName.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return "failed to rename log file: " + logFileName + " is not a regular file";
  if (::rename(logFileName.c_str(), target.c_str()) != 0)
    return "failed to rename log file: rename " + logFileName + " " + target + ": " + errText(errno);
  int e = 0;
  int fd = openLogFile(logFileName, &e);
  if (fd < 0) return "failed to open log file: open " + logFileName + ": " + errText(e);
  install(fd, g_logLevel, isSentinelMode);
  return {};
}

}  // namespace velk::log
