#pragma once
// The countdown of failed_alloc.h: operator new replaced for the whole test
// program. Include in exactly one source of the program.
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/failed_alloc.h"

namespace velk::testing {
namespace {

thread_local int gAllocsLeft = -1;

char gFailName[16];
std::atomic<int> gNamedSkip{0};
std::atomic<int> gNamedFails{0};

char gHoldName[16];
// 0: no hold asked; 1: the next allocation on a thread so named waits;
// 2: one waits.
std::atomic<int> gHold{0};

bool threadNamed(const char* want) {
  char name[16] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  return std::strncmp(name, want, sizeof name) == 0;
}

// True when this allocation is one of the failures asked for this
// thread's name.
bool namedFailure() {
  if (gNamedFails.load(std::memory_order_acquire) <= 0) return false;
  if (!threadNamed(gFailName)) return false;
  if (gNamedSkip.fetch_sub(1) > 0) return false;
  return gNamedFails.fetch_sub(1) > 0;
}

void holdIfAsked() {
  if (gHold.load(std::memory_order_acquire) != 1 || !threadNamed(gHoldName)) return;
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
  std::strncpy(gFailName, name, sizeof gFailName - 1);
  gNamedSkip.store(skip);
  gNamedFails.store(fails, std::memory_order_release);
}

int NamedFailuresLeft() { return gNamedFails.load() > 0 ? gNamedFails.load() : 0; }

void HoldOnThreadsNamed(const char* name) {
  gHold.store(0);
  std::strncpy(gHoldName, name, sizeof gHoldName - 1);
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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
