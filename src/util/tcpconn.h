#pragma once
// A stream connection over a raw descriptor that the event loop owns, so a
// TLS layer can run on it. No buffering, no time-outs, no locking: blocking
// mode and time-outs are set on the descriptor itself.
#include <sys/types.h>

#include <cstddef>

#include "util/error.h"
#include "util/socket.h"

namespace velk::util {

struct TcpConn {
  int fd = -1;
  PeerAddr addr;  // the peer's address

  // One read system call. 0 with no error: end of stream. A failed call
  // reports 0 bytes and the would-block error, whatever the actual error.
  ssize_t Read(void* buf, size_t len, Error* err);
  // One write system call; its count (-1 on failure) and error.
  ssize_t Write(const void* buf, size_t len, Error* err);
  // Closes the descriptor; always succeeds.
  Error Close();
  // Both give the stored address, that of the peer.
  const PeerAddr& LocalAddr() const { return addr; }
  const PeerAddr& RemoteAddr() const { return addr; }
  // Deadlines are not supported on a loop descriptor: these do nothing.
  Error SetDeadline(int64_t) { return {}; }
  Error SetReadDeadline(int64_t) { return {}; }
  Error SetWriteDeadline(int64_t) { return {}; }
};

}  // namespace velk::util
