// Servers started with every setting at an end of its range: together they
// serve a few seconds of traffic, take and refuse the ends again through
// CONFIG SET, and stop cleanly, with nothing from the sanitizers.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "e2e/memory_limit_fixture.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return CPU_COUNT(&set);
}

// The top of every range, in cluster mode and with the append-only file on.
std::string highs() {
  return "Network:\n"
         "  MaxClients: 1048544\n"
         "  Timeout: 9223372036854775807\n"
         "  TcpKeepAlive: 32767\n"
         "  IOReadGoroutineNum: 256\n"
         "  IOWriteGoroutineNum: 256\n"
         "  ReadonlyProGoNum: 256\n"
         "General:\n"
         "  Databases: 1048576\n"
         "MemoryManagement:\n"
         "  MaxMemory: \"18446744073709551615\"\n"
         "  MaxMemoryPolicy: \"allkeys-lfu\"\n"
         "  MaxMemorySamples: 9223372036854775807\n"
         "  LFULogFactor: 3.4028234663852886e+38\n"
         "  LFUDecayTime: 3.4028234663852886e+38\n"
         "  PoolSliceSize: 9223372036854775807\n"
         "  PoolSliceNum: 9223372036854775807\n"
         "  PoolNewWorkerNum: 9223372036854775807\n"
         "Security:\n"
         "  ACLLogMaxLen: 9223372036854775807\n"
         "AppendOnlyMode:\n"
         "  AppendOnly: \"yes\"\n"
         "  AutoAofRewritePercentage: 9223372036854775807\n"
         "  AutoAofRewriteMinSize: \"9223372036854775807\"\n"
         "Advanced:\n"
         "  ClientQueryBufferLimit: \"18446744073709551615\"\n"
         "  ProtoMaxBulkLen: \"4294967296gb\"\n"
         "  GoroutineMaxCpuNum: " +
         std::to_string(processors()) +
         "\n"
         "Script:\n"
         "  LuaTimeLimit: 9223372036854775807\n"
         "  LuaMaxLocalVarNum: 2147483647\n"
         "SlowLog:\n"
         "  SlowLogSlowerThan: 9223372036854775807\n"
         "  SlowLogMaxLen: 9223372036854775807\n"
         "Replication:\n"
         "  ReplTimeout: 2147483647\n"
         "  MinReplicasToWrite: 9223372036854775807\n"
         "  ReplicaAnnouncePort: 65535\n"
         "  ReplPingSlavePeriod: 2147483647\n"
         "  ReplBacklogTTL: 9223372036854775807\n"
         "  ReplicaPriority: 2147483647\n"
         "Cluster:\n"
         "  ClusterEnabled: \"yes\"\n"
         "  ClusterNodeTimeout: 2147483647\n"
         "  ClusterReplicaValidityFactor: 2147483647\n"
         "  ClusterMigrationBarrier: 9223372036854775807\n"
         "  ClusterAnnounceTlsPort: 65535\n"
         "Prometheus:\n"
         "  ConnectionTimeout: \"199999999999ns\"\n";
}

// The bottom of every range, in cluster mode and with the append-only file
// on; MinReplicasMaxLag at its top, as MinReplicasToWrite 0 sets no rule.
std::string lows() {
  return "Network:\n"
         "  MaxClients: 0\n"
         "  TcpKeepAlive: 1\n"
         "  IOReadGoroutineNum: -9223372036854775808\n"
         "  IOWriteGoroutineNum: -9223372036854775808\n"
         "  ReadonlyProGoNum: -9223372036854775808\n"
         "General:\n"
         "  Databases: 1\n"
         "MemoryManagement:\n"
         "  MaxMemoryPolicy: \"allkeys-lfu\"\n"
         "  MaxMemorySamples: 1\n"
         "  LFULogFactor: 1.4012984643248171e-45\n"
         "  LFUDecayTime: 0\n"
         "  PoolSliceSize: 0\n"
         "  PoolSliceNum: 0\n"
         "  PoolNewWorkerNum: 0\n"
         "Security:\n"
         "  ACLLogMaxLen: 0\n"
         "AppendOnlyMode:\n"
         "  AppendOnly: \"yes\"\n"
         "  AutoAofRewritePercentage: 0\n"
         "  AutoAofRewriteMinSize: \"0\"\n"
         "Advanced:\n"
         "  ClientQueryBufferLimit: \"1mb\"\n"
         "  ProtoMaxBulkLen: \"1mb\"\n"
         "Script:\n"
         "  LuaTimeLimit: 1\n"
         "  LuaMaxLocalVarNum: 1\n"
         "SlowLog:\n"
         "  SlowLogSlowerThan: 0\n"
         "  SlowLogMaxLen: 0\n"
         "Replication:\n"
         "  ReplTimeout: 1\n"
         "  MinReplicasMaxLag: 9223372036854775807\n"
         "  ReplPingSlavePeriod: 1\n"
         "  ReplBacklogSize: \"0\"\n"
         "  ReplBacklogTTL: 0\n"
         "  ReplicaPriority: 0\n"
         "Cluster:\n"
         "  ClusterEnabled: \"yes\"\n"
         "  ClusterNodeTimeout: 1\n"
         "  ClusterReplicaValidityFactor: 0\n"
         "  ClusterMigrationBarrier: 0\n"
         "Prometheus:\n"
         "  ConnectionTimeout: \"-9223372036854775808ns\"\n";
}

