#pragma once
// Interpreter state: functions, upvalues, userdata, the value stack, the
// call-frame stacks, hooks, the group record shared by a state and its
// coroutines, and the host interface (the methods of LState).
#include <algorithm>
#include <any>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lua/proto.h"
#include "lua/table.h"
#include "lua/value.h"

namespace velk::lua {

struct callFrame;
struct Upvalue;
struct LProto;
struct Global;

// A host function: arguments at indexes 1..GetTop, pushes its results and
// returns their count; a negative count yields the running coroutine.
using LGFunction = int (*)(LState* L);

inline constexpr int MultRet = -1;
inline constexpr int RegistryIndex = -10000;
inline constexpr int EnvironIndex = -10001;
inline constexpr int GlobalsIndex = -10002;
// Pseudo index of upvalue i (from 0) of the running function.
constexpr int UpvalueIndex(int i) { return GlobalsIndex - 1 - i; }

// Package-wide defaults.
inline constexpr int CallStackSize = 256;
inline constexpr int RegistrySize = 5120;
inline constexpr int RegistryGrowStep = 32;
inline constexpr int MaxTableGetLoop = 100;
inline constexpr int FieldsPerFlush = 50;
inline constexpr int FramesPerSegment = 8;
// Nested interpreter loops (host re-entry, metamethods, resumes) allowed
// at once in one state group; deeper nesting raises "stack overflow".
inline constexpr int MaxNestedCalls = 200;

enum ApiErrorType : int {
  ApiErrorSyntax = 0,
  ApiErrorFile = 1,
  ApiErrorRun = 2,
  ApiErrorError = 3,
  ApiErrorPanic = 4,
};

// The error value of the interpreter and of the loading operations. It is
// also what a raised error throws.
struct ApiError {
  ApiErrorType Type = ApiErrorRun;
  LValue Object;
  std::string StackTrace;
  std::string Cause;  // the underlying failure of a load; empty for none

  // The object's text, plus a newline and the traceback when there is one.
  std::string Error() const;
};

// ---- heap objects defined by the state ----

// Runtime form of a prototype: constants as values and the nested
// prototypes, made once per loaded chunk and shared by its closures.
struct LProto : GCObject {
  std::shared_ptr<FunctionProto> fp;
  std::vector<LValue> k;
  std::vector<LProto*> children;
};

struct LFunction : GCObject {
  bool IsG = false;
  LValue Env;
  LProto* P = nullptr;                   // Lua functions
  const FunctionProto* Proto = nullptr;  // P->fp, for Lua functions
  LGFunction GFunction = nullptr;        // host functions
  std::vector<Upvalue*> Upvalues;
  // Cached from the prototype for the call path of the loop.
  const uint32_t* code = nullptr;
  const LValue* k = nullptr;
  bool plainLua = false;  // a Lua function without varargs
};

struct LUserData : GCObject {
  std::any Value;
  LValue Env;
  LValue Metatable;
};

struct registry;

// The cell through which closures share a local: open while it points at a
// value-stack slot, closed once it holds its own copy.
struct Upvalue : GCObject {
  Upvalue* next = nullptr;    // next open upvalue of the owning state
  registry* reg = nullptr;    // null for cells made with a value
  LState* owner = nullptr;    // state owning reg
  int index = 0;
  LValue value;
  bool closed = false;

  inline LValue Value() const;
  void SetValue(const LValue& v);
  void Close();
  bool IsClosed() const { return closed || reg == nullptr; }
};

// ---- value stack ----

struct registry {
  std::unique_ptr<LValue[]> array;
  int cap = 0;
  int top = 0;
  int growBy = 0;
  int maxSize = 0;
  LState* handler = nullptr;  // receives registryOverflow

  void init(int capacity, int grow, int max, LState* h);
  void resize(int needed);
  void forceResize(int capacity);
  void room(int n) {
    if (cap < n) resize(n);
  }

