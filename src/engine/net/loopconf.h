#pragma once
// The configuration record the request path reads, kept per thread until
// the configuration is published again (generation 0: none held yet).
#include <cstdint>

#include "conf/conf.h"

namespace velk::engine {

extern thread_local constinit const conf::Conf* loopConfRecord;
extern thread_local constinit uint64_t loopConfGeneration;
const conf::Conf& ReloadLoopConf();
inline const conf::Conf& LoopConf() {
  if (loopConfGeneration == conf::GetConfGeneration()) [[likely]]
    return *loopConfRecord;
  return ReloadLoopConf();
}
inline void RefreshLoopConf() { LoopConf(); }

}  // namespace velk::engine
