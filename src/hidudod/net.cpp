/*
 * Opens TCP connections, moves bytes over them and layers TLS on top, all on the state held in a
 * DudodContext. A connect resolves the host, walks the addresses with a non-blocking socket, and
 * waits with poll when the context is blocking; a non-blocking context returns while the connect
 * is pending and is asked later whether it finished. The read and write functions share one
 * convention: a positive count, 0 for try again, -1 with the error recorded in the context. TLS is
 * attached after the socket exists, and its handshake either runs to its end at once or advances
 * step by step under a deadline.
 */
#include "hidudod/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace velk::hidudod {

namespace {

bool isBlocking(const DudodContext* c) { return (c->flags & DUDOD_BLOCK) != 0; }

void setErrorFromErrno(DudodContext* c, int kind, const std::string& prefix, int e) {
  __dudodSetError(c, kind, prefix + util::ErrnoText(e));
}

// Owns a getaddrinfo result, so the early returns in the functions below release the list without
// further code.
struct AddrInfo {
  addrinfo* head = nullptr;
  ~AddrInfo() {
    if (head) freeaddrinfo(head);
  }
};

// Resolves host (and an optional port) into stream addresses; the resolver's
// text on failure.
bool resolve(const std::string& host, int port, AddrInfo* out, std::string* err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is handed over as decimal text, so no service-name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &out->head);
  // EAI_SYSTEM means the real cause is in errno, which has to be read before another call changes
  // it.
  if (rc != 0) {
    *err = rc == EAI_SYSTEM ? util::ErrnoText(errno) : gai_strerror(rc);
    return false;
  }
  return true;
}

// Binds the socket to the first resolved source address that binds.
int bindSource(DudodContext* c, const std::string& source, int port) {
  AddrInfo src;
  std::string rerr;
  if (!resolve(source, port, &src, &rerr)) {
    __dudodSetError(c, DUDOD_ERR_OTHER, "Can't get addr: " + rerr);
    return DUDOD_ERR;
  }
  int lastErr = 0;
  for (addrinfo* b = src.head; b; b = b->ai_next) {
    if (::bind(c->fd, b->ai_addr, b->ai_addrlen) == 0) return DUDOD_OK;
    lastErr = errno;
  }
  __dudodSetError(c, DUDOD_ERR_OTHER, "Can't bind socket: " + util::ErrnoText(lastErr));
  return DUDOD_ERR;
}

// One attempt on one resolved address: 1 connected or in progress, 0 try the
// next address, -1 the connect has ended in error.
int connectOne(DudodContext* c, const addrinfo* ai, int64_t msec, dudodConnectFn connectFn) {
  int s = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  // A family this host cannot open a socket for is no final failure: the next address may be of
  // another family.
  if (s < 0) return 0;
  c->fd = s;
  // Non-blocking even for a blocking context, so that connect returns at once and poll can bound
  // the wait. On failure DudodSetBlocking has already closed the descriptor.
  if (DudodSetBlocking(c, false) != DUDOD_OK) return -1;
  if (!c->tcp.source_addr.empty() && bindSource(c, c->tcp.source_addr, c->tcp.port) != DUDOD_OK) {
    dudodContextCloseFd(c);
    return -1;
  }
  // Kept because dudodCheckConnectDone repeats the connect with this same address.
  std::memcpy(&c->saddr.ss, ai->ai_addr, ai->ai_addrlen);
  c->saddr.len = ai->ai_addrlen;
  c->addrlen = ai->ai_addrlen;
  if (connectFn(s, ai->ai_addr, ai->ai_addrlen) == 0) return 1;
  // Saved first, since closing the descriptor may overwrite errno.
  int e = errno;
  if (e == EHOSTUNREACH) {
    dudodContextCloseFd(c);
    return 0;
  }
  if (e == EINPROGRESS && !isBlocking(c)) return 1;
  // For a blocking context this waits out a pending connect; for both kinds, an errno other than
  // EINPROGRESS is recorded there and ends the walk without trying further addresses.
  return dudodContextWaitReady(c, msec, e) == DUDOD_OK ? 1 : -1;
}

}  // namespace

