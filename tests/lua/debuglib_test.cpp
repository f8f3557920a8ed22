/*
 * Each chunk of Lua calls the debug library, and everything it prints, or its error text, is
 * compared with one exact string. A test builds a single LibRunner, so its Run calls share one Lua
 * state, while the captured output starts empty on each call. Inside the chunks, stack level 1 is
 * the chunk or function that calls the library, and higher levels move outwards to its callers.
 */
#include <gtest/gtest.h>

#include "lib_runner.h"

namespace velk::lua::testing {
namespace {

TEST(DebugLib, GetInfo) {
  LibRunner r;
  EXPECT_EQ(r.Run("local i = debug.getinfo(1, 'S') print(i.what, i.source, i.currentline)"),
            "main\tuser_script\t0\n");
  // Level 2 is the caller of f, and that call sits on the second line of the chunk, hence 2.
  // Asking for 'l' alone leaves what as an empty string, so the output begins with a tab.
  EXPECT_EQ(r.Run("local function f() local i = debug.getinfo(2, 'l') return i.what, i.currentline end\n"
                  "print(f())"),
            "\t2\n");
  // Without an option string the source and line fields are filled too. A host function has no Lua
  // source, so its source is empty and its current line is -1.
  EXPECT_EQ(r.Run("local i = debug.getinfo(print) print(i.what, i.source, i.currentline, i.linedefined, "
                  "i.func == print, i.name)"),
            "G\t\t-1\t0\ttrue\tnil\n");
  EXPECT_EQ(r.Run("print(debug.getinfo(1, 'x'), debug.getinfo(50))"), "nil\tnil\n");
  EXPECT_EQ(r.Run("local function f() return debug.getinfo(1, 'n').name end print(f())"), "f\n");
  EXPECT_EQ(r.Run("local a = 1 local function f() return a end print(debug.getinfo(f, 'u').nups)"), "1\n");
  EXPECT_EQ(r.Run("debug.getinfo('x')"),
            "error: user_script:1: bad argument #1 to getinfo (function or number expected, got string)");
}

TEST(DebugLib, LocalsAndUpvalues) {
  LibRunner r;
  EXPECT_EQ(r.Run("local x = 5 print(debug.getlocal(1, 1)) print(debug.getlocal(1, 9))"), "x\t5\nnil\n");
  EXPECT_EQ(r.Run("local x = 5 print(debug.setlocal(1, 1, 7), x)"), "x\t7\n");
  EXPECT_EQ(r.Run("debug.getlocal(50, 1)"), "error: user_script:1: bad argument #1 to getlocal (level out of range)");
  EXPECT_EQ(r.Run("local u = 3 local function f() return u end print(debug.getupvalue(f, 1)) "
                  "print(debug.setupvalue(f, 1, 4), f()) print(debug.getupvalue(print, 1), debug.getupvalue(f, 2))"),
            "u\t3\nu\t4\nnil\tnil\n");
}

TEST(DebugLib, EnvironmentsMetatablesHooks) {
  LibRunner r;
  EXPECT_EQ(r.Run("local t = setmetatable({}, {__metatable = 'locked'}) print(debug.getmetatable(t))"), "locked\n");
  EXPECT_EQ(r.Run("local t = {} print(debug.setmetatable(t, {__index = {a = 1}}) == t, t.a)"), "true\t1\n");
  EXPECT_EQ(r.Run("debug.setmetatable({}, 5)"),
            "error: user_script:1: bad argument #2 to setmetatable (nil or table expected, got number)");
  // The global x is looked up in f's environment, so replacing that table makes f return 9. The
  // number 1 is not taken as a stack level by getfenv and gives nil.
  EXPECT_EQ(r.Run("local function f() return x end local e = {x = 9} debug.setfenv(f, e) "
                  "print(f(), debug.getfenv(f) == e, debug.getfenv(1))"),
            "9\ttrue\tnil\n");
  EXPECT_EQ(r.Run("debug.setfenv(print, 1)"), "error: user_script:1: cannot use number as an environment");
  EXPECT_EQ(r.Run("debug.sethook(print, 'c')"),
            "error: user_script:1: bad argument #3 to sethook (number expected, got nil)");
  // Both hooks would increment the same n, so 0 shows that neither an empty mask with a count of 1
  // nor the mask 'x' led to a call.
  EXPECT_EQ(r.Run("local n = 0 debug.sethook(function() n = n + 1 end, '', 1) for i = 1, 10 do end "
                  "debug.sethook(function(e) n = n + 1 end, 'x', 0) print(n)"),
            "0\n");
  // The unknown letter x does not disable the c beside it. The check is n > 0 because the exact
  // number of calls is not pinned.
  EXPECT_EQ(r.Run("local n = 0 debug.sethook(function(e) n = n + 1 end, 'cx', 0) local function f() end f() f() "
                  "debug.sethook(print, '', 0) print(n > 0)"),
            "true\n");
}

TEST(DebugLib, Traceback) {
  LibRunner r;
  EXPECT_EQ(r.Run("print(debug.traceback('msg'))"),
            "msg\nstack traceback:\n\tuser_script:1: in main chunk\n\t[G]: ?\n");
  EXPECT_EQ(r.Run("print(debug.traceback(5))"),
            "5E+00\nstack traceback:\n\tuser_script:1: in main chunk\n\t[G]: ?\n");
  // A table message is left out of the result, and starting at level 2 skips the main chunk, so
  // one frame remains.
  EXPECT_EQ(r.Run("print(debug.traceback({}, 2))"), "stack traceback:\n\t[G]: ?\n");
  EXPECT_EQ(r.Run("local co = coroutine.create(print) print(debug.traceback(co, 'x'))"),
            "error: user_script:1: bad argument #2 to traceback (number expected, got string)");
}

}  // namespace
}  // namespace velk::lua::testing
