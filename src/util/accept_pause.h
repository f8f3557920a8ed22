#pragma once
// Accept failures a listening task outlives. Out of descriptors (EMFILE,
// ENFILE) or of kernel memory, accepting stops for a moment, so that the
// connection waits in the backlog instead of the task spinning on the same
// failure; the failure is logged at most once a second.
#include <cstdint>
#include <string>

#include "log/every.h"
#include "util/error.h"

namespace velk::util {

inline constexpr int64_t ACCEPT_PAUSE_MS = 100;

// One listener's gate for its failure lines.
struct AcceptPause {
  log::Every logGate;
};

// True when `code` passes once descriptors or memory are freed.
bool AcceptOutOfResources(int code);
// Logs `line` at warn level when the gate is due; then, for a failure of
// resources, sleeps ACCEPT_PAUSE_MS.
void AcceptFailed(AcceptPause* p, const Error& err, const std::string& line);

}  // namespace velk::util