void __dudodSetError(DudodContext* c, int kind, const std::string& text) {
  c->err = kind;
  if (!text.empty()) c->errstr = text;
}

void dudodContextCloseFd(DudodContext* c) {
  // Resetting fd to -1 makes a second call harmless. That matters because several helpers close on
  // failure by themselves, and closing an old number twice could hit a descriptor opened since.
  if (c->fd > 0) {
    ::close(c->fd);
    c->fd = -1;
  }
}

// Turns an optional timeout into poll's form: absent gives -1, which waits without limit. An
// out-of-range value returns false and leaves msec untouched.
bool dudodTimeoutMsec(const std::optional<TimeVal>& tv, int64_t* msec) {
  if (!tv) {
    *msec = -1;
    return true;
  }
  if (tv->usec > 1000000 || tv->sec > __MAX_MSEC || tv->sec < 0 || tv->usec < 0) return false;
  // Microseconds round up, so a tiny timeout does not become 0, which poll treats as no wait: 0 s
  // and 1 us gives 1 ms, 1 s and 500 us gives 1001 ms. The clamp keeps the later cast to int in
  // range.
  int64_t ms = tv->sec * 1000 + (tv->usec + 999) / 1000;
  *msec = ms > INT_MAX ? INT_MAX : ms;
  return true;
}

int _dudodContextConnectTcp(DudodContext* c, const std::string& addr, int port,
                            const std::optional<TimeVal>& timeout,
                            const std::string& source_addr) {
  c->connection_type = DUDOD_CONN_TCP;
  c->tcp.port = port;
  c->tcp.host = addr;
  c->connect_timeout = timeout;
  int64_t msec = -1;
  if (!dudodTimeoutMsec(timeout, &msec)) {
    __dudodSetError(c, DUDOD_ERR_IO, "Invalid timeout specified");
    return DUDOD_ERR;
  }
  // Must be stored before the address walk, because connectOne reads it from the context to decide
  // whether to bind.
  c->tcp.source_addr = source_addr;
  AddrInfo servinfo;
  std::string rerr;
  if (!resolve(addr, port, &servinfo, &rerr)) {
    __dudodSetError(c, DUDOD_ERR_OTHER, rerr);
    return DUDOD_ERR;
  }
  return dudodConnectAddrList(c, servinfo.head, msec, ::connect);
}

// Takes the first address that connects or is in progress. The connect function is a parameter, so
// the walk can run with something other than the system call. At most one poll wait happens per
// walk, as a failed wait ends it, so msec bounds the whole list and not each address.
int dudodConnectAddrList(DudodContext* c, const addrinfo* list, int64_t msec, dudodConnectFn connectFn) {
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    int r = connectOne(c, ai, msec, connectFn);
    if (r < 0) return DUDOD_ERR;
    if (r == 0) continue;
    // connectOne left the socket non-blocking; a blocking context gets its mode back once the
    // connect is complete.
    if (isBlocking(c) && DudodSetBlocking(c, true) != DUDOD_OK) return DUDOD_ERR;
    if (dudodSetTcpNoDelay(c) != DUDOD_OK) return DUDOD_ERR;
    // On a non-blocking context this is set while the connect may still be pending.
    c->flags |= DUDOD_CONNECTED;
    return DUDOD_OK;
  }
  // Reached when the list is empty or when every address was skipped.
  __dudodSetError(c, DUDOD_ERR_OTHER, "Can't create socket : addr error");
  return DUDOD_ERR;
}

