/*
 * Instruction words are 32-bit values, and the checks cover their bit layout, their signed and
 * unsigned operands, the property table and the text form. Words are built with the opCreate
 * functions and taken apart with the opGet functions, so a round trip tests both, and one
 * comparison with explicit shifts fixes the absolute layout. The opcode number links the parts: it
 * is stored in the word, indexes opProps and gives the position in the expected lists, so adding
 * or moving an opcode means changing those lists too.
 */
#include "lua/opcode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::lua {
namespace {

// Operands of one word. To come back unchanged, op must be within 0 to 63, a within 0 to 255, and
// b and c within 0 to 511.
struct AbcCase {
  int op, a, b, c;
};

TEST(OpcodeWord, AbcRoundTrip) {
  const std::vector<AbcCase> cases = {
      {OP_MOVE, 0, 0, 0},       {OP_MOVEN, 1, 2, 3},       {OP_ADD, 255, 511, 511},
      {OP_NOP, 255, 0, 511},    {OP_SETTABLE, 7, 256, 300}, {OP_CALL, 128, 1, 0},
      {OP_VARARG, 3, 511, 0},   {63, 255, 511, 511},
  };
  for (const AbcCase& k : cases) {
    const uint32_t w = opCreateABC(k.op, k.a, k.b, k.c);
    EXPECT_EQ(opGetOpCode(w), k.op);
    EXPECT_EQ(opGetArgA(w), k.a);
    EXPECT_EQ(opGetArgB(w), k.b);
    EXPECT_EQ(opGetArgC(w), k.c);
    // Fixes the layout itself, which a round trip alone would not: the opcode is at bit 26, A at
    // 18, C at 9 and B at 0, so C lies above B. For MOVEN (opcode 1) with 1, 2, 3 the sum is
    // 67108864 + 262144 + 1536 + 2 = 67372546.
    EXPECT_EQ(w, (uint32_t(k.op) << 26) | (uint32_t(k.a) << 18) | (uint32_t(k.c) << 9) | uint32_t(k.b));
  }
}

TEST(OpcodeWord, BxAndSbxRoundTrip) {
  // Bx has 18 bits, so the list runs from 0 to 262143 and includes the values around the 9-bit
  // boundary between B and C.
  for (int bx : {0, 1, 255, 256, 131071, 131072, 262143}) {
    const uint32_t w = opCreateABx(OP_LOADK, 9, bx);
    EXPECT_EQ(opGetOpCode(w), OP_LOADK);
    EXPECT_EQ(opGetArgA(w), 9);
    EXPECT_EQ(opGetArgBx(w), bx);
    // The signed form is the same field minus a bias of 131071: Bx 0 reads as -131071 and Bx
    // 262143 as 131072.
    EXPECT_EQ(opGetArgSbx(w), bx - 131071);
  }
  // Both ends of the signed range are included. It is not symmetric: the upper end is one further
  // from zero than the lower.
  for (int sbx : {-131071, -1, 0, 1, 131072}) {
    const uint32_t w = opCreateASbx(OP_JMP, 0, sbx);
    EXPECT_EQ(opGetArgSbx(w), sbx);
    EXPECT_EQ(opGetArgBx(w), sbx + 131071);
  }
  // A JMP whose Bx is the bias jumps nowhere.
  EXPECT_EQ(opGetArgSbx(opCreateABx(OP_JMP, 0, 131071)), 0);
}

TEST(OpcodeWord, FieldsAreCutToWidth) {
  // Each operand is one full field width too large, so the low bits alone must survive: 261
  // becomes 5 in the 8-bit A, and 519 becomes 7 in the 9-bit B. Without the cut, the excess of A
  // would spill into the opcode.
  const uint32_t w = opCreateABC(OP_MOVE, 256 + 5, 512 + 7, 512 + 9);
  EXPECT_EQ(opGetOpCode(w), OP_MOVE);
  EXPECT_EQ(opGetArgA(w), 5);
  EXPECT_EQ(opGetArgB(w), 7);
  EXPECT_EQ(opGetArgC(w), 9);
  EXPECT_EQ(opGetArgBx(opCreateABx(OP_LOADK, 0, 262144 + 3)), 3);
}

TEST(OpcodeWord, SettersLeaveOtherFields) {
  uint32_t w = opCreateABC(OP_ADD, 10, 20, 30);
  // The steps build on each other, as w keeps every change. Setting the largest values of A and B
  // would reveal bits that leak into a neighbouring field.
  opSetArgA(&w, 255);
  opSetArgB(&w, 511);
  EXPECT_EQ(opGetOpCode(w), OP_ADD);
  EXPECT_EQ(opGetArgC(w), 30);
  opSetArgC(&w, 0);
  opSetOpCode(&w, OP_SUB);
  EXPECT_EQ(w, opCreateABC(OP_SUB, 255, 511, 0));
  // Bx covers the same 18 bits as B and C, so this replaces the 511 in B and the 0 in C together,
  // while the opcode and A stay.
  opSetArgBx(&w, 5);
  EXPECT_EQ(w, opCreateABx(OP_SUB, 255, 5));
  // A negative jump is stored with the bias added, here -7 + 131071 = 131064, so it cannot set
  // bits above the field.
  opSetArgSbx(&w, -7);
  EXPECT_EQ(opGetArgSbx(w), -7);
  EXPECT_EQ(opGetArgA(w), 255);
  EXPECT_EQ(opGetOpCode(w), OP_SUB);
}

TEST(OpcodeWord, InvalidInstruction) {
  // Opcode 63 is the largest the 6-bit field can hold and lies beyond opCodeMax, so no real
  // instruction has it.
  EXPECT_EQ(opGetOpCode(opInvalidInstruction), 63);
  EXPECT_EQ(opGetArgA(opInvalidInstruction), 255);
  EXPECT_EQ(opToString(opInvalidInstruction), "");
  // Numbers 42 to 63 fit the field but name no opcode, and their text must be empty.
  for (int op = opCodeMax + 1; op < 64; ++op) EXPECT_EQ(opToString(opCreateABC(op, 1, 2, 3)), "") << op;
}

// An RK operand is a register or a constant, told apart by bit 256 of its 9 bits. 255 is the last
// register number, 256 is constant 0 and 511 is constant 255; opRkAsk sets the bit that opIndexK
// removes.
TEST(OpcodeWord, RkOperands) {
  EXPECT_FALSE(opIsK(255));
  EXPECT_TRUE(opIsK(256));
  EXPECT_EQ(opIndexK(256), 0);
  EXPECT_TRUE(opIsK(511));
  EXPECT_EQ(opIndexK(511), 255);
  EXPECT_EQ(opRkAsk(0), 256);
  EXPECT_EQ(opRkAsk(255), 511);
}

TEST(OpcodeProps, NumberingAndForms) {
  // The order matters: the position of a name is its opcode number, so the 42 entries run from 0
  // to 41, the value checked for OP_NOP.
  const char* names[] = {"MOVE",     "MOVEN",    "LOADK",   "LOADBOOL",  "LOADNIL", "GETUPVAL",
                         "GETGLOBAL", "GETTABLE", "GETTABLEKS", "SETGLOBAL", "SETUPVAL", "SETTABLE",
                         "SETTABLEKS", "NEWTABLE", "SELF",    "ADD",       "SUB",     "MUL",
                         "DIV",      "MOD",      "POW",     "UNM",       "NOT",     "LEN",
                         "CONCAT",   "JMP",      "EQ",      "LT",        "LE",      "TEST",
                         "TESTSET",  "CALL",     "TAILCALL", "RETURN",   "FORLOOP", "FORPREP",
                         "TFORLOOP", "SETLIST",  "CLOSE",   "CLOSURE",   "VARARG",  "NOP"};
  // Must stop the test on a mismatch, because the loop below uses the size of opProps to index
  // names.
  ASSERT_EQ(std::size(names), opProps.size());
  for (size_t i = 0; i < opProps.size(); ++i) EXPECT_STREQ(opProps[i].Name, names[i]) << i;
  EXPECT_EQ(OP_NOP, 41);
  for (int op : {OP_LOADK, OP_GETGLOBAL, OP_SETGLOBAL, OP_CLOSURE}) EXPECT_EQ(opProps[op].Type, opTypeABx);
  for (int op : {OP_JMP, OP_FORLOOP, OP_FORPREP, OP_NOP}) EXPECT_EQ(opProps[op].Type, opTypeASbx);
  // These opcodes have a conditional step in their text form, such as "if ... then pc++".
  for (int op : {OP_EQ, OP_LT, OP_LE, OP_TEST, OP_TESTSET, OP_TFORLOOP}) EXPECT_TRUE(opProps[op].IsTest);
  EXPECT_EQ(opProps[OP_SETTABLE].ModeArgB, opArgModeK);
  // B is unused here: the text form of TFORLOOP builds its registers from A and C.
  EXPECT_EQ(opProps[OP_TFORLOOP].ModeArgB, opArgModeN);
  // SETGLOBAL reads R(A) and writes to a global, so A is not a register it sets.
  EXPECT_FALSE(opProps[OP_SETGLOBAL].SetRegA);
}

// An encoded instruction and the exact text expected for it, spacing included.
struct TextCase {
  uint32_t word;
  const char* text;
};

// The text holds the name, the raw operands and then a formula with the operands filled in but not
// calculated. CALL 1, 3, 2 therefore shows R(1+3-1), meaning that the arguments are R(2) and R(3).
// Opcodes with a signed operand print it without the bias, as in pc+=-5.
TEST(OpcodeText, EveryOpcode) {
  const std::vector<TextCase> cases = {
      {opCreateABC(OP_MOVE, 1, 2, 0), "MOVE      |  1, 2, 0; R(1) := R(2)"},
      {opCreateABC(OP_MOVEN, 1, 5, 2), "MOVEN      |  1, 5, 2; R(1) := R(5); followed by 2 MOVE ops"},
      {opCreateABx(OP_LOADK, 0, 300), "LOADK      |  0, 300; R(0) := Kst(300)"},
      {opCreateABC(OP_LOADBOOL, 2, 1, 1), "LOADBOOL      |  2, 1, 1; R(2) := (Bool)1; if (1) pc++"},
      {opCreateABC(OP_LOADNIL, 0, 3, 0), "LOADNIL      |  0, 3, 0; R(0) := ... := R(3) := nil"},
      {opCreateABC(OP_GETUPVAL, 4, 1, 0), "GETUPVAL      |  4, 1, 0; R(4) := UpValue[1]"},
      {opCreateABx(OP_GETGLOBAL, 0, 2), "GETGLOBAL      |  0, 2; R(0) := Gbl[Kst(2)]"},
      {opCreateABC(OP_GETTABLE, 1, 2, 259), "GETTABLE      |  1, 2, 259; R(1) := R(2)[RK(259)]"},
      {opCreateABC(OP_GETTABLEKS, 1, 2, 256),
       "GETTABLEKS      |  1, 2, 256; R(1) := R(2)[RK(256)] ; RK(256) is constant string"},
      {opCreateABx(OP_SETGLOBAL, 3, 7), "SETGLOBAL      |  3, 7; Gbl[Kst(7)] := R(3)"},
      {opCreateABC(OP_SETUPVAL, 3, 1, 0), "SETUPVAL      |  3, 1, 0; UpValue[1] := R(3)"},
      {opCreateABC(OP_SETTABLE, 0, 1, 2), "SETTABLE      |  0, 1, 2; R(0)[RK(1)] := RK(2)"},
      {opCreateABC(OP_SETTABLEKS, 0, 257, 2),
       "SETTABLEKS      |  0, 257, 2; R(0)[RK(257)] := RK(2) ; RK(257) is constant string"},
      {opCreateABC(OP_NEWTABLE, 5, 3, 1), "NEWTABLE      |  5, 3, 1; R(5) := {} (size = BC)"},
      {opCreateABC(OP_SELF, 2, 1, 256), "SELF      |  2, 1, 256; R(2+1) := R(1); R(2) := R(1)[RK(256)]"},
      {opCreateABC(OP_ADD, 0, 1, 2), "ADD      |  0, 1, 2; R(0) := RK(1) + RK(2)"},
      {opCreateABC(OP_SUB, 0, 1, 2), "SUB      |  0, 1, 2; R(0) := RK(1) - RK(2)"},
      {opCreateABC(OP_MUL, 0, 1, 2), "MUL      |  0, 1, 2; R(0) := RK(1) * RK(2)"},
      {opCreateABC(OP_DIV, 0, 1, 2), "DIV      |  0, 1, 2; R(0) := RK(1) / RK(2)"},
      {opCreateABC(OP_MOD, 0, 1, 2), "MOD      |  0, 1, 2; R(0) := RK(1) % RK(2)"},
      {opCreateABC(OP_POW, 0, 1, 2), "POW      |  0, 1, 2; R(0) := RK(1) ^ RK(2)"},
      {opCreateABC(OP_UNM, 0, 1, 0), "UNM      |  0, 1, 0; R(0) := -R(1)"},
      {opCreateABC(OP_NOT, 0, 1, 0), "NOT      |  0, 1, 0; R(0) := not R(1)"},
      {opCreateABC(OP_LEN, 0, 1, 0), "LEN      |  0, 1, 0; R(0) := length of R(1)"},
      {opCreateABC(OP_CONCAT, 0, 1, 3), "CONCAT      |  0, 1, 3; R(0) := R(1).. ... ..R(3)"},
      {opCreateASbx(OP_JMP, 0, -5), "JMP      |  0, -5; pc+=-5"},
      {opCreateABC(OP_EQ, 1, 2, 256), "EQ      |  1, 2, 256; if ((RK(2) == RK(256)) ~= 1) then pc++"},
      {opCreateABC(OP_LT, 0, 2, 3), "LT      |  0, 2, 3; if ((RK(2) <  RK(3)) ~= 0) then pc++"},
      {opCreateABC(OP_LE, 0, 2, 3), "LE      |  0, 2, 3; if ((RK(2) <= RK(3)) ~= 0) then pc++"},
      {opCreateABC(OP_TEST, 4, 0, 1), "TEST      |  4, 0, 1; if not (R(4) <=> 1) then pc++"},
      {opCreateABC(OP_TESTSET, 4, 5, 0),
       "TESTSET      |  4, 5, 0; if (R(5) <=> 0) then R(4) := R(5) else pc++"},
      {opCreateABC(OP_CALL, 1, 3, 2),
       "CALL      |  1, 3, 2; R(1) ... R(1+2-2) := R(1)(R(1+1) ... R(1+3-1))"},
      {opCreateABC(OP_TAILCALL, 1, 2, 0), "TAILCALL      |  1, 2, 0; return R(1)(R(1+1) ... R(1+2-1))"},
      {opCreateABC(OP_RETURN, 0, 1, 0), "RETURN      |  0, 1, 0; return R(0) ... R(0+1-2)"},
      {opCreateASbx(OP_FORLOOP, 2, -3),
       "FORLOOP      |  2, -3; R(2)+=R(2+2); if R(2) <?= R(2+1) then { pc+=-3; R(2+3)=R(2) }"},
      {opCreateASbx(OP_FORPREP, 2, 4), "FORPREP      |  2, 4; R(2)-=R(2+2); pc+=4"},
      {opCreateABC(OP_TFORLOOP, 1, 0, 2),
       "TFORLOOP      |  1, 0, 2; R(1+3) ... R(1+3+2) := R(1)(R(1+1) R(1+2)); if R(1+3) ~= nil then "
       "{ pc++; R(1+2)=R(1+3); }"},
      {opCreateABC(OP_SETLIST, 0, 3, 1), "SETLIST      |  0, 3, 1; R(0)[(1-1)*FPF+i] := R(0+i) 1 <= i <= 3"},
      {opCreateABC(OP_CLOSE, 2, 0, 0), "CLOSE      |  2, 0, 0; close all variables in the stack up to (>=) R(2)"},
      {opCreateABx(OP_CLOSURE, 1, 0), "CLOSURE      |  1, 0; R(1) := closure(KPROTO[0] R(1) ... R(1+n))"},
      {opCreateABC(OP_VARARG, 1, 0, 0), "VARARG      |  1, 0, 0;  R(1) R(1+1) ... R(1+0-1) = vararg"},
      {opCreateASbx(OP_NOP, 0, 0), "NOP      |  0, 0"},
  };
  // Together with the check that entry i has opcode i, this proves that each opcode from 0 to
  // opCodeMax has exactly one case, in numeric order.
  ASSERT_EQ(cases.size(), size_t(opCodeMax) + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(opGetOpCode(cases[i].word), int(i));
    EXPECT_EQ(opToString(cases[i].word), cases[i].text);
  }
}

}  // namespace
}  // namespace velk::lua
