/*
 * Turns the sectioned configuration, mostly texts, into one flat typed record that other threads
 * can read. loadConf fills a fresh record section by section: "yes" texts become booleans, size
 * texts byte counts, and several relative paths absolute ones, through the parsers and path
 * helpers here. The first step to fail ends the build, and the caller's pointer is set only after
 * the last check has passed. Publishing is a separate call, which swaps the pointer in GlobalConf
 * under its lock and then moves ConfGeneration. That lock is also held across fork.
 */
#include "conf/conf.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conf/checks.h"
#include "util/util.h"

namespace velk::conf {

// Its record is null until the first PublishConf, so GetConf has nothing to hand out before then.
PublishedConf GlobalConf;
// Starts at 1, so a reader whose remembered generation begins at 0 sees a difference on its first
// look and loads the record.
std::atomic<uint64_t> ConfGeneration{1};

namespace {

// Runs in the forking thread just before the fork. The mutex is not recursive, so a thread must
// not fork while it holds this lock itself.
void lockForFork() { GlobalConf.mu.lock(); }
void unlockAfterFork() { GlobalConf.mu.unlock(); }

}  // namespace

// The three handlers run before the fork, then after it in the parent and in the child. Parent and
// child each unlock their own copy of the mutex, which the forking thread had locked. The handlers
// name GlobalConf rather than this object, so a second PublishedConf would register them again and
// the next fork would lock the same mutex twice.
PublishedConf::PublishedConf() { ::pthread_atfork(lockForFork, unlockAfterFork, unlockAfterFork); }

namespace {

// Exact, case-sensitive match: "Yes", "1" and an empty text all count as no.
bool yes(const std::string& s) { return s == "yes"; }

Error cwd(std::string* out) {
  char buf[PATH_MAX];
  // A directory path that does not fit in PATH_MAX bytes makes getcwd fail too, and `out` is then
  // left as it was.
  if (!::getcwd(buf, sizeof buf)) return Error::New(std::string("getwd: ") + std::strerror(errno));
  *out = buf;
  return {};
}

// Pairs one letter of the notification setting with the bits it switches on; a letter may stand
// for several bits, as 'A' does.
struct Letter {
  char c;
  NOTIFY_TYPE bits;
};
constexpr Letter kLetters[] = {
    {'K', NOTIFY_KEYSPACE}, {'E', NOTIFY_KEYEVENT}, {'g', NOTIFY_GENERIC}, {'$', NOTIFY_STRING},
    {'l', NOTIFY_LIST},     {'s', NOTIFY_SET},      {'h', NOTIFY_HASH},    {'z', NOTIFY_ZSET},
    {'x', NOTIFY_EXPIRED},  {'e', NOTIFY_EVICTED},  {'t', NOTIFY_STREAM},  {'m', NOTIFY_KEY_MISS},
    {'A', NOTIFY_ALL},
};

}  // namespace

// Works on the text alone: no file is looked up and symbolic links are not followed.
// "/a/./b/../c//" keeps a, drops b at "..", adds c and gives "/a/c".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size() so that a trailing slash yields one last empty part, which is
  // skipped; `i` then moves past the end and the loop stops.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it, unless that is itself a kept "..". With nothing to
      // remove, a relative path keeps it ("../../x" stays whole), while a rooted one drops it, so
      // "/.." becomes "/".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    // The first part gets no separator: a rooted result already begins with its slash.
    if (k) out += '/';
    out.append(parts[k]);
  }
  // Reached by a relative path whose parts cancel out, such as "a/..".
  if (out.empty()) return ".";
  return out;
}

// A rooted path is cleaned without asking for the working directory, so it cannot fail. An empty
// path gives the working directory itself. A relative one is resolved against the directory
// current at the time of the call, so a later build after a directory change can give another
// result.
Error absPath(std::string_view p, std::string* out) {
  if (!p.empty() && p[0] == '/') return *out = cleanPath(p), Error{};
  std::string wd;
  if (Error e = cwd(&wd); !e.ok()) return e;
  *out = cleanPath(wd + "/" + std::string(p));
  return {};
}

