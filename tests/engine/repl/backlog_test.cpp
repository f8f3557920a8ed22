/*
 * Checks how the replication stream is stored and handed to replicas. Commands are turned into
 * protocol text, appended to a ring of the latest bytes and copied to the output of replicas whose
 * state allows it; the tests compare ring, offsets and outputs. The engine's offset, its selected
 * database and the ring depend on one another, so tests set them before feeding. The last tests
 * replace the socket's gathering write with a sink to see how a replica's buffer and block list
 * are sent in parts.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "engine/repl/repl_fixture.h"
#include "engine/repl/replstate.h"

namespace velk::engine::testing {
namespace {

using Backlog = ReplTest;

std::string Repeat(char ch, size_t n) { return std::string(n, ch); }

TEST_F(Backlog, NewBacklogStartsAfterCurrentOffset) {
  // Offsets count stream bytes from 1, so with 1000 bytes already counted the first byte of a new
  // backlog is 1001.
  e->master_repl_offset = 1000;
  CreateReplicationBacklog(*e);
  EXPECT_TRUE(e->repl_backlog_exists);
  EXPECT_EQ(e->repl->repl_backlog_off, 1001);
  EXPECT_EQ(e->repl_backlog_histlen, 0);
  EXPECT_EQ(e->repl->repl_backlog_size, 1 << 20);
  // A second create keeps the existing one.
  FeedReplicationBacklog(*e, "abc");
  CreateReplicationBacklog(*e);
  EXPECT_EQ(e->repl_backlog_histlen, 3);
}

TEST_F(Backlog, FeedWrapsAndKeepsInvariants) {
  cf->ReplBacklogSize = 16;
  struct Case {
    std::vector<std::string> feeds;
    // idx is where the next byte goes in the ring. In the second case 20 bytes enter 16 slots: idx
    // is 20 - 16 = 4, histlen stops at 16 and the oldest byte held has offset 20 - 16 + 1 = 5.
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
    // Creating keeps a backlog that exists, so each case must free the last one to start from an
    // empty ring.
    FreeReplicationBacklog(*e);
    e->master_repl_offset = 0;
    CreateReplicationBacklog(*e);
    for (const std::string& f : c.feeds) FeedReplicationBacklog(*e, f);
    SCOPED_TRACE(c.latest);
    EXPECT_EQ(e->repl->repl_backlog_idx, c.idx);
    EXPECT_EQ(e->repl_backlog_histlen, c.histlen);
    EXPECT_EQ(e->master_repl_offset, c.offset);
    EXPECT_EQ(e->repl->repl_backlog_off, e->master_repl_offset - e->repl_backlog_histlen + 1);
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
  // 600 bytes in all leave the index at 600 - 400 = 200. The last 256 start at slot 344, so the
  // result is joined from 56 bytes before the end and 200 from the start.
  EXPECT_EQ(e->repl->repl_backlog_idx, 200);
  EXPECT_EQ(LatestBacklogBytes(*e, 256), more.substr(44));
}

TEST_F(Backlog, SelectIsEmittedOnEachDatabaseChange) {
  CreateReplicationBacklog(*e);
  std::string_view set1[] = {"SET", "a", "1"};
  std::string_view set2[] = {"SET", "b", "2"};
  std::string_view set3[] = {"SET", "c", "3"};
  // Only a change of database puts a SELECT before the command: the second SET stays in 3 and gets
  // none. The SELECT bytes count in the offset too.
  ReplicationFeedSlaves(*e, 3, Argv(set1, 3));
  ReplicationFeedSlaves(*e, 3, Argv(set2, 3));
  ReplicationFeedSlaves(*e, 12, Argv(set3, 3));
  std::string want = "*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n" + Cmd({"SET", "a", "1"}) + Cmd({"SET", "b", "2"}) +
                     "*2\r\n$6\r\nSELECT\r\n$2\r\n12\r\n" + Cmd({"SET", "c", "3"});
  EXPECT_EQ(LatestBacklogBytes(*e, 1000), want);
  EXPECT_EQ(e->master_repl_offset, static_cast<int64_t>(want.size()));
  EXPECT_EQ(e->slaveseldb, 12);
}

TEST_F(Backlog, CommandTextForEveryLengthAndCount) {
  CreateReplicationBacklog(*e);
  // Already on database 0, so no SELECT adds to the byte counts compared below.
  e->slaveseldb = 0;
  // Lengths 9 and 10, 99 and 100 lie on both sides of the point where the length header gains a
  // digit, and DEL with ten keys has a count of 11, itself two digits.
  std::vector<std::vector<std::string>> cases = {
      {"PING"},
      {"SET", "", ""},
      {"SET", "k", std::string(9, 'a')},
      {"SET", "k", std::string(10, 'b')},
      {"SET", std::string(99, 'c'), std::string(100, 'd')},
      {"SET", "k", std::string(100000, 'e')},
      {"DEL", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
      {"SET", "short", "x"},  // after the long ones: only its own bytes
  };
  for (const auto& words : cases) {
    std::vector<std::string_view> argv(words.begin(), words.end());
    std::string want = "*" + std::to_string(words.size()) + "\r\n";
    for (const std::string& w : words) want += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
    int64_t before = e->master_repl_offset;
    ReplicationFeedSlaves(*e, 0, Argv(argv.data(), argv.size()));
    SCOPED_TRACE(words.front() + " " + std::to_string(words.size()));
    EXPECT_EQ(e->master_repl_offset - before, static_cast<int64_t>(want.size()));
    EXPECT_EQ(LatestBacklogBytes(*e, static_cast<int64_t>(want.size())), want);
  }
}

TEST_F(Backlog, PingAfterResyncSetupHasNoSelectButTheNextCommandHas) {
  CreateReplicationBacklog(*e);
  // -1 is passed as the database as well, so it matches and PING goes out bare. The SET for
  // database 0 then differs from -1 and brings its SELECT.
  e->slaveseldb = -1;
  std::string_view ping[] = {"PING"};
  ReplicationFeedSlaves(*e, e->slaveseldb, Argv(ping, 1));
  std::string_view set[] = {"SET", "k", "v"};
  ReplicationFeedSlaves(*e, 0, Argv(set, 3));
  EXPECT_EQ(LatestBacklogBytes(*e, 1000), Cmd({"PING"}) + std::string(util::Shared.Select[0]) + Cmd({"SET", "k", "v"}));
}

TEST_F(Backlog, ReplicasReceiveByState) {
  CreateReplicationBacklog(*e);
  // waitStart gets no stream bytes at all, while for waitEnd they pile up in its output without
  // being scheduled for sending.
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
  // With a master set, local commands are not fed and leave the offset alone; only the bytes
  // received from the master are passed on, unchanged.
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
  // The number sent is 20 - offset + 1, so 15 gives 6. Offset 21, one past the newest byte, is
  // accepted and sends nothing.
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
  EXPECT_EQ(e->repl->replid2, old);
  // The old ID is kept with the first offset after the current one, 77 + 1.
  EXPECT_EQ(e->repl->second_replid_offset, 78);
  EXPECT_EQ(e->replid.size(), 40u);
  EXPECT_NE(e->replid, old);
  ClearReplicationId2(*e);
  EXPECT_EQ(e->repl->replid2, Repeat('0', 40));
  EXPECT_EQ(e->repl->second_replid_offset, -1);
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
  // This flag holds back the output although the state is online.
  onAck->repl_put_online_on_ack = 1;
  AddReplicaStream(online, "hello");
  AddReplicaStream(onAck, "held");
  flushSlavesOutputBuffers(*e);
  EXPECT_EQ(ReadPeer(peerOnline), "hello");
  EXPECT_EQ(ReadPeer(peerWaiting, 50), "");
}

// A gathering write that takes at most `limit` bytes per call into `sink`.
struct GatherSink {
  std::string sink;
  size_t limit = SIZE_MAX;
  int calls = 0;
};
// sinkWritev is called through a plain function pointer, so it finds its sink here. It must be set
// before a replica that uses it is written.
GatherSink* gatherSink = nullptr;

ssize_t sinkWritev(Connection*, const iovec* iov, int count) {
  gatherSink->calls++;
  size_t room = gatherSink->limit;
  if (room == 0) {
    errno = EAGAIN;
    return -1;
  }
  size_t took = 0;
  for (int i = 0; i < count && room > 0; i++) {
    size_t k = std::min(room, iov[i].iov_len);
    gatherSink->sink.append(static_cast<const char*>(iov[i].iov_base), k);
    room -= k;
    took += k;
  }
  return static_cast<ssize_t>(took);
}

// Adds a block straight to the reply list, bypassing the buffer. size is the capacity and must be
// at least bytes.size(); reply_bytes grows by the capacity, not by the bytes used.
void pushBlock(Client* c, const std::string& bytes, size_t size) {
  clientReplyBlock b;
  b.size = static_cast<int64_t>(size);
  b.used = static_cast<int64_t>(bytes.size());
  b.buf = std::make_unique<char[]>(size);
  std::memcpy(b.buf.get(), bytes.data(), bytes.size());
  c->reply_bytes += b.size;
  c->reply.push_back(std::move(b));
}

// The bytes still to go: `sentlen` counts in the buffer while it holds
// bytes, else in the first block.
std::string Unsent(const Client* c) {
  std::string out(c->buf, static_cast<size_t>(c->bufpos));
  for (const auto& b : c->reply)
    if (!b.IsPlaceholder()) out.append(b.buf.get(), static_cast<size_t>(b.used));
  // One cut fits both cases because a buffer that has gone out leaves bufpos at 0, and blocks
  // fully sent are off the list.
  return out.substr(static_cast<size_t>(c->sentlen));
}

TEST_F(Backlog, ReplicaOutputGoesOutInOneGatheredWritePerCall) {
  // The buffer, three blocks (one of them empty) and a tail block.
  std::string head = "head-bytes";
  std::string b1(PROTO_REPLY_CHUNK_BYTES, 'x'), b3(5000, 'z'), b4 = "tail";
  std::string all = head + b1 + b3 + b4;
  // When the socket takes 110 bytes, the 10 of the buffer and 100 of the first block are gone, so
  // sentlen then counts 100 within that block.
  struct Case {
    size_t limit;     // bytes the socket takes per call
    int callsFirst;   // gathering calls made by the first WriteToClient
    size_t sentFirst; // bytes out after it
  } cases[] = {
      {SIZE_MAX, 1, all.size()},          // everything in one call
      {4, 1, 4},                          // a short write stops the pass
      {head.size(), 1, head.size()},      // ends exactly after the buffer
      {head.size() + 100, 1, head.size() + 100},  // inside a block
      {0, 1, 0},                          // full socket
  };
  // A copy of the socket type with only the gathering write replaced. It is local, so the
  // connection must get its real type back before the test returns.
  ConnectionType fake = CT_Socket;
  fake.writev = sinkWritev;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.limit);
    GatherSink gs;
    gs.limit = k.limit;
    gatherSink = &gs;
    Client* r = NewReplica(SLAVE_STATE_ONLINE);
    const ConnectionType* real = r->conn->Ctype;
    r->conn->Ctype = &fake;
    AddReplicaStream(r, head);
    AddReplicaStream(r, b1);  // spills into the list
    // The empty block must neither end the pass nor stay in the list.
    pushBlock(r, "", 16);
    pushBlock(r, b3, b3.size());
    pushBlock(r, b4, 64);
    ASSERT_EQ(r->reply.size(), 4u);
    ASSERT_EQ(Output(r), all);
    ASSERT_EQ(WriteToClient(r, false), define::C_OK);
    EXPECT_EQ(gs.calls, k.callsFirst);
    EXPECT_EQ(gs.sink, all.substr(0, k.sentFirst));
    // Sink and remainder together must make up the whole stream, with no byte lost or repeated.
    EXPECT_EQ(Unsent(r), all.substr(k.sentFirst));
    // Later passes send the rest in order and leave nothing behind.
    gs.limit = SIZE_MAX;
    ASSERT_EQ(WriteToClient(r, false), define::C_OK);
    EXPECT_EQ(gs.sink, all);
    EXPECT_FALSE(ClientHasPendingReplies(r));
    EXPECT_EQ(r->reply_bytes, 0);
    EXPECT_EQ(r->sentlen, 0);
    r->conn->Ctype = real;
  }
  gatherSink = nullptr;
}

TEST_F(Backlog, GatheredWriteStopsAtAPlaceholderAndGoesOn) {
  GatherSink gs;
  gatherSink = &gs;
  ConnectionType fake = CT_Socket;
  fake.writev = sinkWritev;
  Client* r = NewReplica(SLAVE_STATE_ONLINE);
  const ConnectionType* real = r->conn->Ctype;
  r->conn->Ctype = &fake;
  std::string big(PROTO_REPLY_CHUNK_BYTES, 'a');
  AddReplicaStream(r, big);
  pushBlock(r, "before", 64);
  r->reply.emplace_back();  // a placeholder: never sent
  pushBlock(r, "after", 64);
  ASSERT_EQ(WriteToClient(r, false), define::C_OK);
  // One call up to the placeholder, which is dropped, then one for the rest.
  EXPECT_EQ(gs.calls, 2);
  EXPECT_EQ(gs.sink, big + "before" + "after");
  EXPECT_FALSE(ClientHasPendingReplies(r));
  // The placeholder added no capacity to reply_bytes, so dropping it must not subtract any.
  EXPECT_EQ(r->reply_bytes, 0);
  r->conn->Ctype = real;
  gatherSink = nullptr;
}

}  // namespace
}  // namespace velk::engine::testing
