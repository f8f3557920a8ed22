/*
 * Describes each instruction in a constant table and turns an instruction word into one line of
 * listing text. opToString takes the opcode from the word and finds its row in opProps, which
 * gives the name and the operand layout. It prints the operands in that layout, then has
 * appendComment add what the instruction does to registers, constants and the pc. Both steps
 * format through appendf, and no state is kept between calls, so the text depends on the word
 * alone.
 */
#include "lua/opcode.h"

#include <initializer_list>

namespace velk::lua {

namespace {
// Short names that keep the rows of opProps readable; the unnamed namespace keeps them local to
// this source file.
constexpr opArgMode N = opArgModeN;
constexpr opArgMode U = opArgModeU;
constexpr opArgMode R = opArgModeR;
constexpr opArgMode K = opArgModeK;
constexpr opType ABC = opTypeABC;
constexpr opType ABx = opTypeABx;
constexpr opType ASbx = opTypeASbx;
}  // namespace

// Rows must stand in the order of the OpCode enum, since the opcode is the index. A new opcode
// needs its row at the same position; a row left out would shift those after it and leave a null
// Name at the end.
const std::array<opProp, opCodeMax + 1> opProps = {{
    {"MOVE", false, true, R, N, ABC},
    {"MOVEN", false, true, R, N, ABC},
    {"LOADK", false, true, K, N, ABx},
    {"LOADBOOL", false, true, U, U, ABC},
    {"LOADNIL", false, true, R, N, ABC},
    {"GETUPVAL", false, true, U, N, ABC},
    {"GETGLOBAL", false, true, K, N, ABx},
    {"GETTABLE", false, true, R, K, ABC},
    {"GETTABLEKS", false, true, R, K, ABC},
    {"SETGLOBAL", false, false, K, N, ABx},
    {"SETUPVAL", false, false, U, N, ABC},
    {"SETTABLE", false, false, K, K, ABC},
    {"SETTABLEKS", false, false, K, K, ABC},
    {"NEWTABLE", false, true, U, U, ABC},
    {"SELF", false, true, R, K, ABC},
    {"ADD", false, true, K, K, ABC},
    {"SUB", false, true, K, K, ABC},
    {"MUL", false, true, K, K, ABC},
    {"DIV", false, true, K, K, ABC},
    {"MOD", false, true, K, K, ABC},
    {"POW", false, true, K, K, ABC},
    {"UNM", false, true, R, N, ABC},
    {"NOT", false, true, R, N, ABC},
    {"LEN", false, true, R, N, ABC},
    {"CONCAT", false, true, R, R, ABC},
    {"JMP", false, false, R, N, ASbx},
    {"EQ", true, false, K, K, ABC},
    {"LT", true, false, K, K, ABC},
    {"LE", true, false, K, K, ABC},
    {"TEST", true, true, R, U, ABC},
    {"TESTSET", true, true, R, U, ABC},
    {"CALL", false, true, U, U, ABC},
    {"TAILCALL", false, true, U, U, ABC},
    {"RETURN", false, false, U, N, ABC},
    {"FORLOOP", false, true, R, N, ASbx},
    {"FORPREP", false, true, R, N, ASbx},
    {"TFORLOOP", true, false, N, U, ABC},
    {"SETLIST", false, false, U, U, ABC},
    {"CLOSE", false, false, N, N, ABC},
    {"CLOSURE", false, true, U, N, ABx},
    {"VARARG", false, true, U, N, ABC},
    {"NOP", false, false, R, N, ASbx},
}};

namespace {

// Appends fmt with each "%v" replaced by the next number and "%%" by "%".
void appendf(std::string* out, const char* fmt, std::initializer_list<int> args) {
  // Numbers are used up from left to right: "%v, %v" with {3, 7} gives "3, 7".
  auto next = args.begin();
  for (const char* p = fmt; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'v') {
      // A "%v" left over after the last number prints nothing, and surplus numbers are ignored.
      if (next != args.end()) *out += std::to_string(*next++);
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      *out += '%';
      ++p;
    } else {
      *out += *p;
    }
  }
}

// The numbers in braces follow the order of the placeholders, not the A, B, C order of the word,
// so a change to a text needs the same change in its list.
void appendComment(std::string* out, int op, int a, int b, int c, int bx, int sbx) {
  switch (op) {
    case OP_MOVE: return appendf(out, "; R(%v) := R(%v)", {a, b});
    case OP_MOVEN: return appendf(out, "; R(%v) := R(%v); followed by %v MOVE ops", {a, b, c});
    case OP_LOADK: return appendf(out, "; R(%v) := Kst(%v)", {a, bx});
    case OP_LOADBOOL: return appendf(out, "; R(%v) := (Bool)%v; if (%v) pc++", {a, b, c});
    case OP_LOADNIL: return appendf(out, "; R(%v) := ... := R(%v) := nil", {a, b});
    case OP_GETUPVAL: return appendf(out, "; R(%v) := UpValue[%v]", {a, b});
    case OP_GETGLOBAL: return appendf(out, "; R(%v) := Gbl[Kst(%v)]", {a, bx});
    case OP_GETTABLE: return appendf(out, "; R(%v) := R(%v)[RK(%v)]", {a, b, c});
    case OP_GETTABLEKS:
      return appendf(out, "; R(%v) := R(%v)[RK(%v)] ; RK(%v) is constant string", {a, b, c, c});
    case OP_SETGLOBAL: return appendf(out, "; Gbl[Kst(%v)] := R(%v)", {bx, a});
    case OP_SETUPVAL: return appendf(out, "; UpValue[%v] := R(%v)", {b, a});
    case OP_SETTABLE: return appendf(out, "; R(%v)[RK(%v)] := RK(%v)", {a, b, c});
    case OP_SETTABLEKS:
      return appendf(out, "; R(%v)[RK(%v)] := RK(%v) ; RK(%v) is constant string", {a, b, c, b});
    case OP_NEWTABLE: return appendf(out, "; R(%v) := {} (size = BC)", {a});
    // Sums are printed, not worked out: A = 4, B = 2, C = 256 gives "; R(4+1) := R(2); R(4) :=
    // R(2)[RK(256)]".
    case OP_SELF: return appendf(out, "; R(%v+1) := R(%v); R(%v) := R(%v)[RK(%v)]", {a, b, a, b, c});
    case OP_ADD: return appendf(out, "; R(%v) := RK(%v) + RK(%v)", {a, b, c});
    case OP_SUB: return appendf(out, "; R(%v) := RK(%v) - RK(%v)", {a, b, c});
    case OP_MUL: return appendf(out, "; R(%v) := RK(%v) * RK(%v)", {a, b, c});
    case OP_DIV: return appendf(out, "; R(%v) := RK(%v) / RK(%v)", {a, b, c});
    // The doubled sign prints as one: "; R(1) := RK(2) % RK(3)".
    case OP_MOD: return appendf(out, "; R(%v) := RK(%v) %% RK(%v)", {a, b, c});
    case OP_POW: return appendf(out, "; R(%v) := RK(%v) ^ RK(%v)", {a, b, c});
    case OP_UNM: return appendf(out, "; R(%v) := -R(%v)", {a, b});
    case OP_NOT: return appendf(out, "; R(%v) := not R(%v)", {a, b});
    case OP_LEN: return appendf(out, "; R(%v) := length of R(%v)", {a, b});
    case OP_CONCAT: return appendf(out, "; R(%v) := R(%v).. ... ..R(%v)", {a, b, c});
    // The offset is signed, so a backward jump by 3 reads "pc+=-3".
    case OP_JMP: return appendf(out, "; pc+=%v", {sbx});
    // A holds the outcome that does not skip: with A = 1 the next instruction is skipped when the
    // operands differ, with A = 0 when they are equal.
    case OP_EQ: return appendf(out, "; if ((RK(%v) == RK(%v)) ~= %v) then pc++", {b, c, a});
    case OP_LT: return appendf(out, "; if ((RK(%v) <  RK(%v)) ~= %v) then pc++", {b, c, a});
    case OP_LE: return appendf(out, "; if ((RK(%v) <= RK(%v)) ~= %v) then pc++", {b, c, a});
    case OP_TEST: return appendf(out, "; if not (R(%v) <=> %v) then pc++", {a, c});
    case OP_TESTSET:
      return appendf(out, "; if (R(%v) <=> %v) then R(%v) := R(%v) else pc++", {b, c, a, b});
    case OP_CALL:
      // B is one more than the number of arguments and C one more than the number of results. A =
      // 4, B = 3, C = 2 passes R(5) and R(6) and leaves one result in R(4).
      return appendf(out, "; R(%v) ... R(%v+%v-2) := R(%v)(R(%v+1) ... R(%v+%v-1))",
                     {a, a, c, a, a, a, b});
    case OP_TAILCALL: return appendf(out, "; return R(%v)(R(%v+1) ... R(%v+%v-1))", {a, a, a, b});
    // B is one more than the number of values: B = 3 returns R(A) and R(A+1).
    case OP_RETURN: return appendf(out, "; return R(%v) ... R(%v+%v-2)", {a, a, b});
    case OP_FORLOOP:
      return appendf(out, "; R(%v)+=R(%v+2); if R(%v) <?= R(%v+1) then { pc+=%v; R(%v+3)=R(%v) }",
                     {a, a, a, a, sbx, a, a});
    // Takes one step off in advance because FORLOOP adds the step before it tests: a loop from 1
    // by 1 starts at 0 and first runs with 1.
    case OP_FORPREP: return appendf(out, "; R(%v)-=R(%v+2); pc+=%v", {a, a, sbx});
    case OP_TFORLOOP:
      return appendf(out,
                     "; R(%v+3) ... R(%v+3+%v) := R(%v)(R(%v+1) R(%v+2)); if R(%v+3) ~= nil then "
                     "{ pc++; R(%v+2)=R(%v+3); }",
                     {a, a, c, a, a, a, a, a, a});
    // C counts batches from 1, so C = 1 fills from index 1. FPF stays a symbol in the text.
    case OP_SETLIST: return appendf(out, "; R(%v)[(%v-1)*FPF+i] := R(%v+i) 1 <= i <= %v", {a, c, a, b});
    case OP_CLOSE: return appendf(out, "; close all variables in the stack up to (>=) R(%v)", {a});
    case OP_CLOSURE: return appendf(out, "; R(%v) := closure(KPROTO[%v] R(%v) ... R(%v+n))", {a, bx, a, a});
    case OP_VARARG: return appendf(out, ";  R(%v) R(%v+1) ... R(%v+%v-1) = vararg", {a, a, a, b});
    default: return;  // NOP: the head alone
  }
}

}  // namespace

std::string opToString(uint32_t inst) {
  const int op = opGetOpCode(inst);
  // The six-bit field can hold up to 63 but the table ends at opCodeMax, so this check must come
  // before the lookup.
  if (op > opCodeMax) return {};
  const opProp& prop = opProps[op];
  // B and C share their bits with Bx, so all forms are read here and the layout picks the ones
  // that count.
  const int a = opGetArgA(inst);
  const int b = opGetArgB(inst);
  const int c = opGetArgC(inst);
  const int bx = opGetArgBx(inst);
  const int sbx = opGetArgSbx(inst);
  std::string out = prop.Name;
  out += "      |  ";
  switch (prop.Type) {
    // Prints all three operands, used or not: MOVE with A = 1 and B = 2 gives "MOVE      |  1, 2,
    // 0; R(1) := R(2)".
    case opTypeABC: appendf(&out, "%v, %v, %v", {a, b, c}); break;
    case opTypeABx: appendf(&out, "%v, %v", {a, bx}); break;
    case opTypeASbx: appendf(&out, "%v, %v", {a, sbx}); break;
  }
  appendComment(&out, op, a, b, c, bx, sbx);
  return out;
}

}  // namespace velk::lua
