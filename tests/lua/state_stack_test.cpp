// Value stack growth and limits, and the two call-frame stacks.
#include <gtest/gtest.h>

#include "lua/state.h"
#include "vm_helpers.h"

namespace velk::lua {
namespace {

// Runs fn and gives the text of the ApiError it throws. The fixed text for the case without an
// error makes a missing throw show up as a plain mismatch.
std::string errorText(LState* L, void (*fn)(LState*)) {
  try {
    fn(L);
  } catch (const ApiError& e) {
    return String(e.Object);
  }
  return "(no error)";
}

TEST(ValueStack, FixedCapacityRefusesGrowth) {
  StatePtr L = NewState();
  EXPECT_EQ(L->reg.cap, 5120);
  // Fills the stack exactly to its capacity, so the next push is the first that needs growth.
  for (int i = 0; i < 5120; i++) L->Push(LNumber(i));
  std::string msg = errorText(L.get(), [](LState* s) { s->Push(LNumber(-1)); });
  EXPECT_EQ(msg, " registry overflow");
  // The refused value never landed; the message took one forced slot.
  EXPECT_EQ(L->reg.Get(5119).Num(), 5119);
  EXPECT_TRUE(L->reg.Get(5120).IsString());
  EXPECT_EQ(L->reg.cap, 5121);
}

TEST(ValueStack, GrowsByStepUpToMaximum) {
  Options o;
  o.RegistrySize = 20480;
  o.RegistryMaxSize = 81920;
  o.SkipOpenLibs = true;
  StatePtr L = NewState(o);
  EXPECT_EQ(L->reg.growBy, 32);
  L->reg.SetTop(20480);
  L->Push(LTrue);
  // A single push past the end grows by the one slot needed plus the step of 32: 20480 + 33 =
  // 20513.
  EXPECT_EQ(L->reg.cap, 20480 + 33);
  L->reg.SetTop(81920);
  // At the maximum the step is no longer added, so the capacity stops at 81920 and the next push
  // must fail.
  EXPECT_EQ(L->reg.cap, 81920);
  std::string msg = errorText(L.get(), [](LState* s) { s->Push(LTrue); });
  EXPECT_EQ(msg, " registry overflow");
}

TEST(ValueStack, SetTopEmptiesAndFills) {
  StatePtr L = testing::TestState();
  for (int i = 0; i < 10; i++) L->reg.Push(LNumber(i + 1));
  L->reg.SetTop(4);
  for (int i = 4; i < 10; i++) EXPECT_TRUE(L->reg.Get(i).IsNil()) << i;
  // Writes old values straight into the array and lowers top by hand, without the clearing that
  // SetTop does. Raising top again must then wipe them, or stale values would come back as live
  // ones.
  for (int i = 4; i < 10; i++) L->reg.array[i] = LNumber(99);
  L->reg.top = 4;
  L->reg.SetTop(10);
  for (int i = 4; i < 10; i++) EXPECT_TRUE(L->reg.Get(i).IsNil()) << i;
  EXPECT_EQ(L->reg.Get(3).Num(), 4);
}

TEST(ValueStack, CopyRangeAndInsertAndFillNil) {
  StatePtr L = testing::TestState();
  for (int i = 0; i < 6; i++) L->reg.Push(LNumber(i * 10));
  // Copies three slots starting at slot 5 down to slot 0. Slot 5 holds 50, while slots 6 and 7 lie
  // above the old top and arrive as nil. The top ends right after the copied range.
  L->reg.CopyRange(0, 5, -1, 3);
  EXPECT_EQ(L->reg.Get(0).Num(), 50);
  EXPECT_TRUE(L->reg.Get(1).IsNil());
  EXPECT_TRUE(L->reg.Get(2).IsNil());
  EXPECT_EQ(L->reg.top, 3);

  L->reg.SetTop(0);
  for (int i = 0; i < 5; i++) L->reg.Push(LNumber(i));
  L->reg.Insert(LNumber(100), 2);
  EXPECT_EQ(L->reg.top, 6);
  double want[] = {0, 1, 100, 2, 3, 4};
  for (int i = 0; i < 6; i++) EXPECT_EQ(L->reg.Get(i).Num(), want[i]) << i;

  // Slots 1 and 2 become nil and top drops to 1 + 2 = 3, so the old value in slot 3 has to go as
  // well.
  L->reg.FillNil(1, 2);
  EXPECT_EQ(L->reg.top, 3);
  EXPECT_TRUE(L->reg.Get(1).IsNil());
  EXPECT_TRUE(L->reg.Get(3).IsNil());  // emptied above the new top
}

// Expects an empty stack that holds exactly cap frames, with cap at least 17 for the depths below.
// Each Pc is three times its index, so a frame that lands in the wrong place is noticed.
void checkFrameStack(callFrameStack& s, int cap) {
  EXPECT_TRUE(s.IsEmpty());
  for (int i = 0; i < cap; i++) {
    ASSERT_FALSE(s.IsFull()) << i;
    callFrame f;
    f.Pc = i * 3;
    callFrame* p = s.Push(f);
    EXPECT_EQ(p->Idx, i);
  }
  EXPECT_TRUE(s.IsFull());
  EXPECT_EQ(s.Sp(), cap);
  EXPECT_EQ(s.Last()->Pc, (cap - 1) * 3);
  // The depths only go down, since SetSp here drops frames. The pairs 17, 16 and 9, 8 sit on
  // either side of the limits between segments of eight frames.
  for (int p : {cap, 17, 16, 9, 8, 1}) {
    s.SetSp(p);
    EXPECT_EQ(s.Sp(), p);
    EXPECT_EQ(s.Last()->Idx, p - 1);
    EXPECT_EQ(s.Last()->Pc, (p - 1) * 3);
  }
  EXPECT_EQ(s.Pop()->Idx, 0);
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.Last(), nullptr);
}

TEST(CallFrameStack, FixedStack) {
  callFrameStack s;
  s.initFixed(256);
  checkFrameStack(s, 256);
}

TEST(CallFrameStack, AutoGrowingStack) {
  callFrameStack s;
  s.initAutoGrowing(256);
  // 256 frames in segments of eight make 32 segments.
  EXPECT_EQ(s.grow.segments.size(), 32u);
  checkFrameStack(s, 256);
  EXPECT_EQ(s.grow.segIdx, 0);
  EXPECT_NE(s.grow.segments[0], nullptr);
  // Pushing across a boundary and popping back gives the segment back.
  for (int i = 0; i < 9; i++) s.Push(callFrame{});
  // Eight frames fill segment 0 and the ninth opens segment 1.
  EXPECT_EQ(s.grow.segIdx, 1);
  // Counted after the pushes, so the segment given back on the way down shows as exactly one more.
  // Segment 0 stays with the stack until FreeAll.
  size_t pooled = segmentPoolSize();
  for (int i = 0; i < 9; i++) s.Pop();
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(segmentPoolSize(), pooled + 1);
  s.FreeAll();
}

TEST(CallFrameStack, AutoGrowingCapacityRoundsUp) {
  callFrameStack s;
  // Ten frames need two segments of eight, so the stack is full at 16, not at 10.
  s.initAutoGrowing(10);
  for (int i = 0; i < 16; i++) s.Push(callFrame{});
  EXPECT_TRUE(s.IsFull());
  s.FreeAll();
}

}  // namespace
}  // namespace velk::lua
