// The TLS connection type. Handshakes run on one driver thread that steps
// every pending handshake without blocking, each wait bounded and each
// handshake bounded as a whole; finished connections go back to the event
// loop through the server's queues.
#include "engine/net/connection_tls.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <system_error>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "conf/conf.h"
#include "define/define.h"
#include "engine/core/engine.h"
#include "engine/net/server.h"
#include "log/log.h"
#include "util/fd.h"
#include "util/socket.h"
#include "util/tls.h"
#include "util/util.h"

namespace velk::engine {

using define::C_ERR;
using define::C_OK;

namespace {

// What `conn4ssl` of a TLS connection holds.
struct tlsConnState {
  std::unique_ptr<util::TlsConn> tls;
  // Set by a close made while the handshake runs; the driver then stops.
  std::atomic<bool> abandon{false};
  // A handshake task holds the connection (event-loop thread only).
  bool inFlight = false;
  // The handshake's outcome, written by the task before the hand-over and
  // applied to the connection by the event-loop thread.
  int hsState = CONN_STATE_NONE;
  util::Error hsErr;
};

tlsConnState* stateOf(Connection* conn) { return static_cast<tlsConnState*>(conn->conn4ssl); }

// Owners of the settings the Server points at; they live with the process.
std::shared_ptr<util::TlsConfig> serverTlsOwned;
std::shared_ptr<util::TlsConfig> clientTlsOwned;

util::TlsConfig* serverTls() {
  Server* s = globalEngine ? globalEngine->server : nullptr;
  return s ? static_cast<util::TlsConfig*>(s->tlsConfig) : nullptr;
}

util::TlsConfig* clientTls() {
  Server* s = globalEngine ? globalEngine->server : nullptr;
  return s ? static_cast<util::TlsConfig*>(s->tlsClientConfig) : nullptr;
}

util::PeerAddr toPeerAddr(const ConnAddr& a) {
  util::PeerAddr p;
  util::IP::Parse(a.ip, &p.ip);
  p.port = a.port;
  p.zone = a.zone;
  return p;
}

// Wakes the event loop after a hand-over, so finished handshakes do not
// wait for the next timer.
struct loopWaker {
  std::atomic<int> fd{-1};
  EventLoop* registeredIn = nullptr;

  static void drain(EventLoop*, int fd, void*, int) {
    uint64_t v;
    while (::read(fd, &v, sizeof v) > 0) {
    }
  }
  // Event-loop thread.
  void Ensure(EventLoop* el) {
    if (!el || registeredIn == el) return;
    if (fd.load() < 0) fd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (fd.load() >= 0 && el->CreateFileEvent(fd.load(), AE_READABLE, drain, nullptr) == 0)
      registeredIn = el;
  }
  void Wake() {
    int f = fd.load();
    uint64_t one = 1;
    if (f >= 0 && ::write(f, &one, sizeof one) < 0) {
      // Already signalled.
    }
  }
};

loopWaker& waker() {
  static loopWaker w;
  return w;
}

// The error of a handshake that met a failed allocation, and of one that
// could not be started: short enough to be made without allocating.
util::Error outOfMemory() { return util::Error{ENOMEM, "tls: no memory"}; }
util::Error noThread(int code) { return util::Error{code, "tls: no thread"}; }

struct handshakeJob {
  Connection* conn = nullptr;
  tlsConnState* st = nullptr;
  ConnQueue* queue = nullptr;
  int64_t stepMs = util::TLS_HANDSHAKE_STEP_MS;
  int64_t stepDeadline = 0;
  int64_t totalDeadline = 0;
  uint32_t events = 0;  // interest registered with the driver's epoll
};

// Steps all pending handshakes on one thread, started with the first
// handshake. Once a job is taken, it is handed back whatever happens: the
// steps that end a job allocate nothing.
class handshakeDriver {
 public:
  ~handshakeDriver() { Stop(); }
  // Ends the thread; handshakes still running are left unfinished, and
  // none starts any more. The queues it hands back to must be closed first
  // (TlsHandshakesStop), or a wait for room in a full one never ends.
  void Stop() {
    stopping_.store(true);
    Wake();
    if (thread_.joinable()) thread_.join();
  }

