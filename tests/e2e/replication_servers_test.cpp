// Replication between real servers, and a fake replica written here
// talking to a real master.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"
#include "support/tls_certs.h"

namespace velk::test {
namespace {

struct Replicas : ::testing::Test {
  ServerProcess master;
  RespClient m;
  void SetUp() override {
    // No PING in the stream while a test reads it byte by byte.
    ASSERT_TRUE(master.Start("", {{"REPL_PING_SLAVE_PERIOD", "1000"}}));
    ASSERT_TRUE(m.Connect("127.0.0.1", master.port));
  }

  // A fake replica that announced its capabilities.
  void Handshake(RespClient& r, bool psync2) {
    ASSERT_TRUE(r.Connect("127.0.0.1", master.port));
    EXPECT_EQ(Show(r.Cmd({"REPLCONF", "listening-port", "4000"})), "OK");
    if (psync2) {
      EXPECT_EQ(Show(r.Cmd({"REPLCONF", "capa", "eof", "capa", "psync2"})), "OK");
    }
  }

  static bool Connected(RespClient& c) { return Show(c.Cmd({"ROLE"})).find("\"connected\"") != std::string::npos; }
};

TEST_F(Replicas, FakeReplicaFullThenPartialResync) {
  RespClient full;
  Handshake(full, true);
  ASSERT_TRUE(full.SendRaw(EncodeCommand({"PSYNC", "?", "-1"})));
  std::string fullresync = full.ReadLine();
  ASSERT_EQ(fullresync.size(), std::string("+FULLRESYNC  0\r\n").size() + 40) << fullresync;
  EXPECT_EQ(fullresync.substr(0, 12), "+FULLRESYNC ");
  std::string replid = fullresync.substr(12, 40);
  EXPECT_EQ(replid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fullresync.substr(52), " 0\r\n");
  std::string size = full.ReadLine();
  ASSERT_EQ(size[0], '$') << size;
  size_t n = std::stoul(size.substr(1));
  std::string rdb = full.ReadRaw(n);
  ASSERT_EQ(rdb.size(), n);
  EXPECT_EQ(rdb.substr(0, 9), "DUDOD0009");
  // Then the command stream, from a SELECT.
  EXPECT_EQ(Show(m.Cmd({"SET", "k", "v"})), "OK");
  std::string stream = EncodeCommand({"SELECT", "0"}) + EncodeCommand({"SET", "k", "v"});
  EXPECT_EQ(full.ReadRaw(stream.size()), stream);
  full.SendRaw(EncodeCommand({"REPLCONF", "ACK", std::to_string(stream.size())}));
  EXPECT_TRUE(Eventually([&] {
    return Show(m.Cmd({"ROLE"})) ==
           "[\"master\", " + std::to_string(stream.size()) + ", [[\"127.0.0.1\", \"4000\", \"" +
               std::to_string(stream.size()) + "\"]]]";
  }));
  EXPECT_EQ(Show(m.Cmd({"WAIT", "1", "1000"})), "1");

  // Partial resynchronisations continue from the backlog.
  struct Case {
    bool psync2;
    std::string offset;
    std::string line;
    std::string tail;
  } cases[] = {
      {true, "1", "+CONTINUE " + replid + "\r\n", stream},
      {false, "1", "+CONTINUE\r\n", stream},
      {true, std::to_string(EncodeCommand({"SELECT", "0"}).size() + 1), "+CONTINUE " + replid + "\r\n",
       EncodeCommand({"SET", "k", "v"})},
  };
  for (const Case& k : cases) {
    RespClient p;
    Handshake(p, k.psync2);
    ASSERT_TRUE(p.SendRaw(EncodeCommand({"PSYNC", replid, k.offset})));
    EXPECT_EQ(p.ReadLine(), k.line);
    EXPECT_EQ(p.ReadRaw(k.tail.size()), k.tail);
  }
  // SYNC: no +FULLRESYNC line, the file's size line first.
  RespClient sync;
  ASSERT_TRUE(sync.Connect("127.0.0.1", master.port));
  ASSERT_TRUE(sync.SendRaw(EncodeCommand({"SYNC"})));
  EXPECT_EQ(sync.ReadLine()[0], '$');
}

TEST_F(Replicas, ReplicaChainFollowsTheMaster) {
  EXPECT_EQ(Show(m.Cmd({"SET", "s", "before"})), "OK");
  EXPECT_EQ(Show(m.Cmd({"RPUSH", "l", "a", "b", "c"})), "3");
  EXPECT_EQ(Show(m.Cmd({"HSET", "h", "f", "1"})), "1");
  EXPECT_EQ(Show(m.Cmd({"SET", "ttl", "x", "PX", "100000"})), "OK");
  ServerProcess replica, chained;
  ASSERT_TRUE(replica.Start("", {{"REPLICA_OF", "127.0.0.1 " + std::to_string(master.port)}}));
  RespClient r;
  ASSERT_TRUE(r.Connect("127.0.0.1", replica.port));
  ASSERT_TRUE(Eventually([&] { return Connected(r); })) << replica.Stdout();
  ASSERT_TRUE(chained.Start("", {{"REPLICA_OF", "127.0.0.1 " + std::to_string(replica.port)}}));
  RespClient c2;
  ASSERT_TRUE(c2.Connect("127.0.0.1", chained.port));
  ASSERT_TRUE(Eventually([&] { return Connected(c2); })) << chained.Stdout();
  EXPECT_EQ(Show(r.Cmd({"GET", "s"})), "\"before\"");
  EXPECT_EQ(Show(c2.Cmd({"LRANGE", "l", "0", "-1"})), "[\"a\", \"b\", \"c\"]");
  EXPECT_EQ(Show(c2.Cmd({"HGET", "h", "f"})), "\"1\"");
  Reply ttl = c2.Cmd({"PTTL", "ttl"});
  EXPECT_GT(ttl.integer, 90000);
  // New writes flow through both, in another database too.
  EXPECT_EQ(Show(m.Cmd({"SELECT", "5"})), "OK");
  EXPECT_EQ(Show(m.Cmd({"INCR", "n"})), "1");
  EXPECT_EQ(Show(m.Cmd({"INCR", "n"})), "2");
  EXPECT_EQ(Show(c2.Cmd({"SELECT", "5"})), "OK");
  EXPECT_TRUE(Eventually([&] { return Show(c2.Cmd({"GET", "n"})) == "\"2\""; }));
  EXPECT_EQ(Show(m.Cmd({"WAIT", "1", "2000"})), "1");
  // Replicas refuse writes from their own clients, and WAIT.
  EXPECT_EQ(Show(r.Cmd({"SET", "x", "1"})), "ERR<READONLY You can't write against a read only replica.>");
  EXPECT_EQ(r.Cmd({"WAIT", "0", "0"}).type, '-');
  // Offsets agree once the stream is quiet.
  EXPECT_TRUE(Eventually([&] {
    Reply a = m.Cmd({"ROLE"}), b = r.Cmd({"ROLE"}), d = c2.Cmd({"ROLE"});
    return a.elems.size() == 3 && b.elems.size() == 5 && d.elems.size() == 5 &&
           a.elems[1].integer == b.elems[4].integer && b.elems[4].integer == d.elems[4].integer;
  }));
}

// WAIT answers once the replica's acknowledgement arrives, not at the next
// timer tick: 200 rounds of SET and WAIT take far less than a cron period
// (100 ms) each. It answers the true count while the replica is stopped
// and once it runs again.
TEST_F(Replicas, WaitAnswersOnTheAcknowledgement) {
  ServerProcess replica;
  ASSERT_TRUE(replica.Start("", {{"REPLICA_OF", "127.0.0.1 " + std::to_string(master.port)}}));
  RespClient r;
  ASSERT_TRUE(r.Connect("127.0.0.1", replica.port));
  ASSERT_TRUE(Eventually([&] { return Connected(r); })) << replica.Stdout();
  constexpr int kRounds = 200;
  constexpr int kMsPerRound = 20;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; i++) {
    ASSERT_EQ(Show(m.Cmd({"SET", "k", std::to_string(i)})), "OK");
    ASSERT_EQ(Show(m.Cmd({"WAIT", "1", "1000"})), "1") << "round " << i;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, kRounds * kMsPerRound) << "ms per round: " << double(ms) / kRounds;
  EXPECT_EQ(Show(r.Cmd({"GET", "k"})), "\"" + std::to_string(kRounds - 1) + "\"");

