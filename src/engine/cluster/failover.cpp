// Epochs, and the entry points of replica elections, manual failover,
// replica migration and the forget blacklist. Elections are not built yet:
// their entry points do nothing and the blacklist holds no name.
#include "engine/cluster/cluster.h"
#include "log/log.h"

namespace velk::engine {

void clusterHandleSlaveFailover(clusterState& cs) {
  cs.todo_before_sleep &= ~CLUSTER_TODO_HANDLE_FAILOVER;
}
void clusterHandleManualFailover(clusterState&) {}
void clusterHandleSlaveMigration(clusterState&, int) {}
void manualFailoverCheckTimeout(clusterState&) {}
void resetManualFailover(clusterState&) {}
void clusterSendFailoverAuthIfNeeded(clusterState&, clusterNode*, const clusterMsg&) {}
bool clusterBlacklistExists(clusterState&, std::string_view) { return false; }
void clusterBlacklistAddNode(clusterState&, clusterNode*) {}
void clusterBlacklistCleanup(clusterState&) {}

uint64_t clusterGetMaxEpoch(const clusterState& cs) {
  uint64_t max = 0;
  for (const clusterNode* n : cs.nodes.order) max = std::max(max, n->configEpoch);
  return std::max(max, cs.currentEpoch);
}

int clusterBumpConfigEpochWithoutConsensus(clusterState& cs) {
  uint64_t maxEpoch = clusterGetMaxEpoch(cs);
  if (cs.myself->configEpoch != 0 && cs.myself->configEpoch == maxEpoch) return -1;
  cs.currentEpoch++;
  cs.myself->configEpoch = cs.currentEpoch;
  clusterDoBeforeSleep(cs, CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_FSYNC_CONFIG);
  log::Warnf("New configEpoch set to %llu", static_cast<unsigned long long>(cs.myself->configEpoch));
  return 0;
}

}  // namespace velk::engine
