#pragma once
// The TCP proxy: relays every accepted connection, byte for byte, to one
// fixed remote address over plain TCP, terminating TLS on the listening
// side when enabled (standard TLS, or GM/T TLS through our own layer in
// tlcp_*.h and sm2.h). Reaches the server only over a connection; uses conf,
// log and util.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/every.h"
#include "proxy/tlcp_conn.h"
#include "util/accept_pause.h"
#include "util/error.h"
#include "util/side_service.h"
#include "util/tls.h"

namespace velk::proxy {

// Longest read of one side, and so the largest chunk relayed.
inline constexpr size_t PROXY_CHUNK = 65535;
// Connections at most, relayed or not yet: the proxy's share of the
// process's descriptors (conf::DescriptorShares), three each, within these
// two bounds. One more is closed at once.
inline constexpr int PROXY_MIN_CONNS = 4;
inline constexpr int PROXY_MAX_CONNS = 10000;
inline constexpr int PROXY_DESCRIPTORS_PER_CONN = 3;
// A TLS or GM/T TLS client must finish its handshake this long after accept.
inline constexpr int64_t PROXY_HANDSHAKE_MS = 10000;
// Connections accepted and not yet relayed (dialling, or waiting for their
// handshake) at most. Each holds a task, three descriptors of the process
// (client, remote, and the server's side of the remote) and a client slot.
// One more drops the oldest of them, so that clients that never finish a
// handshake cannot lock out the ones that do. Half of the connections, within
// these two bounds.
inline constexpr int PROXY_MIN_PENDING = 2;
inline constexpr int PROXY_MAX_PENDING = 1024;

// The process-wide proxy state, read once at start.
struct ProxySettings {
  std::string bind;
  int port = 0;
  std::string remoteIP;
  int remotePort = 0;
  std::string laddr;  // bind:port
  std::string raddr;  // remoteIP:remotePort
  bool cript = false;
  bool gm = false;
  std::string certPath;
};

ProxySettings get_proxy_cfg_items();
// The connections, and of them the unrelayed ones, a share of `share`
// descriptors allows.
int ProxyMaxConns(uint64_t share);
int ProxyMaxPending(int maxConns);

// One side of a relayed connection, non-blocking once relaying: its stream
// and the bytes read from the other side that it has not taken yet.
struct ProxySide {
  int fd = -1;
  util::TlsConn* tls = nullptr;
  TlcpConn* gm = nullptr;
  std::string out;
  size_t off = 0;
  uint32_t events = 0;          // what the relay loop waits for on fd
  bool watched = false;         // fd is in the relay loop's set
  bool readWantsWrite = false;  // a TLS read waits for the socket to take bytes
  bool writeWantsRead = false;  // a TLS write waits for bytes from the socket
  bool ended = false;           // the client sent its end of stream: not read any more
};

struct RelayLoop;
struct RelayPool;
struct Proxy;

// The connections accepted and not yet relayed, oldest first.
struct PendingSet {
  std::mutex mu;
  std::list<Proxy*> order;
};

// One relayed connection.
struct Proxy {
  uint64_t sentBytes = 0;      // client to remote
  uint64_t receivedBytes = 0;  // remote to client
  std::string laddr;
  std::string raddr;
  int lfd = -1;  // the accepted client
  std::unique_ptr<util::TlsConn> ltls;  // TLS of the client side, when on
  std::unique_ptr<TlcpConn> lgm;        // GM/T TLS of the client side, when on
  int64_t acceptedMs = 0;
  int rfd = -1;
  bool erred = false;
  ProxySide client, remote;
  std::atomic<int>* active = nullptr;  // the listener's count, less one at the end
  PendingSet* pending = nullptr;       // the listener's unrelayed ones
  std::list<Proxy*>::iterator pendingAt;
  bool inPending = false;              // under pending->mu
  RelayPool* relays = nullptr;          // where the relaying runs
  bool done = false;                    // ended; freed after the loop's round

  Proxy() = default;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Dial, then relay: true once a relay loop owns the connection (it logs
  // the closing line and closes both sides at the end); false when the
  // connection ended before that, already closed.
  bool Start();
  // The handshake of a TLS client side, then the hand-over to a relay loop;
  // false when the handshake failed.
  bool Pipe();
  // The closing line, then both sides closed.
  void Close();
  // Leaves the listener's set of unrelayed connections (once); before the
  // client side is closed, since the set may shut it down meanwhile.
  void LeavePending();
};

// The listening side: descriptor and, with TLS, its configuration.
struct Listener {
  int fd = -1;
  std::shared_ptr<util::TlsConfig> tls;
  std::shared_ptr<const GmCerts> gm;
  ProxySettings settings;
  std::atomic<int>* active = nullptr;  // relayed connections now
  int maxConns = PROXY_MAX_CONNS;
  PendingSet pending;  // accepted, not yet handed to a relay loop
  int maxPending = PROXY_MAX_PENDING;
  std::shared_ptr<RelayPool> relays;  // started by Serve
  log::Every droppedLog;              // accept task only
  util::AcceptPause acceptPause;      // accept task only
};

// The standard TLS server configuration from server.pem and server.key.
std::shared_ptr<util::TlsConfig> loadCerts(const std::string& dir, util::Error* err);
// The GM/T certificate list from SS (signing pair), CA (certificate only)
// and SE (encryption pair); the first failure is written out and answered.
std::shared_ptr<GmCerts> loadGmCerts(const std::string& dir, util::Error* err);

// Opens the listener as the settings ask; the start-up error otherwise
// (already logged).
util::Error Listen(const ProxySettings& s, Listener* out);
// Accepts until the listener is shut down (or no relay loop can start); each connection is dialled (and
// its TLS handshake run) on a task of its own, then relayed by one of a few
// event loops, so that one wake-up serves every ready connection. `serving`
// is called once the relay loops run, before the first accept.
void Serve(Listener* l, const std::function<void()>& serving = {});

// Start-up and the accept loop; ends the process when its first start
// fails, starts again on a failed allocation or when serving stops,
// reporting to `status` (never returns).
void Init(util::SideService& status);

}  // namespace velk::proxy
