// The base library: the global functions of the interpreter.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/log.h"
#include "lua/argapi.h"
#include "lua/libs.h"

namespace velk::lua {

namespace {

// ---- values and tables ----

int baseAssert(LState* L) {
  if (L->GetTop() == 0) L->RaiseError("assertion failed!");
  // Returning the top hands back every argument, so assert(v, msg) yields both v and msg when v is
  // true.
  if (L->ToBool(1)) return L->GetTop();
  L->RaiseError(OptString(L, 2, "assertion failed!"));
}

int baseCollectGarbage(LState* L) {
  fullGC(L);
  return 0;
}

int baseGetMetatable(LState* L) {
  L->Push(L->GetMetatable(CheckAny(L, 1)));
  return 1;
}

int baseNext(LState* L) {
  LTable* t = CheckTable(L, 1);
  auto [k, v] = L->Next(t, L->Get(2));
  L->Push(k);
  // A nil key marks the end of the traversal, so the caller gets that nil alone and no value.
  if (k.IsNil()) return 1;
  L->Push(v);
  return 2;
}

int baseRawEqual(LState* L) {
  L->Push(LBool(RawEqual(CheckAny(L, 1), CheckAny(L, 2))));
  return 1;
}

int baseRawGet(LState* L) {
  LTable* t = CheckTable(L, 1);
  L->Push(L->RawGet(t, CheckAny(L, 2)));
  return 1;
}

int baseRawSet(LState* L) {
  LTable* t = CheckTable(L, 1);
  LValue k = CheckAny(L, 2);
  L->RawSet(t, k, CheckAny(L, 3));
  return 0;
}

int baseSetMetatable(LState* L) {
  CheckTypes(L, 2, {LTNil, LTTable});
  LValue v = L->Get(1);
  if (v.IsNil()) L->RaiseError("cannot set metatable to a nil object.");
  LValue own = L->metatable(v, true);
  // Any non-nil __metatable field locks the metatable. The test comes before the change, so a
  // locked one can be neither replaced nor removed.
  if (own.IsTable() && !own.Table()->RawGetString("__metatable").IsNil())
    L->RaiseError("cannot change a protected metatable");
  L->SetMetatable(v, L->Get(2));
  // Cuts the stack back to the first argument, which makes the value itself the single result.
  L->SetTop(1);
  return 1;
}

int baseToString(LState* L) {
  L->Push(ToStringMeta(L, CheckAny(L, 1)));
  return 1;
}

int baseType(LState* L) {
  L->PushString(TypeName(CheckAny(L, 1).type));
  return 1;
}

int baseUnpack(LState* L) {
  LTable* t = CheckTable(L, 1);
  int64_t i = OptInt(L, 2, 1);
  int64_t j = OptInt(L, 3, t->Len());
  // An empty range returns no values, and past this point j >= i, which the unsigned count below
  // relies on.
  if (j < i) return 0;
  // The whole range must fit the value stack: made room for at once, or
  // refused before anything is pushed.
  uint64_t n = static_cast<uint64_t>(j) - static_cast<uint64_t>(i) + 1;
  // The count is compared while still 64 bits wide, so a span such as 1 to 2^40 is refused instead
  // of being cut down to a small int.
  if (n > static_cast<uint64_t>(INT32_MAX) || !L->reg.Fits(static_cast<int>(n)))
    L->registryOverflow();
  L->reg.room(L->reg.top + static_cast<int>(n));
  int before = L->GetTop();
  // The end test comes after the push, so p never moves past j and cannot overflow even when j is
  // the largest int64.
  for (int64_t p = i;; p++) {
    // Key p sits at array index p - 1: p = 1 reads slot 0, while p = 0 or a negative p pushes nil.
    bool inArray = p >= 1 && static_cast<uint64_t>(p) <= t->array.size();
    L->Push(inArray ? t->array[static_cast<size_t>(p - 1)] : LNil);
    if (p == j) break;
  }
  return L->GetTop() - before;
}

int basePrintRegs(LState* L) {
  L->printReg();
  return 0;
}

int basePrint(LState* L) {
  int n = L->GetTop();
  // Standard output carries the log: a value cannot start a line there, and
  // the line is as long as a log line at most.
  std::string line;
  // Counts what did not fit in the line: the tabs skipped below and the amounts AppendEscaped
  // reports.
  size_t leftOut = 0;
  for (int i = 1; i <= n; i++) {
    if (i > 1 && line.size() < log::kMaxMessageBytes)
      line.push_back('\t');
    else if (i > 1)
      leftOut++;
    LValue v = L->Get(i);
    LValue text = v.IsString() ? v : ToStringMeta(L, v);
    // ToStringMeta can give back something other than a string, so such a value goes through
    // String before it is escaped.
    leftOut += text.IsString() ? log::AppendEscaped(line, text.StrView()) : log::AppendEscaped(line, String(text));
  }
  log::NoteLeftOut(line, leftOut);
  line.push_back('\n');
  // The line goes out in one write and is flushed at once instead of waiting in the stdio buffer.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// ---- select and tonumber ----

int baseSelect(LState* L) {
  // Counts the arguments after the selector, so select("#", a, b) gives 2.
  int k = L->GetTop() - 1;
  LValue sel = L->Get(1);
  // Only the first byte is compared, so any string that begins with "#" asks for the count.
  if (sel.IsString() && sel.StrView().substr(0, 1) == "#") {
    L->Push(LNumber(k));
    return 1;
  }
  int64_t n = CheckInt(L, 1);
  // The wanted values already lie on top of the stack, so returning their count is enough:
  // select(2, a, b, c) has k = 3 and returns 3 - 2 + 1 = 2 values, b and c.
  if (n >= 1) return n > k ? 0 : static_cast<int>(k - n + 1);
  // NaN and huge values truncate to INT64_MIN, which has no negation.
  if (n < 0 && n >= -static_cast<int64_t>(k)) return static_cast<int>(-n);
  // Reached for 0 and for a negative n below -k: with three values, -3 still returns all of them
  // and -4 fails.
  ArgError(L, 1, "index out of range");
}

// Accepts the blank and the bytes 9 to 13, whatever the C locale is.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The 99 for a byte that is no digit lies above every base up to 36, so the caller's test against
// the base rejects it.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An unsigned integer in base 2..36 as the C library reads one: white space
// around, an optional sign (a minus negates modulo 2^64), "0x" allowed in
// base 16, at least one digit; overflow saturates to 2^64 - 1.
bool parseUnsigned(std::string_view s, int base, double* out) {
  // The text ends at its first zero byte, as a C string does; without one, find gives npos and
  // substr keeps everything.
  s = s.substr(0, s.find('\0'));
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The prefix is dropped only when a hex digit follows: "0x1f" becomes "1f", while a bare "0x"
  // keeps its x, which then fails as a digit.
  if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digitValue(s[2]) < 16)
    s.remove_prefix(2);
  // Catches blank text and a lone sign, which the digit loop would otherwise accept as 0.
  if (s.empty()) return false;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    auto d = static_cast<uint64_t>(digitValue(c));
    if (d >= static_cast<uint64_t>(base)) return false;
    // v * base + d fits in 64 bits exactly when v is at most (UINT64_MAX - d) / base. The loop
    // goes on after an overflow, so a bad digit further on still fails the whole string.
    if (v > (UINT64_MAX - d) / static_cast<uint64_t>(base)) overflow = true;
    v = v * static_cast<uint64_t>(base) + d;
  }
  // Saturation is tested first, so a minus has no effect on an overflowing numeral. Without
  // overflow "-1" wraps to 2^64 - 1, which rounds to 2^64 as a double.
  if (overflow) v = UINT64_MAX;
  else if (neg) v = 0 - v;
  *out = static_cast<double>(v);
  return true;
}

int baseToNumber(LState* L) {
  int64_t base = OptInt(L, 2, 10);
  LValue v = CheckAny(L, 1);
  double d = 0;
  if (base == 10) {
    if (v.IsString()) libDigits(L, v.Str()->len);
    bool ok = v.IsNumber() || (v.IsString() && StrToNumber(v.StrView(), &d));
    // A number passes through unchanged, and a string that does not parse gives nil rather than an
    // error.
    L->Push(v.IsNumber() ? v : ok ? LNumber(d) : LNil);
    return 1;
  }
  // Another base reads the argument's text: a number gives its digits.
  if (!v.IsString() && !v.IsNumber()) TypeError(L, 1, LTString);
  // Must come before parseUnsigned, which divides by the base; 36 is also the most that the digits
  // 0-9 and a-z can express.
  if (base < 2 || base > 36) ArgError(L, 2, "base out of range");
  std::string text = v.IsNumber() ? NumberText(v.Num()) : std::string();
  // For a number s is a view into text, so text has to live as long as s does. With base 2 the
  // digits "10" give 2.
  std::string_view s = v.IsNumber() ? std::string_view(text) : v.StrView();
  libDigits(L, s.size());
  L->Push(parseUnsigned(s, static_cast<int>(base), &d) ? LNumber(d) : LNil);
  return 1;
}

// ---- errors and protected calls ----

int baseError(LState* L) {
  LValue v = L->Get(1);  // error() raises nil
  int64_t level = OptInt(L, 2, 1);
  // The level is clamped to -1..2^20 before the cast, so a huge value cannot turn into an
  // unrelated int.
  L->Error(v, static_cast<int>(std::max<int64_t>(std::min<int64_t>(level, 1 << 20), -1)));
}

int basePCall(LState* L) {
  LValue f = CheckAny(L, 1);
  // A value of another type gives the false and message pair directly, without going through
  // PCall.
  if (f.type != LTFunction) {
    L->SetTop(0);
    L->Push(LFalse);
    L->PushString(std::string("attempt to call a ") + TypeName(f.type) + " value");
    return 2;
  }
  // Everything above the function counts as its arguments. On success the results start at slot 1,
  // so true goes in there and the whole stack is returned.
  auto err = L->PCall(L->GetTop() - 1, MultRet, nullptr);
  if (err) {
    L->Push(LFalse);
    L->Push(err->Object);
    return 2;
  }
  L->Insert(LTrue, 1);
  return L->GetTop();
}

int baseXPCall(LState* L) {
  CheckFunction(L, 1);
  LFunction* handler = CheckFunction(L, 2);
  // Drops extra arguments to fix the layout: function at 1, handler at 2. The copy pushed next is
  // the one called, so its results start at slot 3.
  L->SetTop(2);
  L->Push(L->Get(1));
  auto err = L->PCall(0, MultRet, handler);
  if (err) {
    L->Push(LFalse);
    L->Push(err->Object);
    return 2;
  }
  L->Insert(LTrue, 3);
  // Leaves out slots 1 and 2. A function that returns two values makes the top 5 with the inserted
  // true, and 3 results go back.
  return L->GetTop() - 2;
}

// ---- loading ----

// Pushes the loaded function, or nil and the error text.
int pushLoaded(LState* L, LoadResult r) {
  if (r.second) {
    L->Push(LNil);
    L->PushString(String(r.second->Object));
    return 2;
  }
  L->Push(LObject(LTFunction, r.first));
  return 1;
}

int baseLoad(LState* L) {
  LFunction* reader = CheckFunction(L, 1);
  std::string name(OptString(L, 2, "?"));
  // The text read so far counts against the run's budget while it lives.
  std::string text;
  ScratchCharge held(L);
  for (;;) {
    L->Push(LObject(LTFunction, reader));
    L->Call(0, 1);
    LValue piece = L->Get(-1);
    // Either nil or an empty string from the reader ends the text.
    if (piece.IsNil() || (piece.IsString() && piece.Str()->len == 0)) break;
    if (!piece.IsString() && !piece.IsNumber()) {
      L->Push(LNil);
      L->PushString("reader function must return a string");
      return 2;
    }
    // Holds the digits of a numeric piece, since bytes only points at them and they must last
    // until the append.
    std::string number = piece.IsNumber() ? String(piece) : std::string();
    std::string_view bytes = piece.IsNumber() ? std::string_view(number) : piece.StrView();
    // Accounts for the coming bytes before the append makes the text longer.
    held.Grow(text, bytes.size());
    // The cost is 1 for the call plus 1 for each full KiB, so even tiny pieces count: 3000 bytes
    // give 1 + 2 = 3.
    libStep(L, 1 + static_cast<int64_t>(bytes.size() >> 10));
    text += bytes;
    // Popped only after the append, because until then the stack keeps the string that bytes
    // points into reachable.
    L->Pop(1);
  }
  return pushLoaded(L, L->Load(text, name));
}

int baseLoadString(LState* L) {
  std::string_view src = CheckString(L, 1);
  std::string name(OptString(L, 2, "<string>"));
  return pushLoaded(L, L->Load(src, name));
}

// Reads a whole file (or standard input for an empty path).
bool readFile(const std::string& path, std::string* out) {
  std::FILE* f = path.empty() ? stdin : std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // Standard input is shared by the whole process, so it stays open.
  if (f != stdin) std::fclose(f);
  return true;
}

int baseLoadFile(LState* L) {
  std::string path;
  // Without an argument the path stays empty, which makes readFile take standard input under this
  // chunk name.
  std::string name = "<stdin>";
  if (L->GetTop() >= 1) {
    path = std::string(CheckString(L, 1));
    name = path;
  }
  std::string text;
  if (!readFile(path, &text)) {
    L->Push(LNil);
    L->PushString("can not open file: " + path);
    return 2;
  }
  return pushLoaded(L, L->Load(text, name));
}

int baseDoFile(LState* L) {
  LValue arg = L->Get(1);
  // Any argument that is neither string nor number, and a missing one, becomes the empty path.
  std::string path = arg.IsString() || arg.IsNumber() ? String(arg) : "";
  auto [fn, err] = LoadFile(L, path);
  // Here a load error is raised, whereas loadfile returns it as nil and a text.
  if (err) L->Error(err->Object, 0);
  // Taken before the call, so the caller's arguments are not counted among the chunk's results.
  int top = L->GetTop();
  L->Push(LObject(LTFunction, fn));
  L->Call(0, MultRet);
  return L->GetTop() - top;
}

// ---- environments ----

// The frame n levels above the running host function, when it runs Lua.
LFunction* luaFunctionAt(LState* L, int64_t n) {
  // Bounds n before it is narrowed to int.
  if (n > (1 << 20)) return nullptr;
  auto [d, ok] = L->GetStack(static_cast<int>(n));
  // Null covers both a missing level and a host function at that level; getfenv then answers with
  // the globals, while setfenv raises its error.
  if (!ok || !d.frame || d.frame->Fn->IsG) return nullptr;
  return d.frame->Fn;
}

int baseGetFEnv(LState* L) {
  LValue globals = L->Get(GlobalsIndex);
  LValue f = L->Get(1);
  if (f.type == LTFunction) {
    // A host function is reported as running in the globals, a Lua function with its own
    // environment.
    L->Push(f.Function()->IsG ? globals : f.Function()->Env);
    return 1;
  }
  int64_t n = OptInt(L, 1, 1);
  // Level 0 or below means the environment of the running thread, not of a function.
  if (n <= 0) {
    L->Push(L->Env);
    return 1;
  }
  LFunction* fn = luaFunctionAt(L, n);
  L->Push(fn ? fn->Env : globals);
  return 1;
}

int baseSetFEnv(LState* L) {
  LValue f = L->GetTop() == 0 ? LNumber(1) : L->Get(1);
  LTable* env = CheckTable(L, 2);
  LValue envv = LObject(LTTable, env);
  if (f.type == LTFunction && !f.Function()->IsG) {
    L->SetFEnv(f, envv);
    L->Push(f);
    return 1;
  }
  if (f.type != LTFunction) {
    int64_t n = CheckInt(L, 1);
    if (n <= 0) {
      // Changes the thread's own environment and returns nothing, unlike the two cases that return
      // the function.
      L->SetFEnv(LObject(LTThread, L), envv);
      return 0;
    }
    if (LFunction* fn = luaFunctionAt(L, n)) {
      L->SetFEnv(LObject(LTFunction, fn), envv);
      L->Push(LObject(LTFunction, fn));
      return 1;
    }
  }
  // Reached for a host function passed directly and for a level where no Lua function runs.
  L->RaiseError("cannot change the environment of given object");
}

// ---- modules ----

LTable* registryTable(LState* L, std::string_view name) {
  LValue v = L->G->Registry->RawGetString(name);
  return v.IsTable() ? v.Table() : nullptr;
}

// The userdata that marks a module whose loading has not completed.
LValue loadingSentinel(LState* L) {
  LTable* reg = L->G->Registry;
  LValue v = reg->RawGetString("_LOADING_SENTINEL");
  // Made on first use and kept in the registry, so later calls compare against the same object.
  // Scripts that overwrite the field with another type cause a new one to be made.
  if (v.type != LTUserData) {
    v = LObject(LTUserData, L->NewUserData());
    L->RawSet(reg, L->NewString("_LOADING_SENTINEL"), v);
  }
  return v;
}

int baseRequire(LState* L) {
  std::string name(CheckString(L, 1));
  LValue loaded = LObject(LTTable, FindTable(L, L->G->Registry, "_LOADED", 1));
  LValue sentinel = loadingSentinel(L);
  LValue entry = L->GetField(loaded, name);
  // A truthy entry is either a finished module or the sentinel. If a requires b and b requires a,
  // the inner call meets the sentinel and raises instead of recursing.
  if (entry.Truthy()) {
    if (RawEqual(entry, sentinel)) L->RaiseError(fmtMsg("loop or previous error loading module: %s", {name}));
    L->Push(entry);
    return 1;
  }
  LTable* loaders = registryTable(L, "_LOADERS");
  if (!loaders) L->RaiseError("package.loaders must be a table");
  std::string messages;
  LValue found;
  // Loaders are asked in order from 1 until one returns a function. Strings they return are
  // collected as reasons for the error raised when the list runs out.
  for (int64_t i = 1;; i++) {
    LValue loader = loaders->RawGetInt(i);
    if (loader.IsNil())
      L->RaiseError(fmtMsg("module %s not found:\n\t%s, ", {name, messages}));
    L->Push(loader);
    L->PushString(name);
    L->Call(1, 1);
    LValue r = L->Get(-1);
    L->Pop(1);
    if (r.type == LTFunction) {
      found = r;
      break;
    }
    if (r.IsString()) {
      if (!messages.empty()) messages += "\n\t";
      messages += r.StrView();
    }
  }
  // Stored before the module's code runs. If that code raises, the sentinel stays, so a later
  // require of the same name reports the previous error.
  L->SetField(loaded, name, sentinel);
  L->Push(found);
  L->PushString(name);
  L->Call(1, 1);
  LValue result = L->Get(-1);
  L->Pop(1);
  // Reads the entry again because the module's code may have replaced the sentinel, as module()
  // does; such a value wins over the returned one.
  LValue now = L->GetField(loaded, name);
  if (RawEqual(now, sentinel)) {
    // A module that returns nil is recorded as true, so the next require finds a truthy entry and
    // does not run it again.
    LValue store = result.IsNil() ? LTrue : result;
    L->SetField(loaded, name, store);
    L->Push(store);
    return 1;
  }
  L->Push(now);
  return 1;
}

void setPackageFields(LState* L, LTable* mod, std::string_view name) {
  // A table that already has _NAME was set up before, so its fields are left alone.
  if (!mod->RawGetString("_NAME").IsNil()) return;
  LValue m = LObject(LTTable, mod);
  L->SetField(m, "_M", m);
  L->SetField(m, "_NAME", L->NewString(name));
  size_t dot = name.rfind('.');
  // The trailing dot is kept: "a.b.c" gives "a.b.", and a name without a dot gives an empty
  // package.
  std::string pkg = dot == std::string_view::npos ? "" : std::string(name.substr(0, dot + 1));
  L->SetField(m, "_PACKAGE", L->NewString(pkg));
}

int baseModule(LState* L) {
  std::string name(CheckString(L, 1));
  LValue loaded = LObject(LTTable, FindTable(L, L->G->Registry, "_LOADED", 1));
  LValue entry = L->GetField(loaded, name);
  // During require the entry is the sentinel, not a table, so the module's table is then looked up
  // under its name in the globals.
  LTable* mod = entry.IsTable() ? entry.Table() : FindTable(L, L->G->Globals, name, 1);
  if (!mod) L->RaiseError(fmtMsg("name conflict for module: %v", {name}));
  LValue modv = LObject(LTTable, mod);
  // Replaces the sentinel, and require later returns this table whatever the module's code
  // returns.
  L->SetField(loaded, name, modv);
  setPackageFields(L, mod, name);
  auto [d, ok] = L->GetStack(1);
  if (!ok || !d.frame) L->RaiseError("no calling stack.");
  if (d.frame->Fn->IsG) L->RaiseError("module() can not be called from GFunctions.");
  // The calling function's environment becomes the module table, so the globals it sets from here
  // on land in the module.
  d.frame->Fn->Env = modv;
  int n = L->GetTop();
  // Each further argument is called with the module table and its results are dropped. The bound n
  // was taken before the loop starts pushing.
  for (int i = 2; i <= n; i++) {
    L->Push(L->Get(i));
    L->Push(modv);
    L->Call(1, 0);
  }
  L->Push(modv);
  return 1;
}

int baseNewProxy(LState* L) {
  LUserData* ud = L->NewUserData();
  LValue arg = L->Get(1);
  // true gives the proxy a fresh empty metatable, another userdata passes on its own, and anything
  // else leaves the proxy as created.
  if (arg.type == LTBool && arg.Bool())
    ud->Metatable = LObject(LTTable, L->NewTable());
  else if (arg.type == LTUserData)
    ud->Metatable = L->GetMetatable(arg);
  L->Push(LObject(LTUserData, ud));
  return 1;
}

// ---- iteration ----

int ipairsIter(LState* L) {
  LTable* t = CheckTable(L, 1);
  int64_t i = CheckInt(L, 2);
  // The control value i is the last index returned, starting at 0, so array[i] holds the value for
  // i + 1: i = 0 reads slot 0 and returns index 1.
  if (i < 0 || static_cast<uint64_t>(i) >= t->array.size()) return 0;
  LValue v = t->array[static_cast<size_t>(i)];
  // A nil inside the array ends the loop, even if values follow it.
  if (v.IsNil()) return 0;
  L->Push(LNumber(static_cast<double>(i + 1)));
  L->Push(v);
  return 2;
}

int pairsIter(LState* L) {
  LTable* t = CheckTable(L, 1);
  auto [k, v] = L->Next(t, L->Get(2));
  // Returns nothing at the end, where next returns an explicit nil; a generic for stops on either.
  if (k.IsNil()) return 0;
  L->Push(k);
  L->Push(v);
  return 2;
}

int baseIPairs(LState* L) {
  LTable* t = CheckTable(L, 1);
  // Upvalue 0 holds the iterator that OpenBase stored, so starting a loop creates no new function.
  L->Push(L->Get(UpvalueIndex(0)));
  L->Push(LObject(LTTable, t));
  L->Push(LNumber(0));
  return 3;
}

int basePairs(LState* L) {
  LTable* t = CheckTable(L, 1);
  L->Push(L->Get(UpvalueIndex(0)));
  L->Push(LObject(LTTable, t));
  // A nil key makes the first call to the iterator begin at the first entry.
  L->Push(LNil);
  return 3;
}

constexpr LuaReg baseFuncs[] = {
    {"assert", baseAssert},
    {"collectgarbage", baseCollectGarbage},
    {"dofile", baseDoFile},
    {"error", baseError},
    {"getfenv", baseGetFEnv},
    {"getmetatable", baseGetMetatable},
    {"load", baseLoad},
    {"loadfile", baseLoadFile},
    {"loadstring", baseLoadString},
    {"next", baseNext},
    {"pcall", basePCall},
    {"print", basePrint},
    {"rawequal", baseRawEqual},
    {"rawget", baseRawGet},
    {"rawset", baseRawSet},
    {"select", baseSelect},
    {"_printregs", basePrintRegs},
    {"setfenv", baseSetFEnv},
    {"setmetatable", baseSetMetatable},
    {"tonumber", baseToNumber},
    {"tostring", baseToString},
    {"type", baseType},
    {"unpack", baseUnpack},
    {"xpcall", baseXPCall},
    {"module", baseModule},
    {"require", baseRequire},
    {"newproxy", baseNewProxy},
};

}  // namespace

int OpenBase(LState* L) {
  LTable* g = L->G->Globals;
  LValue gv = LObject(LTTable, g);
  L->SetField(gv, "_G", gv);
  L->SetField(gv, "_VERSION", L->NewString("Lua 5.1"));
  L->SetField(gv, "_TAMRIL_LUA_VERSION", L->NewString("TamrilLua 0.1"));
  RegisterModule(L, "_G", baseFuncs);
  // ipairs and pairs are not in baseFuncs because each has to be a closure that carries its
  // iterator as an upvalue.
  LValue inext = LObject(LTFunction, L->NewFunction(ipairsIter));
  LValue next = LObject(LTFunction, L->NewFunction(pairsIter));
  L->SetField(gv, "ipairs", LObject(LTFunction, L->NewClosure(baseIPairs, {inext})));
  L->SetField(gv, "pairs", LObject(LTFunction, L->NewClosure(basePairs, {next})));
  L->Push(gv);
  return 1;
}

}  // namespace velk::lua
