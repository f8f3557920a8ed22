// Tracing collection over the roots of a state group, and the per-run
// memory budget.
#include <algorithm>

#include "lua/state.h"

namespace velk::lua {

namespace {

// Gives functions, userdata, upvalues, prototypes and threads their traverse and destroy
// functions, runs full collections and holds a run to its memory budget. fullGC marks from the
// roots of the state group, propagates through the traverse functions and sweeps what stayed
// unmarked. The budget counts heap bytes plus the scratch bytes that ScratchCharge reports for
// buffers outside the heap. gcCheck and gcReserve collect before they fail a run, while
// budgetCheck fails it at once, so callers of the first two need their live objects reachable from
// a root.
void traverseFunction(GCObject* o, GCMarker& m) {
  auto* f = static_cast<LFunction*>(o);
  m.MarkValue(f->Env);
  m.Mark(f->P);
  for (Upvalue* uv : f->Upvalues) m.Mark(uv);
}

void destroyFunction(GCObject* o) { delete static_cast<LFunction*>(o); }

// Only the environment and the metatable are followed, so a heap object held solely inside Value
// is not kept alive by its userdata.
void traverseUserData(GCObject* o, GCMarker& m) {
  auto* u = static_cast<LUserData*>(o);
  m.MarkValue(u->Env);
  m.MarkValue(u->Metatable);
}

void destroyUserData(GCObject* o) { delete static_cast<LUserData*>(o); }

// An open cell keeps the state whose stack holds its value.
void traverseUpvalue(GCObject* o, GCMarker& m) {
  auto* uv = static_cast<Upvalue*>(o);
  if (uv->IsClosed())
    m.MarkValue(uv->value);
  else
    m.Mark(uv->owner);
}

void destroyUpvalue(GCObject* o) { delete static_cast<Upvalue*>(o); }

void traverseProto(GCObject* o, GCMarker& m) {
  auto* p = static_cast<LProto*>(o);
  for (const auto& v : p->k) m.MarkValue(v);
  for (LProto* c : p->children) m.Mark(c);
}

void destroyProto(GCObject* o) { delete static_cast<LProto*>(o); }

void markHook(const std::shared_ptr<Hooker>& h, GCMarker& m) {
  if (h) m.Mark(h->callback);
}

// Every slot of the value stack is marked, also above the top: the
// interpreter may read slots there, so they must never dangle.
void traverseThread(GCObject* o, GCMarker& m) {
  auto* L = static_cast<LState*>(o);
  m.MarkValue(L->Env);
  m.Mark(L->Parent);
  m.MarkValue(L->errorRoot);
  for (int i = 0; i < L->reg.cap; i++) m.MarkValue(L->reg.array[i]);
  int sp = L->stack.Sp();
  for (int i = 0; i < sp; i++) m.Mark(L->stack.At(i)->Fn);
  for (Upvalue* uv = L->uvcache; uv; uv = uv->next) m.Mark(uv);
  markHook(L->lhook, m);
  markHook(L->chook, m);
  markHook(L->rhook, m);
  markHook(L->cthook, m);
}

void destroyThread(GCObject* o) { delete static_cast<LState*>(o); }

}  // namespace

const GCOps kFunctionOps = {traverseFunction, destroyFunction};
const GCOps kUserDataOps = {traverseUserData, destroyUserData};
const GCOps kUpvalueOps = {traverseUpvalue, destroyUpvalue};
const GCOps kProtoOps = {traverseProto, destroyProto};
const GCOps kThreadOps = {traverseThread, destroyThread};

void fullGC(LState* L) {
  Global* g = L->G;
  GCMarker m;
  m.Mark(g->Registry);
  m.Mark(g->Globals);
  for (const auto& mt : g->builtinMts) m.MarkValue(mt);
  m.Mark(g->mainState);
  m.Mark(g->MainThread);
  m.Mark(g->CurrentThread);
  m.Mark(L);
  for (const auto& [obj, env] : g->envJournal) {
    m.MarkValue(obj);
    m.MarkValue(env);
  }
  m.Propagate();
  g->heap.Sweep();
  // The main state is not on the heap, so the sweep leaves its mark.
  if (g->mainState) g->mainState->marked = false;
}

void CollectIfDue(LState* L) {
  if (L->G->heap.Debt() > 0) fullGC(L);
}

namespace {

// A memLimit of 0 turns the budget off. Landing exactly on the limit passes: with memBase 1000 and
// memLimit 500, a total of 1500 is allowed and 1501 is not.
bool overBudget(const Global* g, size_t extra) {
  return g->memLimit && g->heap.Bytes() + g->scratchBytes + extra > g->memBase + g->memLimit;
}

}  // namespace

void budgetCheck(LState* L, size_t bytes) {
  if (overBudget(L->G, bytes)) L->raiseError(0, "not enough memory");
}

size_t BudgetLeft(const LState* L) {
  const Global* g = L->G;
  if (!g->memLimit) return SIZE_MAX;
  const size_t used = g->heap.Bytes() + g->scratchBytes;
  const size_t limit = g->memBase + g->memLimit;
  // Compared first because the subtraction is unsigned and would wrap once usage is past the
  // limit.
  return used < limit ? limit - used : 0;
}

void libCheckpoint(LState* L) {
  Global* g = L->G;
  g->libWork = kLibCheckEvery;
  if (g->libCheck) g->libCheck(L);
  budgetCheck(L, 0);
}

void ScratchCharge::Grow(std::string& buf, size_t n) {
  size_t need = buf.size() + n;
  if (need <= buf.capacity()) return;
  // Doubling keeps repeated small appends cheap: with 100 bytes in a capacity of 120, adding 50
  // needs 150 and asks for 240.
  size_t cap = std::max(need, 2 * buf.capacity());
  // Charged ahead of the reserve, so a buffer over budget raises before it is allocated.
  Charge(cap);
  buf.reserve(cap);
  // reserve may give more than was asked, so the real capacity replaces the estimate.
  Track(buf.capacity());
  // Every growth copies the text so far: a builder's work grows with its
  // output, whatever the library.
  libBytes(L_, cap);
}

void ScratchCharge::Charge(size_t bytes) {
  // Only the growth is tested, since charged_ is already part of scratchBytes.
  if (bytes > charged_) {
    if (collect_)
      gcReserve(L_, bytes - charged_);
    else
      budgetCheck(L_, bytes - charged_);
  }
  Track(bytes);
}

// The reserve may collect, so s must not view a string that no root keeps.
void pushBuilt(LState* L, std::string_view s) {
  gcReserve(L, s.size());
  L->PushString(s);
}

void CheckStringSize(LState* L, size_t n) {
  size_t lim = L->G->maxStringLen;
  if (lim && n > lim) L->raiseError(1, "resulting string too large");
}

void ScratchCharge::Track(size_t bytes) {
  Global* g = L_->G;
  g->scratchBytes = g->scratchBytes - charged_ + bytes;
  bool grew = bytes > charged_;
  // Set before the check, so that charged_ and scratchBytes agree even when it raises.
  charged_ = bytes;
  if (grew) budgetCheck(L_, 0);
}

void gcCheck(LState* L) {
  Global* g = L->G;
  if (g->heap.Debt() > 0 || g->gcStress) fullGC(L);
  if (overBudget(g, 0)) {
    fullGC(L);
    if (overBudget(g, 0)) L->raiseError(0, "not enough memory");
  }
}

void gcReserve(LState* L, size_t bytes) {
  Global* g = L->G;
  if (!overBudget(g, bytes)) return;
  fullGC(L);
  if (overBudget(g, bytes)) L->raiseError(0, "not enough memory");
}

}  // namespace velk::lua
