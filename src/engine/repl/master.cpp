// The master side of synchronisation: SYNC/PSYNC, partial and full
// resynchronisation, the snapshot start and the file sent to replicas.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "conf/conf.h"
#include "engine/command/commands.h"
#include "engine/core/engine.h"
#include "engine/core/eventloop.h"
#include "engine/net/server.h"
#include "engine/keyspace/generic.h"
#include "engine/net/client_repl.h"
#include "engine/net/connection.h"
#include "engine/net/networking.h"
#include "engine/net/reply.h"
#include "engine/persist/aof.h"
#include "engine/persist/bgsave.h"
#include "engine/repl/repl.h"
#include "engine/repl/replstate.h"
#include "log/log.h"
#include "util/fd.h"
#include "util/scope.h"
#include "util/socket.h"
#include "util/util.h"

namespace velk::engine {

namespace {

// Writes a status line straight to the connection, ahead of queued output;
// false when it was not written whole.
bool writeLine(Client* c, const std::string& line) {
  if (!c->conn) return false;
  ssize_t n = c->conn->Ctype->write(c->conn, line.data(), line.size());
  return n == static_cast<ssize_t>(line.size());
}

std::string slaveName(const Client* c) { return GetReplicationGetSlaveName(c); }

// Turns a failover request into a master; false when refused (replied).
bool acceptFailoverRequest(Engine& e, Client* c) {
  std::string requested(c->argv[1]);
  log::Infof("Failover request received for replid %s.", requested.c_str());
  if (e.master_host.empty()) {
    AddReplyError(c, "PSYNC FAILOVER can't be sent to a master.");
    return false;
  }
  if (!util::EqualFold(requested, e.replid)) {
    AddReplyError(c, "PSYNC FAILOVER replid must match my replid.");
    return false;
  }
  replicationUnsetMaster(e);
  log::Infof("MASTER MODE enabled (failover request from '%s')", c->ClientInfoString().c_str());
  return true;
}

// Attaches a new replica to a running disk save when a replica already
// waits for its end with capabilities the new one covers.
void attachToRunningSave(Engine& e, Client* c) {
  if (e.rdbChildType == RDB_CHILD_TYPE_SOCKET) {
    log::Info("Current BGSAVE has socket target. Waiting for next BGSAVE for SYNC");
    return;
  }
  // A replica on its way out takes no more of the stream: its output is no
  // copy to start from.
  constexpr CLIENT_FLAG closing = CLIENT_CLOSE_ASAP | CLIENT_CLOSE_AFTER_REPLY;
  Client* peer = nullptr;
  for (Client* s : e.slaves)
    if (s != c && s->replstate == SLAVE_STATE_WAIT_BGSAVE_END && !s->HasFlags(closing)) {
      peer = s;
      break;
    }
  if (peer && (peer->slave_capa & c->slave_capa) == peer->slave_capa) {
    CopyClientOutputBuffer(c, peer);
    replicationSetupSlaveForFullResync(e, c, peer->psync_initial_offset);
    log::Info("Waiting for end of BGSAVE for SYNC");
  } else {
    log::Info("Can't attach the replica to the current BGSAV Waiting for next BGSAVE for SYNC");
  }
}

// Drops every replica waiting for a snapshot start after a failed start.
void failWaitingReplicas(Engine& e) {
  std::vector<Client*> replicas(e.slaves.begin(), e.slaves.end());
  for (Client* s : replicas) {
    if (s->replstate != SLAVE_STATE_WAIT_BGSAVE_START) continue;
    s->replstate = 0;
    s->RemoveFlags(CLIENT_SLAVE);
    RemoveFromSlaves(e, s);
    try {
      AddReplyError(s, "BGSAVE failed, replication can't continue");
      s->AddFlags(CLIENT_CLOSE_AFTER_REPLY);
    } catch (const std::bad_alloc&) {
      FreeClientAsync(s);  // closed without the reply
    }
  }
}

// Hands the snapshot file to a replica; freeing it, when the file cannot
// be opened, comes last.
bool sendSnapshotFile(Engine& e, Client* s) {
  auto c = CurrentConf();
  std::string path = c->Dir + "/" + c->DbFileName;
  util::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) == -1) {
    log::Warnf("SYNC failed. Can't open/stat DB after BGSAVE: %s", std::strerror(errno));
    FreeClient(s);
    return false;
  }
  const int fd = file.release();  // the client's below
  char size[32];
  int n = std::snprintf(size, sizeof size, "$%lld\r\n", static_cast<long long>(st.st_size));
  // From here the client holds the file: freeing it closes the file.
  s->repldbfd.reset(fd);
  s->repldboff = 0;
  s->repldbsize = st.st_size;
  s->repldb_lastio = e.unixtime.load();
  s->replstate = SLAVE_STATE_SEND_BULK;
  CatReplPreamble(s, std::string_view(size, static_cast<size_t>(n)));
  s->conn->Ctype->set_write_handler(s->conn, nullptr, 0);
  if (s->conn->Ctype->set_write_handler(s->conn, sendBulkToSlave, 0) == define::C_ERR) {
    FreeClient(s);
    return false;
  }
  return true;
}

