/*
 * Checks the arguments of native library functions and raises an error that names the argument and
 * the function when one does not fit. The Check functions read stack slot n and return the value
 * unwrapped. A wrong type goes through TypeError, which words the message, to ArgError, which
 * raises it and does not return. The Opt functions give a default for nil and otherwise hand over
 * to the matching Check function.
 */
#pragma once
// Argument checks and module registration used by the libraries.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lua/state.h"
#include "lua/text.h"

namespace velk::lua::lib {

struct Reg {
  const char* name;
  LGFunction fn;
};

[[noreturn]] inline void ArgError(LState* L, int n, std::string_view msg) {
  std::string fname = L->currentFrame ? L->frameFuncName(L->currentFrame).first : "?";
  L->raiseError(1, "bad argument #" + std::to_string(n) + " to " + fname + " (" + std::string(msg) + ")");
}

[[noreturn]] inline void TypeError(LState* L, int n, LValueType want) {
  std::string m = std::string(TypeName(want)) + " expected, got " + TypeName(L->Get(n).type);
  ArgError(L, n, m);
}

// Compares with the stack top, so an explicit nil passes while a missing argument fails.
inline LValue CheckAny(LState* L, int n) {
  if (n > L->GetTop()) ArgError(L, n, "value expected");
  return L->Get(n);
}

inline std::string_view CheckString(LState* L, int n) {
  LValue v = L->Get(n);
  if (!v.IsString()) TypeError(L, n, LTString);
  return v.StrView();
}

inline int64_t CheckInt(LState* L, int n) {
  LValue v = L->Get(n);
  if (!v.IsNumber()) TypeError(L, n, LTNumber);
  return TruncateInt64(v.Num());
}

// Also accepts a string that StrictParseFloat can read; CheckInt takes numbers only.
inline double CheckNumber(LState* L, int n) {
  LValue v = L->Get(n);
  if (v.IsNumber()) return v.Num();
  double d = 0;
  if (v.IsString() && StrictParseFloat(v.StrView(), &d)) return d;
  TypeError(L, n, LTNumber);
}

inline LTable* CheckTable(LState* L, int n) {
  LValue v = L->Get(n);
  if (!v.IsTable()) TypeError(L, n, LTTable);
  return v.Table();
}

inline int64_t OptInt(LState* L, int n, int64_t d) {
  if (L->Get(n).IsNil()) return d;
  return CheckInt(L, n);
}

inline std::string_view OptString(LState* L, int n, std::string_view d) {
  if (L->Get(n).IsNil()) return d;
  return CheckString(L, n);
}

// Registers fns into the module table `name` (globals and _LOADED).
LTable* RegisterModule(LState* L, std::string_view name, const std::vector<Reg>& fns);

}  // namespace velk::lua::lib
