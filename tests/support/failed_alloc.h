#pragma once
// A per-thread allocation countdown for tests of changes that meet a failed
// allocation part-way. A test program using it includes
// "support/failed_alloc_new.h" in exactly one of its sources.
#include <new>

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

}  // namespace velk::testing
