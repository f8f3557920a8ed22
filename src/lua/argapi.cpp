// Argument checks, argument errors, module registration and chunk loading
// for host functions.
#include "lua/argapi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velk::lua {

// ---- errors and positions ----

void ArgError(LState* L, int n, std::string_view msg) {
  std::string fname;
  // Without a current frame fname stays empty and the message is still raised, just with no
  // function name in it.
  if (L->currentFrame) fname = L->frameFuncName(L->currentFrame).first;
  L->raiseError(1, fmtMsg("bad argument #%v to %v (%v)", {std::to_string(n), fname, msg}));
}

void TypeError(LState* L, int n, LValueType expected) {
  std::string msg = std::string(TypeName(expected)) + " expected, got " +
                    TypeName(L->Get(n).type);
  ArgError(L, n, msg);
}

std::string Where(LState* L, int level) { return L->where(level, false); }

// ---- checks ----

namespace {

// The match is on the exact type tag, with no conversion. TypeError does not return, so a value
// handed back surely has type t, and the callers below can use the matching accessor without
// another test.
LValue expect(LState* L, int n, LValueType t) {
  LValue v = L->Get(n);
  if (v.type != t) TypeError(L, n, t);
  return v;
}

// Numbers, and strings that convert to one (as arithmetic converts them).
bool numberOf(LState* L, const LValue& v, double* out) {
  if (v.type == LTNumber) {
    *out = v.Num();
    return true;
  }
  // The type test must come before Str(), which is only meaningful for a string. On failure the
  // caller should not rely on *out.
  if (v.type != LTString) return false;
  libDigits(L, v.Str()->len);
  return StrToNumber(v.StrView(), out);
}

// Only nil counts as absent: false, or a value of the wrong type, still goes through the check and
// raises.
bool absent(LState* L, int n) { return L->Get(n).IsNil(); }

}  // namespace

LValue CheckAny(LState* L, int n) {
  // The test is on the argument count, not on nil, so an explicit nil passes. With one argument
  // given, n = 1 is accepted even if it is nil, while n = 2 raises.
  if (n > L->GetTop()) ArgError(L, n, "value expected");
  return L->Get(n);
}

// Going through CheckNumber means numeric strings are accepted here too, and a number with a
// fraction is not refused before the conversion.
int64_t CheckInt(LState* L, int n) { return TruncateInt64(CheckNumber(L, n)); }

double CheckNumber(LState* L, int n) {
  double d = 0;
  if (!numberOf(L, L->Get(n), &d)) TypeError(L, n, LTNumber);
  return d;
}

// Conversion works in one direction only: CheckNumber takes numeric strings, but a number is
// refused here.
std::string_view CheckString(LState* L, int n) { return expect(L, n, LTString).StrView(); }

bool CheckBool(LState* L, int n) { return expect(L, n, LTBool).Bool(); }

LTable* CheckTable(LState* L, int n) { return expect(L, n, LTTable).Table(); }

LFunction* CheckFunction(LState* L, int n) { return expect(L, n, LTFunction).Function(); }

LUserData* CheckUserData(LState* L, int n) { return expect(L, n, LTUserData).UserData(); }

LChannel* CheckChannel(LState* L, int n) { return expect(L, n, LTChannel).Channel(); }

void CheckTypes(LState* L, int n, std::initializer_list<LValueType> kinds) {
  LValueType got = L->Get(n).type;
  std::string names;
  for (LValueType k : kinds) {
    // A match returns at once and drops the names gathered so far, so the list is complete exactly
    // when it is needed for the error. An empty list of kinds always raises.
    if (k == got) return;
    if (!names.empty()) names += " or ";
    names += TypeName(k);
  }
  ArgError(L, n, names + " expected, got " + TypeName(got));
}

int CheckOption(LState* L, int n, std::span<const std::string_view> options) {
  std::string_view s = CheckString(L, n);
  std::string joined;
  for (size_t i = 0; i < options.size(); i++) {
    // The comparison is exact, including case. With options "a" and "b", the argument "b" returns
    // 1, while "c" raises an error listing "a,b".
    if (options[i] == s) return static_cast<int>(i);
    // Testing the index rather than whether joined is empty keeps the comma even after an empty
    // first option.
    if (i > 0) joined += ",";
    joined += options[i];
  }
  ArgError(L, n, fmtMsg("invalid option: %s (must be one of %s)", {s, joined}));
}

