#pragma once
// A gate for log lines that a peer can repeat at will: lets one through at
// most once per period.
#include <cstdint>

namespace velk::log {

struct Every {
  int64_t periodMs = 1000;
  int64_t last = 0;
  bool opened = false;

  // True when a line may be written at `nowMs`; starts the next period.
  bool Due(int64_t nowMs) {
    if (opened && nowMs - last < periodMs) return false;
    opened = true;
    last = nowMs;
    return true;
  }
};

}  // namespace velk::log
