// The timer: tilt, subjective and objective down, leader votes and the
// failover state machine.
#include <algorithm>
#include <ctime>
#include <map>

#include "engine/core/engine.h"
#include "engine/sentinel/sentinel.h"
#include "log/log.h"
#include "util/util.h"

namespace velk::engine {

namespace {

void warnEvent(const char* type, const sentinelInstance* ri) { sentinelEvent(sentinelLevel::Warn, type, ri, "%@"); }

void setState(sentinelInstance* m, int state) {
  m->failover_state = state;
  m->failover_state_change_time = sentinelNow();
}

// Waits until the votes name this sentinel leader for failover_epoch, counting them again on each
// round. A forced failover goes on without winning. A loser aborts once the shorter of
// SENTINEL_ELECTION_TIMEOUT and failover_timeout has passed since failover_start_time.
void failoverWaitStart(sentinelInstance* m) {
  SentinelState* st = sentinelState();
  std::string leader = sentinelGetLeader(m, m->failover_epoch);
  bool isLeader = !leader.empty() && util::EqualFold(leader, st->myid);
  if (!isLeader && !(m->flags & SRI_FORCE_FAILOVER)) {
    int64_t limit = std::min(SENTINEL_ELECTION_TIMEOUT, m->failover_timeout);
    // The start time may lie in the future through its random offset; the difference is then
    // negative and the wait just goes on.
    if (sentinelNow() - m->failover_start_time > limit) {
      warnEvent("-failover-abort-not-elected", m);
      sentinelAbortFailover(m);
    }
    return;
  }
  warnEvent("+elected-leader", m);
  if (st->simfailure_flags & SENTINEL_SIMFAILURE_CRASH_AFTER_ELECTION) sentinelSimFailureCrash();
  setState(m, SENTINEL_FAILOVER_STATE_SELECT_SLAVE);
  m->failover_start_time = sentinelNow();
  warnEvent("+failover-state-select-slave", m);
}

void failoverSelectSlave(sentinelInstance* m) {
  sentinelInstance* r = sentinelSelectSlave(m);
  if (!r) {
    warnEvent("-failover-abort-no-good-slave", m);
    sentinelAbortFailover(m);
    return;
  }
  warnEvent("+selected-slave", r);
  r->flags |= SRI_PROMOTED;
  m->promoted_slave = r;
  setState(m, SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE);
  sentinelEvent(sentinelLevel::Info, "+failover-state-send-slaveof-noone", r, "%@");
}

void failoverSendSlaveOfNoOne(sentinelInstance* m) {
  sentinelInstance* r = m->promoted_slave;
  if (r->link->disconnected) {
    if (sentinelNow() - m->failover_state_change_time > m->failover_timeout) {
      warnEvent("-failover-abort-slave-timeout", m);
      sentinelAbortFailover(m);
    }
    return;
  }
  // An empty host makes this SLAVEOF NO ONE. If it cannot be queued the state stays as it is and
  // the next round tries again.
  if (sentinelSendSlaveOf(r, "", 0) != 0) return;
  sentinelEvent(sentinelLevel::Info, "+failover-state-wait-promotion ", r, "%@");
  setState(m, SENTINEL_FAILOVER_STATE_WAIT_PROMOTION);
}

// Only the timeout is handled here. Success arrives through replicaReportsMaster, when an INFO
// reply shows the promoted replica as a master, and that moves the state on.
void failoverWaitPromotion(sentinelInstance* m) {
  if (sentinelNow() - m->failover_state_change_time > m->failover_timeout) {
    warnEvent("-failover-abort-slave-timeout", m);
    sentinelAbortFailover(m);
  }
}

// Ends the reconfiguration when the replicas not in subjective down are all done, or when
// failover_timeout has passed since the state began. A promoted replica that is down itself holds
// the end back, even past the timeout.
void failoverDetectEnd(sentinelInstance* m) {
  sentinelInstance* p = m->promoted_slave;
  if (!p || (p->flags & SRI_S_DOWN)) return;
  int notReconfigured = 0;
  for (auto& [n, r] : m->slaves)
    if (r != p && !(r->flags & (SRI_RECONF_DONE | SRI_S_DOWN))) notReconfigured++;
  bool timeout = false;
  if (sentinelNow() - m->failover_state_change_time > m->failover_timeout) {
    warnEvent("+failover-end-for-timeout", m);
    notReconfigured = 0;
    timeout = true;
  }
  if (notReconfigured == 0) {
    warnEvent("+failover-end", m);
    setState(m, SENTINEL_FAILOVER_STATE_UPDATE_CONFIG);
  }
  if (!timeout) return;
  for (auto& [n, r] : m->slaves) {
    if (r == p || (r->flags & (SRI_RECONF_DONE | SRI_RECONF_SENT)) || r->link->disconnected) continue;
    if (sentinelSendSlaveOf(r, p->addr.ip, p->addr.port) == 0) {
      sentinelEvent(sentinelLevel::Info, "+slave-reconf-sent-be", r, "%@");
      r->flags |= SRI_RECONF_SENT;
    }
  }
}

// Points the remaining replicas at the promoted one, at most parallel_syncs at a time. With
// parallel_syncs 1 and three replicas, the second is told only after the first has left SENT and
// INPROG, which happens through INFO replies or the timeout below.
void failoverReconfNextSlave(sentinelInstance* m) {
  int inProgress = 0;
  for (auto& [n, r] : m->slaves)
    if (r->flags & (SRI_RECONF_SENT | SRI_RECONF_INPROG)) inProgress++;
  int64_t now = sentinelNow();
  for (auto& [n, r] : m->slaves) {
    if (inProgress >= m->parallel_syncs) break;
    if ((r->flags & SRI_PROMOTED) || (r->flags & SRI_RECONF_DONE)) continue;
    if ((r->flags & SRI_RECONF_SENT) && now - r->slave_reconf_sent_time > SENTINEL_SLAVE_RECONF_TIMEOUT) {
      sentinelEvent(sentinelLevel::Info, "-slave-reconf-sent-timeout", r, "%@");
      // A replica that did not confirm in time is counted as done so that it cannot block the
      // others. inProgress still includes it, so its slot opens on the next round.
      r->flags = (r->flags & ~SRI_RECONF_SENT) | SRI_RECONF_DONE;
      continue;
    }
    if (r->flags & (SRI_RECONF_SENT | SRI_RECONF_INPROG)) continue;
    if (r->link->disconnected) continue;
    const sentinelAddr& pa = m->promoted_slave->addr;
    if (sentinelSendSlaveOf(r, pa.ip, pa.port) == 0) {
      r->flags |= SRI_RECONF_SENT;
      r->slave_reconf_sent_time = now;
      sentinelEvent(sentinelLevel::Info, "+slave-reconf-sent", r, "%@");
      inProgress++;
    }
  }
  failoverDetectEnd(m);
}

const char* localTime(int64_t seconds, char (&buf)[32]) {
  time_t t = static_cast<time_t>(seconds);
  tm lt{};
  localtime_r(&t, &lt);
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt) == 0) buf[0] = '\0';
  return buf;
}

