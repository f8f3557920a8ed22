// Failure detection, the cluster state, the cluster cron and the work
// left for the before-sleep hook.
#include <algorithm>
#include <vector>

#include "engine/cluster/cluster.h"
#include "engine/core/engine.h"
#include "log/log.h"
#include "util/tls.h"
#include "util/util.h"

namespace velk::engine {

void clusterDoBeforeSleep(clusterState& cs, int flags) { cs.todo_before_sleep |= flags; }

void clusterSaveConfigOrDie(clusterState& cs) {
  if (util::Error err = clusterSaveConfig(cs); !err.ok()) {
    log::Errorf("Saving the cluster node config to %s: %s", cs.configFile.c_str(), err.Text().c_str());
    log::Error("Fatal: can't update cluster config file.");
    ExitProcess(1);
  }
}

void clusterSavePendingConfig(clusterState& cs) {
  if (cs.todo_before_sleep & CLUSTER_TODO_SAVE_CONFIG) clusterSaveConfigOrDie(cs);
}

void clusterBeforeSleep(clusterState& cs) {
  clusterFreeOverflowedLinks(cs);
  if (cs.todo_before_sleep & CLUSTER_TODO_HANDLE_FAILOVER) clusterHandleSlaveFailover(cs);
  if (cs.todo_before_sleep & CLUSTER_TODO_UPDATE_STATE) clusterUpdateState(cs);
  clusterSavePendingConfig(cs);
  cs.todo_before_sleep = 0;
}

void markNodeAsFailingIfNeeded(clusterState& cs, clusterNode* n) {
  if (!n->Is(CLUSTER_NODE_PFAIL) || n->Is(CLUSTER_NODE_FAIL)) return;
  int quorum = cs.size / 2 + 1;
  int failures = clusterNodeFailureReportsCount(cs, n);
  if (cs.myself->Is(CLUSTER_NODE_MASTER)) failures++;
  if (failures < quorum) return;
  log::Infof("Marking node %s as failing (quorum reached).", n->name.c_str());
  n->flags &= ~CLUSTER_NODE_PFAIL;
  n->flags |= CLUSTER_NODE_FAIL;
  n->fail_time = cs.Now();
  if (cs.myself->Is(CLUSTER_NODE_MASTER)) clusterSendFail(cs, n->name);
  clusterDoBeforeSleep(cs, CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
}

void clearNodeFailureIfNeeded(clusterState& cs, clusterNode* n) {
  int64_t now = cs.Now();
  if (n->Is(CLUSTER_NODE_SLAVE) || n->numslots == 0) {
    log::Infof("Clear FAIL state for node %s: %s is reachable again.", n->name.c_str(),
               n->Is(CLUSTER_NODE_SLAVE) ? "replica" : "master without slots");
    n->flags &= ~CLUSTER_NODE_FAIL;
    clusterDoBeforeSleep(cs, CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
  }
  if (n->Is(CLUSTER_NODE_MASTER) && n->numslots > 0 &&
      now - n->fail_time > cs.conf.nodeTimeout * CLUSTER_FAIL_UNDO_TIME_MULT) {
    log::Infof(
        "Clear FAIL state for node %s: is reachable again and nobody is serving its slots after "
        "some time.",
        n->name.c_str());
    n->flags &= ~CLUSTER_NODE_FAIL;
    clusterDoBeforeSleep(cs, CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
  }
}

void clusterUpdateState(clusterState& cs) {
  cs.todo_before_sleep &= ~CLUSTER_TODO_UPDATE_STATE;
  int64_t now = cs.Now();
  if (cs.first_call_time == 0) cs.first_call_time = now;
  if (cs.myself->Is(CLUSTER_NODE_MASTER) && cs.state == CLUSTER_FAIL &&
      now - cs.first_call_time < CLUSTER_WRITABLE_DELAY)
    return;
  int newState = CLUSTER_OK;
  if (cs.conf.requireFullCoverage) {
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
      if (!cs.slots[j] || cs.slots[j]->Is(CLUSTER_NODE_FAIL)) {
        newState = CLUSTER_FAIL;
        break;
      }
    }
  }
  int size = 0, reachable = 0;
  for (const clusterNode* n : cs.nodes.order) {
    if (!n->Is(CLUSTER_NODE_MASTER) || n->numslots == 0) continue;
    size++;
    if (!n->Is(CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL)) reachable++;
  }
  cs.size = size;
  if (reachable < size / 2 + 1) {
    newState = CLUSTER_FAIL;
    cs.among_minority_time = now;
  }
  if (newState == cs.state) return;
  int64_t rejoinDelay =
      std::clamp(cs.conf.nodeTimeout, CLUSTER_MIN_REJOIN_DELAY, CLUSTER_MAX_REJOIN_DELAY);
  if (newState == CLUSTER_OK && cs.myself->Is(CLUSTER_NODE_MASTER) &&
      now - cs.among_minority_time < rejoinDelay)
    return;
  log::Infof("Cluster state changed: %s", newState == CLUSTER_OK ? "ok" : "fail");
  cs.state = newState;
}

void clusterHandleConfigEpochCollision(clusterState& cs, clusterNode* sender) {
  clusterNode* myself = cs.myself;
  if (sender->configEpoch != myself->configEpoch || !sender->Is(CLUSTER_NODE_MASTER) ||
      !myself->Is(CLUSTER_NODE_MASTER))
    return;
  if (sender->name <= myself->name) return;
  uint64_t next = clusterNextEpoch(cs.currentEpoch);
  if (next == myself->configEpoch) return;  // both at the largest epoch
  cs.currentEpoch = next;
  myself->configEpoch = cs.currentEpoch;
  clusterSaveConfigOrDie(cs);
  log::Warnf("WARNING: configEpoch collision with node %s. configEpoch set to %llu",
             sender->name.c_str(), static_cast<unsigned long long>(myself->configEpoch));
}

namespace {

void openRecordForMyMaster(clusterState& cs, const clusterNode* n) {
  if (!cs.myself->Is(CLUSTER_NODE_SLAVE) || !cs.myself->slaveof ||
      cs.myself->slaveof->name != n->name || cs.failoverRecords.count(n->name))
    return;
  clusterFailoverRecordMsg r;
  r.BeginTime = util::MsTime();
  r.FaultIp = n->ip;
  r.FaultPort = n->port;
  r.Name = n->name;
  cs.failoverRecords[n->name] = r;
  cs.myself_slaveof_node_name = n->name;
}

// Starts links to nodes not reached yet, the ones met by CLUSTER MEET
// first, then the least recently tried: a few per run, while few such links
// are open.
void connectUnreached(clusterState& cs, std::vector<clusterNode*>& waiting, int open) {
  size_t room = static_cast<size_t>(
      std::clamp(CLUSTER_UNREACHED_LINKS - open, 0, CLUSTER_UNREACHED_CONNECTS_PER_RUN));
  room = std::min(room, waiting.size());
  auto first = [](const clusterNode* a, const clusterNode* b) {
    if (a->Is(CLUSTER_NODE_MEET) != b->Is(CLUSTER_NODE_MEET)) return a->Is(CLUSTER_NODE_MEET);
    return a->connect_time < b->connect_time;
  };
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(room), waiting.end(), first);
  for (size_t i = 0; i < room; i++) clusterLinkConnect(cs, waiting[i]);
}

// A node gossip named that was not reached in twice the handshake
// time-out is forgotten, unless this node depends on it: then it stays
// until it answers.
bool forgetIfNeverReached(clusterState& cs, clusterNode* n, int64_t now, int64_t handshakeTimeout) {
  if (n->introducer.empty() || now - n->ctime <= 2 * handshakeTimeout) return false;
  if (clusterDependsOn(cs, n)) {
    if (cs.keepLog.Due(now))
      log::Infof("Keeping node %.40s gossiped by %.40s: not reached in %lld ms, but this node depends on it",
                 n->name.c_str(), n->introducer.c_str(), static_cast<long long>(now - n->ctime));
    return false;
  }
  if (cs.forgetLog.Due(now))
    log::Infof("Forgetting node %.40s gossiped by %.40s: not reached in %lld ms", n->name.c_str(),
               n->introducer.c_str(), static_cast<long long>(now - n->ctime));
  clusterDelNode(cs, n);
  return true;
}

// The time a link may take to come up, from `bound`: over TLS never less
// than the handshake's own bound, which a busy peer may need and past which
// the handshake fails by itself.
int64_t linkUpBound(const clusterState& cs, int64_t bound) {
  return cs.conf.tlsCluster ? std::max(bound, util::TLS_HANDSHAKE_TOTAL_MS) : bound;
}

// Whether the link to a node not reached yet is open (or still connecting
// within its bound, past which it is dropped for the next one to be tried).
bool unreachedLinkOpen(clusterState& cs, clusterNode* n, int64_t now) {
  int64_t bound = linkUpBound(cs, std::max<int64_t>(cs.conf.nodeTimeout / 2, CLUSTER_UNREACHED_CONNECT_MIN));
  if (n->link->connected || now - n->link->ctime <= bound) return true;
  log::Debugf("No connection to node %.40s within %lld ms", n->name.c_str(), static_cast<long long>(bound));
  freeClusterLink(n->link);
  return false;
}

// Step 4: connect to every node that has no link, nodes not reached yet a
// few at a time; drop stale handshakes and nodes never reached.
void connectNodes(clusterState& cs, int64_t now) {
  int64_t handshakeTimeout = linkUpBound(cs, std::max<int64_t>(cs.conf.nodeTimeout, 1000));
  cs.stats_pfail_nodes = 0;
  std::vector<clusterNode*> waiting;
  int open = 0;
  for (clusterNode* n : std::vector<clusterNode*>(cs.nodes.order)) {
    if (n->Is(CLUSTER_NODE_MYSELF | CLUSTER_NODE_NOADDR)) continue;
    if (n->Is(CLUSTER_NODE_PFAIL)) cs.stats_pfail_nodes++;
    if (n->Is(CLUSTER_NODE_HANDSHAKE) && now - n->ctime > handshakeTimeout) {
      clusterDelNode(cs, n);
      continue;
    }
    if (forgetIfNeverReached(cs, n, now, handshakeTimeout)) continue;
    if (n->link && !n->Reached())
      open += unreachedLinkOpen(cs, n, now) ? 1 : 0;
    else if (n->link)
      continue;
    else if (n->Reached())
      clusterLinkConnect(cs, n);
    else
      waiting.push_back(n);
  }
  connectUnreached(cs, waiting, open);
}

// Step 5: ping the least recently answering of five random nodes.
void pingRandomNode(clusterState& cs) {
  clusterNode* minNode = nullptr;
  for (int j = 0; j < 5 && cs.nodes.Size() > 0; j++) {
    clusterNode* n = cs.nodes.Random();
    if (!n->link || n->ping_sent != 0 || n->Is(CLUSTER_NODE_MYSELF | CLUSTER_NODE_HANDSHAKE))
      continue;
    if (!minNode || n->pong_received < minNode->pong_received) minNode = n;
  }
  if (!minNode) return;
  log::Debugf("Pinging node %s", minNode->name.c_str());
  clusterSendPing(cs, minNode->link, CLUSTERMSG_TYPE_PING);
}

struct OrphanCount {
  int orphaned = 0, maxSlaves = 0, mySlaves = 0;
};

void countOrphans(clusterState& cs, clusterNode* n, OrphanCount* oc) {
  if (!cs.myself->Is(CLUSTER_NODE_SLAVE) || !n->Is(CLUSTER_NODE_MASTER) ||
      n->Is(CLUSTER_NODE_FAIL))
    return;
  int ok = clusterCountNonFailingSlaves(n);
  if (ok == 0 && n->numslots > 0 && n->Is(CLUSTER_NODE_MIGRATE_TO)) oc->orphaned++;
  if (ok > oc->maxSlaves) oc->maxSlaves = ok;
  if (cs.myself->slaveof == n) oc->mySlaves = ok;
}

// A link up for longer than the node timeout whose ping gets no answer is
// dead. A link still connecting is not judged by its pings: its TLS
// handshake, on a busy peer, may outlast a short node timeout, and a link
// dropped before it is up would be dialled again only to be dropped again.
// Its connect is bounded instead, by the node timeout (linkUpBound).
bool linkDead(const clusterState& cs, const clusterNode* n, int64_t now, int64_t timeout) {
  const clusterLink* l = n->link;
  if (!l->connected) return now - l->ctime > linkUpBound(cs, timeout);
  return now - l->connected_time > timeout && n->ping_sent && n->pong_received < n->ping_sent &&
         now - n->ping_sent > timeout / 2 && now - n->data_received > timeout / 2;
}

// Step 6 for one node; true when it was newly marked PFAIL.
bool checkNode(clusterState& cs, clusterNode* n) {
  int64_t now = cs.Now();
  int64_t timeout = cs.conf.nodeTimeout;
  if (n->link && linkDead(cs, n, now, timeout)) freeClusterLink(n->link);
  if (n->link && n->ping_sent == 0 && now - n->pong_received > timeout / 2) {
    clusterSendPing(cs, n->link, CLUSTERMSG_TYPE_PING);
    return false;
  }
  if (cs.myself->Is(CLUSTER_NODE_MASTER) && cs.mf_end > 0 && cs.mf_slave == n && n->link) {
    clusterSendPing(cs, n->link, CLUSTERMSG_TYPE_PING);
    return false;
  }
  if (n->ping_sent == 0) return false;
  int64_t delay = std::min(now - n->ping_sent, now - n->data_received);
  if (delay <= timeout) return false;
  bool marked = false;
  if (!n->Is(CLUSTER_NODE_PFAIL | CLUSTER_NODE_FAIL)) {
    log::Debugf("*** NODE %.40s possibly failing", n->name.c_str());
    n->flags |= CLUSTER_NODE_PFAIL;
    marked = true;
  }
  openRecordForMyMaster(cs, n);
  return marked;
}

}  // namespace

void clusterCron(clusterState& cs) {
  int64_t now = cs.Now();
  cs.iteration++;
  if (cs.conf.announceIp != cs.prev_ip) {
    cs.prev_ip = cs.conf.announceIp;
    cs.myself->ip = cs.conf.announceIp;
  }
  clusterUpdateMyselfFlags(cs);
  clusterCloseStalledLinks(cs);
  connectNodes(cs, now);
  if (cs.iteration % 10 == 0) pingRandomNode(cs);

  OrphanCount oc;
  bool updateState = false;
  for (clusterNode* n : std::vector<clusterNode*>(cs.nodes.order)) {
    if (n->Is(CLUSTER_NODE_MYSELF | CLUSTER_NODE_NOADDR | CLUSTER_NODE_HANDSHAKE)) continue;
    countOrphans(cs, n, &oc);
    // An orphaning that ended is not counted towards the next one.
    if (!clusterNodeIsOrphaned(n)) n->orphaned_time = 0;
    if (checkNode(cs, n)) updateState = true;
  }

  clusterNode* master = cs.myself->slaveof;
  if (cs.myself->Is(CLUSTER_NODE_SLAVE) && master && !master->ip.empty() &&
      (!cs.engine || cs.engine->master_host.empty())) {
    if (util::Error err = cs.repl.setMaster(cs.engine, master->ip, master->port); !err.ok())
      log::Debugf("Cannot replicate from %s:%d: %s", master->ip.c_str(), master->port,
                  err.Text().c_str());
  }
  manualFailoverCheckTimeout(cs);
  if (cs.myself->Is(CLUSTER_NODE_SLAVE)) {
    clusterHandleManualFailover(cs);
    clusterHandleSlaveFailover(cs);
    if (oc.orphaned && oc.maxSlaves >= 2 && oc.mySlaves == oc.maxSlaves)
      clusterHandleSlaveMigration(cs, oc.maxSlaves);
  }
  if (updateState || cs.state == CLUSTER_FAIL) clusterUpdateState(cs);
}

}  // namespace velk::engine
