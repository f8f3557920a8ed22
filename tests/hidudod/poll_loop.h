#pragma once
// A small poll(2) loop standing in for the server's event loop in the
// client's own tests: it keeps each context's read and write interest and
// calls the context's handlers.
#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "hidudod/context.h"

namespace velk::hidudod {

struct PollLoop {
  struct Watch {
    DudodAsyncContext* ac = nullptr;
    int fd = -1;
    bool reading = false;
    bool writing = false;
    int cleanups = 0;
    int calls = 0;  // handler calls so far
  };
  std::vector<std::unique_ptr<Watch>> watches;

  Watch* Attach(DudodAsyncContext* ac) {
    auto w = std::make_unique<Watch>();
    w->ac = ac;
    w->fd = DudodAsyncContextGetFd(ac);
    DudodEvents ev;
    ev.data = w.get();
    ev.addRead = [](void* d) { static_cast<Watch*>(d)->reading = true; };
    ev.delRead = [](void* d) { static_cast<Watch*>(d)->reading = false; };
    ev.addWrite = [](void* d) { static_cast<Watch*>(d)->writing = true; };
    ev.delWrite = [](void* d) { static_cast<Watch*>(d)->writing = false; };
    ev.cleanup = [](void* d) {
      auto* x = static_cast<Watch*>(d);
      x->reading = x->writing = false;
      x->ac = nullptr;
      x->cleanups++;
    };
    if (DudodRegisterEvents(ac, ev) != DUDOD_OK) return nullptr;
    watches.push_back(std::move(w));
    return watches.back().get();
  }

  // One pass: waits at most `ms` and runs the handlers of ready contexts.
  void Once(int ms) {
    std::vector<pollfd> fds;
    std::vector<Watch*> owners;
    for (auto& w : watches) {
      if (!w->ac || (!w->reading && !w->writing)) continue;
      pollfd p{};
      p.fd = w->fd;
      p.events = static_cast<short>((w->reading ? POLLIN : 0) | (w->writing ? POLLOUT : 0));
      fds.push_back(p);
      owners.push_back(w.get());
    }
    if (fds.empty()) {
      poll(nullptr, 0, ms);
      return;
    }
    if (poll(fds.data(), fds.size(), ms) <= 0) return;
    for (size_t i = 0; i < fds.size(); i++) {
      Watch* w = owners[i];
      short re = fds[i].revents;
      if ((re & (POLLIN | POLLHUP | POLLERR)) && w->ac && w->reading) {
        w->calls++;
        DudodAsyncHandleRead(w->ac);
      }
      if ((re & (POLLOUT | POLLERR)) && w->ac && w->writing) {
        w->calls++;
        DudodAsyncHandleWrite(w->ac);
      }
    }
  }

  // Runs until `done` holds or `ms` pass; the final value of `done`.
  bool RunUntil(const std::function<bool()>& done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Once(10);
    }
    return true;
  }
};

}  // namespace velk::hidudod