// Links and periodic commands are served even in tilt, so the data is fresh when it ends; judging
// and failover wait until SENTINEL_TILT_PERIOD has passed. The first instance handled after that
// ends tilt for all, as the state is shared.
void handleInstance(sentinelInstance* ri) {
  sentinelReconnectInstance(ri);
  sentinelSendPeriodicCommands(ri);
  SentinelState* st = sentinelState();
  if (st->tilt) {
    if (sentinelNow() - st->tilt_start_time < SENTINEL_TILT_PERIOD) return;
    st->tilt = 0;
    sentinelEvent(sentinelLevel::Warn, "-tilt", nullptr, "#tilt mode exited");
  }
  sentinelCheckSubjectivelyDown(ri);
  if (!(ri->flags & SRI_MASTER)) return;
  sentinelCheckObjectivelyDown(ri);
  // A failover just begun asks at once, without regard to SENTINEL_ASK_PERIOD, as it needs votes
  // for its new epoch; the call at the end keeps to the period.
  if (sentinelStartFailoverIfNeeded(ri)) sentinelAskMasterStateToOtherSentinels(ri, SENTINEL_ASK_FORCED);
  sentinelFailoverStateMachine(ri);
  sentinelAskMasterStateToOtherSentinels(ri, SENTINEL_NO_FLAGS);
}

