#pragma once
// Command checks, the call path (MONITOR feed, timing, slow log, statistics,
// propagation) and the calls the request path makes into the client
// features and persistence, which install their own operations.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "conf/conf.h"
#include "define/define.h"
#include "engine/net/client.h"

namespace velk::engine {

struct SlowLogEntry {
  int64_t id = 0;
  int64_t time = 0;
  int64_t duration = 0;
  std::vector<std::string> argv;
  std::string addr;
  std::string name;
};

// Operations of the client features (access control, transactions,
// blocking, pub/sub) and of persistence that the request path calls. The
// defaults do nothing or refuse; a subsystem installs its own before the
// server starts serving.
struct FeatureServices {
  // Access control.
  bool (*DefaultUserNeedsAuth)() = nullptr;
  User* (*DefaultUser)() = nullptr;
  int (*ACLCheckAllPerm)(Client* c, Command* cmd, Argv argv, std::string* denied) = nullptr;
  void (*AddACLLogEntry)(Client* c, std::string_view object, int reason, std::string_view user) = nullptr;
  // True when the pair authenticates; sets the client's user.
  bool (*ACLAuthenticateUser)(Client* c, std::string_view user, std::string_view pass) = nullptr;
  // Transactions and watched keys.
  void (*QueueMultiCommand)(Client* c) = nullptr;
  void (*DiscardTransaction)(Client* c) = nullptr;
  void (*UnWatchAllKeys)(Client* c) = nullptr;
  // Blocking.
  void (*BlockClient)(Client* c, BLOCKED_TYPE btype) = nullptr;
  void (*UnBlockClient)(Client* c) = nullptr;
  void (*ReplyToBlockedClientTimedOut)(Client* c) = nullptr;
  void (*handleClientsBlockedOnKeys)(Engine& e) = nullptr;
  bool (*HasReadyKeys)(Engine& e) = nullptr;
  // Publish/subscribe and MONITOR.
  int (*PubsubUnsubscribeAllChannels)(Engine& e, Client* c, bool notify) = nullptr;
  int (*PubsubUnsubscribeAllPatterns)(Engine& e, Client* c, bool notify) = nullptr;
  void (*RemoveFromMonitors)(Engine& e, Client* c) = nullptr;
  // Replication and persistence.
  bool (*CheckSlavesAndStale)(Engine& e, Client* c) = nullptr;
  void (*feedAppendOnlyFile)(Engine& e, int dbid, Argv argv) = nullptr;
  void (*ReplicationFeedSlaves)(Engine& e, int dbid, Argv argv) = nullptr;
  void (*ReplicationFeedSlavesFromMasterStream)(Engine& e, std::string_view bytes) = nullptr;
  void (*FeedReplicationBacklog)(Engine& e, std::string_view bytes) = nullptr;
  void (*replicationCacheMaster)(Engine& e, Client* c) = nullptr;
  void (*RemoveFromSlaves)(Engine& e, Client* c) = nullptr;
  void (*RefreshGoodSlavesCount)(Engine& e) = nullptr;
  void (*showLatestBacklog)(Engine& e) = nullptr;
  // Runs the commands a client buffered meanwhile (the master link after a
  // timed-out script on a replica).
  void (*QueueClientForReprocessing)(Engine& e, Client* c) = nullptr;
};
extern FeatureServices features;

// Set by the last eviction pass when it could not bring memory under the
// limit; memory-growing commands are refused while it is set.
extern bool out_of_memory;
FeatureServices DefaultFeatureServices();

// The configuration record the request path reads, kept per thread until
// the configuration is published again (generation 0: none held yet).
extern thread_local constinit const conf::Conf* loopConfRecord;
extern thread_local constinit uint64_t loopConfGeneration;
const conf::Conf& ReloadLoopConf();
inline const conf::Conf& LoopConf() {
  if (loopConfGeneration == conf::GetConfGeneration()) [[likely]]
    return *loopConfRecord;
  return ReloadLoopConf();
}
inline void RefreshLoopConf() { LoopConf(); }

// Within one parse loop the clock read that ends a command also starts the
// next one; the loop opens and closes the chain.
void BeginClockChain();
void EndClockChain();

// The checks a complete request passes before it runs; C_ERR only for QUIT.
int processCommand(Client* c);
// Runs one checked command with the given call flags.
void Call(Client* c, define::CMD_CALL_FLAG flags);
void Propagate(Engine& e, Command* cmd, Argv argv, int dbid, define::PROPAGATE_TARGET targets);
void execCommandPropagateMulti(Engine& e, int dbid);
void execCommandPropagateExec(Engine& e, int dbid);
void slowlogPushEntryIfNeeded(Engine& e, Client* c, int64_t duration);
void ReplicationFeedMonitors(Engine& e, Client* c, Argv argv);
// The argument list as shown to MONITOR and the slow log: passwords are
// replaced by "(redacted)".
std::vector<std::string> RedactedArgv(Argv argv);
// Empties the slow log (entries are owned by it).
void SlowLogReset(Engine& e);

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
