#pragma once
// The one table of upward calls: what a folder calls in the folders above it
// (or beside it on its floor, which it may not include either). Every slot
// starts as a default that does nothing or refuses; the assembly installs
// the real operations once, at start-up. Callers use the wrappers in
// namespace up and never name the table.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "define/define.h"
#include "util/error.h"

namespace velk::engine {

struct Engine;
struct Client;
struct Command;
struct User;
struct RequestScan;
using Argv = std::span<const std::string_view>;
struct DB;
struct rdbSaveInfo;

int FreeMemoryWithoutEviction(Engine& e);
void TrimFreedMemoryNow(std::atomic<bool>* pending);
struct StreamBlockRequest;

struct Upcalls {
  // Called by core: start-up steps left to the loop, cron, before-sleep,
  // shutdown.
  // Evicts keys while the memory limit is passed; C_ERR when it cannot.
  int (*FreeMemoryIfNeededAndSafe)(Engine& e) = FreeMemoryWithoutEviction;
  // While a background save or an append-only rewrite runs (to disk or for
  // replicas), streams its next key records to the snapshot writer.
  void (*sendBgsaveData)(Engine& e) = [](Engine&) {};
  // The sentinel's periodic work, in sentinel mode.
  void (*sentinelTimer)(Engine& e) = [](Engine&) {};
  // One expiry cycle of the given kind (slow in the cron, fast before sleep).
  void (*ActiveExpireCycle)(Engine& e, int type) = [](Engine&, int) {};
  // Every tenth cron run: client timeouts and idle MIGRATE links.
  void (*clientsCron)(Engine& e) = [](Engine&) {};
  // Starts an append-only rewrite; C_ERR when it cannot.
  int (*rewriteAppendOnlyFileBackground)(Engine& e) = [](Engine&) { return define::C_ERR; };
  // Fills `rsi` with the replication facts a snapshot keeps; null for none.
  rdbSaveInfo* (*rdbPopulateSaveInfo)(Engine& e, rdbSaveInfo* rsi) =
      [](Engine&, rdbSaveInfo*) -> rdbSaveInfo* { return nullptr; };
  // Starts a background save to `file`.
  util::Error (*rdbSaveBackground)(Engine& e, const std::string& file, rdbSaveInfo* rsi) =
      [](Engine&, const std::string&, rdbSaveInfo*) { return util::MakeError("ERR background saving is not available"); };
  // Saves to `file` on this thread.
  util::Error (*rdbSave)(Engine& e, const std::string& file, rdbSaveInfo* rsi) =
      [](Engine&, const std::string&, rdbSaveInfo*) { return util::MakeError("ERR saving is not available"); };
  // A background save ended: the disk or replica completion, by child type.
  void (*backgroundSaveDoneHandler)(Engine& e, int exitcode, int bysignal) = [](Engine&, int, int) {};
  // A background rewrite ended.
  void (*backgroundRewriteDoneHandler)(Engine& e, int exitcode, int bysignal) = [](Engine&, int, int) {};
  // Stops a running background save or transfer and runs its completion.
  void (*stopRunningSave)(Engine& e) = [](Engine&) {};
  // Writes the append-only buffer out (and syncs by policy).
  void (*flushAppendOnlyFile)(Engine& e, bool force) = [](Engine&, bool) {};
  // Writes the append-only buffer and syncs the file, after the files
  // written before it.
  util::Error (*aofFlushAndSync)(Engine& e) = [](Engine&) { return util::Error{}; };
  void (*replicationCron)(Engine& e) = [](Engine&) {};
  // The cluster's cron and before-sleep work, in cluster mode.
  void (*clusterCron)(Engine& e) = [](Engine&) {};
  void (*clusterBeforeSleep)(Engine& e) = [](Engine&) {};
  // Answers the WAIT callers whose replicas have acknowledged enough.
  void (*ProcessClientsWaitingReplicas)(Engine& e) = [](Engine&) {};
  // Runs the requests of the clients unblocked since the last pass.
  void (*ProcessUnblockedClients)(Engine& e) = [](Engine&) {};
  // The read and write passes over the pending clients; the count handled.
  int (*handleClientsWithPendingReadsUsingThreads)(Engine& e) = [](Engine&) { return 0; };
  int (*handleClientsWithPendingWritesUsingThreads)(Engine& e) = [](Engine&) { return 0; };
  // Lets out the replies held for the append-only buffer once it is all in
  // the file.
  void (*ReleaseWrittenReplies)(Engine& e) = [](Engine&) {};
  // Writes the pending replies on the loop's own thread; the count written.
  int (*HandleClientsWithPendingWrites)(Engine& e) = [](Engine&) { return 0; };
  // Runs, on the loop's own thread, the requests read but not run yet (a
  // read pass a long script interrupted); the count of clients run.
  int (*RunReadRequests)(Engine& e) = [](Engine&) { return 0; };
  // The network's end of before-sleep: the close queue and TLS hand-over.
  void (*NetBeforeSleep)(Engine& e) = [](Engine&) {};
  // Writes what the replicas' output buffers hold.
  void (*flushSlavesOutputBuffers)(Engine& e) = [](Engine&) {};
  // Closes every listener, the cluster bus's included.
  void (*closeListeningSockets)(Engine& e) = [](Engine&) {};
  // Frees every client.
  void (*freeAllClients)(Engine& e) = [](Engine&) {};
  // Ends a client pause and releases every paused client.
  void (*unpauseClients)(Engine& e) = [](Engine&) {};
  // Builds database `id` of the engine; null where no keyspace is built.
  DB* (*NewDb)(int id, Engine& e) = [](int, Engine&) -> DB* { return nullptr; };
  // Closes and frees a database.
  void (*CloseDb)(DB* db) = [](DB*) {};
  // Stops the background job workers.
  void (*BioKillThreads)() = [] {};
  // Joins the rewrite, saver, sync and handshake threads (at shutdown).
  void (*StopBackgroundThreads)(Engine& e) = [](Engine&) {};
  // Hands the allocator's free memory back to the system, on a background
  // worker where one runs; clears *pending when done.
  void (*TrimFreedMemory)(std::atomic<bool>* pending) = TrimFreedMemoryNow;
  // Redirects a client blocked on keys now served elsewhere; true if so.
  bool (*clusterRedirectBlockedClientIfNeeded)(Client* c) = [](Client*) { return false; };

