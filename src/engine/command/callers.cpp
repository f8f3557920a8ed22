#include "engine/command/callers.h"

#include "engine/net/client.h"
#include "util/text.h"

namespace velk::engine {

using namespace velk::define;

namespace {

// What a file or a master's stream may carry beyond the writes never does
// any of these.
constexpr COMMAND_FLAG kNotInAStream =
    CMD_BLOCKS | CMD_SUBSCRIBES | CMD_SNAPSHOT | CMD_PAUSES | CMD_SHUTDOWN | CMD_REPLICATION;

// A call that only reads: it changes nothing, or it is a read that keeps a
// cache of its own up to date.
bool onlyReads(COMMAND_FLAG effects) {
  if (effects & (CMD_WRITE | CMD_ADMIN | kNotInAStream)) return false;
  return !(effects & CMD_MAY_REPLICATE) || (effects & CMD_READONLY);
}

// Every command has a flag (at least its fast or slow category).
constexpr COMMAND_FLAG kAny = ~COMMAND_FLAG{0};

constexpr CallerRule kRules[] = {
    {Caller::Client, kAny, 0, Verdict::Run},
    {Caller::MasterLink, CMD_WRITE | CMD_MAY_REPLICATE | CMD_STREAM | CMD_LINK, kNotInAStream, Verdict::Ignore},
    {Caller::ReplicaLink, CMD_ACK, 0, Verdict::Close},
    {Caller::FileLoader, CMD_WRITE | CMD_STREAM, kNotInAStream, Verdict::Refuse},
    {Caller::Script, kAny, CMD_NOSCRIPT | CMD_SUBSCRIBES | CMD_SNAPSHOT | CMD_PAUSES | CMD_SHUTDOWN | CMD_REPLICATION,
     Verdict::Refuse},
    // Anything that would land inside the script's unit, or cut a snapshot,
    // a pause or a new replication through it.
    {Caller::BusyScript, kAny, CMD_WRITE | CMD_SNAPSHOT | CMD_PAUSES | CMD_REPLICATION, Verdict::Refuse},
    // Nothing: the stream waits, unread, for the script's end.
    {Caller::BusyLink, 0, 0, Verdict::Defer},
};

static_assert(std::size(kRules) == size_t(Caller::BusyLink) + 1);

constexpr bool rowsInOrder() {
  for (size_t i = 0; i < std::size(kRules); i++)
    if (size_t(kRules[i].who) != i) return false;
  return true;
}
static_assert(rowsInOrder());

bool argIs(const Client& c, int i, std::string_view word) {
  return i < c.argc && util::EqualFold(c.argv[i], word);
}

// The row's flags without `effects` unless `keep`.
COMMAND_FLAG narrowed(COMMAND_FLAG flags, COMMAND_FLAG effects, bool keep) { return keep ? flags : flags & ~effects; }

}  // namespace

std::span<const CallerRule> CallerRules() { return kRules; }

Verdict CallerVerdict(Caller who, COMMAND_FLAG effects) {
  const CallerRule& r = kRules[size_t(who)];
  if ((effects & r.allow) && !(effects & r.deny)) return Verdict::Run;
  return r.otherwise;
}

Verdict ScriptCallVerdict(Caller who, COMMAND_FLAG effects) {
  return onlyReads(effects) ? Verdict::Run : CallerVerdict(who, effects);
}

Caller CallerOf(const Client& c) {
  if (c.HasFlags(CLIENT_MASTER)) return Caller::MasterLink;
  if (c.HasFlags(CLIENT_LOADER)) return Caller::FileLoader;
  if (c.HasFlags(CLIENT_SLAVE) && !c.HasFlags(CLIENT_MONITOR)) return Caller::ReplicaLink;
  if (c.HasFlags(CLIENT_LUA)) return Caller::Script;
  return Caller::Client;
}

Verdict VerdictWhileScriptBusy(Caller who, COMMAND_FLAG effects) {
  if (who == Caller::Client) return CallerVerdict(Caller::BusyScript, effects);
  if (who == Caller::MasterLink) return CallerVerdict(Caller::BusyLink, effects);
  return Verdict::Run;
}

// CLIENT PAUSE and CLIENT UNPAUSE.
COMMAND_FLAG clientEffects(COMMAND_FLAG flags, const Client& c) {
  return narrowed(flags, CMD_PAUSES, argIs(c, 1, "PAUSE") || argIs(c, 1, "UNPAUSE"));
}

// CONFIG SET appendonly yes starts a rewrite.
COMMAND_FLAG configEffects(COMMAND_FLAG flags, const Client& c) {
  bool rewrite = false;
  if (argIs(c, 1, "SET"))
    for (int i = 2; i + 1 < c.argc && !rewrite; i += 2) rewrite = argIs(c, i, "appendonly") && argIs(c, i + 1, "yes");
  return narrowed(flags, CMD_SNAPSHOT, rewrite);
}

// SHUTDOWN NOSAVE saves nothing.
COMMAND_FLAG shutdownEffects(COMMAND_FLAG flags, const Client& c) {
  return narrowed(flags, CMD_SNAPSHOT, !(c.argc == 2 && argIs(c, 1, "NOSAVE")));
}

// XREAD and XREADGROUP block only with a BLOCK option (before STREAMS).
COMMAND_FLAG xreadEffects(COMMAND_FLAG flags, const Client& c) {
  bool blocks = false;
  for (int i = 1; i < c.argc && !blocks && !argIs(c, i, "STREAMS"); i++) blocks = argIs(c, i, "BLOCK");
  return narrowed(flags, CMD_BLOCKS, blocks);
}

// REPLCONF ACK <offset> is a replica's acknowledgement.
COMMAND_FLAG replconfEffects(COMMAND_FLAG flags, const Client& c) {
  return narrowed(flags, CMD_ACK, c.argc == 3 && argIs(c, 1, "ACK"));
}

// CLUSTER FAILOVER pauses the master and swaps roles; CLUSTER REPLICATE and
// CLUSTER RESET change replication.
COMMAND_FLAG clusterEffects(COMMAND_FLAG flags, const Client& c) {
  if (argIs(c, 1, "FAILOVER")) return flags;
  return narrowed(flags & ~CMD_PAUSES, CMD_REPLICATION, argIs(c, 1, "REPLICATE") || argIs(c, 1, "RESET"));
}

// EXEC has the effects of the commands it runs.
COMMAND_FLAG execEffects(COMMAND_FLAG flags, const Client& c) {
  return c.HasFlags(CLIENT_MULTI) ? flags | c.multiState.CmdFlags : flags;
}

}  // namespace velk::engine