// ---- optional arguments ----

int64_t OptInt(LState* L, int n, int64_t d) { return absent(L, n) ? d : CheckInt(L, n); }

double OptNumber(LState* L, int n, double d) {
  return absent(L, n) ? d : CheckNumber(L, n);
}

// When the default is returned, the view points into the caller's storage and not into an argument
// slot, so the caller must keep d alive.
std::string_view OptString(LState* L, int n, std::string_view d) {
  return absent(L, n) ? d : CheckString(L, n);
}

// ---- modules and metatables ----

LTable* FindTable(LState* L, LTable* t, std::string_view name, int sizeHint) {
  LTable* cur = t;
  for (;;) {
    size_t dot = name.find('.');
    // For "a.b.c" the parts are "a", "b" and "c". On the last one dot is npos, so substr takes the
    // whole remainder and the loop returns after this step.
    std::string_view part = name.substr(0, dot);
    LValue v = cur->RawGetString(part);
    if (v.IsNil()) {
      // The hint goes to each table made on the way, not just the last, and a negative hint counts
      // as 0.
      LTable* fresh = L->CreateTable(0, sizeHint > 0 ? sizeHint : 0);
      v = LObject(LTTable, fresh);
      L->RawSet(cur, L->NewString(part), v);
    } else if (v.type != LTTable) {
      // A table made by an earlier step is empty, so later parts cannot run into a wrong type
      // there. A nullptr return therefore means that nothing was created.
      return nullptr;
    }
    cur = v.Table();
    if (dot == std::string_view::npos) return cur;
    name.remove_prefix(dot + 1);
  }
}

LTable* RegisterModule(LState* L, std::string_view name, std::span<const LuaReg> funcs) {
  LTable* loaded = FindTable(L, L->G->Registry, "_LOADED", 1);
  LValue loadedv = LObject(LTTable, loaded);
  // The full name is a single key in _LOADED, dots included, whereas FindTable below splits it
  // into nested tables under Globals.
  LValue entry = L->GetField(loadedv, name);
  if (entry.type == LTTable) return entry.Table();
  // An existing global table of that name is reused, so its other entries survive and those
  // sharing a name with funcs are overwritten.
  LTable* mod = FindTable(L, L->G->Globals, name, static_cast<int>(funcs.size()));
  if (!mod) L->RaiseError(fmtMsg("name conflict for module(%v)", {name}));
  for (const auto& r : funcs)
    L->RawSet(mod, L->NewString(r.name), LObject(LTFunction, L->NewFunction(r.fn)));
  L->SetField(loadedv, name, LObject(LTTable, mod));
  return mod;
}

LTable* SetFuncs(LState* L, LTable* t, std::span<const LuaReg> funcs,
                 const std::vector<LValue>& upvalues) {
  for (const auto& r : funcs)
    L->RawSet(t, L->NewString(r.name), LObject(LTFunction, L->NewClosure(r.fn, upvalues)));
  return t;
}

// Repeated calls with one name return the same table, while a non-table value found there is
// replaced. Type names share the registry with "_LOADED", so that name must not be used for a
// type.
LTable* NewTypeMetatable(LState* L, std::string_view typeName) {
  LTable* reg = L->G->Registry;
  LValue v = reg->RawGetString(typeName);
  if (v.type == LTTable) return v.Table();
  LTable* mt = L->CreateTable(defaultArrayCap, defaultHashCap);
  L->RawSet(reg, L->NewString(typeName), LObject(LTTable, mt));
  return mt;
}

// Gives nil for a name that was never registered; unlike NewTypeMetatable it creates nothing.
LValue GetTypeMetatable(LState* L, std::string_view typeName) {
  return L->G->Registry->RawGetString(typeName);
}

LValue CallMeta(LState* L, const LValue& v, std::string_view event) {
  LValue fn = L->metaOp1(v, event);
  // Only a real function counts as a handler; a callable table is treated as if there were none.
  if (fn.type != LTFunction) return LNil;
  L->Push(fn);
  L->Push(v);
  L->Call(1, 1);
  // The result is copied out before the pop, which leaves the stack at the height it had on entry.
  LValue r = L->Get(-1);
  L->Pop(1);
  return r;
}

