/*
 * Checks the replication commands as a client sees them: REPLCONF, ROLE, REPLICAOF and WAIT, and
 * the checks that refuse other commands because of the replication state. Most tests set engine,
 * configuration and client fields by hand, feed a protocol request and compare the reply and the
 * fields it changed. Acknowledged offsets tie the parts together: REPLCONF ACK stores them on a
 * replica, ROLE reports them, and waiting clients are released by counting them. A test that sets
 * a master must clear it again to act as a master.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "engine/repl/repl_fixture.h"
#include "engine/repl/replstate.h"

namespace velk::engine::testing {
namespace {

using ReplCommands = ReplTest;

// A loopback port with nothing listening on it.
int ClosedPort() {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left 0, so bind picks a free one, which getsockname then reports. Once the socket
  // is closed, connecting to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(l);
  return ntohs(a.sin_port);
}

TEST_F(ReplCommands, ReplconfOptions) {
  std::string ip45(45, 'a'), ip46(46, 'b');
  // Options are applied one by one from the left, so those before a bad one stay set: port 5 is
  // kept although bogus is refused. eof adds 1 and psync2 adds 2, hence 3 for both; an unknown
  // capability is ignored with +OK.
  struct Case {
    std::string request;
    std::string reply;
    int port;
    int capa;
    std::string ip;
  } cases[] = {
      {Cmd({"REPLCONF", "listening-port", "6360", "capa", "eof", "capa", "psync2"}), "+OK\r\n", 6360, 3, ""},
      {Cmd({"REPLCONF", "LISTENING-PORT", "7000", "CAPA", "EOF"}), "+OK\r\n", 7000, 1, ""},
      {Cmd({"REPLCONF", "capa", "other"}), "+OK\r\n", 0, 0, ""},
      {Cmd({"REPLCONF", "ip-address", ip45}), "+OK\r\n", 0, 0, ip45},
      {Cmd({"REPLCONF", "ip-address", ip46}),
       "-ERR REPLCONF ip-address provided by replica instance is too long: 46 bytes\r\n", 0, 0, ""},
      {Cmd({"REPLCONF", "listening-port", "x1"}), "-ERR value is not an integer or out of range\r\n", 0, 0, ""},
      {Cmd({"REPLCONF", "listening-port", "5", "bogus", "1"}), "-ERR Unrecognized REPLCONF option: bogus\r\n", 5, 0,
       ""},
      {Cmd({"REPLCONF", "listening-port", "6", "capa"}), "-ERR syntax error\r\n", 6, 0, ""},
      {Cmd({"REPLCONF", "ip-address"}), "-ERR syntax error\r\n", 0, 0, ""},
      {Cmd({"REPLCONF", "ACK", "100"}), "", 0, 0, ""},
      {Cmd({"REPLCONF", "ack"}), "", 0, 0, ""},
      {Cmd({"REPLCONF", "GETACK", "*"}), "+OK\r\n", 0, 0, ""},
      {Cmd({"REPLCONF"}), "+OK\r\n", 0, 0, ""},
  };
  for (const Case& k : cases) {
    // A fresh client for each case, because the options stay on the client that sent them.
    Client* c = NewTestClient();
    Feed(c, k.request);
    SCOPED_TRACE(k.request);
    EXPECT_EQ(Output(c), k.reply);
    EXPECT_EQ(c->slave_listening_port, k.port);
    EXPECT_EQ(c->slave_capa, k.capa);
    EXPECT_EQ(c->slave_ip, k.ip);
  }
}

TEST_F(ReplCommands, ReplconfAckFromAReplica) {
  e->master_repl_offset = 1000;
  Client* s = NewReplica(SLAVE_STATE_ONLINE);
  s->sent_total = 1000;  // its socket took the whole stream
  // The acknowledged offset does not move back: 100 after 200 is dropped, yet the time is
  // refreshed. The time starts at 1 to make that visible.
  s->repl_ack_off = 200;
  s->repl_ack_time = 1;
  Feed(s, Cmd({"REPLCONF", "ACK", "100"}));
  EXPECT_EQ(s->repl_ack_off, 200);
  EXPECT_EQ(s->repl_ack_time, e->unixtime.load());
  Feed(s, Cmd({"REPLCONF", "ACK", "300"}));
  EXPECT_EQ(s->repl_ack_off, 300);
  Feed(s, Cmd({"REPLCONF", "ACK", "x"}));
  EXPECT_EQ(s->repl_ack_off, 300);
  EXPECT_EQ(Output(s), "");
  // No reply joins a replica's stream: a malformed acknowledgement ends the link.
  Feed(s, Cmd({"REPLCONF", "ACK"}));
  EXPECT_TRUE(s->HasFlags(CLIENT_CLOSE_ASAP));
  EXPECT_EQ(Output(s), "");

  // A replica fed by a streamed snapshot goes online at its first ACK.
  Client* onAck = NewReplica(SLAVE_STATE_ONLINE);
  onAck->repl_put_online_on_ack = 1;
  Feed(onAck, Cmd({"REPLCONF", "ACK", "5"}));
  EXPECT_EQ(onAck->repl_put_online_on_ack, 0);
  EXPECT_EQ(Output(onAck), "");
}

// An acknowledgement counts for no more than the master has sent and a
// negative one for nothing, so WAIT is not answered early; an announced
// port must be a port.
TEST_F(ReplCommands, ReplconfAckAndPortStayInRange) {
  // The huge offset claimed below is cut to 50, the master's offset, although sent_total is 60.
  e->master_repl_offset = 50;
  Client* s = NewReplica(SLAVE_STATE_ONLINE);
  s->sent_total = 60;
  Feed(s, Cmd({"REPLCONF", "ACK", "9223372036854775807"}));
  EXPECT_EQ(s->repl_ack_off, 50);
  EXPECT_EQ(ReplicationCountAcksByOffset(*e, 51), 0);
  EXPECT_EQ(ReplicationCountAcksByOffset(*e, 50), 1);
  Client* n = NewReplica(SLAVE_STATE_ONLINE);
  n->repl_ack_off = 20;
  Feed(n, Cmd({"REPLCONF", "ACK", "-5"}));
  EXPECT_EQ(n->repl_ack_off, 20);
  EXPECT_EQ(Output(s) + Output(n), "");

  // 99999999999 still parses as a 64-bit integer, so it fails the port range and not the number
  // check. A refused port leaves the field at 0.
  struct Case {
    std::string port;
    std::string reply;
    int kept;
  } cases[] = {
      {"99999999999", "-ERR invalid listening-port, must be between 0 and 65535\r\n", 0},
      {"-1", "-ERR invalid listening-port, must be between 0 and 65535\r\n", 0},
      {"65536", "-ERR invalid listening-port, must be between 0 and 65535\r\n", 0},
      {"65535", "+OK\r\n", 65535},
  };
  for (const Case& k : cases) {
    Client* c = NewTestClient();
    Feed(c, Cmd({"REPLCONF", "listening-port", k.port}));
    EXPECT_EQ(Output(c), k.reply) << k.port;
    EXPECT_EQ(c->slave_listening_port, k.kept) << k.port;
  }
}

TEST_F(ReplCommands, RoleOfAMaster) {
  e->master_repl_offset = 1234;
  Client* online = NewReplica(SLAVE_STATE_ONLINE);
  online->slave_ip = "10.0.0.1";
  online->slave_listening_port = 6380;
  online->repl_ack_off = 55;
  // Only online replicas are listed, so this one does not show in the reply.
  Client* bulk = NewReplica(SLAVE_STATE_SEND_BULK);
  bulk->slave_ip = "10.0.0.2";
  Client* c = NewTestClient();
  Feed(c, Cmd({"ROLE"}));
  EXPECT_EQ(Output(c), "*3\r\n$6\r\nmaster\r\n:1234\r\n*1\r\n*3\r\n$8\r\n10.0.0.1\r\n$4\r\n6380\r\n$2\r\n55\r\n");
  online->replstate = SLAVE_STATE_WAIT_BGSAVE_END;
  ClearOutput(c);
  Feed(c, Cmd({"ROLE"}));
  EXPECT_EQ(Output(c), "*3\r\n$6\r\nmaster\r\n:1234\r\n*0\r\n");
}

TEST_F(ReplCommands, RoleOfAReplica) {
  e->master_host = "127.0.0.1";
  e->repl->master_port = 6379;
  // A state from the middle of the handshake is reported by its group name; -1 is the offset given
  // while there is no link to the master.
  e->repl_state = REPL_STATE_RECEIVE_PORT;
  Client* c = NewTestClient();
  Feed(c, Cmd({"ROLE"}));
  EXPECT_EQ(Output(c), "*5\r\n$5\r\nslave\r\n$9\r\n127.0.0.1\r\n:6379\r\n$9\r\nhandshake\r\n:-1\r\n");
  e->master_host.clear();
  e->repl_state = REPL_STATE_NONE;
}

TEST_F(ReplCommands, LinkStateTexts) {
  // 3 to 13 share one text; the samples take both ends and a value between them, and 16 and -1 lie
  // just outside the known range.
  struct Case {
    int state;
    std::string text;
  } cases[] = {{0, "none"},       {1, "connect"},  {2, "connecting"}, {3, "handshake"}, {8, "handshake"},
               {13, "handshake"}, {14, "sync"},    {15, "connected"}, {16, "unknown"},  {-1, "unknown"}};
  for (const Case& k : cases) EXPECT_EQ(ReplStateText(k.state), k.text) << k.state;
}

TEST_F(ReplCommands, ReplicaofReplies) {
  Client* c = NewTestClient();
  struct Case {
    std::vector<std::string_view> words;
    std::string reply;
  } cases[] = {
      {{"REPLICAOF", "no", "one"}, "+OK\r\n"},
      {{"SLAVEOF", "NO", "ONE"}, "+OK\r\n"},
      {{"REPLICAOF", "127.0.0.1", "port"}, "-ERR value is not an integer or out of range\r\n"},
  };
  for (const Case& k : cases) {
    ClearOutput(c);
    std::string req = "*" + std::to_string(k.words.size()) + "\r\n";
    for (auto w : k.words) req += "$" + std::to_string(w.size()) + "\r\n" + std::string(w) + "\r\n";
    Feed(c, req);
    EXPECT_EQ(Output(c), k.reply) << req;
    // NO ONE leaves a master as it is, and a port that does not parse is refused before a master
    // is set.
    EXPECT_TRUE(e->master_host.empty());
  }
  Client* replica = NewReplica(SLAVE_STATE_ONLINE);
  // A replica link carries no REPLICAOF: it is closed without a reply.
  Feed(replica, Cmd({"REPLICAOF", "127.0.0.1", "7000"}));
  EXPECT_TRUE(replica->HasFlags(CLIENT_CLOSE_ASAP));
  EXPECT_EQ(Output(replica), "");
  cf->ClusterEnabled = true;
  ClearOutput(c);
  Feed(c, Cmd({"REPLICAOF", "127.0.0.1", "7000"}));
  EXPECT_EQ(Output(c), "-ERR REPLICAOF not allowed in cluster mode.\r\n");
  cf->ClusterEnabled = false;
}

TEST_F(ReplCommands, ReplicaofAndBackToMaster) {
  // Nothing listens there, so the link cannot come up and the state stays at one of the two
  // connecting stages.
  int port = ClosedPort();
  std::string sport = std::to_string(port);
  std::string oldId = e->replid;
  e->master_repl_offset = 0;
  Client* sub = NewReplica(SLAVE_STATE_ONLINE);
  (void)sub;
  Client* c = NewTestClient();
  Feed(c, Cmd({"REPLICAOF", "127.0.0.1", sport}));
  EXPECT_EQ(Output(c), "+OK\r\n");
  EXPECT_EQ(e->master_host, "127.0.0.1");
  EXPECT_EQ(e->repl->master_port, port);
  EXPECT_TRUE(e->slaves.empty());
  // Becoming a replica drops its own replicas but keeps the former history, under the old ID, as a
  // cached master.
  ASSERT_NE(e->cached_master, nullptr);
  EXPECT_EQ(e->cached_master->replid, oldId);
  EXPECT_TRUE(e->repl_state == REPL_STATE_CONNECTING || e->repl_state == REPL_STATE_CONNECT);
  // The same address again is a no-op; another letter case is not the same.
  ClearOutput(c);
  Feed(c, Cmd({"REPLICAOF", "127.0.0.1", sport}));
  EXPECT_EQ(Output(c), "+OK Already connected to specified master\r\n");
  ClearOutput(c);
  Feed(c, Cmd({"REPLICAOF", "LOCALHOST", sport}));
  EXPECT_EQ(Output(c), "+OK\r\n");
  // The address remembered is that of the master just left, not of the new one.
  EXPECT_EQ(e->repl->repl_last_master_addr, "127.0.0.1:" + sport);
  ClearOutput(c);
  Feed(c, Cmd({"REPLICAOF", "NO", "ONE"}));
  EXPECT_EQ(Output(c), "+OK\r\n");
  EXPECT_TRUE(e->master_host.empty());
  EXPECT_EQ(e->repl_state, REPL_STATE_NONE);
  EXPECT_EQ(e->repl->repl_transfer_s, nullptr);
  EXPECT_EQ(e->cached_master, nullptr);
  // Back as a master, the old ID becomes the second one, with the offset 0 + 1. slaveseldb at -1
  // makes the next command carry a SELECT.
  EXPECT_EQ(e->repl->replid2, oldId);
  EXPECT_EQ(e->repl->second_replid_offset, 1);
  EXPECT_EQ(e->slaveseldb, -1);
  EXPECT_EQ(e->repl->repl_last_master_addr, "LOCALHOST:" + sport);
}

TEST_F(ReplCommands, Gates) {
  struct Case {
    // The order of the checks is part of the contract: in the last case both the read-only and the
    // stale check would refuse, and the read-only reply wins. ROLE passes even when stale data is
    // refused.
    std::string name;
    bool replica;
    int64_t minReplicas;
    bool readOnly;
    bool serveStale;
    std::string request;
    std::string reply;
  } cases[] = {
      {"no good replicas", false, 2, true, true, Cmd({"SET", "k", "v"}),
       "-NOREPLICAS Not enough good replicas to write.\r\n"},
      {"reads pass", false, 2, true, true, Cmd({"GET", "k"}), "$-1\r\n"},
      {"min replicas off", false, 0, true, true, Cmd({"SET", "k", "v"}), "+OK\r\n"},
      {"read-only replica", true, 0, true, true, Cmd({"SET", "k", "v"}),
       "-READONLY You can't write against a read only replica.\r\n"},
      {"writable replica", true, 0, false, true, Cmd({"SET", "k", "v"}), "+OK\r\n"},
      {"stale replica", true, 0, false, false, Cmd({"GET", "k"}),
       "-MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.\r\n"},
      {"stale allowed command", true, 0, false, false, Cmd({"ROLE"}),
       "*5\r\n$5\r\nslave\r\n$8\r\n10.9.9.9\r\n:1\r\n$7\r\nconnect\r\n:-1\r\n"},
      {"read-only checked first", true, 0, true, false, Cmd({"SET", "k", "v"}),
       "-READONLY You can't write against a read only replica.\r\n"},
  };
  for (const Case& k : cases) {
    cf->MinReplicasToWrite = k.minReplicas;
    cf->ReplicaReadOnly = k.readOnly;
    cf->ReplServeStaleData = k.serveStale;
    // CONNECT means that the link to the master is not up, which is what the stale check looks
    // for.
    if (k.replica) {
      e->master_host = "10.9.9.9";
      e->repl->master_port = 1;
      e->repl_state = REPL_STATE_CONNECT;
    }
    Client* c = NewTestClient();
    Feed(c, k.request);
    EXPECT_EQ(Output(c), k.reply) << k.name;
    e->master_host.clear();
    e->repl_state = REPL_STATE_NONE;
  }
}

TEST_F(ReplCommands, GatesInsideMulti) {
  cf->MinReplicasToWrite = 1;
  Client* c = NewTestClient();
  Feed(c, Cmd({"MULTI"}) + Cmd({"SET", "k", "v"}));
  // A command refused while queuing marks the transaction, so that a later EXEC is aborted.
  EXPECT_TRUE(c->HasFlags(CLIENT_DIRTY_EXEC));
  // Off again, so the second refusal can only come from the replica role.
  cf->MinReplicasToWrite = 0;
  e->master_host = "10.9.9.9";
  Client* r = NewTestClient();
  Feed(r, Cmd({"MULTI"}) + Cmd({"SET", "k", "v"}));
  EXPECT_TRUE(r->HasFlags(CLIENT_DIRTY_EXEC));
  e->master_host.clear();
}

TEST_F(ReplCommands, GoodReplicasCountedByCron) {
  cf->MinReplicasToWrite = 2;
  cf->MinReplicasMaxLag = 10;
  int64_t now = e->unixtime.load();
  Client* a = NewReplica(SLAVE_STATE_ONLINE);
  Client* b = NewReplica(SLAVE_STATE_ONLINE);
  // 11 seconds is one more than the allowed lag of 10.
  a->repl_ack_time = b->repl_ack_time = now - 11;
  RefreshGoodSlavesCount(*e);
  EXPECT_EQ(e->repl->repl_good_slaves_count, 0);
  a->repl_ack_time = b->repl_ack_time = now;
  EXPECT_EQ(e->repl->repl_good_slaves_count, 0);  // an acknowledgement alone does not count
  RefreshGoodSlavesCount(*e);
  EXPECT_EQ(e->repl->repl_good_slaves_count, 2);
  cf->MinReplicasMaxLag = 0;
  // This would be far too late, but a maximum lag of 0 turns the check off and the count is not
  // computed anew.
  a->repl_ack_time = now - 100;
  RefreshGoodSlavesCount(*e);
  EXPECT_EQ(e->repl->repl_good_slaves_count, 2);  // kept while the setting is off
}

TEST_F(ReplCommands, WaitReleasesClientsByAcknowledgements) {
  e->master_repl_offset = 100;
  Client* one = NewTestClient();
  Client* two = NewTestClient();
  Client* later = NewTestClient();
  // woff is the offset that a client waits for; 500 is beyond anything acknowledged in this test.
  one->woff = two->woff = 100;
  later->woff = 500;
  Feed(one, Cmd({"WAIT", "1", "0"}));
  Feed(two, Cmd({"WAIT", "2", "0"}));
  Feed(later, Cmd({"WAIT", "1", "0"}));
  ASSERT_EQ(e->clients_waiting_acks.size(), 3u);
  EXPECT_EQ(e->get_ack_from_slaves, 1);
  Client* r1 = NewReplica(SLAVE_STATE_ONLINE);
  Client* r2 = NewReplica(SLAVE_STATE_ONLINE);
  // One acknowledgement at 100 meets the client that asked for one replica but not the one that
  // asked for two; 120 from r2 later covers offset 100 as well.
  r1->repl_ack_off = 100;
  ProcessClientsWaitingReplicas(*e);
  EXPECT_EQ(Output(one), ":1\r\n");
  EXPECT_EQ(Output(two), "");
  r2->repl_ack_off = 120;
  ProcessClientsWaitingReplicas(*e);
  EXPECT_EQ(Output(two), ":2\r\n");
  EXPECT_EQ(Output(later), "");
  ASSERT_EQ(e->clients_waiting_acks.size(), 1u);
  // An offset equal to the one asked counts: at 100 both replicas do, at 101 only the one at 120.
  struct Case {
    int64_t offset, count;
  } counts[] = {{0, 2}, {100, 2}, {101, 1}, {120, 1}, {121, 0}};
  for (const auto& k : counts) EXPECT_EQ(ReplicationCountAcksByOffset(*e, k.offset), k.count) << k.offset;
  // A replica that is not online is not counted, whatever it acknowledged.
  r2->replstate = SLAVE_STATE_SEND_BULK;
  EXPECT_EQ(ReplicationCountAcksByOffset(*e, 0), 1);
}

TEST_F(ReplCommands, WaitersForTheSameOffsetReleasedTogether) {
  e->master_repl_offset = 50;
  Client* one = NewTestClient();
  Client* two = NewTestClient();
  one->woff = two->woff = 50;
  Feed(one, Cmd({"WAIT", "1", "0"}));
  Feed(two, Cmd({"WAIT", "2", "0"}));
  // Both are in place before the waiters are checked. The reply is the number of replicas that
  // acknowledged, so the client that asked for 1 also gets 2.
  NewReplica(SLAVE_STATE_ONLINE)->repl_ack_off = 50;
  NewReplica(SLAVE_STATE_ONLINE)->repl_ack_off = 50;
  ProcessClientsWaitingReplicas(*e);
  EXPECT_EQ(Output(one), ":2\r\n");
  EXPECT_EQ(Output(two), ":2\r\n");
  EXPECT_TRUE(e->clients_waiting_acks.empty());
}

}  // namespace
}  // namespace velk::engine::testing
