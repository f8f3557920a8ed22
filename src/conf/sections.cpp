// Field declarations of every section. One table per section drives the
// default, file, environment and ".conf" passes, CONFIG SET and REWRITE,
// and says what each setting takes.
#include <cfloat>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "conf/config.h"
#include "conf/checks.h"
#include "util/socket.h"

namespace velk::conf {

namespace {

// Takes the value type out of a pointer to member, so that a row need not state it. The primary
// template has no body: an argument that is not a pointer to member fails to compile.
template <class M>
struct memberType;
template <class C, class T>
struct memberType<T C::*> {
  using type = T;
};

// Turns a member's C++ type into the tag stored in its row, since the row's address function
// returns a bare void pointer. The match is exact: an int or a double member is not taken for a
// near kind but stops the build.
template <class T>
constexpr read::Kind kindOf() {
  if constexpr (std::is_same_v<T, bool>) return read::Kind::Bool;
  else if constexpr (std::is_same_v<T, int64_t>) return read::Kind::Int64;
  else if constexpr (std::is_same_v<T, float>) return read::Kind::Float32;
  else if constexpr (std::is_same_v<T, Duration>) return read::Kind::Duration;
  else if constexpr (std::is_same_v<T, std::string>) return read::Kind::String;
  else if constexpr (std::is_same_v<T, StringList>) return read::Kind::StringList;
  else {
    // The condition depends on T, so it is tested only for a type that reaches this last branch.
    static_assert(std::is_same_v<T, StringMap>, "unsupported field kind");
    return read::Kind::StringMap;
  }
}

// The kind of values a field of `kind` declares: every number a range.
constexpr bool valuesFit(read::Kind kind, Values::Kind v) {
  // Ties the way a value is stored to the way its limits are written. A Float32 row given ints(),
  // for instance, would fill lo and hi but leave flo and fhi at their defaults; the result is
  // false and field stops the build.
  switch (kind) {
    case read::Kind::Int64: return v == Values::Int;
    case read::Kind::Float32: return v == Values::Real;
    case read::Kind::Duration: return v == Values::Time;
    // Sizes such as "64mb" keep their unit in a string, so a Bytes range belongs to a String field
    // and not to an Int64 one.
    case read::Kind::String: return v == Values::Text || v == Values::Bytes;
    default: return v == Values::Text;
  }
}

// One function is generated per setting, with both member pointers fixed as template arguments.
// Its address can therefore stand in a constexpr row, and it works for whichever Config is passed
// in: the tables describe where a setting lies and hold no current values.
template <auto S, auto M>
void* addrOf(Config& c) {
  // The type is lost here; whoever uses the pointer has to cast it back by the kind in the same
  // row.
  return &((c.*S).*M);
}

// Builds one row. The stored kind and the address function both come from M, so they cannot
// disagree; `values` is the part a row could get wrong, and it is tested here. The texts passed in
// must be literals or other static text, because the tables last for the whole run.
template <auto S, auto M>
constexpr FieldDecl field(std::string_view name, std::string_view dudod, std::string_view env,
                          std::string_view def, bool modify, std::string_view annotation, Values values) {
  using T = typename memberType<decltype(M)>::type;
  // Thrown while the tables are made at compile time: the build fails.
  if (!valuesFit(kindOf<T>(), values.kind)) throw std::logic_error("a setting declares values of another kind");
  // The braces fill the members by position. Several neighbours are strings, so a changed order
  // would compile and mix up, say, the environment name and the default.
  return FieldDecl{name, dudod, env, def, modify, annotation, kindOf<T>(), &addrOf<S, M>, values};
}

// What settings take.

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t kUint64Max = std::numeric_limits<uint64_t>::max();
// Counts and times the code multiplies, or hands on as an int, are held to
// an int's range: their products (ClusterNodeTimeout x
// ClusterReplicaValidityFactor, ReplTimeout x 1000, ...) stay far within 64
// bits.
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr int64_t kPortMax = 65535;
// The largest finite float: infinity lies above it and so outside a range that ends here.
constexpr float kFloatMax = FLT_MAX;
// Durations are counted in nanoseconds. 200 * kSecond is 200,000,000,000, beyond 32 bits, so the
// constant has to be 64 bits wide.
constexpr int64_t kSecond = 1000000000;
// A request limit below this would refuse requests as short as a command
// name and its key.
constexpr uint64_t kMinRequestLimit = 1ull << 20;
// A bulk's length and its line end stay within 63 bits, and twice it with a
// cluster bus frame's head within 64.
constexpr uint64_t kMaxBulkLen = 1ull << 62;
// The backlog's write index and its size add within 63 bits.
constexpr uint64_t kMaxBacklog = 1ull << 62;

// `err` belongs to the low end and `above` to the high end. MaxClients gives both: -1 is
// ErrMaxClients, a number over MaxNoFileLimit is ErrMaxClientsTooLarge. The row stores just the
// addresses of the errors, which are compile-time constants although the Error objects are built
// at start-up.
constexpr Values ints(int64_t lo, int64_t hi, std::string_view note, const Error* err = nullptr,
                      const Error* above = nullptr) {
  return {.kind = Values::Int, .lo = lo, .hi = hi, .words = note, .err = err, .errAbove = above};
}

// A port: 0 to 65535, the same error at both ends.
constexpr Values ports(std::string_view note, const Error* err = nullptr) { return ints(0, kPortMax, note, err, err); }

// Sizes have unsigned bounds of their own, blo and bhi, because MaxMemory and
// ClientQueryBufferLimit go up to kUint64Max, which a signed bound cannot hold. The bounds are
// plain byte counts even though the field holds text with a unit.
constexpr Values bytes(uint64_t lo, uint64_t hi, std::string_view note, const Error* err = nullptr) {
  return {.kind = Values::Bytes, .blo = lo, .bhi = hi, .words = note, .err = err};
}

// loOpen leaves out the lower end itself: with lo at 0, LFULogFactor (open) refuses 0 and takes
// 0.5, while LFUDecayTime (closed) takes both.
constexpr Values reals(float lo, float hi, bool loOpen, std::string_view note, const Error* err) {
  return {.kind = Values::Real, .flo = lo, .fhi = hi, .loOpen = loOpen, .words = note, .err = err};
}

// A duration below `hi` nanoseconds.
constexpr Values times(int64_t lo, int64_t hi, std::string_view note, const Error* above) {
  // The low end has no error because the one row that uses this starts at kInt64Min, below which
  // no value lies.
  return {.kind = Values::Time, .lo = lo, .hi = hi, .hiOpen = true, .words = note, .errAbove = above};
}

// There is no range here: `words` tells the reader what is taken, and a rule stated in it needs
// code elsewhere to hold it. The kind is not set, so this counts on the default of Values being
// Text.
constexpr Values text(std::string_view words, const Error* err = nullptr) { return {.words = words, .err = err}; }

// The rows with this note default to "yes" or "no", those with kBool to "true" or "false"; a new
// row has to pair its default with the right note.
constexpr std::string_view kSwitch = "\"yes\" or \"no\", quoted in YAML (an unquoted yes reads as true)";
constexpr std::string_view kBool = "true or false";
constexpr std::string_view kAnyText = "any text";
constexpr std::string_view kAddress = "an IPv4 or IPv6 address";
constexpr std::string_view kAddresses = "IPv4 or IPv6 addresses";
constexpr std::string_view kFileName = "a file name without a path";
// In the flat form the numbers pair up from the left: "900 1 300 10" is 900 seconds with 1 change,
// then 300 seconds with 10, the same two rules as "900 1,300 10".
constexpr std::string_view kSaveRules =
    "rules \"<seconds> <changes>\" such as \"900 1\"; several are written \"900 1,300 10\" in YAML and the "
    "environment, as save lines or \"900 1 300 10\" in a .conf file and CONFIG SET; none: no snapshots";

constexpr bool Y = true;   // changeable by CONFIG SET
constexpr bool N = false;  // not changeable

// #m makes the member's name the setting's name as well, so renaming a member renames the setting.
// The same m forms the member pointer, which keeps name and address together.
#define F(sec, type, m, dudod, env, def, mod, ann, values) \
  field<&Config::sec, &type::m>(#m, dudod, env, def, mod, ann, values)

// Fixes the section and its struct; the rest of a row follows in the order dudod name, environment
// name, default, modify, annotation, values. The macros of the later tables work the same way,
// except that PRX, PROM and TLS fill in an empty dudod name themselves.
#define NET(m, ...) F(network, networkConfig, m, __VA_ARGS__)
// The three worker counts start at kInt64Min, since 0 and negative numbers are taken and count as
// 1; they name an error for the upper end alone. Listener and worker settings are marked N, while
// MaxClients, Timeout and TcpKeepAlive may change during a run.
constexpr FieldDecl kNetwork[] = {
    NET(Bind, "bind", "NETWORK_BIND", "0.0.0.0", N,
        "# Addresses to listen on, IPv4 or IPv6; several may be given",
        text(kAddresses)),
    NET(Port, "port", "NETWORK_PORT", "", N,
        "# Client port, 0 to 65535; 0 listens on the TLS port only when TLS is on, else takes 6359",
        ports("0 listens on the TLS port only when TLS is on, else takes 6359", &ErrPort)),
    NET(MaxClients, "maxclients", "NETWORK_MAX_CLIENTS", "0", Y,
        "# Most clients connected at once; 0 takes the open-files limit less 32",
        ints(0, MaxNoFileLimit, "0 takes the open-files limit less 32", &ErrMaxClients, &ErrMaxClientsTooLarge)),
    NET(Timeout, "timeout", "NETWORK_TIMEOUT", "0", Y,
        "# Seconds a client may stay idle before it is closed; 0 never closes",
        ints(0, kInt64Max, "0 never closes", &ErrTimeout)),
    NET(TcpKeepAlive, "tcp-keepalive", "NETWORK_TCP_KEEPALIVE", "300", Y,
        "# TCP keep-alive interval in seconds; must be above 0",
        ints(1, util::kMaxKeepAliveIdle, "", &ErrTcpKeepAlive)),
    NET(IOReadGoroutineNum, "io-read-threads", "NETWORK_IO_READ_GROUTINE_NUM", "12", N,
        "# I/O workers that read requests, at most 256; 0 counts as 1",
        ints(kInt64Min, MaxIOGroutineNum, "0 or less counts as 1", nullptr, &ErrIOGroutineNum)),
    NET(IOWriteGoroutineNum, "io-write-threads", "NETWORK_IO_WRITE_GROUTINE_NUM", "15", N,
        "# I/O workers that write replies, at most 256; 0 counts as 1",
        ints(kInt64Min, MaxIOGroutineNum, "0 or less counts as 1", nullptr, &ErrIOGroutineNum)),
    NET(IOGoroutineDoReads, "io-threads", "NETWORK_IO_GROUTINE_DO_READS", "yes", N,
        "# Whether the I/O workers also read and parse requests: \"yes\" or \"no\"",
        text(kSwitch, &ErrIOGoroutineDoReadsEnabled)),
    NET(ReadonlyProGoNum, "", "NETWORK_READ_ONLY_PRO_GO_NUM", "4", N,
        "# Read-command workers; 0 counts as 1",
        ints(kInt64Min, MaxIOGroutineNum, "0 or less counts as 1", nullptr, &ErrReadonlyProGoNum)),
};

#define GEN(m, ...) F(general, generalConfig, m, __VA_ARGS__)
// Databases has an error for each end: 0 gives ErrDatabases, a count over MaxDatabasesNum gives
// ErrDatabasesTooMany. LogLevel is the one setting here that CONFIG SET may change, and its extra
// names fold into the five levels: "verbose" means the same as "debug".
constexpr FieldDecl kGeneral[] = {
    GEN(Databases, "databases", "GENERAL_DATABASES", "16", N,
        "# Number of logical databases, numbered from 0",
        ints(1, MaxDatabasesNum, "", &ErrDatabases, &ErrDatabasesTooMany)),
    GEN(LogLevel, "loglevel", "GENERAL_LOG_LEVEL", "info", Y,
        "# Lowest level written to the log: debug, info, warn, error or fatal",
        text("debug, info, warn, error or fatal; notice, verbose and warning read as info, debug and warn", &ErrLogLevel)),
    GEN(LogFile, "logfile", "GENERAL_LOG_FILE", "", N,
        "# Log file path; empty writes to standard output only",
        text("a file path; empty: standard output only")),
};

#define MEM(m, ...) F(memoryManagement, memoryManagementConfig, m, __VA_ARGS__)
// An annotation of several lines repeats the # after each line break, because it is YAML comment
// text and a continuation without it would read as content. The three Pool settings still declare
// a range and share one error, although by their annotations they have no effect.
constexpr FieldDecl kMemoryManagement[] = {
    MEM(MaxMemory, "maxmemory", "MEMORY_MANAGEMENT_MAX_MEMORY", "0", Y,
        "# Memory limit; 0 means none. Units: b, k (1000), kb (1024), m, mb, g, gb\n"
        "  # such as \"100mb\"; a number without unit counts bytes",
        bytes(0, kUint64Max, "0 no limit")),
    MEM(MaxMemoryPolicy, "maxmemory-policy", "MEMORY_MANAGEMENT_MAX_MEMORY_POLICY", "volatile-lru", Y,
        "# Eviction policy at the memory limit: volatile-lru, volatile-lfu, volatile-ttl,\n"
        "  # volatile-random, allkeys-lru, allkeys-lfu, allkeys-random or noeviction",
        text("volatile-lru, volatile-lfu, volatile-ttl, volatile-random, allkeys-lru, allkeys-lfu, allkeys-random or noeviction", &ErrMaxMemoryPolicy)),
    MEM(MaxMemorySamples, "maxmemory-samples", "MEMORY_MANAGEMENT_MAX_MEMORY_SAMPLES", "5", Y,
        "# Keys sampled per eviction step; must be above 0",
        ints(1, kInt64Max, "", &ErrMaxMemorySamples)),
    MEM(LFULogFactor, "lfu-log-factor", "MEMORY_MANAGEMENT_LFU_LOG_FACTOR", "10.000000", Y,
        "# Growth factor of the LFU counter; a larger factor grows it more slowly",
        reals(0, kFloatMax, true, "", &ErrLFULogFactor)),
    MEM(LFUDecayTime, "lfu-decay-time", "MEMORY_MANAGEMENT_LFU_DECAY_TIME", "1.000000", Y,
        "# Minutes after which an idle LFU counter is halved",
        reals(0, kFloatMax, false, "0 never decays", &ErrLFUDecayTime)),
    MEM(ReplSlaveIgnoreMaxMemory, "replica-ignore-maxmemory", "MEMORY_MANAGEMENT_REPL_SLAVE_IGNORE", "yes", Y,
        "# Whether a replica ignores the memory limit: \"yes\" or \"no\"",
        text(kSwitch, &ErrReplSlaveIgnoreMaxMemory)),
    MEM(PoolSliceSize, "PoolSliceSize", "MEMORY_MANAGEMENT_POOL_SLICE_SIZE", "40", Y,
        "# Value objects per slice of the value pool: accepted, sizes nothing",
        ints(0, kInt64Max, "", &ErrPoolParamter)),
    MEM(PoolSliceNum, "PoolSliceNum", "MEMORY_MANAGEMENT_POOL_SLICE_NUM", "4000", Y,
        "# Number of slices the value pool starts with: accepted, sizes nothing",
        ints(0, kInt64Max, "", &ErrPoolParamter)),
    MEM(PoolNewWorkerNum, "PoolNewWorkNum", "MEMORY_MANAGEMENT_POOL_NEW_WORKER_NUM", "4", Y,
        "# Tasks that refill the value pool: accepted, start nothing (value records\n"
        "  # come from blocks of one size class each, allocated as keys are written)",
        ints(0, kInt64Max, "", &ErrPoolParamter)),
};

#define SECU(m, ...) F(security, securityConfig, m, __VA_ARGS__)
// RequirePass states its 512 bytes in words alone, so the number here, the one in the annotation
// and the code that tests the length have to be kept equal. In RenameCommand an empty new name has
// a meaning, the removal of the command, and is not a missing value.
constexpr FieldDecl kSecurity[] = {
    SECU(RequirePass, "requirepass", "SECURITY_REQUIRE_PASS", "", Y,
         "# Password of the default user for AUTH, at most 512 bytes; empty: none",
        text("at most 512 bytes; empty: none", &ErrRequirePass)),
    SECU(ACLFile, "aclfile", "SECURITY_ACL_FILE", "./users.acl", Y,
         "# Path of the ACL file",
        text("a file path")),
    SECU(ACLPubsubDefault, "acl-pubsub-default", "SECURITY_ACL_PUB_SUB", "allchannels", Y,
         "# Channel permission of new users: allchannels or resetchannels",
        text("allchannels or resetchannels", &ErrACLPubsubDefault)),
    SECU(ACLLogMaxLen, "acllog-max-len", "SECURITY_ACL_LOG_MAX_LEN", "128", Y,
         "# Most entries kept in the ACL log",
        ints(0, kInt64Max, "", &ErrACLLogMaxLen)),
    SECU(RenameCommand, "rename-command", "SECURITY_RENAME_COMMAND", "", Y,
         "# Command renames, command name to new name (letters only); an empty new\n"
         "  # name removes the command, such as  flushall: \"\"",
        text("command names to new names of letters only; an empty new name removes the command")),
};

#define RDB(m, ...) F(rdb, rdbConfig, m, __VA_ARGS__)
// Save is empty by default, so automatic snapshots are off until rules are given. AppendFileName
// has the same name and dudod name as a row of kAppendOnlyMode, but the two have separate members,
// defaults and errors; a search by either name without the section can meet both.
constexpr FieldDecl kSnapShotting[] = {
    RDB(Save, "save", "RDB_SAVE", "", Y,
        "# Snapshot rules \"<seconds> <changes>\": save when at least <changes> writes\n"
        "  # happened within <seconds>, such as \"900 1\"; no rules: no automatic snapshots",
        text(kSaveRules, &ErrSaveParam)),
    RDB(StopWritesOnBgsaveError, "stop-writes-on-bgsave-error", "RDB_STOP_WRITE_ON_BGSAVE_ERROR", "yes", Y,
        "# Whether writes are refused after a failed background save: \"yes\" or \"no\"",
        text(kSwitch, &ErrStopWritesOnBgsaveError)),
    RDB(RdbCompression, "rdbcompression", "RDB_COMPRESSION", "yes", Y,
        "# Whether snapshot strings are LZF-compressed: \"yes\" or \"no\"",
        text(kSwitch, &ErrRdbCompression)),
    RDB(RdbCheckSum, "rdbchecksum", "RDB_CHECK_SUM", "yes", N,
        "# Whether snapshots carry and check a CRC-64: \"yes\" or \"no\"",
        text(kSwitch, &ErrRdbCheckSum)),
    RDB(DbFileName, "dbfilename", "RDB_DB_FILE_NAME", "dump.rdb", Y,
        "# Snapshot file name, without a path",
        text(kFileName, &ErrDBFilename)),
    RDB(AppendFileName, "appendfilename", "RDB_APPEND_FILE_NAME", "appendonly.aof", N,
        "# A file name without a path; the append-only file takes its name from AppendOnlyMode",
        text(kFileName, &ErrAppendFileName)),
    RDB(Dir, "dir", "RDB_DIR", "./", Y,
        "# Working directory of the snapshot and append-only files; must exist and be writable",
        text("an existing directory the server may write in", &ErrDirNotExist)),
};

#define AOF(m, ...) F(aof, aofConfig, m, __VA_ARGS__)
// These rows have no environment name. Two settings decide an automatic rewrite together: with 100
// percent and "64mb", a file of 64 MB after the last rewrite is due at 128 MB, and a file below 64
// MB is not considered. AppendFSync also depends on AofNoFsyncOnRewrite, whose default "yes"
// suspends syncing during a background save or rewrite, even under always.
constexpr FieldDecl kAppendOnlyMode[] = {
    AOF(AppendOnly, "appendonly", "", "no", Y,
        "# Whether the append-only file is on: \"yes\" or \"no\"",
        text(kSwitch, &ErrAppendOnly)),
    AOF(AppendFileName, "appendfilename", "", "apendonly", N,
        "# Base name of the append-only files and their manifest",
        text("a file name without a path, blank or backslash", &ErrAofFilename)),
    AOF(AppendFSync, "appendfsync", "", "everysec", Y,
        "# fsync policy of the append-only file: always, everysec or no. Under always a\n"
        "  # reply leaves only once the writes before it are synced, except while\n"
        "  # AofNoFsyncOnRewrite is \"yes\" and a background save or rewrite runs",
        text("always, everysec or no", &ErrAppendFSync)),
    AOF(AutoAofRewritePercentage, "auto-aof-rewrite-percentage", "", "100", Y,
        "# Growth in percent over the size after the last rewrite that starts a rewrite",
        ints(0, kInt64Max, "0 turns automatic rewrites off", &ErrAutoAofRewritePercentage)),
    AOF(AutoAofRewriteMinSize, "auto-aof-rewrite-min-size", "", "64mb", Y,
        "# Smallest file that an automatic rewrite considers, such as \"64mb\"",
        bytes(0, kInt64Max, "", &ErrAutoAofRewriteMinSize)),
    AOF(AofNoFsyncOnRewrite, "no-appendfsync-on-rewrite", "", "yes", Y,
        "# Whether fsync is skipped while a background save or rewrite runs: \"yes\" or \"no\".\n"
        "  # \"yes\" weakens always: writes acknowledged during such a save (also the one\n"
        "  # for a replica's full sync, or a rewrite started by growth) may be lost to a\n"
        "  # power cut; \"no\" keeps the always promise at all times",
        text(kSwitch, &ErrAofNoFsyncOnRewrite)),
    AOF(AofLoadTruncated, "aof-load-truncated", "", "no", Y,
        "# \"yes\": a damaged file is loaded as far as it goes; \"no\": start-up fails",
        text(kSwitch, &ErrAofLoadTruncated)),
    AOF(AofUseRdbPreamble, "aof-use-rdb-preamble", "", "yes", Y,
        "# Whether base files are written in the snapshot format: \"yes\" or \"no\"",
        text(kSwitch, &ErrAofUseRdbPreamble)),
};

#define ADV(m, ...) F(adv, advancedConfig, m, __VA_ARGS__)
// The lower end of both sizes is 1,048,576 bytes, so "1mb" is just large enough and "512kb",
// 524,288 bytes, is too small. By default the longest bulk is half the query buffer limit, which
// leaves room for the rest of its request; raising the bulk limit calls for a look at the other.
constexpr FieldDecl kAdvanced[] = {
    ADV(ClientQueryBufferLimit, "client-query-buffer-limit", "CLIENT_QUERY_BUFFER_LIMIT", "1gb", Y,
        "# Largest query buffer of a client; a client beyond it is closed. It also\n"
        "  # bounds what a client keeps between requests (queued MULTI commands,\n"
        "  # watched keys, channels and patterns, each name counted twice plus its\n"
        "  # nodes): a WATCH, SUBSCRIBE or PSUBSCRIBE past it is refused whole",
        bytes(kMinRequestLimit, kUint64Max, "")),
    ADV(ProtoMaxBulkLen, "proto-max-bulk-len", "PROTO_MAX_BULK_LEN", "512mb", Y,
        "# Longest bulk string accepted in a request",
        bytes(kMinRequestLimit, kMaxBulkLen, "")),
    ADV(GoroutineMaxCpuNum, "goroutine-max-cpu-num", "GOROUTINE_MAX_CPU_NUM", "", N,
        "# Processors the process may use, at most the machine's count; 0 no limit",
        ints(0, kIntMax, "at most the processors available; 0 no limit", &ErrGoroutineMaxCpuNum)),
};

#define SCR(m, ...) F(script, scriptConfig, m, __VA_ARGS__)
// Script has no check function in kSections, so these ranges are all that the tables declare about
// its values.
constexpr FieldDecl kScript[] = {
    SCR(LuaTimeLimit, "lua-time-limit", "SCRIPT_LUA_TIME_LIMIT", "5000", Y,
        "# Script time limit in milliseconds; must be above 0",
        ints(1, kInt64Max, "", &ErrLuaTimeLimit)),
    SCR(LuaMaxLocalVarNum, "lua-max-local-var-num", "SCRIPT_LUA_MAX_LOCAL_VAR_NUM", "600", Y,
        "# Most local variables of a script; must be above 0",
        ints(1, kIntMax, "", &ErrLuaMaxLocalVarNum)),
};

#define EVT(m, ...) F(eventNotify, eventNotificationConfig, m, __VA_ARGS__)
// A stands for g$lshzxet and leaves out m, so key misses have to be asked for with m as well. K
// and E choose the form of the notice, the other letters its class: "Ex" asks for keyevent notices
// of expired keys.
constexpr FieldDecl kEventNotify[] = {
    EVT(NotifyKeyspaceEvents, "notify-keyspace-events", "EVENT_NOTIFY_KEY_SPACE", "", Y,
        "# Keyspace notification classes: K keyspace, E keyevent, g generic, $ string,\n"
        "  # l list, s set, h hash, z sorted set, x expired, e evicted, t stream,\n"
        "  # m key miss, A all of g$lshzxet; such as \"Ex\"; empty: no notifications",
        text("the letters K, E, g, $, l, s, h, z, x, e, t, m and A; empty: none", &ErrNotifyKeyspaceEvents)),
};

#define SLOW(m, ...) F(slowLog, slowLogConfig, m, __VA_ARGS__)
// The default of 10000 microseconds is 10 milliseconds. Because 0 switches logging off, 1 is the
// lowest threshold that logs anything. SlowLog has no check function either, so the ranges stand
// alone.
constexpr FieldDecl kSlowLog[] = {
    SLOW(SlowLogSlowerThan, "slowlog-log-slower-than", "SLOW_LOG_LOWER_THAN", "10000", Y,
         "# Commands running longer than this many microseconds are logged; 0 logs none",
        ints(0, kInt64Max, "0 logs none", &ErrSlowLogSlowerThan)),
    SLOW(SlowLogMaxLen, "slowlog-max-len", "SLOW_LOG_MAX_LEN", "128", Y,
         "# Most entries kept in the slow log; 0 keeps none",
        ints(0, kInt64Max, "0 keeps none", &ErrSlowLogMaxLen)),
};

#define REPL(m, ...) F(repl, replConfig, m, __VA_ARGS__)
// The largest ReplTimeout, 2,147,483,647 seconds, is 2,147,483,647,000 milliseconds, well inside
// 64 bits. By default PINGs go out every 10 seconds against a time-out of 60, so six periods fit
// into one time-out; bringing the two settings close together removes that margin.
// MinReplicasToWrite and MinReplicasMaxLag form one rule, and 0 in either switches it off.
constexpr FieldDecl kReplication[] = {
    REPL(Replicaof, "replicaof", "REPLICA_OF", "", N,
         "# Master to replicate from, \"<ip> <port>\"; empty: none",
        text("\"<address> <port>\", or empty: none", &ErrReplicaof)),
    REPL(MasterAuth, "masterauth", "REPL_MASTER_AUTH", "", Y,
         "# Password sent to the master",
        text(kAnyText)),
    REPL(ReplTimeout, "repl-timeout", "REPL_TIMEOUT", "60", Y,
         "# Replication time-out in seconds; must be above 0",
        ints(1, kIntMax, "", &ErrReplTimeout)),
    REPL(ReplServeStaleData, "replica-serve-stale-data", "REPL_SERVE_STALE_DATA", "yes", Y,
         "# Whether a replica serves reads while its link is down or syncing: \"yes\" or \"no\"",
        text(kSwitch, &ErrReplServeStaleData)),
    REPL(MinReplicasToWrite, "min-replicas-to-write", "REPL_MIN_REPLICAS_TO_WRITE", "0", Y,
         "# Fewest good replicas for a master to accept writes; 0 no rule",
        ints(0, kInt64Max, "0 no rule", &ErrMinReplicasToWrite)),
    REPL(MinReplicasMaxLag, "min-replicas-max-lag", "REPL_MIN_REPLICAS_MAX_LAG", "10", Y,
         "# Seconds without acknowledgement after which a replica is not good",
        ints(0, kInt64Max, "0 no rule", &ErrMinReplicasMaxLag)),
    REPL(ReplicaReadOnly, "replica-read-only", "REPL_READ_ONLY", "yes", Y,
         "# Whether a replica refuses writes: \"yes\" or \"no\"",
        text(kSwitch, &ErrReplicaReadOnly)),
    REPL(ReplicaAnnounceIp, "replica-announce-ip", "REPL_ANNOUNCE_IP", "", Y,
         "# Address a replica reports instead of its own (port forwarding, NAT)",
        text("an IPv4 or IPv6 address, or empty", &ErrReplicaAnnounceIp)),
    REPL(ReplicaAnnouncePort, "replica-announce-port", "REPL_ANNOUNCE_PORT", "0", Y,
         "# Port a replica reports instead of its own; 0 its own",
        ports("0 its own", &ErrReplicaAnnouncePort)),
    REPL(ReplDisableTcpNoDelay, "repl-disable-tcp-nodelay", "REPL_DISABLE_TCP_NO_DELAY", "no", N,
         "# Whether TCP no-delay is off on replica links after SYNC: \"yes\" or \"no\"",
        text(kSwitch, &ErrReplDisableTcpNoDelay)),
    REPL(ReplPingSlavePeriod, "repl-ping-replica-period", "REPL_PING_SLAVE_PERIOD", "10", Y,
         "# Seconds between the master's PINGs to its replicas; must be above 0",
        ints(1, kIntMax, "", &ErrReplPingSlavePeriod)),
    REPL(ReplBacklogSize, "repl-backlog-size", "REPL_BACK_LOG_SIZE", "1mb", Y,
         "# Size of the replication backlog, such as \"1mb\"",
        bytes(0, kMaxBacklog, "")),
    REPL(ReplBacklogTTL, "repl-backlog-ttl", "REPL_BACK_LOG_TTL", "3600", Y,
         "# Seconds without replicas after which a master frees its backlog",
        ints(0, kInt64Max, "0 never frees it", &ErrReplBacklogTTL)),
    REPL(ReplicaPriority, "replica-priority", "REPL_PRIORITY", "100", Y,
         "# Promotion priority in a failover; lower is preferred, 0 never promoted",
        ints(0, kIntMax, "0 never promoted", &ErrReplicaPriority)),
};

#define LAZY(m, ...) F(lazyFree, lazyFreeConfig, m, __VA_ARGS__)
// A row's three names are independent: LazyUserDel goes by that name, by lazyfree-lazy-user-flush
// and by LAZY_FREE_USER_DEL. Changing one leaves the others as they are.
constexpr FieldDecl kLazyFree[] = {
    LAZY(LazyEviction, "lazyfree-lazy-eviction", "LAZY_FREE_EVICTION", "no", Y,
         "# Free values of evicted keys in the background: \"yes\" or \"no\"",
        text(kSwitch, &ErrLazyEviction)),
    LAZY(LazyExpire, "lazyfree-lazy-expire", "LAZY_FREE_EXPIRE", "no", Y,
         "# Free values of expired keys in the background: \"yes\" or \"no\"",
        text(kSwitch, &ErrLazyExpire)),
    LAZY(LazyServerDel, "lazyfree-lazy-server-del", "LAZY_FREE_SERVER_DEL", "no", Y,
         "# Free values a command deletes implicitly in the background: \"yes\" or \"no\"",
        text(kSwitch, &ErrLazyServerDel)),
    LAZY(ReplicaLazyFlush, "replica-lazy-flush", "LAZY_FREE_FLUSH", "no", Y,
         "# A replica empties its data in the background before a full sync: \"yes\" or \"no\"",
        text(kSwitch, &ErrReplicaLazyFlush)),
    LAZY(LazyUserDel, "lazyfree-lazy-user-flush", "LAZY_FREE_USER_DEL", "no", Y,
         "# DEL and its relatives free like UNLINK: \"yes\" or \"no\"",
        text(kSwitch, &ErrLazyUserDel)),
};

#define CLU(m, ...) F(cluster, clusterConfig, m, __VA_ARGS__)
// ClusterNodeTimeout is the one row with a dudod name. The validity rule mixes seconds and
// milliseconds: the defaults give 10 s + 10 x 15,000 ms = 160 s. Factor and time-out both end at
// kIntMax, which holds their product to about 4.6 x 10^18, under the signed 64-bit limit of about
// 9.2 x 10^18.
constexpr FieldDecl kCluster[] = {
    CLU(ClusterEnabled, "", "CLUSTER_ENABLED", "no", N,
        "# Cluster mode: \"yes\" or \"no\"",
        text(kSwitch, &ErrClusterEnabled)),
    CLU(ClusterConfigFile, "", "CLUSTER_CONFIG_FILE", "./node.conf", N,
        "# The node's nodes file, unique per node and written by the node itself",
        text("a file path, one per node")),
    CLU(ClusterNodeTimeout, "cluster-node-timeout", "CLUSTER_NODE_TIMEOUT", "15000", Y,
        "# Node time-out in milliseconds; must be above 0",
        ints(1, kIntMax, "", &ErrClusterNodeTimeout)),
    CLU(ClusterReplicaValidityFactor, "", "CLUSTER_REPLICA_VALIDITY_FACTORY", "10", Y,
        "# A replica cut off for longer than ReplPingSlavePeriod + factor x ClusterNodeTimeout\n"
        "  # takes no part in a failover",
        ints(0, kIntMax, "0 no bound on the data's age", &ErrClusterReplicaValidityFactor)),
    CLU(ClusterMigrationBarrier, "", "CLUSTER_MIGRATION_BARRIER", "1", Y,
        "# Working replicas a master keeps before one may move to an orphaned master",
        ints(0, kInt64Max, "", &ErrClusterMigrationBarrier)),
    CLU(ClusterRequireFullCoverage, "", "CLUSTER_REQUIRE_FULL_COVERAGE", "no", Y,
        "# \"yes\": refuse service while any slot is unassigned; \"no\": keep serving",
        text(kSwitch, &ErrClusterRequireFullCoverage)),
    CLU(ClusterReplicaNoFailover, "", "CLUSTER_REPLICA_NO_FAILOVER", "no", Y,
        "# \"yes\": this replica never starts an automatic failover",
        text(kSwitch, &ErrClusterReplicaNoFailover)),
    CLU(ClusterAnnounceIp, "", "CLUSTER_ANNOUNCE_IP", "", Y,
        "# Address announced to the other nodes (port forwarding, NAT)",
        text("an address, or empty")),
    CLU(ClusterAnnouncePort, "", "CLUSTER_ANNOUNCE_PORT", "0", Y,
        "# Client port announced to the other nodes; 0 the real one",
        ports("0 the real one", &ErrClusterAnnouncePort)),
    CLU(ClusterAnnounceTlsPort, "", "CLUSTER_ANNOUNCE_TLS_PORT", "0", Y,
        "# TLS port announced to the other nodes; 0 the real one",
        ports("0 the real one")),
    CLU(ClusterAnnounceBusPort, "", "CLUSTER_ANNOUNCE_BUS_PORT", "0", Y,
        "# Bus port announced to the other nodes; 0 the real one",
        ports("0 the real one", &ErrClusterAnnounceBusPort)),
};

#define PRX(m, ...) F(proxy, proxyConfig, m, "", __VA_ARGS__)
// Enabled and CriptEnabled read their text differently: "YES" starts the proxy but does not turn
// on its TLS. GMflag takes every number, and its full range is there because an Int64 field must
// declare one. Proxy2Port defaults to 6359, the port the server takes when Port is 0 and TLS is
// off, so a default proxy forwards to a default server on the same host.
constexpr FieldDecl kProxy[] = {
    PRX(Enabled, "PROXY_ENABLED", "no", N, "# Start the TCP proxy: \"yes\" or \"no\"",
        text("\"yes\" in any case starts it; any other text leaves it off")),
    PRX(Bind, "PROXY_BIND", "127.0.0.1", N, "# Address the proxy listens on",
        text(kAddress)),
    PRX(Port, "PROXY_PORT", "8002", N, "# Port the proxy listens on",
        ports("", &ErrPort)),
    PRX(Proxy2IP, "PROXY2_IP", "127.0.0.1", N, "# Address traffic is forwarded to",
        text(kAddress)),
    PRX(Proxy2Port, "PROXY2_PORT", "6359", N, "# Port traffic is forwarded to",
        ports("", &ErrPort)),
    PRX(CriptEnabled, "PROXY_CRIPT_ENABLED", "yes", N, "# \"yes\": the proxy terminates TLS",
        text("exactly \"yes\" terminates TLS; any other text does not")),
    PRX(GMflag, "PROXY_GM_FLAG", "1", N, "# 1: the proxy's TLS is GM/T TLS with SM2 certificates, any other value standard TLS",
        ints(kInt64Min, kInt64Max, "1 GM/T TLS, any other standard TLS")),
    PRX(CertPath, "PROXY_CERT_PATH", "./certs/gm_cert", N, "# Directory of the proxy's certificates",
        text("a directory path", &ErrCertPath)),
};

#define PROM(m, ...) F(exporter, PromethuesExporterConfig, m, "", __VA_ARGS__)
// The section is named Prometheus but lives in Config::exporter. CertPath has the same member name
// as the proxy's and another default, so the section is what tells them apart. ConnectionTimeout
// may be negative, which means no time-out just as 0 does. No row here can be changed by CONFIG
// SET.
constexpr FieldDecl kPrometheus[] = {
    PROM(Enabled, "PROMETHEUS_ENABLED", "false", N, "# Start the metrics exporter: true or false",
        text(kBool)),
    PROM(Bind, "PROMETHEUS_BIND", "127.0.0.1", N,
         "# HTTP address; 127.0.0.1 serves this host only, 0.0.0.0 every interface",
        text(kAddress, &ErrBind)),
    PROM(Port, "PROMETHEUS_PORT", "8004", N, "# HTTP port",
        ports("", &ErrPort)),
    PROM(NameSpace, "PROMETHEUS_NAMESPACE", "velk", N, "# Prefix of every metric name",
        text(kAnyText)),
    PROM(MetricsPath, "PROMETHEUS_METRICS_PATH", "/metrics", N, "# URL path of the metrics page; begins with /",
        text("a path beginning with /", &ErrMetricsPath)),
    PROM(ConnectionTimeout, "PROMETHEUS_CONNECTION_TIMEOUT", "0s", N,
         "# Time-out of the exporter's connection to the server, below 200s, such as \"5s\"",
        times(kInt64Min, 200 * kSecond, "0 or less: none", &ErrConnectionTimeOut)),
    PROM(ExportClientList, "PROMETHEUS_EXPORT_CLIENT_LIST", "true", N,
         "# Whether the connected clients are exported: true or false",
        text(kBool)),
    PROM(ConfigCommandName, "PROMETHEUS_CONFIG_COMMAND_NAME", "", N,
         "# Name under which the exporter sends CONFIG; empty: CONFIG",
        text("a command name; empty: CONFIG")),
    PROM(CheckStreams, "PROMETHEUS_CHECK_STREAMS", "", N, "# Streams the exporter inspects",
        text(kAnyText)),
    PROM(EnableHTTPS, "PROMETHEUS_ENABLE_HTTPS", "false", N, "# Serve over HTTPS: true or false",
        text(kBool)),
    PROM(CertPath, "PROMETHEUS_CERT_PATH", "./certs/tls_cert", N,
         "# Directory holding server.pem and server.key for HTTPS",
        text("a directory path")),
};

#define IPT(m, ...) F(ipTable, iptableConfig, m, __VA_ARGS__)
// Single addresses and ranges are separate settings with separate errors, so a CIDR text belongs
// in Segment and not in Ip. An IPv4 range of /8 covers 2^24, or 16,777,216, addresses.
constexpr FieldDecl kIpTable[] = {
    IPT(Ip, "iptable_ip", "IPTABLES_IP", "", N,
        "# Single client addresses allowed to connect (IPv4 or IPv6)",
        text(kAddresses, &ErrIp)),
    IPT(Segment, "iptable_segment", "IPTABLES_SEGMENT", "", N,
        "# Address ranges allowed to connect, in CIDR notation such as \"10.0.0.0/8\"",
        text("CIDR ranges such as 10.0.0.0/8", &ErrSegment)),
};

#define TLS(m, ...) F(ssl, SSLConfig, m, "", __VA_ARGS__)
// TlsAuthClients has three states, hence a text where the on/off rows take true or false. The
// default port 6369 differs from the plain port 6359, so both listeners can run at once. That the
// certificate file must exist is said in words alone and applies when Enable is true.
constexpr FieldDecl kSSL[] = {
    TLS(Enable, "SSL_ENABLE", "false", N, "# TLS listener on: true or false",
        text(kBool)),
    TLS(Port, "SSL_PORT", "6369", N, "# TLS port; to listen on TLS only set the Network Port to 0",
        ports("", &ErrPort)),
    TLS(TlsCertFile, "SSL_TLS_CERT_FILE", "./certs/ssl_tls_cert/server.crt", N, "# Server certificate file",
        text("a file path; must exist when TLS is on")),
    TLS(TlsKeyFile, "SSL_TLS_KEY_FILE", "./certs/ssl_tls_cert/server.key", N,
        "# Private key of the server certificate",
        text("a file path")),
    TLS(TlsCaCertFile, "SSL_TLS_CA_CERT_FILE", "./certs/ssl_tls_cert/ca.crt", N,
        "# File of trusted CA certificates",
        text("a file path")),
    TLS(TlsCaCertDir, "SSL_CA_CERT_DIR", "", N, "# Directory of trusted CA certificates",
        text("a directory path")),
    TLS(TlsClientCertFile, "SSL_CLIENT_CERT_FILE", "./certs/ssl_tls_cert/client.crt", N,
        "# Certificate shown when this server connects as a client",
        text("a file path")),
    TLS(TlsClientKeyFile, "SSL_TLS_CLIENT_KEY_FILE", "./certs/ssl_tls_cert/client.key", N,
        "# Private key of the client certificate",
        text("a file path")),
    TLS(TlsAuthClients, "SSL_AUTH_CLIENTS", "no", N,
        "# Client certificates: \"yes\" required, \"no\" not asked, \"optional\" checked when offered",
        text("\"yes\", \"no\" or \"optional\"", &ErrSSLClientAuth)),
    TLS(TlsReplication, "SSL_TLS_REPLICATION", "false", N, 
        "# Replication links use TLS: true or false",
        text(kBool)),
    TLS(TlsCluster, "SSL_TLS_CLUSTER", "false", N, 
        "# The cluster bus uses TLS: true or false",
        text(kBool)),
};

#undef F


// Rows must stand in the order of Sec, because Section uses the enum's value as the index; a
// swapped pair would compile and hand out the wrong section. A new section needs an enumerator, a
// larger kSectionCount and a row at the matching place: with too few rows the last entries would
// be empty without a build error. Script and SlowLog pass nullptr as their check, so a caller has
// to test for that first.
const SectionDecl kSections[kSectionCount] = {
    {Sec::Network, "Network", "", kNetwork, checkNetwork, true, false},
    {Sec::General, "General", "", kGeneral, checkGeneral, true, false},
    {Sec::MemoryManagement, "MemoryManagement", "", kMemoryManagement, checkMemoryManagement, true, false},
    {Sec::Security, "Security", "", kSecurity, checkSecurity, true, false},
    {Sec::SnapShotting, "SnapShotting", "", kSnapShotting, checkSnapShotting, true, true},
    {Sec::AppendOnlyMode, "AppendOnlyMode", "", kAppendOnlyMode, checkAppendOnlyMode, true, false},
    {Sec::Advanced, "Advanced", "", kAdvanced, checkAdvanced, true, false},
    {Sec::Script, "Script", "", kScript, nullptr, true, false},
    {Sec::EventNotify, "EventNotification", "EventNotify", kEventNotify, checkEventNotify, true, false},
    {Sec::SlowLog, "SlowLog", "", kSlowLog, nullptr, true, false},
    {Sec::Replication, "Replication", "", kReplication, checkReplication, true, false},
    {Sec::LazyFree, "LazyFree", "", kLazyFree, checkLazyFree, true, false},
    {Sec::Cluster, "Cluster", "", kCluster, checkCluster, true, false},
    {Sec::Proxy, "Proxy", "", kProxy, checkProxy, false, false},
    {Sec::Prometheus, "Prometheus", "", kPrometheus, checkPrometheus, false, false},
    {Sec::IPTable, "IpTable", "", kIpTable, checkIpTable, true, true},
    {Sec::SSL, "SSL", "", kSSL, checkSSL, false, false},
};

}  // namespace

// s must be an enumerator below kSectionCount, as it is used directly as the index.
const SectionDecl& Section(Sec s) { return kSections[static_cast<int>(s)]; }

std::span<const SectionDecl> Sections() { return kSections; }

namespace {

// The names and values texts the read passes tell in their errors, made once.
struct FieldTexts {
  std::string name, allows;
};

// A flat list with one entry per setting, section by section and field by field. The index is the
// sole link between an entry and its row, so FieldRefs must walk the tables in the same order.
const std::vector<FieldTexts>& fieldTexts() {
  // A local static is built on the first call, once even if several threads arrive together. The
  // vector is const from then on, so references to its strings stay valid until the program ends.
  static const std::vector<FieldTexts> texts = [] {
    std::vector<FieldTexts> t;
    for (auto& s : kSections)
      for (auto& f : s.fields) t.push_back({QualifiedName(s, f), ValuesText(f)});
    return t;
  }();
  return texts;
}

}  // namespace

// Binds the tables to one Config: each entry joins a row's fixed data with the address of that
// setting inside c. The entries are usable while c exists and stays where it is; another Config
// needs a list of its own, though the texts are shared.
std::vector<read::FieldRef> FieldRefs(Config& c) {
  const std::vector<FieldTexts>& texts = fieldTexts();
  std::vector<read::FieldRef> out;
  out.reserve(texts.size());
  for (auto& s : kSections)
    for (auto& f : s.fields) {
      // out.size() is the index of the entry about to be added. Network has 9 settings, 0 to 8, so
      // Databases in General gets text 9. Skipping a field here alone would shift the later names
      // onto the wrong settings.
      const FieldTexts& t = texts[out.size()];
      // The order here is default, environment, dudod, whereas a FieldDecl row has dudod,
      // environment, default. All three are texts, so a mix-up would compile.
      out.push_back({t.name, f.kind, f.addr(c), f.def, f.env, f.dudod, t.allows});
    }
  return out;
}

}  // namespace velk::conf
