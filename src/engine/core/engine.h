#pragma once
// core/: the engine record, the event loop and its epoll back end, the
// server cron, before-sleep and shutdown, and the table of upward calls
// (upcalls.h) through which they reach the folders above. It includes no
// other folder of the engine.
//
// The one server-state record of the process.
#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "define/define.h"
#include "util/error.h"
#include "util/fd.h"

namespace velk::util {
struct SideService;
}  // namespace velk::util

namespace velk::conf {
struct Conf;
}

namespace velk::engine {

// The configuration record in force; read once per operation.
std::shared_ptr<const conf::Conf> CurrentConf();

struct Server;
struct EventLoop;
struct DB;
struct Client;
struct Connection;
struct Command;
struct Engine;
struct SlowLogEntry;
struct User;
struct AclState;
struct aofManifest;
struct LuaState;
struct clusterState;
struct BgsaveState;
struct AofRewriteState;
struct AofState;
struct ReplState;
struct ScriptState;


inline constexpr int CLIENT_PAUSE_OFF = 0;
inline constexpr int CLIENT_PAUSE_WRITE = 1;
inline constexpr int CLIENT_PAUSE_ALL = 2;

inline constexpr uint8_t RDB_CHILD_TYPE_NONE = 0;
inline constexpr uint8_t RDB_CHILD_TYPE_DISK = 1;
inline constexpr uint8_t RDB_CHILD_TYPE_SOCKET = 2;

inline constexpr int AOF_OFF = 0;
inline constexpr int AOF_ON = 1;
inline constexpr int AOF_WAIT_REWRITE = 2;

// Acts a command inside EXEC puts off until the block is written.
inline constexpr uint8_t AFTER_EXEC_SHUTDOWN = 1;
inline constexpr uint8_t AFTER_EXEC_SAVE = 2;
inline constexpr uint8_t AFTER_EXEC_NOSAVE = 4;
inline constexpr uint8_t AFTER_EXEC_AOF_OFF = 8;

inline constexpr int AOF_FSYNC_NO = 0;
inline constexpr int AOF_FSYNC_ALWAYS = 1;
inline constexpr int AOF_FSYNC_EVERYSEC = 2;

inline constexpr int REPL_STATE_NONE = 0;
inline constexpr int REPL_STATE_CONNECT = 1;
inline constexpr int REPL_STATE_CONNECTED = 15;

inline constexpr int BLOCKED_NUM = 7;
inline constexpr uint32_t LRU_CLOCK_MAX = 16777215;
inline constexpr int CONFIG_BGSAVE_RETRY_DELAY = 5;
inline constexpr int ACTIVE_EXPIRE_CYCLE_SLOW = 0;
inline constexpr int ACTIVE_EXPIRE_CYCLE_FAST = 1;
inline constexpr int EVPOOL_SIZE = 16;
// Longest wait of the shutdown for a running background save to stop.
inline constexpr int SHUTDOWN_BGSAVE_WAIT_SECONDS = 60;

struct rdbSaveInfo {
  int repl_stream_db = -1;
  bool repl_id_is_set = false;
  std::string repl_id;
  int64_t repl_offset = -1;
};

struct evictionPoolEntry {
  uint64_t idle = 0;
  std::string key;
  int dbid = 0;
};

struct dudodOp {
  const Command* cmd = nullptr;  // the row it is written under
  std::vector<std::string> argv;
  int dbid = 0;
  uint8_t target = 0;
};

struct dudodOpArray {
  std::vector<dudodOp> ops;
  void Free() { ops.clear(); }
};

// A cached MIGRATE link to another server.
struct migrateCachedSocket {
  Connection* conn = nullptr;
  int last_dbid = -1;
  int64_t last_use_time = 0;
};

struct Monitor {
  std::list<Client*> monitors;
};

// The counters INFO stats reports; every floor counts into them.
struct EngineStats {
  uint64_t stat_expiredkeys = 0;
  int64_t stat_starttime = 0;
  int64_t stat_expired_time_cap_reached_count = 0;
  double stat_expired_stale_perc = 0;
  int64_t stat_keyspace_misses = 0, stat_keyspace_hits = 0, stat_evictedkeys = 0,
          stat_numcommands = 0, stat_sync_full = 0, stat_sync_partial_ok = 0,
          stat_sync_partial_err = 0;
  // The last fork: microseconds it took, and gigabytes of memory per second.
  int64_t stat_fork_time = 0;
  double stat_fork_rate = 0;
};

// Bytes of values a save holds for the file, and bytes it has freed so far;
// the saver thread frees them.
struct SaveHeld {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> freed{0};
};

// The keys the running command, its MULTI block or its script has looked
// up, by their key hash: an eviction pass run inside them (a write that
// grows past the limit) leaves these keys alone. The first few hashes are
// kept exactly, the rest as bits of a fixed map, which may hold more keys
// than were looked up, never fewer.
struct HeldKeys {
  static constexpr int kExact = 8;
  static constexpr uint64_t kBits = uint64_t{1} << 16;
  int depth = 0;  // commands running, nested ones included
  int exact = 0;
  uint32_t bitsSet = 0;
  bool spilled = false;
  std::array<uint64_t, kExact> hashes{};
  std::array<uint64_t, kBits / 64> bits{};

