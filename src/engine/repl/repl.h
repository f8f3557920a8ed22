#pragma once
// repl/: replication. The backlog and the stream fed to replicas, the
// master side of SYNC/PSYNC and the snapshot sent to replicas (from the
// file, or streamed by a forked child straight to their sockets), the
// replica's link to its master (handshake, PSYNC, transfer and load, master
// client), the replication cron, REPLCONF/REPLICAOF/ROLE and the replica
// gates, the WAIT acknowledgement count, and FAILOVER. It may call net/
// (clients, replies, connections), keyspace/ (flushing databases), core/
// (the engine record, pause), command/call.h and persist/ (the snapshot
// stream the forked child writes); snapshots are saved and loaded through
// the table of upward calls (core/upcalls.h) and the loader hook below.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/net/client.h"
#include "util/error.h"

namespace velk::conf {
struct Conf;
}

namespace velk::engine {

struct Engine;
struct Connection;
struct rdbSaveInfo;

// Link states of a replica (0, 1 and 15 are declared with the engine).
inline constexpr int REPL_STATE_CONNECTING = 2;
inline constexpr int REPL_STATE_RECEIVE_PONG = 3;
inline constexpr int REPL_STATE_SEND_AUTH = 4;
inline constexpr int REPL_STATE_RECEIVE_AUTH = 5;
inline constexpr int REPL_STATE_SEND_PORT = 6;
inline constexpr int REPL_STATE_RECEIVE_PORT = 7;
inline constexpr int REPL_STATE_SEND_IP = 8;
inline constexpr int REPL_STATE_RECEIVE_IP = 9;
inline constexpr int REPL_STATE_SEND_CAPA = 10;
inline constexpr int REPL_STATE_RECEIVE_CAPA = 11;
inline constexpr int REPL_STATE_SEND_PSYNC = 12;
inline constexpr int REPL_STATE_RECEIVE_PSYNC = 13;
inline constexpr int REPL_STATE_TRANSFER = 14;

// Outcomes of the replica's PSYNC.
inline constexpr int PSYNC_WRITE_ERROR = 0;
inline constexpr int PSYNC_WAIT_REPLY = 1;
inline constexpr int PSYNC_CONTINUE = 2;
inline constexpr int PSYNC_FULLRESYNC = 3;
inline constexpr int PSYNC_NOT_SUPPORTED = 4;
inline constexpr int PSYNC_TRY_LATER = 5;

inline constexpr int SYNC_CMD_READ = 1;
inline constexpr int SYNC_CMD_WRITE = 2;

// FAILOVER states.
inline constexpr int NO_FAILOVER = 0;
inline constexpr int FAILOVER_WAIT_FOR_SYNC = 1;
inline constexpr int FAILOVER_IN_PROGRESS = 2;

inline constexpr int64_t REPL_MAX_WRITTEN_BEFORE_FSYNC = 8388608;
inline constexpr int64_t REPL_SYNCIO_TIMEOUT_MS = 5000;
inline constexpr size_t REPL_TRANSFER_READ_LEN = 4096;
inline constexpr size_t REPL_BULK_PIECE_LEN = 16384;
inline constexpr size_t REPL_EOF_MARK_LEN = 40;
inline constexpr int64_t REPL_BACKLOG_SHOW_LEN = 256;

// Loads the snapshot a replica received from its master.
util::Error loadSnapshot(Engine& e, const std::string& path, rdbSaveInfo* rsi);
// Tests replace the loader of a received snapshot; null makes a replica
// refuse a transfer (with a log line) before touching its data.
using SnapshotLoader = util::Error (*)(Engine& e, const std::string& path, rdbSaveInfo* rsi);
void SetSnapshotLoaderForTest(SnapshotLoader load);

// Backlog and feeding replicas.
// The backlog a first replica makes, of the configured size, or of
// kFallbackBacklog when that size cannot be had.
inline constexpr int64_t kFallbackBacklog = 1 << 20;
void CreateReplicationBacklog(Engine& e);
// Replaces the backlog with an empty one of `size` bytes; false, the
// backlog as it was, when that many bytes cannot be had.
bool NewReplicationBacklog(Engine& e, int64_t size);
void FreeReplicationBacklog(Engine& e);
void FeedReplicationBacklog(Engine& e, std::string_view bytes);
void ReplicationFeedSlaves(Engine& e, int dbid, Argv argv);
// A change that happened could not be sent to the replicas (an allocation
// failed): they take a full copy.
void ReplicaChangeLost(Engine& e);
void ReplicationFeedSlavesFromMasterStream(Engine& e, std::string_view bytes);
// The stream offset up to which a replica's socket has taken the stream: the
// most it may acknowledge (0 while it waits for its snapshot to start).
int64_t replicaSentOffset(const Engine& e, const Client* s);
void shiftReplicationId(Engine& e);
void ClearReplicationId2(Engine& e);
void RemoveFromSlaves(Engine& e, Client* c);
// The IP a replica is known by (announced, else its peer); empty when unknown.
std::string replicaAddress(const Client* s);
void flushSlavesOutputBuffers(Engine& e);
void showLatestBacklog(Engine& e);
// The latest `n` bytes of the stream held by the backlog (fewer when it holds less).
std::string LatestBacklogBytes(const Engine& e, int64_t n);
// Queues the backlog from `offset` to `c`; the number of bytes queued.
int64_t addReplyReplicationBacklog(Engine& e, Client* c, int64_t offset);

// Master side.
void Sync(Engine& e, Client* c);
int masterTryPartialResynchronization(Engine& e, Client* c);
util::Error replicationSetupSlaveForFullResync(Engine& e, Client* slave, int64_t offset);
util::Error startBgsaveForReplication(Engine& e, int mincapa);
// The end of a snapshot for the replicas waiting for it; then, unless
// `startNext` is false, a snapshot for the replicas that wait for a new one.
void updateSlavesWaitingBgsave(Engine& e, int bgsaveerr, int type, bool startNext = true);
void sendBulkToSlave(Connection* conn);

// Diskless transfer: a forked child streams the snapshot to the replicas
// waiting for one; the cron collects it and runs the completion.
util::Error rdbSaveToSlavesSockets(Engine& e, rdbSaveInfo* rsi);
void backgroundSaveDoneHandlerSocket(Engine& e, int exitcode, int bysignal);
void checkTransferChild(Engine& e);
// Ends the running transfer child (SIGUSR1), collects it and runs the
// transfer's completion; true when the child had succeeded first.
bool stopTransferChild(Engine& e);

// Replica link.
util::Error replicationSetMaster(Engine& e, const std::string& host, int port);
void replicationUnsetMaster(Engine& e);
void DisconnectSlaves(Engine& e);
util::Error connectWithMaster(Engine& e);
void undoConnectWithMaster(Engine& e);
bool CancelReplicationHandshake(Engine& e);
std::string SendSynchronousCommand(Engine& e, int mode, Connection* conn,
                                   const std::vector<std::string>& words);
void syncWithMaster(Connection* conn);
int SlaveTryPartialResynchronization(Engine& e, Connection* conn, bool readReply);
// The listening port announced to the master.
int64_t ReplicaAnnouncedPort(const conf::Conf& c);

// Transfer, load and master client.
void readSyncBulkPayload(Connection* conn);
void replicationAbortSyncTransfer(Engine& e);
void replicationSendNewlineToMaster(Engine& e);
void ReplicationEmptyDbCallback(void* privdata);
void restartAOFAfterSYNC(Engine& e);
util::Error ReplicationCreateMasterClient(Engine& e, Connection* conn, int dbid);
util::Error replicationCacheMasterUsingMyself(Engine& e);
void replicationDiscardCachedMaster(Engine& e);
void replicationResurrectCachedMaster(Engine& e, Connection* conn);
void replicationSendAck(Engine& e);
// Keeps the last 40 bytes of an end-mark transfer after a read of `got`.
void UpdateLastBytes(char* lastbytes, std::string_view got);

// Cron, commands and gates.
void replicationCron(Engine& e);
bool CheckSlavesAndStale(Engine& e, Client* c);
void RefreshGoodSlavesCount(Engine& e);
int64_t ReplicationCountAcksByOffset(Engine& e, int64_t offset);
void ProcessClientsWaitingReplicas(Engine& e);
void ReplConf(Engine& e, Client* c);
void Replicaof(Engine& e, Client* c);
void Role(Engine& e, Client* c);
// The link state as ROLE shows it.
const char* ReplStateText(int state);

// FAILOVER.
void failover(Engine& e, Client* c);
void updateFailoverStatus(Engine& e);
void abortFailover(Engine& e, const std::string& reason);
void clearFailoverState(Engine& e);
Client* findReplica(Engine& e, const std::string& host, int port);

// Command handlers.
void execSync(Client* c);
void execReplConf(Client* c);
void execReplicaof(Client* c);
void execRole(Client* c);
void execFailover(Client* c);

// A background save ended: the disk or replica completion by child type,
// then the replicas waiting for it.
void backgroundSaveDoneHandler(Engine& e, int exitcode, int bysignal);
// Stops the running save, to disk or to replica sockets, and runs its
// completion: the replicas waiting for it are dropped and sync again. The
// next snapshot for waiting replicas is left to the replication cron, since
// a stop comes from inside a command, a sync or the shutdown.
void stopRunningSave(Engine& e);


struct CommandRows;
// Adds the rows of the replication commands to the table's rows.
void RegisterReplicationCommands(CommandRows& rows);

}  // namespace velk::engine
