/*
 * Refreshes a thread's cached configuration record when LoopConf finds its generation out of date.
 */
#include "engine/net/loopconf.h"

#include <memory>

#include "engine/core/engine.h"

namespace velk::engine {

namespace {
// Owns the record loopConfRecord points at.
thread_local std::shared_ptr<const conf::Conf> loopConf;
}  // namespace

thread_local constinit const conf::Conf* loopConfRecord = nullptr;
thread_local constinit uint64_t loopConfGeneration = 0;

const conf::Conf& ReloadLoopConf() {
  // Read before the record: a publish in between leaves the older generation stored, so the next
  // call reloads.
  uint64_t gen = conf::GetConfGeneration();
  loopConf = CurrentConf();
  loopConfRecord = loopConf.get();
  loopConfGeneration = gen;
  return *loopConfRecord;
}

}  // namespace velk::engine
