// FAILOVER: handing the master role to a replica.
#include <climits>

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/keyspace/generic.h"
#include "engine/net/reply.h"
#include "engine/repl/repl.h"
#include "engine/net/pause.h"
#include "engine/repl/replstate.h"
#include "log/log.h"
#include "util/shared.h"
#include "util/socket.h"
#include "util/util.h"

namespace velk::engine {

using util::Shared;

namespace {

// Hands the master role to a replica in two phases. The command checks its options, records the
// target and deadline, and pauses writes so that the replication offset can settle. The cron then
// calls updateFailoverStatus until a replica has acknowledged that offset or the deadline passes,
// and this server turns itself into a replica of the target. The state goes from NO_FAILOVER to
// FAILOVER_WAIT_FOR_SYNC to FAILOVER_IN_PROGRESS, and clearFailoverState takes it back and lifts
// the pause.
struct FailoverArgs {
  int64_t timeout = 0;
  bool hasTimeout = false;
  std::string host;
  int64_t port = 0;
  bool hasHost = false;
  bool force = false;
};

// Parses the options; false after an error reply.
bool parseFailoverArgs(Client* c, FailoverArgs* a) {
  for (int j = 1; j < c->argc; j++) {
    std::string_view w = c->argv[j];
    // Counts the words after this one, so an option lacking its values falls through to the syntax
    // error. In FAILOVER TO host 6380, argc is 4 and at j = 1 two words are left, just enough. A
    // repeated option ends there too.
    int left = c->argc - j - 1;
    if (util::EqualFold(w, "timeout") && left >= 1 && !a->hasTimeout) {
      if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &a->timeout) != define::C_OK) return false;
      if (a->timeout <= 0) {
        AddReplyError(c, "FAILOVER timeout must be greater than 0");
        return false;
      }
      a->hasTimeout = true;
      j++;
    } else if (util::EqualFold(w, "to") && left >= 2 && !a->hasHost) {
      if (getLongLongFromObjectOrReply(c, c->argv[j + 2], &a->port) != define::C_OK) return false;
      a->host = c->argv[j + 1];
      a->hasHost = true;
      j += 2;
    } else if (util::EqualFold(w, "force") && !a->force) {
      a->force = true;
    } else {
      AddReply(c, Shared.SyntaxErr);
      return false;
    }
  }
  return true;
}

// The address a replica is known by; empty when unknown.
std::string replicaAddr(const Client* s) {
  if (!s->slave_addr.empty()) return s->slave_addr;
  return replicaAddress(s);
}

void failOverTo(Engine& e) {
  // Set before the link is started, because the handshake adds the word FAILOVER to PSYNC only in
  // this state.
  e.failover_state = FAILOVER_IN_PROGRESS;
  replicationSetMaster(e, e.repl->target_replica_host, e.repl->target_replica_port);
}

}  // namespace

// Addresses are compared as text, so the host must be spelled the way the replica is known here.
// Returns null when none matches.
Client* findReplica(Engine& e, const std::string& host, int port) {
  for (Client* s : e.slaves) {
    std::string addr = replicaAddr(s);
    if (addr.empty()) continue;
    if (addr == host && s->slave_listening_port == port) return s;
  }
  return nullptr;
}

// Ends a failover whether it was aborted or the target accepted this server as its replica. The
// pause has no end time of its own, so skipping this would leave writes paused.
void clearFailoverState(Engine& e) {
  e.repl->failover_end_time = 0;
  e.repl->force_failover = false;
  e.failover_state = NO_FAILOVER;
  e.repl->target_replica_host.clear();
  e.repl->target_replica_port = 0;
  unpauseClients(e);
}

void abortFailover(Engine& e, const std::string& reason) {
  if (e.failover_state == NO_FAILOVER) return;
  if (!e.repl->target_replica_host.empty())
    log::Infof("FAILOVER to %s:%d aborted: %s", e.repl->target_replica_host.c_str(), e.repl->target_replica_port, reason.c_str());
  else
    log::Infof("FAILOVER to any replica aborted: %s", reason.c_str());
  // In this phase the server already follows the target, so it must become a master again. Before
  // it, nothing but the pause and the stored target needs undoing.
  if (e.failover_state == FAILOVER_IN_PROGRESS) replicationUnsetMaster(e);
  clearFailoverState(e);
}

