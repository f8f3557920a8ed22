/*
 * Gives the configuration code a cheap error value that can be told apart without comparing texts.
 * Success holds no text; a failure made by New owns a shared text whose address is its identity,
 * and With builds a longer text that keeps the identity of the error it came from. The macro
 * defines the fixed errors as inline constants, so a check can return one, a caller can add
 * detail, and a comparison with the constant still holds.
 */
#pragma once
// Error values of the configuration. The fixed values are made once and
// compared by identity; other errors carry a text built at the time.
#include <memory>
#include <string>
#include <string_view>

namespace velk::conf {

// Copies share one immutable text, so a copy equals its source. Two separate calls of New with the
// same text give unequal errors, since equality looks at the address and not at the characters.
class Error {
 public:
  // A default Error is success: both pointers are null, so all successes compare equal.
  Error() = default;
  // Each call allocates a string and thereby a new identity. An empty text is still a failure,
  // since ok() looks for a missing string and not for an empty one.
  static Error New(std::string text) { return Error(std::make_shared<const std::string>(std::move(text))); }

  // Whether this is success: read `if (!err.ok())` for a failure.
  bool ok() const noexcept { return msg_ == nullptr; }
  // For a failure the reference points into the shared text and lasts while some copy of the error
  // holds it; for success it is a static empty string.
  const std::string& Text() const {
    static const std::string none;
    return msg_ ? *msg_ : none;
  }
  // This error with `more` after its text: equal to this one still.
  Error With(std::string_view more) const {
    Error e = New(Text() + std::string(more));
    // Storing id() rather than msg_.get() keeps the first identity through a chain:
    // ErrPort.With(a).With(b) still equals ErrPort. When With is called on success, id() is null,
    // and the result is a failure identified by its own text.
    e.id_ = id();
    return e;
  }
  // Identity: two errors are equal when they are the same value, or made
  // from it by With.
  bool operator==(const Error& o) const { return id() == o.id(); }

