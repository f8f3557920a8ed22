/*
 * Runs the engine's cron, before-sleep step, shutdown and close one call at a time and compares
 * the order of their steps with an expected list. Most tests fill cf, call Build to get e, then
 * replace entries of the upcall table with lambdas that trace a name into the shared log, and set
 * engine fields before the step under test. Build comes first because the entries and fields are
 * changed on what it set up. The upcall lambdas capture nothing, so counters and failure switches
 * live in globals or function statics and are reset at the start of each test that uses them.
 */
#include "engine/core/engine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/traced_engine_fixture.h"

#include "conf/conf.h"
#include "engine/net/client.h"
#include "engine/command/commands.h"
#include "engine/net/connection.h"
#include "engine/core/eventloop.h"
#include "engine/command/call.h"
#include "engine/net/server.h"
#include "engine/assembly/engine_init.h"
#include "engine/core/upcalls.h"
#include "engine/keyspace/db.h"
#include "engine/core/aofstate.h"
#include "engine/repl/replstate.h"
#include "util/util.h"

namespace velk::engine {
namespace {

using testing::trace;

// Publishes a configuration, installs recording upward calls, and builds the
// server and engine the way start-up does.
struct EngineTest : testing::TracedEngineTest {
  void TearDown() override {
    // The ACL hook is cleared here because one test installs a hook that fails, and engines built
    // by later tests would meet it.
    SetACLInitForTest(nullptr);
    TracedEngineTest::TearDown();
  }
  // Tests call this after Build and may then replace single entries, since the last assignment
  // wins. The traced names are the vocabulary of the expected lists.
  void RecordCron() {
    UpcallsForTest().ActiveExpireCycle = [](Engine&, int type) {
      trace(type == ACTIVE_EXPIRE_CYCLE_SLOW ? "expire-slow" : "expire-fast");
    };
    // Silenced without a trace, so the expected lists hold no entry for the client step.
    UpcallsForTest().clientsCron = [](Engine&) {};
    UpcallsForTest().replicationCron = [](Engine&) { trace("replication"); };
    UpcallsForTest().clusterCron = [](Engine&) { trace("cluster"); };
    UpcallsForTest().sendBgsaveData = [](Engine&) { trace("bgsave-data"); };
    UpcallsForTest().flushAppendOnlyFile = [](Engine&, bool force) { trace(force ? "aof-force" : "aof"); };
    UpcallsForTest().FreeMemoryIfNeededAndSafe = [](Engine&) {
      trace("evict");
      return 0;
    };
  }
};

TEST_F(EngineTest, NewEngineFields) {
  // Host and port are separated by one space. They end up in master_host and repl->master_port,
  // and the replication state starts at REPL_STATE_CONNECT.
  cf->Replicaof = "10.0.0.1 6359";
  Build();
  EXPECT_EQ(e->runID.size(), 40u);
  EXPECT_EQ(e->replid.size(), 40u);
  EXPECT_EQ(e->runID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(e->runID, e->replid);
  EXPECT_EQ(e->repl->replid2, std::string(40, '0'));
  EXPECT_EQ(e->hz, 10);
  EXPECT_EQ(e->dbNum, 16);
  EXPECT_EQ(e->aof.dirname, "/tmp/appendonlydir/");
  EXPECT_EQ(e->aof.filename, "apendonly");
  // For the pids, -1 means that no child runs. For the selected databases and the offsets it means
  // not set yet, because 0 is a valid value there.
  EXPECT_EQ(e->rdbChildPid.load(), -1);
  EXPECT_EQ(e->aof.child_pid, -1);
  EXPECT_EQ(e->slaveseldb, -1);
  EXPECT_EQ(e->aof.selected_db, -1);
  EXPECT_EQ(e->repl->second_replid_offset, -1);
  EXPECT_EQ(e->repl->master_initial_offset, -1);
  EXPECT_EQ(e->master_host, "10.0.0.1");
  EXPECT_EQ(e->repl->master_port, 6359);
  EXPECT_EQ(e->repl_state, REPL_STATE_CONNECT);
  EXPECT_EQ(globalEngine, e);
  EXPECT_GT(e->stats.stat_starttime, 0);
}

// Without eviction the memory limit refuses growth once it is passed.
TEST_F(EngineTest, MemoryLimitWithoutEvictionActsAsNoEviction) {
  conf::PublishConf(cf);
  Engine eng;
  // Taken from a default-constructed table, so the built-in function runs and not a recording one.
  auto check = Upcalls{}.FreeMemoryIfNeededAndSafe;
  const struct {
    uint64_t maxMemory, used;
    int result;
  } cases[] = {
      {0, 1u << 30, define::C_OK},
      {1000, 500, define::C_OK},
      {1000, 1000, define::C_OK},
      {1000, 1001, define::C_ERR},
  };
  // A limit of 0 means unlimited, so 1 << 30 bytes pass. Otherwise use may reach the limit but not
  // exceed it: with 1000, a use of 1000 passes and 1001 is refused. The global out_of_memory must
  // follow each result in both directions.
  for (const auto& k : cases) {
    cf->MaxMemory = k.maxMemory;
    conf::PublishConf(cf);
    eng.usedMemory = k.used;
    EXPECT_EQ(check(eng), k.result) << k.maxMemory << " " << k.used;
    EXPECT_EQ(out_of_memory, k.result == define::C_ERR);
  }
  // The last row leaves the flag true, and it is global, so it would leak into the next test.
  out_of_memory = false;
}

// The server and engine are built by hand here so that err can be read after NewEngine. The hook's
// text must arrive unchanged.
TEST_F(EngineTest, ACLInitErrorIsReturned) {
  SetACLInitForTest([] { return util::MakeError("ERR acl broken"); });
  conf::PublishConf(cf);
  util::Error err;
  server = NewServer({"127.0.0.1"}, 0, 100, &err);
  e = NewEngine("", false, server.get(), server->el, &err);
  EXPECT_EQ(err.Text(), "ERR acl broken");
}

// GetDB only looks up: an unused slot in range gives null with no error, while an index out of
// range gives null with an error. GetOrInitDB creates the database on first use and returns the
// same pointer from then on.
TEST_F(EngineTest, DatabaseSlots) {
  Build();
  util::Error err;
  EXPECT_EQ(e->GetDB(15, &err), nullptr);
  EXPECT_TRUE(err.ok());
  DB* d = e->GetOrInitDB(15, &err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->id, 15);
  EXPECT_EQ(e->GetDB(15), d);
  EXPECT_EQ(e->GetOrInitDB(15), d) << "created once";
  // With 16 databases the valid indexes are 0 to 15, so 16 is the first one past the end.
  for (int bad : {16, -1, 1000}) {
    util::Error e2;
    EXPECT_EQ(e->GetDB(bad, &e2), nullptr);
    EXPECT_EQ(e2.Text(), "ERR DB index is out of range");
    EXPECT_EQ(e->GetOrInitDB(bad, &e2), nullptr);
    EXPECT_EQ(e->InitDB(bad, &e2), nullptr);
  }
}

// The result names the cause: 0 allows writes, 1 is a failed append-only write and 2 is a failed
// snapshot. A snapshot failure counts only if stopWrites is set and save rules exist; an
// append-only failure counts only while append-only is on. If both hold, as in the sixth row, the
// snapshot wins and the result is 2.
TEST_F(EngineTest, WriteCommandsDeniedByDiskError) {
  struct Case {
    bool stopWrites;
    bool savePoints;
    int bgsave;
    uint8_t aof;
    int write;  // the last append-only write
    int want;
  } cases[] = {
      {true, true, define::C_ERR, 0, define::C_OK, 2},
      {false, true, define::C_ERR, 0, define::C_OK, 0},
      {true, false, define::C_ERR, 0, define::C_OK, 0},
      {true, true, define::C_OK, 0, define::C_OK, 0},
      {true, true, define::C_OK, 1, define::C_ERR, 1},
      {true, true, define::C_ERR, 1, define::C_ERR, 2},
      {false, false, define::C_OK, 0, define::C_ERR, 0},
  };
  Build();
  for (const auto& c : cases) {
    // A fresh configuration for each row keeps the save rule of one row from reaching the next,
    // which the rows without save points depend on.
    auto n = std::make_shared<conf::Conf>();
    n->StopWritesOnBgsaveError = c.stopWrites;
    if (c.savePoints) n->Save.push_back({900, 1});
    n->AppendOnly.store(c.aof);
    conf::PublishConf(n);
    e->lastBgSaveStatus = c.bgsave;
    e->aof.last_write_status = c.write;
    EXPECT_EQ(e->WriteCommandsDeniedByDiskError(), c.want);
  }
  // A failed rewrite alone refuses nothing.
  auto n = std::make_shared<conf::Conf>();
  n->AppendOnly.store(AOF_ON);
  conf::PublishConf(n);
  e->lastBgSaveStatus = define::C_OK;
  e->aof.last_write_status = define::C_OK;
  e->aof.lastbgrewrite_status = define::C_ERR;
  EXPECT_EQ(e->WriteCommandsDeniedByDiskError(), 0);
}

// The reserve below the limit is the larger of 500 MiB and a tenth. For 1 GiB a tenth is about 102
// MiB, so 500 MiB is taken off and 524 MiB remain; for 10 GiB the tenth is 1 GiB, so 9 GiB remain.
// Limits of 500 MiB (524288000) or less come back unchanged, since the subtraction would leave
// nothing or wrap around in the unsigned type.
TEST_F(EngineTest, SoftHeapLimit) {
  const uint64_t MiB = 1024 * 1024, GiB = 1024 * MiB;
  struct Case {
    uint64_t max, want;
  } cases[] = {{0, 0}, {GiB, GiB - 500 * MiB}, {10 * GiB, 9 * GiB}, {400 * MiB, 400 * MiB},
               {524288000, 524288000}};
  for (const auto& c : cases) EXPECT_EQ(SoftHeapLimit(c.max), c.want) << c.max;
}

TEST_F(EngineTest, CronStepsInOrderAndEveryTenthRun) {
  Build();
  RecordCron();
  cf->ClusterEnabled = false;
  e->cronLoops = 0;
  // The returned 100 agrees with the hz of 10: 1000 ms / 10. The counter is 0 here, which is a
  // multiple of ten, so the replication step runs.
  EXPECT_EQ(e->ServerCron(), 100);
  EXPECT_EQ(log, (std::vector<std::string>{"bgsave-data", "expire-slow", "replication"}));
  log.clear();
  for (int i = 1; i < 10; i++) e->ServerCron();
  for (const auto& s : log) EXPECT_NE(s, "replication") << "runs 1 to 9";
  log.clear();
  // The counter stands at 10 after one run and nine more, so replication is due again. This run
  // raises it to 11.
  e->ServerCron();  // run 10
  EXPECT_EQ(log, (std::vector<std::string>{"bgsave-data", "expire-slow", "replication"}));
  EXPECT_EQ(e->cronLoops, 11);
  EXPECT_GT(e->unixtime.load(), 0);
  EXPECT_EQ(e->mstime, e->ustime / 1000);
  EXPECT_LE(e->lruclock.load(), LRU_CLOCK_MAX);
}

// The shutdown's steps for the test below: each writes the steps so far,
// and the one named in gFailOnce fails the first time for want of memory.
const char* gFailOnce = nullptr;
// Holds the names of the steps so far, separated by spaces. It is cleared inside the child process
// of each case.
std::string gSteps;
// The whole list is printed at every step because the death test can match only what the child
// wrote to stderr. The last line printed before the exit is therefore the complete sequence.
void shutdownStep(const char* name) {
  gSteps += gSteps.empty() ? name : std::string(" ") + name;
  std::fprintf(stderr, "steps[%s]\n", gSteps.c_str());
  if (gFailOnce && std::strcmp(gFailOnce, name) == 0) {
    // Cleared before the throw, so the same step succeeds when a later cron run repeats it.
    gFailOnce = nullptr;
    throw std::bad_alloc();
  }
}

// A SIGTERM shutdown that fails for want of memory at any step is finished
// by a later run of the cron; it is prepared again while no data was
// closed yet.
TEST_F(EngineTest, ShutdownMeetingAFailedAllocationFinishesOnALaterRun) {
  // This style starts the test program again for each child and does not merely fork, which
  // matters when threads may already exist. The child thus runs Build and the upcall setup itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Build();
  RecordCron();
  // Reports success without writing a file, so a final save cannot disturb the listed steps.
  UpcallsForTest().rdbSave = [](Engine&, const std::string&, rdbSaveInfo*) { return util::Error{}; };
  UpcallsForTest().flushSlavesOutputBuffers = [](Engine&) { shutdownStep("prepare"); };
  UpcallsForTest().freeAllClients = [](Engine&) { shutdownStep("free"); };
  UpcallsForTest().StopBackgroundThreads = [](Engine&) { shutdownStep("close"); };
  const struct {
    const char* fail;
    const char* steps;  // the steps run up to the exit
  } cases[] = {
      {"prepare", "steps\\[prepare prepare free close\\]"},
      {"free", "steps\\[prepare free prepare free close\\]"},
      {"close", "steps\\[prepare free close free close\\]"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.fail);
    // The first cron run must swallow the exception and the second must exit with code 0. If both
    // return, the child leaves with code 3 and the case fails, so a shutdown that is forgotten
    // cannot pass.
    EXPECT_EXIT(
        {
          gFailOnce = k.fail;
          gSteps.clear();
          e->SetShutdownAsap(true);
          e->ServerCron();
          e->ServerCron();
          std::fprintf(stderr, "still running");
          std::fflush(stderr);
          std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), k.steps);
  }
}

// A replica leaves expiry to its master's deletions.
TEST_F(EngineTest, CronOnReplicaSkipsActiveExpiry) {
  Build();
  RecordCron();
  cf->ClusterEnabled = false;
  // A non-empty master_host is what makes this engine a replica. The counter is 0 as in the order
  // test above, so the missing "expire-slow" is the whole difference.
  e->master_host = "127.0.0.1";
  e->cronLoops = 0;
  e->ServerCron();
  EXPECT_EQ(log, (std::vector<std::string>{"bgsave-data", "replication"}));
}

// Covers the conditional steps. The memory limit adds "evict", the postponed flush adds "aof", and
// the failover state makes replication run at counter 3, where it would otherwise wait for a
// multiple of ten.
TEST_F(EngineTest, CronWithMemoryLimitAppendOnlyAndFailover) {
  cf->MaxMemory = 1 << 30;
  Build();
  RecordCron();
  e->aof.state = AOF_ON;
  e->aof.flush_postponed_start = 1;
  e->aof.last_write_status = define::C_ERR;
  e->failover_state = 1;
  e->cronLoops = 3;
  e->ServerCron();
  EXPECT_EQ(log, (std::vector<std::string>{"evict", "bgsave-data", "expire-slow", "aof",
                                           "replication"}));
  // The limit is republished as the soft heap limit: 1073741824 - 524288000 = 549453824.
  EXPECT_EQ(e->softHeapLimit, (uint64_t{1} << 30) - 524288000);
  log.clear();
  // A timed-out script suppresses eviction, so "evict" is gone from the second list. At counter 10
  // the retry after a failed append-only write is due besides the postponed flush, hence "aof"
  // twice.
  e->script_run.timedout = true;
  e->cronLoops = 10;
  e->ServerCron();
  EXPECT_EQ(log, (std::vector<std::string>{"bgsave-data", "expire-slow", "aof", "aof",
                                           "replication"}));
}

// Counts calls to rdbSaveBackground, whether or not they succeed. Each test that uses it sets it
// to 0 first.
int gSaves;
TEST_F(EngineTest, OneBackgroundSaveForManyHoldingRules) {
  cf->Save = {{900, 1}, {300, 10}, {60, 10000}};
  Build();
  gSaves = 0;
  // Storing a pid marks the save as running. Without it the next rule, or the next cron run, would
  // start another one.
  UpcallsForTest().rdbSaveBackground = [](Engine& en, const std::string& file, rdbSaveInfo*) {
    gSaves++;
    trace(file);
    en.rdbChildPid.store(4242);
    return util::Error{};
  };
  // All three rules hold: 20000 changes exceed 1, 10 and 10000, and 1000 seconds exceed 900, 300
  // and 60. The cron must stop at the first match. lastSave is in seconds, so the millisecond
  // clock is divided by 1000.
  e->dirty = 20000;
  e->lastSave = util::MsTime() / 1000 - 1000;
  e->ServerCron();
  EXPECT_EQ(gSaves, 1);
  EXPECT_EQ(log, std::vector<std::string>{"/tmp/dump.rdb"});
  e->ServerCron();
  EXPECT_EQ(gSaves, 1) << "a save runs now";
}

TEST_F(EngineTest, SaveRuleNeedsRetryDelayAfterFailure) {
  cf->Save = {{60, 1}};
  Build();
  gSaves = 0;
  // The error leaves rdbChildPid at -1, so a running save cannot be the reason why the first cron
  // run starts nothing.
  UpcallsForTest().rdbSaveBackground = [](Engine&, const std::string&, rdbSaveInfo*) {
    gSaves++;
    return util::MakeError("ERR Background save or an AOF log rewriting already in progress");
  };
  // The rule itself holds, with 5 changes and 100 seconds against 1 and 60. Only the failed
  // attempt 2 seconds ago holds the save back.
  e->dirty = 5;
  e->lastSave = util::MsTime() / 1000 - 100;
  e->lastBgSaveStatus = define::C_ERR;
  e->lastBgSaveTry = util::MsTime() / 1000 - 2;
  e->ServerCron();
  EXPECT_EQ(gSaves, 0) << "failed 2 s ago";
  // The last attempt now lies about 12 seconds back, which is past the retry delay.
  e->lastBgSaveTry -= 10;
  e->ServerCron();
  EXPECT_EQ(gSaves, 1);
}

TEST_F(EngineTest, ScheduledSaveClearedOnceStarted) {
  Build();
  gSaves = 0;
  UpcallsForTest().rdbSaveBackground = [](Engine& en, const std::string&, rdbSaveInfo*) {
    gSaves++;
    en.rdbChildPid.store(4242);
    return util::Error{};
  };
  e->rdbBgSaveScheduled = true;
  e->ServerCron();
  EXPECT_EQ(gSaves, 1);
  EXPECT_FALSE(e->rdbBgSaveScheduled);
  // The save is over as far as the engine can tell, so a schedule flag that was still set would
  // start a second one in the next run.
  e->rdbChildPid.store(-1);
  e->ServerCron();
  EXPECT_EQ(gSaves, 1);
}

TEST_F(EngineTest, FinishedSaveRunsItsCompletionHandler) {
  Build();
  UpcallsForTest().backgroundSaveDoneHandler = [](Engine& en, int, int) {
    trace("save-done");
    en.rdbChildPid.store(-1);
  };
  UpcallsForTest().backgroundRewriteDoneHandler = [](Engine&, int, int) { trace("rewrite-done"); };
  e->rdbChildPid.store(4242);
  e->ServerCron();
  EXPECT_TRUE(log.empty()) << "still running";
  // Both completion flags are raised, but only the save has a child pid. The rewrite's handler
  // must not run for a rewrite that was never started.
  e->rdbBgSaveDone.store(1);
  e->aof.rewrite_done.store(1);
  e->ServerCron();
  EXPECT_EQ(log, std::vector<std::string>{"save-done"});
}

TEST_F(EngineTest, AutomaticRewriteOnGrowth) {
  const int64_t MiB = 1024 * 1024;
  cf->AppendOnly.store(AOF_ON);
  cf->AutoAofRewritePercentage = 100;
  cf->AutoAofRewriteMinSize = 64 * MiB;
  Build();
  static int rewrites;
  rewrites = 0;
  UpcallsForTest().rewriteAppendOnlyFileBackground = [](Engine&) {
    rewrites++;
    return 0;
  };
  // Growth is measured against the base size: 127 MiB over 64 MiB is about 98 percent and starts
  // nothing, while 128 MiB is exactly 100 percent and does. Both sizes are above the 64 MiB
  // minimum, so the percentage alone decides.
  e->aof.rewrite_base_size = 64 * MiB;
  e->aof.current_size = 127 * MiB;
  e->ServerCron();
  EXPECT_EQ(rewrites, 0);
  e->aof.current_size = 128 * MiB;
  e->ServerCron();
  EXPECT_EQ(rewrites, 1);
}

TEST_F(EngineTest, ShutdownSucceedsAndClosesListeners) {
  Build();
  UpcallsForTest().flushSlavesOutputBuffers = [](Engine&) { trace("flush-slaves"); };
  // The argument false asks for no forced snapshot, and no save rule is set here. Success also
  // leaves script_run.kill raised.
  EXPECT_TRUE(e->prepareForShutdown(false).ok());
  EXPECT_EQ(log, std::vector<std::string>{"flush-slaves"});
  EXPECT_TRUE(e->script_run.kill.load());
}

// A save rule makes the final snapshot necessary even with the argument false. Its error is
// returned word for word, and the replicas' buffers are not flushed, so the server can go on
// running.
TEST_F(EngineTest, FailedFinalSaveStopsTheShutdown) {
  cf->Save = {{900, 1}};
  Build();
  UpcallsForTest().flushSlavesOutputBuffers = [](Engine&) { trace("flush-slaves"); };
  UpcallsForTest().rdbSave = [](Engine&, const std::string& f, rdbSaveInfo*) {
    trace("save " + f);
    return util::MakeError(" permission denied");
  };
  util::Error err = e->prepareForShutdown(false);
  EXPECT_EQ(err.Text(), " permission denied");
  EXPECT_EQ(log, std::vector<std::string>{"save /tmp/dump.rdb"});
}

TEST_F(EngineTest, ShutdownSaveFlagForcesTheSnapshot) {
  Build();
  UpcallsForTest().rdbSave = [](Engine&, const std::string&, rdbSaveInfo*) {
    trace("save");
    return util::Error{};
  };
  // No save rule is set, so only the argument true brings about the snapshot.
  EXPECT_TRUE(e->prepareForShutdown(true).ok());
  EXPECT_EQ(log, std::vector<std::string>{"save"});
}

TEST_F(EngineTest, ShutdownWaitRunsTheCompletionOfAFinishedSave) {
  Build();
  UpcallsForTest().stopRunningSave = [](Engine&) { trace("stop"); };
  UpcallsForTest().backgroundSaveDoneHandler = [](Engine& en, int, int) {
    trace("done");
    en.rdbChildPid.store(-1);
    en.rdbBgSaveDone.store(0);
  };
  // The pid is still set although the save has ended. The shutdown must call the completion
  // handler itself, because the cron does not run during the wait; otherwise the pid would stay
  // and the wait would use up its 5000 ms.
  e->rdbChildPid.store(4242);
  e->rdbBgSaveDone.store(1);  // ended by itself, never seen by the cron
  e->shutdown_bgsave_wait_ms = 5000;
  EXPECT_TRUE(e->prepareForShutdown(false).ok());
  EXPECT_EQ(log, (std::vector<std::string>{"stop", "done"}));
  EXPECT_EQ(e->killRdbGoroutine.load(), 1);
}

TEST_F(EngineTest, ShutdownWaitIsBounded) {
  Build();
  UpcallsForTest().flushSlavesOutputBuffers = [](Engine&) { trace("flush-slaves"); };
  // Nothing clears this pid, so the wait ends only by its 50 ms limit and the shutdown returns an
  // error before it flushes the replicas.
  e->rdbChildPid.store(4242);  // a writer that never stops
  e->shutdown_bgsave_wait_ms = 50;
  util::Error err = e->prepareForShutdown(false);
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(log.empty()) << "nothing after the failed wait";
}

TEST_F(EngineTest, CloseActsOnce) {
  Build();
  static int kills;
  kills = 0;
  UpcallsForTest().BioKillThreads = [] { kills++; };
  // Slots 1 and 2 stay empty, so Close has to step over unused slots between used ones. Lookups
  // still work afterwards and find nothing.
  e->GetOrInitDB(0);
  e->GetOrInitDB(3);
  e->Close();
  e->Close();
  EXPECT_EQ(kills, 1);
  EXPECT_EQ(e->GetDB(0), nullptr);
  EXPECT_EQ(e->GetDB(3), nullptr);
}

TEST_F(EngineTest, UnpauseReleasesEveryPausedClient) {
  Build();
  // Removes the client from the list while the engine is releasing that same list. The release
  // must therefore not advance from a node after this call has erased it.
  UpcallsForTest().UnBlockClient = [](Client* c) {
    trace("unblock " + std::to_string(c->id));
    if (c->in_paused_list) {
      c->engine->paused_clients.erase(c->paused_list_node);
      c->in_paused_list = false;
    }
  };
  Client cs[3];
  for (int i = 0; i < 3; i++) {
    cs[i].id = i + 1;
    cs[i].engine = e;
    e->paused_clients.push_back(&cs[i]);
    // The iterator to the node just appended stays valid while other nodes come and go, so each
    // client can later be erased without a search.
    cs[i].paused_list_node = std::prev(e->paused_clients.end());
    cs[i].in_paused_list = true;
  }
  e->client_pause_type = CLIENT_PAUSE_ALL;
  e->client_pause_end_time = util::MsTime() + 100000;
  // The check compares the end time with the cached mstime, so the cache has to be fresh before
  // the pause is tested.
  e->updateCachedTime();
  EXPECT_TRUE(e->checkClientPauseTimeoutAndReturnIfPaused());
  EXPECT_TRUE(log.empty());
  // One millisecond before the cached time means the pause is over. Clients are released in the
  // order in which they were paused, and the end time returns to 0.
  e->client_pause_end_time = e->mstime - 1;
  EXPECT_FALSE(e->checkClientPauseTimeoutAndReturnIfPaused());
  EXPECT_EQ(log, (std::vector<std::string>{"unblock 1", "unblock 2", "unblock 3"}));
  EXPECT_TRUE(e->paused_clients.empty());
  EXPECT_EQ(e->client_pause_end_time, 0);
}

TEST_F(EngineTest, EventsProcessedWhileBlocked) {
  Build();
  int p[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p), 0);
  static int reads;
  static bool flagSeen;
  reads = 0;
  flagSeen = false;
  // The byte is sent beforehand, so the descriptor is ready at once and the call below has exactly
  // one event to report.
  ASSERT_EQ(write(p[1], "x", 1), 1);
  ASSERT_EQ(e->el->CreateFileEvent(
                p[0], AE_READABLE,
                [](EventLoop*, int fd, void*, int) {
                  char c;
                  if (::read(fd, &c, 1) == 1) reads++;
                  // Sampled inside the callback, because the flag is up only while the nested
                  // processing runs.
                  flagSeen = ProcessingEventsWhileBlocked.load();
                },
                nullptr),
            0);
  EXPECT_EQ(e->processEventsWhileBlocked(), 1);
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(flagSeen);
  EXPECT_FALSE(ProcessingEventsWhileBlocked.load());
  // Unregistered before the close, so the loop keeps no entry for a descriptor number that the
  // system may hand out again.
  e->el->DeleteFileEvent(p[0], AE_READABLE);
  close(p[0]);
  close(p[1]);
}

// A step that fails for want of memory while a script runs leaves the
// loop as it was before: reads batched and replies sent after a read again.
TEST_F(EngineTest, EventsWhileBlockedClearTheirFlagOnAFailedAllocation) {
  Build();
  static int failing;  // the step that throws
  UpcallsForTest().RunReadRequests = [](Engine&) {
    if (failing == 0) throw std::bad_alloc();
    return 0;
  };
  UpcallsForTest().ProcessUnblockedClients = [](Engine&) {
    if (failing == 1) throw std::bad_alloc();
  };
  UpcallsForTest().HandleClientsWithPendingWrites = [](Engine&) {
    if (failing == 2) throw std::bad_alloc();
    return 0;
  };
  // One step throws per round while the other two do nothing. The exception must reach the caller
  // and the flag must still come down, which also gives the next round a clean start.
  for (failing = 0; failing < 3; failing++) {
    SCOPED_TRACE(failing);
    EXPECT_THROW(e->processEventsWhileBlocked(), std::bad_alloc);
    EXPECT_FALSE(ProcessingEventsWhileBlocked.load());
  }
}

TEST_F(EngineTest, BeforeSleepOrder) {
  Build();
  RecordCron();
  UpcallsForTest().clusterBeforeSleep = [](Engine&) { trace("cluster"); };
  // The database passed is slaveseldb, here 3. The three arguments are joined without spaces,
  // which gives "REPLCONFGETACK*" in the expected list.
  UpcallsForTest().ReplicationFeedSlaves = [](Engine&, int db, Argv argv) {
    ASSERT_EQ(argv.size(), 3u);
    trace("getack " + std::to_string(db) + " " + std::string(argv[0]) + std::string(argv[1]) + std::string(argv[2]));
  };
  UpcallsForTest().ProcessClientsWaitingReplicas = [](Engine&) { trace("wait"); };
  UpcallsForTest().ProcessUnblockedClients = [](Engine&) { trace("unblocked"); };
  UpcallsForTest().handleClientsWithPendingReadsUsingThreads = [](Engine&) {
    trace("reads");
    return 0;
  };
  UpcallsForTest().handleClientsWithPendingWritesUsingThreads = [](Engine&) {
    trace("writes");
    return 0;
  };
  e->get_ack_from_slaves = 1;
  e->slaveseldb = 3;
  // The append-only file is flushed in this state too, not only in AOF_ON. The second pass uses
  // AOF_OFF and has no "aof".
  e->aof.state = AOF_WAIT_REWRITE;
  beforeSleep(e->el);
  EXPECT_EQ(log, (std::vector<std::string>{"expire-fast", "wait", "reads", "unblocked", "getack 3 REPLCONFGETACK*",
                                           "aof", "writes", "bgsave-data"}));
  EXPECT_EQ(e->get_ack_from_slaves, 0);
  // A replica skips the fast expiry cycle; cluster mode adds its own step.
  log.clear();
  e->master_host = "10.0.0.1";
  e->aof.state = AOF_OFF;
  auto n = std::make_shared<conf::Conf>();
  n->ClusterEnabled = true;
  conf::PublishConf(n);
  // No "getack" is expected this time, because the first pass sent the request and cleared
  // get_ack_from_slaves.
  beforeSleep(e->el);
  EXPECT_EQ(log, (std::vector<std::string>{"cluster", "wait", "reads", "unblocked", "writes",
                                           "bgsave-data"}));
}

// A WAIT run by the deferred reads, or by a client unblocked in the same
// pass, has its GETACK written in that pass, not after the next wake-up.
TEST_F(EngineTest, BeforeSleepAsksForAcksAfterEveryCommandStep) {
  Build();
  RecordCron();
  UpcallsForTest().ReplicationFeedSlaves = [](Engine&, int, Argv) { trace("getack"); };
  UpcallsForTest().handleClientsWithPendingWritesUsingThreads = [](Engine&) {
    trace("writes");
    return 0;
  };
  // Each row installs one command step that asks for acknowledgements during the pass. Whichever
  // it is, "getack" must come before "writes", or the request would stay in the output buffers.
  struct Case {
    const char* step;
    void (*set)(Upcalls&);
  } cases[] = {
      {"reads",
       [](Upcalls& u) {
         u.handleClientsWithPendingReadsUsingThreads = [](Engine& e) {
           e.get_ack_from_slaves = 1;
           return 0;
         };
       }},
      {"unblocked",
       [](Upcalls& u) { u.ProcessUnblockedClients = [](Engine& e) { e.get_ack_from_slaves = 1; }; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.step);
    // Both steps are reset before the row's own is installed, so the step of the previous row
    // cannot raise the request.
    UpcallsForTest().handleClientsWithPendingReadsUsingThreads = [](Engine&) { return 0; };
    UpcallsForTest().ProcessUnblockedClients = [](Engine&) {};
    k.set(UpcallsForTest());
    log.clear();
    beforeSleep(e->el);
    EXPECT_EQ(log, (std::vector<std::string>{"expire-fast", "getack", "writes", "bgsave-data"}));
    EXPECT_EQ(e->get_ack_from_slaves, 0);
  }
}

}  // namespace
}  // namespace velk::engine
