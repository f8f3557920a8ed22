/*
 * Opens, accepts and queries TCP sockets and moves bytes through them within a time limit.
 * Connecting and listening take the same path: resolve turns a host text into addresses, newSocket
 * makes the descriptor, and IpToSockaddr builds what bind or connect needs. An Fd holds a new
 * socket until all steps have succeeded; release then hands it to the caller, who must close it.
 * The synchronous reads and writes share one loop that alternates between a transfer and Wait.
 */
#include "util/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <shared_mutex>

#include "util/fd.h"
#include "util/fork.h"
#include "util/strconv.h"
#include "util/util.h"

namespace velk::util {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address; the IPv4 address takes the last 4.
const uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

struct Resolved {
  IP ip;
  // The scope index as decimal text, the form IpToSockaddr parses back; empty for index 0 and for
  // IPv4.
  std::string zone;
};

// The system resolver's addresses for `host`, in its order.
Error resolve(const std::string& host, std::vector<Resolved>* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    char buf[256];
    // EAI_SYSTEM means that the reason is in errno; the other codes have their own texts.
    std::string_view why = rc == EAI_SYSTEM ? ErrnoInto(buf, errno) : std::string_view(::gai_strerror(rc));
    return JoinError({"lookup ", host, ": ", why});
  }
  // Freed also when a copy below fails for want of memory.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(res, ::freeaddrinfo);
  out->clear();
  for (addrinfo* a = res; a; a = a->ai_next) {
    Resolved r;
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      std::memcpy(r.ip.b, &sin->sin_addr, 4);
      r.ip.len = 4;
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      std::memcpy(r.ip.b, &sin6->sin6_addr, 16);
      r.ip.len = 16;
      if (sin6->sin6_scope_id) r.zone = std::to_string(sin6->sin6_scope_id);
    } else {
      continue;
    }
    out->push_back(std::move(r));
  }
  // Success therefore means at least one address, which the callers' loops rely on.
  if (out->empty()) return JoinError({"lookup ", host, ": no such host"});
  return {};
}

// A new TCP socket, created under the fork lock.
Fd newSocket(int family, Error* err) {
  // The lock is held shared, so threads that open sockets do not keep one another out.
  // SOCK_CLOEXEC sets the flag in the same call, leaving no moment in which the descriptor exists
  // without it.
  std::shared_lock<ForkLocker> g(ForkLock());
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) *err = SysError("socket", errno);
  return fd;
}

Error setInt(int fd, int level, int opt, int val, const char* call) {
  if (::setsockopt(fd, level, opt, &val, sizeof val) != 0) return SysError(call, errno);
  return {};
}

Error setTimeval(int fd, int opt, int64_t ms, const char* call) {
  timeval tv{};
  // 1500 ms become 1 s and 500000 us. A value of 0 turns the time-out off.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0) return SysError(call, errno);
  return {};
}

std::string addrText(const sockaddr_storage& ss, int* port) {
  IP ip;
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(ip.b, &sin->sin_addr, 4);
    ip.len = 4;
    *port = ntohs(sin->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::memcpy(ip.b, &sin6->sin6_addr, 16);
    ip.len = 16;
    *port = ntohs(sin6->sin6_port);
  } else {
    *port = -1;
    // An empty text marks a family other than IPv4 and IPv6; sockName turns it into an error.
    return "";
  }
  return ip.String();
}

using NameCall = int (*)(int, sockaddr*, socklen_t*);

std::string sockName(NameCall call, const char* callName, int fd, int* port, Error* err) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (call(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // GetPeerName and GetSockName default err to null, so it is tested before use.
    if (err) *err = SysError(callName, errno);
    *port = -1;
    return "";
  }
  std::string s = addrText(ss, port);
  if (s.empty() && err) *err = MakeError("unsupported address family");
  return s;
}