  ASSERT_TRUE(replica.Signal(SIGSTOP));
  ASSERT_TRUE(Eventually([&] { return ProcessStopped(replica.pid); }));
  EXPECT_EQ(Show(m.Cmd({"SET", "k", "while-stopped"})), "OK");
  EXPECT_EQ(Show(m.Cmd({"WAIT", "1", "300"})), "0");
  EXPECT_EQ(Show(m.Cmd({"WAIT", "0", "300"})), "0");
  ASSERT_TRUE(replica.Signal(SIGCONT));
  EXPECT_EQ(Show(m.Cmd({"WAIT", "1", "10000"})), "1");
  EXPECT_EQ(Show(r.Cmd({"GET", "k"})), "\"while-stopped\"");
  EXPECT_EQ(Show(m.Cmd({"SET", "k", "after"})), "OK");
  EXPECT_EQ(Show(m.Cmd({"WAIT", "1", "1000"})), "1");
}

TEST_F(Replicas, FailoverHandsTheRoleOver) {
  ServerProcess replica;
  ASSERT_TRUE(replica.Start("", {{"REPLICA_OF", "127.0.0.1 " + std::to_string(master.port)}}));
  RespClient r;
  ASSERT_TRUE(r.Connect("127.0.0.1", replica.port));
  ASSERT_TRUE(Eventually([&] { return Connected(r); })) << replica.Stdout();
  EXPECT_EQ(Show(m.Cmd({"SET", "k", "1"})), "OK");
  EXPECT_EQ(Show(m.Cmd({"WAIT", "1", "2000"})), "1");
  EXPECT_EQ(Show(m.Cmd({"FAILOVER", "TIMEOUT", "5000"})), "OK");
  ASSERT_TRUE(Eventually([&] { return Show(r.Cmd({"ROLE"})).find("\"master\"") != std::string::npos; }))
      << master.Stdout();
  ASSERT_TRUE(Eventually([&] { return Connected(m); })) << master.Stdout();
  EXPECT_NE(Show(m.Cmd({"ROLE"})).find(std::to_string(replica.port)), std::string::npos);
  EXPECT_EQ(Show(r.Cmd({"SET", "k", "2"})), "OK");
  EXPECT_TRUE(Eventually([&] { return Show(m.Cmd({"GET", "k"})) == "\"2\""; }));
  EXPECT_NE(master.Stdout().find("is synced, failing over."), std::string::npos);
  // The old master took over without a full copy.
  EXPECT_NE(master.Stdout().find("Successful partial resynchronization with master."), std::string::npos);
}

TEST(ReplicationTls, ReplicaSyncsAndStreamsOverTls) {
  std::string dir = MakeTempDir();
  CertFiles f = MakeTestCerts(dir);
  auto tlsEnv = [&](int port) {
    return std::vector<std::pair<std::string, std::string>>{
        {"SSL_ENABLE", "true"},           {"SSL_PORT", std::to_string(port)},
        {"SSL_TLS_CERT_FILE", f.serverCert}, {"SSL_TLS_KEY_FILE", f.serverKey},
        {"SSL_TLS_CA_CERT_FILE", f.caCert},  {"SSL_CLIENT_CERT_FILE", f.clientCert},
        {"SSL_TLS_CLIENT_KEY_FILE", f.clientKey}, {"SSL_TLS_REPLICATION", "true"}};
  };
  int masterTls = FreePort();
  ServerProcess master, replica;
  ASSERT_TRUE(master.Start("", tlsEnv(masterTls))) << master.Stderr();
  RespClient m;
  ASSERT_TRUE(m.Connect("127.0.0.1", master.port));
  EXPECT_EQ(Show(m.Cmd({"SET", "k", "before"})), "OK");
  int replicaTls = FreePort();
  auto env = tlsEnv(replicaTls);
  env.push_back({"REPLICA_OF", "127.0.0.1 " + std::to_string(masterTls)});
  ASSERT_TRUE(replica.Start("", env)) << replica.Stderr();
  RespClient r;
  ASSERT_TRUE(r.Connect("127.0.0.1", replica.port));
  ASSERT_TRUE(Eventually([&] { return Show(r.Cmd({"ROLE"})).find("\"connected\"") != std::string::npos; }))
      << replica.Stdout();
  EXPECT_EQ(Show(r.Cmd({"GET", "k"})), "\"before\"");
  EXPECT_EQ(Show(m.Cmd({"SET", "k", "after"})), "OK");
  EXPECT_TRUE(Eventually([&] { return Show(r.Cmd({"GET", "k"})) == "\"after\""; }));
  // Over TLS the replica announces its TLS port.
  EXPECT_TRUE(Eventually(
      [&] { return Show(m.Cmd({"ROLE"})).find("\"" + std::to_string(replicaTls) + "\"") != std::string::npos; }));
  // Idle, both sleep in their event loops: the link handed back by the
  // handshake asks for no write events it has no use for.
  EXPECT_LT(CpuShare(replica.pid, 2000), 0.2);
  EXPECT_LT(CpuShare(master.pid, 1000), 0.2);
}

// Fake replicas on raw sockets that do not behave, beside a real replica of
// the same master.
struct StrayReplicas : ::testing::Test {
  using Env = std::vector<std::pair<std::string, std::string>>;
  ServerProcess master, replica;
  RespClient m, r;

