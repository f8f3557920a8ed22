// The collector: cycles reclaimed, live values kept, memory flat over many
// iterations, and the per-run memory budget.
#include <gtest/gtest.h>

#include "lua_runner.h"

namespace velk::lua {
namespace {

constexpr const char* kCycles =
    "for i = 1, 30000 do\n"
    "  local t = {}\n"
    "  t.self = t\n"
    "  local a, b = {}, {}\n"
    "  a.other, b.other = b, a\n"
    "  local f\n"
    "  f = function() return f, t end\n"
    "  local s = 'k' .. i\n"
    "end\n";

TEST(Gc, CyclesAreReclaimedAndMemoryStaysFlat) {
  testing::LuaRunner r;
  Heap& heap = r.L->G->heap;
  fullGC(r.L.get());
  size_t base = heap.Bytes();
  std::vector<size_t> after;
  for (int run = 0; run < 3; run++) {
    ASSERT_EQ(r.Run(kCycles), "");
    // Collections ran during the loop: far less than 30000 iterations of
    // tables, closures and strings stay allocated.
    EXPECT_LT(heap.Bytes(), base + 8u * 1024 * 1024) << run;
    fullGC(r.L.get());
    after.push_back(heap.Bytes());
  }
  EXPECT_LT(after.back(), base + 64 * 1024);
  EXPECT_LE(after.back(), after.front() + 4 * 1024);
}

TEST(Gc, ReachableValuesSurvive) {
  testing::LuaRunner r;
  LTable* keep = r.L->NewTable();
  r.L->G->Registry->RawSetString("keep", LObject(LTTable, keep));
  keep->RawSetString("s", r.L->NewString("still here"));
  ASSERT_EQ(r.Run("local reg = {}\n"
                  "for i = 1, 2000 do reg[i] = {v = 'x' .. i} end\n"
                  "collectgarbage()\n"
                  "print(reg[1].v, reg[2000].v)\n"),
            "x1\tx2000\n");
  fullGC(r.L.get());
  EXPECT_EQ(String(keep->RawGetString("s")), "still here");
}

// A closure over a local of a suspended coroutine keeps that coroutine's
// stack alive after the coroutine itself is dropped.
TEST(Gc, OpenUpvalueKeepsCoroutineStack) {
  testing::LuaRunner r;
  EXPECT_EQ(r.Run("local get\n"
                  "do\n"
                  "  local co = coroutine.create(function()\n"
                  "    local v = {n = 41}\n"
                  "    get = function() v.n = v.n + 1 return v.n end\n"
                  "    coroutine.yield()\n"
                  "  end)\n"
                  "  coroutine.resume(co)\n"
                  "end\n"
                  "collectgarbage()\n"
                  "print(get())\n"),
            "42\n");
}

TEST(Gc, DroppedCoroutinesAreReclaimed) {
  testing::LuaRunner r;
  Heap& heap = r.L->G->heap;
  fullGC(r.L.get());
  size_t base = heap.Bytes();
  ASSERT_EQ(r.Run("for i = 1, 5000 do\n"
                  "  local co = coroutine.create(function(x) coroutine.yield(x) end)\n"
                  "  coroutine.resume(co, i)\n"
                  "end\n"),
            "");
  fullGC(r.L.get());
  EXPECT_LT(heap.Bytes(), base + 64 * 1024);
}

// Collecting at every safe point must never free a value still in use.
TEST(Gc, StressCollectionKeepsProgramsCorrect) {
  testing::LuaRunner r;
  r.L->G->gcStress = true;
  EXPECT_EQ(r.Run("local V = {__concat = function(a, b) return 'v' .. tostring(b) end,\n"
                  "  __index = function(t, k) return {k = k} end,\n"
                  "  __add = function(a, b) return {sum = 3} end}\n"
                  "local t = setmetatable({}, V)\n"
                  "local parts = {}\n"
                  "for i = 1, 30 do parts[#parts + 1] = (t .. ('x' .. i .. 'y')) .. t.key.k end\n"
                  "local co = coroutine.wrap(function(a)\n"
                  "  local acc = {}\n"
                  "  for i = 1, 5 do acc[i] = a .. i a = coroutine.yield(acc) end\n"
                  "  return acc\n"
                  "end)\n"
                  "local res\n"
                  "for i = 1, 6 do res = co('s' .. i) end\n"
                  "local function mk(n) local s = {} for i = 1, n do s[i] = function() return i end end return s end\n"
                  "local fs = mk(20)\n"
                  "print(parts[30], res[1], res[5], fs[20](), (t + t).sum)\n"),
            "vx30ykey\ts11\ts55\t20\t3\n");
}

TEST(Gc, RunMemoryBudgetRaisesNotEnoughMemory) {
  testing::LuaRunner r;
  const char* hog =
      "local t = {}\n"
      "for i = 1, 1000000 do t[i] = {i} end\n"
      "print('finished')\n";
  r.L->SetMemoryLimit(4u * 1024 * 1024);
  EXPECT_EQ(r.Run(hog), "error: not enough memory");
  // The budget is per run: a modest script afterwards runs normally, and so
  // does the same hog without a budget.
  r.L->SetMemoryLimit(4u * 1024 * 1024);
  EXPECT_EQ(r.Run("local t = {} for i = 1, 1000 do t[i] = {i} end print(#t)"), "1000\n");
  r.L->SetMemoryLimit(4u * 1024 * 1024);
  EXPECT_EQ(r.Run("local s = 'x' for i = 1, 30 do s = s .. s end print(#s)"),
            "error: not enough memory");
  r.L->SetMemoryLimit(4u * 1024 * 1024);
  EXPECT_EQ(r.Run("local t = {} t[60000000] = 1 print('stored')"), "error: not enough memory");
  r.L->SetMemoryLimit(0);
  EXPECT_EQ(r.Run("local t = {} for i = 1, 100000 do t[i] = {i} end print('done')"), "done\n");
}

}  // namespace
}  // namespace velk::lua
