// The replica's side of a full resynchronisation: the snapshot transfer,
// the data set replacement, the master client, its cache and the
// acknowledgements sent to the master.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/net/server.h"
#include "engine/keyspace/expirecycle.h"
#include "engine/net/connection.h"
#include "engine/net/networking.h"
#include "engine/net/reply.h"
#include "engine/persist/aof.h"
#include "engine/repl/repl.h"
#include "engine/persist/rdb.h"
#include "engine/repl/replstate.h"
#include "log/log.h"
#include "util/scope.h"
#include "util/strconv.h"
#include "util/util.h"

namespace velk::engine {

namespace {

SnapshotLoader snapshotLoader = loadSnapshot;

void failTransfer(Engine& e) { CancelReplicationHandshake(e); }

// Reads the size line or the end-mark line; false when the transfer failed.
bool readSizeLine(Engine& e, Connection* conn) {
  char buf[REPL_TRANSFER_READ_LEN];
  util::Error err;
  ssize_t n = conn->Ctype->sync_readline(conn, buf, sizeof buf, REPL_SYNCIO_TIMEOUT_MS, &err);
  if (n == -1) {
    log::Errorf("I/O error reading bulk count from MASTER: %s", (!err.ok() ? err : conn->Ctype->get_last_error(conn)).Text().c_str());
    return false;
  }
  std::string line(buf, static_cast<size_t>(n));
  if (line.empty()) {
    e.repl->repl_transfer_lastio = e.unixtime.load();
    return true;
  }
  if (line[0] == '-') {
    log::Errorf("MASTER aborted replication with an error: %s", line.c_str());
    return false;
  }
  if (line.starts_with("$EOF:") && line.size() >= 5 + REPL_EOF_MARK_LEN) {
    e.repl->repl_usemark = true;
    std::memcpy(e.repl->repl_eofmark, line.data() + 5, REPL_EOF_MARK_LEN);
    std::memset(e.repl->repl_lastbytes, 0, REPL_EOF_MARK_LEN);
    e.repl->repl_transfer_size = 0;
    log::Info("MASTER <-> REPLICA sync: receiving streamed RDB from master");
    return true;
  }
  if (line[0] == '$') {
    e.repl->repl_usemark = false;
    int64_t size = 0;
    const char* why = nullptr;
    if (!util::ParseNumber(std::string_view(line).substr(1), &size))
      why = "invalid size";
    else if (size < 0)
      why = "negative size";
    if (why) {
      log::Errorf("MASTER <-> REPLICA sync error: %s", (std::string(why) + " '" + line + "'").c_str());
      return false;
    }
    e.repl->repl_transfer_size = size;
    log::Infof("MASTER <-> REPLICA sync: receiving %lld bytes from master", static_cast<long long>(size));
    return true;
  }
  log::Errorf("Bad protocol from MASTER, the first byte is not '$' (we received '%s'), are you sure the host and "
              "port are right?",
              line.c_str());
  return false;
}

// Reads one piece of the payload into the file; 1 at the end, 0 to wait
// for more, -1 on failure.
int readPayload(Engine& e, Connection* conn) {
  size_t readlen = REPL_TRANSFER_READ_LEN;
  if (!e.repl->repl_usemark) {
    int64_t left = e.repl->repl_transfer_size - e.repl->repl_transfer_read;
    if (left <= 0) return 1;
    readlen = std::min<size_t>(readlen, static_cast<size_t>(left));
  }
  char buf[REPL_TRANSFER_READ_LEN];
  ssize_t n = conn->Ctype->read(conn, buf, readlen);
  if (n < 0 && conn->State == CONN_STATE_CONNECTED) return 0;  // nothing to read yet
  if (n <= 0) {
    log::Errorf("I/O error trying to sync with MASTER: %s",
                n == 0 ? "connection lost" : conn->Ctype->get_last_error(conn).Text().c_str());
    return -1;
  }
  if (e.server) e.server->AddStatNetInputBytes(n);
  std::string_view got(buf, static_cast<size_t>(n));
  bool eof = false;
  if (e.repl->repl_usemark) {
    UpdateLastBytes(e.repl->repl_lastbytes, got);
    eof = std::memcmp(e.repl->repl_lastbytes, e.repl->repl_eofmark, REPL_EOF_MARK_LEN) == 0;
  }
  e.repl->repl_transfer_lastio = e.unixtime.load();
  ssize_t w = ::write(e.repl->repl_transfer_fd.get(), buf, static_cast<size_t>(n));
  if (w != n) {
    log::Errorf("Write error or short write writing to the DB dump file needed for MASTER <-> REPLICA "
                "synchronization: %s",
                w < 0 ? std::strerror(errno) : "short write");
    return -1;
  }
  e.repl->repl_transfer_read += n;
  if (eof && ::ftruncate(e.repl->repl_transfer_fd.get(), e.repl->repl_transfer_read - static_cast<int64_t>(REPL_EOF_MARK_LEN)) == -1) {
    log::Errorf("Error truncating the RDB file received from the master for SYNC: %s", std::strerror(errno));
    return -1;
  }
  if (e.repl->repl_transfer_read >= e.repl->repl_transfer_last_fsync_off + REPL_MAX_WRITTEN_BEFORE_FSYNC) {
    ::fdatasync(e.repl->repl_transfer_fd.get());
    e.repl->repl_transfer_last_fsync_off = e.repl->repl_transfer_read;
  }
  if (!e.repl->repl_usemark) eof = e.repl->repl_transfer_read == e.repl->repl_transfer_size;
  return eof ? 1 : 0;
}

// Stops a running save, which removes its temporary file, before the
// snapshot file is replaced.
void stopSaveBeforeLoad(Engine& e) {
  int pid = e.rdbChildPid.load();
  if (pid == -1) return;
  log::Infof("Replica is about to load the RDB file received from the master, but there is a pending RDB child "
             "running. Killing process %ld and removing its temp file to avoid any race",
             static_cast<long>(pid));
  stopRunningSave(e);
}

// A failed load leaves no partial image: the link is dropped (that
// allocates nothing), the data set emptied and the cron syncs again.
void failLoad(Engine& e, bool aofWasOn) {
  failTransfer(e);
  util::Error ferr;
  try {
    EmptyDb(e, -1, CurrentConf()->ReplicaLazyFlush, nullptr, &ferr);
  } catch (const std::bad_alloc&) {
    // A lazy flush makes fresh tables first; freeing on the spot makes none.
    EmptyDb(e, -1, false, nullptr, &ferr);
  }
  if (aofWasOn && e.aof_state == AOF_OFF) restartAOFAfterSYNC(e);
}

// Empties the data set and loads the received file, which becomes this
// server's snapshot file; false when it cannot.
bool replaceDataSet(Engine& e, Connection* conn, bool aofWasOn, rdbSaveInfo* rsi, const std::string& path) {
  auto c = CurrentConf();
  if (aofWasOn) stopAppendOnly(e, false);  // the master's data replaces what it held
  touchWatchedKeysOnFlush(e, -1);
  util::Error ferr;
  EmptyDb(e, -1, c->ReplicaLazyFlush, ReplicationEmptyDbCallback, &ferr);
  conn->Ctype->set_read_handler(conn, nullptr);
  log::Info("MASTER <-> REPLICA sync: Loading DB in memory");
  util::TempFile& received = e.repl->repl_transfer_tmpfile;
  if (util::Error err = snapshotLoader(e, received.path(), rsi); !err.ok()) {
    log::Errorf("Failed trying to load the MASTER synchronization DB from disk");
    return false;
  }
  if (util::Error err = rdbCheckDirFree(path); !err.ok()) {
    // The data set is loaded; only the file is not kept.
    log::Warnf("MASTER <-> REPLICA sync: the received file is not kept as the snapshot: %s", err.Text().c_str());
    received.Remove();
  } else if (util::Error err = util::Rename(received.path(), path); !err.ok()) {
    log::Errorf("failed trying to rename the temp DB into dump.rdb in MASTER <-> REPLICA synchronization: %s",
                err.Text().c_str());
    return false;
  } else {
    received.Keep();  // renamed into place
  }
  if (util::Error err = util::SyncDir(c->Dir); !err.ok())
    log::Warnf("MASTER <-> REPLICA sync: the rename into %s may not be on disk: %s", path.c_str(), err.Text().c_str());
  return true;
}

// Makes the master client on the link and the new history; what can fail
// comes first, so false leaves the link with the transfer.
bool attachMaster(Engine& e, Connection* conn, int dbid) {
  std::string replid = e.repl->master_replid;
  // Without a backlog no replica continues from this history meanwhile.
  ClearReplicationId2(e);
  e.master_repl_offset = e.repl->master_initial_offset;
  CreateReplicationBacklog(e);
  // A backlog without the master client (an error or a failed allocation)
  // goes.
  util::ScopeExit dropBacklog([&e]() noexcept { FreeReplicationBacklog(e); });
  if (util::Error err = ReplicationCreateMasterClient(e, conn, dbid); !err.ok()) {
    log::Errorf("MASTER <-> REPLICA sync: can't create the master client: %s", err.Text().c_str());
    return false;
  }
  dropBacklog.Dismiss();
  e.repl->repl_transfer_fd.reset();
  e.repl->repl_transfer_s = nullptr;
  e.repl_state = REPL_STATE_CONNECTED;
  e.repl_down_since = 0;
  e.repl->repl_last_repl_time = util::MsTime() - e.repl->repl_last_start_time;
  e.replid.swap(replid);
  return true;
}

// Replaces the data set with the received file; the link then carries the
// master client. Whatever stops it once the data set changed, a failed
// allocation included, ends in failLoad.
void loadTransfer(Engine& e, Connection* conn) {
  auto c = CurrentConf();
  if (!snapshotLoader) {
    log::Error("MASTER <-> REPLICA sync: this build cannot load a snapshot; keeping the current data set");
    failTransfer(e);
    return;
  }
  bool aofWasOn = c->AppendOnly.load() != AOF_OFF;
  stopSaveBeforeLoad(e);
  if (::fsync(e.repl->repl_transfer_fd.get()) == -1) {
    log::Errorf("failed trying to sync the temp DB to disk in MASTER <-> REPLICA synchronization: %s",
                std::strerror(errno));
    failTransfer(e);
    return;
  }
  rdbSaveInfo rsi;
  rsi.repl_stream_db = -1;
  rsi.repl_id = std::string(30, '0');
  rsi.repl_offset = -1;
  const std::string path = c->Dir + "/" + c->DbFileName;
  log::Info("MASTER <-> REPLICA sync: Flushing old data");
  bool done = false;
  try {
    done = replaceDataSet(e, conn, aofWasOn, &rsi, path) && attachMaster(e, conn, rsi.repl_stream_db);
  } catch (const std::bad_alloc&) {
    log::Errorf("MASTER <-> REPLICA sync: out of memory loading the received data set");
  }
  if (!done) {
    failLoad(e, aofWasOn);
    return;
  }
  log::Infof("MASTER <-> REPLICA sync: Finished with success");
  if (!aofWasOn) return;
  try {
    restartAOFAfterSYNC(e);
  } catch (const std::bad_alloc&) {
    // A full sync again turns it on: the master is not cached.
    log::Errorf("MASTER <-> REPLICA sync: out of memory turning the AOF on; syncing again");
    FreeClientAsync(e.master);
  }
}

}  // namespace

void SetSnapshotLoaderForTest(SnapshotLoader load) { snapshotLoader = load; }

void UpdateLastBytes(char* lastbytes, std::string_view got) {
  if (got.size() >= REPL_EOF_MARK_LEN) {
    std::memcpy(lastbytes, got.data() + got.size() - REPL_EOF_MARK_LEN, REPL_EOF_MARK_LEN);
    return;
  }
  size_t keep = REPL_EOF_MARK_LEN - got.size();
  std::memmove(lastbytes, lastbytes + got.size(), keep);
  std::memcpy(lastbytes + keep, got.data(), got.size());
}

void readSyncBulkPayload(Connection* conn) {
  Engine* ep = globalEngine;
  if (!ep || ep->repl_state != REPL_STATE_TRANSFER) return;
  Engine& e = *ep;
  if (e.repl->repl_transfer_size == -1) {
    if (!readSizeLine(e, conn)) failTransfer(e);
    return;
  }
  int r = readPayload(e, conn);
  if (r < 0) {
    failTransfer(e);
    return;
  }
  if (r == 1) loadTransfer(e, conn);
}

void replicationAbortSyncTransfer(Engine& e) {
  undoConnectWithMaster(e);
  e.repl->repl_transfer_fd.reset();
  e.repl->repl_transfer_tmpfile.Remove();
}

void replicationSendNewlineToMaster(Engine& e) {
  int64_t now = e.unixtime.load();
  if (now == e.repl->repl_newline_sent) return;
  e.repl->repl_newline_sent = now;
  if (e.repl->repl_transfer_s) e.repl->repl_transfer_s->Ctype->write(e.repl->repl_transfer_s, "\n", 1);
}

void ReplicationEmptyDbCallback(void*) {
  if (globalEngine) replicationSendNewlineToMaster(*globalEngine);
}

void restartAOFAfterSYNC(Engine& e) {
  for (int attempt = 0; attempt < 10; attempt++) {
    if (startAppendOnly(e) != define::C_ERR) return;
    log::Warn("Failed enabling the AOF after successful master synchronization! Trying it again in one second.");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  log::Error("FATAL: this replica instance finished the synchronization with its master, but the AOF can't be "
             "turned on. Exiting now.");
  ExitProcess(1);
}

namespace {

// A client made on `conn` gives it back as it was, then goes.
void giveLinkBack(Client* c, Connection* conn) {
  if (conn) {
    conn->Ctype->set_read_handler(conn, nullptr);
    conn->private_data = nullptr;
    if (c->server) c->server->RemoveClient(c->id);
  }
  c->conn = nullptr;
  c->fd = -1;
  FreeClient(c);
}

}  // namespace

// All or nothing: on failure no master client is left and `conn` is as it
// was, for the caller to close.
util::Error ReplicationCreateMasterClient(Engine& e, Connection* conn, int dbid) {
  std::string replid = e.repl->master_replid;
  util::Error err;
  if (dbid != -1 && !e.GetOrInitDB(dbid, &err))
    return !err.ok() ? err : util::MakeError("ERR DB index is out of range");
  Client* c = NewClient(conn, &err);
  if (!c) return !err.ok() ? err : util::MakeError("can't create the master client");
  if (dbid != -1)
    if (util::Error serr = c->SelectDB(dbid); !serr.ok()) {
      giveLinkBack(c, conn);
      return serr;
    }
  c->AddFlags(CLIENT_MASTER);
  c->authenticated = true;
  // The master's stream is what the master applied: no user's rules refuse
  // part of it here.
  c->user = nullptr;
  c->reploff = c->read_reploff = e.repl->master_initial_offset;
  c->replid.swap(replid);
  if (e.repl->master_initial_offset == -1) c->AddFlags(CLIENT_PRE_PSYNC);
  e.master = c;
  return {};
}

util::Error replicationCacheMasterUsingMyself(Engine& e) {
  std::string replid = e.replid;
  e.repl->master_initial_offset = e.master_repl_offset;
  if (util::Error err = ReplicationCreateMasterClient(e, nullptr, -1); !err.ok()) return err;
  Client* m = e.master;
  m->replid.swap(replid);
  UnlinkClient(m);
  e.cached_master = m;
  e.master = nullptr;
  log::Info("Before turning into a replica, using my master parameters to synthesize a cached master: I may be "
            "able to synchronize with the new master with just a partial transfer.");
  return {};
}

void replicationDiscardCachedMaster(Engine& e) {
  if (!e.cached_master) return;
  log::Info("Discarding previously cached master state.");
  Client* m = e.cached_master;
  e.cached_master = nullptr;
  m->RemoveFlags(CLIENT_MASTER);
  FreeClient(m);
}

void replicationResurrectCachedMaster(Engine& e, Connection* conn) {
  Client* m = e.cached_master;
  if (!m) return;
  e.master = m;
  e.cached_master = nullptr;
  m->conn = conn;
  m->fd = conn->fd;
  conn->private_data = m;
  m->RemoveFlags(CLIENT_CLOSE_AFTER_REPLY | CLIENT_CLOSE_ASAP);
  m->authenticated = true;
  m->lastInteraction = e.unixtime.load();
  e.repl_state = REPL_STATE_CONNECTED;
  e.repl_down_since = 0;
  if (e.repl->repl_transfer_s == conn) e.repl->repl_transfer_s = nullptr;
  if (m->server) m->server->LinkClient(m);
  ConnectionCallbackFunc reader =
      conn->Ctype->get_type(conn) == CONN_TYPE_TLS ? TlsReadQueryFromClient : ReadQueryFromClient;
  if (conn->Ctype->set_read_handler(conn, reader) == define::C_ERR) {
    log::Errorf("Error resurrecting the cached master, impossible to add the readable handler: %s",
                conn->Ctype->get_last_error(conn).Text().c_str());
    FreeClientAsync(m);
    return;
  }
  if (ClientHasPendingReplies(m) && conn->Ctype->set_write_handler(conn, SendReplyToClient, 0) == define::C_ERR) {
    log::Errorf("Error resurrecting the cached master, impossible to add the writable handler: %s",
                conn->Ctype->get_last_error(conn).Text().c_str());
    FreeClientAsync(m);
  }
}

void replicationSendAck(Engine& e) {
  Client* m = e.master;
  if (!m) return;
  m->AddFlags(CLIENT_MASTER_FORCE_REPLY);
  AddReplyArrayLen(m, 3);
  AddReplyBulk(m, std::string_view("REPLCONF"));
  AddReplyBulk(m, std::string_view("ACK"));
  AddReplyBulkLongLong(m, m->reploff);
  m->RemoveFlags(CLIENT_MASTER_FORCE_REPLY);
}

}  // namespace velk::engine
