#include "proxy/proxy.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <thread>
#include <utility>

#include "conf/conf.h"
#include "log/log.h"
#include "proxy/relay.h"
#include "util/fd.h"
#include "util/side_service.h"
#include "util/socket.h"
#include "util/util.h"

namespace velk::proxy {

namespace {

// Start-up failures end the process, since the proxy runs inside it.
[[noreturn]] void die() {
  std::fflush(stdout);
  std::_Exit(1);
}

util::Error resolveTcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return util::MakeError(gai_strerror(rc));
  freeaddrinfo(res);
  return {};
}

bool fileExists(const std::string& path) {
  util::Error e;
  return util::PathExists(path, &e) && e.ok();
}

}  // namespace

ProxySettings get_proxy_cfg_items() {
  auto c = conf::GetConf();
  ProxySettings s;
  s.bind = c->ProxyBind;
  s.port = static_cast<int>(c->ProxyPort);
  s.remoteIP = c->Proxy2IP;
  s.remotePort = static_cast<int>(c->Proxy2Port);
  s.laddr = s.bind + ":" + std::to_string(s.port);
  s.raddr = s.remoteIP + ":" + std::to_string(s.remotePort);
  s.cript = c->ProxyCriptEnabled;
  s.gm = c->ProxyGMflag == 1;
  s.certPath = c->ProxyCertPath;
  return s;
}

int ProxyMaxConns(uint64_t share) {
  return static_cast<int>(
      std::clamp<uint64_t>(share / PROXY_DESCRIPTORS_PER_CONN, PROXY_MIN_CONNS, PROXY_MAX_CONNS));
}

int ProxyMaxPending(int maxConns) { return std::clamp(maxConns / 2, PROXY_MIN_PENDING, PROXY_MAX_PENDING); }

