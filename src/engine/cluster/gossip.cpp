// Bus messages: what a node does with each one it receives, and how it
// builds the ones it sends (header, gossip section, data records).
#include <algorithm>
#include <map>

#include "engine/cluster/cluster.h"
#include "engine/core/engine.h"
#include "engine/pubsub/pubsub.h"
#include "log/log.h"
#include "util/socket.h"

namespace velk::engine {

namespace {

// Indexed by the message type, so the order has to follow the type numbers. A name too many does
// not compile, but a missing one would leave a null pointer at the end.
constexpr const char* kMsgTypeNames[CLUSTERMSG_TYPE_COUNT] = {
    "ping", "pong", "meet", "fail", "publish", "auth-req", "auth-ack", "update", "mfstart", "module"};

void sendMsg(clusterState& cs, clusterLink* link, const clusterMsg& m) {
  clusterSendMessageWithHeader(link, clusterMsgToBytes(m), m.MsgType);
  (void)cs;
}

// The message is encoded once and the same bytes go to every link.
void broadcastMsg(clusterState& cs, const clusterMsg& m) {
  clusterBroadcastMessage(cs, clusterMsgToBytes(m), m.MsgType);
}

bool inGossipSection(const clusterMsg& m, const clusterNode* n) {
  return std::any_of(m.MsgDataGossip.begin(), m.MsgDataGossip.end(),
                     [&](const clusterMsgDataGossip& g) { return g.NodeName == n->name; });
}

void badMessage(const char* why) { log::Errorf("Bad message received from Cluster bus. %s", why); }

// A failure is only logged: clusterSetMaster has already switched the role by then and does not
// take it back.
void replicateFrom(clusterState& cs, const clusterNode* n) {
  if (util::Error err = cs.repl.setMaster(cs.engine, n->ip, n->port); !err.ok())
    log::Debugf("Cannot replicate from %s:%d: %s", n->ip.c_str(), n->port, err.Text().c_str());
}

}  // namespace

const char* clusterGetMessageTypeString(int type) {
  // Types come off the wire and get logged before handleOtherTypes sorts out the unknown ones, so
  // any number has to be accepted here.
  if (type < 0 || type >= CLUSTERMSG_TYPE_COUNT) return "unknown";
  return kMsgTypeNames[type];
}

// Building.

void clusterBuildMessageHdr(clusterState& cs, clusterMsg* m, int type) {
  clusterNode* myself = cs.myself;
  clusterNode* master = cs.Master();
  m->Ver = CLUSTER_PROTO_VER;
  m->MsgType = static_cast<uint16_t>(type);
  m->Sender = myself->name;
  if (!cs.conf.announceIp.empty()) m->MyIp = cs.conf.announceIp;
  AnnouncedPorts ports = deriveAnnouncedPorts(cs.conf);
  m->Port = static_cast<uint16_t>(ports.port);
  m->Pport = static_cast<uint16_t>(ports.pport);
  m->CPort = static_cast<uint16_t>(ports.cport);
  // Slots and config epoch are those of cs.Master(), so a replica announces its master's. Voters
  // check a replica's request against exactly these two, and updateSenderSlots compares them with
  // the master's known slots.
  m->MySlots = master->slots;
  if (myself->slaveof) m->Slaveof = myself->slaveof->name;
  m->Flags = static_cast<uint16_t>(myself->flags);
  m->State = static_cast<uint8_t>(cs.state);
  m->CurrentEpoch = cs.currentEpoch;
  m->ConfigEpoch = master->configEpoch;
  // Clamped before the cast, since a negative offset would wrap to a huge unsigned number and make
  // this replica look the most up to date.
  if (myself->Is(CLUSTER_NODE_SLAVE))
    m->Offset = static_cast<uint64_t>(std::max<int64_t>(0, cs.repl.slaveOffset(cs.engine)));
  else if (cs.engine)
    m->Offset = static_cast<uint64_t>(std::max<int64_t>(0, cs.engine->master_repl_offset));
  // Tells the replica that asked for a manual failover that the offset in this same header was
  // taken with writes paused; takeSenderState records it as the one to reach.
  if (myself->Is(CLUSTER_NODE_MASTER) && cs.mf_end > 0) m->Mflags[0] |= CLUSTERMSG_FLAG0_PAUSED;
  std::vector<clusterFailoverRecordMsg> recs = getLastClusterFailoverMsg(cs);
  // At most one failover record travels per message, the first of the list.
  if (!recs.empty()) m->MsgDataFailover = recs.front();
}

void clusterSetGossipEntry(clusterMsg* m, const clusterNode* n) {
  clusterMsgDataGossip g;
  g.NodeName = n->name;
  // Times travel in whole seconds and the receiver multiplies them by 1000 again: 1234567 ms
  // arrives as 1234000.
  g.PingSent = static_cast<uint32_t>(n->ping_sent / 1000);
  g.PongReceived = static_cast<uint32_t>(n->pong_received / 1000);
  g.Ip = n->ip;
  g.Port = static_cast<uint16_t>(n->port);
  g.Pport = static_cast<uint16_t>(n->pport);
  g.CPort = static_cast<uint16_t>(n->cport);
  g.Flags = static_cast<uint16_t>(n->flags);
  m->MsgDataGossip.push_back(std::move(g));
}

util::Error clusterSendPing(clusterState& cs, clusterLink* link, int type) {
  int64_t n = static_cast<int64_t>(cs.nodes.Size());
  // Leaves out this node and the receiver.
  int64_t freshnodes = n - 2;
  // A tenth of the nodes but at least 3, and no more than there are to tell about: 100 nodes give
  // 10, 20 give 3, 4 give 2. With 1 or 2 nodes nothing is left and the loop doesn't run.
  int64_t wanted = std::min(std::max<int64_t>(n / 10, 3), freshnodes);
  // Marks a ping as outstanding until notePong sets it back to 0. A MEET or PONG leaves it alone,
  // and a link without a node has nothing to mark.
  if (link->node && type == CLUSTERMSG_TYPE_PING) link->node->ping_sent = cs.Now();
  clusterMsg m;
  clusterBuildMessageHdr(cs, &m, type);
  // Random picks can repeat or hit unsuitable nodes, so the tries are bounded; the section may
  // then hold fewer entries than wanted.
  int64_t maxiter = wanted * 3;
  int64_t count = 0;
  while (freshnodes > 0 && count < wanted && maxiter-- > 0) {
    clusterNode* t = cs.nodes.Random();
    // Nodes in PFAIL are skipped here because all the eligible ones are added after the loop.
    if (t == cs.myself || t->Is(CLUSTER_NODE_PFAIL)) continue;
    // Nodes not reached yet are not passed on, so hearsay doesn't spread from node to node;
    // neither are those without an address, nor unlinked ones without slots. Each such pick lowers
    // the number still to be found, which may end the loop early.
    if (!t->Reached() || t->Is(CLUSTER_NODE_NOADDR) || (!t->link && t->numslots == 0)) {
      freshnodes--;
      continue;
    }
    if (inGossipSection(m, t)) continue;
    clusterSetGossipEntry(&m, t);
    freshnodes--;
    count++;
  }
  // Suspected nodes go in beyond the quota, because peers need these entries as failure reports to
  // agree that a node has failed.
  if (cs.stats_pfail_nodes > 0) {
    for (const clusterNode* t : cs.nodes.order) {
      if (!t->Is(CLUSTER_NODE_PFAIL) || !t->Reached() || t->Is(CLUSTER_NODE_NOADDR)) continue;
      clusterSetGossipEntry(&m, t);
    }
  }
  // Set last, when both loops have added their entries.
  m.Count = static_cast<uint16_t>(m.MsgDataGossip.size());
  sendMsg(cs, link, m);
  return {};
}

void clusterBroadcastMessage(clusterState& cs, std::string_view body, int type) {
  for (clusterNode* n : cs.nodes.order) {
    // Nodes without a link miss the message; it is not queued for them here.
    if (!n->link || n->Is(CLUSTER_NODE_MYSELF | CLUSTER_NODE_HANDSHAKE)) continue;
    clusterSendMessageWithHeader(n->link, body, type);
  }
}

void clusterBroadcastPong(clusterState& cs, int target) {
  // Works on a copy of the node list. Each pong is built anew, so the gossip section can differ
  // from one receiver to the next.
  for (clusterNode* n : std::vector<clusterNode*>(cs.nodes.order)) {
    if (!n->link || n->Is(CLUSTER_NODE_MYSELF | CLUSTER_NODE_HANDSHAKE)) continue;
    if (target == CLUSTER_BROADCAST_LOCAL_SLAVES) {
      // Replicas of this node, or of its master when it is a replica itself. Testing n->slaveof
      // first matters on a master, whose own slaveof is null: otherwise a replica with no known
      // master would match it.
      bool local = n->Is(CLUSTER_NODE_SLAVE) && n->slaveof &&
                   (n->slaveof == cs.myself || n->slaveof == cs.myself->slaveof);
      if (!local) continue;
    }
    clusterSendPing(cs, n->link, CLUSTERMSG_TYPE_PONG);
  }
}

// Channel and message travel as one block, split by the channel's length: "news" and "hi" become
// "newshi" with lengths 4 and 2. A null link sends to every linked node.
void clusterSendPublish(clusterState& cs, clusterLink* link, std::string_view channel,
                        std::string_view message) {
  clusterMsg m;
  clusterBuildMessageHdr(cs, &m, CLUSTERMSG_TYPE_PUBLISH);
  auto& p = m.MsgDataPublish.emplace();
  p.ChannelLen = static_cast<uint32_t>(channel.size());
  p.MessageLen = static_cast<uint32_t>(message.size());
  p.BulkData.reserve(channel.size() + message.size());
  p.BulkData.append(channel).append(message);
  if (link)
    sendMsg(cs, link, m);
  else
    broadcastMsg(cs, m);
}

// Receivers that know this node mark the named one as failed at once, without gathering reports of
// their own.
void clusterSendFail(clusterState& cs, const std::string& nodename) {
  clusterMsg m;
  clusterBuildMessageHdr(cs, &m, CLUSTERMSG_TYPE_FAIL);
  m.MsgDataFail.emplace().NodeName = nodename;
  broadcastMsg(cs, m);
}

// The epoch is that of a slot claim, not necessarily n's current config epoch. The receiver
// applies the update only if it exceeds the config epoch it knows for n.
void clusterSendUpdate(clusterState& cs, clusterLink* link, clusterNode* n, uint64_t epoch) {
  if (!link) return;
  clusterMsg m;
  clusterBuildMessageHdr(cs, &m, CLUSTERMSG_TYPE_UPDATE);
  auto& u = m.MsgDataUpdate.emplace();
  u.ConfigEpoch = epoch;
  u.NodeName = n->name;
  // Only what n claimed under that epoch or later: a slot it gave up
  // since is no claim of this epoch.
  for (int j = 0; j < CLUSTER_SLOTS; j++)
    if (cs.slots[j] == n && clusterSlotEpoch(cs, j) >= epoch) BitmapSetBit(u.Slots, j);
  sendMsg(cs, link, m);
}

void clusterRequestFailoverAuth(clusterState& cs) {
  clusterMsg m;
  clusterBuildMessageHdr(cs, &m, CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST);
  // Without this flag voters would refuse, as in a manual failover the master is usually still up.
  if (cs.mf_end) m.Mflags[0] |= CLUSTERMSG_FLAG0_FORCEACK;
  broadcastMsg(cs, m);
}

// The ack has no data of its own: its header's currentEpoch is what clusterCountFailoverVote
// checks. Without a link to n the ack is not sent.
void clusterSendFailoverAuth(clusterState& cs, clusterNode* n) {
  if (!n || !n->link) return;
  clusterMsg m;
  clusterBuildMessageHdr(cs, &m, CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK);
  sendMsg(cs, n->link, m);
}

// The receiver acts on it only if this node is one of its replicas, so n has to be this node's
// master.
void clusterSendMFStart(clusterState& cs, clusterNode* n) {
  if (!n || !n->link) return;
  clusterMsg m;
  clusterBuildMessageHdr(cs, &m, CLUSTERMSG_TYPE_MFSTART);
  sendMsg(cs, n->link, m);
}

// Records are kept about known nodes only, so that they stay as many.
void clusterMergeFailoverMsg(clusterState& cs, const clusterMsg& m) {
  // Records still open, with an EndTime of 0, are not taken over; a finished one replaces whatever
  // is stored under that name.
  if (m.MsgDataFailover && m.MsgDataFailover->EndTime > 0 && clusterLookupNode(cs, m.MsgDataFailover->Name))
    cs.failoverRecords[m.MsgDataFailover->Name] = *m.MsgDataFailover;
}

// Roles and slots.

void clusterSetMaster(clusterState& cs, clusterNode* n) {
  clusterNode* myself = cs.myself;
  // Leaving the master role and leaving another master are exclusive cases. The old master's
  // replica list must be updated before slaveof is overwritten, or this node would stay listed
  // there.
  if (myself->Is(CLUSTER_NODE_MASTER)) {
    myself->flags &= ~(CLUSTER_NODE_MASTER | CLUSTER_NODE_MIGRATE_TO);
    myself->flags |= CLUSTER_NODE_SLAVE;
    clusterCloseAllSlots(cs);
  } else if (myself->slaveof) {
    clusterNodeRemoveSlave(myself->slaveof, myself);
  }
  myself->slaveof = n;
  clusterNodeAddSlave(n, myself);
  replicateFrom(cs, n);
  // A manual failover or election in progress concerned the former master's slots, so neither its
  // state nor its votes may carry over to the new one.
  resetManualFailover(cs);
  clusterResetElection(cs);
}

void clusterUpdateSlotsConfigWith(clusterState& cs, clusterNode* sender, uint64_t senderConfigEpoch,
                                  const SlotBitmap& slots) {
  if (sender == cs.myself) {
    log::Warn("Discarding UPDATE message about myself.");
    return;
  }
  // The master whose slots this node serves: itself, or its master when it is a replica. It is
  // null for a replica without one.
  clusterNode* curmaster = cs.myself->Is(CLUSTER_NODE_MASTER) ? cs.myself : cs.myself->slaveof;
  clusterNode* newmaster = nullptr;
  std::vector<int> dirty;
  for (int j = 0; j < CLUSTER_SLOTS; j++) {
    // Only claims are looked at. A slot missing from the bitmap keeps its owner, even when that is
    // the sender.
    if (!BitmapTestBit(slots, j)) continue;
    clusterNode* owner = cs.slots[j];
    if (owner == sender) {
      // The sender still claims it, under this epoch at least.
      cs.slot_epochs[j] = std::max(cs.slot_epochs[j], senderConfigEpoch);
      continue;
    }
    // An owned slot moves only to a strictly newer claim: held under epoch 5 it stays put for a
    // sender with 5 and moves for one with 6. A slot without an owner goes to the sender under any
    // epoch.
    if (owner && clusterSlotEpoch(cs, j) >= senderConfigEpoch) continue;
    if (cs.importing_slots_from[j]) {
      // A slot on its way here follows its new owner, which hands it over
      // from now on; the keys that came already stay.
      cs.importing_slots_from[j] = sender;
    } else if (owner == cs.myself && countKeysInSlot(cs, j) && sender != cs.myself) {
      // Keys are not deleted yet, because the loop has to finish before it is clear whether this
      // node stays a master.
      dirty.push_back(j);
    }
    // Notes that at least one slot was taken from the current master; together with its empty slot
    // count below this shows that the sender took the last one.
    if (curmaster && owner == curmaster) newmaster = sender;
    clusterDelSlot(cs, j);
    clusterAddSlot(cs, sender, j);
    // Set after clusterAddSlot, so that the epoch of the claim is the one that stays.
    cs.slot_epochs[j] = senderConfigEpoch;
    clusterDoBeforeSleep(cs, CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
  }
  // The current master lost its last slot to the sender, so this node follows the sender, whether
  // it was that master or its replica. A master that loses 50 of 100 slots stays one and only
  // drops the keys of those 50, below.
  if (newmaster && curmaster->numslots == 0) {
    log::Warnf("Configuration change detected. Reconfiguring myself as a replica of %s",
               sender->name.c_str());
    clusterSetMaster(cs, sender);
    clusterDoBeforeSleep(cs, CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
    return;
  }
  // Removes the keys of slots that now belong to the sender, which this node no longer serves.
  for (int j : dirty) delKeysInSlot(cs, j);
}

// Gossip.

namespace {

// The nodes not reached yet that gossip introduced, counted once per
// message when it names an unknown node.
struct UnreachedCount {
  bool counted = false;
  // reached counts the reached nodes; total, mine and top count the unreached ones: all of them,
  // those the current sender introduced, and those of the introducer with the most, who is named
  // in topIntroducer.
  size_t reached = 0, total = 0, mine = 0, top = 0;
  std::string topIntroducer;
};

void countUnreached(const clusterState& cs, const std::string& sender, UnreachedCount* c) {
  std::map<std::string, size_t> by;
  *c = UnreachedCount{};
  for (const clusterNode* n : cs.nodes.order) {
    if (n->Reached()) c->reached++;
    // An introducer is kept only until the node is reached, so this groups the nodes still known
    // by hearsay alone.
    if (!n->introducer.empty()) by[n->introducer]++;
  }
  for (const auto& [name, k] : by) {
    c->total += k;
    // On a tie the introducer whose name sorts first wins, since the map is ordered and only a
    // greater count replaces it.
    if (k > c->top) c->top = k, c->topIntroducer = name;
  }
  c->mine = by[sender];
  c->counted = true;
}

// The oldest node of the introducer that this node does not depend on, or
// null.
clusterNode* oldestForgettable(const clusterState& cs, const std::string& introducer) {
  clusterNode* oldest = nullptr;
  // The dependency check stands last in the condition, so it runs only for nodes that would
  // otherwise become the choice.
  for (clusterNode* n : cs.nodes.order)
    if (n->introducer == introducer && (!oldest || n->ctime < oldest->ctime) && !clusterDependsOn(cs, n))
      oldest = n;
  return oldest;
}

// Whether `sender` may introduce one more node: within its share and the
// bound, or in the place of the oldest node of the introducer holding the
// most when the bound is reached.
bool roomForUnreached(clusterState& cs, const clusterNode* sender, UnreachedCount* c) {
  if (!c->counted) countUnreached(cs, sender->name, c);
  // The bound grows with the nodes really reached, so a large cluster can learn more at once while
  // a small one still gets the minimum.
  size_t bound = std::max<size_t>(CLUSTER_UNREACHED_MIN, c->reached);
  size_t share = bound / CLUSTER_UNREACHED_SHARE_DIV;
  // A sender at its share is refused even when the total has room, so a single node can't fill the
  // table.
  if (c->mine >= share) return false;
  if (c->total < bound) return true;
  // The swap must not leave the sender with more than the top introducer. With 5 against 3 it ends
  // at 4 and 4; with 4 against 3 it would only trade places, and the two could push out each
  // other's nodes forever.
  if (c->top < c->mine + 2) return false;
  clusterNode* older = oldestForgettable(cs, c->topIntroducer);
  if (!older) return false;
  log::Debugf("Forgetting node %s introduced by %s to learn one from %s", older->name.c_str(),
              c->topIntroducer.c_str(), sender->name.c_str());
  // The log line above uses the node's name, so the deletion has to come after it.
  clusterDelNode(cs, older);
  c->counted = false;
  // Counted anew rather than adjusted, because another introducer may now hold the most. The new
  // node itself is added to the counts by learnFromGossip.
  countUnreached(cs, sender->name, c);
  return true;
}

// A node gossip names that is not known here: added as not reached yet,
// within the bounds of unreached nodes. False when it is left out.
bool learnFromGossip(clusterState& cs, const clusterMsgDataGossip& g, const clusterNode* sender,
                     UnreachedCount* c) {
  if (!roomForUnreached(cs, sender, c)) return false;
  // Local flags are the sender's private marks and mean nothing here, so they are stripped.
  auto n = createClusterNode(cs, g.NodeName, g.Flags & ~CLUSTER_NODE_LOCAL_FLAGS);
  n->ip = g.Ip;
  n->port = g.Port;
  n->pport = g.Pport;
  n->cport = g.CPort;
  // This is what marks the node as not reached yet; knownSender clears it when the node answers on
  // our link.
  n->introducer = sender->name;
  clusterAddNode(cs, std::move(n));
  // Keeps the count right for the remaining entries of the message, which don't count again.
  c->total++;
  c->mine++;
  return true;
}

}  // namespace

void clusterProcessGossipSection(clusterState& cs, const clusterMsg& m, clusterLink* link) {
  // On our own link the link's node is the reporter; on an inbound one the sender is looked up by
  // name. A stranger gives null, and then no failure report is filed and no node is learned.
  clusterNode* reporter = link->node ? link->node : clusterLookupNode(cs, m.Sender);
  // Only a reached node's gossip counts.
  if (reporter && !reporter->Reached()) reporter = nullptr;
  UnreachedCount unreached;
  size_t leftOut = 0;
  for (const clusterMsgDataGossip& g : m.MsgDataGossip) {
    int f = g.Flags;
    std::string words;
    representClusterNodeFlags(&words, g.Flags);
    log::Debugf("GOSSIP %s %s:%d@%d %s", g.NodeName.c_str(), g.Ip.c_str(), g.Port, g.CPort,
                words.c_str());
    clusterNode* node = clusterLookupNode(cs, g.NodeName);
    if (node) {
      // Only masters' reports count towards a failure, and what is said about this node itself is
      // ignored.
      if (reporter && reporter->Is(CLUSTER_NODE_MASTER) && node != cs.myself) {
        if (f & (CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL)) {
          if (clusterNodeAddFailureReport(cs, node, reporter))
            log::Infof("Node %s reported node %s as not reachable.", reporter->name.c_str(),
                       node->name.c_str());
          // Called after a repeated report as well, since this node's own view may have changed
          // since the first one.
          markNodeAsFailingIfNeeded(cs, node);
        } else if (clusterNodeDelFailureReport(cs, node, reporter)) {
          log::Infof("Node %s reported node %s is back online.", reporter->name.c_str(),
                     node->name.c_str());
        }
      }
      // Another node's pong time is believed only while nothing speaks against the node: no ping
      // of ours is waiting and no failure report is held. That saves pinging a node others have
      // just heard from.
      if (!(f & (CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL)) && node->ping_sent == 0 &&
          clusterNodeFailureReportsCount(cs, node) == 0) {
        int64_t pongtime = static_cast<int64_t>(g.PongReceived) * 1000;
        // Moves the time only forward, and allows 500 ms of clock difference: a pong time further
        // in the future is ignored.
        if (pongtime <= cs.Now() + 500 && pongtime > node->pong_received)
          node->pong_received = pongtime;
      }
      // The node fails here but is fine for the sender, under another address: it has probably
      // moved. The new address is taken and the old link dropped, so that the next connection goes
      // to the new one.
      if (node->Is(CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL) &&
          !(f & (CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL | CLUSTER_NODE_NOADDR)) &&
          (node->ip != g.Ip || node->port != g.Port || node->cport != g.CPort)) {
        if (node->link) freeClusterLink(node->link);
        node->ip = g.Ip;
        node->port = g.Port;
        node->pport = g.Pport;
        node->cport = g.CPort;
        node->flags &= ~CLUSTER_NODE_NOADDR;
      }
      continue;
    }
    // learnFromGossip stands last because it adds the node. leftOut therefore counts only entries
    // refused by the bounds, not those without an address, with a bad name or on the blacklist.
    if (reporter && !(f & CLUSTER_NODE_NOADDR) && clusterValidNodeName(g.NodeName) &&
        !clusterBlacklistExists(cs, g.NodeName) && !learnFromGossip(cs, g, reporter, &unreached))
      leftOut++;
  }
  // A nonzero leftOut implies a reporter, so using its name is fine. The log is rate limited, as
  // the same entries can come back with each message.
  if (leftOut && cs.gossipBoundLog.Due(cs.Now()))
    log::Warnf("Not learning %zu of the nodes gossiped by %s: %zu nodes learned from gossip are not reached "
               "yet, %zu of them from that node",
               leftOut, reporter->name.c_str(), unreached.total, unreached.mine);
}

// Processing.

namespace {

// What a node name or address in the message gets wrong, or null when
// every one is in its exact form.
const char* badNameOrAddress(const clusterMsg& m) {
  if (!clusterValidNodeName(m.Sender)) return "Invalid sender name";
  // Empty is allowed here, because a master names no master of its own.
  if (!m.Slaveof.empty() && !clusterValidNodeName(m.Slaveof)) return "Invalid master name";
  if (!clusterValidNodeIp(m.MyIp)) return "Invalid sender address";
  // One bad entry rejects the whole message, so no later step has to check names or addresses
  // again.
  for (const clusterMsgDataGossip& g : m.MsgDataGossip) {
    if (!clusterValidNodeName(g.NodeName)) return "Invalid node name in gossip";
    if (!clusterValidNodeIp(g.Ip)) return "Invalid node address in gossip";
  }
  if (m.MsgDataFail && !clusterValidNodeName(m.MsgDataFail->NodeName))
    return "Invalid node name in FAIL";
  if (m.MsgDataUpdate && !clusterValidNodeName(m.MsgDataUpdate->NodeName))
    return "Invalid node name in UPDATE";
  if (m.MsgDataFailover && !clusterValidNodeName(m.MsgDataFailover->Name))
    return "Invalid node name in failover record";
  return nullptr;
}

// The node that sent the message when it counts as known: a reached node,
// or one not reached yet answering on our own link to it, which reaches
// it. Null for any other sender, even one in the table.
clusterNode* knownSender(clusterNode* named, const clusterLink* link, int type) {
  if (!named || named->Reached()) return named;
  // A PONG on our own link to this very node proves that it answers at the address we hold. On an
  // inbound link the node stays unreached, since anyone can put a name in a header.
  if (named->Is(CLUSTER_NODE_HANDSHAKE) || type != CLUSTERMSG_TYPE_PONG || link->node != named) return nullptr;
  log::Debugf("Node %.40s introduced by %.40s reached", named->name.c_str(), named->introducer.c_str());
  named->introducer.clear();
  return named;
}

// Senders we don't know may only introduce themselves (MEET, PING) or
// finish a handshake we started (PONG on our link to a handshake node).
bool acceptedFromStranger(int type, const clusterLink* link) {
  if (type == CLUSTERMSG_TYPE_MEET || type == CLUSTERMSG_TYPE_PING) return true;
  // Everything else from a stranger is dropped, votes, failures and published messages among them.
  return type == CLUSTERMSG_TYPE_PONG && link->node && link->node->Is(CLUSTER_NODE_HANDSHAKE);
}

// A MEET from a node we don't know starts a handshake with its address,
// unless one is in progress. False when the MEET is ignored: the
// handshakes in progress are at their bound.
bool meetFromStranger(clusterState& cs, clusterLink* link, const clusterMsg& m) {
  std::string ip = nodeIp2String(link, m.MyIp);
  // Still true, so a repeated MEET gets its PONG without a second handshake node.
  if (clusterHandshakeInProgress(cs, ip, m.Port, m.CPort)) return true;
  if (clusterHandshakeCount(cs) >= CLUSTER_MAX_HANDSHAKE_NODES) {
    if (cs.handshakeBoundLog.Due(cs.Now()))
      log::Warnf("Ignoring MEET from %s:%d: %d nodes are in handshake already", ip.c_str(), m.Port,
                 CLUSTER_MAX_HANDSHAKE_NODES);
    return false;
  }
  // The node has a placeholder name until its PONG on our link gives the real one, in
  // checkOutboundLink.
  auto n = createClusterNode(cs, "", CLUSTER_NODE_HANDSHAKE);
  n->ip = std::move(ip);
  n->port = m.Port;
  n->pport = m.Pport;
  n->cport = m.CPort;
  clusterAddNode(cs, std::move(n));
  clusterDoBeforeSleep(cs, CLUSTER_TODO_SAVE_CONFIG);
  // For a stranger on an inbound link no reporter is found, so this adds none of the gossiped
  // nodes.
  clusterProcessGossipSection(cs, m, link);
  return true;
}

// Step 7: PING and MEET. False when the message must not be answered.
bool handlePingOrMeet(clusterState& cs, clusterLink* link, const clusterMsg& m,
                      clusterNode* sender, int type) {
  log::Debugf("Ping packet received: %p", static_cast<void*>(link->node));
  // Learns this node's own address from the local end of the socket, which is the one the peer
  // could reach. It happens on a MEET or while no address is known; a configured announce address
  // rules it out.
  if ((type == CLUSTERMSG_TYPE_MEET || cs.myself->ip.empty()) && cs.conf.announceIp.empty()) {
    int port = 0;
    util::Error err;
    std::string ip = link->fd >= 0 ? util::GetSockName(link->fd, &port, &err) : "";
    if (link->fd < 0) err = util::MakeError("link without a socket");
    if (!err.ok()) {
      log::Error(err.Text());
      // No PONG is sent when the own address can't be determined.
      return false;
    }
    if (ip != cs.myself->ip) {
      cs.myself->ip = ip;
      log::Warnf("IP address for this node updated to %s", ip.c_str());
      clusterDoBeforeSleep(cs, CLUSTER_TODO_SAVE_CONFIG);
    }
  }
  // The handshake comes first, because a MEET refused at the bound must not be answered. A PING
  // from a stranger is answered but creates no node.
  if (!sender && type == CLUSTERMSG_TYPE_MEET && !meetFromStranger(cs, link, m)) return false;
  clusterSendPing(cs, link, CLUSTERMSG_TYPE_PONG);
  return true;
}

void handleFail(clusterState& cs, const clusterMsg& m, clusterNode* sender) {
  if (!m.MsgDataFail) {
    badMessage("FAIL message without its data");
    return;
  }
  if (!sender) {
    log::Infof("Ignoring FAIL message from unknown node %s about %s", m.Sender.c_str(),
               m.MsgDataFail->NodeName.c_str());
    return;
  }
  clusterNode* failing = clusterLookupNode(cs, m.MsgDataFail->NodeName);
  // A node already marked FAIL keeps its first fail_time, from which other timings are measured,
  // and this node never marks itself.
  if (!failing || failing->Is(CLUSTER_NODE_FAIL | CLUSTER_NODE_MYSELF)) return;
  log::Infof("FAIL message received from %s about %s", m.Sender.c_str(), m.MsgDataFail->NodeName.c_str());
  failing->flags |= CLUSTER_NODE_FAIL;
  failing->fail_time = cs.Now();
  // FAIL replaces the mere suspicion; the two flags are not left set together.
  failing->flags &= ~CLUSTER_NODE_PFAIL;
  clusterDoBeforeSleep(cs, CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
}

void handlePublish(clusterState& cs, const clusterMsg& m) {
  const auto& p = m.MsgDataPublish;
  // The channel length comes from the sender and must fit the block, or the split below would run
  // past its end.
  if (!p || p->ChannelLen > p->BulkData.size()) {
    badMessage("PUBLISH message without a valid data record");
    return;
  }
  Engine* e = cs.engine;
  // Skips the delivery when nobody here is subscribed. The message is whatever follows the
  // channel's bytes.
  if (e && (!e->pubsub_channels.empty() || !e->pubsub_patterns.empty())) {
    std::string_view bulk = p->BulkData;
    pubsubPublishMessage(*e, bulk.substr(0, p->ChannelLen), bulk.substr(p->ChannelLen));
  }
}

void handleUpdate(clusterState& cs, const clusterMsg& m, clusterNode* sender) {
  if (!m.MsgDataUpdate) {
    badMessage("UPDATE message without its data");
    return;
  }
  if (!sender) return;
  const auto& u = *m.MsgDataUpdate;
  clusterNode* n = clusterLookupNode(cs, u.NodeName);
  // Only a strictly newer epoch is applied, so a repeated or outdated UPDATE changes nothing.
  if (!n || n->configEpoch >= u.ConfigEpoch) return;
  // Only masters own slots, so a node still known as a replica must have been promoted in the
  // meantime.
  if (n->Is(CLUSTER_NODE_SLAVE)) clusterSetNodeAsMaster(cs, n);
  n->configEpoch = u.ConfigEpoch;
  clusterDoBeforeSleep(cs, CLUSTER_TODO_SAVE_CONFIG);
  // Can take slots from this node and, with the last of them, turn it into a replica of n.
  clusterUpdateSlotsConfigWith(cs, n, u.ConfigEpoch, u.Slots);
}

// A replica of ours asks for a manual failover: writes pause while it
// catches up.
void handleMfStart(clusterState& cs, clusterNode* sender) {
  if (!sender || sender->slaveof != cs.myself) return;
  // A repeated request starts over, with a fresh timeout and no leftovers of the earlier one.
  resetManualFailover(cs);
  int64_t now = cs.Now();
  // From now on each header this master sends carries the paused flag next to its offset, which is
  // how the replica learns the offset to reach.
  cs.mf_end = now + CLUSTER_MF_TIMEOUT;
  cs.mf_slave = sender;
  if (Engine* e = cs.engine) {
    // Taking the greater of old and new keeps a stricter or longer pause that is already in force.
    e->client_pause_type = std::max(e->client_pause_type, CLIENT_PAUSE_WRITE);
    e->client_pause_end_time = std::max(e->client_pause_end_time, now + CLUSTER_MF_TIMEOUT * CLUSTER_MF_PAUSE_MULT);
    if (e->in_exec) e->client_pause_in_transaction = true;
  }
  log::Warnf("Manual failover requested by replica %s.", sender->name.c_str());
}

// Step 8 for the types that end there; true when the message was handled.
bool handleOtherTypes(clusterState& cs, const clusterMsg& m, clusterNode* sender, int type,
                      uint64_t senderCurrentEpoch) {
  switch (type) {
    case CLUSTERMSG_TYPE_FAIL:
      handleFail(cs, m, sender);
      return true;
    case CLUSTERMSG_TYPE_PUBLISH:
      handlePublish(cs, m);
      return true;
    case CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST:
      if (sender) clusterSendFailoverAuthIfNeeded(cs, sender, m);
      return true;
    case CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK:
      // The vote is only counted here. The promotion happens in clusterHandleSlaveFailover, which
      // the flag below asks for before the next sleep, outside the handling of this packet.
      if (sender && clusterCountFailoverVote(cs, sender, senderCurrentEpoch)) {
        log::Info("Receive CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK msg");
        clusterDoBeforeSleep(cs, CLUSTER_TODO_HANDLE_FAILOVER);
      }
      return true;
    case CLUSTERMSG_TYPE_UPDATE:
      handleUpdate(cs, m, sender);
      return true;
    case CLUSTERMSG_TYPE_MFSTART:
      handleMfStart(cs, sender);
      return true;
    case CLUSTERMSG_TYPE_PING:
    case CLUSTERMSG_TYPE_PONG:
    case CLUSTERMSG_TYPE_MEET:
      // False lets clusterProcessPacket go on with the heartbeat steps that these three types
      // share.
      return false;
    default:
      log::Warnf("Received unknown packet type: %d", type);
      return true;
  }
}

// Step 9: handshakes and name checks on our own links; `named` is the node
// of the sender's name, reached or not. False when the link is gone.
bool checkOutboundLink(clusterState& cs, clusterLink* link, const clusterMsg& m,
                       clusterNode* named) {
  clusterNode* ln = link->node;
  if (ln->Is(CLUSTER_NODE_HANDSHAKE)) {
    if (named) {
      log::Infof("Handshake: we already know node %s, updating the address if needed.",
                 named->name.c_str());
      // It answered at the address we met: reached.
      named->introducer.clear();
      // Uses the link to find the address, so it has to run before the deletion of the handshake
      // node below, which takes the link with it.
      if (nodeUpdateAddressIfNeeded(cs, named, link, m))
        clusterDoBeforeSleep(cs, CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
      clusterDelNode(cs, ln);
      return false;
    }
    // The placeholder name gives way to the real one, now that the node has stated it over our own
    // link.
    clusterRenameNode(cs, ln, m.Sender);
    log::Debugf("Handshake with node %.40s completed.", ln->name.c_str());
    ln->flags &= ~CLUSTER_NODE_HANDSHAKE;
    // Only the role is taken from the peer; its other flags are not copied.
    ln->flags |= m.Flags & (CLUSTER_NODE_MASTER | CLUSTER_NODE_SLAVE);
    clusterDoBeforeSleep(cs, CLUSTER_TODO_SAVE_CONFIG);
    return true;
  }
  // Another node answers at this address, so the address is wrong for the node we meant. It is
  // wiped and flagged as such, while the node itself stays in the table.
  if (ln->name != m.Sender) {
    log::Debugf("PONG contains mismatching sender ID. About node %s added %d ms ago, having flags %d",
                ln->name.c_str(), static_cast<int>(cs.Now() - ln->ctime), ln->flags);
    ln->flags |= CLUSTER_NODE_NOADDR;
    ln->ip.clear();
    ln->port = 0;
    ln->pport = 0;
    ln->cport = 0;
    // The caller must not touch the link after this; the false result becomes the 0 that
    // clusterProcessPacket returns.
    freeClusterLink(link);
    clusterDoBeforeSleep(cs, CLUSTER_TODO_SAVE_CONFIG);
    return false;
  }
  return true;
}

void updateSenderRole(clusterState& cs, clusterNode* sender, const clusterMsg& m) {
  // Naming no master means the sender is a master itself.
  if (m.Slaveof.empty()) {
    clusterSetNodeAsMaster(cs, sender);
    return;
  }
  clusterNode* master = clusterLookupNode(cs, m.Slaveof);
  if (sender->Is(CLUSTER_NODE_MASTER)) {
    // A master that turned replica gives up its slots here; their new owner claims them in its own
    // messages.
    clusterDelNodeSlots(cs, sender);
    sender->flags &= ~(CLUSTER_NODE_MASTER | CLUSTER_NODE_MIGRATE_TO);
    sender->flags |= CLUSTER_NODE_SLAVE;
    clusterDoBeforeSleep(cs, CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
  }
  // If the named master isn't known yet, the sender keeps its former one until a later message
  // finds the master in the table. A node that names itself is ignored.
  if (master && sender->slaveof != master && master != sender) {
    if (sender->slaveof) clusterNodeRemoveSlave(sender->slaveof, sender);
    clusterNodeAddSlave(master, sender);
    sender->slaveof = master;
    clusterDoBeforeSleep(cs, CLUSTER_TODO_SAVE_CONFIG);
  }
}

// `epochRose`: the message raised the sender's epoch, so the claims it
// still makes are claims of the new epoch.
void updateSenderSlots(clusterState& cs, clusterNode* sender, const clusterMsg& m,
                       uint64_t senderConfigEpoch, bool epochRose) {
  // A replica's header lists its master's slots, so it is compared with what is known of that
  // master.
  clusterNode* owner = sender->Is(CLUSTER_NODE_MASTER) ? sender : sender->slaveof;
  bool dirty = owner && owner->slots != m.MySlots;
  // With a raised epoch the update runs even for an unchanged bitmap, because the epochs stored
  // for the slots have to rise too.
  if (sender->Is(CLUSTER_NODE_MASTER) && (dirty || epochRose))
    clusterUpdateSlotsConfigWith(cs, sender, senderConfigEpoch, m.MySlots);
  if (!dirty) return;
  for (int j = 0; j < CLUSTER_SLOTS; j++) {
    if (!BitmapTestBit(m.MySlots, j)) continue;
    clusterNode* cur = cs.slots[j];
    // Slots the update above gave to the sender are passed over, so only claims it could not win
    // remain.
    if (!cur || cur == sender) continue;
    uint64_t claim = clusterSlotEpoch(cs, j);
    if (claim > senderConfigEpoch) {
      log::Infof("Node %s has old slots configuration, sending an UPDATE message about %s",
                 sender->name.c_str(), cur->name.c_str());
      // Example: the sender claims a slot under epoch 3 that another node holds under 7, so it is
      // told about that node with epoch 7. It goes over our link to the sender, and nothing is
      // sent without one.
      clusterSendUpdate(cs, sender->link, cur, claim);
      // One UPDATE per message is enough: it lists every slot that node holds under this epoch or
      // a later one, and any other conflict comes up with the next message.
      break;
    }
  }
}

}  // namespace

namespace {

// Decodes the frame and drops what no node may send: another version, bad
// names, addresses or numbers, or this node named as the sender.
bool acceptFrame(clusterState& cs, clusterLink* link, clusterMsg& m, int64_t now) {
  std::string err;
  if (!bytesToClusterMsg(link->rcvbuf, &m, &err)) {
    log::Error(err);
    return false;
  }
  const int type = m.MsgType;
  // The check keeps an unknown type from indexing past the counters. Frames dropped further down
  // are counted too.
  if (type < CLUSTERMSG_TYPE_COUNT) cs.stats_bus_messages_received[type]++;
  if (m.Ver != CLUSTER_PROTO_VER) {
    log::Error("Can't handle messages of different versions.");
    return false;
  }
  if (const char* why = badNameOrAddress(m)) {
    badMessage(why);
    return false;
  }
  if (const char* why = clusterBadNumber(cs, m)) {
    if (cs.badNumberLog.Due(now)) badMessage(why);
    return false;
  }
  // Otherwise this node would be looked up as the sender and the steps that follow would change
  // its own role, epoch and slots.
  if (m.Sender == cs.myself->name) {
    if (cs.selfSenderLog.Due(now))
      log::Warnf("Dropping a %s message that names this node as its sender", clusterGetMessageTypeString(type));
    return false;
  }
  return true;
}

// The known node that sent the frame, or null; false when a stranger sent
// what only a known node may.
bool findSender(clusterState& cs, clusterLink* link, const clusterMsg& m, clusterNode* named, int64_t now,
                clusterNode** out) {
  const int type = m.MsgType;
  clusterNode* sender = knownSender(named, link, type);
  *out = sender;
  // Any frame from a known node is a sign of life, not just a PONG.
  if (sender) sender->data_received = now;
  // Only a known node's frames keep an inbound link alive.
  if (sender && !link->node) clusterInboundLinkFrom(cs, link, sender);
  if (!sender && !link->node && link->from.empty()) link->strangerSpoke = true;
  if (!sender && !acceptedFromStranger(type, link)) {
    log::Debugf("Dropping a %s message from unknown node %s", clusterGetMessageTypeString(type), m.Sender.c_str());
    return false;
  }
  // After the check for strangers, so failover records are taken from known nodes only.
  if (sender) clusterMergeFailoverMsg(cs, m);
  return true;
}

// A known sender's epochs, plain port and replication offset (the one a
// manual failover waits for among them). True when its epoch rose.
bool takeSenderState(clusterState& cs, clusterNode* sender, const clusterMsg& m, int64_t now) {
  // The epoch only ever rises. This has to happen before a vote request is handled, which compares
  // its epoch with this one.
  if (m.CurrentEpoch > cs.currentEpoch) cs.currentEpoch = m.CurrentEpoch;
  bool rose = m.ConfigEpoch > sender->configEpoch;
  if (rose) {
    sender->configEpoch = m.ConfigEpoch;
    clusterDoBeforeSleep(cs, CLUSTER_TODO_SAVE_CONFIG);
  }
  // The plain port is none of the addresses links and replication use, and
  // the nodes file does not keep it: taken as it comes, it is known again
  // at a restart's first message without counting as a move.
  if (m.Port == sender->port && m.CPort == sender->cport) sender->pport = m.Pport;
  // clusterGetSlaveRank compares these offsets to order the replicas of a master.
  sender->repl_offset = static_cast<int64_t>(m.Offset);
  sender->repl_offset_time = now;
  // Only the first offset sent under the paused flag is kept, and only from this node's own
  // master, so the goal of the manual failover stays fixed. clusterHandleManualFailover waits
  // until the replica has reached it.
  if (cs.mf_end && cs.myself->Is(CLUSTER_NODE_SLAVE) && cs.myself->slaveof == sender &&
      (m.Mflags[0] & CLUSTERMSG_FLAG0_PAUSED) && !cs.mf_master_offset_known) {
    cs.mf_master_offset = sender->repl_offset;
    cs.mf_master_offset_known = true;
    log::Warnf("Received replication offset for paused master manual failover: %lld",
               static_cast<long long>(cs.mf_master_offset));
  }
  return rose;
}

// A PONG on our link: the node answers, and a timed-out mark goes.
void notePong(clusterState& cs, clusterNode* n, int64_t now) {
  n->pong_received = now;
  // Zero means that no ping is waiting for an answer, which also lets gossip refresh the pong time
  // again.
  n->ping_sent = 0;
  // The suspicion was this node's own, so one answer removes it. FAIL was agreed with others and
  // is lifted only under the conditions of clearNodeFailureIfNeeded.
  if (n->Is(CLUSTER_NODE_PFAIL)) {
    n->flags &= ~CLUSTER_NODE_PFAIL;
    clusterDoBeforeSleep(cs, CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
  } else if (n->Is(CLUSTER_NODE_FAIL)) {
    clearNodeFailureIfNeeded(cs, n);
  }
}

}  // namespace

// Returns 0 when the link was freed on the way and the caller must not use it again, and 1
// otherwise, also for a dropped message. The order matters: check the frame, find the sender, take
// its epochs, answer or handle the type, then apply role, slots and gossip.
int clusterProcessPacket(clusterLink* link) {
  clusterState& cs = *link->cs;
  const int64_t now = cs.Now();
  clusterMsg m;
  if (!acceptFrame(cs, link, m, now)) return 1;
  const int type = m.MsgType;
  clusterNode* named = clusterLookupNode(cs, m.Sender);
  clusterNode* sender = nullptr;
  if (!findSender(cs, link, m, named, now, &sender)) return 1;

  const bool senderKnown = sender && !sender->Is(CLUSTER_NODE_HANDSHAKE);
  // Zero for strangers and nodes in handshake, so their numbers can neither count as a vote nor
  // win a slot.
  const uint64_t senderCurrentEpoch = senderKnown ? m.CurrentEpoch : 0;
  const uint64_t senderConfigEpoch = senderKnown ? m.ConfigEpoch : 0;
  // Ahead of all type handlers, because votes and slot updates rely on the epochs stored here.
  const bool epochRose = senderKnown && takeSenderState(cs, sender, m, now);

  // Answered before the rest is applied, so the PONG shows this node's state from before the
  // sender's role and slot changes.
  if (type == CLUSTERMSG_TYPE_PING || type == CLUSTERMSG_TYPE_MEET) {
    if (!handlePingOrMeet(cs, link, m, sender, type)) return 1;
  }
  if (handleOtherTypes(cs, m, sender, type, senderCurrentEpoch)) return 1;

  log::Debugf("%s packet received: %p", clusterGetMessageTypeString(type), static_cast<void*>(link->node));
  // On false the link no longer exists, hence the return before any further use of it.
  if (link->node && !checkOutboundLink(cs, link, m, named)) return 0;
  if (sender) {
    // Cleared and copied each time, so the flag also goes away when the sender drops the setting.
    sender->flags &= ~CLUSTER_NODE_NOFAILOVER;
    sender->flags |= m.Flags & CLUSTER_NODE_NOFAILOVER;
  }
  // A known node that pings from a new address has moved. A PONG isn't used for this, as it
  // normally comes over a link we opened to the address already stored.
  if (type == CLUSTERMSG_TYPE_PING && senderKnown && nodeUpdateAddressIfNeeded(cs, sender, link, m))
    clusterDoBeforeSleep(cs, CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
  if (type == CLUSTERMSG_TYPE_PONG && link->node) notePong(cs, link->node, now);
  // After a handshake completed just now there is still no known sender; its role and slots are
  // taken from its next message.
  if (!sender) return 1;
  // The role comes first: the slot step decides by it whether the sender claims slots itself or
  // only repeats its master's.
  updateSenderRole(cs, sender, m);
  updateSenderSlots(cs, sender, m, senderConfigEpoch, epochRose);
  // Two masters under one config epoch could not settle a dispute over a slot, since equal epochs
  // never move one. It is checked after the steps above, which may have changed either role.
  if (cs.myself->Is(CLUSTER_NODE_MASTER) && sender->Is(CLUSTER_NODE_MASTER) &&
      senderConfigEpoch == cs.myself->configEpoch)
    clusterHandleConfigEpochCollision(cs, sender);
  clusterProcessGossipSection(cs, m, link);
  return 1;
}

}  // namespace velk::engine
