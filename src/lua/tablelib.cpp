// The table library: array-part operations without metamethods.
#include "lua/arith.h"
#include <algorithm>

#include "lua/libs.h"
#include "lua/argapi.h"

namespace velk::lua {

namespace {


// With exactly three arguments, a start outside 1..len returns early; with an explicit end, the
// start is clamped instead, so a start of 5 and an end of 9 on a two-element table both become 2
// and the last element is returned.
int tabConcat(LState* L) {
  LTable* t = CheckTable(L, 1);
  std::string_view sep = OptString(L, 2, "");
  int64_t len = t->Len();
  int64_t i = OptInt(L, 3, 1);
  int64_t j = OptInt(L, 4, len);
  if (L->GetTop() == 3 && (i > len || i < 1)) {
    L->PushString("");
    return 1;
  }
  // The order of the clamps matters for an empty table: with len 0, i goes from 1 to 0 and back to
  // 1 while j is 0, so the loop does not run. The other order would leave i at 0 and read index 0.
  if (i > len) i = len;
  if (i < 1) i = 1;
  if (j > len) j = len;
  ScratchCharge sc(L);
  std::string out;
  for (int64_t k = i; k <= j; k++) {
    libStep(L);
    LValue v = t->RawGetInt(k);
    // Grown before the append; a value that is not a string counts as 32 bytes because its text is
    // not made yet.
    sc.Grow(out, (v.IsString() ? v.StrView().size() : 32) + sep.size());
    if (v.IsString())
      out.append(v.StrView());
    else if (v.IsNumber())
      AppendNumberText(out, v.Num());
    else
      L->raiseError(1, std::string("invalid value (") + TypeName(v.type) + ") at index " + std::to_string(k) +
                           " in table for concat");
    if (k < j) out.append(sep);
    CheckStringSize(L, out.size());
  }
  pushBuilt(L, out);
  return 1;
}

// The array slots an insertion or removal at pos moves (or a border
// search reads), counted as library work.
void countSlots(LState* L, const LTable* t, int64_t pos) {
  auto n = static_cast<int64_t>(t->array.size());
  // For an array of 10 slots, pos 4 counts 7 of them. A pos outside 1..n counts nothing.
  if (pos >= 1 && pos <= n) libBytes(L, static_cast<size_t>(n - pos + 1) * sizeof(LValue));
}

int tabGetN(LState* L) {
  LTable* t = CheckTable(L, 1);
  int64_t n = t->Len();
  // Counts the slots past the border: length 3 in an array of 10 counts 7, and an array without
  // trailing nils counts none.
  countSlots(L, t, n + 1);
  L->Push(LNumber(static_cast<double>(n)));
  return 1;
}

int tabInsert(LState* L) {
  LTable* t = CheckTable(L, 1);
  L->CheckWritable(t);
  int n = L->GetTop();
  if (n == 1) L->raiseError(1, "wrong number of arguments");
  if (n == 2) {
    // Appending after trailing nils searches for the border first.
    if (!t->array.empty() && t->array.back().IsNil()) countSlots(L, t, 1);
    t->Append(L->Get(2));
    return 0;
  }
  int64_t pos = CheckInt(L, 2);
  countSlots(L, t, pos);
  t->Insert(pos, CheckAny(L, 3));
  return 0;
}

int tabRemove(LState* L) {
  LTable* t = CheckTable(L, 1);
  L->CheckWritable(t);
  // A call with the table alone passes -1, which countSlots ignores.
  int64_t pos = L->GetTop() == 1 ? -1 : CheckInt(L, 2);
  countSlots(L, t, pos);
  L->Push(t->Remove(pos));
  return 1;
}

// Reaches sortLess through the sorter's untyped pointer. A nil fn selects the built-in ordering.
struct SortCtx {
  LState* L;
  LValue fn;
};

bool sortLess(void* ctx, const LValue& a, const LValue& b) {
  auto* c = static_cast<SortCtx*>(ctx);
  libStep(c->L);
  if (c->fn.IsNil()) return lessThan(c->L, a, b);
  LState* L = c->L;
  L->Push(c->fn);
  L->Push(a);
  L->Push(b);
  L->Call(2, 1);
  // The result is read before the pop, which leaves the stack level after each comparison.
  bool r = L->Get(-1).Truthy();
  L->Pop(1);
  return r;
}

int tabSort(LState* L) {
  LTable* t = CheckTable(L, 1);
  L->CheckWritable(t);
  SortCtx ctx{L, LNil};
  if (L->GetTop() > 1) {
    // The test above is on the argument count, so an explicit nil comparator ends up here as a
    // type error too.
    if (L->Get(2).type != LTFunction) TypeError(L, 2, LTFunction);
    ctx.fn = L->Get(2);
  }
  lValueArraySorter s{&t->array, sortLess, &ctx};
  s.Sort();
  return 0;
}

}  // namespace

int OpenTable(LState* L) {
  static const LuaReg kFuncs[] = {{"getn", tabGetN},
                                   {"concat", tabConcat},
                                   {"insert", tabInsert},
                                   {"maxn", tabGetN},
                                   {"remove", tabRemove},
                                   {"sort", tabSort}};
  LTable* t = RegisterModule(L, "table", kFuncs);
  L->Push(LObject(LTTable, t));
  return 1;
}

}  // namespace velk::lua