  void Start(Env env = {}) {
    // No PING in the stream while a test reads it byte by byte.
    env.push_back({"REPL_PING_SLAVE_PERIOD", "1000"});
    ASSERT_TRUE(master.Start("", env));
    ASSERT_TRUE(m.Connect("127.0.0.1", master.port));
    m.timeoutMs = 20000;  // WAIT may take that long
    ASSERT_TRUE(replica.Start());
    ASSERT_TRUE(r.Connect("127.0.0.1", replica.port));
  }

  // The real replica follows the master and has taken its whole stream.
  void Follow() {
    EXPECT_EQ(Show(r.Cmd({"REPLICAOF", "127.0.0.1", std::to_string(master.port)})), "OK");
    ASSERT_TRUE(Eventually([&] { return Synced(); }, 60000)) << master.Stdout() << replica.Stdout();
  }

  bool Synced() {
    Reply a = m.Cmd({"ROLE"}), b = r.Cmd({"ROLE"});
    return a.elems.size() == 3 && b.elems.size() == 5 && b.elems[3].str == "connected" &&
           a.elems[1].integer == b.elems[4].integer;
  }

  // A fake replica connection; a narrow one has a small receive window, so
  // what it leaves unread stays in the master's output for it.
  bool Connect(RespClient& f, bool narrow) {
    if (!narrow) return f.Connect("127.0.0.1", master.port);
    f.Close();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int window = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(master.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return false;
    }
    f.fd = s;
    return true;
  }

