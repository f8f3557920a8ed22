// Replication against the real server: a fake master written here drives
// the replica's handshake, transfer and command stream.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/fake_master.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

// Runs a real server as a replica while the test plays its master by script. ReplicaOf points the
// server at the fake master's port, so the master must exist before the server starts. A test then
// accepts the link, reads each command the replica sends and answers it, since the handshake is a
// strict exchange of turns. Where the replica's own view matters, a separate client asks it for
// ROLE or for keys. Each test or table case has its own master and server, so nothing carries
// over.
std::vector<std::pair<std::string, std::string>> ReplicaOf(const FakeMaster& m,
                                                           std::vector<std::pair<std::string, std::string>> more = {}) {
  more.push_back({"REPLICA_OF", "127.0.0.1 " + std::to_string(m.port)});
  return more;
}

TEST(ReplicaLink, HandshakeThenEndMarkTransferSplitAcrossReads) {
  FakeMaster m;
  ServerProcess s;
  ASSERT_TRUE(s.Start("", ReplicaOf(m)));
  ASSERT_TRUE(m.Accept());
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  // "?" and "-1" say that the replica knows no history, so only a full transfer can follow.
  EXPECT_EQ(m.Handshake(s.port), (std::vector<std::string>{"PSYNC", "?", "-1"}));
  EXPECT_EQ(Show(c.Cmd({"ROLE"})), "[\"slave\", \"127.0.0.1\", " + std::to_string(m.port) + ", \"handshake\", -1]");
  m.Send("+FULLRESYNC " + std::string(40, 'a') + " 0\r\n");
  std::string mark = "0123456789abcdef0123456789abcdef01234567";
  // The bare newline before the header is what a master may send while it prepares a transfer; the
  // replica has to skip it and still recognise "$EOF:".
  m.Send("\n$EOF:" + mark + "\r\n");
  // Waiting for "sync" makes sure the header was consumed before payload follows, so the two
  // cannot arrive in one read.
  EXPECT_TRUE(Eventually([&] { return Show(c.Cmd({"ROLE"})).find("\"sync\"") != std::string::npos; }));
  // 14 payload bytes and 30 of the mark's 40: the last 40 bytes received are not the mark yet.
  m.Send("not-a-snapshot" + mark.substr(0, 30));
  // Half a second with the mark unfinished: the link stays.
  EXPECT_FALSE(m.Closed(500));
  // The last 10 characters complete the mark, which the replica must recognise across two reads.
  m.Send(mark.substr(30));
  // The mark ends the transfer; this payload is no snapshot, so the link drops.
  EXPECT_TRUE(m.Closed());
  EXPECT_TRUE(Eventually([&] { return s.Stdout().find("receiving streamed RDB from master") != std::string::npos; }));
  // And the replica connects again.
  ASSERT_TRUE(m.Accept());
  EXPECT_EQ(m.Command(), (std::vector<std::string>{"PING"}));
}

TEST(ReplicaLink, AuthAndAnnouncedAddress) {
  FakeMaster m;
  ServerProcess s;
  ASSERT_TRUE(s.Start("", ReplicaOf(m, {{"REPL_MASTER_AUTH", "s3cret"},
                                        {"REPL_ANNOUNCE_IP", "10.1.2.3"},
                                        {"REPL_ANNOUNCE_PORT", "7000"}})));
  ASSERT_TRUE(m.Accept());
  EXPECT_EQ(m.Command(), (std::vector<std::string>{"PING"}));
  // This refusal does not end the handshake when a password is configured: AUTH comes next.
  m.Send("-NOAUTH Authentication required.\r\n");
  EXPECT_EQ(m.Command(), (std::vector<std::string>{"AUTH", "s3cret"}));
  m.Send("+OK\r\n");
  // The announced port takes the place of the one the server really listens on.
  EXPECT_EQ(m.Command(), (std::vector<std::string>{"REPLCONF", "listening-port", "7000"}));
  m.Send("-ERR unknown\r\n");  // not critical
  EXPECT_EQ(m.Command(), (std::vector<std::string>{"REPLCONF", "ip-address", "10.1.2.3"}));
  m.Send("+OK\r\n");
  EXPECT_EQ(m.Command(), (std::vector<std::string>{"REPLCONF", "capa", "eof", "capa", "psync2"}));
  m.Send("+OK\r\n");
  EXPECT_EQ(m.Command(), (std::vector<std::string>{"PSYNC", "?", "-1"}));
}