// This getter and the size getters below parse the text on each call, so they answer for the
// sectioned record passed in, not for the published one.
Error GetMaxMemoryBytes(const Config& c, uint64_t* out) { return SizeBytes(c.memoryManagement.MaxMemory, out); }
Error GetClientQueryBufferLimit(const Config& c, uint64_t* out) {
  return SizeBytes(c.adv.ClientQueryBufferLimit, out);
}
Error GetProtoMaxBulkLen(const Config& c, uint64_t* out) { return SizeBytes(c.adv.ProtoMaxBulkLen, out); }
Error GetAutoAofRewriteMinSize(const Config& c, uint64_t* out) {
  return SizeBytes(c.aof.AutoAofRewriteMinSize, out);
}
Error GetReplBacklogSize(const Config& c, uint64_t* out) { return SizeBytes(c.repl.ReplBacklogSize, out); }

std::string GetClusterConfigFile(const Config& c) {
  std::string wd;
  if (!cwd(&wd).ok()) {
    std::fputs("failed to get the current working directory\n", stderr);
    std::exit(1);
  }
  const std::string& p = c.cluster.ClusterConfigFile;
  // Unlike absPath, this keeps an empty name empty and returns a rooted path exactly as written,
  // without cleaning it.
  if (p.empty() || p[0] == '/') return p;
  return cleanPath(wd + "/" + p);
}

// Each rule is two numbers split by a space: "900 1" becomes Seconds 900, Changes 1. The rules
// gather in a local vector, so `out` changes only when all of them parse; an empty list gives no
// rules.
Error getSave(const rdbConfig& r, std::vector<Saveparam>* out) {
  std::vector<Saveparam> v;
  for (auto& rule : r.Save) {
    auto w = read::Split(rule, ' ');
    if (w.size() < 2) return ErrSaveParam;
    Saveparam sp;
    if (auto e = read::ParseDecimal(w[0], &sp.Seconds); !e.empty()) return Error::New(e);
    if (auto e = read::ParseDecimal(w[1], &sp.Changes); !e.empty()) return Error::New(e);
    v.push_back(sp);
  }
  *out = std::move(v);
  return {};
}

// Compares in lower case, so "Always" works too; a text that is neither of the two names means no
// fsync policy, without an error.
int64_t StringToAppendFSyncType(std::string_view s) {
  std::string l = read::ToLower(s);
  if (l == "always") return AOF_FSYNC_ALWAYS;
  if (l == "everysec") return AOF_FSYNC_EVERYSEC;
  return AOF_FSYNC_NO;
}

int64_t MaxMemoryPolicyCode(std::string_view s) {
  struct P {
    std::string_view name;
    int64_t code;
  };
  static constexpr P policies[] = {
      {"volatile-lru", MAXMEMORY_VOLATILE_LRU},       {"volatile-lfu", MAXMEMORY_VOLATILE_LFU},
      {"volatile-ttl", MAXMEMORY_VOLATILE_TTL},       {"volatile-random", MAXMEMORY_VOLATILE_RANDOM},
      {"allkeys-lru", MAXMEMORY_ALLKEYS_LRU},         {"allkeys-lfu", MAXMEMORY_ALLKEYS_LFU},
      {"allkeys-random", MAXMEMORY_ALLKEYS_RANDOM},   {"noeviction", MAXMEMORY_NO_EVICTION},
  };
  for (auto& p : policies)
    if (p.name == s) return p.code;
  // An unknown name falls back to no eviction rather than failing; the match above is
  // case-sensitive.
  return MAXMEMORY_NO_EVICTION;
}

// Bits are combined with OR, so order and repeats do not matter, and an empty text gives 0. One
// unknown letter refuses the whole text and leaves `out` at 0, not at the bits gathered so far.
Error KeyspaceEventsStringToFlags(std::string_view s, NOTIFY_TYPE* out) {
  NOTIFY_TYPE flags = 0;
  for (char c : s) {
    bool known = false;
    for (auto& l : kLetters)
      if (l.c == c) {
        flags |= l.bits;
        known = true;
        break;
      }
    if (!known) {
      *out = 0;
      return ErrNotifyKeyspaceEvents;
    }
  }
  *out = flags;
  return {};
}

