// Numbers and ids the sentinel takes from peers (hellos, INFO replies,
// vote replies and requests) and from its configuration.
#include <algorithm>
#include <cctype>
#include <string>

#include "engine/sentinel/sentinel.h"
#include "util/strconv.h"

namespace velk::engine {

util::Error sentinelCheckOptionNumber(std::string_view option, std::string_view text, int64_t v) {
  if (v < 1) {
    const bool time = option == "down-after-milliseconds" || option == "failover-timeout";
    return util::MakeError(time ? std::string("negative or zero time parameter")
                                : std::string(option) + " must be 1 or greater");
  }
  if (v > SENTINEL_MAX_OPTION_NUMBER)
    return util::MakeError("value out of range: \"" + std::string(text) + "\" (at most " +
                           std::to_string(SENTINEL_MAX_OPTION_NUMBER) + ")");
  return {};
}

bool sentinelPeerNumber(std::string_view s, int64_t lo, int64_t hi, int64_t* out) {
  int64_t v = 0;
  if (!util::ParseNumber(s, &v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

const char* sentinelBadPeerEpoch(uint64_t epoch) {
  if (epoch >= SENTINEL_MAX_EPOCH) return "epoch at or past the top";
  // Reads the process-wide state, so it must exist: a call outside the mode would dereference
  // null.
  uint64_t current = sentinelState()->current_epoch;
  // The first test keeps the unsigned subtraction from wrapping, and lets epochs at or behind the
  // current one pass. With a current epoch of 5, 1048581 (5 + 2^20) is accepted and 1048582 is
  // refused.
  if (epoch > current && epoch - current > SENTINEL_MAX_EPOCH_STEP) return "epoch too far ahead";
  return nullptr;
}

bool sentinelPeerPort(std::string_view s, int* out) {
  int64_t v = 0;
  // The range check comes before the cast, so narrowing to int loses nothing.
  if (!sentinelPeerNumber(s, 1, 65535, &v)) return false;
  *out = static_cast<int>(v);
  return true;
}

bool sentinelRunIdValid(std::string_view id) {
  // Upper and lower case digits both pass. The cast to unsigned char matters because isxdigit is
  // undefined for negative char values.
  return id.size() == 40 &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace velk::engine