  // Called by net: a parsed request handed up, client teardown.
  // Checks and runs a parsed request; C_ERR only for QUIT.
  int (*processCommand)(Client* c) = [](Client*) { return define::C_ERR; };
  // True when a client's requests wait, unread, while a script is busy.
  bool (*ScriptHoldsBack)(const Client* c) = [](const Client*) { return false; };
  // The name the command's record holds.
  std::string_view (*commandName)(const Command* cmd) = [](const Command*) { return std::string_view(); };
  // Hints the keys of the requests queued ahead of the parse.
  size_t (*PrefetchQueuedKeys)(const Client* c, RequestScan* scan) = [](const Client*, RequestScan*) {
    return size_t{0};
  };
  // Whether this pass's replies may leave now, right after the read: true
  // when nothing has to reach the disk before them.
  bool (*RepliesMayLeaveNow)(const Engine& e) = [](const Engine&) { return true; };
  // The read-command workers: set-up, one pass, dropping a freed client.
  void (*initCurrentReadonlyCmdPro)(Engine& e) = [](Engine&) {};
  void (*otherOnebyoneAndLrangeCurrentDeal)(Engine& e) = [](Engine&) {};
  void (*RemoveClientFromReadCmdLists)(Client* c) = [](Client*) {};
  // Whether a new connection must authenticate, and the user it starts as.
  bool (*DefaultUserNeedsAuth)() = [] { return true; };
  User* (*DefaultUser)() = []() -> User* { return nullptr; };
  // Selects a database for a client, building it on first use.
  util::Error (*SelectClientDB)(Client* c, int idx) = [](Client*, int) { return util::MakeError("ERR no keyspace"); };
  // What a client releases when it goes or times out.
  void (*UnBlockClient)(Client* c) = [](Client*) {};
  void (*ReplyToBlockedClientTimedOut)(Client* c) = [](Client*) {};
  void (*UnWatchAllKeys)(Client* c) = [](Client*) {};
  void (*DiscardTransaction)(Client* c) = [](Client*) {};
  int (*PubsubUnsubscribeAllChannels)(Engine& e, Client* c, bool notify) = [](Engine&, Client*, bool) { return 0; };
  int (*PubsubUnsubscribeAllPatterns)(Engine& e, Client* c, bool notify) = [](Engine&, Client*, bool) { return 0; };
  // Replication: the replica list, the master stream passed on, the backlog.
  void (*RemoveFromSlaves)(Engine& e, Client* c) = [](Engine&, Client*) {};
  void (*RefreshGoodSlavesCount)(Engine& e) = [](Engine&) {};
  void (*ReplicationFeedSlavesFromMasterStream)(Engine& e, std::string_view bytes) = [](Engine&, std::string_view) {};
  void (*showLatestBacklog)(Engine& e) = [](Engine&) {};

