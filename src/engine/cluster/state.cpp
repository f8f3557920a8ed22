// The cluster's records: nodes, links, failure reports, roles and slots.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "conf/conf.h"
#include "engine/cluster/cluster.h"
#include "engine/core/engine.h"
#include "engine/keyspace/expirecycle.h"
#include "engine/net/connection.h"
#include "log/log.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

// Node table.

clusterNode* ClusterNodes::Find(std::string_view name) const {
  auto it = byName.find(std::string(name));
  return it == byName.end() ? nullptr : it->second.get();
}

// Takes ownership. The node lives in byName, while order holds bare pointers for iteration and
// random picks, and tableIdx is its place there. On a taken name the node is destroyed with the
// argument and false is returned.
bool ClusterNodes::Add(std::unique_ptr<clusterNode> n) {
  if (byName.count(n->name)) return false;
  n->tableIdx = order.size();
  order.push_back(n.get());
  // The key is copied first because the node, and the name inside it, is handed over in the same
  // call.
  std::string key = n->name;
  byName.emplace(std::move(key), std::move(n));
  return true;
}

// Hands ownership back to the caller, or returns null when the table holds no such node. The
// lookup goes by n->name, so the name must not change while the node is in the table.
std::unique_ptr<clusterNode> ClusterNodes::Remove(clusterNode* n) {
  auto it = byName.find(n->name);
  if (it == byName.end() || it->second.get() != n) return nullptr;
  std::unique_ptr<clusterNode> owned = std::move(it->second);
  byName.erase(it);
  size_t i = n->tableIdx;
  // The last node fills the gap, which avoids shifting the rest but changes the order. Removing B
  // from [A, B, C, D] puts D at index 1 and leaves [A, D, C]. If n is itself last, it is written
  // over itself and then popped.
  order[i] = order.back();
  order[i]->tableIdx = i;
  order.pop_back();
  return owned;
}

clusterNode* ClusterNodes::Random() const {
  // An empty table has no index to draw.
  if (order.empty()) return nullptr;
  return order[static_cast<size_t>(util::RandInt63n(static_cast<int64_t>(order.size())))];
}

// Without an engine's replication: nothing starts, the caller hears why.

ClusterReplication DefaultClusterReplication() {
  ClusterReplication r;
  r.setMaster = [](Engine*, const std::string&, int) {
    return util::MakeError("replication is not enabled in this build");
  };
  r.unsetMaster = [](Engine*) {};
  r.slaveOffset = [](Engine*) { return int64_t{0}; };
  return r;
}

int64_t clusterState::Now() const { return clock ? clock() : util::MsTime(); }

// The node whose slots this one stands for: its master when it is a replica that knows one,
// otherwise itself. Null when myself is not set.
clusterNode* clusterState::Master() const {
  if (myself && myself->Is(CLUSTER_NODE_SLAVE) && myself->slaveof) return myself->slaveof;
  return myself;
}

clusterState::~clusterState() {
  for (clusterLink* l : inbound) {
    // With cs cleared, freeClusterLink does not erase the link from inbound, which would
    // invalidate this loop. The counters it would lower go away with the state.
    l->cs = nullptr;
    freeClusterLink(l);
  }
  inbound.clear();
  for (clusterNode* n : nodes.order)
    if (n->link) freeClusterLink(n->link);
}

