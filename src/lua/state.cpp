// Interpreter state: creation, frame set-up, calls from host code, errors
// with positions and tracebacks, metatables and field access chains.
#include "lua/state.h"

#include <algorithm>
#include <cstdio>

#include "log/log.h"
#include "lua/compile.h"
#include "lua/opcode.h"

namespace velk::lua {

// ---- small helpers ----

std::string fmtMsg(std::string_view fmt, std::initializer_list<std::string_view> args) {
  // The letter after '%' makes no difference: v, s, d and c each take the next argument as text.
  // "%v: %d%%" with "x" and "5" gives "x: 5%". Once the arguments run out, a marker is copied as
  // it stands.
  std::string out;
  auto it = args.begin();
  for (size_t i = 0; i < fmt.size(); i++) {
    char c = fmt[i];
    if (c == '%' && i + 1 < fmt.size()) {
      char v = fmt[i + 1];
      if (v == '%') {
        out.push_back('%');
        i++;
        continue;
      }
      if ((v == 'v' || v == 's' || v == 'd' || v == 'c') && it != args.end()) {
        out.append(*it++);
        i++;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string ApiError::Error() const {
  std::string s = String(Object);
  if (!StackTrace.empty()) {
    s.push_back('\n');
    s += StackTrace;
  }
  return s;
}

// ---- making states ----

namespace {

Global* newGlobal() {
  // The Global is owned by the main state, whose destructor deletes it.
  auto* g = new Global();
  g->Registry = newLTable(g->heap, 0, 32);
  g->Globals = newLTable(g->heap, 0, 64);
  g->tempFiles.reserve(10);
  return g;
}

// Serves main states and coroutines alike. The value stack is left to the caller, because the two
// choose its size differently.
void initState(LState* L, Global* g, const Options& o) {
  L->G = g;
  L->gcops = &kThreadOps;
  L->gctype = LTThread;
  L->Panic = panicWithTraceback;
  L->options = o;
  L->mainLoop = mainLoop;
  if (o.MinimizeStackMemory)
    L->stack.initAutoGrowing(o.CallStackSize);
  else
    L->stack.initFixed(o.CallStackSize);
  L->Env = LObject(LTTable, g->Globals);
}

Options withDefaults(Options o) {
  // Sizes are settled before the limit is compared with them. A RegistrySize of 1000 with a
  // maximum of 500 gets a maximum of 0, which turns growth off; a growth step is filled in only
  // when growth stays on.
  if (o.CallStackSize < 1) o.CallStackSize = CallStackSize;
  if (o.RegistrySize < 128) o.RegistrySize = RegistrySize;
  if (o.RegistryMaxSize < o.RegistrySize)
    o.RegistryMaxSize = 0;
  else if (o.RegistryGrowStep < 1)
    o.RegistryGrowStep = RegistryGrowStep;
  return o;
}

StatePtr makeMain(const Options& o) {
  Global* g = newGlobal();
  StatePtr L(new LState());
  initState(L.get(), g, o);
  // The value stack must exist before OpenLibs gets the state, and mainState must be set because
  // ~LState frees the Global only for the state named there.
  L->reg.init(o.RegistrySize, o.RegistryGrowStep, o.RegistryMaxSize, L.get());
  g->mainState = L.get();
  if (!o.SkipOpenLibs) OpenLibs(L.get());
  return L;
}

}  // namespace

StatePtr NewState() {
  Options o;
  o.CallStackSize = CallStackSize;
  o.RegistrySize = RegistrySize;
  return makeMain(o);
}

StatePtr NewState(Options opts) { return makeMain(withDefaults(opts)); }

void StateDeleter::operator()(LState* L) const { delete L; }

LState::~LState() {
  // Every state gives back its frame segments, but only the main one goes on to release the shared
  // parts. Files are closed before they are removed, and the heap is emptied before the Global
  // that contains it is deleted.
  stack.FreeAll();
  if (G && G->mainState == this) {
    for (auto& f : G->tempFiles) {
      if (f.file) std::fclose(f.file);
      if (!f.name.empty()) std::remove(f.name.c_str());
    }
    G->tempFiles.clear();
    G->heap.FreeAll();
    delete G;
  }
}

LState* LState::NewThread() {
  auto* co = G->heap.make<LState>(&kThreadOps, LTThread);
  initState(co, G, options);
  co->onHeap = true;
  // A coroutine's value stack starts small when it may grow.
  int initial = options.RegistrySize;
  // When growth is on, 256 slots at most are enough to start with, since resize adds more. When it
  // is off, the coroutine needs its full size from the beginning.
  if (options.RegistryMaxSize > 0) initial = std::min(initial, 256);
  co->reg.init(initial, options.RegistryGrowStep, options.RegistryMaxSize, co);
  // The coroutine takes its creator's environment in place of the Globals table that initState
  // gave it.
  co->Env = Env;
  // reg.init charges nothing, so the first slots and the frame storage are charged here;
  // forceResize charges later growth because onHeap is set.
  G->heap.Charge(co, static_cast<ptrdiff_t>(static_cast<size_t>(initial) * sizeof(LValue) +
                                            co->stack.Bytes()));
  return co;
}

// The heap and the Global stay until the main state is destroyed. Clearing tempFiles keeps the
// destructor from closing the same files again.
void LState::Close() {
  for (auto& f : G->tempFiles) {
    if (f.file) std::fclose(f.file);
    if (!f.name.empty()) std::remove(f.name.c_str());
  }
  G->tempFiles.clear();
  stack.FreeAll();
  Dead = true;
}

// A prototype is charged for the compiled code it owns (it is freed with
// it), so that dropped code counts towards the next collection.
LProto* LState::newProto(const std::shared_ptr<FunctionProto>& fp) {
  // Builds a tree of LProto objects that mirrors the compiled one. Each level is charged only
  // after its constants and children are filled in, when their capacities are final, and Bytes
  // leaves out nested prototypes, so nothing is counted twice.
  auto* p = G->heap.make<LProto>(&kProtoOps, LTNil);
  p->fp = fp;
  p->k = fp->Constants;
  p->children.reserve(fp->FunctionPrototypes.size());
  for (const auto& child : fp->FunctionPrototypes) p->children.push_back(newProto(child));
  G->heap.Charge(p, static_cast<ptrdiff_t>(fp->Bytes() + p->k.capacity() * sizeof(LValue) +
                                           p->children.capacity() * sizeof(LProto*)));
  return p;
}

LFunction* LState::newLuaFunction(LProto* p, const LValue& env) {
  auto* fn = G->heap.make<LFunction>(&kFunctionOps, LTFunction);
  fn->Env = env;
  fn->P = p;
  // Proto, code and k are raw pointers into data held through p. They stay good only while p lives
  // and its Code and constants are not reallocated.
  fn->Proto = p->fp.get();
  fn->Upvalues.resize(p->fp->NumUpvalues, nullptr);
  G->heap.Charge(fn, static_cast<ptrdiff_t>(fn->Upvalues.capacity() * sizeof(Upvalue*)));
  fn->code = p->fp->Code.data();
  fn->k = p->k.data();
  fn->plainLua = !(p->fp->IsVarArg & VarArgIsVarArg);
  return fn;
}

// ---- errors ----

void panicWithTraceback(LState* L) {
  // Expects the error value on top of the value stack, where raiseError and Error push it before
  // calling Panic.
  ApiError e;
  e.Type = ApiErrorRun;
  e.Object = L->Get(-1);
  e.StackTrace = L->stackTrace(0);
  L->errorRoot = e.Object;
  throw e;
}

void panicWithoutTraceback(LState* L) {
  ApiError e;
  e.Type = ApiErrorRun;
  e.Object = L->Get(-1);
  L->errorRoot = e.Object;
  throw e;
}

void LState::raiseError(int level, std::string msg) {
  // Level 1 asks for level 0, the running frame; where passes over host frames, so an error raised
  // in a host function gets the position of the nearest Lua caller.
  if (level > 0) msg = where(level - 1, true) + " " + msg;
  // Makes the one slot needed by forceResize. Going through resize at the size limit would call
  // registryOverflow, which comes straight back here.
  if (reg.IsFull()) reg.forceResize(reg.cap + 1);
  reg.Push(G->heap.Str(msg));
  Panic(this);
  throw ApiError{};  // Panic always throws
}

void LState::registryOverflow() { raiseError(1, "registry overflow"); }

void LState::RaiseError(std::string_view msg) { raiseError(1, std::string(msg)); }

void LState::Error(const LValue& v, int level) {
  // Copied because v may refer to a stack slot, and forceResize below frees the old slots. Values
  // other than strings and numbers are raised unchanged.
  LValue e = v;
  if ((v.IsString() || v.IsNumber()) && level > 0) {
    // The message with its position is built once, within the run's budget.
    std::string at = levelWhere(level);
    std::string number = v.IsNumber() ? NumberText(v.Num()) : std::string();
    std::string_view text = v.IsNumber() ? std::string_view(number) : v.StrView();
    std::string msg;
    {
      ScratchCharge sc(this);
      sc.Grow(msg, at.size() + text.size());
      msg.append(at).append(text);
      gcReserve(this, msg.size());
    }
    e = G->heap.Str(msg);
  }
  if (reg.IsFull()) reg.forceResize(reg.cap + 1);
  reg.Push(e);
  Panic(this);
  throw ApiError{};
}

// ---- positions and tracebacks ----

namespace {

// The call levels a frame takes: one, plus one per tail call it absorbed.
int levelSpan(const callFrame* f) { return f->Fn->IsG ? 1 : 1 + f->TailCall; }

}  // namespace

// Level 0 is the running frame. The flag is true when the level falls on a tail call the frame
// absorbed, and a null frame with false means the level is past the outermost one. If the running
// frame has TailCall 2 it covers levels 0 to 2: level 1 gives that frame with true, level 3 gives
// its parent with false.
LState::LevelFrame LState::frameAtLevel(int level) const {
  if (level < 0) return {nullptr, true};
  callFrame* f = currentFrame;
  while (f && level > 0) {
    int span = levelSpan(f);
    if (level < span) return {f, true};
    level -= span;
    f = f->Parent;
  }
  return {f, false};
}

std::pair<Debug, bool> LState::GetStack(int level) {
  auto [f, inTail] = frameAtLevel(level);
  Debug d;
  // A tail-call level succeeds but carries no frame, so callers must test d.frame as well as the
  // flag.
  if (inTail) {
    d.tail = true;
    return {d, true};
  }
  if (!f) return {Debug{}, false};
  d.frame = f;
  return {d, true};
}

namespace {

int frameLine(const callFrame* f) {
  const FunctionProto* p = f->Fn->Proto;
  // Pc is one past the instruction being run, hence Pc - 1. A frame that has not started, or code
  // without positions, gives -1.
  if (f->Pc < 1 || static_cast<size_t>(f->Pc - 1) >= p->DbgSourcePositions.size()) return -1;
  return p->DbgSourcePositions[static_cast<size_t>(f->Pc - 1)];
}

std::string definedAt(const LFunction* fn) {
  return "<" + fn->Proto->SourceName + ":" + std::to_string(fn->Proto->LineDefined) + ">";
}

}  // namespace

// With skip set, host frames are passed over until a Lua frame is found; otherwise they give
// "[G]:". The result ends in a colon without a space, as in "main.lua:12:", and raiseError adds
// the space.
std::string LState::where(int level, bool skip) {
  for (;;) {
    auto [d, ok] = GetStack(level);
    // No frame there, or one replaced by tail calls: no position.
    if (!ok || !d.frame) return "";
    callFrame* f = d.frame;
    if (f->Fn->IsG) {
      if (skip) {
        level++;
        continue;
      }
      return "[G]:";
    }
    std::string s = f->Fn->Proto->SourceName + ":";
    int line = frameLine(f);
    if (line >= 0) s += std::to_string(line) + ":";
    return s;
  }
}

// Unlike where, this does not move on from a host frame, and its text ends in a space because
// Error appends the message directly.
std::string LState::levelWhere(int level) {
  auto [f, inTail] = frameAtLevel(level);
  // A level inside a run of tail calls, a host frame or no frame: no position.
  if (inTail || !f || f->Fn->IsG) return "";
  int line = frameLine(f);
  if (line <= 0) return "";
  return f->Fn->Proto->SourceName + ":" + std::to_string(line) + ": ";
}

// The flag tells formattedFrameFuncName that the text is complete in itself and needs no
// "function" in front.
std::pair<std::string, bool> LState::frameFuncName(callFrame* f) {
  if (!f->Parent) return {Parent ? "corountine" : "main chunk", true};
  callFrame* p = f->Parent;
  if (!p->Fn->IsG) {
    for (const auto& c : p->Fn->Proto->DbgCalls) {
      // The name comes from the caller's record for the call it is now in. After a tail call that
      // name belongs to the function first called, so a Lua function is shown by its place of
      // definition instead.
      if (c.Pc != p->Pc - 1) continue;
      std::string name = c.Name;
      if ((name == "?" || f->TailCall > 0) && !f->Fn->IsG) name = definedAt(f->Fn);
      return {name, false};
    }
  }
  return {f->Fn->IsG ? "(anonymous)" : definedAt(f->Fn), false};
}

std::string LState::formattedFrameFuncName(callFrame* f) {
  auto [name, flag] = frameFuncName(f);
  if (flag) return name;
  // "(anonymous)" and "<main.lua:3>" are descriptions, not names, so they get no quotes.
  if (!name.empty() && (name[0] == '(' || name[0] == '<')) return "function " + name;
  return "function '" + name + "'";
}

std::string LState::stackTrace(int level) {
  std::vector<std::string> lines;
  if (currentFrame) {
    for (int i = 0;;) {
      auto [d, ok] = GetStack(i);
      if (!ok) break;
      callFrame* f = d.frame;
      std::string line = "\t";
      line += where(i, false);
      line += " in ";
      line += formattedFrameFuncName(f);
      lines.push_back(std::move(line));
      // Stepping over the whole span lands on a real frame each time, which is why d.frame can be
      // used above without a test.
      int span = levelSpan(f);
      for (int t = 1; t < span; t++) lines.push_back("\t(tailcall): ?");
      i += span;
    }
  }
  lines.push_back("\t[G]: ?");
  // A negative level drops nothing, and one beyond the list drops every line, the closing host
  // line included.
  size_t drop = std::min(static_cast<size_t>(std::max(level, 0)), lines.size());
  lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(drop));
  // Keeps the first 7 and last 7 lines around the dots, so 30 lines become 15.
  if (lines.size() > 20) {
    std::vector<std::string> cut(lines.begin(), lines.begin() + 7);
    cut.push_back("\t...");
    cut.insert(cut.end(), lines.end() - 7, lines.end());
    lines = std::move(cut);
  }
  std::string out = "stack traceback:";
  for (const auto& l : lines) {
    out.push_back('\n');
    out += l;
  }
  return out;
}

// A host function's slots hold the arguments it is working on (views into
// their strings, the table it sorts): they show no locals, so the debug
// library can neither read nor replace them.
std::string LState::findLocal(callFrame* f, int n) {
  if (f->Fn->IsG) return "";
  int pc = f->Pc - 1;
  int count = 0;
  for (const auto& loc : f->Fn->Proto->DbgLocals) {
    if (loc.StartPc > pc) break;
    // The n-th local is counted among those live at pc, so a slot's number changes as scopes open
    // and close.
    if (loc.StartPc <= pc && pc < loc.EndPc && ++count == n) return loc.Name;
  }
  int limit;
  // Slots without a name reach up to the stack top for the running frame, or to the Base of the
  // next frame. With LocalBase 10 and a next Base of 14, n from 1 to 4 may name a temporary.
  if (f == currentFrame) {
    limit = reg.top;
  } else {
    if (f->Idx + 1 >= stack.Sp()) return "";
    limit = stack.At(f->Idx + 1)->Base;
  }
  if (n > 0 && n <= limit - f->LocalBase) return "(*temporary)";
  return "";
}

// ---- metatables ----

LValue LState::metatable(const LValue& v, bool raw) const {
  LValue mt;
  if (v.type == LTTable)
    mt = v.Table()->Metatable;
  else if (v.type == LTUserData)
    mt = v.UserData()->Metatable;
  else
    mt = G->builtinMts[v.type];
  // A "__metatable" field stands in for the real metatable. Event lookups pass raw, so such a
  // field can't change how operators and calls behave.
  if (!raw && mt.IsTable()) {
    LValue p = mt.Table()->RawGetString("__metatable");
    if (!p.IsNil()) return p;
  }
  return mt;
}

LValue LState::metaOp1(const LValue& v, std::string_view event) const {
  LValue mt = metatable(v, true);
  if (!mt.IsTable()) return LNil;
  return mt.Table()->RawGetString(event);
}

LValue LState::metaOp2(const LValue& a, const LValue& b, std::string_view event) const {
  LValue h = metaOp1(a, event);
  if (h.IsNil()) h = metaOp1(b, event);
  return h;
}

// True means that the value is called through its handler and must itself become the first
// argument. A "__call" that is not a function is not followed further; the null result makes
// pushCallFrame raise the error.
std::pair<LFunction*, bool> LState::metaCall(const LValue& v) const {
  if (v.type == LTFunction) return {v.Function(), false};
  LValue h = metaOp1(v, "__call");
  if (h.type == LTFunction) return {h.Function(), true};
  return {nullptr, false};
}

// ---- frames and calls ----

void LState::initCallFrame(callFrame* f) {
  if (f->Fn->IsG) {
    reg.SetTop(f->LocalBase + f->NArgs);
    return;
  }
  const FunctionProto* p = f->Fn->Proto;
  int np = p->NumParameters;
  int nargs = f->NArgs;
  int r = p->NumUsedRegisters;
  int lb = f->LocalBase;
  // Growth may move the array, so slots are addressed by index through reg.array throughout.
  reg.room(lb + np);
  for (int i = nargs; i < np; i++) reg.array[lb + i] = LNil;
  int n = std::max(nargs, np);
  if (!(p->IsVarArg & VarArgIsVarArg)) {
    // Surplus arguments are cleared along with the unused registers. With 2 parameters, 4
    // arguments and 5 registers, slots 2 to 4 become nil and the top is set 5 above the base.
    int m = std::max(n, r);
    reg.room(lb + m);
    for (int i = np; i < m; i++) reg.array[lb + i] = LNil;
    reg.top = lb + r;
    return;
  }
  // The parameters are copied above all the arguments and the frame's base moves up to them,
  // leaving the extra arguments just below it. With lb 10, 1 parameter and 3 arguments, n is 3:
  // the parameter goes from 10 to 13, LocalBase becomes 13, and the extra arguments stay at 11 and
  // 12.
  reg.SetTop(lb + n + np);
  for (int i = 0; i < np; i++) {
    reg.array[lb + n + i] = reg.array[lb + i];
    reg.array[lb + i] = LNil;
  }
  if (CompatVarArg) {
    // One more slot follows the copied parameters, 14 in the example above. It holds a table of
    // the extra arguments with their count in "n", or nil when the function doesn't need it.
    reg.SetTop(reg.top + 1);
    if (p->IsVarArg & VarArgNeedsArg) {
      int v = std::max(n - np, 0);
      LTable* arg = newLTable(G->heap, v, 0);
      for (int i = 0; i < v; i++) arg->RawSetInt(i + 1, reg.array[lb + np + i]);
      arg->RawSetString("n", LNumber(v));
      reg.array[lb + n + np] = LObject(LTTable, arg);
    } else {
      reg.array[lb + n + np] = LNil;
    }
  }
  f->LocalBase = lb + n;
  reg.SetTop(f->LocalBase + r);
}

callFrame* LState::pushCallFrame(const callFrame& fr, const LValue& fn, bool meta) {
  callFrame f = fr;
  if (meta) {
    // The called value goes in front of the arguments, so a call with 2 arguments reaches the
    // handler with 3. The slot at Base keeps its copy.
    reg.Insert(fn, f.LocalBase);
    f.NArgs++;
  }
  // Both errors are raised before the push, so currentFrame is still the caller when the position
  // and traceback are made.
  if (!f.Fn) raiseError(1, "attempt to call a non-function object");
  if (stack.IsFull()) raiseError(1, "stack overflow");
  callFrame* pushed = stack.Push(f);
  currentFrame = pushed;
  initCallFrame(pushed);
  return pushed;
}

namespace {

// Counts the native nesting of interpreter loops for the state group and
// the state while a loop started by callR runs.
struct NestGuard {
  LState* L;
  explicit NestGuard(LState* s) : L(s) {
    // Tested before either counter is raised: when a constructor throws, its destructor doesn't
    // run, and nothing would take the counts back.
    if (L->G->nestedCalls >= MaxNestedCalls) L->raiseError(1, "stack overflow");
    L->G->nestedCalls++;
    L->nestedLoops++;
  }
  ~NestGuard() {
    L->G->nestedCalls--;
    L->nestedLoops--;
  }
  NestGuard(const NestGuard&) = delete;
  NestGuard& operator=(const NestGuard&) = delete;
};

}  // namespace

void LState::callR(int nargs, int nret, int rbase) {
  // The function lies below its arguments: with top 12 and 2 arguments it is in slot 9. A negative
  // rbase puts the results there, over the function.
  int base = reg.top - nargs - 1;
  LValue fnv = reg.Get(base);
  auto [fn, meta] = metaCall(fnv);
  callFrame f;
  f.Fn = fn;
  f.Parent = currentFrame;
  f.Base = base;
  f.LocalBase = base + 1;
  f.ReturnBase = rbase < 0 ? base : rbase;
  f.NArgs = nargs;
  f.NRet = nret;
  int rb = f.ReturnBase;
  NestGuard guard(this);
  callFrame* pushed = pushCallFrame(f, fnv, meta);
  // The first call in the state group records this state as the main thread and passes no base
  // frame; later calls pass the frame they have just pushed.
  if (!G->MainThread) {
    G->MainThread = this;
    G->CurrentThread = this;
    mainLoop(this, nullptr);
  } else {
    mainLoop(this, pushed);
  }
  // Leaves exactly nret values above rb, which is what lets callMeta1 pop its single result. With
  // MultRet the top stays where the loop left it.
  if (nret != MultRet) reg.SetTop(rb + nret);
}

LValue LState::callMeta1(LValue fn, LValue a, LValue b) {
  reg.Push(fn);
  reg.Push(a);
  reg.Push(b);
  callR(2, 1, -1);
  return reg.Pop();
}

// ---- field access ----

namespace {

[[noreturn]] void indexError(LState* L, const LValue& obj, const LValue& key) {
  L->raiseError(1, fmtMsg("attempt to index a non-table object(%v) with key '%s'",
                          {TypeName(obj.type), String(key)}));
}

}  // namespace

namespace {

// metaOp1(v, "__index") with the event's hash made once.
LValue indexMeta(const LState* L, const LValue& v) {
  static const uint32_t hash = StrKeyHash(std::string_view("__index"));
  LValue mt = L->metatable(v, true);
  if (!mt.IsTable()) return LNil;
  return mt.Table()->RawGetString("__index", hash);
}

}  // namespace

LValue LState::getField(LValue obj, LValue key) {
  LValue cur = obj;
  // Each turn finds the value or moves on to the object named by "__index". The bound ends chains
  // that form a circle, such as two tables that name each other.
  for (int i = 0; i < MaxTableGetLoop; i++) {
    if (cur.type == LTTable) {
      LValue v = cur.Table()->RawGet(key);
      if (!v.IsNil()) return v;
    }
    LValue h = indexMeta(this, cur);
    if (h.IsNil()) {
      if (cur.type != LTTable) indexError(this, cur, key);
      return LNil;
    }
    // The handler receives the object the chain has reached, not the one the lookup began with.
    if (h.type == LTFunction) return callMeta1(h, cur, key);
    cur = h;
  }
  raiseError(1, "too many recursions in gettable");
}

LValue LState::getFieldString(LValue obj, std::string_view key) {
  return getFieldHashed(obj, key, StrKeyHash(key), nullptr);
}

LValue LState::getFieldString(LValue obj, LString* key) {
  return getFieldHashed(obj, key->view(), StrKeyHash(key), key);
}

// The hash is made once and serves every table in the chain. When keyStr is null, a string object
// is made only if an error or a handler needs one.
LValue LState::getFieldHashed(LValue obj, std::string_view key, uint32_t hash, LString* keyStr) {
  LValue cur = obj;
  for (int i = 0; i < MaxTableGetLoop; i++) {
    if (cur.type == LTTable) {
      LTable* t = cur.Table();
      LValue v = t->RawGetString(key, hash);
      if (!v.IsNil()) return v;
      // Without a metatable there can be no "__index", so the commonest miss ends here.
      if (t->Metatable.IsNil()) return LNil;
    }
    LValue h = indexMeta(this, cur);
    if (h.IsNil()) {
      if (cur.type != LTTable) indexError(this, cur, keyStr ? LStr(keyStr) : G->heap.Str(key));
      return LNil;
    }
    if (h.type == LTFunction) return callMeta1(h, cur, keyStr ? LStr(keyStr) : G->heap.Str(key));
    cur = h;
  }
  raiseError(1, "too many recursions in gettable");
}

void LState::setField(LValue obj, LValue key, LValue v) {
  LValue cur = obj;
  for (int i = 0; i < MaxTableGetLoop; i++) {
    if (cur.type == LTTable) {
      LTable* t = cur.Table();
      // "__newindex" applies only to absent keys. In a table that holds x, writing x is a plain
      // store even with a handler, while writing y goes on to the handler.
      if (t->Metatable.IsNil() || !t->RawGet(key).IsNil()) {
        RawSet(t, key, v);
        return;
      }
    }
    LValue h = metaOp1(cur, "__newindex");
    if (h.IsNil()) {
      if (cur.type != LTTable) indexError(this, cur, key);
      RawSet(cur.Table(), key, v);
      return;
    }
    if (h.type == LTFunction) {
      reg.Push(h);
      reg.Push(cur);
      reg.Push(key);
      reg.Push(v);
      // With no results wanted, callR sets the top back to the handler's slot, which undoes the
      // four pushes.
      callR(3, 0, -1);
      return;
    }
    // A handler that is not a function becomes the next target, and the write is decided again by
    // that object's own fields and metatable.
    cur = h;
  }
  raiseError(1, "too many recursions in settable");
}

void LState::setFieldString(LValue obj, std::string_view key, LValue v) {
  LValue cur = obj;
  for (int i = 0; i < MaxTableGetLoop; i++) {
    if (cur.type == LTTable) {
      LTable* t = cur.Table();
      // An existing key is written in place, as in setField.
      if (t->Metatable.IsNil() || !t->RawGetString(key).IsNil()) {
        CheckWritable(t);
        t->RawSetString(key, v);
        return;
      }
    }
    LValue h = metaOp1(cur, "__newindex");
    if (h.IsNil()) {
      if (cur.type != LTTable) indexError(this, cur, G->heap.Str(key));
      CheckWritable(cur.Table());
      cur.Table()->RawSetString(key, v);
      return;
    }
    if (h.type == LTFunction) {
      reg.Push(h);
      reg.Push(cur);
      reg.Push(G->heap.Str(key));
      reg.Push(v);
      callR(3, 0, -1);
      return;
    }
    cur = h;
  }
  raiseError(1, "too many recursions in settable");
}

// ---- debug dump ----

void LState::printReg() const {
  // Values are escaped like print's, and the whole dump is bounded.
  constexpr size_t kMax = size_t{64} << 10;
  std::string out = "-------------------------\n";
  out += "thread: " + PointerText(this) + "\n";
  out += "top: " + std::to_string(reg.top) + "\n";
  if (currentFrame) {
    out += "function base: " + std::to_string(currentFrame->Base) + "\n";
    out += "return base: " + std::to_string(currentFrame->ReturnBase) + "\n";
  } else {
    out += "(vm not started)\n";
  }
  out += "local base: " + std::to_string(currentFrame ? currentFrame->LocalBase : 0) + "\n";
  for (int i = 0; i < reg.top && out.size() < kMax; i++) {
    const LValue& v = reg.array[i];
    // Only as much of a string as still fits is copied, so a huge value costs little. The loop
    // condition keeps the subtraction from going below zero.
    std::string text = v.IsString() ? std::string(v.StrView().substr(0, kMax - out.size())) : String(v);
    out += std::to_string(i) + " " + log::EscapeControls(text) + "\n";
  }
  // Escaping and the slot number can take the text past the limit, so it is cut here; the closing
  // rule is added afterwards and always appears.
  if (out.size() > kMax) out.resize(kMax);
  out += "-------------------------\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace velk::lua
