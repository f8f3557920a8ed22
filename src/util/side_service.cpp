/*
 * Keeps a service running: RunSideService calls the start function in an endless loop, and a
 * return from it, after a failed start or after serving, leads to a pause and another call. The
 * state passes through SideService's view, which the runner changes and View copies under the same
 * mutex.
 */
#include "util/side_service.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

#include "log/log.h"
#include "util/util.h"

namespace velk::util {

SideView SideService::View() const {
  std::lock_guard<std::mutex> g(mu);
  SideView v = view;
  if (v.state == SideState::Waiting) v.retryInMs = std::max<int64_t>(0, retryAtMs - MsTime());
  return v;
}

int64_t SidePause(const SideService& s, int64_t failedInARow) {
  int64_t pause = s.firstPauseMs;
  // With the default pauses, 0 or 1 failures give 1000 ms, 3 give 4000, and 7 reach 64000, cut to
  // 60000. Stopping at the maximum also keeps a long run of failures from overflowing.
  for (int64_t i = 1; i < failedInARow && pause < s.maxPauseMs; i++) pause *= 2;
  return std::min(pause, s.maxPauseMs);
}

const char* SideStateName(SideState st) {
  switch (st) {
    case SideState::Off:
      return "off";
    case SideState::Starting:
      return "starting";
    case SideState::Serving:
      return "serving";
    case SideState::Waiting:
      return "waiting";
  }
  return "off";
}

namespace {

void setState(SideService& s, SideState st) {
  std::lock_guard<std::mutex> g(s.mu);
  s.view.state = st;
  if (st == SideState::Serving) s.view.failedStarts = 0;
}

// Records the end of a start and answers the pause before the next one.
int64_t ended(SideService& s, bool served, const Error& err) {
  std::lock_guard<std::mutex> g(s.mu);
  if (!served) s.view.failedStarts++;
  // After serving, failedStarts is still 0 from setState, so the first pause applies.
  const int64_t pause = SidePause(s, s.view.failedStarts);
  s.view.state = SideState::Waiting;
  s.retryAtMs = MsTime() + pause;
  try {
    s.view.lastError = err.Text();
  } catch (const std::bad_alloc&) {
    s.view.lastError.clear();
  }
  return pause;
}

}  // namespace

void RunSideService(SideService& s, const SideStart& start) {
  bool everServed = false;
  for (;;) {
    setState(s, SideState::Starting);
    bool served = false;
    Error err;
    try {
      err = start(!everServed, [&] {
        served = everServed = true;
        setState(s, SideState::Serving);
      });
    } catch (const std::bad_alloc&) {
      err = Error{ENOMEM, "out of memory"};
    }
    const int64_t pause = ended(s, served, err);
    const auto ms = static_cast<long long>(pause);
    if (served)
      log::Warnf("%s: serving stopped: %s; starting again in %lld ms", s.name, err.Text().c_str(), ms);
    else
      log::Warnf("%s: cannot start: %s; trying again in %lld ms", s.name, err.Text().c_str(), ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    // This lock ends with the loop pass, before setState takes the same mutex again.
    std::lock_guard<std::mutex> g(s.mu);
    s.view.restarts++;
  }
}

}  // namespace velk::util
