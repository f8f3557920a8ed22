// The asynchronous client: the reader's parse rate over a buffer of mixed
// replies, and PINGs queued on one context driven by the server's event loop
// against a running server (VELK_BENCH_PORT, default 6359; skipped when
// nothing listens there). Compare the PING rate with kvload on one
// connection with the same number in flight (bench/async_client_bench.sh).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "engine/core/eventloop.h"
#include "engine/sentinel/dudod_ae.h"
#include "hidudod/context.h"
#include "hidudod/reader.h"

namespace {

using namespace velk;

// About 1 MB of replies of every common kind, repeated.
std::string mixedReplies(size_t* count) {
  const std::string unit =
      "+OK\r\n:12345\r\n$11\r\nhello world\r\n-ERR no such key\r\n$-1\r\n"
      "*3\r\n$3\r\nfoo\r\n:7\r\n*2\r\n+a\r\n$32\r\n0123456789abcdef0123456789abcdef\r\n"
      "%1\r\n+k\r\n,3.25\r\n";
  constexpr size_t kRepliesPerUnit = 7;
  std::string out;
  *count = 0;
  while (out.size() < (1u << 20)) {
    out += unit;
    *count += kRepliesPerUnit;
  }
  return out;
}

void BM_ReaderParse(benchmark::State& state) {
  size_t count = 0;
  const std::string buf = mixedReplies(&count);
  for (auto _ : state) {
    auto r = hidudod::NewReader();
    // Fed in 16 KB reads, as a socket would deliver them.
    size_t got = 0;
    for (size_t off = 0; off < buf.size(); off += 16384) {
      size_t n = std::min<size_t>(16384, buf.size() - off);
      if (hidudod::DudodReaderFeed(r.get(), buf.data() + off, n) != hidudod::DUDOD_OK) state.SkipWithError("feed");
      hidudod::ReplyPtr reply;
      while (hidudod::DudodReaderGetReply(r.get(), &reply) == hidudod::DUDOD_OK && reply) {
        got++;
        reply.reset();
      }
    }
    if (got != count) state.SkipWithError("reply count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
  state.counters["replies_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReaderParse)->Unit(benchmark::kMillisecond);

struct PingRun {
  int64_t left = 0;
  int64_t errors = 0;
};

void onPong(hidudod::DudodAsyncContext*, hidudod::DudodReply* reply, void* privdata) {
  auto* run = static_cast<PingRun*>(privdata);
  if (!reply || reply->Str != "PONG") run->errors++;
  run->left--;
}

void BM_AsyncPing(benchmark::State& state) {
  const char* p = std::getenv("VELK_BENCH_PORT");
  const int port = p ? std::atoi(p) : 6359;
  const int64_t n = state.range(0);
  std::string err;
  auto el = engine::NewEventLoop(1024, &err);
  hidudod::DudodAsyncContext* ac = hidudod::DudodAsyncConnectBind("127.0.0.1", port, "");
  if (!el || !ac || ac->Err) {
    state.SkipWithError("no server on VELK_BENCH_PORT");
    if (ac) hidudod::DudodAsyncFree(ac);
    return;
  }
  engine::dudodAeAttach(el.get(), ac);
  const std::string ping = hidudod::DudodFormatCommandArgv({"PING"});
  PingRun run;
  for (auto _ : state) {
    run.left = n;
    for (int64_t i = 0; i < n; i++) hidudod::__dudodAsyncCommand(ac, onPong, &run, ping);
    while (run.left > 0 && !ac->Err) el->ProcessEvents(engine::AE_FILE_EVENTS);
  }
  if (run.errors || ac->Err) state.SkipWithError("PING failed");
  state.counters["pings_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
  hidudod::DudodAsyncFree(ac);
}
BENCHMARK(BM_AsyncPing)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
