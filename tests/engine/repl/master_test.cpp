/*
 * Exercises the master's side of replication: answering PSYNC and SYNC, starting or sharing a
 * background save, sending the snapshot, the cron's upkeep, and what is left when memory runs out
 * midway. Replies appear in two places, so tests read both: ReadPeer returns bytes already written
 * to the socket, Output those still queued in the client. Whether a save runs is shared state in
 * e->rdbChildPid and e->rdbChildType, which some tests set by hand. Stopping a save with EndSave
 * does not tell the waiting replicas; a test reports the result itself through
 * updateSlavesWaitingBgsave.
 */
#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/repl/repl_fixture.h"
#include "engine/persist/bgsave.h"
#include "engine/repl/replstate.h"
#include "support/failed_alloc.h"

namespace velk::engine::testing {
namespace {

// A master with the background saver: a save it starts runs until the
// test stops it (nothing feeds the saver records meanwhile).
struct MasterSide : ReplTest {
  // Temporary directory of one test, where dump.rdb is looked for; TearDown removes it with its
  // contents.
  std::string dir;

  void SetUp() override {
    ReplTest::SetUp();
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/velk-repl-XXXXXX";
    dir = mkdtemp(tmpl);
    cf->Dir = dir;
    init_BgsaveG(*e);
  }
  // The save is stopped while the saver still exists, and the directory goes last, after both. The
  // pid is reset by force because some tests store one by hand.
  void TearDown() override {
    EndSave();
    e->bgsave.reset();
    e->haveBgsaveG = false;
    e->rdbChildPid.store(-1);
    ReplTest::TearDown();
    std::filesystem::remove_all(dir);
  }

  // The running save (if any) stops; the replicas still wait for its end.
  void EndSave() {
    // The check lets callers use this with no save running, as TearDown and the first row of
    // PartialResyncReplies do.
    if (e->rdbChildPid.load() != -1) stopBackgroundSave(*e);
  }
  // Without the saver every background save is refused.
  void RefuseSaves() {
    // The pointer and the flag go together; init_BgsaveG brings the saver back when a test needs
    // it again.
    e->bgsave.reset();
    e->haveBgsaveG = false;
  }

