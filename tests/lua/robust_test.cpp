// Robustness: hooks that change the hooks while they run, and a randomized
// run of generated and mutated programs under an instruction and memory
// budget that must end each run in a result or an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lua/state.h"
#include "lua_runner.h"

namespace velk::lua {
namespace {

// ---- hooks that replace or remove themselves ----

int rehookCalls = 0;
std::string rehookMask;

// First firing reinstalls the hooks (or removes them, for an empty mask);
// the third raises.
int rehook(LState* L) {
  ++rehookCalls;
  if (rehookCalls == 1) {
    LFunction* self = L->currentFrame->Fn;
    EXPECT_EQ(L->SetHook(rehookMask.empty() ? nullptr : self, rehookMask, 2), nullptr);
  }
  if (rehookCalls == 3) L->RaiseError("stop");
  return 0;
}

TEST(Robust, CountHookCallbackMayReplaceOrRemoveItsHook) {
  struct Case {
    const char* mask;
    const char* want;
  };
  const Case cases[] = {
      {"c", "error: user_script:1: stop"},  // replaced: keeps firing, then stops the loop
      {"", "done\n"},                        // removed: the loop runs to its end
  };
  for (const auto& c : cases) {
    testing::LuaRunner r;
    rehookCalls = 0;
    rehookMask = c.mask;
    LFunction* cb = r.L->NewFunction(rehook);
    r.L->SetGlobal("cb", LObject(LTFunction, cb));
    ASSERT_EQ(r.L->SetHook(cb, "c", 5), nullptr);
    EXPECT_EQ(r.Run("local n = 0 for i = 1, 200 do n = n + i end print('done')"), c.want)
        << "mask '" << c.mask << "'";
    r.L->SetHook(nullptr, "", 0);
  }
}

// ---- randomized programs ----

// Builds random programs over a fixed set of locals, with every construct
// of the language and the metamethods, so that most of them load and run.
struct Gen {
  std::mt19937 rng;
  int depth = 0;
  int loops = 0;    // enclosing loops of the current function
  bool vararg = true;

  explicit Gen(unsigned seed) : rng(seed) {}

  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  template <size_t N>
  const char* any(const char* const (&xs)[N]) {
    return xs[pick(static_cast<int>(N))];
  }

  std::string var() {
    static const char* const vs[] = {"a", "b", "c", "s", "t", "f", "co", "m", "u"};
    return any(vs);
  }

  std::string number() {
    static const char* const ns[] = {"0",   "1",     "-1",   "2",      "0.5",   "3.7",     "1e308",
                                     "2^53", "2^63", "1e-5", "100000.5", "0x10", "(0/0)", "(1/0)",
                                     "-0",  "255",   "256",  "7",      "1e15",  "123456.5"};
    return any(ns);
  }

  std::string string() {
    static const char* const ss[] = {"'x'",     "\"10\"",   "' 10 '", "'0x10'", "'abc'",
                                     "'\\0z'", "[[long]]", "''",     "'1e2'",  "'__index'"};
    return any(ss);
  }

  std::string metatable() {
    static const char* const evs[] = {"__index", "__newindex", "__call", "__add",  "__sub",
                                      "__mul",   "__div",      "__mod",  "__pow",  "__unm",
                                      "__concat", "__eq",      "__lt",   "__le",   "__len",
                                      "__metatable"};
    std::string out = "{";
    int n = 1 + pick(3);
    for (int i = 0; i < n; i++) {
      out += any(evs);
      out += " = ";
      out += pick(3) == 0 ? expr() : "function(...) return " + exprList() + " end";
      out += ", ";
    }
    return out + "}";
  }

  std::string exprList() {
    std::string out = expr();
    int n = pick(3);
    for (int i = 0; i < n; i++) out += ", " + expr();
    return out;
  }

  std::string call() {
    static const char* const fs[] = {"f",        "print",   "type",     "tostring",
                                     "select",   "pcall",   "error",    "next",
                                     "pairs",    "ipairs",  "rawequal", "rawget",
                                     "getmetatable", "coroutine.wrap", "coroutine.create",
                                     "coroutine.resume", "coroutine.yield",
                                     "coroutine.status", "coroutine.running", "collectgarbage"};
    switch (pick(6)) {
      case 0: return "setmetatable(" + var() + ", " + metatable() + ")";
      case 1: {
        static const char* const ms[] = {"f", "k0", "k1", "__index", "len"};
        return var() + ":" + any(ms) + "(" + (pick(2) ? exprList() : "") + ")";
      }
      case 2: return var() + "(" + (pick(2) ? exprList() : "") + ")";
      default: return std::string(any(fs)) + "(" + (pick(4) ? exprList() : "") + ")";
    }
  }

  std::string function() {
    Gen inner = *this;
    inner.loops = 0;
    inner.vararg = pick(2) == 0;
    inner.depth = depth + 1;
    std::string params = inner.vararg ? "(x, ...)" : "(x, y)";
    std::string body = inner.block(2);
    rng = inner.rng;
    return "function" + params + " " + body + " end";
  }

