// The debug library: thin wrappers over the state's introspection.
#include <algorithm>

#include "lua/libs.h"
#include "lua/argapi.h"

namespace velk::lua {

namespace {

LFunction* checkFunction(LState* L, int n) {
  LValue f = L->Get(n);
  if (f.type != LTFunction) TypeError(L, n, LTFunction);
  return f.Function();
}

// Passes if the argument has one of the listed types; otherwise the names are joined for the
// message, as in "function or number expected, got nil".
void checkTypes(LState* L, int n, std::initializer_list<LValueType> kinds) {
  LValueType t = L->Get(n).type;
  std::string names;
  for (LValueType k : kinds) {
    if (k == t) return;
    if (!names.empty()) names += " or ";
    names += TypeName(k);
  }
  ArgError(L, n, names + " expected, got " + TypeName(t));
}

int dbgGetFEnv(LState* L) {
  LValue o = CheckAny(L, 1);
  switch (o.type) {
    case LTFunction: L->Push(o.Function()->Env); break;
    case LTUserData: L->Push(o.UserData()->Env); break;
    case LTThread: L->Push(o.Thread()->Env); break;
    // Values of other types have no environment to report, which gives nil and not an error.
    default: L->Push(LNil);
  }
  return 1;
}

int dbgGetInfo(LState* L) {
  LValue fn = L->Get(1);
  double level = 0;
  // Argument 1 is a function or a stack level, and a numeric string is accepted as a level too:
  // StrToNumber then stores it in `level` as part of this test.
  if (fn.type != LTFunction && !(fn.IsString() && StrToNumber(fn.StrView(), &level)))
    checkTypes(L, 1, {LTFunction, LTNumber});
  // A function given directly is told by a leading '>'.
  std::string what(fn.type == LTFunction ? ">" : "");
  what += OptString(L, 2, "Slunf");
  Debug dbg;
  if (fn.type != LTFunction) {
    if (fn.IsNumber()) level = fn.Num();
    // Clamped before the cast so that the value fits an int; every level below -1 becomes -1. A
    // level without a frame gives nil here, unlike levelFrame, which raises an error.
    auto [d, ok] = L->GetStack(static_cast<int>(std::clamp<int64_t>(TruncateInt64(level), -1, INT32_MAX)));
    if (!ok) {
      L->Push(LNil);
      return 1;
    }
    dbg = d;
    // From here on the frame in dbg is what GetInfo describes; the level itself must not be taken
    // for a function.
    fn = LNil;
  }
  auto [got, err] = L->GetInfo(what, dbg, fn);
  // A failed query is reported as nil and does not raise.
  if (err) {
    L->Push(LNil);
    return 1;
  }
  LTable* t = L->NewTable();
  // A missing name leaves the field out, so a script reads it as nil and not as an empty string.
  // The func field is treated in the same way below.
  if (!dbg.Name.empty()) t->RawSetString("name", L->NewString(dbg.Name));
  t->RawSetString("what", L->NewString(dbg.What));
  t->RawSetString("source", L->NewString(dbg.Source));
  t->RawSetString("currentline", LNumber(dbg.CurrentLine));
  t->RawSetString("nups", LNumber(dbg.NUpvalues));
  t->RawSetString("linedefined", LNumber(dbg.LineDefined));
  t->RawSetString("lastlinedefined", LNumber(dbg.LastLineDefined));
  if (!got.IsNil()) t->RawSetString("func", got);
  L->Push(LObject(LTTable, t));
  return 1;
}

// Shared by getlocal and setlocal. The level is clamped into int range before the cast, and a
// level with no frame is an error on argument 1.
Debug levelFrame(LState* L, int64_t level) {
  auto [d, ok] = L->GetStack(static_cast<int>(std::clamp<int64_t>(level, -1, INT32_MAX)));
  if (!ok) ArgError(L, 1, "level out of range");
  return d;
}

int dbgGetLocal(LState* L) {
  int64_t level = CheckInt(L, 1);
  int64_t n = CheckInt(L, 2);
  Debug d = levelFrame(L, level);
  auto [name, v] = L->GetLocal(d, static_cast<int>(n));
  // An empty name means there is no such local, and a single nil is returned; otherwise the name
  // and the value are both returned.
  if (name.empty()) {
    L->Push(LNil);
    return 1;
  }
  L->PushString(name);
  L->Push(v);
  return 2;
}

int dbgSetLocal(LState* L) {
  int64_t level = CheckInt(L, 1);
  int64_t n = CheckInt(L, 2);
  // The new value must be given as an argument, and this is checked before the frame is looked up.
  LValue v = CheckAny(L, 3);
  Debug d = levelFrame(L, level);
  std::string name = L->SetLocal(d, static_cast<int>(n), v);
  // The result is the name of the local that was set, or nil if the index matched none.
  if (name.empty())
    L->Push(LNil);
  else
    L->PushString(name);
  return 1;
}

int dbgGetMetatable(LState* L) {
  L->Push(L->GetMetatable(CheckAny(L, 1)));
  return 1;
}

int dbgGetUpvalue(LState* L) {
  LFunction* fn = checkFunction(L, 1);
  auto [name, v] = L->GetUpvalue(fn, static_cast<int>(CheckInt(L, 2)));
  // Follows the convention of getlocal: nil alone for an index without an upvalue, name and value
  // otherwise.
  if (name.empty()) {
    L->Push(LNil);
    return 1;
  }
  L->PushString(name);
  L->Push(v);
  return 2;
}

int dbgSetFEnv(LState* L) {
  LValue o = CheckAny(L, 1);
  LValue t = CheckAny(L, 2);
  L->SetFEnv(o, t);
  // Returns nothing, while dbgSetMetatable hands its first argument back.
  return 0;
}

int dbgSetMetatable(LState* L) {
  // Only nil or a table is accepted as the metatable; other types raise an error before anything
  // is changed.
  checkTypes(L, 2, {LTNil, LTTable});
  LValue v = L->Get(1);
  L->SetMetatable(v, L->Get(2));
  L->Push(v);
  return 1;
}

int dbgSetUpvalue(LState* L) {
  LFunction* fn = checkFunction(L, 1);
  int64_t n = CheckInt(L, 2);
  LValue v = CheckAny(L, 3);
  std::string name = L->SetUpvalue(fn, static_cast<int>(n), v);
  // As in setlocal, the name tells the script that the upvalue was found and set.
  if (name.empty())
    L->Push(LNil);
  else
    L->PushString(name);
  return 1;
}

int dbgSetHook(LState* L) {
  // Function, mask and count are all checked before the hook is installed, so a bad argument
  // leaves the current hook as it was.
  checkTypes(L, 1, {LTFunction});
  checkTypes(L, 2, {LTString});
  int count = static_cast<int>(std::clamp<int64_t>(CheckInt(L, 3), INT32_MIN, INT32_MAX));
  // An unknown letter ends the mask there; the letters before it hold.
  L->SetHook(L->Get(1).Function(), L->Get(2).StrView(), count);
  return 0;
}

std::string trim(std::string s) {
  // Text of nothing but blanks ends here, so the search from the end always finds a character. For
  // " ab\n" a is 1 and b is 2, which keeps 2 characters.
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

int dbgTraceback(LState* L) {
  // The level is argument 2 even when argument 1 is a thread, and defaults to 1.
  int level = static_cast<int>(std::clamp<int64_t>(OptInt(L, 2, 1), INT32_MIN, INT32_MAX));
  LValue a = L->Get(1);
  LState* th = L;
  std::string msg;
  // A thread selects whose stack is traced. A string or a number becomes a message above the
  // trace, and any other type is ignored.
  if (a.type == LTThread)
    th = a.Thread();
  else if (a.IsString())
    msg = std::string(a.StrView());
  else if (a.IsNumber())
    msg = NumberExponentText(a.Num());
  std::string tb = trim(th->stackTrace(level));
  // An empty message adds no blank line in front of the trace.
  L->PushString(msg.empty() ? tb : msg + "\n" + tb);
  return 1;
}

}  // namespace

int OpenDebug(LState* L) {
  static const LuaReg kFuncs[] = {{"getfenv", dbgGetFEnv},
                                   {"getinfo", dbgGetInfo},
                                   {"getlocal", dbgGetLocal},
                                   {"getmetatable", dbgGetMetatable},
                                   {"getupvalue", dbgGetUpvalue},
                                   {"setfenv", dbgSetFEnv},
                                   {"setlocal", dbgSetLocal},
                                   {"setmetatable", dbgSetMetatable},
                                   {"setupvalue", dbgSetUpvalue},
                                   {"traceback", dbgTraceback},
                                   {"sethook", dbgSetHook}};
  // The module table is also the single result of the opener.
  LTable* t = RegisterModule(L, "debug", kFuncs);
  L->Push(LObject(LTTable, t));
  return 1;
}

}  // namespace velk::lua