 private:
  explicit Error(std::shared_ptr<const std::string> m) : msg_(std::move(m)) {}
  const void* id() const { return id_ ? id_ : msg_.get(); }
  std::shared_ptr<const std::string> msg_;
  // Null unless With set it; then it is the address of the text the chain began with. It is
  // compared, never read through.
  const void* id_ = nullptr;
};

// `inline` gives one object to all source files that include this header. With a plain const each
// file would build its own text, and an error returned from one file would not equal the same name
// in another.
#define VELK_CONF_ERR(name, text) inline const Error name = Error::New(text)

// Shared by every section.
VELK_CONF_ERR(ErrUnsupportedConfig, "ERR Unsupported CONFIG parameter");
VELK_CONF_ERR(ErrValueType, "ERR value type error");
VELK_CONF_ERR(ErrFieldNotExists, "ERR field not exists");

// Network, General, MemoryManagement, Advanced.
VELK_CONF_ERR(ErrPort, "ERR Network Port conf item is not a legal port");
// The Prometheus Bind row uses this error too, and ErrPort also serves the port rows of Proxy,
// Prometheus and SSL, so the text alone does not tell which setting failed.
VELK_CONF_ERR(ErrBind, "ERR Network Host conf item is not a legal bind");
VELK_CONF_ERR(ErrMaxClients, "ERR Network MaxClients conf item cannot be a negative number");
// The high end of MaxClients, where ErrMaxClients is the low end. The number is written out in the
// text while the row's bound is MaxNoFileLimit, so the two must change together. 1048544 is
// 1048576 less 32.
VELK_CONF_ERR(ErrMaxClientsTooLarge, "ERR Network MaxClients conf item cannot be larger than 1048544");
VELK_CONF_ERR(ErrTimeout, "ERR Network Timeout conf item cannot be a negative number");
VELK_CONF_ERR(ErrTcpKeepAlive, "ERR Network TcpKeepAlive conf item cannot be a zero or negative number");
VELK_CONF_ERR(ErrIOGroutineNum, "ERR Network IOGroutineNum must less than 256");
VELK_CONF_ERR(ErrReadonlyProGoNum, "ERR Network ReadonlyProGoNum conf item cannot be larger than 256");
VELK_CONF_ERR(ErrIOGoroutineDoReadsEnabled,
              "ERR Network IOGoroutineDoReads conf item format cannot be recognized");
VELK_CONF_ERR(ErrDatabases, "ERR GENERAL Databases conf item cannot be a zero or negative number");
// This text also spells out its bound, which the row takes from MaxDatabasesNum.
VELK_CONF_ERR(ErrDatabasesTooMany, "ERR GENERAL Databases conf item cannot be larger than 1048576");
VELK_CONF_ERR(ErrLogLevel, "ERR GENERAL LogLevel conf item format cannot be recognized");
VELK_CONF_ERR(ErrMaxMemoryPolicy, "ERR MemoryManagement MaxMemoryPolicy conf format item cannot be recognized");
VELK_CONF_ERR(ErrMaxMemorySamples,
              "ERR MemoryManagement MaxMemorySamples conf item cannot be a zero or negative number");
// Zero is refused here but taken for LFUDecayTime, because this row's range leaves out its lower
// end.
VELK_CONF_ERR(ErrLFULogFactor, "ERR MemoryManagement LFULogFactor conf item cannot be a zero or negative number");
VELK_CONF_ERR(ErrLFUDecayTime, "ERR MemoryManagement LFUDecayTime conf item cannot be a negative number");
VELK_CONF_ERR(ErrReplSlaveIgnoreMaxMemory,
              "ERR MemoryManagement ReplSlaveIgnoreMaxMemory conf item format cannot be recognized");
// One error for PoolSliceSize, PoolSliceNum and PoolNewWorkerNum, hence the `Pool*` in the text.
VELK_CONF_ERR(ErrPoolParamter, "ERR MemoryManagement Pool* conf item cannot be a negative number");
VELK_CONF_ERR(ErrGoroutineMaxCpuNum, "ERR Advanced ErrGoroutineMaxCpuNum conf item cannot be a negative number");

// SnapShotting, AppendOnlyMode, Replication, LazyFree.
VELK_CONF_ERR(ErrSaveParam, "ERR SNAPSHOTTING SaveParam conf item format cannot be recognized");
VELK_CONF_ERR(ErrStopWritesOnBgsaveError,
              "ERR SNAPSHOTTING StopWritesOnBgsaveError conf item format cannot be recognized");
VELK_CONF_ERR(ErrRdbCompression, "ERR SNAPSHOTTING RdbCompression conf item format cannot be recognized");
VELK_CONF_ERR(ErrRdbCheckSum, "ERR SNAPSHOTTING RdbCheckSum conf item format cannot be recognized");
VELK_CONF_ERR(ErrDBFilename, "ERR dbfilename can't be a path, just a filename");
VELK_CONF_ERR(ErrDirNotExist, "ERR dir not exist");
VELK_CONF_ERR(ErrAppendFileName, "ERR appendfilename can't be a path, just a filename");
VELK_CONF_ERR(ErrDirCantWrite, "ERR rdb save dir has no permission to write");
VELK_CONF_ERR(ErrAppendOnly, "ERR AppendOnlyMode AppendOnly conf item format cannot be recognized");
VELK_CONF_ERR(ErrAppendFSync, "ERR AppendOnlyMode AppendFSync conf item format cannot be recognized");
VELK_CONF_ERR(ErrAutoAofRewritePercentage,
              "ERR AppendOnlyMode AutoAofRewritePercentage conf item cannot be a negative number");
VELK_CONF_ERR(ErrAofNoFsyncOnRewrite, "ERR AppendOnlyMode AofNoFsyncOnRewrite conf item format cannot be recognized");
VELK_CONF_ERR(ErrAofLoadTruncated, "ERR AppendOnlyMode AofLoadTruncated conf item format cannot be recognized");
VELK_CONF_ERR(ErrAutoAofRewriteMinSize,
              "ERR AppendOnlyMode AutoAofRewriteMinSize conf item format cannot be recognized");
VELK_CONF_ERR(ErrAofFilename, "ERR AppendFileName can't be a path, just a filename");
VELK_CONF_ERR(ErrAofUseRdbPreamble, "ERR AppendOnlyMode AofUseRdbPreamble conf item format cannot be recognized");
VELK_CONF_ERR(ErrReplicaof, "ERR Replication Replicaof conf item format cannot be recognized");
VELK_CONF_ERR(ErrReplTimeout, "ERR Replication ReplTimeout conf item cannot be a zero or negative number");
VELK_CONF_ERR(ErrReplServeStaleData, "ERR Replication ReplServeStaleData conf item format cannot be recognized");
VELK_CONF_ERR(ErrMinReplicasToWrite, "ERR Replication MinReplicasToWrite conf item cannot be a negative number");
VELK_CONF_ERR(ErrMinReplicasMaxLag, "ERR Replication MinReplicasMaxLag conf item cannot be a negative number");
VELK_CONF_ERR(ErrReplPingSlavePeriod,
              "ERR Replication ReplPingSlavePeriod conf item cannot be a zero or negative number");
VELK_CONF_ERR(ErrReplBacklogTTL, "ERR Replication ReplBacklogTTL conf item cannot be a negative number");
VELK_CONF_ERR(ErrReplicaReadOnly, "ERR Replication ReplicaReadOnly conf item format cannot be recognized");
VELK_CONF_ERR(ErrReplicaAnnounceIp, "ERR Replication ReplicaAnnounceIp conf item is not a legal IP");
VELK_CONF_ERR(ErrReplicaAnnouncePort, "ERR Replication ReplicaAnnouncePort conf item is not a legal port");
VELK_CONF_ERR(ErrReplDisableTcpNoDelay,
              "ERR Replication ReplDisableTcpNoDelay conf item format cannot be recognized");
VELK_CONF_ERR(ErrReplicaPriority, "ERR Replication ReplicaPriority conf item cannot be a negative number");
VELK_CONF_ERR(ErrLazyEviction, "ERR LazyFree LazyEviction conf item format cannot be recognized");
VELK_CONF_ERR(ErrLazyExpire, "ERR LazyFree LazyExpire conf item format cannot be recognized");
VELK_CONF_ERR(ErrLazyServerDel, "ERR LazyFree LazyServerDel conf item format cannot be recognized");
VELK_CONF_ERR(ErrReplicaLazyFlush, "ERR LazyFree ReplicaLazyFlush conf item format cannot be recognized");
VELK_CONF_ERR(ErrLazyUserDel, "ERR LazyFree LazyUserDel conf item format cannot be recognized");

// Security, Script, SlowLog, EventNotification, IpTable.
VELK_CONF_ERR(ErrRequirePass, "ERR Password is longer than CONFIG_AUTHPASS_MAX_LEN");
VELK_CONF_ERR(ErrACLPubsubDefault, "ERR SECURITY ACLPubsubDefault conf item format cannot be recognized");
VELK_CONF_ERR(ErrACLLogMaxLen, "ERR SECURITY ACLLogMaxLen conf item cannot be a negative number");
VELK_CONF_ERR(ErrLuaTimeLimit, "ERR Script LuaTimeLimit conf item cannot be a zero or negative number");
VELK_CONF_ERR(ErrLuaMaxLocalVarNum, "ERR Script LuaMaxLocalVarNum conf item cannot be a zero or negative number");
VELK_CONF_ERR(ErrSlowLogSlowerThan, "ERR SlowLog SlowLogSlowerThan conf item cannot be a negative number");
VELK_CONF_ERR(ErrSlowLogMaxLen, "ERR SlowLog SlowLogMaxLen conf item cannot be a negative number");
VELK_CONF_ERR(ErrNotifyKeyspaceEvents,
              "ERR EventNotification NotifyKeyspaceEvents conf item format cannot be recognized");
// This text and the next begin with a lower-case `err`, so a test for the prefix `ERR` does not
// match them.
VELK_CONF_ERR(ErrIp, "err IPtable Ip conf illegal IP address");
VELK_CONF_ERR(ErrSegment, "err IPtable Segment conf illegal");

// Cluster, SSL, Proxy, Prometheus, and the check across sections.
VELK_CONF_ERR(ErrClusterEnabled, "ERR Cluster ClusterEnabled conf item format cannot be recognized");
VELK_CONF_ERR(ErrClusterNodeTimeout, "ERR Cluster ClusterNodeTimeout conf item cannot be a zero or negative number");
VELK_CONF_ERR(ErrClusterReplicaValidityFactor,
              "ERR Cluster ClusterReplicaValidityFactor conf item cannot be a negative number");
VELK_CONF_ERR(ErrClusterMigrationBarrier, "ERR Cluster ClusterMigrationBarrier conf item cannot be a negative number");
VELK_CONF_ERR(ErrClusterRequireFullCoverage,
              "ERR Cluster ClusterRequireFullCoverage conf item format cannot be recognized");
VELK_CONF_ERR(ErrClusterReplicaNoFailover,
              "ERR Cluster ClusterReplicaNoFailover conf item format cannot be recognized");
VELK_CONF_ERR(ErrClusterAnnouncePort, "ERR Cluster ClusterAnnouncePort conf item is not a legal port");
VELK_CONF_ERR(ErrClusterAnnounceBusPort, "ERR Cluster ClusterAnnounceBusPort conf item is not a legal port");
// Says that the SSL certificate file must not be empty. Like the next two texts it is Chinese and
// has no ERR prefix, so the encoding of this file matters.
VELK_CONF_ERR(ErrSSLFile, "SSL证书文件不能为空");
VELK_CONF_ERR(ErrSSLCaFile, "根证书不能为空");
// Says that the parameter for verifying client certificates is wrong; the TlsAuthClients row names
// it.
VELK_CONF_ERR(ErrSSLClientAuth, "验证客户端证书参数错误");
VELK_CONF_ERR(ErrCertPath, "ERR Cript CertsDir conf item, no such file or directory");
VELK_CONF_ERR(ErrMetricsPath, "ERR Prometheus metric is no a legal, it should start with /");
// The row's upper end is open: 199s passes, and 200s already gives this error.
VELK_CONF_ERR(ErrConnectionTimeOut, "ERR VELK connection timeout too long, it shoud less 200 second");
// Concerns two settings of different sections, ClusterEnabled and Replicaof, so no row of the
// field tables names it.
VELK_CONF_ERR(ErrClusterReplicaof, "replicaof directive not allowed in cluster mode");

// Sentinel configuration.
VELK_CONF_ERR(ErrSntBind, "ERR Sentinel Bind conf item is not a legal IP");
VELK_CONF_ERR(ErrSntPort, "ERR Sentinel Port conf item is not a legal port");
VELK_CONF_ERR(ErrSntLogLevel, "ERR Sentinel LogLevel conf item format cannot be recognized");

// CONFIG REWRITE over a file in the line format.
VELK_CONF_ERR(ErrRewriteLineFormat,
              "the configuration file is in the .conf line format and cannot be rewritten as YAML");

#undef VELK_CONF_ERR

}  // namespace velk::conf