  // Capabilities are written straight into the client, which becomes a replica once it sends PSYNC
  // or SYNC. They later decide whether it may share a save that is already running.
  Client* Replica(int* peer, SLAVE_CAPA_TYPE capa = SLAVE_CAPA_EOF | SLAVE_CAPA_PSYNC2) {
    Client* c = NewTestClient(peer);
    c->slave_capa = capa;
    return c;
  }
};

TEST_F(MasterSide, FullResyncFromAFreshMaster) {
  int peer;
  Client* c = Replica(&peer);
  std::string before = e->replid;
  Feed(c, Cmd({"PSYNC", "?", "-1"}));
  EXPECT_NE(e->replid, before);  // the first replica starts a new history
  EXPECT_EQ(ReadPeer(peer), "+FULLRESYNC " + e->replid + " 0\r\n");
  EXPECT_EQ(e->replid.size(), 40u);
  EXPECT_EQ(e->replid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c->replstate, SLAVE_STATE_WAIT_BGSAVE_END);
  EXPECT_TRUE(c->HasFlags(CLIENT_SLAVE));
  EXPECT_TRUE(e->repl_backlog_exists);
  EXPECT_EQ(e->stats.stat_sync_full, 1);
  // "?" asks for a full resync outright, so it does not count as a partial resync that failed.
  EXPECT_EQ(e->stats.stat_sync_partial_err, 0);
  // No database is selected in the stream yet, so the next write fed to replicas has to be
  // preceded by a SELECT; a new replica could not know the database otherwise.
  EXPECT_EQ(e->slaveseldb, -1);
  EXPECT_EQ(e->rdbChildPid.load(), RDBCHILDPID);  // a save to disk runs
  EXPECT_EQ(e->rdbChildType, RDB_CHILD_TYPE_DISK);
}

// SYNC is the older request, whose sender expects no status line. The replica is attached to the
// save all the same, and the flag records how it asked.
TEST_F(MasterSide, SyncGetsNoFullResyncLine) {
  int peer;
  Client* c = Replica(&peer, SLAVE_CAPA_NONE);
  Feed(c, Cmd({"SYNC"}));
  EXPECT_EQ(ReadPeer(peer, 100), "");
  EXPECT_TRUE(c->HasFlags(CLIENT_PRE_PSYNC));
  EXPECT_EQ(c->replstate, SLAVE_STATE_WAIT_BGSAVE_END);
}

TEST_F(MasterSide, PartialResyncReplies) {
  e->replid = std::string(40, 'a');
  e->repl->replid2 = std::string(40, 'b');
  // The previous id stays usable for requests up to and including offset 11, but not beyond.
  e->repl->second_replid_offset = 11;
  CreateReplicationBacklog(*e);
  FeedReplicationBacklog(*e, "0123456789abcdefghij");  // offsets 1..20
  // A replica asks for the first byte it lacks. With bytes 1 to 20 held, 21 continues with nothing
  // queued, 15 gets the six bytes from "e" on, and 22 and 0 lie outside the range. Under the
  // previous id 11 still continues, with the ten bytes from "a" on, while 12 needs a full resync.
  // A malformed offset queues an error and still falls back to a full resync.
  struct Case {
    std::string id, offset;
    SLAVE_CAPA_TYPE capa;
    std::string line;  // written on the socket
    std::string queued;
    int okDelta, errDelta, fullDelta;
  } cases[] = {
      {std::string(40, 'a'), "21", SLAVE_CAPA_PSYNC2, "+CONTINUE " + std::string(40, 'a') + "\r\n", "", 1, 0, 0},
      {std::string(40, 'a'), "15", SLAVE_CAPA_NONE, "+CONTINUE\r\n", "ef" "ghij", 1, 0, 0},
      {std::string(40, 'b'), "11", SLAVE_CAPA_PSYNC2, "+CONTINUE " + std::string(40, 'a') + "\r\n", "abcdefghij", 1,
       0, 0},
      {std::string(40, 'b'), "12", SLAVE_CAPA_PSYNC2, "+FULLRESYNC " + std::string(40, 'a') + " 20\r\n", "", 0, 1, 1},
      {std::string(40, 'c'), "5", SLAVE_CAPA_PSYNC2, "+FULLRESYNC " + std::string(40, 'a') + " 20\r\n", "", 0, 1, 1},
      {std::string(40, 'a'), "22", SLAVE_CAPA_PSYNC2, "+FULLRESYNC " + std::string(40, 'a') + " 20\r\n", "", 0, 1, 1},
      {std::string(40, 'a'), "0", SLAVE_CAPA_PSYNC2, "+FULLRESYNC " + std::string(40, 'a') + " 20\r\n", "", 0, 1, 1},
      {"?", "-1", SLAVE_CAPA_PSYNC2, "+FULLRESYNC " + std::string(40, 'a') + " 20\r\n", "", 0, 0, 1},
      {std::string(40, 'a'), "x", SLAVE_CAPA_PSYNC2, "+FULLRESYNC " + std::string(40, 'a') + " 20\r\n",
       "-ERR value is not an integer or out of range\r\n", 0, 1, 1},
  };
  for (const Case& k : cases) {
    int peer;
    Client* c = Replica(&peer, k.capa);
    // The counters add up over the rows, so each row compares the difference it made.
    int64_t ok = e->stats.stat_sync_partial_ok, err = e->stats.stat_sync_partial_err, full = e->stats.stat_sync_full;
    // A save started for an earlier row is stopped first, so that a full resync here does not meet
    // one already running.
    EndSave();
    Feed(c, Cmd({"PSYNC", k.id, k.offset}));
    SCOPED_TRACE(k.id.substr(0, 1) + " " + k.offset);
    EXPECT_EQ(ReadPeer(peer), k.line);
    EXPECT_EQ(Output(c), k.queued);
    EXPECT_EQ(e->stats.stat_sync_partial_ok - ok, k.okDelta);
    EXPECT_EQ(e->stats.stat_sync_partial_err - err, k.errDelta);
    EXPECT_EQ(e->stats.stat_sync_full - full, k.fullDelta);
    EXPECT_EQ(c->replstate, k.okDelta ? SLAVE_STATE_ONLINE : SLAVE_STATE_WAIT_BGSAVE_END);
  }
}

// No row may turn its client into a replica. The state a row sets up is undone at the end of the
// loop body, as it would otherwise decide the reply of the next one.
TEST_F(MasterSide, RefusedRequests) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string request;
    std::string reply;
  } cases[] = {
      {"psync without offset", [] {}, Cmd({"PSYNC", "?"}), "-ERR wrong number of arguments for 'psync' command\r\n"},
      {"failing over", [this] { e->failover_state = FAILOVER_WAIT_FOR_SYNC; }, Cmd({"SYNC"}),
       "-NOMASTERLINK Can't SYNC while failing over\r\n"},
      {"link down", [this] { e->master_host = "10.0.0.1"; }, Cmd({"PSYNC", "?", "-1"}),
       "-NOMASTERLINK Can't SYNC while not connected with my master\r\n"},
      {"failover to a master", [] {}, Cmd({"PSYNC", "x", "1", "FAILOVER"}),
       "-ERR PSYNC FAILOVER can't be sent to a master.\r\n"},
      {"failover wrong id",
       [this] {
         // The link must count as connected here, or the request would be refused for the missing
         // link before its id is compared.
         e->master_host = "10.0.0.1";
         e->repl_state = REPL_STATE_CONNECTED;
       },
       Cmd({"PSYNC", "x", "1", "failover"}), "-ERR PSYNC FAILOVER replid must match my replid.\r\n"},
  };
  for (const Case& k : cases) {
    k.setup();
    Client* c = NewTestClient();
    Feed(c, k.request);
    EXPECT_EQ(Output(c), k.reply) << k.name;
    EXPECT_FALSE(c->HasFlags(CLIENT_SLAVE)) << k.name;
    e->failover_state = NO_FAILOVER;
    e->master_host.clear();
    e->repl_state = REPL_STATE_NONE;
  }
  // A replica asking again is ignored.
  Client* r = NewReplica(SLAVE_STATE_ONLINE);
  Feed(r, Cmd({"SYNC"}));
  EXPECT_EQ(Output(r), "");
  EXPECT_EQ(e->stats.stat_sync_full, 0);
}

