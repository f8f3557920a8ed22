// Epochs, the forget blacklist, and the entry points of replica elections,
// manual failover and replica migration, which are not built yet and do
// nothing.
#include "engine/cluster/cluster.h"
#include <cctype>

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

// The forget blacklist: names that gossip may not bring back for 60 s.
namespace {
constexpr int64_t CLUSTER_BLACKLIST_TTL = 60;
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}
}  // namespace

void clusterBlacklistCleanup(clusterState& cs) {
  int64_t now = cs.Now() / 1000;
  for (auto it = cs.nodes_black_list.begin(); it != cs.nodes_black_list.end();)
    it = it->second < now ? cs.nodes_black_list.erase(it) : std::next(it);
}

void clusterBlacklistAddNode(clusterState& cs, clusterNode* n) {
  clusterBlacklistCleanup(cs);
  cs.nodes_black_list[lowered(n->name)] = cs.Now() / 1000 + CLUSTER_BLACKLIST_TTL;
}

bool clusterBlacklistExists(clusterState& cs, std::string_view name) {
  clusterBlacklistCleanup(cs);
  return cs.nodes_black_list.count(lowered(name)) != 0;
}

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
