// Client creation, the client line, teardown, protection and time-outs.
#include "engine/net/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "conf/conf.h"
#include "engine/net/connection.h"
#include "engine/net/client_repl.h"
#include "engine/net/loopconf.h"
#include "engine/net/ioworkers.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/core/eventloop.h"
#include "engine/net/networking.h"
#include "engine/net/server.h"
#include "log/log.h"
#include "util/scope.h"
#include "util/socket.h"
#include "util/util.h"

namespace velk::engine {

namespace {

std::atomic<int64_t> lastClientId{0};

// Wall-clock nanoseconds less the epoch, and never below the last id + 1.
int64_t nextClientId() {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count() -
                CLIENT_ID_EPOCH;
  int64_t prev = lastClientId.load();
  int64_t id;
  // A failed exchange reloads `prev`, so the id is worked out again from the newest one given.
  // With prev at 500, a clock reading of 900 gives 900, while 500 or a clock set back to 400 gives
  // 501.
  do {
    id = now > prev ? now : prev + 1;
  } while (!lastClientId.compare_exchange_weak(prev, id));
  return id;
}

// Shared by NewClient and UnProtectClient, so a client gets the same read handler back after
// protection as it had at creation.
ConnectionCallbackFunc readHandlerFor(Connection* conn) {
  return conn->Ctype->get_type(conn) == CONN_TYPE_TLS ? TlsReadQueryFromClient : ReadQueryAndReplyFromClient;
}

}  // namespace

Client::~Client() = default;

std::unique_ptr<blockingState> NewBlockingState() { return std::make_unique<blockingState>(); }

// Returns a client the caller holds by raw pointer until FreeClient, or null with *err set when
// there is no engine or database 0 cannot be selected. `conn` may be null; the client then has fd
// -1, is not linked to the server and gets no read handler.
Client* NewClient(Connection* conn, util::Error* err) {
  Engine* e = globalEngine;
  if (!e) {
    if (err) *err = util::MakeError("ERR no engine");
    return nullptr;
  }
  // Every allocation comes before the connection is handed to the client:
  // one that fails leaves the connection as it was.
  auto c = std::make_unique<Client>();
  c->fd = conn ? conn->fd : -1;
  c->conn = conn;
  c->id = nextClientId();
  c->resp = 2;
  c->engine = e;
  c->server = e->server;
  c->el = e->el;
  if (util::Error dbErr = c->SelectDB(0); !dbErr.ok()) {
    if (err) *err = dbErr;
    return nullptr;
  }
  c->querybuf = std::make_unique<QueryBuf>();
  // The clock, not the cron's cache: after a stalled loop the cache can be
  // seconds old and the next cron would see the new client as idle.
  c->ctime = c->lastInteraction = util::MsTime() / 1000;
  c->bulklen = -1;
  c->SetDefaultAuth();
  c->bpop = NewBlockingState();
  // One-element lists made ahead of time: queueing the client later moves its node by splice
  // instead of allocating one.
  c->pendingWriteNode.push_back(c.get());
  c->closeNode.push_back(c.get());
  c->gateFedNode.push_back(c.get());
  if (conn && c->server) c->server->LinkClient(c.get());
  if (conn) {
    // A failure: the registry and the connection forget the client before
    // it goes.
    util::ScopeExit forget([&]() noexcept {
      conn->private_data = nullptr;
      if (c->server) c->server->RemoveClient(c->id);
    });
    ConnSetClientOptions(conn);
    conn->private_data = c.get();
    conn->Ctype->set_read_handler(conn, readHandlerFor(conn));
    // Dismissed only once the read handler is set; any exception before this point runs the undo
    // above while `c` is still alive.
    forget.Dismiss();
  }
  return c.release();
}

// Unlike NewClient, this makes no query buffer, blocking state or queue nodes, so code that may
// meet such a client has to check querybuf and bpop for null. `e` may be null too, and then no
// database is selected.
Client* NewFakeClient(Engine* e) {
  auto* c = new Client;
  c->engine = e;
  if (e) c->SelectDB(0);
  c->fd = -1;
  c->resp = 0;
  c->hasBuf = false;
  c->replstate = SLAVE_STATE_WAIT_BGSAVE_START;
  c->bulklen = -1;
  return c;
}

void FreeFakeClient(Client* c) {
  c->querybuf.reset();
  c->reply.clear();
  c->reply_bytes = 0;
  // The index goes before the list because its elements are pointers into watchKeys.
  c->watchIndex.clear();
  c->watchKeys.clear();
  c->multiState = MultiState{};
  delete c;
}

// The address is looked up once and kept, so it stays available after the socket is closed. A
// failed lookup leaves peerid empty and the next call tries again.
const std::string& Client::GetClientPeerId() {
  if (peerid.empty() && conn && fd != -1) {
    int port = 0;
    util::Error err;
    std::string ip = util::GetPeerName(fd, &port, &err);
    if (err.ok() && !ip.empty()) peerid = util::FormatAddr(ip, port);
  }
  return peerid;
}

// Prefers the announced slave_ip, then the socket's peer address, then the client id, so a log
// line has something to show even after the descriptor is gone.
std::string Client::GetReplicationGetSlaveName() const {
  std::string ip = slave_ip;
  if (ip.empty() && fd != -1) {
    int port = 0;
    util::Error err;
    ip = util::GetPeerName(fd, &port, &err);
    if (!err.ok()) ip.clear();
  }
  if (ip.empty()) return "client id #" + std::to_string(id);
  if (slave_listening_port > 0) return util::FormatAddr(ip, slave_listening_port);
  return ip + ":<unknown-replica-port>";
}

// The order of the tests matters: the master flag wins over the rest, and a monitor, which carries
// CLIENT_SLAVE as well, is not counted as a replica.
int Client::GetClientType() const {
  if (flags & CLIENT_MASTER) return CLIENT_TYPE_MASTER;
  if ((flags & CLIENT_SLAVE) && !(flags & CLIENT_MONITOR)) return CLIENT_TYPE_SLAVE;
  if (flags & CLIENT_PUBSUB) return CLIENT_TYPE_PUBSUB;
  return CLIENT_TYPE_NORMAL;
}

std::string Client::ClientInfoString() {
  std::string fl;
  if (flags & CLIENT_SLAVE) fl += (flags & CLIENT_MONITOR) ? 'O' : 'S';
  if (flags & CLIENT_MASTER) fl += 'M';
  if (flags & CLIENT_PUBSUB) fl += 'P';
  if (flags & CLIENT_MULTI) fl += 'x';
  if (flags & CLIENT_BLOCKED) fl += 'b';
  if (flags & CLIENT_DIRTY_CAS) fl += 'd';
  if (flags & CLIENT_CLOSE_AFTER_REPLY) fl += 'c';
  if (flags & CLIENT_UNBLOCKED) fl += 'u';
  if (flags & CLIENT_CLOSE_ASAP) fl += 'A';
  if (flags & CLIENT_UNIX_SOCKET) fl += 'U';
  // A READONLY cluster client shows the master's letter: readers of the
  // list take both as M.
  if (flags & CLIENT_READONLY) fl += 'M';
  if (fl.empty()) fl.push_back('N');
  std::string events;
  // The loop is asked only about descriptors inside its setsize.
  if (el && fd > 0 && fd < el->setsize) {
    int mask = el->GetFileEvents(fd);
    if (mask & AE_READABLE) events += 'r';
    if (mask & AE_WRITABLE) events += 'w';
  }
  int64_t now = engine ? engine->unixtime.load() : 0;
  // Arguments already taken out of the buffer for an unfinished request still count as its input.
  int64_t qbuf = querybuf ? static_cast<int64_t>(querybuf->len + reqArgBytes) : 0;
  int64_t qfree = querybuf ? static_cast<int64_t>(querybuf->alloc - querybuf->len) : 0;
  int64_t oll = static_cast<int64_t>(reply.size());
  const std::string& addr = GetClientPeerId();
  const std::string cmdName = lastCmd ? std::string(up::commandName(lastCmd)) : "NULL";
  char buf[1024];
  // multi is -1 outside a transaction. omem adds 16 bytes for each block of the reply list: 3
  // blocks with reply_bytes at 5000 show 5048.
  int n = std::snprintf(
      buf, sizeof buf,
      " age=%lld idle=%lld flags=%s db=%d sub=%zu psub=%zu multi=%d qbuf=%lld qbuf-free=%lld obl=%lld oll=%lld "
      "omem=%lld events=%s cmd=%s",
      static_cast<long long>(now - ctime), static_cast<long long>(now - lastInteraction), fl.c_str(),
      dbid, pubsub_channels.size(), pubsub_patterns.size(),
      (flags & CLIENT_MULTI) ? static_cast<int>(multiState.Commands.size()) : -1, static_cast<long long>(qbuf),
      static_cast<long long>(qfree), static_cast<long long>(bufpos), static_cast<long long>(oll),
      static_cast<long long>(oll * 16 + reply_bytes), events.c_str(), cmdName.c_str());
  // The name alone may be CLIENT_NAME_MAX_LEN (4096) bytes, more than buf holds, so this part is
  // built as a string.
  std::string out = "id=" + std::to_string(id) + " addr=" + addr + " fd=" + std::to_string(fd) + " name=" + name;
  // snprintf returns the length it wanted to write, not what fitted: for 1100 only the 1023 bytes
  // in buf are appended, and for an error none.
  out.append(buf, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1) : 0);
  return out;
}

