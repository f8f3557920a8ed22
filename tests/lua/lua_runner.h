/*
 * The host functions share one convention: arguments start at stack index 1, results are pushed on
 * top, and the returned int says how many of the top values are results. LuaRunner registers them
 * as globals in a new state, then Run loads a chunk, calls it in protected mode and returns the
 * collected text. Printed text travels through the global printBuffer, which points into a runner,
 * so the runner built last receives the output of all of them.
 */
#pragma once
// Runs Lua source on a state with a handful of test host functions:
// print (into a buffer), error, pcall, xpcall, type, tostring, select,
// next/pairs/ipairs, setmetatable, getmetatable, rawequal, rawget,
// sethook, traceback, collectgarbage and a coroutine table.
#include <string>

#include "lua/state.h"

namespace velk::lua::testing {

// Set by the LuaRunner constructor and cleared by the destructor. tPrint uses it without a null
// check, so a live runner must own it whenever a script prints.
inline std::string* printBuffer = nullptr;

inline int tPrint(LState* L) {
  int n = L->GetTop();
  for (int i = 1; i <= n; i++) {
    if (i > 1) *printBuffer += "\t";
    *printBuffer += String(L->Get(i));
  }
  *printBuffer += "\n";
  return 0;
}

inline int tError(LState* L) {
  int level = L->GetTop() >= 2 ? static_cast<int>(L->ToInt64(2)) : 1;
  L->Error(L->Get(1), level);
}

// PCall takes the function and its n - 1 arguments off the stack and leaves the results from index
// 1. Putting true below them makes the whole stack the answer: three results give a top of 4.
inline int tPCall(LState* L) {
  int n = L->GetTop();
  auto err = L->PCall(n - 1, MultRet, nullptr);
  if (err) {
    L->Push(LFalse);
    L->Push(err->Object);
    return 2;
  }
  L->Insert(LTrue, 1);
  return L->GetTop();
}

// xpcall(f, handler): the handler stays on the stack while f runs.
inline int tXPCall(LState* L) {
  LValue handler = L->Get(2);
  // Extra arguments are dropped so that the results are known to begin at index 3, above f and the
  // handler.
  L->SetTop(2);
  L->Push(L->Get(1));
  auto err = L->PCall(0, MultRet, handler.type == LTFunction ? handler.Function() : nullptr);
  if (err) {
    L->Push(LFalse);
    L->Push(err->Object);
    return 2;
  }
  // true goes below the results, and the two kept slots are not counted: with two results the top
  // is 5 and 3 values are returned.
  L->Insert(LTrue, 3);
  return L->GetTop() - 2;
}

inline int tType(LState* L) {
  L->PushString(TypeName(L->Get(1).type));
  return 1;
}

inline int tToString(LState* L) {
  L->PushString(String(L->Get(1)));
  return 1;
}

inline int tSelect(LState* L) {
  int n = L->GetTop();
  LValue sel = L->Get(1);
  if (sel.IsString() && sel.StrView() == "#") {
    L->Push(LNumber(n - 1));
    return 1;
  }
  int i = static_cast<int>(L->ToInt64(1));
  // The selected values are already on top of the stack, so a count is enough. For select(2, a, b,
  // c) n is 4 and the count is 2, which returns b and c; an index of n or more returns nothing.
  return i < n ? n - i : 0;
}

inline int tNext(LState* L) {
  auto [k, v] = L->Next(L->Get(1).Table(), L->Get(2));
  L->Push(k);
  // At the end of the table a single nil is returned, which stops a generic for loop.
  if (k.IsNil()) return 1;
  L->Push(v);
  return 2;
}

inline int tPairs(LState* L) {
  LValue t = L->Get(1);
  // next is looked up at the time of the call, so a script that replaces the global changes pairs
  // as well.
  L->Push(L->GetGlobal("next"));
  L->Push(t);
  L->Push(LNil);
  return 3;
}

// Step function for ipairs: argument 2 is the previous index, starting from 0. Returning no values
// at the first nil element ends the loop.
inline int tINext(LState* L) {
  double i = L->ToNumber(2) + 1;
  LValue v = L->GetTable(L->Get(1), LNumber(i));
  if (v.IsNil()) return 0;
  L->Push(LNumber(i));
  L->Push(v);
  return 2;
}

inline int tIPairs(LState* L) {
  LValue t = L->Get(1);
  L->Push(LObject(LTFunction, L->NewFunction(tINext)));
  L->Push(t);
  L->Push(LNumber(0));
  return 3;
}

inline int tSetMetatable(LState* L) {
  L->SetMetatable(L->Get(1), L->Get(2));
  L->SetTop(1);
  return 1;
}

inline int tGetMetatable(LState* L) {
  L->Push(L->GetMetatable(L->Get(1)));
  return 1;
}

inline int tRawEqual(LState* L) {
  L->Push(LBool(RawEqual(L->Get(1), L->Get(2))));
  return 1;
}

inline int tRawGet(LState* L) {
  L->Push(L->RawGet(L->Get(1).Table(), L->Get(2)));
  return 1;
}

inline int tSetHook(LState* L) {
  LValue fn = L->Get(1);
  auto err = L->SetHook(fn.type == LTFunction ? fn.Function() : nullptr, L->ToString(2),
                        static_cast<int>(L->ToInt64(3)));
  if (err) L->Error(err->Object, 1);
  return 0;
}

inline int tTraceback(LState* L) {
  L->PushString(L->ToString(1) + "\n" + L->stackTrace(1));
  return 1;
}

inline int tCollect(LState* L) {
  // "count" gives the heap size in KiB, so 2048 bytes become 2. Any other argument, or none, runs
  // a full collection.
  if (L->ToString(1) == "count") {
    L->Push(LNumber(static_cast<double>(L->G->heap.Bytes()) / 1024));
    return 1;
  }
  fullGC(L);
  return 0;
}

inline int tCoCreate(LState* L) {
  LValue f = L->Get(1);
  if (f.type != LTFunction) L->RaiseError("function expected");
  L->Push(LObject(LTThread, NewCoroutine(L, f.Function())));
  return 1;
}

inline int tCoResume(LState* L) {
  LState* co = L->ToThread(1);
  if (!co) L->RaiseError("thread expected");
  return Resume(L, co, L->GetTop() - 1);
}

// A negative value cannot be a result count; it marks the call as a yield.
inline int tCoYield(LState*) { return -1; }

inline int tCoStatus(LState* L) {
  L->PushString(L->Status(L->ToThread(1)));
  return 1;
}

inline int tCoRunning(LState* L) {
  if (L->G->CurrentThread == L->G->mainState) return 0;
  L->Push(LObject(LTThread, L->G->CurrentThread));
  return 1;
}

inline int tCoWrapCall(LState* L) {
  LState* co = L->Get(UpvalueIndex(0)).Thread();
  // The thread comes from the upvalue and not from the stack, so all stack values are passed on,
  // whereas tCoResume has to subtract one.
  return Resume(L, co, L->GetTop());
}

inline int tCoWrap(LState* L) {
  // Called directly as a C++ function, it leaves the new thread on top of this same stack, where
  // index -1 finds it.
  tCoCreate(L);
  LState* co = L->ToThread(-1);
  co->wrapped = true;
  L->Push(LObject(LTFunction, L->NewClosure(tCoWrapCall, {L->Get(-1)})));
  return 1;
}

// One Lua state with its output. Globals survive from one Run to the next, while out is emptied
// each time. printBuffer holds the address of out, so a runner must stay where it was built.
struct LuaRunner {
  StatePtr L;
  std::string out;

