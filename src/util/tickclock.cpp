// Counter-scaled wall clock.
#include "util/tickclock.h"

#include <chrono>
#include <cmath>

#include "util/util.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace velk::util {

namespace {

// Microseconds an anchor serves for.
constexpr int64_t kAnchorSpanUs = 1000;
// Steady time the first rate is measured over.
constexpr int64_t kCalibrateUs = 20000;
// A pace between two anchors this far off the rate starts a new measure.
constexpr double kPaceTolerance = 0.01;
// A wall clock behind the last reading by less than this is held at it.
constexpr int64_t kHoldUs = 1000;

bool detectInvariant() {
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0x80000000, &a, &b, &c, &d) || a < 0x80000007) return false;
  if (!__get_cpuid(0x80000007, &a, &b, &c, &d)) return false;
  return (d & (1u << 8)) != 0;
#else
  return false;
#endif
}

void restartCalibration(TickClock& k, uint64_t tick, int64_t steadyUs) {
  k.calTick = tick;
  k.calSteadyUs = steadyUs;
  k.calibrating = true;
  k.usPerTick = 0;
  k.spanTicks = 0;
}

}  // namespace

int64_t TickClock::Anchor(uint64_t tick, int64_t wallUs, int64_t steadyUs) {
  // The last time handed out from the old anchor: the new one does not go
  // back from it by a rounding.
  int64_t last = -1;
  if (spanTicks && tick > anchorTick) {
    const uint64_t d = tick - anchorTick < spanTicks ? tick - anchorTick : spanTicks - 1;
    last = anchorUs + static_cast<int64_t>(static_cast<double>(d) * usPerTick);
  }
  if (!calibrating || tick <= calTick || steadyUs < calSteadyUs) {
    restartCalibration(*this, tick, steadyUs);
  } else if (steadyUs - calSteadyUs >= kCalibrateUs) {
    const double rate = static_cast<double>(steadyUs - calSteadyUs) / static_cast<double>(tick - calTick);
    const double pace = tick > anchorTick && usPerTick > 0
                            ? static_cast<double>(steadyUs - lastSteadyUs) / static_cast<double>(tick - anchorTick)
                            : rate;
    if (usPerTick > 0 && std::fabs(pace / usPerTick - 1) > kPaceTolerance &&
        steadyUs - lastSteadyUs >= kAnchorSpanUs / 2) {
      restartCalibration(*this, tick, steadyUs);
    } else {
      usPerTick = rate;
      spanTicks = static_cast<uint64_t>(static_cast<double>(kAnchorSpanUs) / rate);
    }
  }
  if (last >= 0 && wallUs < last && last - wallUs < kHoldUs) wallUs = last;
  anchorTick = tick;
  anchorUs = wallUs;
  lastSteadyUs = steadyUs;
  return wallUs;
}

int64_t SteadyUsTime() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

bool InvariantTickCounter() {
  static const bool invariant = detectInvariant();
  return invariant;
}

int64_t TickUsTime(TickClock& clock) {
#if defined(__x86_64__)
  if (InvariantTickCounter()) {
    const uint64_t tick = __rdtsc();
    const int64_t us = clock.At(tick);
    if (us >= 0) return us;
    return clock.Anchor(tick, UsTime(), SteadyUsTime());
  }
#endif
  (void)clock;
  return UsTime();
}

}  // namespace velk::util