TEST_F(MasterSide, SecondReplicaAttachesToTheRunningSave) {
  int p1, p2, p3;
  Client* first = Replica(&p1);
  Feed(first, Cmd({"PSYNC", "?", "-1"}));
  ReadPeer(p1);
  ASSERT_EQ(e->rdbChildPid.load(), RDBCHILDPID);
  // Zero serves as a marker: a new save would overwrite it, so finding it unchanged below shows
  // that none was started.
  e->lastBgSaveTry = 0;
  std::string_view set[] = {"SET", "k", "v"};
  // This write comes after the snapshot began and is missing from it, so it waits in the first
  // replica's output. The second one must get a copy of that output, and its reply must name the
  // snapshot's offset 0 rather than the current one.
  ReplicationFeedSlaves(*e, 0, Argv(set, 3));
  Client* second = Replica(&p2);
  Feed(second, Cmd({"PSYNC", "?", "-1"}));
  EXPECT_EQ(ReadPeer(p2), "+FULLRESYNC " + e->replid + " 0\r\n");
  EXPECT_EQ(Output(second), Output(first));
  EXPECT_EQ(e->lastBgSaveTry, 0);  // no second save
  // Fewer capabilities than the attached replica: waits for the next save.
  Client* third = Replica(&p3, SLAVE_CAPA_NONE);
  Feed(third, Cmd({"PSYNC", "?", "-1"}));
  EXPECT_EQ(ReadPeer(p3, 100), "");
  EXPECT_EQ(third->replstate, SLAVE_STATE_WAIT_BGSAVE_START);
}

