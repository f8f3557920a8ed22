// The script debugger's session, line hook, command loop and dumps.
#include "engine/script/debugger.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "define/define.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/net/client.h"
#include "engine/net/connection.h"
#include "engine/net/networking.h"
#include "engine/net/reply.h"
#include "engine/net/replygate.h"
#include "log/log.h"
#include "lua/libs.h"

namespace velk::engine {

using lua::LState;
using lua::LValue;

namespace {

// Levels count from 0 at the outermost value, so tables at levels 0 to 9 are opened. Anything at
// level 10, plain numbers included, is replaced by the notice, which also ends a table that
// contains itself.
constexpr int kMaxDumpDepth = 10;
constexpr size_t kMaxWords = 1024;
constexpr size_t kMaxWordLen = 1024;

const char* const kHelp[] = {
    "Dudod Lua debugger help:",
    "[h]elp               Show this help.",
    "[s]tep               Run current line and stop again.",
    "[n]ext               Alias for step.",
    "[c]ontinue           Run till next breakpoint.",
    "[l]ist               List source code around current line.",
    "[l]ist [line]        List source code around [line].",
    "                     line = 0 means: current position.",
    "[l]ist [line] [ctx]  In this form [ctx] specifies how many lines",
    "                     to show before/after [line].",
    "[w]hole              List all source code. Alias for 'list 1 1000000'.",
    "[p]rint              Show all the local variables.",
    "[p]rint <var>        Show the value of the specified variable.",
    "                     Can also show global vars KEYS and ARGV.",
    "[b]reak              Show all breakpoints.",
    "[b]reak <line>       Add a breakpoint to the specified line.",
    "[b]reak -<line>      Remove breakpoint from the specified line.",
    "[b]reak 0            Remove all breakpoints.",
    "[t]race              Show a backtrace.",
    "[e]val <code>        Execute some Lua code (in a different callframe).",
    "[r] dudod <cmd>      Execute a Dudod command.",
    "[m]axlen [len]       Trim logged Dudod replies and Lua var dumps to len.",
    "                     Specifying zero as <len> means unlimited.",
    "[a]bort              Stop the execution of the script. In sync",
    "                     mode dataset changes will be retained.",
    "",
    "Debugger functions you can call from Lua scripts:",
    "dudod.debug()        Produce logs in the debugger console.",
    "dudod.breakpoint()   Stop execution like if there was a breakpoint",
    "                     in the next line of code.",
};

bool hasBreakpoint(const LdbState& ldb, int line) {
  for (int b : ldb.bp)
    if (b == line) return true;
  return false;
}

bool delBreakpoint(LdbState& ldb, int line) {
  for (size_t i = 0; i < ldb.bp.size(); i++)
    if (ldb.bp[i] == line) {
      ldb.bp.erase(ldb.bp.begin() + static_cast<ptrdiff_t>(i));
      return true;
    }
  return false;
}

// A source line as listings and stops show it: a marker for the current
// line and breakpoints, the number and the text.
std::string sourceLineText(const LdbState& ldb, int line) {
  bool current = line == ldb.currentline;
  bool bp = hasBreakpoint(ldb, line);
  const char* marker = current && bp ? "->#" : current ? "-> " : bp ? "  #" : "   ";
  // Lua counts lines from 1 and src from 0, hence the minus one. The range test matters for
  // ldbTrace, which passes whatever line a frame reports, even one outside the script body.
  std::string_view text = line >= 1 && static_cast<size_t>(line) <= ldb.src.size()
                              ? std::string_view(ldb.src[static_cast<size_t>(line - 1)])
                              : "<out of range source code line>";
  char num[32];
  std::snprintf(num, sizeof num, "%-3d", line);
  return std::string(marker).append(num).append(" ").append(text);
}

// Line ends at the tail are stripped first, so "a\nb\n" gives two lines and not a third empty one.
// An empty body still yields one empty line. A carriage return inside the body stays in its line
// and is escaped when the line is sent.
std::vector<std::string> splitLines(std::string_view body) {
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = body.find('\n', start);
    out.emplace_back(body.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

void catTable(lua::LTable* t, std::string& out, int depth, size_t limit);

// Appends the dump of v; stops adding once out holds `limit` bytes, so a
// table that refers to itself many times costs no more than the limit.
void catValue(const LValue& v, std::string& out, int depth, size_t limit) {
  // The test comes before each value, not each byte, so one long string or a closing brace can
  // carry out past limit. ldbCatStackValue makes the exact cut afterwards.
  if (out.size() >= limit) return;
  if (depth >= kMaxDumpDepth) {
    out += "<max recursion level reached! Nested table?>";
    return;
  }
  switch (v.type) {
    case lua::LTNil: case lua::LTBool: case lua::LTNumber: case lua::LTString: out += lua::String(v); return;
    case lua::LTFunction: case lua::LTUserData:
      out += "\"";
      out += v.type == lua::LTFunction ? "function" : "userdata";
      out += "@" + lua::PointerText(v.Obj()) + "\"";
      return;
    case lua::LTTable: catTable(v.Table(), out, depth, limit); return;
    default: out += "\"<unknown-lua-type>\""; return;
  }
}

// Whether the keys met in traversal order are 1, 2, 3, ...
bool isSequence(lua::LTable* t) {
  // An empty table passes, as there is no key to fail on, and is dumped as "{}". Keys met as 1, 3
  // fail at the second step, where 2 was expected, and the whole table is then printed with its
  // keys.
  double expect = 1;
  for (auto [k, val] = t->Next(lua::LNil); !k.IsNil(); std::tie(k, val) = t->Next(k), expect++)
    if (!(k.IsNumber() && k.Num() == expect)) return false;
  return true;
}

void catTable(lua::LTable* t, std::string& out, int depth, size_t limit) {
  bool array = isSequence(t);
  out += "{";
  bool first = true;
  for (auto [k, val] = t->Next(lua::LNil); !k.IsNil() && out.size() < limit; std::tie(k, val) = t->Next(k)) {
    if (!first) out += ";  ";
    first = false;
    // A sequence prints bare values and any other table prints [key]=value. Keys go through
    // catValue too, so a table used as a key counts towards the same depth and limit.
    if (!array) {
      out += "[";
      catValue(k, out, depth + 1, limit);
      out += "]=";
    }
    catValue(val, out, depth + 1, limit);
  }
  out += "}";
}

bool parseInt(const std::string& s, long long* out);

// Bytes of a bulk reply as a quoted text on one line.
void catQuoted(std::string_view bytes, std::string& out, size_t limit) {
  out.push_back('"');
  // The bytes are taken as unsigned so that those from 128 up reach %02x as two digits; a negative
  // char would be widened to eight and overflow the space planned for it.
  for (unsigned char ch : bytes) {
    // Running out of room leaves the text without its closing quote. A single escape may still
    // pass the limit by a few bytes, which logTrimmed cuts off.
    if (out.size() >= limit) return;
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 32 || ch >= 127) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", ch);
          out += hex;
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  out.push_back('"');
}

constexpr int kMaxShownReplyDepth = 32;

// Appends a one-line form of the reply at r[p]: simple replies with their
// type byte (+OK, -ERR ..., :1, ,1.5, #t, (123), bulk strings quoted, NULL
// for a null, [a, b] for arrays and sets, {k: v} for maps. Returns the
// offset after the reply, or npos once out holds `limit` bytes or the
// bytes end early.
size_t catReply(std::string_view r, size_t p, std::string& out, size_t limit, int depth) {
  // Traced on "*2\r\n$1\r\na\r\n:5\r\n": the array header ends at offset 4, the bulk string is
  // read from there and returns 11, the integer returns 15, and the text reads ["a", :5].
  constexpr size_t npos = std::string_view::npos;
  if (out.size() >= limit || p >= r.size()) return npos;
  size_t eol = r.find("\r\n", p);
  if (eol == npos) return npos;
  const char type = r[p];
  const std::string_view line = r.substr(p + 1, eol - p - 1);
  size_t next = eol + 2;
  long long n = 0;
  auto count = [&] { return parseInt(std::string(line), &n); };
  switch (type) {
    case '$': case '=': case '!': {
      if (!count()) return npos;
      if (n < 0) {
        out += "NULL";
        return next;
      }
      // Compares against what is left instead of adding n to next, so a huge declared length
      // cannot wrap around. The 2 is the line end after the body. next cannot exceed r.size(),
      // because the header's own line end was found.
      if (r.size() - next < static_cast<size_t>(n) + 2) return npos;
      std::string_view body = r.substr(next, static_cast<size_t>(n));
      if (type == '=' && body.size() >= 4) body.remove_prefix(4);  // "txt:"
      if (type == '!') out.push_back('-');
      catQuoted(body, out, limit);
      return next + static_cast<size_t>(n) + 2;
    }
    case '_':
      out += "NULL";
      return next;
    case '*': case '~': case '>': case '%': case '|': {
      if (!count()) return npos;
      if (n < 0) {
        out += "NULL";
        return next;
      }
      const bool map = type == '%' || type == '|';
      // Returning npos here unwinds the outer levels as well, so the dump ends at the dots and no
      // closing brackets follow.
      if (depth >= kMaxShownReplyDepth) {
        out += "...";
        return npos;
      }
      out += map ? "{" : "[";
      // A count far larger than the bytes present costs little: the first element that finds no
      // input returns npos and ends the loop.
      for (long long i = 0; i < n; i++) {
        if (i) out += ", ";
        next = catReply(r, next, out, limit, depth + 1);
        if (next == npos) return npos;
        if (map) {
          out += ": ";
          next = catReply(r, next, out, limit, depth + 1);
          if (next == npos) return npos;
        }
      }
      out += map ? "}" : "]";
      return next;
    }
    default:  // + - : , ( #
      out.push_back(type);
      out += line;
      return next;
  }
}

// Accepts a whole decimal number only: "12x", an empty string and values out of range fail and
// leave *out untouched. Clearing errno first is needed because strtoll sets it on overflow but
// does not reset it on success.
bool parseInt(const std::string& s, long long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

// ---- commands ----

void ldbBreak(LdbState& ldb, const std::vector<std::string>& argv) {
  if (argv.size() == 1) {
    if (ldb.bp.empty()) {
      ldbLog(ldb, "No breakpoints set. Use 'b <line>' to add one.");
      return;
    }
    ldbLog(ldb, std::to_string(ldb.bp.size()) + " breakpoints set:");
    for (int b : ldb.bp) ldbLogSourceLine(ldb, b);
    return;
  }
  // Arguments take effect in order and the first that is no number ends the command, keeping what
  // was done before it: "break 3 x 5" handles 3, reports x and does not reach 5.
  for (size_t i = 1; i < argv.size(); i++) {
    long long line;
    if (!parseInt(argv[i], &line)) {
      ldbLog(ldb, "Invalid argument:'" + argv[i] + "'");
      return;
    }
    if (line == 0) {
      ldb.bp.clear();
      ldbLog(ldb, "All breakpoints removed.");
    } else if (line < 0) {
      // No breakpoint lies below -INT_MAX; LLONG_MIN has no negation.
      bool removed = line >= -INT32_MAX && delBreakpoint(ldb, static_cast<int>(-line));
      ldbLog(ldb, removed ? "Breakpoint removed." : "No breakpoint in the specified line.");
    } else if (line <= static_cast<long long>(ldb.src.size()) && !hasBreakpoint(ldb, static_cast<int>(line))) {
      if (ldb.bp.size() < kLdbMaxBreakpoints) ldb.bp.push_back(static_cast<int>(line));
      ldbList(ldb, static_cast<int>(line), 1);
    } else {
      ldbLog(ldb, "Wrong line number.");
    }
  }
}

void ldbMaxlen(LdbState& ldb, const std::vector<std::string>& argv) {
  if (argv.size() == 2) {
    long long v = std::atoll(argv[1].c_str());
    // Someone who has used the command needs no hint about it, so logTrimmed will not add one
    // later.
    ldb.maxlen_hint_sent = true;
    // Zero means no trimming and must stay zero; other values up to 60, negative ones included,
    // become 60. So 10 gives 60 and 100 stays 100. The clamp below keeps the later cast to int in
    // range.
    if (v != 0 && v <= 60) v = 60;
    ldb.maxlen = static_cast<int>(std::min<long long>(v, INT32_MAX));
  }
  if (ldb.maxlen)
    ldbLog(ldb, "<value> replies are truncated at " + std::to_string(ldb.maxlen) + " bytes.");
  else
    ldbLog(ldb, "<value> replies are unlimited.");
}

// Calls `visit(d)` with each frame from level 1 up, once per frame (the
// levels inside a frame's tail calls are no frames of their own), until it
// returns true; true when it did.
template <typename Visit>
bool forEachFrame(LState* L, Visit visit) {
  auto [f, inTail] = L->frameAtLevel(1);
  if (inTail) f = f->Parent;  // level 1 lies inside the tail calls of level 0
  for (; f; f = f->Parent) {
    lua::Debug d;
    d.frame = f;
    if (visit(d)) return true;
  }
  return false;
}

// Calls `visit(name, value)` for each local of each frame, innermost first,
// until it returns true; true when it did.
template <typename Visit>
bool forEachLocal(LState* L, Visit visit) {
  return forEachFrame(L, [&](const lua::Debug& d) {
    // Locals are numbered from 1 and an empty name marks the end of a frame's list. Returning
    // false then moves forEachFrame on to the caller's frame.
    for (int i = 1;; i++) {
      auto [name, v] = L->GetLocal(d, i);
      if (name.empty()) break;
      if (visit(name, v)) return true;
    }
    return false;
  });
}

void ldbPrintAll(LdbState& ldb, LState* L) {
  bool any = false;
  forEachLocal(L, [&](const std::string& name, const LValue& v) {
    // Returning false means "go on", not failure. Temporaries are skipped without setting any, so
    // a frame stack holding nothing else still gets the closing message.
    if (name.find("(*temporary)") != std::string::npos) return false;
    ldbLogStackValue(ldb, L, "<value> " + name + " = ", v);
    any = true;
    return false;
  });
  if (!any) ldbLog(ldb, "No local variables in the current context.");
}

void ldbPrint(LdbState& ldb, LState* L, const std::string& var) {
  // The search stops at the first match, so a local of an inner function hides one of the same
  // name in its callers. KEYS and ARGV are looked up as globals only when no local bears the name.
  bool found = forEachLocal(L, [&](const std::string& name, const LValue& v) {
    if (name != var) return false;
    ldbLogStackValue(ldb, L, "<value> ", v);
    return true;
  });
  if (found) return;
  if (var == "KEYS" || var == "ARGV") {
    ldbLogStackValue(ldb, L, "<value> ", L->GetGlobal(var));
    return;
  }
  ldbLog(ldb, "No such variable.");
}

void ldbTrace(LdbState& ldb, LState* L) {
  auto [top, ok] = L->GetStack(1);
  if (!ok) {
    ldbLog(ldb, "<error> Can't retrieve Lua stack.");
    return;
  }
  // GetInfo fills in the name and current line of this callback's own copy of d, which is why the
  // parameter is taken by value here and not by reference.
  forEachFrame(L, [&](lua::Debug d) {
    L->GetInfo("Sln", d, lua::LNil);
    ldbLog(ldb, "From " + (d.Name.empty() ? std::string("top level") : d.Name) + ":");
    ldbLogSourceLine(ldb, d.CurrentLine);
    return false;
  });
}

void ldbEval(LdbState& ldb, LState* L, const std::vector<std::string>& argv) {
  // The parser split the code into words, so they are joined again with single spaces. A client
  // that sends the code as one word keeps its original spacing.
  std::string code;
  for (size_t i = 1; i < argv.size(); i++) {
    if (i > 1) code.push_back(' ');
    code += argv[i];
  }
  // Tried as an expression first, so that "1+1" has a value to show. A statement such as "x = 1"
  // does not compile after return and is loaded as written; the error reported is then the one
  // from this second attempt.
  auto [fn, err] = L->Load("return  " + code, "@ldb_eval");
  if (err) {
    std::tie(fn, err) = L->Load(code, "@ldb_eval");
    if (err) {
      ldbLog(ldb, "<error> " + err->Error());
      return;
    }
  }
  // The code is a chunk of its own, so it sees globals but not the stopped function's locals.
  // PCall asks for exactly one result, nil if the code returns none, and that slot is popped after
  // logging to leave the script's stack as it was.
  L->Push(lua::LObject(lua::LTFunction, fn));
  if (auto e = L->PCall(0, 1, nullptr)) {
    ldbLog(ldb, "<error> " + e->Error());
    return;
  }
  ldbLogStackValue(ldb, L, "<retval> ", L->Get(-1));
  L->Pop(1);
}

// The call and its reply are logged by the call path; a call refused
// before it runs (unknown command, arity, permissions) logs its error.
void ldbDudod(LdbState& ldb, LState* L, const std::vector<std::string>& argv) {
  LValue call = L->GetField(L->GetGlobal("dudod"), "call");
  // The function goes on the stack first and the words after the command name follow as its
  // arguments, so PCall's count is argv.size() - 1. No result is kept, since the reply has been
  // logged on the way.
  L->Push(call);
  for (size_t i = 1; i < argv.size(); i++) L->PushString(argv[i]);
  if (auto err = L->PCall(static_cast<int>(argv.size()) - 1, 0, nullptr)) ldbLog(ldb, "<error> " + err->Error());
}

bool is(const std::string& w, const char* a, const char* b) { return w == a || w == b; }

LdbState* stateOf(LState* L) {
  return std::any_cast<LdbState*>(L->Get(lua::UpvalueIndex(0)).UserData()->Value);
}

// Stops before the line when stepping or at a breakpoint, and runs the
// prompt; time at the prompt does not count against the time limit.
void stopAt(LdbState& ldb, LState* L, int line) {
  ldb.currentline = line;
  // A line that is both stepped onto and holds a breakpoint reports the breakpoint as its reason.
  bool bp = hasBreakpoint(ldb, line);
  if (!ldb.step && !bp && !ldb.luabp) return;
  ldbLogAlways(ldb, "* Stopped at " + std::to_string(line) + ", stop reason = " + (bp ? "break point" : "step over"));
  // Each step request is good for one stop. The prompt sets the flag again on step or next; after
  // continue it stays off and breakpoints decide.
  ldb.step = false;
  ldb.luabp = false;
  ldbLogAlways(ldb, sourceLineText(ldb, line));
  ldbSendLogs(ldb);
  // The prompt can be left by an error as well as by a return, for instance on abort. The guard
  // clears inRepl on that path too; if it stayed set, ldbHook would skip later stops.
  struct InRepl {
    LdbState* l;
    ~InRepl() { l->inRepl = false; }
  } guard{&ldb};
  ldb.inRepl = true;
  if (ldb.resetTimeStart) ldb.resetTimeStart();
  ldbRepl(ldb, L);
  ldb.inRepl = false;
  if (ldb.resetTimeStart) ldb.resetTimeStart();
}

int ldbHook(LState* L) {
  LdbState* ldb = stateOf(L);
  // The hook gets the event name as its first argument and the line as its second. Count events
  // are handled before the session tests, so the time limit is still checked with no session,
  // after the client has left, and while the prompt runs code.
  if (L->Get(1).IsString() && L->Get(1).StrView() == "count") {
    if (ldb->timeCheck) ldb->timeCheck();
    return 0;
  }
  // inRepl keeps code started by eval or dudod at the prompt from stopping on its own lines and
  // opening a prompt inside the prompt.
  if (!ldb->active || ldb->detached || ldb->inRepl) return 0;
  stopAt(*ldb, L, static_cast<int>(L->ToInt64(2)));
  return 0;
}

int ldbDebugCommand(LState* L) {
  LdbState* ldb = stateOf(L);
  if (!ldb->active || ldb->detached) return 0;
  std::string line = "<debug> line " + std::to_string(ldb->currentline) + ": ";
  // The room passed for each value shrinks by what the line already holds, and the loop condition
  // keeps that subtraction from wrapping below zero.
  for (int i = 1; i <= L->GetTop() && line.size() < kLdbMaxDump; i++)
    line += ldbCatStackValue(L, L->Get(i), kLdbMaxDump - line.size()) + ", ";
  ldbLog(*ldb, std::move(line));
  return 0;
}

// The closure carries a plain pointer inside a userdata, which stateOf reads back with an any_cast
// to exactly LdbState*. Nothing here owns the state, so it has to outlive each closure made over
// it.
lua::LFunction* closureOver(LState* L, LdbState* ldb, lua::LGFunction fn) {
  lua::LUserData* ud = L->NewUserData();
  ud->Value = ldb;
  return L->NewClosure(fn, {lua::LObject(lua::LTUserData, ud)});
}

}  // namespace

// Each call parses from the start of buf and clears argv, so after Incomplete the caller appends
// bytes and simply calls again. For example, "*1\r\n$1\r\ns\r\n" gives one word, "s". On any
// result but Complete, argv may hold only some of the words.
LdbParse ldbReplParseCommand(const std::string& buf, std::vector<std::string>* argv) {
  argv->clear();
  size_t p = 0;
  auto readLine = [&](char type, long long* n) -> LdbParse {
    if (p >= buf.size()) return LdbParse::Incomplete;
    if (buf[p] != type) return LdbParse::Malformed;
    size_t crlf = buf.find("\r\n", p);
    // The largest valid header has five characters before its line end. More than 16 bytes without
    // one is refused, so that input with no line end cannot make the buffer grow forever.
    if (crlf == std::string::npos) return buf.size() - p > 16 ? LdbParse::Malformed : LdbParse::Incomplete;
    if (!parseInt(buf.substr(p + 1, crlf - p - 1), n)) return LdbParse::Malformed;
    p = crlf + 2;
    return LdbParse::Complete;
  };
  long long count;
  if (LdbParse r = readLine('*', &count); r != LdbParse::Complete) return r;
  // The lower bound also guarantees that argv[0] exists on Complete, which ldbRepl relies on
  // without testing.
  if (count < 1 || count > static_cast<long long>(kMaxWords)) return LdbParse::Malformed;
  for (long long i = 0; i < count; i++) {
    long long len;
    if (LdbParse r = readLine('$', &len); r != LdbParse::Complete) return r;
    if (len < 1 || len > static_cast<long long>(kMaxWordLen)) return LdbParse::Malformed;
    // Waits for the word and its line end together. Once both are there, a word whose length does
    // not match its header shows up as a missing line end.
    if (buf.size() - p < static_cast<size_t>(len) + 2) return LdbParse::Incomplete;
    if (buf.compare(p + static_cast<size_t>(len), 2, "\r\n") != 0) return LdbParse::Malformed;
    argv->push_back(buf.substr(p, static_cast<size_t>(len)));
    p += static_cast<size_t>(len) + 2;
  }
  return LdbParse::Complete;
}

// The size is counted here as well, though no limit applies, so a stop's lines use up part of the
// room that ldbLog and logTrimmed measure.
void ldbLogAlways(LdbState& ldb, std::string line) {
  if (ldb.detached) return;
  ldb.logBytes += line.size();
  ldb.logs.push_back(std::move(line));
}

void ldbLog(LdbState& ldb, std::string line) {
  if (ldb.detached) return;
  if (ldb.logBytes + line.size() > kLdbMaxPending) {
    // The flag lets the hint in once per batch; ldbSendLogs resets it. The hint goes straight into
    // logs, because passing it through ldbLog would drop it for the same lack of room.
    if (!ldb.logsDropped)
      ldb.logs.emplace_back("<hint> Log lines dropped: at most " + std::to_string(kLdbMaxPending) +
                            " bytes are kept between two stops.");
    ldb.logsDropped = true;
    return;
  }
  ldbLogAlways(ldb, std::move(line));
}

bool ldbSendLogs(LdbState& ldb) {
  // With no lines waiting this still sends an empty array, so a command that logs nothing, such as
  // a list whose context matches no line, gets an answer.
  std::string out = "*" + std::to_string(ldb.logs.size()) + "\r\n";
  size_t bytes = out.size();
  // The 3 covers the plus sign and the line end around each line. Escaped line breaks can take
  // more, in which case the string grows by itself.
  for (const auto& l : ldb.logs) bytes += l.size() + 3;
  out.reserve(bytes);
  for (const auto& l : ldb.logs) {
    out.push_back('+');
    // A status line cannot hold a line end: values and source text may.
    std::string_view rest = l;
    // Each line break inside the text becomes a visible two-character escape. A raw one would end
    // the status line early and leave the client reading the remainder as protocol.
    for (size_t at; (at = rest.find_first_of("\r\n")) != std::string_view::npos; rest.remove_prefix(at + 1)) {
      out.append(rest.substr(0, at));
      out += rest[at] == '\r' ? "\\r" : "\\n";
    }
    out.append(rest);
    out += "\r\n";
  }
  ldb.logs.clear();
  ldb.logBytes = 0;
  ldb.logsDropped = false;
  return ldb.write ? ldb.write(out) : false;
}

void ldbLogSourceLine(LdbState& ldb, int line) { ldbLog(ldb, sourceLineText(ldb, line)); }

void ldbList(LdbState& ldb, int around, int context) {
  // Walks the whole source and picks lines by distance: around 5 with context 1 shows 4, 5 and 6.
  // Lines past either end are therefore not asked for, and a negative context matches nothing
  // unless around is 0.
  for (int j = 1; j <= static_cast<int>(ldb.src.size()); j++)
    if (around == 0 || std::abs(around - j) <= context) ldbLogSourceLine(ldb, j);
}

std::string ldbCatStackValue(LState*, const LValue& v, size_t limit) {
  std::string out;
  catValue(v, out, 0, limit);
  if (out.size() > limit) out.resize(limit);
  return out;
}

namespace {

// Logs prefix and the dump that `cat(limit)` makes, cut at maxlen; no dump
// is built past what the pending logs still have room for.
template <typename Cat>
void logTrimmed(LdbState& ldb, std::string_view prefix, Cat cat) {
  // The 4 is the length of the " ..." added after a cut. With 1048400 bytes pending and the 8-byte
  // prefix "<value> ", room is 164 and replaces a maxlen of 256. The line then takes 8 + 164 + 4 =
  // 176 bytes and fits the 1048576 limit exactly.
  size_t used = ldb.logBytes + prefix.size() + 4;
  size_t room = kLdbMaxPending > used ? kLdbMaxPending - used : 0;
  size_t cap = std::min(ldb.maxlen ? static_cast<size_t>(ldb.maxlen) : kLdbMaxDump, room);
  // Asking for one byte more than is shown tells a dump that just fits from a longer one: with cap
  // 256, a result of 257 bytes means something was cut.
  std::string dump = cat(cap + 1);
  bool trimmed = dump.size() > cap;
  if (trimmed) {
    dump.resize(cap);
    dump += " ...";
  }
  ldbLog(ldb, std::string(prefix) + dump);
  if (trimmed && !ldb.maxlen_hint_sent) {
    ldb.maxlen_hint_sent = true;
    ldbLog(ldb, "<hint> The above reply was trimmed. Use 'maxlen 0' to disable trimming.");
  }
}

}  // namespace

void ldbLogStackValue(LdbState& ldb, LState* L, std::string_view prefix, const LValue& v) {
  logTrimmed(ldb, prefix, [&](size_t limit) { return ldbCatStackValue(L, v, limit); });
}

bool ldbLogsCalls(const LdbState& ldb) { return ldb.active && !ldb.detached; }

void ldbLogDudodCall(LdbState& ldb, const std::vector<std::string>& argv) {
  logTrimmed(ldb, "<dudod> ", [&](size_t limit) {
    std::string out;
    for (size_t i = 0; i < argv.size() && out.size() < limit; i++) {
      if (i) out.push_back(' ');
      // Copies no more of an argument than there is room for, so a very large value is not
      // duplicated just to be trimmed.
      out.append(argv[i], 0, limit - std::min(limit, out.size()));
    }
    return out;
  });
}

void ldbLogDudodReply(LdbState& ldb, std::string_view reply) {
  logTrimmed(ldb, "<reply> ", [&](size_t limit) {
    std::string out;
    // The returned offset is ignored: if the reply is cut short, the text gathered so far is what
    // gets logged.
    catReply(reply, 0, out, limit, 0);
    return out;
  });
}

int ldbRepl(LdbState& ldb, LState* L) {
  std::vector<std::string> argv;
  for (;;) {
    LdbParse r = ldbReplParseCommand(ldb.cbuf, &argv);
    while (r == LdbParse::Incomplete) {
      char buf[256];
      ssize_t n = ldb.read ? ldb.read(buf, sizeof buf) : -1;
      // A closed connection, a failed read or a missing read function detaches the session. With
      // detached set, ldbHook stops no more and the log functions drop their lines, so the script
      // runs on to its end.
      if (n <= 0) {
        ldb.bp.clear();
        ldb.step = false;
        ldb.cbuf.clear();
        ldb.logs.clear();
        ldb.detached = true;
        return -1;
      }
      ldb.cbuf.append(buf, static_cast<size_t>(n));
      r = ldbReplParseCommand(ldb.cbuf, &argv);
    }
    // This discards the whole buffer, including bytes that follow the command, so a client has to
    // wait for the answer before it sends its next command. A malformed command is dropped without
    // an answer and the loop waits for new input.
    ldb.cbuf.clear();
    if (r == LdbParse::Malformed) continue;
    const std::string& w = argv[0];
    size_t argc = argv.size();
    // Step and continue return without sending anything; the client next hears from the session at
    // the following stop or at its end.
    if (is(w, "s", "step") || is(w, "n", "next")) {
      ldb.step = true;
      return 0;
    }
    if (is(w, "c", "continue")) return 0;
    // Raising an error ends the script itself, not just the prompt, with this text as the reason.
    if (is(w, "a", "abort")) L->raiseError(0, "script aborted for user request");
    if (is(w, "h", "help")) {
      for (const char* h : kHelp) ldbLog(ldb, h);
    } else if (is(w, "l", "list") && argc <= 3) {
      long long around = ldb.currentline, ctx = 5;
      if (argc > 1) {
        long long v = std::atoll(argv[1].c_str());
        // Zero and negative numbers mean the current line here. ldbList reads 0 as "show the whole
        // source", so it must not be handed on as typed.
        around = v < 1 ? ldb.currentline : v;
      }
      if (argc > 2) ctx = std::atoll(argv[2].c_str());
      ldbList(ldb, static_cast<int>(std::clamp<long long>(around, 0, INT32_MAX)),
              static_cast<int>(std::clamp<long long>(ctx, INT32_MIN, INT32_MAX)));
    } else if (is(w, "w", "whole") && argc == 1) {
      ldbList(ldb, 1, 1000000);
    } else if (is(w, "p", "print") && argc == 1) {
      ldbPrintAll(ldb, L);
    } else if (is(w, "p", "print") && argc == 2) {
      ldbPrint(ldb, L, argv[1]);
    } else if (is(w, "b", "break")) {
      ldbBreak(ldb, argv);
    } else if (is(w, "t", "trace") && argc == 1) {
      ldbTrace(ldb, L);
    } else if (is(w, "e", "eval") && argc > 1) {
      ldbEval(ldb, L, argv);
    } else if (is(w, "r", "dudod") && argc > 1) {
      ldbDudod(ldb, L, argv);
    } else if (is(w, "m", "maxlen") && argc <= 2) {
      ldbMaxlen(ldb, argv);
    } else {
      ldbLog(ldb, "<error> Unknown Dudod Lua debugger command or wrong number of arguments.");
    }
    ldbSendLogs(ldb);
  }
}

void ldbEnable(LdbState& ldb, LState* L) {
  // The scripting state offers its own (sealed) debug table already.
  if (!L->G->Globals->RawGetString("debug").IsTable()) {
    L->Push(lua::LObject(lua::LTFunction, L->NewFunction(lua::OpenDebug)));
    L->Call(0, 0);
  }
  ldb.active = true;
  // Starting in step mode makes the script stop at the first line the hook reports, which gives
  // the client a prompt before any breakpoint is set.
  ldb.step = true;
  ldb.bp.clear();
  ldb.luabp = false;
  ldb.maxlen = kLdbMaxLen;
  ldb.maxlen_hint_sent = false;
  ldb.cbuf.clear();
}

lua::LFunction* ldbHookFunction(LState* L, LdbState* ldb) { return closureOver(L, ldb, ldbHook); }
lua::LFunction* ldbDebugFunction(LState* L, LdbState* ldb) { return closureOver(L, ldb, ldbDebugCommand); }

namespace {

// Waits until the client's socket has bytes (or is closed), running the
// time check between slices; false on a poll failure.
bool waitReadable(LdbState& ldb, int fd) {
  for (;;) {
    if (ldb.timeCheck) ldb.timeCheck();
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, kLdbWaitSliceMs);
    // A closed or broken connection also makes poll return a positive count, so it ends the wait
    // and the following read reports it. A timeout returns 0 and goes round again through the time
    // check.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// A client closed by the server (CLIENT KILL while the prompt served
// others) has left, as one that disconnected: nothing it sends runs.
bool gone(const Client* c) { return c->HasFlags(CLIENT_CLOSE_ASAP); }

void connectIo(LdbState& ldb, Client* c) {
  Connection* conn = c->conn;
  ldb.read = [&ldb, c, conn](char* buf, size_t n) -> ssize_t {
    // The flag is tested again after the wait because the time check inside it may have served
    // other clients, one of which may have closed this one.
    if (gone(c) || !waitReadable(ldb, conn->fd) || gone(c)) return -1;
    return conn->Ctype->read(conn, buf, n);
  };
  ldb.write = [c, conn](std::string_view data) {
    if (gone(c)) return false;
    // A write may take only part of the data, so the loop goes on with the rest. Zero or an error
    // ends it with false.
    while (!data.empty()) {
      ssize_t w = conn->Ctype->write(conn, data.data(), data.size());
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  };
}

// The session writes to the socket itself: the replies the client is owed
// first (SCRIPT DEBUG's, and those of requests read before the EVAL) leave
// before it, over the now blocking socket. Replies held for the sync of the
// append-only file are let out by a forced flush.
void sendDueReplies(Client* c) {
  if (!ClientHasPendingReplies(c)) return;
  // Fewer sendable than pending bytes means some replies are being held back, and only then is the
  // forced flush needed.
  if (c->SendableBytes() < PendingReplyBytes(c)) up::flushAppendOnlyFile(*c->engine, true);
  while (ClientHasPendingReplies(c) && c->SendableBytes() > 0) {
    // Comparing sent_total before and after ends the loop when a write reports success but moves
    // nothing, which would otherwise repeat without end.
    const int64_t sent = c->sent_total;
    if (WriteToClient(c, false) != define::C_OK || c->sent_total == sent) return;
  }
}

void setBlocking(Connection* conn, bool on) {
  if (on) {
    conn->SetBlockingTimeout(0);
    // The send timeout is five seconds, so a client that stops reading makes a write fail instead
    // of holding the event-loop thread for good.
    timeval tv{5, 0};
    setsockopt(conn->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  } else {
    conn->UnsetBlockingTimeout();
  }
}

}  // namespace

bool ldbCanDebug(const Client* client) {
  // A TLS layer may already hold decrypted bytes that poll on the socket does not report, so the
  // prompt could wait for input that has arrived.
  return client && client->conn && client->conn->Ctype->get_type(client->conn) != CONN_TYPE_TLS;
}

void ldbStartSession(LdbState& ldb, Client* client, LState* L, std::string_view body) {
  if (!client || !client->HasFlags(CLIENT_LUA_DEBUG)) return;
  // The flags are cleared before the connection is checked, so the request is spent even when no
  // session can start, and the next EVAL runs normally.
  client->RemoveFlags(CLIENT_LUA_DEBUG | CLIENT_LUA_DEBUG_SYNC);
  if (!ldbCanDebug(client)) return;
  ldb.client = client;
  ldb.detached = false;
  ldb.logs.clear();
  ldb.logBytes = 0;
  ldb.logsDropped = false;
  connectIo(ldb, client);
  setBlocking(client->conn, true);
  sendDueReplies(client);
  ldbEnable(ldb, L);
  // Set after ldbEnable, which runs interpreter code when the debug library has to be opened. The
  // source is kept only for the session and is cleared by ldbEndSession.
  ldb.src = splitLines(body);
  ldb.currentline = 1;
}

void ldbEndSession(LdbState& ldb) {
  if (!ldb.active) return;
  // The marker is queued and sent while the socket is still blocking and active is still set; the
  // socket goes back to its normal mode only after that. For a detached session the line is
  // dropped and nothing is sent.
  ldbLogAlways(ldb, "<endsession>");
  if (!ldb.detached) ldbSendLogs(ldb);
  log::Warn("Dudod synchronous debugging eval session ended");
  ldb.src.clear();
  ldb.logs.clear();
  ldb.logBytes = 0;
  ldb.active = false;
  ldb.step = false;
  ldb.detached = false;
  if (ldb.client && ldb.client->conn) setBlocking(ldb.client->conn, false);
  ldb.client = nullptr;
}

}  // namespace velk::engine
