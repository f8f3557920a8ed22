// Replica elections, failover votes, promotion, manual failover, replica
// migration, epochs and the forget blacklist.
#include "engine/cluster/cluster.h"

#include <algorithm>
#include <cctype>

#include "engine/core/engine.h"
#include "engine/net/client.h"
#include "log/log.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

namespace {

// Seconds, like the times in nodes_black_list, which are Now() divided by 1000.
constexpr int64_t CLUSTER_BLACKLIST_TTL = 60;
// Also seconds, compared with nowSecs; the migration delay below is in milliseconds.
constexpr int64_t CLUSTER_CANT_FAILOVER_RELOG_PERIOD = 300;
constexpr int64_t CLUSTER_SLAVE_MIGRATION_DELAY = 5000;

const char* cantFailoverText(int reason) {
  switch (reason) {
    case CLUSTER_CANT_FAILOVER_DATA_AGE:
      return "Disconnected from master for longer than allowed. Please check the "
             "'cluster-replica-validity-factor' configuration option.";
    case CLUSTER_CANT_FAILOVER_WAITING_DELAY:
      return "Waiting the delay before I can start a new failover.";
    case CLUSTER_CANT_FAILOVER_EXPIRED:
      return "Failover attempt expired.";
    case CLUSTER_CANT_FAILOVER_WAITING_VOTES:
      return "Waiting for votes, but majority still not reached.";
    default:
      return "Unknown reason code.";
  }
}

// How long ago the replica last heard from its master, in ms, minus one
// node timeout when above it.
int64_t dataAge(const clusterState& cs) {
  const Engine* e = cs.engine;
  // Without an engine the age counts as zero.
  if (!e) return 0;
  int64_t now = e->unixtime.load();
  // These engine times are in seconds, hence the factor 1000. While the link to the master is up,
  // its last interaction counts; otherwise the moment the link went down does.
  int64_t age = e->repl_state == REPL_STATE_CONNECTED && e->master
                    ? (now - e->master->GetLastInteraction()) * 1000
                    : (now - e->repl_down_since) * 1000;
  // With a node timeout of 15000, a silence of 40 s gives 25000, while one of 10 s stays 10000.
  if (age > cs.conf.nodeTimeout) age -= cs.conf.nodeTimeout;
  return age;
}

// A negative offset counts as 0. clusterBuildMessageHdr clamps the offset it announces in the same
// way, so this node ranks itself by the number its peers see.
int64_t myOffset(clusterState& cs) { return std::max<int64_t>(0, cs.repl.slaveOffset(cs.engine)); }

// Finishes the record opened for the master just replaced, once: a
// record of another master, or one already finished, keeps its end.
void markElectionWon(clusterState& cs, const std::string& replaced) {
  if (cs.myself_slaveof_node_name != replaced) return;
  // Cleared so that a later promotion that replaces another master can't match this name again.
  cs.myself_slaveof_node_name.clear();
  auto it = cs.failoverRecords.find(replaced);
  if (it != cs.failoverRecords.end() && it->second.EndTime == 0) it->second.EndTime = util::MsTime();
}

// How long an election waits for votes: twice the node timeout, at least
// 2 s.
int64_t authTimeout(const clusterState& cs) { return std::max<int64_t>(cs.conf.nodeTimeout * 2, 2000); }

// The newest epoch under which a node claims one of the slots of myself's
// master (the master's own included).
uint64_t newestClaimOnMasterSlots(const clusterState& cs) {
  // Needs myself to have a master; clusterHandleSlaveFailover checks that before winElection can
  // get here.
  const clusterNode* master = cs.myself->slaveof;
  uint64_t newest = master->configEpoch;
  for (int j = 0; j < CLUSTER_SLOTS; j++)
    if (clusterNodeGetSlotBit(master, j)) newest = std::max(newest, clusterSlotEpoch(cs, j));
  return newest;
}

// The election has the votes: promotes this node, unless a claim on the
// slots newer than the election's epoch arrived meanwhile, which ends it.
void winElection(clusterState& cs) {
  uint64_t newest = newestClaimOnMasterSlots(cs);
  // An equal epoch discards the election too: with an election epoch of 8, a claim under 8 ends it
  // and only claims up to 7 let it win. Peers keep the current owner on equal epochs, so such a
  // win could not take the slots.
  if (cs.failover_auth_epoch <= newest) {
    log::Warnf("Failover election for epoch %llu discarded: the slots are claimed under epoch %llu.",
               static_cast<unsigned long long>(cs.failover_auth_epoch),
               static_cast<unsigned long long>(newest));
    // This zeroes failover_auth_time, so the next call of clusterHandleSlaveFailover schedules a
    // new election, which will ask for votes under a higher epoch.
    clusterResetElection(cs);
    return;
  }
  log::Warn("Failover election won: I'm the new master.");
  // The epoch has to rise before the takeover below, which saves the config and announces the new
  // role: peers move an owned slot only to a claim with a newer epoch than the one they hold.
  if (cs.myself->configEpoch < cs.failover_auth_epoch) {
    cs.myself->configEpoch = cs.failover_auth_epoch;
    log::Warnf("configEpoch set to %llu after successful failover",
               static_cast<unsigned long long>(cs.myself->configEpoch));
  }
  // Copied before the takeover, which ends the replica role, so slaveof can't be relied on for the
  // old master's name afterwards.
  std::string replaced = cs.myself->slaveof->name;
  clusterFailoverReplaceYourMaster(cs);
  markElectionWon(cs, replaced);
}

}  // namespace

