// Coroutines: resume, yield, status, errors inside, wrap, and hooks.
#include <gtest/gtest.h>

#include "lua_runner.h"

namespace velk::lua {
namespace {

// One Lua program and its whole expected output. Each row becomes two tests, a plain run and a run
// under collection stress, so a program must print the same text no matter when memory is
// collected.
struct Program {
  // Becomes the last part of the test name, so it must be unique in the table and use only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  const char* src;
  // Everything the program prints, with a tab between values and a newline after each print. In
  // the first row the resumes give 1 + 2 = 3, then 10 * 2 = 20, then 3 + 4 = 7 with 'end'. The
  // empty last line of status_running_and_normal comes from printing coroutine.running() on the
  // main thread.
  const char* want;
};

// Besides the normal exchange of values, the rows cover places where control leaves a coroutine in
// an unusual way: a yield in tail position, a host function as the body, and a yield refused
// inside pcall. Refusals arrive as false and a message from the resume that was refused, so nested
// resumes stack their flags: in resume_normal_refused the outer and inner resumes each add true
// before the false.
const Program kPrograms[] = {
    {"resume_yield_values",
     "local co = coroutine.create(function(a, b)\n"
     "  local c = coroutine.yield(a + b)\n"
     "  local d, e = coroutine.yield(c * 2)\n"
     "  return d + e, 'end'\n"
     "end)\n"
     "print(coroutine.resume(co, 1, 2))\n"
     "print(coroutine.status(co))\n"
     "print(coroutine.resume(co, 10))\n"
     "print(coroutine.resume(co, 3, 4))\n"
     "print(coroutine.status(co))\n"
     "print(coroutine.resume(co))\n",
     "true\t3\nsuspended\ntrue\t20\ntrue\t7\tend\ndead\nfalse\tcan not resume a dead thread\n"},
    {"yield_pads_missing_values",
     "local co = coroutine.create(function()\n"
     "  local a, b = coroutine.yield()\n"
     "  return a, b\n"
     "end)\n"
     "coroutine.resume(co)\n"
     "print(coroutine.resume(co, 1))\n",
     "true\t1\tnil\n"},
    {"status_running_and_normal",
     "local outer\n"
     "local inner = coroutine.create(function()\n"
     "  print('inner sees outer', coroutine.status(outer))\n"
     "end)\n"
     "outer = coroutine.create(function()\n"
     "  print('outer sees itself', coroutine.status(outer))\n"
     "  coroutine.resume(inner)\n"
     "end)\n"
     "coroutine.resume(outer)\n"
     "print(coroutine.running())\n",
     "outer sees itself\trunning\ninner sees outer\tnormal\n\n"},
    {"resume_running_refused",
     "local co\n"
     "co = coroutine.create(function() return coroutine.resume(co) end)\n"
     "print(coroutine.resume(co))\n",
     "true\tfalse\tcan not resume a running thread\n"},
    {"resume_normal_refused",
     "local outer\n"
     "local inner = coroutine.create(function() return coroutine.resume(outer) end)\n"
     "outer = coroutine.create(function() return coroutine.resume(inner) end)\n"
     "print(coroutine.resume(outer))\n",
     "true\ttrue\tfalse\tcan not resume a running thread\n"},
    {"error_inside_coroutine",
     "local co = coroutine.create(function() local x = nil; return x.f end)\n"
     "print(coroutine.resume(co))\n"
     "print(coroutine.status(co))\n"
     "local co2 = coroutine.create(function() error({code = 5}) end)\n"
     "local ok, e = coroutine.resume(co2)\n"
     "print(ok, e.code)\n",
     "false\tuser_script:1: attempt to index a non-table object(nil) with key 'f'\ndead\n"
     "false\t5\n"},
    {"wrap",
     "local gen = coroutine.wrap(function() for i = 1, 3 do coroutine.yield(i) end end)\n"
     "print(gen(), gen(), gen())\n"
     "local bad = coroutine.wrap(function() error('inside') end)\n"
     "print(pcall(bad))\n"
     "print(pcall(bad))\n",
     "1\t2\t3\nfalse\tuser_script:3: inside\nfalse\tuser_script:5: can not resume a dead thread\n"},
    {"yield_outside_coroutine",
     "print(pcall(coroutine.yield, 1))\n",
     "false\tuser_script:1: can not yield from outside of a coroutine\n"},
    {"yield_across_pcall_refused",
     "local co = coroutine.create(function() return pcall(coroutine.yield, 1) end)\n"
     "print(coroutine.resume(co))\n",
     "true\tfalse\tuser_script:1: attempt to yield across a nested call\n"},
    {"host_function_body",
     "local co = coroutine.create(select)\n"
     "print(coroutine.resume(co, 2, 'a', 'b'))\n"
     "print(coroutine.status(co))\n",
     "true\tb\ndead\n"},
    {"tail_yield_then_finish",
     "local co = coroutine.create(function(x) return coroutine.yield(x) end)\n"
     "print(coroutine.resume(co, 1))\n"
     "print(coroutine.resume(co, 2, 3))\n"
     "print(coroutine.status(co))\n",
     "true\t1\ntrue\t2\t3\ndead\n"},
    {"tail_call_host_finishes",
     "local co = coroutine.create(function(...) return select('#', ...) end)\n"
     "print(coroutine.resume(co, 1, 2))\n"
     "print(coroutine.status(co))\n",
     "true\t2\ndead\n"},
    {"bottom_frame_name",
     "local co = coroutine.create(function() print(traceback('t')) end)\n"
     "coroutine.resume(co)\n",
     "t\nstack traceback:\n\tuser_script:1: in corountine\n\t[G]: ?\n"},
    {"nested_resume_depth_is_bounded",
     "local function nest(n)\n"
     "  local ok, e = coroutine.resume(coroutine.create(nest), n + 1)\n"
     "  if not ok then error(e, 0) end\n"
     "  return e\n"
     "end\n"
     "print(pcall(nest, 1))\n",
     "false\tuser_script:2: stack overflow\n"},
    {"many_ping_pongs",
     "local co = coroutine.create(function(v) while true do v = coroutine.yield(v + 1) end end)\n"
     "local v = 0\n"
     "for i = 1, 1000 do local _, r = coroutine.resume(co, v) v = r end\n"
     "print(v)\n",
     "1000\n"},
};

// Holds no Lua state; it only hands a row to each test through GetParam. Every test builds its own
// runner, so globals, hooks and dead coroutines cannot pass from one program to the next.
class CoroutineProgram : public ::testing::TestWithParam<Program> {};

// The baseline for the stress test below: if both fail, the coroutine logic is at fault, and if
// only the stress run fails, suspect a value the collector did not see.
TEST_P(CoroutineProgram, Output) {
  testing::LuaRunner r;
  EXPECT_EQ(r.Run(GetParam().src), GetParam().want);
}

// Collecting at every safe point must not change any result.
TEST_P(CoroutineProgram, OutputUnderCollectionStress) {
  testing::LuaRunner r;
  // Set before Run so that the whole program executes under stress. Values held only by a
  // suspended coroutine, or on their way between two stacks during a resume or yield, must still
  // count as reachable; one missed there would be freed early and could change the output.
  r.L->G->gcStress = true;
  EXPECT_EQ(r.Run(GetParam().src), GetParam().want);
}

// The lambda replaces the default numeric suffix with the row's name, giving names such as
// Lua/CoroutineProgram.Output/wrap, so a single program can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Lua, CoroutineProgram, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

// The time-limit hook of the main state reaches a coroutine only when the
// state lends its hooks to resumed coroutines.
TEST(CoroutineHooks, MainHooksReachCoroutinesOnlyWhenShared) {
  // The loop runs 10000 times at one or more instructions a turn, so a hook firing every 100
  // instructions is called about 100 times or more if it reaches the coroutine, well above 50. The
  // main chunk alone runs far too few instructions for that. Testing ev keeps other events out of
  // n, and the hook is removed before the result is printed.
  const char* src =
      "local n = 0\n"
      "sethook(function(ev) if ev == 'count' then n = n + 1 end end, 'c', 100)\n"
      "local co = coroutine.create(function() for i = 1, 10000 do end end)\n"
      "coroutine.resume(co)\n"
      "sethook()\n"
      "print(n > 50)\n";
  // Both settings run the same program, so the sharing switch is the only difference between the
  // two outcomes. A new runner each time keeps the first setting from affecting the second.
  for (bool share : {false, true}) {
    testing::LuaRunner r;
    // Must come before Run, since the coroutine is created and resumed inside the program.
    r.L->SetCoroutineHooks(share);
    EXPECT_EQ(r.Run(src), share ? "true\n" : "false\n") << share;
  }
}

// An error raised by the hook has to unwind the coroutine it interrupted and come back as a failed
// resume, leaving the main chunk running. The third call, after about 3000 instructions, raises
// it, so n is 3 and the coroutine is dead.
TEST(CoroutineHooks, CountHookStopsEndlessLoopInCoroutine) {
  // Serves both programs below. The first one clears its hook before it ends, so the second starts
  // without one. In the second, a single resume runs far fewer than 1000 instructions, so a count
  // restarted at each resume would never fire inside the coroutine and n would stay low.
  testing::LuaRunner r;
  // Required for the test to end: without shared hooks nothing would interrupt the endless loop.
  r.L->SetCoroutineHooks(true);
  EXPECT_EQ(r.Run("local n = 0\n"
                  "sethook(function(ev) if ev == 'count' then n = n + 1\n"
                  "  if n == 3 then error('too long') end end end, 'c', 1000)\n"
                  "local co = coroutine.create(function() while true do end end)\n"
                  "print(coroutine.resume(co))\n"
                  "sethook()\n"
                  "print(n, coroutine.status(co))\n"),
            "false\tuser_script:3: too long\n3\tdead\n");
  // A coroutine that yields often still reaches the limit: the counter is
  // shared, not restarted at each resume.
  EXPECT_EQ(r.Run("local n = 0\n"
                  "sethook(function(ev) if ev == 'count' then n = n + 1 end end, 'c', 1000)\n"
                  "local co = coroutine.create(function()\n"
                  "  while true do for i = 1, 20 do end coroutine.yield() end end)\n"
                  "for i = 1, 1000 do coroutine.resume(co) end\n"
                  "sethook()\n"
                  "print(n > 30)\n"),
            "true\n");
}

// Checks the opposite direction of sharing: a hook the coroutine installs for itself must survive
// its yield and resume, yet must not run for the main thread in between.
TEST(CoroutineHooks, HookSetInsideCoroutineStaysThere) {
  testing::LuaRunner r;
  // Sharing is switched on because this is the harder case: hooks may pass from the main state to
  // the coroutine, and the test shows that they do not pass back.
  r.L->SetCoroutineHooks(true);
  // The hook fires on every instruction, so even a short leak would show. The main loop of 100
  // turns runs while the coroutine is suspended and must leave m unchanged, giving 0; the second
  // resume then runs the coroutine's own loop and must raise m above the saved value.
  EXPECT_EQ(r.Run("local m = 0\n"
                  "local co = coroutine.create(function()\n"
                  "  sethook(function() m = m + 1 end, 'c', 1)\n"
                  "  coroutine.yield()\n"
                  "  for i = 1, 10 do end\n"
                  "end)\n"
                  "coroutine.resume(co)\n"
                  "local before = m\n"
                  "for i = 1, 100 do end\n"
                  "local mainOnly = m - before\n"
                  "coroutine.resume(co)\n"
                  "print(mainOnly, m > before)\n"),
            "0\ttrue\n");
  // The printed 0 only proves that no hook ran during the main loop. This looks at the main thread
  // directly, to show that no hook is left installed there after the coroutine has finished.
  EXPECT_EQ(r.L->cthook, nullptr);
}

}  // namespace
}  // namespace velk::lua
