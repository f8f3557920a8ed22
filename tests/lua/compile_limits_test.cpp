/*
 * Feeds the compiler sources at or past its limits (registers, locals, upvalues, jump distance,
 * nesting) and checks that each gives the expected error text or code of the expected shape. Small
 * string builders generate the long sources, compileSource turns them into an error string and a
 * prototype, and the checks read one or both. One test skips the parser and passes Compile a
 * syntax tree built by hand. The register limit is state shared between compiles, so the table
 * test that changes it holds a guard for each case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lua/compile_impl.h"
#include "lua/compile_test_util.h"

namespace velk::lua {
namespace {

using testing::codeOf;
using testing::compileSource;
using testing::RegisterLimitGuard;

// n must not be negative, because the cast to size_t would turn it into a huge reservation. Zero
// gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// "a1, a2, ..., an"
std::string names(const char* prefix, int n) {
  std::string out;
  // The separator goes before each item but the first, so no trailing comma breaks the Lua list:
  // names("a", 3) gives "a1, a2, a3".
  for (int i = 1; i <= n; ++i) out += (i > 1 ? ", " : "") + std::string(prefix) + std::to_string(i);
  return out;
}

// One source that must fail, with the register limit it is compiled under. want is the whole
// message, so a changed line number fails the case just as changed wording does.
struct ErrorCase {
  const char* name;
  std::string src;
  int maxRegisters;
  std::string want;
};

TEST(CompileErrors, Messages) {
  const std::string pre = "compile error near line(";
  // Each limit is picked so that the intended check fires. 256 locals fail even with 600 registers
  // allowed, so the cap on locals does not depend on the register limit alone. In the temporaries
  // case 190 locals fit under 200, but the called function and its 60 arguments need 61 registers
  // more.
  const std::vector<ErrorCase> cases = {
      {"vararg outside a vararg function", "f = function()\n return ...\nend", 500,
       pre + "2) user_script: cannot use '...' outside a vararg function"},
      {"break outside a loop", "x = 1\nbreak", 500, pre + "2) user_script: no loop to break"},
      {"break in a function inside a loop", "while x do\n f = function() break end\nend", 500,
       pre + "2) user_script: no loop to break"},
      {"break in an if without a loop", "if x then break end", 500, pre + "1) user_script: no loop to break"},
      {"one parameter too many", "f = function(" + names("p", 201) + ") end", 200,
       pre + "1) user_script: register overflow"},
      {"locals over a limit of 200", "local " + names("a", 201), 200,
       pre + "0) user_script: too many local variables"},
      {"the 256th local with a limit of 600", "local " + names("a", 256), 600,
       pre + "0) user_script: too many local variables"},
      {"temporaries over the limit", "local " + names("a", 190) + "\nf(" + names("b", 60) + ")", 200,
       pre + "0) user_script: register overflow(too many local variables)"},
      {"arguments beyond register 255", "f(" + names("b", 300) + ")", 500,
       pre + "0) user_script: register overflow(too many local variables)"},
      {"nested function over the limit", "\nf = function()\n local " + names("a", 198) + "\n g(1, 2, 3)\nend",
       200, pre + "2) user_script: register overflow(too many local variables)"},
      {"a long concatenation needs a register per value", "x = a" + repeat(" .. a", 10000), 500,
       pre + "0) user_script: register overflow(too many local variables)"},
      {"a long power chain needs a register per level", "x = 2" + repeat(" ^ y", 10000), 500,
       pre + "0) user_script: register overflow(too many local variables)"},
      {"a nested table deeper than the registers", "x = " + repeat("{", 190) + repeat("}", 190), 100,
       pre + "0) user_script: register overflow(too many local variables)"},
  };
  for (const ErrorCase& c : cases) {
    // Must be declared before SetMaxRegister and live for one pass: a limit of 100 left in place
    // would change what later compiles accept.
    RegisterLimitGuard guard;
    SetMaxRegister(c.maxRegisters);
    auto res = compileSource(c.src);
    EXPECT_EQ(res.err, c.want) << c.name;
    // A failed compile must hand back no prototype, so nothing half-built can be run.
    EXPECT_EQ(res.proto, nullptr) << c.name;
  }
}

TEST(CompileErrors, TooLongToJump) {
  // Each assignment is two words: the loop body is longer than 131071 words.
  auto res = compileSource("while x do\n" + repeat("y = 1\n", 66000) + "end");
  // 66000 assignments make 132000 words, just past the bound; the second source has a body of only
  // 2000.
  EXPECT_EQ(res.err, "compile error near line(0) user_script: too long to jump.");
  // A loop body that fits still compiles.
  auto fits = compileSource("while x do\n" + repeat("y = 1\n", 1000) + "end");
  EXPECT_EQ(fits.err, "");
}

TEST(CompileErrors, TooManyUpvalues) {
  // 150 locals in each of two enclosing functions, all used by the inner one.
  std::string uses;
  // Each pass uses one local of either outer function, so 150 passes need 300 distinct upvalues.
  // Splitting them over two functions keeps each function's own locals under the cap on locals,
  // which would otherwise fail first.
  for (int i = 1; i <= 150; ++i) uses += "x = a" + std::to_string(i) + "\nx = b" + std::to_string(i) + "\n";
  const std::string src = "local " + names("a", 150) + "\nf = function()\n local " + names("b", 150) +
                          "\n return function()\n" + uses + " end\nend";
  auto res = compileSource(src);
  EXPECT_EQ(res.err, "compile error near line(4) user_script: too many upvalues");
  // 255 upvalues are fine.
  std::string fewer;
  for (int i = 1; i <= 150; ++i) fewer += "x = a" + std::to_string(i) + "\n";
  // 150 names from the outer function plus 105 from the middle one make exactly 255.
  for (int i = 1; i <= 105; ++i) fewer += "x = b" + std::to_string(i) + "\n";
  auto ok = compileSource("local " + names("a", 150) + "\nf = function()\n local " + names("b", 150) +
                          "\n return function()\n" + fewer + " end\nend");
  ASSERT_EQ(ok.err, "");
  // Main chunk, then f, then the function f returns: only that last one captures all 255.
  EXPECT_EQ(ok.proto->FunctionPrototypes[0]->FunctionPrototypes[0]->NumUpvalues, 255);
}

TEST(CompileErrors, TextOfAnError) {
  CompileError e{"user_script", 3, "no loop to break"};
  EXPECT_EQ(e.Error(), "compile error near line(3) user_script: no loop to break");
}

// check receives the main function's prototype and runs only after the compile is known to have
// succeeded.
struct ChainCase {
  const char* name;
  std::string src;
  std::function<void(const FunctionProto&)> check;
};

// Decodes every word as an instruction and does not look into nested functions. It suits code
// without data words; a batch number after a SETLIST would be decoded too.
size_t countOp(const FunctionProto& p, int op) {
  return static_cast<size_t>(
      std::count_if(p.Code.begin(), p.Code.end(), [op](uint32_t w) { return opGetOpCode(w) == op; }));
}

// Long chains that the parser does not count as nesting compile without
// deep native recursion.
TEST(CompileChains, LongChainsCompile) {
  // Keep n even: the mixed-operator case repeats its piece n / 2 times, each adding one OP_MUL and
  // one OP_DIV. The lambdas read n without capturing it, which works because it is a constant used
  // by value; handing n itself to EXPECT_EQ would bind a reference and need a capture.
  const int n = 10000;
  const std::vector<ChainCase> cases = {
      {"constant sum folds to one load", "local v = 1" + repeat(" + 1", n),
       [](const FunctionProto& p) {
         EXPECT_EQ(codeOf(p), (std::vector<std::string>{"LOADK 0 0", "RETURN 0 1 0"}));
         // 1 plus 10000 ones is 10001, held in a single constant.
         EXPECT_EQ(p.Constants[0].Num(), n + 1);
       }},
      {"sum with a variable", "local v = x" + repeat(" + 1", n),
       [](const FunctionProto& p) {
         EXPECT_EQ(countOp(p, OP_ADD), static_cast<size_t>(n));
         // The sum nests to the left and each result overwrites the last, so register use does not
         // grow with n.
         EXPECT_EQ(p.NumUsedRegisters, 2);
       }},
      {"mixed operators", "local v = x" + repeat(" * 2 - y / 3", n / 2),
       [](const FunctionProto& p) { EXPECT_EQ(countOp(p, OP_MUL) + countOp(p, OP_DIV), static_cast<size_t>(n)); }},
      {"and chain", "local v = a" + repeat(" and b", n),
       [](const FunctionProto& p) { EXPECT_EQ(countOp(p, OP_TEST), static_cast<size_t>(n)); }},
      {"or chain in a condition", "if a" + repeat(" or a", n) + " then f() end",
       [](const FunctionProto& p) { EXPECT_EQ(countOp(p, OP_TEST), static_cast<size_t>(n + 1)); }},
      {"comparison chain", "local v = a" + repeat(" < b", n),
       [](const FunctionProto& p) { EXPECT_EQ(countOp(p, OP_LT), static_cast<size_t>(n)); }},
      {"elseif chain", "if a then" + repeat(" elseif a then x = 1", n) + " else x = 2 end",
       [](const FunctionProto& p) { EXPECT_EQ(countOp(p, OP_SETGLOBAL), static_cast<size_t>(n + 1)); }},
      {"field chain", "local v = a" + repeat(".b", n),
       [](const FunctionProto& p) { EXPECT_EQ(countOp(p, OP_GETTABLEKS), static_cast<size_t>(n)); }},
      {"call chain", "f" + repeat("()", n),
       [](const FunctionProto& p) { EXPECT_EQ(countOp(p, OP_CALL), static_cast<size_t>(n)); }},
      {"method chain", "o" + repeat(":m()", n),
       [](const FunctionProto& p) { EXPECT_EQ(countOp(p, OP_SELF), static_cast<size_t>(n)); }},
      {"concatenation within the registers", "x = a" + repeat(" .. a", 200),
       [](const FunctionProto& p) {
         EXPECT_EQ(countOp(p, OP_CONCAT), 1u);
         // 201 operands sit in consecutive registers for one CONCAT, which is why the chain is 200
         // long here and not n.
         EXPECT_EQ(p.NumUsedRegisters, 201);
       }},
  };
  for (const ChainCase& c : cases) {
    auto res = compileSource(c.src);
    // ASSERT leaves the whole test on failure, which keeps check from dereferencing a null
    // prototype.
    ASSERT_EQ(res.err, "") << c.name;
    c.check(*res.proto);
  }
}

// Nesting as deep as the parser accepts compiles, or fails with a clean
// error; the compiler's own guard stops trees deeper than that.
TEST(CompileChains, DeepNesting) {
  const int d = 180;
  const std::vector<std::string> sources = {
      "x = " + repeat("(1 + ", d) + "y" + repeat(")", d),
      "x = " + repeat("-(", d) + "y" + repeat(")", d),
      "x = " + repeat("{", d) + repeat("}", d),
      "x = " + repeat("f(", d) + repeat(")", d),
      repeat("do ", d) + "x = 1" + repeat(" end", d),
      repeat("if a then ", d) + "x = 1" + repeat(" end", d),
      repeat("f = function() ", d) + repeat(" end", d),
      "x = " + repeat("a .. (", d) + "b" + repeat(")", d),
  };
  for (const std::string& src : sources) {
    auto res = compileSource(src);
    if (res.err.rfind("parse:", 0) == 0) continue;  // refused by the parser's own limit
    // Both outcomes are accepted because the cost of a level differs by construct: a do block
    // holds no register, while an open call keeps its function in one.
    EXPECT_TRUE(res.err.empty() || res.err.find("register overflow") != std::string::npos)
        << src.substr(0, 40) << ": " << res.err;
  }
}

TEST(CompileChains, GuardStopsHandBuiltTrees) {
  // A tree deeper than any the parser builds: blocks nested 2000 deep.
  ast::Arena arena;
  ast::StmtList top;
  // Points at the innermost statement list, so each new block lands inside the previous one. The
  // arena owns the blocks and has to outlive both compiles.
  ast::StmtList* list = &top;
  for (int i = 0; i < 2000; ++i) {
    auto* blk = arena.make<ast::DoBlockStmt>();
    blk->SetLine(i + 1);
    list->push_back(blk);
    list = &blk->Stmts;
  }
  Heap heap;
  CompileResult res = Compile(top, "deep", heap);
  ASSERT_NE(res.err, nullptr);
  EXPECT_EQ(res.err->Message, "too many nested syntax levels");
  // Block k carries line k, so the error line tells the depth reached: the first block past
  // maxCompileDepth is the one refused.
  EXPECT_EQ(res.err->Line, maxCompileDepth + 1);

  // The same shape within the guard compiles.
  ast::StmtList shallow{top.front()};
  // shallow holds the same outermost block as top, so emptying it changes both lists. This has to
  // come after the first compile, which needs the deep tree.
  static_cast<ast::DoBlockStmt*>(top.front())->Stmts.clear();
  CompileResult ok = Compile(shallow, "deep", heap);
  EXPECT_EQ(ok.err, nullptr);
}

}  // namespace
}  // namespace velk::lua
