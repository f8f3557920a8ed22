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
#include "engine/command/router.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/evict/evict.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/expirecycle.h"
#include "engine/keyspace/prefetch.h"
#include "engine/net/batchio.h"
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

namespace velk::engine {

using define::USER_FLAG;
using define::USER_FLAG_ALLCHANNELS;
using define::USER_FLAG_ALLCOMMANDS;
using define::USER_FLAG_ALLKEYS;
using define::USER_FLAG_DISABLED;
using define::USER_FLAG_NOPASS;

void InstallEngineUpcalls() {
  Upcalls u;

  // core
  u.FreeMemoryIfNeededAndSafe = FreeMemoryIfNeededAndSafe;
  u.sendBgsaveData = sendBgsaveData;
  u.sentinelTimer = sentinelTimer;
  u.ActiveExpireCycle = ActiveExpireCycle;
  u.clientsCron = [](Engine& e) {
    if (e.server) e.server->ClientsCron();
    migrateCloseTimedoutSockets(e);
  };
  u.rewriteAppendOnlyFileBackground = rewriteAppendOnlyFileBackground;
  u.rdbPopulateSaveInfo = rdbPopulateSaveInfo;
  u.rdbSaveBackground = rdbSaveBackground;
  u.rdbSave = rdbSave;
  u.backgroundSaveDoneHandler = saveDoneWithReplicas;
  u.backgroundRewriteDoneHandler = backgroundRewriteDoneHandler;
  u.stopBackgroundSave = stopBackgroundSave;
  u.flushAppendOnlyFile = flushAppendOnlyFile;
  u.replicationCron = replicationCron;
  u.clusterCron = clusterCronOfEngine;
  u.clusterBeforeSleep = clusterBeforeSleepOfEngine;
  u.feedSlaves = feedSlavesVector;
  u.ProcessClientsWaitingReplicas = ProcessClientsWaitingReplicas;
  u.ProcessUnblockedClients = ProcessUnblockedClients;
  u.handleClientsWithPendingReadsUsingThreads = handleClientsWithPendingReadsUsingThreads;
  u.handleClientsWithPendingWritesUsingThreads = handleClientsWithPendingWritesUsingThreads;
  u.HandleClientsWithPendingWrites = HandleClientsWithPendingWrites;
  u.netBeforeSleep = NetBeforeSleep;
  u.flushSlavesOutputBuffers = flushSlavesOutputBuffers;
  u.closeListeningSockets = [](Engine& e) {
    if (CurrentConf()->ClusterEnabled) clusterCloseListeners(e);
    if (e.server) e.server->CloseListeningSocket();
  };
  u.freeAllClients = [](Engine& e) {
    if (e.server) e.server->FreeAllClients();
  };
  u.unpauseClients = unpauseClients;
  u.newDb = NewDb;
  u.closeDb = CloseDb;
  u.selectDB = SelectClientDB;
  u.BioKillThreads = BioKillThreads;
  u.clusterRedirectBlockedClientIfNeeded = clusterRedirectBlockedClientIfNeeded;
  u.replicationCacheMasterUsingMyself = cacheMasterFromSnapshot;
  u.clusterPerformHere = clusterPerformHere;

  // net
  u.processCommand = processCommand;
  u.commandName = [](const Command* cmd) { return std::string_view(cmd->name); };
  u.PrefetchQueuedKeys = [](const Client* c, RequestScan* scan) { return PrefetchQueuedKeys(c, scan); };
  u.initCurrentReadonlyCmdPro = initCurrentReadonlyCmdPro;
  u.otherOnebyoneAndLrangeCurrentDeal = otherOnebyoneAndLrangeCurrentDeal;
  u.RemoveClientFromReadCmdLists = RemoveClientFromReadCmdLists;
  u.DefaultUserNeedsAuth = [] {
    // Before access control is set up the default user carries requirepass
    // as its password; without one it is a nopass user.
    User* user = DefaultUser();
    if (!user) return !CurrentConf()->RequirePass.empty();
    return !user->HasUserFlag(USER_FLAG_NOPASS) || user->HasUserFlag(USER_FLAG_DISABLED);
  };
  u.DefaultUser = [] { return DefaultUser(); };
  u.UnBlockClient = UnBlockClient;
  u.ReplyToBlockedClientTimedOut = ReplyToBlockedClientTimedOut;
  u.UnWatchAllKeys = UnWatchAllKeys;
  u.DiscardTransaction = DiscardTransaction;
  u.PubsubUnsubscribeAllChannels = PubsubUnsubscribeAllChannels;
  u.PubsubUnsubscribeAllPatterns = PubsubUnsubscribeAllPatterns;
  u.RemoveFromSlaves = RemoveFromSlaves;
  u.RefreshGoodSlavesCount = RefreshGoodSlavesCount;
  u.ReplicationFeedSlavesFromMasterStream = ReplicationFeedSlavesFromMasterStream;
  u.showLatestBacklog = showLatestBacklog;

  // dispatcher
  u.ACLCheckAllPerm = [](Client* c, Command* cmd, Argv argv, std::string* denied) {
    // A user holding every command, key and channel passes without a look
    // at the arguments.
    constexpr USER_FLAG all = USER_FLAG_ALLCOMMANDS | USER_FLAG_ALLKEYS | USER_FLAG_ALLCHANNELS;
    if (!c->user || (c->user->flags & all) == all) return static_cast<int>(define::ACL_OK);
    return ACLCheckAllPerm(c->user, *cmd, argv, denied);
  };
  u.AddACLLogEntry = AddACLLogEntry;
  u.ACLAuthenticateUser = [](Client* c, std::string_view user, std::string_view pass) {
    return ACLAuthenticateUser(c, user, pass) == define::C_OK;
  };
  u.QueueMultiCommand = QueueMultiCommand;
  u.BlockClient = BlockClient;
  u.handleClientsBlockedOnKeys = handleClientsBlockedOnKeys;
  u.CheckSlavesAndStale = CheckSlavesAndStale;
  u.feedAppendOnlyFile = feedAppendOnlyFile;
  u.ReplicationFeedSlaves = ReplicationFeedSlaves;
  u.FeedReplicationBacklog = FeedReplicationBacklog;

  // Keyspace, pub/sub, the types and the feature folders.
  u.pubsubPublishMessage = pubsubPublishMessage;
  u.clusterPublish = [](Engine& e, std::string_view channel, std::string_view message) {
    clusterSendPublish(*e.cluster, nullptr, channel, message);
  };
  u.signalKeyAsReady = signalKeyAsReady;
  u.blockForStreams = BlockForStreams;
  u.replicationCountAcksByOffset = ReplicationCountAcksByOffset;
  u.clusterManualFailoverEnd = [](Engine& e) { return e.cluster ? e.cluster->mf_end : int64_t{0}; };

  InstallUpcalls(u);
}

namespace {
// Filled while the process initialises, so that a part of the engine used
// before NewEngine (or without it) calls the real operations.
[[maybe_unused]] const bool kUpcallsInstalled = (InstallEngineUpcalls(), true);
}  // namespace

}  // namespace velk::engine