int dudodContextWaitReady(DudodContext* c, int64_t msec, int connectError) {
  if (connectError != EINPROGRESS) {
    __dudodSetError(c, DUDOD_ERR_IO, util::ErrnoText(connectError));
    dudodContextCloseFd(c);
    return DUDOD_ERR;
  }
  pollfd p{};
  p.fd = c->fd;
  p.events = POLLOUT;
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(msec));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) {
    // poll returns 0 on expiry without setting errno, so ETIMEDOUT is supplied here.
    setErrorFromErrno(c, DUDOD_ERR_IO, "poll(2): ", rc < 0 ? errno : ETIMEDOUT);
    dudodContextCloseFd(c);
    return DUDOD_ERR;
  }
  // A socket becomes writable when its connect fails as well, so only the pending socket error
  // tells the two apart.
  if (dudodCheckSocketError(c) != DUDOD_OK) {
    dudodContextCloseFd(c);
    return DUDOD_ERR;
  }
  return DUDOD_OK;
}

// Reading SO_ERROR also clears it, so a second call would not see the same failure. The descriptor
// stays open here; closing it is up to the caller.
int dudodCheckSocketError(DudodContext* c) {
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) {
    setErrorFromErrno(c, DUDOD_ERR_IO, "getsockopt(SO_ERROR): ", errno);
    return DUDOD_ERR;
  }
  if (soErr == 0) return DUDOD_OK;
  // The pending error's text, so a refused connect says why.
  __dudodSetError(c, DUDOD_ERR_IO, util::ErrnoText(soErr));
  return DUDOD_ERR;
}

// Asks about a pending connect by connecting again: EISCONN means it has completed, EALREADY or
// EINPROGRESS that it is still running. DUDOD_OK with completed false therefore means wait longer.
// On DUDOD_ERR nothing is recorded in the context.
int dudodCheckConnectDone(DudodContext* c, bool* completed) {
  *completed = false;
  if (::connect(c->fd, c->saddr.Ptr(), c->saddr.len) == 0 || errno == EISCONN) {
    *completed = true;
    return DUDOD_OK;
  }
  if (errno == EALREADY || errno == EINPROGRESS || errno == EAGAIN) return DUDOD_OK;
  return DUDOD_ERR;
}

// Turns off Nagle's algorithm, so a small command is not held back until earlier data is
// acknowledged.
int dudodSetTcpNoDelay(DudodContext* c) {
  int yes = 1;
  if (::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) < 0) {
    setErrorFromErrno(c, DUDOD_ERR_IO, "setsockopt(TCP_NODELAY): ", errno);
    dudodContextCloseFd(c);
    return DUDOD_ERR;
  }
  return DUDOD_OK;
}

int DudodSetBlocking(DudodContext* c, bool blocking) {
  int fl = ::fcntl(c->fd, F_GETFL);
  if (fl < 0) {
    setErrorFromErrno(c, DUDOD_ERR_IO, "fcntl(F_GETFL): ", errno);
    dudodContextCloseFd(c);
    return DUDOD_ERR;
  }
  // Changes the one bit and keeps the other status flags as they were read.
  fl = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
  if (::fcntl(c->fd, F_SETFL, fl) < 0) {
    setErrorFromErrno(c, DUDOD_ERR_IO, "fcntl(F_SETFL): ", errno);
    dudodContextCloseFd(c);
    return DUDOD_ERR;
  }
  return DUDOD_OK;
}

// Limits each blocking receive and send; a zero time means no limit. When the receive limit
// expires, recv fails with EAGAIN, which dudodNetRead reports as a timeout. Unlike the other
// setters here, a failure leaves the descriptor open.
int dudodContextSetTimeout(DudodContext* c, TimeVal tv) {
  timeval t{};
  t.tv_sec = tv.sec;
  t.tv_usec = tv.usec;
  if (::setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) < 0 ||
      ::setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t) < 0) {
    __dudodSetError(c, DUDOD_ERR_IO, "setsockopt(SO_RCVTIMEO)");
    return DUDOD_ERR;
  }
  return DUDOD_OK;
}

