// The replication cron, the count of good replicas, the replica gates and
// the acknowledgement counts that serve WAIT.
#include <algorithm>

#include "conf/conf.h"
#include "engine/block/block.h"
#include "engine/command/commands.h"
#include "engine/command/call.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/net/connection.h"
#include "engine/net/reply.h"
#include "engine/repl/repl.h"
#include "engine/repl/replstate.h"
#include "log/log.h"
#include "util/shared.h"
#include "util/socket.h"
#include "util/util.h"

namespace velk::engine {

using util::Shared;

namespace {

// Does the periodic upkeep of both replication roles and counts how many replicas are keeping up.
// One pass of replicationCron collects a finished transfer child, drops dead links, reconnects,
// pings, and last starts a snapshot for waiting replicas, so later steps work on the states the
// earlier ones left. The write gate reads the good-replica count stored by the last refresh, while
// the WAIT code compares acknowledged offsets directly. Idle times here are in seconds, measured
// against e.unixtime.
bool inHandshake(int state) { return state >= REPL_STATE_CONNECTING && state <= REPL_STATE_RECEIVE_PSYNC; }

// The limits are strict: with ReplTimeout at 60, a link idle for 60 seconds stays and one idle for
// 61 is dropped. Cancelling puts the state back to CONNECT, so connectIfNeeded dials again in the
// same pass.
void checkLinkTimeouts(Engine& e, const conf::Conf& c) {
  int64_t now = e.unixtime.load();
  if (e.master_host.empty()) return;
  if (inHandshake(e.repl_state) && now - e.repl->repl_transfer_lastio > c.ReplTimeout) {
    log::Info("Timeout connecting to the MASTER...");
    CancelReplicationHandshake(e);
  }
  if (e.repl_state == REPL_STATE_TRANSFER && now - e.repl->repl_transfer_lastio > c.ReplTimeout) {
    log::Info("Timeout receiving bulk data from MASTER... If the problem persists try to set the 'repl-timeout' "
              "parameter in dudod.conf to a larger value.");
    CancelReplicationHandshake(e);
  }
  if (e.repl_state == REPL_STATE_CONNECTED && e.master && now - e.master->lastInteraction > c.ReplTimeout) {
    log::Info("MASTER timeout: no data nor PING received...");
    FreeClient(e.master);
  }
}

void connectIfNeeded(Engine& e) {
  if (e.repl_state != REPL_STATE_CONNECT) return;
  log::Infof("Connecting to MASTER %s:%d", e.master_host.c_str(), e.repl->master_port);
  // A failed attempt leaves the state at CONNECT, so the next pass tries again. Success moves it
  // to CONNECTING, which keeps later passes from dialling twice.
  if (util::Error err = connectWithMaster(e); !err.ok()) {
    log::Error(err.Text());
    return;
  }
  e.repl->repl_last_start_time = util::MsTime();
  log::Info("MASTER <-> REPLICA sync started");
}

bool manualFailoverPauses(Engine& e, const conf::Conf& c) {
  bool running = (c.ClusterEnabled && up::clusterManualFailoverEnd(e) > 0) || e.repl->failover_end_time != 0;
  return running && e.checkClientPauseTimeoutAndReturnIfPaused();
}

void pingReplicas(Engine& e, const conf::Conf& c) {
  // A zero or negative period becomes 1, which also keeps the modulo below from dividing by zero.
  // With a period of 10, pings go out on loops 10, 20, 30.
  int64_t period = c.ReplPingSlavePeriod > 0 ? c.ReplPingSlavePeriod : 1;
  if (e.repl->replication_cron_loops % period != 0 || e.slaves.empty()) return;
  // A ping travels in the replication stream, so sending one now would move the offset the
  // failover target has to reach.
  if (manualFailoverPauses(e, c)) return;
  std::string_view ping[] = {"PING"};
  ReplicationFeedSlaves(e, e.slaveseldb, Argv(ping, 1));
}

// A replica waiting for the end of a snapshot when none is being made would
// take a later one that does not match the stream it holds: it is closed,
// its socket non-blocking again, and syncs afresh. Allocates nothing.
void closeStrandedReplicas(Engine& e) {
  if (e.rdbChildPid.load() != -1) return;
  for (Client* s : e.slaves) {
    // A replica already marked for closing stays listed until it is freed; skipping it avoids
    // closing and logging it again.
    if (s->replstate != SLAVE_STATE_WAIT_BGSAVE_END || s->HasFlags(CLIENT_CLOSE_ASAP)) continue;
    log::Warnf("Closing a replica that waits for a snapshot none is making (client id %llu)",
               static_cast<unsigned long long>(s->id));
    // A diskless transfer switches the socket to blocking for its child, so that mode has to be
    // undone here.
    if (s->fd != -1) util::SetNonBlock(s->fd, true);
    FreeClientAsync(s);
  }
}

// A bare newline keeps the link active while a replica has nothing to read yet. During a diskless
// transfer the child writes to the same socket, and a newline from here would land inside the
// snapshot bytes, so those replicas are left out.
void keepWaitingReplicasAlive(Engine& e) {
  bool diskSave = e.rdbChildType != RDB_CHILD_TYPE_SOCKET;
  for (Client* s : e.slaves) {
    bool waiting = s->replstate == SLAVE_STATE_WAIT_BGSAVE_START ||
                   (s->replstate == SLAVE_STATE_WAIT_BGSAVE_END && diskSave);
    if (waiting && s->conn) s->conn->Ctype->write(s->conn, "\n", 1);
  }
}

// Online replicas that stopped acknowledging, and replicas that stopped
// taking their snapshot file (the file, perhaps replaced on disk since,
// goes with them).
void dropTimedOutReplicas(Engine& e, const conf::Conf& c) {
  int64_t now = e.unixtime.load();
  // FreeClient takes replicas out of e.slaves, so the loop walks a copy.
  std::vector<Client*> replicas(e.slaves.begin(), e.slaves.end());
  for (Client* s : replicas) {
    if (s->replstate == SLAVE_STATE_SEND_BULK && now - s->repldb_lastio > c.ReplTimeout) {
      log::Infof("Disconnecting timedout replica (snapshot transfer): %s", s->GetReplicationGetSlaveName().c_str());
      FreeClient(s);
      continue;
    }
    // Only online replicas are judged by their acknowledgements; those flagged CLIENT_PRE_PSYNC
    // are exempt.
    if (s->replstate != SLAVE_STATE_ONLINE || s->HasFlags(CLIENT_PRE_PSYNC)) continue;
    if (now - s->repl_ack_time > c.ReplTimeout) {
      log::Infof("Disconnecting timedout replica: %s", s->GetReplicationGetSlaveName().c_str());
      FreeClient(s);
    }
  }
}

void expireBacklog(Engine& e, const conf::Conf& c) {
  // Only a master without replicas gives up its backlog, and a TTL of zero or less keeps it for
  // good.
  if (!e.slaves.empty() || c.ReplBacklogTTL <= 0 || !e.repl_backlog_exists || !e.master_host.empty()) return;
  if (e.unixtime.load() - e.repl_no_slaves_since <= c.ReplBacklogTTL) return;
  // The history can no longer be continued once the backlog is gone, so a new ID is taken and the
  // second one cleared. A replica that returns with the old ID then no longer matches.
  e.replid = util::GetRandomHexChars(40, false);
  ClearReplicationId2(e);
  FreeReplicationBacklog(e);
  log::Infof("Replication backlog freed after %lld seconds without connected replicas.",
             static_cast<long long>(c.ReplBacklogTTL));
}

void startDelayedSave(Engine& e, const conf::Conf& c) {
  if (e.rdbChildPid.load() != -1 || e.aof.child_pid != -1) return;
  int waiting = 0;
  // All bits set, so the AND below leaves just the capabilities every waiting replica shares: 3
  // and 1 give 1. One snapshot serves them all and must suit the least capable.
  int mincapa = -1;
  int64_t maxIdle = 0;
  int64_t now = e.unixtime.load();
  for (Client* s : e.slaves) {
    if (s->replstate != SLAVE_STATE_WAIT_BGSAVE_START) continue;
    waiting++;
    mincapa &= s->slave_capa;
    maxIdle = std::max(maxIdle, now - s->lastInteraction);
  }
  // A disk snapshot starts at once. A diskless one waits so that more replicas can join, since a
  // late one cannot enter a running stream: with a delay of 5, it starts when the longest wait
  // reaches 6 seconds.
  if (waiting > 0 && (!c.ReplDisklessSync || maxIdle > c.ReplDisklessSyncDelay))
    startBgsaveForReplication(e, mincapa);
}

}  // namespace

void replicationCron(Engine& e) {
  auto c = CurrentConf();
  // Collecting the child comes first: it clears rdbChildPid, which closeStrandedReplicas and
  // startDelayedSave test further down.
  checkTransferChild(e);
  updateFailoverStatus(e);
  checkLinkTimeouts(e, *c);
  if (!e.master_host.empty()) connectIfNeeded(e);
  if (!e.master_host.empty() && e.master && !e.master->HasFlags(CLIENT_PRE_PSYNC)) replicationSendAck(e);
  pingReplicas(e, *c);
  closeStrandedReplicas(e);
  keepWaitingReplicasAlive(e);
  dropTimedOutReplicas(e, *c);
  expireBacklog(e, *c);
  startDelayedSave(e, *c);
  RefreshGoodSlavesCount(e);
  e.repl->replication_cron_loops++;
}

// Returns true when the command was refused, with the error reply already added, so the caller
// must not run it. Without a master the replica count is checked; with one, the read-only rule and
// then the stale-data rule.
bool CheckSlavesAndStale(Engine& e, Client* c) {
  Command* cmd = c->cmd;
  if (!cmd) return false;
  const conf::Conf* cf = &LoopConf();
  bool isWrite = cmd->HasFlags(define::CMD_WRITE);
  if (e.master_host.empty()) {
    // Both settings must be above zero for the gate to apply. The count is the stored one, so it
    // can lag behind a replica that has just come or gone.
    if (cf->MinReplicasToWrite > 0 && cf->MinReplicasMaxLag > 0 && isWrite &&
        e.repl->repl_good_slaves_count < cf->MinReplicasToWrite) {
      c->FlagTransaction();
      AddReply(c, Shared.NoReplicasErr);
      return true;
    }
    return false;
  }
  if (cf->ReplicaReadOnly && isWrite && !c->HasFlags(CLIENT_MASTER)) {
    c->FlagTransaction();
    AddReply(c, Shared.RoslaveErr);
    return true;
  }
  // While the link to the master is not up, commands flagged CMD_STALE still pass.
  if (e.repl_state != REPL_STATE_CONNECTED && !cf->ReplServeStaleData && !cmd->HasFlags(define::CMD_STALE)) {
    c->FlagTransaction();
    AddReply(c, Shared.MasterDownErr);
    return true;
  }
  return false;
}

void RefreshGoodSlavesCount(Engine& e) {
  auto c = CurrentConf();
  // With the gate switched off the old count stays in place, since CheckSlavesAndStale does not
  // read it then.
  if (c->MinReplicasToWrite == 0 || c->MinReplicasMaxLag == 0) return;
  int64_t now = e.unixtime.load();
  int good = 0;
  for (Client* s : e.slaves)
    if (s->replstate == SLAVE_STATE_ONLINE && now - s->repl_ack_time <= c->MinReplicasMaxLag) good++;
  e.repl->repl_good_slaves_count = good;
}

int64_t ReplicationCountAcksByOffset(Engine& e, int64_t offset) {
  int64_t n = 0;
  for (Client* s : e.slaves)
    if (s->replstate == SLAVE_STATE_ONLINE && s->repl_ack_off >= offset) n++;
  return n;
}

void ProcessClientsWaitingReplicas(Engine& e) {
  int64_t lastOffset = 0;
  int64_t lastCount = 0;
  // Unblocking removes a client from the list: walk a copy.
  std::vector<Client*> waiting(e.clients_waiting_acks.begin(), e.clients_waiting_acks.end());
  for (Client* c : waiting) {
    if (!c->bpop) continue;
    // A replica that acknowledged the higher offset has also acknowledged the lower one, so the
    // earlier count can be reused without a scan. After 2 replicas were found at offset 500, a
    // client waiting for 1 replica at 400 is answered 2.
    if (lastOffset && c->bpop->reploffset < lastOffset && c->bpop->numreplicas < lastCount) {
      UnBlockClient(c);
      AddReplyLongLong(c, lastCount);
      continue;
    }
    int64_t n = ReplicationCountAcksByOffset(e, c->bpop->reploffset);
    // Clients still short of their number stay blocked for a later call.
    if (n >= c->bpop->numreplicas) {
      lastOffset = c->bpop->reploffset;
      lastCount = n;
      UnBlockClient(c);
      AddReplyLongLong(c, n);
    }
  }
}

}  // namespace velk::engine
