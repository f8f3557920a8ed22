// The host interface of a state: stack access by index, constructors,
// conversions, calls, fields, environments, metatables, debug and hooks.
#include <cmath>
#include <cstdio>

#include "lua/compile.h"
#include "lua/libs.h"
#include "lua/opcode.h"
#include "lua/parse/lexer.h"
#include "lua/state.h"
#include "lua/text.h"

namespace velk::lua {

namespace {

// Builds a run error to be returned, not thrown. The message object is also stored in errorRoot,
// so the state keeps referring to it while the ApiError is passed around in C++.
std::unique_ptr<ApiError> runError(LState* L, std::string msg) {
  auto e = std::make_unique<ApiError>();
  e->Type = ApiErrorRun;
  e->Object = L->NewString(msg);
  L->errorRoot = e->Object;
  return e;
}

// The standard list.
std::vector<LuaLib>& luaLibs() {
  // Built on the first call and then shared by every state in the process.
  static std::vector<LuaLib> libs = StandardLibs();
  return libs;
}

}  // namespace

// ---- stack ----

int LState::slotOf(int idx) const {
  // Positive indices count from the frame's base, negative ones back from the top. With LocalBase
  // 10 and top 15, index 1 is slot 10 and index -1 is slot 14. The result is not checked against
  // the frame; Insert clamps it afterwards.
  int lb = currentFrame ? currentFrame->LocalBase : 0;
  if (idx > 0) return lb + idx - 1;
  return reg.top + idx;
}

// A negative index names the value that becomes the last one: with top 15, -1 changes nothing and
// -3 sets the top to 13. That branch stops at the frame's base, so it cannot cut into the caller's
// registers.
void LState::SetTop(int idx) {
  int lb = currentFrame ? currentFrame->LocalBase : 0;
  if (idx >= 0) {
    reg.SetTop(lb + idx);
    return;
  }
  reg.SetTop(std::max(reg.top + idx + 1, lb));
}

// Resolves zero, negative and pseudo indices. Those above RegistryIndex are relative to the top,
// and one that reaches below the frame's base reads as nil instead of exposing the caller's
// registers.
LValue LState::getSpecial(int idx) const {
  int lb = currentFrame ? currentFrame->LocalBase : 0;
  if (idx == 0) return LNil;
  if (idx > RegistryIndex) {
    int slot = reg.top + idx;
    return slot >= lb ? reg.array[slot] : LNil;
  }
  switch (idx) {
    case RegistryIndex: return LObject(LTTable, G->Registry);
    case EnvironIndex: return currentFrame ? currentFrame->Fn->Env : Env;
    case GlobalsIndex: return LObject(LTTable, G->Globals);
    default: break;
  }
  if (!currentFrame) return LNil;
  // Upvalue indices run downwards from GlobalsIndex: GlobalsIndex - 1 gives i = 0, the first
  // upvalue, and GlobalsIndex - 2 gives i = 1. An index past the last upvalue reads as nil.
  size_t i = static_cast<size_t>(GlobalsIndex - 1 - idx);
  const auto& ups = currentFrame->Fn->Upvalues;
  if (i >= ups.size() || !ups[i]) return LNil;
  return ups[i]->Value();
}

// The bound is tested before every single pop, so asking for too many removes the frame's values
// first and then raises.
void LState::Pop(int n) {
  int lb = currentFrame ? currentFrame->LocalBase : 0;
  for (int i = 0; i < n; i++) {
    if (reg.top <= lb) raiseError(1, "register underflow");
    reg.Pop();
  }
}

// Index 0 means the frame's base, and a negative index that falls below the base is raised to it.
// With top 15, index -1 inserts at slot 14, under the value that was last.
void LState::Insert(const LValue& v, int idx) {
  int lb = currentFrame ? currentFrame->LocalBase : 0;
  int p = idx == 0 ? lb : slotOf(idx);
  if (p < lb) p = lb;
  // At or past the top there is nothing to shift, so the value is simply stored there.
  if (p >= reg.top)
    reg.Set(p, v);
  else
    reg.Insert(v, p);
}

// ---- constructors ----

LTable* LState::NewTable() { return newLTable(G->heap, defaultArrayCap, defaultHashCap); }

LTable* LState::CreateTable(int acap, int hcap) { return newLTable(G->heap, acap, hcap); }

LUserData* LState::NewUserData() {
  auto* ud = G->heap.make<LUserData>(&kUserDataOps, LTUserData);
  ud->Env = Env;
  return ud;
}

LFunction* LState::NewFunction(LGFunction fn) { return NewClosure(fn, {}); }

// Gives the new function its own upvalue objects, one per value, so two closures made from the
// same list do not share variables. The environment is the one this state has now; a later change
// of the state's Env does not reach the function.
LFunction* LState::NewClosure(LGFunction fn, const std::vector<LValue>& upvalues) {
  auto* f = G->heap.make<LFunction>(&kFunctionOps, LTFunction);
  f->IsG = true;
  f->GFunction = fn;
  f->Env = Env;
  for (const auto& v : upvalues) {
    auto* uv = G->heap.make<Upvalue>(&kUpvalueOps, LTNil);
    uv->value = v;
    // Created closed because the value lives in the upvalue itself and no register stands behind
    // it.
    uv->closed = true;
    f->Upvalues.push_back(uv);
  }
  // The vector's storage lies outside the heap object, so it is charged separately, by capacity
  // because that is what is really allocated.
  G->heap.Charge(f, static_cast<ptrdiff_t>(f->Upvalues.capacity() * sizeof(Upvalue*)));
  return f;
}

// ---- conversions ----

bool LState::ToBool(int idx) const { return Get(idx).Truthy(); }

// Accepts numbers and strings that parse as numbers. Anything else gives 0, so a caller that must
// tell a real 0 from a wrong type has to check the type itself.
int64_t LState::ToInt64(int idx) const {
  LValue v = Get(idx);
  double d = 0;
  if (v.type == LTNumber)
    d = v.Num();
  else if (v.type != LTString || !StrToNumber(v.StrView(), &d))
    return 0;
  // NaN has no integer value, so it is sorted out before the truncation.
  if (std::isnan(d)) return 0;
  return TruncateInt64(d);
}

double LState::ToNumber(int idx) const { return LVAsNumber(Get(idx)); }

// Converts strings and numbers only. Other types give an empty text, and no metamethod is
// consulted.
std::string LState::ToString(int idx) const {
  LValue v = Get(idx);
  if (v.type == LTString) return std::string(v.StrView());
  if (v.type == LTNumber) return NumberText(v.Num());
  return "";
}

LUserData* LState::ToUserData(int idx) const {
  LValue v = Get(idx);
  return v.type == LTUserData ? v.UserData() : nullptr;
}

LState* LState::ToThread(int idx) const {
  LValue v = Get(idx);
  return v.type == LTThread ? v.Thread() : nullptr;
}

// ---- calls ----

void LState::Call(int nargs, int nret) { callR(nargs, nret, reg.top - nargs - 1); }

// Runs Call and turns a thrown ApiError into a return value. On failure the function and its
// arguments are gone from the stack and the error is not pushed: it is found in the result. On
// success the result is nullptr.
std::unique_ptr<ApiError> LState::PCall(int nargs, int nret, LFunction* handler) {
  int sp = stack.Sp();
  // The function lies just under its arguments: with top 20 and nargs 2 it is in slot 17.
  int fnSlot = reg.top - nargs - 1;
  PanicFunc oldPanic = Panic;
  Panic = panicWithoutTraceback;
  // A caught error closes only the upvalues of the frames it unwound; the
  // frames below the protected call keep theirs open.
  auto restore = [&] {
    // Upvalues are closed before the register top is cut, while the slots they refer to still hold
    // their values. Likewise the frame stack is cut before currentFrame is read from it.
    closeUpvalues(fnSlot);
    stack.SetSp(sp);
    currentFrame = stack.Last();
    reg.SetTop(fnSlot);
    Panic = oldPanic;
  };
  try {
    Call(nargs, nret);
  } catch (const ApiError& e) {
    auto err = std::make_unique<ApiError>(e);
    err->StackTrace.clear();
    // The handler runs before restore, so the frames of the failed call are still on the stack
    // when it looks at them.
    if (handler) {
      try {
        reg.Push(LObject(LTFunction, handler));
        reg.Push(err->Object);
        Call(1, 1);
        // The handler's result must be copied out here, because restore cuts the register that
        // holds it.
        err->Object = reg.Get(reg.top - 1);
      } catch (const ApiError& inner) {
        // The handler failed: its own error is the result.
        err->Object = inner.Object;
      }
    }
    restore();
    errorRoot = err->Object;
    return err;
  } catch (...) {
    // Exceptions of other types are not turned into a result: the state is put back and they
    // travel on to the caller.
    restore();
    throw;
  }
  // Only the panic function is put back here; the registers keep what the call returned.
  Panic = oldPanic;
  return nullptr;
}

// Looks at compiled code, nested functions included, so an assignment to a global is found even in
// a function that would never be called. The first hit ends the search.
std::optional<std::string> CheckGlobal(const FunctionProto& proto) {
  for (uint32_t w : proto.Code)
    if (opGetOpCode(w) == OP_SETGLOBAL) return "Script attempted to create global variable";
  for (const auto& child : proto.FunctionPrototypes)
    if (auto e = CheckGlobal(*child)) return e;
  return std::nullopt;
}

// ---- fields, globals, environments, metatables ----

void LState::RawSet(LTable* t, const LValue& k, const LValue& v) {
  // NaN is not equal to itself, so an entry stored under it could never be found again.
  if (k.type == LTNumber && std::isnan(k.Num())) raiseError(1, "table index is NaN");
  if (k.type == LTNil) raiseError(1, "table index is nil");
  CheckWritable(t);
  // A store far past the array part's end grows it up to the key: make sure
  // that growth fits the run's memory budget first.
  int64_t i = 0;
  // With 4 array entries and i = 1000, room for 996 more values is reserved. Storing nil asks for
  // nothing, and a memLimit of 0 skips the check.
  if (G->memLimit && !v.IsNil() && IsArrayKey(k, &i) && static_cast<size_t>(i) > t->array.size())
    gcReserve(this, (static_cast<size_t>(i) - t->array.size()) * sizeof(LValue));
  t->RawSet(k, v);
}

LValue LState::GetField(const LValue& obj, std::string_view key) {
  return getFieldString(obj, key);
}

LValue LState::GetTable(const LValue& obj, const LValue& key) { return getField(obj, key); }

void LState::SetField(const LValue& obj, std::string_view key, const LValue& v) {
  setFieldString(obj, key, v);
}

// Reads the shared globals table, not the environment of the running function, so SetFEnv on that
// function has no effect here.
LValue LState::GetGlobal(std::string_view name) {
  return GetField(LObject(LTTable, G->Globals), name);
}

void LState::SetGlobal(std::string_view name, const LValue& v) {
  SetField(LObject(LTTable, G->Globals), name, v);
}

namespace {

// Changes the environment without journaling it, which lets JournalEnvs use it to undo. Types
// without an environment are ignored.
void setEnv(const LValue& obj, const LValue& env) {
  switch (obj.type) {
    case LTFunction: obj.Function()->Env = env; break;
    case LTUserData: obj.UserData()->Env = env; break;
    case LTThread: obj.Thread()->Env = env; break;
    default: break;
  }
}

}  // namespace

LValue LState::GetFEnv(const LValue& obj) const {
  switch (obj.type) {
    case LTFunction: return obj.Function()->Env;
    case LTUserData: return obj.UserData()->Env;
    case LTThread: return obj.Thread()->Env;
    default: return LNil;
  }
}

void LState::SetFEnv(const LValue& obj, const LValue& env) {
  if (env.type != LTTable)
    raiseError(1, fmtMsg("cannot use %v as an environment", {TypeName(env.type)}));
  // The old environment is recorded before setEnv overwrites it. The budget check comes first, so
  // if it raises, neither the journal nor the object has changed. The bytes counted here are given
  // back in JournalEnvs.
  if (G->journalEnvs && (obj.type == LTFunction || obj.type == LTUserData || obj.type == LTThread)) {
    budgetCheck(this, sizeof(G->envJournal[0]));
    G->envJournal.emplace_back(obj, GetFEnv(obj));
    G->scratchBytes += sizeof(G->envJournal[0]);
  }
  setEnv(obj, env);
}

LValue LState::GetMetatable(const LValue& obj) const { return metatable(obj, false); }

void LState::SetMetatable(const LValue& obj, const LValue& mt) {
  if (mt.type != LTNil && mt.type != LTTable)
    raiseError(1, fmtMsg("metatable must be a table or nil, but got %v", {TypeName(mt.type)}));
  // Tables and userdata carry their own metatable. The other types share one per type in
  // builtinMts, so setting it through one string changes it for all strings; sealedKinds forbids
  // that.
  bool own = obj.type == LTTable || obj.type == LTUserData;
  if ((obj.type == LTTable && obj.Table()->sealed) || (!own && G->sealedKinds))
    raiseError(1, "cannot change a protected metatable");
  if (obj.type == LTTable)
    obj.Table()->Metatable = mt;
  else if (obj.type == LTUserData)
    obj.UserData()->Metatable = mt;
  else
    G->builtinMts[obj.type] = mt;
}

// ---- debug ----

std::pair<LValue, std::unique_ptr<ApiError>> LState::GetInfo(std::string_view what, Debug& dbg,
                                                             const LValue& fnv) {
  LFunction* fn = nullptr;
  // A leading '>' asks about the function passed in fnv; without it the function of the frame in
  // dbg is described.
  const bool direct = !what.empty() && what[0] == '>';
  if (direct) {
    what.remove_prefix(1);
    if (fnv.type == LTFunction) fn = fnv.Function();
  } else if (dbg.frame) {
    fn = dbg.frame->Fn;
  }
  // A tail record describes no function.
  const bool tail = !direct && !fn && dbg.tail;
  // Past this point fn is null only for a tail record, so the cases below test `tail` before they
  // use fn.
  if (!fn && !tail) return {LNil, runError(this, "can not get debug info(an object in not a function)")};
  bool wantFn = false;
  for (char c : what) {
    switch (c) {
      case 'S':
        if (tail) {
          dbg.What = "tail";
          dbg.Source = "=(tail call)";
          dbg.LineDefined = dbg.LastLineDefined = -1;
          break;
        }
        // The first match wins: a frame without a parent is "main" even when its function is a
        // host function.
        dbg.What.assign(dbg.frame && !dbg.frame->Parent               ? "main"
                        : fn->IsG                                      ? "G"
                        : dbg.frame && dbg.frame->TailCall > 0 ? "tail"
                                                               : "Lua");
        if (!fn->IsG) {
          dbg.Source = fn->Proto->SourceName;
          dbg.LineDefined = fn->Proto->LineDefined;
          dbg.LastLineDefined = fn->Proto->LastLineDefined;
        }
        break;
      case 'f': wantFn = true; break;
      case 'l':
        if (tail || fn->IsG || !dbg.frame) {
          dbg.CurrentLine = -1;
        } else if (dbg.frame->Pc >= 1) {
          // Pc is one past the instruction the line is taken from: Pc 5 reads pos[4]. With Pc 0
          // CurrentLine is left as it was; an instruction without a recorded position gives -1.
          const auto& pos = fn->Proto->DbgSourcePositions;
          size_t i = static_cast<size_t>(dbg.frame->Pc - 1);
          dbg.CurrentLine = i < pos.size() ? pos[i] : -1;
        }
        break;
      case 'n':
        if (dbg.frame) dbg.Name = frameFuncName(dbg.frame).first;
        break;
      case 'u': dbg.NUpvalues = tail ? 0 : static_cast<int>(fn->Upvalues.size()); break;
      // Fields filled for the letters before the unknown one stay set in dbg.
      default: return {LNil, runError(this, std::string("invalid what: ") + c)};
    }
  }
  return {wantFn && fn ? LObject(LTFunction, fn) : LNil, nullptr};
}

// n counts from 1: with LocalBase 10, local 2 is slot 11. An empty name means there is no such
// local, and then no register is read.
std::pair<std::string, LValue> LState::GetLocal(const Debug& dbg, int n) {
  if (!dbg.frame) return {"", LNil};
  std::string name = findLocal(dbg.frame, n);
  if (name.empty()) return {"", LNil};
  return {name, reg.Get(dbg.frame->LocalBase + n - 1)};
}

std::string LState::SetLocal(const Debug& dbg, int n, const LValue& v) {
  if (!dbg.frame) return "";
  std::string name = findLocal(dbg.frame, n);
  if (!name.empty()) reg.Set(dbg.frame->LocalBase + n - 1, v);
  return name;
}

// n counts from 1, and host functions report no upvalues here. When the debug names are missing
// the name is empty but the value is still returned.
std::pair<std::string, LValue> LState::GetUpvalue(LFunction* fn, int n) {
  if (fn->IsG || n < 1 || static_cast<size_t>(n) > fn->Upvalues.size()) return {"", LNil};
  const auto& names = fn->Proto->DbgUpvalues;
  size_t i = static_cast<size_t>(n - 1);
  Upvalue* uv = fn->Upvalues[i];
  return {i < names.size() ? names[i] : "", uv ? uv->Value() : LNil};
}

// The store does not depend on the debug names, so an empty result can mean a bad index or just an
// upvalue without a recorded name.
std::string LState::SetUpvalue(LFunction* fn, int n, const LValue& v) {
  if (fn->IsG || n < 1 || static_cast<size_t>(n) > fn->Upvalues.size()) return "";
  size_t i = static_cast<size_t>(n - 1);
  if (fn->Upvalues[i]) fn->Upvalues[i]->SetValue(v);
  const auto& names = fn->Proto->DbgUpvalues;
  return i < names.size() ? names[i] : "";
}

std::unique_ptr<ApiError> LState::SetHook(LFunction* callback, std::string_view mask, int count) {
  if (onHeap) ownHooks = true;
  // The destructor runs on every way out, the error return included, so hooksChanged is called
  // after the last change to the hooks.
  struct Sync {
    LState* L;
    ~Sync() { L->hooksChanged(); }
  } sync{this};
  // An empty mask removes all four hooks, whatever the callback and count say.
  if (mask.empty()) {
    lhook.reset();
    chook.reset();
    rhook.reset();
    cthook.reset();
    return nullptr;
  }
  // Each event gets a Hooker of its own, since kind, count and line belong to one hook.
  auto make = [&](HookKind kind) {
    auto h = std::make_shared<Hooker>();
    h->kind = kind;
    h->callback = callback;
    return h;
  };
  if (count > 0) {
    cthook = make(HookCount);
    cthook->count = count;
  }
  for (char c : mask) {
    switch (c) {
      case 'c': chook = make(HookCall); break;
      case 'r': rhook = make(HookReturn); break;
      case 'l': {
        lhook = make(HookLine);
        callFrame* bottom = stack.IsEmpty() ? nullptr : stack.At(0);
        if (bottom && !bottom->Fn->IsG) {
          const auto& pos = bottom->Fn->Proto->DbgSourcePositions;
          // The line hook starts out with the line the bottom frame is on, read from Pc - 1 as in
          // GetInfo.
          if (bottom->Pc >= 1 && static_cast<size_t>(bottom->Pc - 1) < pos.size())
            lhook->line = pos[static_cast<size_t>(bottom->Pc - 1)];
          std::printf("frame.Fn.Proto: %s\n", bottom->Fn->Proto->String().c_str());
        }
        break;
      }
      default: return runError(this, fmtMsg("invalid hook event: %c", {std::string(1, c)}));
    }
  }
  return nullptr;
}

// ---- coroutine support ----

std::string LState::Status(LState* th) const {
  // The order matters: a dead thread is reported first, then the running one. A thread found among
  // this state's parents is "normal": it is waiting further up the chain of coroutines. What
  // remains is "suspended".
  if (th->Dead) return "dead";
  if (th == G->CurrentThread) return "running";
  for (const LState* p = Parent; p; p = p->Parent)
    if (p == th) return "normal";
  return "suspended";
}

// Moves the top n values and keeps their order: with top 20 and n 3, slots 17, 18 and 19 are
// pushed in turn. n is limited to what this frame holds, and the source is cut only after the
// copying.
void LState::XMoveTo(LState* other, int n) {
  if (other == this) return;
  n = std::min(n, GetTop());
  if (n <= 0) return;
  int from = reg.top - n;
  for (int i = 0; i < n; i++) other->reg.Push(reg.array[from + i]);
  reg.SetTop(from);
}

// Drops the frame under the current one by copying the current frame over it. At least two frames
// must be on the stack. currentFrame is not updated here, so the caller has to go on with the
// returned frame.
callFrame* LState::RemoveCallerFrame() {
  callFrame* cur = stack.Last();
  callFrame* below = stack.At(cur->Idx - 1);
  callFrame* parent = below->Parent;
  int idx = below->Idx;
  *below = *cur;
  // Parent and Idx describe the place in the stack, not the call, so the lower frame's values are
  // kept.
  below->Parent = parent;
  below->Idx = idx;
  stack.Pop();
  return below;
}

// Switching on starts with an empty journal; switching off first puts back the recorded
// environments and settings.
void LState::JournalEnvs(bool on) {
  std::vector<std::pair<LValue, LValue>>& j = G->envJournal;
  auto& settings = G->settingJournal;
  if (!on) {
    G->journalEnvs = false;
    // Undone newest first. If an object went from A to B to C, the journal holds A, then B; going
    // backwards restores B and then A, while going forwards would leave B.
    for (auto it = j.rbegin(); it != j.rend(); ++it) setEnv(it->first, it->second);
    for (auto [setting, old] : settings) *setting = old;
  }
  // The charge is computed from the journal's size, so it has to be given back before the clear.
  G->scratchBytes -= j.size() * sizeof(j[0]);
  j.clear();
  j.shrink_to_fit();
  settings.clear();
  G->journalEnvs = on;
}

void LState::JournalSetting(int64_t* setting) {
  if (!G->journalEnvs) return;
  // Only the first old value of a setting is kept, because that is the one to return to. The
  // pointer must stay valid until the journal is switched off.
  for (const auto& entry : G->settingJournal)
    if (entry.first == setting) return;
  G->settingJournal.emplace_back(setting, *setting);
}

// Records the heap's present size as the base that goes with the new limit.
void LState::SetMemoryLimit(size_t bytes) {
  G->memLimit = bytes;
  G->memBase = G->heap.Bytes();
}

// ---- libraries ----

void OpenLibs(LState* L) {
  for (const auto& lib : luaLibs()) OpenLib(L, lib.libName, lib.libFunc);
}

}  // namespace velk::lua