std::string KeyspaceEventsFlagsToString(NOTIFY_TYPE flags) {
  std::string out;
  // Tests for the full set of bits: a plain nonzero test would turn a single class into 'A'.
  if ((flags & NOTIFY_ALL) == NOTIFY_ALL) {
    out += 'A';
  } else {
    static constexpr Letter classes[] = {{'g', NOTIFY_GENERIC}, {'$', NOTIFY_STRING}, {'l', NOTIFY_LIST},
                                         {'s', NOTIFY_SET},     {'h', NOTIFY_HASH},   {'z', NOTIFY_ZSET},
                                         {'x', NOTIFY_EXPIRED}, {'e', NOTIFY_EVICTED}, {'t', NOTIFY_STREAM}};
    for (auto& l : classes)
      if (flags & l.bits) out += l.c;
  }
  // These follow the classes whatever order the setting used, so "KEg$" comes back as "g$KE": the
  // same flags, but not necessarily the same text.
  if (flags & NOTIFY_KEYSPACE) out += 'K';
  if (flags & NOTIFY_KEYEVENT) out += 'E';
  if (flags & NOTIFY_KEY_MISS) out += 'm';
  return out;
}

namespace {

Error loadNetwork(Config& c, Conf& f) {
  auto& n = c.network;
  // Zero counts are raised in the sectioned record before being copied below, so both records show
  // the same number.
  if (n.IOReadGoroutineNum == 0) n.IOReadGoroutineNum = 1;
  if (n.IOWriteGoroutineNum == 0) n.IOWriteGoroutineNum = 1;
  if (n.ReadonlyProGoNum == 0) n.ReadonlyProGoNum = 1;
  f.Bind = n.Bind;
  f.Port = n.Port;
  f.MaxClients = n.MaxClients;
  f.Timeout = n.Timeout;
  f.TcpKeepAlive = n.TcpKeepAlive;
  f.IOReadGoroutineNum = n.IOReadGoroutineNum;
  f.IOWriteGoroutineNum = n.IOWriteGoroutineNum;
  f.IOGoroutineDoReads = yes(n.IOGoroutineDoReads);
  f.ReadonlyProGoNum = n.ReadonlyProGoNum;
  // Fixed here, not taken from a setting.
  f.Daemonize = false;
  f.Descriptors = CurrentDescriptorShares();
  return {};
}

Error loadGeneral(Config& c, Conf& f) {
  f.Databases = c.general.Databases;
  f.LogLevel = util::StringToLogLevel(c.general.LogLevel);
  f.LogFile.clear();
  // An empty name stays empty, since absPath would turn it into the working directory. With "/srv"
  // as that directory, "logs/a.log" becomes "/srv/logs/a.log".
  if (!c.general.LogFile.empty()) return absPath(c.general.LogFile, &f.LogFile);
  return {};
}

Error loadMemoryManagement(Config& c, Conf& f) {
  auto& m = c.memoryManagement;
  if (Error e = GetMaxMemoryBytes(c, &f.MaxMemory); !e.ok()) return e;
  f.MaxMemoryPolicy = MaxMemoryPolicyCode(m.MaxMemoryPolicy);
  f.MaxMemorySamples = m.MaxMemorySamples;
  f.LFULogFactor = m.LFULogFactor;
  f.LFUDecayTime = m.LFUDecayTime;
  f.ReplSlaveIgnoreMaxMemory = yes(m.ReplSlaveIgnoreMaxMemory);
  f.PoolSliceSize = m.PoolSliceSize;
  f.PoolSliceNum = m.PoolSliceNum;
  f.PoolNewWorkerNum = m.PoolNewWorkerNum;
  return {};
}

Error loadSnapShotting(Config& c, Conf& f) {
  auto& r = c.rdb;
  if (Error e = getSave(r, &f.Save); !e.ok()) return e;
  f.StopWritesOnBgsaveError = yes(r.StopWritesOnBgsaveError);
  f.RdbCompression = yes(r.RdbCompression);
  f.RdbCheckSum = yes(r.RdbCheckSum);
  f.DbFileName = r.DbFileName;
  // Only the directory is made absolute; the dump's name is copied as written. "." resolves to the
  // working directory.
  return absPath(r.Dir, &f.Dir);
}

Error loadAppendOnlyMode(Config& c, Conf& f) {
  auto& a = c.aof;
  f.AppendFileName = a.AppendFileName;
  // Set from the setting alone: the state in the record being replaced is not carried over.
  f.AppendOnly.store(yes(a.AppendOnly) ? AOF_ON : AOF_OFF);
  f.AppendFSync = StringToAppendFSyncType(a.AppendFSync);
  f.AutoAofRewritePercentage = a.AutoAofRewritePercentage;
  if (Error e = GetAutoAofRewriteMinSize(c, &f.AutoAofRewriteMinSize); !e.ok()) return e;
  f.AofNoFsyncOnRewrite = yes(a.AofNoFsyncOnRewrite);
  f.AofLoadTruncated = yes(a.AofLoadTruncated);
  f.AofUseRdbPreamble = yes(a.AofUseRdbPreamble);
  return {};
}

Error loadSecurity(Config& c, Conf& f) {
  auto& s = c.security;
  f.RequirePass = s.RequirePass;
  f.ACLPubsubDefault = s.ACLPubsubDefault;
  f.ACLLogMaxLen = s.ACLLogMaxLen;
  return absPath(s.ACLFile, &f.ACLFile);
}

Error loadAdvanced(Config& c, Conf& f) {
  if (Error e = GetClientQueryBufferLimit(c, &f.ClientQueryBufferLimit); !e.ok()) return e;
  if (Error e = GetProtoMaxBulkLen(c, &f.ProtoMaxBulkLen); !e.ok()) return e;
  f.GoroutineMaxCpuNum = c.adv.GoroutineMaxCpuNum;
  return {};
}

Error loadNotify(Config& c, Conf& f) {
  // The parser's error goes straight back to loadConf, which drops the record.
  return KeyspaceEventsStringToFlags(c.eventNotify.NotifyKeyspaceEvents, &f.NotifyKeyspaceEvents);
}

// Fills the lazy-free fields as well as the replication ones, so that section has no step of its
// own.
Error loadReplication(Config& c, Conf& f) {
  auto& r = c.repl;
  f.Replicaof = r.Replicaof;
  f.ReplTimeout = r.ReplTimeout;
  f.ReplDisklessSync = false;
  f.MinReplicasToWrite = r.MinReplicasToWrite;
  f.MinReplicasMaxLag = r.MinReplicasMaxLag;
  f.MasterAuth = r.MasterAuth;
  f.ReplicaAnnounceIp = r.ReplicaAnnounceIp;
  f.ReplicaAnnouncePort = r.ReplicaAnnouncePort;
  f.ReplicaReadOnly = yes(r.ReplicaReadOnly);
  f.ReplDisableTcpNoDelay = yes(r.ReplDisableTcpNoDelay);
  f.ReplDisklessSyncDelay = 5;
  f.ReplPingSlavePeriod = r.ReplPingSlavePeriod;
  f.ReplServeStaleData = yes(r.ReplServeStaleData);
  if (Error e = GetReplBacklogSize(c, &f.ReplBacklogSize); !e.ok()) return e;
  f.ReplBacklogTTL = r.ReplBacklogTTL;
  f.ReplicaPriority = r.ReplicaPriority;
  auto& l = c.lazyFree;
  f.LazyEviction = yes(l.LazyEviction);
  f.LazyExpire = yes(l.LazyExpire);
  f.LazyServerDel = yes(l.LazyServerDel);
  f.ReplicaLazyFlush = yes(l.ReplicaLazyFlush);
  f.LazyUserDel = yes(l.LazyUserDel);
  return {};
}

Error loadCluster(Config& c, Conf& f) {
  auto& k = c.cluster;
  f.ClusterEnabled = yes(k.ClusterEnabled);
  f.ClusterConfigFile = GetClusterConfigFile(c);
  f.ClusterNodeTimeout = k.ClusterNodeTimeout;
  f.ClusterReplicaValidityFactor = k.ClusterReplicaValidityFactor;
  f.ClusterMigrationBarrier = k.ClusterMigrationBarrier;
  f.ClusterRequireFullCoverage = yes(k.ClusterRequireFullCoverage);
  f.ClusterReplicaNoFailover = yes(k.ClusterReplicaNoFailover);
  f.ClusterAnnounceIp = k.ClusterAnnounceIp;
  f.ClusterAnnouncePort = k.ClusterAnnouncePort;
  f.ClusterAnnounceTlsPort = k.ClusterAnnounceTlsPort;
  f.ClusterAnnounceBusPort = k.ClusterAnnounceBusPort;
  return {};
}

Error loadProxy(Config& c, Conf& f) {
  auto& p = c.proxy;
  f.ProxyEnabled = read::ToLower(p.Enabled) == "yes";
  f.ProxyCriptEnabled = p.CriptEnabled == "yes";
  f.ProxyBind = p.Bind;
  f.ProxyPort = p.Port;
  f.Proxy2IP = p.Proxy2IP;
  f.Proxy2Port = p.Proxy2Port;
  f.ProxyGMflag = p.GMflag;
  // Kept as written, so a relative path is not tied to a directory here; the exporter's and SSL
  // paths are copied the same way.
  f.ProxyCertPath = p.CertPath;
  return {};
}

Error loadSSL(Config& c, Conf& f) {
  auto& s = c.ssl;
  f.SSLEnabled = s.Enable;
  f.SSLPort = s.Port;
  f.SSLTlsKeyFile = s.TlsKeyFile;
  f.SSLTlsCertFile = s.TlsCertFile;
  f.SSLTlsCaCertFile = s.TlsCaCertFile;
  f.SSLTlsCaCertDir = s.TlsCaCertDir;
  f.SSLTlsClientCertFile = s.TlsClientCertFile;
  f.SSLTlsClientKeyFile = s.TlsClientKeyFile;
  f.SSLTlsAuthClient = s.TlsAuthClients;
  f.SSLTlsReplication = s.TlsReplication;
  f.SSLTlsCluster = s.TlsCluster;
  return {};
}

}  // namespace

