// The base and package libraries on a state with the standard libraries
// opened: tables of snippets with the printed output or the error text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "lua/argapi.h"
#include "lua/libs.h"
#include "lua/state.h"

namespace velk::lua {
namespace {

// Runs a chunk whose results are joined by "|" (nil and the like in text
// form); "error: <text>" when it fails.
std::string Eval(LState* L, const std::string& src) {
  // Everything above this height after the run is a result of the chunk.
  int top = L->GetTop();
  auto err = DoString(L, src);
  if (err) return "error: " + String(err->Object);
  std::string out;
  for (int i = top + 1; i <= L->GetTop(); i++) {
    // The separator goes before each result except the first. No results and a single empty string
    // therefore both give "", while an empty first result followed by others shows as a leading
    // bar.
    if (i > top + 1) out += "|";
    out += String(L->Get(i));
  }
  // Drops the results, so a state can be used for several chunks without its stack growing.
  L->SetTop(top);
  return out;
}

struct Case {
  const char* src;
  const char* want;
};

// A new state for each case keeps changed globals, package tables and metatables from leaking into
// the next one.
void RunCases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    StatePtr L = NewState();
    EXPECT_EQ(Eval(L.get(), c.src), c.want) << c.src;
  }
}

// Positions are cut to integers, so 1.9 acts like 1, and numeric strings convert. Negative
// positions count from the end: with two values -2 gives both and -3 is out of range. Going past
// the end gives nothing, but 0 raises. A string that starts with # asks for the count, even '#x'.
TEST(BaseLib, Select) {
  RunCases({
      {"return select('#')", "0"},
      {"return select('#', nil, nil)", "2"},
      {"return select(2, 'a', 'b', 'c')", "b|c"},
      {"return select(-1, 'a', 'b')", "b"},
      {"return select(-2, 'a', 'b')", "a|b"},
      {"return select(5, 'a')", ""},
      {"return select(2, 'a')", ""},
      {"return select(1.9, 'a', 'b')", "a|b"},
      {"return select('2', 'a', 'b')", "b"},
      {"return select('#x', 'a', 'b')", "2"},
      {"return select('x', 'a')", "error: user_script:1: bad argument #1 to select (number expected, got string)"},
      {"return select(0, 'a')", "error: user_script:1: bad argument #1 to select (index out of range)"},
      {"return select(-3, 'a', 'b')", "error: user_script:1: bad argument #1 to select (index out of range)"},
      {"return select({})",
       "error: user_script:1: bad argument #1 to select (number expected, got table)"},
  });
}

// Base 10 behaves like no base, which is why '0x1F' still gives 31 with it. Other bases run from 2
// to 36, and a digit outside the base gives nil, as '8' does in base 8. In base 36 'zz' is 35 * 36
// + 35 = 1295. A leading zero does not mean octal, and 9223372036854775807 rounds to 2^63 because
// numbers are doubles.
TEST(BaseLib, ToNumber) {
  RunCases({
      {"return tonumber('0x1F')", "31"},
      {"return tonumber('0x1F', 10)", "31"},
      {"return tonumber('1e5')", "100000"},
      {"return tonumber('1.5e3')", "1500"},
      {"return tonumber('10', 2)", "2"},
      {"return tonumber('')", "nil"},
      {"return tonumber(true)", "nil"},
      {"return tonumber(' \\t12\\n ')", "12"},
      {"return tonumber('\\r12')", "12"},
      {"return tonumber('-ff', 16)", "1.8446744073709552e+19"},  // 2^64 - 255
      {"return tonumber('zz', 36)", "1295"},
      {"return tonumber('12', 37)", "error: user_script:1: bad argument #2 to tonumber (base out of range)"},
      {"return tonumber('12', 1)", "error: user_script:1: bad argument #2 to tonumber (base out of range)"},
      {"return tonumber('0b101', 0)", "error: user_script:1: bad argument #2 to tonumber (base out of range)"},
      {"return tonumber('0b101')", "nil"},
      {"return tonumber('017')", "17"},
      {"return tonumber('1_000', 10)", "nil"},
      {"return tonumber('1_000')", "nil"},
      {"return tonumber('9223372036854775807') == 2^63", "true"},
      {"return tonumber('9223372036854775808')", "9.223372036854776e+18"},
      {"return tonumber('-9223372036854775808')", "-9223372036854775808"},
      {"return tonumber('1.')", "1"},
      {"return tonumber('.5')", "0.5"},
      {"return tonumber('1.5x')", "nil"},
      {"return tonumber('0x1.8p1')", "3"},
      {"return tonumber(7)", "7"},
      {"return tonumber('8', 8)", "nil"},
      {"return tonumber()", "error: user_script:1: bad argument #1 to tonumber (value expected)"},
  });
}

