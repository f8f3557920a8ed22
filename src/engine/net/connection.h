#pragma once
// A TCP connection watched by the event loop, driven through a table of
// fifteen operations (plain sockets here; TLS has a table of its own).
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <string>

#include "engine/core/eventloop.h"
#include "util/error.h"

namespace velk::engine {

struct Connection;
using ConnectionCallbackFunc = void (*)(Connection* conn);

inline constexpr int CONN_STATE_NONE = 0;
inline constexpr int CONN_STATE_CONNECTING = 1;
inline constexpr int CONN_STATE_ACCEPTING = 2;
inline constexpr int CONN_STATE_CONNECTED = 3;
inline constexpr int CONN_STATE_CLOSED = 4;
inline constexpr int CONN_STATE_ERROR = 5;

inline constexpr int16_t CONN_FLAG_CLOSE_SCHEDULED = 1;
inline constexpr int16_t CONN_FLAG_WRITE_BARRIER = 2;

inline constexpr int CONN_TYPE_SOCKET = 1;
inline constexpr int CONN_TYPE_TLS = 2;

struct ConnectionType {
  FileProc ae_handler;
  int (*connect)(Connection* conn, const std::string& addr, int port, const std::string& srcAddr,
                 ConnectionCallbackFunc handler);
  ssize_t (*write)(Connection* conn, const void* data, size_t len);
  ssize_t (*read)(Connection* conn, void* buf, size_t len);
  void (*close)(Connection* conn);
  int (*accept)(Connection* conn, ConnectionCallbackFunc handler);
  int (*set_write_handler)(Connection* conn, ConnectionCallbackFunc handler, int barrier);
  int (*set_read_handler)(Connection* conn, ConnectionCallbackFunc handler);
  const util::Error& (*get_last_error)(Connection* conn);
  int (*blocking_connect)(Connection* conn, const std::string& addr, int port, int64_t timeoutMs);
  ssize_t (*sync_write)(Connection* conn, const void* data, size_t len, int64_t timeoutMs,
                        util::Error* err);
  ssize_t (*sync_read)(Connection* conn, void* buf, size_t len, int64_t timeoutMs,
                       util::Error* err);
  ssize_t (*sync_readline)(Connection* conn, char* buf, size_t len, int64_t timeoutMs,
                           util::Error* err);
  int (*get_type)(Connection* conn);
  // Gathering write; null where the transport has none (TLS).
  ssize_t (*writev)(Connection* conn, const iovec* iov, int count);
};

// The peer of a connection: IP text (IPv4 dotted, IPv6 canonical), port, zone.
struct ConnAddr {
  std::string ip;
  int port = 0;
  std::string zone;
  std::string String() const;  // as FormatAddr: "ip:port" or "[ip]:port"
};

// Ownership: the record lives until it is closed while no handler call holds
// it (refs 0); a close made inside a handler releases the descriptor at once
// and the record when the outermost handler call returns.
struct Connection {
  const ConnectionType* Ctype = nullptr;
  int State = CONN_STATE_NONE;
  int16_t flags = 0;
  int mask = 0;
  int refs = 0;
  util::Error last_err;
  void* private_data = nullptr;
  void* conn4ssl = nullptr;
  ConnectionCallbackFunc conn_handler = nullptr;
  ConnectionCallbackFunc write_handler = nullptr;
  ConnectionCallbackFunc read_handler = nullptr;
  int fd = -1;
  ConnAddr addr;
  bool readFinished = false;

  util::Error SetBlockingTimeout(int64_t ms);
  util::Error UnsetBlockingTimeout();
  util::Error SetUnBlockingTimeout(int64_t ms);
};

extern const ConnectionType CT_Socket;

// A connection over a plain socket (not TLS).
inline bool connIsPlainSocket(const Connection* conn) { return conn && conn->Ctype == &CT_Socket; }

// A plain-socket connection; `fd` -1 for an outgoing link not yet made.
Connection* NewSocketConnection(int fd, const ConnAddr& addr, int state);

// Runs the handler; 0 when the connection was closed meanwhile (the caller
// must not touch it again), else 1.
int callHandler(Connection* conn, ConnectionCallbackFunc handler);
// The socket's pending error: 0 and no error, or its number and error.
int connGetSocketError(Connection* conn, util::Error* err);
// Starts a non-blocking TCP connect for `conn`: C_OK with the descriptor set
// and the state CONNECTING, or C_ERR with the state ERROR and the error kept.
int connStartTcpConnect(Connection* conn, const std::string& addr, int port, const std::string& srcAddr);

int ConnNonBlock(Connection* conn);
int ConnEnableTcpNoDelay(Connection* conn);
int ConnKeepAlive(Connection* conn, int64_t interval);
// A client's socket: non-blocking, no delay, and the configured keep-alive.
void ConnSetClientOptions(Connection* conn);
// Records the write handler and whether it runs after the read (barrier 1).
void ConnSetWriteHandlerFields(Connection* conn, ConnectionCallbackFunc handler, int barrier);

// Holds the record alive across a handler call; the release deletes it when
// it was closed meanwhile and nothing else holds it.
void connIncrRefs(Connection* conn);
void connDecrRefs(Connection* conn);

// The plain-socket operations, shared by the TLS table where they fit.
void connSocketEventHandler(EventLoop* el, int fd, void* clientData, int mask);
// The state a plain-socket read or write result (bytes, or -errno) leaves
// the connection in, for reads and writes made outside the table.
void connSocketNoteRead(Connection* conn, ssize_t res);
void connSocketNoteWrite(Connection* conn, ssize_t res);

// The event loop connections register with: the engine's.
EventLoop* ConnEventLoop();


}  // namespace velk::engine
