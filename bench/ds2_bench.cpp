// Radix tree next to std::map over 1M keys of 16 bytes, and listpack
// append/seek. Arg 0: random keys; arg 1: increasing stream-like ids
// (big-endian milliseconds and sequence).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "datastruct/listpack/listpack.h"
#include "datastruct/rax/rax.h"

namespace {

using velk::rax::Iterator;
using velk::rax::Rax;

constexpr size_t kKeys = 1000000;

// The kind indexes a two-element array, so it must be 0 or 1. Each set is built on first request
// and then kept, and a set that is not empty counts as finished. Callers fetch it before their
// timed loop.
const std::vector<std::string>& keys(int kind) {
  static std::vector<std::string> sets[2];
  auto& out = sets[kind];
  if (!out.empty()) return out;
  std::mt19937_64 rng(42);
  out.reserve(kKeys);
  for (size_t i = 0; i < kKeys; i++) {
    std::string k(16, '\0');
    // Kind 1 puts four ids in each millisecond: i = 5 gives 1700000000001 and sequence 1, i = 8
    // gives 1700000000002 and sequence 0.
    uint64_t hi = kind == 0 ? rng() : 1700000000000ULL + i / 4;
    uint64_t lo = kind == 0 ? rng() : i % 4;
    // The highest byte goes first (shift 56 for b = 0, shift 0 for b = 7), so byte order equals
    // numeric order and the kind 1 keys are inserted already sorted.
    for (int b = 0; b < 8; b++) {
      k[size_t(b)] = char(hi >> (56 - 8 * b));
      k[size_t(8 + b)] = char(lo >> (56 - 8 * b));
    }
    out.push_back(std::move(k));
  }
  return out;
}

// Lookup order: a shuffled copy, so finds do not follow insertion order.
const std::vector<std::string>& shuffled(int kind) {
  static std::vector<std::string> sets[2];
  auto& out = sets[kind];
  if (out.empty()) {
    out = keys(kind);
    std::shuffle(out.begin(), out.end(), std::mt19937_64(7));
  }
  return out;
}

// The index plus one, so the first value is not null. These pointers are only stored, never
// followed.
void* val(size_t i) { return reinterpret_cast<void*>(i + 1); }

// Values follow the key's position, as in fillMap, so both containers are given identical pairs in
// the same order.
void fillRax(Rax& t, const std::vector<std::string>& ks) {
  for (size_t i = 0; i < ks.size(); i++) t.Insert(ks[i], val(i));
}

void fillMap(std::map<std::string, void*>& m, const std::vector<std::string>& ks) {
  for (size_t i = 0; i < ks.size(); i++) m.emplace(ks[i], val(i));
}

void BM_RaxInsert(benchmark::State& state) {
  const auto& ks = keys(int(state.range(0)));
  for (auto _ : state) {
    Rax t;
    fillRax(t, ks);
    benchmark::DoNotOptimize(t.numnodes);
    // Clearing a million keys is left out of the insert time. The destructor runs on the clock,
    // but finds an empty tree.
    state.PauseTiming();
    t.Clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * ks.size()));
}

void BM_MapInsert(benchmark::State& state) {
  const auto& ks = keys(int(state.range(0)));
  for (auto _ : state) {
    std::map<std::string, void*> m;
    fillMap(m, ks);
    benchmark::DoNotOptimize(m.size());
    state.PauseTiming();
    m.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * ks.size()));
}

void BM_RaxFind(benchmark::State& state) {
  int kind = int(state.range(0));
  Rax t;
  // Filled in generation order and searched in shuffled order, so with kind 1 the lookups do not
  // run along neighbouring keys.
  fillRax(t, keys(kind));
  const auto& look = shuffled(kind);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& k = look[i];
    benchmark::DoNotOptimize(t.Find(k));
    if (++i == look.size()) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_MapFind(benchmark::State& state) {
  int kind = int(state.range(0));
  std::map<std::string, void*> m;
  fillMap(m, keys(kind));
  const auto& look = shuffled(kind);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(look[i]));
    if (++i == look.size()) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_RaxRemove(benchmark::State& state) {
  int kind = int(state.range(0));
  // Fetched before the loop, so that making the shuffled copy is never part of a pass.
  const auto& look = shuffled(kind);
  for (auto _ : state) {
    state.PauseTiming();
    // Removal empties the tree, so each pass fills a new one with the clock stopped. Only the
    // removals, in shuffled order, are timed.
    Rax t;
    fillRax(t, keys(kind));
    state.ResumeTiming();
    for (const auto& k : look) t.Remove(k);
    benchmark::DoNotOptimize(t.numele);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * look.size()));
}

