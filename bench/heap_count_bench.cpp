// The counted heap under threads that allocate at once: each thread keeps a
// ring of blocks and replaces one per step (a malloc and a free), as the
// loop and the I/O workers do per request. Prints ns per step at each
// thread count. Built against a heap count source given on the command
// line, so two versions compare in one run:
//   g++ -O2 -std=c++20 -pthread -Isrc bench/heap_count_bench.cpp src/util/heap_count.cpp -o hcb
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/heap_count.h"

namespace {

constexpr int kRing = 64;
constexpr long kSteps = 4000000;

void churn() {
  void* ring[kRing] = {};
  for (long i = 0; i < kSteps; i++) {
    void*& slot = ring[i % kRing];
    std::free(slot);
    slot = std::malloc(16 + size_t(i % 7) * 24);
  }
  for (void* p : ring) std::free(p);
}

double nsPerStep(int threads) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) ts.emplace_back(churn);
  for (std::thread& t : ts) t.join();
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / double(kSteps);
}

}  // namespace

int main(int argc, char** argv) {
  const int maxThreads = argc > 1 ? std::atoi(argv[1]) : 4;
  for (int n = 1; n <= maxThreads; n *= 2)
    std::printf("threads=%d ns_per_step=%.1f heap=%llu\n", n, nsPerStep(n),
                static_cast<unsigned long long>(velk::util::HeapBytesInUse()));
}
