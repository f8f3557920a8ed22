/*
 * Accepts client connections, keeps the registry of live clients and closes them, all driven by
 * one event loop. A TCP connection passes from the listener's read event through acceptConnections
 * to acceptCommonHandler, which registers a client, and then to clientAcceptHandler, which applies
 * the address filter and counts it. Connections whose TLS handshakes ended come back through two
 * bounded queues, which the loop drains before it sleeps, right after freeing the clients queued
 * for closing. NewServer has to succeed before ListenAndServer, which stays inside the loop until
 * it stops.
 */
#include "engine/net/server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/core/eventloop.h"
#include "engine/core/upcalls.h"
#include "engine/net/client.h"
#include "engine/net/connection_tls.h"
#include "engine/net/pause.h"
#include "engine/net/reply.h"
#include "log/log.h"
#include "util/socket.h"
#include "util/util.h"

namespace velk::engine {

std::mutex async_free_queue_mutex;

namespace {
Client* (*newClient)(Connection* conn, util::Error* err) = NewClient;
void (*freeClient)(Client* c) = FreeClient;
void (*addReply)(Client* c, const char* data, size_t len) = AddReply;

// A connection's peer for a log line; empty when memory is short, so that
// the line never keeps a connection from being closed or served.
std::string peerText(const Connection* conn) {
  try {
    return conn->addr.String();
  } catch (const std::bad_alloc&) {
    return {};
  }
}
}  // namespace

void SetNewClientForTest(Client* (*fn)(Connection* conn, util::Error* err)) { newClient = fn ? fn : NewClient; }
void SetFreeClientForTest(void (*fn)(Client* c)) { freeClient = fn ? fn : FreeClient; }
void SetAddReplyForTest(void (*fn)(Client* c, const char* data, size_t len)) {
  // The cast names the exact signature, so the conditional has one definite function type even
  // when AddReply is overloaded.
  addReply = fn ? fn : static_cast<void (*)(Client*, const char*, size_t)>(AddReply);
}

std::unique_ptr<Server> NewServer(const std::vector<std::string>& bindaddr, int port,
                                  int64_t maxclients, util::Error* err) {
  auto s = std::make_unique<Server>();
  s->bindaddr = bindaddr;
  s->port = port;
  s->maxclients = maxclients;
  auto c = CurrentConf();
  if (c && (!c->Ip.empty() || !c->Segment.empty())) {
    // Entries that cannot be read are skipped.
    for (const auto& ip : c->Ip) s->iptable.AllowIP(ip);
    for (const auto& seg : c->Segment) s->iptable.AllowIP(seg);
  }
  std::string loopErr;
  // The loop indexes its events by descriptor, and descriptors are also used by listeners, links
  // and files, hence more slots than clients: with an increment of 128, maxclients 10000 gives
  // 10128.
  s->elOwned = NewEventLoop(static_cast<int>(maxclients) + CONFIG_FDSET_INCR, &loopErr);
  if (!s->elOwned) {
    // The system refused the poll set (descriptors or memory): the caller
    // reports it and the server does not start.
    log::Error("Failed creating the event loop: ", loopErr);
    if (err) *err = util::MakeError(loopErr);
    return nullptr;
  }
  // `el` is a plain alias of elOwned, and the loop points back at the server. Returning the
  // unique_ptr moves ownership but not the object, so both pointers stay valid.
  s->el = s->elOwned.get();
  s->el->server = s.get();
  return s;
}

Server::~Server() = default;

std::vector<util::Fd> OwnedFds(const std::vector<int>& fds) {
  std::vector<util::Fd> owned;
  owned.reserve(fds.size());
  for (int fd : fds) owned.emplace_back(fd);
  return owned;
}

util::Error createSocketAcceptHandler(const std::vector<int>& fds, FileProc handler) {
  EventLoop* el = globalEngine ? globalEngine->el : nullptr;
  if (!el) return util::MakeError("no event loop");
  for (size_t j = 0; j < fds.size(); j++) {
    // CreateFileEvent answers 0 on success and an errno otherwise. If the third descriptor fails
    // (j = 2), entries 0 and 1 are unregistered; entry 2 never was.
    if (int e = el->CreateFileEvent(fds[j], AE_READABLE, handler, nullptr)) {
      for (size_t i = 0; i < j; i++) el->DeleteFileEvent(fds[i], AE_READABLE);
      return util::ErrnoError(e);
    }
  }
  return {};
}

// Errors are returned only before the loop starts; the final empty error means that Main ran and
// ended. Port 0 skips the TCP listeners, and TLS needs both SSLEnabled and a non-zero tls_port.
util::Error Server::ListenAndServer() {
  if (port != 0) {
    std::vector<int> fds;
    if (util::Error e = util::ListenToPort(bindaddr, port, &fds); !e.ok()) {
      log::Error(e.Text());
      return e;
    }
    listenFd = OwnedFds(fds);
    for (const auto& addr : bindaddr) {
      std::string a = addr;
      // The leading '-' is dropped for the log line alone; ListenToPort was given the address with
      // it. "-::1" is logged as "::1".
      if (!a.empty() && a[0] == '-') a.erase(0, 1);
      log::Infof("Bind: %s, start listening...", util::FormatAddr(a, port).c_str());
    }
    for (const util::Fd& fd : listenFd) {
      // `this` comes back as clientData in acceptTcpHandler, which casts it to Server.
      if (int e = el->CreateFileEvent(fd.get(), AE_READABLE, acceptTcpHandler, this))
        return util::ErrnoError(e);
    }
  }
  auto c = CurrentConf();
  if (c && c->SSLEnabled && tls_port != 0) {
    if (util::Error e = ListenTls(*this); !e.ok()) {
      log::Error(e.Text());
      return e;
    }
  }
  if (tlsfd.empty() && listenFd.empty()) {
    log::Info("Configured to not listen anywhere, exiting.");
    ExitProcess(1);
  }
  el->CreateTimeEvent(1, serverCron, nullptr, nullptr);
  log::Info("Ready to accept connections.");
  // The hooks and the cron timer have to be in place before Main, which does not return until the
  // loop stops.
  el->beforesleep = beforeSleep;
  el->aftersleep = afterSleep;
  el->Main();
  el->DeleteEventLoop();
  return {};
}

namespace {

// A listener that stopped accepting for a moment.
struct PausedListener {
  int fd;
  FileProc proc;
  void* clientData;
  // Points at the owner's live list, not a copy, so that the timer sees a listener closed during
  // the pause. The list has to outlive the timer.
  const std::vector<util::Fd>* open;
};

bool holds(const std::vector<util::Fd>& fds, int fd) {
  return std::any_of(fds.begin(), fds.end(), [fd](const util::Fd& f) { return f.get() == fd; });
}

// Runs once per pause. The descriptor must still be in the owner's list, because a closed
// listener's number may by now belong to some other connection, and it must not be watched
// already. AE_NOMORE ends the timer.
int64_t resumeListener(EventLoop* el, int64_t, void* data) {
  const auto* p = static_cast<const PausedListener*>(data);
  bool open = holds(*p->open, p->fd);
  if (open && !(el->GetFileEvents(p->fd) & AE_READABLE))
    el->CreateFileEvent(p->fd, AE_READABLE, p->proc, p->clientData);
  return AE_NOMORE;
}

void freePausedListener(EventLoop*, void* data) { delete static_cast<PausedListener*>(data); }

}  // namespace

bool acceptBackoffIfScarce(EventLoop& el, int fd, int code, const std::vector<util::Fd>& open) {
  // Other accept failures do not pause the listener. For these four the waiting connection would
  // keep the listener readable, and the loop would wake for it again and again without being able
  // to take it.
  if (code != EMFILE && code != ENFILE && code != ENOBUFS && code != ENOMEM) return false;
  // Already paused: a second timer would be redundant, yet the answer is still true because the
  // shortage was recognised.
  if (!(el.GetFileEvents(fd) & AE_READABLE)) return true;
  const fileEvent& fe = el.events[static_cast<size_t>(fd)];
  // The timer that resumes it first: out of memory, the listener stays
  // watched rather than paused for good.
  auto p = std::make_unique<PausedListener>(PausedListener{fd, fe.rfileProce, fe.clientData, &open});
  el.CreateTimeEvent(ACCEPT_BACKOFF_MS, resumeListener, p.get(), freePausedListener);
  // Until the timer exists, `p` owns the record and frees it if creating the timer throws. From
  // here freePausedListener does.
  p.release();
  el.DeleteFileEvent(fd, AE_READABLE);
  return true;
}

void acceptConnections(Server& s, int fd, Connection* (*wrap)(int cfd, const ConnAddr& addr, const void* arg),
                       const void* arg) {
  // The cap lets the loop return to its other events during a flood of connections; what is left
  // in the backlog is taken on a later call.
  for (int max = MAX_ACCEPTS_PER_CALL; max > 0; max--) {
    util::PeerAddr peer;
    util::Error err;
    int cfd = util::TcpAccept(fd, &peer, &err);
    if (cfd == -1) {
      // The normal end: the backlog is empty.
      if (err.code == EAGAIN || err.code == EWOULDBLOCK) return;
      // Only the log line is rate limited; the back-off below is tried on each failure.
      if (s.acceptErrorLog.Due(util::MsTime()))
        log::Warnf("Accepting client connection: %s", err.Text().c_str());
      // The list handed over is the one that holds `fd`, since resumeListener looks there later. A
      // descriptor not in listenFd is taken for a TLS listener.
      acceptBackoffIfScarce(*s.el, fd, err.code, holds(s.listenFd, fd) ? s.listenFd : s.tlsfd);
      return;
    }
    Connection* conn;
    // Held until the connection owns it: out of memory, this one is closed.
    util::Fd owned(cfd);
    try {
      conn = wrap(cfd, ConnAddr{peer.ip.String(), peer.port, peer.zone}, arg);
    } catch (const std::bad_alloc&) {
      // The listener pauses as when descriptors run short.
      log::Write(define::LEVEL_WARN, {}, "Out of memory accepting a client: its connection is closed");
      acceptBackoffIfScarce(*s.el, fd, ENOMEM, holds(s.listenFd, fd) ? s.listenFd : s.tlsfd);
      return;
    }
    owned.release();
    acceptCommonHandler(s, conn, 0);
  }
}

void acceptTcpHandler(EventLoop*, int fd, void* clientData, int) {
  acceptConnections(*static_cast<Server*>(clientData), fd,
                    [](int cfd, const ConnAddr& addr, const void*) {
                      // acceptCommonHandler turns away a connection in any state other than
                      // CONN_STATE_ACCEPTING.
                      return NewSocketConnection(cfd, addr, CONN_STATE_ACCEPTING);
                    },
                    nullptr);
}

// Takes over `conn`: every return before a client exists closes it here. Once newClient has
// succeeded, failure goes through freeClient instead.
void acceptCommonHandler(Server& s, Connection* conn, uint64_t flags) {
  if (conn->State != CONN_STATE_ACCEPTING) {
    log::Errorf("Accepted client connection in error state: %s (conn: fd=%d)",
                conn->last_err.Text().c_str(), conn->fd);
    conn->Ctype->close(conn);
    return;
  }
  auto c = CurrentConf();
  bool cluster = c && c->ClusterEnabled;
  // Read from the configuration at each accept, so a changed limit holds for the next connection;
  // the server's own value serves when there is no configuration. This connection is not in the
  // registry yet: with a limit of 3, the fourth is refused when three are registered.
  int64_t maxclients = c ? c->MaxClients : s.maxclients;
  // Bus links have descriptors of their own: clients alone count here.
  if (s.GetClientsNum() >= maxclients) {
    // Only a plain socket gets the text. A TLS connection has not finished its handshake here, so
    // its peer could not read a plain error line.
    if (conn->Ctype->get_type(conn) == CONN_TYPE_SOCKET) {
      const char* msg = cluster ? kMaxClientsClusterReached : kMaxClientsReached;
      // Best effort: the connection is closed right after.
      conn->Ctype->write(conn, msg, std::strlen(msg));
    }
    s.AddStatRejectedConn(1);
    log::Warnf("Max number of clients reached, connection denied: (fd=%d, addr=%s).", conn->fd,
               peerText(conn).c_str());
    conn->Ctype->close(conn);
    return;
  }
  util::Error err;
  Client* client;
  try {
    client = newClient(conn, &err);
  } catch (const std::bad_alloc&) {
    // Out of memory: the connection is closed, the listener serves on.
    s.AddStatRejectedConn(1);
    log::Write(define::LEVEL_WARN, {}, "Out of memory accepting a client: its connection is closed");
    conn->Ctype->close(conn);
    return;
  }
  if (!client) {
    log::Errorf("Registering fd event for the new client: (fd=%d, addr=%s), err:%s", conn->fd,
                peerText(conn).c_str(), err.Text().c_str());
    conn->Ctype->close(conn);
    return;
  }
  client->AddFlags(flags);
  // clientAcceptHandler may run inside this call or, for TLS, later from the hand-over queue.
  // `conn` and `client` are both used after the call, so the handler must not free them on the
  // spot.
  if (conn->Ctype->accept(conn, clientAcceptHandler) == define::C_ERR) {
    if (conn->State == CONN_STATE_ERROR)
      log::Errorf("Accept connection, connId = %lld, addr = %s",
                  static_cast<long long>(client->id), peerText(conn).c_str());
    freeClient(client);
  }
}

// Refusals use FreeClientAsync because this can run within acceptCommonHandler's accept call,
// which still reads the connection and the client afterwards.
void clientAcceptHandler(Connection* conn) {
  auto* c = static_cast<Client*>(conn->private_data);
  Server* s = c->server;
  if (conn->State != CONN_STATE_CONNECTED) {
    log::Warnf("Error accepting a client connection: %s", conn->last_err.Text().c_str());
    FreeClientAsync(c);
    return;
  }
  if (s->iptableEnabled && !s->iptable.Allowed(conn->addr.ip)) {
    log::Warnf("Error not in IP whitelist, connection denied: (fd=%d, ip=%s).", conn->fd,
               peerText(conn).c_str());
    conn->Ctype->write(conn, kDeniedNotInWhitelist, std::strlen(kDeniedNotInWhitelist));
    s->AddStatRejectedConn(1);
    FreeClientAsync(c);
    return;
  }
  // Reached only by connections that passed both checks, so a refused address counts as rejected
  // and not as received.
  s->AddStatNumconnections(1);
}

// Registry.

void Server::LinkClient(Client* c) {
  // Under the reply gate a new client's output waits like any other's.
  if (gate.on) c->out_gate = c->sent_total;
  // The map holds plain pointers and owns nothing: a client has to be unlinked before its memory
  // goes, or the walks below would follow a dangling pointer.
  clients[c->id] = c;
}

void Server::RemoveClient(int64_t id) {
  util::SpinGuard g(spLock);
  clients.erase(id);
}

Client* Server::LookupClientByID(int64_t id) const {
  auto it = clients.find(id);
  return it == clients.end() ? nullptr : it->second;
}

// `fn` returns false to stop the walk. It must not add or remove clients, since that can
// invalidate the iterator in use; the order is unspecified.
void Server::IterClients(const std::function<bool(int64_t, Client*)>& fn) const {
  for (const auto& [id, c] : clients)
    if (!fn(id, c)) return;
}

void Server::FreeAllClients() {
  // FreeClient unlinks the client from the registry, so walk a snapshot.
  std::vector<Client*> all;
  all.reserve(clients.size());
  for (const auto& kv : clients) all.push_back(kv.second);
  for (Client* c : all) freeClient(c);
}

// Walks a snapshot, so a client dropped by its time-out does not disturb the iteration. Buffers
// are resized only when the time-out call answers false. The time goes from milliseconds to
// seconds: 5432 becomes 5.
void Server::ClientsCron() {
  int64_t now = util::MsTime();
  std::vector<Client*> all;
  all.reserve(clients.size());
  for (const auto& kv : clients) all.push_back(kv.second);
  for (Client* c : all)
    if (!ClientsCronHandleTimeout(c, now)) ClientsCronResizeBuffers(c, now / 1000);
}

void Server::DisconnectAllBlockedClients() {
  static const char kUnblocked[] =
      "-UNBLOCKED force unblock from blocking operation, instance state changed (master -> "
      "replica?)\r\n";
  for (const auto& kv : clients) {
    Client* c = kv.second;
    if (!c->HasFlags(CLIENT_BLOCKED) || c->btype == BLOCKED_PAUSE) continue;
    addReply(c, kUnblocked, sizeof kUnblocked - 1);
    up::UnBlockClient(c);
    // The close is deferred: AfterClientWrite lets the client go once no reply is pending, so the
    // error line leaves first and the map is not changed during this walk.
    c->AddFlags(CLIENT_CLOSE_AFTER_REPLY);
  }
}

// Close queue.

void Server::AddClientsToClose(Client* c) {
  std::lock_guard<std::mutex> g(async_free_queue_mutex);
  // The list node belongs to the client and is moved by splice, so queueing allocates only if the
  // client has no node yet.
  if (c->closeNode.empty()) c->closeNode.push_back(c);
  clients_to_close.splice(clients_to_close.end(), c->closeNode);
}

void Server::FreeConnsInAsyncFreeQueue() {
  auto it = clients_to_close.begin();
  while (it != clients_to_close.end()) {
    Client* c = *it;
    // A protected client stays queued and is looked at again on a later pass.
    if (c->HasFlags(CLIENT_PROTECTED)) {
      ++it;
      continue;
    }
    c->RemoveFlags(CLIENT_CLOSE_ASAP);
    // The node returns to its client before the client is freed. `it++` steps on first; otherwise
    // the iterator would follow the node into closeNode.
    c->closeNode.splice(c->closeNode.end(), clients_to_close, it++);
    freeClient(c);
  }
}

// Searches the queue from the front and hands the node back to the client; a client that is not
// queued is left as it is.
void Server::RemoveClientFromClientsToClose(Client* c) {
  for (auto it = clients_to_close.begin(); it != clients_to_close.end(); ++it) {
    if (*it == c) {
      c->closeNode.splice(c->closeNode.end(), clients_to_close, it);
      return;
    }
  }
}

void Server::ResetServerStats() {
  stat_rejected_conn = 0;
  stat_numconnections = 0;
  stat_net_output_bytes.store(0);
  stat_net_input_bytes.store(0);
}

void Server::CloseListeningSocket() {
  // Events are removed while the descriptors are still open, before the numbers can be reused.
  // Clearing the list also tells resumeListener not to revive a paused listener.
  for (const util::Fd& fd : listenFd) el->DeleteFileEvent(fd.get(), AE_READABLE);
  listenFd.clear();
}

// Only requests the shutdown; nothing is closed here, and without an engine the call does nothing.
util::Error Server::Close() {
  if (engine) engine->SetShutdownAsap(true);
  return {};
}

// TLS hand-over.

bool ConnQueue::Push(Connection* c) {
  std::unique_lock<std::mutex> g(mu);
  notFull.wait(g, [this] { return closed || count < ring.size(); });
  if (closed) return false;
  // The first free slot, wrapping at the end: with 50 slots, head 48 and count 3, it is 51 % 50 =
  // 1.
  ring[(head + count) % ring.size()] = c;
  count++;
  return true;
}

void ConnQueue::Close() {
  {
    std::lock_guard<std::mutex> g(mu);
    closed = true;
  }
  // Every waiting push has to give up, so all are woken. `closed` was set under the mutex, so a
  // push between its check and its wait cannot miss it.
  notFull.notify_all();
}

// Still hands out what was queued before Close; null means empty.
Connection* ConnQueue::TryPop() {
  std::lock_guard<std::mutex> g(mu);
  if (count == 0) return nullptr;
  Connection* c = ring[head];
  head = (head + 1) % ring.size();
  count--;
  notFull.notify_one();
  return c;
}

size_t ConnQueue::Size() {
  std::lock_guard<std::mutex> g(mu);
  return count;
}

static void acceptTlsConnection(Server& s) {
  for (int i = 0; i < MAX_TLS_ACCEPTS_PER_PASS; i++) {
    Connection* conn = s.tlsAcceptConn.TryPop();
    if (!conn) return;
    // On false the connection is not touched again, here or in connectTlsConnection.
    if (!TlsHandBack(conn)) continue;
    if (conn->State == CONN_STATE_CONNECTED) {
      ConnNonBlock(conn);
      if (!callHandler(conn, conn->conn_handler)) {
        log::Error("call tls accept handler error");
        continue;
      }
      // Cleared so that the accept handler runs once.
      conn->conn_handler = nullptr;
      if (log::Enabled(define::LEVEL_DEBUG)) log::Debugf("Accept tls connection, addr = %s.", peerText(conn).c_str());
      // The handshake may have buffered request bytes already.
      if (conn->read_handler && !callHandler(conn, conn->read_handler)) continue;
      conn->Ctype->set_read_handler(conn, conn->read_handler);
    } else if (conn->conn_handler == clientAcceptHandler && conn->private_data) {
      // The client was registered before the handshake, so it is freed as a client; closing the
      // connection alone would leave it in the registry.
      log::Errorf("Accepted client connection in error state: %s",
                  conn->last_err.Text().c_str());
      freeClient(static_cast<Client*>(conn->private_data));
    } else if (conn->conn_handler && conn->conn_handler != clientAcceptHandler) {
      // The owner (a bus link) hears of the failure and closes it.
      callHandler(conn, conn->conn_handler);
    } else {
      log::Errorf("Accepting cluster node connection: %s", conn->last_err.Text().c_str());
      conn->Ctype->close(conn);
    }
  }
}

static void connectTlsConnection(Server& s) {
  for (int i = 0; i < MAX_TLS_CONNECTS_PER_PASS; i++) {
    Connection* conn = s.tlsConnectConn.TryPop();
    if (!conn) return;
    if (!TlsHandBack(conn)) continue;
    // Copied up front because the connection must not be read once TlsConnectEnded has answered
    // false.
    const bool connected = conn->State == CONN_STATE_CONNECTED;
    if (!connected)
      log::Errorf("create client connection in error state: %s", conn->last_err.Text().c_str());
    if (!TlsConnectEnded(conn)) {
      if (connected) log::Error("call tls connect handler error");
      continue;
    }
    // TlsConnectEnded has already dealt with a failed attempt; only a live link goes on to
    // event-loop use.
    if (!connected) continue;
    if (log::Enabled(define::LEVEL_DEBUG)) log::Debugf("connect tls connection, addr = %s:", peerText(conn).c_str());
    ConnNonBlock(conn);
    // Writable interest without a write handler would wake the loop on
    // every pass for as long as the link lives.
    if (conn->write_handler) s.el->CreateFileEvent(conn->fd, AE_WRITABLE, conn->Ctype->ae_handler, conn);
  }
}

void handleAsyncTLSConnection(Server& s) {
  auto c = CurrentConf();
  if (!c) return;
  // Each queue is drained only when its side of TLS is configured; outgoing links serve
  // replication or the cluster, so either setting is enough.
  if (c->SSLEnabled) acceptTlsConnection(s);
  if (c->SSLTlsReplication || c->SSLTlsCluster) connectTlsConnection(s);
}

void NetBeforeSleep(Engine& e) {
  Server& s = *e.server;
  s.FreeConnsInAsyncFreeQueue();
  handleAsyncTLSConnection(s);
  util::PrefaultHeapTop(&s.heapPrefault, e.ustime);
}

void clientsCron(Engine& e) {
  // An engine without a server still has its MIGRATE sockets checked.
  if (e.server) e.server->ClientsCron();
  migrateCloseTimedoutSockets(e);
}

void freeAllClients(Engine& e) {
  if (e.server) e.server->FreeAllClients();
}

}  // namespace velk::engine
