/*
 * Drives the FAILOVER command and the state machine behind it on a master whose replicas are
 * records filled in by hand. Requests enter through Feed, their replies are read with Output, and
 * updateFailoverStatus is then called directly to take the next decision. An accepted request
 * moves the state from NO_FAILOVER to FAILOVER_WAIT_FOR_SYNC and pauses writes; a caught-up
 * replica or a forced timeout moves it on to FAILOVER_IN_PROGRESS. Time passes by setting
 * e->mstime, so no test sleeps until a deadline.
 */
#include <climits>

#include <gtest/gtest.h>

#include "engine/repl/repl_fixture.h"
#include "engine/repl/replstate.h"

namespace velk::engine::testing {
namespace {

using Failover = ReplTest;

// An online replica announcing 127.0.0.1 and `port`.
Client* OnlineReplica(ReplTest& t, int port, int state = SLAVE_STATE_ONLINE) {
  // The announced address and port are what FAILOVER TO and findReplica match against, so they are
  // set here in place of a handshake.
  Client* s = t.NewReplica(state);
  s->slave_ip = "127.0.0.1";
  s->slave_listening_port = port;
  s->repl_ack_time = t.e->unixtime.load();
  return s;
}

// Replicas are made anew for a row and freed after it, since their presence decides some replies.
// With 7001 online and 7002 still in SEND_BULK, port 9999 matches nobody, while 7002 is found and
// then refused for its state.
TEST_F(Failover, RefusedRequests) {
  struct Case {
    std::vector<std::string_view> words;
    bool withReplicas;
    std::string reply;
  } cases[] = {
      {{"FAILOVER", "ABORT"}, false, "-ERR No failover in progress.\r\n"},
      {{"FAILOVER", "ABORT", "EXTRA"}, false, "-ERR syntax error\r\n"},
      {{"FAILOVER", "TIMEOUT", "0"}, true, "-ERR FAILOVER timeout must be greater than 0\r\n"},
      {{"FAILOVER", "TIMEOUT", "-5"}, true, "-ERR FAILOVER timeout must be greater than 0\r\n"},
      {{"FAILOVER", "TIMEOUT", "x"}, true, "-ERR value is not an integer or out of range\r\n"},
      {{"FAILOVER", "TIMEOUT", "10", "TIMEOUT", "20"}, true, "-ERR syntax error\r\n"},
      {{"FAILOVER", "FORCE", "FORCE"}, true, "-ERR syntax error\r\n"},
      {{"FAILOVER", "TO", "127.0.0.1"}, true, "-ERR syntax error\r\n"},
      {{"FAILOVER", "TO", "127.0.0.1", "p"}, true, "-ERR value is not an integer or out of range\r\n"},
      {{"FAILOVER", "TIMEOUT"}, true, "-ERR syntax error\r\n"},
      {{"FAILOVER", "FORCE", "TIMEOUT", "100"}, false, "-ERR FAILOVER requires connected replicas.\r\n"},
      {{"FAILOVER", "FORCE", "TIMEOUT", "100"}, true,
       "-ERR FAILOVER with force option requires both a timeout and target HOST and IP.\r\n"},
      {{"FAILOVER", "TO", "127.0.0.1", "9999"}, true, "-ERR FAILOVER target HOST and PORT is not a replica.\r\n"},
      {{"FAILOVER", "TO", "127.0.0.1", "7002"}, true, "-ERR FAILOVER target replica is not online.\r\n"},
  };
  for (const Case& k : cases) {
    std::vector<Client*> replicas;
    if (k.withReplicas) {
      replicas.push_back(OnlineReplica(*this, 7001));
      replicas.push_back(OnlineReplica(*this, 7002, SLAVE_STATE_SEND_BULK));
    }
    Client* c = NewTestClient();
    // Builds the request as a counted array of length-prefixed words: FAILOVER ABORT becomes *2,
    // then $8 FAILOVER, then $5 ABORT, each part ended by CRLF.
    std::string req = "*" + std::to_string(k.words.size()) + "\r\n";
    for (auto w : k.words) req += "$" + std::to_string(w.size()) + "\r\n" + std::string(w) + "\r\n";
    Feed(c, req);
    EXPECT_EQ(Output(c), k.reply) << req;
    // A refusal must leave neither a state nor a pause behind, or writes would stay blocked with
    // no failover to end them.
    EXPECT_EQ(e->failover_state, NO_FAILOVER);
    EXPECT_EQ(e->client_pause_type, CLIENT_PAUSE_OFF);
    for (Client* s : replicas) FreeClient(s);
  }
}

TEST_F(Failover, ModeRefusals) {
  OnlineReplica(*this, 7001);
  Client* c = NewTestClient();
  cf->ClusterEnabled = true;
  Feed(c, Cmd({"FAILOVER"}));
  EXPECT_EQ(Output(c), "-ERR FAILOVER not allowed in cluster mode.Use CLUSTER FAILOVER command instead.\r\n");
  // Switched off again so that the second refusal can come from the replica check alone.
  cf->ClusterEnabled = false;
  ClearOutput(c);
  e->master_host = "10.1.1.1";
  Feed(c, Cmd({"FAILOVER"}));
  EXPECT_EQ(Output(c), "-ERR FAILOVER is not valid when server is a replica.\r\n");
  e->master_host.clear();
}

// The option words are given in lower case here and must still be recognised.
TEST_F(Failover, AcceptedThenAborted) {
  OnlineReplica(*this, 7001);
  Client* c = NewTestClient();
  Feed(c, Cmd({"FAILOVER", "to", "127.0.0.1", "7001", "timeout", "5000"}));
  EXPECT_EQ(Output(c), "+OK\r\n");
  EXPECT_EQ(e->failover_state, FAILOVER_WAIT_FOR_SYNC);
  EXPECT_EQ(e->repl->target_replica_host, "127.0.0.1");
  EXPECT_EQ(e->repl->target_replica_port, 7001);
  EXPECT_GT(e->repl->failover_end_time, 0);
  EXPECT_EQ(e->client_pause_type, CLIENT_PAUSE_WRITE);
  // The pause has no deadline of its own; it lasts until the failover ends or is aborted.
  EXPECT_EQ(e->client_pause_end_time, LLONG_MAX);
  ClearOutput(c);
  Feed(c, Cmd({"FAILOVER"}));
  EXPECT_EQ(Output(c), "-ERR FAILOVER already in progress.\r\n");
  // Writes wait while the failover runs.
  Client* w = NewTestClient();
  Feed(w, Cmd({"SET", "k", "v"}));
  // An empty output means the SET is held back, as a refused one would have queued an error.
  EXPECT_EQ(Output(w), "");
  ClearOutput(c);
  Feed(c, Cmd({"FAILOVER", "ABORT"}));
  EXPECT_EQ(Output(c), "+OK\r\n");
  EXPECT_EQ(e->failover_state, NO_FAILOVER);
  EXPECT_EQ(e->client_pause_type, CLIENT_PAUSE_OFF);
  EXPECT_TRUE(e->repl->target_replica_host.empty());
  EXPECT_EQ(e->repl->failover_end_time, 0);
}

TEST_F(Failover, TimeoutWithoutForceAbortsAndResumesWrites) {
  OnlineReplica(*this, 7001)->repl_ack_off = 0;
  e->master_repl_offset = 50;
  Client* c = NewTestClient();
  Feed(c, Cmd({"FAILOVER", "TIMEOUT", "100"}));
  ASSERT_EQ(e->failover_state, FAILOVER_WAIT_FOR_SYNC);
  updateFailoverStatus(*e);
  EXPECT_EQ(e->failover_state, FAILOVER_WAIT_FOR_SYNC);  // not caught up, not timed out
  // The clock is put exactly on the deadline, which already counts as timed out. The replica is at
  // offset 0 of 50, so without FORCE the failover is given up.
  e->mstime = e->repl->failover_end_time;
  updateFailoverStatus(*e);
  EXPECT_EQ(e->failover_state, NO_FAILOVER);
  EXPECT_EQ(e->client_pause_type, CLIENT_PAUSE_OFF);
  EXPECT_TRUE(e->master_host.empty());
}

// The replica at 40 of 50 comes first in the list and must be passed over for the one at 50.
TEST_F(Failover, FirstCaughtUpReplicaBecomesTheTarget) {
  e->master_repl_offset = 50;
  Client* behind = OnlineReplica(*this, 7001);
  behind->repl_ack_off = 40;
  Client* synced = OnlineReplica(*this, 7002);
  synced->repl_ack_off = 50;
  Client* c = NewTestClient();
  Feed(c, Cmd({"FAILOVER"}));
  ASSERT_EQ(Output(c), "+OK\r\n");
  updateFailoverStatus(*e);
  EXPECT_EQ(e->failover_state, FAILOVER_IN_PROGRESS);
  EXPECT_EQ(e->master_host, "127.0.0.1");
  EXPECT_EQ(e->repl->master_port, 7002);
  EXPECT_TRUE(e->slaves.empty());
  // The server keeps its own replication position as a cached master, from which it can ask the
  // new master for a partial resync.
  ASSERT_NE(e->cached_master, nullptr);
  // Aborting now turns the server back into a master.
  abortFailover(*e, "test");
  EXPECT_EQ(e->failover_state, NO_FAILOVER);
  EXPECT_TRUE(e->master_host.empty());
  EXPECT_EQ(e->repl_state, REPL_STATE_NONE);
}

TEST_F(Failover, ForcedAfterTimeout) {
  e->master_repl_offset = 50;
  OnlineReplica(*this, 7001)->repl_ack_off = 10;
  Client* c = NewTestClient();
  Feed(c, Cmd({"FAILOVER", "FORCE", "TO", "127.0.0.1", "7001", "TIMEOUT", "10"}));
  ASSERT_EQ(Output(c), "+OK\r\n");
  // Past the deadline FORCE goes ahead although the replica has 10 of 50 bytes.
  e->mstime = e->repl->failover_end_time + 1;
  updateFailoverStatus(*e);
  EXPECT_EQ(e->failover_state, FAILOVER_IN_PROGRESS);
  EXPECT_EQ(e->repl->master_port, 7001);
  clearFailoverState(*e);
  EXPECT_EQ(e->client_pause_type, CLIENT_PAUSE_OFF);
}

TEST_F(Failover, FindReplicaByAnnouncedAddress) {
  Client* a = OnlineReplica(*this, 7001);
  Client* b = OnlineReplica(*this, 7001);
  b->slave_ip = "10.0.0.2";
  EXPECT_EQ(findReplica(*e, "127.0.0.1", 7001), a);
  EXPECT_EQ(findReplica(*e, "10.0.0.2", 7001), b);
  EXPECT_EQ(findReplica(*e, "10.0.0.2", 7002), nullptr);
  EXPECT_EQ(findReplica(*e, "127.0.0.01", 7001), nullptr);
}

}  // namespace
}  // namespace velk::engine::testing