// Elections.

int clusterGetSlaveRank(clusterState& cs) {
  clusterNode* master = cs.myself->slaveof;
  if (!master) return 0;
  int64_t myoffset = myOffset(cs);
  // The rank is the number of fellow replicas with a greater offset. With an own offset of 100 and
  // others at 120, 100 and 90 it is 1; equal offsets share a rank. Replicas flagged NOFAILOVER are
  // left out, as they hold no election of their own accord and need no head start.
  int rank = 0;
  for (const clusterNode* r : master->slaves)
    if (r != cs.myself && !r->Is(CLUSTER_NODE_NOFAILOVER) && r->repl_offset > myoffset) rank++;
  return rank;
}

// Keeps a handler that runs often from flooding the log: the same reason is repeated at most once
// per 300 s, while a changed reason passes this first check at once.
void clusterLogCantFailover(clusterState& cs, int reason) {
  int64_t nowSecs = cs.Now() / 1000;
  if (reason == cs.cant_failover_reason &&
      nowSecs - cs.cant_failover_lastlog < CLUSTER_CANT_FAILOVER_RELOG_PERIOD)
    return;
  cs.cant_failover_reason = reason;
  const clusterNode* master = cs.myself->slaveof;
  // Stays quiet while the master has only just failed, for example 20 s with a node timeout of
  // 15000, because an election is normally still under way then. The last log time is left alone,
  // so the silence doesn't start a new 300 s period.
  if (master && master->Is(CLUSTER_NODE_FAIL) &&
      cs.Now() - master->fail_time < cs.conf.nodeTimeout + 5000)
    return;
  cs.cant_failover_lastlog = nowSecs;
  log::Warnf("Currently unable to failover: %s", cantFailoverText(reason));
}

void clusterFailoverReplaceYourMaster(clusterState& cs) {
  // Taken before the role change, because the loop below still needs the old master's slot bitmap.
  clusterNode* old = cs.myself->slaveof;
  if (cs.myself->Is(CLUSTER_NODE_MASTER) || !old) return;
  clusterSetNodeAsMaster(cs, cs.myself);
  cs.repl.unsetMaster(cs.engine);
  for (int j = 0; j < CLUSTER_SLOTS; j++) {
    if (!clusterNodeGetSlotBit(old, j)) continue;
    // The slot has to lose its old owner before it can be given to this node. Each round touches
    // slot j alone, so the bitmap being tested stays valid for the slots still to come.
    clusterDelSlot(cs, j);
    clusterAddSlot(cs, cs.myself, j);
  }
  clusterUpdateState(cs);
  // The new ownership is saved before the pongs announce it, so a restart right after the
  // broadcast doesn't forget what the peers were told.
  clusterSaveConfigOrDie(cs);
  clusterBroadcastPong(cs, CLUSTER_BROADCAST_ALL);
  // Last, since the promotion also completes a manual failover: this clears its state and timeout.
  resetManualFailover(cs);
}

