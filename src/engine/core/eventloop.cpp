/*
 * Runs a single-threaded loop that waits on epoll, hands ready descriptors to their handlers, then
 * runs the timers that are due. Timers sit in an unsorted linked list, and the nearest one bounds
 * the wait. Handlers may add or remove events during a pass, so masks are read again from the
 * table before a call, and a deleted timer is only marked until a later pass unlinks it. A failed
 * allocation in a descriptor handler, a timer or the before-sleep hook is logged and the loop goes
 * on.
 */
#include "engine/core/eventloop.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "engine/core/engine.h"
#include "log/log.h"
#include "util/scope.h"

namespace velk::engine {

namespace {

// A handler that met a failed allocation it does not handle itself: the
// loop logs it and serves on (a connection's own handler closes the
// connection first, see the connection types).
void outOfMemoryInHandler(const char* what) {
  log::Write(define::LEVEL_WARN, {}, what);
}

void runFileProc(EventLoop* el, FileProc proc, int fd, void* data, int mask) {
  try {
    proc(el, fd, data, mask);
  } catch (const std::bad_alloc&) {
    outOfMemoryInHandler("Out of memory serving a descriptor's event: the loop serves on");
  }
}

// A timer that failed for want of memory runs again after this long.
constexpr int64_t kTimerRetryMs = 100;

int64_t runTimeProc(EventLoop* el, TimeProc proc, int64_t id, void* data) {
  try {
    return proc(el, id, data);
  } catch (const std::bad_alloc&) {
    outOfMemoryInHandler("Out of memory running a timer: it runs again shortly");
    // Returned as if the timer had asked for this delay, so the caller reschedules it instead of
    // dropping it.
    return kTimerRetryMs;
  }
}

}  // namespace

void GetTime(int64_t* sec, int64_t* ms) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  *sec = tv.tv_sec;
  *ms = tv.tv_usec / 1000;
}

void AddMillisecondsToNow(int64_t milliseconds, int64_t* sec, int64_t* ms) {
  int64_t curSec, curMs;
  GetTime(&curSec, &curMs);
  int64_t whenSec = curSec + milliseconds / 1000;
  int64_t whenMs = curMs + milliseconds % 1000;
  // One carry is enough for a non-negative delay, as both parts are below 1000: 1500 ms added to
  // 10 s 700 ms gives 11 s 1200 ms, stored as 12 s 200 ms.
  if (whenMs >= 1000) {
    whenSec++;
    whenMs -= 1000;
  }
  *sec = whenSec;
  *ms = whenMs;
}

std::unique_ptr<EventLoop> NewEventLoop(int size, std::string* err) {
  auto el = std::make_unique<EventLoop>();
  el->setsize = size;
  // Slots are indexed by descriptor number, so the size limits the highest descriptor and not how
  // many are open.
  el->events.assign(static_cast<size_t>(size), fileEvent{});
  el->fired.assign(static_cast<size_t>(size), firedEvent{});
  int64_t ms;
  GetTime(&el->lastTime, &ms);
  if (int e = ApiCreate(el.get())) {
    if (err) *err = std::string("epoll_create: ") + std::strerror(e);
    return nullptr;
  }
  return el;
}

EventLoop::~EventLoop() {
  DeleteEventLoop();
  timeEvent* te = timeEventHead;
  while (te) {
    timeEvent* next = te->next;
    delete te;
    te = next;
  }
  timeEventHead = nullptr;
}

void EventLoop::DeleteEventLoop() { ApiFree(this); }

int EventLoop::CreateFileEvent(int fd, int mask, FileProc proc, void* clientData) {
  if (fd < 0 || fd >= setsize) return ERANGE;
  fileEvent& fe = events[fd];
  // Goes before the mask update, since the old mask decides between adding and modifying; on
  // failure the slot is left unchanged.
  if (int e = ApiAddEvent(this, fd, mask)) return e;
  fe.mask |= mask;
  if (mask & AE_READABLE) fe.rfileProce = proc;
  if (mask & AE_WRITABLE) fe.wfileProce = proc;
  // Both directions share this pointer: registering the second one replaces what the first was
  // given.
  fe.clientData = clientData;
  if (fd > maxfd) maxfd = fd;
  return 0;
}

