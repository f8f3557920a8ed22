// Dict against the standard hash map: insert, lookup and delete of 1M short
// keys, with the heap bytes each entry takes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "datastruct/dict/dict.h"
#include "util/siphash.h"

namespace {

using velk::dict::Dict;
using velk::dict::DbDictType;
using velk::dict::ValPtr;
using StdMap = std::unordered_map<std::string, void*>;

// The standard map under the same SipHash as Dict, to tell the hash's cost
// from the table's.
struct SipHasher {
  // Uses the seed that Dict's own hashing is named for, so both tables pay for the same hash work
  // per key.
  size_t operator()(const std::string& s) const {
    return velk::util::SipHash(s.data(), s.size(), velk::dict::dictHashFunctionSeed());
  }
};
using StdSipMap = std::unordered_map<std::string, void*, SipHasher>;

constexpr int kKeys = 1'000'000;

// Built once, on the first call, and shared by reference. A benchmark that times its use of the
// keys has to call this before its loop, or the first pass also pays for making a million strings.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> v;
    v.reserve(kKeys);
    for (int i = 0; i < kKeys; i++) v.push_back("key:" + std::to_string(i));
    return v;
  }();
  return k;
}

// The keys in a shuffled order, so lookups do not walk memory in insert order.
const std::vector<std::string>& shuffled() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> v = keys();
    // The fixed seed repeats the same order on each run, so two runs of one build stay comparable.
    std::shuffle(v.begin(), v.end(), std::mt19937_64(42));
    return v;
  }();
  return k;
}

size_t heapInUse() { return mallinfo2().uordblks; }

std::unique_ptr<Dict> buildDict() {
  auto d = std::make_unique<Dict>(&DbDictType);
  for (const auto& k : keys()) d->Add(k, ValPtr(nullptr));
  // The work is done in the condition: rehash steps repeat until none is left, so the finds and
  // deletes measured later start on a settled table.
  while (d->Rehash(1000)) {
  }
  return d;
}

std::unique_ptr<StdMap> buildStd() {
  auto m = std::make_unique<StdMap>();
  for (const auto& k : keys()) m->emplace(k, nullptr);
  return m;
}

void BM_DictInsert(benchmark::State& state) {
  // Called for its side effect: the shared key strings are built before the clock starts and
  // before the first heap reading, so neither counts them.
  keys();
  size_t bytes = 0;
  for (auto _ : state) {
    // Read before the table exists, so its own first allocations fall into the difference.
    size_t before = heapInUse();
    Dict d(&DbDictType);
    for (const auto& k : keys()) d.Add(k, ValPtr(nullptr));
    // Must be read while the table is still full, before it is emptied below. Each pass overwrites
    // the figure, so the counter reports the last one.
    bytes = heapInUse() - before;
    // Freeing the entries is kept off the clock. The destructor runs after timing resumes, but by
    // then the table is empty.
    state.PauseTiming();
    d.Empty();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
  // For example, a growth of 80,000,000 bytes is reported as 80 per entry.
  state.counters["bytes_per_entry"] = static_cast<double>(bytes) / kKeys;
}

void BM_StdInsert(benchmark::State& state) {
  keys();
  size_t bytes = 0;
  for (auto _ : state) {
    size_t before = heapInUse();
    StdMap m;
    for (const auto& k : keys()) m.emplace(k, nullptr);
    bytes = heapInUse() - before;
    state.PauseTiming();
    m.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
  state.counters["bytes_per_entry"] = static_cast<double>(bytes) / kKeys;
}

void BM_DictLookup(benchmark::State& state) {
  auto d = buildDict();
  const auto& order = shuffled();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d->Find(order[i]));
    // Wraps by comparison, so the timed loop has no division; after the last key it starts again
    // at the first.
    if (++i == order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StdLookup(benchmark::State& state) {
  auto m = buildStd();
  const auto& order = shuffled();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m->find(order[i]));
    if (++i == order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StdSipLookup(benchmark::State& state) {
  // The same keys and lookup order as the plain map, so a gap between the two comes from the hash
  // function.
  StdSipMap m;
  for (const auto& k : keys()) m.emplace(k, nullptr);
  const auto& order = shuffled();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(order[i]));
    if (++i == order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DictDelete(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // The deletes use the table up, so each pass needs a fresh full one, built off the clock.
    auto d = buildDict();
    state.ResumeTiming();
    for (const auto& k : shuffled()) d->Delete(k);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_StdDelete(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto m = buildStd();
    state.ResumeTiming();
    for (const auto& k : shuffled()) m->erase(k);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

}  // namespace

// The count is fixed because one pass already handles a million keys, and the library would
// otherwise choose it from the timed part alone, without regard to the paused work.
BENCHMARK(BM_DictInsert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StdInsert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DictLookup);
BENCHMARK(BM_StdLookup);
BENCHMARK(BM_StdSipLookup);
BENCHMARK(BM_DictDelete)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StdDelete)->Unit(benchmark::kMillisecond)->Iterations(5);