  void SetTop(int newTop) {
    room(newTop);
    for (int i = top; i < newTop; i++) array[i] = LNil;
    for (int i = newTop; i < top; i++) array[i] = LNil;
    top = newTop;
  }
  int Top() const { return top; }
  // Values are taken by copy: the argument may live in the array that a
  // growth replaces.
  void Push(LValue v) {
    if (top >= cap) resize(top + 1);
    array[top++] = v;
  }
  LValue Pop() {
    LValue v = array[--top];
    array[top] = LNil;
    return v;
  }
  LValue Get(int slot) const { return array[slot]; }
  void Set(int slot, LValue v) {
    if (slot >= cap) resize(slot + 1);
    array[slot] = v;
    if (slot >= top) top = slot + 1;
  }
  void SetNumber(int slot, double d) { Set(slot, LNumber2I(d)); }
  void Insert(LValue v, int slot);
  // Copies n values from src to dst (nil for slots at or past limit, -1
  // for the top) and makes dst+n the top.
  void CopyRange(int dst, int src, int limit, int n) {
    room(dst + n);
    if (limit == -1 || limit > top) limit = top;
    for (int i = 0; i < n; i++) {
      int s = src + i;
      array[dst + i] = (s >= 0 && s < limit) ? array[s] : LNil;
    }
    int oldTop = top;
    top = dst + n;
    for (int i = top; i < oldTop; i++) array[i] = LNil;
  }
  void FillNil(int slot, int n);
  bool IsFull() const { return top >= cap; }
  // n more slots fit below the maximum.
  bool Fits(int n) const { return static_cast<int64_t>(top) + n <= std::max(cap, maxSize); }
};

inline LValue Upvalue::Value() const {
  if (closed || !reg) return value;
  return reg->array[index];
}

// ---- call frames ----

struct callFrame {
  int Idx = 0;
  LFunction* Fn = nullptr;
  callFrame* Parent = nullptr;
  int Pc = 0;
  int Base = 0;
  int LocalBase = 0;
  int ReturnBase = 0;
  int NArgs = 0;
  int NRet = 0;
  int TailCall = 0;
};

struct fixedCallFrameStack {
  std::unique_ptr<callFrame[]> array;
  int cap = 0;
  int sp = 0;
};

struct callFrameStackSegment {
  callFrame frames[FramesPerSegment];
};

struct autoGrowingCallFrameStack {
  std::vector<callFrameStackSegment*> segments;
  uint16_t segIdx = 0;
  uint8_t segSp = 0;
};

// Either stack, chosen when the state is made.
struct callFrameStack {
  bool autoGrow = false;
  fixedCallFrameStack fixed;
  autoGrowingCallFrameStack grow;

  void initFixed(int capacity);
  void initAutoGrowing(int maxFrames);

  // The fixed stack is handled inline; the *Any forms serve both.
  callFrame* At(int p) { return autoGrow ? AtAny(p) : &fixed.array[p]; }
  void FreeAll();
  bool IsEmpty() const { return autoGrow ? IsEmptyAny() : fixed.sp == 0; }
  bool IsFull() const { return autoGrow ? IsFullAny() : fixed.sp == fixed.cap; }
  callFrame* Last() {
    if (autoGrow) return LastAny();
    return fixed.sp == 0 ? nullptr : &fixed.array[fixed.sp - 1];
  }
  callFrame* Pop() { return autoGrow ? PopAny() : &fixed.array[--fixed.sp]; }
  callFrame* Push(const callFrame& f) {
    if (autoGrow) return PushAny(f);
    callFrame* slot = &fixed.array[fixed.sp];
    *slot = f;
    slot->Idx = fixed.sp++;
    return slot;
  }
  void SetSp(int p);
  int Sp() const { return autoGrow ? SpAny() : fixed.sp; }

  callFrame* AtAny(int p);
  bool IsEmptyAny() const;
  bool IsFullAny() const;
  callFrame* LastAny();
  callFrame* PopAny();
  callFrame* PushAny(const callFrame& f);
  int SpAny() const;
  // Bytes of frame storage held.
  size_t Bytes() const;
};

// Segments given back by auto-growing stacks, shared by all states.
size_t segmentPoolSize();

// ---- hooks ----

enum HookKind : uint8_t { HookLine, HookCount, HookCall, HookReturn };

// One installed hook (LHook, CTHook, CHook or RHook by kind).
struct Hooker {
  HookKind kind = HookLine;
  LFunction* callback = nullptr;
  int line = 0;          // line hook: bottom frame's line when installed
  int count = 0;         // count hook: fire every count instructions
  int currentCount = 0;  // count hook: instructions since the last firing

