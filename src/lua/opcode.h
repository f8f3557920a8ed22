#pragma once
// Instruction words of the register machine: field layout, opcodes, the
// opcode property table and the one-line text of an instruction.
//
// Word layout (bit 0 is the least significant):
//   opcode 26-31 | A 18-25 | C 9-17 | B 0-8        (ABC)
//   opcode 26-31 | A 18-25 | Bx 0-17                (ABx, ASbx: sBx = Bx - 131071)
#include <array>
#include <cstdint>
#include <string>

namespace velk::lua {

inline constexpr int opSizeCode = 6;
inline constexpr int opSizeA = 8;
inline constexpr int opSizeB = 9;
inline constexpr int opSizeC = 9;
inline constexpr int opSizeBx = 18;
inline constexpr int opSizesBx = 18;

inline constexpr int opPosB = 0;
inline constexpr int opPosC = opPosB + opSizeB;
inline constexpr int opPosA = opPosC + opSizeC;
inline constexpr int opPosCode = opPosA + opSizeA;

inline constexpr int opMaxArgsA = (1 << opSizeA) - 1;     // 255
inline constexpr int opMaxArgsB = (1 << opSizeB) - 1;     // 511
inline constexpr int opMaxArgsC = (1 << opSizeC) - 1;     // 511
inline constexpr int opMaxArgBx = (1 << opSizeBx) - 1;    // 262143
inline constexpr int opMaxArgSbx = opMaxArgBx >> 1;       // 131071

// A B or C operand with this bit set names constant (operand & opMaxIndexRk).
inline constexpr int opBitRk = 1 << (opSizeB - 1);        // 256
inline constexpr int opMaxIndexRk = opBitRk - 1;          // 255

// All bits set: "no instruction". Its opcode field (63) names no opcode.
inline constexpr uint32_t opInvalidInstruction = 0xFFFFFFFFu;

enum OpCode : int {
  OP_MOVE = 0,
  OP_MOVEN,
  OP_LOADK,
  OP_LOADBOOL,
  OP_LOADNIL,
  OP_GETUPVAL,
  OP_GETGLOBAL,
  OP_GETTABLE,
  OP_GETTABLEKS,
  OP_SETGLOBAL,
  OP_SETUPVAL,
  OP_SETTABLE,
  OP_SETTABLEKS,
  OP_NEWTABLE,
  OP_SELF,
  OP_ADD,
  OP_SUB,
  OP_MUL,
  OP_DIV,
  OP_MOD,
  OP_POW,
  OP_UNM,
  OP_NOT,
  OP_LEN,
  OP_CONCAT,
  OP_JMP,
  OP_EQ,
  OP_LT,
  OP_LE,
  OP_TEST,
  OP_TESTSET,
  OP_CALL,
  OP_TAILCALL,
  OP_RETURN,
  OP_FORLOOP,
  OP_FORPREP,
  OP_TFORLOOP,
  OP_SETLIST,
  OP_CLOSE,
  OP_CLOSURE,
  OP_VARARG,
  OP_NOP,
};

inline constexpr int opCodeMax = OP_NOP;  // 41

enum opArgMode : uint8_t {
  opArgModeN = 0,  // no operand
  opArgModeU = 1,  // plain number
  opArgModeR = 2,  // register, or a jump offset
  opArgModeK = 3,  // constant, or an RK operand
};

enum opType : uint8_t {
  opTypeABC = 0,
  opTypeABx = 1,
  opTypeASbx = 2,
};

struct opProp {
  const char* Name;
  bool IsTest;
  bool SetRegA;
  opArgMode ModeArgB;
  opArgMode ModeArgC;
  opType Type;
};

// Indexed by opcode, 0 to opCodeMax.
extern const std::array<opProp, opCodeMax + 1> opProps;

// Field readers.
constexpr int opGetOpCode(uint32_t inst) { return static_cast<int>(inst >> opPosCode); }
constexpr int opGetArgA(uint32_t inst) { return static_cast<int>((inst >> opPosA) & opMaxArgsA); }
constexpr int opGetArgB(uint32_t inst) { return static_cast<int>((inst >> opPosB) & opMaxArgsB); }
constexpr int opGetArgC(uint32_t inst) { return static_cast<int>((inst >> opPosC) & opMaxArgsC); }
constexpr int opGetArgBx(uint32_t inst) { return static_cast<int>(inst & opMaxArgBx); }
constexpr int opGetArgSbx(uint32_t inst) { return opGetArgBx(inst) - opMaxArgSbx; }

namespace detail {
constexpr uint32_t opSetField(uint32_t inst, int pos, int width, int value) {
  const uint32_t mask = ((1u << width) - 1u) << pos;
  return (inst & ~mask) | ((static_cast<uint32_t>(value) << pos) & mask);
}
}  // namespace detail

// Field writers: each value is cut to its field width; other bits stay.
constexpr void opSetOpCode(uint32_t* inst, int op) {
  *inst = detail::opSetField(*inst, opPosCode, opSizeCode, op);
}
constexpr void opSetArgA(uint32_t* inst, int a) { *inst = detail::opSetField(*inst, opPosA, opSizeA, a); }
constexpr void opSetArgB(uint32_t* inst, int b) { *inst = detail::opSetField(*inst, opPosB, opSizeB, b); }
constexpr void opSetArgC(uint32_t* inst, int c) { *inst = detail::opSetField(*inst, opPosC, opSizeC, c); }
constexpr void opSetArgBx(uint32_t* inst, int bx) {
  *inst = detail::opSetField(*inst, 0, opSizeBx, bx);
}
constexpr void opSetArgSbx(uint32_t* inst, int sbx) { opSetArgBx(inst, sbx + opMaxArgSbx); }

// Word builders; each operand is cut to its field width.
constexpr uint32_t opCreateABC(int op, int a, int b, int c) {
  uint32_t w = 0;
  opSetOpCode(&w, op);
  opSetArgA(&w, a);
  opSetArgB(&w, b);
  opSetArgC(&w, c);
  return w;
}
constexpr uint32_t opCreateABx(int op, int a, int bx) {
  uint32_t w = 0;
  opSetOpCode(&w, op);
  opSetArgA(&w, a);
  opSetArgBx(&w, bx);
  return w;
}
constexpr uint32_t opCreateASbx(int op, int a, int sbx) { return opCreateABx(op, a, sbx + opMaxArgSbx); }

// RK operands.
constexpr bool opIsK(int rk) { return (rk & opBitRk) != 0; }
constexpr int opIndexK(int rk) { return rk & opMaxIndexRk; }
constexpr int opRkAsk(int index) { return index | opBitRk; }

// One instruction's listing text: head and comment; empty for an opcode above opCodeMax.
std::string opToString(uint32_t inst);

}  // namespace velk::lua
