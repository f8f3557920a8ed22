/*
 * Checks the debug side of a compiled function: its text listing, the text of number constants and
 * the lookup of local names. Each test fills a FunctionProto by hand, with no compiler involved,
 * and compares exact output, so a changed blank or blank line in the listing fails here.
 * Instruction words come from the opCreate helpers and go in through addCode.
 */
#include "lua/proto.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "lua/opcode.h"

namespace velk::lua {
namespace {

// Code and DbgSourcePositions run in parallel, one line entry per instruction, and the listing
// ends each instruction with that line. Add both together or the two fall out of step.
void addCode(FunctionProto* p, uint32_t word, int line) {
  p->Code.push_back(word);
  p->DbgSourcePositions.push_back(line);
}

// Register sums are printed unevaluated. For RETURN 0, 1 the text R(0) ... R(0+1-2) runs from 0 to
// -1, an empty range, so nothing is returned. Instructions are numbered from 001.
TEST(ProtoListing, BareFunction) {
  FunctionProto p;
  p.SourceName = "user_script";
  p.NumUsedRegisters = 2;
  addCode(&p, opCreateABC(OP_RETURN, 0, 1, 0), 3);
  EXPECT_EQ(p.String(),
            "; function [0] definition (level 1)\n"
            "; 0 upvalues, 0 params, 2 stacks\n"
            "\n"
            "[001] RETURN      |  0, 1, 0; return R(0) ... R(0+1-2) (line:3)\n"
            "; end of function\n");
}

TEST(ProtoListing, LocalsUpvaluesConstants) {
  FunctionProto p;
  p.NumUpvalues = 1;
  p.NumParameters = 2;
  p.NumUsedRegisters = 4;
  p.DbgLocals = {{"a", 0, 3}, {"b", 0, 3}};
  p.DbgUpvalues = {"up"};
  Heap heap;
  p.Constants = {heap.Str("print"), LNumber(1.5), LNil, LTrue, LNumber(10)};
  addCode(&p, opCreateABx(OP_GETGLOBAL, 2, 0), 1);
  // opRkAsk marks the operand as a constant index by adding 256, so constant 1 appears as 257. The
  // listing prints that raw operand and doesn't look up the value 1.5.
  addCode(&p, opCreateABC(OP_ADD, 3, 0, opRkAsk(1)), 2);
  // B is 2 for one argument, R(3) to R(3), and C is 1 for no results, as R(2) ... R(2+1-2) is an
  // empty range.
  addCode(&p, opCreateABC(OP_CALL, 2, 2, 1), 2);
  addCode(&p, opCreateABC(OP_RETURN, 0, 1, 0), 2);
  EXPECT_EQ(p.String(),
            "; function [0] definition (level 1)\n"
            "; 1 upvalues, 2 params, 4 stacks\n"
            ".local a ; 0\n"
            ".local b ; 1\n"
            ".upvalue up ; 0\n"
            ".const print ; 0\n"
            ".const 1.5 ; 1\n"
            ".const nil ; 2\n"
            ".const true ; 3\n"
            ".const 10 ; 4\n"
            "\n"
            "[001] GETGLOBAL      |  2, 0; R(2) := Gbl[Kst(0)] (line:1)\n"
            "[002] ADD      |  3, 0, 257; R(3) := RK(0) + RK(257) (line:2)\n"
            "[003] CALL      |  2, 2, 1; R(2) ... R(2+1-2) := R(2)(R(2+1) ... R(2+2-1)) (line:2)\n"
            "[004] RETURN      |  0, 1, 0; return R(0) ... R(0+1-2) (line:2)\n"
            "; end of function\n");
}

// A child's listing comes just before the CLOSURE that refers to it, with a blank line on each
// side and two more spaces of indent per level. The number in brackets is the child's index in its
// parent's list, so it starts again at 0 inside the middle function, while the level keeps rising.
TEST(ProtoListing, NestedPrototypesAreIndented) {
  auto inner = std::make_shared<FunctionProto>();
  inner->NumUsedRegisters = 2;
  addCode(inner.get(), opCreateABC(OP_RETURN, 0, 1, 0), 3);

  auto middle = std::make_shared<FunctionProto>();
  middle->NumUpvalues = 1;
  middle->NumUsedRegisters = 2;
  middle->FunctionPrototypes = {inner};
  addCode(middle.get(), opCreateABx(OP_CLOSURE, 0, 0), 3);
  addCode(middle.get(), opCreateABC(OP_RETURN, 0, 2, 0), 4);

  FunctionProto main;
  main.NumUsedRegisters = 3;
  // The first child is created in place and filled through the list below. Its order in the list
  // matters, because the CLOSURE operands 0 and 1 select by index.
  main.FunctionPrototypes = {std::make_shared<FunctionProto>(), middle};
  main.FunctionPrototypes[0]->NumUsedRegisters = 2;
  addCode(main.FunctionPrototypes[0].get(), opCreateABC(OP_RETURN, 0, 1, 0), 1);
  addCode(&main, opCreateABx(OP_CLOSURE, 0, 0), 1);
  addCode(&main, opCreateABx(OP_CLOSURE, 1, 1), 5);
  addCode(&main, opCreateABC(OP_MOVE, 0, 0, 0), 5);
  addCode(&main, opCreateABC(OP_RETURN, 0, 1, 0), 5);
  EXPECT_EQ(main.String(),
            "; function [0] definition (level 1)\n"
            "; 0 upvalues, 0 params, 3 stacks\n"
            "\n"
            "\n"
            "  ; function [0] definition (level 2)\n"
            "  ; 0 upvalues, 0 params, 2 stacks\n"
            "\n"
            "  [001] RETURN      |  0, 1, 0; return R(0) ... R(0+1-2) (line:1)\n"
            "  ; end of function\n"
            "\n"
            "[001] CLOSURE      |  0, 0; R(0) := closure(KPROTO[0] R(0) ... R(0+n)) (line:1)\n"
            "\n"
            "  ; function [1] definition (level 2)\n"
            "  ; 1 upvalues, 0 params, 2 stacks\n"
            "\n"
            "\n"
            "    ; function [0] definition (level 3)\n"
            "    ; 0 upvalues, 0 params, 2 stacks\n"
            "\n"
            "    [001] RETURN      |  0, 1, 0; return R(0) ... R(0+1-2) (line:3)\n"
            "    ; end of function\n"
            "\n"
            "  [001] CLOSURE      |  0, 0; R(0) := closure(KPROTO[0] R(0) ... R(0+n)) (line:3)\n"
            "  [002] RETURN      |  0, 2, 0; return R(0) ... R(0+2-2) (line:4)\n"
            "  ; end of function\n"
            "\n"
            "[002] CLOSURE      |  1, 1; R(1) := closure(KPROTO[1] R(1) ... R(1+n)) (line:5)\n"
            "[003] MOVE      |  0, 0, 0; R(0) := R(0) (line:5)\n"
            "[004] RETURN      |  0, 1, 0; return R(0) ... R(0+1-2) (line:5)\n"
            "; end of function\n");
}

// Operand 4 points past an empty prototype list. The listing leaves the child's place empty, which
// shows as extra blank lines, and still prints the instruction with KPROTO[4].
TEST(ProtoListing, ClosureWithoutPrototypeDoesNotCrash) {
  FunctionProto p;
  addCode(&p, opCreateABx(OP_CLOSURE, 0, 4), 1);
  EXPECT_EQ(p.String(),
            "; function [0] definition (level 1)\n"
            "; 0 upvalues, 0 params, 0 stacks\n"
            "\n"
            "\n"
            "\n"
            "[001] CLOSURE      |  0, 4; R(0) := closure(KPROTO[4] R(0) ... R(0+n)) (line:1)\n"
            "; end of function\n");
}

struct NumberCase {
  double v;
  const char* text;
};

// Whole numbers that fit a signed 64-bit integer print as integers, which also drops the sign of
// -0.0. The edge is uneven: -2^63 fits, but 2^63 doesn't and turns to exponent form. Other values
// use the shortest digits that read back the same, with an exponent below 0.0001 or from a million
// up, so 100000.5 stays plain and 1000000.5 doesn't.
TEST(ProtoConstants, NumberText) {
  const std::vector<NumberCase> cases = {
      {3, "3"},
      {-0.0, "0"},
      {1e15, "1000000000000000"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {9223372036854775808.0, "9.223372036854776e+18"},
      {1e100, "1e+100"},
      {9007199254740992.0, "9007199254740992"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1000000.5, "1.0000005e+06"},
      {100000.5, "100000.5"},
      {123456.5, "123456.5"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {-3.14, "-3.14"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const NumberCase& k : cases) EXPECT_EQ(ConstantText(LNumber(k.v)), k.text) << k.v;
}

// n counts the live locals from 1, while pc counts instructions from 0.
struct LocalCase {
  int n, pc;
  const char* name;  // nullptr: not found
};

TEST(ProtoLocalName, LiveLocalsByNumber) {
  FunctionProto p;
  // a live at 0..9, b at 2..4, c at 5..9, d starts after pc 6.
  p.DbgLocals = {{"a", 0, 10}, {"b", 2, 5}, {"c", 5, 10}, {"d", 7, 10}};
  // Numbers go to the locals alive at that pc, in list order, with the end pc excluded. At pc 3
  // number 2 is b; at pc 5 b has ended and c takes its number. At pc 10 nothing is alive, and 0 or
  // a negative number is never found.
  const std::vector<LocalCase> cases = {
      {1, 0, "a"}, {2, 0, nullptr}, {1, 3, "a"}, {2, 3, "b"},  {3, 3, nullptr},
      {2, 5, "c"}, {2, 6, "c"},     {3, 6, nullptr}, {3, 7, "d"}, {1, 10, nullptr},
      {0, 3, nullptr}, {-1, 3, nullptr},
  };
  for (const LocalCase& k : cases) {
    auto [name, found] = LocalName(p, k.n, k.pc);
    // The null case is split off first, because comparing a string with a null char pointer is
    // undefined. A failed lookup must also give an empty name.
    if (k.name == nullptr) {
      EXPECT_FALSE(found) << k.n << "@" << k.pc;
      EXPECT_EQ(name, "");
    } else {
      EXPECT_TRUE(found) << k.n << "@" << k.pc;
      EXPECT_EQ(name, k.name) << k.n << "@" << k.pc;
    }
  }
}

}  // namespace
}  // namespace velk::lua