// Steps run in a fixed order, which decides the error reported when several settings are bad. A
// failed build discards the half-filled record and leaves `out` alone, but worker counts already
// raised to 1 stay so in `c`.
Error loadConf(Config& c, std::shared_ptr<Conf>* out) {
  auto f = std::make_shared<Conf>();
  using Step = Error (*)(Config&, Conf&);
  static constexpr Step head[] = {loadNetwork, loadGeneral, loadMemoryManagement, loadSnapShotting,
                                  loadAppendOnlyMode, loadSecurity};
  for (Step s : head)
    if (Error e = s(c, *f); !e.ok()) return e;
  f->SlowLogSlowerThan = c.slowLog.SlowLogSlowerThan;
  f->SlowLogMaxLen = c.slowLog.SlowLogMaxLen;
  f->LuaTimeLimit = c.script.LuaTimeLimit;
  f->LuaMaxLocalVarNum = c.script.LuaMaxLocalVarNum;
  static constexpr Step middle[] = {loadAdvanced, loadNotify, loadReplication, loadCluster, loadProxy};
  for (Step s : middle)
    if (Error e = s(c, *f); !e.ok()) return e;
  f->ExporterEnalbed = c.exporter.Enabled;
  f->ExporterBind = c.exporter.Bind;
  f->ExpoterPort = c.exporter.Port;
  f->MetricsPath = c.exporter.MetricsPath;
  f->ExporterNameSpace = c.exporter.NameSpace;
  f->ExporterConnectionTimeout = c.exporter.ConnectionTimeout;
  f->ExporterExportClientList = c.exporter.ExportClientList;
  f->ExporterCheckStreams = c.exporter.CheckStreams;
  f->ExporterEnableHTTPS = c.exporter.EnableHTTPS;
  f->ExporterCertPath = c.exporter.CertPath;
  f->Ip = c.ipTable.Ip;
  f->Segment = c.ipTable.Segment;
  // Copies the table, so a later change to the sectioned record cannot reach readers of this one.
  f->RenameCommand = std::make_shared<const StringMap>(c.security.RenameCommand);
  if (Error e = loadSSL(c, *f); !e.ok()) return e;
  // Comes last because it compares the finished record's file settings, which the steps above must
  // have filled and resolved first.
  if (Error e = CheckDistinctFiles(*f, ConfFilePath()); !e.ok()) return e;
  *out = std::move(f);
  return {};
}

}  // namespace velk::conf
