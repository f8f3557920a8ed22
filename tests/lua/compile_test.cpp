/*
 * Pins down the exact code the compiler emits for small Lua sources: instruction listings, folded
 * constants, table batches, vararg flags and debug records. Most tests are tables of cases that
 * pass a source through compileSource, stop on an error, then compare the prototype's words, in
 * the compact text from codeOf, or its fields. Nested functions are reached through
 * FunctionPrototypes, whose size is often asserted before indexing. Register and constant numbers
 * are part of the expectations, so a change in allocation order shows up here even when the
 * program would behave the same. One test switches the global CompatVarArg and must put it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "lua/compile_impl.h"
#include "lua/compile_test_util.h"

namespace velk::lua {
namespace {

using testing::codeOf;
using testing::compileSource;
using testing::constantsOf;
using Code = std::vector<std::string>;

struct ListingCase {
  const char* name;
  const char* src;
  Code code;  // main function's words, in the compact form
};

// The ASSERT returns only from this helper, so the caller's loop still goes on to the next case. A
// mismatch also prints the full listing, where operands are easier to read than in the compact
// form.
void expectListing(const ListingCase& c) {
  auto res = compileSource(c.src);
  ASSERT_EQ(res.err, "") << c.name;
  EXPECT_EQ(codeOf(*res.proto), c.code) << c.name << "\n" << res.proto->String();
}

// Operands follow the opcode as A B C, or as A and one wide operand for jumps and constant loads.
// Where an operand may be a register or a constant, 256 and up mean constant n - 256: ADD 1 0 256
// adds constant 0 to register 0. Counts in CALL, RETURN and VARARG are stored plus one, with 0 for
// an open list: CALL 0 1 4 passes nothing and asks for three results. LOADNIL gives its first and
// last register, so LOADNIL 0 2 0 clears three.
TEST(CompileListing, StatementsAndExpressions) {
  // Jump distances count from the word after the jump, so JMP 0 -1 lands on itself. In the elseif
  // case the JMP 0 8 at index 5 goes to 5 + 1 + 8 = 14, the final RETURN. A jump to another jump
  // goes straight to the last target: in the y() loop the JMP 0 -3 at index 5 reaches index 3, not
  // the JMP at 0. A jump to the next word becomes NOP rather than vanishing, because the TEST, EQ
  // or LT before it skips exactly one word.
  const std::vector<ListingCase> cases = {
      {"empty chunk", "", {"RETURN 0 1 0"}},
      {"endless loop jumps to itself", "while true do end", {"JMP 0 -1", "RETURN 0 1 0"}},
      {"empty then block", "if x then end", {"GETGLOBAL 0 0", "TEST 0 0 0", "NOP", "RETURN 0 1 0"}},
      {"if false is one jump",
       "if false then x() end",
       {"JMP 0 2", "GETGLOBAL 0 0", "CALL 0 1 1", "RETURN 0 1 0"}},
      {"backward jump threads past the if",
       "while true do if false then x() end y() end",
       {"JMP 0 2", "GETGLOBAL 0 0", "CALL 0 1 1", "GETGLOBAL 0 1", "CALL 0 1 1", "JMP 0 -3", "RETURN 0 1 0"}},
      {"moves become MOVEN",
       "local x, y, z; local a, b, c = x, y, z",
       {"LOADNIL 0 2 0", "MOVEN 3 0 2", "MOVE 4 1 0", "MOVE 5 2 0", "RETURN 0 1 0"}},
      {"moves before a closure stay moves",
       "local x, y, z; local a, b, c = x, y, z; local f = function() return a end",
       {"LOADNIL 0 2 0", "MOVE 3 0 0", "MOVE 4 1 0", "MOVE 5 2 0", "CLOSURE 6 0", "MOVE 0 3 0", "RETURN 0 1 0"}},
      {"concat chain is one CONCAT",
       "x = a .. b .. c",
       {"GETGLOBAL 0 1", "GETGLOBAL 1 2", "GETGLOBAL 2 3", "CONCAT 0 0 2", "SETGLOBAL 0 0", "RETURN 0 1 0"}},
      {"and as a value",
       "x = a and b",
       {"GETGLOBAL 0 1", "TEST 0 0 0", "JMP 0 2", "GETGLOBAL 0 2", "MOVE 0 0 0", "SETGLOBAL 0 0", "RETURN 0 1 0"}},
      {"or into a local, and on its right",
       "local z; local w = x or y and z",
       {"LOADNIL 0 0 0", "GETGLOBAL 1 0", "TEST 1 0 1", "JMP 0 4", "GETGLOBAL 1 1", "TEST 1 0 0", "JMP 0 1",
        "MOVE 1 0 0", "RETURN 0 1 0"}},
      {"comparison or false loads booleans",
       "local v = a == 1 or false",
       {"GETGLOBAL 0 0", "EQ 1 0 257", "JMP 0 2", "NOP", "LOADBOOL 0 0 1", "LOADBOOL 0 1 0", "RETURN 0 1 0"}},
      {"comparison as a value",
       "local z = a < b",
       {"GETGLOBAL 0 0", "GETGLOBAL 1 1", "LT 1 0 1", "JMP 0 1", "LOADBOOL 0 0 1", "LOADBOOL 0 1 0",
        "RETURN 0 1 0"}},
      {"greater-than swaps operands, not-equal flips",
       "local a, b; if a > b then end; if a ~= 1 then end",
       {"LOADNIL 0 1 0", "LT 0 1 0", "NOP", "EQ 1 0 256", "NOP", "RETURN 0 1 0"}},
      {"not nil and not x",
       "x = not nil; y = not x",
       {"LOADBOOL 0 1 0", "SETGLOBAL 0 0", "GETGLOBAL 0 0", "NOT 0 0 0", "SETGLOBAL 0 1", "RETURN 0 1 0"}},
      {"unary minus and length take registers",
       "local a; local b, c = -a, #a",
       {"LOADNIL 0 0 0", "UNM 1 0 0", "LEN 2 0 0", "RETURN 0 1 0"}},
      {"local operand and small constant are taken back",
       "local a; local b = a + 1",
       {"LOADNIL 0 0 0", "ADD 1 0 256", "RETURN 0 1 0"}},
      {"table constructor into a new local",
       "local t = {1, 2, 3}",
       {"NEWTABLE 0 3 0", "LOADK 1 0", "LOADK 2 1", "LOADK 3 2", "SETLIST 0 3 1", "RETURN 0 1 0"}},
      {"table constructor for an existing local",
       "local t; t = {}",
       {"LOADNIL 0 0 0", "NEWTABLE 1 0 0", "MOVEN 0 1 1", "MOVE 0 1 0", "RETURN 0 1 0"}},
      {"keyed fields",
       "local t = {x = 1, [2] = y}",
       {"NEWTABLE 0 0 2", "SETTABLEKS 0 256 257", "GETGLOBAL 1 3", "SETTABLE 0 258 1", "RETURN 0 1 0"}},
      {"method call on a local",
       "local o; o:m(1)",
       {"LOADNIL 0 0 0", "SELF 1 0 256", "LOADK 3 1", "CALL 1 3 1", "RETURN 0 1 0"}},
      {"open last argument",
       "f(g())",
       {"GETGLOBAL 0 0", "GETGLOBAL 1 1", "CALL 1 1 0", "CALL 0 0 1", "RETURN 0 1 0"}},
      {"index chain",
       "local v = a.b[c]",
       {"GETGLOBAL 0 0", "GETTABLEKS 0 0 257", "GETGLOBAL 1 2", "GETTABLE 0 0 1", "RETURN 0 1 0"}},
      {"swap of two locals",
       "local a, b; a, b = b, a",
       {"LOADNIL 0 1 0", "MOVEN 2 1 2", "MOVE 1 0 0", "MOVE 0 2 0", "RETURN 0 1 0"}},
      {"extra expression runs after the stores",
       "local a = 0; a = 1, print(a)",
       {"LOADK 0 0", "LOADK 0 1", "GETGLOBAL 1 2", "MOVE 2 0 0", "CALL 1 2 1", "RETURN 0 1 0"}},
      {"taken-back table value does not shift the value registers",
       "local y; x, t.k = 1, y",
       {"LOADNIL 0 0 0", "GETGLOBAL 1 1", "LOADK 2 2", "LOADK 3 3", "SETTABLEKS 1 2 0", "SETGLOBAL 3 0",
        "RETURN 0 1 0"}},
      {"three results asked of a call",
       "local a, b, c = f()",
       {"GETGLOBAL 0 0", "CALL 0 1 4", "RETURN 0 1 0"}},
      {"one result, then nil",
       "local a, b, c = f(), 1",
       {"GETGLOBAL 0 0", "CALL 0 1 2", "LOADK 1 1", "LOADNIL 2 2 0", "RETURN 0 1 0"}},
      {"missing values of a plain assignment are nil",
       "a, b = 1",
       {"LOADK 0 2", "LOADNIL 1 1 0", "SETGLOBAL 1 1", "SETGLOBAL 0 0", "RETURN 0 1 0"}},
      {"tail call",
       "return f(x)",
       {"GETGLOBAL 0 0", "GETGLOBAL 1 1", "TAILCALL 0 2 0", "RETURN 0 0 0", "RETURN 0 1 0"}},
      {"parenthesized call returns one value",
       "return (f(x))",
       {"GETGLOBAL 0 0", "GETGLOBAL 1 1", "CALL 0 2 2", "RETURN 0 2 0", "RETURN 0 1 0"}},
      {"return of a local", "local x; return x", {"LOADNIL 0 0 0", "RETURN 0 2 0", "RETURN 0 1 0"}},
      {"return of several values",
       "return 1, x, ...",
       {"LOADK 0 0", "GETGLOBAL 1 1", "VARARG 2 0 0", "RETURN 0 0 0", "RETURN 0 1 0"}},
      {"numeric for with the default step",
       "for i = 1, 3 do end",
       {"LOADK 0 0", "LOADK 1 1", "LOADK 2 0", "FORPREP 0 0", "FORLOOP 0 -1", "RETURN 0 1 0"}},
      {"numeric for with a body",
       "for i = 10, 1, -1 do f(i) end",
       {"LOADK 0 0", "LOADK 1 1", "LOADK 2 2", "FORPREP 0 3", "GETGLOBAL 4 3", "MOVE 5 3 0", "CALL 4 2 1",
        "FORLOOP 0 -4", "RETURN 0 1 0"}},
      {"generic for starts with a nil control value",
       "local t; for k, v in next, t do end",
       {"LOADNIL 0 0 0", "GETGLOBAL 1 0", "MOVE 2 0 0", "LOADNIL 3 3 0", "NOP", "TFORLOOP 1 0 2", "JMP 0 -2",
        "RETURN 0 1 0"}},
      {"repeat loop",
       "repeat x = 1 until y",
       {"LOADK 0 1", "SETGLOBAL 0 0", "GETGLOBAL 0 2", "TEST 0 0 0", "JMP 0 -5", "RETURN 0 1 0"}},
      {"break leaves the loop",
       "while x do break end",
       {"GETGLOBAL 0 0", "TEST 0 0 0", "JMP 0 2", "JMP 0 1", "JMP 0 -5", "RETURN 0 1 0"}},
      {"if elseif else",
       "if a then x = 1 elseif b then x = 2 else x = 3 end",
       {"GETGLOBAL 0 0", "TEST 0 0 0", "JMP 0 3", "LOADK 0 2", "SETGLOBAL 0 1", "JMP 0 8", "GETGLOBAL 0 3",
        "TEST 0 0 0", "JMP 0 3", "LOADK 0 4", "SETGLOBAL 0 1", "JMP 0 2", "LOADK 0 5", "SETGLOBAL 0 1",
        "RETURN 0 1 0"}},
      {"and/or in a condition",
       "if a and b or c then f() end",
       {"GETGLOBAL 0 0", "TEST 0 0 0", "JMP 0 3", "GETGLOBAL 0 1", "TEST 0 0 1", "JMP 0 3", "GETGLOBAL 0 2",
        "TEST 0 0 0", "JMP 0 2", "GETGLOBAL 0 3", "CALL 0 1 1", "RETURN 0 1 0"}},
      {"not in a condition flips the test",
       "if not a then f() end",
       {"GETGLOBAL 0 0", "TEST 0 0 1", "JMP 0 2", "GETGLOBAL 0 1", "CALL 0 1 1", "RETURN 0 1 0"}},
      {"field function statement keeps the key in a register",
       "function t.a.b() end",
       {"GETGLOBAL 0 0", "GETTABLEKS 0 0 257", "LOADK 1 2", "CLOSURE 2 0", "SETTABLEKS 0 1 2", "RETURN 0 1 0"}},
      {"method statement uses a constant key",
       "function o:m() end",
       {"GETGLOBAL 0 0", "CLOSURE 1 0", "SETTABLE 0 257 1", "RETURN 0 1 0"}},
      {"local function sees itself",
       "local function f() return f end",
       {"CLOSURE 0 0", "MOVE 0 0 0", "RETURN 0 1 0"}},
      {"closure with a local and a global",
       "local u; local f = function() return u, g end",
       {"LOADNIL 0 0 0", "CLOSURE 1 0", "MOVE 0 0 0", "RETURN 0 1 0"}},
      {"upvalue assignment",
       "local u; local f = function() u = 1 end",
       {"LOADNIL 0 0 0", "CLOSURE 1 0", "MOVE 0 0 0", "RETURN 0 1 0"}},
      {"do block closes captured locals",
       "do local a; f = function() return a end end",
       {"LOADNIL 0 0 0", "CLOSURE 1 0", "MOVE 0 0 0", "SETGLOBAL 1 0", "CLOSE 0 0 0", "RETURN 0 1 0"}},
      {"adjacent local declarations share one LOADNIL", "local a; local b", {"LOADNIL 0 1 0", "RETURN 0 1 0"}},
      {"a loop label keeps LOADNILs apart",
       "local a; while true do local b end",
       {"LOADNIL 0 0 0", "LOADNIL 1 1 0", "JMP 0 -2", "RETURN 0 1 0"}},
      {"local x = x reads the outer x", "local x = 1; do local x = x end", {"LOADK 0 0", "MOVE 1 0 0", "RETURN 0 1 0"}},
      {"varargs into locals and a table",
       "local a, b = ...; local t = {...}",
       {"VARARG 0 3 0", "NEWTABLE 2 0 1", "VARARG 3 0 0", "SETLIST 2 0 1", "RETURN 0 1 0"}},
  };
  // In the cases above, MOVEN does the first move of a run and its C counts the MOVE words that
  // follow: MOVEN 3 0 2 is followed by two. The MOVE words right after a CLOSURE are no copies;
  // each names the register to capture as an upvalue, so MOVE 0 3 0 captures register 3. They must
  // stay MOVE, one per upvalue, or the closure would bind the wrong variables.
  for (const ListingCase& c : cases) expectListing(c);
}

// Checks the body of the one nested function instead of the main chunk. In the two-level case the
// GETUPVAL after CLOSURE is a capture word that passes on the middle function's own upvalue 0, not
// a read. The vararg body starts at register 1 because the local "arg" holds register 0.
TEST(CompileListing, NestedFunctionBodies) {
  const std::vector<ListingCase> cases = {
      {"upvalue read and global", "local u; f = function() return u + g end",
       {"GETUPVAL 0 0 0", "GETGLOBAL 1 0", "ADD 0 0 1", "RETURN 0 2 0", "RETURN 0 1 0"}},
      {"upvalue store", "local u; f = function() u = 1 end", {"LOADK 0 0", "SETUPVAL 0 0 0", "RETURN 0 1 0"}},
      {"upvalue through two levels", "local u; f = function() return function() return u end end",
       {"CLOSURE 0 0", "GETUPVAL 0 0 0", "RETURN 0 2 0", "RETURN 0 1 0"}},
      {"vararg function uses its varargs", "f = function(...) return ... end",
       {"VARARG 1 0 0", "RETURN 1 0 0", "RETURN 0 1 0"}},
      {"method body", "function o:m(a) return self end", {"RETURN 0 2 0", "RETURN 0 1 0"}},
  };
  for (const ListingCase& c : cases) {
    auto res = compileSource(c.src);
    ASSERT_EQ(res.err, "") << c.name;
    // Guards the index below, and also catches a source that yields more functions than the case
    // describes.
    ASSERT_EQ(res.proto->FunctionPrototypes.size(), 1u) << c.name;
    EXPECT_EQ(codeOf(*res.proto->FunctionPrototypes[0]), c.code) << c.name << "\n" << res.proto->String();
  }
}

TEST(CompileListing, FullListingOfANestedChunk) {
  auto res = compileSource("local u = 1\nlocal function h(a)\n  return u + a\nend\nprint(h(2))\n");
  ASSERT_EQ(res.err, "");
  EXPECT_EQ(res.proto->String(),
            "; function [0] definition (level 1)\n"
            "; 0 upvalues, 0 params, 5 stacks\n"
            ".local u ; 0\n"
            ".local h ; 1\n"
            ".const 1 ; 0\n"
            ".const print ; 1\n"
            ".const 2 ; 2\n"
            "\n"
            "[001] LOADK      |  0, 0; R(0) := Kst(0) (line:1)\n"
            "\n"
            "  ; function [0] definition (level 2)\n"
            "  ; 1 upvalues, 1 params, 2 stacks\n"
            "  .local a ; 0\n"
            "  .upvalue u ; 0\n"
            "\n"
            "  [001] GETUPVAL      |  1, 0, 0; R(1) := UpValue[0] (line:3)\n"
            "  [002] ADD      |  1, 1, 0; R(1) := RK(1) + RK(0) (line:3)\n"
            "  [003] RETURN      |  1, 2, 0; return R(1) ... R(1+2-2) (line:3)\n"
            "  [004] RETURN      |  0, 1, 0; return R(0) ... R(0+1-2) (line:4)\n"
            "  ; end of function\n"
            "\n"
            "[002] CLOSURE      |  1, 0; R(1) := closure(KPROTO[0] R(1) ... R(1+n)) (line:2)\n"
            "[003] MOVE      |  0, 0, 0; R(0) := R(0) (line:2)\n"
            "[004] GETGLOBAL      |  2, 1; R(2) := Gbl[Kst(1)] (line:5)\n"
            "[005] MOVE      |  3, 1, 0; R(3) := R(1) (line:5)\n"
            "[006] LOADK      |  4, 2; R(4) := Kst(2) (line:5)\n"
            "[007] CALL      |  3, 2, 0; R(3) ... R(3+0-2) := R(3)(R(3+1) ... R(3+2-1)) (line:5)\n"
            "[008] CALL      |  2, 0, 1; R(2) ... R(2+1-2) := R(2)(R(2+1) ... R(2+0-1)) (line:5)\n"
            "[009] RETURN      |  0, 1, 0; return R(0) ... R(0+1-2) (line:0)\n"
            "; end of function\n");
}

}  // namespace
}  // namespace velk::lua

namespace velk::lua {
namespace {

using testing::codeOf;
using testing::compileSource;
using testing::constantsOf;

struct FoldCase {
  const char* src;  // "local v = <expr>"
  double want;
};

// Exact comparison of doubles works because the wanted values are representable and infinities
// compare equal. NaN and negative zero cannot be told apart this way and have their own test.
TEST(CompileFolding, ArithmeticOnLiteralsIsOneLoad) {
  // Modulo takes the sign of the divisor: 7 % -3 rounds the quotient down to -3, leaving 7 - 9 =
  // -2. Power groups to the right, so 2 ^ 3 ^ 2 is 2 ^ 9 = 512.
  const std::vector<FoldCase> cases = {
      {"local v = 1 + 2", 3},
      {"local v = 2 * 3 - 10 / 4", 3.5},
      {"local v = 7 % -3", -2},
      {"local v = -7 % 3", 2},
      {"local v = 2 ^ 10", 1024},
      {"local v = 2 ^ 3 ^ 2", 512},
      {"local v = -(2 + 3)", -5},
      {"local v = 1 / 0", INFINITY},
      {"local v = -1 / 0", -INFINITY},
      {"local v = 0x10 + 1", 17},
      {"local v = (1 + 2) * (3 + 4)", 21},
  };
  for (const FoldCase& c : cases) {
    auto res = compileSource(c.src);
    ASSERT_EQ(res.err, "") << c.src;
    EXPECT_EQ(codeOf(*res.proto), (std::vector<std::string>{"LOADK 0 0", "RETURN 0 1 0"})) << c.src;
    // One constant in total means the literals that were folded away, such as the 1 and 2 of 1 +
    // 2, were not stored.
    ASSERT_EQ(res.proto->Constants.size(), 1u) << c.src;
    EXPECT_EQ(res.proto->Constants[0].Num(), c.want) << c.src;
  }
}

TEST(CompileFolding, SpecialResults) {
  auto zero = compileSource("local v = -0");
  ASSERT_EQ(zero.err, "");
  // -0 == 0 holds, so only the sign bit shows the difference. It also shows that the literal 0 was
  // not stored first, since the lookup would then have returned that entry.
  EXPECT_TRUE(std::signbit(zero.proto->Constants[0].Num()));

  auto nan = compileSource("local a, b = 0 / 0, 0 / 0; local c = 1 % 0");
  ASSERT_EQ(nan.err, "");
  ASSERT_EQ(nan.proto->Constants.size(), 3u);  // a NaN never matches an entry
  for (const LValue& k : nan.proto->Constants) EXPECT_TRUE(std::isnan(k.Num()));

  // 0 and -0 share the first entry stored.
  auto shared = compileSource("local a, b = 0, -0");
  ASSERT_EQ(shared.err, "");
  EXPECT_EQ(codeOf(*shared.proto), (std::vector<std::string>{"LOADK 0 0", "LOADK 1 0", "RETURN 0 1 0"}));
}

// Folding needs both operands constant at the same node of the tree. Regrouping a + 1 + 2 into a +
// 3 could change a floating-point result, and a may not be a number at all.
TEST(CompileFolding, PartlyConstantOperands) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      // The folded left part becomes a constant operand.
      {"local a; local v = 1 + 2 + a", {"LOADNIL 0 0 0", "ADD 1 256 0", "RETURN 0 1 0"}},
      // x + 1 + 2 is (x + 1) + 2: nothing folds.
      {"local a; local v = a + 1 + 2", {"LOADNIL 0 0 0", "ADD 1 0 256", "ADD 1 1 257", "RETURN 0 1 0"}},
      {"local a; local v = a * (2 + 3)", {"LOADNIL 0 0 0", "MUL 1 0 256", "RETURN 0 1 0"}},
      {"local a; local v = -a", {"LOADNIL 0 0 0", "UNM 1 0 0", "RETURN 0 1 0"}},
  };
  for (const auto& [src, code] : cases) {
    auto res = compileSource(src);
    ASSERT_EQ(res.err, "") << src;
    EXPECT_EQ(codeOf(*res.proto), code) << src << "\n" << res.proto->String();
  }
}

// The values cycle through 0 to 6, so even thousands of items add at most seven constants. The
// trailing comma lets a caller append another field or close the brace: n = 3 gives "1,2,3,".
std::string positionalItems(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i % 7) + ",";
  return s;
}

// The SETLIST words of a chunk's main function, with the word after one
// whose C is 0 (the batch number).
std::vector<std::string> setlists(const FunctionProto& p) {
  std::vector<std::string> out;
  for (size_t i = 0; i < p.Code.size(); ++i) {
    if (opGetOpCode(p.Code[i]) != OP_SETLIST) continue;
    // B is the number of values, 0 when the batch ends in an open call or vararg; C is the batch
    // number, counted from 1.
    std::string s = "SETLIST " + std::to_string(opGetArgB(p.Code[i])) + " " + std::to_string(opGetArgC(p.Code[i]));
    // The bound on i + 1 keeps a SETLIST in last place from reading past the code.
    if (opGetArgC(p.Code[i]) == 0 && i + 1 < p.Code.size()) s += " batch " + std::to_string(p.Code[i + 1]);
    out.push_back(s);
  }
  return out;
}

// Positional values are stored 50 at a time, so 120 items give batches of 50, 50 and 20. A keyed
// field between them does not count toward a batch, and 50 items exactly must not leave an empty
// second one. Only a call in last place stays open; parentheses cut it to one value, hence SETLIST
// 1 1 for {(f())}.
TEST(CompileTable, Batches) {
  struct TableCase {
    std::string src;
    std::vector<std::string> want;
  };
  const std::vector<TableCase> cases = {
      {"local t = {" + positionalItems(50) + " k = 1}", {"SETLIST 50 1"}},
      {"local t = {" + positionalItems(50) + " k = 1, 9}", {"SETLIST 50 1", "SETLIST 1 2"}},
      {"local t = {" + positionalItems(50) + " f()}", {"SETLIST 50 1", "SETLIST 0 2"}},
      {"local t = {" + positionalItems(120) + "}", {"SETLIST 50 1", "SETLIST 50 2", "SETLIST 20 3"}},
      {"local t = {f(), g()}", {"SETLIST 0 1"}},
      {"local t = {(f())}", {"SETLIST 1 1"}},
      {"local t = {x = 1}", {}},
  };
  for (const TableCase& c : cases) {
    auto res = compileSource(c.src);
    ASSERT_EQ(res.err, "") << c.src;
    EXPECT_EQ(setlists(*res.proto), c.want) << c.src;
  }
}

// 511 * 50 + 1 items fill 511 batches and leave one item for batch 512. Batch 511 is the last
// whose number C can hold; after that C is 0 and the number takes the next word.
TEST(CompileTable, BatchNumberBeyondTheField) {
  // 512 batches of 50: the last batch number does not fit in C.
  auto res = compileSource("local t = {" + positionalItems(511 * 50 + 1) + "}");
  ASSERT_EQ(res.err, "");
  std::vector<std::string> lists = setlists(*res.proto);
  // The indexes below reach 511, so the size has to be right before they are used.
  ASSERT_EQ(lists.size(), 512u);
  EXPECT_EQ(lists[510], "SETLIST 50 511");
  EXPECT_EQ(lists[511], "SETLIST 1 0 batch 512");
  // The batch word is data: the final pass steps over it, so the code still
  // ends with the function's return.
  EXPECT_EQ(codeOf(*res.proto).back(), "RETURN 0 1 0");
}

// B counts positional items and C keyed ones. A field written [3] = 3 counts as keyed although its
// key is an integer.
TEST(CompileTable, SizeHints) {
  struct SizeCase {
    const char* src;
    int b;
    int c;
  };
  const std::vector<SizeCase> cases = {
      {"local t = {}", 0, 0},
      {"local t = {1, 2, x = 3}", 2, 1},
      {"local t = {a = 1, b = 2, [3] = 3}", 0, 3},
  };
  for (const SizeCase& c : cases) {
    auto res = compileSource(c.src);
    ASSERT_EQ(res.err, "") << c.src;
    // The constructor is the first statement, so NEWTABLE is the first word emitted.
    const uint32_t w = res.proto->Code[0];
    ASSERT_EQ(opGetOpCode(w), OP_NEWTABLE) << c.src;
    EXPECT_EQ(opGetArgB(w), c.b) << c.src;
    EXPECT_EQ(opGetArgC(w), c.c) << c.src;
  }
}

// Sizes of 16 and up are stored as a small mantissa and an exponent, rounded up so that a hint is
// not too small. 50 is halved twice, rounding up, to 13; that encodes as 3 * 8 + 5 = 29 and stands
// for 13 * 4 = 52. 17 and 18 both become 9 * 2, which is why they share the code 17. Sizes below
// 16 stay as they are.
TEST(CompileTable, Int2Fb) {
  const std::vector<std::pair<int, int>> cases = {{0, 0}, {7, 7}, {8, 8}, {15, 15}, {16, 16}, {17, 17},
                                                  {18, 17}, {50, 29}, {100, 37}, {1000, 64}};
  for (const auto& [x, want] : cases) EXPECT_EQ(int2Fb(x), want) << x;
}

// The flags add up: 2 marks a vararg function, and 1 and 4 come with the "arg" compatibility.
// Using ... in a function drops the 4, which turns 7 into 3, but only for that function: the main
// chunk stays at 7 when just the nested one uses it. A function without ... in its parameters has
// 0.
TEST(CompileVarargs, Flags) {
  struct VarargCase {
    const char* src;
    int mainFlags;
    int nestedFlags;  // -1: no nested function
  };
  const std::vector<VarargCase> cases = {
      {"", 7, -1},
      {"local a = ...", 3, -1},
      {"f = function(...) end", 7, 7},
      {"f = function(...) return select('#', ...) end", 7, 3},
      {"f = function(a) end", 7, 0},
  };
  for (const VarargCase& c : cases) {
    auto res = compileSource(c.src);
    ASSERT_EQ(res.err, "") << c.src;
    EXPECT_EQ(res.proto->IsVarArg, c.mainFlags) << c.src;
    if (c.nestedFlags >= 0) {
      ASSERT_EQ(res.proto->FunctionPrototypes.size(), 1u) << c.src;
      EXPECT_EQ(res.proto->FunctionPrototypes[0]->IsVarArg, c.nestedFlags) << c.src;
    }
  }
  // Only a nested vararg function gets the local "arg"; the main chunk has none.
  auto res = compileSource("f = function(a, ...) end");
  ASSERT_EQ(res.err, "");
  EXPECT_TRUE(res.proto->DbgLocals.empty());
  const FunctionProto& nested = *res.proto->FunctionPrototypes[0];
  // The parameter a comes first, then "arg". NumParameters leaves "arg" out, so it is 1 and not 2.
  ASSERT_EQ(nested.DbgLocals.size(), 2u);
  EXPECT_EQ(nested.DbgLocals[1].Name, "arg");
  EXPECT_EQ(nested.NumParameters, 1);
}

TEST(CompileVarargs, WithoutCompatibilityTable) {
  CompatVarArg = false;
  auto res = compileSource("f = function(...) end");
  // Put back right after the compile and before the first ASSERT, which would leave the test early
  // and keep the global off for later tests.
  CompatVarArg = true;
  ASSERT_EQ(res.err, "");
  // With the compatibility off only the vararg bit remains, and the nested function gets no "arg"
  // local.
  EXPECT_EQ(res.proto->IsVarArg, 2);
  EXPECT_EQ(res.proto->FunctionPrototypes[0]->IsVarArg, 2);
  EXPECT_TRUE(res.proto->FunctionPrototypes[0]->DbgLocals.empty());
}

TEST(CompileRecords, LocalsCallsConstantsAndRegisters) {
  // One statement per line gives each kind of callee its own call record: a global, a field, a
  // method and the result of another call.
  auto res = compileSource("local a = 1\nlocal b = 2\nprint(a)\nt.f()\no:m()\nf()()\nreturn b");
  ASSERT_EQ(res.err, "");
  const FunctionProto& p = *res.proto;
  ASSERT_EQ(p.DbgLocals.size(), 2u);
  EXPECT_EQ(p.DbgLocals[0].Name, "a");
  EXPECT_EQ(p.DbgLocals[0].StartPc, 1);  // after its value is loaded
  EXPECT_EQ(p.DbgLocals[1].StartPc, 2);
  // A local of the outermost block ends at the index of the last word, so the range does not
  // include that RETURN.
  EXPECT_EQ(p.DbgLocals[0].EndPc, static_cast<int>(p.Code.size()) - 1);  // the final RETURN
  std::vector<std::string> calls;
  for (const DbgCall& c : p.DbgCalls) {
    calls.push_back(c.Name);
    // Pc is an index into Code and must name the CALL word itself, not the load of the function
    // before it.
    EXPECT_EQ(opGetOpCode(p.Code[static_cast<size_t>(c.Pc)]), OP_CALL) << c.Name;
  }
  // Records come in the order the calls are emitted. A field or method call is named by its last
  // key, so t.f() gives "f". In f()() the inner call comes first, and the outer one is "?" because
  // its callee has no name.
  EXPECT_EQ(calls, (std::vector<std::string>{"print", "f", "m", "f", "?"}));
  // The two lists share their indexes, so entries that are not strings still need a place in
  // stringConstants.
  ASSERT_EQ(p.stringConstants.size(), p.Constants.size());
  for (size_t i = 0; i < p.Constants.size(); ++i) {
    EXPECT_EQ(p.stringConstants[i], p.Constants[i].IsString() ? std::string(p.Constants[i].StrView()) : "");
  }
  // Constants are stored in order of first use and only once: the "f" of t.f serves the global f
  // in f()() too.
  EXPECT_EQ(constantsOf(p), (std::vector<std::string>{"1", "2", "print", "t", "f", "o", "m"}));
  EXPECT_EQ(p.DbgSourcePositions.size(), p.Code.size());
  EXPECT_EQ(p.DbgSourcePositions[0], 1);
  EXPECT_EQ(p.DbgSourcePositions.back(), 0);  // main chunk's last line
  // a and b hold registers 0 and 1, and print with its argument needs two more.
  EXPECT_GE(p.NumUsedRegisters, 4);
}

TEST(CompileRecords, MethodAndParameters) {
  auto res = compileSource("function o:m(a, b) return a end");
  ASSERT_EQ(res.err, "");
  const FunctionProto& m = *res.proto->FunctionPrototypes[0];
  // The implicit self counts as the first parameter, so a is in register 1 and the body returns it
  // from there without a copy: RETURN 1 2 0.
  EXPECT_EQ(m.NumParameters, 3);
  EXPECT_EQ(m.DbgLocals[0].Name, "self");
  EXPECT_EQ(m.LineDefined, 1);
  EXPECT_EQ(m.SourceName, "user_script");
  EXPECT_EQ(codeOf(m), (std::vector<std::string>{"RETURN 1 2 0", "RETURN 0 1 0"}));
}

TEST(CompileRecords, BreakClosesCapturedLocals) {
  auto res = compileSource("while x do if y then local z; f = function() return z end; break end end");
  ASSERT_EQ(res.err, "");
  const std::vector<std::string> code = codeOf(*res.proto);
  // The break closes z's upvalue, then leaves the loop.
  auto it = std::find(code.begin(), code.end(), "SETGLOBAL 1 2");
  ASSERT_NE(it, code.end()) << res.proto->String();
  // Makes sure two more words follow before they are read.
  ASSERT_LT(it + 2, code.end());
  EXPECT_EQ(*(it + 1), "CLOSE 0 0 0");
  // codeOf gives one string per word, so a position in code is also an index into Code.
  EXPECT_EQ(opGetOpCode(res.proto->Code[static_cast<size_t>(it + 2 - code.begin())]), OP_JMP);
  // The jump lands after the loop, on the final return.
  const int at = static_cast<int>(it + 2 - code.begin());
  // Target is the jump's index plus 1 plus its distance, and the last index of the code is the
  // final RETURN.
  EXPECT_EQ(at + 1 + opGetArgSbx(res.proto->Code[static_cast<size_t>(at)]), static_cast<int>(code.size()) - 1);
}

// The until condition can read r, so the TEST has to run before r's register is closed, and each
// way out then needs its own CLOSE. If r is true, the TEST skips the JMP at index 5; index 6
// closes and index 7 jumps to 7 + 1 + 2 = 10, the RETURN. If it is false, index 5 goes to 8, which
// closes r, and index 9 jumps to 9 + 1 - 10 = 0. Without that second CLOSE, closures from
// different rounds would share one r.
TEST(CompileRecords, RepeatClosesBeforeLooping) {
  auto res = compileSource("repeat local r = 1; g = function() return r end until r");
  ASSERT_EQ(res.err, "");
  EXPECT_EQ(codeOf(*res.proto),
            (std::vector<std::string>{"LOADK 0 0", "CLOSURE 1 0", "MOVE 0 0 0", "SETGLOBAL 1 1", "TEST 0 0 0",
                                      "JMP 0 2", "CLOSE 0 0 0", "JMP 0 2", "CLOSE 0 0 0", "JMP 0 -10",
                                      "RETURN 0 1 0"}));
}

}  // namespace
}  // namespace velk::lua
