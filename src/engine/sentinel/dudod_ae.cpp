/*
 * Connects a client context to an EventLoop: dudodAeAttach allocates a record and registers five
 * hooks that share it. The add and del hooks create or delete a file event for the descriptor, and
 * a firing event passes the record's context to the library's read or write handler. The reading
 * and writing flags mirror what is registered, so a repeated hook call does nothing.
 */
#include "engine/sentinel/dudod_ae.h"

namespace velk::engine {

namespace {

dudodAeEvents* rec(void* data) { return static_cast<dudodAeEvents*>(data); }

}  // namespace

void dudodAeReadEvent(EventLoop*, int, void* clientData, int) {
  hidudod::DudodAsyncHandleRead(rec(clientData)->context);
}

void dudodAeWriteEvent(EventLoop*, int, void* clientData, int) {
  hidudod::DudodAsyncHandleWrite(rec(clientData)->context);
}

void dudodAeAddRead(void* data) {
  dudodAeEvents* e = rec(data);
  if (e->reading) return;
  e->reading = 1;
  e->loop->CreateFileEvent(e->fd, AE_READABLE, dudodAeReadEvent, e);
}

void dudodAeDelRead(void* data) {
  dudodAeEvents* e = rec(data);
  if (!e->reading) return;
  e->reading = 0;
  e->loop->DeleteFileEvent(e->fd, AE_READABLE);
}

void dudodAeAddWrite(void* data) {
  dudodAeEvents* e = rec(data);
  if (e->writing) return;
  e->writing = 1;
  e->loop->CreateFileEvent(e->fd, AE_WRITABLE, dudodAeWriteEvent, e);
}

void dudodAeDelWrite(void* data) {
  dudodAeEvents* e = rec(data);
  if (!e->writing) return;
  e->writing = 0;
  e->loop->DeleteFileEvent(e->fd, AE_WRITABLE);
}

// Runs once, before the context closes its descriptor.
void dudodAeCleanup(void* data) {
  // Both events go before the record is deleted, since they hold it as client data and a later
  // firing would use freed memory.
  dudodAeDelRead(data);
  dudodAeDelWrite(data);
  delete rec(data);
}

int dudodAeAttach(EventLoop* loop, hidudod::DudodAsyncContext* ac) {
  if (ac->ev.data) return -1;
  auto* e = new dudodAeEvents;
  e->context = ac;
  e->loop = loop;
  e->fd = hidudod::DudodAsyncContextGetFd(ac);
  hidudod::DudodEvents ev;
  ev.data = e;
  ev.addRead = dudodAeAddRead;
  ev.delRead = dudodAeDelRead;
  ev.addWrite = dudodAeAddWrite;
  ev.delWrite = dudodAeDelWrite;
  ev.cleanup = dudodAeCleanup;
  hidudod::DudodRegisterEvents(ac, ev);
  return 0;
}

}  // namespace velk::engine