TEST_F(MasterSide, SnapshotFileIsSentThenTheReplicaGoesOnline) {
  int peer;
  Client* c = Replica(&peer);
  Feed(c, Cmd({"PSYNC", "?", "-1"}));
  // Takes the FULLRESYNC line off the socket so that what is collected below starts with the
  // snapshot's length.
  ReadPeer(peer);
  std::string_view set[] = {"SET", "k", "v"};
  ReplicationFeedSlaves(*e, 0, Argv(set, 3));
  // The write made during the save is queued here and must reach the replica after the file, not
  // before or inside it.
  std::string stream = Output(c);
  std::string file(40000, '\0');
  // Seven is odd, so the pattern runs through all 256 byte values, zero, CR and LF among them; the
  // file must pass through as raw bytes.
  for (size_t i = 0; i < file.size(); i++) file[i] = static_cast<char>(i * 7);
  std::ofstream(dir + "/dump.rdb", std::ios::binary) << file;
  EndSave();
  updateSlavesWaitingBgsave(*e, define::C_OK, RDB_CHILD_TYPE_DISK);
  ASSERT_EQ(c->replstate, SLAVE_STATE_SEND_BULK);
  EXPECT_EQ(c->replpreamble, "$40000\r\n");
  std::string got;
  std::vector<int64_t> offsets;
  // The limit of ten rounds keeps a transfer that makes no progress from looping for ever.
  for (int i = 0; i < 10 && c->replstate == SLAVE_STATE_SEND_BULK; i++) {
    sendBulkToSlave(c->conn);
    offsets.push_back(c->repldboff);
    got += ReadPeer(peer, 50);
  }
  // One call sends at most 16384 bytes of the file: two full blocks reach 32768 and the last one
  // carries the remaining 7232. That last call also closes the file and puts the replica online.
  EXPECT_EQ(offsets, (std::vector<int64_t>{16384, 32768, 40000}));
  EXPECT_EQ(c->replstate, SLAVE_STATE_ONLINE);
  EXPECT_FALSE(c->repldbfd.valid());
  WriteToClient(c, false);
  got += ReadPeer(peer);
  EXPECT_EQ(got, "$40000\r\n" + file + stream);
}

// With no saver the request fails at once: the error is queued, the client loses its replica role
// and is closed after the reply. In the second half the save does start, and the replica is freed
// when C_ERR is reported.
TEST_F(MasterSide, FailedSnapshotsDropTheReplicas) {
  RefuseSaves();
  int peer;
  Client* c = Replica(&peer);
  Feed(c, Cmd({"PSYNC", "?", "-1"}));
  EXPECT_EQ(ReadPeer(peer, 50), "");
  EXPECT_EQ(Output(c), "-ERR BGSAVE failed, replication can't continue\r\n");
  EXPECT_TRUE(c->HasFlags(CLIENT_CLOSE_AFTER_REPLY));
  EXPECT_FALSE(c->HasFlags(CLIENT_SLAVE));
  EXPECT_TRUE(e->slaves.empty());

  // A save that started but failed frees the replicas waiting for its end.
  init_BgsaveG(*e);
  Client* d = Replica(&peer);
  Feed(d, Cmd({"PSYNC", "?", "-1"}));
  ASSERT_EQ(e->slaves.size(), 1u);
  EndSave();
  updateSlavesWaitingBgsave(*e, define::C_ERR, RDB_CHILD_TYPE_DISK);
  EXPECT_TRUE(e->slaves.empty());
}

