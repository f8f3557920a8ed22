// Pattern matching over a 1 MB subject.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "lua/pm/pm.h"

namespace {

// Words of lower-case letters separated by blanks, with a few digits and
// punctuation, and one "needle" near the end.
const std::string& subject() {
  static const std::string s = [] {
    // The fixed seed gives the same subject on every run, so results can be compared.
    std::mt19937 rng(42);
    std::string out;
    out.reserve(1 << 20);
    // A pass adds at most 13 bytes, nine letters and a four-byte separator, so the 64 spare bytes
    // always leave room for the 18-byte tail. The resize below therefore only pads and never cuts
    // the needle off.
    while (out.size() < (1 << 20) - 64) {
      const int len = 1 + static_cast<int>(rng() % 9);
      for (int i = 0; i < len; ++i) out += static_cast<char>('a' + rng() % 26);
      const unsigned r = rng() % 20;
      out += r == 0 ? ", " : r == 1 ? " 42 " : " ";
    }
    out += " needle(x(y)z) end";
    out.resize(1 << 20, ' ');
    return out;
  }();
  return s;
}

}  // namespace

static void run(benchmark::State& state, const char* pattern, int64_t limit) {
  const std::string& s = subject();
  size_t matches = 0;
  for (auto _ : state) {
    velk::pm::FindResult r = velk::pm::Find(pattern, s, 0, limit);
    matches = r.matches.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["matches"] = static_cast<double>(matches);
  // Counts the whole subject even when a limit of 1 ends the search early, as %d+ does at the
  // first 42, so such a rate is not a scan speed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

static void BM_LiteralFind(benchmark::State& st) { run(st, "needle", 1); }
static void BM_ClassFind(benchmark::State& st) { run(st, "%d+", 1); }
static void BM_SetFind(benchmark::State& st) { run(st, "[mn]eedle", 1); }
// The only parentheses are in the tail, so the match is (x(y)z).
static void BM_Balanced(benchmark::State& st) { run(st, "%b()", 1); }
static void BM_WordsAll(benchmark::State& st) { run(st, "%a+", -1); }
static void BM_CaptureAll(benchmark::State& st) { run(st, "(%a+) (%a+)", -1); }
static void BM_LazyToEnd(benchmark::State& st) { run(st, "^(.-)end", 1); }
// The greedy part first runs to the end of the subject and then backs off to the needle.
static void BM_GreedyBacktrack(benchmark::State& st) { run(st, "^(.*)needle", 1); }
static void BM_EmptyMatches(benchmark::State& st) { run(st, "x*", -1); }

BENCHMARK(BM_LiteralFind);
BENCHMARK(BM_ClassFind);
BENCHMARK(BM_SetFind);
BENCHMARK(BM_Balanced);
BENCHMARK(BM_WordsAll);
BENCHMARK(BM_CaptureAll);
BENCHMARK(BM_LazyToEnd);
BENCHMARK(BM_GreedyBacktrack);
BENCHMARK(BM_EmptyMatches);
