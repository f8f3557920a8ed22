#pragma once
// Wall-clock microseconds read from the CPU's time-stamp counter: the
// counter is scaled from an anchor that is taken again from the system
// clock at least once a millisecond, at a rate measured against the steady
// clock. Where the counter does not tick at a constant rate every read is a
// system-clock read.
#include <cstdint>

namespace velk::util {

struct TickClock {
  uint64_t anchorTick = 0;
  int64_t anchorUs = 0;
  // Ticks an anchor serves for; 0 until the rate is known.
  uint64_t spanTicks = 0;
  double usPerTick = 0;
  // The rate is measured from here.
  uint64_t calTick = 0;
  int64_t calSteadyUs = 0;
  bool calibrating = false;
  // The previous anchor's steady reading, to notice a change of pace.
  int64_t lastSteadyUs = 0;

  // The wall time at counter value `tick` from the anchor, or -1 when the
  // anchor does not cover it (then Anchor must run).
  int64_t At(uint64_t tick) const {
    const uint64_t d = tick - anchorTick;
    if (d >= spanTicks) return -1;
    return anchorUs + static_cast<int64_t>(static_cast<double>(d) * usPerTick);
  }
  // Takes fresh readings of the wall and steady clocks made at `tick` as the
  // new anchor and refines the rate; returns the wall time for `tick`.
  int64_t Anchor(uint64_t tick, int64_t wallUs, int64_t steadyUs);
};

// Microseconds of the steady clock.
int64_t SteadyUsTime();
// True when the time-stamp counter ticks at one rate whatever the CPU does.
bool InvariantTickCounter();
// The wall clock in microseconds (as UsTime) through `clock`.
int64_t TickUsTime(TickClock& clock);

}  // namespace velk::util
