// The os library: clock, dates and times, environment, files, processes.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lua/libs.h"
#include "lua/argapi.h"
#include "lua/text.h"
#include "util/fd.h"

// Implements the functions a script calls through the os table: each takes its arguments from the
// Lua stack, asks the C library or the system, pushes its results and returns how many it pushed.
// OpenOs registers them and leaves the table on the stack. Removing, renaming and setting a
// variable report failure to the script as nil plus a message, built by failure(). The process
// environment is shared state: a variable set by osSetEnv is seen later by osGetEnv, TempDir and
// the shells that runShell starts.
extern char** environ;

namespace velk::lua {

namespace {

// Taken once during static initialisation; osClock measures from here with a steady clock, so
// changes to the system time do not affect it.
const auto startedAt = std::chrono::steady_clock::now();

std::string lowerFirst(const char* s) {
  std::string r(s);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] + 32);
  return r;
}

int failure(LState* L, const std::string& text) {
  L->Push(LNil);
  L->PushString(text);
  return 2;
}

int osClock(LState* L) {
  auto d = std::chrono::steady_clock::now() - startedAt;
  L->Push(LNumber(std::chrono::duration<double>(d).count()));
  return 1;
}

void setInt(LTable* t, const char* k, int v) { t->RawSetString(k, LNumber(v)); }

// Format bytes os.date formats at once.
constexpr size_t kDatePiece = 4096;

// Where a piece of at most `most` bytes of a date format may end: never
// between a "%" and the byte it applies to.
size_t datePieceEnd(std::string_view fmt, size_t most) {
  if (fmt.size() <= most) return fmt.size();
  // Counts the '%' bytes right before the cut. An even run is made of complete "%%" pairs; an odd
  // one ends in a '%' whose byte lies beyond the cut, so that '%' moves to the next piece. With
  // "abc%d" and most = 4 the run is 1 and the piece is "abc".
  size_t run = 0;
  while (run < most && fmt[most - 1 - run] == '%') run++;
  return run % 2 == 1 ? most - 1 : most;
}

int osDate(LState* L) {
  std::string_view fmt = "%c";
  bool utc = false;
  time_t t = std::time(nullptr);
  if (L->GetTop() >= 1) {
    fmt = CheckString(L, 1);
    if (!fmt.empty() && fmt[0] == '!') {
      utc = true;
      while (!fmt.empty() && fmt[0] == '!') fmt.remove_prefix(1);
    }
  }
  if (L->GetTop() >= 2) t = static_cast<time_t>(CheckInt(L, 2));
  DateTime dt = utc ? UTCDateTime(t) : LocalDateTime(t);
  if (fmt.substr(0, 2) == "*t") {
    LTable* tb = L->NewTable();
    setInt(tb, "year", dt.year);
    setInt(tb, "month", dt.month);
    setInt(tb, "day", dt.day);
    setInt(tb, "hour", dt.hour);
    setInt(tb, "min", dt.min);
    setInt(tb, "sec", dt.sec);
    // Shifted by one because Lua numbers Sunday as 1.
    setInt(tb, "wday", dt.wday + 1);
    setInt(tb, "yday", 0);
    tb->RawSetString("isdst", LFalse);
    L->Push(LObject(LTTable, tb));
    return 1;
  }
  // Formatted a piece at a time: the text grows within the run's budget and
  // the string limit, and every piece counts as library work.
  ScratchCharge sc(L);
  std::string out;
  while (!fmt.empty()) {
    size_t cut = datePieceEnd(fmt, kDatePiece);
    std::string piece = strftime(dt, fmt.substr(0, cut));
    fmt.remove_prefix(cut);
    libStep(L, static_cast<int64_t>(cut));
    CheckStringSize(L, out.size() + piece.size());
    sc.Grow(out, piece.size());
    out += piece;
  }
  pushBuilt(L, out);
  return 1;
}

int osDiffTime(LState* L) {
  double a = std::trunc(CheckNumber(L, 1));
  double b = std::trunc(CheckNumber(L, 2));
  L->Push(LNumber(a - b));
  return 1;
}

// A date field (a number or a numeric string) truncated toward zero; a value whose adjustment (month - 1,
// year - 1900) would not fit an int is refused.
int field(LState* L, LTable* t, const char* k, int df) {
  // INT32_MAX - 1900 is 2147481747; even the lowest year allowed, -2147481747, gives -2147483647
  // after 1900 is taken off, which still fits.
  constexpr double kBound = static_cast<double>(INT32_MAX - 1900);
  LValue v = t->RawGetString(k);
  double d = 0;
  if (v.IsNumber())
    d = v.Num();
  else if (!v.IsString() || !StrToNumber(v.StrView(), &d))
    return df;
  d = std::trunc(d);
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // before the cast to int.
  if (!(d >= -kBound && d <= kBound)) ArgError(L, 1, std::string("field '") + k + "' is out of range");
  return static_cast<int>(d);
}

