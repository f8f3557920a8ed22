// The memory limit for writes whose growth is not their argument size.
#include "engine/command/memlimit.h"

#include <algorithm>
#include <new>

#include "engine/command/router.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/net/client.h"
#include "engine/net/loopconf.h"
#include "engine/net/reply.h"
#include "log/log.h"
#include "util/shared.h"

namespace velk::engine {

namespace {

// The limit applies: set, no timed-out script, not the master's stream or
// the append-only file being loaded.
uint64_t limitFor(const Engine& e, const Client* c) {
  if (e.lua_timedout || e.loading || c->HasFlags(CLIENT_MASTER)) return 0;
  return LoopConf().MaxMemory;
}

bool refuse(Client* c) {
  AddReply(c, util::Shared.OOMErr);
  return false;
}

// An eviction pass over the measured figure plus `pending` bytes not yet
// allocated; true when the limit holds. A failed pass leaves the
// out-of-memory state to what the memory in use alone shows.
bool passMakesRoom(Engine& e, uint64_t pending, uint64_t max) {
  e.usedMemory += pending;
  up::FreeMemoryIfNeededAndSafe(e);
  e.usedMemory -= std::min(pending, e.usedMemory);
  if (!out_of_memory) return true;
  out_of_memory = e.CountedMemory() >= max;
  return false;
}

}  // namespace

uint64_t MemoryPassSlack(uint64_t maxMemory) {
  return std::clamp<uint64_t>(maxMemory / 100, 16 * 1024, 64 * 1024 * 1024);
}

bool AdmitGrowth(Client* c, uint64_t growth) {
  Engine& e = *c->engine;
  const uint64_t max = limitFor(e, c);
  if (max != 0 && growth > MemoryPassSlack(max)) {
    if (growth > max) return refuse(c);
    const uint64_t held = e.heldForSave.load(std::memory_order_relaxed);
    if (e.UsedMemoryFigure() + growth > max + held) {
      e.MeasureUsedMemory();
      if (e.CountedMemory() + growth > max && !passMakesRoom(e, growth, max)) return refuse(c);
    }
  }
  e.usedMemoryUnmeasured += growth;
  return true;
}

bool AdmitBuilt(Client* c, uint64_t bytes) {
  Engine& e = *c->engine;
  const uint64_t max = limitFor(e, c);
  if (max == 0 || bytes <= MemoryPassSlack(max)) {
    e.usedMemoryUnmeasured += bytes;
    return true;
  }
  e.MeasureUsedMemory();
  if (e.CountedMemory() > max && !passMakesRoom(e, 0, max)) return refuse(c);
  return true;
}

ReplyMark MarkReply(const Client* c) {
  ReplyMark m{c->bufpos, c->reply.size(), 0};
  if (!c->reply.empty()) m.tailUsed = c->reply.back().used;
  return m;
}

void CommandOutOfMemory(Client* c, const ReplyMark& before) {
  try {
    log::Warnf("Out of memory running %s: the command failed", c->cmd ? c->cmd->name.c_str() : "a command");
  } catch (const std::bad_alloc&) {
  }
  if (MarkReply(c) == before)
    AddReply(c, util::Shared.OOMErr);
  else
    c->AddFlags(CLIENT_CLOSE_AFTER_REPLY);
}

}  // namespace velk::engine