  std::string expr() {
    if (depth > 4) return pick(2) ? var() : number();
    ++depth;
    std::string out;
    static const char* const bin[] = {"+", "-", "*", "/", "%",  "^",   "..",  "==",
                                      "~=", "<", "<=", ">", ">=", "and", "or"};
    static const char* const un[] = {"-", "not ", "#"};
    switch (pick(13)) {
      case 0: out = number(); break;
      case 1: out = string(); break;
      case 2: out = pick(3) == 0 ? "nil" : pick(2) ? "true" : "false"; break;
      case 3: out = var(); break;
      case 4: out = vararg ? "..." : var(); break;
      case 5: out = expr() + " " + any(bin) + " " + expr(); break;
      case 6: out = std::string(any(un)) + expr(); break;
      case 7: {
        out = "{";
        int n = pick(5);
        for (int i = 0; i < n; i++) {
          int kind = pick(3);
          if (kind == 1) out += "k" + std::to_string(pick(3)) + " = ";
          if (kind == 2) out += "[" + expr() + "] = ";
          out += expr() + (pick(2) ? ", " : "; ");
        }
        out += "}";
        break;
      }
      case 8: out = var() + "[" + expr() + "]"; break;
      case 9: out = var() + ".k" + std::to_string(pick(3)); break;
      case 10: out = call(); break;
      case 11: out = "(" + function() + ")"; break;
      default: out = "(" + expr() + ")"; break;
    }
    --depth;
    return out;
  }

  std::string target() {
    switch (pick(3)) {
      case 0: return var() + "[" + expr() + "]";
      case 1: return var() + ".k" + std::to_string(pick(3));
      default: return var();
    }
  }

  std::string stmt() {
    if (depth > 4) return target() + " = " + expr();
    ++depth;
    std::string out;
    switch (pick(17)) {
      case 0: out = "local " + var() + ", " + var() + " = " + exprList(); break;
      case 1: out = target() + ", " + target() + " = " + exprList(); break;
      case 2: out = call(); break;
      case 3:
        out = "if " + expr() + " then " + block(2) + (pick(2) ? " elseif " + expr() + " then " + block(1) : "") +
              (pick(2) ? " else " + block(1) : "") + " end";
        break;
      case 4:
        ++loops;
        out = "for i = " + expr() + ", " + expr() + (pick(2) ? ", " + expr() : "") + " do " + block(2) + " end";
        --loops;
        break;
      case 5:
        ++loops;
        out = "for k, v in " + std::string(pick(2) ? "pairs(" : "ipairs(") + var() + ") do " + block(2) + " end";
        --loops;
        break;
      case 6:
        ++loops;
        out = "while " + expr() + " do " + block(2) + " end";
        --loops;
        break;
      case 7:
        ++loops;
        out = "repeat " + block(2) + " until " + expr();
        --loops;
        break;
      case 8: out = "do " + block(2) + " end"; break;
      case 9: out = "local function g(x, ...) do " + block(2) + " end return g end"; break;
      case 10: out = loops > 0 ? "do break end" : "f = " + function(); break;
      case 11: out = "co = coroutine.create(" + function() + ")"; break;
      case 12: out = "m = setmetatable({}, " + metatable() + ")"; break;
      case 13: out = "t[#t + 1] = " + expr(); break;
      default: {
        int saved = loops;
        loops = 0;
        out = "pcall(function(...) " + block(3) + " end, " + exprList() + ")";
        loops = saved;
        break;
      }
    }
    --depth;
    return out;
  }

  // A block of up to n statements, sometimes ending with return.
  std::string block(int n) {
    std::string out;
    int count = 1 + pick(n);
    for (int i = 0; i < count; i++) out += stmt() + "\n";
    if (pick(4) == 0) out += "return " + exprList() + "\n";
    return out;
  }

