#include "util/tcpconn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velk::util {

ssize_t TcpConn::Read(void* buf, size_t len, Error* err) {
  ssize_t n = ::read(fd, buf, len);
  if (n < 0) {
    // Every failure counts as temporary; a reset shows later as end of stream.
    if (err) *err = ErrnoError(EAGAIN);
    return 0;
  }
  if (err) *err = Error{};
  return n;
}

ssize_t TcpConn::Write(const void* buf, size_t len, Error* err) {
  // MSG_NOSIGNAL: a closed peer is an error, not a signal.
  ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) n = ::write(fd, buf, len);
  if (err) *err = n < 0 ? ErrnoError(errno) : Error{};
  return n;
}

Error TcpConn::Close() {
  ::close(fd);
  return {};
}

}  // namespace velk::util
