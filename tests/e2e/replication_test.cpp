// Replication against the real server: a fake master written here drives
// the replica's handshake, transfer and command stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

// A listener standing in for a master: accepts the replica's link and
// speaks to it byte by byte.
struct FakeMaster {
  int listenFd = -1;
  int port = 0;
  int conn = -1;
  std::string buf;

  FakeMaster() {
    listenFd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(listenFd, 4);
  }
  ~FakeMaster() {
    if (conn != -1) close(conn);
    close(listenFd);
  }

  bool Accept(int ms = 8000) {
    if (conn != -1) close(conn);
    conn = -1;
    buf.clear();
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    conn = accept(listenFd, nullptr, nullptr);
    return conn != -1;
  }

  bool fill(int ms = 5000) {
    pollfd p{conn, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char tmp[4096];
    ssize_t n = read(conn, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  // The words of the next command the replica sends; empty on time-out.
  std::vector<std::string> Command() {
    Reply r = ReadReply(buf, [this] { return fill(); });
    std::vector<std::string> out;
    for (const Reply& e : r.elems) out.push_back(e.str);
    return out;
  }

  std::string Line() {
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl + 1);
        buf.erase(0, nl + 1);
        return line;
      }
      if (!fill()) return {};
    }
  }

  void Send(std::string_view bytes) { ASSERT_EQ(write(conn, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  // True when the replica closed the link within `ms`.
  bool Closed(int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char tmp[4096];
        ssize_t n = read(conn, tmp, sizeof tmp);
        if (n <= 0) return true;
      }
    }
    return false;
  }

  // Answers the handshake up to PSYNC, checking its order; the PSYNC words.
  std::vector<std::string> Handshake(int replicaPort) {
    std::vector<std::vector<std::string>> seen;
    EXPECT_EQ(Command(), (std::vector<std::string>{"PING"}));
    Send("+PONG\r\n");
    EXPECT_EQ(Command(), (std::vector<std::string>{"REPLCONF", "listening-port", std::to_string(replicaPort)}));
    Send("+OK\r\n");
    EXPECT_EQ(Command(), (std::vector<std::string>{"REPLCONF", "capa", "eof", "capa", "psync2"}));
    Send("+OK\r\n");
    return Command();
  }
};

std::string Encode(std::initializer_list<std::string> words) { return EncodeCommand(std::vector<std::string>(words)); }

std::vector<std::pair<std::string, std::string>> ReplicaOf(const FakeMaster& m,
                                                           std::vector<std::pair<std::string, std::string>> more = {}) {
  more.push_back({"REPLICA_OF", "127.0.0.1 " + std::to_string(m.port)});
  return more;
}

bool Eventually(const std::function<bool()>& f, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

TEST(ReplicaLink, HandshakeThenEndMarkTransferSplitAcrossReads) {
  FakeMaster m;
  ServerProcess s;
  ASSERT_TRUE(s.Start("", ReplicaOf(m)));
  ASSERT_TRUE(m.Accept());
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  EXPECT_EQ(m.Handshake(s.port), (std::vector<std::string>{"PSYNC", "?", "-1"}));
  EXPECT_EQ(Show(c.Cmd({"ROLE"})), "[\"slave\", \"127.0.0.1\", " + std::to_string(m.port) + ", \"handshake\", -1]");
  m.Send("+FULLRESYNC " + std::string(40, 'a') + " 0\r\n");
  std::string mark = "0123456789abcdef0123456789abcdef01234567";
  m.Send("\n$EOF:" + mark + "\r\n");
  EXPECT_TRUE(Eventually([&] { return Show(c.Cmd({"ROLE"})).find("\"sync\"") != std::string::npos; }));
  m.Send("not-a-snapshot" + mark.substr(0, 30));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(m.Closed(300));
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
  m.Send("-NOAUTH Authentication required.\r\n");
  EXPECT_EQ(m.Command(), (std::vector<std::string>{"AUTH", "s3cret"}));
  m.Send("+OK\r\n");
  EXPECT_EQ(m.Command(), (std::vector<std::string>{"REPLCONF", "listening-port", "7000"}));
  m.Send("-ERR unknown\r\n");  // not critical
  EXPECT_EQ(m.Command(), (std::vector<std::string>{"REPLCONF", "ip-address", "10.1.2.3"}));
  m.Send("+OK\r\n");
  EXPECT_EQ(m.Command(), (std::vector<std::string>{"REPLCONF", "capa", "eof", "capa", "psync2"}));
  m.Send("+OK\r\n");
  EXPECT_EQ(m.Command(), (std::vector<std::string>{"PSYNC", "?", "-1"}));
}

TEST(ReplicaLink, RefusalsAndRetries) {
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
    if (!k.psyncReply.empty()) {
      EXPECT_EQ(m.Command().at(0), "REPLCONF");
      m.Send("+OK\r\n");
      EXPECT_EQ(m.Command().at(0), "REPLCONF");
      m.Send("+OK\r\n");
      EXPECT_EQ(m.Command().at(0), "PSYNC");
      m.Send(k.psyncReply);
    }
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
  EXPECT_EQ(Show(c.Cmd({"SET", "before", "1"})), "OK");
  EXPECT_EQ(Show(c.Cmd({"REPLICAOF", "127.0.0.1", std::to_string(m.port)})), "OK");
  ASSERT_TRUE(m.Accept());
  std::vector<std::string> psync = m.Handshake(s.port);
  // A master turned replica offers its own history.
  ASSERT_EQ(psync.size(), 3u);
  EXPECT_EQ(psync[1].size(), 40u);
  EXPECT_EQ(psync[2], "1");
  std::string newId(40, 'c');
  m.Send("+CONTINUE " + newId + "\r\n");
  EXPECT_TRUE(Eventually([&] { return Show(c.Cmd({"ROLE"})).find("\"connected\"") != std::string::npos; }));
  std::string stream = Encode({"SELECT", "0"}) + Encode({"SET", "k", "from-master"}) + Encode({"DEL", "before"});
  m.Send(stream);
  EXPECT_TRUE(Eventually([&] { return Show(c.Cmd({"GET", "k"})) == "\"from-master\""; }));
  EXPECT_EQ(Show(c.Cmd({"EXISTS", "before"})), "0");
  EXPECT_EQ(Show(c.Cmd({"SET", "local", "x"})), "ERR<READONLY You can't write against a read only replica.>");
  m.Send(Encode({"REPLCONF", "GETACK", "*"}));
  // Acknowledgements carry the applied offset (the cron also sends them).
  std::string want = std::to_string(stream.size());
  bool seen = false;
  for (int i = 0; i < 5 && !seen; i++) {
    std::vector<std::string> ack = m.Command();
    ASSERT_EQ(ack.size(), 3u);
    EXPECT_EQ(ack[0], "REPLCONF");
    EXPECT_EQ(ack[1], "ACK");
    seen = ack[2] == want;
  }
  EXPECT_TRUE(seen);
  std::string role = Show(c.Cmd({"ROLE"}));
  EXPECT_NE(role.find("\"connected\", " + std::to_string(stream.size() + Encode({"REPLCONF", "GETACK", "*"}).size())),
            std::string::npos)
      << role;
  // Back to master: the inherited history becomes the second one.
  EXPECT_EQ(Show(c.Cmd({"REPLICAOF", "NO", "ONE"})), "OK");
  EXPECT_EQ(Show(c.Cmd({"SET", "local", "x"})), "OK");
  EXPECT_TRUE(m.Closed());
}

TEST(ReplicaLink, TimeoutWithoutDataDropsTheLink) {
  FakeMaster m;
  ServerProcess s;
  ASSERT_TRUE(s.Start("", ReplicaOf(m, {{"REPL_TIMEOUT", "1"}})));
  ASSERT_TRUE(m.Accept());
  EXPECT_EQ(m.Command(), (std::vector<std::string>{"PING"}));
  // No reply to PING: the blocking read gives up, then the cron retries.
  EXPECT_TRUE(m.Closed(10000));
  ASSERT_TRUE(m.Accept(10000));
}

}  // namespace
}  // namespace velk::test