  // A fake replica known by `port` asks for a full copy: the +FULLRESYNC line.
  std::string AskFull(RespClient& f, int port, bool narrow = false) {
    if (!Connect(f, narrow)) return "";
    if (Show(f.Cmd({"REPLCONF", "listening-port", std::to_string(port)})) != "OK") return "";
    if (!f.SendRaw(EncodeCommand({"PSYNC", "?", "-1"}))) return "";
    return f.ReadLine();
  }

  // A fake replica known by `port` sends `before`, then continues at the end
  // of the master's stream: the offset it continues from, -1 when refused.
  int64_t Continue(RespClient& f, int port, bool narrow, const std::vector<std::string>& before = {}) {
    std::string replid = InfoField(m, "master_replid");
    int64_t from = std::stoll(InfoField(m, "master_repl_offset"));
    if (!Connect(f, narrow)) return -1;
    if (Show(f.Cmd({"REPLCONF", "listening-port", std::to_string(port), "capa", "psync2"})) != "OK") return -1;
    if (!before.empty() && !f.Send(before)) return -1;
    if (!f.SendRaw(EncodeCommand({"PSYNC", replid, std::to_string(from + 1)}))) return -1;
    return f.ReadLine() == "+CONTINUE " + replid + "\r\n" ? from : -1;
  }

  // Incompressible values of 1 MB under `n` keys: a snapshot that takes a
  // while to write, and outgrows what the sockets buffer.
  void Fill(int n) {
    std::mt19937_64 gen(7);
    std::string v(1 << 20, 'v');
    for (size_t i = 0; i + 8 <= v.size(); i += 8) {
      uint64_t word = gen();
      std::memcpy(&v[i], &word, 8);
    }
    for (int i = 0; i < n; i++) {
      std::memcpy(&v[0], &i, sizeof i);
      ASSERT_EQ(Show(m.Cmd({"SET", "key:" + std::to_string(i), v})), "OK");
    }
  }

