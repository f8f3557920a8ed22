// The interpreter loop on hand-assembled prototypes.
#include <gtest/gtest.h>

#include "lua/state.h"
#include "vm_helpers.h"

namespace velk::lua {
namespace {

using testing::Asm;
using testing::Func;
using testing::TestState;

// Raises its first argument as the error, with the position of the caller (level 1). Error does
// not come back, so no return follows.
int hostError(LState* L) { L->Error(L->Get(1), 1); }

// fib(n): if n < 2 then return n end return fib(n-1) + fib(n-2)
Asm fibProto(LState* L) {
  Asm f(L, 1, 4);
  int two = f.Num(2), one = f.Num(1), name = f.Str("fib");
  // With A = 0 the comparison skips the next instruction when n < 2 holds, which leads to the
  // RETURN; otherwise the JMP steps over it. The first result waits in register 1 while the second
  // call uses registers 2 and 3. B is one more than the number of arguments or returned values,
  // and C one more than the number of results.
  f.ABC(OP_LT, 0, 0, Asm::RK(two))
      .AsBx(OP_JMP, 0, 1)
      .ABC(OP_RETURN, 0, 2, 0)
      .ABx(OP_GETGLOBAL, 1, name)
      .ABC(OP_SUB, 2, 0, Asm::RK(one))
      .ABC(OP_CALL, 1, 2, 2)
      .ABx(OP_GETGLOBAL, 2, name)
      .ABC(OP_SUB, 3, 0, Asm::RK(two))
      .ABC(OP_CALL, 2, 2, 2)
      .ABC(OP_ADD, 1, 1, 2)
      .ABC(OP_RETURN, 1, 2, 0)
      .ABC(OP_RETURN, 0, 1, 0);
  return f;
}

TEST(VmAsm, RecursiveFib) {
  StatePtr L = TestState();
  LFunction* fib = Func(L.get(), fibProto(L.get()));
  // The body finds itself through this global, so it must be set before the call.
  L->SetGlobal("fib", LObject(LTFunction, fib));
  L->Push(LObject(LTFunction, fib));
  L->Push(LNumber(20));
  L->Call(1, 1);
  EXPECT_EQ(L->Get(-1).Num(), 6765);
  EXPECT_EQ(L->GetTop(), 1);
  EXPECT_EQ(L->currentFrame, nullptr);
}

// local function f() error("boom") end  -- line 1
// f()                                   -- line 2
TEST(VmAsm, ErrorPositionAndTraceback) {
  StatePtr L = TestState();
  L->SetGlobal("error", LObject(LTFunction, L->NewFunction(hostError)));
  Asm f(L.get(), 0, 2, 0, "user_script");
  f.p->LineDefined = 1;
  f.p->LastLineDefined = 1;
  // Call("error", 2) names the callee of instruction 2, counted from 0, which is the OP_CALL. The
  // traceback takes its function names from these records.
  f.ABx(OP_GETGLOBAL, 0, f.Str("error"))
      .ABx(OP_LOADK, 1, f.Str("boom"))
      .ABC(OP_CALL, 0, 2, 1)
      .ABC(OP_RETURN, 0, 1, 0)
      .Call("error", 2);
  Asm main(L.get(), 0, 2, 0, "user_script");
  main.Child(f);
  main.ABx(OP_CLOSURE, 0, 0, 1)
      .ABC(OP_MOVE, 1, 0, 2)
      .ABC(OP_CALL, 1, 1, 1, 2)
      .ABC(OP_RETURN, 0, 1, 0, 2)
      .Call("f", 2);
  // Protected twice: no traceback, and the stack is as before the call.
  for (int round = 0; round < 2; round++) {
    // A value below the call shows that PCall removes the function and nothing more: the top must
    // be 1 again.
    L->SetTop(0);
    L->Push(LTrue);
    L->Push(LObject(LTFunction, Func(L.get(), main)));
    auto err = L->PCall(0, 0, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Error(), "user_script:1: boom");
    EXPECT_EQ(L->GetTop(), 1);
    EXPECT_EQ(L->currentFrame, nullptr);
  }
  // Unprotected afterwards: the traceback is back.
  L->Push(LObject(LTFunction, Func(L.get(), main)));
  try {
    L->Call(0, 0);
    // Reached only if the call returns without throwing.
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(String(e.Object), "user_script:1: boom");
    EXPECT_EQ(e.StackTrace,
              "stack traceback:\n\t[G]: in function 'error'\n\tuser_script:1: in function 'f'\n"
              "\tuser_script:2: in main chunk\n\t[G]: ?");
  }
}

// loop(n): if n == 0 then return "done" end return loop(n - 1)
TEST(VmAsm, LongTailCallChainRunsInConstantFrames) {
  StatePtr L = TestState();
  Asm f(L.get(), 1, 3);
  int zero = f.Num(0), one = f.Num(1), done = f.Str("done"), name = f.Str("loop");
  // When n is not 0, the JMP steps over the two instructions that return "done". The tail call
  // passes one argument, and the RETURN with B = 0 hands on whatever it gave back.
  f.ABC(OP_EQ, 0, 0, Asm::RK(zero))
      .AsBx(OP_JMP, 0, 2)
      .ABx(OP_LOADK, 1, done)
      .ABC(OP_RETURN, 1, 2, 0)
      .ABx(OP_GETGLOBAL, 1, name)
      .ABC(OP_SUB, 2, 0, Asm::RK(one))
      .ABC(OP_TAILCALL, 1, 2, 0)
      .ABC(OP_RETURN, 1, 0, 0);
  LFunction* loop = Func(L.get(), f);
  L->SetGlobal("loop", LObject(LTFunction, loop));
  L->Push(LObject(LTFunction, loop));
  // If a tail call kept its caller's frame, this depth would end in the stack overflow that the
  // next test provokes.
  L->Push(LNumber(300000));
  L->Call(1, 1);
  EXPECT_EQ(L->ToString(-1), "done");
}

// r(): r() -- unbounded plain recursion
TEST(VmAsm, DeepRecursionRaisesStackOverflow) {
  StatePtr L = TestState();
  Asm f(L.get(), 0, 2, 0, "rec");
  f.ABx(OP_GETGLOBAL, 0, f.Str("r"), 7).ABC(OP_CALL, 0, 1, 1, 7).ABC(OP_RETURN, 0, 1, 0, 7);
  LFunction* r = Func(L.get(), f);
  L->SetGlobal("r", LObject(LTFunction, r));
  L->Push(LObject(LTFunction, r));
  auto err = L->PCall(0, 0, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(String(err->Object), "rec:7: stack overflow");
  EXPECT_EQ(L->stack.Sp(), 0);
}

// local x = 0
// local function inc() x = x + 1 end
// local function get() return x end
// inc(); return inc, get, get()
TEST(VmAsm, ClosuresShareOneUpvalue) {
  StatePtr L = TestState();
  Asm inc(L.get(), 0, 1);
  // Must match the number of MOVE instructions that follow the CLOSURE in main.
  inc.p->NumUpvalues = 1;
  inc.ABC(OP_GETUPVAL, 0, 0, 0)
      .ABC(OP_ADD, 0, 0, Asm::RK(inc.Num(1)))
      .ABC(OP_SETUPVAL, 0, 0, 0)
      .ABC(OP_RETURN, 0, 1, 0);
  Asm get(L.get(), 0, 1);
  get.p->NumUpvalues = 1;
  get.ABC(OP_GETUPVAL, 0, 0, 0).ABC(OP_RETURN, 0, 2, 0);
  Asm main(L.get(), 0, 6);
  main.Child(inc);
  main.Child(get);
  // A MOVE right after a CLOSURE copies nothing: it says that the upvalue is register 0 of main.
  // Both closures name the same register, so they share x. The last call puts get() into register
  // 5, and the RETURN gives back registers 3 to 5.
  main.ABx(OP_LOADK, 0, main.Num(0))
      .ABx(OP_CLOSURE, 1, 0)
      .ABC(OP_MOVE, 0, 0, 0)
      .ABx(OP_CLOSURE, 2, 1)
      .ABC(OP_MOVE, 0, 0, 0)
      .ABC(OP_MOVE, 3, 1, 0)
      .ABC(OP_CALL, 3, 1, 1)
      .ABC(OP_MOVE, 3, 1, 0)
      .ABC(OP_MOVE, 4, 2, 0)
      .ABC(OP_MOVE, 5, 2, 0)
      .ABC(OP_CALL, 5, 1, 2)
      .ABC(OP_RETURN, 3, 4, 0);
  L->Push(LObject(LTFunction, Func(L.get(), main)));
  L->Call(0, MultRet);
  ASSERT_EQ(L->GetTop(), 3);
  EXPECT_EQ(L->Get(3).Num(), 1);
  EXPECT_EQ(L->uvcache, nullptr);  // closed by RETURN
  // After the frame has returned both closures still share the cell.
  L->Push(L->Get(1));
  L->Call(0, 0);
  L->Push(L->Get(2));
  L->Call(0, 1);
  // x was 1 when main returned; inc has run once more, and get sees the new value.
  EXPECT_EQ(L->Get(-1).Num(), 2);
}

// function(a, ...) return a, ... end, and one without "..." use (arg table)
TEST(VmAsm, VarargsAndArgTable) {
  StatePtr L = TestState();
  Asm f(L.get(), 1, 3, VarArgIsVarArg | VarArgHasArg);
  // B = 0 in VARARG copies the extra arguments and sets the top, which RETURN with B = 0 then uses
  // as its end. For 1, 2, 3, 4, a is 1 and the other three follow.
  f.ABC(OP_MOVE, 1, 0, 0).ABC(OP_VARARG, 2, 0, 0).ABC(OP_RETURN, 1, 0, 0);
  L->Push(LObject(LTFunction, Func(L.get(), f)));
  for (int i = 1; i <= 4; i++) L->Push(LNumber(i));
  L->Call(4, MultRet);
  ASSERT_EQ(L->GetTop(), 4);
  for (int i = 1; i <= 4; i++) EXPECT_EQ(L->Get(i).Num(), i);

  Asm g(L.get(), 1, 3, VarArgIsVarArg | VarArgHasArg | VarArgNeedsArg);
  g.ABC(OP_RETURN, 1, 2, 0);  // returns register 1: the arg table
  L->SetTop(0);
  L->Push(LObject(LTFunction, Func(L.get(), g)));
  for (int i = 1; i <= 4; i++) L->Push(LNumber(i * 10));
  L->Call(4, 1);
  LValue arg = L->Get(1);
  ASSERT_TRUE(arg.IsTable());
  // The first argument, 10, went to the named parameter, so the table holds 20, 30 and 40, and n
  // is 3.
  EXPECT_EQ(arg.Table()->RawGetString("n").Num(), 3);
  EXPECT_EQ(arg.Table()->RawGetInt(1).Num(), 20);
  EXPECT_EQ(arg.Table()->RawGetInt(3).Num(), 40);
}

// Non-vararg function with 2 parameters: extra arguments vanish, missing
// ones are nil.
TEST(VmAsm, FixedParameterAdjustment) {
  StatePtr L = TestState();
  Asm f(L.get(), 2, 4);
  f.ABC(OP_RETURN, 0, 3, 0);
  // One argument leaves the second parameter nil; with five, the last three are dropped.
  for (int nargs : {1, 5}) {
    L->SetTop(0);
    L->Push(LObject(LTFunction, Func(L.get(), f)));
    for (int i = 1; i <= nargs; i++) L->Push(LNumber(i));
    L->Call(nargs, MultRet);
    ASSERT_EQ(L->GetTop(), 2) << nargs;
    EXPECT_EQ(L->Get(1).Num(), 1);
    EXPECT_EQ(String(L->Get(2)), nargs == 1 ? "nil" : "2");
  }
}

// Global because the hook is a plain function without a context pointer; the test sets it to 0
// before the run.
int hookCalls = 0;
int stopAfterThree(LState* L) {
  if (++hookCalls == 3) L->RaiseError("timeout");
  return 0;
}

TEST(VmAsm, CountHookStopsEndlessLoop) {
  StatePtr L = TestState();
  Asm f(L.get(), 0, 2, 0, "spin");
  // A jump of -1 lands on itself, so only the hook can end this function.
  f.AsBx(OP_JMP, 0, -1, 4).ABC(OP_RETURN, 0, 1, 0, 4);
  LFunction* cb = L->NewFunction(stopAfterThree);
  L->Push(LObject(LTFunction, cb));
  ASSERT_EQ(L->SetHook(cb, "c", 1000), nullptr);
  hookCalls = 0;
  L->Push(LObject(LTFunction, Func(L.get(), f)));
  auto err = L->PCall(0, 0, nullptr);
  ASSERT_TRUE(err);
  // The position is the line of the interrupted loop, since the hook itself is a host function
  // without lines.
  EXPECT_EQ(String(err->Object), "spin:4: timeout");
  EXPECT_EQ(hookCalls, 3);
  EXPECT_EQ(L->cthook->currentCount, 0);  // reset after the failed callback
}

TEST(VmAsm, NumericForWithStepZeroAndStringStart) {
  StatePtr L = TestState();
  // local n = 0; for i = start, 3, step do n = n + 1 end; return n
  auto run = [&](LValue start, double step) {
    Asm f(L.get(), 0, 6);
    // Holds the string start; a numeric start replaces this constant further down, before the
    // function is built, and LNil keeps the string.
    int kStart = f.Str("1");
    int kOne = f.Num(1);
    // Registers 1 to 3 hold start, limit and step, and 0 counts the passes. FORPREP jumps over the
    // ADD to FORLOOP, which tests the limit and jumps back two, so a loop may make no pass.
    f.ABx(OP_LOADK, 0, f.Num(0))
        .ABx(OP_LOADK, 1, kStart)
        .ABx(OP_LOADK, 2, f.Num(3))
        .ABx(OP_LOADK, 3, f.Num(step))
        .AsBx(OP_FORPREP, 1, 1)
        .ABC(OP_ADD, 0, 0, Asm::RK(kOne))
        .AsBx(OP_FORLOOP, 1, -2)
        .ABC(OP_RETURN, 0, 2, 0);
    if (start.IsNumber()) f.p->Constants[static_cast<size_t>(kStart)] = start;
    L->SetTop(0);
    L->Push(LObject(LTFunction, Func(L.get(), f)));
    L->Call(0, 1);
    return L->Get(1).Num();
  };
  EXPECT_EQ(run(LNil, 1), 3);          // the string "1" as start
  // Step 0 is tested like a negative step, which needs a start at or above the limit; 1 is below
  // 3.
  EXPECT_EQ(run(LNumber(1), 0), 0);    // step 0 below the limit: no pass
  // 3 is at the limit and counts once; the next value, 2, is below it and ends the loop.
  EXPECT_EQ(run(LNumber(3), -1), 1);
  EXPECT_EQ(run(LNumber(5), 1), 0);
}

}  // namespace
}  // namespace velk::lua
