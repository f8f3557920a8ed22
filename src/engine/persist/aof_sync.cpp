#include "engine/persist/aof_sync.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "engine/core/eventloop.h"
#include "engine/persist/aof.h"

namespace velk::engine {

namespace {

void drainWake(EventLoop*, int fd, void*, int) {
  uint64_t n;
  while (::read(fd, &n, sizeof n) > 0) {
  }
}

void run(AofSyncer* s) {
  std::unique_lock lk(s->mu);
  for (;;) {
    s->cv.wait(lk, [s] { return s->stop || (s->busy && !s->finished); });
    if (s->stop) return;
    int fd = s->fd;
    lk.unlock();
    int err = aofFsync(fd);
    lk.lock();
    s->err = err;
    s->finished = true;
    s->cv.notify_all();
    uint64_t one = 1;
    (void)!::write(s->wakeFd, &one, sizeof one);
  }
}

}  // namespace

AofSyncer::~AofSyncer() {
  {
    std::lock_guard lk(mu);
    stop = true;
    cv.notify_all();
  }
  if (worker.joinable()) worker.join();
  // The loop may be gone by now; the kernel drops the descriptor from it.
  if (wakeFd != -1) ::close(wakeFd);
}

bool AofSyncerStart(AofSyncer& s, EventLoop* el) {
  if (s.worker.joinable()) return true;
  s.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s.wakeFd == -1) return false;
  if (el->CreateFileEvent(s.wakeFd, AE_READABLE, drainWake, nullptr) != 0) {
    ::close(s.wakeFd);
    s.wakeFd = -1;
    return false;
  }
  s.el = el;
  s.worker = std::thread(run, &s);
  return true;
}

void AofSyncerHand(AofSyncer& s, int fd, int64_t offset) {
  std::lock_guard lk(s.mu);
  s.fd = fd;
  s.offset = offset;
  s.err = 0;
  s.busy = true;
  s.finished = false;
  s.cv.notify_all();
}

bool AofSyncerBusy(AofSyncer& s) {
  std::lock_guard lk(s.mu);
  return s.busy;
}

bool AofSyncerCollect(AofSyncer& s, int64_t* offset, int* err) {
  std::lock_guard lk(s.mu);
  if (!s.busy || !s.finished) return false;
  s.busy = false;
  *offset = s.offset;
  *err = s.err;
  return true;
}

void AofSyncerWait(AofSyncer& s) {
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&s] { return !s.busy || s.finished; });
}

}  // namespace velk::engine