TEST(BaseLib, AssertAndError) {
  RunCases({
      {"return assert(1, 2, 3)", "1|2|3"},
      {"return assert(false)", "error: user_script:1: assertion failed!"},
      {"return assert(nil, 'boom %d')", "error: user_script:1: boom %d"},
      {"return assert(false, 5)",
       "error: user_script:1: bad argument #2 to assert (string expected, got number)"},
      {"return assert()", "error: user_script:1: assertion failed!"},
      {"error('x')", "error: user_script:1: x"},
      {"error('x', 0)", "error: x"},
      {"local function f() error('deep', 2) end\nf()", "error: user_script:2: deep"},
      {"return pcall(error)", "false|nil"},
  });
}

// An error value keeps its identity, so the table caught is the very one raised. A table with
// __call is still refused by pcall. The handler of xpcall runs on failure alone: with print as
// handler, a successful call simply returns its results. The last case checks that an earlier
// failed pcall leaves nothing behind that would be counted as a result of the next one.
TEST(BaseLib, ProtectedCalls) {
  RunCases({
      {"return pcall(function(...) return ... end, 1, 2)", "true|1|2"},
      {"return pcall(setmetatable({}, {__call = function() end}))",
       "false|attempt to call a table value"},
      {"return pcall(42)", "false|attempt to call a number value"},
      {"local t = {} local ok, e = pcall(function() error(t) end) return ok, e == t", "false|true"},
      {"return xpcall(function() error('e', 0) end, function(m) return 'h:' .. m end)", "false|h:e"},
      {"return xpcall(function() return 1, 2 end, print)", "true|1|2"},
      {"return xpcall(function() end, 1)",
       "error: user_script:1: bad argument #2 to xpcall (function expected, got number)"},
      {"local a = pcall(error) return select('#', pcall(function() end))", "1"},
  });
}

// With bounds 0 to 3, unpack returns four values, the outer two nil, and a start above the end
// returns none. A range of 1e8 values raises an error when the stack is full. ipairs stops at the
// first nil, so 1 + 2 gives 3, while pairs visits the array part in order before x. Each call of
// ipairs returns the same iterator, and newproxy given a proxy shares that proxy's metatable.
TEST(BaseLib, TablesAndMetatables) {
  RunCases({
      {"return unpack({1, 2, nil, 4})", "1|2|nil|4"},
      {"return unpack({1, 2, 3}, 2)", "2|3"},
      {"return unpack({1, 2, 3}, 3, 2)", ""},
      {"return unpack({1, 2}, 0, 3)", "nil|1|2|nil"},
      {"return unpack({}, 1, 1e8)", "error: user_script:1: registry overflow"},
      {"return rawset({}, 1, 2)", ""},
      {"return rawset({}, nil, 2)", "error: user_script:1: table index is nil"},
      {"local t = {} return setmetatable(t, nil) == t", "true"},
      {"return setmetatable(nil, {})", "error: user_script:1: cannot set metatable to a nil object."},
      {"local t = setmetatable({}, {__metatable = 'no'}) return getmetatable(t)", "no"},
      {"local t = setmetatable({}, {__metatable = 'no'}) setmetatable(t, {})",
       "error: user_script:1: cannot change a protected metatable"},
      {"return setmetatable({}, 1)",
       "error: user_script:1: bad argument #2 to setmetatable (nil or table expected, got number)"},
      {"return rawequal('a', 'a'), rawequal({}, {}), rawequal(1, '1')", "true|false|false"},
      {"return rawget(setmetatable({}, {__index = function() return 1 end}), 'x')", "nil"},
      {"return next({})", "nil"},
      {"return next({5})", "1|5"},
      {"local n = 0 for i, v in ipairs({1, 2, nil, 4}) do n = n + v end return n", "3"},
      {"local s = '' for k, v in pairs({10, 20, x = 1}) do s = s .. k .. '=' .. v .. ';' end return s",
       "1=10;2=20;x=1;"},
      {"return ipairs({}) == ipairs({1})", "true"},
      {"return type(newproxy()), getmetatable(newproxy()), type(getmetatable(newproxy(true)))",
       "userdata|nil|table"},
      {"local a = newproxy(true) return getmetatable(newproxy(a)) == getmetatable(a)", "true"},
  });
}