  explicit LuaRunner(Options o = defaultOptions()) : L(NewState(o)) {
    printBuffer = &out;
    struct Entry {
      const char* name;
      LGFunction fn;
    };
    const Entry globals[] = {
        {"print", tPrint},     {"error", tError},       {"pcall", tPCall},
        {"xpcall", tXPCall},   {"type", tType},         {"tostring", tToString},
        {"select", tSelect},   {"next", tNext},         {"pairs", tPairs},
        {"ipairs", tIPairs},   {"setmetatable", tSetMetatable},
        {"getmetatable", tGetMetatable},                {"rawequal", tRawEqual},
        {"rawget", tRawGet},   {"sethook", tSetHook},   {"traceback", tTraceback},
        {"collectgarbage", tCollect},
    };
    for (const auto& e : globals)
      L->SetGlobal(e.name, LObject(LTFunction, L->NewFunction(e.fn)));
    const Entry co[] = {{"create", tCoCreate}, {"resume", tCoResume}, {"yield", tCoYield},
                        {"status", tCoStatus}, {"running", tCoRunning}, {"wrap", tCoWrap}};
    LTable* t = L->NewTable();
    // The table is made reachable through the globals before it is filled, since creating the
    // functions allocates more objects.
    L->SetGlobal("coroutine", LObject(LTTable, t));
    for (const auto& e : co) t->RawSetString(e.name, LObject(LTFunction, L->NewFunction(e.fn)));
  }
  ~LuaRunner() {
    // The check keeps an older runner from cutting off a newer one that has since taken over
    // printBuffer.
    if (printBuffer == &out) printBuffer = nullptr;
  }

  static Options defaultOptions() {
    Options o;
    o.RegistrySize = 20480;
    o.RegistryMaxSize = 81920;
    o.SkipOpenLibs = true;
    return o;
  }

  // Prints plus "error: <text>" when the chunk fails to load or run.
  std::string Run(const std::string& src, const std::string& name = "user_script") {
    out.clear();
    auto [fn, err] = L->Load(src, name);
    if (err) return out + "load error: " + err->Error();
    L->Push(LObject(LTFunction, fn));
    auto rerr = L->PCall(0, 0, nullptr);
    // Text printed before the failure is kept, so a chunk that prints "a" and then fails gives
    // "a", a newline and the error.
    if (rerr) out += "error: " + rerr->Error();
    return out;
  }
};

}  // namespace velk::lua::testing