namespace velk::lua {

// ---- loading ----

namespace {

// What one token of a chunk may hold in the syntax tree, and one node in the
// compiler, until the chunk is compiled: charged to the run's budget as the
// chunk is read. The compiler's string constants are not rooted yet, so
// nothing is collected meanwhile.
constexpr size_t kTokenBytes = 160;

// One meter serves a whole Load: the parser and the compiler both report to it, so `bytes` is the
// running total of the two.
struct LoadMeter {
  LState* L;
  ScratchCharge held;
  size_t bytes = 0;
  explicit LoadMeter(LState* l) : L(l), held(l, false) {}
};

void reportLoad(void* ctx, size_t tokens, size_t text) {
  auto* m = static_cast<LoadMeter*>(ctx);
  // One step per token and one per full KiB of text: 3 tokens with 4096 bytes cost 3 + 4 = 7
  // steps.
  libStep(m->L, static_cast<int64_t>(tokens + (text >> 10)));
  // The arguments are increments, while Charge is handed the total so far. The same 3 tokens and
  // 4096 bytes add 3 * 160 + 4096 = 4576 bytes.
  m->bytes += tokens * kTokenBytes + text;
  m->held.Charge(m->bytes);
}

}  // namespace

// Parses, compiles and wraps the chunk in a function with this state's environment, without
// running it. Syntax and compile failures come back as an ApiErrorSyntax beside a null function.
std::pair<LFunction*, std::unique_ptr<ApiError>> LState::Load(std::string_view src,
                                                              std::string_view name) {
  auto syntaxError = [&](const std::string& text) {
    auto e = std::make_unique<ApiError>();
    e->Type = ApiErrorSyntax;
    e->Object = NewString(text);
    e->Cause = text;
    errorRoot = e->Object;
    return e;
  };
  LoadMeter meter(this);
  parse::Meter m{&meter, reportLoad};
  parse::ParseResult parsed = parse::Parse(src, name, m);
  if (!parsed.chunk) return {nullptr, syntaxError(parsed.err ? parsed.err->Text() : "parse error")};
  CompileResult compiled = Compile(parsed.chunk->Stmts, name, G->heap, m);
  if (!compiled.proto)
    return {nullptr, syntaxError(compiled.err ? compiled.err->Error() : "compile error")};
  LFunction* fn = newLuaFunction(newProto(compiled.proto), Env);
  // Here the function is returned together with a run error, so callers must test the error and
  // not the pointer.
  if (auto msg = CheckGlobal(*compiled.proto)) return {fn, runError(this, *msg)};
  return {fn, nullptr};
}

}  // namespace velk::lua
