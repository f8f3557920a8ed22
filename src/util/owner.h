#pragma once
// Who may touch a field: the marks a record's fields carry, and the check
// that a function meant for one thread runs on it.
//
//   VELK_LOOP_ONLY         written and read by the event-loop thread only.
//                          The I/O and read-command workers may read such a
//                          field during a threaded pass, while the loop
//                          waits for them (a pass is fork-join).
//   VELK_GUARDED_BY(lock)  touched only with `lock` held; clang's
//                          thread-safety analysis checks it
//                          (-Wthread-safety), other compilers see nothing.
//   VELK_SHARED_ATOMIC     an atomic any thread reads or writes.
//   VELK_SET_AT_START      written before the loop and its threads start,
//                          read-only after.
//   VELK_OWNED_BY(thread)  the named thread's alone (a saver, a worker);
//                          others reach it only through that thread's
//                          hand-off (named in the field's comment).
//
// The marks other than VELK_GUARDED_BY expand to nothing: they are read by
// people and by grep. What can be checked cheaply is checked at the
// functions' doors: VELK_CHECK_THREAD(owner, why) in debug builds, where
// `owner` is a ThreadOwner the owning thread claimed when it started.
#include <atomic>
#include <thread>

#include "util/check.h"

#if defined(__clang__)
#define VELK_GUARDED_BY(lock) __attribute__((guarded_by(lock)))
#else
#define VELK_GUARDED_BY(lock)
#endif
#define VELK_LOOP_ONLY
#define VELK_SHARED_ATOMIC
#define VELK_SET_AT_START
#define VELK_OWNED_BY(thread)

namespace velk::util {

// The thread that owns a set of fields while it runs: claimed when it
// starts (the event loop's Main), released when it ends. Unclaimed, the
// process has one thread touching those fields (start-up, shutdown, a unit
// test) and any caller holds.
struct ThreadOwner {
  std::atomic<std::thread::id> id{};

  void Claim() { id.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void Release() { id.store(std::thread::id(), std::memory_order_relaxed); }
  bool HeldHere() const {
    const std::thread::id o = id.load(std::memory_order_relaxed);
    return o == std::thread::id() || o == std::this_thread::get_id();
  }
};

}  // namespace velk::util

// Debug builds (and the sanitized ones) abort when a function meant for the
// owner's thread runs on another; release builds check nothing.
#define VELK_CHECK_THREAD(held, why) ((void)(!::velk::util::kCheckAborts || VELK_CHECK(held, why)))
