/*
 * Tests the parts that turn parsed Lua into instruction words, without running a parser. Most
 * tests build a funcContext by hand, add words to its Code store and check the words, registers or
 * CompileError that result. Jumps are first written with a label number as their operand;
 * SetLabelPc places the label, and patchCode then replaces the number with a distance and rewrites
 * runs of moves. Because of this, labels have to be placed before patchCode is called.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lua/compile.h"
#include "compile_test_util.h"

namespace velk::lua {
namespace {

using testing::RegisterLimitGuard;

// Returns the error text, or "no error" when fn finishes normally, so both outcomes can be
// compared as strings. Exceptions of other types pass through and fail the test.
std::string compileErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CompileError& e) {
    return e.Error();
  }
  return "no error";
}

TEST(CodeStore, LastPopAndStaleWords) {
  funcContext c("chunk", nullptr);
  codeStore& code = c.Code;
  EXPECT_EQ(code.Last(), opInvalidInstruction);
  EXPECT_EQ(code.LastPC(), -1);
  code.AddABC(OP_MOVE, 1, 0, 0, 1);
  code.AddABC(OP_MOVE, 2, 0, 0, 2);
  code.Pop();
  EXPECT_EQ(code.List(), std::vector<uint32_t>{opCreateABC(OP_MOVE, 1, 0, 0)});
  code.AddABC(OP_LOADNIL, 3, 3, 0, 7);
  EXPECT_EQ(code.List(), (std::vector<uint32_t>{opCreateABC(OP_MOVE, 1, 0, 0), opCreateABC(OP_LOADNIL, 3, 3, 0)}));
  EXPECT_EQ(code.PosList(), (std::vector<int>{1, 7}));
}

TEST(CodeStore, LoadNilMerge) {
  funcContext c("chunk", nullptr);
  // Two neighbouring ranges become one word covering registers 1 to 2. The later range starting at
  // 4 leaves register 3 between them, so it needs a word of its own.
  c.Code.AddLoadNil(1, 1, 1);
  c.Code.AddLoadNil(2, 2, 1);
  EXPECT_EQ(c.Code.List(), std::vector<uint32_t>{opCreateABC(OP_LOADNIL, 1, 2, 0)});
  c.Code.AddLoadNil(4, 4, 1);  // not adjacent
  EXPECT_EQ(c.Code.pc, 2);

  funcContext d("chunk", nullptr);
  d.Code.AddLoadNil(0, 0, 1);
  // A label placed at LastPC stands for the word after it. Merging the next LOADNIL backwards
  // would move its work ahead of the loop start, and register 1 would not be cleared again on
  // later rounds.
  d.SetLabelPc(d.NewLabel(), d.Code.LastPC());  // a loop label on the first LOADNIL
  d.Code.AddLoadNil(1, 1, 2);
  EXPECT_EQ(d.Code.pc, 2);
}

TEST(CodeStore, TakingBackValues) {
  funcContext c("chunk", nullptr);
  codeStore& code = c.Code;
  int save = -1, reg = 3;
  // Empty store: the invalid word's A (255) is above top but its opcode is none.
  code.PropagateKMV(3, &save, &reg, 1);
  // Nothing could be taken back, so the value stays in register 3 and reg moves on by the
  // increment of 1.
  EXPECT_EQ(save, 3);
  EXPECT_EQ(reg, 4);

  // Constant 255 still fits an operand: the LOADK is removed and save becomes 256 + 255 = 511,
  // with reg unchanged.
  code.AddABx(OP_LOADK, 4, 255, 1);
  reg = 4;
  code.PropagateKMV(2, &save, &reg, 1);
  EXPECT_EQ(save, 511);
  EXPECT_EQ(reg, 4);
  EXPECT_EQ(code.pc, 0);

  // Constant 256 would need operand 512, one too many, so the LOADK stays and save names its
  // register, 4.
  code.AddABx(OP_LOADK, 4, 256, 1);
  code.PropagateKMV(2, &save, &reg, 1);
  EXPECT_EQ(save, 4);
  EXPECT_EQ(code.pc, 1);

  code.AddABx(OP_LOADK, 5, 0, 1);
  reg = 5;
  code.PropagateMV(2, &save, &reg, 1);  // no LOADK rule
  EXPECT_EQ(save, 5);
  EXPECT_EQ(reg, 6);

  // The MOVE wrote temporary register 6, so it is removed and its source, register 1, is used
  // directly.
  code.AddABC(OP_MOVE, 6, 1, 0, 1);
  reg = 6;
  code.PropagateMV(2, &save, &reg, 1);
  EXPECT_EQ(save, 1);
  EXPECT_EQ(reg, 6);

  // Target 1 lies below the top of 2, so this MOVE changes a local. Removing it would lose the
  // assignment, so it stays and save is register 6.
  code.AddABC(OP_MOVE, 1, 0, 0, 1);  // assignment to a local
  reg = 6;
  code.PropagateMV(2, &save, &reg, 1);
  EXPECT_EQ(save, 6);
  EXPECT_EQ(opGetOpCode(code.Last()), OP_MOVE);
}

TEST(CodeStore, OperandsThatDoNotFitFail) {
  funcContext c("chunk", nullptr);
  const std::string overflow = "compile error near line(0) chunk: register overflow(too many local variables)";
  EXPECT_EQ(compileErrorOf([&] { c.Code.AddABC(OP_MOVE, 256, 0, 0, 1); }), overflow);
  EXPECT_EQ(compileErrorOf([&] { c.Code.AddABC(OP_MOVE, 0, 256, 0, 1); }), overflow);
  EXPECT_EQ(compileErrorOf([&] { c.Code.AddABC(OP_ADD, 0, 512, 0, 1); }), overflow);
  EXPECT_EQ(compileErrorOf([&] { c.Code.AddABC(OP_CALL, 0, 600, 1, 1); }), overflow);
  // The largest operands that pass: ADD takes B up to 511, since its operands may name constants,
  // while MOVE above already fails at 256.
  EXPECT_EQ(compileErrorOf([&] { c.Code.AddABC(OP_ADD, 0, 511, 256, 1); }), "no error");
  EXPECT_EQ(compileErrorOf([&] { c.Code.AddABx(OP_LOADK, 0, 262144, 1); }),
            "compile error near line(0) chunk: too many constants");
  EXPECT_EQ(compileErrorOf([&] { c.Code.AddASbx(OP_JMP, 0, 131073, 1); }),
            "compile error near line(0) chunk: too long to jump.");
  // One word was stored in all, so the failed adds left nothing behind.
  EXPECT_EQ(c.Code.pc, 1);
}

TEST(FuncContext, Constants) {
  // The context is given shared, and shared points to the heap. Declared in this order they are
  // destroyed in reverse, so the heap outlives what refers to it.
  Heap heap;
  compileShared shared;
  shared.heap = &heap;
  funcContext c("chunk", nullptr, &shared);
  // Both zeros compare equal and share slot 0. NaN is not equal to itself, so it gets a new slot
  // on each call. The string "0" is a different constant from the number 0.
  EXPECT_EQ(c.ConstIndex(LNumber(0.0)), 0);
  EXPECT_EQ(c.ConstIndex(LNumber(-0.0)), 0);
  EXPECT_EQ(c.ConstIndex(LNumber(NAN)), 1);
  EXPECT_EQ(c.ConstIndex(LNumber(NAN)), 2);
  EXPECT_EQ(c.ConstIndex(heap.Str("0")), 3);
  EXPECT_EQ(c.ConstIndex(heap.Str("0")), 3);
  EXPECT_EQ(c.ConstIndex(LFalse), 4);
  EXPECT_EQ(c.ConstIndex(LNil), 5);
  EXPECT_EQ(c.ConstIndex(LFalse), 4);
  EXPECT_EQ(c.ConstIndex(LTrue), 6);
  EXPECT_EQ(c.ConstIndexString("0"), 3);
  EXPECT_EQ(c.ConstIndexNumber(-0.0), 0);
  // The slot keeps the value stored first, so a later -0.0 reads back as positive zero.
  EXPECT_FALSE(std::signbit(c.Proto->Constants[0].Num()));
  EXPECT_EQ(c.Proto->Constants[3].StrView(), "0");
}

TEST(FuncContext, LocalLimit) {
  RegisterLimitGuard guard;
  struct LimitCase {
    int maxRegisters;
    int failingLocal;  // 1-based
  };
  // With a limit of 200 registers, local 201 is the first to fail. Raising the limit to 600 does
  // not allow 600 locals: a second ceiling of 255 stops local 256.
  for (const LimitCase& k : {LimitCase{200, 201}, LimitCase{600, 256}}) {
    SetMaxRegister(k.maxRegisters);
    funcContext c("chunk", nullptr);
    for (int i = 1; i < k.failingLocal; ++i) c.RegisterLocalVar("v" + std::to_string(i));
    EXPECT_EQ(compileErrorOf([&] { c.RegisterLocalVar("last"); }),
              "compile error near line(0) chunk: too many local variables")
        << k.maxRegisters;
  }
}

TEST(FuncContext, ScopesAndNames) {
  funcContext c("chunk", nullptr);
  EXPECT_EQ(c.RegisterLocalVar("a"), 0);
  // A repeated name gets a new register, and lookups find the newest one.
  EXPECT_EQ(c.RegisterLocalVar("a"), 1);
  EXPECT_EQ(c.FindLocalVar("a"), 1);
  // Nothing was captured here, so leaving this block emits no word. The third argument is the line
  // given to a CLOSE, as the second block shows with 9.
  c.EnterBlock(labelNoJump, 2, 4);
  EXPECT_EQ(c.RegisterLocalVar("b"), 2);
  c.Code.AddABC(OP_MOVE, 2, 0, 0, 3);
  EXPECT_EQ(c.FindLocalVar("a"), 1);
  auto [reg, block] = c.FindLocalVarAndBlock("b");
  EXPECT_EQ(reg, 2);
  EXPECT_EQ(block, c.Block);
  EXPECT_EQ(c.LeaveBlock(), -1);  // nothing captured: no CLOSE
  EXPECT_EQ(c.Code.pc, 1);
  EXPECT_EQ(c.RegTop(), 2);
  EXPECT_EQ(c.FindLocalVar("b"), -1);
  // The debug entry outlives the block. Its range is 0 to 0 because b was registered before the
  // first word and the block ended at that word.
  EXPECT_EQ(c.Proto->DbgLocals[2].StartPc, 0);
  EXPECT_EQ(c.Proto->DbgLocals[2].EndPc, 0);

  c.EnterBlock(labelNoJump, 5, 9);
  c.RegisterLocalVar("captured");
  // Marks the block as captured by hand. LeaveBlock then emits a CLOSE from register 2, the first
  // one belonging to the block, and returns that register.
  c.Block->RefUpvalue = true;
  EXPECT_EQ(c.LeaveBlock(), 2);
  EXPECT_EQ(c.Code.Last(), opCreateABC(OP_CLOSE, 2, 0, 0));
  EXPECT_EQ(c.Code.lines[static_cast<size_t>(c.Code.LastPC())], 9);
  EXPECT_EQ(c.Proto->DbgLocals[3].EndPc, 1);  // the CLOSE is inside the range
}

TEST(NamePool, FindAndRegisterUnique) {
  // Indices start at the given offset of 3. Register adds an entry even for a known name, while
  // RegisterUnique returns the existing one, so the second Register of x gets 5 and hides index 3.
  varNamePool pool(3);
  EXPECT_EQ(pool.Register("x", 7), 3);
  EXPECT_EQ(pool.RegisterUnique("y"), 4);
  EXPECT_EQ(pool.RegisterUnique("x"), 3);
  EXPECT_EQ(pool.Register("x", 8), 5);
  EXPECT_EQ(pool.Find("x"), 5);
  EXPECT_EQ(pool.Find("z"), -1);
  EXPECT_EQ(pool.LastIndex(), 6);
  EXPECT_EQ(pool.ListGlobalIndex()[1].Index, -1);
}

TEST(CompileErrorText, Format) {
  EXPECT_EQ((CompileError{"user_script", 3, "no loop to break"}).Error(),
            "compile error near line(3) user_script: no loop to break");
}

// Emits a JMP to a new label and returns the label.
int jumpTo(funcContext* c) {
  const int label = c->NewLabel();
  // The operand is the label number for now; patchCode turns it into a distance.
  c->Code.AddASbx(OP_JMP, 0, label, 1);
  return label;
}

TEST(PatchCode, JumpsResolveAndThread) {
  {  // while true do end: a jump onto itself
    funcContext c("chunk", nullptr);
    const int top = c.NewLabel();
    // The store is still empty, so LastPC is -1 and the label stands for word 0. Distances count
    // from the word after the jump, hence 0 - 1 = -1.
    c.SetLabelPc(top, c.Code.LastPC());
    c.Code.AddASbx(OP_JMP, 0, top, 1);
    c.Code.AddABC(OP_RETURN, 0, 1, 0, 1);
    patchCode(&c);
    EXPECT_EQ(c.Proto->Code[0], opCreateASbx(OP_JMP, 0, -1));
  }
  {  // a jump onto the next word becomes NOP with its other fields kept
    funcContext c("chunk", nullptr);
    const int l = jumpTo(&c);
    c.SetLabelPc(l, c.Code.LastPC());
    c.Code.AddABC(OP_RETURN, 0, 1, 0, 1);
    patchCode(&c);
    EXPECT_EQ(opGetOpCode(c.Proto->Code[0]), OP_NOP);
    EXPECT_EQ(opGetArgSbx(c.Proto->Code[0]), l);
  }
  {  // [0] JMP -> [2] JMP -> [5]: the first goes straight to 5
    funcContext c("chunk", nullptr);
    const int l1 = jumpTo(&c);
    c.Code.AddABC(OP_LOADNIL, 0, 0, 0, 1);
    c.SetLabelPc(l1, c.Code.LastPC());
    const int l2 = jumpTo(&c);
    c.Code.AddABC(OP_LOADNIL, 1, 1, 0, 1);
    c.Code.AddABC(OP_LOADNIL, 2, 2, 0, 1);
    c.SetLabelPc(l2, c.Code.LastPC());
    c.Code.AddABC(OP_RETURN, 0, 1, 0, 1);
    patchCode(&c);
    // The target is word 5 for both jumps: 5 - 0 - 1 = 4 from word 0, and 5 - 2 - 1 = 2 from word
    // 2.
    EXPECT_EQ(c.Proto->Code[0], opCreateASbx(OP_JMP, 0, 4));
    EXPECT_EQ(c.Proto->Code[2], opCreateASbx(OP_JMP, 0, 2));
  }
}

TEST(PatchCode, ThreadingFollowsAtMostFiveJumps) {
  // Six jumps in a row, each to the next; a final RETURN.
  funcContext c("chunk", nullptr);
  std::vector<int> labels;
  for (int i = 0; i < 6; ++i) labels.push_back(c.NewLabel());
  for (int i = 0; i < 6; ++i) {
    c.Code.AddASbx(OP_JMP, 0, labels[static_cast<size_t>(i)], 1);
    // Label i is placed at word i, so jump i targets word i + 1.
    c.SetLabelPc(labels[static_cast<size_t>(i)], i);
  }
  c.Code.AddABC(OP_RETURN, 0, 1, 0, 1);
  patchCode(&c);
  // Jump 0 follows itself and four more: it lands on word 5, not on the RETURN.
  EXPECT_EQ(opGetArgSbx(c.Proto->Code[0]), 4);
  // The last jump lands on the next word.
  EXPECT_EQ(opGetOpCode(c.Proto->Code[5]), OP_NOP);
}

TEST(PatchCode, TooLongToJump) {
  funcContext c("chunk", nullptr);
  c.Proto->LineDefined = 7;
  const int l = jumpTo(&c);
  c.Code.AddABC(OP_RETURN, 0, 1, 0, 1);
  c.SetLabelPc(l, 131072);  // the target lies 131072 words past the next one
  EXPECT_EQ(compileErrorOf([&] { patchCode(&c); }), "compile error near line(7) chunk: too long to jump.");

  funcContext d("chunk", nullptr);
  const int m = jumpTo(&d);
  d.Code.AddABC(OP_RETURN, 0, 1, 0, 1);
  // A distance of 131071 is the largest that passes. The label may lie far beyond the two stored
  // words, so the limit can be tested without a huge program.
  d.SetLabelPc(m, 131071);
  EXPECT_EQ(compileErrorOf([&] { patchCode(&d); }), "no error");
  EXPECT_EQ(opGetArgSbx(d.Proto->Code[0]), 131071);
}

TEST(PatchCode, MoveRuns) {
  {  // three moves then RETURN: MOVEN with C 2 and two MOVE words
    funcContext c("chunk", nullptr);
    for (int r = 0; r < 3; ++r) c.Code.AddABC(OP_MOVE, r + 3, r, 0, 1);
    c.Code.AddABC(OP_RETURN, 0, 1, 0, 1);
    patchCode(&c);
    // C counts the moves that follow the first. Those stay in place as MOVE words, so the code
    // keeps its length and jump distances still hold.
    EXPECT_EQ(c.Proto->Code[0], opCreateABC(OP_MOVEN, 3, 0, 2));
    EXPECT_EQ(c.Proto->Code[1], opCreateABC(OP_MOVE, 4, 1, 0));
    EXPECT_EQ(c.Proto->Code[2], opCreateABC(OP_MOVE, 5, 2, 0));
    EXPECT_EQ(c.Proto->NumUsedRegisters, 6);
  }
  {  // the same moves directly followed by CLOSURE stay MOVE words
    funcContext c("chunk", nullptr);
    auto inner = std::make_shared<FunctionProto>();
    // The upvalue count tells patchCode how many words after CLOSURE belong to it and must not be
    // treated as instructions.
    inner->NumUpvalues = 1;
    c.Proto->FunctionPrototypes.push_back(inner);
    for (int r = 0; r < 3; ++r) c.Code.AddABC(OP_MOVE, r + 3, r, 0, 1);
    c.Code.AddABx(OP_CLOSURE, 6, 0, 1);
    c.Code.AddABC(OP_MOVE, 0, 0, 0, 1);  // upvalue word, stepped over
    c.Code.AddABC(OP_RETURN, 0, 1, 0, 1);
    patchCode(&c);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(opGetOpCode(c.Proto->Code[static_cast<size_t>(i)]), OP_MOVE);
    EXPECT_EQ(c.Proto->Code[4], opCreateABC(OP_MOVE, 0, 0, 0));
    EXPECT_EQ(c.Proto->NumUsedRegisters, 6);  // CLOSURE's own A is not counted
  }
  {  // the batch word after SETLIST with C 0 is data, even when it reads as MOVE
    funcContext c("chunk", nullptr);
    c.Code.AddABC(OP_MOVE, 1, 0, 0, 1);
    c.Code.AddABC(OP_MOVE, 2, 0, 0, 1);
    c.Code.AddABC(OP_SETLIST, 0, 2, 0, 1);
    // A raw word holding the number 5. Reading it as an instruction could join it to the move
    // after it or change it.
    c.Code.Add(5, 1);
    c.Code.AddABC(OP_MOVE, 3, 0, 0, 1);
    c.Code.AddABC(OP_RETURN, 0, 1, 0, 1);
    patchCode(&c);
    // Two moves in a row are enough for a MOVEN, with C 1. The lone move after the data word stays
    // a plain MOVE.
    EXPECT_EQ(c.Proto->Code[0], opCreateABC(OP_MOVEN, 1, 0, 1));
    EXPECT_EQ(c.Proto->Code[3], 5u);
    EXPECT_EQ(c.Proto->Code[4], opCreateABC(OP_MOVE, 3, 0, 0));
  }
}

TEST(PatchCode, RegisterCount) {
  RegisterLimitGuard guard;
  SetMaxRegister(200);
  {
    funcContext c("chunk", nullptr);
    c.Code.AddABC(OP_RETURN, 0, 1, 0, 1);
    patchCode(&c);
    // Even a function that does nothing but return is given 2 registers.
    EXPECT_EQ(c.Proto->NumUsedRegisters, 2);
  }
  {
    funcContext c("chunk", nullptr);
    c.Proto->NumParameters = 3;
    // C 101 means 100 results, in registers 100 to 199. That is 200 registers, exactly the limit,
    // so it passes.
    c.Code.AddABC(OP_CALL, 100, 2, 101, 1);  // results up to register 199
    c.Code.AddABC(OP_RETURN, 0, 1, 0, 1);
    patchCode(&c);
    EXPECT_EQ(c.Proto->NumUsedRegisters, 200);
  }
  {
    funcContext c("chunk", nullptr);
    c.Proto->LineDefined = 4;
    // B 52 means 51 values, in registers 150 to 200. That needs 201 registers, one over the limit,
    // and the error names LineDefined, 4, instead of the word's own line.
    c.Code.AddABC(OP_VARARG, 150, 52, 0, 1);  // up to register 200
    c.Code.AddABC(OP_RETURN, 0, 1, 0, 1);
    EXPECT_EQ(compileErrorOf([&] { patchCode(&c); }),
              "compile error near line(4) chunk: register overflow(too many local variables)");
  }
}

}  // namespace
}  // namespace velk::lua