// FLUSHALL stops the save a replica is attached to and runs its
// completion: that replica is dropped (it syncs again), a stop is no failed
// save, and the save for a replica waiting for the next one is the cron's.
TEST_F(MasterSide, StoppedSaveDropsItsReplicasAndLeavesTheNextSaveToTheCron) {
  int p1, p2, p3;
  Client* attached = Replica(&p1);
  Feed(attached, Cmd({"PSYNC", "?", "-1"}));
  ASSERT_EQ(attached->replstate, SLAVE_STATE_WAIT_BGSAVE_END);
  Client* next = Replica(&p2, SLAVE_CAPA_NONE);
  Feed(next, Cmd({"PSYNC", "?", "-1"}));
  ASSERT_EQ(next->replstate, SLAVE_STATE_WAIT_BGSAVE_START);
  Client* c = NewTestClient(&p3);
  Feed(c, Cmd({"FLUSHALL"}));
  EXPECT_EQ(Output(c), "+OK\r\n");
  EXPECT_EQ(e->rdbChildPid.load(), -1);
  EXPECT_EQ(e->rdbChildType, RDB_CHILD_TYPE_NONE);
  EXPECT_EQ(e->lastBgSaveStatus, define::C_OK);
  ASSERT_EQ(e->slaves.size(), 1u);
  EXPECT_EQ(e->slaves.front(), next);
  EXPECT_EQ(next->replstate, SLAVE_STATE_WAIT_BGSAVE_START);
  // Nothing started a save for the waiting replica until this run of the cron.
  replicationCron(*e);
  EXPECT_EQ(e->rdbChildPid.load(), RDBCHILDPID);
  EXPECT_EQ(next->replstate, SLAVE_STATE_WAIT_BGSAVE_END);
}

// The newline shows a waiting replica that the master is alive, and is harmless before the
// snapshot begins. During a socket transfer the child writes to that same socket, so a newline
// from the master would land inside the snapshot; during SEND_BULK it would land inside the file.
TEST_F(MasterSide, KeepAliveNewlinesOnlyWhileWaitingForADiskSnapshot) {
  struct Case {
    int state;
    uint8_t saveType;
    std::string got;
  } cases[] = {
      {SLAVE_STATE_WAIT_BGSAVE_START, RDB_CHILD_TYPE_DISK, "\n"},
      {SLAVE_STATE_WAIT_BGSAVE_END, RDB_CHILD_TYPE_DISK, "\n"},
      {SLAVE_STATE_WAIT_BGSAVE_END, RDB_CHILD_TYPE_SOCKET, ""},
      {SLAVE_STATE_SEND_BULK, RDB_CHILD_TYPE_DISK, ""},
      {SLAVE_STATE_ONLINE, RDB_CHILD_TYPE_DISK, ""},
  };
  for (const Case& k : cases) {
    int peer;
    Client* s = NewReplica(k.state, &peer);
    // Both times are set to now, so that the cron does not drop the replica as silent before its
    // state is looked at.
    s->repl_ack_time = e->unixtime.load();
    s->repldb_lastio = e->unixtime.load();
    // A pid other than -1 reads as a running save, which also keeps the cron from starting one for
    // the replica in WAIT_BGSAVE_START.
    e->rdbChildPid.store(5536);
    e->rdbChildType = k.saveType;
    replicationCron(*e);
    EXPECT_EQ(ReadPeer(peer, 50), k.got) << k.state << " " << int(k.saveType);
    FreeClient(s);
  }
}

TEST_F(MasterSide, CronPingsEveryPeriodAndDropsSilentReplicas) {
  cf->ReplPingSlavePeriod = 2;
  CreateReplicationBacklog(*e);
  Client* s = NewReplica(SLAVE_STATE_ONLINE);
  s->repl_ack_time = e->unixtime.load();
  for (int i = 0; i < 5; i++) replicationCron(*e);
  // Runs 0, 2 and 4 ping.
  EXPECT_EQ(LatestBacklogBytes(*e, 1000), Cmd({"PING"}) + Cmd({"PING"}) + Cmd({"PING"}));
  // One PING is 14 bytes on the wire (4 for *1, 4 for $4, 6 for the word, CRLFs included), so
  // three of them move the offset to 42.
  EXPECT_EQ(e->master_repl_offset, 42);
  s->repl_ack_time = e->unixtime.load() - 61;
  replicationCron(*e);
  EXPECT_TRUE(e->slaves.empty());
}