// Copies the configuration values the cluster code uses, so one call sees one consistent
// configuration. Without a configuration the defaults of ClusterSettings stand.
ClusterSettings CurrentClusterSettings() {
  ClusterSettings s;
  auto c = CurrentConf();
  if (!c) return s;
  s.nodeTimeout = c->ClusterNodeTimeout;
  s.requireFullCoverage = c->ClusterRequireFullCoverage;
  s.replicaNoFailover = c->ClusterReplicaNoFailover;
  s.replicaValidityFactor = c->ClusterReplicaValidityFactor;
  s.migrationBarrier = c->ClusterMigrationBarrier;
  s.replPingSlavePeriod = c->ReplPingSlavePeriod;
  s.announceIp = c->ClusterAnnounceIp;
  s.announcePort = c->ClusterAnnouncePort;
  s.announceTlsPort = c->ClusterAnnounceTlsPort;
  s.announceBusPort = c->ClusterAnnounceBusPort;
  s.port = c->Port;
  s.sslPort = c->SSLPort;
  s.tlsCluster = c->SSLTlsCluster;
  s.sslEnabled = c->SSLEnabled;
  // A bulk limit of 0 means unset here, and both bus limits are then worked out from the default.
  uint64_t bulk = c->ProtoMaxBulkLen ? c->ProtoMaxBulkLen : CLUSTER_DEFAULT_BULK_LEN;
  s.busFrameLimit = clusterBusFrameLimit(bulk);
  s.busHeldLimit = clusterBusHeldLimit(bulk);
  s.busLinks = std::max<size_t>(c->Descriptors.bus, CLUSTER_MIN_BUS_LINKS);
  // A quarter of the bus links, kept between the two bounds. This uses busLinks after its own
  // minimum has been applied.
  s.busStrangerLinks = std::clamp(s.busLinks / 4, CLUSTER_MIN_STRANGER_LINKS, CLUSTER_MAX_STRANGER_LINKS);
  return s;
}

// Nodes.

std::unique_ptr<clusterNode> createClusterNode(clusterState& cs, std::string_view name, int flags) {
  // The node is not in the table yet; clusterAddNode puts it there. An empty name gets a random
  // one of CLUSTER_NAMELEN hex characters.
  auto n = std::make_unique<clusterNode>();
  n->ctime = cs.Now();
  n->name = name.empty() ? util::GetRandomHexChars(CLUSTER_NAMELEN, false) : std::string(name);
  n->flags = flags;
  return n;
}

clusterNode* clusterAddNode(clusterState& cs, std::unique_ptr<clusterNode> n) {
  // The pointer is taken before ownership moves away. It is returned only if the table accepted
  // the node; on a taken name the node is already gone.
  clusterNode* p = n.get();
  if (!cs.nodes.Add(std::move(n))) return nullptr;
  return p;
}

clusterNode* clusterLookupNode(const clusterState& cs, std::string_view name) {
  return cs.nodes.Find(name);
}