void EventLoop::DeleteFileEvent(int fd, int mask) {
  if (fd < 0 || fd >= setsize) return;
  fileEvent& fe = events[fd];
  if (fe.mask == AE_NONE) return;
  // The barrier only means something while the descriptor is writable.
  if (mask & AE_WRITABLE) mask |= AE_BARRIER;
  ApiDelEvent(this, fd, mask);
  fe.mask &= ~mask;
  // Falls back to the next lower slot in use, or to -1 when none is left, which ProcessEvents
  // takes as no descriptor to watch.
  if (fd == maxfd && fe.mask == AE_NONE) {
    int j;
    for (j = maxfd - 1; j >= 0; j--)
      if (events[j].mask != AE_NONE) break;
    maxfd = j;
  }
}

int EventLoop::GetFileEvents(int fd) const {
  if (fd < 0 || fd >= setsize) return 0;
  return events[fd].mask;
}

void EventLoop::CreateTimeEvent(int64_t milliseconds, TimeProc proc, void* clientData,
                                EventFinalizerProc finalizer) {
  auto* te = new timeEvent;
  te->id = timeEventNextId++;
  AddMillisecondsToNow(milliseconds, &te->when_sec, &te->when_ms);
  te->timeProc = proc;
  te->finalizerProc = finalizer;
  te->clientData = clientData;
  // Inserting at the head keeps a timer created by a running timer behind the walk in progress.
  te->next = timeEventHead;
  if (timeEventHead) timeEventHead->prev = te;
  timeEventHead = te;
}

bool EventLoop::DeleteTimeEvent(int64_t id) {
  for (timeEvent* te = timeEventHead; te; te = te->next) {
    if (te->id == id) {
      // Only marked, because the timer may be the one now running; processTimeEvents unlinks it,
      // calls its finalizer and frees it.
      te->id = AE_DELETED_EVENT_ID;
      return true;
    }
  }
  return false;
}

timeEvent* EventLoop::searchNearestTimer() const {
  timeEvent* nearest = nullptr;
  for (timeEvent* te = timeEventHead; te; te = te->next) {
    if (!nearest || te->when_sec < nearest->when_sec ||
        (te->when_sec == nearest->when_sec && te->when_ms < nearest->when_ms))
      nearest = te;
  }
  return nearest;
}

int EventLoop::processTimeEvents() {
  int processed = 0;
  int64_t now, ms;
  GetTime(&now, &ms);
  if (now < lastTime) {
    // The clock went back: run everything now rather than wait for the gap.
    for (timeEvent* te = timeEventHead; te; te = te->next) te->when_sec = 0;
  }
  lastTime = now;

  int64_t maxId = timeEventNextId - 1;
  timeEvent* te = timeEventHead;
  while (te) {
    if (te->id == AE_DELETED_EVENT_ID) {
      timeEvent* next = te->next;
      if (te->prev)
        te->prev->next = te->next;
      else
        timeEventHead = te->next;
      if (te->next) te->next->prev = te->prev;
      if (te->finalizerProc) te->finalizerProc(this, te->clientData);
      delete te;
      te = next;
      continue;
    }
    if (te->id > maxId) {
      te = te->next;
      continue;
    }
    int64_t nowSec, nowMs;
    GetTime(&nowSec, &nowMs);
    if (nowSec > te->when_sec || (nowSec == te->when_sec && nowMs >= te->when_ms)) {
      // The result is the delay in milliseconds until the next run, or AE_NOMORE to mark the timer
      // for removal on the next pass.
      int64_t retval = runTimeProc(this, te->timeProc, te->id, te->clientData);
      processed++;
      if (retval != AE_NOMORE)
        AddMillisecondsToNow(retval, &te->when_sec, &te->when_ms);
      else
        te->id = AE_DELETED_EVENT_ID;
    }
    te = te->next;
  }
  return processed;
}