void failover(Engine& e, Client* c) {
  auto cf = CurrentConf();
  if (cf->ClusterEnabled) {
    AddReplyError(c, "FAILOVER not allowed in cluster mode.Use CLUSTER FAILOVER command instead.");
    return;
  }
  // Taken as abort only when it is the sole argument; next to other options the word is a syntax
  // error.
  if (c->argc == 2 && util::EqualFold(c->argv[1], "abort")) {
    if (e.failover_state == NO_FAILOVER) {
      AddReplyError(c, "No failover in progress.");
      return;
    }
    abortFailover(e, "Failover manually aborted");
    AddReply(c, Shared.OK);
    return;
  }
  FailoverArgs a;
  if (!parseFailoverArgs(c, &a)) return;
  Client* target = nullptr;
  if (e.failover_state != NO_FAILOVER) {
    AddReplyError(c, "FAILOVER already in progress.");
    return;
  }
  if (!e.master_host.empty()) {
    AddReplyError(c, "FAILOVER is not valid when server is a replica.");
    return;
  }
  if (e.slaves.empty()) {
    AddReplyError(c, "FAILOVER requires connected replicas.");
    return;
  }
  // A forced failover goes ahead without a synced replica, so it needs a named target and a moment
  // at which to stop waiting.
  if (a.force && (!a.hasTimeout || !a.hasHost)) {
    AddReplyError(c, "FAILOVER with force option requires both a timeout and target HOST and IP.");
    return;
  }
  if (a.hasHost) {
    target = findReplica(e, a.host, static_cast<int>(a.port));
    if (!target) {
      AddReplyError(c, "FAILOVER target HOST and PORT is not a replica.");
      return;
    }
    if (target->replstate != SLAVE_STATE_ONLINE) {
      AddReplyError(c, "FAILOVER target replica is not online.");
      return;
    }
    // The target is stored once the checks have passed, so a refused command leaves the failover
    // fields untouched.
    e.repl->target_replica_host = a.host;
    e.repl->target_replica_port = static_cast<int>(a.port);
    log::Infof("FAILOVER requested to %s:%d.", a.host.c_str(), e.repl->target_replica_port);
  } else {
    log::Info("FAILOVER requested to any replica.");
  }
  // Without a timeout the end time stays 0, which updateFailoverStatus reads as no deadline.
  if (a.hasTimeout) e.repl->failover_end_time = util::MsTime() + a.timeout;
  e.repl->force_failover = a.force;
  e.failover_state = FAILOVER_WAIT_FOR_SYNC;
  // Raises a weaker pause to one on writes but leaves a stronger one as it is.
  if (e.client_pause_type < CLIENT_PAUSE_WRITE) e.client_pause_type = CLIENT_PAUSE_WRITE;
  e.client_pause_end_time = LLONG_MAX;
  if (e.in_exec) e.client_pause_in_transaction = true;
  AddReply(c, Shared.OK);
}

// Called from each cron pass and does nothing outside the waiting phase. The deadline is tested
// before the offsets, so a replica that catches up too late does not save an unforced failover.
void updateFailoverStatus(Engine& e) {
  if (e.failover_state != FAILOVER_WAIT_FOR_SYNC) return;
  if (e.repl->failover_end_time != 0 && e.mstime >= e.repl->failover_end_time) {
    if (e.repl->force_failover) {
      log::Infof("FAILOVER to %s:%d time out exceeded, failing over.", e.repl->target_replica_host.c_str(),
                 e.repl->target_replica_port);
      failOverTo(e);
    } else {
      abortFailover(e, "Replica never caught up before timeout");
    }
    return;
  }
  Client* candidate = nullptr;
  if (!e.repl->target_replica_host.empty()) {
    // A named target that has disconnected gives null here, and the wait goes on until it returns
    // or the deadline passes.
    candidate = findReplica(e, e.repl->target_replica_host, e.repl->target_replica_port);
  } else {
    for (Client* s : e.slaves) {
      // Without a named target, the first fully caught-up replica with a known address is chosen
      // and recorded, as failOverTo reads the target from those fields.
      if (s->repl_ack_off != e.master_repl_offset) continue;
      std::string addr = replicaAddr(s);
      if (addr.empty()) continue;
      e.repl->target_replica_host = addr;
      e.repl->target_replica_port = s->slave_listening_port;
      candidate = s;
      break;
    }
  }
  // The offsets must be equal: at master offset 1000, a replica that acknowledged 990 is still
  // missing 10 bytes, and the next pass looks again.
  if (candidate && candidate->repl_ack_off == e.master_repl_offset) {
    log::Infof("Failover target %s:%d is synced, failing over.", e.repl->target_replica_host.c_str(), e.repl->target_replica_port);
    failOverTo(e);
  }
}

void execFailover(Client* c) { failover(*c->engine, c); }

}  // namespace velk::engine
