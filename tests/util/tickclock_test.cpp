#include "util/tickclock.h"

#include <gtest/gtest.h>

#include "util/util.h"

namespace velk::util {
namespace {

// Readings for a counter of 1000 ticks per microsecond and a wall clock
// `offset` ahead of the steady one.
struct Feed {
  TickClock k;
  int64_t offset = 1'700'000'000'000'000;
  int64_t Anchor(uint64_t tick, int64_t steadyUs) { return k.Anchor(tick, steadyUs + offset, steadyUs); }
};

TEST(TickClock, UncalibratedAlwaysAsksForTheClocks) {
  Feed f;
  EXPECT_EQ(f.k.At(5), -1);
  EXPECT_EQ(f.Anchor(1'000'000, 1000), 1000 + f.offset);
  EXPECT_EQ(f.k.At(1'000'001), -1);
  // Short of the calibration span: still no rate.
  EXPECT_EQ(f.Anchor(6'000'000, 6000), 6000 + f.offset);
  EXPECT_EQ(f.k.At(6'000'500), -1);
}

// Anchors 1 ms apart from 1 ms to `upToUs`, at 1000 ticks per microsecond.
void calibrate(Feed& f, int64_t upToUs) {
  for (int64_t us = 1000; us <= upToUs; us += 1000) f.Anchor(static_cast<uint64_t>(us) * 1000, us);
}

TEST(TickClock, ScalesTheCounterFromTheAnchor) {
  Feed f;
  calibrate(f, 30000);
  ASSERT_GT(f.k.spanTicks, 0u);
  EXPECT_NEAR(f.k.usPerTick, 0.001, 1e-9);
  EXPECT_EQ(f.k.At(30'000'000), 30000 + f.offset);
  EXPECT_NEAR(f.k.At(30'250'000), 30250 + f.offset, 1);
  EXPECT_NEAR(f.k.At(30'999'000), 30999 + f.offset, 1);
  // Past the anchor's span, or before the anchor: the clocks are read again.
  EXPECT_EQ(f.k.At(31'000'001), -1);
  EXPECT_EQ(f.k.At(29'999'999), -1);
}

TEST(TickClock, HoldsASlightlyLateWallClockAtTheLastReading) {
  Feed f;
  calibrate(f, 30000);
  // The wall clock reads 5 us behind the counter's figure at the next anchor.
  const int64_t got = f.k.Anchor(31'000'000, 31000 + f.offset - 5, 31000);
  EXPECT_NEAR(got, 30999 + f.offset, 1);
  // A step back of more than a millisecond is taken as it is.
  const int64_t back = f.k.Anchor(32'000'000, 20000 + f.offset, 32000);
  EXPECT_EQ(back, 20000 + f.offset);
}

TEST(TickClock, AChangeOfPaceStartsANewMeasure) {
  Feed f;
  calibrate(f, 30000);
  ASSERT_GT(f.k.spanTicks, 0u);
  // The counter now runs twice as fast against the steady clock.
  f.Anchor(32'000'000, 31000);
  EXPECT_EQ(f.k.spanTicks, 0u);
  EXPECT_EQ(f.k.At(32'000'001), -1);
  for (int64_t us = 32000; us <= 60000; us += 1000) f.Anchor(32'000'000 + static_cast<uint64_t>(us - 31000) * 2000, us);
  EXPECT_NEAR(f.k.usPerTick, 0.0005, 1e-9);
}

TEST(TickClock, ACounterThatWentBackStartsANewMeasure) {
  Feed f;
  calibrate(f, 30000);
  // Soon after the last anchor: too soon to judge the pace.
  f.Anchor(10, 30200);
  EXPECT_EQ(f.k.spanTicks, 0u);
  EXPECT_EQ(f.k.calTick, 10u);
}

TEST(TickClock, ReadsFollowTheWallClock) {
  TickClock k;
  const int64_t before = UsTime();
  const int64_t t = TickUsTime(k);
  const int64_t after = UsTime();
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

}  // namespace
}  // namespace velk::util
