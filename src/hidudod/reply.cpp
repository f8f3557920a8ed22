#include "hidudod/reply.h"

#include <new>
#include <utility>

#include "hidudod/reader.h"

namespace velk::hidudod {

// Children are detached onto a work list before their parent goes, so no
// destructor ever recurses more than one level, whatever the nesting.
DudodReply::~DudodReply() {
  if (Element.empty()) return;
  std::vector<ReplyPtr> work = std::move(Element);
  while (!work.empty()) {
    ReplyPtr r = std::move(work.back());
    work.pop_back();
    if (!r) continue;
    for (auto& child : r->Element) work.push_back(std::move(child));
    r->Element.clear();
  }
}

void ReplyFree::operator()(DudodReply* r) const { delete r; }

void FreeReplyObject(DudodReply* r) { delete r; }

namespace {

// Stores `r` under the task's parent, or hands it to the caller for a root.
DudodReply* place(const dudodReadTask* task, DudodReply* r) {
  if (!r) return nullptr;
  if (task->parent) task->parent->obj->Element.emplace_back(r);
  return r;
}

DudodReply* newReply(int type) {
  auto* r = new (std::nothrow) DudodReply;
  if (r) r->ReplyType = type;
  return r;
}

DudodReply* createStringObject(const dudodReadTask* task, const char* str, size_t len) {
  DudodReply* r = newReply(task->tasktype);
  if (!r) return nullptr;
  if (task->tasktype == DUDOD_REPLY_VERB) {
    // The reader has checked the "xxx:" prefix.
    r->ValType.assign(str, 3);
    r->Str.assign(str + 4, len - 4);
  } else {
    r->Str.assign(str, len);
  }
  return place(task, r);
}

DudodReply* createArrayObject(const dudodReadTask* task, int64_t elements) {
  DudodReply* r = newReply(task->tasktype);
  if (!r) return nullptr;
  // Slots are added as items arrive: a huge count reserves nothing.
  r->Elements = elements > 0 ? elements : 0;
  return place(task, r);
}

DudodReply* createIntegerObject(const dudodReadTask* task, int64_t value) {
  DudodReply* r = newReply(DUDOD_REPLY_INTEGER);
  if (!r) return nullptr;
  r->Integer = value;
  return place(task, r);
}

DudodReply* createDoubleObject(const dudodReadTask* task, double value, const char* str,
                               size_t len) {
  DudodReply* r = newReply(DUDOD_REPLY_DOUBLE);
  if (!r) return nullptr;
  r->DoubleVal = value;
  r->Str.assign(str, len);
  return place(task, r);
}

DudodReply* createBoolObject(const dudodReadTask* task, int value) {
  DudodReply* r = newReply(DUDOD_REPLY_BOOL);
  if (!r) return nullptr;
  r->Integer = value ? 1 : 0;
  return place(task, r);
}

DudodReply* createNilObject(const dudodReadTask* task) {
  return place(task, newReply(DUDOD_REPLY_NIL));
}

}  // namespace

const dudodReplyObjectFunctions defaultFunctions = {
    createStringObject, createArrayObject, createIntegerObject, createDoubleObject,
    createBoolObject,   createNilObject,   FreeReplyObject,
};

}  // namespace velk::hidudod
