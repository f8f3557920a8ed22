// Replication between real servers, and a fake replica written here
// talking to a real master.
#include <chrono>
#include <functional>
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

}  // namespace
}  // namespace velk::test
