#pragma once
// The countdown of failed_alloc.h: operator new replaced for the whole test
// program. Include in exactly one source of the program.
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/failed_alloc.h"

namespace velk::testing {
namespace {

thread_local int gAllocsLeft = -1;

// A thread name (16 bytes with its end) in two words, so that threads read
// it while a test sets it anew.
struct NameWords {
  std::atomic<uint64_t> w[2] = {0, 0};

  static void split(const char* name, uint64_t out[2]) {
    char b[16] = {};
    std::memcpy(b, name, strnlen(name, sizeof b - 1));
    std::memcpy(out, b, sizeof b);
  }
  void Set(const char* name) {
    uint64_t v[2];
    split(name, v);
    w[0].store(v[0], std::memory_order_relaxed);
    w[1].store(v[1], std::memory_order_relaxed);
  }
  bool IsThisThread() const {
    char name[16] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    uint64_t v[2];
    split(name, v);
    return v[0] == w[0].load(std::memory_order_relaxed) && v[1] == w[1].load(std::memory_order_relaxed);
  }
};

NameWords gFailName;
std::atomic<int> gNamedSkip{0};
std::atomic<int> gNamedFails{0};

NameWords gHoldName;
// 0: no hold asked; 1: the next allocation on a thread so named waits;
// 2: one waits.
std::atomic<int> gHold{0};

// True when this allocation is one of the failures asked for this
// thread's name.
bool namedFailure() {
  if (gNamedFails.load(std::memory_order_acquire) <= 0) return false;
  if (!gFailName.IsThisThread()) return false;
  if (gNamedSkip.fetch_sub(1) > 0) return false;
  return gNamedFails.fetch_sub(1) > 0;
}

void holdIfAsked() {
  if (gHold.load(std::memory_order_acquire) != 1 || !gHoldName.IsThisThread()) return;
  int asked = 1;
  if (!gHold.compare_exchange_strong(asked, 2)) return;
  while (gHold.load(std::memory_order_acquire) == 2) {
    timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

void* countedAllocate(size_t n) {
  holdIfAsked();
  if (gAllocsLeft == 0 || namedFailure()) return nullptr;
  if (gAllocsLeft > 0) gAllocsLeft--;
  return std::malloc(n ? n : 1);
}

}  // namespace

void FailAllocationsAfter(int n) { gAllocsLeft = n; }
int AllocationsLeft() { return gAllocsLeft; }

void FailOnThreadsNamed(const char* name, int skip, int fails) {
  gNamedFails.store(0);
  gFailName.Set(name);
  gNamedSkip.store(skip);
  gNamedFails.store(fails, std::memory_order_release);
}

int NamedFailuresLeft() { return gNamedFails.load() > 0 ? gNamedFails.load() : 0; }

int NamedSkipsLeft() { return gNamedSkip.load() > 0 ? gNamedSkip.load() : 0; }

void HoldOnThreadsNamed(const char* name) {
  gHold.store(0);
  gHoldName.Set(name);
  gHold.store(1, std::memory_order_release);
}

bool HeldNow() { return gHold.load(std::memory_order_acquire) == 2; }

void ReleaseHeld() { gHold.store(0, std::memory_order_release); }

}  // namespace velk::testing

void* operator new(size_t n) {
  if (void* p = velk::testing::countedAllocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return velk::testing::countedAllocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return velk::testing::countedAllocate(n); }
// Not inlined: an optimizer that sees free() meet a pointer from operator
// new warns of a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { std::free(p); }
