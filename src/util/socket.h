#pragma once
// Thin layer over TCP sockets: options, connect, listen, accept, address
// texts and blocking reads and writes with a time-out. Every operation works
// on descriptors the caller owns and keeps no state.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace velk::util {

inline constexpr int CONNECT_NONE = 0;
inline constexpr int CONNECT_NONBLOCK = 1;
inline constexpr int CONNECT_BE_BINDING = 2;

// Shortest wait of the synchronous reads and writes, in milliseconds.
inline constexpr int64_t SYNCIO_RESOLUTIO = 10;
// Listen backlog of the server's listeners.
inline constexpr int LISTEN_BACKLOG = 511;

// Event mask of Wait.
inline constexpr int WAIT_READABLE = 1;
inline constexpr int WAIT_WRITABLE = 2;

// An IP address: empty, 4 bytes or 16 bytes.
struct IP {
  uint8_t b[16] = {};
  int len = 0;

  bool Empty() const { return len == 0; }
  // True for an IPv4 address, also in its IPv4-mapped IPv6 form; fills `v4`.
  bool To4(uint8_t v4[4]) const;
  // Dotted text for IPv4 (mapped or not), canonical text for IPv6.
  std::string String() const;
  static bool Parse(std::string_view text, IP* out);
};

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* Ptr() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

// Peer of an accepted connection: 16-byte IP (IPv4 peers mapped), port and,
// for IPv6 link-local peers, the zone (interface name or its index).
struct PeerAddr {
  IP ip;
  int port = 0;
  std::string zone;
};

// The longest keep-alive idle time the kernel takes, in seconds.
inline constexpr int64_t kMaxKeepAliveIdle = 32767;
// Keep-alive with `interval` seconds of idle time (brought into 1 to
// kMaxKeepAliveIdle), a probe every third of it and 3 probes.
Error SetKeepAlive(int fd, int64_t interval);
Error SetTcpNoDelay(int fd, int val);
Error SetSendTimeout(int fd, int64_t ms);
Error SetReadTimeout(int fd, int64_t ms);
Error SetReuseAddr(int fd);
Error SetIPV6Only(int fd);
// Makes the descriptor non-blocking (true) or blocking (false).
Error SetNonBlock(int fd, bool on);

// Connects to host:port, optionally bound to `source` (empty: none).
// Returns the descriptor or -1 with `err` set.
int tcpGenericConnect(const std::string& host, int port, const std::string& source, int flags, Error* err);

// One listening descriptor for `bind` ("*" and "::*" stand for any address).
int _tcpServer(const std::string& bind, int port, int family, int backlog, Error* err);

// Non-blocking listeners for every bind address ("-" in front: optional),
// in the order of the addresses.
Error ListenToPort(const std::vector<std::string>& binds, int port, std::vector<int>* fds);

int TcpAccept(int lfd, PeerAddr* peer, Error* err);

// Remote / local address of a connected socket; "" and -1 on failure.
std::string GetPeerName(int fd, int* port, Error* err = nullptr);
std::string GetSockName(int fd, int* port, Error* err = nullptr);

// Polls one descriptor: the ready mask, 0 on time-out.
int Wait(int fd, int mask, int64_t ms, Error* err);

int64_t SyncWrite(int fd, const char* buf, size_t len, int64_t timeoutMs, Error* err);
int64_t SyncRead(int fd, char* buf, size_t len, int64_t timeoutMs, Error* err);
// One line without its "\n" (and "\r"); at most size - 1 bytes are stored.
int64_t SyncReadLine(int fd, char* buf, size_t size, int64_t timeoutMs, Error* err);

// "[ip]:port" when the IP text holds ":", else "ip:port".
std::string FormatAddr(std::string_view ip, int port);

Error IpToSockaddr(int family, const IP& ip, int port, const std::string& zone, SockAddr* out);

}  // namespace velk::util
