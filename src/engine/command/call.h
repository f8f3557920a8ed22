#pragma once
// The request checks and the call path: Call (MONITOR feed, timing, slow
// log, statistics) and what a call propagates.
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conf/conf.h"
#include "define/define.h"
#include "engine/command/commands.h"
#include "engine/net/client.h"
#include "engine/core/upcalls.h"
#include "engine/net/clockchain.h"
#include "engine/net/loopconf.h"

namespace velk::engine {

struct SlowLogEntry {
  int64_t id = 0;
  int64_t time = 0;
  int64_t duration = 0;
  std::vector<std::string> argv;
  std::string addr;
  std::string name;
};

// The checks a complete request passes before it runs; C_ERR only for QUIT.
// On the master's link a command that failed for want of memory, or that
// answered an error and changed nothing, did not apply here: the master
// sends only what it applied. It marks the link (masterApplyFailed), which
// the read path then drops for a full copy instead of counting the command
// as applied and passing it on.
int processCommand(Client* c);
// The names of the request checks, in the order they run.
std::span<const std::string_view> RequestCheckNames();
// True when a client's requests wait, unread, while a script runs past its
// limit (the caller rules say Defer).
bool ScriptHoldsBack(const Client* c);
// Runs one checked command with the given call flags.
void Call(Client* c, define::CMD_CALL_FLAG flags);
// Writes one command to the append-only file and the replicas, as the
// targets say, named by its row `cmd` whatever argv[0] holds.
void Propagate(Engine& e, const Command& cmd, Argv argv, int dbid, define::PROPAGATE_TARGET targets);
void execCommandPropagateMulti(Engine& e, int dbid);
void execCommandPropagateExec(Engine& e, int dbid);
// What follows a propagation that failed for want of memory: the rest is
// lost to the file and the replicas, which then catch up from the data, and
// a MULTI block left open outside EXEC is closed.
void PropagationFailed(Engine& e, int dbid);
// Runs `send` (Propagate calls) for changes that have happened; a failed
// allocation part way ends as PropagationFailed, never in the caller.
template <typename Send>
void PropagateOrLose(Engine& e, int dbid, Send&& send) {
  try {
    send();
  } catch (const std::bad_alloc&) {
    PropagationFailed(e, dbid);
  }
}
void slowlogPushEntryIfNeeded(Engine& e, Client* c, int64_t duration);
void ReplicationFeedMonitors(Engine& e, Client* c, Argv argv);
// The argument list of a request of `cmd` as shown to MONITOR and the slow
// log: the row's redaction replaces passwords by "(redacted)".
std::vector<std::string> RedactedArgv(const Command* cmd, Argv argv);
// What a slow-log entry keeps of the arguments: redacted as above, at most
// SLOWLOG_ENTRY_MAX_ARGC of them (the last then tells how many more there
// were) and SLOWLOG_ENTRY_MAX_STRING bytes of each (a cut one tells how many
// more bytes it had).
inline constexpr size_t SLOWLOG_ENTRY_MAX_ARGC = 32;
inline constexpr size_t SLOWLOG_ENTRY_MAX_STRING = 128;
std::vector<std::string> SlowLogArgv(const Command* cmd, Argv argv);
// Empties the slow log (entries are owned by it).
void SlowLogReset(Engine& e);

// The request becomes row `row` with the arguments `args` (the words after
// the name): what the call path then propagates, under the row's own name.
void RewriteClientCommandVector(Client* c, Command& row, std::vector<std::string> args);
inline void RewriteClientCommandVector(Client* c, RowId row, std::vector<std::string> args) {
  RewriteClientCommandVector(c, RowCommand(row), std::move(args));
}

// The command's error reply text for an unknown command.
std::string UnknownCommandError(Argv argv);

// Connection commands (PING, ECHO, SELECT, HELLO, CLIENT).
void execPing(Client* c);
void execEcho(Client* c);
void execSelect(Client* c);
void execHello(Client* c);
void execClient(Client* c);
// True when the name was set or cleared; false after the name error.
bool clientSetNameOrReply(Client* c, std::string_view name);

struct CommandRows;
// Adds the rows of the connection commands to the table's rows.
void RegisterConnectionCommands(CommandRows& rows);

}  // namespace velk::engine
