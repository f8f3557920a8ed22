// Skiplist, ziplist, quicklist and LZF throughput.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "datastruct/quicklist/quicklist.h"
#include "datastruct/skiplist/skiplist.h"
#include "datastruct/ziplist/ziplist.h"
#include "util/lzf/lzf.h"

namespace {

using velk::skiplist::SkipList;

constexpr int kMembers = 1000000;

// The two vectors run in parallel: names[i] belongs to scores[i]. The fixed seed gives the same
// data on each run.
struct Members {
  std::vector<std::string> names;
  std::vector<double> scores;
  Members() {
    std::mt19937_64 rng(1);
    for (int i = 0; i < kMembers; i++) {
      // A million draws from 100 million values, so a few names are expected to repeat; bigList
      // adds the index for that reason.
      names.push_back("member:" + std::to_string(rng() % 100000000));
      scores.push_back(double(rng() % 1000000));
    }
  }
};

const Members& members() {
  static Members m;
  return m;
}

// Built on first use, never freed, and shared by the rank and range benchmarks, which only read
// it. A benchmark that changed it would alter what the other one measures.
SkipList& bigList() {
  static SkipList* sl = [] {
    auto* l = new SkipList();
    const Members& m = members();
    // The index suffix makes each element distinct even where a name repeats, so the list holds
    // exactly kMembers nodes, which the rank benchmark relies on.
    for (int i = 0; i < kMembers; i++) l->Insert(m.scores[i], m.names[i] + ":" + std::to_string(i));
    return l;
  }();
  return *sl;
}

void BM_SkipListInsert1M(benchmark::State& state) {
  const Members& m = members();
  for (auto _ : state) {
    SkipList sl;
    for (int i = 0; i < kMembers; i++) sl.Insert(m.scores[i], m.names[i]);
    benchmark::DoNotOptimize(sl.Len());
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_SkipListInsert1M)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SkipListRank(benchmark::State& state) {
  SkipList& sl = bigList();
  std::mt19937 rng(2);
  for (auto _ : state) {
    // Ranks start at 1: the remainder 0 to 999,999 becomes 1 to 1,000,000, so a node exists for
    // each and can be used without a null check. The node's score and element are then turned back
    // into a rank.
    auto* n = sl.GetElementByRank(1 + rng() % kMembers);
    benchmark::DoNotOptimize(sl.GetRank(n->Score, n->Ele));
  }
}
BENCHMARK(BM_SkipListRank);

void BM_SkipListRange10(benchmark::State& state) {
  SkipList& sl = bigList();
  std::mt19937 rng(3);
  for (auto _ : state) {
    double lo = double(rng() % 1000000);
    velk::skiplist::ZrangeSpec r{lo, lo + 50, false, false};
    int n = 0;
    // About one member falls on each whole score, so a window of 50 usually holds far more than
    // ten and the count ends the walk. Near the top of the scores the list or the range may end
    // first.
    for (auto* x = sl.FirstInRange(r); x && n < 10 && velk::skiplist::ZslValueLteMax(x->Score, r); x = x->level(0).Forward) n++;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SkipListRange10);

void BM_ZipListPushTail(benchmark::State& state) {
  const int n = int(state.range(0));
  std::vector<std::string> vals;
  // Every third value is a decimal number and the rest are text: 0, value-1, value-2, 23757 for i
  // = 3, and so on. The list thus sees both kinds of entry.
  for (int i = 0; i < n; i++) vals.push_back(i % 3 ? "value-" + std::to_string(i) : std::to_string(i * 7919));
  for (auto _ : state) {
    velk::ziplist::ZipList z;
    for (const auto& v : vals) z.Push(v, velk::ziplist::ZIPLIST_TAIL);
    benchmark::DoNotOptimize(z.BlobLen());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ZipListPushTail)->Arg(128)->Arg(512);

void BM_ZipListFindLast(benchmark::State& state) {
  const int n = int(state.range(0));
  velk::ziplist::ZipList z;
  for (int i = 0; i < n; i++) z.Push(i % 3 ? "value-" + std::to_string(i) : std::to_string(i * 7919), velk::ziplist::ZIPLIST_TAIL);
  // Present only while n - 1 is not a multiple of 3, since those places hold numbers. It holds for
  // both arguments: 127 and 511 each leave 1. Another size has to keep to this, or the search ends
  // in a miss.
  std::string last = "value-" + std::to_string(n - 1);
  for (auto _ : state) benchmark::DoNotOptimize(z.Find(last, 0));
}
BENCHMARK(BM_ZipListFindLast)->Arg(128)->Arg(512);

void BM_QuickListPushPop(benchmark::State& state) {
  auto ql = velk::quicklist::NewQuickListWithOption(-2, 0);
  std::string v = "a-list-value-of-moderate-length";
  // The prefill, together with one push and one pop per pass, keeps the length at 10,000 however
  // many passes run.
  for (int i = 0; i < 10000; i++) ql->PushTail(v);
  for (auto _ : state) {
    ql->PushTail(v);
    benchmark::DoNotOptimize(ql->Pop(0).Value.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuickListPushPop);

std::vector<uint8_t> corpus() {
  std::mt19937 rng(4);
  std::vector<uint8_t> out;
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "key:", "value:", "12345 ", "\n"};
  while (out.size() < (1 << 20)) {
    const char* w = words[rng() % 8];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    // About one word in four is followed by a random byte, which breaks up the repeats the
    // compressor would find.
    if (rng() % 4 == 0) out.push_back(uint8_t(rng()));
  }
  // The last word can run past 1 MB, so the tail is cut to give exactly that size.
  out.resize(1 << 20);
  return out;
}

void BM_LzfCompress(benchmark::State& state) {
  std::vector<uint8_t> in = corpus(), out(in.size() + 1024);
  size_t n = 0;
  for (auto _ : state) n = velk::lzf::Compress(in.data(), in.size(), out.data(), out.size()).n;
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
  // Compressed size over original size, so lower is better: 524,288 bytes out of 1,048,576 would
  // show as 0.5.
  state.counters["ratio"] = double(n) / double(in.size());
}
BENCHMARK(BM_LzfCompress)->Unit(benchmark::kMillisecond);

void BM_LzfDecompress(benchmark::State& state) {
  std::vector<uint8_t> in = corpus(), comp(in.size() + 1024), out(in.size());
  // Only the first n bytes of the buffer are compressed data, so the loop passes n and not the
  // buffer's size.
  size_t n = velk::lzf::Compress(in.data(), in.size(), comp.data(), comp.size()).n;
  for (auto _ : state) benchmark::DoNotOptimize(velk::lzf::Decompress(comp.data(), n, out.data(), out.size()).n);
  // Counts the bytes produced, not those read, so the rate can be set beside the compressor's.
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
}
BENCHMARK(BM_LzfDecompress)->Unit(benchmark::kMillisecond);

}  // namespace