void BM_MapRemove(benchmark::State& state) {
  int kind = int(state.range(0));
  const auto& look = shuffled(kind);
  for (auto _ : state) {
    state.PauseTiming();
    std::map<std::string, void*> m;
    fillMap(m, keys(kind));
    state.ResumeTiming();
    for (const auto& k : look) m.erase(k);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * look.size()));
}

void BM_RaxIterate(benchmark::State& state) {
  Rax t;
  fillRax(t, keys(int(state.range(0))));
  for (auto _ : state) {
    Iterator it;
    it.Start(&t);
    // The iterator has to be started on a tree and then placed before Next can be called; this
    // operator places it at the first key and needs no key argument.
    it.Seek("^", nullptr, 0);
    // Adding up the key lengths makes the walk use each key. With a million keys of 16 bytes the
    // sum is 16,000,000.
    size_t n = 0;
    while (it.Next()) n += size_t(it.KeyLen());
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kKeys));
}

void BM_MapIterate(benchmark::State& state) {
  std::map<std::string, void*> m;
  fillMap(m, keys(int(state.range(0))));
  for (auto _ : state) {
    size_t n = 0;
    // The same sum as in the radix tree walk, so both loops do equal work per key.
    for (auto& kv : m) n += kv.first.size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kKeys));
}

void BM_RaxSeek(benchmark::State& state) {
  int kind = int(state.range(0));
  Rax t;
  fillRax(t, keys(kind));
  const auto& look = shuffled(kind);
  Iterator it;
  // Started once and reused, so the timed part is the seek and the step after it, not the
  // iterator's setup.
  it.Start(&t);
  size_t i = 0;
  for (auto _ : state) {
    // A copy, because the shuffled set is shared and must keep its keys. With kind 1 the last byte
    // is the sequence, 0 to 3, so the flip below turns 2 into 3, another key of the set; with
    // random keys the result is almost surely absent.
    std::string k = look[i];
    k[15] ^= 1;  // mostly absent: exercises the neighbour search
    it.Seek(">=", k);
    // The key found is delivered by Next, so a seek without it would leave out part of what
    // lower_bound does for the map.
    benchmark::DoNotOptimize(it.Next());
    if (++i == look.size()) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_MapSeek(benchmark::State& state) {
  int kind = int(state.range(0));
  std::map<std::string, void*> m;
  fillMap(m, keys(kind));
  const auto& look = shuffled(kind);
  size_t i = 0;
  for (auto _ : state) {
    std::string k = look[i];
    // The same flip as in the radix tree benchmark, so both containers are asked for the same
    // keys.
    k[15] ^= 1;
    // Finds the first key not less than k, the counterpart of the ">=" seek.
    benchmark::DoNotOptimize(m.lower_bound(k));
    if (++i == look.size()) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_RaxInsert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapInsert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RaxFind)->Arg(0)->Arg(1);
BENCHMARK(BM_MapFind)->Arg(0)->Arg(1);
BENCHMARK(BM_RaxRemove)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapRemove)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RaxIterate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapIterate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RaxSeek)->Arg(0)->Arg(1);
BENCHMARK(BM_MapSeek)->Arg(0)->Arg(1);

// Listpack: appends of stream-entry-like values into a 4096-byte node.
void BM_ListpackAppend(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    // The two strings of a round take 26 bytes: 2,600 for n = 100, which stays within the initial
    // 4096, but 26,000 for n = 1000, which goes well past it.
    auto lp = velk::listpack::Listpack::NewlpWithCap(4096);
    for (int64_t i = 0; i < n; i++) {
      lp.AppendInteger(i);
      lp.Append("field-name");
      lp.Append("value-0123456789");
    }
    benchmark::DoNotOptimize(lp.data.data());
  }
  // Each round appends three elements, so n = 100 counts as 300 items per pass.
  state.SetItemsProcessed(state.iterations() * n * 3);
}

void BM_ListpackSeek(benchmark::State& state) {
  const int64_t n = state.range(0);
  velk::listpack::Listpack lp;
  for (int64_t i = 0; i < n; i++) {
    std::string v = "v";
    v += std::to_string(i);
    lp.Append(v);
  }
  std::mt19937_64 rng(1);
  std::vector<int64_t> idx(4096);
  // Gives -n to n - 1, for n = 100 that is -100 to 99, so seeks from the head and, with negative
  // indexes, from the tail are mixed. The remainder is taken unsigned and made signed before n is
  // subtracted.
  for (auto& x : idx) x = int64_t(rng() % uint64_t(2 * n)) - n;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lp.Seek(idx[i]));
    // The mask works only because the index table has 4096 entries, a power of two: 4095 + 1 wraps
    // to 0. Change both together.
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ListpackAppend)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ListpackSeek)->Arg(100)->Arg(1000);

}  // namespace
