// Pops meeting a failed allocation at any point: every element is either
// still in its key or in a whole reply the client got, and a pop that
// happened is propagated while one that did not is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/types/types_fixture.h"
#include "support/failed_alloc.h"
#include "support/resp.h"

namespace velk::engine::testing {
namespace {

std::vector<std::string>* gPopFed;
bool* gPopLost;

struct PopsWholeTest : TypesTest {
  std::vector<std::string> fed;
  bool lost = false;

  void SetUp() override {
    TypesTest::SetUp();
    gPopFed = &fed;
    gPopLost = &lost;
    upcalls_detail::table.ReplicationFeedSlaves = [](Engine&, int, Argv a) {
      std::string line;
      for (auto x : a) line += (line.empty() ? "" : " ") + std::string(x);
      gPopFed->push_back(line);
    };
    upcalls_detail::table.ReplicaChangeLost = [](Engine&) { *gPopLost = true; };
  }
  void TearDown() override {
    gPopFed = nullptr;
    gPopLost = nullptr;
    TypesTest::TearDown();
  }
};

// Elements larger than a client's fixed reply buffer, so that replying one
// allocates.
std::string big(char ch) { return std::string(20000, ch); }

// Every bulk string of a reply, nested ones included.
void bulks(const test::Reply& r, std::vector<std::string>* out) {
  if (r.type == '$' && !r.null) out->push_back(r.str);
  for (const auto& e : r.elems) bulks(e, out);
}

// The key's elements, read with the given command (scores left out).
std::vector<std::string> elementsOf(const std::string& reply, const std::vector<std::string>& universe) {
  std::string buf = reply;
  test::Reply r = test::ReadReply(buf, [] { return false; });
  std::vector<std::string> all, out;
  bulks(r, &all);
  for (auto& s : all)
    if (std::find(universe.begin(), universe.end(), s) != universe.end()) out.push_back(s);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PopsWholeTest, AreWholeOrNotAtAllWhenMemoryRunsOut) {
  const std::string a = big('a'), b = big('b'), c3 = big('c'), d = big('d'), f = big('f'), g = big('g'),
                    h = big('h');
  const std::vector<std::string> universe = {a, b, c3, d, f, g, h};
  struct Case {
    std::vector<std::string> load;   // the command that makes key k
    std::vector<std::string> read;   // reads k's elements
    std::vector<std::string> pop;
    std::vector<std::string> popWords;  // commands a pop propagates as
  };
  const std::vector<std::string> listRead = {"LRANGE", "k", "0", "-1"};
  const std::vector<std::string> zsetRead = {"ZRANGE", "k", "0", "-1"};
  const std::vector<std::string> setRead = {"SMEMBERS", "k"};
  const std::vector<std::string> listWords = {"LPOP", "RPOP"}, zsetWords = {"ZPOPMIN", "ZPOPMAX"},
                                 setWords = {"SREM", "DEL"};
  const std::vector<Case> cases = {
      {{"RPUSH", "k", a, b, c3}, listRead, {"LPOP", "k"}, listWords},
      {{"RPUSH", "k", a, b, c3}, listRead, {"RPOP", "k"}, listWords},
      {{"RPUSH", "k", a, b, c3}, listRead, {"LPOP", "k", "2"}, listWords},
      {{"RPUSH", "k", a, b, c3}, listRead, {"RPOP", "k", "5"}, listWords},
      {{"RPUSH", "k", a, b, c3}, listRead, {"BLPOP", "x", "k", "0"}, listWords},
      {{"RPUSH", "k", a, b, c3}, listRead, {"BRPOP", "k", "0"}, listWords},
      {{"ZADD", "k", "1", a, "2", b, "3", c3}, zsetRead, {"ZPOPMIN", "k"}, zsetWords},
      {{"ZADD", "k", "1", a, "2", b, "3", c3}, zsetRead, {"ZPOPMAX", "k", "2"}, zsetWords},
      {{"ZADD", "k", "1", a, "2", b, "3", c3}, zsetRead, {"ZPOPMIN", "k", "9"}, zsetWords},
      {{"ZADD", "k", "1", a, "2", b, "3", c3}, zsetRead, {"BZPOPMIN", "k", "0"}, zsetWords},
      {{"ZADD", "k", "1", a, "2", b, "3", c3}, zsetRead, {"BZPOPMAX", "x", "k", "0"}, zsetWords},
      {{"SADD", "k", a, b, c3}, setRead, {"SPOP", "k"}, setWords},
      {{"SADD", "k", a, b, c3}, setRead, {"SPOP", "k", "2"}, setWords},
      {{"SADD", "k", a, b, c3}, setRead, {"SPOP", "k", "3"}, setWords},
      {{"SADD", "k", a, b, c3, d, f, g, h}, setRead, {"SPOP", "k", "6"}, setWords},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.pop[0] + " " + t.pop.back());
    Client* popper = NewTestClient();
    // The pop with `budget` allocations to spare; gives how many it made.
    auto attempt = [&](int budget) {
      Run({"DEL", "k"});
      Run(t.load);
      const std::vector<std::string> before = elementsOf(Run(t.read), universe);
      // A client closed by the last attempt is replaced.
      if (popper->HasFlags(CLIENT_CLOSE_AFTER_REPLY | CLIENT_CLOSE_ASAP)) popper = NewTestClient();
      const std::string bytes = Encode(t.pop);
      fed.clear();
      lost = false;
      int used = 0;
      velk::testing::CompletesWith(budget, [&] {
        Feed(popper, bytes);
        used = budget - velk::testing::AllocationsLeft();
      });
      std::string out = Output(popper);
      const bool closed = popper->HasFlags(CLIENT_CLOSE_AFTER_REPLY | CLIENT_CLOSE_ASAP);
      ClearOutput(popper);
      std::string rest = out;
      const test::Reply r = test::ReadReply(rest, [] { return false; });
      const bool whole = r.ok() && rest.empty();
      // Answered, or closed when not even the error had room.
      EXPECT_TRUE(whole || closed) << "no whole answer: " << out.substr(0, 40);
      std::vector<std::string> got;
      if (whole && !r.isError()) got = elementsOf(out, universe);
      std::vector<std::string> now = elementsOf(Run(t.read), universe);
      std::vector<std::string> both = now;
      both.insert(both.end(), got.begin(), got.end());
      std::sort(both.begin(), both.end());
      EXPECT_EQ(both.size(), before.size()) << "kept " << now.size() << ", handed out " << got.size();
      EXPECT_TRUE(both == before) << "an element was lost or doubled";
      bool popPropagated = false;
      for (const auto& line : fed)
        for (const auto& w : t.popWords) popPropagated |= line.rfind(w + " ", 0) == 0;
      if (now == before) {
        EXPECT_FALSE(popPropagated) << "nothing was popped, yet a pop went out";
      } else {
        EXPECT_TRUE(!fed.empty() || lost) << "a pop that happened went nowhere";
      }
      return used;
    };
    EXPECT_GT(velk::testing::ForEveryAllocationCount(attempt), 0) << "the change made no allocation";
  }
}

}  // namespace
}  // namespace velk::engine::testing
