#pragma once
// A one-word spin lock for short critical sections shared between the
// event-loop thread and the I/O workers. No owner check, no fairness.
#include <atomic>
#include <cstdint>
#include <thread>

namespace velk::util {

struct SpinLocker {
  std::atomic<uintptr_t> lock{0};

  SpinLocker() = default;
  SpinLocker(const SpinLocker&) = delete;
  SpinLocker& operator=(const SpinLocker&) = delete;

  void Lock() {
    uintptr_t expected = 0;
    while (!lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      expected = 0;
      std::this_thread::yield();
    }
  }
  void Unlock() { lock.store(0, std::memory_order_release); }

};

// Scoped holder of a SpinLocker.
struct SpinGuard {
  SpinLocker& l;
  explicit SpinGuard(SpinLocker& s) : l(s) { l.Lock(); }
  ~SpinGuard() { l.Unlock(); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;
};

}  // namespace velk::util
