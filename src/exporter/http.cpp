// Exporter start-up: the target, the HTTP or HTTPS listener and its routes.
#include "exporter/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "conf/conf.h"
#include "exporter/exporter.h"
#include "log/every.h"
#include "log/log.h"
#include "util/accept_pause.h"
#include "util/fd.h"
#include "util/side_service.h"
#include "util/socket.h"
#include "util/util.h"

namespace velk::exporter {

namespace {

struct KeyPairPaths {
  std::string cert;
  std::string key;
};

// The library parses requests and writes answers; accepting, the workers
// and the limits are ours.
class RequestHandler : public httplib::Server {
 public:
  bool Handle(httplib::Stream& s, bool closeConnection, bool& closed,
              const std::function<void(httplib::Request&)>& setup) {
    return process_request(s, closeConnection, closed, setup);
  }
};

}  // namespace

struct HttpConn;

struct HttpServer {
  RequestHandler handler;
  SSL_CTX* tls = nullptr;  // HTTPS when set
  KeyPairPaths paths;      // read by the certificate callback
  std::mutex mu;
  std::condition_variable ready;
  std::deque<HttpConn*> queue;     // a request arrives, waiting for a worker
  std::vector<HttpConn*> kept;     // kept alive by a worker, for the accept task
  bool stopped = false;            // serving ended: the workers leave once the queue is empty
  int workers = 0;                 // running
  int wake[2] = {-1, -1};          // a worker wakes the accept task through it
  std::atomic<int> open{0};        // connections now
  int maxOpen = HTTP_MAX_OPEN;     // connections at most
  log::Every refusalLog;           // accept task only
  util::AcceptPause acceptPause;   // accept task only

  HttpServer() = default;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer() {
    if (tls) SSL_CTX_free(tls);
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }
};

namespace {

// More than one length makes the request's end a guess: a body could pass
// for the next request. Answered 400, and the connection closes.
bool repeatedContentLength(const httplib::Request& req) {
  return req.get_header_value_count("Content-Length") > 1;
}

// Loads the pair on every handshake, so a replaced certificate is served
// from the next handshake on; a failed load fails that handshake.
int certCallback(SSL* ssl, void* arg) {
  const auto* p = static_cast<const KeyPairPaths*>(arg);
  log::Debugf("Load key pair: %s %s", p->cert.c_str(), p->key.c_str());
  if (SSL_use_certificate_chain_file(ssl, p->cert.c_str()) != 1) return 0;
  if (SSL_use_PrivateKey_file(ssl, p->key.c_str(), SSL_FILETYPE_PEM) != 1) return 0;
  return SSL_check_private_key(ssl) == 1 ? 1 : 0;
}

int tlsVersion(const std::string& text) {
  if (text == "TLS1.0") return TLS1_VERSION;
  if (text == "TLS1.1") return TLS1_1_VERSION;
  if (text == "TLS1.2") return TLS1_2_VERSION;
  if (text == "TLS1.3") return TLS1_3_VERSION;
  return -1;
}

void route(Exporter* e, const httplib::Request& req, httplib::Response& res) {
  HttpAnswer a = ServeHTTP(e, req.path);
  res.status = a.status;
  res.set_content(a.body, a.contentType.c_str());
}

// Waits until `fd` is ready for `events`; false once the deadline passed.
bool waitReady(int fd, short events, int64_t deadlineMs) {
  for (;;) {
    int64_t left = deadlineMs - util::MsTime();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Runs one TLS operation on the non-blocking socket until it is done or the
// deadline passes: its result when positive, 0 at a clean end, else -1.
template <class Op>
int tlsStep(SSL* ssl, int fd, int64_t deadlineMs, Op op) {
  for (;;) {
    ERR_clear_error();
    int r = op();
    if (r > 0) return r;
    int e = SSL_get_error(ssl, r);
    short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (ev == 0) return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    if (!waitReady(fd, ev, deadlineMs)) return -1;
  }
}

// The same for a plain socket operation.
template <class Op>
ssize_t plainStep(int fd, short ev, int64_t deadlineMs, Op op) {
  for (;;) {
    ssize_t r = op();
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!waitReady(fd, ev, deadlineMs)) return -1;
  }
}

void socketAddr(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
  }
  ip = buf;
}

}  // namespace

// One accepted connection, plain or TLS over a non-blocking socket: a read
// or write fails once the deadline passed, and the reads of one request stop
// after `readLeft` bytes.
class ConnStream final : public httplib::Stream {
 public:
  int64_t deadlineMs = 0;
  size_t readLeft = 0;
  bool answering = false;  // the answer's writing began, under a deadline of its own

  ConnStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  bool is_readable() const override { return buffered() || waitReady(fd_, POLLIN, deadlineMs); }
  bool is_writable() const override { return waitReady(fd_, POLLOUT, deadlineMs); }

  ssize_t read(char* ptr, size_t size) override {
    if (readLeft == 0) return -1;
    if (preOff_ < pre_.size()) {
      size_t n = std::min({size, pre_.size() - preOff_, readLeft});
      std::memcpy(ptr, pre_.data() + preOff_, n);
      preOff_ += n;
      readLeft -= n;
      if (preOff_ == pre_.size()) {
        pre_.clear();
        preOff_ = 0;
      }
      return static_cast<ssize_t>(n);
    }
    if (off_ == len_) {
      ssize_t n = receive();
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min({size, len_ - off_, readLeft});
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    readLeft -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!answering) {
      answering = true;
      deadlineMs = util::MsTime() + HTTP_IO_TIMEOUT_SEC * 1000;
    }
    int len = static_cast<int>(std::min<size_t>(size, INT_MAX));
    if (ssl_) {
      int n = tlsStep(ssl_, fd_, deadlineMs, [&] { return SSL_write(ssl_, ptr, len); });
      return n > 0 ? n : -1;
    }
    return plainStep(fd_, POLLOUT, deadlineMs, [&] { return ::send(fd_, ptr, size, MSG_NOSIGNAL); });
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { socketAddr(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { socketAddr(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  bool buffered() const { return preOff_ < pre_.size() || off_ < len_ || (ssl_ && SSL_pending(ssl_) > 0); }
  bool Handshake() { return tlsStep(ssl_, fd_, deadlineMs, [&] { return SSL_accept(ssl_); }) > 0; }

  // A plain connection's input taken without waiting, up to the bound of a
  // request's head: 1 once the head's end (or the bound) is in, 0 while
  // more is to come, -1 when the peer is gone.
  int Gather() {
    char tmp[4096];
    while (pre_.size() < HTTP_MAX_REQUEST_HEAD) {
      if (headIn()) return 1;
      ssize_t n = ::recv(fd_, tmp, std::min(sizeof tmp, HTTP_MAX_REQUEST_HEAD - pre_.size()), 0);
      if (n > 0) {
        pre_.append(tmp, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return -1;
      } else if (errno != EINTR) {
        return 0;
      }
    }
    return 1;
  }

 private:
  ssize_t receive() {
    if (ssl_) return tlsStep(ssl_, fd_, deadlineMs, [&] { return SSL_read(ssl_, buf_, sizeof buf_); });
    return plainStep(fd_, POLLIN, deadlineMs, [&] { return ::recv(fd_, buf_, sizeof buf_, 0); });
  }

  bool headIn() const {
    return pre_.find("\r\n\r\n", preOff_) != std::string::npos || pre_.find("\n\n", preOff_) != std::string::npos;
  }

  int fd_;
  SSL* ssl_;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
  std::string pre_;  // input gathered before a worker took the connection
  size_t preOff_ = 0;
};

namespace {

// Closes a connection. With input possibly left unread, our side is ended
// first and a little more of theirs taken and dropped, so that the close
// does not turn into a reset that destroys the answer in flight.
void closeConnection(int fd, SSL* ssl, bool unread) {
  util::Fd owned(fd);
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  if (unread) {
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    size_t left = HTTP_MAX_REQUEST_HEAD;
    int64_t deadline = util::MsTime() + 1000;
    while (left > 0 && waitReady(fd, POLLIN, deadline)) {
      ssize_t n = ::recv(fd, buf, std::min(sizeof buf, left), 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
      if (n > 0) left -= static_cast<size_t>(n);
    }
  }
}

}  // namespace

// One accepted connection. The accept task holds it while it waits for a
// request (for a plain one, until its line and headers are in); a worker
// while the request is read and answered.
struct HttpConn {
  int fd = -1;
  SSL* ssl = nullptr;
  ConnStream stream;
  bool handshaken = false;
  int served = 0;
  bool headBegun = false;  // a kept-alive connection's next request began to arrive
  int64_t deadlineMs = 0;  // of the wait, then of the request's head

  HttpConn(int f, SSL* s) : fd(f), ssl(s), stream(f, s) {}
};

namespace {

void closeConn(HttpServer* srv, HttpConn* c, bool unread) {
  closeConnection(c->fd, c->ssl, unread);
  delete c;
  srv->open--;
}

// Reads and answers the requests that have arrived. True when the
// connection stays open for a next request; false once it is closed.
bool serveRequests(HttpServer* srv, HttpConn* c) {
  ConnStream& s = c->stream;
  s.deadlineMs = c->deadlineMs;
  if (c->ssl && !c->handshaken && !(c->handshaken = s.Handshake())) {
    closeConn(srv, c, false);
    return false;
  }
  for (;;) {
    s.readLeft = HTTP_MAX_REQUEST_HEAD;
    s.answering = false;
    bool parsed = false, body = false, closed = false;
    bool last = ++c->served >= HTTP_KEEPALIVE_MAX;
    bool ok = srv->handler.Handle(s, last, closed, [&](httplib::Request& req) {
      parsed = true;
      body = req.has_header("Transfer-Encoding") || repeatedContentLength(req) ||
             (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
      if (!body) return;
      req.headers.erase("Connection");
      req.headers.emplace("Connection", "close");
    });
    bool unread = !parsed || body;
    if (!ok || closed || unread || last) {
      closeConn(srv, c, unread);
      return false;
    }
    if (!s.buffered()) return true;
    s.deadlineMs = util::MsTime() + HTTP_HEAD_TIMEOUT_MS;
  }
}

// Gives a kept-alive connection back to the accept task; closes it once
// serving ended.
void keep(HttpServer* srv, HttpConn* c) {
  bool stopped;
  {
    std::lock_guard<std::mutex> g(srv->mu);
    stopped = srv->stopped;
    if (!stopped) srv->kept.push_back(c);
  }
  if (stopped) {
    closeConn(srv, c, false);
    return;
  }
  char b = 1;
  while (::write(srv->wake[1], &b, 1) < 0 && errno == EINTR) {
  }
}

void worker(std::shared_ptr<HttpServer> srv) {
  util::NameThread("exporter-http");
  for (;;) {
    HttpConn* c;
    {
      std::unique_lock<std::mutex> g(srv->mu);
      srv->ready.wait(g, [&] { return !srv->queue.empty() || srv->stopped; });
      if (srv->queue.empty()) {
        srv->workers--;
        srv->ready.notify_all();
        return;
      }
      c = srv->queue.front();
      srv->queue.pop_front();
    }
    // Out of memory answering: the connection is closed, the worker goes on.
    bool open = true;
    try {
      if (serveRequests(srv.get(), c)) keep(srv.get(), c);
      open = false;
    } catch (const std::bad_alloc&) {
    }
    if (open) closeConn(srv.get(), c, false);
  }
}

// Starts the workers; how many could start.
int startWorkers(const std::shared_ptr<HttpServer>& srv) {
  int started = 0;
  try {
    // Detached: a worker holds the server it serves and leaves once it is
    // stopped and its queue is empty; stopServing waits on the worker count.
    for (; started < HTTP_MAX_CONNS; started++) std::thread(worker, srv).detach();
  } catch (const std::system_error& e) {
    log::Warnf("exporter: %d of %d HTTP workers started: %s", started, HTTP_MAX_CONNS, e.what());
  } catch (const std::bad_alloc&) {
    // None: the start-up's own failure, tried again as a whole.
    if (started == 0) throw;
    log::Warnf("exporter: %d of %d HTTP workers started: out of memory", started, HTTP_MAX_CONNS);
  }
  return started;
}

// Accept failures that pass: the connection waits in the backlog meanwhile,
// or is gone.
bool transientAcceptError(int code) {
  return util::AcceptOutOfResources(code) || code == ECONNABORTED || code == EPROTO || code == EPERM ||
         code == EAGAIN || code == EWOULDBLOCK || code == EINTR;
}

// The accept task's connections waiting for a request, oldest first.
using Waiting = std::deque<HttpConn*>;

// Connections accepted at most per round of the accept task.
constexpr int HTTP_ACCEPT_BATCH = 64;

// Makes room for one more connection: the oldest waiting one is closed;
// false when none waits and the new one must go.
bool makeRoom(HttpServer* srv, Waiting& waiting) {
  if (srv->open.load() < srv->maxOpen) return true;
  if (srv->refusalLog.Due(util::MsTime()))
    log::Warnf("exporter: %d HTTP connections open already, closing the oldest idle one", srv->maxOpen);
  if (waiting.empty()) return false;
  closeConn(srv, waiting.front(), false);
  waiting.pop_front();
  return true;
}

// Accepts one connection into the waiting ones: false when none was
// there, or accepting failed (`err` set when the listener is done).
bool acceptOne(HttpServer* srv, int lfd, Waiting& waiting, util::Error* err) {
  int fd = util::TcpAccept(lfd, nullptr, err);
  if (fd < 0) {
    if (!transientAcceptError(err->code)) return false;
    util::Error failed = std::move(*err);
    *err = {};
    if (failed.code != EAGAIN && failed.code != EWOULDBLOCK && failed.code != EINTR)
      util::AcceptFailed(&srv->acceptPause, failed, "exporter: " + failed.Text());
    return false;
  }
  SSL* ssl = nullptr;
  if (!makeRoom(srv, waiting) || !util::SetNonBlock(fd, true).ok() ||
      (srv->tls && (!(ssl = SSL_new(srv->tls)) || SSL_set_fd(ssl, fd) != 1))) {
    closeConnection(fd, ssl, false);
    return true;
  }
  // Out of memory: this connection is closed.
  std::unique_ptr<HttpConn> c;
  try {
    c = std::make_unique<HttpConn>(fd, ssl);
    c->deadlineMs = util::MsTime() + HTTP_HEAD_TIMEOUT_MS;
    waiting.push_back(c.get());
  } catch (const std::bad_alloc&) {
    closeConnection(fd, ssl, false);
    return true;
  }
  c.release();
  srv->open++;
  return true;
}

// Takes the connections workers kept alive.
void takeKept(HttpServer* srv, Waiting& waiting) {
  char buf[256];
  while (::read(srv->wake[0], buf, sizeof buf) > 0) {
  }
  std::vector<HttpConn*> kept;
  {
    std::lock_guard<std::mutex> g(srv->mu);
    kept.swap(srv->kept);
  }
  int64_t deadline = util::MsTime() + HTTP_IDLE_TIMEOUT_SEC * 1000;
  for (HttpConn* c : kept) {
    c->deadlineMs = deadline;
    c->headBegun = false;
    try {
      waiting.push_back(c);
    } catch (const std::bad_alloc&) {
      closeConn(srv, c, false);
    }
  }
}

void dispatch(HttpServer* srv, HttpConn* c) {
  try {
    std::lock_guard<std::mutex> g(srv->mu);
    srv->queue.push_back(c);
  } catch (const std::bad_alloc&) {
    closeConn(srv, c, false);
    return;
  }
  srv->ready.notify_one();
}

// A waiting connection with input: a TLS one goes to a worker at once (its
// handshake runs there), a plain one once its request's line and headers
// are in. True while it keeps waiting.
bool takeInput(HttpServer* srv, HttpConn* c, int64_t now) {
  // A kept-alive connection's next request has its head bound from its
  // first byte.
  if (c->served > 0 && !c->headBegun) {
    c->headBegun = true;
    c->deadlineMs = now + HTTP_HEAD_TIMEOUT_MS;
  }
  int got = c->ssl ? 1 : c->stream.Gather();
  if (got < 0) closeConn(srv, c, false);
  if (got > 0) dispatch(srv, c);
  return got == 0;
}

// takeInput, with a connection whose input cannot be held (memory refused)
// closed: the bytes it read are lost with it.
bool takeInputOrClose(HttpServer* srv, HttpConn* c, int64_t now) {
  try {
    return takeInput(srv, c, now);
  } catch (const std::bad_alloc&) {
    closeConn(srv, c, false);
    return false;
  }
}

// One round of the accept task: waits for the listener, the wake-up pipe
// and the waiting connections, then accepts, dispatches and expires.
util::Error acceptRound(HttpServer* srv, int lfd, Waiting& waiting) {
  std::vector<pollfd> fds = {{lfd, POLLIN, 0}, {srv->wake[0], POLLIN, 0}};
  int64_t now = util::MsTime();
  int64_t wait = 1000;
  for (HttpConn* c : waiting) {
    fds.push_back({c->fd, POLLIN, 0});
    wait = std::min(wait, std::max<int64_t>(0, c->deadlineMs - now));
  }
  if (::poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0 && errno != EINTR)
    return util::ErrnoError(errno);
  now = util::MsTime();
  // Gone ones are struck out in place: nothing here throws.
  for (size_t i = 0; i < waiting.size(); i++) {
    HttpConn* c = waiting[i];
    if (fds[i + 2].revents && !takeInputOrClose(srv, c, now)) {
      waiting[i] = nullptr;
    } else if (now >= c->deadlineMs) {
      closeConn(srv, c, false);
      waiting[i] = nullptr;
    }
  }
  std::erase(waiting, nullptr);
  if (fds[1].revents) takeKept(srv, waiting);
  util::Error err;
  for (int i = 0; fds[0].revents && i < HTTP_ACCEPT_BATCH && acceptOne(srv, lfd, waiting, &err); i++) {
  }
  return err;
}

// Serving ended: the connections waiting or kept are closed, and the
// workers leave once they answered the ones they have; waits for them, so
// that what their routes use may go.
void stopServing(HttpServer* srv, Waiting& waiting) {
  std::vector<HttpConn*> kept;
  {
    std::lock_guard<std::mutex> g(srv->mu);
    srv->stopped = true;
    kept.swap(srv->kept);
  }
  srv->ready.notify_all();
  for (HttpConn* c : kept) closeConn(srv, c, false);
  for (HttpConn* c : waiting) closeConn(srv, c, false);
  waiting.clear();
  std::unique_lock<std::mutex> g(srv->mu);
  srv->ready.wait(g, [&] { return srv->workers == 0; });
}

}  // namespace

util::Error CheckServerTLS(const std::string& certFile, const std::string& keyFile,
                           const std::string& minVersion) {
  log::Debugf("Load key pair: %s %s", certFile.c_str(), keyFile.c_str());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  bool ok = ctx && SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1;
  SSL_CTX_free(ctx);
  if (!ok) return util::MakeError("tls: failed to load key pair " + certFile + " " + keyFile);
  if (tlsVersion(minVersion) < 0)
    return util::MakeError("configured minimum TLS version unknown: '" + minVersion + "'");
  return {};
}

int HttpMaxOpen(uint64_t share) {
  return static_cast<int>(std::clamp<uint64_t>(share, HTTP_MIN_OPEN, HTTP_MAX_OPEN));
}

std::shared_ptr<HttpServer> NewHttpServer(Exporter* e, bool https, const std::string& certFile,
                                          const std::string& keyFile, int maxOpen) {
  auto srv = std::make_shared<HttpServer>();
  srv->maxOpen = maxOpen;
  if (https) {
    srv->paths = {certFile, keyFile};
    srv->tls = SSL_CTX_new(TLS_server_method());
    if (!srv->tls) return nullptr;
    SSL_CTX_set_min_proto_version(srv->tls, TLS1_2_VERSION);
    SSL_CTX_set_options(srv->tls, SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(srv->tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_cert_cb(srv->tls, certCallback, &srv->paths);
  }
  srv->handler.set_keep_alive_timeout(HTTP_IDLE_TIMEOUT_SEC);
  srv->handler.set_keep_alive_max_count(HTTP_KEEPALIVE_MAX);
  // Every request is answered before its body would be read; the routes
  // take none.
  srv->handler.set_pre_routing_handler([e](const httplib::Request& req, httplib::Response& res) {
    if (repeatedContentLength(req)) res.status = 400;
    else if (req.method == "GET" || req.method == "HEAD" || req.method == "POST") route(e, req, res);
    else res.status = 404;
    return httplib::Server::HandlerResponse::Handled;
  });
  return srv;
}

util::Error ListenAndServe(const std::shared_ptr<HttpServer>& srv, const std::string& host, int port,
                           const std::function<void()>& listening) {
  util::Error err;
  int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  // Closed when serving ends (a failed allocation included), so that
  // another start finds its port free.
  util::Fd listener(util::_tcpServer(host, port, family, util::LISTEN_BACKLOG, &err));
  int lfd = listener.get();
  if (lfd < 0) return err;
  if (err = util::SetNonBlock(lfd, true); !err.ok()) return err;
  if (listening) listening();
  if (::pipe2(srv->wake, O_NONBLOCK | O_CLOEXEC) != 0) return util::ErrnoError(errno);
  // Before the workers: once they run, nothing may throw out of here.
  Waiting waiting;
  int started = startWorkers(srv);
  if (started == 0) return util::MakeError("exporter: no HTTP worker could start");
  {
    std::lock_guard<std::mutex> g(srv->mu);
    srv->workers = started;
  }
  for (;;) {
    // Out of memory before a round changed anything: the next round tries again.
    try {
      if (err = acceptRound(srv.get(), lfd, waiting); !err.ok()) break;
    } catch (const std::bad_alloc&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  stopServing(srv.get(), waiting);
  return err;
}

namespace {

// One start of the exporter (util::SideStart): serves until serving stops.
// A first start that fails ends the process; a later one answers why.
util::Error serveExporter(bool mayEnd, const std::function<void()>& serving) {
  util::NameThread("exporter");
  auto fail = [mayEnd](const std::string& text) {
    if (mayEnd) log::Fatal(text);
    return util::MakeError(std::string(text));
  };
  // The published record only: CONFIG SET edits the sectioned one on the
  // event loop meanwhile.
  conf::ConfPtr c = conf::GetConf();
  std::string scheme = "dudod://";
  int64_t port = c->Port;
  std::shared_ptr<util::TlsConfig> tls;
  if (port == 0) {
    util::Error err;
    tls = util::CreateTlsConfig4Client(c->SSLTlsClientCertFile, c->SSLTlsClientKeyFile, c->SSLTlsCaCertFile,
                                       c->SSLTlsCaCertDir, "yes", &err);
    if (!tls) log::Errorf("prometheus matrics cannot create tls config: %s\n", err.Text().c_str());
    scheme = "dudods://";
    port = c->SSLPort;
  }
  std::string host = c->Bind.empty() ? "" : c->Bind[0];
  std::string target = scheme + host + ":" + std::to_string(port);
  log::Info("VELK Metrics Exporter");
  Options o;
  o.VelkAddr = target;
  o.Password = c->RequirePass;
  o.Namespace = c->ExporterNameSpace;
  o.MetricsPath = c->MetricsPath;
  o.Registry = nullptr;  // a new, empty one of the exporter's own
  o.ConnectionTimeoutsMs = std::chrono::duration_cast<std::chrono::milliseconds>(c->ExporterConnectionTimeout).count();
  o.TlsConfig = tls;
  o.IsTlsConnection = c->Port == 0;
  o.ExportClientList = c->ExporterExportClientList;
  o.ConfigCommandName = "CONFIG";
  o.CheckKeysBatchSize = 1000;
  o.CheckStreams = c->ExporterCheckStreams;
  std::unique_ptr<Exporter> exp;
  if (util::Error err = NewVelkExporter(o, &exp); !err.ok()) return fail(err.Text());
  std::string listen = c->ExporterBind;
  int listenPort = static_cast<int>(c->ExpoterPort);
  std::string addr = listen + ":" + std::to_string(listenPort);
  std::string certFile, keyFile;
  if (c->ExporterEnableHTTPS) {
    certFile = c->ExporterCertPath + "/server.pem";
    keyFile = c->ExporterCertPath + "/server.key";
    if (!util::PathExists(certFile)) return fail("err tls certification file no exist: " + certFile + " ");
    if (!util::PathExists(keyFile)) return fail("err tls certification key file no exist: " + keyFile + " ");
    if (util::Error err = CheckServerTLS(certFile, keyFile, "TLS1.2"); !err.ok()) return fail(err.Text());
  }
  log::Infof("Providing prometheus metrics at %s", addr.c_str());
  int maxOpen = HttpMaxOpen(c->Descriptors.exporter);
  log::Infof("exporter: at most %d HTTP connections open, of %llu descriptors", maxOpen,
             static_cast<unsigned long long>(c->Descriptors.limit));
  // exp lives as long as serving: a failed allocation before the workers
  // start takes both away.
  auto srv = NewHttpServer(exp.get(), c->ExporterEnableHTTPS, certFile, keyFile, maxOpen);
  if (!srv) return fail("exporter: cannot create the TLS context");
  bool listened = false;
  util::Error err = ListenAndServe(srv, listen, listenPort, [&] {
    listened = true;
    serving();
  });
  if (!listened) return fail("listen tcp " + addr + ": " + err.Text());
  return util::MakeError("at " + addr + ": " + err.Text());
}

}  // namespace

// A start that met a failed allocation, or serving that stopped once it
// listened, starts again a while later, what it held released (the
// listener's port included); ListenAndServe's rounds and the workers take
// care of their own failures.
void StartPrometheusExporterServer(util::SideService& status) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  util::RunSideService(status, serveExporter);
}

}  // namespace velk::exporter
