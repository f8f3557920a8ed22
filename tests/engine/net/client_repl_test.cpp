/*
 * Tests the replication helpers on clients filled in by hand, so no server or event loop has to
 * run. Replica naming uses a loopback TCP pair when the address must come from a descriptor, the
 * preamble goes out through a stub write that feeds a string, and the copy and caching tests look
 * only at fields in memory. Clients, connections and engines are locals, and the records hold
 * plain pointers to them.
 */
#include "engine/net/client_repl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/net/client.h"
#include "engine/net/connection.h"
#include "engine/core/engine.h"
#include "engine/net/networking.h"
#include "engine/assembly/engine_states.h"

namespace velk::engine {
namespace {

// A loopback TCP pair: the accepted side's descriptor and the peer's.
struct TcpPair {
  int srv = -1, peer = -1;
  TcpPair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in a is still zero, so the kernel picks a free one; getsockname then writes it back
    // into a for the connect below.
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    listen(l, 1);
    peer = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the handshake from the listen backlog, so this blocking connect returns
    // before accept is called and one thread can play both ends.
    connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a);
    srv = accept(l, nullptr, nullptr);
    close(l);
  }
  ~TcpPair() {
    close(srv);
    close(peer);
  }
};

// An announced address wins over the socket's, and the port comes only from the announcement. With
// p.srv and port 0 the name therefore keeps the placeholder, though the peer has a real port. With
// no address from either source, the client id is used even when a port was announced.
TEST(ReplicaName, FromAnnouncedAddressPortOrId) {
  TcpPair p;
  struct Case {
    std::string ip;
    int port;
    int fd;
    std::string want;
  } cases[] = {
      {"10.0.0.5", 6380, -1, "10.0.0.5:6380"},
      {"::1", 6380, -1, "[::1]:6380"},
      {"10.0.0.5", 0, -1, "10.0.0.5:<unknown-replica-port>"},
      {"", 0, p.srv, "127.0.0.1:<unknown-replica-port>"},
      {"", 7000, p.srv, "127.0.0.1:7000"},
      {"", 7000, -1, "client id #42"},
      {"", 0, 1000000, "client id #42"},  // the peer cannot be read
  };
  for (const auto& c : cases) {
    Client cl;
    cl.id = 42;
    cl.slave_ip = c.ip;
    cl.slave_listening_port = c.port;
    cl.fd = c.fd;
    EXPECT_EQ(GetReplicationGetSlaveName(&cl), c.want);
  }
}

// A connection whose writes take at most 15 bytes at a time.
ssize_t write15(Connection* conn, const void* data, size_t len) {
  if (conn->fd < 0) return -1;
  // conn4ssl carries the test's string here, which lets the test read what was written without a
  // socket.
  std::string* sink = static_cast<std::string*>(conn->conn4ssl);
  size_t n = std::min<size_t>(len, 15);
  sink->append(static_cast<const char*>(data), n);
  return static_cast<ssize_t>(n);
}

TEST(ReplicaPreamble, PartialWritesKeepTheRest) {
  // Working on a copy of the table replaces write for this connection alone and leaves CT_Socket
  // as it was.
  ConnectionType t = CT_Socket;
  t.write = write15;
  std::string sink;
  Connection conn;
  conn.Ctype = &t;
  conn.fd = 99;  // never used by write15 beyond the check
  conn.conn4ssl = &sink;
  Client c;
  c.conn = &conn;
  util::Error err;
  EXPECT_EQ(SendPreamble(&c, &err), 0) << "no preamble";
  EXPECT_TRUE(err.ok());
  CatReplPreamble(&c, "0123456789");
  CatReplPreamble(&c, "abcdefghij");
  // Of the 20 queued bytes the stub takes 15, so the last 5 stay queued and the call returns the
  // count together with an error.
  EXPECT_EQ(SendPreamble(&c, &err), 15);
  EXPECT_EQ(err.Text(), "replpreamble buffer error");
  EXPECT_EQ(c.replpreamble, "fghij");
  // The remaining 5 bytes go out, yet the result is 0: zero means nothing is left to send, not
  // that nothing was written.
  EXPECT_EQ(SendPreamble(&c, &err), 0);
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(c.replpreamble.empty());
  EXPECT_EQ(sink, "0123456789abcdefghij");
  // Detaches the stack connection before the client is destroyed.
  c.conn = nullptr;
}