// Works on a copy of the pointers, so that changes to the table do not upset the loop. The switch
// is put off until after it because it rebuilds the master's replicas. With two masters ready, the
// last is switched now and the other keeps its state for the next round.
void handleDictOfInstances(instanceTable& t) {
  sentinelInstance* switchMe = nullptr;
  std::vector<sentinelInstance*> all;
  for (auto& [n, ri] : t) all.push_back(ri);
  for (sentinelInstance* ri : all) {
    handleInstance(ri);
    if (!(ri->flags & SRI_MASTER)) continue;
    handleDictOfInstances(ri->slaves);
    handleDictOfInstances(ri->sentinels);
    if (ri->failover_state == SENTINEL_FAILOVER_STATE_UPDATE_CONFIG) {
      SentinelState* st = sentinelState();
      st->last_master_addr = ri->addr.ip + ":" + std::to_string(ri->addr.port);
      st->last_failover_time = sentinelNow() - ri->failover_start_time;
      st->last_failover_s_time = ri->s_down_since_time;
      switchMe = ri;
    }
  }
  if (switchMe) sentinelFailoverSwitchToPromotedSlave(switchMe);
}

}  // namespace

void sentinelCheckTiltCondition() {
  SentinelState* st = sentinelState();
  int64_t now = sentinelNow();
  // A clock set back counts as a jump too: with now 1000 and previous_time 1500, -500 becomes a
  // huge unsigned number above the trigger.
  auto delta = static_cast<uint64_t>(now - st->previous_time);
  if (delta > static_cast<uint64_t>(SENTINEL_TILT_TRIGGER)) {
    st->tilt = 1;
    st->tilt_start_time = now;
    sentinelEvent(sentinelLevel::Warn, "+tilt", nullptr, "#tilt mode entered");
  }
  st->previous_time = now;
}

// Measures silence from the oldest unanswered ping or, with none open, from last_avail_time if the
// link is down. A connected link with no open ping counts as silent for 0. With down_after_period
// 30000, a ping open for 31000 ms sets S_DOWN.
void sentinelCheckSubjectivelyDown(sentinelInstance* ri) {
  int64_t now = sentinelNow();
  instanceLink* l = ri->link;
  int64_t silence = 0;
  if (l->act_ping_time)
    silence = now - l->act_ping_time;
  else if (l->disconnected)
    silence = now - l->last_avail_time;
  if (l->cc && now - l->cc_conn_time > SENTINEL_MIN_LINK_RECONNECT_PERIOD && l->act_ping_time != 0 &&
      now - l->act_ping_time > ri->down_after_period / 2 && now - l->last_pong_time > ri->down_after_period / 2)
    instanceLinkCloseConnection(l, l->cc);
  if (l->pc && now - l->pc_conn_time > SENTINEL_MIN_LINK_RECONNECT_PERIOD &&
      now - l->pc_last_activity > SENTINEL_PUBLISH_PERIOD * 3)
    instanceLinkCloseConnection(l, l->pc);
  // A master that has called itself a replica for longer than the down period plus two INFO
  // periods is down too, though it answers pings.
  bool down = silence > ri->down_after_period ||
              ((ri->flags & SRI_MASTER) && ri->role_reported == SRI_SLAVE &&
               now - ri->role_reported_time > ri->down_after_period + SENTINEL_INFO_PERIOD * 2);
  if (down && !(ri->flags & SRI_S_DOWN)) {
    sentinelEvent(sentinelLevel::Warn, "+sdown", ri, "%@");
    ri->s_down_since_time = now;
    ri->flags |= SRI_S_DOWN;
  } else if (!down && (ri->flags & SRI_S_DOWN)) {
    sentinelEvent(sentinelLevel::Warn, "-sdown", ri, "%@");
    ri->flags &= ~(SRI_S_DOWN | SRI_SCRIPT_KILL_SENT);
  }
}

// Counts this sentinel as one vote and adds the peers whose latest answer set SRI_MASTER_DOWN;
// without S_DOWN here the peers count for nothing. With quorum 2, one agreeing peer is enough.
void sentinelCheckObjectivelyDown(sentinelInstance* m) {
  int quorum = 0;
  bool odown = false;
  if (m->flags & SRI_S_DOWN) {
    quorum = 1;
    for (auto& [n, ri] : m->sentinels)
      if (ri->flags & SRI_MASTER_DOWN) quorum++;
    odown = quorum >= m->quorum;
  }
  if (odown && !(m->flags & SRI_O_DOWN)) {
    sentinelEvent(sentinelLevel::Warn, "+odown", m, "%@ #quorum %d/%d",
                  {std::to_string(quorum), std::to_string(m->quorum)});
    m->flags |= SRI_O_DOWN;
    m->o_down_since_time = sentinelNow();
  } else if (!odown && (m->flags & SRI_O_DOWN)) {
    warnEvent("-odown", m);
    m->flags &= ~SRI_O_DOWN;
  }
}

