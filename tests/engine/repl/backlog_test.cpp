#include <gtest/gtest.h>

#include "engine/repl/repl_fixture.h"

namespace velk::engine::testing {
namespace {

using Backlog = ReplTest;

std::string Repeat(char ch, size_t n) { return std::string(n, ch); }

TEST_F(Backlog, NewBacklogStartsAfterCurrentOffset) {
  e->master_repl_offset = 1000;
  CreateReplicationBacklog(*e);
  EXPECT_TRUE(e->repl_backlog_exists);
  EXPECT_EQ(e->repl_backlog_off, 1001);
  EXPECT_EQ(e->repl_backlog_histlen, 0);
  EXPECT_EQ(e->repl_backlog_size, 1 << 20);
  // A second create keeps the existing one.
  FeedReplicationBacklog(*e, "abc");
  CreateReplicationBacklog(*e);
  EXPECT_EQ(e->repl_backlog_histlen, 3);
}

TEST_F(Backlog, FeedWrapsAndKeepsInvariants) {
  cf->ReplBacklogSize = 16;
  struct Case {
    std::vector<std::string> feeds;
    int64_t idx, histlen, offset;
    std::string latest;  // the bytes held, oldest first
  } cases[] = {
      {{"0123456789"}, 10, 10, 10, "0123456789"},
      {{"0123456789", "abcdefghij"}, 4, 16, 20, "456789abcdefghij"},
      {{"0123456789abcdefghijklmnopqrstuvwxyz"}, 4, 16, 36, "klmnopqrstuvwxyz"},
      {{"0123", "0123456789abcdefghijklmnopqrstuvwxyz"}, 8, 16, 40, "klmnopqrstuvwxyz"},
      {{"0123456789abcdef"}, 0, 16, 16, "0123456789abcdef"},
  };
  for (const Case& c : cases) {
    FreeReplicationBacklog(*e);
    e->master_repl_offset = 0;
    CreateReplicationBacklog(*e);
    for (const std::string& f : c.feeds) FeedReplicationBacklog(*e, f);
    SCOPED_TRACE(c.latest);
    EXPECT_EQ(e->repl_backlog_idx, c.idx);
    EXPECT_EQ(e->repl_backlog_histlen, c.histlen);
    EXPECT_EQ(e->master_repl_offset, c.offset);
    EXPECT_EQ(e->repl_backlog_off, e->master_repl_offset - e->repl_backlog_histlen + 1);
    EXPECT_EQ(LatestBacklogBytes(*e, 100), c.latest);
  }
}

TEST_F(Backlog, OffsetAdvancesOnlyWithABacklog) {
  FeedReplicationBacklog(*e, "abc");
  EXPECT_EQ(e->master_repl_offset, 0);
}

TEST_F(Backlog, LatestBytesAreTheLast256AlsoAcrossTheEnd) {
  cf->ReplBacklogSize = 400;
  CreateReplicationBacklog(*e);
  std::string stream;
  for (int i = 0; i < 300; i++) stream += static_cast<char>('a' + i % 26);
  FeedReplicationBacklog(*e, stream.substr(0, 200));
  FeedReplicationBacklog(*e, stream.substr(200));
  EXPECT_EQ(LatestBacklogBytes(*e, 256), stream.substr(44));
  // 300 more bytes wrap the end of the 400-byte buffer.
  std::string more;
  for (int i = 0; i < 300; i++) more += static_cast<char>('A' + i % 26);
  FeedReplicationBacklog(*e, more);
  EXPECT_EQ(e->repl_backlog_idx, 200);
  EXPECT_EQ(LatestBacklogBytes(*e, 256), more.substr(44));
}

TEST_F(Backlog, SelectIsEmittedOnEachDatabaseChange) {
  CreateReplicationBacklog(*e);
  std::string_view set1[] = {"SET", "a", "1"};
  std::string_view set2[] = {"SET", "b", "2"};
  std::string_view set3[] = {"SET", "c", "3"};
  ReplicationFeedSlaves(*e, 3, Argv(set1, 3));
  ReplicationFeedSlaves(*e, 3, Argv(set2, 3));
  ReplicationFeedSlaves(*e, 12, Argv(set3, 3));
  std::string want = "*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n" + Cmd({"SET", "a", "1"}) + Cmd({"SET", "b", "2"}) +
                     "*2\r\n$6\r\nSELECT\r\n$2\r\n12\r\n" + Cmd({"SET", "c", "3"});
  EXPECT_EQ(LatestBacklogBytes(*e, 1000), want);
  EXPECT_EQ(e->master_repl_offset, static_cast<int64_t>(want.size()));
  EXPECT_EQ(e->slaveseldb, 12);
}

TEST_F(Backlog, PingAfterResyncSetupHasNoSelectButTheNextCommandHas) {
  CreateReplicationBacklog(*e);
  e->slaveseldb = -1;
  std::string_view ping[] = {"PING"};
  ReplicationFeedSlaves(*e, e->slaveseldb, Argv(ping, 1));
  std::string_view set[] = {"SET", "k", "v"};
  ReplicationFeedSlaves(*e, 0, Argv(set, 3));
  EXPECT_EQ(LatestBacklogBytes(*e, 1000), Cmd({"PING"}) + std::string(util::Shared.Select[0]) + Cmd({"SET", "k", "v"}));
}

TEST_F(Backlog, ReplicasReceiveByState) {
  CreateReplicationBacklog(*e);
  Client* waitStart = NewReplica(SLAVE_STATE_WAIT_BGSAVE_START);
  Client* waitEnd = NewReplica(SLAVE_STATE_WAIT_BGSAVE_END);
  Client* online = NewReplica(SLAVE_STATE_ONLINE);
  std::string_view set[] = {"SET", "k", "v"};
  ReplicationFeedSlaves(*e, 0, Argv(set, 3));
  std::string stream = LatestBacklogBytes(*e, 1000);
  EXPECT_EQ(Output(waitStart), "");
  EXPECT_EQ(Output(waitEnd), stream);
  EXPECT_EQ(Output(online), stream);
  // Only the online replica waits to be written.
  EXPECT_FALSE(waitEnd->HasFlags(CLIENT_PENDING_WRITE));
  EXPECT_TRUE(online->HasFlags(CLIENT_PENDING_WRITE));
}

TEST_F(Backlog, AReplicaRelaysOnlyTheMastersStream) {
  CreateReplicationBacklog(*e);
  Client* sub = NewReplica(SLAVE_STATE_ONLINE);
  e->master_host = "127.0.0.1";
  std::string_view set[] = {"SET", "local", "v"};
  ReplicationFeedSlaves(*e, 0, Argv(set, 3));
  EXPECT_EQ(e->master_repl_offset, 0);
  EXPECT_EQ(Output(sub), "");
  std::string relayed = Cmd({"SET", "fromMaster", "v"});
  ReplicationFeedSlavesFromMasterStream(*e, relayed);
  EXPECT_EQ(LatestBacklogBytes(*e, 1000), relayed);
  EXPECT_EQ(Output(sub), relayed);
  e->master_host.clear();
}

TEST_F(Backlog, BacklogFromAnOffset) {
  cf->ReplBacklogSize = 16;
  CreateReplicationBacklog(*e);
  FeedReplicationBacklog(*e, "0123456789abcdefghij");  // holds "456789abcdefghij", offsets 5..20
  Client* c = NewTestClient();
  struct Case {
    int64_t offset;
    int64_t sent;
    std::string bytes;
  } cases[] = {{5, 16, "456789abcdefghij"}, {15, 6, "efghij"}, {21, 0, ""}, {20, 1, "j"}};
  for (const Case& k : cases) {
    ClearOutput(c);
    EXPECT_EQ(addReplyReplicationBacklog(*e, c, k.offset), k.sent) << k.offset;
    EXPECT_EQ(Output(c), k.bytes) << k.offset;
  }
}

TEST_F(Backlog, ShiftAndClearReplicationIds) {
  std::string old = e->replid;
  e->master_repl_offset = 77;
  shiftReplicationId(*e);
  EXPECT_EQ(e->replid2, old);
  EXPECT_EQ(e->second_replid_offset, 78);
  EXPECT_EQ(e->replid.size(), 40u);
  EXPECT_NE(e->replid, old);
  ClearReplicationId2(*e);
  EXPECT_EQ(e->replid2, Repeat('0', 40));
  EXPECT_EQ(e->second_replid_offset, -1);
}

TEST_F(Backlog, RemoveFromSlavesTakesOnlyThatReplica) {
  Client* a = NewReplica(SLAVE_STATE_ONLINE);
  Client* b = NewReplica(SLAVE_STATE_ONLINE);
  RemoveFromSlaves(*e, a);
  ASSERT_EQ(e->slaves.size(), 1u);
  EXPECT_EQ(e->slaves.front(), b);
  RemoveFromSlaves(*e, a);
  EXPECT_EQ(e->slaves.size(), 1u);
}

TEST_F(Backlog, FlushWritesOnlyOnlineReplicasThatMayReceive) {
  int peerOnline = -1, peerWaiting = -1;
  Client* online = NewReplica(SLAVE_STATE_ONLINE, &peerOnline);
  Client* onAck = NewReplica(SLAVE_STATE_ONLINE, &peerWaiting);
  onAck->repl_put_online_on_ack = 1;
  AddReply(online, "hello");
  AddReply(onAck, "held");
  flushSlavesOutputBuffers(*e);
  EXPECT_EQ(ReadPeer(peerOnline), "hello");
  EXPECT_EQ(ReadPeer(peerWaiting, 50), "");
}

}  // namespace
}  // namespace velk::engine::testing
