#pragma once
// The epoll back end of the event loop: level-triggered interest per descriptor.
#include <sys/epoll.h>

#include <vector>

namespace velk::engine {

struct EventLoop;

struct apiState {
  int epfd = -1;
  std::vector<epoll_event> events;  // results of one wait, setsize records
};

// Each returns 0 or the errno of the failing system call.
int ApiCreate(EventLoop* el);
void ApiFree(EventLoop* el);
int ApiAddEvent(EventLoop* el, int fd, int mask);
void ApiDelEvent(EventLoop* el, int fd, int delmask);
// Waits up to timeoutMs (-1: no limit); fills el->fired. Returns the number
// of fired descriptors, or -1 on a wait error (an interrupted wait too).
int ApiPoll(EventLoop* el, int timeoutMs);

}  // namespace velk::engine
