// Interpreter kernels next to the same work in C++.
#include <benchmark/benchmark.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "lua/arith.h"
#include "lua/state.h"

namespace {

using namespace velk::lua;

// Runs small Lua scripts through the interpreter and times them beside C++ functions doing
// comparable work. A Kernel prepares a state, runs the script once to obtain the function it
// returns, and then calls that function for every iteration, so compiling and setup stay outside
// the timing. The script's only library functions are the host functions defined here, installed
// as the coroutine table and join. A host function returns how many results it pushed; hostYield
// returns -1 instead, which the ping-pong script relies on to suspend.
int hostYield(LState*) { return -1; }

int hostCreate(LState* L) {
  L->Push(LObject(LTThread, NewCoroutine(L, L->Get(1).Function())));
  return 1;
}

// The coroutine itself is the first argument and is not passed on: resume(co, v) has a top of 2,
// so one value is handed over.
int hostResume(LState* L) { return Resume(L, L->ToThread(1), L->GetTop() - 1); }

// join(t, sep): the elements of t's array part joined by sep.
int hostJoin(LState* L) {
  LTable* t = L->Get(1).Table();
  LValue sep = L->Get(2);
  int64_t n = t->Len();
  // An empty table has no operands to concatenate, so it is answered here.
  if (n == 0) {
    L->PushString("");
    return 1;
  }
  // Remembers the register top so that the operands can be counted and dropped afterwards. Three
  // elements push five values, the separators included; n elements push 2n - 1, so the 10000 parts
  // of the string kernel take 19999 registers.
  int first = L->reg.top;
  for (int64_t i = 1; i <= n; i++) {
    if (i > 1) L->Push(sep);
    L->Push(t->RawGetInt(i));
  }
  int count = L->reg.top - first;
  LValue s = stringConcat(L, count, L->reg.top - 1);
  // Drops all operands before the result is pushed, which leaves the string as the single value on
  // top.
  L->reg.SetTop(first);
  L->Push(s);
  return 1;
}

struct Kernel {
  StatePtr L;
  LValue fn;