  // "hook: 0x..."
  std::string String() const;
};

// Runs the hook's test and, when it passes, its callback. The callback may
// replace or remove the hook; the record stays alive until the call ends.
void callHook(LState* L, const std::shared_ptr<Hooker>& hook, callFrame* frame);

// ---- states ----

struct Options {
  int CallStackSize = 0;
  int RegistrySize = 0;
  int RegistryMaxSize = 0;
  int RegistryGrowStep = 0;
  bool SkipOpenLibs = false;
  bool MinimizeStackMemory = false;
};

struct TempFile {
  std::FILE* file = nullptr;
  std::string name;
};

// Shared by a main state and all its coroutines.
struct Global {
  LState* MainThread = nullptr;
  LState* CurrentThread = nullptr;
  LTable* Registry = nullptr;
  LTable* Globals = nullptr;  // the globals table
  LValue builtinMts[9];
  std::vector<TempFile> tempFiles;
  // Largest string the libraries build (string.rep, string.format and the
  // codecs); 0 for no limit.
  size_t maxStringLen = 0;
  // Called every so many steps of a long library loop (pattern matching,
  // codecs, string builders, sorting); may raise to stop it (the script
  // time limit). Null outside a script run.
  void (*libCheck)(LState* L) = nullptr;
  // Library work left before the next libCheck call.
  int64_t libWork = 0;
  // Bytes of library scratch buffers alive now: they count against the
  // run's memory budget with the heap.
  size_t scratchBytes = 0;

  Heap heap;
  LState* mainState = nullptr;  // the state NewState made (not on the heap)
  int nestedCalls = 0;          // native nesting of interpreter loops
  // Per-run memory budget: 0 for none; bytes counted above memBase.
  size_t memLimit = 0;
  size_t memBase = 0;
  // Environment changes since JournalEnvs(true), oldest first: the object
  // and the environment it had; the entries count against the run's budget.
  // Beside them the library settings changed, each once, with the value
  // it had.
  bool journalEnvs = false;
  std::vector<std::pair<LValue, LValue>> envJournal;
  std::vector<std::pair<int64_t*, int64_t>> settingJournal;
  // Resumed coroutines run under their resumer's hooks.
  bool shareHooks = false;
  // The per-kind metatables are protected: setting the metatable of a value
  // other than a table or userdata raises.
  bool sealedKinds = false;
  // Collect at every safe point (for testing the rooting of values).
  bool gcStress = false;
};

struct Debug;

using PanicFunc = void (*)(LState* L);
using LoopFunc = void (*)(LState* L, callFrame* baseFrame);

struct LState : GCObject {
  Global* G = nullptr;
  LState* Parent = nullptr;
  LValue Env;
  PanicFunc Panic = nullptr;
  bool Dead = false;
  Options options;
  registry reg;
  callFrameStack stack;
  callFrame* currentFrame = nullptr;
  bool wrapped = false;
  Upvalue* uvcache = nullptr;
  LoopFunc mainLoop = nullptr;
  std::shared_ptr<Hooker> lhook, chook, rhook, cthook;
  // lhook or cthook is set: the loop runs hooks before each instruction.
  // Kept by hooksChanged after every change of either.
  bool stepHooks = false;
  int prevline = 0;

  // Beyond the basic record.
  bool onHeap = false;      // a coroutine, owned by the heap
  bool ownHooks = false;    // SetHook was used on this coroutine
  bool lentHooks = false;   // holds its resumer's hooks during a resume
  bool started = false;     // coroutine: first resume done
  int nestedLoops = 0;      // interpreter loops started by callR, running now
  int yieldBase = 0;        // coroutine: where the next resume's values land
  int yieldNRet = MultRet;  // coroutine: values the yielding call wanted
  LValue errorRoot;         // keeps the latest error object alive

  LState() = default;
  LState(const LState&) = delete;
  LState& operator=(const LState&) = delete;
  ~LState();

  // ---- making and ending ----
  LState* NewThread();
  void Close();

