// The memory limit for writes whose growth is not their argument size.
#include "engine/command/memlimit.h"

#include <algorithm>
#include <new>

#include "engine/command/call.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/net/client.h"
#include "engine/net/loopconf.h"
#include "engine/net/reply.h"
#include "log/log.h"
#include "util/shared.h"

namespace velk::engine {

namespace {

// The limit applies: set, no timed-out script, not the master's stream
// (nor a script it runs) or the append-only file being loaded, and not on a
// replica that ignores the limit.
uint64_t limitFor(const Engine& e, const Client* c) {
  const Client* from = c->HasFlags(CLIENT_LUA) && e.script_run.caller ? e.script_run.caller : c;
  if (e.script_run.timedout || e.loading || from->HasFlags(CLIENT_MASTER)) return 0;
  const conf::Conf& cf = LoopConf();
  if (!e.master_host.empty() && cf.ReplSlaveIgnoreMaxMemory) return 0;
  return cf.MaxMemory;
}

// The figure with `more` bytes passes the limit by more than `slack`, or
// by anything for growth above the slack. Inside EXEC or a script no
// dispatcher check comes between writes, so small growth is checked here
// too once the figure passes the slack.
bool passesLimit(const Engine& e, uint64_t more, uint64_t max) {
  const uint64_t slack = MemoryPassSlack(max);
  const uint64_t held = e.UncountedSaveMemory();
  return e.UsedMemoryFigure() + more > max + held + (more > slack ? 0 : slack);
}

bool refuse(Client* c) {
  AddReply(c, util::Shared.OOMErr);
  return false;
}

// An eviction pass over the measured figure plus `pending` bytes not yet
// allocated; true when the limit then holds for them. The pass leaves the
// keys the running command holds. When the limit does not hold (nothing
// left to evict, or the time budget spent) the out-of-memory state follows
// what the memory in use alone shows.
bool passMakesRoom(Engine& e, uint64_t pending, uint64_t max) {
  e.usedMemory += pending;
  up::FreeMemoryIfNeededAndSafe(e);
  e.usedMemory -= std::min(pending, e.usedMemory);
  if (e.CountedMemory() + pending <= max) return true;
  out_of_memory = e.CountedMemory() >= max;
  return false;
}

}  // namespace

uint64_t MemoryPassSlack(uint64_t maxMemory) {
  return std::clamp<uint64_t>(maxMemory / 100, 16 * 1024, 64 * 1024 * 1024);
}

void CountRequestMemory(Engine& e, const Client* c, uint64_t maxMemory) {
  uint64_t bytes = 0;
  for (int i = 0; i < c->argc; i++) bytes += c->argv[i].size();
  e.usedMemoryUnmeasured += bytes;
  if (!out_of_memory && e.UsedMemoryFigure() <= maxMemory + MemoryPassSlack(maxMemory)) return;
  const bool sampled = out_of_memory;
  if (sampled) {
    RecheckOutOfMemory(e);
    return;
  }
  e.FoldUnmeasuredMemory();
  up::FreeMemoryIfNeededAndSafe(e);
  // A refusal stands only on a sample: the running figure does not see frees.
  RecheckOutOfMemory(e);
}

void RecheckOutOfMemory(Engine& e) {
  if (!out_of_memory) return;
  e.MeasureUsedMemory();
  up::FreeMemoryIfNeededAndSafe(e);
}

bool MemoryLimitApplies(const Client* c) { return limitFor(*c->engine, c) != 0; }

bool AdmitGrowth(Client* c, uint64_t growth) {
  Engine& e = *c->engine;
  const uint64_t max = limitFor(e, c);
  if (max != 0) {
    if (growth > max) return refuse(c);
    if (passesLimit(e, growth, max)) {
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
  if (max == 0 || !passesLimit(e, bytes, max)) {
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

bool RestoreReply(Client* c, const ReplyMark& mark) {
  if (c->bufpos < mark.bufpos || c->reply.size() < mark.blocks) return false;
  while (c->reply.size() > mark.blocks) {
    c->reply_bytes -= c->reply.back().size;
    c->reply.pop_back();
  }
  if (!c->reply.empty()) c->reply.back().used = mark.tailUsed;
  c->bufpos = mark.bufpos;
  if (c->deferredBufPos >= mark.bufpos) c->deferredBufPos = -1;
  return true;
}

void CommandOutOfMemory(Client* c, const ReplyMark& before) {
  // The line is written without allocating.
  log::Warnf("Out of memory running %s: the command failed", c->cmd ? c->cmd->name.c_str() : "a command");
  try {
    if (MarkReply(c) == before) {
      AddReply(c, util::Shared.OOMErr);
      return;
    }
  } catch (const std::bad_alloc&) {
    // No room for the error either: the client goes with what it has.
  }
  c->AddFlags(CLIENT_CLOSE_AFTER_REPLY);
}

}  // namespace velk::engine
