/*
 * Carries out the interpreter's operators on values of any type, falling back on metamethods where
 * plain numbers or strings do not settle the result. Arithmetic looks for a handler first and only
 * then converts strings and computes with numberArith. Ordering compares two numbers or two
 * strings directly and sends other pairs of equal type to objectRational, whose -1 becomes an
 * error in the ordering functions but plain inequality in equals. Concatenation works in place on
 * the register array, folding from the right and storing each intermediate result back into a
 * slot.
 */
#include "lua/arith.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "lua/opcode.h"
#include "lua/text.h"

namespace velk::lua {

namespace {

const char* const arithEvents[6] = {"__add", "__sub", "__mul", "__div", "__mod", "__pow"};

// There is no range check: opcode must lie between OP_ADD and OP_POW, and the event table must
// keep the order of those opcodes.
const char* eventOf(int opcode) { return arithEvents[opcode - OP_ADD]; }

bool concatable(const LValue& v) { return v.type == LTString || v.type == LTNumber; }

void appendText(std::string& out, const LValue& v) {
  if (v.type == LTString)
    out.append(v.StrView());
  else
    AppendNumberText(out, v.Num());
}

// A number counts as a flat 24 bytes, which avoids formatting it twice; the output string can
// still grow beyond the sum.
size_t textSize(const LValue& v) { return v.type == LTString ? v.Str()->len : 24; }

// Negative when a < b, 0 when equal, positive when greater; bytes unsigned.
int compareBytes(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  // An empty view may have a null data pointer, so memcmp is skipped for n = 0. For "abc" and
  // "abcd" the first three bytes tie and the shorter one sorts first.
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int compareStrings(LState* L, const LValue& a, const LValue& b) {
  libBytes(L, std::min(a.Str()->len, b.Str()->len));
  return compareBytes(a.StrView(), b.StrView());
}

[[noreturn]] void compareError(LState* L, const LValue& a, const LValue& b) {
  L->raiseError(1, fmtMsg("attempt to compare %v with %v", {TypeName(a.type), TypeName(b.type)}));
}

}  // namespace

// For -5 and 3 the quotient floors to -2, giving -5 + 6 = 1, where fmod would give -2. A finite a
// with an infinite b gives NaN when the quotient floors to 0, since 0 * inf is NaN.
double luaModulo(double a, double b) { return a - std::floor(a / b) * b; }

double numberArith(LState* L, int opcode, double a, double b) {
  (void)L;
  switch (opcode) {
    case OP_ADD: return a + b;
    case OP_SUB: return a - b;
    case OP_MUL: return a * b;
    case OP_DIV: return a / b;
    case OP_MOD: return luaModulo(a, b);
    case OP_POW: return std::pow(a, b);
    default: throw std::logic_error("should not reach here");
  }
}

LValue objectArith(LState* L, int opcode, const LValue& lhs, const LValue& rhs) {
  const char* event = eventOf(opcode);
  // The handler lookup comes before any conversion, so a handler found for a string operand wins
  // over treating "10" as 10.
  LValue h = L->metaOp2(lhs, rhs, event);
  if (h.type == LTFunction) return L->callMeta1(h, lhs, rhs);
  LValue a = lhs, b = rhs;
  double d = 0;
  if (a.type == LTString) libDigits(L, a.Str()->len);
  if (b.type == LTString) libDigits(L, b.Str()->len);
  // Only the local copies change. If the other operand still fails, the error below names the
  // converted one as a number.
  if (a.type == LTString && StrToNumber(a.StrView(), &d)) a = LNumber(d);
  if (b.type == LTString && StrToNumber(b.StrView(), &d)) b = LNumber(d);
  if (a.type == LTNumber && b.type == LTNumber)
    return LNumber2I(numberArith(L, opcode, a.Num(), b.Num()));
  // Adding 2 skips the underscores, so "__add" is reported as "add".
  L->raiseError(1, fmtMsg("cannot perform %v operation between %v and %v",
                          {event + 2, TypeName(a.type), TypeName(b.type)}));
}

LValue stringConcat(LState* L, int total, int last) {
  registry& reg = L->reg;
  // With total = 1 the loop does not run and the value comes back unchanged, so a lone number
  // stays a number.
  LValue acc = reg.array[last];
  int count = total - 1;
  int i = last - 1;
  // Invariant: acc is stored in slot i + 1, so it stays reachable.
  while (count > 0) {
    LValue lhs = reg.array[i];
    if (concatable(lhs) && concatable(acc)) {
      // A run of strings and numbers is joined in one go instead of pair by pair. With total = 3
      // and last = 7, i is 6 and count 2; if all fit, j stops at 4, slots 5 and 6 are appended
      // before acc, and the result lands in slot 5 with count 0.
      int j = i;
      size_t size = textSize(acc);
      while (j > i - count && concatable(reg.array[j])) size += textSize(reg.array[j--]);
      // The text is built in a scratch buffer, then copied to the heap.
      gcReserve(L, 2 * size);
      libBytes(L, 2 * size);
      std::string out;
      out.reserve(size);
      for (int k = j + 1; k <= i; k++) appendText(out, reg.array[k]);
      appendText(out, acc);
      count -= i - j;
      i = j;
      acc = L->G->heap.Str(out);
      reg.array[i + 1] = acc;
      continue;
    }
    // A handler consumes just one operand. Its result may be of any type and becomes the right
    // operand of the next step, where a string can start a new run.
    LValue h = L->metaOp2(lhs, acc, "__concat");
    if (h.type != LTFunction)
      L->raiseError(1, fmtMsg("cannot perform concat operation between %v and %v",
                              {TypeName(lhs.type), TypeName(acc.type)}));
    acc = L->callMeta1(h, lhs, acc);
    count--;
    i--;
    reg.array[i + 1] = acc;
  }
  return acc;
}

int objectRational(LState* L, const LValue& lhs, const LValue& rhs, std::string_view event) {
  LValue a = L->metaOp1(lhs, event);
  LValue b = L->metaOp1(rhs, event);
  if (a.type != LTFunction) return -1;
  // Both operands must supply the same handler; if they differ, the answer is -1 as if there were
  // none.
  if (!RawEqual(a, b)) return -1;
  return L->callMeta1(a, lhs, rhs).Truthy() ? 1 : 0;
}

bool objectRationalWithError(LState* L, const LValue& lhs, const LValue& rhs,
                             std::string_view event) {
  int r = objectRational(L, lhs, rhs, event);
  if (r < 0) compareError(L, lhs, rhs);
  return r == 1;
}

bool lessThan(LState* L, const LValue& lhs, const LValue& rhs) {
  if (lhs.type == LTNumber && rhs.type == LTNumber) return lhs.Num() < rhs.Num();
  // Mixed types raise before any metamethod is tried, so 1 < "2" is an error and not a numeric
  // comparison.
  if (lhs.type != rhs.type) compareError(L, lhs, rhs);
  if (lhs.type == LTString) return compareStrings(L, lhs, rhs) < 0;
  return objectRationalWithError(L, lhs, rhs, "__lt");
}

bool lessEqual(LState* L, const LValue& lhs, const LValue& rhs) {
  if (lhs.type == LTNumber && rhs.type == LTNumber) return lhs.Num() <= rhs.Num();
  if (lhs.type != rhs.type) compareError(L, lhs, rhs);
  if (lhs.type == LTString) return compareStrings(L, lhs, rhs) <= 0;
  int r = objectRational(L, lhs, rhs, "__le");
  if (r >= 0) return r == 1;
  // Without a usable "__le", a <= b is answered as not (b < a), hence the swapped operands. If
  // "__lt" is unusable too, this raises.
  return !objectRationalWithError(L, rhs, lhs, "__lt");
}

bool equals(LState* L, const LValue& lhs, const LValue& rhs, bool raw) {
  if (lhs.type != rhs.type) return false;
  switch (lhs.type) {
    case LTNil: return true;
    case LTBool: return lhs.Bool() == rhs.Bool();
    // NaN is unequal to itself here, even when both sides are the same value.
    case LTNumber: return lhs.Num() == rhs.Num();
    case LTString:
      // Identity and then length settle many cases before the bytes are compared.
      if (lhs.Obj() == rhs.Obj()) return true;
      if (lhs.Str()->len != rhs.Str()->len) return false;
      libBytes(L, lhs.Str()->len);
      return lhs.StrView() == rhs.StrView();
    case LTTable:
    case LTUserData:
      // An object equals itself without "__eq" being called.
      if (lhs.Obj() == rhs.Obj()) return true;
      // Both 0 and -1 give false, so a missing handler is no error here, unlike in the ordering
      // functions.
      return !raw && objectRational(L, lhs, rhs, "__eq") == 1;
    default: return lhs.Obj() == rhs.Obj();
  }
}

}  // namespace velk::lua