util::Error Client::SelectDB(int idx) { return up::SelectClientDB(this, idx); }

void Client::SetDefaultAuth() {
  user = up::DefaultUser();
  authenticated = !up::DefaultUserNeedsAuth();
}

bool KeepClientRecords(Client* c, uint64_t bytes) {
  const bool bounded = c->conn && !c->HasFlags(CLIENT_MASTER);
  // Reaching the limit exactly is allowed: with a limit of 1000 and 900 kept, 100 more is granted
  // and 101 refused.
  if (bounded && c->keptBytes + bytes > LoopConf().ClientQueryBufferLimit) return false;
  c->keptBytes += bytes;
  return true;
}

// Capped at what is charged, since keptBytes is unsigned and would wrap to a huge value, after
// which a bounded client would be refused every record.
void ReleaseClientRecords(Client* c, uint64_t bytes) { c->keptBytes -= std::min(bytes, c->keptBytes); }

// The default user is asked on each call, so a client that was created when a password was needed
// stops counting as unauthenticated once it no longer is.
bool ClientBeforeAuthentication(const Client* c) { return !c->authenticated && up::DefaultUserNeedsAuth(); }

void Client::FlagTransaction() {
  if (flags & CLIENT_MULTI) flags |= CLIENT_DIRTY_EXEC;
}

