// The one place that fills the table of upward calls.
#include "engine/assembly/upcalls_install.h"

#include "conf/conf.h"
#include "engine/block/block.h"
#include "engine/cluster/cluster.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/evict/evict.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/expirecycle.h"
#include "engine/net/batchio.h"
#include "engine/net/currentio.h"
#include "engine/net/networking.h"
#include "engine/net/pause.h"
#include "engine/net/server.h"
#include "engine/persist/aof.h"
#include "engine/persist/bgsave.h"
#include "engine/persist/bio.h"
#include "engine/persist/rdb.h"
#include "engine/repl/repl.h"
#include "engine/sentinel/sentinel.h"

namespace velk::engine {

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
  u.closeDb = CloseDb;
  u.BioKillThreads = BioKillThreads;
  u.clusterRedirectBlockedClientIfNeeded = clusterRedirectBlockedClientIfNeeded;
  u.replicationCacheMasterUsingMyself = cacheMasterFromSnapshot;
  u.clusterNodesCount = clusterNodesCount;
  u.UnBlockClient = UnBlockClient;
  u.clusterPerformHere = clusterPerformHere;

  InstallUpcalls(u);
}

}  // namespace velk::engine