  // Queues the job; 0, or the error number when the thread cannot run it
  // (ENOMEM when memory is short).
  int Submit(const handshakeJob& j) {
    if (int e = start()) return e;
    try {
      std::lock_guard<std::mutex> g(mu_);
      incoming_.push_back(j);
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    Wake();
    return 0;
  }
  void Wake() {
    uint64_t one = 1;
    if (wakefd_.valid() && ::write(wakefd_.get(), &one, sizeof one) < 0) {
      // Already signalled.
    }
  }

 private:
  // Event-loop thread. A start that fails is tried again by the next
  // handshake.
  int start() {
    if (stopping_.load()) return ESHUTDOWN;
    if (thread_.joinable()) return 0;
    if (!epfd_.valid() || !wakefd_.valid()) {
      if (int e = openDescriptors()) return e;
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return e.code().value() ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    return 0;
  }
  int openDescriptors() {
    epfd_.reset(epoll_create1(EPOLL_CLOEXEC));
    wakefd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakefd_.get();
    if (epfd_.valid() && wakefd_.valid() && epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, wakefd_.get(), &ev) == 0)
      return 0;
    int e = errno ? errno : EMFILE;
    epfd_.reset();
    wakefd_.reset();
    return e;
  }

  void run() {
    util::NameThread("tls-handshake");
    epoll_event fired[64];
    while (!stopping_.load()) {
      int n = epoll_wait(epfd_.get(), fired, 64, nextTimeout());
      for (int i = 0; i < n; i++) {
        int fd = fired[i].data.fd;
        if (fd == wakefd_.get()) {
          uint64_t v;
          while (::read(wakefd_.get(), &v, sizeof v) > 0) {
          }
          continue;
        }
        auto it = active_.find(fd);
        if (it != active_.end()) stepGuarded(it);
      }
      takeIncoming();
      expire();
    }
  }

  int nextTimeout() const {
    if (active_.empty()) return -1;
    int64_t now = util::MsTime(), next = INT64_MAX;
    for (const auto& [fd, j] : active_) next = std::min({next, j.stepDeadline, j.totalDeadline});
    int64_t wait = next - now;
    return wait < 0 ? 0 : static_cast<int>(std::min<int64_t>(wait, 1000));
  }

  void takeIncoming() noexcept {
    std::vector<handshakeJob> jobs;
    {
      std::lock_guard<std::mutex> g(mu_);
      jobs.swap(incoming_);
    }
    for (const handshakeJob& j : jobs) {
      try {
        admit(j);
      } catch (const std::bad_alloc&) {
        finish(j, outOfMemory());
      }
    }
  }

  // Takes the job on and runs its first step; throws only before the job
  // is taken on.
  void admit(handshakeJob j) {
    int fd = j.conn->fd;
    if (util::Error e = util::SetNonBlock(fd, true); !e.ok()) return finish(j, std::move(e));
    int64_t now = util::MsTime();
    j.stepDeadline = now + j.stepMs;
    j.totalDeadline = now + std::max(j.stepMs, util::TLS_HANDSHAKE_TOTAL_MS);
    auto [it, fresh] = active_.emplace(fd, j);
    if (!fresh) return finish(j, util::MakeError("tls: descriptor already in a handshake"));
    stepGuarded(it);
  }

  // A handshake that meets a failed allocation fails; the thread goes on.
  // step throws only before it drops the job, so `it` is still valid here.
  void stepGuarded(std::unordered_map<int, handshakeJob>::iterator it) noexcept {
    try {
      step(it);
    } catch (const std::bad_alloc&) {
      drop(it, outOfMemory());
    }
  }

  // Runs the handshake as far as it goes without waiting.
  void step(std::unordered_map<int, handshakeJob>::iterator it) {
    handshakeJob& j = it->second;
    if (j.st->abandon.load()) return dropWith(it, "tls: connection closed");
    util::Error err;
    int r = j.st->tls->Handshake(&err);
    if (r == util::TLS_HS_DONE) return drop(it, {});
    if (r == util::TLS_HS_FAILED) return drop(it, err);
    j.stepDeadline = util::MsTime() + j.stepMs;
    uint32_t want = r == util::TLS_HS_WANT_READ ? EPOLLIN : EPOLLOUT;
    if (want == j.events) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = it->first;
    int op = j.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(epfd_.get(), op, it->first, &ev) != 0) return drop(it, util::SysError("epoll_ctl", errno));
    j.events = want;
  }

