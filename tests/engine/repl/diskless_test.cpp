#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "datastruct/dict/dict.h"
#include "engine/keyspace/db.h"
#include "engine/repl/repl_fixture.h"
#include "support/failed_alloc.h"
#include "support/server.h"

namespace velk::engine::testing {
namespace {

// A master with the diskless transfer switched on; the snapshot is
// streamed by a real forked child.
struct Diskless : ReplTest {
  void SetUp() override {
    ReplTest::SetUp();
    cf->ReplDisklessSync = true;
    cf->ReplDisklessSyncDelay = 5;
    cf->RdbCompression = false;
  }
  void TearDown() override {
    // A child still running after a failed check is ended, not waited for.
    int pid = e->rdbChildPid.load();
    if (e->rdbChildType == RDB_CHILD_TYPE_SOCKET && pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    e->rdbChildPid.store(-1);
    e->rdbChildType = RDB_CHILD_TYPE_NONE;
    dict::EnableResize();
    ReplTest::TearDown();
  }

  // Values that do not compress, `n` keys of `size` bytes.
  void Fill(int n, size_t size) {
    uint32_t x = 12345;
    for (int i = 0; i < n; i++) {
      std::string v(size, '\0');
      for (char& ch : v) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
      e->GetDB(0)->dbAdd("key:" + std::to_string(i), NewStringEntryTaking(std::move(v)));
    }
  }

  Client* WaitingReplica(int* peer) {
    Client* c = NewTestClient(peer);
    c->slave_capa = SLAVE_CAPA_EOF | SLAVE_CAPA_PSYNC2;
    Feed(c, Cmd({"PSYNC", "?", "-1"}));
    EXPECT_EQ(c->replstate, SLAVE_STATE_WAIT_BGSAVE_START);
    return c;
  }

  // Runs the cron until the transfer child was collected.
  bool Collect() {
    return test::Eventually(
        [&] {
          if (e->rdbChildPid.load() == -1) return true;
          replicationCron(*e);
          return false;
        },
        10000, 20);
  }

  // Reads an end-mark framed stream from `fd` up to its closing mark.
  static std::string ReadFramed(int fd) {
    std::string got;
    char buf[65536];
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      size_t at = got.find("$EOF:");
      if (at != std::string::npos && got.size() > at + 47 && got.compare(got.size() - 40, 40, got, at + 5, 40) == 0)
        break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

TEST_F(Diskless, StreamedToEveryReplicaButTheOneThatLeft) {
  Fill(64, 65536);
  int p1, p2, p3;
  Client* a = WaitingReplica(&p1);
  Client* b = WaitingReplica(&p2);
  Client* gone = WaitingReplica(&p3);
  // Nothing starts before the delay; waiting replicas get a keep-alive.
  replicationCron(*e);
  EXPECT_EQ(e->rdbChildPid.load(), -1);
  int64_t offset = e->master_repl_offset;
  ASSERT_TRUE((startBgsaveForReplication(*e, SLAVE_CAPA_EOF | SLAVE_CAPA_PSYNC2)).ok());
  // The readers start after the fork: the sanitizer's allocator is not
  // fork-safe, and a thread allocating at the fork can leave its lock held
  // in the child.
  std::string ra, rb;
  std::thread ta([&] { ra = ReadFramed(p1); });
  std::thread tb([&] { rb = ReadFramed(p2); });
  EXPECT_GT(e->rdbChildPid.load(), 0);
  EXPECT_EQ(e->rdbChildType, RDB_CHILD_TYPE_SOCKET);
  EXPECT_FALSE(dict::ResizeEnabled());
  // Another fork is refused while this one runs.
  rdbSaveInfo rsi;
  EXPECT_EQ(rdbSaveToSlavesSockets(*e, &rsi).Text(), "ERR processing aof or rdb fork");
  // The third replica's reader goes away mid-transfer.
  ::shutdown(p3, SHUT_RDWR);
  ta.join();
  tb.join();
  ASSERT_TRUE(Collect());
  EXPECT_TRUE(dict::ResizeEnabled());
  EXPECT_EQ(e->rdbChildType, RDB_CHILD_TYPE_NONE);
  EXPECT_FALSE(e->rdb_pipe_read_result_from_child.valid());
  for (const std::string* got : {&ra, &rb}) {
    std::string head = "\n+FULLRESYNC " + e->replid + " " + std::to_string(offset) + "\r\n$EOF:";
    ASSERT_GT(got->size(), 4u << 20);
    EXPECT_EQ(got->substr(0, head.size()), head);
    std::string mark = got->substr(head.size(), 40);
    EXPECT_EQ(mark.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(got->substr(head.size() + 40, 11), "\r\nDUDOD0009");
    EXPECT_EQ(got->substr(got->size() - 40), mark);
  }
  ASSERT_EQ(e->slaves.size(), 2u);
  for (Client* c : {a, b}) {
    EXPECT_EQ(c->replstate, SLAVE_STATE_ONLINE);
    EXPECT_EQ(c->repl_put_online_on_ack, 1);
    EXPECT_TRUE(std::find(e->slaves.begin(), e->slaves.end(), c) != e->slaves.end());
  }
  (void)gone;
}

TEST_F(Diskless, NoReplicaTakenEndsInError) {
  rdbSaveInfo rsi;
  ASSERT_TRUE((rdbSaveToSlavesSockets(*e, &rsi)).ok());
  EXPECT_FALSE(dict::ResizeEnabled());
  ASSERT_TRUE(Collect());
  EXPECT_TRUE(dict::ResizeEnabled());
  EXPECT_EQ(e->rdbSaveTimeStart, -1);
}

TEST_F(Diskless, AFailedTransferDropsItsReplicas) {
  Fill(64, 65536);
  int p1;
  Client* a = WaitingReplica(&p1);
  ASSERT_TRUE((startBgsaveForReplication(*e, SLAVE_CAPA_EOF)).ok());
  ASSERT_EQ(a->replstate, SLAVE_STATE_WAIT_BGSAVE_END);
  // Nobody reads: the child blocks on the socket until a signal ends it.
  ::kill(e->rdbChildPid.load(), SIGKILL);
  ASSERT_TRUE(Collect());
  EXPECT_TRUE(e->slaves.empty());
}

// FLUSHALL ends a running transfer and completes it at once: the child is
// collected and the replica it fed is dropped, to sync again.
TEST_F(Diskless, FlushallStopsTheTransferAndDropsItsReplicas) {
  Fill(64, 65536);
  int p1, p2;
  Client* a = WaitingReplica(&p1);
  ASSERT_TRUE((startBgsaveForReplication(*e, SLAVE_CAPA_EOF)).ok());
  ASSERT_EQ(a->replstate, SLAVE_STATE_WAIT_BGSAVE_END);
  const int pid = e->rdbChildPid.load();
  // Nobody reads: the child blocks on the socket.
  Client* c = NewTestClient(&p2);
  Feed(c, Cmd({"FLUSHALL"}));
  EXPECT_EQ(e->rdbChildPid.load(), -1);
  EXPECT_EQ(e->rdbChildType, RDB_CHILD_TYPE_NONE);
  EXPECT_TRUE(dict::ResizeEnabled());
  EXPECT_TRUE(e->slaves.empty());
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "collected";
  EXPECT_EQ(e->GetDB(0)->GetDictSize(), 0u);
}

bool SocketBlocks(int fd) { return fd != -1 && (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// A transfer start that runs out of memory part way: either the child runs
// with its replicas, or none runs, the result pipe is closed and every
// replica waits for the next start or is closed, its socket non-blocking.
TEST_F(Diskless, TransferStartOutOfMemoryLeavesNoReplicaWaiting) {
  auto attempt = [&](int budget) {
    int peers[3];
    Client* waiting[3];
    for (int i = 0; i < 3; i++) waiting[i] = WaitingReplica(&peers[i]);
    int used = 0;
    velk::testing::CompletesWith(budget, [&] {
      startBgsaveForReplication(*e, SLAVE_CAPA_EOF | SLAVE_CAPA_PSYNC2);
      used = budget - velk::testing::AllocationsLeft();
    });
    const bool running = e->rdbChildPid.load() != -1;
    if (!running) {
      EXPECT_FALSE(e->rdb_pipe_read_result_from_child.valid());
      EXPECT_FALSE(e->rdb_pipe_write_result_to_parent.valid());
    }
    for (int i = 0; i < 3; i++) {
      Client* s = waiting[i];
      const bool closing = s->HasFlags(CLIENT_CLOSE_ASAP | CLIENT_CLOSE_AFTER_REPLY);
      if (running) {
        EXPECT_TRUE(closing || s->replstate == SLAVE_STATE_WAIT_BGSAVE_END) << "replica " << i;
        continue;
      }
      EXPECT_FALSE(SocketBlocks(s->fd)) << "replica " << i;
      if (IsReplica(s) && !closing)
        EXPECT_EQ(s->replstate, SLAVE_STATE_WAIT_BGSAVE_START) << "replica " << i << " waits with no transfer";
      else
        EXPECT_TRUE(closing) << "replica " << i << " dropped but left open";
    }
    if (running) {
      ::kill(e->rdbChildPid.load(), SIGKILL);
      EXPECT_TRUE(Collect());
    }
    server->FreeConnsInAsyncFreeQueue();
    for (Client* s : std::vector<Client*>(e->slaves.begin(), e->slaves.end())) FreeClient(s);
    return used;
  };
  EXPECT_GT(velk::testing::ForEveryAllocationCount(attempt), 0);
}

// A transfer end that runs out of memory part way: the child's state and
// result pipe are gone, and every replica it fed goes online or is closed,
// its socket non-blocking again.
TEST_F(Diskless, TransferEndOutOfMemoryLeavesNoReplicaWaiting) {
  struct Case {
    const char* name;
    int exitcode;
  } cases[] = {{"succeeded", 0}, {"failed", 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto attempt = [&](int budget) {
      Client* fed[3];
      int p[2];
      EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
      std::vector<uint64_t> msg{3};
      for (Client*& s : fed) {
        s = NewReplica(SLAVE_STATE_WAIT_BGSAVE_END);
        ::fcntl(s->fd, F_SETFL, ::fcntl(s->fd, F_GETFL) & ~O_NONBLOCK);
        msg.push_back(static_cast<uint64_t>(s->id));
        msg.push_back(0);
      }
      EXPECT_EQ(::write(p[1], msg.data(), msg.size() * 8), static_cast<ssize_t>(msg.size() * 8));
      e->rdb_pipe_read_result_from_child.reset(p[0]);
      e->rdb_pipe_write_result_to_parent.reset(p[1]);
      e->rdbChildPid.store(INT32_MAX);  // no process has it
      e->rdbChildType = RDB_CHILD_TYPE_SOCKET;
      int used = 0;
      velk::testing::CompletesWith(budget, [&] {
        backgroundSaveDoneHandler(*e, k.exitcode, 0);
        used = budget - velk::testing::AllocationsLeft();
      });
      EXPECT_EQ(e->rdbChildPid.load(), -1);
      EXPECT_EQ(e->rdbChildType, RDB_CHILD_TYPE_NONE);
      EXPECT_FALSE(e->rdb_pipe_read_result_from_child.valid());
      EXPECT_FALSE(e->rdb_pipe_write_result_to_parent.valid());
      for (int i = 0; i < 3; i++) {
        Client* s = fed[i];
        if (!IsReplica(s)) continue;  // freed
        const bool closing = s->HasFlags(CLIENT_CLOSE_ASAP);
        EXPECT_FALSE(SocketBlocks(s->fd)) << "replica " << i;
        EXPECT_TRUE(closing || (k.exitcode == 0 && s->replstate == SLAVE_STATE_ONLINE))
            << "replica " << i << " left in state " << s->replstate;
      }
      server->FreeConnsInAsyncFreeQueue();
      for (Client* s : std::vector<Client*>(e->slaves.begin(), e->slaves.end())) FreeClient(s);
      return used;
    };
    EXPECT_GT(velk::testing::ForEveryAllocationCount(attempt), 0);
  }
}

}  // namespace
}  // namespace velk::engine::testing
