// The coroutine library.
#include <algorithm>

#include "lua/libs.h"
#include "lua/argapi.h"

namespace velk::lua {

namespace {

// Relies on TypeError not returning: the callers use the pointer unchecked.
LState* checkThread(LState* L, int n) {
  LState* co = L->ToThread(n);
  if (!co) TypeError(L, n, LTThread);
  return co;
}

LFunction* checkFunction(LState* L, int n) {
  LValue f = L->Get(n);
  if (f.type != LTFunction) TypeError(L, n, LTFunction);
  return f.Function();
}

int coCreate(LState* L) {
  L->Push(LObject(LTThread, NewCoroutine(L, checkFunction(L, 1))));
  return 1;
}

// Everything after the coroutine in argument 1 is passed on to it.
int coResume(LState* L) { return Resume(L, checkThread(L, 1), L->GetTop() - 1); }

// -1 cannot be a number of results; it signals a yield instead of a return.
int coYield(LState*) { return -1; }

int coRunning(LState* L) {
  // The main thread is not a coroutine, so it is reported as nil.
  if (L->G->CurrentThread == L->G->mainState) {
    L->Push(LNil);
    return 1;
  }
  L->Push(LObject(LTThread, L->G->CurrentThread));
  return 1;
}

int coStatus(LState* L) {
  L->PushString(L->Status(checkThread(L, 1)));
  return 1;
}

// The coroutine is held in the closure's upvalue, so all arguments on the stack are for it.
int coWrapCall(LState* L) { return Resume(L, L->Get(UpvalueIndex(0)).Thread(), L->GetTop()); }

int coWrap(LState* L) {
  LState* co = NewCoroutine(L, checkFunction(L, 1));
  // Makes Resume raise its refusals as errors instead of returning false and a message, and leaves
  // out the leading true on success.
  co->wrapped = true;
  LValue th = LObject(LTThread, co);
  L->Push(th);
  // The thread stays below the closure on the stack; the count of 1 returns the closure alone.
  L->Push(LObject(LTFunction, L->NewClosure(coWrapCall, {th})));
  return 1;
}

}  // namespace

int OpenCoroutine(LState* L) {
  static const LuaReg kFuncs[] = {{"create", coCreate},
                                   {"yield", coYield},
                                   {"resume", coResume},
                                   {"running", coRunning},
                                   {"status", coStatus},
                                   {"wrap", coWrap}};
  LTable* t = RegisterModule(L, "coroutine", kFuncs);
  L->Push(LObject(LTTable, t));
  return 1;
}

}  // namespace velk::lua