LValue ToStringMeta(LState* L, const LValue& v) {
  // The handler is looked up before CallMeta because a nil from CallMeta could mean either a
  // missing handler or one that returned nil.
  if (L->metaOp1(v, "__tostring").type == LTFunction) return CallMeta(L, v, "__tostring");
  return L->NewString(String(v));
}

void PreloadModule(LState* L, std::string_view name, LGFunction loader) {
  LValue pkg = L->GetField(L->Get(EnvironIndex), "package");
  // A missing package table is turned into a nil preload, so both cases end in the same error
  // instead of indexing nil.
  LValue preload = pkg.IsNil() ? LNil : L->GetField(pkg, "preload");
  if (preload.type != LTTable) L->RaiseError("package.preload must be a table");
  L->SetField(preload, name, LObject(LTFunction, L->NewFunction(loader)));
}

// ---- loading and running ----

namespace {

std::unique_ptr<ApiError> fileError(LState* L, std::string text, std::string cause) {
  auto e = std::make_unique<ApiError>();
  e->Type = ApiErrorFile;
  e->Object = L->NewString(text);
  e->Cause = std::move(cause);
  // The state keeps its own reference to the message string, beside the one in the ApiError.
  L->errorRoot = e->Object;
  return e;
}

// The system's reason text, starting in lower case.
std::string reason(int err) {
  std::string s = std::strerror(err);
  // The explicit ASCII range test does not depend on the locale: 'N' is 78, and 78 - 65 + 97 gives
  // 110, which is 'n'.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Reads the whole stream; false with *err set on a read error.
bool readAll(std::FILE* f, std::string* out, int* err) {
  char buf[4096];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    out->append(buf, n);
    // A short count means end of file or an error, and ferror tells them apart. A file of exactly
    // 4096 bytes needs a second read, which returns 0. After an error, out may hold part of the
    // data.
    if (n < sizeof buf) {
      if (std::ferror(f)) {
        *err = errno ? errno : EIO;
        return false;
      }
      return true;
    }
  }
}

// Drops a first line starting with '#', keeping its line end.
void skipHashLine(std::string& text) {
  if (text.empty() || text[0] != '#') return;
  size_t nl = text.find('\n');
  text.erase(0, nl == std::string::npos ? text.size() : nl);
}

}  // namespace

LoadResult LoadFile(LState* L, std::string_view path) {
  // fopen needs a terminated string, which a string_view does not guarantee.
  std::string p(path);
  std::FILE* f = stdin;
  if (!p.empty()) {
    f = std::fopen(p.c_str(), "rb");
    if (!f) {
      // errno is read straight after fopen, before other calls can change it.
      std::string why = reason(errno);
      return {nullptr, fileError(L, "open " + p + ": " + why, why)};
    }
  }
  std::string text;
  int err = 0;
  bool ok = readAll(f, &text, &err);
  // Closing comes before the result is examined, so both outcomes release the file; the error code
  // is already saved in err. Standard input is not opened here and stays open.
  if (f != stdin) std::fclose(f);
  if (!ok) {
    std::string why = reason(err);
    return {nullptr, fileError(L, "read " + p + ": " + why, why)};
  }
  skipHashLine(text);
  return L->Load(text, p);
}

LoadResult LoadString(LState* L, std::string_view src) { return L->Load(src, "user_script"); }

namespace {

std::unique_ptr<ApiError> runLoaded(LState* L, LoadResult r) {
  // After a failed load nothing is pushed or called, and the load error is returned as it is.
  if (r.second) return std::move(r.second);
  L->Push(LObject(LTFunction, r.first));
  return L->PCall(0, MultRet, nullptr);
}

}  // namespace

std::unique_ptr<ApiError> DoFile(LState* L, std::string_view path) {
  return runLoaded(L, LoadFile(L, path));
}

std::unique_ptr<ApiError> DoString(LState* L, std::string_view src) {
  return runLoaded(L, LoadString(L, src));
}

}  // namespace velk::lua