  void Note(uint64_t hash) {
    if (exact < kExact) {
      hashes[size_t(exact++)] = hash;
      return;
    }
    uint64_t& word = bits[(hash % kBits) / 64];
    const uint64_t bit = uint64_t{1} << (hash % 64);
    bitsSet += (word & bit) == 0;
    word |= bit;
    spilled = true;
  }
  // So many keys held that the map tells few others apart.
  bool Saturated() const { return bitsSet > kBits / 2; }
  bool Holds(uint64_t hash) const {
    if (depth == 0) return false;
    for (int i = 0; i < exact; i++)
      if (hashes[size_t(i)] == hash) return true;
    return spilled && (bits[(hash % kBits) / 64] >> (hash % 64) & 1);
  }
  void Clear() {
    exact = 0;
    if (!spilled) return;
    bits.fill(0);
    bitsSet = 0;
    spilled = false;
  }
};

// One command's run: the outermost scope starts with no key held.
struct HoldScope {
  HeldKeys& held;
  explicit HoldScope(HeldKeys& h) : held(h) {
    if (held.depth++ == 0) held.Clear();
  }
  ~HoldScope() { held.depth--; }
  HoldScope(const HoldScope&) = delete;
  HoldScope& operator=(const HoldScope&) = delete;
};

// The keys the running commands changed, in order, noted at each change (a
// key only looked up for writing is not one), for a command that fails
// part way: its changes reach the file and the replicas as those keys'
// resulting states. `added` tells a key that did not exist before its first
// change. Past kMax (or on a change no key names, such as a flush) only
// `lost` is set. Key buffers are reused.
struct TouchedKeys {
  static constexpr size_t kMax = 32;
  size_t n = 0;
  bool lost = false;
  std::array<int, kMax> dbs{};
  std::array<bool, kMax> added{};
  std::array<std::string, kMax> keys;