  // A fake replica asks for a full copy and sends `bytes` while its snapshot
  // runs, a write follows, and the real replica joins that snapshot: it ends
  // up with the master's data and nothing else. `taken` shows in the fake
  // replica's client line once the master has read the bytes.
  void JoinBesideAStray(const std::string& bytes, const std::string& taken) {
    Fill(8);
    RespClient f;
    ASSERT_EQ(AskFull(f, 4000).substr(0, 12), "+FULLRESYNC ");
    ASSERT_TRUE(f.SendRaw(bytes));
    ASSERT_TRUE(Eventually([&] {
      std::string list = m.Cmd({"CLIENT", "LIST"}).str;
      size_t at = list.find("flags=S");
      if (at == std::string::npos) return true;
      size_t from = list.rfind('\n', at) + 1;
      return Has(list.substr(from, list.find('\n', at) - from), taken);
    }));
    EXPECT_EQ(Show(m.Cmd({"SET", "during", "1"})), "OK");
    Follow();
    EXPECT_EQ(Show(r.Cmd({"GET", "during"})), "\"1\"");
    EXPECT_EQ(Show(r.Cmd({"DBSIZE"})), Show(m.Cmd({"DBSIZE"})));
    EXPECT_FALSE(Has(replica.Stdout(), "== CRITICAL =="));
  }

  // The state the master shows for the replica known by `port`; "" when it
  // has no such replica.
  std::string StateOf(int port) {
    std::string info = m.Cmd({"INFO", "replication"}).str;
    size_t at = info.find(",port=" + std::to_string(port) + ",state=");
    if (at == std::string::npos) return "";
    size_t from = info.find("state=", at) + 6;
    return info.substr(from, info.find(',', from) - from);
  }

  // The offset the master has as acknowledged by the replica known by
  // `port`; -1 when it lists no such replica.
  int64_t AckOf(int port) {
    Reply role = m.Cmd({"ROLE"});
    if (role.elems.size() != 3) return -1;
    for (const Reply& s : role.elems[2].elems)
      if (s.elems.size() == 3 && s.elems[1].str == std::to_string(port)) return std::stoll(s.elems[2].str);
    return -1;
  }

  // Snapshot files removed from the disk that the master still holds open.
  int DeletedSnapshotsHeld() {
    int n = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(master.pid) + "/fd", ec)) {
      std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (Has(target, ".rdb") && Has(target, "(deleted)")) n++;
    }
    return n;
  }
};

// Nothing but the master's stream reaches a replica: a reply to a fake
// replica, waiting in its output while a snapshot runs, does not reach the
// real replica that joins that snapshot; and a replica link that sends
// anything but its acknowledgements is closed without a reply.
TEST_F(StrayReplicas, ReplicaLinkCarriesOnlyTheStream) {
  Start();
  JoinBesideAStray(EncodeCommand({"ECHO", "SET injected byF_________"}), "cmd=ECHO");
  EXPECT_EQ(Show(r.Cmd({"EXISTS", "injected"})), "0");
  // After a cut link the replica goes on from the right offset: a write WAIT
  // counted is on it.
  r.Cmd({"CLIENT", "KILL", "TYPE", "master"});
  EXPECT_EQ(Show(m.Cmd({"SET", "victim", "v"})), "OK");
  EXPECT_EQ(Show(m.Cmd({"WAIT", "1", "10000"})), "1");
  EXPECT_EQ(Show(r.Cmd({"GET", "victim"})), "\"v\"");

  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"a command with a reply", EncodeCommand({"ECHO", "SET injected x"})},
      {"an unknown command", EncodeCommand({"NOSUCH"})},
      {"QUIT", EncodeCommand({"QUIT"})},
      {"REPLCONF that replies", EncodeCommand({"REPLCONF", "listening-port", "1"})},
      {"REPLCONF GETACK", EncodeCommand({"REPLCONF", "GETACK", "*"})},
      {"PSYNC again", EncodeCommand({"PSYNC", "?", "-1"})},
      {"an inline command", "PING\r\n"},
      {"a protocol error", "*abc\r\n"},
  };
  int port = 4100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RespClient f;
    ASSERT_GE(Continue(f, ++port, false), 0);
    ASSERT_TRUE(f.SendRaw(k.bytes));
    EXPECT_TRUE(f.WaitClosed(5000));
    EXPECT_EQ(f.buf, "");
  }
  // Its acknowledgement is what a replica link carries: it stays, and the
  // next write is the next thing on it.
  RespClient ok;
  int64_t from = Continue(ok, ++port, false);
  ASSERT_GE(from, 0);
  ASSERT_TRUE(ok.SendRaw(EncodeCommand({"REPLCONF", "ACK", std::to_string(from)})));
  EXPECT_EQ(Show(m.Cmd({"SET", "k", "v"})), "OK");
  std::string set = EncodeCommand({"SET", "k", "v"});
  ASSERT_EQ(std::stoll(InfoField(m, "master_repl_offset")), from + static_cast<int64_t>(set.size()));
  EXPECT_EQ(ok.ReadRaw(set.size()), set);
}

