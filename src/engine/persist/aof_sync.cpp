#include "engine/persist/aof_sync.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <new>
#include <system_error>

#include "engine/core/eventloop.h"
#include "engine/persist/aof.h"

namespace velk::engine {

namespace {

void drainWake(EventLoop*, int fd, void* data, int) {
  uint64_t n;
  while (::read(fd, &n, sizeof n) > 0) {
  }
  auto* s = static_cast<AofSyncer*>(data);
  s->woke(s->wokeData);
}

bool owed(const AofSyncer& s) { return s.target > s.durable && s.err == 0; }

void run(AofSyncer* s) {
  std::unique_lock lk(s->mu);
  for (;;) {
    s->cv.wait(lk, [s] { return s->stop || owed(*s); });
    if (s->stop) return;
    // Covers every byte written before the sync starts.
    const int fd = s->fd;
    const int64_t end = s->target;
    s->syncing = true;
    lk.unlock();
    const int err = aofFsync(fd);
    lk.lock();
    s->syncing = false;
    if (err) {
      s->err = err;
    } else if (end > s->durable) {
      s->durable = end;
    }
    s->cv.notify_all();
    uint64_t one = 1;
    (void)!::write(s->wakeFd.get(), &one, sizeof one);
  }
}

}  // namespace

AofSyncer::~AofSyncer() {
  {
    std::lock_guard lk(mu);
    stop = true;
    cv.notify_all();
  }
  worker.Join();
  // The loop may be gone by now; the kernel drops the descriptor from it
  // when wakeFd closes.
}

namespace {

// Ends the worker of a start that failed, and closes its descriptor.
void undoStart(AofSyncer& s) {
  {
    std::lock_guard lk(s.mu);
    s.stop = true;
    s.cv.notify_all();
  }
  s.worker.Join();
  s.stop = false;
  s.wakeFd.reset();
}

}  // namespace

// The thread first: a start that fails (memory, threads) leaves nothing
// registered with the loop. Wake-ups written before the registration wait
// in the counter.
bool AofSyncerStart(AofSyncer& s, EventLoop* el, void (*woke)(void*), void* data) {
  if (s.worker.running()) return true;
  s.woke = woke;
  s.wokeData = data;
  s.wakeFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!s.wakeFd.valid()) return false;
  if (!s.worker.Start([&s] { run(&s); }).ok()) {
    s.wakeFd.reset();
    return false;
  }
  if (el->CreateFileEvent(s.wakeFd.get(), AE_READABLE, drainWake, &s) != 0) {
    undoStart(s);
    return false;
  }
  return true;
}

void AofSyncerReset(AofSyncer& s, int fd, int64_t synced) {
  std::lock_guard lk(s.mu);
  s.fd = fd;
  s.target = s.durable = synced;
}

void AofSyncerAdvance(AofSyncer& s, int64_t end) {
  std::lock_guard lk(s.mu);
  if (end <= s.target) return;
  s.target = end;
  if (!s.syncing) s.cv.notify_all();
}

bool AofSyncerIdle(AofSyncer& s) {
  std::lock_guard lk(s.mu);
  return !s.syncing && !owed(s) && s.err == 0;
}

int64_t AofSyncerDurable(AofSyncer& s, int* err) {
  std::lock_guard lk(s.mu);
  *err = s.err;
  return s.durable;
}

void AofSyncerWait(AofSyncer& s) {
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&s] { return !owed(s) && !s.syncing; });
}

}  // namespace velk::engine
