/*
 * Runs the configuration checks on settings changed a few at a time and compares the error text,
 * or the values the check writes back. The table tests start from the default configuration, apply
 * a small function to it and call CheckConfig, which may rewrite the object it is given, so a new
 * one is made for each entry. The scratch directory is set up first because cases name files by
 * relative path. The other tests call single parts directly: descriptor shares, open-files fitting
 * through fake limit operations, keyspace-event letters and size texts.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <thread>

#include "conf/conf.h"
#include "conf/config.h"
#include "helpers.h"
#include "util/util.h"

namespace velk::conf {
namespace {

using testing::DefaultsConfig;
using testing::ScratchDir;

// Counts the CPUs the calling thread may run on, not those installed: a thread bound to CPUs 0 to
// 3 gives 4 on a larger machine. The GoroutineMaxCpuNum cases use it as their border, with this
// count passing and one more refused under a message that quotes the count.
int cpus() {
  cpu_set_t set;
  // The set starts out uninitialised, so it is cleared before the kernel's answer is stored in it.
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return CPU_COUNT(&set);
}

// Gets the expected message from util::Memtoll itself, so the cases that use it follow the
// parser's wording and hold no copy of it. The text must be one the parser refuses, such as "1tb"
// for its unit or "100000000000gb" for a product beyond 64 bits; otherwise the expectation here
// already fails while the case table is being built.
std::string memtollError(const std::string& text) {
  uint64_t v = 0;
  std::string err;
  EXPECT_FALSE(util::Memtoll(text, &v, &err));
  return err;
}

// The listeners' shares of the process's descriptors leave the clients, the
// files and the replicas more than half.
TEST(ConfChecks, DescriptorShares) {
  // The expected shares are a sixteenth, an eighth and a quarter of the limit: 160 gives 10, 20
  // and 40, and 20000 gives 1250, 2500 and 5000.
  struct Case {
    uint64_t limit, exporter, proxy, bus;
  } cases[] = {{160, 10, 20, 40}, {256, 16, 32, 64}, {1024, 64, 128, 256}, {20000, 1250, 2500, 5000}};
  for (const Case& c : cases) {
    DescriptorShares d = ShareDescriptors(c.limit);
    EXPECT_EQ(d.limit, c.limit);
    EXPECT_EQ(d.exporter, c.exporter) << c.limit;
    EXPECT_EQ(d.proxy, c.proxy) << c.limit;
    EXPECT_EQ(d.bus, c.bus) << c.limit;
    // The three fractions add up to 7/16, so the sum stays under half: for 1024 it is 64 + 128 +
    // 256 = 448 against 512.
    EXPECT_LE(d.exporter + d.proxy + d.bus, c.limit / 2) << c.limit;
  }
  rlimit rl{};
  // If the read failed, rl would hold no limit to compare with, so the test stops here instead of
  // going on.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(CurrentDescriptorShares().limit, rl.rlim_cur) << "the soft limit in force";
}

TEST(ConfChecks, DefaultsPass) {
  ScratchDir dir;
  Config c = DefaultsConfig();
  // The failure tables change settings of this same default configuration and so depend on it
  // passing. If it did not, a refusal there could come from a setting the case never touched.
  Error e = CheckConfig(c);
  EXPECT_TRUE(e.ok()) << e.Text();
  EXPECT_GT(c.network.MaxClients, 0) << "0 is fitted to the open-files limit";
}

// One refused configuration: a label for the failure output, the change that makes the
// configuration wrong, and the beginning of the error text it must give.
struct FailCase {
  const char* what;
  // A std::function and not a plain function pointer, because some cases capture locals of the
  // test, such as the long password or the scratch directory.
  std::function<void(Config&)> mutate;
  std::string want;
};

TEST(ConfChecks, EachCheckFailsWithItsMessage) {
  ScratchDir dir;
  // The cases refer to two entries made here: a regular file, which stands where a directory is
  // needed, and a directory, which stands where a file name is needed. Both must exist before the
  // loop, or those cases would not get the messages they expect.
  dir.write("plainfile", "x");
  std::filesystem::create_directory(dir.file("sub"));
  // One byte more than the 512 that BoundaryValuesPass accepts. The case captures it by reference,
  // so it has to live as long as the table.
  std::string big(513, 'p');
  // Several values lie one step past what BoundaryValuesPass accepts: 1048577 databases against
  // 1048576, TcpKeepAlive 32768 against 32767, IOReadGoroutineNum 257 against 256. The NaN entries
  // matter because NaN compares false with every number, so a plain test for zero or less would
  // let it through. A new entry should be wrong in one way, since want describes a single message.
  const FailCase cases[] = {
      {"port above range", [](Config& c) { c.network.Port = 70000; }, "ERR Network Port conf item is not a legal port"},
      {"negative port", [](Config& c) { c.network.Port = -1; }, "ERR Network Port conf item is not a legal port"},
      {"maxclients", [](Config& c) { c.network.MaxClients = -1; },
       "ERR Network MaxClients conf item cannot be a negative number"},
      {"maxclients too large", [](Config& c) { c.network.MaxClients = 1LL << 40; },
       "ERR Network MaxClients conf item cannot be larger than 1048544"},
      {"timeout", [](Config& c) { c.network.Timeout = -1; },
       "ERR Network Timeout conf item cannot be a negative number"},
      {"keepalive", [](Config& c) { c.network.TcpKeepAlive = 0; },
       "ERR Network TcpKeepAlive conf item cannot be a zero or negative number"},
      {"io read", [](Config& c) { c.network.IOReadGoroutineNum = 257; }, "ERR Network IOGroutineNum must less than 256"},
      {"io write", [](Config& c) { c.network.IOWriteGoroutineNum = 300; }, "ERR Network IOGroutineNum must less than 256"},
      {"read-command workers", [](Config& c) { c.network.ReadonlyProGoNum = 257; },
       "ERR Network ReadonlyProGoNum conf item cannot be larger than 256"},
      {"io reads", [](Config& c) { c.network.IOGoroutineDoReads = "1"; },
       "ERR Network IOGoroutineDoReads conf item format cannot be recognized"},
      {"databases", [](Config& c) { c.general.Databases = 0; },
       "ERR GENERAL Databases conf item cannot be a zero or negative number"},
      {"databases too many", [](Config& c) { c.general.Databases = 1048577; },
       "ERR GENERAL Databases conf item cannot be larger than 1048576"},
      {"databases beyond int", [](Config& c) { c.general.Databases = 3000000000LL; },
       "ERR GENERAL Databases conf item cannot be larger than 1048576"},
      {"loglevel", [](Config& c) { c.general.LogLevel = "trace"; },
       "ERR GENERAL LogLevel conf item format cannot be recognized"},
      {"maxmemory unit", [](Config& c) { c.memoryManagement.MaxMemory = "1tb"; }, memtollError("1tb")},
      {"maxmemory overflow", [](Config& c) { c.memoryManagement.MaxMemory = "100000000000gb"; },
       memtollError("100000000000gb")},
      {"policy", [](Config& c) { c.memoryManagement.MaxMemoryPolicy = "lru"; },
       "ERR MemoryManagement MaxMemoryPolicy conf format item cannot be recognized"},
      {"samples", [](Config& c) { c.memoryManagement.MaxMemorySamples = 0; },
       "ERR MemoryManagement MaxMemorySamples conf item cannot be a zero or negative number"},
      {"lfu factor", [](Config& c) { c.memoryManagement.LFULogFactor = 0; },
       "ERR MemoryManagement LFULogFactor conf item cannot be a zero or negative number"},
      {"lfu decay", [](Config& c) { c.memoryManagement.LFUDecayTime = -1; },
       "ERR MemoryManagement LFUDecayTime conf item cannot be a negative number"},
      {"lfu factor nan", [](Config& c) { c.memoryManagement.LFULogFactor = std::nanf(""); },
       "ERR MemoryManagement LFULogFactor conf item cannot be a zero or negative number"},
      {"lfu factor inf", [](Config& c) { c.memoryManagement.LFULogFactor = INFINITY; },
       "ERR MemoryManagement LFULogFactor conf item is out of range"},
      {"lfu decay nan", [](Config& c) { c.memoryManagement.LFUDecayTime = std::nanf(""); },
       "ERR MemoryManagement LFUDecayTime conf item cannot be a negative number"},
      {"lfu decay inf", [](Config& c) { c.memoryManagement.LFUDecayTime = INFINITY; },
       "ERR MemoryManagement LFUDecayTime conf item is out of range"},
      {"keepalive above the kernel's bound", [](Config& c) { c.network.TcpKeepAlive = 32768; },
       "ERR Network TcpKeepAlive conf item is out of range"},
      {"priority above an int", [](Config& c) { c.repl.ReplicaPriority = 2147483648; },
       "ERR Replication ReplicaPriority conf item is out of range"},
      {"repl timeout above an int", [](Config& c) { c.repl.ReplTimeout = 2147483648; },
       "ERR Replication ReplTimeout conf item is out of range"},
      {"ignore maxmemory", [](Config& c) { c.memoryManagement.ReplSlaveIgnoreMaxMemory = "y"; },
       "ERR MemoryManagement ReplSlaveIgnoreMaxMemory conf item format cannot be recognized"},
      {"pool", [](Config& c) { c.memoryManagement.PoolNewWorkerNum = -1; },
       "ERR MemoryManagement Pool* conf item cannot be a negative number"},
      {"save one word", [](Config& c) { c.rdb.Save = {"900"}; },
       "ERR SNAPSHOTTING SaveParam conf item format cannot be recognized"},
      {"save two blanks", [](Config& c) { c.rdb.Save = {"900  1"}; },
       "ERR SNAPSHOTTING SaveParam conf item format cannot be recognized"},
      {"stop writes", [](Config& c) { c.rdb.StopWritesOnBgsaveError = "x"; },
       "ERR SNAPSHOTTING StopWritesOnBgsaveError conf item format cannot be recognized"},
      {"rdbcompression", [](Config& c) { c.rdb.RdbCompression = "x"; },
       "ERR SNAPSHOTTING RdbCompression conf item format cannot be recognized"},
      {"rdbchecksum", [](Config& c) { c.rdb.RdbCheckSum = "x"; },
       "ERR SNAPSHOTTING RdbCheckSum conf item format cannot be recognized"},
      {"dbfilename", [](Config& c) { c.rdb.DbFileName = "a/b.rdb"; }, "ERR dbfilename can't be a path, just a filename"},
      {"dir missing", [](Config& c) { c.rdb.Dir = "/no/such/dir"; }, "ERR dir not exist: '/no/such/dir'"},
      {"dir is a file", [](Config& c) { c.rdb.Dir = "plainfile"; }, "ERR dir not exist: 'plainfile'"},
      {"rdb appendfilename", [](Config& c) { c.rdb.AppendFileName = "x/y"; },
       "ERR appendfilename can't be a path, just a filename"},
      {"dbfilename empty", [](Config& c) { c.rdb.DbFileName = ""; }, "ERR dbfilename '' is not a file name"},
      {"dbfilename .", [](Config& c) { c.rdb.DbFileName = "."; }, "ERR dbfilename '.' is not a file name"},
      {"dbfilename ..", [](Config& c) { c.rdb.DbFileName = ".."; }, "ERR dbfilename '..' is not a file name"},
      {"dbfilename too long", [](Config& c) { c.rdb.DbFileName = std::string(256, 'd'); },
       "ERR dbfilename '" + std::string(256, 'd') + "' is longer than 255 bytes"},
      {"dbfilename a directory", [](Config& c) { c.rdb.DbFileName = "sub"; },
       "ERR dbfilename 'sub' names a directory"},
      {"dbfilename the aof name",
       [](Config& c) {
         // Either name is legal by itself; the refusal comes from the two being equal, so this
         // case has to change both settings.
         c.rdb.DbFileName = "data";
         c.aof.AppendFileName = "data";
       },
       "ERR dbfilename 'data' is the append-only file's name"},
      {"aof name a directory in dir", [](Config& c) { c.aof.AppendFileName = "sub"; },
       "ERR AppendFileName 'sub' names a directory"},
      {"rdb appendfilename ..", [](Config& c) { c.rdb.AppendFileName = ".."; },
       "ERR appendfilename '..' is not a file name"},
      {"appendonly", [](Config& c) { c.aof.AppendOnly = "1"; },
       "ERR AppendOnlyMode AppendOnly conf item format cannot be recognized"},
      {"appendfsync", [](Config& c) { c.aof.AppendFSync = "sometimes"; },
       "ERR AppendOnlyMode AppendFSync conf item format cannot be recognized"},
      {"rewrite pct", [](Config& c) { c.aof.AutoAofRewritePercentage = -1; },
       "ERR AppendOnlyMode AutoAofRewritePercentage conf item cannot be a negative number"},
      {"no fsync", [](Config& c) { c.aof.AofNoFsyncOnRewrite = "x"; },
       "ERR AppendOnlyMode AofNoFsyncOnRewrite conf item format cannot be recognized"},
      {"truncated", [](Config& c) { c.aof.AofLoadTruncated = "x"; },
       "ERR AppendOnlyMode AofLoadTruncated conf item format cannot be recognized"},
      {"min size", [](Config& c) { c.aof.AutoAofRewriteMinSize = "abc"; },
       "ERR AppendOnlyMode AutoAofRewriteMinSize conf item format cannot be recognized"},
      {"aof filename", [](Config& c) { c.aof.AppendFileName = "d/f"; },
       "ERR AppendFileName can't be a path, just a filename"},
      {"aof filename blank", [](Config& c) { c.aof.AppendFileName = "a b"; },
       "ERR AppendFileName 'a b' holds a blank, a control character or a backslash, which the append-only manifest cannot hold"},
      {"aof filename line feed", [](Config& c) { c.aof.AppendFileName = "a\nb"; },
       "ERR AppendFileName 'a\nb' holds a blank, a control character or a backslash, which the append-only manifest cannot hold"},
      {"aof filename backslash", [](Config& c) { c.aof.AppendFileName = "a\\b"; },
       "ERR AppendFileName 'a\\b' holds a blank, a control character or a backslash, which the append-only manifest cannot hold"},
      {"aof filename .", [](Config& c) { c.aof.AppendFileName = "."; }, "ERR AppendFileName '.' is not a file name"},
      {"aof filename empty", [](Config& c) { c.aof.AppendFileName = ""; }, "ERR AppendFileName '' is not a file name"},
      {"aof filename too long", [](Config& c) { c.aof.AppendFileName = std::string(227, 'f'); },
       "ERR AppendFileName '" + std::string(227, 'f') + "' is longer than 226 bytes, too long for the append-only files"},
      {"preamble", [](Config& c) { c.aof.AofUseRdbPreamble = "x"; },
       "ERR AppendOnlyMode AofUseRdbPreamble conf item format cannot be recognized"},
      {"requirepass", [&](Config& c) { c.security.RequirePass = big; },
       "ERR Password is longer than CONFIG_AUTHPASS_MAX_LEN"},
      {"pubsub", [](Config& c) { c.security.ACLPubsubDefault = "none"; },
       "ERR SECURITY ACLPubsubDefault conf item format cannot be recognized"},
      {"acllog", [](Config& c) { c.security.ACLLogMaxLen = -1; },
       "ERR SECURITY ACLLogMaxLen conf item cannot be a negative number"},
      {"acl file a directory", [](Config& c) { c.security.ACLFile = "sub"; }, "ERR ACLFile 'sub' names a directory"},
      {"acl file ..", [](Config& c) { c.security.ACLFile = "sub/.."; }, "ERR ACLFile 'sub/..' is not a file name"},
      {"acl file ends in /", [](Config& c) { c.security.ACLFile = "sub/"; }, "ERR ACLFile 'sub/' is not a file name"},
      {"acl file under a file", [](Config& c) { c.security.ACLFile = "plainfile/users.acl"; },
       "ERR ACLFile 'plainfile/users.acl' can't be examined: Not a directory"},
      {"log file a directory", [](Config& c) { c.general.LogFile = "sub"; }, "ERR LogFile 'sub' names a directory"},
      {"log file a device", [](Config& c) { c.general.LogFile = "/dev/null"; },
       "ERR LogFile '/dev/null' names something that is not a regular file"},
      {"query buffer", [](Config& c) { c.adv.ClientQueryBufferLimit = "x"; }, memtollError("x")},
      {"bulk len", [](Config& c) { c.adv.ProtoMaxBulkLen = ""; }, memtollError("")},
      // Limits that would refuse every request.
      {"query buffer 0", [](Config& c) { c.adv.ClientQueryBufferLimit = "0"; },
       "ERR Advanced ClientQueryBufferLimit conf item is out of range"},
      {"query buffer below 1mb", [](Config& c) { c.adv.ClientQueryBufferLimit = "1048575"; },
       "ERR Advanced ClientQueryBufferLimit conf item is out of range"},
      {"bulk len 0", [](Config& c) { c.adv.ProtoMaxBulkLen = "0"; },
       "ERR Advanced ProtoMaxBulkLen conf item is out of range"},
      {"bulk len 1", [](Config& c) { c.adv.ProtoMaxBulkLen = "1"; },
       "ERR Advanced ProtoMaxBulkLen conf item is out of range"},
      // Twice a bulk and a bus frame's head are counted in 64 bits.
      {"bulk len above 2^62", [](Config& c) { c.adv.ProtoMaxBulkLen = "4611686018427387905"; },
       "ERR Advanced ProtoMaxBulkLen conf item is out of range"},
      {"backlog above 2^62", [](Config& c) { c.repl.ReplBacklogSize = "4294967297gb"; },
       "ERR Replication ReplBacklogSize conf item is out of range"},
      {"rewrite size above 63 bits", [](Config& c) { c.aof.AutoAofRewriteMinSize = "9223372036854775808"; },
       "ERR AppendOnlyMode AutoAofRewriteMinSize conf item is out of range"},
      {"cpu negative", [](Config& c) { c.adv.GoroutineMaxCpuNum = -1; },
       "ERR Advanced ErrGoroutineMaxCpuNum conf item cannot be a negative number"},
      {"cpu too many", [](Config& c) { c.adv.GoroutineMaxCpuNum = cpus() + 1; },
       "ERR CPU Amount Used Exceed Max CPU Num " + std::to_string(cpus())},
      {"lua time", [](Config& c) { c.script.LuaTimeLimit = 0; },
       "ERR Script LuaTimeLimit conf item cannot be a zero or negative number"},
      {"lua vars", [](Config& c) { c.script.LuaMaxLocalVarNum = 0; },
       "ERR Script LuaMaxLocalVarNum conf item cannot be a zero or negative number"},
      // The register limit is an int.
      {"lua vars above an int", [](Config& c) { c.script.LuaMaxLocalVarNum = 2147483648; },
       "ERR Script LuaMaxLocalVarNum conf item is out of range"},
      {"lua vars at 2^32", [](Config& c) { c.script.LuaMaxLocalVarNum = 4294967296; },
       "ERR Script LuaMaxLocalVarNum conf item is out of range"},
      {"events blank", [](Config& c) { c.eventNotify.NotifyKeyspaceEvents = "E x"; },
       "ERR EventNotification NotifyKeyspaceEvents conf item format cannot be recognized"},
      {"events lower a", [](Config& c) { c.eventNotify.NotifyKeyspaceEvents = "a"; },
       "ERR EventNotification NotifyKeyspaceEvents conf item format cannot be recognized"},
      {"slower than", [](Config& c) { c.slowLog.SlowLogSlowerThan = -1; },
       "ERR SlowLog SlowLogSlowerThan conf item cannot be a negative number"},
      {"slowlog len", [](Config& c) { c.slowLog.SlowLogMaxLen = -1; },
       "ERR SlowLog SlowLogMaxLen conf item cannot be a negative number"},
      {"replicaof host", [](Config& c) { c.repl.Replicaof = "localhost 6379"; },
       "ERR Replication Replicaof conf item format cannot be recognized"},
      {"replicaof port", [](Config& c) { c.repl.Replicaof = "127.0.0.1 70000"; },
       "ERR Replication Replicaof conf item format cannot be recognized"},
      {"replicaof two blanks", [](Config& c) { c.repl.Replicaof = "127.0.0.1  6379"; },
       "ERR Replication Replicaof conf item format cannot be recognized"},
      {"repl timeout", [](Config& c) { c.repl.ReplTimeout = 0; },
       "ERR Replication ReplTimeout conf item cannot be a zero or negative number"},
      {"stale", [](Config& c) { c.repl.ReplServeStaleData = "x"; },
       "ERR Replication ReplServeStaleData conf item format cannot be recognized"},
      {"min to write", [](Config& c) { c.repl.MinReplicasToWrite = -1; },
       "ERR Replication MinReplicasToWrite conf item cannot be a negative number"},
      {"max lag", [](Config& c) { c.repl.MinReplicasMaxLag = -1; },
       "ERR Replication MinReplicasMaxLag conf item cannot be a negative number"},
      {"ping period", [](Config& c) { c.repl.ReplPingSlavePeriod = 0; },
       "ERR Replication ReplPingSlavePeriod conf item cannot be a zero or negative number"},
      {"backlog ttl", [](Config& c) { c.repl.ReplBacklogTTL = -1; },
       "ERR Replication ReplBacklogTTL conf item cannot be a negative number"},
      {"read only", [](Config& c) { c.repl.ReplicaReadOnly = "x"; },
       "ERR Replication ReplicaReadOnly conf item format cannot be recognized"},
      {"announce ip", [](Config& c) { c.repl.ReplicaAnnounceIp = "host.example"; },
       "ERR Replication ReplicaAnnounceIp conf item is not a legal IP"},
      {"announce port", [](Config& c) { c.repl.ReplicaAnnouncePort = -1; },
       "ERR Replication ReplicaAnnouncePort conf item is not a legal port"},
      {"nodelay", [](Config& c) { c.repl.ReplDisableTcpNoDelay = "x"; },
       "ERR Replication ReplDisableTcpNoDelay conf item format cannot be recognized"},
      {"backlog size", [](Config& c) { c.repl.ReplBacklogSize = "1kbx"; }, memtollError("1kbx")},
      {"priority", [](Config& c) { c.repl.ReplicaPriority = -1; },
       "ERR Replication ReplicaPriority conf item cannot be a negative number"},
      {"lazy eviction", [](Config& c) { c.lazyFree.LazyEviction = "x"; },
       "ERR LazyFree LazyEviction conf item format cannot be recognized"},
      {"lazy expire", [](Config& c) { c.lazyFree.LazyExpire = "x"; },
       "ERR LazyFree LazyExpire conf item format cannot be recognized"},
      {"lazy server del", [](Config& c) { c.lazyFree.LazyServerDel = "x"; },
       "ERR LazyFree LazyServerDel conf item format cannot be recognized"},
      {"lazy flush", [](Config& c) { c.lazyFree.ReplicaLazyFlush = "x"; },
       "ERR LazyFree ReplicaLazyFlush conf item format cannot be recognized"},
      {"lazy user del", [](Config& c) { c.lazyFree.LazyUserDel = "x"; },
       "ERR LazyFree LazyUserDel conf item format cannot be recognized"},
      {"cluster enabled", [](Config& c) { c.cluster.ClusterEnabled = "x"; },
       "ERR Cluster ClusterEnabled conf item format cannot be recognized"},
      {"node timeout", [](Config& c) { c.cluster.ClusterNodeTimeout = 0; },
       "ERR Cluster ClusterNodeTimeout conf item cannot be a zero or negative number"},
      {"validity", [](Config& c) { c.cluster.ClusterReplicaValidityFactor = -1; },
       "ERR Cluster ClusterReplicaValidityFactor conf item cannot be a negative number"},
      {"barrier", [](Config& c) { c.cluster.ClusterMigrationBarrier = -1; },
       "ERR Cluster ClusterMigrationBarrier conf item cannot be a negative number"},
      {"coverage", [](Config& c) { c.cluster.ClusterRequireFullCoverage = "x"; },
       "ERR Cluster ClusterRequireFullCoverage conf item format cannot be recognized"},
      {"no failover", [](Config& c) { c.cluster.ClusterReplicaNoFailover = "x"; },
       "ERR Cluster ClusterReplicaNoFailover conf item format cannot be recognized"},
      {"cluster port", [](Config& c) { c.cluster.ClusterAnnouncePort = 65536; },
       "ERR Cluster ClusterAnnouncePort conf item is not a legal port"},
      {"bus port", [](Config& c) { c.cluster.ClusterAnnounceBusPort = -1; },
       "ERR Cluster ClusterAnnounceBusPort conf item is not a legal port"},
      // The bus carries ports in 16 bits.
      {"tls port", [](Config& c) { c.cluster.ClusterAnnounceTlsPort = 65536; },
       "ERR Cluster ClusterAnnounceTlsPort conf item is out of range"},
      // Twice it and more is taken, and it multiplies the validity factor.
      {"node timeout above an int", [](Config& c) { c.cluster.ClusterNodeTimeout = 4611686018427387904; },
       "ERR Cluster ClusterNodeTimeout conf item is out of range"},
      {"validity factor above an int", [](Config& c) { c.cluster.ClusterReplicaValidityFactor = 2147483648; },
       "ERR Cluster ClusterReplicaValidityFactor conf item is out of range"},
      {"nodes file a directory",
       [](Config& c) {
         // Cluster mode is turned on together with the file name, so the name is checked as one
         // that will be used. "./sub" leads to the directory made above, and the message quotes it
         // as it was written, without tidying the path.
         c.cluster.ClusterEnabled = "yes";
         c.cluster.ClusterConfigFile = "./sub";
       },
       "ERR ClusterConfigFile './sub' names a directory"},
      {"proxy bind", [](Config& c) { c.proxy.Bind = "localhost"; }, "ERR Network Host conf item is not a legal bind"},
      {"proxy port", [](Config& c) { c.proxy.Port = 70000; }, "ERR Network Port conf item is not a legal port"},
      {"proxy target", [](Config& c) { c.proxy.Proxy2IP = "x"; }, "ERR Network Host conf item is not a legal bind"},
      {"proxy target port", [](Config& c) { c.proxy.Proxy2Port = -1; },
       "ERR Network Port conf item is not a legal port"},
      {"exporter bind", [](Config& c) { c.exporter.Bind = "h"; }, "ERR Network Host conf item is not a legal bind"},
      {"exporter port", [](Config& c) { c.exporter.Port = 65536; }, "ERR Network Port conf item is not a legal port"},
      {"metrics path", [](Config& c) { c.exporter.MetricsPath = "metrics"; },
       "ERR Prometheus metric is no a legal, it should start with /"},
      {"exporter timeout", [](Config& c) { c.exporter.ConnectionTimeout = std::chrono::seconds(200); },
       "ERR VELK connection timeout too long, it shoud less 200 second"},
      {"ip with port", [](Config& c) { c.ipTable.Ip = {"1.2.3.4:80"}; }, "err IPtable Ip conf illegal IP address"},
      {"ip host", [](Config& c) { c.ipTable.Ip = {"example"}; }, "err IPtable Ip conf illegal IP address"},
      {"segment no prefix", [](Config& c) { c.ipTable.Segment = {"10.0.0.0"}; }, "err IPtable Segment conf illegal"},
      {"ssl port", [](Config& c) { c.ssl.Port = 70000; }, "ERR Network Port conf item is not a legal port"},
      {"ssl key empty", [&](Config& c) { c.ssl.Enable = true; c.ssl.TlsCertFile = dir.file("plainfile"); c.ssl.TlsKeyFile = ""; },
       "SSL证书文件不能为空"},
      {"ssl ca empty", [](Config& c) { c.ssl.Enable = true; c.ssl.TlsCaCertFile = ""; c.ssl.TlsCaCertDir = ""; },
       "根证书不能为空"},
      {"ssl auth case", [](Config& c) { c.ssl.TlsAuthClients = "Yes"; }, "验证客户端证书参数错误"},
      {"ssl cert missing", [](Config& c) { c.ssl.Enable = true; c.ssl.TlsCertFile = "/no/cert.crt"; },
       "/no/cert.crt is not exist"},
      {"ssl client cert missing",
       [](Config& c) { c.ssl.TlsReplication = true; c.ssl.TlsAuthClients = "optional"; c.ssl.TlsClientCertFile = "/no/c.crt"; },
       "/no/c.crt is not exist"},
      {"cluster with replicaof", [](Config& c) { c.cluster.ClusterEnabled = "YES"; c.repl.Replicaof = "127.0.0.1 6379"; },
       "replicaof directive not allowed in cluster mode"},
  };
  for (auto& tc : cases) {
    // Built anew for each entry. CheckConfig can rewrite settings and the mutation leaves its
    // wrong value behind, so a shared object would let one case decide the outcome of the next.
    Config c = DefaultsConfig();
    tc.mutate(c);
    Error e = CheckConfig(c);
    // The message, then what names the value or the setting: the path
    // refused, or what the setting allows.
    std::string text = e.Text();
    // Compares only the beginning of the text. substr clamps its length, so a text shorter than
    // want, including the empty one of a check that passed, simply compares unequal and fails the
    // case under its label.
    EXPECT_EQ(text.substr(0, tc.want.size()), tc.want) << tc.what;
    // substr throws when its start lies past the end, so the start is held to the text's size.
    // With a text shorter than want, nothing is left over and the line above has already reported
    // the mismatch.
    std::string more = text.substr(std::min(text.size(), tc.want.size()));
    // What follows the message must be nothing, a bracketed note or a quoted value. For port 70000
    // the note begins " (Network.Port allows 0 to 65535", as the next test spells out. Any other
    // tail means that want stops in the middle of a longer message.
    EXPECT_TRUE(more.empty() || more.starts_with(" (") || more.starts_with(": '")) << tc.what << ": " << text;
  }
}

// An error value that several settings share is told which one it refuses.
TEST(ConfChecks, SharedErrorsNameTheirSetting) {
  ScratchDir dir;
  const struct {
    std::function<void(Config&)> mutate;
    // Text to be found anywhere in the message. Some entries leave the bracket unclosed, as with
    // PoolSliceNum, whose upper bound is not spelled out here, so that the rest of the note may
    // vary.
    std::string names;
  } cases[] = {
      {[](Config& c) { c.network.Port = 70000; }, "(Network.Port allows 0 to 65535"},
      {[](Config& c) { c.ssl.Port = 70000; }, "(SSL.Port allows 0 to 65535)"},
      {[](Config& c) { c.proxy.Port = 70000; }, "(Proxy.Port allows 0 to 65535)"},
      {[](Config& c) { c.proxy.Proxy2Port = -1; }, "(Proxy.Proxy2Port allows 0 to 65535)"},
      {[](Config& c) { c.exporter.Port = 65536; }, "(Prometheus.Port allows 0 to 65535)"},
      {[](Config& c) { c.proxy.Bind = "localhost"; }, "(Proxy.Bind allows an IPv4 or IPv6 address)"},
      {[](Config& c) { c.proxy.Proxy2IP = "x"; }, "(Proxy.Proxy2IP allows an IPv4 or IPv6 address)"},
      {[](Config& c) { c.exporter.Bind = "h"; }, "(Prometheus.Bind allows an IPv4 or IPv6 address)"},
      {[](Config& c) { c.memoryManagement.PoolSliceNum = -1; }, "(MemoryManagement.PoolSliceNum allows 0 to"},
      {[](Config& c) { c.network.IOWriteGoroutineNum = 257; }, "(Network.IOWriteGoroutineNum allows at most 256"},
      {[](Config& c) { c.ssl.Enable = true; }, "(SSL.TlsCertFile allows"},
  };
  // Network.Port, SSL.Port and Proxy.Port at 70000 give the same leading message in the table
  // above, so the bracketed setting name is what tells a user which of them to correct.
  for (auto& tc : cases) {
    Config c = DefaultsConfig();
    tc.mutate(c);
    Error e = CheckConfig(c);
    // A search and not a prefix test, because the name comes after the shared wording, and that
    // wording is already compared by EachCheckFailsWithItsMessage.
    EXPECT_NE(e.Text().find(tc.names), std::string::npos) << e.Text();
  }
}

// The accepting side of the limits: values at or next to a border must pass, so that a check made
// too strict is noticed as well as one made too loose. When a limit moves, its entry here and the
// matching one in the failure table have to move together.
TEST(ConfChecks, BoundaryValuesPass) {
  ScratchDir dir;
  std::string pass512(512, 'p');
  // Not every pair here is a numeric border. A Save entry with a third word, "900 1 5", passes
  // although "900" alone is refused, and a timeout of -5 seconds passes like 199 does, while 200
  // is refused. The CPU entry takes the whole count that cpus() reports.
  const std::pair<const char*, std::function<void(Config&)>> cases[] = {
      {"databases 1048576", [](Config& c) { c.general.Databases = 1048576; }},
      {"io 256", [](Config& c) { c.network.IOReadGoroutineNum = 256; c.network.IOWriteGoroutineNum = 256; }},
      {"read-command workers 256", [](Config& c) { c.network.ReadonlyProGoNum = 256; }},
      {"ttl 0", [](Config& c) { c.repl.ReplBacklogTTL = 0; }},
      {"slower than 0", [](Config& c) { c.slowLog.SlowLogSlowerThan = 0; }},
      {"tls port 65535", [](Config& c) { c.cluster.ClusterAnnounceTlsPort = 65535; }},
      {"request limits 1mb", [](Config& c) { c.adv.ClientQueryBufferLimit = c.adv.ProtoMaxBulkLen = "1mb"; }},
      {"int-sized times and counts",
       [](Config& c) {
         // 2147483647 is the largest 32-bit int. The failure table refuses
         // ClusterReplicaValidityFactor at one more than this, while its ClusterNodeTimeout entry
         // uses a far larger number, 2^62.
         c.cluster.ClusterNodeTimeout = c.cluster.ClusterReplicaValidityFactor = 2147483647;
         // The same border for the replication settings: ReplTimeout and ReplicaPriority are
         // refused at 2147483648 in the failure table. All the settings of this entry are changed
         // in one configuration, so if it fails the error text has to tell which was refused.
         c.repl.ReplPingSlavePeriod = c.repl.ReplTimeout = c.repl.ReplicaPriority = 2147483647;
         c.script.LuaMaxLocalVarNum = 2147483647;
       }},
      {"keepalive 32767", [](Config& c) { c.network.TcpKeepAlive = 32767; }},
      {"largest floats", [](Config& c) { c.memoryManagement.LFULogFactor = c.memoryManagement.LFUDecayTime = FLT_MAX; }},
      {"port 65535", [](Config& c) { c.cluster.ClusterAnnouncePort = 65535; c.network.Port = 65535; }},
      {"timeout 199s", [](Config& c) { c.exporter.ConnectionTimeout = std::chrono::seconds(199); }},
      {"cpu = count", [](Config& c) { c.adv.GoroutineMaxCpuNum = cpus(); }},
      {"save extra word", [](Config& c) { c.rdb.Save = {"900 1 5"}; }},
      {"pass 512", [&](Config& c) { c.security.RequirePass = pass512; }},
      {"ipv6 and cidr", [](Config& c) { c.ipTable.Ip = {"::1", "10.1.2.3"}; c.ipTable.Segment = {"10.0.0.0/8", "fe80::/10"}; }},
      {"replicaof ipv6", [](Config& c) { c.repl.Replicaof = "::1 6379"; }},
      {"ssl on, no client files needed",
       [&](Config& c) { c.ssl.Enable = true; c.ssl.TlsCertFile = dir.path(); c.ssl.TlsReplication = true; c.ssl.TlsAuthClients = "no"; }},
      {"negative duration", [](Config& c) { c.exporter.ConnectionTimeout = std::chrono::seconds(-5); }},
  };
  for (auto& [what, mutate] : cases) {
    // A new default configuration again, so that large values from one entry do not add up with
    // those of another.
    Config c = DefaultsConfig();
    mutate(c);
    Error e = CheckConfig(c);
    // The error text is printed along with the label, because a case that fails here was refused
    // by some check and the text tells which.
    EXPECT_TRUE(e.ok()) << what << ": " << e.Text();
  }
}

// CheckConfig does more than accept a text: it stores the normal form back into the configuration.
// Code that reads the settings later can then compare with one spelling and need not fold case
// again. The inputs are mixed-case words, and each setting is read back after one call.
TEST(ConfChecks, NormalisedTexts) {
  ScratchDir dir;
  Config c = DefaultsConfig();
  // This one is an alias as well as a different case. The stored word matters:
  // util::StringToLogLevel knows "warn" but not "warning", for which it would fall back to the
  // info level.
  c.general.LogLevel = "Warning";
  c.memoryManagement.MaxMemoryPolicy = "AllKeys-LRU";
  c.aof.AppendFSync = "EverySec";
  c.aof.AppendOnly = "YES";
  c.security.ACLPubsubDefault = "RESETCHANNELS";
  c.lazyFree.LazyExpire = "Yes";
  // Stops the test on a refusal, since the comparisons below would then look at settings that may
  // not have been rewritten.
  ASSERT_TRUE(CheckConfig(c).ok());
  EXPECT_EQ(c.general.LogLevel, "warn");
  EXPECT_EQ(c.memoryManagement.MaxMemoryPolicy, "allkeys-lru");
  EXPECT_EQ(c.aof.AppendFSync, "everysec");
  EXPECT_EQ(c.aof.AppendOnly, "yes");
  EXPECT_EQ(c.security.ACLPubsubDefault, "resetchannels");
  EXPECT_EQ(c.lazyFree.LazyExpire, "yes");
  // The first entry names std::pair so that the element type can be deduced, and the braced
  // entries after it take that type. "notice" and "verbose" are aliases of other levels, while
  // "ERROR" only needs its case folded.
  for (auto [in, out] : {std::pair{"notice", "info"}, {"verbose", "debug"}, {"ERROR", "error"}}) {
    // The configuration is reused on purpose or not without harm: its other settings already hold
    // their normal forms, so these rounds also show that the check accepts its own output.
    c.general.LogLevel = in;
    ASSERT_TRUE(CheckConfig(c).ok()) << in;
    EXPECT_EQ(c.general.LogLevel, out);
  }
}

TEST(ConfChecks, UnwritableDir) {
  // Permission bits do not stop the superuser, so the directory made below would count as writable
  // and the expected error would not come.
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may write anywhere";
  ScratchDir dir;
  ::mkdir("ro", 0500);
  // The directory made above has mode 0500: its owner may list and enter it but not create files
  // in it. It therefore exists, which keeps this case apart from the "dir not exist" ones, and
  // fails only on writing.
  Config c = DefaultsConfig();
  c.rdb.Dir = "ro";
  // Compares the whole text, so nothing may follow the quoted directory, which appears as it was
  // configured and not as an absolute path.
  EXPECT_EQ(CheckConfig(c).Text(), "ERR rdb save dir has no permission to write: 'ro'");
}

// Fake open-files limits: `maxSet` is the largest value set() accepts.
struct FakeLimits {
  // Takes the soft limit, the hard limit and the largest value that may be set, in that order.
  // {1024, 5000, 5000} is a process at 1024 that can be raised to 5000, and a last value of 0
  // refuses every raise.
  FakeLimits(uint64_t s, uint64_t h, uint64_t m, bool fails = false) : soft(s), hard(h), maxSet(m), readFails(fails) {}
  uint64_t soft, hard, maxSet;
  bool readFails = false;
  // Holds the attempted values in order, refused ones included, so a test can follow how the code
  // under test searched for a limit.
  std::vector<uint64_t> sets;
  std::string notices;
  // The three operations hold a pointer to this object, so it must stay in place and outlive them.
  // They let the fitting run without touching the real limits of the test process, and they
  // collect the notices that would otherwise be reported.
  NoFileLimitOps ops() {
    return {[this](uint64_t* s, uint64_t* h, std::string* err) {
              if (readFails) {
                *err = "operation not permitted";
                // Returns without writing the limits, so the caller has only the error text and
                // must supply a number of its own.
                return false;
              }
              *s = soft;
              *h = hard;
              return true;
            },
            [this](uint64_t v) {
              // Recorded before the comparison, so that refused attempts appear in the list too.
              sets.push_back(v);
              if (v > maxSet) return false;
              // An accepted value replaces both limits, so a later read through the first
              // operation would see the raise.
              soft = hard = v;
              return true;
            },
            [this](const std::string& line) { notices += line; }};
  }
};

// A limit of N files leaves N - 32 clients, so 10000 clients need 10032 files. With the limit
// stuck at 1024 the result is 992. When at most 5000 can be set, stepping down by 16 from 10032
// first succeeds at 4992, because 5008 is still too large, and that leaves 4960. A limit of 32
// leaves no room for a client and is an error.
TEST(ConfOpenFiles, Fitting) {
  struct Case {
    const char* what;
    // 0 asks for a number derived from the hard limit: 4096 gives 4064, and a hard limit of
    // 2000000 is first cut to 1048544, which gives 1048512.
    int64_t maxClients;
    FakeLimits lim;
    int64_t wantClients;
    std::string wantErr;
    // Notices are expected when the limit was raised or the client count reduced. An empty text
    // also requires silence: 100 clients need 132 files, which 1024 already covers.
    std::string wantNotice;
  } cases[] = {
      {"zero takes the hard limit", 0, {1024, 4096, 0}, 4064, "", ""},
      {"zero, hard limit capped", 0, {1024, 2000000, 0}, 1048544 - 32, "", ""},
      {"raised", 10000, {1024, 10032, 10032}, 10000, "",
       "Increased maximum number of open files to 10032 (it was originally set to 1024)\n"},
      {"no raise allowed", 10000, {1024, 1024, 0}, 992, "",
       "Warn current maximum open files is 1024. maxclients has been reduced to 992 to compensate for low "
       "ulimit. If you need higher maxclients increase 'ulimit -Hn'\n"},
      {"partly raised", 10000, {1024, 5000, 5000}, 4992 - 32, "",
       "Warn current maximum open files is 4992. maxclients has been reduced to 4960 to compensate for low "
       "ulimit. If you need higher maxclients increase 'ulimit -Hn'\n"},
      {"already enough", 100, {1024, 1024, 0}, 100, "", ""},
      {"too few descriptors", 10000, {32, 32, 0}, 0,
       "ERR your current 'ulimit -Hn' of 32 is not enough for the server to start. Please increase your open "
       "file limit to at least 10032. Exiting",
       ""},
  };
  // Taken by reference and not const, because the operations record into the entry's own limits,
  // which are read again after the call.
  for (auto& tc : cases) {
    networkConfig n;
    n.MaxClients = tc.maxClients;
    Error e = adjustOpenFilesLimit(n, tc.lim.ops());
    // An empty wantErr stands for success, whose error text has to be empty. The other two results
    // are compared in both situations, so a failing call must also leave the expected client
    // count, which is 0 for the entry with 32 descriptors.
    EXPECT_EQ(e.Text(), tc.wantErr) << tc.what;
    EXPECT_EQ(n.MaxClients, tc.wantClients) << tc.what;
    EXPECT_EQ(tc.lim.notices, tc.wantNotice) << tc.what;
  }
}

TEST(ConfOpenFiles, ReadFailure) {
  // The zeros are never handed out, because reading fails before they are copied. The 1024 seen in
  // the result is thus the fitting function's own assumption.
  FakeLimits lim{0, 0, 0, true};
  networkConfig n;
  n.MaxClients = 5000;
  Error e = adjustOpenFilesLimit(n, lim.ops());
  EXPECT_EQ(e.Text(),
            "ERR unable to obtain the current NOFILE limit (operation not permitted), assuming 1024 and setting the "
            "max clients configuration accordingly");
  // The function returns an error and still adjusts the setting: 5000 clients become 1024 - 32 =
  // 992. A caller that goes on after this error then works with the reduced number.
  EXPECT_EQ(n.MaxClients, 992);
}

TEST(ConfOpenFiles, RaiseStepsDownBySixteen) {
  // 1100 is reached exactly by steps of 16 from the wanted 1132, so the last attempt tests that a
  // value equal to the largest allowed one is accepted.
  FakeLimits lim{1024, 1100, 1100};
  networkConfig n;
  n.MaxClients = 1100;
  ASSERT_TRUE(adjustOpenFilesLimit(n, lim.ops()).ok());
  // 1132 fails, 1116 fails, 1100 succeeds.
  EXPECT_EQ(lim.sets, (std::vector<uint64_t>{1132, 1116, 1100}));
  // The raise fell short of the 1132 files wanted, so the client count is derived from the 1100
  // that were granted and becomes 1068.
  EXPECT_EQ(n.MaxClients, 1100 - 32);
}

// Reads letters into a bit set and writes bit sets back as letters. "AKE" and "KEA" must give the
// same bits, so order does not matter, and "gg" covers a repeated letter. The letter m stands for
// 2048, which lies outside the 2047 of "AKE", so A does not bring it in.
TEST(ConfKeyspaceEvents, LettersAndBits) {
  struct Case {
    const char* letters;
    bool ok;
    NOTIFY_TYPE bits;
  } cases[] = {{"Ex", true, 258}, {"AKE", true, 2047}, {"", true, 0},       {"KEA", true, 2047},
               {"gg", true, 4},   {"m", true, 2048},   {"E x", false, 0},   {"a", false, 0}};
  for (auto& c : cases) {
    // Starts at a value no entry expects, so a call that leaves the output unwritten is noticed,
    // even for the entries whose expected bits are 0.
    NOTIFY_TYPE got = 99;
    Error e = KeyspaceEventsStringToFlags(c.letters, &got);
    EXPECT_EQ(e.ok(), c.ok) << c.letters;
    if (!c.ok) {
      // Compares the error value itself, so that callers can recognise this refusal without
      // looking at its text.
      EXPECT_EQ(e, ErrNotifyKeyspaceEvents);
    }
    // Checked for refused texts too. "E x" must give 0 and not the bits of the E that was read
    // before the blank.
    EXPECT_EQ(got, c.bits) << c.letters;
  }
  // The written form has a fixed order, with the event classes first and K and E at the end, as in
  // "g$K". The letter A appears when the whole group is set; with the stream bit taken out, the
  // remaining classes are spelled out one by one as "g$lshzxe".
  struct Back {
    NOTIFY_TYPE bits;
    const char* want;
  } backs[] = {{2047, "AKE"},
               {NOTIFY_KEYSPACE | NOTIFY_LIST, "lK"},
               {NOTIFY_KEYSPACE | NOTIFY_GENERIC | NOTIFY_STRING, "g$K"},
               {NOTIFY_KEYEVENT | (NOTIFY_ALL & ~NOTIFY_STREAM), "g$lshzxeE"},
               {0, ""}};
  for (auto& b : backs) {
    std::string s = KeyspaceEventsFlagsToString(b.bits);
    EXPECT_EQ(s, b.want);
    NOTIFY_TYPE again = 0;
    // Feeds the written text back through the reader, so the two directions are held to the same
    // letters. If the text were refused, comparing the bits would say nothing, hence the stop
    // here.
    ASSERT_TRUE(KeyspaceEventsStringToFlags(s, &again).ok());
    EXPECT_EQ(again, b.bits) << "reads back to the same bits";
  }
}

// The gb entries lie on both sides of 64 bits: 17179869184 is 2^34, and times 2^30 that is 2^64,
// one more than fits, while one gigabyte less passes. The largest plain number passes as bytes but
// is refused once k multiplies it by 1000. "10 MB" covers the blank and the upper case, and gives
// 10 * 1048576.
TEST(ConfSizes, OverflowIsAnError) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t want;
  } cases[] = {{"1gb", true, 1073741824},
               {"1g", true, 1000000000},
               {"0", true, 0},
               {"17179869183gb", true, 17179869183ULL * 1073741824ULL},
               {"17179869184gb", false, 0},
               {"18446744073709551615", true, UINT64_MAX},
               {"18446744073709551615k", false, 0},
               {"10 MB", true, 10485760}};
  for (auto& c : cases) {
    uint64_t v = 0;
    Error e = SizeBytes(c.text, &v);
    EXPECT_EQ(e.ok(), c.ok) << c.text << ": " << e.Text();
    // For refused texts want is just a filler, so the value is compared only after a success.
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace velk::conf
