#include "util/fd.h"

#include <unistd.h>

#include <cerrno>

namespace velk::util {

// close is not retried on EINTR: the descriptor is released either way, and
// a retry could close one another thread has just opened.
void Fd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) ::close(old);
}

Error Fd::Close() noexcept {
  int old = release();
  if (old < 0 || ::close(old) == 0) return {};
  return SysError("close", errno);
}

}  // namespace velk::util