// The time has to be exceeded: at exactly 10 seconds the backlog stays, at 11 it is freed. The id
// changes with it and the previous id is invalidated, so a replica that returns with the old
// history cannot continue from an offset the master no longer tracks.
TEST_F(MasterSide, BacklogFreedAfterItsTimeWithoutReplicas) {
  cf->ReplBacklogTTL = 10;
  CreateReplicationBacklog(*e);
  std::string id = e->replid;
  e->repl_no_slaves_since = e->unixtime.load() - 10;
  replicationCron(*e);
  EXPECT_TRUE(e->repl_backlog_exists);
  e->repl_no_slaves_since = e->unixtime.load() - 11;
  replicationCron(*e);
  EXPECT_FALSE(e->repl_backlog_exists);
  EXPECT_NE(e->replid, id);
  EXPECT_EQ(e->repl->second_replid_offset, -1);
}


// A snapshot start that runs out of memory part way: a replica is set up
// whole (its line sent) or left waiting for the start, or it is closed;
// none waits for an end it was never told of.
TEST_F(MasterSide, SnapshotStartOutOfMemoryLeavesEachReplicaWhole) {
  // The attempt is repeated with different allocation budgets, so that memory runs out at
  // different points of the start. All attempts use the same server, so each must leave it without
  // replicas or a running save.
  struct Case {
    const char* name;
    bool refused;  // no save can start: the replicas are dropped
  } cases[] = {{"save starts", false}, {"save refused", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto attempt = [&](int budget) {
      if (k.refused) RefuseSaves();
      else if (!e->haveBgsaveG) init_BgsaveG(*e);
      int peers[3];
      Client* waiting[3];
      for (int i = 0; i < 3; i++) waiting[i] = NewReplica(SLAVE_STATE_WAIT_BGSAVE_START, &peers[i]);
      // Assigned as the last step inside the limited section, so it stays 0 when the start does
      // not get that far.
      int used = 0;
      velk::testing::CompletesWith(budget, [&] {
        startBgsaveForReplication(*e, SLAVE_CAPA_NONE);
        used = budget - velk::testing::AllocationsLeft();
      });
      // Built outside the limited section, so these strings do not use up the budget under test.
      const std::string line = "+FULLRESYNC " + e->replid + " " + std::to_string(e->master_repl_offset) + "\r\n";
      for (int i = 0; i < 3; i++) {
        Client* s = waiting[i];
        const bool closing = s->HasFlags(CLIENT_CLOSE_ASAP | CLIENT_CLOSE_AFTER_REPLY);
        const std::string got = Drain(peers[i]);
        if (!IsReplica(s)) {
          EXPECT_TRUE(closing) << "replica " << i << " dropped but left open";
        } else if (s->replstate == SLAVE_STATE_WAIT_BGSAVE_END) {
          // A replica in this state must have received exactly the full line, or be on its way
          // out. Without the line it would not know which id and offset the snapshot belongs to.
          EXPECT_TRUE(closing || got == line) << "replica " << i << " waits for an end it was not told of: " << got;
          EXPECT_NE(e->rdbChildPid.load(), -1) << "replica " << i << " waits with no save running";
        } else {
          EXPECT_EQ(s->replstate, SLAVE_STATE_WAIT_BGSAVE_START) << "replica " << i;
          EXPECT_EQ(got, "") << "replica " << i;
        }
      }
      EndSave();
      // Clients already marked for closing are freed first, then the remaining replicas, so that
      // the next attempt starts with an empty list.
      server->FreeConnsInAsyncFreeQueue();
      for (Client* s : waiting)
        if (IsReplica(s)) FreeClient(s);
      EXPECT_TRUE(e->slaves.empty());
      return used;
    };
    EXPECT_GT(velk::testing::ForEveryAllocationCount(attempt), 0);
  }
}

// A snapshot end that runs out of memory part way: each replica waiting for
// it is served (the file, or online after a streamed snapshot), dropped
// after a failed one, or closed; none is left waiting, for a later snapshot
// would not match the stream it holds.
TEST_F(MasterSide, SnapshotEndOutOfMemoryLeavesNoReplicaWaiting) {
  // The thousand bytes written here are why a served replica must hold the preamble $1000.
  std::ofstream(dir + "/dump.rdb", std::ios::binary) << std::string(1000, 'x');
  struct Case {
    const char* name;
    int saveErr;
    int type;
  } cases[] = {{"file", define::C_OK, RDB_CHILD_TYPE_DISK},
               {"failed save", define::C_ERR, RDB_CHILD_TYPE_DISK},
               {"streamed", define::C_OK, RDB_CHILD_TYPE_SOCKET}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto attempt = [&](int budget) {
      Client* waiting[3];
      for (Client*& s : waiting) s = NewReplica(SLAVE_STATE_WAIT_BGSAVE_END);
      int used = 0;
      velk::testing::CompletesWith(budget, [&] {
        // The completion is called directly and no save runs, so the outcome depends on the result
        // and type passed in.
        updateSlavesWaitingBgsave(*e, k.saveErr, k.type, false);
        used = budget - velk::testing::AllocationsLeft();
      });
      for (int i = 0; i < 3; i++) {
        Client* s = waiting[i];
        if (!IsReplica(s)) continue;  // freed
        const bool closing = s->HasFlags(CLIENT_CLOSE_ASAP);
        // What counts as served depends on the type. A streamed replica already has its data and
        // goes online, with repl_put_online_on_ack set. A file replica needs the open file, the
        // length line and the write handler together: without the handler nothing would send the
        // file.
        const bool served = k.type == RDB_CHILD_TYPE_SOCKET
                                ? s->replstate == SLAVE_STATE_ONLINE && s->repl_put_online_on_ack
                                : s->replstate == SLAVE_STATE_SEND_BULK && s->repldbfd.valid() &&
                                      s->replpreamble == "$1000\r\n" && s->conn->write_handler == sendBulkToSlave;
        // After a failed save being served is no excuse: a replica still present must be closing.
        EXPECT_TRUE(closing || (served && k.saveErr == define::C_OK))
            << "replica " << i << " left in state " << s->replstate;
      }
      server->FreeConnsInAsyncFreeQueue();
      // Loops over a copy, because FreeClient takes the replica out of e->slaves and would
      // invalidate the iteration.
      for (Client* s : std::vector<Client*>(e->slaves.begin(), e->slaves.end())) FreeClient(s);
      return used;
    };
    EXPECT_GT(velk::testing::ForEveryAllocationCount(attempt), 0);
  }
}

// The cron's last line: a replica waiting for the end of a snapshot when
// none is being made is closed, its socket non-blocking; a later snapshot
// would not match the stream it holds.
TEST_F(MasterSide, CronClosesAReplicaWaitingForNoSnapshot) {
  struct Case {
    const char* name;
    int childPid;
    bool closed;
  } cases[] = {{"save running", 5536, false}, {"none running", -1, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The socket is switched to blocking before the cron runs, so that finding it non-blocking
    // afterwards shows the change was made while closing.
    Client* s = NewReplica(SLAVE_STATE_WAIT_BGSAVE_END);
    ::fcntl(s->fd, F_SETFL, ::fcntl(s->fd, F_GETFL) & ~O_NONBLOCK);
    e->rdbChildPid.store(k.childPid);
    e->rdbChildType = k.childPid == -1 ? RDB_CHILD_TYPE_NONE : RDB_CHILD_TYPE_DISK;
    replicationCron(*e);
    // The client is marked for closing but not yet freed, which is why its descriptor can still be
    // inspected and FreeClient is called at the end.
    EXPECT_EQ(s->HasFlags(CLIENT_CLOSE_ASAP), k.closed);
    if (k.closed) {
      EXPECT_NE(::fcntl(s->fd, F_GETFL) & O_NONBLOCK, 0);
    }
    // The invented pid is cleared so that neither the next row nor TearDown takes it for a running
    // save.
    e->rdbChildPid.store(-1);
    e->rdbChildType = RDB_CHILD_TYPE_NONE;
    FreeClient(s);
  }
}

}  // namespace
}  // namespace velk::engine::testing
