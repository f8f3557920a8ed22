/*
 * Translates the loop's readable and writable masks into epoll flags and back. Registration
 * changes are worked out from the mask held in el->events, which these functions read but leave
 * for the caller to update afterwards. A wait fills el->fired from index 0, one record per ready
 * descriptor.
 */
#include "engine/core/epoll.h"

#include <unistd.h>

#include <cerrno>

#include "engine/core/eventloop.h"

namespace velk::engine {

int ApiCreate(EventLoop* el) {
  el->apidata.events.assign(static_cast<size_t>(el->setsize), epoll_event{});
  el->apidata.epfd = epoll_create1(0);
  if (el->apidata.epfd == -1) return errno;
  return 0;
}

void ApiFree(EventLoop* el) {
  if (el->apidata.epfd != -1) close(el->apidata.epfd);
  el->apidata.epfd = -1;
}

static uint32_t interest(int mask) {
  uint32_t ev = 0;
  if (mask & AE_READABLE) ev |= EPOLLIN;
  if (mask & AE_WRITABLE) ev |= EPOLLOUT;
  return ev;
}

// A slot still at AE_NONE is not yet registered, so the caller must merge the new mask only after
// this call. MOD replaces the whole interest set, hence the current bits are sent again.
int ApiAddEvent(EventLoop* el, int fd, int mask) {
  int current = el->events[fd].mask;
  int op = current == AE_NONE ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  epoll_event ee{};
  ee.events = interest(mask | current);
  ee.data.fd = fd;
  if (epoll_ctl(el->apidata.epfd, op, fd, &ee) == -1) return errno;
  return 0;
}

void ApiDelEvent(EventLoop* el, int fd, int delmask) {
  // Mask 3 less delmask 6 leaves 1: the descriptor stays registered for reading.
  int remaining = el->events[fd].mask & ~delmask;
  epoll_event ee{};
  ee.events = interest(remaining);
  ee.data.fd = fd;
  if (remaining != AE_NONE)
    epoll_ctl(el->apidata.epfd, EPOLL_CTL_MOD, fd, &ee);
  else
    epoll_ctl(el->apidata.epfd, EPOLL_CTL_DEL, fd, &ee);
}

int ApiPoll(EventLoop* el, int timeoutMs) {
  int n = epoll_wait(el->apidata.epfd, el->apidata.events.data(), el->setsize, timeoutMs);
  if (n < 0) return -1;
  for (int j = 0; j < n; j++) {
    const epoll_event& e = el->apidata.events[j];
    int mask = 0;
    if (e.events & EPOLLIN) mask |= AE_READABLE;
    if (e.events & EPOLLOUT) mask |= AE_WRITABLE;
    // An error or hang-up is reported to both sides, so that an owner that
    // only reads still learns of the failure instead of the loop spinning.
    if (e.events & (EPOLLERR | EPOLLHUP)) mask |= AE_READABLE | AE_WRITABLE;
    el->fired[j].fd = e.data.fd;
    el->fired[j].mask = mask;
  }
  return n;
}

}  // namespace velk::engine
