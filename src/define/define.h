#pragma once
// Constant families shared by every package.
#include <cstdint>

namespace velk::define {

using LOG_LEVEL = int8_t;
inline constexpr LOG_LEVEL LEVEL_DEBUG = 0;
inline constexpr LOG_LEVEL LEVEL_INFO = 1;
inline constexpr LOG_LEVEL LEVEL_WARN = 2;
inline constexpr LOG_LEVEL LEVEL_ERROR = 3;
inline constexpr LOG_LEVEL LEVEL_FATAL = 4;

inline constexpr int C_OK = 0;
inline constexpr int C_ERR = -1;

// Value types.
using OBJ_TYPE = uint8_t;
inline constexpr OBJ_TYPE OBJ_STRING = 0;
inline constexpr OBJ_TYPE OBJ_LIST = 1;
inline constexpr OBJ_TYPE OBJ_SET = 2;
inline constexpr OBJ_TYPE OBJ_ZSET = 3;
inline constexpr OBJ_TYPE OBJ_HASH = 4;
inline constexpr OBJ_TYPE OBJ_MODULE = 5;
inline constexpr OBJ_TYPE OBJ_STREAM = 6;
inline constexpr OBJ_TYPE OBJ_LOGLOG = 7;

// Value encodings.
using OBJ_ENCODING = int8_t;
inline constexpr OBJ_ENCODING OBJ_ENCODING_RAW = 0;
inline constexpr OBJ_ENCODING OBJ_ENCODING_INT = 1;
inline constexpr OBJ_ENCODING OBJ_ENCODING_HT = 2;
inline constexpr OBJ_ENCODING OBJ_ENCODING_ZIPMAP = 3;
inline constexpr OBJ_ENCODING OBJ_ENCODING_LINKEDLIST = 4;
inline constexpr OBJ_ENCODING OBJ_ENCODING_ZIPLIST = 5;
inline constexpr OBJ_ENCODING OBJ_ENCODING_INTSET = 6;
inline constexpr OBJ_ENCODING OBJ_ENCODING_SKIPLIST = 7;
inline constexpr OBJ_ENCODING OBJ_ENCODING_EMBSTR = 8;
inline constexpr OBJ_ENCODING OBJ_ENCODING_QUICKLIST = 9;
inline constexpr OBJ_ENCODING OBJ_ENCODING_STREAM = 10;

// Client flag bits.
using CLIENT_FLAG = uint64_t;
inline constexpr CLIENT_FLAG CLIENT_SLAVE = 1ULL << 0;
inline constexpr CLIENT_FLAG CLIENT_MASTER = 1ULL << 1;
inline constexpr CLIENT_FLAG CLIENT_MONITOR = 1ULL << 2;
inline constexpr CLIENT_FLAG CLIENT_MULTI = 1ULL << 3;
inline constexpr CLIENT_FLAG CLIENT_BLOCKED = 1ULL << 4;
inline constexpr CLIENT_FLAG CLIENT_DIRTY_CAS = 1ULL << 5;
inline constexpr CLIENT_FLAG CLIENT_CLOSE_AFTER_REPLY = 1ULL << 6;
inline constexpr CLIENT_FLAG CLIENT_UNBLOCKED = 1ULL << 7;
inline constexpr CLIENT_FLAG CLIENT_LUA = 1ULL << 8;
inline constexpr CLIENT_FLAG CLIENT_ASKING = 1ULL << 9;
inline constexpr CLIENT_FLAG CLIENT_CLOSE_ASAP = 1ULL << 10;
inline constexpr CLIENT_FLAG CLIENT_UNIX_SOCKET = 1ULL << 11;
inline constexpr CLIENT_FLAG CLIENT_DIRTY_EXEC = 1ULL << 12;
inline constexpr CLIENT_FLAG CLIENT_MASTER_FORCE_REPLY = 1ULL << 13;
inline constexpr CLIENT_FLAG CLIENT_FORCE_AOF = 1ULL << 14;
inline constexpr CLIENT_FLAG CLIENT_FORCE_REPL = 1ULL << 15;
inline constexpr CLIENT_FLAG CLIENT_PRE_PSYNC = 1ULL << 16;
inline constexpr CLIENT_FLAG CLIENT_READONLY = 1ULL << 17;
inline constexpr CLIENT_FLAG CLIENT_PUBSUB = 1ULL << 18;
inline constexpr CLIENT_FLAG CLIENT_PREVENT_AOF_PROP = 1ULL << 19;
inline constexpr CLIENT_FLAG CLIENT_PREVENT_REPL_PROP = 1ULL << 20;
inline constexpr CLIENT_FLAG CLIENT_PREVENT_PROP = CLIENT_PREVENT_AOF_PROP | CLIENT_PREVENT_REPL_PROP;
inline constexpr CLIENT_FLAG CLIENT_PENDING_WRITE = 1ULL << 21;
inline constexpr CLIENT_FLAG CLIENT_REPLY_OFF = 1ULL << 22;
inline constexpr CLIENT_FLAG CLIENT_REPLY_SKIP_NEXT = 1ULL << 23;
inline constexpr CLIENT_FLAG CLIENT_REPLY_SKIP = 1ULL << 24;
inline constexpr CLIENT_FLAG CLIENT_LUA_DEBUG = 1ULL << 25;
inline constexpr CLIENT_FLAG CLIENT_LUA_DEBUG_SYNC = 1ULL << 26;
inline constexpr CLIENT_FLAG CLIENT_MODULE = 1ULL << 27;
inline constexpr CLIENT_FLAG CLIENT_PROTECTED = 1ULL << 28;
inline constexpr CLIENT_FLAG CLIENT_PENDING_READ = 1ULL << 29;
inline constexpr CLIENT_FLAG CLIENT_PENDING_COMMAND = 1ULL << 30;
inline constexpr CLIENT_FLAG CLIENT_CLIENT_TRACKING = 1ULL << 31;
inline constexpr CLIENT_FLAG CLIENT_TRACKING_BROKEN_REDIR = 1ULL << 32;
inline constexpr CLIENT_FLAG CLIENT_TRACKING_BCAST = 1ULL << 33;
inline constexpr CLIENT_FLAG CLIENT_TRACKING_OPTIN = 1ULL << 34;
inline constexpr CLIENT_FLAG CLIENT_TRACKING_OPTOUT = 1ULL << 35;
inline constexpr CLIENT_FLAG CLIENT_TRACKING_CACHING = 1ULL << 36;
inline constexpr CLIENT_FLAG CLIENT_TRACKING_NOLOOP = 1ULL << 37;
inline constexpr CLIENT_FLAG CLIENT_IN_TO_TABLE = 1ULL << 38;
inline constexpr CLIENT_FLAG CLIENT_PROTOCOL_ERROR = 1ULL << 39;
inline constexpr CLIENT_FLAG CLIENT_CLOSE_AFTER_COMMAND = 1ULL << 40;
inline constexpr CLIENT_FLAG CLIENT_DENY_BLOCKING = 1ULL << 41;
inline constexpr CLIENT_FLAG CLIENT_REPL_RDBONLY = 1ULL << 42;
inline constexpr CLIENT_FLAG CLIENT_LOADER = 1ULL << 43;  // the fake client replaying the append-only file

// Client types, as derived from the flags.
inline constexpr int CLIENT_TYPE_NORMAL = 0;
inline constexpr int CLIENT_TYPE_SLAVE = 1;
inline constexpr int CLIENT_TYPE_PUBSUB = 2;
inline constexpr int CLIENT_TYPE_MASTER = 3;
inline constexpr int CLIENT_TYPE_OBUF_COUNT = 3;

// Command flag bits.
using COMMAND_FLAG = uint64_t;
inline constexpr COMMAND_FLAG CMD_WRITE = 1ULL << 0;
inline constexpr COMMAND_FLAG CMD_READONLY = 1ULL << 1;
inline constexpr COMMAND_FLAG CMD_DENYOOM = 1ULL << 2;
inline constexpr COMMAND_FLAG CMD_MODULE = 1ULL << 3;
inline constexpr COMMAND_FLAG CMD_ADMIN = 1ULL << 4;
inline constexpr COMMAND_FLAG CMD_PUBSUB = 1ULL << 5;
inline constexpr COMMAND_FLAG CMD_NOSCRIPT = 1ULL << 6;
inline constexpr COMMAND_FLAG CMD_RANDOM = 1ULL << 7;
inline constexpr COMMAND_FLAG CMD_SORT_FOR_SCRIPT = 1ULL << 8;
inline constexpr COMMAND_FLAG CMD_LOADING = 1ULL << 9;
inline constexpr COMMAND_FLAG CMD_STALE = 1ULL << 10;
inline constexpr COMMAND_FLAG CMD_SKIP_MONITOR = 1ULL << 11;
inline constexpr COMMAND_FLAG CMD_SKIP_SLOWLOG = 1ULL << 12;
inline constexpr COMMAND_FLAG CMD_ASKING = 1ULL << 13;
inline constexpr COMMAND_FLAG CMD_FAST = 1ULL << 14;
inline constexpr COMMAND_FLAG CMD_NO_AUTH = 1ULL << 15;
inline constexpr COMMAND_FLAG CMD_MAY_REPLICATE = 1ULL << 16;
inline constexpr COMMAND_FLAG CMD_MODULE_GETKEYS = 1ULL << 17;
inline constexpr COMMAND_FLAG CMD_MODULE_NO_CLUSTER = 1ULL << 18;

// Effects a command has beyond the data set, read by the caller rules
// (command/callers.h); a row's argument test may narrow them per request.
inline constexpr COMMAND_FLAG CMD_SNAPSHOT = 1ULL << 40;     // starts a snapshot or an append-only rewrite
inline constexpr COMMAND_FLAG CMD_PAUSES = 1ULL << 41;       // pauses clients or lifts a pause
inline constexpr COMMAND_FLAG CMD_SHUTDOWN = 1ULL << 42;     // stops the server
inline constexpr COMMAND_FLAG CMD_BLOCKS = 1ULL << 43;       // may block its caller
inline constexpr COMMAND_FLAG CMD_SUBSCRIBES = 1ULL << 44;   // turns its caller into a subscriber or monitor
inline constexpr COMMAND_FLAG CMD_REPLICATION = 1ULL << 45;  // changes this server's replication
inline constexpr COMMAND_FLAG CMD_STREAM = 1ULL << 46;       // a file or stream carries it beside the writes
inline constexpr COMMAND_FLAG CMD_LINK = 1ULL << 47;         // a master's own traffic on its link
inline constexpr COMMAND_FLAG CMD_ACK = 1ULL << 48;          // a replica's acknowledgement

// How the request path treats a command, read instead of its name.
inline constexpr COMMAND_FLAG CMD_TX_CONTROL = 1ULL << 49;  // runs at once inside MULTI, never queued
inline constexpr COMMAND_FLAG CMD_TX_OPEN = 1ULL << 50;     // opens a transaction (a block in a file or stream)
// Runs the queued commands: closes the block, is not refused for memory
// inside MULTI and is routed by the queued commands' keys.
inline constexpr COMMAND_FLAG CMD_TX_EXEC = 1ULL << 51;
inline constexpr COMMAND_FLAG CMD_SUBSCRIBED = 1ULL << 52;     // allowed to a subscribed client
inline constexpr COMMAND_FLAG CMD_DENY_MISCONF = 1ULL << 53;   // refused after a disk error, as a write is
// Runs a script: takes the out-of-memory state along, and is served by a
// read-only cluster replica.
inline constexpr COMMAND_FLAG CMD_SCRIPT = 1ULL << 54;
// Arguments access control checks beyond the keys: argument 1 is a channel;
// every argument from 1 is a channel; every one is a channel pattern
// (checked literally); the options name key patterns no key right covers.
inline constexpr COMMAND_FLAG CMD_CHANNEL_ARG = 1ULL << 55;
inline constexpr COMMAND_FLAG CMD_CHANNEL_ARGS = 1ULL << 56;
inline constexpr COMMAND_FLAG CMD_PATTERN_ARGS = 1ULL << 57;
inline constexpr COMMAND_FLAG CMD_KEY_PATTERNS = 1ULL << 58;
// Moves keys to another node: served here while its slot migrates.
inline constexpr COMMAND_FLAG CMD_MIGRATES = 1ULL << 59;

// Access-control categories, one bit each, in table order.
inline constexpr COMMAND_FLAG CMD_CATEGORY_KEYSPACE = 1ULL << 19;
inline constexpr COMMAND_FLAG CMD_CATEGORY_READ = 1ULL << 20;
inline constexpr COMMAND_FLAG CMD_CATEGORY_WRITE = 1ULL << 21;
inline constexpr COMMAND_FLAG CMD_CATEGORY_SET = 1ULL << 22;
inline constexpr COMMAND_FLAG CMD_CATEGORY_SORTEDSET = 1ULL << 23;
inline constexpr COMMAND_FLAG CMD_CATEGORY_LIST = 1ULL << 24;
inline constexpr COMMAND_FLAG CMD_CATEGORY_HASH = 1ULL << 25;
inline constexpr COMMAND_FLAG CMD_CATEGORY_STRING = 1ULL << 26;
inline constexpr COMMAND_FLAG CMD_CATEGORY_BITMAP = 1ULL << 27;
inline constexpr COMMAND_FLAG CMD_CATEGORY_HYPERLOGLOG = 1ULL << 28;
inline constexpr COMMAND_FLAG CMD_CATEGORY_GEO = 1ULL << 29;
inline constexpr COMMAND_FLAG CMD_CATEGORY_STREAM = 1ULL << 30;
inline constexpr COMMAND_FLAG CMD_CATEGORY_PUBSUB = 1ULL << 31;
inline constexpr COMMAND_FLAG CMD_CATEGORY_ADMIN = 1ULL << 32;
inline constexpr COMMAND_FLAG CMD_CATEGORY_FAST = 1ULL << 33;
inline constexpr COMMAND_FLAG CMD_CATEGORY_SLOW = 1ULL << 34;
inline constexpr COMMAND_FLAG CMD_CATEGORY_BLOCKING = 1ULL << 35;
inline constexpr COMMAND_FLAG CMD_CATEGORY_DANGEROUS = 1ULL << 36;
inline constexpr COMMAND_FLAG CMD_CATEGORY_CONNECTION = 1ULL << 37;
inline constexpr COMMAND_FLAG CMD_CATEGORY_TRANSACTION = 1ULL << 38;
inline constexpr COMMAND_FLAG CMD_CATEGORY_SCRIPTING = 1ULL << 39;

// Call flags of a command run.
using CMD_CALL_FLAG = uint8_t;
inline constexpr CMD_CALL_FLAG CMD_CALL_NONE = 0;
inline constexpr CMD_CALL_FLAG CMD_CALL_SLOWLOG = 1;
inline constexpr CMD_CALL_FLAG CMD_CALL_STATS = 2;
inline constexpr CMD_CALL_FLAG CMD_CALL_PROPAGATE_AOF = 4;
inline constexpr CMD_CALL_FLAG CMD_CALL_PROPAGATE_REPL = 8;
inline constexpr CMD_CALL_FLAG CMD_CALL_PROPAGATE = CMD_CALL_PROPAGATE_AOF | CMD_CALL_PROPAGATE_REPL;
inline constexpr CMD_CALL_FLAG CMD_CALL_FULL = CMD_CALL_SLOWLOG | CMD_CALL_STATS | CMD_CALL_PROPAGATE;

// Propagation targets.
using PROPAGATE_TARGET = uint8_t;
inline constexpr PROPAGATE_TARGET PROPAGATE_NONE = 0;
inline constexpr PROPAGATE_TARGET PROPAGATE_AOF = 1;
inline constexpr PROPAGATE_TARGET PROPAGATE_REPL = 2;

// Blocking kinds.
using BLOCKED_TYPE = uint8_t;
inline constexpr BLOCKED_TYPE BLOCKED_NONE = 0;
inline constexpr BLOCKED_TYPE BLOCKED_LIST = 1;
inline constexpr BLOCKED_TYPE BLOCKED_WAIT = 2;
inline constexpr BLOCKED_TYPE BLOCKED_MODULE = 3;
inline constexpr BLOCKED_TYPE BLOCKED_STREAM = 4;
inline constexpr BLOCKED_TYPE BLOCKED_ZSET = 5;
inline constexpr BLOCKED_TYPE BLOCKED_PAUSE = 6;
inline constexpr BLOCKED_TYPE BLOCKED_NUM = 7;

// Access-control check results.
inline constexpr int ACL_OK = 0;
inline constexpr int ACL_DENIED_CMD = 1;
inline constexpr int ACL_DENIED_KEY = 2;
inline constexpr int ACL_DENIED_AUTH = 3;
inline constexpr int ACL_DENIED_CHANNEL = 4;

// Access-control log contexts.
inline constexpr int ACL_LOG_CTX_TOPLEVEL = 0;
inline constexpr int ACL_LOG_CTX_LUA = 1;
inline constexpr int ACL_LOG_CTX_MULTI = 2;

// Access-control user flags.
using USER_FLAG = uint32_t;
inline constexpr USER_FLAG USER_FLAG_ENABLED = 0x20;
inline constexpr USER_FLAG USER_FLAG_DISABLED = 0x40;
inline constexpr USER_FLAG USER_FLAG_ALLKEYS = 0x80;
inline constexpr USER_FLAG USER_FLAG_ALLCOMMANDS = 0x100;
inline constexpr USER_FLAG USER_FLAG_NOPASS = 0x200;
inline constexpr USER_FLAG USER_FLAG_ALLCHANNELS = 0x400;
inline constexpr USER_FLAG USER_FLAG_SANITIZE_PAYLOAD_SKIP = 0x800;
inline constexpr USER_FLAG USER_FLAG_SANITIZE_PAYLOAD = 0x1000;
inline constexpr int USER_COMMAND_BITS_COUNT = 1024;
inline constexpr int HASH_PASSWORD_LEN = 64;

// Keyspace-event classes.
inline constexpr int NOTIFY_KEYSPACE = 1 << 0;   // K
inline constexpr int NOTIFY_KEYEVENT = 1 << 1;   // E
inline constexpr int NOTIFY_GENERIC = 1 << 2;    // g
inline constexpr int NOTIFY_STRING = 1 << 3;     // $
inline constexpr int NOTIFY_LIST = 1 << 4;       // l
inline constexpr int NOTIFY_SET = 1 << 5;        // s
inline constexpr int NOTIFY_HASH = 1 << 6;       // h
inline constexpr int NOTIFY_ZSET = 1 << 7;       // z
inline constexpr int NOTIFY_EXPIRED = 1 << 8;    // x
inline constexpr int NOTIFY_EVICTED = 1 << 9;    // e
inline constexpr int NOTIFY_STREAM = 1 << 10;    // t
inline constexpr int NOTIFY_KEY_MISS = 1 << 11;  // m
// "A": g$lshzxet.
inline constexpr int NOTIFY_ALL = NOTIFY_GENERIC | NOTIFY_STRING | NOTIFY_LIST | NOTIFY_SET | NOTIFY_HASH |
                                  NOTIFY_ZSET | NOTIFY_EXPIRED | NOTIFY_EVICTED | NOTIFY_STREAM;

// Eviction policies: low bits are the flags, the rest orders the policies.
using MAXMEMORY_POLICY = int;
inline constexpr MAXMEMORY_POLICY MAXMEMORY_FLAG_LRU = 1 << 0;
inline constexpr MAXMEMORY_POLICY MAXMEMORY_FLAG_LFU = 1 << 1;
inline constexpr MAXMEMORY_POLICY MAXMEMORY_FLAG_ALLKEYS = 1 << 2;
inline constexpr MAXMEMORY_POLICY MAXMEMORY_VOLATILE_LRU = (0 << 8) | MAXMEMORY_FLAG_LRU;
inline constexpr MAXMEMORY_POLICY MAXMEMORY_VOLATILE_LFU = (1 << 8) | MAXMEMORY_FLAG_LFU;
inline constexpr MAXMEMORY_POLICY MAXMEMORY_VOLATILE_TTL = 2 << 8;
inline constexpr MAXMEMORY_POLICY MAXMEMORY_VOLATILE_RANDOM = 3 << 8;
inline constexpr MAXMEMORY_POLICY MAXMEMORY_ALLKEYS_LRU = (4 << 8) | MAXMEMORY_FLAG_LRU | MAXMEMORY_FLAG_ALLKEYS;
inline constexpr MAXMEMORY_POLICY MAXMEMORY_ALLKEYS_LFU = (5 << 8) | MAXMEMORY_FLAG_LFU | MAXMEMORY_FLAG_ALLKEYS;
inline constexpr MAXMEMORY_POLICY MAXMEMORY_ALLKEYS_RANDOM = (6 << 8) | MAXMEMORY_FLAG_ALLKEYS;
inline constexpr MAXMEMORY_POLICY MAXMEMORY_NO_EVICTION = 7 << 8;

// Snapshot value type codes.
using RDB_TYPE = uint8_t;
inline constexpr RDB_TYPE RDB_TYPE_STRING = 0;
inline constexpr RDB_TYPE RDB_TYPE_LIST = 1;
inline constexpr RDB_TYPE RDB_TYPE_SET = 2;
inline constexpr RDB_TYPE RDB_TYPE_ZSET = 3;
inline constexpr RDB_TYPE RDB_TYPE_HASH = 4;
inline constexpr RDB_TYPE RDB_TYPE_ZSET_2 = 5;
inline constexpr RDB_TYPE RDB_TYPE_MODULE = 6;
inline constexpr RDB_TYPE RDB_TYPE_HASH_ZIPMAP = 9;
inline constexpr RDB_TYPE RDB_TYPE_LIST_ZIPLIST = 10;
inline constexpr RDB_TYPE RDB_TYPE_SET_INTSET = 11;
inline constexpr RDB_TYPE RDB_TYPE_ZSET_ZIPLIST = 12;
inline constexpr RDB_TYPE RDB_TYPE_HASH_ZIPLIST = 13;
inline constexpr RDB_TYPE RDB_TYPE_LIST_QUICKLIST = 14;
inline constexpr RDB_TYPE RDB_TYPE_STREAM_LISTPACKS = 15;

}  // namespace velk::define