// One connect attempt over every resolved address of `host`.
int connectOnce(const std::string& host, int port, const std::string& source, int flags, Error* err) {
  std::vector<Resolved> targets;
  if (Error e = resolve(host, &targets); !e.ok()) {
    *err = e;
    return -1;
  }
  // Holds the latest failure to make a socket or connect. Those two move on to the next address,
  // while a failed option or bind ends the whole attempt through fail.
  Error last;
  for (const Resolved& t : targets) {
    uint8_t v4[4];
    int family = t.ip.To4(v4) ? AF_INET : AF_INET6;
    Error e;
    Fd sock = newSocket(family, &e);
    if (!sock.valid()) {
      last = e;
      continue;
    }
    const int fd = sock.get();
    auto fail = [&](Error why) {
      *err = std::move(why);
      return -1;
    };
    if (Error r = SetReuseAddr(fd); !r.ok()) return fail(r);
    // This has to come before connect, which would otherwise block until the connection is made or
    // refused.
    if (flags & CONNECT_NONBLOCK) {
      if (Error r = SetNonBlock(fd, true); !r.ok()) return fail(r);
    }
    if (!source.empty()) {
      std::vector<Resolved> sources;
      if (Error r = resolve(source, &sources); !r.ok()) return fail(r);
      bool bound = false;
      Error bindErr;
      for (const Resolved& s : sources) {
        SockAddr sa;
        if (Error r = IpToSockaddr(family, s.ip, port, s.zone, &sa); !r.ok()) return fail(r);
        if (::bind(fd, sa.Ptr(), sa.len) == 0) {
          bound = true;
          break;
        }
        bindErr = SysError("bind", errno);
      }
      // The source list is not empty here, so bindErr holds the error of the last bind.
      if (!bound) return fail(bindErr);
    }
    SockAddr sa;
    if (Error r = IpToSockaddr(family, t.ip, port, t.zone, &sa); !r.ok()) return fail(r);
    int rc;
    do {
      rc = ::connect(fd, sa.Ptr(), sa.len);
    } while (rc != 0 && errno == EINTR && !(flags & CONNECT_NONBLOCK));
    if (rc == 0) return sock.release();
    // A connection still under way counts as success. The caller has to wait until the descriptor
    // is writable and then find out whether the connection was made.
    if ((errno == EINPROGRESS || errno == EINTR) && (flags & CONNECT_NONBLOCK)) return sock.release();
    last = SysError("connect", errno);
  }
  *err = last;
  return -1;
}

// Tells that the system lacks the protocol or address family, as on a host without IPv6.
// ListenToPort passes over such an address even when it is not marked optional.
bool familyUnavailable(int code) {
  return code == ENOPROTOOPT || code == EPROTONOSUPPORT || code == ESOCKTNOSUPPORT || code == EPFNOSUPPORT ||
         code == EAFNOSUPPORT;
}

Fd tcpServer(const std::string& bindAddr, int port, int family, int backlog, Error* err, bool* resolveFailed) {
  *resolveFailed = false;
  // The resolver does not know the star forms, so they become the numeric any-addresses.
  std::string addr = bindAddr == "*" ? "0.0.0.0" : bindAddr == "::*" ? "::" : bindAddr;
  std::vector<Resolved> addrs;
  if (Error e = resolve(addr, &addrs); !e.ok()) {
    *resolveFailed = true;
    *err = e;
    return {};
  }
  Fd sock;
  // Points into addrs, which must stay unchanged until the address has been used below.
  const Resolved* chosen = nullptr;
  for (const Resolved& r : addrs) {
    sock = newSocket(family, err);
    if (sock.valid()) {
      chosen = &r;
      break;
    }
  }
  if (!sock.valid()) return {};
  const int fd = sock.get();
  auto fail = [&](Error why) {
    *err = std::move(why);
    return Fd();
  };
  // An error text that cannot be made (memory) throws past the socket,
  // which closes on its way out.
  if (family == AF_INET6) {
    if (Error e = SetIPV6Only(fd); !e.ok()) return fail(e);
  }
  // Lets a restarted server bind its port while old connections are still in TIME_WAIT; it too
  // must precede bind.
  if (Error e = SetReuseAddr(fd); !e.ok()) return fail(e);
  SockAddr sa;
  if (Error e = IpToSockaddr(family, chosen->ip, port, chosen->zone, &sa); !e.ok()) return fail(e);
  if (::bind(fd, sa.Ptr(), sa.len) != 0) return fail(SysError("bind", errno));
  if (::listen(fd, backlog) != 0) return fail(SysError("listen", errno));
  return sock;
}

}  // namespace

bool IP::To4(uint8_t v4[4]) const {
  if (len == 4) {
    std::memcpy(v4, b, 4);
    return true;
  }
  if (len == 16 && std::memcmp(b, kV4Prefix, 12) == 0) {
    std::memcpy(v4, b + 12, 4);
    return true;
  }
  return false;
}

