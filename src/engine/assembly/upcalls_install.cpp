// The one place that fills the table of upward calls.
#include "engine/assembly/upcalls_install.h"

#include <string>
#include <string_view>

#include "conf/conf.h"
#include "define/define.h"
#include "engine/acl/acl.h"
#include "engine/admin/admin.h"
#include "engine/block/block.h"
#include "engine/cluster/cluster.h"
#include "engine/command/commands.h"
#include "engine/command/readworkers.h"
#include "engine/command/call.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/evict/evict.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/expirecycle.h"
#include "engine/keyspace/prefetch.h"
#include "engine/net/batchio.h"
#include "engine/net/connection_tls.h"
#include "engine/net/ioworkers.h"
#include "engine/net/networking.h"
#include "engine/net/pause.h"
#include "engine/net/server.h"
#include "engine/persist/aof.h"
#include "engine/persist/bgsave.h"
#include "engine/persist/bio.h"
#include "engine/persist/rdb.h"
#include "engine/pubsub/pubsub.h"
#include "engine/repl/repl.h"
#include "engine/sentinel/sentinel.h"
#include "engine/types/emptied.h"

namespace velk::engine {

// Builds the table in a local and hands it over whole in one call at the end. Lower folders call
// through it without needing the folders above: block.cpp, for example, counts replica
// acknowledgements with up::ReplicationCountAcksByOffset. It runs while the process initialises
// and again in NewEngine, each time putting the same functions in place.
void InstallEngineUpcalls() {
  // An operation added to Upcalls also needs a line below.
  Upcalls u;

  // core
  u.FreeMemoryIfNeededAndSafe = FreeMemoryIfNeededAndSafe;
  u.sendBgsaveData = sendBgsaveData;
  u.sentinelTimer = sentinelTimer;
  u.ActiveExpireCycle = ActiveExpireCycle;
  u.clientsCron = clientsCron;
  u.rewriteAppendOnlyFileBackground = rewriteAppendOnlyFileBackground;
  u.rdbPopulateSaveInfo = rdbPopulateSaveInfo;
  u.rdbSaveBackground = rdbSaveBackground;
  u.rdbSave = rdbSave;
  u.backgroundSaveDoneHandler = backgroundSaveDoneHandler;
  u.backgroundRewriteDoneHandler = backgroundRewriteDoneHandler;
  u.stopRunningSave = stopRunningSave;
  u.flushAppendOnlyFile = flushAppendOnlyFile;
  u.aofFlushAndSync = aofFlushAndSync;
  u.replicationCron = replicationCron;
  u.clusterCron = clusterCron;
  u.clusterBeforeSleep = clusterBeforeSleep;
  u.ProcessClientsWaitingReplicas = ProcessClientsWaitingReplicas;
  u.ProcessUnblockedClients = ProcessUnblockedClients;
  u.handleClientsWithPendingReadsUsingThreads = handleClientsWithPendingReadsUsingThreads;
  u.handleClientsWithPendingWritesUsingThreads = handleClientsWithPendingWritesUsingThreads;
  u.ReleaseWrittenReplies = ReleaseWrittenReplies;
  u.HandleClientsWithPendingWrites = HandleClientsWithPendingWrites;
  u.RunReadRequests = RunReadRequests;
  u.NetBeforeSleep = NetBeforeSleep;
  u.flushSlavesOutputBuffers = flushSlavesOutputBuffers;
  u.closeListeningSockets = closeListeningSockets;
  u.freeAllClients = freeAllClients;
  u.unpauseClients = unpauseClients;
  u.NewDb = NewDb;
  u.CloseDb = CloseDb;
  u.BioKillThreads = BioKillThreads;
  // Joins two stops in one entry. The handshakes belong to the server, and an engine may have been
  // built without one, so that half is skipped on null.
  u.StopBackgroundThreads = [](Engine& e) {
    StopPersistThreads(e);
    if (e.server) TlsHandshakesStop(*e.server);
  };
  u.TrimFreedMemory = BioTrimFreedMemory;
  u.clusterRedirectBlockedClientIfNeeded = clusterRedirectBlockedClientIfNeeded;

  // net
  u.processCommand = processCommand;
  u.ScriptHoldsBack = ScriptHoldsBack;
  u.commandName = commandName;
  u.PrefetchQueuedKeys = PrefetchQueuedKeys;
  u.RepliesMayLeaveNow = RepliesMayLeaveNow;
  u.initCurrentReadonlyCmdPro = initCurrentReadonlyCmdPro;
  u.otherOnebyoneAndLrangeCurrentDeal = otherOnebyoneAndLrangeCurrentDeal;
  u.RemoveClientFromReadCmdLists = RemoveClientFromReadCmdLists;
  u.DefaultUserNeedsAuth = DefaultUserNeedsAuth;
  u.DefaultUser = DefaultUser;
  u.SelectClientDB = SelectClientDB;
  // Queues the client for reprocessing before it undoes the wait. Unless the wait was a pause, it
  // also resets the client, while a paused one keeps its parsed command.
  u.UnBlockClient = UnBlockClient;
  // Picks the reply by btype, so it has to run before UnBlockClient, which sets that field to
  // BLOCKED_NONE. A list, sorted-set or stream wait gets a null array, a WAIT the number of
  // acknowledgements so far.
  u.ReplyToBlockedClientTimedOut = ReplyToBlockedClientTimedOut;
  // Each watched key is registered in its database under this client, so the watches must be
  // dropped before the client is freed.
  u.UnWatchAllKeys = UnWatchAllKeys;
  // Drops the watches too, so a call to UnWatchAllKeys after it finds nothing to do.
  u.DiscardTransaction = DiscardTransaction;
  u.PubsubUnsubscribeAllChannels = PubsubUnsubscribeAllChannels;
  u.PubsubUnsubscribeAllPatterns = PubsubUnsubscribeAllPatterns;
  u.RemoveFromSlaves = RemoveFromSlaves;
  u.RefreshGoodSlavesCount = RefreshGoodSlavesCount;
  u.ReplicationFeedSlavesFromMasterStream = ReplicationFeedSlavesFromMasterStream;
  u.showLatestBacklog = showLatestBacklog;

  // dispatcher
  u.ACLCheckAllPerm = ACLCheckAllPerm;
  u.AddACLLogEntry = AddACLLogEntry;
  u.ACLAuthenticateUser = ACLAuthenticateUser;
  u.QueueMultiCommand = QueueMultiCommand;
  // Does nothing for a client that is already blocked. Waits on keys go through blockForKeys,
  // which fills c->bpop first, because UnBlockClient later reads the keys from there.
  u.BlockClient = BlockClient;
  // Serves rounds until ready_keys is empty, so a key that becomes ready while a waiter is served,
  // such as the target of a list move, is handled within the same call.
  u.handleClientsBlockedOnKeys = handleClientsBlockedOnKeys;
  u.CheckSlavesAndStale = CheckSlavesAndStale;
  u.feedAppendOnlyFile = feedAppendOnlyFile;
  u.ReplicationFeedSlaves = ReplicationFeedSlaves;
  u.AofChangeLost = AofChangeLost;
  u.ReplicaChangeLost = ReplicaChangeLost;
  u.PropagateKeyStates = PropagateKeyStates;
  u.DropEmptyContainers = DropEmptyContainers;
  u.clusterPerformHere = clusterPerformHere;

  // Keyspace, pub/sub, the types and the feature folders.
  u.pubsubPublishMessage = pubsubPublishMessage;
  u.clusterPublish = clusterPublish;
  // Only queues the key, and only when clients wait on it; the serving is done by
  // handleClientsBlockedOnKeys. A key already marked ready is not queued twice.
  u.signalKeyAsReady = signalKeyAsReady;
  u.BlockForStreams = BlockForStreams;
  // Also gives a timed-out WAIT its answer, through countAcks in block.cpp.
  u.ReplicationCountAcksByOffset = ReplicationCountAcksByOffset;
  u.clusterManualFailoverEnd = clusterManualFailoverEnd;
  u.replicationCacheMasterUsingMyself = replicationCacheMasterUsingMyself;

  InstallUpcalls(u);
}

namespace {
// Filled while the process initialises, so that a part of the engine used
// before NewEngine (or without it) calls the real operations.
[[maybe_unused]] const bool kUpcallsInstalled = (InstallEngineUpcalls(), true);
}  // namespace

}  // namespace velk::engine