// Moves an election one step per call and returns: schedule it, wait out the delay, ask for votes,
// then check the count. All progress is kept in the failover_auth fields, so the function must be
// called again until it wins or gives up.
void clusterHandleSlaveFailover(clusterState& cs) {
  int64_t now = cs.Now();
  // Negative while the start still lies ahead, so no timeout below can fire during the delay.
  // After clusterResetElection the start is 0 and the age equals the whole clock value, which
  // always leads to scheduling.
  int64_t authAge = now - cs.failover_auth_time;
  // A strict majority: a size of 5 needs 3 votes, and so does a size of 4.
  int quorum = cs.size / 2 + 1;
  // A manual failover counts only once clusterHandleManualFailover has seen the offsets meet;
  // until then the rules of an automatic one apply to the checks that use this flag.
  bool manual = cs.mf_end != 0 && cs.mf_can_start;
  cs.todo_before_sleep &= ~CLUSTER_TODO_HANDLE_FAILOVER;
  // With a node timeout of 15000 votes are awaited for 30 s and a new attempt starts after 60 s.
  // With 500 the 2 s minimum applies, giving 2 s and 4 s.
  int64_t authRetryTime = authTimeout(cs) * 2;

  clusterNode* master = cs.myself->slaveof;
  // A manual failover overrides both a master that is still up and the no-failover setting.
  // Nothing overrides a master without slots, as there would be nothing to take over.
  if (cs.myself->Is(CLUSTER_NODE_MASTER) || !master ||
      (!master->Is(CLUSTER_NODE_FAIL) && !manual) || (cs.conf.replicaNoFailover && !manual) ||
      master->numslots == 0) {
    cs.cant_failover_reason = CLUSTER_CANT_FAILOVER_NONE;
    return;
  }
  // A factor of 0 turns the check off. With a ping period of 10 s, a node timeout of 15000 and a
  // factor of 10, data older than 160000 ms bars an automatic failover.
  if (cs.conf.replicaValidityFactor != 0 && !manual &&
      dataAge(cs) > cs.conf.replPingSlavePeriod * 1000 +
                        cs.conf.nodeTimeout * cs.conf.replicaValidityFactor) {
    clusterLogCantFailover(cs, CLUSTER_CANT_FAILOVER_DATA_AGE);
    return;
  }
  // A manual failover does not wait out an expired election: it asks anew.
  if (authAge > authRetryTime || (cs.mf_end && authAge > authTimeout(cs))) {
    clusterResetElection(cs);
    // The random part keeps replicas from asking at the same moment and splitting the votes, and
    // each rank adds a second. Rank 2 therefore waits 2500 ms plus the random part, letting
    // replicas with more data go first.
    cs.failover_auth_time = now + 500 + util::RandInt63n(500);
    cs.failover_auth_rank = clusterGetSlaveRank(cs);
    cs.failover_auth_time += cs.failover_auth_rank * 1000;
    if (cs.mf_end) {
      // A manual failover needs no delay: the start is now, and the flag below asks for another
      // call that goes on to request the votes.
      cs.failover_auth_time = now;
      cs.failover_auth_rank = 0;
      clusterDoBeforeSleep(cs, CLUSTER_TODO_HANDLE_FAILOVER);
    }
    log::Warnf("Start of election delayed for %lld milliseconds (rank #%lld, offset %lld).",
               static_cast<long long>(cs.failover_auth_time - now),
               static_cast<long long>(cs.failover_auth_rank), static_cast<long long>(myOffset(cs)));
    // These pongs carry this node's offset, from which the other replicas of the same master work
    // out their own ranks.
    clusterBroadcastPong(cs, CLUSTER_BROADCAST_LOCAL_SLAVES);
    return;
  }
  // Pongs from better replicas may arrive during the delay, so the rank is taken again. Going from
  // 0 to 2 adds 2000 ms; a rank that improves doesn't shorten the wait. Once the request is out
  // the rank no longer matters.
  if (!cs.failover_auth_sent && !cs.mf_end) {
    int64_t rank = clusterGetSlaveRank(cs);
    if (rank > cs.failover_auth_rank) {
      int64_t added = (rank - cs.failover_auth_rank) * 1000;
      cs.failover_auth_time += added;
      cs.failover_auth_rank = rank;
      log::Warnf("Replica rank updated to #%lld, added %lld milliseconds of delay.",
                 static_cast<long long>(rank), static_cast<long long>(added));
    }
  }
  if (now < cs.failover_auth_time) {
    clusterLogCantFailover(cs, CLUSTER_CANT_FAILOVER_WAITING_DELAY);
    return;
  }
  // The span between the vote timeout and the retry time: late votes can no longer win, and the
  // next attempt is scheduled above when the retry time has passed.
  if (authAge > authTimeout(cs)) {
    clusterLogCantFailover(cs, CLUSTER_CANT_FAILOVER_EXPIRED);
    return;
  }
  if (!cs.failover_auth_sent) {
    // Above every epoch seen, so that a won election outranks every claim.
    cs.currentEpoch = clusterNextEpoch(clusterGetMaxEpoch(cs));
    // Remembered apart from currentEpoch, which other nodes' messages may raise while the votes
    // come in. Votes are checked against this value, and it becomes the config epoch on a win.
    cs.failover_auth_epoch = cs.currentEpoch;
    log::Warnf("Starting a failover election for epoch %llu.",
               static_cast<unsigned long long>(cs.currentEpoch));
    // Must follow the new currentEpoch, since the request's header carries it and the voters
    // compare it with theirs.
    clusterRequestFailoverAuth(cs);
    cs.failover_auth_sent = 1;
    clusterDoBeforeSleep(cs, CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
    return;
  }
  // Reached on a later call than the request; each vote that counts asks for such a call through
  // CLUSTER_TODO_HANDLE_FAILOVER.
  if (cs.failover_auth_count >= quorum) {
    winElection(cs);
  } else {
    clusterLogCantFailover(cs, CLUSTER_CANT_FAILOVER_WAITING_VOTES);
  }
}

// Besides making the next election due at once, this clears the sent flag, so votes still on their
// way for the old election are no longer counted.
void clusterResetElection(clusterState& cs) {
  cs.failover_auth_time = 0;
  cs.failover_auth_count = 0;
  cs.failover_auth_sent = 0;
  cs.failover_auth_rank = 0;
  cs.failover_auth_epoch = 0;
  cs.failover_auth_voters.clear();
}

// True only for a vote that raised the count. A voter must be a master with slots, the same
// condition voters check on themselves, and its epoch must have reached the election's, which
// drops answers to earlier elections.
bool clusterCountFailoverVote(clusterState& cs, const clusterNode* voter, uint64_t voterEpoch) {
  if (!cs.failover_auth_sent || !voter->Is(CLUSTER_NODE_MASTER) || voter->numslots == 0 ||
      voterEpoch < cs.failover_auth_epoch)
    return false;
  auto& voters = cs.failover_auth_voters;
  // A repeated ack from one master counts once. Names are kept rather than pointers, so the list
  // stays valid when a node is deleted.
  if (std::find(voters.begin(), voters.end(), voter->name) != voters.end()) return false;
  voters.push_back(voter->name);
  cs.failover_auth_count++;
  return true;
}

// Votes.

void clusterSendFailoverAuthIfNeeded(clusterState& cs, clusterNode* n, const clusterMsg& m) {
  clusterNode* myself = cs.myself;
  // Only masters that serve slots have a vote; others ignore the request without a log line.
  if (myself->Is(CLUSTER_NODE_SLAVE) || myself->numslots == 0) return;
  uint64_t reqEpoch = m.CurrentEpoch;
  uint64_t reqConfigEpoch = m.ConfigEpoch;
  const char* name = n->name.c_str();
  // For a known sender takeSenderState has already raised currentEpoch to the request's epoch, so
  // this refuses just the requests that lag behind.
  if (reqEpoch < cs.currentEpoch) {
    log::Warnf("Failover auth denied to %s: reqEpoch (%llu) < curEpoch(%llu)", name,
               static_cast<unsigned long long>(reqEpoch),
               static_cast<unsigned long long>(cs.currentEpoch));
    return;
  }
  // One vote per epoch, whoever asks. After a vote in epoch 7 a second request for 7 is denied,
  // while one for 8 first raises currentEpoch to 8 and passes here.
  if (cs.lastVoteEpoch == cs.currentEpoch) {
    log::Warnf("Failover auth denied to %s: already voted for epoch %llu", name,
               static_cast<unsigned long long>(cs.currentEpoch));
    return;
  }
  clusterNode* master = n->slaveof;
  // Set by a replica in a manual failover. It waives only the demand that the master has failed;
  // every other check still holds.
  bool force = (m.Mflags[0] & CLUSTERMSG_FLAG0_FORCEACK) != 0;
  if (n->Is(CLUSTER_NODE_MASTER)) {
    log::Warnf("Failover auth denied to %s: it is a master node", name);
    return;
  }
  if (!master) {
    log::Warnf("Failover auth denied to %s: I don't know its master", name);
    return;
  }
  if (!master->Is(CLUSTER_NODE_FAIL) && !force) {
    log::Warnf("Failover auth denied to %s: its master is up", name);
    return;
  }
  int64_t now = cs.Now();
  int64_t wait = cs.conf.nodeTimeout * 2;
  // Spaces out votes about the same master, giving a winner time to announce itself before a rival
  // can be elected. With a node timeout of 15000 and a vote 10 s ago, 20000 ms remain.
  if (now - master->voted_time < wait) {
    log::Warnf("Failover auth denied to %s: can't vote about this master before %lld milliseconds",
               name, static_cast<long long>(wait - (now - master->voted_time)));
    return;
  }
  // A replica's request lists its master's slots and config epoch. If this node knows one of those
  // slots under a newer epoch, the replica's view is outdated and winning would undo a later
  // change; an equal epoch is fine.
  for (int j = 0; j < CLUSTER_SLOTS; j++) {
    if (!BitmapTestBit(m.MySlots, j)) continue;
    uint64_t claim = clusterSlotEpoch(cs, j);
    if (claim <= reqConfigEpoch) continue;
    log::Warnf("Failover auth denied to %s: slot %d epoch (%llu) > reqEpoch (%llu)", name, j,
               static_cast<unsigned long long>(claim),
               static_cast<unsigned long long>(reqConfigEpoch));
    return;
  }
  // The vote is recorded before the ack goes out, and saving is requested so that a restart
  // doesn't forget it and allow a second vote in the same epoch.
  cs.lastVoteEpoch = cs.currentEpoch;
  master->voted_time = now;
  clusterDoBeforeSleep(cs, CLUSTER_TODO_SAVE_CONFIG);
  clusterSendFailoverAuth(cs, n);
  log::Warnf("Failover auth granted to %s for epoch %llu", name,
             static_cast<unsigned long long>(cs.currentEpoch));
}

// Manual failover.

void resetManualFailover(clusterState& cs) {
  Engine* e = cs.engine;
  // Lifts the client pause only if a manual failover was in progress; a pause set for another
  // reason is left alone when none is.
  if (cs.mf_end > 0 && e && e->ClientsArePaused()) e->client_pause_end_time = 0;
  cs.mf_end = 0;
  cs.mf_can_start = 0;
  cs.mf_slave = nullptr;
  cs.mf_master_offset = 0;
  // A flag of its own, because 0 is also a valid master offset.
  cs.mf_master_offset_known = false;
}

// Serves the master's side as well, where handleMfStart set mf_end; the reset then also ends the
// pause of writes there.
void manualFailoverCheckTimeout(clusterState& cs) {
  if (cs.mf_end > 0 && cs.mf_end < cs.Now()) {
    log::Warn("Manual failover timed out.");
    resetManualFailover(cs);
  }
}

void clusterHandleManualFailover(clusterState& cs) {
  if (cs.mf_end == 0 || cs.mf_can_start || !cs.mf_master_offset_known) return;
  // Equality is enough because the recorded offset is fixed and the paused master's stream no
  // longer grows. Setting mf_can_start is what makes clusterHandleSlaveFailover treat the failover
  // as manual.
  if (cs.mf_master_offset == myOffset(cs)) {
    cs.mf_can_start = 1;
    log::Warn("All master replication stream processed, manual failover can start.");
  }
}

// Replica migration.

bool clusterNodeIsOrphaned(const clusterNode* n) {
  int ok = n->Is(CLUSTER_NODE_MASTER) ? clusterCountNonFailingSlaves(n) : 0;
  // A master only suspected as failing can still be orphaned, since PFAIL is not tested, but one
  // marked FAIL can't.
  return !n->Is(CLUSTER_NODE_SLAVE | CLUSTER_NODE_FAIL) && n->Is(CLUSTER_NODE_MIGRATE_TO) && ok == 0;
}

void clusterHandleSlaveMigration(clusterState& cs, int maxSlaves) {
  clusterNode* mymaster = cs.myself->slaveof;
  if (cs.state != CLUSTER_OK || !mymaster) return;
  int okslaves = 0;
  for (const clusterNode* r : mymaster->slaves)
    if (!r->Is(CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL)) okslaves++;
  // The count includes this node if it is healthy. With a barrier of 1 the master needs 2 healthy
  // replicas before one may leave, so 1 remains.
  if (okslaves <= cs.conf.migrationBarrier) return;
  clusterNode* candidate = cs.myself;
  clusterNode* target = nullptr;
  int64_t now = cs.Now();
  for (clusterNode* n : std::vector<clusterNode*>(cs.nodes.order)) {
    int ok = n->Is(CLUSTER_NODE_MASTER) ? clusterCountNonFailingSlaves(n) : 0;
    if (clusterNodeIsOrphaned(n)) {
      // The first orphaned master with slots in table order becomes the target; orphans without
      // slots only have their time tracked.
      if (!target && n->numslots > 0) target = n;
      if (n->orphaned_time == 0) n->orphaned_time = now;
    } else {
      // Reset as soon as the master is no longer orphaned, so the delay below measures one
      // unbroken spell.
      n->orphaned_time = 0;
    }
    // Among the replicas of the masters that have maxSlaves healthy ones, the smallest name is
    // chosen. Nodes with the same view pick the same candidate, so they don't all move at once.
    if (ok == maxSlaves) {
      for (clusterNode* r : n->slaves)
        if (r->name < candidate->name) candidate = r;
    }
  }
  // An orphan first noticed in this call has an age of 0 and never qualifies. The 5 s give its own
  // replicas time to come back.
  if (target && candidate == cs.myself && now - target->orphaned_time > CLUSTER_SLAVE_MIGRATION_DELAY) {
    log::Warnf("Migrating to orphaned master %s", target->name.c_str());
    clusterSetMaster(cs, target);
  }
}

// Epochs.

uint64_t clusterGetMaxEpoch(const clusterState& cs) {
  uint64_t max = 0;
  for (const clusterNode* n : cs.nodes.order) max = std::max(max, n->configEpoch);
  // currentEpoch can be ahead of every config epoch, for instance after an election nobody won:
  // config epochs 3 and 5 with a currentEpoch of 7 give 7.
  return std::max(max, cs.currentEpoch);
}

namespace {

// Another master holds this config epoch: a collision not yet resolved.
// (Replicas carry their master's epoch and do not count.)
bool configEpochShared(const clusterState& cs, uint64_t epoch) {
  for (const clusterNode* n : cs.nodes.order)
    if (n != cs.myself && n->Is(CLUSTER_NODE_MASTER) && n->configEpoch == epoch) return true;
  return false;
}

}  // namespace

// No bump when our epoch is already the greatest and ours alone; a shared
// greatest epoch would lose the slots again to the collision's loser rule.
int clusterBumpConfigEpochWithoutConsensus(clusterState& cs) {
  uint64_t maxEpoch = clusterGetMaxEpoch(cs);
  uint64_t mine = cs.myself->configEpoch;
  // An epoch of 0 never counts as good enough. The function returns -1 when nothing changed and 0
  // after a bump, for which no votes are asked.
  if (mine != 0 && mine == maxEpoch && !configEpochShared(cs, mine)) return -1;
  uint64_t next = clusterNextEpoch(cs.currentEpoch);
  if (next == mine) return -1;  // already the largest epoch
  cs.currentEpoch = next;
  cs.myself->configEpoch = cs.currentEpoch;
  clusterDoBeforeSleep(cs, CLUSTER_TODO_SAVE_CONFIG);
  log::Warnf("New configEpoch set to %llu", static_cast<unsigned long long>(cs.myself->configEpoch));
  return 0;
}

// The forget blacklist: names that gossip may not bring back for 60 s.

void clusterBlacklistCleanup(clusterState& cs) {
  int64_t now = cs.Now() / 1000;
  // An entry lasts through its final second: added at second 100 it expires at 160, is still there
  // at 160 and goes at 161. erase hands back the next iterator, as the erased one may not be
  // advanced.
  for (auto it = cs.nodes_black_list.begin(); it != cs.nodes_black_list.end();)
    it = it->second < now ? cs.nodes_black_list.erase(it) : std::next(it);
}

// Names are stored in lower case and looked up the same way. Adding a node again restarts its 60
// s.
void clusterBlacklistAddNode(clusterState& cs, clusterNode* n) {
  clusterBlacklistCleanup(cs);
  cs.nodes_black_list[util::ToLower(n->name)] = cs.Now() / 1000 + CLUSTER_BLACKLIST_TTL;
}

// Expired entries are purged before the lookup, so a name is never refused because of a leftover
// entry.
bool clusterBlacklistExists(clusterState& cs, std::string_view name) {
  clusterBlacklistCleanup(cs);
  return cs.nodes_black_list.count(util::ToLower(name)) != 0;
}

}  // namespace velk::engine
