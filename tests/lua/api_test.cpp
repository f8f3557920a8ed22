// The host interface: indexes, stack operations, conversions, fields,
// metatables, environments and protected calls.
#include <gtest/gtest.h>

#include <cmath>

#include "lua/state.h"
#include "vm_helpers.h"

namespace velk::lua {
namespace {

using testing::TestState;

// Positive indexes count from 1 at the bottom and negative ones from -1 at the top, so with three
// values -3 and 1 name the same slot. Indexes outside the frame (0, 4 and -4 here) read as nil and
// raise nothing.
TEST(Api, IndexesOverThreeValues) {
  StatePtr L = TestState();
  L->Push(LNumber(1));
  L->Push(LNumber(2));
  L->Push(LNumber(3));
  EXPECT_EQ(L->GetTop(), 3);
  EXPECT_EQ(L->Get(-1).Num(), 3);
  EXPECT_EQ(L->Get(-3).Num(), 1);
  EXPECT_TRUE(L->Get(-4).IsNil());
  EXPECT_TRUE(L->Get(4).IsNil());
  EXPECT_TRUE(L->Get(0).IsNil());
  // A negative top is relative to the last value: -2 makes the second of the three values the new
  // top, which drops one value.
  L->SetTop(-2);
  EXPECT_EQ(L->GetTop(), 2);
  EXPECT_EQ(L->Get(-1).Num(), 2);
}

TEST(Api, PseudoIndexes) {
  StatePtr L = TestState();
  EXPECT_EQ(L->Get(RegistryIndex).Table(), L->G->Registry);
  EXPECT_EQ(L->Get(GlobalsIndex).Table(), L->G->Globals);
  // No function is running, so there is no function environment to return and the lookup gives the
  // globals table.
  EXPECT_EQ(L->Get(EnvironIndex).Table(), L->G->Globals);
  EXPECT_TRUE(L->Get(UpvalueIndex(0)).IsNil());  // no frame
}

// Reads past the frame give nil, but popping past it raises. FAIL() returns from the test and
// throws nothing, so the catch below cannot swallow it.
TEST(Api, PopBelowFrameRaisesUnderflow) {
  StatePtr L = TestState();
  try {
    L->Pop(1);
    FAIL() << "no error";
  } catch (const ApiError& e) {
    // The text begins with a blank: the position that normally precedes a message is empty while
    // no Lua code runs, but its separator stays.
    EXPECT_EQ(String(e.Object), " register underflow");
  }
}

TEST(Api, InsertPositions) {
  struct Case {
    int idx;
    std::vector<double> want;
  };
  // With values 1, 2, 3 in the frame, 0 acts like 1 and puts the new value at the bottom. Index -1
  // names slot 3, so 9 lands there and 3 moves up to slot 4. Index 4 is one past the top and
  // appends.
  const Case cases[] = {
      {1, {9, 1, 2, 3}},
      {0, {9, 1, 2, 3}},
      {2, {1, 9, 2, 3}},
      {-1, {1, 2, 9, 3}},
      {4, {1, 2, 3, 9}},
  };
  for (const auto& c : cases) {
    StatePtr L = TestState();
    for (int i = 1; i <= 3; i++) L->Push(LNumber(i));
    L->Insert(LNumber(9), c.idx);
    ASSERT_EQ(L->GetTop(), 4) << c.idx;
    for (int i = 0; i < 4; i++) EXPECT_EQ(L->Get(i + 1).Num(), c.want[static_cast<size_t>(i)]) << c.idx;
  }
}

// The To* readers convert or fall back to an empty value instead of raising, unlike the Check*
// functions of the argument interface.
TEST(Api, Conversions) {
  StatePtr L = TestState();
  L->Push(LNumber(-3.7));
  L->PushString(" 0x10 ");
  L->PushString("abc");
  L->Push(LNil);
  L->Push(LFalse);
  L->Push(LNumber(0));
  // The fraction is cut towards zero, so -3.7 gives -3 and not -4. Strings are trimmed and may be
  // hexadecimal, and text that is no number gives 0.
  EXPECT_EQ(L->ToInt64(1), -3);
  EXPECT_EQ(L->ToInt64(2), 16);
  EXPECT_EQ(L->ToInt64(3), 0);
  EXPECT_EQ(L->ToNumber(2), 16);
  EXPECT_EQ(L->ToString(1), "-3.7");
  // Nil converts to the empty string here, not to the word "nil".
  EXPECT_EQ(L->ToString(4), "");
  EXPECT_FALSE(L->ToBool(4));
  EXPECT_FALSE(L->ToBool(5));
  // Zero counts as true, as in Lua, where nil and false are the two false values.
  EXPECT_TRUE(L->ToBool(6));
  EXPECT_EQ(L->ToUserData(1), nullptr);
  EXPECT_EQ(L->ToThread(1), nullptr);
}

TEST(Api, RawSetRefusesNilAndNaNKeys) {
  StatePtr L = TestState();
  LTable* t = L->NewTable();
  L->Push(LObject(LTTable, t));
  // Turns the outcome into text, so an accepted key shows as "(none)" and is compared the same way
  // as a refused one.
  auto msgOf = [&](LValue key) {
    try {
      L->RawSet(t, key, LTrue);
    } catch (const ApiError& e) {
      return String(e.Object);
    }
    return std::string("(none)");
  };
  EXPECT_EQ(msgOf(LNil), " table index is nil");
  EXPECT_EQ(msgOf(LNumber(std::nan(""))), " table index is NaN");
  EXPECT_EQ(msgOf(LNumber(1)), "(none)");
  // Reading the slot back shows that the accepted key was really stored, not just let through
  // without an error.
  EXPECT_TRUE(t->RawGetInt(1).Truthy());
}

TEST(Api, MetatablesAndProtection) {
  StatePtr L = TestState();
  LTable* t = L->NewTable();
  LTable* mt = L->NewTable();
  L->Push(LObject(LTTable, t));
  L->Push(LObject(LTTable, mt));
  mt->RawSetString("__index", L->NewString("hidden"));
  L->SetMetatable(LObject(LTTable, t), LObject(LTTable, mt));
  EXPECT_EQ(L->GetMetatable(LObject(LTTable, t)).Table(), mt);
  // From here on GetMetatable returns this field in place of the table. The metamethod lookup
  // below must still see the real metatable, otherwise a locked object would lose its behaviour.
  mt->RawSetString("__metatable", L->NewString("locked"));
  EXPECT_EQ(String(L->GetMetatable(LObject(LTTable, t))), "locked");
  EXPECT_EQ(L->metaOp1(LObject(LTTable, t), "__index").StrView(), "hidden");

  // A number metatable is shared by every number.
  LTable* nmt = L->NewTable();
  L->Push(LObject(LTTable, nmt));
  L->SetMetatable(LNumber(1), LObject(LTTable, nmt));
  EXPECT_EQ(L->GetMetatable(LNumber(42)).Table(), nmt);

  try {
    L->SetMetatable(LObject(LTTable, t), LNumber(1));
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(String(e.Object), " metatable must be a table or nil, but got number");
  }
}

TEST(Api, Environments) {
  StatePtr L = TestState();
  // The unary plus turns the captureless lambda into a plain function pointer.
  LFunction* f = L->NewFunction(+[](LState*) { return 0; });
  LTable* env = L->NewTable();
  L->Push(LObject(LTFunction, f));
  L->Push(LObject(LTTable, env));
  // A function made while nothing runs starts with the globals table as its environment.
  EXPECT_EQ(L->GetFEnv(LObject(LTFunction, f)).Table(), L->G->Globals);
  L->SetFEnv(LObject(LTFunction, f), LObject(LTTable, env));
  EXPECT_EQ(L->GetFEnv(LObject(LTFunction, f)).Table(), env);
  // Asking a value that has no environment gives nil, while setting an environment that is not a
  // table raises.
  EXPECT_TRUE(L->GetFEnv(LNumber(1)).IsNil());
  try {
    L->SetFEnv(LObject(LTFunction, f), LNumber(3));
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(String(e.Object), " cannot use number as an environment");
  }
}

TEST(Api, FieldChainsOnTables) {
  StatePtr L = TestState();
  // A chain of 101 tables linked through __index; the key sits at the end.
  std::vector<LTable*> chain;
  for (int i = 0; i < 101; i++) {
    chain.push_back(L->NewTable());
    L->Push(LObject(LTTable, chain.back()));
  }
  // The bound stops one short because table i links to table i + 1. Links run from 0 to 1 up to 99
  // to 100, and the last table gets no metatable.
  for (int i = 0; i + 1 < 101; i++) {
    LTable* mt = L->NewTable();
    L->Push(LObject(LTTable, mt));
    mt->RawSetString("__index", LObject(LTTable, chain[static_cast<size_t>(i + 1)]));
    chain[static_cast<size_t>(i)]->Metatable = LObject(LTTable, mt);
  }
  // These two keys sit on either side of the limit. chain[99] is the hundredth table visited and
  // is still reached, while chain[100] would be the 101st, so the lookup raises before finding its
  // key.
  chain[99]->RawSetString("at100", LNumber(100));
  chain[100]->RawSetString("at101", LNumber(101));
  LValue head = LObject(LTTable, chain[0]);
  EXPECT_EQ(L->GetField(head, "at100").Num(), 100);
  try {
    L->GetField(head, "at101");
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(String(e.Object), " too many recursions in gettable");
  }
  // Starting at the end of the chain there is no __index to follow, so a missing key is nil and no
  // error.
  EXPECT_TRUE(L->GetField(LObject(LTTable, chain[100]), "nothing").IsNil());
  try {
    L->GetField(LNil, "x");
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(String(e.Object), " attempt to index a non-table object(nil) with key 'x'");
  }
}

TEST(Api, NewClosureUpvaluesThroughPseudoIndex) {
  StatePtr L = TestState();
  // Upvalues count from 0, so index 1 is "b", index 0 is 10 and index 2 is past the end and reads
  // as nil. The function pushes them in that mixed order, so the results tell the indexes apart.
  LFunction* f = L->NewClosure(
      +[](LState* s) {
        s->Push(s->Get(UpvalueIndex(1)));
        s->Push(s->Get(UpvalueIndex(0)));
        s->Push(s->Get(UpvalueIndex(2)));
        return 3;
      },
      {LNumber(10), L->NewString("b")});
  L->Push(LObject(LTFunction, f));
  // MultRet keeps all three results, including the trailing nil, which is why the top is 3.
  L->Call(0, MultRet);
  ASSERT_EQ(L->GetTop(), 3);
  EXPECT_EQ(L->ToString(1), "b");
  EXPECT_EQ(L->Get(2).Num(), 10);
  EXPECT_TRUE(L->Get(3).IsNil());
}

// The caller's count decides what remains: 0 drops both results, 1 keeps the first, 4 pads with
// nil up to four and MultRet keeps as many as the function reported. The function and its argument
// are gone afterwards, so the top counts results alone.
TEST(Api, HostCallResultAdjustment) {
  struct Case {
    int nret;
    int wantTop;
  };
  // The host function pushes 1 and 2 after its argument and says 2.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{4, 4}, Case{MultRet, 2}}) {
    StatePtr L = TestState();
    L->Push(LObject(LTFunction, L->NewFunction(+[](LState* s) {
      s->Push(LNumber(1));
      s->Push(LNumber(2));
      return 2;
    })));
    L->Push(LNumber(7));
    L->Call(1, c.nret);
    ASSERT_EQ(L->GetTop(), c.wantTop) << c.nret;
    if (c.wantTop >= 2) {
      EXPECT_EQ(L->Get(2).Num(), 2);
    }
    if (c.wantTop == 4) {
      EXPECT_TRUE(L->Get(4).IsNil());
    }
  }
  // Results are the top rc values whatever they hold: saying 2 after one
  // push makes the last argument the first result.
  StatePtr L = TestState();
  L->Push(LObject(LTFunction, L->NewFunction(+[](LState* s) {
    s->Push(LNumber(1));
    return 2;
  })));
  L->Push(LNumber(7));
  // The callee's frame holds 7 and then 1, so its top two values are 7 and 1, in that order.
  L->Call(1, MultRet);
  ASSERT_EQ(L->GetTop(), 2);
  EXPECT_EQ(L->Get(1).Num(), 7);
  EXPECT_EQ(L->Get(2).Num(), 1);
}

TEST(Api, CallingNonFunctionRaises) {
  StatePtr L = TestState();
  L->Push(LObject(LTTable, L->NewTable()));
  // PCall hands the error back instead of throwing it. The called object is removed from the stack
  // even though it could not be called, which leaves the top at 0.
  auto err = L->PCall(0, 0, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(String(err->Object), " attempt to call a non-function object");
  EXPECT_EQ(L->GetTop(), 0);
}

TEST(Api, PCallWithHandlerAndTableErrors) {
  StatePtr L = TestState();
  LFunction* raiseTable = L->NewFunction(+[](LState* s) -> int {
    LTable* t = s->NewTable();
    t->RawSetString("code", LNumber(7));
    // An error value that is a table travels unchanged, with no position added, so the caller can
    // read its fields.
    s->Error(LObject(LTTable, t), 1);
  });
  L->Push(LObject(LTFunction, raiseTable));
  auto err = L->PCall(0, 0, nullptr);
  ASSERT_TRUE(err);
  ASSERT_TRUE(err->Object.IsTable());
  EXPECT_EQ(err->Object.Table()->RawGetString("code").Num(), 7);
  // No trace is recorded for this caught error, in contrast to the uncaught one in
  // ErrorOutsidePCallCarriesTraceback.
  EXPECT_TRUE(err->StackTrace.empty());

  // The handler receives the error value as its first argument, and what it returns replaces that
  // value: " boom" becomes " boom!".
  LFunction* bang = L->NewFunction(+[](LState* s) {
    s->PushString(s->ToString(1) + "!");
    return 1;
  });
  L->Push(LObject(LTFunction, bang));
  L->Push(LObject(LTFunction, L->NewFunction(+[](LState* s) -> int { s->RaiseError("boom"); })));
  auto err2 = L->PCall(0, 0, bang);
  ASSERT_TRUE(err2);
  EXPECT_EQ(String(err2->Object), " boom!");  // no Lua frame: no position
  EXPECT_EQ(L->GetTop(), 1);  // the handler stays, the function is gone
  // After a protected call the panic function has to be the traceback one, since later uncaught
  // errors get their stack trace from it.
  EXPECT_EQ(L->Panic, panicWithTraceback);

  // A failing handler: its own error is the result.
  LFunction* badHandler = L->NewFunction(+[](LState* s) -> int { s->RaiseError("again"); });
  L->Push(LObject(LTFunction, badHandler));
  L->Push(LObject(LTFunction, L->NewFunction(+[](LState* s) -> int { s->RaiseError("first"); })));
  auto err3 = L->PCall(0, 0, badHandler);
  ASSERT_TRUE(err3);
  EXPECT_NE(String(err3->Object).find("again"), std::string::npos);
}

TEST(Api, ErrorOutsidePCallCarriesTraceback) {
  StatePtr L = TestState();
  L->Push(LObject(LTFunction, L->NewFunction(+[](LState* s) -> int { s->RaiseError("boom"); })));
  try {
    L->Call(0, 0);
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.Type, ApiErrorRun);
    EXPECT_EQ(e.StackTrace, "stack traceback:\n\t[G]: in main chunk\n\t[G]: ?");
    // Error() joins the message and the trace with a newline, while Object keeps the bare message.
    EXPECT_EQ(e.Error(), " boom\n" + e.StackTrace);
  }
}

TEST(Api, StatusOfThreads) {
  StatePtr L = TestState();
  LState* co = L->NewThread();
  L->Push(LObject(LTThread, co));
  // A thread that has not been started yet reports "suspended", and setting the Dead flag is
  // enough to change that.
  EXPECT_EQ(L->Status(co), "suspended");
  co->Dead = true;
  EXPECT_EQ(L->Status(co), "dead");
}

TEST(Api, XMoveToMovesInOrder) {
  StatePtr L = TestState();
  LState* co = L->NewThread();
  L->Push(LObject(LTThread, co));
  L->Push(LNumber(1));
  L->Push(LNumber(2));
  L->XMoveTo(co, 5);  // clipped to what the frame holds
  EXPECT_EQ(L->GetTop(), 0);
  // The frame held the thread itself, then 1 and 2. All three moved, so slot 1 of co is the thread
  // value and the numbers follow in slots 2 and 3.
  ASSERT_EQ(co->GetTop(), 3);
  EXPECT_EQ(co->Get(2).Num(), 1);
  EXPECT_EQ(co->Get(3).Num(), 2);
}

TEST(Api, SetHookMasks) {
  StatePtr L = TestState();
  LFunction* cb = L->NewFunction(+[](LState*) { return 0; });
  L->Push(LObject(LTFunction, cb));
  // A null result means success. The letters choose the call and return hooks, and a count of 0
  // installs no count hook.
  EXPECT_EQ(L->SetHook(cb, "cr", 0), nullptr);
  EXPECT_TRUE(L->chook && L->rhook);
  EXPECT_FALSE(L->cthook || L->lhook);
  // The unknown letter is reported, yet the count hook of 10 is in place afterwards: an error does
  // not mean that nothing was changed.
  auto err = L->SetHook(cb, "q", 10);
  ASSERT_TRUE(err);
  EXPECT_EQ(String(err->Object), "invalid hook event: q");
  ASSERT_TRUE(L->cthook);
  EXPECT_EQ(L->cthook->count, 10);
  // rfind with position 0 is a prefix test, as the hexadecimal digits that follow are not fixed.
  EXPECT_EQ(L->cthook->String().rfind("hook: 0x", 0), 0u);
  // A null function clears all four hooks, and the count of 5 is ignored.
  EXPECT_EQ(L->SetHook(nullptr, "", 5), nullptr);
  EXPECT_FALSE(L->chook || L->rhook || L->cthook || L->lhook);
}

TEST(Api, CheckGlobalFindsNestedAssignments) {
  StatePtr L = TestState();
  // The global store sits in the child function while the outer one merely creates a closure, so
  // the check has to descend into nested prototypes to find it.
  testing::Asm inner(L.get());
  inner.ABx(OP_SETGLOBAL, 0, inner.Str("a")).ABC(OP_RETURN, 0, 1, 0);
  testing::Asm outer(L.get());
  outer.Child(inner);
  outer.ABx(OP_CLOSURE, 0, 0).ABC(OP_RETURN, 0, 1, 0);
  EXPECT_EQ(CheckGlobal(*outer.p).value_or(""), "Script attempted to create global variable");
  testing::Asm reads(L.get());
  reads.ABx(OP_GETGLOBAL, 0, reads.Str("a")).ABC(OP_RETURN, 0, 1, 0);
  // Reading a global is allowed, so the same name used with a read gives no message.
  EXPECT_FALSE(CheckGlobal(*reads.p));
}

}  // namespace
}  // namespace velk::lua
