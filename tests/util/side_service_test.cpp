// The loop that starts a side service again: only starts before it ever
// served may end the process, failed starts in a row wait longer and
// longer, and its state follows.
#include "util/side_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace velk::util {
namespace {

TEST(SideService, PauseDoublesPerFurtherFailedStartUpToTheLast) {
  SideService s("test");
  const struct {
    int64_t failed, pauseMs;
  } cases[] = {{0, 1000}, {1, 1000}, {2, 2000}, {3, 4000}, {6, 32000}, {7, 60000}, {1000, 60000}};
  for (const auto& k : cases) EXPECT_EQ(SidePause(s, k.failed), k.pauseMs) << k.failed;
}

// One start as the script says: fail, serve then stop, or serve for good.
enum class Step { ThrowNoMemory, Fail, ServeThenStop, ServeForGood };

struct Script {
  std::vector<Step> steps;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> mayEnd;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::vector<SideView> before;  // the state each start found
  bool servesForGood = false;

  Error start(SideService& s, bool end, const std::function<void()>& serving) {
    Step step;
    {
      std::lock_guard<std::mutex> g(mu);
      step = steps[mayEnd.size()];
      mayEnd.push_back(end);
      at.push_back(std::chrono::steady_clock::now());
      before.push_back(s.View());
    }
    cv.notify_all();
    if (step == Step::ThrowNoMemory) throw std::bad_alloc();
    if (step == Step::Fail) return MakeError("address already in use");
    serving();
    if (step == Step::ServeThenStop) return MakeError("listener failed");
    // Serves for the rest of the test program.
    std::unique_lock<std::mutex> g(mu);
    servesForGood = true;
    cv.notify_all();
    cv.wait(g, [] { return false; });
    return {};
  }
};

TEST(SideService, OnlyStartsBeforeItServedMayEndTheProcess) {
  // Never destroyed: the runner's thread serves on, waiting on them.
  static SideService& s = *new SideService("test");
  s.firstPauseMs = 10;
  static Script& sc = *new Script;
  sc.steps = {Step::ThrowNoMemory, Step::ServeThenStop, Step::Fail, Step::Fail, Step::ServeForGood};
  std::thread([] { RunSideService(s, [](bool end, const std::function<void()>& serving) {
                     return sc.start(s, end, serving);
                   }); })
      .detach();
  {
    std::unique_lock<std::mutex> g(sc.mu);
    ASSERT_TRUE(sc.cv.wait_for(g, std::chrono::seconds(20), [] { return sc.servesForGood; }));
    EXPECT_EQ(sc.mayEnd, (std::vector<bool>{true, true, false, false, false}));
    // Each start waited the pause its failed starts in a row call for: a
    // failed allocation counts, serving starts over.
    const int64_t pauses[] = {10, 10, 10, 20};
    for (size_t i = 0; i < 4; i++)
      EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(sc.at[i + 1] - sc.at[i]).count(), pauses[i])
          << i;
    const int64_t failedBefore[] = {0, 1, 0, 1, 2};
    for (size_t i = 0; i < 5; i++) {
      EXPECT_EQ(sc.before[i].state, SideState::Starting) << i;
      EXPECT_EQ(sc.before[i].restarts, int64_t(i)) << i;
      EXPECT_EQ(sc.before[i].failedStarts, failedBefore[i]) << i;
    }
    EXPECT_EQ(sc.before[1].lastError, "out of memory");
    EXPECT_EQ(sc.before[2].lastError, "listener failed");
    EXPECT_EQ(sc.before[4].lastError, "address already in use");
  }
  SideView now = s.View();
  EXPECT_EQ(now.state, SideState::Serving);
  EXPECT_EQ(now.failedStarts, 0);
}

}  // namespace
}  // namespace velk::util