std::shared_ptr<util::TlsConfig> loadCerts(const std::string& dir, util::Error* err) {
  std::string cert = dir + "/server.pem";
  std::string key = dir + "/server.key";
  auto cfg = std::make_shared<util::TlsConfig>();
  cfg->server = true;
  cfg->ctx = SSL_CTX_new(TLS_server_method());
  ERR_clear_error();
  bool ok = cfg->ctx && SSL_CTX_use_certificate_chain_file(cfg->ctx, cert.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(cfg->ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_check_private_key(cfg->ctx) == 1;
  if (!ok) {
    unsigned long e = ERR_get_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    std::string cause = reason ? reason : "cannot load key pair";
    if (!fileExists(cert)) cause = "open " + cert + ": no such file or directory";
    else if (!fileExists(key)) cause = "open " + key + ": no such file or directory";
    std::string line = "LoadX509KeyPair err->" + cause + " name=" + cert + " key=" + key;
    std::puts(line.c_str());
    log::Error(line);
    *err = util::MakeError(cause);
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(cfg->ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(cfg->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(cfg->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  cfg->hasCertificate = true;
  return cfg;
}

std::shared_ptr<GmCerts> loadGmCerts(const std::string& dir, util::Error* err) {
  auto g = std::make_shared<GmCerts>();
  struct Step {
    const char* name;
    std::string* der;
    std::unique_ptr<Sm2Key>* key;  // null: the certificate alone
  } steps[] = {{"SS", &g->signCert, &g->signKey}, {"CA", &g->caCert, nullptr}, {"SE", &g->encCert, &g->encKey}};
  for (const Step& st : steps) {
    std::string cert = dir + "/" + st.name + ".cert.pem";
    std::string key = st.key ? dir + "/" + st.name + ".key.pem" : "";
    if (util::Error e = LoadGmPair(cert, key, st.der, st.key); !e.ok()) {
      std::string line = std::string(st.key ? "LoadGMX509KeyPair" : "LoadGMX509Cert") + " err->" + e.Text() +
                         " name=" + cert + " key=" + key;
      std::puts(line.c_str());
      log::Error(line);
      *err = e;
      return nullptr;
    }
  }
  return g;
}

util::Error Listen(const ProxySettings& s, Listener* out) {
  out->settings = s;
  if (s.cript) {
    util::Error err;
    if (s.gm) {
      out->gm = loadGmCerts(s.certPath, &err);
    } else {
      out->tls = loadCerts(s.certPath, &err);
    }
    if (!err.ok()) {
      if (!s.gm) std::printf("server_echo : loadCerts err-> %s\n", err.Text().c_str());
      log::Error("server_echo : loadCerts err->", err.Text());
      return err;
    }
  } else {
    log::Info("no cript enabled");
  }
  util::Error err;
  int family = s.bind.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  out->fd = util::_tcpServer(s.bind, s.port, family, util::LISTEN_BACKLOG, &err);
  if (out->fd >= 0) err = util::SetNonBlock(out->fd, false);
  if (out->fd < 0 || !err.ok()) {
    if (s.cript && !s.gm) std::printf("Failed to open local port to listen: %s\n", err.Text().c_str());
    log::Warnf("Failed to open local port to listen: %s", err.Text().c_str());
    return err;
  }
  return {};
}

namespace {

// Dial and handshake on the connection's own task; then a relay loop owns it.
void runConnection(Proxy* p) {
  util::NameThread("proxy-conn");
  // Out of memory (or the crypto library failing) dialling, in the handshake
  // or handing over: the connection is closed, its TLS layer ended while the
  // client side is still open, after it left the unrelayed set.
  try {
    if (p->Start()) return;
  } catch (const std::exception& e) {
    log::Warnf("proxy: %s, closing a connection", EndedBy(e));
    p->LeavePending();
    p->Close();
  }
  p->LeavePending();
  p->active->fetch_sub(1);
  delete p;
}

void enterPending(PendingSet* set, Proxy* p) {
  std::lock_guard<std::mutex> g(set->mu);
  p->pending = set;
  p->pendingAt = set->order.insert(set->order.end(), p);
  p->inPending = true;
}

// Makes room for one more unrelayed connection: the oldest is shut down,
// which ends its dial or handshake as a failure on its own task.
void dropOldestPending(Listener* l) {
  {
    std::lock_guard<std::mutex> g(l->pending.mu);
    if (static_cast<int>(l->pending.order.size()) < l->maxPending) return;
    Proxy* oldest = l->pending.order.front();
    l->pending.order.pop_front();
    oldest->inPending = false;
    ::shutdown(oldest->lfd, SHUT_RDWR);
  }
  if (l->droppedLog.Due(util::MsTime()))
    log::Warnf("proxy: %d connections wait for their handshake, dropping the oldest", l->maxPending);
}

// Builds the connection's record and starts its task. On an error (memory,
// or no task to be had) the connection is closed and left uncounted.
util::Error startConnection(Listener* l, std::atomic<int>* active, int fd, const util::PeerAddr& peer) {
  std::unique_ptr<Proxy> p;
  try {
    p = std::make_unique<Proxy>();
    p->lfd = fd;
    p->laddr = l->settings.laddr;
    p->raddr = l->settings.raddr;
    p->acceptedMs = util::MsTime();
    p->relays = l->relays.get();
    if (l->gm) {
      log::Info("Unwrapping TLS");
      p->lgm = std::make_unique<TlcpConn>(fd, l->gm);
    } else if (l->tls) {
      log::Info("Unwrapping TLS");
      util::Error terr;
      p->ltls = util::TlsConn::New(*l->tls, fd, peer, &terr);
      if (!p->ltls) {
        log::Warnf("Read failed '%s'\n", terr.Text().c_str());
        ::close(fd);
        return {};
      }
    }
    p->active = active;
    active->fetch_add(1);
    enterPending(&l->pending, p.get());
    // Detached: the connection's task owns its record and frees it at its
    // end; `active` counts the live ones against the cap.
    std::thread(runConnection, p.get()).detach();
    p.release();
    return {};
  } catch (const std::exception& ex) {
    if (p && p->active) {
      p->LeavePending();
      active->fetch_sub(1);
    }
    p.reset();
    ::close(fd);
    return util::MakeError(ex.what());
  }
}

}  // namespace

namespace {

// Accepts one connection and hands it to its task; *fd is the accepted
// descriptor until startConnection owns it. False when the listener is gone.
bool acceptOne(Listener* l, std::atomic<int>* active, int* fd) {
  util::PeerAddr peer;
  util::Error err;
  *fd = util::TcpAccept(l->fd, &peer, &err);
  if (*fd < 0) {
    if (err.code == EBADF || err.code == EINVAL) return false;
    util::AcceptFailed(&l->acceptPause, err, "Failed to accept connection '" + err.Text() + "'");
    return true;
  }
  if (active->load() >= l->maxConns) {
    log::Warnf("proxy: %d connections relayed already, closing the new one", l->maxConns);
    ::close(std::exchange(*fd, -1));
    return true;
  }
  dropOldestPending(l);
  if (util::Error e = startConnection(l, active, std::exchange(*fd, -1), peer); !e.ok())
    log::Warnf("proxy: cannot serve a new connection, closed it: %s", e.Text().c_str());
  return true;
}

}  // namespace

void Serve(Listener* l, const std::function<void()>& serving) {
  util::NameThread("proxy-accept");
  static std::atomic<int> activeDefault{0};
  std::atomic<int>* active = l->active ? l->active : &activeDefault;
  if (!l->relays) {
    util::Error err;
    l->relays = StartRelays(&err);
    if (!l->relays) {
      log::Warnf("proxy: cannot start the relay loops: %s", err.Text().c_str());
      return;
    }
  }
  if (serving) serving();
  for (;;) {
    int fd = -1;
    try {
      if (!acceptOne(l, active, &fd)) return;
    } catch (const std::bad_alloc&) {
      // Out of memory between the accept and the hand-over: the connection
      // is closed and the listener serves on after a pause.
      if (fd >= 0) ::close(fd);
      log::Warnf("proxy: out of memory accepting a connection: it is closed");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void Proxy::LeavePending() {
  if (!pending) return;
  std::lock_guard<std::mutex> g(pending->mu);
  if (!inPending) return;
  pending->order.erase(pendingAt);
  inPending = false;
}

namespace {

// Waits up to `ms` for the connect of `fd` to host `addr` to end: its
// failure, a time-out included.
util::Error awaitConnect(int fd, const std::string& addr, int64_t ms) {
  int64_t deadline = util::MsTime() + ms;
  int ready = 0;
  for (int64_t left = ms; left > 0 && !ready; left = deadline - util::MsTime()) {
    util::Error werr;
    ready = util::Wait(fd, util::WAIT_WRITABLE, left, &werr);
    if (!werr.ok() && werr.code != EINTR) return werr;
  }
  if (!ready)
    return util::JoinError({"dial tcp ", addr, ": no connection within ", std::to_string(ms), " ms, giving up"});
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  if (soerr) return util::ErrnoError(soerr);
  return {};
}

// Dials host:port within `ms`: the connected descriptor, or -1 with `err`
// saying why (a time-out included). Closed again on any failure, memory
// included.
int dialWithin(const std::string& addr, int64_t ms, util::Error* err) {
  size_t colon = addr.rfind(':');
  util::Fd fd(util::tcpGenericConnect(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)), "",
                                     util::CONNECT_NONBLOCK, err));
  if (!fd.valid()) return -1;
  *err = awaitConnect(fd.get(), addr, ms);
  if (!err->ok()) return -1;
  return fd.release();
}

}  // namespace

bool Proxy::Start() {
  util::Error err;
  // The dial and a TLS handshake share the set-up bound from accept.
  rfd = dialWithin(raddr, std::max<int64_t>(0, PROXY_HANDSHAKE_MS - (util::MsTime() - acceptedMs)), &err);
  if (rfd < 0) {
    std::printf("Remote connection failed: %s\n", err.Text().c_str());
    std::fflush(stdout);
    log::Warnf("Remote connection failed: %s", err.Text().c_str());
    LeavePending();
    ltls.reset();
    lgm.reset();
    ::close(lfd);
    return false;
  }
  util::SetTcpNoDelay(lfd, 1);
  util::SetTcpNoDelay(rfd, 1);
  log::Info("Opened ", laddr, " to ", raddr);
  if (Pipe()) return true;
  LeavePending();
  Close();
  return false;
}

void Proxy::Close() {
  log::Infof("Closed (%llu bytes sent, %llu bytes recieved)",
             static_cast<unsigned long long>(sentBytes),
             static_cast<unsigned long long>(receivedBytes));
  ::close(rfd);
  ltls.reset();
  lgm.reset();
  ::close(lfd);
}

bool Proxy::Pipe() {
  util::SetNonBlock(lfd, true);
  util::SetNonBlock(rfd, true);
  if (ltls || lgm) {
    // The handshake is the client side's first read, bounded from accept.
    int64_t left = PROXY_HANDSHAKE_MS - (util::MsTime() - acceptedMs);
    util::Error err = left <= 0 ? util::MakeError(ltls ? "tls: handshake timeout" : "tlcp: handshake timeout")
                      : ltls    ? ltls->HandshakeWithin(left, left)
                                : lgm->HandshakeWithin(left);
    if (!err.ok()) {
      erred = true;
      log::Warnf("Read failed '%s'\n", err.Text().c_str());
      return false;
    }
  }
  client.fd = lfd;
  client.tls = ltls.get();
  client.gm = lgm.get();
  remote.fd = rfd;
  LeavePending();
  HandOver(relays, this);
  return true;
}

namespace {

// What a set-up that ran out of memory held: the listener's port and its
// certificates. The relay loops stay for the next try.
void releaseListener(Listener* l) {
  if (l->fd >= 0) ::close(l->fd);
  l->fd = -1;
  l->tls.reset();
  l->gm.reset();
}

// One start of the proxy (util::SideStart): serves until serving stops. A
// first start that fails ends the process; a later one answers why.
util::Error serveProxy(bool mayEnd, const std::function<void()>& serving) {
  util::NameThread("proxy");
  ProxySettings s = get_proxy_cfg_items();
  log::Info("proxing from ", s.laddr, " to ", s.raddr);
  if (util::Error e = resolveTcp(s.bind, s.port); !e.ok()) {
    log::Warnf("Failed to resolve local address: %s", e.Text().c_str());
    if (mayEnd) die();
    return e;
  }
  if (util::Error e = resolveTcp(s.remoteIP, s.remotePort); !e.ok()) {
    log::Warnf("Failed to resolve remote address: %s", e.Text().c_str());
    if (mayEnd) die();
    return e;
  }
  log::Info(" server start ");
  static Listener l;
  try {
    if (util::Error e = Listen(s, &l); !e.ok()) {
      if (mayEnd) die();
      return e;
    }
    conf::ConfPtr c = conf::GetConf();
    l.maxConns = ProxyMaxConns(c->Descriptors.proxy);
    l.maxPending = ProxyMaxPending(l.maxConns);
    log::Infof("proxy: at most %d connections, %d of them waiting for their handshake, of %llu descriptors",
               l.maxConns, l.maxPending, static_cast<unsigned long long>(c->Descriptors.limit));
    Serve(&l, serving);
  } catch (const std::bad_alloc&) {
    releaseListener(&l);
    throw;
  }
  // Serving stopped (no relay loop could start, or the listener failed).
  releaseListener(&l);
  return util::MakeError("at " + s.laddr + ": its listener or relay loops failed");
}

}  // namespace

// A start that met a failed allocation, or serving that stopped, starts
// again a while later, from the settings on (the accept loop and the relays
// take care of their own failures).
void Init(util::SideService& status) { util::RunSideService(status, serveProxy); }

}  // namespace velk::proxy