  void expire() noexcept {
    int64_t now = util::MsTime();
    for (auto it = active_.begin(); it != active_.end();) {
      auto next = std::next(it);
      const handshakeJob& j = it->second;
      if (j.st->abandon.load())
        dropWith(it, "tls: connection closed");
      else if (now >= j.stepDeadline || now >= j.totalDeadline)
        dropWith(it, "tls: handshake timeout");
      it = next;
    }
  }

  // Drops the job with the error `text`, or the out-of-memory one when
  // that cannot be made.
  void dropWith(std::unordered_map<int, handshakeJob>::iterator it, const char* text) noexcept {
    util::Error err;
    try {
      err = util::MakeError(text);
    } catch (const std::bad_alloc&) {
      err = outOfMemory();
    }
    drop(it, std::move(err));
  }

  void drop(std::unordered_map<int, handshakeJob>::iterator it, util::Error err) noexcept {
    handshakeJob j = it->second;
    if (j.events) epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, it->first, nullptr);
    active_.erase(it);
    finish(j, std::move(err));
  }

  // Records the outcome and hands the connection back; allocates nothing.
  // Once the loop takes no more (its queue closed at shutdown), the
  // connection is left, as are the handshakes still running.
  static void finish(const handshakeJob& j, util::Error err) noexcept {
    if (!err.ok()) {
      if (!j.st->abandon.load()) {
        try {
          log::Errorf("handler tls connection error: %s", err.Text().c_str());
        } catch (const std::bad_alloc&) {
        }
      }
      j.st->hsState = CONN_STATE_ERROR;
      j.st->hsErr = std::move(err);
    } else {
      j.st->hsState = CONN_STATE_CONNECTED;
    }
    if (j.queue->Push(j.conn)) waker().Wake();
  }

  util::Fd epfd_, wakefd_;  // closed after the thread ends
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<handshakeJob> incoming_;
  std::unordered_map<int, handshakeJob> active_;  // by descriptor
  std::thread thread_;
};

std::atomic<handshakeDriver*> startedDriver{nullptr};

handshakeDriver& driver() {
  static handshakeDriver d;
  startedDriver.store(&d);
  return d;
}

}  // namespace

void TlsHandshakesStop(Server& s) {
  s.tlsAcceptConn.Close();
  s.tlsConnectConn.Close();
  if (handshakeDriver* d = startedDriver.load()) d->Stop();
}

util::Error connTlsHandshake(Connection* conn, ConnQueue* queue, int64_t timeoutMs) {
  tlsConnState* st = stateOf(conn);
  waker().Ensure(ConnEventLoop());
  handshakeJob j;
  j.conn = conn;
  j.st = st;
  j.queue = queue;
  j.stepMs = timeoutMs > 0 ? timeoutMs : util::TLS_HANDSHAKE_STEP_MS;
  if (int e = driver().Submit(j)) return e == ENOMEM ? outOfMemory() : noThread(e);
  // Only this thread reads it, and only once the job comes back.
  st->inFlight = true;
  return {};
}

