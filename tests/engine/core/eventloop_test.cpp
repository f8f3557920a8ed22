/*
 * Exercises the loop's descriptor events, timers, sleep hooks and thread ownership with real
 * sockets, a pipe and the system clock. Callbacks record what they see through the data pointer
 * given at registration, which refers to objects on the test's stack, so the loop must not run
 * them once the test has returned. Most tests drive single passes with ProcessEvents and
 * AE_DONT_WAIT to keep them from blocking. Those that use Main need a timer that calls Stop,
 * because Main would not return otherwise.
 */
#include "engine/core/eventloop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velk::engine {
namespace {

// Both procedures below append to the same log, so it shows their order as well as their number.
struct Calls {
  std::vector<std::string> log;
};

// The waiting byte is not read, so the descriptor stays readable and fires again in the next pass.
void readProc(EventLoop*, int, void* data, int) { static_cast<Calls*>(data)->log.push_back("r"); }
void writeProc(EventLoop*, int, void* data, int) { static_cast<Calls*>(data)->log.push_back("w"); }

struct LoopTest : ::testing::Test {
  std::unique_ptr<EventLoop> el;
  // The value -1 lets TearDown skip the closes when SetUp stops before the pair exists.
  int sp[2] = {-1, -1};
  void SetUp() override {
    std::string err;
    // The size bounds descriptor numbers, not their count: 0 to 63 are accepted and 64 is the
    // first one refused.
    el = NewEventLoop(64, &err);
    ASSERT_TRUE(el) << err;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sp), 0);
  }
  void TearDown() override {
    if (sp[0] >= 0) close(sp[0]);
    if (sp[1] >= 0) close(sp[1]);
  }
};

TEST_F(LoopTest, DescriptorOutOfRangeIsRefused) {
  Calls calls;
  for (int fd : {64, 1000, -1}) {
    EXPECT_EQ(el->CreateFileEvent(fd, AE_READABLE, readProc, &calls), ERANGE) << fd;
  }
  // A refused registration returns ERANGE directly and must leave the loop untouched, so maxfd
  // still says that nothing is registered.
  EXPECT_EQ(el->maxfd, -1);
  EXPECT_EQ(el->GetFileEvents(64), 0);
}

TEST_F(LoopTest, RegisteringRaisesAndDeletingLowersMaxfd) {
  Calls calls;
  ASSERT_EQ(el->CreateFileEvent(sp[0], AE_READABLE, readProc, &calls), 0);
  ASSERT_EQ(el->CreateFileEvent(sp[1], AE_READABLE | AE_WRITABLE, readProc, &calls), 0);
  // The system does not promise which end of the pair gets the higher number. maxfd may drop only
  // when the highest descriptor has no events left, and then to the next one still in use.
  int hi = std::max(sp[0], sp[1]), lo = std::min(sp[0], sp[1]);
  EXPECT_EQ(el->maxfd, hi);
  el->DeleteFileEvent(hi, AE_READABLE);
  EXPECT_EQ(el->maxfd, hi) << "still writable";
  el->DeleteFileEvent(hi, AE_WRITABLE);
  EXPECT_EQ(el->maxfd, lo);
  el->DeleteFileEvent(lo, AE_READABLE);
  EXPECT_EQ(el->maxfd, -1);
}

TEST_F(LoopTest, RemovingWritableRemovesBarrier) {
  Calls calls;
  ASSERT_EQ(el->CreateFileEvent(sp[0], AE_READABLE | AE_WRITABLE | AE_BARRIER, readProc, &calls),
            0);
  // The barrier only orders writing before reading, so it has no meaning once the writable event
  // is gone.
  el->DeleteFileEvent(sp[0], AE_WRITABLE);
  EXPECT_EQ(el->GetFileEvents(sp[0]), AE_READABLE);
}

// A descriptor that is ready both ways gets one procedure per pass: the read one normally, the
// write one with AE_BARRIER. The log is not cleared between passes, so the second list includes
// the first.
TEST_F(LoopTest, OneProcedurePerDescriptorPerPass) {
  struct Case {
    int extra;
    std::vector<std::string> first, second;
  } cases[] = {{0, {"r"}, {"r", "r"}}, {AE_BARRIER, {"w"}, {"w", "w"}}};
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);  // p[0] is readable and writable
    Calls calls;
    ASSERT_EQ(el->CreateFileEvent(p[0], AE_READABLE | c.extra, readProc, &calls), 0);
    // Adds the writable event with its own procedure and keeps the read procedure and the barrier
    // registered before.
    ASSERT_EQ(el->CreateFileEvent(p[0], AE_WRITABLE, writeProc, &calls), 0);
    EXPECT_EQ(el->ProcessEvents(AE_FILE_EVENTS | AE_DONT_WAIT), 1);
    EXPECT_EQ(calls.log, c.first);
    el->ProcessEvents(AE_FILE_EVENTS | AE_DONT_WAIT);
    EXPECT_EQ(calls.log, c.second);
    el->DeleteFileEvent(p[0], AE_READABLE | AE_WRITABLE);
    close(p[0]);
    close(p[1]);
  }
}