  void Note(int dbid, std::string_view key, bool wasAdded) {
    if (n > 0 && dbs[n - 1] == dbid && keys[n - 1] == key) return;
    if (n == kMax) {
      lost = true;
      return;
    }
    try {
      keys[n].assign(key);
    } catch (const std::bad_alloc&) {
      lost = true;
      return;
    }
    added[n] = wasAdded;
    dbs[n++] = dbid;
  }
  void Clear() {
    n = 0;
    lost = false;
  }
};

struct Engine {
  std::atomic<int64_t> unixtime{0};
  int64_t mstime = 0;
  int64_t ustime = 0;
  uint64_t usedMemory = 0;
  // Argument bytes of the commands run since usedMemory was measured: a
  // cheap running count that keeps the figure the dispatcher compares with
  // MaxMemory current between samples.
  uint64_t usedMemoryUnmeasured = 0;
  uint64_t usedMemoryPeak = 0;
  // Values a running save or rewrite still holds after the keyspace let them
  // go (deleted or changed keys): their bytes, and the bytes of those the
  // save has freed since, as it wrote them. Not counted against MaxMemory.
  SaveHeld heldForSave;
  uint64_t heldFreedAtSample = 0;  // heldForSave.freed at the last sample
  std::once_flag once;
  int hz = 10;
  std::string confFilePath;
  Server* server = nullptr;
  EventLoop* el = nullptr;
  std::vector<DB*> db;
  std::unordered_map<std::string, std::list<Client*>> pubsub_channels;
  std::list<void*> pubsub_patterns;
  std::list<SlowLogEntry*> slowLog;
  int64_t sleId = 0;
  Monitor* monitor = nullptr;
  // Users and the ACL log (acl/).
  std::shared_ptr<AclState> acl;
  bool loading = false;
  int dbNum = 0;
  std::string runID;
  std::atomic<uint32_t> lruclock{0};
  int fixed_time_expire = 0;
  int64_t cronLoops = 0;
  int client_pause_type = CLIENT_PAUSE_OFF;
  std::list<Client*> paused_clients;
  int64_t client_pause_end_time = 0;
  int64_t dirty = 0;
  int64_t dirtyBeforeBgSave = 0;
  int64_t dirtyInBgsave = 0;
  int64_t lastSave = 0;
  int64_t lastBgSaveTry = 0;
  int64_t rdbSaveTimeStart = 0, rdbSaveTimeLast = 0;
  uint64_t rdbSaveLastID = 0;
  int lastBgSaveStatus = define::C_OK;
  std::atomic<int> rdbChildPid{-1};
  std::atomic<int> killRdbGoroutine{0};
  bool rdbBgSaveScheduled = false;
  uint8_t rdbChildType = RDB_CHILD_TYPE_NONE;
  bool haveBgsaveG = false;
  // The background save's stream and saver task (persist/).
  std::shared_ptr<BgsaveState> bgsave;
  // The running append-only rewrite task (persist/).
  std::shared_ptr<AofRewriteState> aofrw;
  bool sentinel_mode = false;
  std::atomic<bool> shutdownAsap{false};
  // The asked-for shutdown got past its preparation and closes the data:
  // a retry only finishes the closing.
  bool shutdownClosing = false;
  dudodOpArray also_propagate;
  // The diskless transfer child's result pipe while the child runs (repl/).
  util::Fd rdb_pipe_read_result_from_child, rdb_pipe_write_result_to_parent;
  std::unordered_map<std::string, migrateCachedSocket> migrate_cached_sockets;
  int blocked_clients = 0;
  std::array<int, BLOCKED_NUM> blocked_clients_by_type{};
  std::list<Client*> unblocked_clients;
  std::list<void*> ready_keys;
  std::list<Client*> clients_waiting_acks;
  int get_ack_from_slaves = 0;
  std::atomic<int32_t> rdbBgSaveDone{0};
  std::atomic<int32_t> aofBgSaveDone{0};
  bool in_exec = false;
  bool client_pause_in_transaction = false;
  bool propagate_in_transaction = false;
  // What a command inside EXEC put off until the block is written
  // (AFTER_EXEC_* bits).
  uint8_t after_exec = 0;
  uint64_t initial_memory_usage = 0;
  int io_read_threads_num = 0, io_write_threads_num = 0, io_threads_num = 0;
  bool io_threads_do_reads = false, io_threads_active = false;
  // The event-loop thread's alone: clients join from the request path only
  // when not in a read pass (a worker's clients carry CLIENT_PENDING_READ and
  // add no write handler); a threaded write pass hands the workers a copy.
  std::list<Client*> clients_pending_write;
  std::list<Client*> clients_pending_read;
  Client* current_client = nullptr;
  bool read_thread_active = false;
  // The soft heap limit the cron computed last (0: none).
  uint64_t softHeapLimit = 0;
  // The allocator's largest figure since free memory was last handed back
  // to the system; whether a hand-back after a large free was asked for, and
  // whether one is under way.
  uint64_t usedMemoryHighWater = 0;
  bool trimAsked = false;
  // The resident size once the last hand-back was done.
  uint64_t residentAfterTrim = 0;
  std::atomic<bool> trimPending{false};
  // Round-robin database cursor of the random eviction policies.
  uint64_t evict_next_db = 0;
  // Keys an eviction pass inside the running command must not take.
  HeldKeys held;
  TouchedKeys touched;
  // Cluster mode's state (cluster/); null outside cluster mode.
  clusterState* cluster = nullptr;
  // What the folders below persistence, replication and scripting read of
  // their states; the rest of each state is held by its own folder's record.
  // The append-only file.
  int aof_state = AOF_OFF;
  int aof_fd = -1;
  int aof_child_pid = -1;
  int64_t aof_current_size = 0, aof_rewrite_base_size = 0, aof_flush_postponed_start = 0;
  bool aof_rewrite_scheduled = false;
  // A rewrite that failed is started again by the cron from this time on.
  int64_t aof_rewrite_retry_at = 0;
  int aof_last_write_status = define::C_OK;
  util::Error aof_last_write_err;
  std::string aof_buf;
  // Changes the buffer could not take for want of memory, counted, and how
  // many of them the installed base holds (its rewrite cut after them):
  // while they differ the replies of writes wait (net/replygate.h).
  uint64_t aof_changes_lost = 0, aof_lost_in_file = 0;
  bool AofChangesMissing() const { return aof_changes_lost != aof_lost_in_file; }
  // Replication.
  int repl_state = REPL_STATE_NONE;
  std::string master_host;
  Client* master = nullptr;
  Client* cached_master = nullptr;
  std::list<Client*> slaves;
  int slaveseldb = -1;
  std::string replid;
  int64_t master_repl_offset = 0;
  std::string repl_backlog;
  bool repl_backlog_exists = false;
  int64_t repl_backlog_histlen = 0;
  int64_t repl_down_since = 0, repl_no_slaves_since = 0;
  int failover_state = 0;
  // Scripting.
  Client* lua_client = nullptr;
  Client* lua_caller = nullptr;
  int64_t lua_time_start = 0;
  bool lua_timedout = false, lua_oom = false;
  std::atomic<bool> lua_kill{false};
  // The writes of the running script, sent as one block when it ends.
  dudodOpArray lua_propagate;
  // The append-only file (persist/), replication (repl/) and scripting
  // (script/) records, attached when the engine is built.
  std::shared_ptr<AofState> aof;
  std::shared_ptr<ReplState> repl;
  std::shared_ptr<ScriptState> script;
  EngineStats stats;
  // How long the shutdown waits for a running background save to stop.
  int64_t shutdown_bgsave_wait_ms = SHUTDOWN_BGSAVE_WAIT_SECONDS * 1000;
  // The services beside the server in this process, as INFO shows them;
  // owned by the start-up, which outlives the engine. Null: none.
  const util::SideService* exporterService = nullptr;
  const util::SideService* proxyService = nullptr;

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Database slots; nullptr with `err` ErrDBIndex for an index out of range.
  // InitDB fills a slot with a database the keyspace makes (through the
  // table of upward calls).
  DB* GetDB(int idx, util::Error* err = nullptr);
  DB* InitDB(int idx, util::Error* err = nullptr);
  DB* GetOrInitDB(int idx, util::Error* err = nullptr);

