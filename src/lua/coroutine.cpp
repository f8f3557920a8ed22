// Creating and resuming coroutines on behalf of the coroutine library.
#include "lua/state.h"

namespace velk::lua {

LState* NewCoroutine(LState* L, LFunction* fn) {
  LState* co = L->NewThread();
  co->reg.Push(LObject(LTFunction, fn));
  callFrame f;
  f.Fn = fn;
  f.Base = 0;
  f.LocalBase = 1;
  f.ReturnBase = 0;
  f.NArgs = 0;
  f.NRet = MultRet;
  co->currentFrame = co->stack.Push(f);
  return co;
}

namespace {

// Lends the resumer's hooks to a coroutine without hooks of its own for
// the length of one resume; the records (and so the counters) are shared.
struct HookLoan {
  LState* co;
  HookLoan(LState* from, LState* to) : co(to) {
    if (!from->G->shareHooks || co->ownHooks) {
      co = nullptr;
      return;
    }
    co->lhook = from->lhook;
    co->chook = from->chook;
    co->rhook = from->rhook;
    co->cthook = from->cthook;
    co->hooksChanged();
    co->lentHooks = true;
  }
  ~HookLoan() {
    if (!co) return;
    if (!co->ownHooks) {
      co->lhook.reset();
      co->chook.reset();
      co->rhook.reset();
      co->cthook.reset();
      co->hooksChanged();
    }
    co->lentHooks = false;
  }
  HookLoan(const HookLoan&) = delete;
  HookLoan& operator=(const HookLoan&) = delete;
};

struct ResumeNest {
  Global* g;
  explicit ResumeNest(LState* L) : g(L->G) {
    if (g->nestedCalls >= MaxNestedCalls) L->raiseError(1, "stack overflow");
    g->nestedCalls++;
  }
  ~ResumeNest() { g->nestedCalls--; }
  ResumeNest(const ResumeNest&) = delete;
  ResumeNest& operator=(const ResumeNest&) = delete;
};

int refuse(LState* L, LState* co, int nargs, const char* msg) {
  if (co->wrapped) L->raiseError(1, msg);
  L->SetTop(L->GetTop() - std::min(nargs, L->GetTop()));
  L->reg.Push(LFalse);
  L->PushString(msg);
  return 2;
}

// The coroutine ended without handing control back (a host function as its
// body, or a body that yielded through a tail call and was resumed): its
// values on the stack are the results.
void finish(LState* co) {
  LState* parent = co->Parent;
  co->G->CurrentThread = parent;
  co->Parent = nullptr;
  if (!co->wrapped) parent->reg.Push(LTrue);
  co->XMoveTo(parent, co->GetTop());
  co->Dead = true;
}

}  // namespace

int Resume(LState* L, LState* co, int nargs) {
  // A coroutine that is running or has resumed another one is active on
  // the native stack and must not be entered again.
  if (co == L->G->CurrentThread || co->Parent || !co->onHeap)
    return refuse(L, co, nargs, "can not resume a running thread");
  if (co->Dead) return refuse(L, co, nargs, "can not resume a dead thread");
  ResumeNest nest(L);
  int before = L->reg.top - std::min(nargs, L->GetTop());
  co->Parent = L;
  L->G->CurrentThread = co;
  HookLoan loan(L, co);
  L->XMoveTo(co, nargs);
  if (!co->started) {
    co->started = true;
    callFrame* f = co->stack.At(0);
    f->NArgs = co->reg.top - f->LocalBase;
    co->currentFrame = f;
    co->Panic = panicWithoutTraceback;
    co->initCallFrame(f);
  } else if (co->yieldNRet != MultRet) {
    co->reg.SetTop(co->yieldBase + co->yieldNRet);
  }
  if (co->stack.IsEmpty()) {
    finish(co);
  } else {
    threadRun(co);
    if (co->Parent == L) finish(co);
  }
  return L->reg.top - before;
}

}  // namespace velk::lua