  // Called by the dispatcher: access control, transactions, blocking,
  // propagation to the file and the replicas.
  // Access control: the client's user may run the command with these
  // arguments (ACL_OK, or the refusal with the refused object in `denied`).
  int (*ACLCheckAllPerm)(Client* c, Command* cmd, Argv argv, std::string* denied) =
      [](Client*, Command*, Argv, std::string*) { return int{define::ACL_DENIED_CMD}; };
  void (*AddACLLogEntry)(Client* c, std::string_view object, int reason, std::string_view user) =
      [](Client*, std::string_view, int, std::string_view) {};
  // C_OK when the user and password match.
  int (*ACLAuthenticateUser)(Client* c, std::string_view user, std::string_view pass) =
      [](Client*, std::string_view, std::string_view) { return int{define::C_ERR}; };
  // Transactions and blocking.
  // False when the queue passed the client's limit and was dropped.
  bool (*QueueMultiCommand)(Client* c) = [](Client*) { return true; };
  void (*BlockClient)(Client* c, define::BLOCKED_TYPE btype) = [](Client*, define::BLOCKED_TYPE) {};
  void (*handleClientsBlockedOnKeys)(Engine& e) = [](Engine&) {};
  // Replica checks and propagation to the file and the replicas (the cron's
  // GETACK too).
  bool (*CheckSlavesAndStale)(Engine& e, Client* c) = [](Engine&, Client*) { return false; };
  // `cmdFlags`: the row's flags of the command (0 for one the server made up).
  void (*feedAppendOnlyFile)(Engine& e, int dbid, Argv argv, define::COMMAND_FLAG cmdFlags) =
      [](Engine&, int, Argv, define::COMMAND_FLAG) {};
  void (*ReplicationFeedSlaves)(Engine& e, int dbid, Argv argv) = [](Engine&, int, Argv) {};
  // A command that failed on an allocation: none of its keys is left an
  // empty container.
  void (*DropEmptyContainers)(Client* c) = [](Client*) {};
  // A change that happened could not be sent to the file, or to the
  // replicas (an allocation failed): each catches up from the data itself.
  void (*AofChangeLost)(Engine& e) = [](Engine&) {};
  void (*ReplicaChangeLost)(Engine& e) = [](Engine&) {};
  // Sends the resulting state of the keys noted from `from` on (a deletion
  // or the whole value each); false when a state could not be made.
  bool (*PropagateKeyStates)(Engine& e, size_t from) = [](Engine&, size_t) { return false; };
  // False after redirecting the client when another node owns the command's keys.
  bool (*clusterPerformHere)(Engine& e, Client* c) = [](Engine&, Client*) { return true; };

