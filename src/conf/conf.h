#pragma once
// The flat runtime record Conf, built by loadConf from the sectioned record
// and published as GlobalConf. A published record is never changed, except
// AppendOnly, which the append-only loader switches while a file loads.
// Threads other than the event loop read the configuration only here: the
// sectioned record is the event loop's own.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "conf/config.h"
#include "conf/errors.h"
#include "define/define.h"

namespace velk::conf {

// One automatic-snapshot rule.
struct Saveparam {
  int64_t Seconds = 0;
  int64_t Changes = 0;
};

// Append-only states.
inline constexpr uint8_t AOF_OFF = 0;
inline constexpr uint8_t AOF_ON = 1;
inline constexpr uint8_t AOF_WAIT_REWRITE = 2;

// fsync policies.
inline constexpr int64_t AOF_FSYNC_NO = 0;
inline constexpr int64_t AOF_FSYNC_ALWAYS = 1;
inline constexpr int64_t AOF_FSYNC_EVERYSEC = 2;

// Eviction policy codes and keyspace notification classes (define).
using define::MAXMEMORY_ALLKEYS_LFU;
using define::MAXMEMORY_ALLKEYS_LRU;
using define::MAXMEMORY_ALLKEYS_RANDOM;
using define::MAXMEMORY_NO_EVICTION;
using define::MAXMEMORY_VOLATILE_LFU;
using define::MAXMEMORY_VOLATILE_LRU;
using define::MAXMEMORY_VOLATILE_RANDOM;
using define::MAXMEMORY_VOLATILE_TTL;
using define::NOTIFY_ALL;
using define::NOTIFY_EVICTED;
using define::NOTIFY_EXPIRED;
using define::NOTIFY_GENERIC;
using define::NOTIFY_HASH;
using define::NOTIFY_KEY_MISS;
using define::NOTIFY_KEYEVENT;
using define::NOTIFY_KEYSPACE;
using define::NOTIFY_LIST;
using define::NOTIFY_SET;
using define::NOTIFY_STREAM;
using define::NOTIFY_STRING;
using define::NOTIFY_ZSET;
// The notification class bits as Conf holds them.
using NOTIFY_TYPE = uint16_t;

// The descriptors the process may open, shared among the listeners that
// accept connections beside the clients': each may hold at most its share,
// so that the clients, the files, the replicas and the bus keep the rest.
struct DescriptorShares {
  uint64_t limit = 0;     // the soft open-files limit in force
  uint64_t exporter = 0;  // the exporter's HTTP connections: a sixteenth
  uint64_t proxy = 0;     // the proxy's connections, three each: an eighth
  uint64_t bus = 0;       // cluster bus links, in and out: a quarter
};
DescriptorShares ShareDescriptors(uint64_t limit);
// The shares of the soft open-files limit now in force (1024 when it cannot
// be read).
DescriptorShares CurrentDescriptorShares();

struct Conf {
  StringList Bind;
  int64_t Port = 0;
  int64_t MaxClients = 0;
  int64_t Timeout = 0;
  int64_t TcpKeepAlive = 0;
  int64_t IOReadGoroutineNum = 0;
  int64_t IOWriteGoroutineNum = 0;
  bool IOGoroutineDoReads = false;
  int64_t ReadonlyProGoNum = 0;
  bool Daemonize = false;
  // Read whenever the record is built: at start and on every CONFIG SET.
  DescriptorShares Descriptors;

  int64_t Databases = 0;
  define::LOG_LEVEL LogLevel = define::LEVEL_INFO;
  std::string LogFile;

  uint64_t MaxMemory = 0;
  int64_t MaxMemoryPolicy = 0;
  int64_t MaxMemorySamples = 0;
  float LFULogFactor = 0;
  float LFUDecayTime = 0;
  bool ReplSlaveIgnoreMaxMemory = false;
  int64_t PoolSliceSize = 0;
  int64_t PoolSliceNum = 0;
  int64_t PoolNewWorkerNum = 0;

  std::vector<Saveparam> Save;
  bool StopWritesOnBgsaveError = false;
  bool RdbCompression = false;
  bool RdbCheckSum = false;
  std::string DbFileName;
  std::string Dir;

  std::string AppendFileName;
  // The one field written after publication (append-only loading).
  mutable std::atomic<uint8_t> AppendOnly{AOF_OFF};
  int64_t AppendFSync = 0;
  int64_t AutoAofRewritePercentage = 0;
  uint64_t AutoAofRewriteMinSize = 0;
  bool AofNoFsyncOnRewrite = false;
  bool AofLoadTruncated = false;
  bool AofUseRdbPreamble = false;

  std::string RequirePass;
  std::string ACLPubsubDefault;
  int64_t ACLLogMaxLen = 0;
  std::string ACLFile;

  int64_t SlowLogSlowerThan = 0;
  int64_t SlowLogMaxLen = 0;

  int64_t LuaTimeLimit = 0;
  int64_t LuaMaxLocalVarNum = 0;

  uint64_t ClientQueryBufferLimit = 0;
  uint64_t ProtoMaxBulkLen = 0;
  int64_t GoroutineMaxCpuNum = 0;

  NOTIFY_TYPE NotifyKeyspaceEvents = 0;