// Teardown.

namespace {

void removeFromMonitors(Engine& e, Client* c) {
  if (e.monitor) e.monitor->monitors.remove(c);
  log::Debug("Monitors Remove elem connId:", c->id);
}

}  // namespace

// Only marks and queues the client; the record stays valid for the caller. The flag also keeps a
// client from being queued twice, which its single closeNode could not serve, and script clients
// are left out.
void FreeClientAsync(Client* c) {
  if (c->HasFlags(CLIENT_CLOSE_ASAP | CLIENT_LUA)) return;
  c->AddFlags(CLIENT_CLOSE_ASAP);
  if (c->server) c->server->AddClientsToClose(c);
}

// Takes the client off its socket, the event loop and the engine's queues but keeps the record.
// Each step tests its own state and resets it, so a client without a connection, or one partly
// unlinked already, passes through. Queues must let go here because they hold plain pointers to
// the client.
void UnlinkClient(Client* c) {
  Engine* e = c->engine;
  if (e && e->current_client == c) e->current_client = nullptr;
  if (c->fd != -1 || c->conn) {
    if (c->server && c->conn) c->server->RemoveClient(c->id);
    // shutdown ends the connection itself, even if another process still holds a copy of the
    // descriptor; close would only give up this one.
    if (c->HasFlags(CLIENT_SLAVE) && c->replstate == SLAVE_STATE_WAIT_BGSAVE_END && c->fd != -1)
      ::shutdown(c->fd, SHUT_RDWR);
    // Done while the descriptor is still open: once closed, its number can be given to a new
    // connection, whose events would then be the ones deleted.
    if (c->el && c->fd != -1) c->el->DeleteFileEvent(c->fd, AE_READABLE | AE_WRITABLE);
    if (c->conn) {
      // Cut before the close, so nothing that runs from the connection can reach the client
      // through it.
      c->conn->private_data = nullptr;
      c->conn->Ctype->close(c->conn);
      c->conn = nullptr;
    }
    c->fd = -1;
  }
  if (c->gateFlags && c->server) ReplyGateForget(*c->server, c);
  if (c->HasFlags(CLIENT_PENDING_WRITE) || c->inPendingWrite) {
    if (e) RemoveClientFromClientsPendingWrite(*e, c);
    c->RemoveFlags(CLIENT_PENDING_WRITE);
  }
  if (c->HasFlags(CLIENT_UNBLOCKED)) {
    if (e) e->RemoveClientFromUnblockedClients(c);
    c->RemoveFlags(CLIENT_UNBLOCKED);
  }
  if (e) RemoveClientFromPendingReads(*e, c);
}