  // Called by the keyspace, pub/sub, the types and the feature folders.
  // Keyspace notification: publishes message on channel; the receivers.
  int (*pubsubPublishMessage)(Engine& e, std::string_view channel, std::string_view message) =
      [](Engine&, std::string_view, std::string_view) { return 0; };
  // PUBLISH in cluster mode: broadcasts the message on the cluster bus.
  void (*clusterPublish)(Engine& e, std::string_view channel, std::string_view message) =
      [](Engine&, std::string_view, std::string_view) {};
  // Data was added under key: clients blocked on it are served.
  void (*signalKeyAsReady)(DB* db, std::string_view key) = [](DB*, std::string_view) {};
  // Blocks an XREAD/XREADGROUP client on its streams.
  void (*BlockForStreams)(Client* c, const StreamBlockRequest& req) = [](Client*, const StreamBlockRequest&) {};
  // Online replicas that acknowledged at least offset (WAIT).
  int64_t (*ReplicationCountAcksByOffset)(Engine& e, int64_t offset) = [](Engine&, int64_t) -> int64_t { return 0; };
  // The end time of a running cluster manual failover (0: none).
  int64_t (*clusterManualFailoverEnd)(Engine& e) = [](Engine&) -> int64_t { return 0; };
  // A replica loading a snapshot keeps its replication facts as the cached
  // master.
  util::Error (*replicationCacheMasterUsingMyself)(Engine& e) = [](Engine&) {
    return util::MakeError("ERR no replication");
  };
};

// Installs the whole table; the assembly calls it once at start-up.
void InstallUpcalls(const Upcalls& u);

// The installed table, for tests that swap a slot to watch it.
Upcalls& UpcallsForTest();

namespace upcalls_detail {
extern Upcalls table;
}

namespace up {
// One inline wrapper per slot, in the order of the table.

// Called by core.
inline int FreeMemoryIfNeededAndSafe(Engine& e) { return upcalls_detail::table.FreeMemoryIfNeededAndSafe(e); }
inline void sendBgsaveData(Engine& e) { upcalls_detail::table.sendBgsaveData(e); }
inline void sentinelTimer(Engine& e) { upcalls_detail::table.sentinelTimer(e); }
inline void ActiveExpireCycle(Engine& e, int type) { upcalls_detail::table.ActiveExpireCycle(e, type); }
inline void clientsCron(Engine& e) { upcalls_detail::table.clientsCron(e); }
inline int rewriteAppendOnlyFileBackground(Engine& e) {
  return upcalls_detail::table.rewriteAppendOnlyFileBackground(e);
}
inline rdbSaveInfo* rdbPopulateSaveInfo(Engine& e, rdbSaveInfo* rsi) {
  return upcalls_detail::table.rdbPopulateSaveInfo(e, rsi);
}
inline util::Error rdbSaveBackground(Engine& e, const std::string& file, rdbSaveInfo* rsi) {
  return upcalls_detail::table.rdbSaveBackground(e, file, rsi);
}
inline util::Error rdbSave(Engine& e, const std::string& file, rdbSaveInfo* rsi) {
  return upcalls_detail::table.rdbSave(e, file, rsi);
}
inline void backgroundSaveDoneHandler(Engine& e, int exitcode, int bysignal) {
  upcalls_detail::table.backgroundSaveDoneHandler(e, exitcode, bysignal);
}
inline void backgroundRewriteDoneHandler(Engine& e, int exitcode, int bysignal) {
  upcalls_detail::table.backgroundRewriteDoneHandler(e, exitcode, bysignal);
}
inline void stopRunningSave(Engine& e) { upcalls_detail::table.stopRunningSave(e); }
inline void flushAppendOnlyFile(Engine& e, bool force) { upcalls_detail::table.flushAppendOnlyFile(e, force); }
inline util::Error aofFlushAndSync(Engine& e) { return upcalls_detail::table.aofFlushAndSync(e); }
inline void replicationCron(Engine& e) { upcalls_detail::table.replicationCron(e); }
inline void clusterCron(Engine& e) { upcalls_detail::table.clusterCron(e); }
inline void clusterBeforeSleep(Engine& e) { upcalls_detail::table.clusterBeforeSleep(e); }
inline void ProcessClientsWaitingReplicas(Engine& e) { upcalls_detail::table.ProcessClientsWaitingReplicas(e); }
inline void ProcessUnblockedClients(Engine& e) { upcalls_detail::table.ProcessUnblockedClients(e); }
inline int handleClientsWithPendingReadsUsingThreads(Engine& e) {
  return upcalls_detail::table.handleClientsWithPendingReadsUsingThreads(e);
}
inline int handleClientsWithPendingWritesUsingThreads(Engine& e) {
  return upcalls_detail::table.handleClientsWithPendingWritesUsingThreads(e);
}
inline void ReleaseWrittenReplies(Engine& e) { upcalls_detail::table.ReleaseWrittenReplies(e); }
inline int HandleClientsWithPendingWrites(Engine& e) { return upcalls_detail::table.HandleClientsWithPendingWrites(e); }
inline int RunReadRequests(Engine& e) { return upcalls_detail::table.RunReadRequests(e); }
inline void NetBeforeSleep(Engine& e) { upcalls_detail::table.NetBeforeSleep(e); }
inline void flushSlavesOutputBuffers(Engine& e) { upcalls_detail::table.flushSlavesOutputBuffers(e); }
inline void closeListeningSockets(Engine& e) { upcalls_detail::table.closeListeningSockets(e); }
inline void freeAllClients(Engine& e) { upcalls_detail::table.freeAllClients(e); }
inline void unpauseClients(Engine& e) { upcalls_detail::table.unpauseClients(e); }
inline DB* NewDb(int id, Engine& e) { return upcalls_detail::table.NewDb(id, e); }
inline void CloseDb(DB* db) { upcalls_detail::table.CloseDb(db); }
inline void BioKillThreads() { upcalls_detail::table.BioKillThreads(); }
inline void StopBackgroundThreads(Engine& e) { upcalls_detail::table.StopBackgroundThreads(e); }
inline void TrimFreedMemory(std::atomic<bool>* pending) { upcalls_detail::table.TrimFreedMemory(pending); }
inline bool clusterRedirectBlockedClientIfNeeded(Client* c) {
  return upcalls_detail::table.clusterRedirectBlockedClientIfNeeded(c);
}

// Called by net.
inline int processCommand(Client* c) { return upcalls_detail::table.processCommand(c); }
inline bool ScriptHoldsBack(const Client* c) { return upcalls_detail::table.ScriptHoldsBack(c); }
inline std::string_view commandName(const Command* cmd) { return upcalls_detail::table.commandName(cmd); }
inline size_t PrefetchQueuedKeys(const Client* c, RequestScan* scan) {
  return upcalls_detail::table.PrefetchQueuedKeys(c, scan);
}
inline bool RepliesMayLeaveNow(const Engine& e) { return upcalls_detail::table.RepliesMayLeaveNow(e); }
inline void initCurrentReadonlyCmdPro(Engine& e) { upcalls_detail::table.initCurrentReadonlyCmdPro(e); }
inline void otherOnebyoneAndLrangeCurrentDeal(Engine& e) { upcalls_detail::table.otherOnebyoneAndLrangeCurrentDeal(e); }
inline void RemoveClientFromReadCmdLists(Client* c) { upcalls_detail::table.RemoveClientFromReadCmdLists(c); }
inline bool DefaultUserNeedsAuth() { return upcalls_detail::table.DefaultUserNeedsAuth(); }
inline User* DefaultUser() { return upcalls_detail::table.DefaultUser(); }
inline util::Error SelectClientDB(Client* c, int idx) { return upcalls_detail::table.SelectClientDB(c, idx); }
inline void UnBlockClient(Client* c) { upcalls_detail::table.UnBlockClient(c); }
inline void ReplyToBlockedClientTimedOut(Client* c) { upcalls_detail::table.ReplyToBlockedClientTimedOut(c); }
inline void UnWatchAllKeys(Client* c) { upcalls_detail::table.UnWatchAllKeys(c); }
inline void DiscardTransaction(Client* c) { upcalls_detail::table.DiscardTransaction(c); }
inline int PubsubUnsubscribeAllChannels(Engine& e, Client* c, bool notify) {
  return upcalls_detail::table.PubsubUnsubscribeAllChannels(e, c, notify);
}
inline int PubsubUnsubscribeAllPatterns(Engine& e, Client* c, bool notify) {
  return upcalls_detail::table.PubsubUnsubscribeAllPatterns(e, c, notify);
}
inline void RemoveFromSlaves(Engine& e, Client* c) { upcalls_detail::table.RemoveFromSlaves(e, c); }
inline void RefreshGoodSlavesCount(Engine& e) { upcalls_detail::table.RefreshGoodSlavesCount(e); }
inline void ReplicationFeedSlavesFromMasterStream(Engine& e, std::string_view bytes) {
  upcalls_detail::table.ReplicationFeedSlavesFromMasterStream(e, bytes);
}
inline void showLatestBacklog(Engine& e) { upcalls_detail::table.showLatestBacklog(e); }

// Called by the dispatcher.
inline int ACLCheckAllPerm(Client* c, Command* cmd, Argv argv, std::string* denied) {
  return upcalls_detail::table.ACLCheckAllPerm(c, cmd, argv, denied);
}
inline void AddACLLogEntry(Client* c, std::string_view object, int reason, std::string_view user) {
  upcalls_detail::table.AddACLLogEntry(c, object, reason, user);
}
inline int ACLAuthenticateUser(Client* c, std::string_view user, std::string_view pass) {
  return upcalls_detail::table.ACLAuthenticateUser(c, user, pass);
}
inline bool QueueMultiCommand(Client* c) { return upcalls_detail::table.QueueMultiCommand(c); }
inline void BlockClient(Client* c, define::BLOCKED_TYPE btype) { upcalls_detail::table.BlockClient(c, btype); }
inline void handleClientsBlockedOnKeys(Engine& e) { upcalls_detail::table.handleClientsBlockedOnKeys(e); }
inline bool CheckSlavesAndStale(Engine& e, Client* c) { return upcalls_detail::table.CheckSlavesAndStale(e, c); }
inline void feedAppendOnlyFile(Engine& e, int dbid, Argv argv, define::COMMAND_FLAG cmdFlags = 0) {
  upcalls_detail::table.feedAppendOnlyFile(e, dbid, argv, cmdFlags);
}
inline void ReplicationFeedSlaves(Engine& e, int dbid, Argv argv) {
  upcalls_detail::table.ReplicationFeedSlaves(e, dbid, argv);
}
// Both halves: the file and the replicas catch up from the data.
inline void PropagationLost(Engine& e) {
  upcalls_detail::table.AofChangeLost(e);
  upcalls_detail::table.ReplicaChangeLost(e);
}
inline bool PropagateKeyStates(Engine& e, size_t from) { return upcalls_detail::table.PropagateKeyStates(e, from); }
inline void DropEmptyContainers(Client* c) { upcalls_detail::table.DropEmptyContainers(c); }
inline bool clusterPerformHere(Engine& e, Client* c) { return upcalls_detail::table.clusterPerformHere(e, c); }

// Keyspace, pub/sub, the types and the feature folders.
inline int pubsubPublishMessage(Engine& e, std::string_view channel, std::string_view message) {
  return upcalls_detail::table.pubsubPublishMessage(e, channel, message);
}
inline void clusterPublish(Engine& e, std::string_view channel, std::string_view message) {
  upcalls_detail::table.clusterPublish(e, channel, message);
}
inline void signalKeyAsReady(DB* db, std::string_view key) { upcalls_detail::table.signalKeyAsReady(db, key); }
inline void BlockForStreams(Client* c, const StreamBlockRequest& req) { upcalls_detail::table.BlockForStreams(c, req); }
inline int64_t ReplicationCountAcksByOffset(Engine& e, int64_t offset) {
  return upcalls_detail::table.ReplicationCountAcksByOffset(e, offset);
}
inline int64_t clusterManualFailoverEnd(Engine& e) { return upcalls_detail::table.clusterManualFailoverEnd(e); }
inline util::Error replicationCacheMasterUsingMyself(Engine& e) {
  return upcalls_detail::table.replicationCacheMasterUsingMyself(e);
}
}  // namespace up

}  // namespace velk::engine