// tostring passes on what __tostring returns without converting it, so its result can be a number.
// type tells an explicit nil from a missing argument and raises for the latter.
TEST(BaseLib, ToStringAndType) {
  RunCases({
      {"return tostring(nil), tostring(true), tostring(1.5), tostring(10)", "nil|true|1.5|10"},
      {"return tostring(setmetatable({}, {__tostring = function() return 42 end}))", "42"},
      {"return type(tostring(setmetatable({}, {__tostring = function() return 42 end})))", "number"},
      {"return type(nil), type(print), type({}), type('')", "nil|function|table|string"},
      {"return type()", "error: user_script:1: bad argument #1 to type (value expected)"},
      {"return _VERSION, _TAMRIL_LUA_VERSION, _G._G == _G", "Lua 5.1|TamrilLua 0.1|true"},
  });
}

// Failures to load come back as nil and a message, but dofile raises. load joins the pieces its
// reader returns until it gets nil: 'return ', 2 and ' * 3' make "return 2 * 3", so numbers count
// as pieces and a table does not. The rule against new globals also holds for code loaded from
// inside a script.
TEST(BaseLib, Loading) {
  RunCases({
      {"return loadstring('return 1 + 1')()", "2"},
      {"return loadstring('x = 1')", "nil|Script attempted to create global variable"},
      {"local f, e = loadstring('return +', 'chunk') return f, e ~= nil", "nil|true"},
      {"local parts = {'return ', 2, ' * 3'} local i = 0\n"
       "return load(function() i = i + 1 return parts[i] end)()",
       "6"},
      {"return load(function() return {} end)", "nil|reader function must return a string"},
      {"return load(5)", "error: user_script:1: bad argument #1 to load (function expected, got number)"},
      {"return loadfile('/nonexistent/x.lua')", "nil|can not open file: /nonexistent/x.lua"},
      {"dofile('/nonexistent/x.lua')", "error: open /nonexistent/x.lua: no such file or directory"},
  });
}

// Level 1 is the running function, so after setfenv(1, {y = 3}) the next read of y already finds
// 3. A level beyond the stack, such as 50, raises. Host functions like print cannot be given a new
// environment from a script, although the host's own SetFEnv accepts them.
TEST(BaseLib, Environments) {
  RunCases({
      {"return getfenv(print) == _G, getfenv() == _G, getfenv(0) == _G", "true|true|true"},
      {"return getfenv('1') == _G", "true"},
      {"return getfenv('x')", "error: user_script:1: bad argument #1 to getfenv (number expected, got string)"},
      {"setfenv(print, {})", "error: user_script:1: cannot change the environment of given object"},
      {"local f = function() return x end setfenv(f, {x = 7}) return f()", "7"},
      {"local function f() setfenv(1, {y = 3}) return y end return f()", "3"},
      {"setfenv(50, {})", "error: user_script:1: cannot change the environment of given object"},
      {"return setfenv(1, 5)",
       "error: user_script:1: bad argument #2 to setfenv (table expected, got number)"},
  });
}

TEST(BaseLib, PrintWritesTabSeparatedText) {
  StatePtr L = NewState();
  // Text still waiting in the buffer would otherwise be written after the capture starts and be
  // counted as output of the script.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  // The empty result shows that print returns nothing; what it wrote is compared separately below.
  EXPECT_EQ(Eval(L.get(), "print(nil, true, 1.5)"), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "nil\ttrue\t1.5\n");
}

