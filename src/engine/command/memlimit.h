#pragma once
// The memory limit for writes whose growth is not their argument size: a
// write at a large offset, a copy of a large source, a value built from
// others. The dispatcher counts each command's argument bytes; these checks
// count what a write adds beyond them.
#include <cstddef>
#include <cstdint>
#include <new>

#include "util/scope.h"

namespace velk::engine {

struct Client;
struct Engine;

// Bytes the running figure may pass the limit by before the dispatcher runs
// an eviction pass: about 1% of the limit, so one pass frees many keys'
// worth instead of a pass (and its log line) per write at the limit. Growth
// up to it is left to the dispatcher's running count.
uint64_t MemoryPassSlack(uint64_t maxMemory);

// Before a deny-oom request: adds its argument bytes to the running count.
// When the figure passes the limit by the slack, or the out-of-memory state
// is set, an eviction pass runs, which leaves out_of_memory set when the
// limit still does not hold. The pass works from the running figure, since
// a sample walks the allocator's free lists (milliseconds on a large
// fragmented heap); the allocator is sampled only before refusing, so
// memory freed since (a DEL) counts at once.
void CountRequestMemory(Engine& e, const Client* c, uint64_t maxMemory);

// True when writes of this client are held to MaxMemory: a command may
// skip measuring growth it would admit otherwise.
bool MemoryLimitApplies(const Client* c);

// While the out-of-memory state is set: samples the allocator and runs a
// pass, so memory freed since the state was set counts at once.
void RecheckOutOfMemory(Engine& e);

// Before a write that will add `growth` bytes: admitted when the memory in
// use plus the growth stays under MaxMemory, after an eviction pass where
// needed; the growth then counts in the running figure. Refused with the
// OOM reply otherwise (false), and always when the growth alone passes the
// limit.
bool AdmitGrowth(Client* c, uint64_t growth);

// Before storing a value of about `bytes` that the command has built (and
// so already holds): when it is large the allocator is measured again, and
// over MaxMemory an eviction pass runs; false with the OOM reply when the
// limit still does not hold. The caller frees the value then.
bool AdmitBuilt(Client* c, uint64_t bytes);

// Where a client's reply stood before a command.
struct ReplyMark {
  int64_t bufpos = 0;
  size_t blocks = 0;
  int64_t tailUsed = 0;
  bool operator==(const ReplyMark&) const = default;
};
ReplyMark MarkReply(const Client* c);

// A command whose allocation failed: it fails with the OOM error when none
// of its reply was added since `before`; otherwise the client is closed
// after what it got, since a partial reply cannot be taken back.
void CommandOutOfMemory(Client* c, const ReplyMark& before);

// Takes the client's reply back to `mark`, dropping what was added since;
// false when it cannot (a deferred length moved earlier bytes).
bool RestoreReply(Client* c, const ReplyMark& mark);

// Runs `add`, which adds one whole answer to the client's reply and last
// makes the change it stands for, by a step that is whole or not at all:
// when an allocation fails part-way the reply goes back to where it stood
// and the failure goes on, so the client gets both or neither.
template <class F>
void AddReplyWhole(Client* c, F&& add) {
  const ReplyMark mark = MarkReply(c);
  util::ScopeExit restore([&]() noexcept { RestoreReply(c, mark); });
  add();
  restore.Dismiss();
}

}  // namespace velk::engine