int sentinelStartFailoverIfNeeded(sentinelInstance* m) {
  if (!(m->flags & SRI_O_DOWN) || (m->flags & SRI_FAILOVER_IN_PROGRESS)) return 0;
  // With failover_timeout 180000, a new attempt waits 360000 ms from the last start, abort or vote
  // for another sentinel, since each of them moves failover_start_time.
  if (sentinelNow() - m->failover_start_time < m->failover_timeout * 2) {
    if (m->failover_delay_logged != m->failover_start_time) {
      m->failover_delay_logged = m->failover_start_time;
      char when[32];
      log::Error("Next failover delay: I will not start a failover before: ",
                 localTime((m->failover_start_time + m->failover_timeout * 2) / 1000, when));
    }
    return 0;
  }
  return sentinelStartFailover(m) ? 1 : 0;
}

bool sentinelStartFailover(sentinelInstance* m) {
  SentinelState* st = sentinelState();
  if (st->current_epoch >= SENTINEL_MAX_EPOCH) {
    if (st->topEpochLog.Due(sentinelNow()))
      log::Warnf("Cannot fail over %s: the current epoch %llu cannot be raised", m->name.c_str(),
                 static_cast<unsigned long long>(st->current_epoch));
    return false;
  }
  m->failover_state = SENTINEL_FAILOVER_STATE_WAIT_START;
  m->flags |= SRI_FAILOVER_IN_PROGRESS;
  st->current_epoch++;
  m->failover_epoch = st->current_epoch;
  sentinelEvent(sentinelLevel::Warn, "+new-epoch", m, "%d", {std::to_string(st->current_epoch)});
  warnEvent("+try-failover", m);
  m->failover_start_time = sentinelNow() + util::RandInt63n(SENTINEL_MAX_DESYNC);
  m->failover_state_change_time = sentinelNow();
  return true;
}

void sentinelFailoverStateMachine(sentinelInstance* m) {
  if (!(m->flags & SRI_FAILOVER_IN_PROGRESS)) return;
  switch (m->failover_state) {
    case SENTINEL_FAILOVER_STATE_WAIT_START:
      failoverWaitStart(m);
      break;
    case SENTINEL_FAILOVER_STATE_SELECT_SLAVE:
      failoverSelectSlave(m);
      break;
    case SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE:
      failoverSendSlaveOfNoOne(m);
      break;
    case SENTINEL_FAILOVER_STATE_WAIT_PROMOTION:
      failoverWaitPromotion(m);
      break;
    case SENTINEL_FAILOVER_STATE_RECONF_SLAVES:
      failoverReconfNextSlave(m);
      break;
    // UPDATE_CONFIG needs nothing here: handleDictOfInstances carries out that step.
    default:
      break;
  }
}

void sentinelAbortFailover(sentinelInstance* m) {
  m->flags &= ~(SRI_FAILOVER_IN_PROGRESS | SRI_FORCE_FAILOVER);
  m->failover_state = SENTINEL_FAILOVER_STATE_NONE;
  m->failover_state_change_time = sentinelNow();
  m->failover_start_time = sentinelNow();
  if (m->promoted_slave) {
    m->promoted_slave->flags &= ~SRI_PROMOTED;
    m->promoted_slave = nullptr;
  }
}

void sentinelFailoverSwitchToPromotedSlave(sentinelInstance* m) {
  // A copy, as the reset drops the replicas and a reference into promoted_slave would dangle.
  const sentinelAddr a = m->promoted_slave ? m->promoted_slave->addr : m->addr;
  sentinelEvent(sentinelLevel::Warn, "+switch-master", m, "%s %s %d %s %d",
                {m->name, m->addr.ip, std::to_string(m->addr.port), a.ip, std::to_string(a.port)});
  if (util::Error e = sentinelResetMasterAndChangeAddress(m, a.ip, a.port); !e.ok()) log::Error(e.Text());
}

bool compareSlavesForPromotion(const sentinelInstance* a, const sentinelInstance* b) {
  if (a->slave_priority != b->slave_priority) return a->slave_priority > b->slave_priority;
  if (a->slave_repl_offset != b->slave_repl_offset) return a->slave_repl_offset > b->slave_repl_offset;
  if (a->runid.empty() != b->runid.empty()) return a->runid.empty();
  return a->runid < b->runid;
}

