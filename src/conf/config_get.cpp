/*
 * Answers CONFIG GET from a fixed table of rows, each tying two names for a setting to a small
 * function that turns the matching part of a runtime record into text. ConfigGet walks the table
 * in order, tests the pattern against the names and calls the function only for a row that
 * matches, so values are taken from the record passed in at that moment. Settings held as codes
 * are turned back into words through name tables searched by configEnumName. The tables are
 * constant and nothing is kept between calls.
 */
#include "conf/config_get.h"

#include <cmath>
#include <cstdio>

#include "util/pattern.h"
#include "util/util.h"

namespace velk::conf {

// The size is fixed here and in the header. A row removed without lowering it would leave an entry
// with an empty name and value 0, which a lookup of 0 could then hit.
const configEnum maxmemory_policy_enum[8] = {
    {"volatile-lru", MAXMEMORY_VOLATILE_LRU},     {"volatile-lfu", MAXMEMORY_VOLATILE_LFU},
    {"volatile-random", MAXMEMORY_VOLATILE_RANDOM}, {"volatile-ttl", MAXMEMORY_VOLATILE_TTL},
    {"allkeys-lru", MAXMEMORY_ALLKEYS_LRU},       {"allkeys-lfu", MAXMEMORY_ALLKEYS_LFU},
    {"allkeys-random", MAXMEMORY_ALLKEYS_RANDOM}, {"noeviction", MAXMEMORY_NO_EVICTION},
};
const configEnum aof_fsync_enum[3] = {
    {"everysec", AOF_FSYNC_EVERYSEC}, {"always", AOF_FSYNC_ALWAYS}, {"no", AOF_FSYNC_NO}};

// Scans from the top, so the first row wins if two share a value. The returned view points at the
// table's own text, not at a copy.
std::string_view configEnumName(std::span<const configEnum> table, int64_t val) {
  for (auto& e : table)
    if (e.val == val) return e.name;
  // A code outside the table still gets a text, so the reply keeps its name/value shape.
  return "unknown";
}

namespace {

// The blank goes before each item but the first, so an empty list gives an empty text and {"a",
// "b"} gives "a b".
std::string join(const StringList& l) {
  std::string out;
  for (size_t i = 0; i < l.size(); i++) {
    if (i) out += ' ';
    out += l[i];
  }
  return out;
}

std::string yesno(bool b) { return b ? "yes" : "no"; }

// A float setting truncated toward zero, in decimal: exact over the whole
// range of a float, where a 64-bit integer holds only part of it.
std::string truncated(float v) {
  // The largest float has 39 digits before the point, so 64 bytes hold it with a sign and the
  // closing null.
  char buf[64];
  // "%.0f" rounds, so the fraction is cut off first: 2.7 becomes 2 and prints "2", where rounding
  // alone would print "3".
  std::snprintf(buf, sizeof buf, "%.0f", std::trunc(static_cast<double>(v)));
  return buf;
}

// The lambda captures nothing, which lets it convert to the plain function pointer in the row.
// Here `f` only supplies the reply name; the value comes from `expr`, so the two may differ, as
// with IptableIp and c.Ip.
#define STR(f, d, expr) {#f, d, GetKind::String, [](const Conf& c) -> std::string { return expr; }}
// One token gives both the reply name and the member read, so renaming the member also changes the
// name clients see.
#define NUM(f, d) {#f, d, GetKind::Number, [](const Conf& c) -> std::string { return std::to_string(c.f); }}
#define FLT(f, d) {#f, d, GetKind::Number, [](const Conf& c) -> std::string { return truncated(c.f); }}
#define BOOL(f, d) {#f, d, GetKind::Bool, [](const Conf& c) -> std::string { return yesno(c.f); }}
#define TXT(f, d) STR(f, d, c.f)

// The order of the rows is the order of the reply.
const ConfigGetRow kRows[] = {
    STR(Bind, "bind", join(c.Bind)),
    NUM(Port, "port"),
    NUM(MaxClients, "maxclients"),
    NUM(Timeout, "timeout"),
    NUM(TcpKeepAlive, "tcp-keepalive"),
    NUM(Databases, "databases"),
    STR(LogLevel, "loglevel", util::LogLevelToString(c.LogLevel)),
    TXT(LogFile, "logfile"),
    NUM(MaxMemory, "maxmemory"),
    {"MaxMemoryPolicy", "maxmemory-policy", GetKind::Enum,
     [](const Conf& c) { return std::string(configEnumName(maxmemory_policy_enum, c.MaxMemoryPolicy)); }},
    NUM(MaxMemorySamples, "maxmemory-samples"),
    FLT(LFULogFactor, "lfu-log-factor"),
    FLT(LFUDecayTime, "lfu-decay-time"),
    BOOL(ReplSlaveIgnoreMaxMemory, "replica-ignore-maxmemory"),
    {"Save", "save", GetKind::String,
     [](const Conf& c) {
       // Pairs are flattened into one line: {900, 1} and {300, 10} give "900 1 300 10", the same
       // form CONFIG SET splits back into pairs.
       std::string out;
       for (auto& s : c.Save) {
         if (!out.empty()) out += ' ';
         out += std::to_string(s.Seconds) + " " + std::to_string(s.Changes);
       }
       return out;
     }},
    BOOL(StopWritesOnBgsaveError, "stop-writes-on-bgsave-error"),
    BOOL(RdbCompression, "rdbcompression"),
    BOOL(RdbCheckSum, "rdbchecksum"),
    TXT(DbFileName, "dbfilename"),
    TXT(Dir, "dir"),
    {"AppendOnly", "appendonly", GetKind::Bool,
     [](const Conf& c) { return yesno(c.AppendOnly.load() != AOF_OFF); }},
    TXT(AppendFileName, "appendfilename"),
    {"AppendFSync", "appendfsync", GetKind::Enum,
     [](const Conf& c) { return std::string(configEnumName(aof_fsync_enum, c.AppendFSync)); }},
    NUM(AutoAofRewritePercentage, "auto-aof-rewrite-percentage"),
    NUM(AutoAofRewriteMinSize, "auto-aof-rewrite-min-size"),
    BOOL(AofNoFsyncOnRewrite, "no-appendfsync-on-rewrite"),
    BOOL(AofLoadTruncated, "aof-load-truncated"),
    TXT(RequirePass, "requirepass"),
    TXT(ACLFile, "aclfile"),
    TXT(ACLPubsubDefault, "acl-pubsub-default"),
    NUM(ACLLogMaxLen, "acllog-max-len"),
    NUM(SlowLogSlowerThan, "slowlog-log-slower-than"),
    NUM(SlowLogMaxLen, "slowlog-max-len"),
    NUM(LuaTimeLimit, "lua-time-limit"),
    NUM(LuaMaxLocalVarNum, "lua-max-local-var-num"),
    TXT(Replicaof, "replicaof"),
    TXT(MasterAuth, "masterauth"),
    NUM(ReplTimeout, "repl-timeout"),
    BOOL(ReplDisklessSync, "repl-diskless-sync"),
    BOOL(ReplicaReadOnly, "replica-read-only"),
    BOOL(ReplServeStaleData, "replica-serve-stale-data"),
    NUM(MinReplicasToWrite, "min-replicas-to-write"),
    NUM(MinReplicasMaxLag, "min-replicas-max-lag"),
    NUM(ReplDisklessSyncDelay, "repl-diskless-sync-delay"),
    BOOL(ReplDisableTcpNoDelay, "repl-disable-tcp-nodelay"),
    NUM(ReplPingSlavePeriod, "repl-ping-replica-period"),
    NUM(ReplBacklogSize, "repl-backlog-size"),
    NUM(ReplBacklogTTL, "repl-backlog-ttl"),
    TXT(ReplicaAnnounceIp, "replica-announce-ip"),
    NUM(ReplicaAnnouncePort, "replica-announce-port"),
    STR(NotifyKeyspaceEvents, "notify-keyspace-events", KeyspaceEventsFlagsToString(c.NotifyKeyspaceEvents)),
    NUM(ClientQueryBufferLimit, "client-query-buffer-limit"),
    NUM(ProtoMaxBulkLen, "proto-max-bulk-len"),
    NUM(GoroutineMaxCpuNum, "groutine-max-cpu-num"),
    BOOL(ClusterEnabled, "cluster-enabled"),
    TXT(ClusterConfigFile, "cluster-config-file"),
    NUM(ClusterNodeTimeout, "cluster-node-timeout"),
    NUM(ClusterReplicaValidityFactor, "cluster-replica-validity-factor"),
    NUM(ClusterMigrationBarrier, "cluster-migration-barrier"),
    BOOL(ClusterRequireFullCoverage, "cluster-require-full-coverage"),
    BOOL(ClusterReplicaNoFailover, "cluster-replica-no-failover"),
    TXT(ClusterAnnounceIp, "cluster-announce-ip"),
    NUM(ClusterAnnouncePort, "cluster-announce-port"),
    NUM(ClusterAnnounceBusPort, "cluster-announce-bus-port"),
    STR(IptableIp, "iptable-ip", join(c.Ip)),
    STR(IptableSegment, "iptable-segment", join(c.Segment)),
};

}  // namespace

std::span<const ConfigGetRow> ConfigGetRows() { return kRows; }

std::vector<std::pair<std::string, std::string>> ConfigGet(const Conf& c, std::string_view pattern) {
  std::vector<std::pair<std::string, std::string>> out;
  // Built once and used for the whole table; the flag makes matching ignore case.
  const util::Glob glob(pattern, true);
  for (auto& r : kRows) {
    // A row answers at most once, with the field name tried first: "*" gives "Port" and not also
    // "port", while "tcp-keepalive" fits only the dashed name and is answered that way.
    if (glob.Match(r.field))
      out.emplace_back(std::string(r.field), r.value(c));
    else if (glob.Match(r.dashed))
      out.emplace_back(std::string(r.dashed), r.value(c));
  }
  return out;
}

}  // namespace velk::conf