// One replica at the end of the snapshot it waited for: online after a
// streamed one, the file next after one on disk, dropped after a failed
// one. Freeing it comes last.
void serveAtSnapshotEnd(Engine& e, Client* s, int bgsaveerr, int type) {
  if (type == RDB_CHILD_TYPE_SOCKET) {
    s->replstate = SLAVE_STATE_ONLINE;
    s->repl_put_online_on_ack = 1;
    s->repl_ack_time = e.unixtime.load();
    log::Infof("Streamed RDB transfer with replica %s succeeded (socket). Waiting for REPLCONF ACK from slave "
               "to enable streaming",
               slaveName(s).c_str());
  } else if (bgsaveerr != define::C_OK) {
    log::Warnf("SYNC failed. BGSAVE child returned an error");
    FreeClient(s);
  } else {
    sendSnapshotFile(e, s);
  }
}

// Closes every replica waiting for a snapshot's end, allocating nothing.
void closeReplicasWaitingForTheEnd(Engine& e) {
  for (Client* s : e.slaves)
    if (s->replstate == SLAVE_STATE_WAIT_BGSAVE_END) FreeClientAsync(s);
}

}  // namespace

void Sync(Engine& e, Client* c) {
  if (c->HasFlags(CLIENT_SLAVE)) return;
  bool isPsync = IsRow(c->cmd, RowId::Psync);
  if (isPsync && c->argc < 3) {
    AddReplyError(c, "wrong number of arguments for 'psync' command");
    return;
  }
  if (isPsync && c->argc > 3 && util::EqualFold(c->argv[3], "failover") && !acceptFailoverRequest(e, c)) return;
  if (e.failover_state != NO_FAILOVER) {
    AddReplyError(c, "-NOMASTERLINK Can't SYNC while failing over");
    return;
  }
  if (!e.master_host.empty() && e.repl_state != REPL_STATE_CONNECTED) {
    AddReply(c, "-NOMASTERLINK Can't SYNC while not connected with my master\r\n");
    return;
  }
  if (ClientHasPendingReplies(c)) {
    AddReplyError(c, "SYNC and PSYNC are invalid with pending output");
    return;
  }
  log::Infof("Replica %s asks for synchronization", slaveName(c).c_str());
  if (isPsync) {
    if (masterTryPartialResynchronization(e, c) == define::C_OK) {
      e.stats.stat_sync_partial_ok++;
      return;
    }
    if (!c->argv[1].starts_with("?")) e.stats.stat_sync_partial_err++;
  } else {
    c->AddFlags(CLIENT_PRE_PSYNC);
  }
  e.stats.stat_sync_full++;
  c->replstate = SLAVE_STATE_WAIT_BGSAVE_START;
  auto cf = CurrentConf();
  if (cf->ReplDisableTcpNoDelay && c->fd != -1) util::SetTcpNoDelay(c->fd, false);
  c->repldbfd.reset();
  c->AddFlags(CLIENT_SLAVE);
  e.slaves.push_back(c);
  if (e.slaves.size() == 1 && !e.repl_backlog_exists) {
    e.replid = util::GetRandomHexChars(40, false);
    ClearReplicationId2(e);
    CreateReplicationBacklog(e);
  }
  if (e.rdbChildPid.load() != -1) {
    attachToRunningSave(e, c);
    return;
  }
  if (cf->ReplDisklessSync && (c->slave_capa & SLAVE_CAPA_EOF)) {
    if (cf->ReplDisklessSyncDelay > 0) log::Info("Delay next BGSAVE for diskless SYNC");
    return;
  }
  if (e.aof.child_pid == -1)
    startBgsaveForReplication(e, c->slave_capa);
  else
    log::Info("No BGSAVE in progress, but an AOF rewrite is active. BGSAVE for replication delayed");
}