bool TlsHandBack(Connection* conn) {
  if (conn->Ctype != &CT_TLS || !conn->conn4ssl) return true;
  tlsConnState* st = stateOf(conn);
  if (!st->inFlight) return true;
  st->inFlight = false;
  conn->State = st->hsState;
  if (!st->hsErr.ok()) conn->last_err = std::move(st->hsErr);
  if (conn->flags & CONN_FLAG_CLOSE_SCHEDULED) {
    conn->Ctype->close(conn);
    return false;
  }
  return true;
}

// Construction.

Connection* ConnCreateAcceptedTLS(int fd, const std::string&, const ConnAddr& addr) {
  // Released to the caller only once made: a failed allocation leaves
  // nothing behind, and the descriptor to the caller.
  auto owned = std::make_unique<Connection>();
  auto ownedSt = std::make_unique<tlsConnState>();
  Connection* conn = owned.get();
  tlsConnState* st = ownedSt.get();
  conn->Ctype = &CT_TLS;
  conn->fd = fd;
  conn->addr = addr;
  conn->State = CONN_STATE_ACCEPTING;
  util::Error err;
  if (util::TlsConfig* cfg = serverTls())
    st->tls = util::TlsConn::New(*cfg, fd, toPeerAddr(addr), &err);
  else
    err = util::MakeError("tls: server settings not loaded");
  if (!st->tls) {
    conn->State = CONN_STATE_ERROR;
    conn->last_err = std::move(err);
  }
  conn->conn4ssl = ownedSt.release();
  return owned.release();
}

Connection* ConnCreateTLS() {
  auto conn = std::make_unique<Connection>();
  conn->Ctype = &CT_TLS;
  conn->conn4ssl = new tlsConnState;
  return conn.release();
}

// Settings and listeners.

util::Error InitTlsConfig(Server& s) {
  auto c = CurrentConf();
  if (c->SSLEnabled) {
    util::Error err;
    auto cfg = util::CreateTlsConfig4Server(c->SSLTlsCertFile, c->SSLTlsKeyFile,
                                            c->SSLTlsCaCertFile, c->SSLTlsCaCertDir,
                                            c->SSLTlsAuthClient, &err);
    if (!cfg) return err;
    serverTlsOwned = cfg;
    s.tlsConfig = cfg.get();
    s.tls_port = static_cast<int>(c->SSLPort);
  }
  if (c->SSLTlsReplication || c->SSLTlsCluster) {
    util::Error err;
    auto cfg = util::CreateTlsConfig4Client(c->SSLTlsClientCertFile, c->SSLTlsClientKeyFile,
                                            c->SSLTlsCaCertFile, c->SSLTlsCaCertDir,
                                            c->SSLTlsAuthClient, &err);
    if (!cfg) return err;
    clientTlsOwned = cfg;
    s.tlsClientConfig = cfg.get();
  }
  return {};
}

util::Error ListenTls(Server& s) {
  std::vector<int> fds;
  if (util::Error e = util::ListenToPort(s.bindaddr, s.tls_port, &fds); !e.ok()) return e;
  s.tlsfd = OwnedFds(fds);
  for (const auto& addr : s.bindaddr) {
    std::string a = addr;
    if (!a.empty() && a[0] == '-') a.erase(0, 1);
    log::Infof("Bind tls: %s, start listening...", util::FormatAddr(a, s.tls_port).c_str());
  }
  for (const util::Fd& fd : s.tlsfd) {
    if (int e = s.el->CreateFileEvent(fd.get(), AE_READABLE, acceptTlsHandler, &s))
      return util::ErrnoError(e);
  }
  return {};
}

void acceptTlsHandler(EventLoop*, int fd, void* clientData, int) {
  auto c = CurrentConf();
  acceptConnections(*static_cast<Server*>(clientData), fd,
                    [](int cfd, const ConnAddr& addr, const void* authClient) {
                      return ConnCreateAcceptedTLS(cfd, *static_cast<const std::string*>(authClient), addr);
                    },
                    &c->SSLTlsAuthClient);
}

// The table operations.