  void SetUsedMemory(uint64_t m);
  // Samples the allocator into usedMemory (and the peak); clears the
  // running count.
  uint64_t MeasureUsedMemory();
  // The last sample plus what the commands since may have added.
  uint64_t UsedMemoryFigure() const { return usedMemory + usedMemoryUnmeasured; }
  // The last sample less what a save holds: the figure MaxMemory limits.
  uint64_t CountedMemory() const {
    const uint64_t held = UncountedSaveMemory();
    return usedMemory > held ? usedMemory - held : 0;
  }
  // Bytes of the last sample that only a save holds: what it holds now,
  // and what it freed since the sample (still in the sample).
  uint64_t UncountedSaveMemory() const {
    return heldForSave.bytes.load(std::memory_order_relaxed) + heldForSave.freed.load(std::memory_order_relaxed) -
           heldFreedAtSample;
  }
  // Takes the running count into usedMemory without sampling.
  void FoldUnmeasuredMemory() {
    SetUsedMemory(UsedMemoryFigure());
    usedMemoryUnmeasured = 0;
  }

  int WriteCommandsDeniedByDiskError() const;
  int WriteCommandsDeniedByDiskError(const conf::Conf& c) const;
  bool ClusterEnablePerformHere(Client* c);
  bool ClusterRedirectBlockedClientIfNeeded(Client* c);

