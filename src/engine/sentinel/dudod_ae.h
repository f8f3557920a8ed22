#pragma once
// Sentinel links: the binding of asynchronous client contexts to the
// server's event loop. Calls the client package and the core event loop only.
#include "engine/core/eventloop.h"
#include "hidudod/context.h"

namespace velk::engine {

// One per attached context: the hooks' data and both file events' client
// data; dropped when the context is freed.
struct dudodAeEvents {
  hidudod::DudodAsyncContext* context = nullptr;
  EventLoop* loop = nullptr;
  int fd = -1;
  int reading = 0;
  int writing = 0;
};

// 0, or -1 (nothing changed) when the context already has hook data.
int dudodAeAttach(EventLoop* loop, hidudod::DudodAsyncContext* ac);

void dudodAeAddRead(void* data);
void dudodAeDelRead(void* data);
void dudodAeAddWrite(void* data);
void dudodAeDelWrite(void* data);
void dudodAeCleanup(void* data);
void dudodAeReadEvent(EventLoop* loop, int fd, void* clientData, int mask);
void dudodAeWriteEvent(EventLoop* loop, int fd, void* clientData, int mask);

}  // namespace velk::engine