using Sets = std::vector<std::pair<std::string, std::string>>;

struct Extreme {
  Extreme(const char* n, std::string y, Sets s) : name(n), yaml(std::move(y)), sets(std::move(s)) {}
  const char* name;
  std::string yaml;
  // Changes CONFIG SET takes at run time, each at an end of its range.
  Sets sets;
  ServerProcess srv;
  RespClient c;
  std::string tag;  // a hash tag of a slot this node serves
};

std::vector<std::string> slots(int from, int to) {
  std::vector<std::string> cmd = {"CLUSTER", "ADDSLOTS"};
  for (int s = from; s <= to; s++) cmd.push_back(std::to_string(s));
  return cmd;
}

// A hash tag whose slot lies in [from, to].
std::string tagIn(RespClient& c, int from, int to) {
  for (int i = 0;; i++) {
    std::string tag = "{t" + std::to_string(i) + "}";
    int64_t slot = c.Cmd({"CLUSTER", "KEYSLOT", tag}).integer;
    if (slot >= from && slot <= to) return tag;
  }
}

// One round of traffic against node `x`: strings, lists, hashes, sorted
// sets, a script with a local, an access stamp, the whole configuration.
void round(Extreme& x, int i) {
  std::string k = x.tag + std::to_string(i % 64);
  std::string value(256 << 10, static_cast<char>('a' + i % 26));  // under the lowest request limit
  auto replies = x.c.Pipeline({{"SET", k, value},
                               {"GET", k},
                               {"INCR", x.tag + "n"},
                               {"LPUSH", x.tag + "l", std::to_string(i)},
                               {"LTRIM", x.tag + "l", "0", "99"},
                               {"HSET", x.tag + "h", std::to_string(i % 32), "v"},
                               {"ZADD", x.tag + "z", std::to_string(i), std::to_string(i % 50)},
                               {"EVAL", "local a = KEYS[1] return a", "1", k},
                               {"OBJECT", "FREQ", k},
                               {"CONFIG", "GET", "*"},
                               {"PING"}});
  for (const Reply& r : replies) ASSERT_TRUE(r.ok()) << x.name << ": a request went unanswered";
}

