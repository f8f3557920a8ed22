#pragma once
// The sectioned configuration record, its field declarations, the loader
// (defaults, file, environment), the section checks, and the CONFIG SET and
// CONFIG REWRITE back-ends.
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conf/errors.h"
#include "util/read/read.h"

namespace velk::conf {

using read::Duration;
using read::StringList;
using read::StringMap;

struct networkConfig {
  StringList Bind;
  int64_t Port = 0;
  int64_t MaxClients = 0;
  int64_t Timeout = 0;
  int64_t TcpKeepAlive = 0;
  int64_t IOReadGoroutineNum = 0;
  int64_t IOWriteGoroutineNum = 0;
  std::string IOGoroutineDoReads;
  int64_t ReadonlyProGoNum = 0;
};

struct generalConfig {
  int64_t Databases = 0;
  std::string LogLevel;
  std::string LogFile;
};

struct memoryManagementConfig {
  std::string MaxMemory;
  std::string MaxMemoryPolicy;
  int64_t MaxMemorySamples = 0;
  float LFULogFactor = 0;
  float LFUDecayTime = 0;
  std::string ReplSlaveIgnoreMaxMemory;
  int64_t PoolSliceSize = 0;
  int64_t PoolSliceNum = 0;
  int64_t PoolNewWorkerNum = 0;
};

struct securityConfig {
  std::string RequirePass;
  std::string ACLFile;
  std::string ACLPubsubDefault;
  int64_t ACLLogMaxLen = 0;
  StringMap RenameCommand;
};

struct rdbConfig {
  StringList Save;
  std::string StopWritesOnBgsaveError;
  std::string RdbCompression;
  std::string RdbCheckSum;
  std::string DbFileName;
  std::string AppendFileName;
  std::string Dir;
};

struct aofConfig {
  std::string AppendOnly;
  std::string AppendFileName;
  std::string AppendFSync;
  int64_t AutoAofRewritePercentage = 0;
  std::string AutoAofRewriteMinSize;
  std::string AofNoFsyncOnRewrite;
  std::string AofLoadTruncated;
  std::string AofUseRdbPreamble;
};

struct advancedConfig {
  std::string ClientQueryBufferLimit;
  std::string ProtoMaxBulkLen;
  int64_t GoroutineMaxCpuNum = 0;
};

struct scriptConfig {
  int64_t LuaTimeLimit = 0;
  int64_t LuaMaxLocalVarNum = 0;
};

struct eventNotificationConfig {
  std::string NotifyKeyspaceEvents;
};

struct slowLogConfig {
  int64_t SlowLogSlowerThan = 0;
  int64_t SlowLogMaxLen = 0;
};

struct replConfig {
  std::string Replicaof;
  std::string MasterAuth;
  int64_t ReplTimeout = 0;
  std::string ReplServeStaleData;
  int64_t MinReplicasToWrite = 0;
  int64_t MinReplicasMaxLag = 0;
  std::string ReplicaReadOnly;
  std::string ReplicaAnnounceIp;
  int64_t ReplicaAnnouncePort = 0;
  std::string ReplDisableTcpNoDelay;
  int64_t ReplPingSlavePeriod = 0;
  std::string ReplBacklogSize;
  int64_t ReplBacklogTTL = 0;
  int64_t ReplicaPriority = 0;
};

struct lazyFreeConfig {
  std::string LazyEviction;
  std::string LazyExpire;
  std::string LazyServerDel;
  std::string ReplicaLazyFlush;
  std::string LazyUserDel;
};

struct clusterConfig {
  std::string ClusterEnabled;
  std::string ClusterConfigFile;
  int64_t ClusterNodeTimeout = 0;
  int64_t ClusterReplicaValidityFactor = 0;
  int64_t ClusterMigrationBarrier = 0;
  std::string ClusterRequireFullCoverage;
  std::string ClusterReplicaNoFailover;
  std::string ClusterAnnounceIp;
  int64_t ClusterAnnouncePort = 0;
  int64_t ClusterAnnounceTlsPort = 0;
  int64_t ClusterAnnounceBusPort = 0;
};

struct proxyConfig {
  std::string Enabled;
  std::string Bind;
  int64_t Port = 0;
  std::string Proxy2IP;
  int64_t Proxy2Port = 0;
  std::string CriptEnabled;
  int64_t GMflag = 0;
  std::string CertPath;
};

struct PromethuesExporterConfig {
  bool Enabled = false;
  std::string Bind;
  int64_t Port = 0;
  std::string NameSpace;
  std::string MetricsPath;
  Duration ConnectionTimeout{0};
  bool ExportClientList = false;
  std::string ConfigCommandName;
  std::string CheckStreams;
  bool EnableHTTPS = false;
  std::string CertPath;
};

struct iptableConfig {
  StringList Ip;
  StringList Segment;
};

struct SSLConfig {
  bool Enable = false;
  int64_t Port = 0;
  std::string TlsCertFile;
  std::string TlsKeyFile;
  std::string TlsCaCertFile;
  std::string TlsCaCertDir;
  std::string TlsClientCertFile;
  std::string TlsClientKeyFile;
  std::string TlsAuthClients;
  bool TlsReplication = false;
  bool TlsCluster = false;
};

// The sectioned record. The root record the file is read into has the
// same shape, so one type serves both.
struct Config {
  networkConfig network;
  generalConfig general;
  memoryManagementConfig memoryManagement;
  securityConfig security;
  rdbConfig rdb;
  aofConfig aof;
  advancedConfig adv;
  scriptConfig script;
  eventNotificationConfig eventNotify;
  slowLogConfig slowLog;
  replConfig repl;
  lazyFreeConfig lazyFree;
  clusterConfig cluster;
  proxyConfig proxy;
  PromethuesExporterConfig exporter;
  iptableConfig ipTable;
  SSLConfig ssl;
};
using VELK = Config;

// Sections in member order.
enum class Sec {
  Network,
  General,
  MemoryManagement,
  Security,
  SnapShotting,
  AppendOnlyMode,
  Advanced,
  Script,
  EventNotify,
  SlowLog,
  Replication,
  LazyFree,
  Cluster,
  Proxy,
  Prometheus,
  IPTable,
  SSL,
};
inline constexpr int kSectionCount = 17;

// What a setting takes. Numbers come with the range their code holds: no
// product, sum or narrowing of a value within it overflows, and no limit in
// it shuts every client out. Every door (the file, the environment, CONFIG
// SET) checks a value against it, in the section check.
struct Values {
  enum Kind : uint8_t {
    Text,   // a text, list or table: `words` says what it takes
    Int,    // an integer from lo to hi
    Bytes,  // a size text (Memtoll) of blo to bhi bytes
    Real,   // a finite float from flo to fhi
    Time,   // a duration from lo to hi nanoseconds
  };
  Kind kind = Text;
  int64_t lo = 0, hi = 0;
  uint64_t blo = 0, bhi = 0;
  float flo = 0, fhi = 0;
  bool loOpen = false, hiOpen = false;  // Real and Time: the end itself is refused
  // Text: the values taken, in words; a number: what a value with a meaning
  // of its own (often 0) means, or empty.
  std::string_view words;
  // The refusal of a value below the range (NaN too), or of a text; none:
  // a text naming the setting.
  const Error* err = nullptr;
  const Error* errAbove = nullptr;  // above the range; none: a text naming the setting
};

// One field of a section with its declarations.
struct FieldDecl {
  std::string_view name;
  std::string_view dudod;  // classic key; empty: none
  std::string_view env;
  std::string_view def;
  bool modify;
  std::string_view annotation;  // comment written above the field
  read::Kind kind;
  void* (*addr)(Config&);
  Values values;
};

struct SectionDecl {
  Sec id;
  std::string_view fileName;  // YAML key and rewrite header
  std::string_view altName;   // another accepted YAML key, or empty
  std::span<const FieldDecl> fields;
  Error (*check)(Config&);  // validates and normalises the section
  bool classicKeys;         // CONFIG SET also matches classic keys
  bool emptyListQuoted;     // an empty list is rewritten as `Name: ""`
};

const SectionDecl& Section(Sec s);
std::span<const SectionDecl> Sections();  // member order
// Every field of `c` as the read passes see it, in member order, named
// "Section.Field" with what it takes.
std::vector<read::FieldRef> FieldRefs(Config& c);

// --- What each setting takes ----------------------------------------------------

// The shortest decimal that reads back (at 64 bits, as the settings are
// read) as `v` exactly.
std::string RealText(float v);
// "Section.Field".
std::string QualifiedName(const SectionDecl& s, const FieldDecl& f);
// What the setting takes, in words: "0 to 65535", "a size of 1mb to
// 4294967296gb", "\"yes\" or \"no\"" and the like, with what a special value
// means.
std::string ValuesText(const FieldDecl& f);
// " (Section.Field allows ...)": the tail of a refusal of the setting.
std::string Allows(const SectionDecl& s, const FieldDecl& f);
// The value of a numeric setting (Int, Bytes, Real, Time) against its range;
// an error naming the setting and its range otherwise.
Error CheckValue(const SectionDecl& s, const FieldDecl& f, Config& c);
// The field CONFIG SET changes for `param` (lower case), and its section;
// null when none.
const FieldDecl* SettableField(std::string_view param, const SectionDecl** section = nullptr);

// --- Loading ---------------------------------------------------------------

// The file names tried, in order, when the configuration path is empty.
inline constexpr std::string_view defaultValues[] = {"conf.yaml", "conf.yml", "dudod.conf"};

Error Unmarshal(const std::string& path, Config* root);
std::string getDefaultConfig(const std::string& path);
// The settings a file gives a value, in the order read.
using FileSettings = std::vector<const FieldDecl*>;
// Reads a YAML or ".conf" file into `root`; `given` gets the settings it
// gives. Unknown sections and keys are named in a warning line.
Error getFileValues(const std::string& path, Config* root, FileSettings* given);
// Takes the given settings of `file` over `dst`, whatever their value
// (false, 0 and empty too); table entries key by key.
void mergeFileValues(Config& dst, Config& file, const FileSettings& given);
StringList ToSave(const StringList& save);
void SetDefaultPort(Config& c);
Error CheckConfig(Config& c);

// Loads, checks, converts and publishes the configuration. Returns an
// empty text on success, else the error text for standard error.
std::string InitConfig(const std::string& path);

// The one sectioned record; valid after InitConfig.
Config& GetConfig();
bool HaveConfig();
// The file the configuration was read from (after the default-name
// lookup); empty when none was read.
const std::string& ConfFilePath();

// --- Checks ------------------------------------------------------------------

Error CheckSection(Config& c, Sec s);
// Brings a switch text to "yes"/"no"; false when it is neither.
bool normaliseSwitch(std::string& v);
bool IsIP(std::string_view s);
bool IsCIDR(std::string_view s);
bool IsPort(int64_t v);
// The count of bytes of a size text (Memtoll); an overflowing value is an error.
Error SizeBytes(std::string_view text, uint64_t* out);
// PathExists: true when the path can be examined; false without error when
// it does not exist; false with the system error otherwise.
bool PathExists(const std::string& path, std::string* err);

// The open-files limit as adjustOpenFilesLimit sees it.
struct NoFileLimitOps {
  // Reads soft and hard limits; false with the system error text.
  std::function<bool(uint64_t* soft, uint64_t* hard, std::string* err)> get;
  // Sets both limits to `v`; false on failure.
  std::function<bool(uint64_t v)> set;
  // Receives the notices written to standard output.
  std::function<void(const std::string&)> notice;
};
const NoFileLimitOps& SystemNoFileLimit();
inline constexpr uint64_t CONFIG_MIN_RESERVED_FDS = 32;
inline constexpr uint64_t MaxNoFileLimit = 1048544;
inline constexpr int64_t MaxIOGroutineNum = 256;
// Every database has a slot allocated at start, so the count is bounded.
inline constexpr int64_t MaxDatabasesNum = 1048576;
inline constexpr size_t CONFIG_AUTHPASS_MAX_LEN = 512;
Error adjustOpenFilesLimit(networkConfig& n, const NoFileLimitOps& ops = SystemNoFileLimit());

// --- CONFIG SET and CONFIG REWRITE ---------------------------------------------

// A section's setter: the common rule with the section's departures.
Error SetSectionField(Config& c, Sec s, std::string_view name, std::string_view value);
// Offers `name` to the sections in order, and on success builds and
// publishes a new runtime record. `name` is expected in lower case.
Error SetConfigField(Config& c, std::string_view name, std::string_view value);
Error SetConfigField(std::string_view name, std::string_view value);  // GetConfig()
// The reply to a CONFIG SET that SetConfigField refused with `e`: the
// parameter unsupported, the dbfilename text, or the invalid argument with
// what the setting takes.
std::string SetRefusal(std::string_view param, std::string_view value, const Error& e);

std::string RewriteSection(const Config& c, Sec s, std::string_view master);
std::string RewriteConfig(const Config& c, std::string_view master);
std::string RewriteConfig(std::string_view master);  // GetConfig()

// Writes RewriteConfig's text over `path`: a temporary file in the same
// directory with the original's permission bits (0600 when there is none),
// synced, then renamed over it. A ".conf" path is refused and left alone.
Error RewriteConfigFile(const std::string& path, const std::string& text);

// Quotes a text as a YAML double-quoted scalar.
std::string quoteYAML(std::string_view s);

}  // namespace velk::conf