TEST(ReplicaLink, RefusalsAndRetries) {
  // An empty psyncReply means that the handshake ends at PING. In the second case no password is
  // set, so the replica carries on past -NOAUTH and it is the -LOADING answer to PSYNC that drops
  // the link.
  struct Case {
    std::string name;
    std::string pingReply;
    std::string psyncReply;  // when the handshake gets that far
    std::string next;        // "reconnect" or "SYNC"
  } cases[] = {
      {"ping refused", "-ERR something else\r\n", "", "reconnect"},
      {"auth wanted but not configured", "-NOAUTH Authentication required.\r\n", "-LOADING busy\r\n", "reconnect"},
      {"psync not supported", "+PONG\r\n", "-ERR unknown command 'PSYNC'\r\n", "SYNC"},
      {"negative size", "+PONG\r\n", "+FULLRESYNC " + std::string(40, 'b') + " 5\r\n$-5\r\n", "reconnect"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeMaster m;
    ServerProcess s;
    ASSERT_TRUE(s.Start("", ReplicaOf(m)));
    ASSERT_TRUE(m.Accept());
    EXPECT_EQ(m.Command(), (std::vector<std::string>{"PING"}));
    m.Send(k.pingReply);
    // Without an announced address there are two REPLCONF commands, the port and the capabilities,
    // not three.
    if (!k.psyncReply.empty()) {
      EXPECT_EQ(m.Command().at(0), "REPLCONF");
      m.Send("+OK\r\n");
      EXPECT_EQ(m.Command().at(0), "REPLCONF");
      m.Send("+OK\r\n");
      EXPECT_EQ(m.Command().at(0), "PSYNC");
      m.Send(k.psyncReply);
    }
    // SYNC arrives as a plain line on the same link, so there is no close or second accept to
    // check.
    if (k.next == "SYNC") {
      EXPECT_EQ(m.Line(), "SYNC\r\n");
      continue;
    }
    EXPECT_TRUE(m.Closed());
    ASSERT_TRUE(m.Accept());
    EXPECT_EQ(m.Command(), (std::vector<std::string>{"PING"}));
  }
}

TEST(ReplicaLink, PartialResyncThenTheMastersStream) {
  FakeMaster m;
  ServerProcess s;
  ASSERT_TRUE(s.Start());
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  // Gives the DEL in the master's stream a key to remove.
  EXPECT_EQ(Show(c.Cmd({"SET", "before", "1"})), "OK");
  EXPECT_EQ(Show(c.Cmd({"REPLICAOF", "127.0.0.1", std::to_string(m.port)})), "OK");
  ASSERT_TRUE(m.Accept());
  std::vector<std::string> psync = m.Handshake(s.port);
  // A master turned replica offers its own history.
  ASSERT_EQ(psync.size(), 3u);
  EXPECT_EQ(psync[1].size(), 40u);
  // PSYNC names the next byte wanted, so 1 means offset 0: the local SET was not counted.
  EXPECT_EQ(psync[2], "1");
  std::string newId(40, 'c');
  m.Send("+CONTINUE " + newId + "\r\n");
  EXPECT_TRUE(Eventually([&] { return Show(c.Cmd({"ROLE"})).find("\"connected\"") != std::string::npos; }));
  // The encoded commands take 23 + 38 + 25 = 86 bytes, the offset expected in the acknowledgement
  // below.
  std::string stream = EncodeCommand({"SELECT", "0"}) + EncodeCommand({"SET", "k", "from-master"}) + EncodeCommand({"DEL", "before"});
  m.Send(stream);
  EXPECT_TRUE(Eventually([&] { return Show(c.Cmd({"GET", "k"})) == "\"from-master\""; }));
  EXPECT_EQ(Show(c.Cmd({"EXISTS", "before"})), "0");
  EXPECT_EQ(Show(c.Cmd({"SET", "local", "x"})), "ERR<READONLY You can't write against a read only replica.>");
  m.Send(EncodeCommand({"REPLCONF", "GETACK", "*"}));
  // Acknowledgements carry the applied offset (the cron also sends them).
  std::string want = std::to_string(stream.size());
  bool seen = false;
  // Acknowledgements sent before the stream was applied may be queued first with a smaller offset,
  // so up to five are read.
  for (int i = 0; i < 5 && !seen; i++) {
    std::vector<std::string> ack = m.Command();
    ASSERT_EQ(ack.size(), 3u);
    EXPECT_EQ(ack[0], "REPLCONF");
    EXPECT_EQ(ack[1], "ACK");
    seen = ack[2] == want;
  }
  EXPECT_TRUE(seen);
  std::string role = Show(c.Cmd({"ROLE"}));
  // GETACK's own 37 bytes count only after it is answered: the acknowledgement says 86, ROLE then
  // 86 + 37 = 123.
  EXPECT_NE(role.find("\"connected\", " + std::to_string(stream.size() + EncodeCommand({"REPLCONF", "GETACK", "*"}).size())),
            std::string::npos)
      << role;
  // Back to master: the inherited history becomes the second one.
  EXPECT_EQ(Show(c.Cmd({"REPLICAOF", "NO", "ONE"})), "OK");
  // The same write was refused while the server was a replica.
  EXPECT_EQ(Show(c.Cmd({"SET", "local", "x"})), "OK");
  EXPECT_TRUE(m.Closed());
}

TEST(ReplicaLink, TimeoutWithoutDataDropsTheLink) {
  FakeMaster m;
  ServerProcess s;
  // The timeout is one second; the ten-second waits below only leave room for a slow machine.
  ASSERT_TRUE(s.Start("", ReplicaOf(m, {{"REPL_TIMEOUT", "1"}})));
  ASSERT_TRUE(m.Accept());
  EXPECT_EQ(m.Command(), (std::vector<std::string>{"PING"}));
  // No reply to PING: the blocking read gives up, then the cron retries.
  EXPECT_TRUE(m.Closed(10000));
  ASSERT_TRUE(m.Accept(10000));
}

}  // namespace
}  // namespace velk::test