TEST(ConfigExtremes, ServersAtTheEndsOfEveryRangeServe) {
  Extreme xs[] = {
      {"highs", highs(),
       {{"cluster-node-timeout", "2147483647"},
        {"lua-max-local-var-num", "2147483647"},
        {"lfu-log-factor", "3.4028234663852886e+38"},
        {"client-query-buffer-limit", "18446744073709551615"},
        {"proto-max-bulk-len", "4611686018427387904"},
        {"repl-backlog-size", "4611686018427387904"},
        {"repl-timeout", "2147483647"},
        {"tcp-keepalive", "32767"}}},
      {"lows", lows(),
       {{"cluster-node-timeout", "1"},
        {"lua-max-local-var-num", "1"},
        {"lfu-log-factor", "1.4012984643248171e-45"},
        {"client-query-buffer-limit", "1048576"},
        {"proto-max-bulk-len", "1048576"},
        {"repl-timeout", "1"},
        {"tcp-keepalive", "1"}}},
  };
  for (Extreme& x : xs) {
    x.srv.port = FreePortPair(10000);
    ASSERT_NE(x.srv.port, 0);
    ASSERT_TRUE(x.srv.Start(x.yaml, {{"NETWORK_PORT", std::to_string(x.srv.port)}})) << x.name << "\n"
                                                                                      << x.srv.Stderr();
    ASSERT_TRUE(x.c.Connect("127.0.0.1", x.srv.port)) << x.name;
  }
  // The two meet: each takes half of the slots, and the bus links between
  // them take the node time-outs of both ends.
  ASSERT_EQ(xs[0].c.Cmd(slots(0, 8191)).str, "OK");
  ASSERT_EQ(xs[1].c.Cmd(slots(8192, 16383)).str, "OK");
  ASSERT_EQ(xs[0].c.Cmd({"CLUSTER", "MEET", "127.0.0.1", std::to_string(xs[1].srv.port)}).str, "OK");
  xs[0].tag = tagIn(xs[0].c, 0, 8191);
  xs[1].tag = tagIn(xs[1].c, 8192, 16383);

  for (Extreme& x : xs)
    for (const auto& [name, value] : x.sets) {
      EXPECT_EQ(x.c.Cmd({"CONFIG", "SET", name, value}).str, "OK") << x.name << " " << name << " " << value;
      Reply got = x.c.Cmd({"CONFIG", "GET", name});
      if (got.elems.size() == 2 && name != "lfu-log-factor") {
        EXPECT_EQ(got.elems[1].str, value) << name;
      }
    }
  // One past the top is refused with the range.
  EXPECT_EQ(xs[0].c.Cmd({"CONFIG", "SET", "cluster-node-timeout", "2147483648"}).str,
            "ERR Invalid argument '2147483648' for CONFIG SET 'cluster-node-timeout' (Cluster.ClusterNodeTimeout "
            "allows 1 to 2147483647)");
  // Values the code cannot hold: an overflowing time-out, a count cut to 32
  // bits, limits that shut every client out, a float that is no number.
  const std::pair<const char*, const char*> refused[] = {
      {"cluster-node-timeout", "9223372036854775807"}, {"lua-max-local-var-num", "4294967296"},
      {"client-query-buffer-limit", "0"},              {"proto-max-bulk-len", "1"},
      {"lfu-log-factor", "nan"},                       {"lfu-decay-time", "inf"}};
  for (Extreme& x : xs)
    for (auto [name, value] : refused) {
      std::string r = x.c.Cmd({"CONFIG", "SET", name, value}).str;
      EXPECT_EQ(r.rfind("ERR Invalid argument '" + std::string(value) + "'", 0), 0u) << x.name << " " << r;
      EXPECT_NE(r.find(" allows "), std::string::npos) << r;
    }

  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (int i = 0; std::chrono::steady_clock::now() < end; i++)
    for (Extreme& x : xs) ASSERT_NO_FATAL_FAILURE(round(x, i));

  for (Extreme& x : xs) {
    ASSERT_TRUE(x.srv.Signal(SIGTERM)) << x.name;
    ASSERT_TRUE(x.srv.Wait(20000)) << x.name;
    EXPECT_EQ(x.srv.result.status, 0) << x.name << "\n" << x.srv.Stderr();
    EXPECT_EQ(x.srv.Stderr().find("Sanitizer"), std::string::npos) << x.name << "\n" << x.srv.Stderr();
    EXPECT_EQ(x.srv.Stderr().find("runtime error"), std::string::npos) << x.name << "\n" << x.srv.Stderr();
  }
}

// A backlog size no memory holds: a first replica gets a backlog of the
// fallback size, and CONFIG SET of such a size keeps the backlog in use.
TEST(ConfigExtremes, ABacklogNoMemoryHoldsIsNotTaken) {
  ServerProcess srv;
  std::string why;
  // The sanitizers' allocator ends the process where the plain one fails.
  if (!memlimit::UsePlainAllocator(srv, &why)) GTEST_SKIP() << why;
  const std::string huge = "2305843009213693952";  // 2^61 bytes
  ASSERT_TRUE(srv.Start("", {{"REPL_BACK_LOG_SIZE", huge}})) << srv.Stderr();
  RespClient replica, admin;
  ASSERT_TRUE(replica.Connect("127.0.0.1", srv.port));
  ASSERT_TRUE(admin.Connect("127.0.0.1", srv.port));
  ASSERT_TRUE(replica.Send({"PSYNC", "?", "-1"}));
  EXPECT_EQ(replica.ReadLine().rfind("+FULLRESYNC ", 0), 0u);
  EXPECT_TRUE(srv.WaitForOutput("Can't allocate a replication backlog of " + huge + " bytes (repl-backlog-size): it "
                                "holds 1048576"))
      << srv.Stdout();
  EXPECT_EQ(InfoField(admin, "repl_backlog_size"), "1048576");
  EXPECT_EQ(admin.Cmd({"CONFIG", "SET", "repl-backlog-size", huge}).str,
            "ERR Unable to allocate a replication backlog of " + huge + " bytes; it keeps 1048576");
  EXPECT_EQ(admin.Cmd({"CONFIG", "GET", "repl-backlog-size"}).elems.at(1).str, "1048576");
  EXPECT_EQ(InfoField(admin, "repl_backlog_size"), "1048576");
  EXPECT_EQ(admin.Cmd({"CONFIG", "SET", "repl-backlog-size", "2mb"}).str, "OK");
  EXPECT_EQ(InfoField(admin, "repl_backlog_size"), "2097152");
}

}  // namespace
}  // namespace velk::test
