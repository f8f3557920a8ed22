#pragma once
// Sends and receives on many sockets in one system call, through a ring the
// kernel shares with the calling thread (one ring per thread, set up on first
// use). Where the kernel offers no ring, or the process may not use one,
// nothing runs and callers make one call per socket.
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace velk::util {

// An operation's result before it ran: the caller does it the plain way.
inline constexpr ssize_t BATCH_NOT_RUN = INT64_MIN;

// `result` is the bytes moved, -errno, or BATCH_NOT_RUN.
struct BatchSend {
  int fd = -1;
  const iovec* iov = nullptr;
  int iovcnt = 0;
  ssize_t result = BATCH_NOT_RUN;
};

struct BatchRecv {
  int fd = -1;
  void* buf = nullptr;
  size_t len = 0;
  ssize_t result = BATCH_NOT_RUN;
};

// Whether this thread can batch: its ring is up or can be set up.
bool BatchIOAvailable();
// Runs every operation without waiting on a socket (a full or empty socket
// gives -EAGAIN, a closed peer 0 on receive). False when nothing ran.
bool RunSends(BatchSend* ops, size_t n);
bool RunRecvs(BatchRecv* ops, size_t n);
// Switches batching off or on for the whole process (tests of the plain path).
void SetBatchIOEnabled(bool on);

}  // namespace velk::util