TEST_F(LoopTest, ErrorOrHangUpFiresTheReadProcedure) {
  // A refused connect leaves an error on the socket; a pipe whose writer
  // closed reports a hang-up. Both must reach a read-only owner.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  // Binding to port 0 let the system choose a port, so the number has to be read back before the
  // socket is closed.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  close(lfd);  // nothing listens on that port now
  int cfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int rc = connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // A non-blocking connect may still be pending or may be refused at once. Either way the error
  // becomes visible on the socket.
  ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);

  int pp[2];
  ASSERT_EQ(pipe2(pp, O_NONBLOCK), 0);
  close(pp[1]);

  for (int fd : {cfd, pp[0]}) {
    Calls calls;
    ASSERT_EQ(el->CreateFileEvent(fd, AE_READABLE, readProc, &calls), 0);
    // A pass may end before the refusal arrives, so several are allowed, but not without limit.
    for (int i = 0; i < 50 && calls.log.empty(); i++) el->ProcessEvents(AE_FILE_EVENTS);
    EXPECT_EQ(calls.log, std::vector<std::string>{"r"}) << fd;
    el->DeleteFileEvent(fd, AE_READABLE);
    close(fd);
  }
}

TEST_F(LoopTest, NoDescriptorAndDontWaitMakesNoWait) {
  EXPECT_EQ(el->ProcessEvents(AE_FILE_EVENTS | AE_DONT_WAIT), 0);
  EXPECT_EQ(el->ProcessEvents(0), 0);
}

// Shared by the timers below. The field next is what a timer returns: the delay in milliseconds
// until its next run, or AE_NOMORE to end it.
struct TimerState {
  EventLoop* el = nullptr;
  int runs = 0;
  int childRuns = 0;
  int finalized = 0;
  int64_t next = AE_NOMORE;
};

int64_t childTimer(EventLoop*, int64_t, void* d) {
  static_cast<TimerState*>(d)->childRuns++;
  return AE_NOMORE;
}

// The child has delay 0 and is due at once, while the loop is still walking its timers.
int64_t spawningTimer(EventLoop* el, int64_t, void* d) {
  auto* s = static_cast<TimerState*>(d);
  s->runs++;
  el->CreateTimeEvent(0, childTimer, s, nullptr);
  return s->next;
}

int64_t countingTimer(EventLoop*, int64_t, void* d) {
  auto* s = static_cast<TimerState*>(d);
  s->runs++;
  return s->next;
}

void finalizer(EventLoop*, void* d) { static_cast<TimerState*>(d)->finalized++; }

TEST_F(LoopTest, TimerCreatedByTimerRunsInTheNextPass) {
  TimerState s;
  s.next = 100000;
  el->CreateTimeEvent(0, spawningTimer, &s, nullptr);
  EXPECT_EQ(el->ProcessEvents(AE_TIME_EVENTS | AE_DONT_WAIT), 1);
  EXPECT_EQ(s.runs, 1);
  // Timers added during a pass wait for the next one. Otherwise a timer that kept creating due
  // timers could hold the pass forever.
  EXPECT_EQ(s.childRuns, 0);
  el->ProcessEvents(AE_TIME_EVENTS | AE_DONT_WAIT);
  EXPECT_EQ(s.childRuns, 1);
  EXPECT_EQ(s.runs, 1) << "rescheduled 100 s ahead";
}

TEST_F(LoopTest, NoMoreRemovesTimerInTheFollowingPassWithFinalizer) {
  TimerState s;
  el->CreateTimeEvent(0, countingTimer, &s, finalizer);
  el->ProcessEvents(AE_TIME_EVENTS | AE_DONT_WAIT);
  EXPECT_EQ(s.runs, 1);
  EXPECT_EQ(s.finalized, 0);
  // Removal takes two passes: AE_NOMORE only marks the timer, and the next pass unlinks it and
  // calls the finalizer once.
  ASSERT_NE(el->timeEventHead, nullptr);
  el->ProcessEvents(AE_TIME_EVENTS | AE_DONT_WAIT);
  EXPECT_EQ(s.finalized, 1);
  EXPECT_EQ(el->timeEventHead, nullptr);
  EXPECT_EQ(s.runs, 1);
}

TEST_F(LoopTest, DeleteTimeEventMarksAndFinalizes) {
  TimerState s;
  el->CreateTimeEvent(0, countingTimer, &s, finalizer);
  // Ids start at 0, so 0 is the timer just created and 42 is unknown. The deleted timer was
  // already due but must not run; only its finalizer does.
  EXPECT_FALSE(el->DeleteTimeEvent(42));
  EXPECT_TRUE(el->DeleteTimeEvent(0));
  el->ProcessEvents(AE_TIME_EVENTS | AE_DONT_WAIT);
  EXPECT_EQ(s.runs, 0);
  EXPECT_EQ(s.finalized, 1);
}

