/*
 * Tests the value entries that a keyspace stores, made one at a time without a DB. The fixture
 * sets the LRU clock to 1234 and makes its engine the global one, since the entry functions take
 * no engine argument. The LRU field serves both kinds of policy: a clock value under LRU, minutes
 * above an 8-bit access counter under LFU. What a test expects of it therefore depends on the
 * policy published last.
 */
#include "engine/keyspace/entry.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/keyspace/entrypool.h"
#include "engine/assembly/engine_states.h"

namespace velk::engine {
namespace {

struct EntryTest : ::testing::Test {
  std::shared_ptr<conf::Conf> cf = std::make_shared<conf::Conf>();
  Engine e;
  Engine* savedGlobal = globalEngine;

  void SetUp() override {
    AttachEngineStates(e);
    cf->MaxMemoryPolicy = define::MAXMEMORY_VOLATILE_LRU;
    cf->LFULogFactor = 10;
    cf->LFUDecayTime = 1;
    conf::PublishConf(cf);
    ResetKeyspaceSettings();
    globalEngine = &e;
    e.lruclock = 1234;
  }
  void TearDown() override { globalEngine = savedGlobal; }
  void Policy(int64_t p) {
    cf->MaxMemoryPolicy = p;
    conf::PublishConf(cf);
    ResetKeyspaceSettings();
  }
};

TEST_F(EntryTest, SequenceNumbers) {
  EntryPtr a(NewStringEntry("a"));
  EntryPtr b(NewDataEntry(define::OBJ_STRING, define::OBJ_ENCODING_RAW, nullptr));
  EntryPtr old(NewDataEntryOld(define::OBJ_STRING, define::OBJ_ENCODING_RAW, nullptr));
  EXPECT_GT(a->ID, 0u);
  EXPECT_EQ(b->ID, a->ID + 1);
  // An entry made this way has ID 0 and uses up no number, so the global counter still equals b's
  // ID.
  EXPECT_EQ(old->ID, 0u);
  EXPECT_EQ(idDataEntry.load(), b->ID);
}

TEST_F(EntryTest, InitialStampFollowsPolicy) {
  EntryPtr lru(NewStringEntry("x"));
  EXPECT_EQ(lru->LRU, 1234u);
  Policy(define::MAXMEMORY_ALLKEYS_LFU);
  EntryPtr lfu(NewStringEntry("x"));
  EXPECT_EQ(lfu->ObjectGetLFU(), 5);
  EXPECT_EQ(lfu->LRU >> 8, LFUGetTimeInMinutes());
}

TEST_F(EntryTest, SetLRUOrLFUFromIdleTime) {
  EntryPtr o(NewStringEntry("x"));
  // The arguments after the entry are counter, idle time and clock, with -1 for a value not given.
  // Here 1000 - 100 = 900.
  objectSetLRUOrLFU(o.get(), -1, 100, 1000);
  EXPECT_EQ(o->LRU, 900u);
  // Idle longer than the clock value: half-way along the clock.
  objectSetLRUOrLFU(o.get(), -1, 2000, 1000);
  // 1000 - 2000 would be negative, so half the clock range is added instead: 1000 + 8388607 =
  // 8389607, which is below the modulus.
  EXPECT_EQ(o->LRU, (1000u + 8388607u) % 16777215u);
  objectSetLRUOrLFU(o.get(), -1, -1, 1000);
  EXPECT_EQ(o->LRU, (1000u + 8388607u) % 16777215u);
  // An idle time from outside of any size lands half-way too.
  o->SetLRU(0);
  objectSetLRUOrLFU(o.get(), -1, INT64_MAX, 1000);
  EXPECT_EQ(o->LRU, (1000u + 8388607u) % 16777215u);
  Policy(define::MAXMEMORY_ALLKEYS_LFU);
  objectSetLRUOrLFU(o.get(), 42, -1, 1000);
  EXPECT_EQ(o->ObjectGetLFU(), 42);
}

TEST_F(EntryTest, IdleTimeAcrossClockWrap) {
  EntryPtr o(NewStringEntry("x"));
  e.lruclock = 10;
  // Five ticks up to the wrap and ten after it make 15, at 1000 milliseconds each. Without a wrap
  // it is 10 - 4 = 6 ticks.
  o->SetLRU(LRU_CLOCK_MAX - 5);
  EXPECT_EQ(estimateObjectIdleTime(o.get()), 15000u);
  o->SetLRU(4);
  EXPECT_EQ(estimateObjectIdleTime(o.get()), 6000u);
}

TEST_F(EntryTest, LFUCounter) {
  EXPECT_EQ(LFULogIncr(255), 255u);
  // Up to 5, the counter a new entry starts with, an increment is certain.
  for (uint32_t c = 0; c <= 5; c++) EXPECT_EQ(LFULogIncr(c), c + 1) << c;

  EntryPtr o(NewStringEntry("x"));
  uint32_t now = LFUGetTimeInMinutes();
  // now is unsigned, so now - 3 would wrap round below 3.
  if (now < 3) GTEST_SKIP() << "minute clock too close to its wrap";
  // Three minutes at a decay time of 1 take 3 off: 10 becomes 7, and 2 stops at 0. A decay time of
  // 0 turns this off.
  o->SetLRU(((now - 3) << 8) | 10);
  EXPECT_EQ(LFUDecrAndReturn(o.get()), 7u);
  o->SetLRU(((now - 3) << 8) | 2);
  EXPECT_EQ(LFUDecrAndReturn(o.get()), 0u);
  cf->LFUDecayTime = 0;
  conf::PublishConf(cf);
  o->SetLRU(((now - 3) << 8) | 10);
  EXPECT_EQ(LFUDecrAndReturn(o.get()), 10u);
}

TEST_F(EntryTest, StringForms) {
  struct Case {
    std::string bytes;
    bool asInt;
  };
  // Only text that the integer prints back byte for byte counts as one, which rules out 012, +5
  // and -0.
  const Case cases[] = {
      {"0", true},     {"-9223372036854775808", true}, {"12345", true}, {"012", false},
      {"+5", false},   {"-0", false},                  {"", false},     {std::string(32, 'v'), false},
      {std::string(kEmbedMax + 1, 'w'), false},        {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EntryPtr o(NewStringEntry(c.bytes));
    char buf[kLongStrSize];
    EXPECT_EQ(StringView(o.get(), buf), c.bytes);
    EXPECT_EQ(StringLen(o.get()), c.bytes.size());
    EXPECT_EQ(StringIsInt(o.get(), nullptr), c.asInt) << c.bytes;
    EXPECT_EQ(o->Type, define::OBJ_STRING);
  }
}

TEST_F(EntryTest, MutableStringKeepsIdentity) {
  EntryPtr o(NewStringEntry("41"));
  uint64_t id = o->ID;
  // 41 counts as an integer; appending to it changes the same entry into text, so the ID stays.
  StringMutable(o.get()).append("x");
  char buf[kLongStrSize];
  EXPECT_EQ(StringView(o.get(), buf), "41x");
  EXPECT_EQ(o->ID, id);
  StringAssign(o.get(), std::string(200, 'z'));
  EXPECT_EQ(StringLen(o.get()), 200u);
}

TEST_F(EntryTest, CopyIsDeepAndKeepsStampAndID) {
  EntryPtr o(NewStringEntry(std::string(100, 'a'), define::OBJ_ENCODING_EMBSTR));
  o->SetLRU(777);
  EntryPtr c(Copy(o.get()));
  EXPECT_EQ(c->ID, o->ID);
  EXPECT_EQ(c->LRU, 777u);
  EXPECT_EQ(c->Encoding, define::OBJ_ENCODING_EMBSTR);
  // This write would show in o if the two shared their bytes.
  StringMutable(c.get())[0] = 'b';
  char buf[kLongStrSize];
  EXPECT_EQ(StringView(o.get(), buf)[0], 'a');
}

TEST_F(EntryTest, StringMemSize) {
  EntryPtr o(NewStringEntry(std::string(10, 'a')));
  EXPECT_EQ(MemSize(o.get(), 5), 48u + 24u + 10u);
}

TEST_F(EntryTest, PointerValuesUseRegisteredOps) {
  static int freed = 0;
  static const ValueOps ops = {
      [](void* v, int8_t) {
        freed++;
        delete static_cast<int*>(v);
      },
      [](const void* v, int8_t) -> void* { return new int(*static_cast<const int*>(v)); },
      [](const void*, int8_t, uint64_t) -> uint64_t { return 40 + 2 * 100; },
  };
  const ValueOps* saved = GetValueOps(define::OBJ_SET);
  RegisterValueOps(define::OBJ_SET, &ops);
  {
    EntryPtr o(NewDataEntry(define::OBJ_SET, define::OBJ_ENCODING_INTSET, new int(7)));
    // The ops report 40 + 2 * 100 = 240, and MemSize adds the same 48 as in the string test.
    EXPECT_EQ(MemSize(o.get(), 5), 288u);
    EntryPtr c(Copy(o.get()));
    EXPECT_NE(c->Value(), o->Value());
    EXPECT_EQ(*static_cast<int*>(c->Value()), 7);
  }
  // Both entries left their scope while the test's ops were still registered: one release for the
  // original, one for the copy.
  EXPECT_EQ(freed, 2);
  RegisterValueOps(define::OBJ_SET, saved);
}

}  // namespace
}  // namespace velk::engine
