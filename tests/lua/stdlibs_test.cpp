/*
 * Runs short Lua scripts against the table, coroutine, math and bit libraries and compares their
 * printed or returned text with fixed strings. Expressions go through Eval, several of them as
 * rows of a case list, while scripts with statements go through Run and print their own results.
 * Values are joined by tabs, and a raised error comes back as text that starts with "error:", so
 * failures are checked like any other result. Each test makes its own runner, but the cases inside
 * one test share it.
 */
#include <gtest/gtest.h>

#include "lib_runner.h"

namespace velk::lua::testing {
namespace {

// Evaluates the cases in order on one runner and names the failing expression in the message. A
// mismatch does not stop the cases after it.
void runStdlibCases(LibRunner& r, const std::vector<EvalCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(r.Eval(c.expr), c.want) << c.expr;
}

TEST(TableLib, Functions) {
  LibRunner r;
  // With a start of 5 and no end, concat runs from 5 to the length 3 and gives an empty string.
  // With 5 and 6 the expected result is the last element. maxn skips the key 1.5 because it is not
  // a whole number, which leaves 0.
  runStdlibCases(r, {
                  {"table.concat({1, 2, 3}, ',')", "1,2,3"},
                  {"table.concat({1, 2, 3}, ',', 5, 6)", "3"},
                  {"table.concat({1, 2, 3}, ',', 5)", ""},
                  {"table.concat({1, 2, 3}, ',', 2)", "2,3"},
                  {"table.concat({1, {}, 3})",
                   "error: user_script:1: invalid value (table) at index 2 in table for concat"},
                  {"table.concat({1, 2}, 0)",
                   "error: user_script:1: bad argument #2 to concat (string expected, got number)"},
                  {"table.getn({1, 2, nil, 4})", "4"},
                  {"table.maxn({[1.5] = 1})", "0"},
                  {"table.insert({})", "error: user_script:1: wrong number of arguments"},
              });
  // The trailing nils do not count towards the length, so 'x' lands in slot 2.
  EXPECT_EQ(r.Run("local t = {1, nil, nil} t[3] = nil table.insert(t, 'x') print(t[2], #t)"), "x\t2\n");
  EXPECT_EQ(r.Run("local t = {1, 2} table.insert(t, nil) print(#t)"), "2\n");
  // Position 0 sets t[0] and moves nothing, while position 1 in the next case shifts both elements
  // up by one.
  EXPECT_EQ(r.Run("local t = {1, 2} table.insert(t, 0, 'z') print(t[0], #t)"), "z\t2\n");
  EXPECT_EQ(r.Run("local t = {1, 2} table.insert(t, 1, 'z') print(t[1], t[2], t[3])"), "z\t1\t2\n");
  // Once t[3] is cleared by hand, remove returns nil and the two remaining elements stay.
  EXPECT_EQ(r.Run("local t = {1, 2, 3} t[3] = nil print(table.remove(t), #t, table.getn(t))"), "nil\t2\t2\n");
  // Position 0 removes the last element, as if no position had been given. In the next case a
  // position past the end gives nil and leaves the table as it is.
  EXPECT_EQ(r.Run("local t = {1, 2, 3} print(table.remove(t, 0), #t)"), "3\t2\n");
  EXPECT_EQ(r.Run("local t = {1, 2, 3} print(table.remove(t, 9), #t)"), "nil\t3\n");
  EXPECT_EQ(r.Run("local t = {1, 2, 3} print(table.remove(t, 1), t[1], t[2], #t)"), "1\t2\t3\t2\n");
}

// In the last case the comparator says true for every pair, so no order can be expected and just
// the length and the sum are checked. The values i % 17 for 1 to 200 make 11 full rounds of 136
// plus 1 to 13, which is 1496 + 91 = 1587.
TEST(TableLib, Sort) {
  LibRunner r;
  EXPECT_EQ(r.Run("local t = {3, 1, 2} table.sort(t) print(t[1], t[2], t[3])"), "1\t2\t3\n");
  EXPECT_EQ(r.Run("local t = {3, 1, 2} table.sort(t, function(a, b) return a > b end) print(t[1], t[2], t[3])"),
            "3\t2\t1\n");
  EXPECT_EQ(r.Run("table.sort({1, 'x'})"), "error: user_script:1: attempt to compare number with string");
  EXPECT_EQ(r.Run("table.sort({1, 2}, nil)"),
            "error: user_script:1: bad argument #2 to sort (function expected, got nil)");
  // An inconsistent comparator still ends with every value kept.
  EXPECT_EQ(r.Run("local t = {} for i = 1, 200 do t[i] = i % 17 end "
                  "table.sort(t, function() return true end) local s = 0 "
                  "for i = 1, 200 do s = s + t[i] end print(#t, s)"),
            "200\t1587\n");
}

TEST(CoroutineLib, Functions) {
  LibRunner r;
  // The first resume passes a = 1 and gets 2 from the yield. The second passes 5 as the result of
  // that yield and gets 10 from the return, after which the coroutine is dead.
  EXPECT_EQ(r.Run("local co = coroutine.create(function(a) local b = coroutine.yield(a + 1) return b * 2 end) "
                  "print(coroutine.resume(co, 1)) print(coroutine.status(co)) print(coroutine.resume(co, 5)) "
                  "print(coroutine.status(co)) print(coroutine.resume(co))"),
            "true\t2\nsuspended\ntrue\t10\ndead\nfalse\tcan not resume a dead thread\n");
  // The first call stops at the yield, the second runs to the end and the third fails. Unlike
  // resume, a wrapped function raises the error instead of returning false.
  EXPECT_EQ(r.Run("local f = coroutine.wrap(function() coroutine.yield(1) end) f() f() f()"),
            "error: user_script:1: can not resume a dead thread");
  // co is declared before it is assigned so that the function body can see it. The outer resume
  // succeeds and passes on the false of the inner one.
  EXPECT_EQ(r.Run("local co co = coroutine.create(function() return coroutine.resume(co) end) "
                  "print(coroutine.resume(co))"),
            "true\tfalse\tcan not resume a running thread\n");
  // outer has resumed inner and waits for it, so its status is "normal", neither running nor
  // suspended.
  EXPECT_EQ(r.Run("local outer outer = coroutine.create(function() "
                  "local inner = coroutine.create(function() return coroutine.status(outer) end) "
                  "return coroutine.resume(inner) end) print(coroutine.resume(outer))"),
            "true\ttrue\tnormal\n");
  EXPECT_EQ(r.Run("print(coroutine.running())"), "nil\n");
  EXPECT_EQ(r.Run("coroutine.yield(1)"), "error: user_script:1: can not yield from outside of a coroutine");
  EXPECT_EQ(r.Run("coroutine.create(1)"),
            "error: user_script:1: bad argument #1 to create (function expected, got number)");
}

TEST(MathLib, Functions) {
  LibRunner r;
  // math.huge is the largest finite double here, so it is below 1/0 and doubling it gives
  // infinity. log ignores its second argument. For -7 and 3, fmod keeps the sign of the dividend
  // and gives -1, while mod follows the divisor and gives 2.
  runStdlibCases(r, {
                  {"math.huge < 1/0, math.huge * 2 == 1/0", "true\ttrue"},
                  {"math.huge", "1.7976931348623157e+308"},
                  {"math.pi", "3.141592653589793"},
                  {"math.max()", "error: user_script:1: wrong number of arguments"},
                  {"math.max(1, '3', 2), math.min(4, 2, 8)", "3\t2"},
                  {"math.log(8, 2) == math.log(8)", "true"},
                  {"math.random(3, 3)", "3"},
                  {"math.modf(-3.5)", "-3\t-0.5"},
                  {"math.frexp(8)", "0.5\t4"},
                  {"math.ldexp(0.5, 4)", "8"},
                  {"math.fmod(-7, 3), math.mod(-7, 3)", "-1\t2"},
                  {"math.floor(-1.5), math.ceil(-1.5), math.abs(-2)", "-2\t-1\t2"},
                  {"math.deg(math.pi), math.rad(180) == math.pi", "180\ttrue"},
                  {"math.acos(1), math.sqrt(16), math.pow(2, 10)", "0\t4\t1024"},
                  {"math.floor('x')", "error: user_script:1: bad argument #1 to floor (number expected, got string)"},
                  {"math.random(0)", "error: user_script:1: bad argument #1 to random (interval is empty)"},
                  {"math.random(5, 4)", "error: user_script:1: bad argument #2 to random (interval is empty)"},
                  {"math.random('1')", "1"},
                  {"math.random('3x')", "error: user_script:1: bad argument #1 to random (number expected, got string)"},
              });
  // Prints something for a bad draw alone, so the single "true" proves that all 200 draws were
  // whole numbers from 1 to 5.
  EXPECT_EQ(r.Run("for i = 1, 200 do local x = math.random(5) "
                  "if x < 1 or x > 5 or x ~= math.floor(x) then print('bad', x) end end "
                  "local f = math.random() print(f >= 0 and f < 1)"),
            "true\n");
  // The shared generator repeats after the same seed; restore a clock seed.
  EXPECT_EQ(r.Run("math.randomseed(42) local a = math.random(1000000) math.randomseed(42) "
                  "print(a == math.random(1000000))"),
            "true\n");
  util::RandSeed(util::UsTime());
}

TEST(BitLib, Functions) {
  LibRunner r;
  // Results are signed 32-bit numbers: 2^32 + 5 wraps to 5, and both 1.5 and 2.5 round to the even
  // 2. Shift counts use their low five bits, so a shift by 32 changes nothing and a rotation by 33
  // acts like 1. A negative tohex width asks for capitals and eight digits are the most it gives,
  // even for the last width, whose negation does not fit in 32 bits.
  runStdlibCases(r, {
                  {"bit.tobit(4294967295), bit.tobit(2^32 + 5), bit.tobit(1.5), bit.tobit(2.5)", "-1\t5\t2\t2"},
                  {"bit.bnot(0), bit.band(0xff, 0x0f, 0x3c), bit.bxor(5)", "-1\t12\t5"},
                  {"bit.bor()", "error: user_script:1: bad argument #1 to bor (number expected, got nil)"},
                  {"bit.lshift(1, 31), bit.lshift(1, 32), bit.rshift(-1, 28), bit.arshift(-256, 4)",
                   "-2147483648\t1\t15\t-16"},
                  {"bit.rol(1, 33), bit.ror(1, 1), bit.bswap(1), bit.bswap(255)",
                   "2\t-2147483648\t16777216\t-16777216"},
                  {"bit.tohex(255), bit.tohex(255, 2), bit.tohex(255, -4), bit.tohex(-1, 12), bit.tohex(1, 0)",
                   "000000ff\tff\t00FF\tffffffff\t"},
                  {"bit.band('13', 1), bit.bor(' 0x10 ', 3)", "1\t19"},
                  {"bit.bor({}, 3)", "error: user_script:1: bad argument #1 to bor (number expected, got table)"},
                  {"bit.tohex(0x12345678, -2147483648)", "12345678"},
              });
}

}  // namespace
}  // namespace velk::lua::testing
