#include "util/batchio.h"

#include <liburing.h>
#include <sys/socket.h>

#include <atomic>
#include <algorithm>
#include <cerrno>

namespace velk::util {

namespace {

constexpr unsigned kRingDepth = 256;

std::atomic<bool> enabled{true};
// Set once a kernel refused a ring: no other thread tries again.
std::atomic<bool> refused{false};

// The kernel runs gathering sends and receives through a ring.
bool supportsOps(io_uring* r) {
  io_uring_probe* probe = io_uring_get_probe_ring(r);
  if (!probe) return false;
  const bool ok = io_uring_opcode_supported(probe, IORING_OP_SENDMSG) && io_uring_opcode_supported(probe, IORING_OP_RECV);
  io_uring_free_probe(probe);
  return ok;
}

struct Ring {
  io_uring ring{};
  int state = 0;  // 0 not tried, 1 up, -1 unusable
  msghdr msgs[kRingDepth]{};

  ~Ring() {
    if (state == 1) io_uring_queue_exit(&ring);
  }

  bool Up() {
    if (state == 0) {
      if (refused.load(std::memory_order_relaxed)) {
        state = -1;
      } else if (io_uring_queue_init(kRingDepth, &ring, 0) == 0) {
        state = 1;
        if (!supportsOps(&ring)) {
          io_uring_queue_exit(&ring);
          state = -1;
          refused.store(true, std::memory_order_relaxed);
        } else {
          // A forked child neither shares nor uses the ring.
          io_uring_ring_dontfork(&ring);
        }
      } else {
        state = -1;
        refused.store(true, std::memory_order_relaxed);
      }
    }
    return state == 1;
  }
};

thread_local Ring ring;

// Submits the `count` queued operations and waits for all that went in;
// `store(index, result)` sees each. Operations the kernel did not take keep
// their BATCH_NOT_RUN, and the ring is given up (they stay queued in it).
template <class Store>
void submitAndReap(unsigned count, Store store) {
  unsigned submitted = 0;
  while (submitted < count) {
    int r = io_uring_submit(&ring.ring);
    if (r > 0) {
      submitted += static_cast<unsigned>(r);
    } else if (r != -EINTR) {
      ring.state = -1;
      break;
    }
  }
  for (unsigned done = 0; done < submitted;) {
    io_uring_cqe* cqe = nullptr;
    int r = io_uring_wait_cqe(&ring.ring, &cqe);
    if (r == -EINTR) continue;
    if (r < 0) {
      // Nothing can be reaped any more: the ring is not used again.
      ring.state = -1;
      return;
    }
    store(static_cast<size_t>(cqe->user_data), static_cast<ssize_t>(cqe->res));
    io_uring_cqe_seen(&ring.ring, cqe);
    done++;
  }
}

// Runs the operations through the ring in turns of at most its depth;
// `prep(sqe, op, i)` fills the entry of the i-th operation of a turn.
template <class Op, class Prep>
bool runBatch(Op* ops, size_t n, Prep prep) {
  if (!BatchIOAvailable()) return false;
  for (size_t base = 0; base < n && ring.state == 1; base += kRingDepth) {
    unsigned count = static_cast<unsigned>(std::min<size_t>(kRingDepth, n - base));
    for (unsigned i = 0; i < count; i++) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring.ring);
      prep(sqe, ops[base + i], i);
      io_uring_sqe_set_data64(sqe, i);
    }
    submitAndReap(count, [&](size_t i, ssize_t res) { ops[base + i].result = res; });
  }
  return true;
}

}  // namespace

bool BatchIOAvailable() { return enabled.load(std::memory_order_relaxed) && ring.Up(); }

bool RunSends(BatchSend* ops, size_t n) {
  return runBatch(ops, n, [](io_uring_sqe* sqe, const BatchSend& op, unsigned i) {
    msghdr& m = ring.msgs[i];
    m = {};
    m.msg_iov = const_cast<iovec*>(op.iov);
    m.msg_iovlen = static_cast<size_t>(op.iovcnt);
    io_uring_prep_sendmsg(sqe, op.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  });
}

bool RunRecvs(BatchRecv* ops, size_t n) {
  return runBatch(ops, n, [](io_uring_sqe* sqe, const BatchRecv& op, unsigned) {
    io_uring_prep_recv(sqe, op.fd, op.buf, op.len, MSG_DONTWAIT);
  });
}

void SetBatchIOEnabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

}  // namespace velk::util