  std::string program() {
    std::string out =
        "local a, b, c, s = 1, 2.5, 'x', '10'\n"
        "local t, u = {1, 2, 3, k0 = 'v'}, nil\n"
        "local f = function(...) return ... end\n"
        "local co = coroutine.create(function(...) local x = coroutine.yield(...) return x end)\n"
        "local m = setmetatable({}, {__index = t})\n";
    for (int i = 0; i < 3; i++) out += "pcall(function(...)\n" + block(3) + "end, a, t)\n";
    return out + block(3);
  }
};

// Damages a program: deletes, repeats or inserts pieces of text.
std::string mutate(std::mt19937& rng, std::string src) {
  static const char* const bits[] = {"(",  ")",   "end", "function", "..",   "[[",  "]]", "\"", "'",
                                     "--", "--[[", "=",  ",",        "{",    "}",   "0x", "1e", "\\",
                                     "nil", "...", ":",  "return",   "break", "local", "[", "]", "#",
                                     "\n", "\r",   "~",  "[==[",     "do",   "then", "if", " ", "\xff"};
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !src.empty(); e++) {
    size_t pos = rng() % src.size();
    size_t len = 1 + rng() % 16;
    switch (rng() % 4) {
      case 0: src.erase(pos, len); break;
      case 1: src.insert(pos, src.substr(pos, len)); break;
      case 2: src.insert(pos, bits[rng() % (sizeof bits / sizeof bits[0])]); break;
      default: src[pos] = static_cast<char>(rng() % 256); break;
    }
  }
  return src;
}

// Host functions the runner offers unchecked, made safe for any argument.
int safeNext(LState* L) {
  if (L->Get(1).type != LTTable) L->RaiseError("table expected");
  return testing::tNext(L);
}
int safeRawGet(LState* L) {
  if (L->Get(1).type != LTTable) L->RaiseError("table expected");
  return testing::tRawGet(L);
}
int safeStatus(LState* L) {
  if (!L->ToThread(1)) L->RaiseError("thread expected");
  return testing::tCoStatus(L);
}

constexpr int kBudgetFirings = 200;  // count hook firings per run before it stops the run
int firings = 0;

// Stops a run that used its instruction budget. Once over budget it fires
// before every instruction, so a script that catches the error cannot spin.
int budgetHook(LState* L) {
  if (++firings < kBudgetFirings) return 0;
  if (firings == kBudgetFirings) {
    LFunction* self = L->currentFrame->Fn;
    L->SetHook(self, "c", 1);
  }
  L->RaiseError("instruction budget exceeded");
}

struct Outcome {
  int loadErrors = 0;
  int runErrors = 0;
  int results = 0;
};

// Runs one program; every way it ends must leave the state reusable.
void runOne(testing::LuaRunner& r, LFunction* hook, const std::string& src, Outcome* out) {
  LState* L = r.L.get();
  r.out.clear();
  auto [fn, err] = L->Load(src, "fuzz");
  if (err) {
    ASSERT_FALSE(err->Error().empty()) << src;
    out->loadErrors++;
    return;
  }
  // VELK_FUZZ_LAST names a file that receives each program before it runs,
  // so the one that brings the process down can be replayed.
  if (const char* last = getenv("VELK_FUZZ_LAST")) {
    FILE* fp = fopen(last, "w");
    fwrite(src.data(), 1, src.size(), fp);
    fclose(fp);
  }
  firings = 0;
  ASSERT_EQ(L->SetHook(hook, "c", 100), nullptr);
  L->SetMemoryLimit(8u * 1024 * 1024);
  L->Push(LObject(LTFunction, fn));
  auto rerr = L->PCall(0, MultRet, nullptr);
  L->SetHook(nullptr, "", 0);
  L->SetMemoryLimit(0);
  if (rerr) {
    EXPECT_EQ(rerr->Type, ApiErrorRun) << src;
    out->runErrors++;
  } else {
    out->results++;
  }
  // Whatever happened, the caller's frame is as it was, minus the function.
  EXPECT_EQ(L->currentFrame, nullptr) << src;
  L->SetTop(0);
}

void makeSafe(testing::LuaRunner& r) {
  r.L->SetGlobal("next", LObject(LTFunction, r.L->NewFunction(safeNext)));
  r.L->SetGlobal("rawget", LObject(LTFunction, r.L->NewFunction(safeRawGet)));
  r.L->SetGlobal("sethook", LNil);
  LValue co = r.L->GetGlobal("coroutine");
  co.Table()->RawSetString("status", LObject(LTFunction, r.L->NewFunction(safeStatus)));
  r.L->SetCoroutineHooks(true);
}

TEST(Robust, RandomProgramsEndInResultOrError) {
  // VELK_FUZZ_STATES runs more states (100 programs each) for a longer
  // search; bench/lua_robust.sh runs it long.
  const char* more = getenv("VELK_FUZZ_STATES");
  const int kStates = more ? std::max(1, atoi(more)) : 5;
  constexpr int kPerState = 100;
  Outcome total;
  for (int s = 0; s < kStates; s++) {
    testing::LuaRunner r;
    makeSafe(r);
    LFunction* hook = r.L->NewFunction(budgetHook);
    r.L->SetGlobal("budget_hook", LObject(LTFunction, hook));  // keeps it alive
    std::mt19937 mrng(1000u + static_cast<unsigned>(s));
    for (int i = 0; i < kPerState; i++) {
      Gen g(static_cast<unsigned>(s * kPerState + i));
      std::string src = g.program();
      if (i % 2 == 1) src = mutate(mrng, src);
      runOne(r, hook, src, &total);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // The generator must mostly produce loadable programs, and both ends of a
  // run must occur, or the test exercises little.
  EXPECT_GT(total.results + total.runErrors, kStates * kPerState / 3);
  EXPECT_GT(total.results, 0);
  EXPECT_GT(total.runErrors, 0);
  EXPECT_GT(total.loadErrors, 0);
}

}  // namespace
}  // namespace velk::lua