int64_t dudodNetRead(DudodContext* c, char* buf, size_t len) {
  ssize_t n = ::recv(c->fd, buf, len, 0);
  if (n > 0) return n;
  // Zero is taken as end of stream, so len must be above zero: an empty buffer would look like a
  // closed connection.
  if (n == 0) {
    __dudodSetError(c, DUDOD_ERR_EOF, "Server closed the connection");
    return -1;
  }
  int e = errno;
  // An interrupted read counts as nothing available, on a blocking context too, so 0 does not
  // prove the socket is drained.
  if (e == EINTR) return 0;
  if (e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT) {
    // On a blocking descriptor only a receive time-out ends a read this way.
    if (!isBlocking(c)) return 0;
    __dudodSetError(c, DUDOD_ERR_TIMEOUT, "recv timeout");
    return -1;
  }
  __dudodSetError(c, DUDOD_ERR_IO, "");
  return -1;
}

int64_t dudodNetWrite(DudodContext* c) {
  // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a SIGPIPE that could end
  // the process. A send may take just part of obuf, and the sent bytes are not removed here.
  ssize_t n = ::send(c->fd, c->obuf.Data(), static_cast<size_t>(c->obuf.Len()), MSG_NOSIGNAL);
  if (n >= 0) return n;
  int e = errno;
  if ((e == EAGAIN || e == EWOULDBLOCK) && !isBlocking(c)) return 0;
  if (e == EINTR) return 0;
  __dudodSetError(c, DUDOD_ERR_IO, "");
  return -1;
}

// TLS.

namespace {

// The peer address of host:port for the TLS layer.
util::Error peerAddrOf(const DudodContext* c, util::PeerAddr* out) {
  AddrInfo ai;
  std::string rerr;
  if (!resolve(c->tcp.host, c->tcp.port, &ai, &rerr)) return util::MakeError(rerr);
  const sockaddr* sa = ai.head->ai_addr;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // IPv4 peers are kept in their mapped form.
    out->ip.len = 16;
    std::memset(out->ip.b, 0, 16);
    out->ip.b[10] = 0xff;
    out->ip.b[11] = 0xff;
    std::memcpy(out->ip.b + 12, &in->sin_addr, 4);
    out->port = ntohs(in->sin_port);
  } else {
    // Stream lookups with AF_UNSPEC yield IPv4 or IPv6, so what is not AF_INET is read as IPv6.
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out->ip.len = 16;
    std::memcpy(out->ip.b, &in6->sin6_addr, 16);
    out->port = ntohs(in6->sin6_port);
  }
  return {};
}

// The name the peer's certificate must carry, and the name sent.
void expectServerName(SSL* ssl, const std::string& name) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  util::IP ip;
  // An IP literal is checked against the certificate's IP entries and is not sent, since the
  // server name extension carries DNS names only.
  if (util::IP::Parse(name, &ip)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    return;
  }
  SSL_set_tlsext_host_name(ssl, name.c_str());
  X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
}

std::unique_ptr<DudodTls> newTls(DudodContext* c, const util::TlsConfig& cfg,
                                 const std::string& serverName, util::Error* err) {
  util::PeerAddr peer;
  if (util::Error e = peerAddrOf(c, &peer); !e.ok()) {
    *err = e;
    return nullptr;
  }
  auto conn = util::TlsConn::New(cfg, c->fd, peer, err);
  if (!conn) return nullptr;
  if (!serverName.empty()) expectServerName(conn->ssl, serverName);
  auto tls = std::make_unique<DudodTls>();
  tls->conn = std::move(conn);
  return tls;
}

}  // namespace

// Attaches TLS without any handshake traffic; doTlsHandShake and then repeated isTlsConnected
// calls carry it on. The context changes only on success, and c->funcs is left as it is.
util::Error DudodInitiateSSLOnDudodContext(DudodContext* c, const util::TlsConfig& cfg,
                                           const std::string& serverName) {
  util::Error err;
  auto tls = newTls(c, cfg, serverName, &err);
  if (!tls) return err;
  c->privctx = std::move(tls);
  c->flags &= ~DUDOD_TLS_CONNECTED;
  return {};
}