// Ends in one of several ways: deferred for a protected client, handed to replicationCacheMaster
// for a healthy master link, left for the request path while a command runs, or deleted. The
// caller is not told which, so it must not use the client afterwards. The teardown goes from the
// shared registries to the socket and queues, and the record goes last.
void FreeClient(Client* c) {
  if (c->freePending) return;
  if (c->HasFlags(CLIENT_PROTECTED)) {
    FreeClientAsync(c);
    return;
  }
  Engine* e = c->engine;
  if (e && e->master && c->HasFlags(CLIENT_MASTER)) {
    log::Warn("Connection with master lost.");
    // A link whose stream did not apply here is not kept to go on from: the
    // next synchronization copies everything.
    if (!c->HasFlags(CLIENT_CLOSE_AFTER_REPLY | CLIENT_CLOSE_ASAP | CLIENT_BLOCKED) && !c->masterApplyFailed) {
      // The record lives on as the cached master, so none of the teardown below may run on it.
      replicationCacheMaster(*e, c);
      return;
    }
  }
  int type = c->GetClientType();
  if (type == CLIENT_TYPE_SLAVE) log::Warnf("Connection with replica %s lost.", c->GetReplicationGetSlaveName().c_str());
  // Logged before the client is taken apart: a failed allocation here
  // leaves it whole and registered, to be freed later.
  log::Debugf("Connection closed, connId = %lld.", static_cast<long long>(c->id));
  // Must come before bpop->keys is cleared below, as those entries hold the client's places in the
  // keys' waiting lists.
  if (c->HasFlags(CLIENT_BLOCKED)) up::UnBlockClient(c);

  c->querybuf.reset();
  c->pending_querybuf.clear();
  if (c->bpop) c->bpop->keys.clear();
  // Server-wide registries are left first, while the client's own lists still say what it watches
  // and subscribes to; those lists are cleared after.
  up::UnWatchAllKeys(c);
  c->watchIndex.clear();
  c->watchKeys.clear();
  if (e) {
    up::PubsubUnsubscribeAllChannels(*e, c, false);
    up::PubsubUnsubscribeAllPatterns(*e, c, false);
  }
  c->pubsub_channels.clear();
  c->pubsub_patterns.clear();
  // A command still running may outlive this teardown, so the request is left empty rather than
  // pointing at old arguments.
  c->argc = 0;
  c->argv = nullptr;
  c->cmd = nullptr;

  UnlinkClient(c);
  // This flag means the client may sit in the server's queue of clients to close, which must not
  // keep a pointer to a deleted record.
  if (c->HasFlags(CLIENT_CLOSE_ASAP) && c->server) c->server->RemoveClientFromClientsToClose(c);
  if (c->HasFlags(CLIENT_SLAVE) && e) {
    if (c->replstate == SLAVE_STATE_SEND_BULK) {
      c->repldbfd.reset();
      c->replpreamble.clear();
    }
    if (c->HasFlags(CLIENT_MONITOR))
      removeFromMonitors(*e, c);
    else
      up::RemoveFromSlaves(*e, c);
    // `type` is not CLIENT_TYPE_SLAVE for a monitor, so a monitor leaving does not restart the
    // time without replicas.
    if (type == CLIENT_TYPE_SLAVE && e->slaves.empty()) e->repl_no_slaves_since = e->unixtime.load();
    up::RefreshGoodSlavesCount(*e);
  }
  if (c->HasFlags(CLIENT_MASTER) && e) ReplicationHandleMasterDisconnection(*e);
  c->multiState = MultiState{};
  if (c->executing > 0) {
    // The request path still holds the record; it releases it on return.
    c->freePending = true;
    return;
  }
  delete c;
}