  // ---- stack ----
  int GetTop() const { return reg.top - (currentFrame ? currentFrame->LocalBase : 0); }
  void SetTop(int idx);
  LValue Get(int idx) const {
    if (idx <= 0) return getSpecial(idx);
    int slot = (currentFrame ? currentFrame->LocalBase : 0) + idx - 1;
    return slot < reg.top ? reg.array[slot] : LNil;
  }
  // Get for index 0, the indexes from the top and the pseudo indexes.
  LValue getSpecial(int idx) const;
  void Push(LValue v) { reg.Push(v); }
  void Pop(int n);
  void Insert(const LValue& v, int idx);

  // ---- constructors ----
  LValue NewString(std::string_view s) { return G->heap.Str(s); }
  void PushString(std::string_view s) { Push(NewString(s)); }
  LTable* NewTable();
  LTable* CreateTable(int acap, int hcap);
  LUserData* NewUserData();
  LFunction* NewFunction(LGFunction fn);
  LFunction* NewClosure(LGFunction fn, const std::vector<LValue>& upvalues);

  // ---- conversions of the value at an index ----
  bool ToBool(int idx) const;
  int64_t ToInt(int idx) const { return ToInt64(idx); }
  int64_t ToInt64(int idx) const;
  double ToNumber(int idx) const;
  std::string ToString(int idx) const;
  LUserData* ToUserData(int idx) const;
  LState* ToThread(int idx) const;

  // ---- errors ----
  [[noreturn]] void RaiseError(std::string_view msg);
  [[noreturn]] void Error(const LValue& v, int level);

  // ---- calls and loading ----
  void Call(int nargs, int nret);
  // Protected call: returns the error, or nullptr.
  std::unique_ptr<ApiError> PCall(int nargs, int nret, LFunction* handler);
  // A function over the chunk, and an error when it cannot run.
  std::pair<LFunction*, std::unique_ptr<ApiError>> Load(std::string_view src,
                                                        std::string_view name);

  // ---- fields, globals, environments, metatables ----
  LValue RawGet(LTable* t, const LValue& k) const { return t->RawGet(k); }
  LValue RawGetInt(LTable* t, int64_t k) const { return t->RawGetInt(k); }
  void RawSet(LTable* t, const LValue& k, const LValue& v);
  void RawSetInt(LTable* t, int64_t k, const LValue& v) { t->RawSetInt(k, v); }
  LValue GetField(const LValue& obj, std::string_view key);
  LValue GetTable(const LValue& obj, const LValue& key);
  void SetField(const LValue& obj, std::string_view key, const LValue& v);
  LValue GetGlobal(std::string_view name);
  void SetGlobal(std::string_view name, const LValue& v);
  std::pair<LValue, LValue> Next(LTable* t, const LValue& key) const { return t->Next(key); }
  LValue GetFEnv(const LValue& obj) const;
  void SetFEnv(const LValue& obj, const LValue& env);
  LValue GetMetatable(const LValue& obj) const;
  void SetMetatable(const LValue& obj, const LValue& mt);
  // Raises "cannot change a protected table" for a sealed table; every
  // store a library makes into a table it was given goes through it.
  void CheckWritable(LTable* t) {
    if (t->sealed) raiseError(1, "cannot change a protected table");
  }

  // ---- debug and hooks ----
  std::pair<Debug, bool> GetStack(int level);
  std::pair<LValue, std::unique_ptr<ApiError>> GetInfo(std::string_view what, Debug& dbg,
                                                       const LValue& fn);
  std::pair<std::string, LValue> GetLocal(const Debug& dbg, int n);
  std::string SetLocal(const Debug& dbg, int n, const LValue& v);
  std::pair<std::string, LValue> GetUpvalue(LFunction* fn, int n);
  std::string SetUpvalue(LFunction* fn, int n, const LValue& v);
  std::unique_ptr<ApiError> SetHook(LFunction* callback, std::string_view mask, int count);

  // ---- coroutine support ----
  std::string Status(LState* th) const;
  void XMoveTo(LState* other, int n);
  callFrame* RemoveCallerFrame();

  // ---- run limits for the host ----
  // Bounds the heap growth of the run that starts now: allocations beyond
  // `bytes` above the current use raise "not enough memory". 0: no bound.
  void SetMemoryLimit(size_t bytes);
  // When on, a resumed coroutine without hooks of its own runs under the
  // hooks of the state resuming it (counters shared).
  void SetCoroutineHooks(bool on) { G->shareHooks = on; }
  // On: every environment change from now on is recorded. Off: the recorded
  // changes are undone, newest first, so none outlives the run.
  void JournalEnvs(bool on);
  // Records a library setting about to change, so that the journal puts it
  // back when the run ends.
  void JournalSetting(int64_t* setting);
  void hooksChanged() { stepHooks = lhook || cthook; }

