// Upvalue cells, the open-upvalue list of a state, and the four hooks.
#include "lua/state.h"

namespace velk::lua {

// An open cell writes through to the register, so the running function and its closures see the
// same variable; a closed one owns its value.
void Upvalue::SetValue(const LValue& v) {
  if (closed || !reg) {
    value = v;
    return;
  }
  reg->Set(index, v);
}

void Upvalue::Close() {
  // Copied while the cell still counts as open; from then on SetValue no longer touches the
  // register.
  value = Value();
  closed = true;
}

// The list is sorted by ascending slot with one cell per slot, so closures over the same variable
// share it. With cells for 2 and 5, slot 3 is linked between them.
Upvalue* LState::findUpvalue(int slot) {
  Upvalue** link = &uvcache;
  while (*link && (*link)->index < slot) link = &(*link)->next;
  if (*link && (*link)->index == slot) return *link;
  auto* uv = G->heap.make<Upvalue>(&kUpvalueOps, LTNil);
  uv->reg = &reg;
  uv->owner = this;
  uv->index = slot;
  uv->next = *link;
  *link = uv;
  return uv;
}

// Closes every cell at or above slot, which the sort order makes the tail of the list: of 2, 3 and
// 5, slot 3 closes the last two.
void LState::closeUpvalues(int slot) {
  Upvalue** link = &uvcache;
  while (*link && (*link)->index < slot) link = &(*link)->next;
  for (Upvalue* uv = *link; uv;) {
    Upvalue* next = uv->next;
    uv->Close();
    uv->next = nullptr;
    uv = next;
  }
  *link = nullptr;
}

// ---- hooks ----

std::string Hooker::String() const { return "hook: " + PointerText(this); }

namespace {

// A negative line means the event has none, and the callback gets the event name alone.
void runCallback(LState* L, LFunction* cb, const char* event, int line) {
  L->reg.Push(LObject(LTFunction, cb));
  L->reg.Push(L->G->heap.Str(event));
  int nargs = 1;
  if (line >= 0) {
    L->reg.Push(LNumber(line));
    nargs = 2;
  }
  L->callR(nargs, 0, -1);
}

// The call and return hooks stay silent inside their own callback. A
// coroutine's loop has no base frame; it tests the running frame instead.
bool selfCall(LState* L, const Hooker* h, const callFrame* base) {
  const callFrame* f = base ? base : L->currentFrame;
  return f && f->Fn == h->callback;
}

struct CountReset {
  std::shared_ptr<Hooker> h;  // the callback may drop the state's reference
  ~CountReset() { h->currentCount = 0; }
};

}  // namespace

void callHook(LState* L, const std::shared_ptr<Hooker>& hook, callFrame* frame) {
  Hooker* h = hook.get();
  switch (h->kind) {
    case HookLine: {
      const FunctionProto* p = frame->Fn->Proto;
      // Pc - 1 indexes the line table; a function without a Proto has no lines to report.
      if (!p || frame->Pc < 1 || static_cast<size_t>(frame->Pc - 1) >= p->DbgSourcePositions.size())
        return;
      int line = p->DbgSourcePositions[static_cast<size_t>(frame->Pc - 1)];
      if (line == 0 || frame->Fn == h->callback || line == L->prevline) return;
      runCallback(L, h->callback, "line", line);
      // Set after the callback, so any change made to prevline during it is overwritten.
      L->prevline = line;
      return;
    }
    case HookCount: {
      // The count is reset only after the callback, so steps counted meanwhile go past h->count
      // and the test for equality keeps the hook from firing again inside it.
      if (++h->currentCount != h->count) return;
      CountReset reset{hook};
      runCallback(L, h->callback, "count", -1);
      return;
    }
    case HookCall:
      if (!selfCall(L, h, frame)) runCallback(L, h->callback, "call", -1);
      return;
    case HookReturn:
      if (!selfCall(L, h, frame)) runCallback(L, h->callback, "return", -1);
      return;
  }
}

}  // namespace velk::lua