namespace {

void removeInterest(Connection* conn) {
  if (EventLoop* el = ConnEventLoop()) {
    el->DeleteFileEvent(conn->fd, AE_READABLE);
    el->DeleteFileEvent(conn->fd, AE_WRITABLE);
  }
}

void connTLSClose(Connection* conn) {
  tlsConnState* st = stateOf(conn);
  if (st && st->inFlight) {
    // The handshake task owns the descriptor: it stops, and the hand-over
    // finishes this close.
    conn->flags |= CONN_FLAG_CLOSE_SCHEDULED;
    st->abandon.store(true);
    driver().Wake();
    return;
  }
  if (conn->fd != -1) {
    removeInterest(conn);
    ::close(conn->fd);
    conn->fd = -1;
  }
  conn->flags |= CONN_FLAG_CLOSE_SCHEDULED;
  if (conn->refs == 0) {
    delete st;
    delete conn;
  }
}

int connTLSConnect(Connection* conn, const std::string& addr, int port, const std::string& srcAddr,
                   ConnectionCallbackFunc handler) {
  if (connStartTcpConnect(conn, addr, port, srcAddr) == C_ERR) return C_ERR;
  int fd = conn->fd;
  // Until the layer is made, a failure closes the started socket: nothing
  // would ever use it.
  util::Fd started(std::exchange(conn->fd, -1));
  util::Error err;
  util::PeerAddr peer;
  util::TlsConfig* cfg = clientTls();
  if (!util::IP::Parse(addr, &peer.ip) || !cfg) {
    conn->State = CONN_STATE_ERROR;
    conn->last_err = util::MakeError(cfg ? "tls: address is not an IP address: " + addr
                                         : std::string("tls: client settings not loaded"));
    return C_ERR;
  }
  peer.port = port;
  conn->addr = ConnAddr{peer.ip.String(), port, ""};
  tlsConnState* st = stateOf(conn);
  st->tls = util::TlsConn::New(*cfg, fd, peer, &err);
  if (!st->tls) {
    conn->State = CONN_STATE_ERROR;
    conn->last_err = err;
    return C_ERR;
  }
  conn->fd = started.release();
  conn->conn_handler = handler;
  if (EventLoop* el = ConnEventLoop()) el->CreateFileEvent(fd, AE_WRITABLE, connTCPConnect, conn);
  return C_OK;
}

ssize_t connTLSWrite(Connection* conn, const void* data, size_t len) {
  tlsConnState* st = stateOf(conn);
  if (!st->tls) return -1;
  util::Error err;
  ssize_t n = st->tls->Write(data, len, &err);
  if (n < 0 && !err.ok()) {
    if (conn->State == CONN_STATE_CONNECTED) conn->State = CONN_STATE_ERROR;
    conn->last_err = err;
  }
  return n;
}

ssize_t connTLSRead(Connection* conn, void* buf, size_t len) {
  tlsConnState* st = stateOf(conn);
  if (!st->tls) return -1;
  util::Error err;
  ssize_t n = st->tls->Read(buf, len, &err);
  if (n < 0 && err.ok()) {
    conn->readFinished = true;
    return -1;
  }
  if (n == 0) {
    conn->State = CONN_STATE_CLOSED;
    return 0;
  }
  if (n < 0) {
    conn->last_err = err;
    if (conn->State == CONN_STATE_CONNECTED) conn->State = CONN_STATE_ERROR;
  }
  return n;
}

int connTLSAccept(Connection* conn, ConnectionCallbackFunc handler) {
  if (conn->State != CONN_STATE_ACCEPTING) return C_ERR;
  Server* s = globalEngine ? globalEngine->server : nullptr;
  if (!s) return C_ERR;
  conn->conn_handler = handler;
  if (util::Error err = connTlsHandshake(conn, &s->tlsAcceptConn, 0); !err.ok()) {
    conn->State = CONN_STATE_ERROR;
    conn->last_err = std::move(err);
    return C_ERR;
  }
  return C_OK;
}

int connTLSSetWriteHandler(Connection* conn, ConnectionCallbackFunc handler, int barrier) {
  ConnSetWriteHandlerFields(conn, handler, barrier);
  EventLoop* el = ConnEventLoop();
  if (!el) return C_ERR;
  if (!handler) {
    el->DeleteFileEvent(conn->fd, AE_WRITABLE);
  } else if (conn->State != CONN_STATE_ACCEPTING &&
             el->CreateFileEvent(conn->fd, AE_WRITABLE, conn->Ctype->ae_handler, conn) != 0) {
    return C_ERR;
  }
  return C_OK;
}

int connTLSSetReadHandler(Connection* conn, ConnectionCallbackFunc handler) {
  conn->read_handler = handler;
  EventLoop* el = ConnEventLoop();
  if (!el) return C_ERR;
  if (!handler) {
    el->DeleteFileEvent(conn->fd, AE_READABLE);
  } else if (conn->State != CONN_STATE_ACCEPTING &&
             el->CreateFileEvent(conn->fd, AE_READABLE, conn->Ctype->ae_handler, conn) != 0) {
    return C_ERR;
  }
  return C_OK;
}

const util::Error& connTLSGetLastError(Connection* conn) { return conn->last_err; }

int blockingFail(Connection* conn, const util::Error& err) {
  conn->State = CONN_STATE_ERROR;
  conn->last_err = err;
  return C_ERR;
}

int connTLSBlockingConnect(Connection* conn, const std::string& addr, int port,
                           int64_t timeoutMs) {
  util::Error err;
  // Closed on a failure until the connection holds it.
  util::Fd fd(util::tcpGenericConnect(addr, port, "", util::CONNECT_NONBLOCK, &err));
  if (!fd.valid()) return blockingFail(conn, err);
  int ready = util::Wait(fd.get(), util::WAIT_WRITABLE, timeoutMs, &err);
  if (!err.ok() || !(ready & util::WAIT_WRITABLE))
    return blockingFail(conn, !err.ok() ? err : util::MakeError("connection timeout"));
  util::PeerAddr peer;
  util::TlsConfig* cfg = clientTls();
  if (!util::IP::Parse(addr, &peer.ip))
    return blockingFail(conn, util::MakeError("tls: address is not an IP address: " + addr));
  if (!cfg) return blockingFail(conn, util::MakeError("tls: client settings not loaded"));
  peer.port = port;
  conn->fd = fd.release();
  conn->addr = ConnAddr{peer.ip.String(), port, ""};
  tlsConnState* st = stateOf(conn);
  st->tls = util::TlsConn::New(*cfg, conn->fd, peer, &err);
  if (!st->tls) return blockingFail(conn, err);
  int64_t step = timeoutMs > 0 ? timeoutMs : util::TLS_HANDSHAKE_STEP_MS;
  if (util::Error hs = st->tls->HandshakeWithin(step, std::max(step, util::TLS_HANDSHAKE_TOTAL_MS)); !hs.ok())
    return blockingFail(conn, hs);
  conn->State = CONN_STATE_CONNECTED;
  conn->UnsetBlockingTimeout();
  return C_OK;
}

// Moves every byte within `timeoutMs` in all, as the plain socket's
// SyncWrite and SyncRead do: one layer call moves at most one record. The
// count, or -1 with the error (the time-out, the peer's end, a failure).
// `op` is one layer call for the bytes from `done` on.
template <class Op>
ssize_t syncAll(Connection* conn, size_t len, int64_t timeoutMs, util::Error* err, Op op) {
  *err = util::Error{};
  tlsConnState* st = stateOf(conn);
  if (!st->tls) {
    *err = util::MakeError("tls: not connected");
    return -1;
  }
  const int64_t deadline = util::MsTime() + timeoutMs;
  size_t done = 0;
  while (done < len && err->ok()) {
    int64_t left = deadline - util::MsTime();
    if (left <= 0) {
      *err = util::MakeError("tls: i/o timeout");
    } else if (util::Error e = conn->SetBlockingTimeout(left); !e.ok()) {
      *err = e;
    } else {
      util::Error opErr;
      ssize_t n = op(*st->tls, done, &opErr);
      if (n > 0)
        done += static_cast<size_t>(n);
      else if (n == 0)
        *err = util::MakeError("EOF");
      else if (!opErr.ok())
        *err = opErr;
      // Else the wait of this call ran out; the deadline decides.
    }
  }
  conn->SetUnBlockingTimeout(0);
  return !err->ok() ? -1 : static_cast<ssize_t>(len);
}

ssize_t connTLSSyncWrite(Connection* conn, const void* data, size_t len, int64_t timeoutMs,
                         util::Error* err) {
  const char* p = static_cast<const char*>(data);
  // A write that would block is repeated with the same bytes, as the layer
  // asks.
  return syncAll(conn, len, timeoutMs, err,
                 [&](util::TlsConn& t, size_t done, util::Error* e) { return t.Write(p + done, len - done, e); });
}

ssize_t connTLSSyncRead(Connection* conn, void* buf, size_t len, int64_t timeoutMs,
                        util::Error* err) {
  char* p = static_cast<char*>(buf);
  return syncAll(conn, len, timeoutMs, err,
                 [&](util::TlsConn& t, size_t done, util::Error* e) { return t.Read(p + done, len - done, e); });
}

ssize_t connTLSSyncReadLine(Connection* conn, char* buf, size_t len, int64_t timeoutMs,
                            util::Error* err) {
  size_t n = 0;
  while (len > 0 && n < len - 1) {
    char ch;
    if (connTLSSyncRead(conn, &ch, 1, timeoutMs, err) != 1) return -1;
    if (ch == '\n') {
      if (n > 0 && buf[n - 1] == '\r') n--;
      break;
    }
    buf[n++] = ch;
  }
  *err = util::Error{};
  return static_cast<ssize_t>(n);
}

int connTLSGetType(Connection*) { return CONN_TYPE_TLS; }

}  // namespace

