// The threaded read pass with real clients over socket pairs.
#include <unistd.h>

#include <algorithm>
#include <string>

#include "engine/net/ioworkers.h"
#include "engine/command/readworkers.h"
#include "engine/reqpath_fixture.h"
#include "util/cores.h"

namespace velk::engine::testing {
namespace {

struct ReadPassTest : ReqPathTest {
  void SetUp() override {
    cf->IOReadGoroutineNum = 4;
    cf->IOWriteGoroutineNum = 4;
    cf->IOGoroutineDoReads = true;
    cf->ReadonlyProGoNum = 4;
    ReqPathTest::SetUp();
    initGroutinedIO(*e);  // the workers are started once per process
    ASSERT_TRUE(e->io_threads_active);
    ASSERT_TRUE(e->read_thread_active);
  }
  // `n` clients; `peers` gets the other end of each one's socket.
  std::vector<Client*> Clients(int n, std::vector<int>* peers) {
    std::vector<Client*> cs;
    for (int i = 0; i < n; i++) {
      int peer;
      cs.push_back(NewTestClient(&peer));
      peers->push_back(peer);
    }
    return cs;
  }
  // A client whose request `req` has been read into the pending-read list.
  Client* Pending(const std::string& req) {
    int peer;
    Client* c = NewTestClient(&peer);
    EXPECT_EQ(::write(peer, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    ReadQueryFromClient(c->conn);
    EXPECT_TRUE(c->HasFlags(CLIENT_PENDING_READ));
    return c;
  }
};

TEST_F(ReadPassTest, SmallBatchesStayOnTheLoopThread) {
  const int workers = std::min(4, ioRunningWorkers());
  for (int n : {3, 4, 15, 40}) {
    std::vector<Client*> cs;
    for (int i = 0; i < n; i++) cs.push_back(Pending("PING\r\nECHO " + std::to_string(i) + "\r\n"));
    EXPECT_EQ(handleClientsWithPendingReadsUsingThreads(*e), n);
    int want = n < 2 * IO_PASS_CLIENTS_PER_SHARE || workers < 2 ? 0 : std::min(workers, n / IO_PASS_CLIENTS_PER_SHARE);
    EXPECT_EQ(ioPassShares(), want) << n << " clients";
    for (int i = 0; i < n; i++) {
      Client* c = cs[static_cast<size_t>(i)];
      EXPECT_FALSE(c->HasFlags(CLIENT_PENDING_READ | CLIENT_PENDING_COMMAND));
      std::string num = std::to_string(i);
      EXPECT_EQ(Output(c), "+PONG\r\n$" + std::to_string(num.size()) + "\r\n" + num + "\r\n");
      EXPECT_TRUE(c->HasFlags(CLIENT_PENDING_WRITE)) << "queued for the write pass";
    }
    EXPECT_TRUE(e->clients_pending_read.empty());
    server->FreeAllClients();
  }
}

TEST_F(ReadPassTest, HandedOverRequestRunsAloneTheRestOnTheLoopThread) {
  Client* x = Pending("XLRANGE k\r\nPING\r\n");
  Client* other = Pending("PING\r\n");
  handleClientsWithPendingReadsUsingThreads(*e);
  EXPECT_EQ(Output(other), "+PONG\r\n");
  EXPECT_EQ(Output(x),
            "-ERR unknown command `XLRANGE`, with args beginning with: `k`, \r\n+PONG\r\n");
  EXPECT_FALSE(x->HasFlags(CLIENT_PENDING_READ));
  EXPECT_EQ(x->querybuf->len, 0u);
}

// The same pipelining clients through passes that switch between the
// workers and the loop thread alone keep their replies in order.
TEST_F(ReadPassTest, PassesSwitchingBetweenWorkersAndLoopKeepOrder) {
  constexpr int kClients = 40;
  std::vector<int> peers;
  std::vector<Client*> cs = Clients(kClients, &peers);
  std::vector<std::string> want(kClients);
  for (int round = 0; round < 6; round++) {
    // Rounds alternate between all clients (workers) and a few (loop).
    int active = round % 2 == 0 ? kClients : 3;
    for (int i = 0; i < active; i++) {
      std::string req = "ECHO r" + std::to_string(round) + "c" + std::to_string(i) + "\r\nPING\r\n";
      ASSERT_EQ(::write(peers[static_cast<size_t>(i)], req.data(), req.size()), static_cast<ssize_t>(req.size()));
      ReadQueryFromClient(cs[static_cast<size_t>(i)]->conn);
      std::string echo = "r" + std::to_string(round) + "c" + std::to_string(i);
      want[static_cast<size_t>(i)] += "$" + std::to_string(echo.size()) + "\r\n" + echo + "\r\n+PONG\r\n";
    }
    EXPECT_EQ(handleClientsWithPendingReadsUsingThreads(*e), active);
    EXPECT_EQ(ioPassShares() > 0, active >= 2 * IO_PASS_CLIENTS_PER_SHARE && ioRunningWorkers() > 1) << round;
  }
  for (int i = 0; i < kClients; i++) EXPECT_EQ(Output(cs[static_cast<size_t>(i)]), want[static_cast<size_t>(i)]) << i;
  server->FreeAllClients();
}

// A pass follows the depth of the one before: after deep pipelines the
// workers wait for many clients; replies stay in order through the switches.
TEST_F(ReadPassTest, DeepPipelinesStayOnTheLoopThreadUnlessManyClients) {
  constexpr int kClients = IO_PASS_DEEP_CLIENTS + 6;
  std::vector<int> peers;
  std::vector<Client*> cs = Clients(kClients, &peers);
  struct Round {
    int active, depth;
  };
  const Round rounds[] = {{40, 2}, {40, 8}, {40, 8}, {kClients, 8}, {40, 2}, {40, 2}, {3, 8}, {20, 8}};
  std::vector<std::string> want(kClients);
  int prevDepth = -1;  // unknown before the first round
  for (const Round& r : rounds) {
    for (int i = 0; i < r.active; i++) {
      std::string req;
      for (int j = 0; j < r.depth; j++) {
        std::string v = std::to_string(i) + "." + std::to_string(j);
        req += "ECHO " + v + "\r\n";
        want[static_cast<size_t>(i)] += "$" + std::to_string(v.size()) + "\r\n" + v + "\r\n";
      }
      ASSERT_EQ(::write(peers[static_cast<size_t>(i)], req.data(), req.size()), static_cast<ssize_t>(req.size()));
      ReadQueryFromClient(cs[static_cast<size_t>(i)]->conn);
    }
    EXPECT_EQ(handleClientsWithPendingReadsUsingThreads(*e), r.active);
    if (prevDepth >= 0) {
      bool deep = prevDepth > IO_PASS_SHALLOW_DEPTH && r.active < IO_PASS_DEEP_CLIENTS;
      bool workers = !deep && r.active >= 2 * IO_PASS_CLIENTS_PER_SHARE && ioRunningWorkers() > 1;
      EXPECT_EQ(ioPassShares() > 0, workers) << r.active << " clients after depth " << prevDepth;
    }
    prevDepth = r.depth;
  }
  for (int i = 0; i < kClients; i++) EXPECT_EQ(Output(cs[static_cast<size_t>(i)]), want[static_cast<size_t>(i)]) << i;
  server->FreeAllClients();
}

TEST_F(ReadPassTest, ClientFreedBeforeItsWorkerRunsLeavesTheLists) {
  // The list is filled at its head: `victim` comes first, its killer after.
  Client* killer = Pending("");
  Client* victim = Pending("XLRANGE k\r\n");
  int64_t victimId = victim->id;
  std::string kill = "CLIENT KILL ID " + std::to_string(victimId) + "\r\n";
  QueryBuf& qb = *killer->querybuf;
  qb.MakeRoomFor(kill.size());
  std::memcpy(qb.data + qb.len, kill.data(), kill.size());
  qb.len += kill.size();
  killer->AddFlags(CLIENT_PENDING_READ);
  processInputBuffer(killer);  // parsed only, as by a worker
  ASSERT_TRUE(killer->HasFlags(CLIENT_PENDING_COMMAND));
  handleClientsWithPendingReadsUsingThreads(*e);
  EXPECT_EQ(Output(killer), ":1\r\n");
  EXPECT_EQ(server->LookupClientByID(victimId), nullptr);
}

// The workers are the process's, but each engine set-up takes its own
// counts and starts with no pass history: not the counts, nor the depth of
// the passes, of an engine before it.
TEST_F(ReadPassTest, EachEngineSetUpTakesItsOwnWorkersAndHistory) {
  auto pass = [&](int clients, int depth) {
    std::string req;
    for (int j = 0; j < depth; j++) req += "PING\r\n";
    for (int i = 0; i < clients; i++) Pending(req);
    EXPECT_EQ(handleClientsWithPendingReadsUsingThreads(*e), clients);
    server->FreeAllClients();
    return ioPassShares();
  };
  const bool pool = ioRunningWorkers() > 1;
  auto setUp = [&](int workers) {
    cf->IOReadGoroutineNum = cf->IOWriteGoroutineNum = cf->ReadonlyProGoNum = workers;
    initGroutinedIO(*e);
  };
  setUp(1);
  EXPECT_FALSE(e->io_threads_active);
  EXPECT_FALSE(e->read_thread_active);
  EXPECT_EQ(pass(40, 1), 0) << "no workers configured";
  setUp(4);
  EXPECT_EQ(e->io_threads_active, pool);
  EXPECT_TRUE(e->read_thread_active);
  pass(40, 8);
  EXPECT_EQ(pass(40, 1), 0) << "after deep pipelines a few clients stay on the loop thread";
  pass(40, 8);
  setUp(4);
  EXPECT_EQ(pass(40, 1) > 0, pool) << "the depth of a pass before the set-up does not count";
}

// A set-up configured with more workers than those started before gets
// them (run alone, the fixture's engine is the first, without workers).
struct LaterEngineTest : ReqPathTest {};

TEST_F(LaterEngineTest, GetsTheWorkersItIsConfiguredWith) {
  ASSERT_FALSE(e->io_threads_active) << "configured without workers";
  cf->IOReadGoroutineNum = cf->IOWriteGoroutineNum = cf->ReadonlyProGoNum = 4;
  initGroutinedIO(*e);
  EXPECT_GE(ioRunningWorkers(), std::min(4, util::ProcessPoolCores()));
  EXPECT_EQ(e->io_threads_active, ioRunningWorkers() > 1);
  EXPECT_TRUE(e->read_thread_active);
}

}  // namespace
}  // namespace velk::engine::testing