  // Always 1: the state keeps no current line.
  int GetCurrentLine() const { return 1; }
  // Debug dump of the value stack to standard error.
  void printReg() const;

  // ---- internals shared by the interpreter's files ----
  [[noreturn]] void raiseError(int level, std::string msg);
  [[noreturn]] void registryOverflow();
  std::string where(int level, bool skip);
  // The frame at a call level (0 the running function), counting a host
  // frame as one level and a Lua frame as one plus its tail calls.
  // `inTail`: the level falls inside the tail calls of `frame`, or is
  // negative (then `frame` is none). Every inspection by level goes through
  // it; GetStack makes a tail record of such a level.
  struct LevelFrame {
    callFrame* frame = nullptr;
    bool inTail = false;
  };
  LevelFrame frameAtLevel(int level) const;
  // The prefix error() puts before its message: "chunk:line: " of the Lua
  // function at that call level (0 the running function), else empty.
  std::string levelWhere(int level);
  std::string stackTrace(int level);
  std::pair<std::string, bool> frameFuncName(callFrame* f);
  std::string formattedFrameFuncName(callFrame* f);
  std::string findLocal(callFrame* f, int n);
  Upvalue* findUpvalue(int slot);
  void closeUpvalues(int slot);
  LValue metatable(const LValue& v, bool raw) const;
  LValue metaOp1(const LValue& v, std::string_view event) const;
  LValue metaOp2(const LValue& a, const LValue& b, std::string_view event) const;
  std::pair<LFunction*, bool> metaCall(const LValue& v) const;
  void initCallFrame(callFrame* f);
  callFrame* pushCallFrame(const callFrame& f, const LValue& fn, bool meta);
  void callR(int nargs, int nret, int rbase);
  LValue getField(LValue obj, LValue key);
  LValue getFieldString(LValue obj, std::string_view key);
  LValue getFieldString(LValue obj, LString* key);
  LValue getFieldHashed(LValue obj, std::string_view key, uint32_t hash, LString* keyStr);
  void setField(LValue obj, LValue key, LValue v);
  void setFieldString(LValue obj, std::string_view key, LValue v);
  LValue callMeta1(LValue fn, LValue a, LValue b);
  LProto* newProto(const std::shared_ptr<FunctionProto>& fp);
  LFunction* newLuaFunction(LProto* p, const LValue& env);
  int slotOf(int idx) const;
};

// The record of the debug operations.
struct Debug {
  callFrame* frame = nullptr;
  // A level inside a run of tail calls (or below level 0): its frame was
  // replaced, so the record has no function, no line and no locals.
  bool tail = false;
  std::string Name;
  std::string What;
  std::string Source;
  int CurrentLine = 0;
  int NUpvalues = 0;
  int LineDefined = 0;
  int LastLineDefined = 0;
};

struct StateDeleter {
  void operator()(LState* L) const;
};
using StatePtr = std::unique_ptr<LState, StateDeleter>;

// A main state. Without options: 256 frames, 5120 fixed stack slots and
// the standard libraries opened.
StatePtr NewState();
StatePtr NewState(Options opts);

void panicWithTraceback(LState* L);
void panicWithoutTraceback(LState* L);

// The libraries OpenLibs opens, in order; filled by the library package.
struct LuaLib {
  std::string libName;
  LGFunction libFunc = nullptr;
};
void OpenLibs(LState* L);

// "Script attempted to create global variable" when the prototype or one
// nested in it assigns a global; nothing otherwise.
std::optional<std::string> CheckGlobal(const FunctionProto& proto);

// ---- interpreter loop (vm.cpp) ----
void mainLoop(LState* L, callFrame* baseFrame);
bool callGFunction(LState* L, bool tailCall);
void threadRun(LState* L);
void switchToParentThread(LState* L, int n, bool haveError, bool kill);

// ---- coroutines (coroutine.cpp) ----
// A suspended coroutine over fn with its first frame prepared.
LState* NewCoroutine(LState* L, LFunction* fn);
// Resumes co with the nargs values on top of L's stack; leaves on L's stack
// true or false and the yielded, returned or error values (a wrapped
// coroutine: the values alone; its errors are raised in L). Returns how
// many values it left.
int Resume(LState* L, LState* co, int nargs);

// ---- collector (gc.cpp) ----
// Collects when the heap's debt or the run's memory budget asks for it;
// raises "not enough memory" when the budget stays exceeded.
void gcCheck(LState* L);
void fullGC(LState* L);
// The collection the heap's pacing asks for, for a host between runs (every
// live value rooted): code loaded and run without reaching a safe point of
// the loop is paid for here. Raises no Lua error.
void CollectIfDue(LState* L);
// Bytes charged for a Lua function's compiled code: the function, its
// prototype and every nested one.
size_t CompiledBytes(const LFunction* fn);
// Makes sure `bytes` more fit the run's memory budget (collecting first when
// they do not); raises "not enough memory" otherwise.
void gcReserve(LState* L, size_t bytes);
inline void gcStep(LState* L) {
  const Global* g = L->G;
  if (g->heap.Debt() > 0 || g->gcStress ||
      (g->memLimit && g->heap.Bytes() + g->scratchBytes > g->memBase + g->memLimit))
    gcCheck(L);
}
// Raises "not enough memory" when `bytes` more do not fit the run's budget,
// without collecting: callable while values are held off the stack.
void budgetCheck(LState* L, size_t bytes);
// Bytes the run's memory budget has left (none when it is spent); SIZE_MAX
// without a budget.
size_t BudgetLeft(const LState* L);

// ---- long library loops ----
// Library work units between two libCheck calls (an element, or about a
// kilobyte of bytes copied, is one unit).
inline constexpr int64_t kLibCheckEvery = 100000;
void libCheckpoint(LState* L);
// Counts `work` units of a library loop whose length the script chose;
// every kLibCheckEvery units the time check runs and the budget is checked.
inline void libStep(LState* L, int64_t work = 1) {
  if ((L->G->libWork -= work) < 0) libCheckpoint(L);
}
// Counts a single step over n bytes (a comparison, a copy, a search): a
// quarter kilobyte is one unit, so a check comes every 25 MB or so; short
// texts cost nothing extra.
inline void libBytes(LState* L, size_t n) {
  if (n >= 256) libStep(L, static_cast<int64_t>(n >> 8));
}
// Counts reading n bytes of text as a number: a digit read costs about as
// much as sixteen bytes compared.
inline void libDigits(LState* L, size_t n) { libBytes(L, n << 4); }

// Charges a library's scratch buffer to the run's memory budget while it
// lives. Grow makes room before appending, so a buffer that would pass the
// budget fails with the memory error before it is allocated.
class ScratchCharge {
 public:
  // collect: the values the builder reads are on the stack, so Grow may
  // collect garbage before it gives up.
  explicit ScratchCharge(LState* L, bool collect = true) : L_(L), collect_(collect) {}
  ~ScratchCharge() { L_->G->scratchBytes -= charged_; }
  ScratchCharge(const ScratchCharge&) = delete;
  ScratchCharge& operator=(const ScratchCharge&) = delete;
  // Room for n more bytes in buf: checked, reserved (doubling), charged,
  // and counted as library work.
  void Grow(std::string& buf, size_t n);
  // Charges `bytes` in all (a buffer's capacity after it grew by itself).
  void Track(size_t bytes);
  // Charges `bytes` in all, making room for the growth first as Grow does.
  void Charge(size_t bytes);

 private:
  LState* L_;
  bool collect_;
  size_t charged_ = 0;
};
// Pushes a built string: its copy on the heap must fit the budget too.
void pushBuilt(LState* L, std::string_view s);
// Raises "resulting string too large" when a built string of n bytes would
// pass the libraries' string limit.
void CheckStringSize(LState* L, size_t n);

extern const GCOps kFunctionOps;
extern const GCOps kUserDataOps;
extern const GCOps kUpvalueOps;
extern const GCOps kProtoOps;
extern const GCOps kThreadOps;

// Formats "%v", "%s", "%d" and "%c" directives with texts in order.
std::string fmtMsg(std::string_view fmt, std::initializer_list<std::string_view> args);

}  // namespace velk::lua
