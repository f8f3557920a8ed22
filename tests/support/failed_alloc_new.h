#pragma once
// The countdown of failed_alloc.h: operator new replaced for the whole test
// program. Include in exactly one source of the program.
#include <sys/prctl.h>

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

// True when this allocation is one of the failures asked for this
// thread's name.
bool namedFailure() {
  if (gNamedFails.load(std::memory_order_acquire) <= 0) return false;
  char name[16] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  if (std::strncmp(name, gFailName, sizeof name) != 0) return false;
  if (gNamedSkip.fetch_sub(1) > 0) return false;
  return gNamedFails.fetch_sub(1) > 0;
}

void* countedAllocate(size_t n) {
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