TEST_F(LoopTest, ClockSetBackMakesEveryTimerDue) {
  TimerState s;
  s.next = 100000;
  el->CreateTimeEvent(60000, countingTimer, &s, nullptr);
  el->ProcessEvents(AE_TIME_EVENTS | AE_DONT_WAIT);
  EXPECT_EQ(s.runs, 0);
  // lastTime is in seconds. A last pass that lies ahead of the present means the clock was set
  // back, and a timer 60 seconds away then runs early and is not delayed by the jump.
  el->lastTime += 3600;  // the last pass seems to lie an hour ahead
  el->ProcessEvents(AE_TIME_EVENTS | AE_DONT_WAIT);
  EXPECT_EQ(s.runs, 1);
}

TEST_F(LoopTest, WaitEndsAtTheNearestTimer) {
  TimerState s;
  el->CreateTimeEvent(30, countingTimer, &s, nullptr);
  int64_t s0, m0, s1, m1;
  GetTime(&s0, &m0);
  // No descriptor is registered: the wait is bounded only by the timer.
  while (s.runs == 0) el->ProcessEvents(AE_ALL_EVENTS);
  GetTime(&s1, &m1);
  int64_t elapsed = (s1 - s0) * 1000 + (m1 - m0);
  // The lower bound is a little under the 30 ms asked for, to allow for rounding, and the upper
  // one leaves room for a busy machine.
  EXPECT_GE(elapsed, 25);
  EXPECT_LT(elapsed, 5000);
}

struct Hooks {
  std::vector<std::string> log;
  int stopAfter = 0;
};
// The sleep hooks receive only the loop, so they reach the log through this global.
Hooks* gHooks = nullptr;

int64_t stopTimer(EventLoop* el, int64_t, void*) {
  gHooks->log.push_back("timer");
  // Counts down and stops the loop at zero. The returned 0 makes the timer due again in the next
  // round, so a stopAfter of 2 gives exactly two rounds.
  if (--gHooks->stopAfter == 0) el->Stop();
  return 0;
}

TEST_F(LoopTest, MainRunsBeforeSleepThenAfterSleepThenEvents) {
  Hooks h;
  h.stopAfter = 2;
  gHooks = &h;
  el->beforesleep = [](EventLoop*) { gHooks->log.push_back("before"); };
  el->aftersleep = [](EventLoop*) { gHooks->log.push_back("after"); };
  el->CreateTimeEvent(0, stopTimer, nullptr, nullptr);
  el->Main();
  EXPECT_EQ(h.log, (std::vector<std::string>{"before", "after", "timer", "before", "after",
                                             "timer"}));
  // h is on the stack and is about to go, so the global must not keep its address.
  gHooks = nullptr;
}

// The millisecond part must stay below 1000. At 10 s and 700 ms, adding 2500 gives 12 s and 1200
// ms, which carries to 13 s and 200 ms. The 100 ms of slack cover the time between the two clock
// readings.
TEST(TimeArithmetic, AddCarriesIntoSeconds) {
  int64_t s0, m0, s1, m1;
  GetTime(&s0, &m0);
  AddMillisecondsToNow(2500, &s1, &m1);
  EXPECT_GE(m1, 0);
  EXPECT_LT(m1, 1000);
  int64_t diff = (s1 - s0) * 1000 + (m1 - m0);
  EXPECT_GE(diff, 2500);
  EXPECT_LT(diff, 2600);
}

// What a timer running inside Main sees of the loop's owner.
struct OwnerSeen {
  // Both defaults are the opposite of what is expected, so a probe that never ran cannot pass.
  bool onLoop = false;
  bool fromOther = true;
};

int64_t ownerProbe(EventLoop* el, int64_t, void* d) {
  auto* s = static_cast<OwnerSeen*>(d);
  s->onLoop = OnLoopThread(el);
  // The thread is joined at once, so its result is complete before the loop stops and the test
  // reads it.
  std::thread([el, s] { s->fromOther = OnLoopThread(el); }).join();
  el->Stop();
  return AE_NOMORE;
}

TEST_F(LoopTest, MainOwnsItsThreadWhileItRuns) {
  OwnerSeen s;
  el->CreateTimeEvent(0, ownerProbe, &s, nullptr);
  el->Main();
  EXPECT_TRUE(s.onLoop);
  EXPECT_FALSE(s.fromOther) << "another thread is not the loop's while Main runs";
  bool afterMain = false;
  // A loop without an owner accepts any thread, so the answer is now true where it was false
  // during Main.
  std::thread([this, &afterMain] { afterMain = OnLoopThread(el.get()); }).join();
  EXPECT_TRUE(afterMain) << "Main releases the loop when it returns";
}

TEST_F(LoopTest, LoopOnlyDoorAbortsOnAnotherThreadInDebug) {
  if constexpr (!util::kCheckAborts) GTEST_SKIP() << "release builds check nothing";
  // Makes this thread the owner without running Main.
  el->owner.Claim();
  VELK_CHECK_LOOP_THREAD(el.get());  // the owner passes
  // The statement runs in a child process, so the abort does not end the test program. The empty
  // pattern accepts any output.
  EXPECT_DEATH(std::thread([this] { VELK_CHECK_LOOP_THREAD(el.get()); }).join(), "");
  el->owner.Release();
}

}  // namespace
}  // namespace velk::engine