int masterTryPartialResynchronization(Engine& e, Client* c) {
  std::string_view id = c->argv[1];
  int64_t offset;
  if (getLongLongFromObjectOrReply(c, c->argv[2], &offset) != define::C_OK) return define::C_ERR;
  bool usable = id == e.replid || (id == e.repl->replid2 && offset <= e.repl->second_replid_offset);
  if (!usable) {
    std::string ids(id);
    if (id.starts_with("?"))
      log::Infof("Full resync requested by replica %s", slaveName(c).c_str());
    else if (id != e.replid && id != e.repl->replid2)
      log::Infof("Partial resynchronization not accepted: Replication ID mismatch (Replica asked for '%s', my "
                 "replication IDs are '%s' and '%s'",
                 ids.c_str(), e.replid.c_str(), e.repl->replid2.c_str());
    else
      log::Infof("Partial resynchronization not accepted: Requested offset for second ID was %lld, but I can "
                 "reply up to %lld",
                 static_cast<long long>(offset), static_cast<long long>(e.repl->second_replid_offset));
    return define::C_ERR;
  }
  if (!e.repl_backlog_exists || offset < e.repl->repl_backlog_off ||
      offset > e.repl->repl_backlog_off + e.repl_backlog_histlen) {
    log::Infof("Unable to partial resync with replica %s for lack of backlog (Replica request was: %lld).",
               slaveName(c).c_str(), static_cast<long long>(offset));
    if (offset > e.master_repl_offset)
      log::Warnf("Warning: replica %s tried to PSYNC with an offset that is greater than the master "
                 "replication offset.",
                 slaveName(c).c_str());
    return define::C_ERR;
  }
  c->AddFlags(CLIENT_SLAVE);
  c->replstate = SLAVE_STATE_ONLINE;
  c->repl_ack_time = e.unixtime.load();
  c->repl_put_online_on_ack = 0;
  e.slaves.push_back(c);
  std::string line = (c->slave_capa & SLAVE_CAPA_PSYNC2) ? "+CONTINUE " + e.replid + "\r\n" : "+CONTINUE\r\n";
  if (!writeLine(c, line) || c->conn->State != CONN_STATE_CONNECTED) {
    FreeClientAsync(c);
    return define::C_OK;
  }
  c->repl_sent_base = offset - 1 - c->sent_total;
  int64_t sent = addReplyReplicationBacklog(e, c, offset);
  log::Infof("Partial resynchronization request from %s accepted. Sending %lld bytes of backlog starting from "
             "offset %lld.",
             slaveName(c).c_str(), static_cast<long long>(sent), static_cast<long long>(offset));
  RefreshGoodSlavesCount(e);
  return define::C_OK;
}

util::Error replicationSetupSlaveForFullResync(Engine& e, Client* slave, int64_t offset) {
  // The line is made first: a replica that cannot have it still waits for
  // a start.
  std::string line;
  if (!slave->HasFlags(CLIENT_PRE_PSYNC))
    line = "+FULLRESYNC " + e.replid + " " + std::to_string(static_cast<long long>(offset)) + "\r\n";
  slave->psync_initial_offset = offset;
  // Its output holds, or will hold, the stream from there on.
  slave->repl_sent_base = offset - slave->sent_total;
  slave->replstate = SLAVE_STATE_WAIT_BGSAVE_END;
  e.slaveseldb = -1;
  if (line.empty()) return {};
  if (!writeLine(slave, line)) {
    FreeClientAsync(slave);
    util::Error err = slave->conn ? slave->conn->Ctype->get_last_error(slave->conn) : util::MakeError("no connection");
    if (err.ok()) err = util::MakeError("short write");
    return err;
  }
  return {};
}

