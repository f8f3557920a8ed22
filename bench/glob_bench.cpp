// Glob patterns compiled once and matched many times, as KEYS, SCAN and
// pattern subscriptions use them; and the long patterns and texts whose
// cost must stay linear in the text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "util/pattern.h"

namespace {

using velk::util::Glob;

void matchAll(benchmark::State& st, const Glob& g, const std::vector<std::string>& texts) {
  size_t hits = 0;
  for (auto _ : st)
    for (const auto& t : texts) hits += g.Match(t);
  st.counters["hits"] = benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgIterations);
}

std::string classBody(size_t n) {
  std::string b;
  while (b.size() < n) b += "0-9bcd\\]";
  return b;
}

void BM_GlobCompileShort(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(Glob("user:*:session:*"));
}
BENCHMARK(BM_GlobCompileShort);

void BM_GlobPrefix(benchmark::State& st) { matchAll(st, Glob("news.*"), {"news.sports.football"}); }
BENCHMARK(BM_GlobPrefix);

void BM_GlobSuffix(benchmark::State& st) { matchAll(st, Glob("*:name"), {"user:1000:name"}); }
BENCHMARK(BM_GlobSuffix);

void BM_GlobKeyPattern(benchmark::State& st) {
  matchAll(st, Glob("user:*:session:*"), {"user:100042:session:profile"});
}
BENCHMARK(BM_GlobKeyPattern);

void BM_GlobClassNocase(benchmark::State& st) { matchAll(st, Glob("[m]ax*-p?licy", true), {"MaxMemory-Policy"}); }
BENCHMARK(BM_GlobClassNocase);

void BM_GlobContains(benchmark::State& st) {
  matchAll(st, Glob("*session*"), {std::string(40, 'k') + "session" + std::string(17, 'k')});
}
BENCHMARK(BM_GlobContains);

// A run of 65 elements searched across a 5,001-byte key.
void BM_GlobWideRun(benchmark::State& st) {
  matchAll(st, Glob("*" + std::string(64, '?') + "x*"), {std::string(5000, 'a') + "x"});
}
BENCHMARK(BM_GlobWideRun)->Unit(benchmark::kMicrosecond);

// A run of 4,097 elements whose bytes are all found but which fits
// nowhere in a 64 KB text: the whole text is searched, 65 words a byte.
void BM_GlobWideRunNoPlace(benchmark::State& st) {
  std::string p = "*";
  for (int i = 0; i < 2048; i++) p += "a?";
  std::string text(64 * 1024, 'a');
  text[0] = 'c';
  text[4096] = 'b';
  matchAll(st, Glob(p + "b*"), {text});
}
BENCHMARK(BM_GlobWideRunNoPlace)->Unit(benchmark::kMillisecond);

// A 400 KB class against a SCAN batch of 8 keys of 1 KB.
void BM_GlobLongClass(benchmark::State& st) {
  std::vector<std::string> keys;
  for (int i = 0; i < 8; i++) keys.push_back(std::string(1000, 'q') + (i % 2 ? "qa" : "]a") + std::string(22, 'q'));
  matchAll(st, Glob("*[" + classBody(400 * 1024) + "]a*"), keys);
}
BENCHMARK(BM_GlobLongClass)->Unit(benchmark::kMicrosecond);

// 3,000 subscribed patterns of 68 bytes against one 5,000-byte channel.
void BM_GlobManyPatterns(benchmark::State& st) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<Glob> globs;
  for (size_t i = 0; i < 3000; i++)
    globs.emplace_back("*" + std::string(64, '?') + std::string{letters[i % 62], letters[i / 62]} + "*");
  std::string channel;
  for (size_t i = 0; i < 5000; i++) channel += letters[(i * 7919) % 62];
  size_t hits = 0;
  for (auto _ : st)
    for (const auto& g : globs) hits += g.Match(channel);
  st.counters["hits"] = benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GlobManyPatterns)->Unit(benchmark::kMillisecond);

}  // namespace