// With both events removed, the loop neither reads from nor writes to the client. While the flag
// is set, FreeClient defers and the write pass skips it, until UnProtectClient undoes this.
void ProtectClient(Client* c) {
  c->AddFlags(CLIENT_PROTECTED);
  if (c->el && c->fd != -1) c->el->DeleteFileEvent(c->fd, AE_READABLE | AE_WRITABLE);
}

void UnProtectClient(Client* c) {
  if (!c->HasFlags(CLIENT_PROTECTED)) return;
  c->RemoveFlags(CLIENT_PROTECTED);
  if (c->conn) c->conn->Ctype->set_read_handler(c->conn, readHandlerFor(c->conn));
  // Replies added during protection had no write event to send them, so a write is asked for now.
  if (ClientHasPendingReplies(c)) clientInstallWriteHandler(c);
}

void ClientsCronResizeBuffers(Client* c, int64_t nowSec) {
  if (c->HasFlags(CLIENT_BLOCKED | CLIENT_PENDING_COMMAND | CLIENT_PENDING_READ)) return;
  QueryBuf* qb = c->querybuf.get();
  // With 65536 bytes allocated, a buffer holding 10000 shrinks after 2 idle seconds, an empty one
  // at once, and one holding 40000 stays because it is more than half full.
  if (qb && qb->alloc > QUERYBUF_KEEP_BYTES && qb->len < qb->alloc / 2 &&
      (qb->len == 0 || nowSec - c->lastInteraction >= QUERYBUF_IDLE_SECONDS))
    qb->ShrinkToFit();
  // The slabs hold the arguments of a request in progress.
  if (c->argc != 0 || c->reqtype != PROTO_REQ_NONE) return;
  // Only a slab that grew past its normal size is dropped. Its free remainder is a view into it
  // and has to be reset along with it.
  if (c->argvSlabSlots > ARGV_SLAB_SLOTS) {
    c->argvSlab.reset();
    c->argv_back = {};
    c->argvSlabSlots = 0;
  }
  if (c->argSlabBytes > ARG_SLAB_BYTES) {
    c->argSlab.reset();
    c->arg_back = {};
    c->argSlabBytes = 0;
  }
}

// Returns true only when the client was queued for closing; ending a blocked client's wait returns
// false, as that client stays.
bool ClientsCronHandleTimeout(Client* c, int64_t nowMs) {
  auto cf = CurrentConf();
  constexpr CLIENT_FLAG exempt = CLIENT_SLAVE | CLIENT_MASTER | CLIENT_BLOCKED | CLIENT_PUBSUB;
  // Idle time must exceed the limit: with Timeout at 300, a client idle for 300 seconds stays and
  // one idle for 301 is closed.
  if (cf->Timeout > 0 && !c->HasFlags(exempt) && nowMs / 1000 - c->lastInteraction > cf->Timeout) {
    log::Infof("Close timeout client, (fd=%d)", c->fd);
    FreeClientAsync(c);
    return true;
  }
  if (c->HasFlags(CLIENT_BLOCKED)) {
    // The blocking timeout is a point in time in milliseconds, compared with nowMs directly; 0
    // means the wait has no end.
    if (c->bpop && c->bpop->timeout != 0 && c->bpop->timeout < nowMs) {
      // The reply is made while the client still carries its blocking state; only then is it
      // unblocked.
      up::ReplyToBlockedClientTimedOut(c);
      up::UnBlockClient(c);
    } else if (cf->ClusterEnabled && c->engine && c->engine->ClusterRedirectBlockedClientIfNeeded(c)) {
      up::UnBlockClient(c);
    }
  }
  return false;
}

}  // namespace velk::engine