sentinelInstance* sentinelSelectSlave(sentinelInstance* m) {
  int64_t now = sentinelNow();
  // The replica's link to the master may have been down for ten down periods plus the time the
  // master itself has been down: with 30000 and 5000 ms that allows 305000.
  int64_t maxLinkDown = m->down_after_period * 10;
  if (m->flags & SRI_S_DOWN) maxLinkDown += now - m->s_down_since_time;
  int64_t infoValidity = (m->flags & SRI_S_DOWN) ? SENTINEL_PING_PERIOD * 5 : SENTINEL_PING_PERIOD * 3;
  std::vector<sentinelInstance*> cands;
  for (auto& [n, r] : m->slaves) {
    if (r->flags & (SRI_S_DOWN | SRI_O_DOWN)) continue;
    if (r->link->disconnected) continue;
    if (now - r->link->last_avail_time > SENTINEL_PING_PERIOD * 5) continue;
    if (r->slave_priority == 0) continue;
    if (now - r->info_refresh > infoValidity) continue;
    if (r->master_link_down_time > maxLinkDown) continue;
    cands.push_back(r);
  }
  if (cands.empty()) return nullptr;
  return *std::min_element(cands.begin(), cands.end(), compareSlavesForPromotion);
}

// Gives at most one vote per epoch: a second request for the same epoch gets the earlier choice
// back, since leader_epoch is no longer below reqEpoch. A request from an old epoch gets no new
// vote, so callers must compare *leaderEpoch with their own.
std::string sentinelVoteLeader(sentinelInstance* m, uint64_t reqEpoch, const std::string& reqRunid,
                               uint64_t* leaderEpoch) {
  SentinelState* st = sentinelState();
  if (reqEpoch > st->current_epoch) {
    st->current_epoch = reqEpoch;
    sentinelFlushConfigLogged();
    sentinelEvent(sentinelLevel::Warn, "+new-epoch", m, "%d", {std::to_string(st->current_epoch)});
  }
  if (m->leader_epoch < reqEpoch && st->current_epoch <= reqEpoch) {
    m->leader = reqRunid;
    m->leader_epoch = st->current_epoch;
    sentinelFlushConfigLogged();
    sentinelEvent(sentinelLevel::Warn, "+vote-for-leader", m, "%s %d", {m->leader, std::to_string(m->leader_epoch)});
    if (m->leader != st->myid) m->failover_start_time = sentinelNow() + util::RandInt63n(SENTINEL_MAX_DESYNC);
  }
  *leaderEpoch = m->leader_epoch;
  return m->leader;
}

// Counts the peers' votes of the current epoch, then adds this sentinel's own, which is asked for
// the leading id or, with no votes yet, for itself. The winner needs a majority of all known
// sentinels and at least the quorum: with 4 peers there are 5 voters, so 3 votes, or 4 if the
// quorum is 4.
std::string sentinelGetLeader(sentinelInstance* m, uint64_t epoch) {
  SentinelState* st = sentinelState();
  std::map<std::string, int> votes;
  std::vector<std::string> order;
  for (auto& [n, ri] : m->sentinels) {
    if (ri->leader.empty() || ri->leader_epoch != st->current_epoch) continue;
    if (votes[ri->leader]++ == 0) order.push_back(ri->leader);
  }
  std::string winner;
  int maxVotes = 0;
  for (const std::string& id : order) {
    if (votes[id] > maxVotes) {
      maxVotes = votes[id];
      winner = id;
    }
  }
  uint64_t myEpoch = 0;
  std::string mine = sentinelVoteLeader(m, epoch, winner.empty() ? st->myid : winner, &myEpoch);
  if (!mine.empty() && myEpoch == epoch) {
    int n = ++votes[mine];
    if (n > maxVotes) {
      maxVotes = n;
      winner = mine;
    }
  }
  int voters = static_cast<int>(m->sentinels.size()) + 1;
  if (winner.empty() || maxVotes < voters / 2 + 1 || maxVotes < m->quorum) return {};
  return winner;
}

void sentinelTimer(Engine& e) {
  if (!sentinelState()) return;
  // Comes before the instances are handled, so that a clock jump stops this round's judging and
  // not just the next one's.
  sentinelCheckTiltCondition();
  handleDictOfInstances(sentinelState()->masters);
  // Changing the timer's rate on each round keeps sentinels from staying in step and asking for
  // votes at the same moment.
  e.hz = 10 + static_cast<int>(util::RandInt63n(10));
}

}  // namespace velk::engine