std::string IP::String() const {
  if (len == 0) return "<nil>";
  // INET6_ADDRSTRLEN has room for the longest text of either family.
  char buf[INET6_ADDRSTRLEN];
  uint8_t v4[4];
  if (To4(v4)) return ::inet_ntop(AF_INET, v4, buf, sizeof buf);
  return ::inet_ntop(AF_INET6, b, buf, sizeof buf);
}

bool IP::Parse(std::string_view text, IP* out) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string t(text);
  IP ip;
  if (::inet_pton(AF_INET, t.c_str(), ip.b) == 1) {
    ip.len = 4;
  } else if (::inet_pton(AF_INET6, t.c_str(), ip.b) == 1) {
    ip.len = 16;
  } else {
    return false;
  }
  *out = ip;
  return true;
}

Error SetKeepAlive(int fd, int64_t interval) {
  // Clamping comes before the cast, so a large interval cannot be cut to a wrong int.
  const int idle = static_cast<int>(std::clamp<int64_t>(interval, 1, kMaxKeepAliveIdle));
  if (Error e = setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt SO_KEEPALIVE"); !e.ok()) return e;
  if (Error e = setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle, "setsockopt TCP_KEEPIDLE"); !e.ok()) return e;
  // An interval of 300 gives probes 100 s apart, so a silent peer is dropped after about 300 + 3 *
  // 100 = 600 s. For 1 or 2 the division gives 0, which is raised to 1.
  int intvl = idle / 3;
  if (intvl == 0) intvl = 1;
  if (Error e = setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, intvl, "setsockopt TCP_KEEPINTVL"); !e.ok()) return e;
  return setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, 3, "setsockopt TCP_KEEPCNT");
}

Error SetTcpNoDelay(int fd, int val) {
  return setInt(fd, IPPROTO_TCP, TCP_NODELAY, val, "setsockopt TCP_NODELAY");
}

Error SetSendTimeout(int fd, int64_t ms) { return setTimeval(fd, SO_SNDTIMEO, ms, "setsockopt SO_SNDTIMEO"); }
Error SetReadTimeout(int fd, int64_t ms) { return setTimeval(fd, SO_RCVTIMEO, ms, "setsockopt SO_RCVTIMEO"); }
Error SetReuseAddr(int fd) { return setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt SO_REUSEADDR"); }
Error SetIPV6Only(int fd) { return setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1, "setsockopt IPV6_V6ONLY"); }

Error SetNonBlock(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return SysError("fcntl", errno);
  // Starts from the current flags so that the others are kept; the second call is skipped when
  // nothing changes.
  int want = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  if (want != fl && ::fcntl(fd, F_SETFL, want) != 0) return SysError("fcntl", errno);
  return {};
}

int tcpGenericConnect(const std::string& host, int port, const std::string& source, int flags, Error* err) {
  int fd = connectOnce(host, port, source, flags, err);
  // Any failure of the first attempt leads here, not just a failed bind.
  if (fd < 0 && !source.empty() && (flags & CONNECT_BE_BINDING)) {
    // Best effort: try again without the source address.
    *err = Error{};
    fd = connectOnce(host, port, "", flags, err);
  }
  return fd;
}

int _tcpServer(const std::string& bind, int port, int family, int backlog, Error* err) {
  // This flag matters to ListenToPort alone and is dropped here.
  bool resolveFailed = false;
  return tcpServer(bind, port, family, backlog, err, &resolveFailed).release();
}

Error ListenToPort(const std::vector<std::string>& binds, int port, std::vector<int>* fds) {
  // Holding the listeners as Fd closes those already opened when a later address fails. The
  // caller's list is written at the very end, so an error leaves it as it was.
  std::vector<Fd> opened;
  for (const std::string& b : binds) {
    // "-::1" gives optional, the address "::1" and, for its colon, IPv6. A host name has no colon
    // and is opened as IPv4.
    bool optional = !b.empty() && b[0] == '-';
    std::string addr = optional ? b.substr(1) : b;
    bool v6 = addr.find(':') != std::string::npos;
    Error err;
    bool resolveFailed = false;
    Fd fd = tcpServer(addr, port, v6 ? AF_INET6 : AF_INET, LISTEN_BACKLOG, &err, &resolveFailed);
    if (!fd.valid()) {
      // The "-" excuses an address that cannot be resolved. One that resolves but is already in
      // use still fails the call.
      if ((optional && resolveFailed) || familyUnavailable(err.code)) continue;
      std::string where = v6 ? "[" + addr + "]" : addr;
      return Error{err.code, "could not create server TCP listening socket " + where + ":" + std::to_string(port) +
                                 ": " + err.msg};
    }
    if (Error e = SetNonBlock(fd.get(), true); !e.ok()) return e;
    opened.push_back(std::move(fd));
  }
  // Reached with an empty bind list as well as when all addresses were passed over.
  if (opened.empty()) return MakeError("configured to not listen anywhere");
  std::vector<int> out;
  // Room is made before the first release, so push_back cannot throw while a released descriptor
  // has no owner.
  out.reserve(opened.size());
  for (Fd& fd : opened) out.push_back(fd.release());
  *fds = std::move(out);
  return {};
}

