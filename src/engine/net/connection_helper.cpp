// Operations shared by every connection kind.
#include <sys/socket.h>

#include <cerrno>
#include <new>

#include "conf/conf.h"
#include "define/define.h"
#include "engine/net/connection.h"
#include "engine/core/engine.h"
#include "log/log.h"
#include "util/socket.h"

namespace velk::engine {

std::string ConnAddr::String() const { return util::FormatAddr(ip, port); }

EventLoop* ConnEventLoop() { return globalEngine ? globalEngine->el : nullptr; }

void connIncrRefs(Connection* conn) { conn->refs++; }

// The close reached here can be the second one. For a plain socket it then finds fd at -1 and only
// deletes the record, so conn must not be used after the last release.
void connDecrRefs(Connection* conn) {
  if (--conn->refs == 0 && (conn->flags & CONN_FLAG_CLOSE_SCHEDULED)) conn->Ctype->close(conn);
}

// A handler that failed for want of memory: the socket is shut down, so its
// owner meets a closed connection on the next event and closes it its own
// way (a client is freed, a replication or bus link dropped and redialled).
void connOutOfMemory(Connection* conn) {
  log::Write(define::LEVEL_WARN, {}, "Out of memory serving a connection: it is closed");
  // fd is already -1 when the handler closed the connection before memory ran out.
  if (conn->fd >= 0) ::shutdown(conn->fd, SHUT_RDWR);
}

int callHandler(Connection* conn, ConnectionCallbackFunc handler) {
  connIncrRefs(conn);
  if (handler) {
    // Caught here so that the hold taken above is still dropped and the failure stays with this
    // one connection.
    try {
      handler(conn);
    } catch (const std::bad_alloc&) {
      connOutOfMemory(conn);
    }
  }
  conn->refs--;
  // Tested whatever refs is: in a nested call, where refs falls from 2 to 1, the result is still 0
  // but the record is left to the outer holder.
  if (conn->flags & CONN_FLAG_CLOSE_SCHEDULED) {
    if (conn->refs == 0) conn->Ctype->close(conn);
    return 0;
  }
  return 1;
}

// Returns -1 when the query itself fails, else the pending errno, such as ECONNREFUSED after a
// refused connect. Reading SO_ERROR also clears it, so a caller that needs the error must keep it
// from this call.
int connGetSocketError(Connection* conn, util::Error* err) {
  int sockerr = 0;
  socklen_t len = sizeof sockerr;
  if (getsockopt(conn->fd, SOL_SOCKET, SO_ERROR, &sockerr, &len) == -1) {
    int e = errno;
    if (err) *err = util::ErrnoError(e);
    return -1;
  }
  if (sockerr != 0) {
    if (err) *err = util::ErrnoError(sockerr);
    return sockerr;
  }
  if (err) *err = util::Error{};
  return 0;
}

static util::Error setNonBlocking(int fd, bool nonBlock) { return util::SetNonBlock(fd, nonBlock); }

// The send timeout is set first; if that fails, the read timeout stays as it was.
static util::Error setTimeouts(int fd, int64_t ms) {
  if (util::Error e = util::SetSendTimeout(fd, ms); !e.ok()) return e;
  return util::SetReadTimeout(fd, ms);
}

util::Error Connection::SetBlockingTimeout(int64_t ms) {
  if (util::Error e = setNonBlocking(fd, false); !e.ok()) return e;
  return setTimeouts(fd, ms);
}

// Undoes SetBlockingTimeout: non-blocking mode returns first, then both timeouts are set to 0. If
// the mode cannot be changed, the timeouts are left alone.
util::Error Connection::UnsetBlockingTimeout() {
  if (util::Error e = setNonBlocking(fd, true); !e.ok()) return e;
  return setTimeouts(fd, 0);
}

util::Error Connection::SetUnBlockingTimeout(int64_t ms) {
  if (util::Error e = setNonBlocking(fd, true); !e.ok()) return e;
  return setTimeouts(fd, ms);
}

int ConnNonBlock(Connection* conn) {
  if (conn->fd == -1) return define::C_ERR;
  return !setNonBlocking(conn->fd, true).ok() ? define::C_ERR : define::C_OK;
}

int ConnEnableTcpNoDelay(Connection* conn) {
  if (conn->fd == -1) return define::C_ERR;
  return !util::SetTcpNoDelay(conn->fd, 1).ok() ? define::C_ERR : define::C_OK;
}

int ConnKeepAlive(Connection* conn, int64_t interval) {
  if (conn->fd == -1) return define::C_ERR;
  return !util::SetKeepAlive(conn->fd, interval).ok() ? define::C_ERR : define::C_OK;
}

// Each option is tried on its own and its result ignored, so a refused one does not stop the
// others. Keep-alive needs a loaded configuration with a positive interval.
void ConnSetClientOptions(Connection* conn) {
  ConnNonBlock(conn);
  ConnEnableTcpNoDelay(conn);
  auto cf = CurrentConf();
  if (cf && cf->TcpKeepAlive > 0) ConnKeepAlive(conn, cf->TcpKeepAlive);
}

void ConnSetWriteHandlerFields(Connection* conn, ConnectionCallbackFunc handler, int barrier) {
  conn->write_handler = handler;
  // Each call decides the flag afresh: a value other than 1 clears a barrier set earlier.
  if (barrier == 1)
    conn->flags |= CONN_FLAG_WRITE_BARRIER;
  else
    conn->flags &= ~CONN_FLAG_WRITE_BARRIER;
}

// C_OK means only that the connect was started. Whether it succeeded is learned once the socket
// turns writable, from its pending error.
int connStartTcpConnect(Connection* conn, const std::string& addr, int port, const std::string& srcAddr) {
  util::Error err;
  int fd = util::tcpGenericConnect(addr, port, srcAddr,
                                   util::CONNECT_NONBLOCK | util::CONNECT_BE_BINDING, &err);
  if (fd == -1) {
    conn->State = CONN_STATE_ERROR;
    conn->last_err = err;
    return define::C_ERR;
  }
  conn->fd = fd;
  conn->State = CONN_STATE_CONNECTING;
  return define::C_OK;
}

}  // namespace velk::engine
