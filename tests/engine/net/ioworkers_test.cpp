#include "engine/net/ioworkers.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/net/client.h"

namespace velk::engine {
namespace {

// Batches of a claimed pass count how often each client was run; a thread
// marked slow sleeps in every batch it runs, as a preempted worker would.
// The pass never looks into a client, so the clients here are numbers
// standing in for records: client i is the pointer value i + 1.
Client* clientNumbered(size_t i) { return reinterpret_cast<Client*>(static_cast<uintptr_t>(i + 1)); }
size_t clientNumber(const Client* c) { return reinterpret_cast<uintptr_t>(c) - 1; }
std::atomic<int>* gRuns;
thread_local bool tSlow = false;
std::atomic<bool> gSlowInBatch{false};
void countRuns(std::span<Client* const> batch) {
  if (tSlow) {
    gSlowInBatch = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a slow worker, by design
  }
  for (Client* c : batch) gRuns[clientNumber(c)].fetch_add(1, std::memory_order_relaxed);
}

// Passes over the same record, one after the other; helper threads keep
// claiming whatever pass is open, as woken workers do, some of them slow.
// Every client of every pass runs exactly once, whichever threads run.
TEST(ClaimPass, EveryClientOfEveryPassRunsExactlyOnce) {
  struct Case {
    const char* name;
    int clients;
    size_t batch;
    int helpers, slowHelpers;
    bool slowLoop;
  } cases[] = {
      {"the loop thread alone", 37, 4, 0, 0, false},
      {"one client, one batch", 1, 16, 3, 0, false},
      {"no clients", 0, 4, 2, 0, false},
      {"helpers share the batches", 200, 2, 3, 0, false},
      {"slow helpers hold only their batches", 120, 3, 4, 2, false},
      {"all helpers slow", 64, 2, 3, 3, false},
      {"a slow loop thread", 90, 2, 3, 0, true},
      {"more batches than the word counts", 70000, 1, 3, 0, false},
  };
  constexpr int kPasses = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runs = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(std::max(c.clients, 1)));
    std::vector<Client*> list;
    for (int i = 0; i < c.clients; i++) list.push_back(clientNumbered(static_cast<size_t>(i)));
    gRuns = runs.get();
    ClaimPass pass;
    std::atomic<bool> stop{false};
    std::vector<std::thread> helpers;
    for (int h = 0; h < c.helpers; h++)
      helpers.emplace_back([&, h] {
        tSlow = h < c.slowHelpers;
        while (!stop.load()) {
          HelpClaimPass(pass, true);
          std::this_thread::yield();
        }
      });
    tSlow = c.slowLoop;
    for (int p = 0; p < kPasses; p++) {
      for (int i = 0; i < c.clients; i++) runs[static_cast<size_t>(i)].store(0);
      const uint32_t batches = OpenClaimPass(pass, list, c.batch, countRuns);
      ASSERT_LE(batches, CLAIM_PASS_MAX_BATCHES);
      ASSERT_GE(static_cast<size_t>(batches) * pass.batch, list.size());
      size_t byLoop = HelpClaimPass(pass, false);
      WaitClaimPass(pass);
      EXPECT_LE(byLoop, list.size());
      int missed = 0, twice = 0;
      for (int i = 0; i < c.clients; i++) {
        int n = runs[static_cast<size_t>(i)].load();
        missed += n == 0;
        twice += n > 1;
      }
      EXPECT_EQ(missed, 0) << "pass " << p;
      EXPECT_EQ(twice, 0) << "pass " << p;
    }
    tSlow = false;
    stop = true;
    for (auto& t : helpers) t.join();
    // A thread arriving after the pass closed finds nothing left.
    EXPECT_EQ(HelpClaimPass(pass, true), 0u);
  }
  gRuns = nullptr;
}

// A batch taken by a thread that stalls holds the pass until it is done;
// the rest goes to the loop thread meanwhile.
TEST(ClaimPass, TheLoopWaitsOnlyForBatchesTaken) {
  constexpr int kClients = 40;
  std::vector<Client*> list;
  for (size_t i = 0; i < kClients; i++) list.push_back(clientNumbered(i));
  std::vector<std::atomic<int>> runs(kClients);
  gRuns = runs.data();
  ClaimPass pass;
  OpenClaimPass(pass, list, 4, countRuns);
  gSlowInBatch = false;
  std::thread stalled([&] {
    tSlow = true;  // sleeps in each batch before it runs it
    HelpClaimPass(pass, true);
  });
  while (!gSlowInBatch.load()) std::this_thread::yield();
  size_t byLoop = HelpClaimPass(pass, false);
  WaitClaimPass(pass);
  for (int i = 0; i < kClients; i++) EXPECT_EQ(runs[static_cast<size_t>(i)].load(), 1) << i;
  EXPECT_GE(byLoop, static_cast<size_t>(kClients) / 2) << "the loop thread took what the stalled thread did not";
  stalled.join();
  gRuns = nullptr;
}

// The pacer on a simulated clock: every eligible pass serves 100 clients and
// takes 100 microseconds; the loop thread alone costs 100 ticks per client,
// the pool what the case says. The share of passes run with the pool is
// counted over the second half of 20 simulated seconds.
TEST(PoolPacer, ThePoolStaysOnlyWhileItPays) {
  struct Case {
    const char* name;
    uint64_t poolCost;   // ticks per client of a pool pass
    int stallEvery;      // every this many pool passes one is held by a preempted worker (0: never)
    double minShare, maxShare;
  } cases[] = {
      {"a pool that pays stays", 50, 0, 0.9, 1.0},
      {"a pool that costs more is left", 150, 0, 0.0, 0.01},
      {"a pool held now and then by a preempted worker is tried seldom", 50, 40, 0.0, 0.01},
  };
  for (const auto& c : cases) {
    poolPacer pacer;
    constexpr int64_t kPassUs = 100, kEndUs = 20000000;
    int pooled = 0, counted = 0, poolPasses = 0;
    for (int64_t now = 0; now < kEndUs; now += kPassUs) {
      const bool pool = pacer.UsePool(now);
      uint64_t cost = pool ? c.poolCost : 100;
      if (pool && c.stallEvery > 0 && ++poolPasses % c.stallEvery == 0) cost = 10000;  // a pass 100 times as long
      pacer.Note(cost * 100, 100, now);
      if (now < kEndUs / 2) continue;
      counted++;
      pooled += pool ? 1 : 0;
    }
    const double share = static_cast<double>(pooled) / counted;
    EXPECT_GE(share, c.minShare) << c.name;
    EXPECT_LE(share, c.maxShare) << c.name;
  }
}

TEST(OpChan, SendWaitsUntilTheValueIsTaken) {
  opChan ch;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(IO_THREADS_OP_WRITE);
    sent = true;
  });
  usleep(30000);  // proves an absence: no send completes unreceived
  EXPECT_FALSE(sent) << "nobody has received yet";
  EXPECT_EQ(ch.Receive(), IO_THREADS_OP_WRITE);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(WaitGroup, WaitReturnsWhenAllAreDone) {
  waitGroup wg;
  wg.Add(3);
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++)
    ts.emplace_back([&] {
      done++;
      wg.Done();
    });
  wg.Wait();
  EXPECT_EQ(done.load(), 3);
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace velk::engine