  std::string Replicaof;
  int64_t ReplTimeout = 0;
  bool ReplDisklessSync = false;
  int64_t MinReplicasToWrite = 0;
  int64_t MinReplicasMaxLag = 0;
  std::string MasterAuth;
  std::string ReplicaAnnounceIp;
  int64_t ReplicaAnnouncePort = 0;
  bool ReplicaReadOnly = false;
  bool ReplDisableTcpNoDelay = false;
  int64_t ReplDisklessSyncDelay = 0;
  int64_t ReplPingSlavePeriod = 0;
  bool ReplServeStaleData = false;
  uint64_t ReplBacklogSize = 0;
  int64_t ReplBacklogTTL = 0;
  int64_t ReplicaPriority = 0;

  bool LazyEviction = false;
  bool LazyExpire = false;
  bool LazyServerDel = false;
  bool ReplicaLazyFlush = false;
  bool LazyUserDel = false;

  bool ClusterEnabled = false;
  std::string ClusterConfigFile;
  int64_t ClusterNodeTimeout = 0;
  int64_t ClusterReplicaValidityFactor = 0;
  int64_t ClusterMigrationBarrier = 0;
  bool ClusterRequireFullCoverage = false;
  bool ClusterReplicaNoFailover = false;
  std::string ClusterAnnounceIp;
  int64_t ClusterAnnouncePort = 0;
  int64_t ClusterAnnounceTlsPort = 0;
  int64_t ClusterAnnounceBusPort = 0;

  bool ProxyEnabled = false;
  bool ProxyCriptEnabled = false;
  std::string ProxyBind;
  int64_t ProxyPort = 0;
  std::string Proxy2IP;
  int64_t Proxy2Port = 0;
  int64_t ProxyGMflag = 0;
  std::string ProxyCertPath;

  bool ExporterEnalbed = false;
  std::string ExporterBind;
  int64_t ExpoterPort = 0;
  std::string MetricsPath;
  // The rest of the Prometheus section, for the exporter's own task.
  std::string ExporterNameSpace;
  Duration ExporterConnectionTimeout{0};
  bool ExporterExportClientList = false;
  std::string ExporterCheckStreams;
  bool ExporterEnableHTTPS = false;
  std::string ExporterCertPath;

  StringList Ip;
  StringList Segment;
  // Shared with the sectioned record's table, never changed after start.
  std::shared_ptr<const StringMap> RenameCommand;

  bool SSLEnabled = false;
  int64_t SSLPort = 0;
  std::string SSLTlsKeyFile;
  std::string SSLTlsCertFile;
  std::string SSLTlsCaCertFile;
  std::string SSLTlsCaCertDir;
  std::string SSLTlsClientCertFile;
  std::string SSLTlsClientKeyFile;
  std::string SSLTlsAuthClient;
  bool SSLTlsReplication = false;
  bool SSLTlsCluster = false;
};

using ConfPtr = std::shared_ptr<const Conf>;

// The current runtime record: load once per operation and keep the record.
// A plain lock guards the pointer: the library's atomic shared pointer
// unlocks relaxed after a load, leaving that read unordered with the next
// store on another thread.
// A fork holds the lock, so the child never inherits it held by a thread
// that does not exist there.
struct PublishedConf {
  std::mutex mu;
  ConfPtr rec;
  PublishedConf();
};
extern PublishedConf GlobalConf;
// Moves on every publish, so a reader may keep a record until it changes.
extern std::atomic<uint64_t> ConfGeneration;
inline ConfPtr GetConf() {
  std::lock_guard<std::mutex> lock(GlobalConf.mu);
  return GlobalConf.rec;
}
inline uint64_t GetConfGeneration() { return ConfGeneration.load(std::memory_order_acquire); }
// The record replaced is released after the lock.
inline void PublishConf(ConfPtr c) {
  {
    std::lock_guard<std::mutex> lock(GlobalConf.mu);
    GlobalConf.rec.swap(c);
  }
  ConfGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// Builds a new runtime record from `c` (writes 1 back into zero worker
// counts of the Network section). Does not publish.
Error loadConf(Config& c, std::shared_ptr<Conf>* out);

// Size getters: byte counts of the size texts.
Error GetMaxMemoryBytes(const Config& c, uint64_t* out);
Error GetClientQueryBufferLimit(const Config& c, uint64_t* out);
Error GetProtoMaxBulkLen(const Config& c, uint64_t* out);
Error GetAutoAofRewriteMinSize(const Config& c, uint64_t* out);
Error GetReplBacklogSize(const Config& c, uint64_t* out);
// Absolute path of the nodes file; ends the process when the working
// directory cannot be read.
std::string GetClusterConfigFile(const Config& c);

Error getSave(const rdbConfig& r, std::vector<Saveparam>* out);
int64_t StringToAppendFSyncType(std::string_view s);
int64_t MaxMemoryPolicyCode(std::string_view s);
Error KeyspaceEventsStringToFlags(std::string_view s, NOTIFY_TYPE* out);
std::string KeyspaceEventsFlagsToString(NOTIFY_TYPE flags);
// Joins a relative path to the working directory and cleans it.
Error absPath(std::string_view p, std::string* out);
std::string cleanPath(std::string_view p);

}  // namespace velk::conf