int TcpAccept(int lfd, PeerAddr* peer, Error* err) {
  sockaddr_storage ss{};
  int fd;
  for (;;) {
    // accept4 overwrites len, so it is set again for another try after EINTR.
    socklen_t len = sizeof ss;
    // Held through accept4, so a blocking listener would keep the lock for the whole wait. The
    // listeners from ListenToPort are non-blocking.
    std::shared_lock<ForkLocker> g(ForkLock());
    fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd >= 0 || errno != EINTR) break;
  }
  if (fd < 0) {
    *err = SysError("accept", errno);
    return -1;
  }
  if (peer) {
    *peer = PeerAddr{};
    if (ss.ss_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      // IPv4 peers are stored in mapped form, so both families yield 16 bytes. For another family
      // the peer stays empty with port 0.
      std::memcpy(peer->ip.b, kV4Prefix, 12);
      std::memcpy(peer->ip.b + 12, &sin->sin_addr, 4);
      peer->ip.len = 16;
      peer->port = ntohs(sin->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      std::memcpy(peer->ip.b, &sin6->sin6_addr, 16);
      peer->ip.len = 16;
      peer->port = ntohs(sin6->sin6_port);
      if (sin6->sin6_scope_id) {
        char name[IF_NAMESIZE];
        // The interface may have gone since the connection came in; its index then serves as the
        // zone.
        peer->zone = ::if_indextoname(sin6->sin6_scope_id, name) ? std::string(name)
                                                                  : std::to_string(sin6->sin6_scope_id);
      }
    }
  }
  return fd;
}

std::string GetPeerName(int fd, int* port, Error* err) {
  return sockName(::getpeername, "getpeername", fd, port, err);
}

std::string GetSockName(int fd, int* port, Error* err) {
  return sockName(::getsockname, "getsockname", fd, port, err);
}

// Waits once and reports an interrupting signal as an error instead of retrying. A negative ms
// makes poll wait without limit.
int Wait(int fd, int mask, int64_t ms, Error* err) {
  pollfd p{};
  p.fd = fd;
  if (mask & WAIT_READABLE) p.events |= POLLIN;
  if (mask & WAIT_WRITABLE) p.events |= POLLOUT;
  // Capped so that the cast to int cannot overflow.
  int timeout = ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
  int rc = ::poll(&p, 1, timeout);
  if (rc < 0) {
    *err = SysError("poll", errno);
    return 0;
  }
  if (rc == 0) return 0;
  int out = 0;
  if (p.revents & POLLIN) out |= WAIT_READABLE;
  // An error or hang-up counts as writable even if only reading was asked for, so that the caller
  // tries the descriptor and gets the real error.
  if (p.revents & (POLLOUT | POLLERR | POLLHUP)) out |= WAIT_WRITABLE;
  return out;
}