util::Error startBgsaveForReplication(Engine& e, int mincapa) {
  auto cf = CurrentConf();
  bool socketTarget = cf->ReplDisklessSync && (mincapa & SLAVE_CAPA_EOF);
  // The snapshot leaves only with every write in it synced.
  aofSyncBeforeShipping(e);
  log::Infof("Starting BGSAVE for SYNC with target: %s", socketTarget ? "replicas sockets" : "disk");
  rdbSaveInfo rsi;
  rdbSaveInfo* rsiptr = rdbPopulateSaveInfo(e, &rsi);
  util::Error err;
  if (!rsiptr) {
    log::Warn("BGSAVE for replication: replication information not available, can't generate the RDB file "
              "right now. Try later.");
    err = util::MakeError("replication information not available");
  } else if (socketTarget) {
    err = rdbSaveToSlavesSockets(e, rsiptr);
  } else {
    err = rdbSaveBackground(e, cf->Dir + "/" + cf->DbFileName, rsiptr);
  }
  if (!err.ok()) {
    log::Warn("BGSAVE for replication failed");
    if (rsiptr) log::Warn(err.Text());
    failWaitingReplicas(e);
    return err;
  }
  if (!socketTarget) {
    std::vector<Client*> replicas(e.slaves.begin(), e.slaves.end());
    for (Client* s : replicas)
      if (s->replstate == SLAVE_STATE_WAIT_BGSAVE_START) replicationSetupSlaveForFullResync(e, s, e.master_repl_offset);
  }
  return {};
}

// The save is over: a replica waiting for its end that cannot be served is
// closed, for no later snapshot would match the stream it holds.
void updateSlavesWaitingBgsave(Engine& e, int bgsaveerr, int type, bool startNext) {
  bool startNew = false;
  int mincapa = -1;
  // Without the copy to walk (a failed allocation) none is served.
  util::ScopeExit closeWaiting([&e]() noexcept { closeReplicasWaitingForTheEnd(e); });
  std::vector<Client*> replicas(e.slaves.begin(), e.slaves.end());
  closeWaiting.Dismiss();
  for (Client* s : replicas) {
    if (std::find(e.slaves.begin(), e.slaves.end(), s) == e.slaves.end()) continue;
    if (s->replstate == SLAVE_STATE_WAIT_BGSAVE_START) {
      startNew = true;
      mincapa = mincapa == -1 ? s->slave_capa : (mincapa & s->slave_capa);
    } else if (s->replstate == SLAVE_STATE_WAIT_BGSAVE_END && !s->HasFlags(CLIENT_CLOSE_ASAP)) {
      try {
        serveAtSnapshotEnd(e, s, bgsaveerr, type);
      } catch (const std::bad_alloc&) {
        FreeClientAsync(s);  // not freed: a throw comes before the delete
      }
    }
  }
  if (startNew && startNext) startBgsaveForReplication(e, mincapa);
}

void sendBulkToSlave(Connection* conn) {
  auto* s = static_cast<Client*>(conn->private_data);
  if (!s || !s->engine) return;
  Engine& e = *s->engine;
  if (!s->replpreamble.empty()) {
    util::Error err;
    SendPreamble(s, &err);
    if (!err.ok()) {
      log::Error(err.Text());
      return;
    }
  }
  char buf[REPL_BULK_PIECE_LEN];
  ssize_t n = ::pread(s->repldbfd.get(), buf, sizeof buf, s->repldboff);
  if (n <= 0) {
    log::Warnf("Read error sending DB to replica: %s", n < 0 ? std::strerror(errno) : "premature EOF");
    FreeClient(s);
    return;
  }
  ssize_t w = conn->Ctype->write(conn, buf, static_cast<size_t>(n));
  if (w == -1) {
    if (conn->State == CONN_STATE_CONNECTED) return;  // would block
    log::Warnf("Write error sending DB to replica: %s", conn->Ctype->get_last_error(conn).Text().c_str());
    FreeClient(s);
    return;
  }
  s->repldboff += w;
  s->repldb_lastio = e.unixtime.load();
  if (s->server) s->server->AddStatNetOutputBytes(w);
  if (s->repldboff == s->repldbsize) {
    s->repldbfd.reset();
    conn->Ctype->set_write_handler(conn, nullptr, 0);
    PutSlaveOnline(s);
  }
}

}  // namespace velk::engine