void connTCPConnect(EventLoop* el, int fd, void* clientData, int mask) {
  auto* conn = static_cast<Connection*>(clientData);
  if (!conn) log::Fatal("connection event without a connection");
  if (conn->State != CONN_STATE_CONNECTING || !(mask & AE_WRITABLE) || !conn->conn_handler)
    return;
  util::Error err;
  if (connGetSocketError(conn, &err) != 0) {
    conn->last_err = err;
    conn->State = CONN_STATE_ERROR;
  } else {
    conn->State = CONN_STATE_CONNECTED;
  }
  el->DeleteFileEvent(fd, AE_WRITABLE);
  if (conn->State == CONN_STATE_CONNECTED) {
    Server* s = globalEngine ? globalEngine->server : nullptr;
    util::Error e = s ? connTlsHandshake(conn, &s->tlsConnectConn, 0) : util::MakeError("tls: no server");
    if (e.ok()) return;
    conn->State = CONN_STATE_ERROR;
    conn->last_err = std::move(e);
  }
  TlsConnectEnded(conn);
}

bool TlsConnectEnded(Connection* conn) {
  connIncrRefs(conn);
  bool alive = callHandler(conn, conn->conn_handler) != 0;
  if (alive) conn->conn_handler = nullptr;
  connDecrRefs(conn);
  return alive;
}

const ConnectionType CT_TLS = {
    connSocketEventHandler, connTLSConnect,      connTLSWrite,
    connTLSRead,            connTLSClose,        connTLSAccept,
    connTLSSetWriteHandler, connTLSSetReadHandler, connTLSGetLastError,
    connTLSBlockingConnect, connTLSSyncWrite,    connTLSSyncRead,
    connTLSSyncReadLine,    connTLSGetType,      nullptr,
};

}  // namespace velk::engine
