#include "engine/net/ioworkers.h"

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/net/client.h"

namespace velk::engine {
namespace {

std::vector<Client*>* gSeen;
void record(Client* c) { gSeen->push_back(c); }

TEST(IOShares, ContiguousSharesTheLastTakesTheRest) {
  struct Case {
    int clients, shares;
    std::vector<int> sizes;
  } cases[] = {
      {10, 4, {2, 2, 2, 4}},
      {4, 4, {1, 1, 1, 1}},
      {3, 1, {3}},
      {7, 3, {2, 2, 3}},
      {2, 3, {0, 0, 2}},
  };
  for (const auto& c : cases) {
    std::vector<Client> store(static_cast<size_t>(c.clients));
    std::vector<Client*> list;
    for (auto& cl : store) list.push_back(&cl);
    size_t next = 0;
    for (int id = 0; id < c.shares; id++) {
      std::vector<Client*> seen;
      gSeen = &seen;
      _ioworkgenerl(id, c.shares, list, record);
      ASSERT_EQ(static_cast<int>(seen.size()), c.sizes[static_cast<size_t>(id)])
          << c.clients << " clients, share " << id;
      for (Client* s : seen) EXPECT_EQ(s, list[next++]) << "shares follow the list order";
    }
    EXPECT_EQ(next, list.size());
  }
  gSeen = nullptr;
}

TEST(IOShares, EmptyElementsAreSkipped) {
  Client a, b;
  std::vector<Client*> list = {&a, nullptr, &b};
  std::vector<Client*> seen;
  gSeen = &seen;
  _ioworkgenerl(0, 1, list, record);
  EXPECT_EQ(seen, (std::vector<Client*>{&a, &b}));
  gSeen = nullptr;
}

TEST(OpChan, SendWaitsUntilTheValueIsTaken) {
  opChan ch;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(IO_THREADS_OP_WRITE);
    sent = true;
  });
  usleep(30000);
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