// reply_bytes grows by the block's capacity, not by the bytes used: 9 bytes in a 64-byte block add
// 64.
void addBlock(Client* c, const std::string& bytes, int64_t size) {
  clientReplyBlock b;
  b.size = size;
  b.used = static_cast<int64_t>(bytes.size());
  b.buf = std::make_unique<char[]>(static_cast<size_t>(size));
  std::memcpy(b.buf.get(), bytes.data(), bytes.size());
  c->reply.push_back(std::move(b));
  c->reply_bytes += size;
}

TEST(ReplicaOutput, CopyGivesEachItsOwnBlocks) {
  Client src, dst;
  std::memcpy(src.buf, "+OK\r\n", 5);
  src.bufpos = 5;
  addBlock(&src, "$3\r\nabc\r\n", 64);
  src.reply.push_back(clientReplyBlock{});  // a deferred-length placeholder
  // Leftover output and a partial send position in the destination show that the copy replaces its
  // state and does not append to it.
  addBlock(&dst, "stale", 16);
  dst.sentlen = 3;
  CopyClientOutputBuffer(&dst, &src);
  EXPECT_EQ(dst.sentlen, 0);
  EXPECT_EQ(dst.bufpos, 5);
  EXPECT_EQ(std::string(dst.buf, 5), "+OK\r\n");
  EXPECT_EQ(dst.reply_bytes, src.reply_bytes);
  ASSERT_EQ(dst.reply.size(), 2u);
  const clientReplyBlock& b = dst.reply.front();
  EXPECT_EQ(std::string(b.buf.get(), static_cast<size_t>(b.used)), "$3\r\nabc\r\n");
  EXPECT_NE(b.buf.get(), src.reply.front().buf.get()) << "no shared block";
  EXPECT_TRUE(dst.reply.back().IsPlaceholder());
  // Data appended later to one is not seen by the other.
  std::memcpy(src.reply.front().buf.get() + src.reply.front().used, "X", 1);
  src.reply.front().used++;
  EXPECT_EQ(dst.reply.front().used, 9);
}

TEST(MasterLink, CachingKeepsTheClientForResync) {
  Engine e;
  AttachEngineStates(e);
  // A fixed clock lets the test compare repl_down_since exactly.
  e.unixtime.store(1234);
  Client m;
  m.engine = &e;
  m.flags = CLIENT_MASTER;
  m.querybuf = std::make_unique<QueryBuf>();
  m.querybuf->MakeRoomFor(64);
  std::memcpy(m.querybuf->data, "*1\r\n$4\r\nPING\r\n", 14);
  m.querybuf->len = 14;
  m.pending_querybuf = "*1\r\n$4\r\nPING\r\n";
  // One PING request is 14 bytes, so 114 - 100 is exactly the request that was read but not yet
  // applied.
  m.reploff = 100;
  m.read_reploff = 114;
  m.peerid = "10.0.0.1:6359";
  addBlock(&m, "+PONG\r\n", 32);
  m.bufpos = 7;
  e.master = &m;
  e.repl_state = REPL_STATE_CONNECTED;
  replicationCacheMaster(e, &m);
  EXPECT_EQ(e.cached_master, &m);
  EXPECT_EQ(e.master, nullptr);
  EXPECT_EQ(e.repl_state, REPL_STATE_CONNECT);
  EXPECT_EQ(e.repl_down_since, 1234);
  EXPECT_EQ(m.querybuf->len, 0u);
  EXPECT_GE(m.querybuf->alloc, 64u) << "the allocation is kept";
  EXPECT_TRUE(m.pending_querybuf.empty());
  EXPECT_EQ(m.read_reploff, 100) << "bytes read but not applied are forgotten";
  EXPECT_TRUE(m.reply.empty());
  EXPECT_EQ(m.reply_bytes, 0);
  EXPECT_EQ(m.bufpos, 0);
  EXPECT_TRUE(m.peerid.empty());
}

}  // namespace
}  // namespace velk::engine
