#include "proxy/relay.h"

#include <openssl/ssl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <system_error>
#include <chrono>
#include <cstring>
#include <thread>

#include "log/log.h"
#include "util/util.h"

namespace velk::proxy {

namespace {

constexpr int MAX_RELAY_LOOPS = 4;
constexpr uintptr_t REMOTE_BIT = 1;

bool held(const ProxySide& s) {
  return (s.tls && s.tls->Pending() > 0) || (s.gm && s.gm->Pending() > 0);
}

// Bytes read; 0 at end of stream; -1 with `err` empty when nothing is ready.
ssize_t sideRead(ProxySide& s, char* buf, size_t len, util::Error* err) {
  if (s.tls) {
    ssize_t n = s.tls->Read(buf, len, err);
    s.readWantsWrite = n < 0 && err->ok() && SSL_want_write(s.tls->ssl);
    return n;
  }
  if (s.gm) return s.gm->Read(buf, len, err);
  ssize_t n = ::read(s.fd, buf, len);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
  *err = util::ErrnoError(errno);
  return -1;
}

// Bytes written; -1 with `err` empty when the side takes nothing now.
ssize_t sideWrite(ProxySide& s, const char* p, size_t len, util::Error* err) {
  if (s.tls) {
    ssize_t n = s.tls->Write(p, len, err);
    s.writeWantsRead = n < 0 && err->ok() && SSL_want_read(s.tls->ssl);
    return n;
  }
  if (s.gm) return s.gm->Write(p, len, err);
  ssize_t n = ::send(s.fd, p, len, MSG_NOSIGNAL);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
  *err = util::ErrnoError(errno);
  return -1;
}

// Writes what it can of the waiting bytes. A write error drops them: the
// next read on that side ends the relay.
void sideFlush(ProxySide& s) {
  while (s.off < s.out.size()) {
    util::Error err;
    ssize_t n = sideWrite(s, s.out.data() + s.off, s.out.size() - s.off, &err);
    if (n > 0) {
      s.off += static_cast<size_t>(n);
      continue;
    }
    if (err.ok()) return;
    break;
  }
  s.out.clear();
  s.off = 0;
}

// The client's end of stream goes on to the remote side, whose replies are
// still relayed until it closes. Nothing waits for the remote then: every
// byte read from the client was written or sits in remote.out.
void halfClose(Proxy* p) {
  p->client.ended = true;
  ::shutdown(p->remote.fd, SHUT_WR);
}

// Moves chunks from `from` to `to` while `to` takes them at once: each read
// is written whole before the next, the rest of a partial write waits in
// to.out. False when the connection ended (end of stream of the remote,
// or a failure); the client's end of stream only half-closes it.
bool pump(Proxy* p, ProxySide& from, ProxySide& to, uint64_t* count, std::string& buf) {
  while (to.out.empty()) {
    util::Error err;
    ssize_t n = sideRead(from, buf.data(), buf.size(), &err);
    if (n == 0 && err.ok() && &from == &p->client) {
      halfClose(p);
      return true;
    }
    if (n == 0 || !err.ok()) {
      if (!err.ok() && !p->erred) log::Warnf("Read failed '%s'\n", err.Text().c_str());
      p->erred = p->erred || !err.ok();
      // What was read before the end still goes out, as far as it can.
      sideFlush(to);
      return false;
    }
    if (n < 0) return true;
    *count += static_cast<uint64_t>(n);
    size_t len = static_cast<size_t>(n), sent = 0;
    while (sent < len) {
      util::Error werr;
      ssize_t w = sideWrite(to, buf.data() + sent, len - sent, &werr);
      if (w <= 0) {
        if (werr.ok()) to.out.assign(buf.data() + sent, len - sent);
        break;
      }
      sent += static_cast<size_t>(w);
    }
    // A plain socket tells again when more is there; a TLS layer may hold
    // decrypted bytes the socket no longer shows.
    if (!held(from)) return true;
  }
  return true;
}

void watch(int ep, Proxy* p, ProxySide& s, ProxySide& other, uintptr_t tag) {
  uint32_t want = 0;
  if ((other.out.empty() && !s.ended) || s.writeWantsRead) want |= EPOLLIN;
  if (!s.out.empty() || s.readWantsWrite) want |= EPOLLOUT;
  if (s.watched && want == s.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = reinterpret_cast<uintptr_t>(p) | tag;
  epoll_ctl(ep, s.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s.fd, &ev);
  s.watched = true;
  s.events = want;
}

// One readiness event of one side; false when the connection ended.
bool service(Proxy* p, bool isRemote, uint32_t ev, std::string& buf) {
  ProxySide& s = isRemote ? p->remote : p->client;
  ProxySide& o = isRemote ? p->client : p->remote;
  uint64_t* inCount = isRemote ? &p->receivedBytes : &p->sentBytes;
  uint64_t* outCount = isRemote ? &p->sentBytes : &p->receivedBytes;
  bool broken = ev & (EPOLLERR | EPOLLHUP);
  if (broken && !o.out.empty()) {
    sideFlush(o);
    return false;
  }
  if (!s.out.empty() && (broken || (ev & EPOLLOUT) || (s.writeWantsRead && (ev & EPOLLIN)))) {
    sideFlush(s);
    // The other side may go on, at once when its layer holds bytes.
    if (s.out.empty() && held(o) && !pump(p, o, s, outCount, buf)) return false;
  }
  if (s.ended) return !broken;
  if (o.out.empty() && (broken || (ev & EPOLLIN) || (s.readWantsWrite && (ev & EPOLLOUT))))
    return pump(p, s, o, inCount, buf);
  return true;
}

// service, with a connection whose bytes cannot be held (memory refused, or
// the crypto library failing for want of it) ended and logged instead of the
// loop.
bool serviceOrClose(Proxy* p, bool isRemote, uint32_t ev, std::string& buf) {
  try {
    return service(p, isRemote, ev, buf);
  } catch (const std::exception& e) {
    log::Warnf("proxy: %s, closing a connection", EndedBy(e));
    return false;
  }
}

// A child forked meanwhile may hold copies of the sockets, which closing
// ours leaves open: their events would still name the freed connection.
void unwatch(int ep, ProxySide& s) {
  if (s.watched) epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
  s.watched = false;
}

void finish(int ep, Proxy* p) {
  unwatch(ep, p->client);
  unwatch(ep, p->remote);
  p->Close();
  p->active->fetch_sub(1);
  p->done = true;
}

void begin(int ep, Proxy* p, std::string& buf) {
  watch(ep, p, p->client, p->remote, 0);
  watch(ep, p, p->remote, p->client, REMOTE_BIT);
  // Bytes that came with the end of the handshake.
  if (held(p->client) && !pump(p, p->client, p->remote, &p->sentBytes, buf)) {
    finish(ep, p);
    delete p;
    return;
  }
  watch(ep, p, p->client, p->remote, 0);
  watch(ep, p, p->remote, p->client, REMOTE_BIT);
}

// begin, with a connection whose bytes cannot be held closed instead of the loop.
void beginOrClose(int ep, Proxy* p, std::string& buf) {
  try {
    begin(ep, p, buf);
  } catch (const std::exception& e) {
    log::Warnf("proxy: %s, closing a connection", EndedBy(e));
    finish(ep, p);
    delete p;
  }
}

// Holds the pool for as long as the loop runs.
void runLoop(std::shared_ptr<RelayPool> pool, RelayLoop* loop) {
  (void)pool;
  util::NameThread("proxy-relay");
  constexpr int kEvents = 256;
  std::string buf;
  // Room for every connection a round can end, so that ending one never
  // allocates; while memory is short the loop's connections wait for it.
  std::vector<Proxy*> ended, taken;
  for (;;) {
    try {
      buf.assign(PROXY_CHUNK, '\0');
      ended.reserve(kEvents);
      break;
    } catch (const std::bad_alloc&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  epoll_event evs[kEvents];
  for (;;) {
    int n = epoll_wait(loop->ep, evs, kEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Warnf("proxy: relay loop stopped: %s", std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; i++) {
      uintptr_t tag = evs[i].data.u64;
      if (tag == 0) {
        uint64_t v;
        (void)::read(loop->wake, &v, sizeof v);
        {
          std::lock_guard<std::mutex> g(loop->mu);
          taken.swap(loop->incoming);
        }
        for (Proxy* p : taken) beginOrClose(loop->ep, p, buf);
        taken.clear();
        continue;
      }
      auto* p = reinterpret_cast<Proxy*>(tag & ~REMOTE_BIT);
      if (p->done) continue;
      if (!serviceOrClose(p, tag & REMOTE_BIT, evs[i].events, buf)) {
        finish(loop->ep, p);
        ended.push_back(p);
        continue;
      }
      watch(loop->ep, p, p->client, p->remote, 0);
      watch(loop->ep, p, p->remote, p->client, REMOTE_BIT);
    }
    // Freed only now: a later event of this round may still name it.
    for (Proxy* p : ended) delete p;
    ended.clear();
  }
}

int loopCount() {
  cpu_set_t set;
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return cpus < 1 ? 1 : cpus > MAX_RELAY_LOOPS ? MAX_RELAY_LOOPS : cpus;
}

}  // namespace

RelayLoop::~RelayLoop() {
  if (ep >= 0) ::close(ep);
  if (wake >= 0) ::close(wake);
}

std::shared_ptr<RelayPool> StartRelays(util::Error* err) {
  auto pool = std::make_shared<RelayPool>();
  pool->loops.reserve(MAX_RELAY_LOOPS);
  for (int i = loopCount(); i > 0; i--) {
    auto loop = std::make_unique<RelayLoop>();
    loop->ep = epoll_create1(EPOLL_CLOEXEC);
    loop->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (loop->ep < 0 || loop->wake < 0 || epoll_ctl(loop->ep, EPOLL_CTL_ADD, loop->wake, &ev) < 0) {
      *err = util::ErrnoError(errno);
      break;
    }
    pool->loops.push_back(std::move(loop));
  }
  size_t started = 0;
  bool outOfMemory = false;
  try {
    // Detached: each loop holds the pool it serves and runs for the life of
    // the process.
    for (; started < pool->loops.size(); started++) std::thread(runLoop, pool, pool->loops[started].get()).detach();
  } catch (const std::system_error& e) {
    *err = util::MakeError(e.what());
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  // Loops without a task of their own take no connections.
  pool->loops.resize(started);
  if (pool->loops.empty() && outOfMemory) throw std::bad_alloc();
  if (pool->loops.empty()) return nullptr;
  *err = {};
  return pool;
}

void HandOver(RelayPool* pool, Proxy* p) {
  RelayLoop* loop = pool->loops[pool->next.fetch_add(1) % pool->loops.size()].get();
  {
    std::lock_guard<std::mutex> g(loop->mu);
    loop->incoming.push_back(p);
  }
  uint64_t one = 1;
  (void)::write(loop->wake, &one, sizeof one);
}

}  // namespace velk::proxy
