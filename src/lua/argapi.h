#pragma once
// The toolkit of host functions: checking and reading arguments, argument
// errors in the fixed wording, module tables and their registration, type
// metatables, and loading chunks from files and strings.
//
// Every Check and Opt operation raises a Lua error (and does not return)
// when the argument at position n does not fit. Texts returned as
// std::string_view point into a string held by the argument slot and stay
// valid while the host function runs.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lua/state.h"

namespace velk::lua {

// One entry of a registration table: a name and its host function.
struct LuaReg {
  const char* name;
  LGFunction fn;
};

// ---- errors and positions ----

// Raises "bad argument #<n> to <function> (<msg>)" behind the position of
// the calling Lua line.
[[noreturn]] void ArgError(LState* L, int n, std::string_view msg);
// The same with "<expected> expected, got <kind of argument n>".
[[noreturn]] void TypeError(LState* L, int n, LValueType expected);
// Position text of a call level: "chunk:line:", "[G]:" or empty.
std::string Where(LState* L, int level);

// ---- checks ----

LValue CheckAny(LState* L, int n);
int64_t CheckInt(LState* L, int n);
double CheckNumber(LState* L, int n);
std::string_view CheckString(LState* L, int n);
bool CheckBool(LState* L, int n);
LTable* CheckTable(LState* L, int n);
LFunction* CheckFunction(LState* L, int n);
LUserData* CheckUserData(LState* L, int n);
LChannel* CheckChannel(LState* L, int n);
void CheckTypes(LState* L, int n, std::initializer_list<LValueType> kinds);
// The 0-based position of the option equal to argument n.
int CheckOption(LState* L, int n, std::span<const std::string_view> options);

// ---- optional arguments: the default when nil or absent ----

int64_t OptInt(LState* L, int n, int64_t d);
double OptNumber(LState* L, int n, double d);
std::string_view OptString(LState* L, int n, std::string_view d);

// ---- modules and metatables ----

// Walks the dotted name from t with raw reads, making missing tables;
// nullptr when a part holds something other than a table.
LTable* FindTable(LState* L, LTable* t, std::string_view name, int sizeHint);
// The module table of name: the loaded one unchanged, else a (possibly
// nested) global table filled with funcs and recorded in _LOADED.
LTable* RegisterModule(LState* L, std::string_view name, std::span<const LuaReg> funcs);
// Stores each function as a closure over upvalues (fresh cells each).
LTable* SetFuncs(LState* L, LTable* t, std::span<const LuaReg> funcs,
                 const std::vector<LValue>& upvalues);
LTable* NewTypeMetatable(LState* L, std::string_view typeName);
LValue GetTypeMetatable(LState* L, std::string_view typeName);
// Calls the metamethod with v (one result); nil when there is none.
LValue CallMeta(LState* L, const LValue& v, std::string_view event);
// The __tostring result, of whatever kind, or the text form as a string.
LValue ToStringMeta(LState* L, const LValue& v);
void PreloadModule(LState* L, std::string_view name, LGFunction loader);

// ---- loading and running ----

using LoadResult = std::pair<LFunction*, std::unique_ptr<ApiError>>;

// An empty path reads standard input. A first line starting with '#' is
// skipped, keeping the line numbers.
LoadResult LoadFile(LState* L, std::string_view path);
// Compiles under the chunk name "user_script".
LoadResult LoadString(LState* L, std::string_view src);
// Load, then a protected call leaving all results on the stack.
std::unique_ptr<ApiError> DoFile(LState* L, std::string_view path);
std::unique_ptr<ApiError> DoString(LState* L, std::string_view src);

}  // namespace velk::lua
