#include "proxy/proxy.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "conf/conf.h"
#include "log/log.h"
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
  return util::PathExists(path, &e) && !e;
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
    if (util::Error e = LoadGmPair(cert, key, st.der, st.key)) {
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
    if (err) {
      if (!s.gm) std::printf("server_echo : loadCerts err-> %s\n", err.Text().c_str());
      log::Error("server_echo : loadCerts err->" + err.Text());
      return err;
    }
  } else {
    log::Info("no cript enabled");
  }
  util::Error err;
  int family = s.bind.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  out->fd = util::_tcpServer(s.bind, s.port, family, util::LISTEN_BACKLOG, &err);
  if (out->fd >= 0) err = util::SetNonBlock(out->fd, false);
  if (out->fd < 0 || err) {
    if (s.cript && !s.gm) std::printf("Failed to open local port to listen: %s\n", err.Text().c_str());
    log::Warnf("Failed to open local port to listen: %s", err.Text().c_str());
    return err;
  }
  return {};
}

namespace {

void runConnection(Proxy* p, std::atomic<int>* active) {
  p->Start();
  delete p;
  active->fetch_sub(1);
}

}  // namespace

void Serve(Listener* l) {
  static std::atomic<int> activeDefault{0};
  std::atomic<int>* active = l->active ? l->active : &activeDefault;
  for (;;) {
    util::PeerAddr peer;
    util::Error err;
    int fd = util::TcpAccept(l->fd, &peer, &err);
    if (fd < 0) {
      log::Warnf("Failed to accept connection '%s'", err.Text().c_str());
      if (err.code == EBADF || err.code == EINVAL) return;
      continue;
    }
    if (active->load() >= l->maxConns) {
      log::Warnf("proxy: %d connections relayed already, closing the new one", l->maxConns);
      ::close(fd);
      continue;
    }
    auto* p = new Proxy;
    p->lfd = fd;
    p->laddr = l->settings.laddr;
    p->raddr = l->settings.raddr;
    p->acceptedMs = util::MsTime();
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
        delete p;
        continue;
      }
    }
    active->fetch_add(1);
    std::thread(runConnection, p, active).detach();
  }
}

void Proxy::Start() {
  util::Error err;
  rfd = util::tcpGenericConnect(
      raddr.substr(0, raddr.rfind(':')), std::stoi(raddr.substr(raddr.rfind(':') + 1)), "",
      util::CONNECT_NONE, &err);
  if (rfd < 0) {
    std::printf("Remote connection failed: %s\n", err.Text().c_str());
    std::fflush(stdout);
    log::Warnf("Remote connection failed: %s", err.Text().c_str());
    ltls.reset();
    lgm.reset();
    ::close(lfd);
    return;
  }
  util::SetTcpNoDelay(lfd, 1);
  util::SetTcpNoDelay(rfd, 1);
  log::Info("Opened " + laddr + " to " + raddr);
  Pipe();
  log::Infof("Closed (%llu bytes sent, %llu bytes recieved)",
             static_cast<unsigned long long>(sentBytes),
             static_cast<unsigned long long>(receivedBytes));
  ::close(rfd);
  ltls.reset();
  lgm.reset();
  ::close(lfd);
}