// A module function that returns nothing is recorded as true, and true is what require gives. A
// failed load leaves a mark, so the second require of 'bad' reports a loop or previous error and
// does not run the function again. Dots in a name become slashes on the path, as 'no.such' is
// looked up as ./no/such.lua. seeall works with or without an existing metatable.
TEST(PackageLib, LoadedTableAndLoaders) {
  RunCases({
      {"return package.loaded.package, package.loaded._G == _G", "nil|true"},
      {"return package.cpath, type(package.preload), #package.loaders", "|table|2"},
      {"package.loadlib()", "error: user_script:1: loadlib is not supported"},
      {"package.preload.m = function(n) return {name = n} end return require('m').name", "m"},
      {"package.preload.m = function() end return require('m'), package.loaded.m", "true|true"},
      {"package.path = './?.lua' return pcall(require, 'no.such')",
       "false|user_script:1: module no.such not found:\n\tno field package.preload['no.such']\n\t"
       "stat ./no/such.lua: no such file or directory, "},
      {"package.preload.bad = function() error('x') end pcall(require, 'bad') return select(2, pcall(require, 'bad'))",
       "user_script:1: loop or previous error loading module: bad"},
      {"local t = setmetatable({}, {__index = 1}) package.seeall(t) return getmetatable(t).__index == _G",
       "true"},
      {"local t = {} package.seeall(t) return t.print == print", "true"},
      {"package.path = 1 return require('zz')", "error: user_script:1: package.path must be a string"},
  });
}

TEST(PackageLib, PathFromTheEnvironment) {
  const char* old = std::getenv("LUA_PATH");
  // The text is copied because later changes to the environment may invalidate what getenv
  // returned.
  std::string saved = old ? old : "";
  unsetenv("LUA_PATH");
  {
    StatePtr L = NewState();
    EXPECT_EQ(Eval(L.get(), "return package.path"), LuaPathDefault);
  }
  // A double semicolon stands for the default path, with one semicolon kept on each side:
  // "/a/?.lua;;" becomes "/a/?.lua;", the default and a final ";". A new state is created after
  // each change, so its path is built from the current value.
  setenv("LUA_PATH", "/a/?.lua;;", 1);
  {
    StatePtr L = NewState();
    EXPECT_EQ(Eval(L.get(), "return package.path"), "/a/?.lua;" + LuaPathDefault + ";");
  }
  // The pointer is tested for null and no longer read. It tells a variable that was unset from one
  // set to an empty string, so that the environment is put back as it was for tests that run later
  // in this process.
  if (old)
    setenv("LUA_PATH", saved.c_str(), 1);
  else
    unsetenv("LUA_PATH");
}

TEST(PackageLib, RequireFindsAFileOnThePath) {
  // A directory of its own: other test processes use the same name.
  char tmpl[] = "/tmp/velk_require_XXXXXX";
  // mkdtemp replaces the X characters in the array itself, so the path may be used only after this
  // call succeeds.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = std::string(tmpl) + "/";
  std::string file = dir + "velkmod.lua";
  // The temporary stream closes the file at the end of this statement, so the module is fully
  // written before require reads it.
  std::ofstream(file) << "return {v = 5}\n";
  StatePtr L = NewState();
  // The question mark in the path is replaced by the module name, and the value the file returns
  // becomes the result of require.
  EXPECT_EQ(Eval(L.get(), "package.path = '" + dir + "?.lua' return require('velkmod').v"), "5");
  // The file goes first, because rmdir removes only an empty directory.
  std::remove(file.c_str());
  rmdir(tmpl);
}

// module changes the environment of the function that calls it. The chunk is therefore kept as f,
// so getfenv can look at it afterwards, and f() comes first in the list because a.b does not exist
// before it runs. _PACKAGE is the name up to and including the last dot, "a." here. Called
// straight through pcall, the caller is a host function and module refuses.
TEST(PackageLib, ModuleSetsTheCallersEnvironment) {
  RunCases({
      {"local f = loadstring(\"module('a.b') return _NAME\")\n"
       "return f(), a.b._NAME, a.b._PACKAGE, a.b._M == a.b, getfenv(f) == a.b, package.loaded['a.b'] == a.b",
       "a.b|a.b|a.|true|true|true"},
      {"return pcall(module, 'm')", "false|user_script:1: module() can not be called from GFunctions."},
  });
}

}  // namespace
}  // namespace velk::lua