  explicit Kernel(const char* src) {
    Options o;
    o.RegistrySize = 20480;
    o.RegistryMaxSize = 81920;
    o.SkipOpenLibs = true;
    L = NewState(o);
    LTable* co = L->NewTable();
    // Made global before it is filled, so the table is already reachable from the state while the
    // functions are allocated.
    L->SetGlobal("coroutine", LObject(LTTable, co));
    co->RawSetString("create", LObject(LTFunction, L->NewFunction(hostCreate)));
    co->RawSetString("resume", LObject(LTFunction, L->NewFunction(hostResume)));
    co->RawSetString("yield", LObject(LTFunction, L->NewFunction(hostYield)));
    L->SetGlobal("join", LObject(LTFunction, L->NewFunction(hostJoin)));
    auto [chunk, err] = L->Load(src, "bench");
    if (err) throw std::runtime_error(err->Error());
    L->Push(LObject(LTFunction, chunk));
    // Runs the outer chunk once, which creates its locals, such as fib or Acc, and leaves the
    // function it returns.
    L->Call(0, 1);
    fn = L->Get(-1);  // the kernel function stays on the stack
  }
  double Run() {
    L->Push(fn);
    L->Call(0, 1);
    double r = L->ToNumber(-1);
    // Balances the call's one result; without it every iteration would leave a value on the stack.
    L->Pop(1);
    return r;
  }
};

// The kernel's function must return a number, since Run reads its result as one; the string kernel
// therefore returns a length.
void runLua(benchmark::State& state, const char* src) {
  Kernel k(src);
  for (auto _ : state) benchmark::DoNotOptimize(k.Run());
}

// ---- fib(30) ----

const char* kFib =
    "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
    "return function() return fib(30) end\n";

int cppFib(int n) { return n < 2 ? n : cppFib(n - 1) + cppFib(n - 2); }

void BM_Fib30_Lua(benchmark::State& s) { runLua(s, kFib); }
void BM_Fib30_Cpp(benchmark::State& s) {
  for (auto _ : s) {
    int n = 30;
    // Hides the constant from the optimizer, which could otherwise work out fib(30) at compile
    // time.
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(cppFib(n));
  }
}

// ---- numeric loop ----

const char* kLoop =
    "return function() local s = 0 for i = 1, 1000000 do s = s + i % 7 end return s end\n";

void BM_NumericLoop_Lua(benchmark::State& s) { runLua(s, kLoop); }
void BM_NumericLoop_Cpp(benchmark::State& s) {
  for (auto _ : s) {
    double sum = 0;
    for (int i = 1; i <= 1000000; i++) {
      double d = i;
      benchmark::DoNotOptimize(d);
      // Lua's remainder rounds the quotient down, and this does the same on doubles: 10 gives 10 -
      // 1 * 7 = 3.
      sum += d - std::floor(d / 7) * 7;
    }
    benchmark::DoNotOptimize(sum);
  }
}

// ---- array fill and read ----

const char* kArray =
    "return function()\n"
    "  local t = {}\n"
    "  for i = 1, 100000 do t[i] = i * 2 end\n"
    "  local s = 0\n"
    "  for i = 1, #t do s = s + t[i] end\n"
    "  return s\n"
    "end\n";

void BM_Array_Lua(benchmark::State& s) { runLua(s, kArray); }
void BM_Array_Cpp(benchmark::State& s) {
  for (auto _ : s) {
    std::vector<double> t;
    // No space is reserved, so the growth of the vector is timed, as the script's table also
    // starts empty.
    for (int i = 1; i <= 100000; i++) t.push_back(i * 2.0);
    double sum = 0;
    for (double v : t) sum += v;
    benchmark::DoNotOptimize(sum);
  }
}

// ---- hash insert and lookup ----

const char* kHash =
    "return function()\n"
    "  local t = {}\n"
    "  for i = 1, 20000 do t['k' .. i] = i end\n"
    "  local s = 0\n"
    "  for i = 1, 20000 do s = s + t['k' .. i] end\n"
    "  return s\n"
    "end\n";

void BM_Hash_Lua(benchmark::State& s) { runLua(s, kHash); }
void BM_Hash_Cpp(benchmark::State& s) {
  for (auto _ : s) {
    std::unordered_map<std::string, double> t;
    // Builds a new string for every insert and every lookup, as the script does with 'k' .. i.
    auto key = [](int i) {
      std::string k = "k";
      k += std::to_string(i);
      return k;
    };
    for (int i = 1; i <= 20000; i++) t[key(i)] = i;
    double sum = 0;
    for (int i = 1; i <= 20000; i++) sum += t[key(i)];
    benchmark::DoNotOptimize(sum);
  }
}

// ---- string building ----

const char* kConcat =
    "return function()\n"
    "  local parts = {}\n"
    "  for i = 1, 10000 do parts[#parts + 1] = 'item' .. i end\n"
    "  return #join(parts, ',')\n"
    "end\n";

void BM_Concat_Lua(benchmark::State& s) { runLua(s, kConcat); }
void BM_Concat_Cpp(benchmark::State& s) {
  for (auto _ : s) {
    std::vector<std::string> parts;
    for (int i = 1; i <= 10000; i++) {
      std::string p = "item";
      p += std::to_string(i);
      parts.push_back(std::move(p));
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
      if (i) out += ',';
      out += parts[i];
    }
    // Uses the length, as the script does: 40000 bytes of item, 38894 digits and 9999 commas make
    // 88893.
    benchmark::DoNotOptimize(out.size());
  }
}

// ---- method calls and closures ----

const char* kMethods =
    "local Acc = {}\n"
    "function Acc.add(self, v) self.n = self.n + v return self end\n"
    "local function adder(k) return function(x) return x + k end end\n"
    "return function()\n"
    "  local obj = {n = 0, add = Acc.add}\n"
    "  local inc = adder(3)\n"
    "  for i = 1, 200000 do obj:add(inc(i)) end\n"
    "  return obj.n\n"
    "end\n";

struct Acc {
  double n = 0;
  // Returns the object itself to mirror the script's return self.
  Acc& add(double v) {
    n += v;
    return *this;
  }
};

void BM_Methods_Lua(benchmark::State& s) { runLua(s, kMethods); }
void BM_Methods_Cpp(benchmark::State& s) {
  for (auto _ : s) {
    Acc obj;
    double k = 3;
    // Keeps the added constant unknown to the optimizer, like the captured k in the script's
    // closure.
    benchmark::DoNotOptimize(k);
    auto inc = [k](double x) { return x + k; };
    for (int i = 1; i <= 200000; i++) obj.add(inc(i));
    benchmark::DoNotOptimize(obj.n);
  }
}

// ---- coroutine ping-pong ----

const char* kPingPong =
    "return function()\n"
    "  local co = coroutine.create(function(v) while true do v = coroutine.yield(v + 1) end end)\n"
    "  local v = 0\n"
    "  for i = 1, 20000 do local _, r = coroutine.resume(co, v) v = r end\n"
    "  return v\n"
    "end\n";

// In the script the first resume passes v as the function's argument, and later ones pass it as
// the result of yield. The first result of resume is dropped, and the second, v + 1, becomes the
// next input.
void BM_PingPong_Lua(benchmark::State& s) { runLua(s, kPingPong); }
void BM_PingPong_Cpp(benchmark::State& s) {
  // The nearest plain C++ shape: a state machine stepped by its caller.
  struct Gen {
    double v = 0;
    double step(double in) { return v = in + 1; }
  };
  for (auto _ : s) {
    Gen g;
    double v = 0;
    for (int i = 1; i <= 20000; i++) {
      // Each answer feeds the next step, so v goes 0, 1, 2 and ends at 20000, the same as in the
      // script.
      v = g.step(v);
      benchmark::DoNotOptimize(v);
    }
  }
}

BENCHMARK(BM_Fib30_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fib30_Cpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumericLoop_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumericLoop_Cpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Array_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Array_Cpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hash_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hash_Cpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Concat_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Concat_Cpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Methods_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Methods_Cpp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingPong_Lua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingPong_Cpp)->Unit(benchmark::kMillisecond);

}  // namespace
