// The interpreter loop, the instruction handlers, host-function calls and
// the hand-over between a coroutine and its resumer.
#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "lua/arith.h"
#include "lua/opcode.h"
#include "lua/state.h"
#include "lua/text.h"

namespace velk::lua {

namespace {

using instFunc = int (*)(LState* L, uint32_t inst, callFrame* base);

// The reference points into the register array, which can move when it grows, so it must not be
// kept across a call that may grow it. `slot` is absolute: callers add the frame's LocalBase
// first.
inline LValue& R(LState* L, int slot) { return L->reg.array[slot]; }

// Constants belong to the function's prototype and not to the registers, so this reference stays
// usable while the register array moves.
inline const LValue& K(const callFrame* cf, int idx) {
  return cf->Fn->P->k[static_cast<size_t>(idx)];
}

// Operands from opBitRk up index the constants, smaller ones a register of the frame: opBitRk + 3
// is constant 3, while 3 is register LocalBase + 3. It returns a copy, which survives a metamethod
// call that moves the registers.
inline LValue RK(LState* L, const callFrame* cf, int x) {
  return x >= opBitRk ? K(cf, x - opBitRk) : L->reg.array[cf->LocalBase + x];
}

// A key operand that names a string constant or a register holding one;
// null when the debug library put another value in that register.
inline LString* KeyString(LState* L, const callFrame* cf, int x) {
  const LValue& v = x >= opBitRk ? K(cf, x - opBitRk) : L->reg.array[cf->LocalBase + x];
  return v.type == LTString ? v.Str() : nullptr;
}

// obj[key] for a string-key instruction, any key kind accepted.
LValue getKeyed(LState* L, const callFrame* cf, const LValue& obj, int x) {
  // The string path skips building a key value; a null from KeyString sends the operand through
  // the general lookup instead.
  if (LString* s = KeyString(L, cf, x)) return L->getFieldString(obj, s);
  return L->getField(obj, RK(L, cf, x));
}

// Runs a one-operand metamethod on top of the registers: function and operand are pushed, callR
// replaces them with exactly one result, and the pop brings the top back to where it was. `fn` and
// `v` are taken by value because the pushes may move the array they came from.
LValue callMetaUnary(LState* L, LValue fn, LValue v) {
  L->reg.Push(fn);
  L->reg.Push(v);
  L->callR(1, 1, -1);
  return L->reg.Pop();
}

// Copies a RETURN's values (B as in the instruction) to slot d.
void copyResults(LState* L, int d, int ra, int b, int wanted) {
  // B is the value count plus one, so 1 means an empty return and there is nothing to copy.
  if (b == 1) {
    L->reg.FillNil(d, wanted);
    return;
  }
  L->reg.CopyRange(d, ra, -1, wanted);
  // The registers just above the returned values may still hold other locals, and the copy would
  // take them along when the caller wants more than was returned. With B = 2 and three results
  // wanted, slots d + 1 and d + 2 are overwritten with nil.
  if (b > 1 && wanted > b - 1) L->reg.FillNil(d + b - 1, wanted - (b - 1));
}

// Like the other handlers, it returns 0 to keep mainLoop going; a handler returns 1 when the loop
// has to end.
int opMove(LState* L, uint32_t inst, callFrame*) {
  int lb = L->currentFrame->LocalBase;
  L->reg.Set(lb + opGetArgA(inst), R(L, lb + opGetArgB(inst)));
  return 0;
}

// Several moves packed behind one dispatch. C counts the extra words that follow, each laid out
// like a MOVE: C = 2 performs three moves in all. Pc has to pass those words, or they would be run
// again as instructions.
int opMoveN(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  int lb = cf->LocalBase;
  L->reg.Set(lb + opGetArgA(inst), R(L, lb + opGetArgB(inst)));
  const auto& code = cf->Fn->Proto->Code;
  for (int i = opGetArgC(inst); i > 0; i--) {
    uint32_t w = code[static_cast<size_t>(cf->Pc++)];
    L->reg.Set(lb + opGetArgA(w), R(L, lb + opGetArgB(w)));
  }
  return 0;
}

int opLoadK(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  L->reg.Set(cf->LocalBase + opGetArgA(inst), K(cf, opGetArgBx(inst)));
  return 0;
}

int opLoadBool(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  L->reg.Set(cf->LocalBase + opGetArgA(inst), LBool(opGetArgB(inst) != 0));
  // A nonzero C steps over the next instruction, so two LOADBOOLs in a row can serve as the two
  // outcomes of a comparison.
  if (opGetArgC(inst) != 0) cf->Pc++;
  return 0;
}

int opLoadNil(LState* L, uint32_t inst, callFrame*) {
  int lb = L->currentFrame->LocalBase;
  // B is the last register and not a count: A = 2, B = 4 clears three registers.
  for (int i = opGetArgA(inst); i <= opGetArgB(inst); i++) L->reg.Set(lb + i, LNil);
  return 0;
}

// The value is read through the upvalue object, since the variable may still live in a register of
// an outer frame or may already have been closed.
int opGetUpval(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  L->reg.Set(cf->LocalBase + opGetArgA(inst),
             cf->Fn->Upvalues[static_cast<size_t>(opGetArgB(inst))]->Value());
  return 0;
}

int opGetGlobal(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  // Globals are fields of the running function's own Env, so two functions with different
  // environments can see different values under one name.
  LValue v = L->getFieldString(cf->Fn->Env, K(cf, opGetArgBx(inst)).Str());
  L->reg.Set(cf->LocalBase + opGetArgA(inst), v);
  return 0;
}

int opGetTable(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  int lb = cf->LocalBase;
  // Object and key are copied out of the registers because getField below may run a metamethod,
  // and that may move the array.
  LValue obj = R(L, lb + opGetArgB(inst));
  LValue key = RK(L, cf, opGetArgC(inst));
  if (obj.type == LTTable && key.type == LTNumber) {
    LValue v = obj.Table()->RawGet(key);
    // A nil from the raw read is not yet the answer: a metatable may still supply the value, so
    // that case goes on to getField.
    if (!v.IsNil()) {
      L->reg.Set(lb + opGetArgA(inst), v);
      return 0;
    }
  }
  LValue v = L->getField(obj, key);
  L->reg.Set(lb + opGetArgA(inst), v);
  return 0;
}

int opGetTableKS(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  int lb = cf->LocalBase;
  LValue obj = R(L, lb + opGetArgB(inst));
  LValue v = getKeyed(L, cf, obj, opGetArgC(inst));
  L->reg.Set(lb + opGetArgA(inst), v);
  return 0;
}

int opSetGlobal(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  L->setFieldString(cf->Fn->Env, K(cf, opGetArgBx(inst)).StrView(),
                    R(L, cf->LocalBase + opGetArgA(inst)));
  return 0;
}

// The write goes through the shared upvalue object, so other closures holding the same upvalue see
// the new value.
int opSetUpval(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  cf->Fn->Upvalues[static_cast<size_t>(opGetArgB(inst))]->SetValue(
      R(L, cf->LocalBase + opGetArgA(inst)));
  return 0;
}

int opSetTable(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  L->setField(R(L, cf->LocalBase + opGetArgA(inst)), RK(L, cf, opGetArgB(inst)),
              RK(L, cf, opGetArgC(inst)));
  // A store can make the table grow, so the collector gets its chance here, once the value is in
  // place.
  gcStep(L);
  return 0;
}

int opSetTableKS(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  // The object is copied first: a metamethod run by the store may move the registers under a
  // reference.
  LValue obj = R(L, cf->LocalBase + opGetArgA(inst));
  if (LString* key = KeyString(L, cf, opGetArgB(inst)))
    L->setFieldString(obj, key->view(), RK(L, cf, opGetArgC(inst)));
  else
    L->setField(obj, RK(L, cf, opGetArgB(inst)), RK(L, cf, opGetArgC(inst)));
  gcStep(L);
  return 0;
}

int opNewTable(LState* L, uint32_t inst, callFrame*) {
  LTable* t = newLTable(L->G->heap, opGetArgB(inst), opGetArgC(inst));
  // The new table must be in a register before gcStep runs; until then nothing the collector can
  // mark refers to it.
  L->reg.Set(L->currentFrame->LocalBase + opGetArgA(inst), LObject(LTTable, t));
  gcStep(L);
  return 0;
}

int opSelf(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  int lb = cf->LocalBase;
  // The copy is needed because A may equal B: writing the method to register A would then destroy
  // the object before it is stored in A + 1 as the call's first argument.
  LValue obj = R(L, lb + opGetArgB(inst));
  LValue v = getKeyed(L, cf, obj, opGetArgC(inst));
  int a = opGetArgA(inst);
  L->reg.Set(lb + a, v);
  L->reg.Set(lb + a + 1, obj);
  return 0;
}

// One instantiation per opcode ADD..POW: numbers (and strings that read
// as numbers) directly, anything else through objectArith.
template <int OP>
int opArith(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  LValue b = RK(L, cf, opGetArgB(inst));
  LValue c = RK(L, cf, opGetArgC(inst));
  int slot = cf->LocalBase + opGetArgA(inst);
  // Two plain numbers need neither conversion nor metatable. DIV and POW reach this point even for
  // numbers, since mainLoop has no inline case for them.
  if (b.type == LTNumber && c.type == LTNumber) {
    double x = b.Num(), y = c.Num();
    double r;
    if constexpr (OP == OP_ADD)
      r = x + y;
    else if constexpr (OP == OP_SUB)
      r = x - y;
    else if constexpr (OP == OP_MUL)
      r = x * y;
    else if constexpr (OP == OP_DIV)
      r = x / y;
    else
      r = numberArith(L, OP, x, y);
    L->reg.SetNumber(slot, r);
    return 0;
  }
  // A numeric string is read in full: long ones count as library work.
  if (b.type == LTString) libDigits(L, b.Str()->len);
  if (c.type == LTString) libDigits(L, c.Str()->len);
  auto [x, okx] = assertFloat64(b);
  auto [y, oky] = assertFloat64(c);
  // Both operands must read as numbers: "10" + 5 gives 15 here, while "x" + 5 goes on to
  // objectArith. Numeric strings are therefore converted before a metamethod is looked for.
  if (okx && oky) {
    L->reg.SetNumber(slot, numberArith(L, OP, x, y));
    return 0;
  }
  LValue v = objectArith(L, OP, b, c);
  // The slot is worked out and written only after objectArith has returned, as a metamethod may
  // have moved the registers meanwhile.
  L->reg.Set(cf->LocalBase + opGetArgA(inst), v);
  return 0;
}

int opUnm(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  int slot = cf->LocalBase + opGetArgA(inst);
  LValue v = RK(L, cf, opGetArgB(inst));
  if (v.type == LTNumber) {
    L->reg.SetNumber(slot, -v.Num());
    return 0;
  }
  // The metamethod comes before string conversion here, the reverse of opArith: a string whose
  // metatable has __unm uses it even if its text is numeric.
  LValue h = L->metaOp1(v, "__unm");
  if (h.type == LTFunction) {
    LValue r = callMetaUnary(L, h, v);
    L->reg.Set(cf->LocalBase + opGetArgA(inst), r);
    return 0;
  }
  double d = 0;
  if (v.type == LTString) libDigits(L, v.Str()->len);
  if (v.type == LTString && StrToNumber(v.StrView(), &d)) {
    L->reg.SetNumber(slot, -d);
    return 0;
  }
  L->raiseError(1, "__unm undefined");
}

int opNot(LState* L, uint32_t inst, callFrame*) {
  int lb = L->currentFrame->LocalBase;
  // Only nil and false give true; 0 and the empty string are truthy and give false.
  L->reg.Set(lb + opGetArgA(inst), LBool(!R(L, lb + opGetArgB(inst)).Truthy()));
  return 0;
}

int opLen(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  int slot = cf->LocalBase + opGetArgA(inst);
  LValue v = RK(L, cf, opGetArgB(inst));
  // Strings answer with their byte count before any metatable is consulted, so __len has no effect
  // on them.
  if (v.type == LTString) {
    L->reg.SetNumber(slot, static_cast<double>(v.Str()->len));
    return 0;
  }
  LValue h = L->metaOp1(v, "__len");
  if (h.type == LTFunction) {
    LValue r = callMetaUnary(L, h, v);
    // A __len result that is not a number is replaced by 0, so the register holds a number on this
    // path.
    L->reg.Set(cf->LocalBase + opGetArgA(inst), r.type == LTNumber ? r : LNumber(0));
    return 0;
  }
  if (v.type == LTTable) {
    const LTable* t = v.Table();
    int64_t n = t->Len();
    // The border search read the nil slots above the border.
    libBytes(L, (t->array.size() - static_cast<size_t>(n)) * sizeof(LValue));
    L->reg.SetNumber(slot, static_cast<double>(n));
    return 0;
  }
  L->raiseError(1, "__len undefined");
}

int opConcat(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  int b = opGetArgB(inst), c = opGetArgC(inst);
  // The operands are the consecutive registers B to C. stringConcat takes their count and the
  // absolute index of the last one: B = 2, C = 4 gives three values ending at LocalBase + 4.
  LValue v = stringConcat(L, c - b + 1, cf->LocalBase + c);
  L->reg.Set(cf->LocalBase + opGetArgA(inst), v);
  gcStep(L);
  return 0;
}

int opJmp(LState* L, uint32_t inst, callFrame*) {
  // Pc already points past this instruction, so the offset counts from the next word: 0 goes
  // straight on and -1 comes back to the jump itself.
  L->currentFrame->Pc += opGetArgSbx(inst);
  return 0;
}

int opEq(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  bool r = equals(L, RK(L, cf, opGetArgB(inst)), RK(L, cf, opGetArgC(inst)), false);
  // A holds the outcome for which the next word is executed; on the other outcome that word is
  // skipped. With A = 1, a true comparison runs the following instruction and a false one steps
  // over it.
  if (r != (opGetArgA(inst) != 0)) cf->Pc++;
  return 0;
}

int opLt(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  LValue b = RK(L, cf, opGetArgB(inst)), c = RK(L, cf, opGetArgC(inst));
  // Numbers compare directly, and any comparison with NaN is false. Other kinds go to lessThan,
  // which gets copies of the operands.
  bool r = (b.type == LTNumber && c.type == LTNumber) ? b.Num() < c.Num() : lessThan(L, b, c);
  if (r != (opGetArgA(inst) != 0)) cf->Pc++;
  return 0;
}

int opLe(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  LValue b = RK(L, cf, opGetArgB(inst)), c = RK(L, cf, opGetArgC(inst));
  bool r = (b.type == LTNumber && c.type == LTNumber) ? b.Num() <= c.Num() : lessEqual(L, b, c);
  if (r != (opGetArgA(inst) != 0)) cf->Pc++;
  return 0;
}

int opTest(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  // The next word is skipped when the truth of the register differs from C: with C = 0 a truthy
  // value skips it, with C = 1 a falsy one does.
  if (R(L, cf->LocalBase + opGetArgA(inst)).Truthy() == (opGetArgC(inst) == 0)) cf->Pc++;
  return 0;
}

// TEST with an assignment: register A is written only when the next word is not skipped, so on the
// other path the target keeps its old value.
int opTestSet(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  LValue v = R(L, cf->LocalBase + opGetArgB(inst));
  if (v.Truthy() == (opGetArgC(inst) == 0))
    cf->Pc++;
  else
    L->reg.Set(cf->LocalBase + opGetArgA(inst), v);
  return 0;
}

// Pushes the frame of a call of `fn` at register `ra` on the fixed frame
// stack and makes it the current one.
inline void pushFixedFrame(LState* L, callFrame* cf, LFunction* fn, int ra, int nargs, int nret) {
  fixedCallFrameStack& fs = L->stack.fixed;
  // Checked before anything is changed, so the error is raised with the caller still as the
  // current frame.
  if (fs.sp == fs.cap) L->raiseError(1, "stack overflow");
  callFrame* f = &fs.array[fs.sp];
  f->Idx = fs.sp++;
  f->Fn = fn;
  f->Parent = cf;
  f->Pc = 0;
  // The called function sits at `ra` and its first argument at ra + 1. Results go back to `ra`,
  // over the function value, which is where the caller expects them.
  f->Base = ra;
  f->LocalBase = ra + 1;
  f->ReturnBase = ra;
  f->NArgs = nargs;
  f->NRet = nret;
  // The slot may hold data of an earlier call at the same depth, so the tail-call count has to be
  // reset as well.
  f->TailCall = 0;
  L->currentFrame = f;
}

// Frame set-up of a Lua function without varargs on the fixed frame
// stack, as initCallFrame does it: missing parameters and the registers
// become nil, extra arguments are dropped.
inline void enterLuaFixed(LState* L, callFrame* cf, LFunction* fn, int ra, int nargs, int nret) {
  pushFixedFrame(L, cf, fn, ra, nargs, nret);
  const FunctionProto* p = fn->Proto;
  int np = p->NumParameters, r = p->NumUsedRegisters;
  int lb = ra + 1;
  // Arguments up to `from` are kept and the rest is cleared up to `to`. With 2 parameters, 3
  // arguments and 5 registers, slots 2 to 4 become nil, which drops the third argument; with 1
  // argument, slots 1 to 4 do, which supplies the missing parameter.
  int from = nargs < np ? nargs : np;
  int to = std::max(std::max(nargs, np), r);
  registry& reg = L->reg;
  // Room has to be made before the loop, because it writes to the array directly.
  reg.room(lb + to);
  for (int i = from; i < to; i++) reg.array[lb + i] = LNil;
  reg.top = lb + r;
}

// Frame set-up of a host function on the fixed frame stack, as
// pushCallFrame does it; callGFunction runs it.
inline void enterHostFixed(LState* L, callFrame* cf, LFunction* fn, int ra, int nargs, int nret) {
  pushFixedFrame(L, cf, fn, ra, nargs, nret);
  // The top marks the end of the arguments, since a host function finds them between LocalBase and
  // the top.
  L->reg.SetTop(ra + 1 + nargs);
}

int opCall(LState* L, uint32_t inst, callFrame* base) {
  if (L->chook) callHook(L, L->chook, base);
  callFrame* cf = L->currentFrame;
  int ra = cf->LocalBase + opGetArgA(inst);
  int b = opGetArgB(inst);
  // B is the argument count plus one; 0 means the arguments run up to the top, as left by a
  // preceding open call or vararg. With ra = 10 and top = 14 that makes 3 arguments.
  int nargs = b != 0 ? b - 1 : L->reg.top - ra - 1;
  LValue fnv = R(L, ra);
  // The in-place route needs the fixed frame stack and a Lua function without varargs. Host
  // functions, varargs, callable objects and a growing frame stack take the general route through
  // pushCallFrame.
  if (fnv.type == LTFunction && !fnv.Function()->IsG && !L->stack.autoGrow &&
      !(fnv.Function()->Proto->IsVarArg & VarArgIsVarArg)) {
    enterLuaFixed(L, cf, fnv.Function(), ra, nargs, opGetArgC(inst) - 1);
    return 0;
  }
  LFunction* fn;
  bool meta = false;
  if (fnv.type == LTFunction) {
    fn = fnv.Function();
  } else {
    // For a value that is not a function, metaCall finds the handler. `meta` tells pushCallFrame
    // that the called value itself has to become an extra first argument.
    auto mc = L->metaCall(fnv);
    fn = mc.first;
    meta = mc.second;
  }
  callFrame f;
  f.Fn = fn;
  f.Parent = cf;
  f.Base = ra;
  f.LocalBase = ra + 1;
  f.ReturnBase = ra;
  f.NArgs = nargs;
  f.NRet = opGetArgC(inst) - 1;
  L->pushCallFrame(f, fnv, meta);
  // A Lua function only needs its frame, which the main loop then picks up. A host function runs
  // to its end here, and true means control has left this thread's loop.
  if (fn->IsG && callGFunction(L, false)) return 1;
  gcStep(L);
  return 0;
}

int opTailCall(LState* L, uint32_t inst, callFrame* base) {
  callFrame* cf = L->currentFrame;
  int ra = cf->LocalBase + opGetArgA(inst);
  int b = opGetArgB(inst);
  int nargs = b != 0 ? b - 1 : L->reg.top - ra - 1;
  LValue fnv = R(L, ra);
  auto [fn, meta] = L->metaCall(fnv);
  if (!fn) L->raiseError(1, "attempt to call a non-function object");
  // Captured locals must be closed before the new function's arguments are moved down over their
  // registers.
  if (L->uvcache) L->closeUpvalues(cf->LocalBase);
  if (fn->IsG) {
    callFrame f;
    f.Fn = fn;
    f.Parent = cf;
    f.Base = ra;
    f.LocalBase = ra + 1;
    // The host function answers in place of the current frame, so its results go where that
    // frame's caller wants them, and in the number that caller asked for.
    f.ReturnBase = cf->ReturnBase;
    f.NArgs = nargs;
    f.NRet = cf->NRet;
    // Compared beforehand because callGFunction takes `cf` off the stack on a tail call. If `cf`
    // was the frame this loop was started for, the loop is finished.
    bool wasBase = cf == base;
    L->pushCallFrame(f, fnv, meta);
    if (callGFunction(L, true)) return 1;
    if (!L->currentFrame || L->currentFrame->Fn->IsG || wasBase) return 1;
    gcStep(L);
    return 0;
  }
  int oldBase = cf->Base;
  // A Lua tail call reuses the current frame, so endless tail recursion does not deepen the stack.
  // ReturnBase and NRet are left alone and still describe the original caller.
  cf->Fn = fn;
  cf->Pc = 0;
  cf->Base = ra;
  cf->LocalBase = ra + 1;
  cf->NArgs = nargs;
  cf->TailCall++;
  if (meta) {
    cf->NArgs++;
    // The called object becomes the first argument, ahead of those already at ra + 1, and is
    // counted by the NArgs increment.
    L->reg.Insert(fnv, ra + 1);
  }
  L->initCallFrame(cf);
  // initCallFrame lays the frame out at `ra`; everything is then slid down to the old base. With
  // oldBase = 10 and ra = 15 the shift is 5. LocalBase is lowered by the shift and not recomputed,
  // because varargs may have placed it further up than Base + 1.
  int shift = ra - oldBase;
  L->reg.CopyRange(oldBase, ra, -1, L->reg.top - ra);
  cf->Base = oldBase;
  cf->LocalBase -= shift;
  gcStep(L);
  return 0;
}

int opReturn(LState* L, uint32_t inst, callFrame* base) {
  if (L->rhook) callHook(L, L->rhook, base);
  callFrame* cf = L->currentFrame;
  // Captured locals are closed first, since the copying of results below may overwrite their
  // registers.
  if (L->uvcache) L->closeUpvalues(cf->LocalBase);
  int ra = cf->LocalBase + opGetArgA(inst);
  int b = opGetArgB(inst);
  int n = b != 0 ? b - 1 : L->reg.top - ra;
  int wanted = cf->NRet == MultRet ? n : cf->NRet;
  // The first function of a coroutine is returning: its values are gathered at the top, handed to
  // the resumer, and the coroutine is marked dead.
  if (L->Parent && L->stack.Sp() == 1) {
    copyResults(L, L->reg.top, ra, b, wanted);
    switchToParentThread(L, wanted, false, true);
    return 1;
  }
  callFrame* popped = L->stack.Pop();
  // The loop ends when the frame it was started for is gone or no frame is left.
  bool last = popped == base || L->stack.IsEmpty();
  registry& reg = L->reg;
  int d = popped->ReturnBase;
  if (b == 2 && wanted == 1 && ra < reg.top) {
    // One value to one place: the common case, without the general copy.
    reg.array[d] = reg.array[ra];
    // The vacated registers are set to nil, so that no old values linger above the new top.
    int oldTop = reg.top;
    reg.top = d + 1;
    for (int i = d + 1; i < oldTop; i++) reg.array[i] = LNil;
  } else {
    copyResults(L, d, ra, b, wanted);
  }
  callFrame* next = L->stack.Last();
  L->currentFrame = next;
  // A host function as the next frame means it is waiting for this call in native code, so the
  // loop has to return to it.
  if (last || !next || next->Fn->IsG) return 1;
  return 0;
}

[[noreturn]] void forError(LState* L, const char* what) {
  L->raiseError(1, std::string("for statement ") + what + " must be a number");
}

int opForLoop(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  int ra = cf->LocalBase + opGetArgA(inst);
  LValue* r = &L->reg.array[ra];
  double init, limit, step;
  // Plain numbers skip conversion. Limit and step may still be numeric strings, as this loop and
  // opForPrep write back only the counter; they are then converted on each pass.
  if (r[0].type == LTNumber && r[1].type == LTNumber && r[2].type == LTNumber) {
    init = r[0].Num();
    limit = r[1].Num();
    step = r[2].Num();
  } else {
    bool ok;
    std::tie(init, ok) = assertFloat64(r[0]);
    if (!ok) forError(L, "init");
    std::tie(limit, ok) = assertFloat64(r[1]);
    if (!ok) forError(L, "limit");
    std::tie(step, ok) = assertFloat64(r[2]);
    if (!ok) forError(L, "step");
  }
  double v = init + step;
  L->reg.SetNumber(ra, v);
  // A positive step runs up to the limit, any other down to it, with the limit included. A NaN
  // counter fails either test and ends the loop.
  if (step > 0 ? v <= limit : v >= limit) {
    cf->Pc += opGetArgSbx(inst);
    // The body gets its own copy in ra + 3, so assigning to the loop variable does not disturb the
    // counter in `ra`.
    L->reg.SetNumber(ra + 3, v);
  } else {
    L->reg.SetTop(ra + 1);
  }
  return 0;
}

int opForPrep(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  int ra = cf->LocalBase + opGetArgA(inst);
  auto [init, ok1] = assertFloat64(R(L, ra));
  if (!ok1) forError(L, "init");
  auto [step, ok2] = assertFloat64(R(L, ra + 2));
  if (!ok2) forError(L, "step");
  // One step is taken off because opForLoop, to which the jump leads, adds it before testing. For
  // 1 to 3 by 1 the counter starts at 0, the body sees 1, 2 and 3, and 4 ends the loop. The limit
  // is not checked before then.
  L->reg.SetNumber(ra, init - step);
  cf->Pc += opGetArgSbx(inst);
  return 0;
}

int opTForLoop(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  int ra = cf->LocalBase + opGetArgA(inst);
  int c = opGetArgC(inst);
  registry& reg = L->reg;
  reg.SetTop(ra + 5);
  // Iterator, state and control value are copied above the originals, because the call overwrites
  // its function slot with results. The originals at `ra` to ra + 2 are needed again for the next
  // pass.
  reg.Set(ra + 5, reg.array[ra + 2]);
  reg.Set(ra + 4, reg.array[ra + 1]);
  reg.Set(ra + 3, reg.array[ra]);
  L->callR(2, c, ra + 3);
  // A nil first result ends the loop. Otherwise it becomes the next control value and the jump
  // behind this instruction is taken at once.
  if (!reg.array[ra + 3].IsNil()) {
    reg.Set(ra + 2, reg.array[ra + 3]);
    // The final pass turns a jump to the next word into NOP, which keeps
    // its unresolved operand: it means no jump.
    uint32_t jmp = cf->Fn->Proto->Code[static_cast<size_t>(cf->Pc)];
    if (opGetOpCode(jmp) == OP_JMP) cf->Pc += opGetArgSbx(jmp);
  }
  // Passes the jump word, whose offset counts from the word after it. With the jump at 20 and an
  // offset of -8, Pc becomes 20 - 8 + 1 = 13; when the loop ends it becomes 21.
  cf->Pc++;
  gcStep(L);
  return 0;
}

int opSetList(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  int ra = cf->LocalBase + opGetArgA(inst);
  int64_t batch = opGetArgC(inst);
  // A batch number too large for C is stored as a whole word after the instruction, and Pc has to
  // step over it.
  if (batch == 0) batch = cf->Fn->Proto->Code[static_cast<size_t>(cf->Pc++)];
  LValue t = R(L, ra);
  // The debug library can put another value in the constructor's register.
  if (t.type != LTTable) L->raiseError(1, std::string("attempt to index a ") + TypeName(t.type) + " value");
  int n = opGetArgB(inst);
  if (n == 0) n = L->reg.top - ra - 1;
  LTable* tab = t.Table();
  // Batches count from 1 and each covers FieldsPerFlush indices, so batch 1 starts at index 1 and
  // batch 2 at FieldsPerFlush + 1. The store is raw, without metamethods.
  for (int i = 1; i <= n; i++) tab->RawSetInt((batch - 1) * FieldsPerFlush + i, R(L, ra + i));
  gcStep(L);
  return 0;
}

int opClose(LState* L, uint32_t inst, callFrame*) {
  // Gives closures their own copy of captured variables from register A upward, so the registers
  // can be reused when a block ends.
  if (L->uvcache) L->closeUpvalues(L->currentFrame->LocalBase + opGetArgA(inst));
  return 0;
}

int opClosure(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  LFunction* parent = cf->Fn;
  LProto* p = parent->P->children[static_cast<size_t>(opGetArgBx(inst))];
  LFunction* fn = L->newLuaFunction(p, parent->Env);
  const auto& code = parent->Proto->Code;
  // One word per upvalue follows the instruction and is consumed here, never executed. MOVE
  // captures a register of this frame, and findUpvalue lets closures over the same variable share
  // it; any other word passes on an upvalue the parent already holds.
  for (size_t i = 0; i < fn->Upvalues.size(); i++) {
    uint32_t w = code[static_cast<size_t>(cf->Pc++)];
    if (opGetOpCode(w) == OP_MOVE)
      fn->Upvalues[i] = L->findUpvalue(cf->LocalBase + opGetArgB(w));
    else
      fn->Upvalues[i] = parent->Upvalues[static_cast<size_t>(opGetArgB(w))];
  }
  // The closure becomes reachable only now, so gcStep must stay after this line.
  L->reg.Set(cf->LocalBase + opGetArgA(inst), LObject(LTFunction, fn));
  gcStep(L);
  return 0;
}

int opVararg(LState* L, uint32_t inst, callFrame*) {
  callFrame* cf = L->currentFrame;
  int np = cf->Fn->Proto->NumParameters;
  int b = opGetArgB(inst);
  int n = b != 0 ? b - 1 : std::max(cf->NArgs - np, 0);
  int ra = cf->LocalBase + opGetArgA(inst);
  // The extra arguments lie between the fixed parameters and LocalBase. With one parameter and
  // four arguments, three values start at Base + 2.
  int src = cf->Base + 1 + np;
  if (b == 0) {
    // An open count is handed on through the top, which the next CALL, RETURN or SETLIST reads
    // when its B is 0.
    L->reg.CopyRange(ra, src, cf->LocalBase, n);
    return 0;
  }
  // A fixed count may go straight into a local below live temporaries (a
  // key of the same assignment): raise the top to cover it, never lower it.
  registry& reg = L->reg;
  reg.room(ra + n);
  // Sources at or beyond this limit are not varargs, so the loop gives nil for them: asking for
  // three values when one was passed yields that one and two nils.
  int limit = std::min(cf->LocalBase, reg.top);
  for (int i = 0; i < n; i++) reg.array[ra + i] = src + i < limit ? reg.array[src + i] : LNil;
  if (reg.top < ra + n) reg.top = ra + n;
  return 0;
}

int opNop(LState*, uint32_t, callFrame*) { return 0; }

int opInvalid(LState* L, uint32_t, callFrame*) { L->raiseError(1, "invalid opcode"); }

// Slots without a handler keep opInvalid, so an unassigned opcode raises a Lua error instead of
// calling through a null pointer.
std::array<instFunc, 64> makeJumpTable() {
  std::array<instFunc, 64> t{};
  t.fill(opInvalid);
  t[OP_MOVE] = opMove;
  t[OP_MOVEN] = opMoveN;
  t[OP_LOADK] = opLoadK;
  t[OP_LOADBOOL] = opLoadBool;
  t[OP_LOADNIL] = opLoadNil;
  t[OP_GETUPVAL] = opGetUpval;
  t[OP_GETGLOBAL] = opGetGlobal;
  t[OP_GETTABLE] = opGetTable;
  t[OP_GETTABLEKS] = opGetTableKS;
  t[OP_SETGLOBAL] = opSetGlobal;
  t[OP_SETUPVAL] = opSetUpval;
  t[OP_SETTABLE] = opSetTable;
  t[OP_SETTABLEKS] = opSetTableKS;
  t[OP_NEWTABLE] = opNewTable;
  t[OP_SELF] = opSelf;
  t[OP_ADD] = opArith<OP_ADD>;
  t[OP_SUB] = opArith<OP_SUB>;
  t[OP_MUL] = opArith<OP_MUL>;
  t[OP_DIV] = opArith<OP_DIV>;
  t[OP_MOD] = opArith<OP_MOD>;
  t[OP_POW] = opArith<OP_POW>;
  t[OP_UNM] = opUnm;
  t[OP_NOT] = opNot;
  t[OP_LEN] = opLen;
  t[OP_CONCAT] = opConcat;
  t[OP_JMP] = opJmp;
  t[OP_EQ] = opEq;
  t[OP_LT] = opLt;
  t[OP_LE] = opLe;
  t[OP_TEST] = opTest;
  t[OP_TESTSET] = opTestSet;
  t[OP_CALL] = opCall;
  t[OP_TAILCALL] = opTailCall;
  t[OP_RETURN] = opReturn;
  t[OP_FORLOOP] = opForLoop;
  t[OP_FORPREP] = opForPrep;
  t[OP_TFORLOOP] = opTForLoop;
  t[OP_SETLIST] = opSetList;
  t[OP_CLOSE] = opClose;
  t[OP_CLOSURE] = opClosure;
  t[OP_VARARG] = opVararg;
  t[OP_NOP] = opNop;
  return t;
}

const std::array<instFunc, 64> jumpTable = makeJumpTable();

}  // namespace

// Runs the state's frames until a handler says the loop is done. The most
// frequent instructions are executed inline on their plain path; all
// others, and the inline ones whenever metamethods, errors or calls may be
// involved, go through jumpTable. The frame, its code and constants are
// re-read after every dispatched handler, since calls and returns switch
// frames and may move the value stack.
void mainLoop(LState* L, callFrame* base) {
  if (L->stack.IsEmpty()) return;
  L->currentFrame = L->stack.Last();
  // A host function on top has no bytecode to interpret: it is run once and the loop is not
  // entered.
  if (L->currentFrame->Fn->IsG) {
    callGFunction(L, false);
    return;
  }
  registry& reg = L->reg;
  for (;;) {
    callFrame* cf = L->currentFrame;
    const uint32_t* code = cf->Fn->code;
    const LValue* k = cf->Fn->k;
    for (;;) {
      // Pc moves on before the instruction runs, so jumps, skips and extra words count from the
      // next word.
      uint32_t inst = code[cf->Pc++];
      if (L->stepHooks) {
        if (L->lhook) callHook(L, L->lhook, cf);
        if (L->cthook) callHook(L, L->cthook, cf);
      }
      int op = static_cast<int>(inst >> opPosCode);
      int lb = cf->LocalBase;
      // Taken anew for each instruction and after the hooks, since either may have moved the
      // register array.
      LValue* r = reg.array.get() + lb;
      // In the cases below `continue` goes to the next instruction with the cached frame, while
      // `break` hands the instruction to its handler in jumpTable.
      switch (op) {
        case OP_MOVE:
          reg.Set(lb + opGetArgA(inst), r[opGetArgB(inst)]);
          continue;
        case OP_LOADK:
          reg.Set(lb + opGetArgA(inst), k[opGetArgBx(inst)]);
          continue;
        case OP_GETUPVAL:
          reg.Set(lb + opGetArgA(inst),
                  cf->Fn->Upvalues[static_cast<size_t>(opGetArgB(inst))]->Value());
          continue;
        case OP_JMP:
          cf->Pc += opGetArgSbx(inst);
          continue;
        case OP_TEST:
          if (r[opGetArgA(inst)].Truthy() == (opGetArgC(inst) == 0)) cf->Pc++;
          continue;
        case OP_ADD:
        case OP_SUB:
        case OP_MUL:
        case OP_MOD: {
          int b = opGetArgB(inst), c = opGetArgC(inst);
          const LValue& x = b >= opBitRk ? k[b - opBitRk] : r[b];
          const LValue& y = c >= opBitRk ? k[c - opBitRk] : r[c];
          if (x.type == LTNumber && y.type == LTNumber) {
            double a = x.Num(), d = y.Num();
            // The modulo rounds the quotient down, so the result takes the sign of the divisor: -5
            // % 3 is -5 - (-2 * 3) = 1.
            double v = op == OP_ADD   ? a + d
                       : op == OP_SUB ? a - d
                       : op == OP_MUL ? a * d
                                      : a - std::floor(a / d) * d;
            reg.SetNumber(lb + opGetArgA(inst), v);
            continue;
          }
          break;
        }
        case OP_EQ:
        case OP_LT:
        case OP_LE: {
          int b = opGetArgB(inst), c = opGetArgC(inst);
          const LValue& x = b >= opBitRk ? k[b - opBitRk] : r[b];
          const LValue& y = c >= opBitRk ? k[c - opBitRk] : r[c];
          if (x.type == LTNumber && y.type == LTNumber) {
            bool res = op == OP_EQ ? x.Num() == y.Num()
                       : op == OP_LT ? x.Num() < y.Num()
                                     : x.Num() <= y.Num();
            if (res != (opGetArgA(inst) != 0)) cf->Pc++;
            continue;
          }
          break;
        }
        case OP_FORLOOP: {
          LValue* f = r + opGetArgA(inst);
          if (f[0].type == LTNumber && f[1].type == LTNumber && f[2].type == LTNumber) {
            double step = f[2].Num();
            double v = f[0].Num() + step;
            double limit = f[1].Num();
            int ra = lb + opGetArgA(inst);
            reg.SetNumber(ra, v);
            if (step > 0 ? v <= limit : v >= limit) {
              cf->Pc += opGetArgSbx(inst);
              reg.SetNumber(ra + 3, v);
            } else {
              reg.SetTop(ra + 1);
            }
            continue;
          }
          break;
        }
        case OP_GETTABLE: {
          const LValue& t = r[opGetArgB(inst)];
          int c = opGetArgC(inst);
          const LValue& key = c >= opBitRk ? k[c - opBitRk] : r[c];
          if (t.type == LTTable && key.type == LTNumber) {
            LValue v = t.Table()->RawGet(key);
            if (!v.IsNil()) {
              reg.Set(lb + opGetArgA(inst), v);
              continue;
            }
          }
          break;
        }
        case OP_SELF: {
          int c = opGetArgC(inst);
          const LValue& key = c >= opBitRk ? k[c - opBitRk] : r[c];
          // A register operand may hold another kind of value; opSelf then does the general
          // lookup.
          if (key.type != LTString) break;
          LValue obj = r[opGetArgB(inst)];
          LValue v = L->getFieldString(obj, key.Str());
          int a = lb + opGetArgA(inst);
          reg.Set(a, v);
          reg.Set(a + 1, obj);
          continue;
        }
        case OP_CALL: {
          // A Lua function without varargs or a host function, no call
          // hook: set up in place.
          int ra = lb + opGetArgA(inst);
          const LValue& fv = r[opGetArgA(inst)];
          // The set-up below writes straight to the fixed frame stack, so it is ruled out when the
          // stack grows by itself.
          if (fv.type != LTFunction || L->chook || L->stack.autoGrow) break;
          LFunction* fn = fv.Function();
          int b = opGetArgB(inst);
          int nargs = b != 0 ? b - 1 : reg.top - ra - 1;
          if (fn->plainLua) {
            enterLuaFixed(L, cf, fn, ra, nargs, opGetArgC(inst) - 1);
          } else if (fn->IsG) {
            enterHostFixed(L, cf, fn, ra, nargs, opGetArgC(inst) - 1);
            // True means the thread was switched away from, as by a yield, so this loop must not
            // touch its frame again.
            if (callGFunction(L, false)) return;
            gcStep(L);
          } else {
            break;
          }
          // The current frame is now the callee, or the caller again after a host function, so the
          // cached code and constants are taken anew.
          cf = L->currentFrame;
          code = cf->Fn->code;
          k = cf->Fn->k;
          continue;
        }
        case OP_RETURN: {
          // One value into one result slot of a Lua caller in this loop.
          int ra = lb + opGetArgA(inst);
          // This shortcut neither closes upvalues, calls the return hook nor ends the loop, so
          // each of those needs sends the return to opReturn. The frame this loop was started for
          // is excluded for the last reason.
          if (opGetArgB(inst) == 2 && cf->NRet == 1 && !L->rhook && !L->uvcache &&
              cf != base && !L->stack.autoGrow && L->stack.fixed.sp > 1 && ra < reg.top) {
            // The current frame is the last on the stack, so its caller lies just below: with sp =
            // 3 the callee is entry 2 and the caller entry 1.
            callFrame* caller = &L->stack.fixed.array[L->stack.fixed.sp - 2];
            if (caller->Fn->IsG || (L->Parent && L->stack.fixed.sp == 1)) break;
            L->stack.fixed.sp--;
            int d = cf->ReturnBase;
            reg.array[d] = reg.array[ra];
            int oldTop = reg.top;
            reg.top = d + 1;
            for (int i = d + 1; i < oldTop; i++) reg.array[i] = LNil;
            L->currentFrame = caller;
            cf = caller;
            code = cf->Fn->code;
            k = cf->Fn->k;
            continue;
          }
          break;
        }
        default:
          break;
      }
      // Nonzero ends this loop. Otherwise the inner loop is left, as the handler may have switched
      // frames.
      if (jumpTable[static_cast<size_t>(op)](L, inst, base)) return;
      break;  // re-read the frame
    }
  }
}

// Runs the host function of the current frame and places its results for the caller. It returns
// true when control has passed to the resumer and the calling loop must end, false when the
// caller's frame is current again.
bool callGFunction(LState* L, bool tailCall) {
  callFrame* frame = L->currentFrame;
  // Both are read before the call because the frame stack may be rearranged by the time the
  // results are placed.
  int nret = frame->NRet;
  int returnBase = frame->ReturnBase;
  int rc = frame->Fn->GFunction(L);
  // The Lua frame that made the tail call is removed from under the host function's frame, so the
  // results go directly to its caller.
  if (tailCall) L->currentFrame = L->RemoveCallerFrame();
  // A negative count signals a yield and not a return.
  if (rc < 0) {
    // A nested loop has native calls waiting for it that a yield could not preserve, so it is
    // refused with an error.
    if (L->Parent && L->nestedLoops > 0)
      L->raiseError(1, "attempt to yield across a nested call");
    callFrame* cf = L->currentFrame;
    // The values passed out are all those the host function has between its LocalBase and the top.
    switchToParentThread(L, cf ? L->reg.top - cf->LocalBase : L->reg.top, false, false);
    return true;
  }
  int wanted = nret == MultRet ? rc : nret;
  // The tail call replaced the coroutine's first function, so its return also ends the coroutine.
  if (tailCall && L->Parent && L->stack.Sp() == 1) {
    switchToParentThread(L, wanted, false, true);
    return true;
  }
  // The results are the last `rc` values below the top: with top = 20 and rc = 2 they start at 18,
  // and if one is wanted only that first one is taken.
  L->reg.CopyRange(returnBase, L->reg.top - rc, -1, wanted);
  L->stack.Pop();
  L->currentFrame = L->stack.Last();
  return false;
}

// Moves the top `n` values to the resumer and makes it the current thread. It serves yields,
// normal ends and errors; `kill` marks the coroutine as finished.
void switchToParentThread(LState* L, int n, bool haveError, bool kill) {
  if (!L->Parent) L->raiseError(1, "can not yield from outside of a coroutine");
  LState* parent = L->Parent;
  L->G->CurrentThread = parent;
  // Clearing Parent detaches the coroutine from its resumer, which is why `parent` was saved
  // first.
  L->Parent = nullptr;
  // The success flag goes in ahead of the values so that it becomes the first result. Wrapped
  // coroutines deliver the bare values.
  if (!L->wrapped) parent->reg.Push(haveError ? LFalse : LTrue);
  L->XMoveTo(parent, n);
  if (!L->stack.IsEmpty()) {
    // The frame that yielded is finished, so it is dropped and the top lowered by the distance
    // from its return slot to its locals: 1 for ReturnBase 9 and LocalBase 10. Its wanted result
    // count is kept in yieldNRet.
    callFrame* popped = L->stack.Pop();
    int d = popped->LocalBase - popped->ReturnBase;
    L->yieldNRet = popped->NRet;
    L->currentFrame = L->stack.Last();
    L->reg.SetTop(std::max(L->reg.top - d, 0));
  } else {
    L->yieldNRet = MultRet;
  }
  L->yieldBase = L->reg.top;
  if (kill) L->Dead = true;
}

// Runs a thread's frames with no base frame, so a Lua return ends the loop only when the stack is
// empty or a host function is next. Errors in a coroutine are turned into a value for the resumer;
// without a Parent they are thrown on.
void threadRun(LState* L) {
  if (L->stack.IsEmpty()) return;
  LValue err;
  try {
    L->mainLoop(L, nullptr);
    return;
  } catch (const ApiError& e) {
    if (!L->Parent) throw;
    err = e.Object;
  } catch (const std::exception& e) {
    if (!L->Parent) throw;
    err = L->G->heap.Str(e.what());
  }
  // The coroutine is dead: its closures keep the values its frames held.
  if (L->uvcache) L->closeUpvalues(0);
  // Both paths below clear L->Parent, so the resumer is remembered here.
  LState* parent = L->Parent;
  // A wrapped coroutine has no status flag to return, so the error is given to the resumer's Panic
  // instead.
  if (L->wrapped) {
    L->G->CurrentThread = parent;
    L->Parent = nullptr;
    L->Dead = true;
    L->reg.Push(err);
    parent->Panic(L);
    return;
  }
  callFrame* cf = L->currentFrame;
  // Drops what the failed function left in its registers before the error value is pushed as the
  // one value to move.
  if (cf) L->reg.SetTop(cf->LocalBase);
  L->reg.Push(err);
  switchToParentThread(L, 1, true, true);
}

}  // namespace velk::lua
