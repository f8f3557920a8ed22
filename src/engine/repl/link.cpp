// The replica's link to its master: master address changes, the connect,
// the handshake state machine and the replica's half of PSYNC.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/net/server.h"
#include "engine/net/connection.h"
#include "engine/net/connection_tls.h"
#include "engine/repl/repl.h"
#include "engine/repl/replstate.h"
#include "log/log.h"
#include "util/fd.h"
#include "util/strconv.h"
#include "util/tempfile.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

namespace {

// Drives a replica's connection to its master from the first dial to the point where data flows.
// connectWithMaster starts a non-blocking connect, and syncWithMaster, called on the connection's
// events, moves repl_state through the handshake until PSYNC either resumes the cached stream or
// opens a full transfer into a temporary file. A failed step closes the link and returns the state
// to CONNECT, from which the cron dials again. The connection in progress is held in
// repl_transfer_s, and repl_transfer_lastio feeds the cron's timeouts.
bool useTls(const conf::Conf& c) { return c.SSLTlsReplication || (c.SSLTlsCluster && c.ClusterEnabled); }

// The handlers go first so that no event reaches a closed connection. The stored pointer is
// cleared only if it is this connection, so closing another one does not lose the current link.
void closeLink(Engine& e, Connection* conn) {
  conn->Ctype->set_read_handler(conn, nullptr);
  conn->Ctype->set_write_handler(conn, nullptr, 0);
  conn->Ctype->close(conn);
  if (e.repl->repl_transfer_s == conn) e.repl->repl_transfer_s = nullptr;
}

// Ends a failed handshake step: the cron connects again.
void failHandshake(Engine& e, Connection* conn) {
  closeLink(e, conn);
  e.repl_state = REPL_STATE_CONNECT;
}

// Sends one handshake command (write only); false after logging a failure.
bool sendStep(Engine& e, Connection* conn, const std::vector<std::string>& words) {
  std::string err = SendSynchronousCommand(e, SYNC_CMD_WRITE, conn, words);
  if (err.empty()) return true;
  log::Errorf("Sending command to master in replication handshake: %s", err.c_str());
  return false;
}

std::string readStep(Engine& e, Connection* conn) { return SendSynchronousCommand(e, SYNC_CMD_READ, conn, {}); }

// Creates the file the snapshot is received into: up to 5 attempts. The
// file, once made, is `made`'s; no descriptor is held when none was made.
util::Fd openTransferFile(Engine& e, util::TempFile* made) {
  // O_EXCL refuses a file that already exists, so a transfer cannot write over another's. A failed
  // attempt sleeps for a second on the calling thread, up to four seconds in all, and the fifth
  // logs the error and gives up.
  auto c = CurrentConf();
  for (int attempt = 0; attempt < 5; attempt++) {
    std::string name = c->Dir + "/temp-" + std::to_string(static_cast<long long>(e.unixtime.load())) + "." +
                       std::to_string(static_cast<long long>(::getpid())) + ".rdb";
    util::Fd fd(::open(name.c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0644));
    if (fd.valid()) {
      *made = util::TempFile(std::move(name));
      return fd;
    }
    if (attempt == 4) {
      log::Errorf("Opening the temp file needed for MASTER <-> REPLICA synchronization: %s", std::strerror(errno));
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return {};
}

// One handshake step before PSYNC: wait for the next event, fail, or go
// straight on to the next step.
enum class Step { Wait, Fail, Next };

// Sending steps write one command and wait for the reply event; receiving steps read one line and
// go on at once. The state moves forward before Next is returned, as the caller's loop picks the
// following step from it.
Step handshakeStep(Engine& e, Connection* conn, const conf::Conf& c) {
  switch (e.repl_state) {
    case REPL_STATE_CONNECTING:
      log::Info("Non blocking connect for SYNC fired the event.");
      // The connect callback has done its work; from here on the master's replies bring control
      // back to syncWithMaster.
      conn->Ctype->set_read_handler(conn, syncWithMaster);
      e.repl_state = REPL_STATE_RECEIVE_PONG;
      return sendStep(e, conn, {"PING"}) ? Step::Wait : Step::Fail;
    case REPL_STATE_RECEIVE_PONG: {
      std::string r = readStep(e, conn);
      // The two accepted errors mean that the master wants a password, which the next step sends.
      // Any other error ends the handshake.
      if (!(r.starts_with("+") || r.find("-NOAUTH") != std::string::npos || r == "-ERR operation not permitted")) {
        log::Errorf("Error reply to PING from master: '%s'", r.c_str());
        return Step::Fail;
      }
      log::Info("Master replied to PING, replication can continue...");
      e.repl_state = REPL_STATE_SEND_AUTH;
      return Step::Next;
    }
    case REPL_STATE_SEND_AUTH:
      // With no password set, the step is skipped without waiting, since no reply would come.
      if (c.MasterAuth.empty()) {
        e.repl_state = REPL_STATE_SEND_PORT;
        return Step::Next;
      }
      if (!sendStep(e, conn, {"AUTH", c.MasterAuth})) return Step::Fail;
      e.repl_state = REPL_STATE_RECEIVE_AUTH;
      return Step::Wait;
    case REPL_STATE_RECEIVE_AUTH: {
      std::string r = readStep(e, conn);
      // A refused password ends the attempt, unlike the REPLCONF replies below, whose errors are
      // logged and passed over.
      if (r.starts_with("-")) {
        log::Errorf("Unable to AUTH to MASTER: %s", r.c_str());
        return Step::Fail;
      }
      e.repl_state = REPL_STATE_SEND_PORT;
      return Step::Next;
    }
    case REPL_STATE_SEND_PORT:
      if (!sendStep(e, conn, {"REPLCONF", "listening-port", std::to_string(ReplicaAnnouncedPort(c))}))
        return Step::Fail;
      e.repl_state = REPL_STATE_RECEIVE_PORT;
      return Step::Wait;
    case REPL_STATE_RECEIVE_PORT: {
      std::string r = readStep(e, conn);
      if (r.starts_with("-")) log::Infof("(Non critical) Master does not understand REPLCONF listening-port: %s", r.c_str());
      e.repl_state = REPL_STATE_SEND_IP;
      return Step::Next;
    }
    case REPL_STATE_SEND_IP:
      if (c.ReplicaAnnounceIp.empty()) {
        e.repl_state = REPL_STATE_SEND_CAPA;
        return Step::Next;
      }
      if (!sendStep(e, conn, {"REPLCONF", "ip-address", c.ReplicaAnnounceIp})) return Step::Fail;
      e.repl_state = REPL_STATE_RECEIVE_IP;
      return Step::Wait;
    case REPL_STATE_RECEIVE_IP: {
      std::string r = readStep(e, conn);
      if (r.starts_with("-")) log::Infof("(Non critical) Master does not understand REPLCONF ip-address: %s", r.c_str());
      e.repl_state = REPL_STATE_SEND_CAPA;
      return Step::Next;
    }
    case REPL_STATE_SEND_CAPA:
      // Tells the master that this replica can take a snapshot ended by a marker instead of a
      // known length, and a +CONTINUE reply that carries a new replication ID.
      if (!sendStep(e, conn, {"REPLCONF", "capa", "eof", "capa", "psync2"})) return Step::Fail;
      e.repl_state = REPL_STATE_RECEIVE_CAPA;
      return Step::Wait;
    case REPL_STATE_RECEIVE_CAPA: {
      std::string r = readStep(e, conn);
      if (r.starts_with("-")) log::Infof("(Non critical) Master does not understand REPLCONF capa: %s", r.c_str());
      e.repl_state = REPL_STATE_SEND_PSYNC;
      return Step::Next;
    }
    case REPL_STATE_SEND_PSYNC:
      if (SlaveTryPartialResynchronization(e, conn, false) == PSYNC_WRITE_ERROR) {
        log::Errorf("Sending command to master in replication handshake: %s", "Write error sending the PSYNC command.");
        return Step::Fail;
      }
      // The next event goes to receivePsync, because syncWithMaster tests for this state before it
      // calls handshakeStep.
      e.repl_state = REPL_STATE_RECEIVE_PSYNC;
      return Step::Wait;
    default:
      log::Errorf("syncWithMaster(): state machine error, state should be RECEIVE_PSYNC but is %d", e.repl_state);
      return Step::Fail;
  }
}

// The PSYNC reply and the start of a full transfer.
void receivePsync(Engine& e, Connection* conn) {
  // With true the call reads the reply to the PSYNC that an earlier event sent.
  int res = SlaveTryPartialResynchronization(e, conn, true);
  // The target has accepted this server as its replica, so the failover is complete and the write
  // pause can end.
  if (e.failover_state == FAILOVER_IN_PROGRESS && (res == PSYNC_CONTINUE || res == PSYNC_FULLRESYNC))
    clearFailoverState(e);
  switch (res) {
    // Nothing final has arrived yet: state and read handler stay as they are, and the next event
    // reads again.
    case PSYNC_WAIT_REPLY:
      return;
    case PSYNC_TRY_LATER:
      failHandshake(e, conn);
      return;
    // The cached master has already taken over this connection, so no transfer is set up.
    case PSYNC_CONTINUE:
      log::Info("MASTER <-> REPLICA sync: Master accepted a Partial Resynchronization.");
      return;
    case PSYNC_FULLRESYNC:
    case PSYNC_NOT_SUPPORTED:
      break;
    default:
      log::Errorf("syncWithMaster(): state machine error, state should be RECEIVE_PSYNC but is %d", e.repl_state);
      failHandshake(e, conn);
      return;
  }
  // The whole data set is about to be replaced, so this server's own replicas and backlog belong
  // to a history that ends here. The replicas have to sync afresh.
  DisconnectSlaves(e);
  FreeReplicationBacklog(e);
  if (res == PSYNC_NOT_SUPPORTED) {
    log::Info("Retrying with SYNC...");
    util::Error err;
    // SYNC has no reply line to check; the snapshot itself follows, so the code goes straight on
    // to the transfer setup.
    if (conn->Ctype->sync_write(conn, "SYNC\r\n", 6, REPL_SYNCIO_TIMEOUT_MS, &err) == -1) {
      log::Errorf("I/O error writing to MASTER: %s", err.Text().c_str());
      failHandshake(e, conn);
      return;
    }
  }
  util::TempFile file;
  util::Fd fd = openTransferFile(e, &file);
  if (!fd.valid()) {
    failHandshake(e, conn);
    return;
  }
  if (conn->Ctype->set_read_handler(conn, readSyncBulkPayload) == define::C_ERR) {
    log::Errorf("Can't create readable event for SYNC: %s (fd=%d)", conn->Ctype->get_last_error(conn).Text().c_str(),
                conn->fd);
    failHandshake(e, conn);
    return;  // the file is closed and removed with this scope
  }
  // The transfer state is set after the last step that can fail. Up to here the descriptor and
  // file belong to this scope; the moves below hand them to e.repl.
  e.repl_state = REPL_STATE_TRANSFER;
  e.repl->repl_transfer_size = -1;
  e.repl->repl_transfer_read = 0;
  e.repl->repl_transfer_last_fsync_off = 0;
  e.repl->repl_transfer_fd = std::move(fd);
  // Restarts the clock that checkLinkTimeouts uses for a stalled transfer.
  e.repl->repl_transfer_lastio = e.unixtime.load();
  e.repl->repl_transfer_tmpfile = std::move(file);
}

}  // namespace

// An explicitly announced port wins; otherwise it is the TLS port when replication runs over TLS,
// else the plain one.
int64_t ReplicaAnnouncedPort(const conf::Conf& c) {
  if (c.ReplicaAnnouncePort >= 1) return c.ReplicaAnnouncePort;
  if (useTls(c)) return c.SSLPort;
  return c.Port;
}

// Makes this server follow host:port, whether it was a master or followed another one. The old
// link, the blocked clients and its own replicas are dropped before the new connection starts.
util::Error replicationSetMaster(Engine& e, const std::string& host, int port) {
  // Must be read before master_host is overwritten below, since an empty host is what marks a
  // master.
  bool wasMaster = e.master_host.empty();
  if (!wasMaster && e.repl->master_port != 0)
    e.repl->repl_last_master_addr = e.master_host + ":" + std::to_string(e.repl->master_port);
  e.master_host = host;
  e.repl->master_port = port;
  if (e.master) FreeClient(e.master);
  if (e.server) e.server->DisconnectAllBlockedClients();
  DisconnectSlaves(e);
  CancelReplicationHandshake(e);
  // A former master stores its own ID and offset as if they were a cached master's, so that its
  // first PSYNC can ask to continue instead of copying everything. A server that was already a
  // replica skips this.
  if (wasMaster) {
    replicationDiscardCachedMaster(e);
    if (util::Error err = replicationCacheMasterUsingMyself(e); !err.ok()) return err;
  }
  e.repl_state = REPL_STATE_CONNECT;
  e.repl->repl_last_start_time = util::MsTime();
  // Dials now instead of waiting for the cron. The result can be ignored: on failure the state
  // stays at CONNECT and the cron tries again.
  connectWithMaster(e);
  return {};
}

// Turns a replica back into a master and keeps its data. Does nothing when there is no master.
void replicationUnsetMaster(Engine& e) {
  if (e.master_host.empty()) return;
  if (e.repl->master_port != 0) e.repl->repl_last_master_addr = e.master_host + ":" + std::to_string(e.repl->master_port);
  e.master_host.clear();
  shiftReplicationId(e);
  if (e.master) FreeClient(e.master);
  replicationDiscardCachedMaster(e);
  CancelReplicationHandshake(e);
  DisconnectSlaves(e);
  // Has to follow the cancel above, which leaves the state at CONNECT when it stops a handshake or
  // transfer.
  e.repl_state = REPL_STATE_NONE;
  e.slaveseldb = -1;
  // The time without replicas counts from now, so expireBacklog gives the dropped ones a full TTL
  // to come back.
  e.repl_no_slaves_since = e.unixtime.load();
}

void DisconnectSlaves(Engine& e) {
  // FreeClient changes e.slaves, so a copy is walked.
  std::vector<Client*> replicas(e.slaves.begin(), e.slaves.end());
  for (Client* s : replicas) FreeClient(s);
}

// Success means only that the connect has started; its outcome reaches syncWithMaster later. On
// failure the connection is closed here, as it was not yet stored anywhere, and repl_state is left
// alone.
util::Error connectWithMaster(Engine& e) {
  auto c = CurrentConf();
  Connection* conn = useTls(*c) ? ConnCreateTLS() : NewSocketConnection(-1, ConnAddr{}, CONN_STATE_NONE);
  if (conn->Ctype->connect(conn, e.master_host, e.repl->master_port, "", syncWithMaster) == define::C_ERR) {
    util::Error err = conn->Ctype->get_last_error(conn);
    if (err.ok()) err = util::MakeError("connect failed");
    log::Errorf("Unable to connect to MASTER: %s", err.Text().c_str());
    conn->Ctype->close(conn);
    return err;
  }
  // Starts the handshake timeout, which would otherwise be measured from the last activity of an
  // earlier link.
  e.repl->repl_transfer_lastio = e.unixtime.load();
  e.repl->repl_transfer_s = conn;
  e.repl_state = REPL_STATE_CONNECTING;
  return {};
}

void undoConnectWithMaster(Engine& e) {
  if (!e.repl->repl_transfer_s) return;
  closeLink(e, e.repl->repl_transfer_s);
  e.repl->repl_transfer_s = nullptr;
}

// Stops a handshake or a transfer and returns true with the state at CONNECT, so a caller that
// wants no new link must change it afterwards. In other states, such as CONNECTED, it changes
// nothing and returns false.
bool CancelReplicationHandshake(Engine& e) {
  if (e.repl_state == REPL_STATE_TRANSFER) {
    replicationAbortSyncTransfer(e);
  } else if (e.repl_state >= REPL_STATE_CONNECTING && e.repl_state <= REPL_STATE_RECEIVE_PSYNC) {
    undoConnectWithMaster(e);
  } else {
    return false;
  }
  e.repl_state = REPL_STATE_CONNECT;
  return true;
}

// Writes a command, reads one reply line, or does both, as the mode bits say, and blocks up to
// REPL_SYNCIO_TIMEOUT_MS for each. A successful write alone returns an empty string. Local I/O
// failures come back with a leading minus, in the same form as an error reply from the master.
std::string SendSynchronousCommand(Engine& e, int mode, Connection* conn, const std::vector<std::string>& words) {
  if (mode & SYNC_CMD_WRITE) {
    // Builds a RESP array: PING becomes *1, $4 and PING, each ended by CRLF. The lengths count
    // bytes, so a word may hold spaces or line breaks.
    std::string cmd = "*" + std::to_string(words.size()) + "\r\n";
    for (const std::string& w : words) cmd += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
    util::Error err;
    if (conn->Ctype->sync_write(conn, cmd.data(), cmd.size(), REPL_SYNCIO_TIMEOUT_MS, &err) == -1)
      return "-Writing to master: " + (!err.ok() ? err.Text() : conn->Ctype->get_last_error(conn).Text());
  }
  if (!(mode & SYNC_CMD_READ)) return {};
  char buf[256];
  util::Error err;
  ssize_t n = conn->Ctype->sync_readline(conn, buf, sizeof buf, REPL_SYNCIO_TIMEOUT_MS, &err);
  if (n == -1) return "-Reading from master: " + (!err.ok() ? err.Text() : conn->Ctype->get_last_error(conn).Text());
  // Only a successful read counts as activity, so a master that stops replying still runs into the
  // timeout.
  e.repl->repl_transfer_lastio = e.unixtime.load();
  return std::string(buf, static_cast<size_t>(n));
}

void syncWithMaster(Connection* conn) {
  Engine* ep = globalEngine;
  if (!ep) return;
  Engine& e = *ep;
  // Replication was switched off while this event was pending, so the connection is closed and the
  // state is not moved to CONNECT.
  if (e.repl_state == REPL_STATE_NONE) {
    conn->Ctype->close(conn);
    if (e.repl->repl_transfer_s == conn) e.repl->repl_transfer_s = nullptr;
    return;
  }
  // Also catches a connect that failed, as this function is the connect callback.
  if (conn->State != CONN_STATE_CONNECTED) {
    log::Errorf("Error condition on socket for SYNC: %s", conn->Ctype->get_last_error(conn).Text().c_str());
    failHandshake(e, conn);
    return;
  }
  auto c = CurrentConf();
  // Runs on until a step has to wait. Without a password, one PONG event reads the reply, skips
  // AUTH and sends the listening port before it returns.
  for (;;) {
    if (e.repl_state == REPL_STATE_RECEIVE_PSYNC) {
      receivePsync(e, conn);
      return;
    }
    Step s = handshakeStep(e, conn, *c);
    if (s == Step::Fail) {
      failHandshake(e, conn);
      return;
    }
    if (s == Step::Wait) return;
  }
}

// Called twice per attempt: first with readReply false to send PSYNC, then with true when the
// answer arrives. PSYNC_WAIT_REPLY means sent in the first case and no answer yet in the second.
int SlaveTryPartialResynchronization(Engine& e, Connection* conn, bool readReply) {
  if (!readReply) {
    e.repl->master_initial_offset = -1;
    std::string id = "?", off = "-1";
    if (e.cached_master) {
      id = e.cached_master->replid;
      // Asks for the first byte not yet received: with 1000 bytes processed, the request names
      // 1001. Without a cached master, the ID ? with offset -1 asks for a full resync.
      off = std::to_string(static_cast<long long>(e.cached_master->reploff + 1));
      log::Infof("Trying a partial resynchronization (request %s:%s).", id.c_str(), off.c_str());
    } else {
      log::Info("Partial resynchronization not possible (no cached master)");
    }
    std::vector<std::string> words{"PSYNC", id, off};
    // Asks the target to take over as master, not just to serve one more replica.
    if (e.failover_state == FAILOVER_IN_PROGRESS) words.push_back("FAILOVER");
    std::string err = SendSynchronousCommand(e, SYNC_CMD_WRITE, conn, words);
    if (err.empty()) return PSYNC_WAIT_REPLY;
    log::Errorf("Unable to send PSYNC to master: %s", err.c_str());
    conn->Ctype->set_read_handler(conn, nullptr);
    return PSYNC_WRITE_ERROR;
  }
  std::string reply = SendSynchronousCommand(e, SYNC_CMD_READ, conn, {});
  // A master still preparing its answer may send bare newlines to keep the link alive; they read
  // as empty lines.
  if (reply.empty()) return PSYNC_WAIT_REPLY;
  // This reply is final, so the handshake handler is removed. What follows, either the transfer or
  // the resumed master link, sets up its own reading.
  conn->Ctype->set_read_handler(conn, nullptr);
  if (reply.starts_with("+FULLRESYNC")) {
    std::vector<std::string> parts = util::Split(reply, ' ');
    int64_t off = 0;
    // Expects the word, a 40-character ID and an offset. If they are malformed the full resync
    // still goes ahead, with the stored ID empty and the offset at -1.
    bool ok = parts.size() == 3 && parts[1].size() == 40 && util::ParseNumber(parts[2], &off);
    if (ok) {
      e.repl->master_replid = parts[1];
      e.repl->master_initial_offset = off;
      log::Infof("Full resync from master: %s:%lld", e.repl->master_replid.c_str(), static_cast<long long>(off));
    } else {
      log::Error("Master replied with wrong +FULLRESYNC syntax.");
      e.repl->master_replid.clear();
    }
    replicationDiscardCachedMaster(e);
    return PSYNC_FULLRESYNC;
  }
  // Without a cached master there is no stream to continue.
  if (reply.starts_with("+CONTINUE") && e.cached_master) {
    log::Info("Successful partial resynchronization with master.");
    // Skips the 9 characters of +CONTINUE; a new ID may follow after a space.
    std::string_view rest = std::string_view(reply).substr(9);
    if (rest.starts_with(" ")) {
      rest.remove_prefix(1);
      size_t end = rest.find_first_of("\r\n");
      if (end != std::string_view::npos) rest = rest.substr(0, end);
      if (rest.size() == 40 && e.cached_master && rest != e.cached_master->replid) {
        std::string newid(rest);
        log::Warnf("Master replication ID changed to %s", newid.c_str());
        // The data is the same but the master now uses another ID. The old one stays as the second
        // ID, with its limit one past the current offset: 1001 at offset 1000. Replicas are
        // disconnected so that they learn the new ID when they return.
        e.repl->replid2 = e.replid;
        e.repl->second_replid_offset = e.master_repl_offset + 1;
        e.replid = newid;
        e.cached_master->replid = newid;
        DisconnectSlaves(e);
      }
    }
    replicationResurrectCachedMaster(e, conn);
    CreateReplicationBacklog(e);
    return PSYNC_CONTINUE;
  }
  // A passing condition: the cached master is kept, so a later attempt can still ask for a partial
  // resync.
  if (reply.starts_with("-NOMASTERLINK") || reply.starts_with("-LOADING")) {
    log::Infof("Master is currently unable to PSYNC but should be in the future: %s", reply.c_str());
    return PSYNC_TRY_LATER;
  }
  if (reply.starts_with("-ERR"))
    log::Errorf("Unexpected reply to PSYNC from master: %s", reply.c_str());
  else
    log::Infof("Master does not support PSYNC or is in error state (reply: %s)", reply.c_str());
  // The caller falls back to SYNC, which sends a full copy, so the cached position is of no more
  // use.
  replicationDiscardCachedMaster(e);
  return PSYNC_NOT_SUPPORTED;
}

}  // namespace velk::engine
