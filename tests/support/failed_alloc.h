#pragma once
// A per-thread allocation countdown for tests of changes that meet a failed
// allocation part-way. A test program using it includes
// "support/failed_alloc_new.h" in exactly one of its sources.
#include <new>
#include <string>

#include <gtest/gtest.h>

namespace velk::testing {

// Allocations through operator new on this thread fail once n more have
// been made; negative: none fails.
void FailAllocationsAfter(int n);
// How many allocations this thread may still make: 0 once one failed (or
// the next would), negative when none is set to fail.
int AllocationsLeft();

// Across threads: on threads named `name` (util::NameThread), once `skip`
// more allocations were made there, the next `fails` fail; then none.
void FailOnThreadsNamed(const char* name, int skip, int fails);
// How many of those failures are still to come.
int NamedFailuresLeft();
// How many allocations there are still let through before them: a skip
// larger than needed, less this, counts the allocations made.
int NamedSkipsLeft();

// Across threads: the next allocation on a thread named `name` waits until
// ReleaseHeld(), so that a test can line up what that thread meets next.
void HoldOnThreadsNamed(const char* name);
// True while a thread waits in that allocation.
bool HeldNow();
void ReleaseHeld();

// Runs change with `allowed` allocations to spare; true when it completed,
// false when it stopped on a failed allocation.
template <class F>
bool CompletesWith(int allowed, F&& change) {
  FailAllocationsAfter(allowed);
  try {
    change();
  } catch (const std::bad_alloc&) {
    FailAllocationsAfter(-1);
    return false;
  }
  FailAllocationsAfter(-1);
  return true;
}

// Runs attempt(allowed), which returns how many allocations it made, once
// with room for all, then with every count from none up to that many;
// returns that many.
template <class F>
int ForEveryAllocationCount(F&& attempt) {
  const int used = attempt(1 << 30);
  for (int allowed = 0; allowed <= used; allowed++) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    attempt(allowed);
  }
  return used;
}

}  // namespace velk::testing