int EventLoop::ProcessEvents(int flags) {
  int processed = 0;
  if (!(flags & AE_TIME_EVENTS) && !(flags & AE_FILE_EVENTS)) return 0;

  // Even with no descriptor registered the wait is entered when it can serve as the sleep until
  // the next timer.
  if (maxfd != -1 || ((flags & AE_TIME_EVENTS) && !(flags & AE_DONT_WAIT))) {
    timeEvent* shortest = nullptr;
    if ((flags & AE_TIME_EVENTS) && !(flags & AE_DONT_WAIT)) shortest = searchNearestTimer();
    int timeoutMs;
    if (shortest) {
      int64_t nowSec, nowMs;
      GetTime(&nowSec, &nowMs);
      // A timer due at 12 s 200 ms, seen at 11 s 900 ms, gives 1000 + 200 - 900 = 300 ms; one
      // already overdue gives a wait of 0.
      int64_t diff = (shortest->when_sec - nowSec) * 1000 + shortest->when_ms - nowMs;
      timeoutMs = diff > 0 ? static_cast<int>(diff) : 0;
    } else {
      timeoutMs = (flags & AE_DONT_WAIT) ? 0 : -1;
    }

    // A failed wait returns -1, so the dispatch loop below is skipped and the timers still run.
    int numevents = ApiPoll(this, timeoutMs);
    if ((flags & AE_CALL_AFTER_SLEEP) && aftersleep) aftersleep(this);

    for (int j = 0; j < numevents; j++) {
      int fd = fired[j].fd;
      int mask = fired[j].mask;
      fileEvent* fe = &events[fd];
      // The barrier puts the write handler ahead of the read handler. Either way one handler at
      // most runs per descriptor in a pass; epoll is level-triggered, so a side left unserved is
      // reported by the next wait.
      bool invert = fe->mask & AE_BARRIER;
      bool ran = false;
      if (!invert) {
        // The current mask is tested along with the fired one, since an earlier handler in this
        // pass may have removed the interest.
        if (fe->mask & mask & AE_READABLE) {
          runFileProc(this, fe->rfileProce, fd, fe->clientData, mask);
          ran = true;
          fe = &events[fd];
        }
        if (!ran && (fe->mask & mask & AE_WRITABLE)) {
          runFileProc(this, fe->wfileProce, fd, fe->clientData, mask);
          ran = true;
        }
      } else {
        if (fe->mask & mask & AE_WRITABLE) {
          runFileProc(this, fe->wfileProce, fd, fe->clientData, mask);
          ran = true;
          fe = &events[fd];
        }
        if (!ran && (fe->mask & mask & AE_READABLE)) {
          runFileProc(this, fe->rfileProce, fd, fe->clientData, mask);
          ran = true;
        }
      }
      processed++;
    }
  }
  if (flags & AE_TIME_EVENTS) processed += processTimeEvents();
  return processed;
}

void EventLoop::Main() {
  stop = 0;
  owner.Claim();
  util::ScopeExit released([this]() noexcept { owner.Release(); });
  // Stop is noticed only here, after the current pass has finished its events and timers.
  while (!stop) {
    if (beforesleep) {
      try {
        beforesleep(this);
      } catch (const std::bad_alloc&) {
        outOfMemoryInHandler("Out of memory before the loop's wait: the loop serves on");
      }
    }
    ProcessEvents(AE_ALL_EVENTS | AE_CALL_AFTER_SLEEP);
  }
}

int64_t EventLoop::ServerCron() { return engine ? engine->ServerCron() : 1000 / 10; }

}  // namespace velk::engine
