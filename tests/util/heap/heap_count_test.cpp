// The running count of the heap as the server keeps it: this program is
// built without the sanitizers, so its allocations go through the counted
// entry points. Each case measures against the allocator's own sizes
// (usable bytes and one header word a block).
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/heap_count.h"
#include "util/sanitizer.h"

namespace velk::util {
namespace {

int64_t Heap() { return int64_t(HeapBytesInUse()); }

int64_t Counted(void* p) { return int64_t(malloc_usable_size(p) + sizeof(size_t)); }

// Sizes from the per-thread cache's to ones the allocator maps on their own.
constexpr size_t kSizes[] = {1, 24, 100, 1000, 5000, 70000, 300000};

struct Blocks {
  std::vector<void*> ptrs;
  int64_t bytes = 0;
};

// Allocates `rounds` blocks of each size on the calling thread.
void AllocateInto(Blocks* b, int rounds) {
  for (int r = 0; r < rounds; r++) {
    for (size_t n : kSizes) {
      void* p = std::malloc(n);
      b->bytes += Counted(p);
      b->ptrs.push_back(p);
    }
  }
}

void FreeAll(Blocks* b) {
  for (void* p : b->ptrs) std::free(p);
  b->ptrs.clear();
}

// Threads' own records (stacks, thread-local tables) come and go with the
// C library's cache of thread stacks: filled by the first threads of the
// process, then reused. Starts and ends n threads so the measures after it
// see only reuse.
void WarmThreads(int n) {
  std::vector<std::thread> ts;
  for (int i = 0; i < n; i++) ts.emplace_back([] {});
  for (std::thread& t : ts) t.join();
}

class HeapCount : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef VELK_SANITIZED_HEAP
    GTEST_SKIP() << "a sanitizer's allocator serves this build";
#endif
  }
};

// Threads to the number given allocate at once and end; what they keep
// stays in the count after they are gone, and leaves it when the test's
// thread frees it. Past 63 threads the later ones share one part of the
// count.
TEST_F(HeapCount, ThreadsThatEndAndBlocksFreedElsewhere) {
  for (int threads : {4, 80}) {
    SCOPED_TRACE(threads);
    std::vector<Blocks> kept(static_cast<size_t>(threads));
    for (Blocks& b : kept) b.ptrs.reserve(3 * std::size(kSizes));
    std::vector<std::thread> ts;
    ts.reserve(size_t(threads));
    WarmThreads(threads);
    const int64_t before = Heap();
    for (int i = 0; i < threads; i++) ts.emplace_back([&kept, i] {
      // Churn that nets out, then the blocks kept.
      for (int r = 0; r < 4; r++) {
        Blocks gone;
        AllocateInto(&gone, 1);
        FreeAll(&gone);
      }
      AllocateInto(&kept[size_t(i)], 3);
    });
    for (std::thread& t : ts) t.join();
    int64_t want = 0;
    for (const Blocks& b : kept) want += b.bytes;
    EXPECT_EQ(Heap() - before, want);
    for (Blocks& b : kept) FreeAll(&b);
    EXPECT_EQ(Heap(), before);
  }
}

// One thread allocates, another frees, both running at once.
TEST_F(HeapCount, FreedOnAnotherThreadWhileBothRun) {
  constexpr int kBlocks = 4000;
  std::vector<std::atomic<void*>> slots(kBlocks);
  WarmThreads(2);
  const int64_t before = Heap();
  std::thread producer([&] {
    for (int i = 0; i < kBlocks; i++) {
      void* p = std::malloc(kSizes[size_t(i) % std::size(kSizes)]);
      slots[size_t(i)].store(p, std::memory_order_release);
    }
  });
  std::thread consumer([&] {
    for (int i = 0; i < kBlocks; i++) {
      void* p;
      while (!(p = slots[size_t(i)].load(std::memory_order_acquire))) std::this_thread::yield();
      if (i % 2) std::free(p);
    }
  });
  producer.join();
  consumer.join();
  int64_t kept = 0;
  for (int i = 0; i < kBlocks; i += 2) kept += Counted(slots[size_t(i)].load());
  EXPECT_EQ(Heap() - before, kept);
  for (int i = 0; i < kBlocks; i += 2) std::free(slots[size_t(i)].load());
  EXPECT_EQ(Heap(), before);
}

// Blocks mapped on their own are counted in the heap and on their own:
// past 32 MiB, the most the allocator's threshold for mapping rises to.
TEST_F(HeapCount, MappedBlocksAndResizes) {
  const int64_t heap = Heap(), mapped = int64_t(HeapMappedBytes());
  void* big = std::malloc(48 << 20);
  EXPECT_EQ(Heap() - heap, Counted(big));
  EXPECT_EQ(int64_t(HeapMappedBytes()) - mapped, Counted(big));
  void* small = std::malloc(40);
  small = std::realloc(small, 4000);
  big = std::realloc(big, 64 << 20);
  EXPECT_EQ(Heap() - heap, Counted(big) + Counted(small));
  EXPECT_EQ(int64_t(HeapMappedBytes()) - mapped, Counted(big));
  void* aligned = nullptr;
  ASSERT_EQ(posix_memalign(&aligned, 256, 1000), 0);
  EXPECT_EQ(Heap() - heap, Counted(big) + Counted(small) + Counted(aligned));
  std::free(aligned);
  std::free(small);
  std::free(big);
  EXPECT_EQ(Heap(), heap);
  EXPECT_EQ(int64_t(HeapMappedBytes()), mapped);
}

}  // namespace
}  // namespace velk::util
