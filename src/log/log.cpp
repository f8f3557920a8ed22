#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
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
    std::lock_guard<std::mutex> g(mu);
    const char* p = line.data();
    size_t n = line.size();
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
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

void append2(std::string& out, int v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

// "Sun, 13 Dec 2026 18:09:23 UTC"
void appendRfc1123(std::string& out, std::chrono::system_clock::time_point t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = localTm(t);
  out += days[tm.tm_wday % 7];
  out += ", ";
  append2(out, tm.tm_mday);
  out += ' ';
  out += months[tm.tm_mon % 12];
  out += ' ';
  out += std::to_string(tm.tm_year + 1900);
  out += ' ';
  append2(out, tm.tm_hour);
  out += ':';
  append2(out, tm.tm_min);
  out += ':';
  append2(out, tm.tm_sec);
  out += ' ';
  out += tm.tm_zone ? tm.tm_zone : "";
}

void buildLine(std::string& buf, define::LOG_LEVEL level, std::string_view where, std::string_view msg) {
  buf.clear();
  buf += '[';
  buf += levelName(level);
  buf += "][";
  if (level == define::LEVEL_DEBUG) {
    buf += where;
    buf += "][";
  }
  appendRfc1123(buf, now());
  buf += "] ";
  // A message already cut by its builder keeps its own note.
  if (msg.size() > kMaxMessageBytes + kLeftOutNoteBytes) {
    buf += msg.substr(0, kMaxMessageBytes);
    NoteLeftOut(buf, msg.size() - kMaxMessageBytes);
  } else {
    buf += msg;
  }
  buf += '\n';
}

// Lines are built in a per-thread buffer that is reused.
std::string& lineBuffer() {
  thread_local std::string buf;
  return buf;
}

void emit(const Fanout& f, define::LOG_LEVEL level, std::string_view where, std::string_view msg) {
  if (level < f.logLevel) return;
  std::string& buf = lineBuffer();
  buildLine(buf, level, where, msg);
  for (const auto& w : f.logs) w->Write(buf);
}

void writeDefault(define::LOG_LEVEL level, std::string_view where, std::string_view msg) {
  std::string& buf = lineBuffer();
  buildLine(buf, level, where, msg);
  stderrWriter().Write(buf);
}

std::string vformat(const char* fmt, va_list ap) {
  va_list cp;
  va_copy(cp, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, cp);
  va_end(cp);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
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
    std::string err = RotateLog();
    if (!err.empty()) reportRotateFailure(err);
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
  if (!path.empty()) std::call_once(rotateOnce, [] { std::thread(logRotate).detach(); });
}

void Write(define::LOG_LEVEL level, std::string_view where, std::string_view msg) {
  std::shared_ptr<const Fanout> f = help.load();
  if (!f) {
    writeDefault(level, where, msg);
    return;
  }
  emit(*f, level, where, msg);
}

void WriteFatal(std::string_view msg) {
  Write(define::LEVEL_FATAL, {}, msg);
  std::_Exit(1);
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
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}
}  // namespace detail

void Debug(std::string_view msg, SourceLoc loc) {
  // The caller lookup is done only when the line would be written.
  std::shared_ptr<const Fanout> f = help.load();
  if (f && f->logLevel > define::LEVEL_DEBUG) return;
  Write(define::LEVEL_DEBUG, Where(loc), msg);
}

#define VELK_LOGF(level)          \
  va_list ap;                     \
  va_start(ap, fmt);              \
  std::string m = vformat(fmt, ap); \
  va_end(ap);                     \
  Write(level, {}, m)

void Infof(const char* fmt, ...) { VELK_LOGF(define::LEVEL_INFO); }
void Warnf(const char* fmt, ...) { VELK_LOGF(define::LEVEL_WARN); }
void Errorf(const char* fmt, ...) { VELK_LOGF(define::LEVEL_ERROR); }

void Fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string m = vformat(fmt, ap);
  va_end(ap);
  WriteFatal(m);
}

void Debugf(detail::FmtLoc fmt, ...) {
  std::shared_ptr<const Fanout> f = help.load();
  if (f && f->logLevel > define::LEVEL_DEBUG) return;
  va_list ap;
  va_start(ap, fmt);
  std::string m = vformat(fmt.fmt, ap);
  va_end(ap);
  Write(define::LEVEL_DEBUG, Where(fmt.loc), m);
}

#undef VELK_LOGF

void InterfaceConversion(std::string_view foundType, std::string_view expectedType) {
  std::string m = "interface conversion: interface{} is ";
  m += foundType;
  m += ", not ";
  m += expectedType;
  Write(define::LEVEL_ERROR, {}, m);
}

void DefaultLog(define::LOG_LEVEL level, std::string_view msg, SourceLoc loc) {
  writeDefault(level, level == define::LEVEL_DEBUG ? Where(loc) : std::string(), msg);
}

void SetClock(Clock clock) { clockFn.store(clock); }

std::string FormatLine(define::LOG_LEVEL level, std::string_view where, std::string_view msg) {
  std::string out;
  buildLine(out, level, where, msg);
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

std::string RotateLog() {
  std::lock_guard<std::mutex> g(stateMu);
  if (logFileName.empty()) return "failed to rename log file: no log file configured";
  std::string target = RotatedName(logFileName);
  if (::rename(logFileName.c_str(), target.c_str()) != 0)
    return "failed to rename log file: rename " + logFileName + " " + target + ": " + errText(errno);
  int e = 0;
  int fd = openLogFile(logFileName, &e);
  if (fd < 0) return "failed to open log file: open " + logFileName + ": " + errText(e);
  install(fd, g_logLevel, isSentinelMode);
  return {};
}

}  // namespace velk::log