int osTime(LState* L) {
  if (L->GetTop() == 0) {
    L->Push(LNumber(static_cast<double>(std::time(nullptr))));
    return 1;
  }
  LTable* t = CheckTable(L, 1);
  struct tm tm {};
  tm.tm_sec = field(L, t, "sec", 0);
  tm.tm_min = field(L, t, "min", 0);
  tm.tm_hour = field(L, t, "hour", 12);
  tm.tm_mday = field(L, t, "day", -1);
  tm.tm_mon = field(L, t, "month", -1) - 1;
  tm.tm_year = field(L, t, "year", -1) - 1900;
  // A negative value makes mktime work out itself whether daylight saving time applies at that
  // local time.
  tm.tm_isdst = -1;
  L->Push(LNumber(static_cast<double>(mktime(&tm))));
  return 1;
}

// Runs /bin/sh -c cmd; the exit status, or -1 when it could not run or a
// signal ended it. Standard streams are inherited unless redirected by fa.
int runShell(const std::string& cmd, posix_spawn_file_actions_t* fa, pid_t* pidOut) {
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", fa, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  // With pidOut the child is left running and 0 only means it started; the caller then has to reap
  // it with waitpid.
  if (pidOut) {
    *pidOut = pid;
    return 0;
  }
  int status = 0;
  // A signal handled while waiting can make waitpid fail with EINTR though the child is still
  // running, so only that error is retried.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int osExecute(LState* L) {
  std::string cmd(CheckString(L, 1));
  // Every nonzero status, a signal death and a failed start all become 1, so the script learns
  // success or failure but not the exit code.
  L->Push(LNumber(runShell(cmd, nullptr, nullptr) == 0 ? 0 : 1));
  return 1;
}

int osExit(LState* L) {
  int64_t code = OptInt(L, 1, 0);
  // The state is closed first, so whatever that leaves in stdio buffers is still flushed; _exit
  // flushes nothing itself and also skips atexit handlers and static destructors.
  L->G->mainState->Close();
  std::fflush(nullptr);
  _exit(static_cast<int>(code));
}

int osGetEnv(LState* L) {
  std::string name(CheckString(L, 1));
  const char* v = std::getenv(name.c_str());
  // A variable set to the empty string reads as nil, just like one that is not set.
  if (!v || !*v) {
    L->Push(LNil);
    return 1;
  }
  L->PushString(v);
  return 1;
}

int osRemove(LState* L) {
  std::string path(CheckString(L, 1));
  if (std::remove(path.c_str()) != 0) return failure(L, "remove " + path + ": " + lowerFirst(std::strerror(errno)));
  L->Push(LTrue);
  return 1;
}

int osRename(LState* L) {
  std::string from(CheckString(L, 1));
  std::string to(CheckString(L, 2));
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return failure(L, "rename " + from + " " + to + ": " + lowerFirst(std::strerror(errno)));
  L->Push(LTrue);
  return 1;
}

int osSetEnv(LState* L) {
  std::string name(CheckString(L, 1));
  std::string value(CheckString(L, 2));
  if (name.empty() || name.find('=') != std::string::npos || ::setenv(name.c_str(), value.c_str(), 1) != 0)
    return failure(L, "setenv: invalid argument");
  L->Push(LTrue);
  return 1;
}

int osSetLocale(LState* L) {
  L->Push(LFalse);
  return 1;
}

int osTmpname(LState* L) {
  std::string name = TempDir() + "/lua_XXXXXX";
  // mkstemp replaces the six X bytes in place, so it is given the string's own buffer, and name
  // then holds the path created.
  util::Fd made(mkstemp(name.data()));
  if (!made.valid()) L->raiseError(1, "unable to generate a unique filename");
  made.reset();
  ::unlink(name.c_str());
  L->PushString(name);
  return 1;
}

}  // namespace

std::string TempDir() {
  // Read on each call, so a TMPDIR changed by os.setenv counts from then on; an empty one falls
  // back to /tmp.
  const char* d = std::getenv("TMPDIR");
  return d && *d ? d : "/tmp";
}

int OpenOs(LState* L) {
  static const LuaReg kFuncs[] = {{"clock", osClock},
                                   {"difftime", osDiffTime},
                                   {"execute", osExecute},
                                   {"exit", osExit},
                                   {"date", osDate},
                                   {"getenv", osGetEnv},
                                   {"remove", osRemove},
                                   {"rename", osRename},
                                   {"setenv", osSetEnv},
                                   {"setlocale", osSetLocale},
                                   {"time", osTime},
                                   {"tmpname", osTmpname}};
  LTable* t = RegisterModule(L, "os", kFuncs);
  L->Push(LObject(LTTable, t));
  return 1;
}

}  // namespace velk::lua