bool clusterValidNodeName(std::string_view name) {
  // Uppercase hex digits are refused, so one name has a single spelling as a table key.
  return name.size() == CLUSTER_NAMELEN &&
         std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool clusterValidNodeIp(std::string_view ip) { return util::IsAddressText(ip); }

void clusterRenameNode(clusterState& cs, clusterNode* n, const std::string& name) {
  log::Debugf("Renaming node %s into %s", n->name.c_str(), name.c_str());
  // The node leaves the table under its old name and returns under the new one, since changing the
  // name in place would leave it filed under a stale key. The node object stays the same, so
  // pointers to it remain valid, but its place in order may change.
  std::unique_ptr<clusterNode> owned = cs.nodes.Remove(n);
  if (!owned) return;
  owned->name = name;
  if (!cs.nodes.Add(std::move(owned))) log::Errorf("Renaming node into a taken name %s", name.c_str());
}

bool clusterHandshakeInProgress(const clusterState& cs, const std::string& ip, int port, int cport) {
  for (const clusterNode* n : cs.nodes.order) {
    // All four values must match: the same address with another bus port counts as a different
    // handshake.
    if (n->Is(CLUSTER_NODE_HANDSHAKE) && n->ip == ip && n->port == port && n->cport == cport)
      return true;
  }
  return false;
}

int clusterHandshakeCount(const clusterState& cs) {
  int count = 0;
  for (const clusterNode* n : cs.nodes.order) count += n->Is(CLUSTER_NODE_HANDSHAKE) ? 1 : 0;
  return count;
}

// Links.

clusterLink* createClusterLink(clusterState& cs, clusterNode* node) {
  // A node to connect to makes an outbound link; null stands for one accepted from a peer. At the
  // limit the result is null and callers must cope with that. The warning is held back by
  // linkShareLog so that repeated attempts do not flood the log.
  if (cs.links >= cs.conf.busLinks) {
    std::string which = node ? "to " + node->name : std::string("from a peer");
    if (cs.linkShareLog.Due(cs.Now()))
      log::Warnf("Cluster bus holds %zu links, its share of the process's descriptors: no new link %s",
                 cs.links, which.c_str());
    return nullptr;
  }
  auto* l = new clusterLink;
  l->ctime = cs.Now();
  l->node = node;
  l->cs = &cs;
  cs.links++;
  return l;
}

// Closes the connection, undoes the link's share of the state's counters and deletes it. Null is
// accepted. The pointer is dead afterwards.
void freeClusterLink(clusterLink* link) {
  if (!link) return;
  if (link->conn) {
    Connection* conn = link->conn;
    // Both directions are cut before the close, so code run by it cannot reach the link through
    // private_data.
    link->conn = nullptr;
    conn->private_data = nullptr;
    conn->Ctype->close(conn);
  }
  // The node may already have another link, which must be left in place.
  if (link->node && link->node->link == link) link->node->link = nullptr;
  if (link->cs) link->cs->links--;
  // The bytes this link still holds are given back to the total for the whole bus.
  if (link->cs) link->cs->rcv_held -= link->held;
  if (link->cs && link->overflowed) link->cs->overflowed_links--;
  // Links without a node are the ones listed in inbound, so the entry has to go before the delete.
  if (link->cs && !link->node) {
    auto& in = link->cs->inbound;
    in.erase(std::remove(in.begin(), in.end(), link), in.end());
  }
  delete link;
}

// Unhooks the node from its master, its replicas and the state, then destroys it. Slot tables and
// failure reports held by other nodes are not touched here; clusterDelNode clears those first.
void freeClusterNode(clusterState& cs, clusterNode* n) {
  for (clusterNode* s : n->slaves) s->slaveof = nullptr;
  if (n->Is(CLUSTER_NODE_SLAVE) && n->slaveof) clusterNodeRemoveSlave(n->slaveof, n);
  // Inbound links do not point at nodes, but a master's handshake
  // bookkeeping may: drop references held by the state.
  if (cs.mf_slave == n) cs.mf_slave = nullptr;
  // owned keeps the node alive to the end of the function, so n may still be used below although
  // the table has let go of it.
  std::unique_ptr<clusterNode> owned = cs.nodes.Remove(n);
  if (n->link) freeClusterLink(n->link);
  n->fail_reports.clear();
  n->slaves.clear();
  if (cs.myself == n) cs.myself = nullptr;
}

// Removes every reference to n from the slot tables, the other nodes' failure reports and their
// slaveof pointers before the node is destroyed. These are bare pointers, so one left behind would
// dangle.
void clusterDelNode(clusterState& cs, clusterNode* n) {
  for (int j = 0; j < CLUSTER_SLOTS; j++) {
    if (cs.importing_slots_from[j] == n) cs.importing_slots_from[j] = nullptr;
    if (cs.migrating_slots_to[j] == n) cs.migrating_slots_to[j] = nullptr;
    if (cs.slots[j] == n) clusterDelSlot(cs, j);
  }
  for (clusterNode* other : std::vector<clusterNode*>(cs.nodes.order))
    if (other != n) clusterNodeDelFailureReport(cs, other, n);
  // freeClusterNode detaches the replicas listed under n; this pass also covers a node that names
  // n as its master without being in that list.
  for (clusterNode* other : cs.nodes.order)
    if (other->slaveof == n && other != n) other->slaveof = nullptr;
  freeClusterNode(cs, n);
}

// True when n is this node, its master, an owner of slots, or either end of an open slot move. The
// two slot tables are scanned last, as the costlier test. myself must be set.
bool clusterDependsOn(const clusterState& cs, const clusterNode* n) {
  if (n == cs.myself || n == cs.myself->slaveof || n->numslots > 0) return true;
  auto names = [n](const std::array<clusterNode*, CLUSTER_SLOTS>& open) {
    return std::find(open.begin(), open.end(), n) != open.end();
  };
  return names(cs.importing_slots_from) || names(cs.migrating_slots_to);
}

// Failure reports.

static int64_t reportValidity(const clusterState& cs) {
  return cs.conf.nodeTimeout * CLUSTER_FAIL_REPORT_VALIDITY_MULT;
}

// Each sender has at most one report per failing node: a repeat refreshes its time and returns 0,
// a new one returns 1. Counting reports therefore counts distinct senders.
int clusterNodeAddFailureReport(clusterState& cs, clusterNode* failing, clusterNode* sender) {
  for (auto& fr : failing->fail_reports) {
    if (fr.node == sender) {
      fr.time = cs.Now();
      return 0;
    }
  }
  failing->fail_reports.push_back({sender, cs.Now()});
  return 1;
}

void clusterNodeCleanupFailureReports(clusterState& cs, clusterNode* n) {
  int64_t now = cs.Now();
  int64_t maxtime = reportValidity(cs);
  // A report exactly maxtime old is kept; it goes one millisecond later.
  n->fail_reports.remove_if([&](const clusterNodeFailReport& fr) { return now - fr.time > maxtime; });
}

// Returns 1 when the sender had a report, and then also drops expired ones. With no report from
// this sender it returns 0 and leaves the list as it is.
int clusterNodeDelFailureReport(clusterState& cs, clusterNode* n, clusterNode* sender) {
  auto it = std::find_if(n->fail_reports.begin(), n->fail_reports.end(),
                         [&](const clusterNodeFailReport& fr) { return fr.node == sender; });
  if (it == n->fail_reports.end()) return 0;
  n->fail_reports.erase(it);
  clusterNodeCleanupFailureReports(cs, n);
  return 1;
}

int clusterNodeFailureReportsCount(clusterState& cs, clusterNode* n) {
  // Expired reports are dropped first, so the count holds only those still valid.
  clusterNodeCleanupFailureReports(cs, n);
  return static_cast<int>(n->fail_reports.size());
}

// The nodes-file lock, held for the life of the process on a file of its
// own: a save puts a new nodes file in the old one's place, which a lock
// on the nodes file itself would not follow. A mark on the directory for
// the file's name stays when the lock file is moved or removed.
int clusterLockConfig(clusterState& cs, const std::string& path) {
  const std::string lockPath = path + ".lock";
  // For a path without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path
  // becomes the key.
  const std::string dir = util::DirOf(path), key = path.substr(path.rfind('/') + 1);
  util::Fd fd(util::LockFile(lockPath));
  util::Fd mark;
  if (fd.valid()) {
    // The lock was taken, yet a mark for the same name shows another holder, as can happen once
    // the lock file has been replaced. Setting errno leads this case into the same message as a
    // refused lock.
    if (util::DirMarked(dir, util::DirMarkKind::NodesFile, key))
      errno = EWOULDBLOCK;
    else
      mark.reset(util::MarkDir(dir, util::DirMarkKind::NodesFile, key));
  }
  if (!fd.valid() || !mark.valid()) {
    if (errno == EWOULDBLOCK) {
      log::Errorf(
          "Sorry, the cluster configuration file %s is already used by a different Cluster node. "
          "Please make sure that different nodes use different cluster configuration files",
          path.c_str());
    } else {
      log::Errorf("Can't open %s in order to acquire a lock: %s", lockPath.c_str(), std::strerror(errno));
    }
    return -1;
  }
  // Moving both descriptors into the state keeps them open after this function returns.
  cs.cluster_config_file_lock_fd = std::move(fd);
  cs.cluster_config_dir_mark_fd = std::move(mark);
  return 0;
}

// Roles.

int clusterNodeAddSlave(clusterNode* master, clusterNode* slave) {
  // Returns -1 for a replica already listed, so numslaves stays equal to the size of the list. The
  // replica's own slaveof and flags are left to the caller.
  if (std::find(master->slaves.begin(), master->slaves.end(), slave) != master->slaves.end())
    return -1;
  master->slaves.push_back(slave);
  master->numslaves++;
  master->flags |= CLUSTER_NODE_MIGRATE_TO;
  return 0;
}

int clusterNodeRemoveSlave(clusterNode* master, clusterNode* slave) {
  auto it = std::find(master->slaves.begin(), master->slaves.end(), slave);
  if (it == master->slaves.end()) return -1;
  master->slaves.erase(it);
  master->numslaves--;
  // The flag goes with the last replica, while others remaining keep it.
  if (master->numslaves == 0) master->flags &= ~CLUSTER_NODE_MIGRATE_TO;
  return 0;
}

// Only the FAIL flag rules a replica out.
int clusterCountNonFailingSlaves(const clusterNode* n) {
  int ok = 0;
  for (const clusterNode* s : n->slaves)
    if (!s->Is(CLUSTER_NODE_FAIL)) ok++;
  return ok;
}

// Sums numslaves over the nodes not flagged as replicas, so replicas do not add to the total.
bool clusterMastersHaveSlaves(const clusterState& cs) {
  int64_t slaves = 0;
  for (const clusterNode* n : cs.nodes.order)
    if (!n->Is(CLUSTER_NODE_SLAVE)) slaves += n->numslaves;
  return slaves != 0;
}

// Does nothing for a node already flagged as master. Otherwise it leaves its old master's list,
// swaps the role flags and schedules a state update and a save.
void clusterSetNodeAsMaster(clusterState& cs, clusterNode* n) {
  if (n->Is(CLUSTER_NODE_MASTER)) return;
  if (n->slaveof) {
    // This needs slaveof, which is cleared further down.
    clusterNodeRemoveSlave(n->slaveof, n);
    if (n != cs.myself) n->flags |= CLUSTER_NODE_MIGRATE_TO;
  }
  n->flags &= ~CLUSTER_NODE_SLAVE;
  n->flags |= CLUSTER_NODE_MASTER;
  n->slaveof = nullptr;
  // A new term: votes given about its replicas in an earlier one, and an
  // election of this node's own, are history.
  n->voted_time = 0;
  if (n == cs.myself) clusterResetElection(cs);
  clusterDoBeforeSleep(cs, CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
}

// Slots.

bool BitmapTestBit(const SlotBitmap& b, int slot) {
  return (b[static_cast<size_t>(slot) / 8] >> (slot & 7)) & 1;
}
void BitmapSetBit(SlotBitmap& b, int slot) {
  b[static_cast<size_t>(slot) / 8] |= static_cast<uint8_t>(1u << (slot & 7));
}
void BitmapClearBit(SlotBitmap& b, int slot) {
  b[static_cast<size_t>(slot) / 8] &= static_cast<uint8_t>(~(1u << (slot & 7)));
}

// Returns the bit's earlier value, so 1 means nothing changed. numslots moves only when the bit
// does, which keeps it equal to the number of set bits.
int clusterNodeSetSlotBit(clusterState& cs, clusterNode* n, int slot) {
  if (BitmapTestBit(n->slots, slot)) return 1;
  BitmapSetBit(n->slots, slot);
  n->numslots++;
  // This applies when a node goes from no slots to its first, and only if some master has replicas
  // at all.
  if (n->numslots == 1 && clusterMastersHaveSlaves(cs)) n->flags |= CLUSTER_NODE_MIGRATE_TO;
  return 0;
}

int clusterNodeClearSlotBit(clusterNode* n, int slot) {
  bool old = BitmapTestBit(n->slots, slot);
  BitmapClearBit(n->slots, slot);
  if (old) n->numslots--;
  return old ? 1 : 0;
}

bool clusterNodeGetSlotBit(const clusterNode* n, int slot) { return BitmapTestBit(n->slots, slot); }

// Gives an unowned slot to n, keeping the bitmap, the slot table and the recorded epoch in step.
// An owned slot is left alone, so moving one takes clusterDelSlot first.
void clusterAddSlot(clusterState& cs, clusterNode* n, int slot) {
  if (cs.slots[slot]) return;
  clusterNodeSetSlotBit(cs, n, slot);
  cs.slots[slot] = n;
  cs.slot_epochs[slot] = n->configEpoch;
}

// Returns -1 for an unowned slot, which lets callers run it over the whole table.
int clusterDelSlot(clusterState& cs, int slot) {
  clusterNode* n = cs.slots[slot];
  if (!n) return -1;
  clusterNodeClearSlotBit(n, slot);
  cs.slots[slot] = nullptr;
  cs.slot_epochs[slot] = 0;
  return 0;
}

// For our own slots the current configEpoch counts. For another node's slot it is the epoch
// recorded when the slot was added, which may be lower than that node's configEpoch now. An
// unowned slot gives 0.
uint64_t clusterSlotEpoch(const clusterState& cs, int slot) {
  const clusterNode* owner = cs.slots[slot];
  if (!owner) return 0;
  return owner == cs.myself ? owner->configEpoch : cs.slot_epochs[slot];
}

int clusterDelNodeSlots(clusterState& cs, clusterNode* n) {
  int deleted = 0;
  for (int j = 0; j < CLUSTER_SLOTS; j++) {
    // The node's bitmap picks the slots, while clusterDelSlot clears the bit of the owner in the
    // table; the two must agree on n.
    if (clusterNodeGetSlotBit(n, j)) {
      clusterDelSlot(cs, j);
      deleted++;
    }
  }
  return deleted;
}

// Forgets all moves in progress, in both directions, without changing who owns the slots.
void clusterCloseAllSlots(clusterState& cs) {
  cs.migrating_slots_to.fill(nullptr);
  cs.importing_slots_from.fill(nullptr);
}

void clusterUpdateMyselfFlags(clusterState& cs) {
  if (!cs.myself) return;
  int old = cs.myself->flags;
  if (cs.conf.replicaNoFailover)
    cs.myself->flags |= CLUSTER_NODE_NOFAILOVER;
  else
    cs.myself->flags &= ~CLUSTER_NODE_NOFAILOVER;
  // A save is scheduled only when the flag really changed.
  if (old != cs.myself->flags)
    clusterDoBeforeSleep(cs, CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
}

// Works out the ports told to others. With TLS on, port 6379 and sslPort 6380, port is 6380 and
// pport 6379; with TLS off, port is 6379 and pport 0.
AnnouncedPorts deriveAnnouncedPorts(const ClusterSettings& s) {
  AnnouncedPorts p;
  int64_t base = s.tlsCluster ? s.sslPort : s.port;
  p.port = static_cast<int>(base);
  p.pport = s.tlsCluster ? static_cast<int>(s.port) : 0;
  // The bus port follows the local base port, not an announced one, unless announceBusPort is set.
  p.cport = static_cast<int>(base + CLUSTER_PORT_INCR);
  // With a TLS port announced, announcePort takes the place of pport, even when it is 0. In the
  // other cases a nonzero announcePort replaces port itself.
  if (s.tlsCluster && s.announceTlsPort != 0) {
    p.port = static_cast<int>(s.announceTlsPort);
    p.pport = static_cast<int>(s.announcePort);
  } else if (s.announcePort != 0) {
    p.port = static_cast<int>(s.announcePort);
  }
  if (s.announceBusPort != 0) p.cport = static_cast<int>(s.announceBusPort);
  return p;
}

// Reset.

void clusterReset(clusterState& cs, bool hard) {
  Engine* e = cs.engine;
  // A replica's data is a copy of its master's, so it is emptied with the change of role. A
  // master's keys are not touched here.
  if (cs.myself->Is(CLUSTER_NODE_SLAVE)) {
    clusterSetNodeAsMaster(cs, cs.myself);
    cs.repl.unsetMaster(e);
    if (e) EmptyDb(*e, -1, false, nullptr, nullptr);
  }
  clusterCloseAllSlots(cs);
  resetManualFailover(cs);
  for (int j = 0; j < CLUSTER_SLOTS; j++) clusterDelSlot(cs, j);
  // clusterDelNode changes nodes.order, so the loop runs over a copy.
  for (clusterNode* n : std::vector<clusterNode*>(cs.nodes.order))
    if (n != cs.myself) clusterDelNode(cs, n);
  if (hard) {
    cs.currentEpoch = 0;
    cs.lastVoteEpoch = 0;
    cs.myself->configEpoch = 0;
    log::Warn("configEpoch set to 0 via CLUSTER RESET HARD");
    clusterRenameNode(cs, cs.myself, util::GetRandomHexChars(CLUSTER_NAMELEN, false));
    log::Infof("Node hard reset, now I'm %s", cs.myself->name.c_str());
  }
  clusterDoBeforeSleep(cs, CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
}

}  // namespace velk::engine