util::Error DudodInitiateSSL(DudodContext* c, const util::TlsConfig& cfg,
                             const std::string& serverName) {
  if (!isBlocking(c)) return DudodInitiateSSLOnDudodContext(c, cfg, serverName);
  util::Error err;
  auto tls = newTls(c, cfg, serverName, &err);
  if (!tls) return err;
  // The handshake runs now, bounded, on the descriptor made non-blocking
  // for its duration.
  if (util::Error e = util::SetNonBlock(c->fd, true); !e.ok()) return e;
  err = tls->conn->HandshakeWithin(DUDOD_TLS_HANDSHAKE_MS, DUDOD_TLS_HANDSHAKE_MS);
  // Blocking mode is restored even after a failed handshake, and the handshake's error wins over
  // one from this call.
  if (util::Error e = util::SetNonBlock(c->fd, false); !e.ok() && err.ok()) err = e;
  if (!err.ok()) return err;
  // Installed only after success, so a failed handshake leaves privctx and the function table as
  // they were.
  c->privctx = std::move(tls);
  c->funcs = &dudodContextSSLFuncs;
  return {};
}

// Sends nothing: it marks the handshake as started and fixes its deadline. privctx must already be
// set.
void doTlsHandShake(DudodContext* c) {
  c->privctx->started = true;
  c->privctx->deadline = util::MsTime() + DUDOD_TLS_HANDSHAKE_MS;
}

// Advances the handshake by one step. False means either pending or failed; c->err is set in the
// failed case, while want tells a pending one which readiness to wait for.
bool isTlsConnected(DudodContext* c) {
  DudodTls* tls = c->privctx.get();
  util::Error err;
  int r = tls->conn->Handshake(&err);
  if (r == util::TLS_HS_DONE) return true;
  // The deadline is checked only after a step that did not finish, so a handshake completing late
  // still counts as done. Expiry is noticed only when this function is called.
  if (r != util::TLS_HS_FAILED && util::MsTime() > tls->deadline) err = util::MakeError("tls: handshake timeout");
  if (!err.ok()) {
    c->errstr = err.Text();
    c->err = DUDOD_ERR_TLS;
    return false;
  }
  tls->want = r;
  return false;
}

int64_t dudodSSLRead(DudodContext* c, char* buf, size_t len) {
  util::Error err;
  ssize_t n = c->privctx->conn->Read(buf, len, &err);
  if (n > 0) return n;
  if (n == 0) {
    __dudodSetError(c, DUDOD_ERR_EOF, "Server closed the connection");
    return -1;
  }
  // A negative count without an error means the TLS layer could not go on now, not that it broke.
  if (err.ok()) {
    if (!isBlocking(c)) return 0;
    // A blocking descriptor only stops this way on its receive time-out.
    __dudodSetError(c, DUDOD_ERR_TIMEOUT, "recv timeout");
    return -1;
  }
  __dudodSetError(c, DUDOD_ERR_IO, err.Text());
  return -1;
}

int64_t dudodSSLWrite(DudodContext* c) {
  util::Error err;
  ssize_t n = c->privctx->conn->Write(c->obuf.Data(), static_cast<size_t>(c->obuf.Len()), &err);
  if (n >= 0) return n;
  if (err.ok() && !isBlocking(c)) return 0;
  __dudodSetError(c, DUDOD_ERR_IO, err.Text());
  return -1;
}

// Destroys the TLS connection. dudodSSLRead and dudodSSLWrite dereference privctx, so neither may
// run afterwards unless TLS is attached again.
void dudodReleaseTls(DudodContext* c) { c->privctx.reset(); }

}  // namespace velk::hidudod