namespace {

// One side of a relayed connection, non-blocking.
struct Side {
  int fd = -1;
  util::TlsConn* tls = nullptr;
  TlcpConn* gm = nullptr;
  std::string out;  // bytes waiting to be written to this side
  size_t off = 0;
};

// Bytes read; 0 at end of stream; -1 with `err` empty when nothing is ready.
ssize_t sideRead(Side& s, char* buf, size_t len, util::Error* err) {
  if (s.tls) return s.tls->Read(buf, len, err);
  if (s.gm) return s.gm->Read(buf, len, err);
  ssize_t n = ::read(s.fd, buf, len);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
  *err = util::ErrnoError(errno);
  return -1;
}

// Writes what it can of the pending bytes; false on a write error (the
// bytes are dropped: the next read on that side ends the relay).
bool sideFlush(Side& s) {
  while (s.off < s.out.size()) {
    util::Error err;
    ssize_t n;
    if (s.tls) {
      n = s.tls->Write(s.out.data() + s.off, s.out.size() - s.off, &err);
    } else if (s.gm) {
      n = s.gm->Write(s.out.data() + s.off, s.out.size() - s.off, &err);
    } else {
      n = ::send(s.fd, s.out.data() + s.off, s.out.size() - s.off, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) n = -1;
      else if (n < 0) err = util::ErrnoError(errno);
    }
    if (n > 0) {
      s.off += static_cast<size_t>(n);
      continue;
    }
    if (err) {
      s.out.clear();
      s.off = 0;
      return false;
    }
    return true;  // would block
  }
  s.out.clear();
  s.off = 0;
  return true;
}

}  // namespace

void Proxy::Pipe() {
  util::SetNonBlock(lfd, true);
  util::SetNonBlock(rfd, true);
  if (ltls || lgm) {
    // The handshake is the client side's first read, bounded from accept.
    int64_t left = PROXY_HANDSHAKE_MS - (util::MsTime() - acceptedMs);
    util::Error err = left <= 0 ? util::MakeError(ltls ? "tls: handshake timeout" : "tlcp: handshake timeout")
                      : ltls    ? ltls->HandshakeWithin(left, left)
                                : lgm->HandshakeWithin(left);
    if (err) {
      erred = true;
      log::Warnf("Read failed '%s'\n", err.Text().c_str());
      return;
    }
  }
  Side client, remote;
  client.fd = lfd;
  client.tls = ltls.get();
  client.gm = lgm.get();
  remote.fd = rfd;
  std::string buf(PROXY_CHUNK, '\0');
  for (;;) {
    sideFlush(client);
    sideFlush(remote);
    bool moved = false;
    // A side is read only once what it sent before has gone out.
    struct Dir {
      Side* from;
      Side* to;
      uint64_t* count;
    } dirs[] = {{&client, &remote, &sentBytes}, {&remote, &client, &receivedBytes}};
    for (auto& d : dirs) {
      if (!d.to->out.empty()) continue;
      util::Error err;
      ssize_t n = sideRead(*d.from, buf.data(), buf.size(), &err);
      if (n > 0) {
        d.to->out.assign(buf.data(), static_cast<size_t>(n));
        *d.count += static_cast<uint64_t>(n);
        moved = true;
        continue;
      }
      if (n == 0 || err) {
        if (err && !erred) log::Warnf("Read failed '%s'\n", err.Text().c_str());
        erred = erred || static_cast<bool>(err);
        // What was read before the end still goes out, as far as it can.
        sideFlush(*d.to);
        return;
      }
    }
    bool held = (client.tls && client.tls->Pending() > 0) || (client.gm && client.gm->Pending() > 0);
    if (moved || (held && remote.out.empty())) continue;
    pollfd p[2] = {};
    p[0].fd = lfd;
    p[0].events = static_cast<short>((remote.out.empty() ? POLLIN : 0) | (client.out.empty() ? 0 : POLLOUT));
    p[1].fd = rfd;
    p[1].events = static_cast<short>((client.out.empty() ? POLLIN : 0) | (remote.out.empty() ? 0 : POLLOUT));
    ::poll(p, 2, -1);
  }
}

void Init() {
  ProxySettings s = get_proxy_cfg_items();
  log::Info("proxing from " + s.laddr + " to " + s.raddr);
  if (util::Error e = resolveTcp(s.bind, s.port)) {
    log::Warnf("Failed to resolve local address: %s", e.Text().c_str());
    die();
  }
  if (util::Error e = resolveTcp(s.remoteIP, s.remotePort)) {
    log::Warnf("Failed to resolve remote address: %s", e.Text().c_str());
    die();
  }
  log::Info(" server start ");
  static Listener l;
  if (Listen(s, &l)) die();
  Serve(&l);
}

}  // namespace velk::proxy
