// The plain TCP connection type.
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "define/define.h"
#include "engine/net/connection.h"
#include "log/log.h"
#include "util/fd.h"
#include "util/socket.h"

namespace velk::engine {

using define::C_ERR;
using define::C_OK;

// The record takes over fd, and its close operation closes it. If the allocation or the address
// copy throws, fd remains the caller's to close. Nothing is registered with the event loop until a
// connect or a set-handler call does so.
Connection* NewSocketConnection(int fd, const ConnAddr& addr, int state) {
  // Released once made: a failed copy of the address leaves nothing behind.
  auto conn = std::make_unique<Connection>();
  conn->Ctype = &CT_Socket;
  conn->fd = fd;
  conn->addr = addr;
  conn->State = state;
  return conn.release();
}

// Serves one event: first the outcome of a pending connect, then the read and write handlers. The
// hold taken here keeps conn valid between handlers: refs goes 0 to 1 here, 2 inside callHandler
// and back to 1, so a handler that closes the connection leaves the deletion to the final
// connDecrRefs.
void connSocketEventHandler(EventLoop*, int, void* clientData, int mask) {
  auto* conn = static_cast<Connection*>(clientData);
  if (!conn) log::Fatal("connection event without a connection");
  connIncrRefs(conn);
  if (conn->State == CONN_STATE_CONNECTING && (mask & AE_WRITABLE) && conn->conn_handler) {
    util::Error err;
    // Writable means the connect has ended, not that it succeeded. The handler runs in both cases
    // and must look at State, which is set before the call.
    if (connGetSocketError(conn, &err) != 0) {
      conn->last_err = err;
      conn->State = CONN_STATE_ERROR;
    } else {
      conn->State = CONN_STATE_CONNECTED;
    }
    // The writable event was registered for the connect alone. It is removed before the connect
    // handler runs, so that a write handler installed there keeps its new registration.
    if (!conn->write_handler) {
      if (EventLoop* el = ConnEventLoop()) el->DeleteFileEvent(conn->fd, AE_WRITABLE);
    }
    if (!callHandler(conn, conn->conn_handler)) {
      connDecrRefs(conn);
      return;
    }
    conn->conn_handler = nullptr;
  }
  // Without the barrier the read handler runs before the write handler; with it the write comes
  // first and the read after.
  bool invert = conn->flags & CONN_FLAG_WRITE_BARRIER;
  // Evaluated after the connect handler, so handlers it installed can run on this same event. The
  // pointer is read again at the call, so a handler cleared in between arrives as null, which
  // callHandler skips.
  bool callWrite = (mask & AE_WRITABLE) && conn->write_handler;
  bool callRead = (mask & AE_READABLE) && conn->read_handler;
  if (!invert && callRead) {
    if (!callHandler(conn, conn->read_handler)) return connDecrRefs(conn);
  }
  if (callWrite) {
    if (!callHandler(conn, conn->write_handler)) return connDecrRefs(conn);
  }
  if (invert && callRead) {
    if (!callHandler(conn, conn->read_handler)) return connDecrRefs(conn);
  }
  connDecrRefs(conn);
}

static int connSocketConnect(Connection* conn, const std::string& addr, int port,
                             const std::string& srcAddr, ConnectionCallbackFunc handler) {
  if (connStartTcpConnect(conn, addr, port, srcAddr) == C_ERR) return C_ERR;
  // Kept until the writable event, where connSocketEventHandler runs it once. Until then State
  // stays CONNECTING.
  conn->conn_handler = handler;
  if (EventLoop* el = ConnEventLoop())
    el->CreateFileEvent(conn->fd, AE_WRITABLE, conn->Ctype->ae_handler, conn);
  return C_OK;
}

void connSocketNoteWrite(Connection* conn, ssize_t res) {
  // EAGAIN says only that the socket cannot proceed now, so neither the state nor last_err
  // changes.
  if (res >= 0 || res == -EAGAIN) return;
  conn->last_err = util::ErrnoError(static_cast<int>(-res));
  // Only a CONNECTED link turns to ERROR. A link still CONNECTING keeps its state, which
  // connSocketEventHandler needs to recognise the end of the connect; last_err is stored either
  // way.
  if (conn->State == CONN_STATE_CONNECTED) conn->State = CONN_STATE_ERROR;
}

void connSocketNoteRead(Connection* conn, ssize_t res) {
  // Zero bytes is the peer's end of stream. It only marks the state: the descriptor stays open and
  // registered until the owner closes the connection.
  if (res == 0) {
    conn->State = CONN_STATE_CLOSED;
    return;
  }
  connSocketNoteWrite(conn, res);
}

// The result as bytes or -errno, errno kept for the caller.
static ssize_t withErrno(ssize_t n) { return n < 0 ? -errno : n; }

static ssize_t connSocketWrite(Connection* conn, const void* data, size_t len) {
  ssize_t n = ::write(conn->fd, data, len);
  connSocketNoteWrite(conn, withErrno(n));
  return n;
}

static ssize_t connSocketWritev(Connection* conn, const iovec* iov, int count) {
  ssize_t n = ::writev(conn->fd, iov, count);
  connSocketNoteWrite(conn, withErrno(n));
  return n;
}

static ssize_t connSocketRead(Connection* conn, void* buf, size_t len) {
  ssize_t n = ::read(conn->fd, buf, len);
  connSocketNoteRead(conn, withErrno(n));
  return n;
}

static void connSocketClose(Connection* conn) {
  if (conn->fd != -1) {
    if (EventLoop* el = ConnEventLoop()) {
      // Events are removed while the descriptor is still open, since after the close its number
      // may be reused by another connection, whose registration would then be hit.
      el->DeleteFileEvent(conn->fd, AE_READABLE);
      el->DeleteFileEvent(conn->fd, AE_WRITABLE);
    }
    ::close(conn->fd);
    // Makes a second close skip the socket work and go on to the deletion, which is how a close
    // made inside a handler is completed.
    conn->fd = -1;
  }
  conn->flags |= CONN_FLAG_CLOSE_SCHEDULED;
  // A handler call still holds the record: the last release deletes it.
  if (conn->refs == 0) delete conn;
}

static int connSocketAccept(Connection* conn, ConnectionCallbackFunc handler) {
  if (conn->State != CONN_STATE_ACCEPTING) return C_ERR;
  conn->State = CONN_STATE_CONNECTED;
  // With this extra hold callHandler ends at refs 1, not 0, so it cannot delete the record. The
  // plain decrement afterwards does not delete it either, unlike connDecrRefs.
  conn->refs++;
  int ok = callHandler(conn, handler);
  conn->refs--;
  // A handler that closed the connection leaves the record to the owner's
  // own close, which the failure result asks for.
  return ok ? C_OK : C_ERR;
}

static int connSocketSetWriteHandler(Connection* conn, ConnectionCallbackFunc handler,
                                     int barrier) {
  // The handler and barrier are recorded before the loop is consulted, so they stay set even when
  // C_ERR is returned.
  ConnSetWriteHandlerFields(conn, handler, barrier);
  EventLoop* el = ConnEventLoop();
  if (!el) return C_ERR;
  if (!handler) {
    el->DeleteFileEvent(conn->fd, AE_WRITABLE);
  } else if (el->CreateFileEvent(conn->fd, AE_WRITABLE, conn->Ctype->ae_handler, conn) != 0) {
    return C_ERR;
  }
  return C_OK;
}

static int connSocketSetReadHandler(Connection* conn, ConnectionCallbackFunc handler) {
  conn->read_handler = handler;
  EventLoop* el = ConnEventLoop();
  if (!el) return C_ERR;
  // A null handler stops read events; a write registration on the same descriptor is separate and
  // stays.
  if (!handler) {
    el->DeleteFileEvent(conn->fd, AE_READABLE);
  } else if (el->CreateFileEvent(conn->fd, AE_READABLE, conn->Ctype->ae_handler, conn) != 0) {
    return C_ERR;
  }
  return C_OK;
}

static const util::Error& connSocketGetLastError(Connection* conn) { return conn->last_err; }

static int connSocketBlockingConnect(Connection* conn, const std::string& addr, int port,
                                     int64_t timeoutMs) {
  util::Error err;
  // Closed on a failure until the connection holds it.
  util::Fd fd(util::tcpGenericConnect(addr, port, "", util::CONNECT_NONBLOCK, &err));
  if (!fd.valid()) {
    conn->State = CONN_STATE_ERROR;
    conn->last_err = err;
    return C_ERR;
  }
  int ready = util::Wait(fd.get(), util::WAIT_WRITABLE, timeoutMs, &err);
  // Two failures meet here: the wait itself failed and err says why, or it ended without the
  // socket turning writable, which is reported as a timeout.
  if (!err.ok() || !(ready & util::WAIT_WRITABLE)) {
    conn->State = CONN_STATE_ERROR;
    conn->last_err = !err.ok() ? err : util::MakeError("connection timeout");
    return C_ERR;
  }
  // Writable also means failed: a refused connect shows as a pending error.
  conn->fd = fd.get();
  util::Error sockErr;
  if (connGetSocketError(conn, &sockErr) != 0) {
    // The descriptor was only lent for the check above. fd closes it on return, so conn must not
    // keep its number.
    conn->fd = -1;
    conn->State = CONN_STATE_ERROR;
    conn->last_err = sockErr;
    return C_ERR;
  }
  // Ownership passes to conn here. Nothing in this function switches the socket back to blocking
  // mode; the sync operations take a timeout of their own.
  conn->fd = fd.release();
  conn->State = CONN_STATE_CONNECTED;
  return C_OK;
}

// The sync operations report through err and the result alone: State and last_err are not updated,
// unlike with the plain write and read.
static ssize_t connSocketSyncWrite(Connection* conn, const void* data, size_t len,
                                   int64_t timeoutMs, util::Error* err) {
  return util::SyncWrite(conn->fd, static_cast<const char*>(data), len, timeoutMs, err);
}

static ssize_t connSocketSyncRead(Connection* conn, void* buf, size_t len, int64_t timeoutMs,
                                  util::Error* err) {
  return util::SyncRead(conn->fd, static_cast<char*>(buf), len, timeoutMs, err);
}

static ssize_t connSocketSyncReadLine(Connection* conn, char* buf, size_t len, int64_t timeoutMs,
                                      util::Error* err) {
  return util::SyncReadLine(conn->fd, buf, len, timeoutMs, err);
}

static int connSocketGetType(Connection*) { return CONN_TYPE_SOCKET; }

// Filled by position, so the order must follow the fields of ConnectionType. Entries of the same
// signature, such as sync_write's neighbours, could be swapped without a compile error.
const ConnectionType CT_Socket = {
    connSocketEventHandler,    connSocketConnect,      connSocketWrite,
    connSocketRead,            connSocketClose,        connSocketAccept,
    connSocketSetWriteHandler, connSocketSetReadHandler, connSocketGetLastError,
    connSocketBlockingConnect, connSocketSyncWrite,    connSocketSyncRead,
    connSocketSyncReadLine,    connSocketGetType,      connSocketWritev,
};

}  // namespace velk::engine
