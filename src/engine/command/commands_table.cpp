// Every command the server understands, registered in id order.
#include <sstream>

#include "engine/acl/acl.h"
#include "engine/admin/admin.h"
#include "engine/block/block.h"
#include "engine/cluster/cluster.h"
#include "engine/types/bitmap.h"
#include "engine/command/commands.h"
#include "engine/keyspace/generic.h"
#include "engine/persist/persist.h"
#include "engine/types/geo.h"
#include "engine/types/hash.h"
#include "engine/types/lcs.h"
#include "engine/types/list.h"
#include "engine/types/loglog.h"
#include "engine/pubsub/pubsub.h"
#include "engine/repl/repl.h"
#include "engine/script/script.h"
#include "engine/types/set.h"
#include "engine/types/sort.h"
#include "engine/types/stream.h"
#include "engine/types/string.h"
#include "engine/types/zset.h"

namespace velk::engine {

// Handler slots. A family that is not built yet leaves its handlers null, and
// the request path answers those commands as unknown. Building a family means
// deleting its lines here and including the header that declares its
// handlers; a slot left next to the real declaration fails to compile.
constexpr CommandProc execClient = nullptr;
// A null slot does not take its command out of the table. ECHO's row is still registered with its
// arity, flags and key positions, so Find can hand out its record, while Built() on that record is
// false and LookupCommand answers null. Code that walks Entries() therefore has to expect records
// without a handler.
constexpr CommandProc execEcho = nullptr;
// The slots stand in velk::engine itself, not in the unnamed namespace below, and that position
// matters. Name lookup from kCommands searches the unnamed namespace first, so a null slot placed
// there would hide a handler of the same name declared in velk::engine. The build would then
// succeed with the command still unbuilt, where the present position makes the two declarations
// collide.
constexpr CommandProc execHello = nullptr;
// Command::ExecFunc calls through its pointer without a test, so running a record filled from a
// null slot such as this one would call a null function pointer. Whoever gets a record from Find,
// FindOriginal or Row has to ask Built() before running it; LookupCommand already includes that
// test.
constexpr CommandProc execPing = nullptr;
// The slot has the same name and use as the handler that will replace it, so the SELECT row needs
// no edit when that happens: execSelect in the row then names a function, which converts to
// CommandProc. Both a null pointer and the address of a function are constant expressions, which
// the constexpr table requires of its handler column.
constexpr CommandProc execSelect = nullptr;

namespace {

// One line of the static table below, an aggregate filled by position, so reordering the fields
// means reordering the values in each row. It holds only literals and function addresses, which
// lets kCommands be a compile-time constant that exists before any dynamic initialiser runs; this
// matters because the process-wide table is filled during initialisation. A Command also has
// effectsFunc, redactFunc and member, but a row has no columns for them, so they have to be set on
// the record by other means.
struct CommandRow {
  // The upper-case name the record is filed under; lookups compare exact bytes, so the case
  // counts. The names in kRowNames must each have a row here with the same spelling, because Row()
  // and RowCommand() depend on finding them. Some rows share a handler, as EVAL and EVALSHA share
  // execEval, and there the record is what tells the requests apart, through IsRow. Renaming or
  // dropping such a row therefore affects more than the lookup of that name.
  const char* name;
  // The command name counts as a word, as it does in Argv. A positive number is the exact count:
  // GET with its key is 2, SETEX with key, seconds and value is 4. A negative number is a minimum:
  // DEL's -2 asks for the name and at least one key, MSET's -3 for the name and at least one key
  // with its value. An even or odd count cannot be expressed here, so a command that takes pairs
  // has to check that itself.
  int arity;
  // Words that begin with @ name access-control categories, the others are flags of the command,
  // and the two may share a spelling: "fast" and "@fast" are different words. Each word has to be
  // one that ParseCommandFlags knows. The string "write deny-oom fast @string" yields four words.
  // HasFlags answers true when any bit of its argument is set, so testing two flags at once asks
  // for either, not for both.
  const char* flags;  // flag words separated by blanks
  // TableKeyRange turns these into positions, a negative lastKey counting back from the end of
  // argv. MSET a 1 b 2 has 5 words and 1, -1, 2: last is -1 + 5 = 4, the highest position the
  // steps reach is 1 + 3 / 2 * 2 = 3, and the keys are at 1 and 3. BLPOP a b 0 has 4 words and
  // lastKey -2, so last is 2 and the timeout is left out. With 0, 0, 0 the table gives no keys. A
  // request too short for a fixed position, such as XINFO with one argument, gives none either.
  int firstKey, lastKey, stepCount;
  // This becomes the record's execFunc, and null here is what makes Built() false. Several rows
  // may name one handler: RESTORE and RESTORE-ASKING differ only in name and flags, and SMEMBERS
  // runs the handler of SINTER with an arity that allows a single key. Changing a handler can thus
  // change more than one command, so search the whole column for its name first.
  CommandProc proc;
  // Null means that the three numbers above say where the keys are. An extractor is needed where
  // the positions depend on the arguments, as with EVAL, whose key count is itself an argument.
  // When one is set, ForEachKeyPos asks only the extractor and ignores the numbers, even in rows
  // that have both, such as SORT with 1, 1, 1. So a new argument form that adds keys to such a
  // command has to be handled in the extractor; editing the numbers would not change what
  // ForEachKeyPos visits.
  GetKeysProc getKeys;
};

// clang-format off
constexpr CommandRow kCommands[] = {
    /*   0 */ {"ACL", -2, "admin no-script allow-loading allow-stale", 0, 0, 0, execACL, nullptr},
    /*   1 */ {"APPEND", 3, "write deny-oom fast @string", 1, 1, 1, execAppend, nullptr},
    /*   2 */ {"AUTH", -2, "no-auth no-script allow-loading allow-stale fast @connection", 0, 0, 0, execAuth, nullptr},
    /*   3 */ {"BGREWRITEAOF", 1, "admin no-script", 0, 0, 0, execBgRewriteAof, nullptr},
    /*   4 */ {"BGSAVE", 1, "admin no-script", 0, 0, 0, execBGSave, nullptr},
    /*   5 */ {"BITCOUNT", -2, "readonly @bitmap", 1, 1, 1, execBitCount, nullptr},
    /*   6 */ {"BITFIELD_RO", -2, "readonly @bitmap", 1, 1, 1, execBitFieldRO, nullptr},
    /*   7 */ {"BITFIELD", -2, "write deny-oom @bitmap", 1, 1, 1, execBitField, nullptr},
    /*   8 */ {"BITOP", -4, "write deny-oom @bitmap", 2, -1, 1, execBitOp, nullptr},
    /*   9 */ {"BITPOS", -3, "readonly @bitmap", 1, 1, 1, execBitPos, nullptr},
    /*  10 */ {"GETBIT", 3, "readonly fast @bitmap", 1, 1, 1, execGetBit, nullptr},
    /*  11 */ {"BLMOVE", 6, "write @list @blocking", 1, 2, 1, execBLMove, nullptr},
    /*  12 */ {"BLPOP", -3, "write no-script @list @blocking", 1, -2, 1, execBLPop, nullptr},
    /*  13 */ {"BRPOP", -3, "write no-script @list @blocking", 1, -2, 1, execBRPop, nullptr},
    /*  14 */ {"BRPOPLPUSH", 4, "write deny-oom no-script @list @blocking", 1, 2, 1, execBRPopLPush, nullptr},
    /*  15 */ {"BZPOPMAX", -3, "write fast no-script @sortedset @blocking", 1, -2, 1, execBZpopMax, nullptr},
    /*  16 */ {"BZPOPMIN", -3, "write fast no-script @sortedset @blocking", 1, -2, 1, execBZpopMin, nullptr},
    /*  17 */ {"CLIENT", -2, "admin no-script allow-loading allow-stale random @connection", 0, 0, 0, execClient, nullptr},
    /*  18 */ {"ASKING", 1, "fast @keyspace", 0, 0, 0, execAsking, nullptr},
    /*  19 */ {"READONLY", 1, "fast @keyspace", 0, 0, 0, execReadOnly, nullptr},
    /*  20 */ {"READWRITE", 1, "fast @keyspace", 0, 0, 0, execReadWrite, nullptr},
    /*  21 */ {"CLUSTER", -2, "admin allow-stale random", 0, 0, 0, clusterCommand, nullptr},
    /*  22 */ {"COMMAND", 0, "allow-loading allow-stale random @connection", 0, 0, 0, execCommand, nullptr},
    /*  23 */ {"CONFIG", -2, "admin no-script allow-loading allow-stale", 0, 0, 0, execConfig, nullptr},
    /*  24 */ {"COPY", -3, "write deny-oom @keyspace", 1, 2, 1, execLCopy, nullptr},
    /*  25 */ {"DBSIZE", 1, "readonly fast @keyspace", 0, 0, 0, execDBSize, nullptr},
    /*  26 */ {"DECR", 2, "write deny-oom fast @string", 1, 1, 1, execDecr, nullptr},
    /*  27 */ {"DECRBY", 3, "write deny-oom fast @string", 1, 1, 1, execDecrBy, nullptr},
    /*  28 */ {"DEL", -2, "write @keyspace", 1, -1, 1, execDel, nullptr},
    /*  29 */ {"DISCARD", 1, "no-script fast allow-loading allow-stale @transaction", 0, 0, 0, execDiscard, nullptr},
    /*  30 */ {"DUMP", 2, "readonly random @keyspace", 1, 1, 1, execDump, nullptr},
    /*  31 */ {"ECHO", 2, "fast @connection", 0, 0, 0, execEcho, nullptr},
    /*  32 */ {"EVAL", -3, "no-script skip-monitor may-replicate @scripting", 0, 0, 0, execEval, evalGetKeys},
    /*  33 */ {"EVALSHA", -3, "no-script skip-monitor may-replicate @scripting", 0, 0, 0, execEval, evalGetKeys},
    /*  34 */ {"EXEC", 1, "no-script skip-slowlog allow-loading allow-stale @transaction", 0, 0, 0, execExec, nullptr},
    /*  35 */ {"EXISTS", -2, "readonly fast @keyspace", 1, -1, 1, execExists, nullptr},
    /*  36 */ {"EXPIRE", 3, "write fast @keyspace", 1, 1, 1, execExpire, nullptr},
    /*  37 */ {"EXPIREAT", 3, "write fast @keyspace", 1, 1, 1, execExpireAt, nullptr},
    /*  38 */ {"FAILOVER", -1, "admin no-script allow-stale", 0, 0, 0, execFailover, nullptr},
    /*  39 */ {"FLUSHALL", -1, "write @keyspace @dangerous", 0, 0, 0, execFlushAll, nullptr},
    /*  40 */ {"FLUSHDB", -1, "write @keyspace @dangerous", 0, 0, 0, execFlushDB, nullptr},
    /*  41 */ {"GEOADD", -5, "write deny-oom @geo", 1, 1, 1, execGeoAdd, nullptr},
    /*  42 */ {"GEODIST", -4, "readonly @geo", 1, 1, 1, execGeodist, nullptr},
    /*  43 */ {"GEOHASH", -2, "readonly @geo", 1, 1, 1, execGeohash, nullptr},
    /*  44 */ {"GEOPOS", -2, "readonly @geo", 1, 1, 1, execGeopos, nullptr},
    /*  45 */ {"GEORADIUS", -6, "write deny-oom @geo", 1, 1, 1, execGeoradius, georadiusGetKeys},
    /*  46 */ {"GEORADIUSBYMEMBER", -5, "write deny-oom @geo", 1, 1, 1, execGeoradiusbymember, georadiusGetKeys},
    /*  47 */ {"GEOSEARCH", -7, "readonly @geo", 1, 1, 1, execGeosearch, nullptr},
    /*  48 */ {"GEOSEARCHSTORE", -8, "write deny-oom @geo", 1, 2, 1, execGeosearchstore, nullptr},
    /*  49 */ {"GET", 2, "readonly fast @string", 1, 1, 1, execGet, nullptr},
    /*  50 */ {"GETEX", -2, "write fast @string", 1, 1, 1, execGetex, nullptr},
    /*  51 */ {"GETDEL", 2, "write fast @string", 1, 1, 1, execGetDel, nullptr},
    /*  52 */ {"GETRANGE", 4, "readonly @string", 1, 1, 1, execGetRange, nullptr},
    /*  53 */ {"GETSET", 3, "write deny-oom fast @string", 1, 1, 1, execGetSet, nullptr},
    /*  54 */ {"HDEL", -3, "write fast @hash", 1, 1, 1, execHDel, nullptr},
    /*  55 */ {"HELLO", -1, "no-auth no-script fast @connection", 0, 0, 0, execHello, nullptr},
    /*  56 */ {"HEXISTS", 3, "readonly fast @hash", 1, 1, 1, execHExists, nullptr},
    /*  57 */ {"HGET", 3, "readonly fast @hash", 1, 1, 1, execHGet, nullptr},
    /*  58 */ {"HGETALL", 2, "readonly random @hash", 1, 1, 1, execHGetAll, nullptr},
    /*  59 */ {"HINCRBY", 4, "write deny-oom fast @hash", 1, 1, 1, execHIncrBy, nullptr},
    /*  60 */ {"HINCRBYFLOAT", 4, "write deny-oom fast @hash", 1, 1, 1, execHIncrByFloat, nullptr},
    /*  61 */ {"HKEYS", 2, "readonly sort-for-script @hash", 1, 1, 1, execHKeys, nullptr},
    /*  62 */ {"HLEN", 2, "readonly fast @hash", 1, 1, 1, execHLen, nullptr},
    /*  63 */ {"HMGET", -3, "readonly fast @hash", 1, 1, 1, execHMGet, nullptr},
    /*  64 */ {"HRANDFIELD", -2, "readonly random @hash", 1, 1, 1, execHRandField, nullptr},
    /*  65 */ {"HSCAN", -3, "readonly random @hash", 1, 1, 1, execHScan, nullptr},
    /*  66 */ {"HSET", -4, "write deny-oom fast @hash", 1, 1, 1, execHSet, nullptr},
    /*  67 */ {"HMSET", -4, "write deny-oom fast @hash", 1, 1, 1, execHSet, nullptr},
    /*  68 */ {"HSETNX", 4, "write deny-oom fast @hash", 1, 1, 1, execHSetNX, nullptr},
    /*  69 */ {"HSTRLEN", 3, "readonly fast @hash", 1, 1, 1, execHStrlen, nullptr},
    /*  70 */ {"HVALS", 2, "readonly sort-for-script @hash", 1, 1, 1, execHVals, nullptr},
    /*  71 */ {"INCR", 2, "write deny-oom fast @string", 1, 1, 1, execIncr, nullptr},
    /*  72 */ {"INCRBY", 3, "write deny-oom fast @string", 1, 1, 1, execIncrBy, nullptr},
    /*  73 */ {"INCRBYFLOAT", 3, "write deny-oom fast @string", 1, 1, 1, execIncrByFloat, nullptr},
    /*  74 */ {"INFO", -1, "allow-loading allow-stale random @dangerous", 0, 0, 0, execInfo, nullptr},
    /*  75 */ {"KEYS", 2, "readonly sort-for-script @keyspace @dangerous", 0, 0, 0, execKeys, nullptr},
    /*  76 */ {"LASTSAVE", 1, "random fast allow-loading allow-stale @admin @dangerous", 0, 0, 0, execLastSave, nullptr},
    /*  77 */ {"LINDEX", 3, "readonly @list", 1, 1, 1, execLIndex, nullptr},
    /*  78 */ {"LINSERT", 5, "write deny-oom @list", 1, 1, 1, execLInsert, nullptr},
    /*  79 */ {"LLEN", 2, "readonly fast @string", 1, 1, 1, execLLen, nullptr},
    /*  80 */ {"LMOVE", 5, "write @list", 1, 2, 1, execLMove, nullptr},
    /*  81 */ {"LOLWUT", 0, "readonly fast", 0, 0, 0, execLolwut, nullptr},
    /*  82 */ {"LPOP", -2, "write fast @list", 1, 1, 1, execLPop, nullptr},
    /*  83 */ {"LPOS", -3, "readonly @list", 1, 1, 1, execLPos, nullptr},
    /*  84 */ {"LPUSH", -3, "write deny-oom fast @list", 1, 1, 1, execLPush, nullptr},
    /*  85 */ {"LPUSHX", -3, "write deny-oom fast @list", 1, 1, 1, execLPushX, nullptr},
    /*  86 */ {"LRANGE", 4, "readonly @list", 1, 1, 1, execLRange, nullptr},
    /*  87 */ {"LREM", 4, "write @list", 1, 1, 1, execLRem, nullptr},
    /*  88 */ {"LSET", 4, "write deny-oom @list", 1, 1, 1, execLSet, nullptr},
    /*  89 */ {"LTRIM", 4, "write @list", 1, 1, 1, execLTrim, nullptr},
    /*  90 */ {"MEMORY", -2, "readonly random", 0, 0, 0, execMemory, memoryGetKeys},
    /*  91 */ {"MGET", -2, "readonly fast @string", 1, -1, 1, execMGet, nullptr},
    /*  92 */ {"MIGRATE", -6, "write random @keyspace @dangerous", 3, 3, 1, execMigrate, migrateGetKeys},
    /*  93 */ {"MONITOR", 1, "admin no-script allow-loading allow-stale", 0, 0, 0, execMonitor, nullptr},
    /*  94 */ {"MOVE", 3, "write fast @keyspace", 1, 1, 1, execMove, nullptr},
    /*  95 */ {"MSET", -3, "write deny-oom @string", 1, -1, 2, execMSet, nullptr},
    /*  96 */ {"MSETNX", -3, "write deny-oom @string", 1, -1, 2, execMSetNX, nullptr},
    /*  97 */ {"MULTI", 1, "no-script fast allow-loading allow-stale @transaction", 0, 0, 0, execMulti, nullptr},
    /*  98 */ {"OBJECT", -2, "readonly random @keyspace", 2, 2, 1, execObject, nullptr},
    /*  99 */ {"PERSIST", 2, "write fast @keyspace", 1, 1, 1, execPersist, nullptr},
    /* 100 */ {"PEXPIRE", 3, "write fast @keyspace", 1, 1, 1, execPExpire, nullptr},
    /* 101 */ {"PEXPIREAT", 3, "write fast @keyspace", 1, 1, 1, execPExpireAt, nullptr},
    /* 102 */ {"PFADD", -2, "write deny-oom fast @hyperloglog", 1, 1, 1, execPfadd, nullptr},
    /* 103 */ {"PFCOUNT", -2, "readonly may-replicate @hyperloglog", 1, -1, 1, execPfcount, nullptr},
    /* 104 */ {"PFDEBUG", 3, "write deny-oom admin @hyperloglog", 2, 2, 1, execPfdebug, nullptr},
    /* 105 */ {"PFMERGE", -2, "write deny-oom @hyperloglog", 1, -1, 1, execPfmerge, nullptr},
    /* 106 */ {"PFSELFTEST", 1, "admin @hyperloglog", 0, 0, 0, execPfselftest, nullptr},
    /* 107 */ {"PING", -1, "allow-stale @fast @connection", 0, 0, 0, execPing, nullptr},
    /* 108 */ {"PSETEX", 4, "write deny-oom @string", 1, 1, 1, execPSetEx, nullptr},
    /* 109 */ {"PSUBSCRIBE", -2, "pubsub no-script allow-loading allow-stale", 0, 0, 0, execPSubscribe, nullptr},
    /* 110 */ {"PTTL", 2, "random fast @keyspace", 1, 1, 1, execPTTL, nullptr},
    /* 111 */ {"PUBLISH", 3, "pubsub allow-loading allow-stale fast may-replicate", 0, 0, 0, execPublish, nullptr},
    /* 112 */ {"PUBSUB", -2, "pubsub allow-loading allow-stale random", 0, 0, 0, execPubsub, nullptr},
    /* 113 */ {"PUNSUBSCRIBE", -1, "pubsub no-script allow-loading allow-stale", 0, 0, 0, execPUnSubscribe, nullptr},
    /* 114 */ {"RANDOMKEY", 1, "readonly random @keyspace", 0, 0, 0, execRandomKey, nullptr},
    /* 115 */ {"RENAME", 3, "write @keyspace", 1, 2, 1, execRename, nullptr},
    /* 116 */ {"RENAMENX", 3, "write fast @keyspace", 1, 2, 1, execRenameNX, nullptr},
    /* 117 */ {"REPLCONF", -1, "admin no-script allow-loading allow-stale", 0, 0, 0, execReplConf, nullptr},
    /* 118 */ {"REPLICAOF", 3, "admin no-script allow-stale", 0, 0, 0, execReplicaof, nullptr},
    /* 119 */ {"RESTORE", -4, "write deny-oom @keyspace @dangerous", 1, 1, 1, execRestore, nullptr},
    /* 120 */ {"RESTORE-ASKING", -4, "write deny-oom cluster-asking @keyspace @dangerous", 1, 1, 1, execRestore, nullptr},
    /* 121 */ {"ROLE", 1, "no-script allow-loading allow-stale fast @dangerous", 0, 0, 0, execRole, nullptr},
    /* 122 */ {"RPOP", -2, "write fast @list", 1, 1, 1, execRPop, nullptr},
    /* 123 */ {"RPOPLPUSH", 3, "write deny-oom @list", 1, 2, 1, execRPopLPush, nullptr},
    /* 124 */ {"RPUSH", -3, "write deny-oom fast @list", 1, 1, 1, execRPush, nullptr},
    /* 125 */ {"RPUSHX", -3, "write deny-oom fast @list", 1, 1, 1, execRPushX, nullptr},
    /* 126 */ {"SADD", -3, "write deny-oom fast @set", 1, 1, 1, execSAdd, nullptr},
    /* 127 */ {"SAVE", 1, "admin no-script", 0, 0, 0, execSave, nullptr},
    /* 128 */ {"SCAN", -2, "readonly random @keyspace", 0, 0, 0, execScan, nullptr},
    /* 129 */ {"SCARD", 2, "readonly fast @set", 1, 1, 1, execSCard, nullptr},
    /* 130 */ {"SCRIPT", -2, "no-script may-replicate @scripting", 0, 0, 0, execScript, nullptr},
    /* 131 */ {"SELECT", 2, "allow-loading fast allow-stale @keyspace", 0, 0, 0, execSelect, nullptr},
    /* 132 */ {"SET", -3, "write deny-oom @string", 1, 1, 1, execSet, nullptr},
    /* 133 */ {"SETBIT", 4, "write deny-oom @bitmap", 1, 1, 1, execSetBit, nullptr},
    /* 134 */ {"SETEX", 4, "write deny-oom @string", 1, 1, 1, execSetEx, nullptr},
    /* 135 */ {"SETNX", 3, "write deny-oom fast @string", 1, 1, 1, execSetNx, nullptr},
    /* 136 */ {"SETRANGE", 4, "write deny-oom @string", 1, 1, 1, execSetRange, nullptr},
    /* 137 */ {"SHUTDOWN", -1, "admin no-script allow-loading allow-stale", 0, 0, 0, execShutdown, nullptr},
    /* 138 */ {"SMEMBERS", 2, "readonly sort-for-script @set", 1, 1, 1, execSInter, nullptr},
    /* 139 */ {"SINTER", -2, "readonly sort-for-script @set", 1, -1, 1, execSInter, nullptr},
    /* 140 */ {"SINTERSTORE", -3, "write deny-oom @set", 1, -1, 1, execSInterStore, nullptr},
    /* 141 */ {"SISMEMBER", 3, "readonly fast @set", 1, 1, 1, execSIsMember, nullptr},
    /* 142 */ {"SLAVEOF", 3, "admin no-script allow-stale", 0, 0, 0, execReplicaof, nullptr},
    /* 143 */ {"SLOWLOG", -2, "admin random allow-loading allow-stale", 0, 0, 0, execSlowLog, nullptr},
    /* 144 */ {"SMOVE", 4, "write fast @set", 1, 2, 1, execSMove, nullptr},
    /* 145 */ {"SORT", -2, "write deny-oom @list @set @sortedset @dangerous", 1, 1, 1, execSort, sortInterGetKeys},
    /* 146 */ {"SPOP", -2, "write random fast @set", 1, 1, 1, execSPop, nullptr},
    /* 147 */ {"SRANDMEMBER", -2, "readonly random @set", 1, 1, 1, execSRandMember, nullptr},
    /* 148 */ {"SREM", -3, "write fast @set", 1, 1, 1, execSRem, nullptr},
    /* 149 */ {"SSCAN", -3, "readonly random @set", 1, 1, 1, execSScan, nullptr},
    /* 150 */ {"STRALGO", -2, "readonly @string", 0, 0, 0, execStrAlgo, stralgoGetKeys},
    /* 151 */ {"STRLEN", 2, "readonly fast @string", 1, 1, 1, execStrLen, nullptr},
    /* 152 */ {"SUBSCRIBE", -2, "pubsub no-script allow-loading allow-stale", 0, 0, 0, execSubscribe, nullptr},
    /* 153 */ {"SDIFF", -2, "readonly sort-for-script @set", 1, -1, 1, execSDiff, nullptr},
    /* 154 */ {"SDIFFSTORE", -3, "write deny-oom @set", 1, -1, 1, execSDiffStore, nullptr},
    /* 155 */ {"SUNION", -2, "readonly sort-for-script @set", 1, -1, 1, execSUnion, nullptr},
    /* 156 */ {"SUNIONSTORE", -3, "write deny-oom @set", 1, -1, 1, execSUnionStore, nullptr},
    /* 157 */ {"SWAPDB", 3, "write fast @keyspace @dangerous", 0, 0, 0, execSwapDB, nullptr},
    /* 158 */ {"SYNC", 1, "admin no-script", 0, 0, 0, execSync, nullptr},
    /* 159 */ {"PSYNC", -1, "admin no-script", 0, 0, 0, execSync, nullptr},
    /* 160 */ {"TIME", 1, "random fast allow-loading allow-stale", 0, 0, 0, execTime, nullptr},
    /* 161 */ {"TOUCH", -2, "readonly fast @keyspace", 1, -1, 1, execTouch, nullptr},
    /* 162 */ {"TTL", 2, "random fast @keyspace", 1, 1, 1, execTTL, nullptr},
    /* 163 */ {"TYPE", 2, "readonly fast @keyspace", 1, 1, 1, execType, nullptr},
    /* 164 */ {"UNLINK", -2, "write @keyspace", 1, -1, 1, execUnlink, nullptr},
    /* 165 */ {"UNSUBSCRIBE", -1, "pubsub no-script allow-loading allow-stale", 0, 0, 0, execUnSubscribe, nullptr},
    /* 166 */ {"UNWATCH", 1, "no-script fast allow-loading allow-stale @transaction", 0, 0, 0, execUnWatch, nullptr},
    /* 167 */ {"VERSION", 0, "readonly fast", 0, 0, 0, execVersion, nullptr},
    /* 168 */ {"WAIT", 3, "no-script @keyspace", 0, 0, 0, execWait, nullptr},
    /* 169 */ {"WATCH", -2, "no-script fast allow-loading allow-stale @transaction", 1, -1, 1, execWatch, nullptr},
    /* 170 */ {"XACK", -4, "write fast random @stream", 1, 1, 1, execXack, nullptr},
    /* 171 */ {"XADD", -5, "write deny-oom fast random @stream", 1, 1, 1, execXAdd, nullptr},
    /* 172 */ {"XAUTOCLAIM", -6, "write random fast @stream", 1, 1, 1, execXautoclaim, nullptr},
    /* 173 */ {"XCLAIM", -6, "write random fast @stream", 1, 1, 1, execXclaim, nullptr},
    /* 174 */ {"XDEL", -3, "write fast @stream", 1, 1, 1, execXdel, nullptr},
    /* 175 */ {"XGROUP", -2, "write deny-oom @stream", 2, 2, 1, execXgroup, nullptr},
    /* 176 */ {"XINFO", -2, "readonly random @stream", 2, 2, 1, execXinfo, nullptr},
    /* 177 */ {"XLEN", 2, "readonly fast @stream", 1, 1, 1, execXlen, nullptr},
    /* 178 */ {"XPENDING", -3, "readonly random @stream", 1, 1, 1, execXpending, nullptr},
    /* 179 */ {"XRANGE", -4, "readonly @stream", 1, 1, 1, execXrange, nullptr},
    /* 180 */ {"XREVRANGE", -4, "readonly @stream", 1, 1, 1, execXreverange, nullptr},
    /* 181 */ {"XREAD", -4, "readonly @stream @blocking", 0, 0, 0, execXread, xreadGetKeys},
    /* 182 */ {"XREADGROUP", -7, "write @stream @blocking", 0, 0, 0, execXread, xreadGetKeys},
    /* 183 */ {"XSETID", 3, "write fast deny-oom @stream", 1, 1, 1, execXsetid, nullptr},
    /* 184 */ {"XTRIM", -2, "write fast @stream", 1, 1, 1, execXtrim, nullptr},
    /* 185 */ {"ZADD", -4, "write deny-oom fast @sortedset", 1, 1, 1, execZAdd, nullptr},
    /* 186 */ {"ZCARD", 2, "readonly fast @sortedset", 1, 1, 1, execZCard, nullptr},
    /* 187 */ {"ZCOUNT", 4, "readonly fast @sortedset", 1, 1, 1, execZCount, nullptr},
    /* 188 */ {"ZDIFF", -3, "readonly @sortedset", 0, 0, 0, execZdiff, zunionInterDiffGetKeys},
    /* 189 */ {"ZDIFFSTORE", -4, "write deny-oom @sortedset", 0, 0, 0, execZdiffStore, zunionInterDiffStoreGetKeys},
    /* 190 */ {"ZINCRBY", 4, "write deny-oom fast @sortedset", 1, 1, 1, execZIncrBy, nullptr},
    /* 191 */ {"ZINTERSTORE", -4, "write deny-oom @sortedset", 0, 0, 0, execZInterStore, zunionInterDiffStoreGetKeys},
    /* 192 */ {"ZLEXCOUNT", 4, "readonly fast @sortedset", 1, 1, 1, execZLexCount, nullptr},
    /* 193 */ {"ZMSCORE", -3, "readonly fast @sortedset", 1, 1, 1, execZmScore, nullptr},
    /* 194 */ {"ZPOPMAX", -2, "write fast @sortedset", 1, 1, 1, execZPopMax, nullptr},
    /* 195 */ {"ZPOPMIN", -2, "write fast @sortedset", 1, 1, 1, execZPopMin, nullptr},
    /* 196 */ {"ZRANDMEMBER", -2, "readonly random @sortedset", 1, 1, 1, execZrandMember, nullptr},
    /* 197 */ {"ZRANGE", -4, "readonly @sortedset", 1, 1, 1, execZRange, nullptr},
    /* 198 */ {"ZRANGEBYLEX", -4, "readonly @sortedset", 1, 1, 1, execZRangeByLex, nullptr},
    /* 199 */ {"ZRANGEBYSCORE", -4, "readonly @sortedset", 1, 1, 1, execZRangeByScore, nullptr},
    /* 200 */ {"ZRANGESTORE", -5, "write deny-oom @sortedset", 1, 2, 1, execZrangeStore, nullptr},
    /* 201 */ {"ZRANK", 3, "readonly fast @sortedset", 1, 1, 1, execZRank, nullptr},
    /* 202 */ {"ZREM", -3, "write fast @sortedset", 1, 1, 1, execZRem, nullptr},
    /* 203 */ {"ZREMRANGEBYLEX", 4, "write @sortedset", 1, 1, 1, execZRemRangeByLex, nullptr},
    /* 204 */ {"ZREMRANGEBYRANK", 4, "write @sortedset", 1, 1, 1, execZRemRangeByRank, nullptr},
    /* 205 */ {"ZREMRANGEBYSCORE", 4, "write @sortedset", 1, 1, 1, execZRemRangeByScore, nullptr},
    /* 206 */ {"ZREVRANGE", -4, "readonly @sortedset", 1, 1, 1, execZRevRange, nullptr},
    /* 207 */ {"ZREVRANGEBYLEX", -4, "readonly @sortedset", 1, 1, 1, execZRevRangeByLex, nullptr},
    /* 208 */ {"ZREVRANGEBYSCORE", -4, "readonly @sortedset", 1, 1, 1, execZRevRangeByScore, nullptr},
    /* 209 */ {"ZREVRANK", 3, "readonly fast @sortedset", 1, 1, 1, execZRevRank, nullptr},
    /* 210 */ {"ZSCAN", -3, "readonly random @sortedset", 1, 1, 1, execZScan, nullptr},
    /* 211 */ {"ZSCORE", 3, "readonly fast @sortedset", 1, 1, 1, execZScore, nullptr},
    /* 212 */ {"ZUNIONSTORE", -4, "write deny-oom @sortedset", 0, 0, 0, execZUnionStore, zunionInterDiffStoreGetKeys},
};
// clang-format on

std::vector<std::string> splitWords(const char* text) {
  // Stays empty when the text is empty or holds only blanks. Runs of blanks and blanks at either
  // end produce no empty words, so the spacing inside a row's flag string has no effect on the
  // result.
  std::vector<std::string> words;
  // The stream reads from its own copy of the text. The pointer must not be null, since a
  // std::string is built from it; a row without flags would need an empty string, not nullptr.
  std::istringstream in(text);
  // The last word still counts: reaching the end of the text while reading it does not fail the
  // extraction, only the next attempt, which finds nothing, does and ends the loop. Moving w out
  // is fine because >> clears the string before it stores the next word. "readonly fast @hash"
  // gives three words in that order.
  for (std::string w; in >> w;) words.push_back(std::move(w));
  // The words are strings of their own and do not point into the row's literal, so the record can
  // keep them as its commandFlagsStr.
  return words;
}

}  // namespace

// The call for a row passes no id, so the order of the rows is all that links a record to the
// number in the comment beside its row; the code never reads those numbers. A row put in the
// middle shifts all rows after it, and their comments need renumbering. The table has to be filled
// before ApplyRenameCommands runs on it, since the rules refer to commands by the names filed
// here, and before RowCommand is used, which counts on the named rows being present.
void populateCommandTable(CommandTable& t) {
  // Rows without an extractor take the same path and pass a null getKeys, so there is one
  // registration call for both kinds. The returned record pointer can be dropped because the table
  // owns the record and keeps its address. Settings a row cannot carry, such as the member
  // position that SetMember files, need that record and so can only follow its registration.
  for (const auto& r : kCommands)
    t.RegisterCommandWithGetKeysFunc(r.name, r.arity, splitWords(r.flags), r.firstKey, r.lastKey,
                                     r.stepCount, r.proc, r.getKeys);
}

}  // namespace velk::engine
