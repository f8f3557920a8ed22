// Hot helpers: key hashing, glob matching, decimal parsing, buffer appends.
#include <benchmark/benchmark.h>

#include <string>

#include "datastruct/sds/sds.h"
#include "hidudod/read.h"
#include "util/pattern.h"
#include "util/siphash.h"

namespace {

// SipHash takes a 16-byte key; the 17th byte holds the literal's terminating zero, which C++
// requires room for.
const uint8_t kSeed[17] = "0123456789abcdef";

void BM_SipHash(benchmark::State& st) {
  std::string key(static_cast<size_t>(st.range(0)), 'k');
  for (auto _ : st) benchmark::DoNotOptimize(velk::util::SipHash(key.data(), key.size(), kSeed));
  // Bytes and not calls, so that the different key lengths can be compared: 1,000 passes over 64
  // bytes count as 64,000.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_SipHash)->Arg(8)->Arg(16)->Arg(64)->Arg(1024);

void BM_SipHashNocase(benchmark::State& st) {
  // Upper-case letters, so the case folding has something to change.
  std::string key(static_cast<size_t>(st.range(0)), 'K');
  for (auto _ : st) benchmark::DoNotOptimize(velk::util::SipHash_nocase(key.data(), key.size(), kSeed));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_SipHashNocase)->Arg(16)->Arg(1024);

void BM_GlobKeyPattern(benchmark::State& st) {
  const std::string key = "user:100042:session:profile";
  for (auto _ : st) benchmark::DoNotOptimize(velk::util::StringMatch("user:*:session:*", key));
}
BENCHMARK(BM_GlobKeyPattern);

void BM_GlobClassNocase(benchmark::State& st) {
  const std::string key = "MaxMemory-Policy";
  // A match that touches each kind of element: the class takes M, the star takes Memory, and the
  // question mark takes the o of Policy.
  for (auto _ : st) benchmark::DoNotOptimize(velk::util::StringMatch("[m]ax*-p?licy", key, true));
}
BENCHMARK(BM_GlobClassNocase);

void BM_GlobManyStars(benchmark::State& st) {
  std::string subject(static_cast<size_t>(st.range(0)), 'a');
  // The subject has no b, so the match must fail, and the six stars give a backtracking matcher
  // many ways to split the text before it can say so.
  for (auto _ : st) benchmark::DoNotOptimize(velk::util::StringMatch("a*a*a*a*a*a*b", subject));
}
BENCHMARK(BM_GlobManyStars)->Arg(64)->Arg(1024);

void BM_String2ll(benchmark::State& st) {
  // One above the smallest 64-bit value, so all 19 digits are parsed close to the overflow limit.
  const std::string s = "-9223372036854775807";
  int64_t v;
  for (auto _ : st) benchmark::DoNotOptimize(velk::hidudod::String2ll(s.data(), s.size(), &v));
}
BENCHMARK(BM_String2ll);

void BM_String2llShort(benchmark::State& st) {
  const std::string s = "1234";
  int64_t v;
  for (auto _ : st) benchmark::DoNotOptimize(velk::hidudod::String2ll(s.data(), s.size(), &v));
}
BENCHMARK(BM_String2llShort);

void BM_SDSAppend(benchmark::State& st) {
  std::string chunk(static_cast<size_t>(st.range(0)), 'x');
  for (auto _ : st) {
    // A new string per pass, so growth from empty is part of the cost: 1,024 chunks reach 16,384
    // bytes for the smaller argument and 524,288 for the larger.
    velk::sds::SDS s;
    for (int i = 0; i < 1024; i++) s.CatLen(chunk);
    benchmark::DoNotOptimize(s.Data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 1024 * st.range(0));
}
BENCHMARK(BM_SDSAppend)->Arg(16)->Arg(512);

}  // namespace
