#pragma once
// Process duplication serialised against descriptor creation.
#include <sys/types.h>

#include <atomic>
#include <thread>

namespace velk::util {

// A reader-writer lock on one atomic word, so that the child of a fork can
// release the copy its parent held (a pthread lock cannot be released by
// another thread id). Readers: code that creates and sets up a descriptor.
// Writer: Fork. Usable with std::shared_lock and std::unique_lock.
struct ForkLocker {
  std::atomic<int> state{0};  // -1 writer, n > 0 readers

  void lock_shared() {
    for (;;) {
      int s = state.load(std::memory_order_relaxed);
      if (s >= 0 && state.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return;
      std::this_thread::yield();
    }
  }
  void unlock_shared() { state.fetch_sub(1, std::memory_order_release); }
  bool try_lock() {
    int free = 0;
    return state.compare_exchange_strong(free, -1, std::memory_order_acquire);
  }
  void lock() {
    while (!try_lock()) std::this_thread::yield();
  }
  void unlock() { state.store(0, std::memory_order_release); }
};

ForkLocker& ForkLock();

// Child's process id in the parent, 0 in the child, -1 on failure with the
// system error number in `err` (0 on success). Only the calling thread goes
// on in the child.
pid_t Fork(int* err);

}  // namespace velk::util
