// Lua programs with their expected output.
#include <gtest/gtest.h>

#include "lua_runner.h"

namespace velk::lua {
namespace {

// One script and the exact text it must print. The entries serve two uses: ProgramTest runs each
// in a fresh state, with and without collection stress, while VmFrames runs them one after another
// in a single state. An entry must therefore give the same output whatever ran before it, so it
// should keep to locals and leave no hook or changed library table behind.
struct Program {
  // Becomes the last part of the gtest name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Adjacent literals join into one string, so a script line ends only where "\n" is written.
  // Error texts in `want` carry these line numbers: putting a line in front of a failing one
  // shifts its `user_script:N`.
  const char* src;
  // Compared as a whole, tabs between printed values and the newline after each print included.
  const char* want;
};

// Expected values follow from Lua's rules. In multiple_returns, a call that is not last in a list
// is cut to one value, so `{mr(), mr()}` holds 1 + 3 = 4 elements and `print(mr(), 10)` shows 1
// and 10. In generic_for the sum is 1*10 + 2*20 + 3*30 = 140, and pairs also meets `x`, which
// makes 4 keys. In le_falls_back_to_lt, `x <= y` is worked out as `not (y < x)`: 2 < 1 is false,
// so the answer is true. Error wordings are matched literally, so rewording a message means
// editing its entry here.
const Program kPrograms[] = {
    {"closures_keep_own_state",
     "local function counter()\n"
     "  local n = 0\n"
     "  return function() n = n + 1 return n end\n"
     "end\n"
     "local c1, c2 = counter(), counter()\n"
     "print(c1(), c1(), c2())\n",
     "1\t2\t1\n"},
    {"loop_closures_capture_each_iteration",
     "local fs = {}\n"
     "for i = 1, 3 do fs[i] = function() return i end end\n"
     "print(fs[1](), fs[2](), fs[3]())\n",
     "1\t2\t3\n"},
    {"shared_upvalue_seen_by_both",
     "local function pair()\n"
     "  local v = 1\n"
     "  return function(x) v = x end, function() return v end\n"
     "end\n"
     "local set, get = pair()\n"
     "set(5) print(get()) set('x') print(get())\n",
     "5\nx\n"},
    {"recursive_local_function",
     "local function fact(n) if n <= 1 then return 1 end return n * fact(n - 1) end\n"
     "print(fact(10))\n",
     "3628800\n"},
    {"varargs",
     "local function f(...) return select('#', ...), ... end\n"
     "print(f(1, nil, 3))\n"
     "local function g(a, ...) local t = {...} return a, #t end\n"
     "print(g(1, 2, 3, 4))\n"
     "local function h(...) local a, b = ... return a, b end\n"
     "print(h(7))\n",
     "3\t1\tnil\t3\n1\t3\n7\tnil\n"},
    {"multiple_returns",
     "local function mr() return 1, 2, 3 end\n"
     "local t = {mr(), mr()}\n"
     "print(#t, (mr()))\n"
     "local a, b, c, d = mr()\n"
     "print(a, b, c, d)\n"
     "print(mr(), 10)\n"
     "print(10, mr())\n",
     "4\t1\n1\t2\t3\tnil\n1\t10\n10\t1\t2\t3\n"},
    {"tail_call_results",
     "local function last(...) return select('#', ...) end\n"
     "local function tc(...) return last(...) end\n"
     "print(tc(1, 2, 3), tc())\n",
     "3\t0\n"},
    {"arith_metamethods",
     "local V = {}\n"
     "V.__add = function(a, b) return setmetatable({x = a.x + b.x}, V) end\n"
     "V.__eq = function(a, b) return a.x == b.x end\n"
     "V.__lt = function(a, b) return a.x < b.x end\n"
     "V.__le = function(a, b) return a.x <= b.x end\n"
     "V.__unm = function(a) return setmetatable({x = -a.x}, V) end\n"
     "V.__len = function(a) return 42 end\n"
     "V.__concat = function(a, b)\n"
     "  local l = type(a) == 'table' and a.x or a\n"
     "  local r = type(b) == 'table' and b.x or b\n"
     "  return 'V' .. l .. r\n"
     "end\n"
     "local a, b = setmetatable({x = 1}, V), setmetatable({x = 2}, V)\n"
     "print((a + b).x, a == b, a < b, a <= b, b < a, (-a).x, #a, a .. 's', 's' .. b)\n"
     "print(a == setmetatable({x = 1}, V), rawequal(a, setmetatable({x = 1}, V)))\n",
     "3\tfalse\ttrue\ttrue\tfalse\t-1\t42\tV1s\tVs2\ntrue\tfalse\n"},
    {"le_falls_back_to_lt",
     "local M = {__lt = function(a, b) return a.v < b.v end}\n"
     "local x, y = setmetatable({v = 1}, M), setmetatable({v = 2}, M)\n"
     "print(x <= y, y <= x, x >= y)\n",
     "true\tfalse\tfalse\n"},
    {"index_chains_newindex_call",
     "local base = {greet = function(self) return 'hi ' .. self.name end}\n"
     "local mid = setmetatable({}, {__index = base})\n"
     "local obj = setmetatable({name = 'bob'}, {__index = mid})\n"
     "print(obj:greet())\n"
     "local log = {}\n"
     "local proxy = setmetatable({}, {__newindex = function(t, k, v)\n"
     "  log[#log + 1] = k .. '=' .. tostring(v) end})\n"
     "proxy.a = 1 proxy.b = 2\n"
     "print(#log, log[1], log[2], rawget(proxy, 'a'))\n"
     "local callable = setmetatable({}, {__call = function(self, x, y) return x + y end})\n"
     "print(callable(3, 4))\n"
     "local d = setmetatable({}, {__index = function(t, k) return k .. '!' end})\n"
     "print(d.foo, d[1])\n",
     "hi bob\n2\ta=1\tb=2\tnil\n7\nfoo!\t1!\n"},
    {"metatable_protection",
     "local t = setmetatable({}, {__metatable = 'locked'})\n"
     "print(getmetatable(t))\n",
     "locked\n"},
    {"numbers_and_strings",
     "print('10' + 1, ' 10 ' + 1, '0x10' + 1, 10 .. 20)\n"
     "print(5 % 3, -5 % 3, 5 % -3, -5 % -3, 5.5 % 2, -3 % 3)\n"
     "print('a' .. 1 .. 2.5, 2 ^ 10, 1 / 0, -(0 / 0) ~= -(0 / 0))\n"
     "print('a' < 'b', 'abc' < 'abd', 'ab' < 'abc', '10' < '9', #'hello')\n",
     "11\t11\t17\t1020\n2\t1\t-1\t-2\t1.5\t0\na12.5\t1024\t+Inf\ttrue\n"
     "true\ttrue\ttrue\ttrue\t5\n"},
    {"length_of_tables",
     "local t = {1, 2, 3}\n"
     "t[3] = nil\n"
     "print(#t, #{1, nil, 3}, #{})\n",
     "2\t3\t0\n"},
    {"generic_for",
     "local t = {10, 20, 30, x = 1}\n"
     "local s = 0\n"
     "for i, v in ipairs(t) do s = s + i * v end\n"
     "local keys = 0\n"
     "for k, v in pairs(t) do keys = keys + 1 end\n"
     "print(s, keys)\n",
     "140\t4\n"},
    {"numeric_for",
     "local s = ''\n"
     "for i = 10, 1, -3 do s = s .. i .. ',' end\n"
     "for i = 1, 0 do s = s .. 'never' end\n"
     "print(s)\n",
     "10,7,4,1,\n"},
    {"long_table_constructor",
     "local function three() return 'a', 'b', 'c' end\n"
     "local t = {1,2,3,4,5,6,7,8,9,10,1,2,3,4,5,6,7,8,9,10,1,2,3,4,5,6,7,8,9,10,\n"
     "1,2,3,4,5,6,7,8,9,10,1,2,3,4,5,6,7,8,9,10,1,2,3,4,5,6,7,8,9,10,\n"
     "1,2,3,4,5,6,7,8,9,10,1,2,3,4,5,6,7,8,9,10,1,2,3,4,5,6,7,8,9,10,\n"
     "1,2,3,4,5,6,7,8,9,10,1,2,3,4,5,6,7,8,9,10,1,2,3,4,5,6,7,8,9,10, three()}\n"
     "print(#t, t[50], t[51], t[120], t[123])\n",
     "123\t10\t1\t10\tc\n"},
    {"runtime_error_messages",
     "print(pcall(function() return 1 < '2' end))\n"
     "print(pcall(function() return {} < {} end))\n"
     "print(pcall(function() return 'abc' + 1 end))\n"
     "print(pcall(function() return 10 + {} end))\n"
     "print(pcall(function() return 'a' .. {} end))\n"
     "print(pcall(function() local x return x.y end))\n"
     "print(pcall(function() local x x() end))\n"
     "print(pcall(function() for i = 'a', 2 do end end))\n"
     "print(pcall(function() return -{} end))\n"
     "print(pcall(function() return #nil end))\n",
     "false\tuser_script:1: attempt to compare number with string\n"
     "false\tuser_script:2: attempt to compare table with table\n"
     "false\tuser_script:3: cannot perform add operation between string and number\n"
     "false\tuser_script:4: cannot perform add operation between number and table\n"
     "false\tuser_script:5: cannot perform concat operation between string and table\n"
     "false\tuser_script:6: attempt to index a non-table object(nil) with key 'y'\n"
     "false\tuser_script:7: attempt to call a non-function object\n"
     "false\tuser_script:8: for statement init must be a number\n"
     "false\tuser_script:9: __unm undefined\n"
     "false\tuser_script:10: __len undefined\n"},
    {"errors_with_levels_and_values",
     "local function lvl1() error('one') end\n"
     "local function lvl0() error('zero', 0) end\n"
     "local function tab() error({code = 7}) end\n"
     "print(pcall(lvl1))\n"
     "print(pcall(lvl0))\n"
     "local ok, e = pcall(tab) print(ok, e.code)\n"
     "print(pcall(error))\n",
     "false\tuser_script:1: one\nfalse\tzero\nfalse\t7\nfalse\tnil\n"},
    {"nested_pcall_and_handler",
     "local function boom() error('boom') end\n"
     "print(xpcall(boom, function(m) return 'handled: ' .. m end))\n"
     "print(pcall(pcall, boom))\n"
     "print(select('#', pcall(function() return 1, 2, 3 end)))\n",
     "false\thandled: user_script:1: boom\ntrue\tfalse\tuser_script:1: boom\n4\n"},
    {"traceback",
     "local function inner() print(traceback('tb')) end\n"
     "local function outer() inner() end\n"
     "outer()\n",
     "tb\nstack traceback:\n\tuser_script:1: in function 'inner'\n"
     "\tuser_script:2: in function 'outer'\n\tuser_script:3: in main chunk\n\t[G]: ?\n"},
    {"deep_recursion_overflows",
     "local function r(n) return 1 + r(n + 1) end\n"
     "print(pcall(r, 1))\n",
     "false\tuser_script:1: stack overflow\n"},
    {"host_reentry_is_bounded",
     "local function r() local ok, e = pcall(r) error(e, 0) end\n"
     "print(pcall(r))\n",
     "false\tuser_script:1: stack overflow\n"},
    {"metamethod_recursion_is_bounded",
     "local t t = setmetatable({}, {__index = function(s, k) return t[k] end})\n"
     "local ok, e = pcall(function() return t.x end)\n"
     "print(ok, e)\n",
     "false\tuser_script:1: stack overflow\n"},
    // The loop's backward jump threads through the break to the next word
    // and becomes NOP; the iterator loop must then fall through.
    {"generic_for_whose_body_starts_with_break",
     "for k in pairs({1}) do break end print('after')\n"
     "for k in pairs({1}) do do break end end print('after do')\n"
     "local n = 0\n"
     "for k in pairs({1, 2}) do if k then break end n = n + 1 end print(n)\n",
     "after\nafter do\n0\n"},
    // The vararg goes straight into the local t: neither the expressions
    // after it nor the VARARG itself may disturb the register that holds
    // the field's key.
    {"vararg_into_last_local_target_keeps_earlier_keys",
     "local function f(...)\n"
     "  local c, t = {}, 1\n"
     "  c.k2, t = 5, ..., 7\n"
     "  c.k3, t = c, ..., ...\n"
     "  return c.k2, c.k3 == c, t\n"
     "end\n"
     "print(f(8, 9))\n",
     "5\ttrue\t8\n"},
};

// The fixture holds no state: each test body builds its own runner, so programs cannot influence
// one another here.
class ProgramTest : public ::testing::TestWithParam<Program> {};

TEST_P(ProgramTest, Output) {
  testing::LuaRunner r;
  EXPECT_EQ(r.Run(GetParam().src), GetParam().want);
}

// Collecting at every safe point must not change any result.
TEST_P(ProgramTest, OutputUnderCollectionStress) {
  testing::LuaRunner r;
  // Set between building the runner and running the script, so the script itself executes under
  // stress. An object still in use but not reachable for the collector would show up as different
  // output or a crash.
  r.L->G->gcStress = true;
  EXPECT_EQ(r.Run(GetParam().src), GetParam().want);
}

// Without this the TEST_P bodies would have no parameters to run with. The lambda replaces gtest's
// numeric suffixes by the program names, giving for example `Lua/ProgramTest.Output/varargs`,
// which can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Lua, ProgramTest, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

// In the second case the assignment sits in a function the chunk does not call, so finding it
// cannot depend on executing it. The last case writes through a local alias of `_G`, which is a
// table store and not a global assignment, and is accepted.
TEST(VmLoad, GlobalAssignmentsAreRefused) {
  testing::LuaRunner r;
  struct Case {
    const char* src;
    bool refused;
  };
  // Each element names its type because `auto` deduction over a braced list needs it.
  for (const Case& c : {Case{"a = 1", true}, Case{"local function f() g = 1 end", true},
                        Case{"function f() end", true}, Case{"local a = 1", false},
                        Case{"local t = _G t.a = 1", false}}) {
    // One state serves the whole loop, so a refused script must not spoil the loads after it.
    auto [fn, err] = r.L->Load(c.src, "user_script");
    // Holds for refused scripts too: a caller has to look at the error, not at the function, to
    // learn of a refusal.
    EXPECT_NE(fn, nullptr) << c.src;
    // Checks both directions: a missing refusal fails, and so does an error on an accepted script.
    EXPECT_EQ(err != nullptr, c.refused) << c.src;
    if (err) {
      EXPECT_EQ(err->Error(), "Script attempted to create global variable");
    }
  }
}

// Unlike a refused global assignment, a script that does not parse yields no function at all.
TEST(VmLoad, SyntaxErrorsComeBackAsSyntaxKind) {
  testing::LuaRunner r;
  auto [fn, err] = r.L->Load("local = 1", "user_script");
  EXPECT_EQ(fn, nullptr);
  // ASSERT, since the lines below dereference the error and would crash on null.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type, ApiErrorSyntax);
  // Only presence is checked, which leaves the wording of the parser's message free to change.
  EXPECT_FALSE(err->Cause.empty());
}

// The loop makes no calls, so only the hook can end it; were count events not delivered, this test
// would hang instead of failing. The third event raises the error inside the hook, and it surfaces
// in the interrupted code, where pcall catches it with the hook's own line, 3. The hook also tests
// `ev` because the 'c' mask asks for call events. The final n of 3 shows that no further count
// event came before `sethook()` removed the hook.
TEST(VmHooks, CountHookStopsEndlessLoop) {
  testing::LuaRunner r;
  EXPECT_EQ(r.Run("local n = 0\n"
                  "sethook(function(ev) if ev == 'count' then n = n + 1\n"
                  "  if n == 3 then error('too long') end end end, 'c', 1000)\n"
                  "local ok, err = pcall(function() while true do end end)\n"
                  "sethook()\n"
                  "print(ok, err, n)\n"),
            "false\tuser_script:3: too long\t3\n");
}

// Call and return events pass no line, hence `l or ''`. The expected list also fixes what is not
// reported: the lines and calls of the hook itself, and the return from the `sethook` that
// installs it. The trailing space comes from the joining loop.
TEST(VmHooks, LineCallAndReturnEvents) {
  testing::LuaRunner r;
  EXPECT_EQ(r.Run("local ev = {}\n"
                  "local function f() return 1 end\n"
                  "sethook(function(e, l) ev[#ev + 1] = e .. (l or '') end, 'crl', 0)\n"
                  "local x = f()\n"
                  "sethook()\n"
                  "local s = ''\n"
                  "for i = 1, #ev do s = s .. ev[i] .. ' ' end\n"
                  "print(s)\n"),
            // line 4, the call of f, line 2 inside f, its return, line 5 and
            // the call of sethook that removes the hooks
            "line4 call line2 return line5 call \n");
}

}  // namespace
}  // namespace velk::lua

namespace velk::lua {
namespace {

// The auto-growing frame stack runs the same programs.
TEST(VmFrames, AutoGrowingFrameStackRunsPrograms) {
  // Starting from the runner's own defaults keeps the frame stack setting the one difference from
  // the other tests.
  Options o = testing::LuaRunner::defaultOptions();
  o.MinimizeStackMemory = true;
  testing::LuaRunner r(o);
  // Proves the option reached the state; otherwise the programs could pass on the other kind of
  // stack and show nothing.
  EXPECT_TRUE(r.L->stack.autoGrow);
  // All programs share this state, so those after the stack overflow entries run on a stack that
  // has already been driven to its limit and unwound.
  for (const Program& p : kPrograms) EXPECT_EQ(r.Run(p.src), p.want) << p.name;
  // Frames must be gone after errors as well as after normal returns, as many of the programs
  // leave calls through pcall.
  EXPECT_EQ(r.L->stack.Sp(), 0);
  // The segment index has to come back to its start too, not just the frame count.
  EXPECT_EQ(r.L->stack.grow.segIdx, 0);
}

}  // namespace
}  // namespace velk::lua