namespace {

// Shared loop of SyncWrite and SyncRead.
template <class Step>
int64_t syncLoop(int fd, size_t len, int64_t timeoutMs, int mask, Error* err, Step step) {
  // The clock is checked between steps, so the limit holds only for a descriptor that does not
  // block. On failure part of the data may already have been moved, and the count is not reported.
  int64_t start = MsTime();
  int64_t remaining = timeoutMs;
  size_t done = 0;
  for (;;) {
    // The transfer is tried before any waiting, so a ready descriptor needs no poll.
    ssize_t n = step(done);
    if (n < 0) {
      // Both codes mean "not now" and lead to the wait below. A read of 0 bytes means that the
      // peer closed, which ends the loop as a short read.
      if (errno != EAGAIN && errno != EINTR) {
        *err = ErrnoError(errno);
        return -1;
      }
    } else if (n == 0 && mask == WAIT_READABLE && len > 0) {
      *err = MakeError("short read");
      return -1;
    } else {
      done += static_cast<size_t>(n);
    }
    if (done == len) return static_cast<int64_t>(len);
    Error werr;
    // With 3 ms left it still waits up to 10, so the call can overrun its limit slightly. An error
    // of the wait is dropped, as the next transfer or the clock decides.
    Wait(fd, mask, remaining > SYNCIO_RESOLUTIO ? remaining : SYNCIO_RESOLUTIO, &werr);
    int64_t elapsed = MsTime() - start;
    // There is no further try once time is up, even if the wait has just found the descriptor
    // ready.
    if (elapsed >= timeoutMs) {
      *err = ErrnoError(ETIMEDOUT);
      return -1;
    }
    remaining = timeoutMs - elapsed;
  }
}

}  // namespace

int64_t SyncWrite(int fd, const char* buf, size_t len, int64_t timeoutMs, Error* err) {
  // Nothing to send, so the descriptor is not touched.
  if (len == 0) return 0;
  return syncLoop(fd, len, timeoutMs, WAIT_WRITABLE, err,
                  [&](size_t done) { return ::write(fd, buf + done, len - done); });
}

int64_t SyncRead(int fd, char* buf, size_t len, int64_t timeoutMs, Error* err) {
  if (len == 0) return 0;
  return syncLoop(fd, len, timeoutMs, WAIT_READABLE, err,
                  [&](size_t done) { return ::read(fd, buf + done, len - done); });
}

int64_t SyncReadLine(int fd, char* buf, size_t size, int64_t timeoutMs, Error* err) {
  if (size == 0) return 0;
  size_t n = 0;
  // One place is kept for the closing zero. With size 4 and the line "abcdef", "abc" is returned
  // and the rest stays unread for the next call.
  while (n < size - 1) {
    char c;
    // Reading single bytes leaves what follows the line in the socket. The time-out applies to
    // each byte, not to the whole line.
    if (SyncRead(fd, &c, 1, timeoutMs, err) < 0) return -1;
    if (c == '\n') {
      if (n > 0 && buf[n - 1] == '\r') n--;
      buf[n] = '\0';
      return static_cast<int64_t>(n);
    }
    buf[n++] = c;
  }
  buf[n] = '\0';
  return static_cast<int64_t>(n);
}

std::string FormatAddr(std::string_view ip, int port) {
  std::string out;
  // Without brackets the port could not be told from the last group of an IPv6 address: ::1 and
  // 6379 give [::1]:6379.
  if (ip.find(':') != std::string_view::npos) {
    out = "[";
    out += ip;
    out += "]";
  } else {
    out = ip;
  }
  return out + ":" + std::to_string(port);
}

Error IpToSockaddr(int family, const IP& ip, int port, const std::string& zone, SockAddr* out) {
  *out = SockAddr{};
  // The length stays 0 until the address is complete, so a failed call leaves no usable one
  // behind.
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out->ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    // An empty IP keeps these zeros and so becomes 0.0.0.0. The zone plays no part for IPv4.
    uint8_t v4[4] = {0, 0, 0, 0};
    if (!ip.Empty() && !ip.To4(v4)) return MakeError("non-IPv4 address " + ip.String());
    std::memcpy(&sin->sin_addr, v4, 4);
    out->len = sizeof(sockaddr_in);
    return {};
  }
  if (family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out->ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    uint8_t v4[4];
    bool any = ip.Empty() || (ip.To4(v4) && v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0);
    if (any) {
      // "::": all zero.
    } else if (ip.len == 4) {
      std::memcpy(&sin6->sin6_addr, kV4Prefix, 12);
      std::memcpy(reinterpret_cast<uint8_t*>(&sin6->sin6_addr) + 12, ip.b, 4);
    } else if (ip.len == 16) {
      std::memcpy(&sin6->sin6_addr, ip.b, 16);
    } else {
      return MakeError("non-IPv6 address " + ip.String());
    }
    if (!zone.empty()) {
      uint32_t id = 0;
      if (!ParseNumber(zone, &id))
        return JoinError({"parsing \"", zone, "\": invalid syntax"});
      sin6->sin6_scope_id = id;
    }
    out->len = sizeof(sockaddr_in6);
    return {};
  }
  return MakeError("invalid address family " + ip.String());
}

}  // namespace velk::util