  // Cron and shutdown.
  int64_t ServerCron();
  // `nosave` skips the final snapshot even with save points configured.
  util::Error prepareForShutdown(bool save, bool nosave = false);
  void Close();
  void closeListeningSockets();
  // Serves clients from inside a script past its time limit: what was read
  // before it began, new events, and the replies; the count served.
  int processEventsWhileBlocked();
  // Writes the pending replies while a script runs, after what the
  // append-only file must hold before them; the count written.
  int writeRepliesWhileBlocked();
  bool ClientsArePaused() const { return client_pause_type != CLIENT_PAUSE_OFF; }
  bool checkClientPauseTimeoutAndReturnIfPaused();
  void RemoveClientFromUnblockedClients(Client* c);
  // Refreshes ustime, mstime, unixtime and the LRU clock.
  void updateCachedTime();
  void runDataServerCron(const conf::Conf& c);
  void shutdownFromCron();
  void startBackgroundJobs(const conf::Conf& c);
  void startScheduledSave(const conf::Conf& c);
  // Hands freed memory back to the system after a large free, and while
  // resident memory is above the soft heap limit (0: none).
  void giveMemoryBack(uint64_t softLimit);
  // Waits for a running background save to end, within the shutdown bound.
  util::Error waitBackgroundSave();

  void SetShutdownAsap(bool v) { shutdownAsap.store(v); }
};

// The engine of the process, set by NewEngine.
extern Engine* globalEngine;

// Flushes the standard streams and ends the process at once.
[[noreturn]] void ExitProcess(int status);

// Set when the memory limit is passed and nothing more can be freed; the
// dispatcher then refuses commands that may grow memory.
extern bool out_of_memory;
// The limit without eviction: sets out_of_memory once the figure passes
// MaxMemory; C_ERR then.
int FreeMemoryWithoutEviction(Engine& e);

// Process-wide: true only while events are served during a timed-out script.
extern std::atomic<bool> ProcessingEventsWhileBlocked;

// Event procedures of the loop: the cron's time event and the sleep hooks.
int64_t serverCron(EventLoop* el, int64_t id, void* clientData);
void beforeSleep(EventLoop* el);
void afterSleep(EventLoop* el);

// The soft heap limit for a memory limit: MaxMemory less a reserve of the
// larger of 10% and 500 MiB, or MaxMemory itself when the reserve is not smaller.
uint64_t SoftHeapLimit(uint64_t maxMemory);
// Bytes currently allocated, as the allocator reports them.
uint64_t AllocatedBytes();
// Frees that the allocator keeps are handed back to the system when they
// add up to this much, and to a quarter of the figure's high point.
inline constexpr uint64_t GIVE_BACK_MIN_BYTES = uint64_t{32} << 20;

// Shared error values (their texts are what clients see).
extern const util::Error ErrInvalidPassword;
extern const util::Error ErrNoPasswordSet;
extern const util::Error ErrBitOutOfRange;
extern const util::Error ErrValueIsNotInteger;
extern const util::Error ErrValueIsNotFloat;
extern const util::Error ErrValueOverflow;
extern const util::Error ErrValueNaNOrInf;
extern const util::Error ErrDirtyCAS;
extern const util::Error ErrExecAbort;
extern const util::Error ERR_BGSAVE_DONE;
extern const util::Error ErrKeyIsNotString;
extern const util::Error ErrKeyIsNotList;
extern const util::Error ErrKeyIsNotHash;
extern const util::Error ErrKeyIsNotSet;
extern const util::Error ErrKeyIsNotSortedSet;
extern const util::Error ErrKeyIsNotHyperLoglog;
extern const util::Error ErrKeyIsNotDataEntry;
extern const util::Error ErrOutOfMemory;
extern const util::Error ErrLoadAofFile;
extern const util::Error ErrLoadRdbFile;
extern const util::Error ErrDBIndex;
extern const util::Error ErrClientOrReqIsNull;
extern const util::Error ErrSrcDestSame;
extern const util::Error ErrOffsetOutOfRange;
extern const util::Error ErrStringExceedsMax;

// Process-wide values of the package.
extern std::array<evictionPoolEntry, EVPOOL_SIZE> EvictionPoolLRU;

}  // namespace velk::engine
