#pragma once
// The countdown of failed_alloc.h: operator new replaced for the whole test
// program. Include in exactly one source of the program.
#include <cstdlib>
#include <new>

#include "support/failed_alloc.h"

namespace velk::testing {
namespace {

thread_local int gAllocsLeft = -1;

void* countedAllocate(size_t n) {
  if (gAllocsLeft == 0) return nullptr;
  if (gAllocsLeft > 0) gAllocsLeft--;
  return std::malloc(n ? n : 1);
}

}  // namespace

void FailAllocationsAfter(int n) { gAllocsLeft = n; }
int AllocationsLeft() { return gAllocsLeft; }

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
