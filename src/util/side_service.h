#pragma once
// A service that runs beside the server in its process (the metrics
// exporter, the proxy): the loop that starts it again whenever its serving
// stops, and its state as INFO shows it. Only the first start may end the
// process; after that a start that fails is tried again after a pause that
// doubles with every further failure in a row, and the server serves on.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "util/error.h"

namespace velk::util {

// The pause before the next start: the first after serving stopped or a
// failed start, doubled by each further failed start in a row, up to the
// last.
inline constexpr int64_t SIDE_PAUSE_FIRST_MS = 1000;
inline constexpr int64_t SIDE_PAUSE_MAX_MS = 60000;

enum class SideState { Off, Starting, Serving, Waiting };

// What INFO shows of a side service.
struct SideView {
  SideState state = SideState::Off;
  int64_t restarts = 0;      // starts after the first one
  int64_t failedStarts = 0;  // in a row, since it last served
  int64_t retryInMs = 0;     // while waiting: until the next start
  std::string lastError;     // why it last stopped or failed to start
};

struct SideService {
  const char* name;  // in log lines: "metrics exporter", "proxy"
  int64_t firstPauseMs = SIDE_PAUSE_FIRST_MS;
  int64_t maxPauseMs = SIDE_PAUSE_MAX_MS;

  explicit SideService(const char* n) : name(n) {}
  SideService(const SideService&) = delete;
  SideService& operator=(const SideService&) = delete;

  // From any thread.
  SideView View() const;

  // The runner's: under mu.
  mutable std::mutex mu;
  SideView view;
  int64_t retryAtMs = 0;
};

// One start of the service, for as long as it serves. It calls `serving`
// once it listens, and returns when the start failed or serving stopped,
// saying why. With `mayEnd` (it has never served) a failure of its start
// ends the process, in the service's own words.
using SideStart = std::function<Error(bool mayEnd, const std::function<void()>& serving)>;

// Starts the service and starts it again for the life of the process; a
// start that meets a failed allocation counts as a failed start.
[[noreturn]] void RunSideService(SideService& s, const SideStart& start);

// The pause after `failedInARow` failed starts (0: serving stopped).
int64_t SidePause(const SideService& s, int64_t failedInARow);

// "off", "starting", "serving", "waiting".
const char* SideStateName(SideState st);

}  // namespace velk::util