// A replica that takes no bytes of its snapshot file for the replication
// time-out is dropped, and the file it held open (replaced on disk by a
// later snapshot) is released; a replica that reads stays.
TEST_F(StrayReplicas, ReplicaThatStopsTakingItsSnapshotIsDropped) {
  Start();
  Fill(8);
  RespClient a;
  ASSERT_EQ(AskFull(a, 4201, true).substr(0, 12), "+FULLRESYNC ");
  ASSERT_TRUE(Eventually([&] { return StateOf(4201) == "send_bulk"; }));
  // The real replica's snapshot replaces the file the fake is still sent.
  Follow();
  EXPECT_EQ(StateOf(4201), "send_bulk");
  EXPECT_GE(DeletedSnapshotsHeld(), 1);
  EXPECT_EQ(Show(m.Cmd({"CONFIG", "SET", "repl-timeout", "2"})), "OK");
  EXPECT_TRUE(Eventually([&] { return StateOf(4201).empty(); }, 15000)) << StateOf(4201);
  EXPECT_TRUE(Eventually([&] { return DeletedSnapshotsHeld() == 0; }));
  EXPECT_TRUE(master.WaitForOutput("Disconnecting timedout replica (snapshot transfer)"));
  EXPECT_EQ(Show(m.Cmd({"SET", "after", "1"})), "OK");
  EXPECT_EQ(Show(m.Cmd({"WAIT", "1", "5000"})), "1");
}

// WAIT counts a replica only for the stream bytes written to its socket,
// whatever offset it claims: one that does not read, and one that switched
// its replies off before it asked for the stream.
TEST_F(StrayReplicas, AcknowledgementCountsOnlyWhatWasSent) {
  Start();
  Follow();
  struct Case {
    std::string name;
    std::vector<std::string> before;
    int port;
  } cases[] = {
      {"never reads", {}, 4301},
      {"replies switched off", {"CLIENT", "REPLY", "OFF"}, 4302},
  };
  RespClient fakes[std::size(cases)];
  int64_t from[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); i++) {
    from[i] = Continue(fakes[i], cases[i].port, true, cases[i].before);
    ASSERT_GE(from[i], 0) << cases[i].name;
  }
  EXPECT_EQ(Show(m.Cmd({"SET", "big", std::string(5 << 20, 'x')})), "OK");
  for (RespClient& f : fakes) ASSERT_TRUE(f.SendRaw(EncodeCommand({"REPLCONF", "ACK", "1152921504606846976"})));
  // The real replica has the write (waited for first: a loaded machine may
  // take seconds to carry 5 MB); the fakes were sent only part of it.
  EXPECT_EQ(Show(m.Cmd({"WAIT", "1", "15000"})), "1");
  EXPECT_EQ(Show(m.Cmd({"WAIT", "3", "1000"})), "1");
  int64_t end = std::stoll(InfoField(m, "master_repl_offset"));
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_LT(AckOf(cases[i].port), end);
    // Once it has read the stream and acknowledges its end, it counts.
    size_t n = static_cast<size_t>(end - from[i]);
    ASSERT_EQ(fakes[i].ReadRaw(n).size(), n);
    ASSERT_TRUE(fakes[i].SendRaw(EncodeCommand({"REPLCONF", "ACK", std::to_string(end)})));
  }
  EXPECT_EQ(Show(m.Cmd({"WAIT", "3", "5000"})), "3");
}

// A replica on its way out (here after a protocol error) takes no more of
// the stream, so a replica joining the running snapshot does not start
// from a copy of its output.
TEST_F(StrayReplicas, JoiningReplicaCopiesNoClosingReplica) {
  Start();
  JoinBesideAStray("*abc\r\n", "flags=Sc");
}

}  // namespace
}  // namespace velk::test
