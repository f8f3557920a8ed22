#pragma once
// What each kind of caller may run, by the effects in the command rows'
// flags (define.h, narrowed per request by the rows' argument tests), and
// what the rest meets. Every caller is checked here before a command runs.
#include <cstdint>
#include <span>

#include "engine/command/commands.h"

namespace velk::engine {

enum class Caller : uint8_t {
  Client,      // an ordinary client
  MasterLink,  // a replica's link to its master: the master's stream
  ReplicaLink, // a master's link to one of its replicas
  FileLoader,  // the fake client replaying the append-only file
  Script,      // the scripting client, for a script's calls
  BusyScript,  // a client other than the script's while a script runs past its limit
  BusyLink,    // the master link while a script runs past its limit
};

enum class Verdict : uint8_t {
  Run,
  Refuse,  // an error reply (or, for the loader, a fatal format error)
  Ignore,  // skipped with a log line; a stream goes on past it
  Close,   // the link is closed without a reply
  Defer,   // waits, unread, until the script ends
};

struct CallerRule {
  Caller who;
  COMMAND_FLAG allow;  // a command runs only with one of these
  COMMAND_FLAG deny;   // and with none of these
  Verdict otherwise;
};

// The rules, one row per kind of caller, in the order of Caller.
std::span<const CallerRule> CallerRules();

// What a caller of kind `who` does with a request of `effects` (the flags
// RequestEffects gives; 0 for an unknown command).
Verdict CallerVerdict(Caller who, COMMAND_FLAG effects);

// What a call made by a script run for a caller of kind `who` meets, on
// top of the scripting rule: a call that only reads runs; anything else
// meets the caller's own rule, so a script carries no more than its caller.
Verdict ScriptCallVerdict(Caller who, COMMAND_FLAG effects);

// The kind of a caller: a link, the append-only loader, the scripting
// client or an ordinary client.
Caller CallerOf(const Client& c);

// The rule a caller of kind `who` meets while a script runs past its limit,
// on top of its own: Run for the kinds the script does not hold back.
Verdict VerdictWhileScriptBusy(Caller who, COMMAND_FLAG effects);

}  // namespace velk::engine
