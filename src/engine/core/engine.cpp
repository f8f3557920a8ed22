#include "engine/core/engine.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "conf/conf.h"
#include "engine/assembly/engine_states.h"
#include "engine/block/block.h"
#include "engine/evict/evict.h"
#include "engine/net/batchio.h"
#include "engine/net/client.h"
#include "engine/command/commands.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/entrypool.h"
#include "engine/pubsub/pubsub.h"
#include "engine/core/eventloop.h"
#include "engine/net/networking.h"
#include "engine/command/router.h"
#include "engine/core/server.h"
#include "engine/script/script.h"
#include "engine/persist/aofstate.h"
#include "engine/repl/replstate.h"
#include "engine/script/scriptstate.h"
#include "log/log.h"
#include "util/util.h"

namespace velk::engine {

Engine* globalEngine = nullptr;
std::array<evictionPoolEntry, EVPOOL_SIZE> EvictionPoolLRU;

const util::Error ErrInvalidPassword = util::MakeError("ERR invalid password");
const util::Error ErrNoPasswordSet =
    util::MakeError("ERR Client sent AUTH, but no password is set");
const util::Error ErrBitOutOfRange =
    util::MakeError("ERR bit offset is not an integer or out of range");
const util::Error ErrValueIsNotInteger =
    util::MakeError("ERR value is not an integer or out of range");
const util::Error ErrValueIsNotFloat = util::MakeError("ERR value is not a valid float");
const util::Error ErrValueOverflow = util::MakeError("ERR increment or decrement would overflow");
const util::Error ErrValueNaNOrInf = util::MakeError("ERR increment would produce NaN or Infinity");
const util::Error ErrDirtyCAS = util::MakeError("ERR Watched keys modified, EXEC will fail");
const util::Error ErrExecAbort =
    util::MakeError("ERR EXECABORT Transaction discarded because of previous errors");
const util::Error ERR_BGSAVE_DONE = util::MakeError("bgsave done");
const util::Error ErrKeyIsNotString = util::MakeError("ERR key is not string type");
const util::Error ErrKeyIsNotList = util::MakeError("ERR key is not list type");
const util::Error ErrKeyIsNotHash = util::MakeError("ERR key is not hash type");
const util::Error ErrKeyIsNotSet = util::MakeError("ERR key is not set type");
const util::Error ErrKeyIsNotSortedSet = util::MakeError("ERR key is not sortedset type");
const util::Error ErrKeyIsNotHyperLoglog = util::MakeError("ERR key is not hyperloglog type");
const util::Error ErrKeyIsNotDataEntry = util::MakeError("ERR key is not DataEntry type");
const util::Error ErrOutOfMemory =
    util::MakeError("ERR OOM command not allowed when used memory > 'maxmemory'");
const util::Error ErrLoadAofFile = util::MakeError(
    "ERR Bad file format reading the append only file: make a backup of your AOF file, then use "
    "./dudod-check-aof --fix <filename>");
const util::Error ErrLoadRdbFile =
    util::MakeError("ERR RDB file format error\xef\xbc\x8cuse dudod-check-rdb to check the format");
const util::Error ErrDBIndex = util::MakeError("ERR DB index is out of range");
const util::Error ErrClientOrReqIsNull = util::MakeError("ERR Client or Request is null");
const util::Error ErrSrcDestSame =
    util::MakeError("ERR source and destination objects are the same");
const util::Error ErrOffsetOutOfRange = util::MakeError("ERR offset is out of range");
const util::Error ErrStringExceedsMax =
    util::MakeError("ERR string exceeds maximum allowed size (512MB)");

std::shared_ptr<const conf::Conf> CurrentConf() { return conf::GetConf(); }

Engine::~Engine() {
  if (script) FreeScripting(*this);
  delete monitor;
  for (DB*& d : db) {
    delete d;
    d = nullptr;
  }
  if (globalEngine == this) globalEngine = nullptr;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer's runtime.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

uint64_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's allocator serves every allocation; the C library's
  // figures stay near zero.
  return __sanitizer_get_current_allocated_bytes();
#endif
  struct mallinfo2 mi = mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

uint64_t SoftHeapLimit(uint64_t maxMemory) {
  uint64_t reserve = static_cast<uint64_t>(static_cast<double>(maxMemory) * 0.1);
  if (reserve < 524288000) reserve = 524288000;
  return maxMemory > reserve ? maxMemory - reserve : maxMemory;
}

// Database slots.

DB* Engine::GetDB(int idx, util::Error* err) {
  if (idx < 0 || idx >= dbNum) {
    if (err) *err = ErrDBIndex;
    return nullptr;
  }
  return db[idx];
}

DB* Engine::InitDB(int idx, util::Error* err) {
  if (idx < 0 || idx >= dbNum) {
    if (err) *err = ErrDBIndex;
    return nullptr;
  }
  if (db[idx]) services.CloseDb(db[idx]);
  db[idx] = services.NewDb(idx, *this);
  return db[idx];
}

DB* Engine::GetOrInitDB(int idx, util::Error* err) {
  DB* d = GetDB(idx, err);
  if (d || idx < 0 || idx >= dbNum) return d;
  return InitDB(idx, err);
}

void Engine::SetUsedMemory(uint64_t m) {
  if (m > usedMemoryPeak) usedMemoryPeak = m;
  usedMemory = m;
}

uint64_t Engine::MeasureUsedMemory() {
  uint64_t used = AllocatedBytes();
  SetUsedMemory(used);
  usedMemoryUnmeasured = 0;
  usedMemorySampledMs = util::MsTime();
  return used;
}

int Engine::WriteCommandsDeniedByDiskError() const { return WriteCommandsDeniedByDiskError(*CurrentConf()); }

// 2 after a failed background save, 1 while the append-only file cannot be
// written, else 0.
int Engine::WriteCommandsDeniedByDiskError(const conf::Conf& c) const {
  if (c.StopWritesOnBgsaveError && !c.Save.empty() && lastBgSaveStatus == define::C_ERR) return 2;
  if (c.AppendOnly.load() != AOF_OFF && aof->aof_last_write_status == define::C_ERR) return 1;
  return 0;
}

bool Engine::ClusterEnablePerformHere(Client* c) {
  auto cf = CurrentConf();
  if (!cf->ClusterEnabled) return true;
  if (c->HasFlags(CLIENT_MASTER)) return true;
  if (c->HasFlags(CLIENT_LUA) && script->lua_caller && script->lua_caller->HasFlags(CLIENT_MASTER)) return true;
  const Command* cmd = c->cmd;
  if (cmd && cmd->getKeysFunc == nullptr && cmd->firstKey == 0 && cmd->name != "EXEC") return true;
  return services.clusterPerformHere(*this, c);
}

bool Engine::ClusterRedirectBlockedClientIfNeeded(Client* c) {
  return services.clusterRedirectBlockedClientIfNeeded(c);
}

void Engine::updateCachedTime() {
  ustime = util::UsTime();
  mstime = ustime / 1000;
  unixtime.store(ustime / 1000000);
  lruclock.store(static_cast<uint32_t>((util::MsTime() / 1000) & LRU_CLOCK_MAX));
}

// Construction.

Engine* NewEngine(const std::string& confFilePath, bool sentinelMode, Server* server,
                  EventLoop* el, util::Error* err) {
  // The shared generator seeds itself from the kernel when first used.
  auto c = CurrentConf();
  auto* e = new Engine;
  AttachEngineStates(*e);
  e->dbNum = static_cast<int>(c->Databases);
  e->db.assign(static_cast<size_t>(e->dbNum), nullptr);
  e->hz = 10;
  e->confFilePath = confFilePath;
  e->server = server;
  e->el = el;
  e->monitor = new Monitor;
  int64_t now = util::MsTime() / 1000;
  e->stats.stat_starttime = now;
  e->lastSave = now;
  e->repl->repl_no_slaves_since = now;
  e->runID = util::GetRandomHexChars(40, false);
  e->repl->replid = util::GetRandomHexChars(40, false);
  e->repl->replid2 = util::GetRandomHexChars(40, true);
  auto lookup = [](const char* name) { return GetCmdByName(name); };
  e->expireCommand = lookup("EXPIRE");
  e->multiCommand = lookup("MULTI");
  e->execCommand = lookup("EXEC");
  e->lpopCommand = lookup("LPOP");
  e->rpopCommand = lookup("RPOP");
  e->zpopminCommand = lookup("ZPOPMIN");
  e->zpopmaxCommand = lookup("ZPOPMAX");
  e->xclaimCommand = lookup("XCLAIM");
  e->xgroupCommand = lookup("XGROUP");
  e->zaddCommand = lookup("ZADD");
  e->sentinel_mode = sentinelMode;

  e->aof->aof_filename = c->AppendFileName;
  e->aof->aof_dirname = c->Dir + "/appendonlydir/";
  e->aof->aof_enabled = c->AppendOnly.load() == AOF_ON;
  e->aof->aof_state = c->AppendOnly.load();
  e->aof->aof_rewrite_base_size = static_cast<int64_t>(c->AutoAofRewriteMinSize);
  e->aof->aof_fsync = static_cast<int>(c->AppendFSync);
  e->aof->aof_no_fsync_on_rewrite = c->AofNoFsyncOnRewrite;
  e->aof->aof_fd = -1;

  globalEngine = e;
  e->lruclock.store(static_cast<uint32_t>((util::MsTime() / 1000) & LRU_CLOCK_MAX));
  e->usedMemory = AllocatedBytes();

  if (util::Error aclErr = services.ACLInit()) {
    if (err) *err = aclErr;
    return e;
  }
  if (sentinelMode) {
    services.initGroutinedIO(*e);
    services.initSentinel(*e);
    services.sentinelIsRunning(*e);
  } else {
    EvictionPoolLRU.fill(evictionPoolEntry{});
    services.BioInit();
    services.scriptingInit(*e, true);
    services.initGroutinedIO(*e);
    services.init_BgsaveG(*e);
    services.initMemPool(*e);
    if (!c->Replicaof.empty()) {
      // The configuration check has already required "host port".
      size_t sp = c->Replicaof.find(' ');
      e->repl->master_host = c->Replicaof.substr(0, sp);
      e->repl->master_port = sp == std::string::npos ? 0 : std::atoi(c->Replicaof.c_str() + sp + 1);
      e->repl->repl_state = REPL_STATE_CONNECT;
    }
  }
  if (c->ClusterEnabled) {
    if (util::Error cerr = services.clusterInit(*e)) {
      log::Error(cerr.Text());
      ExitProcess(1);
    }
  }
  if (!confFilePath.empty())
    log::Infof("The server is running with %s config file.", confFilePath.c_str());
  else
    log::Info("The server is running without a config file.");
  RegisterCommandHandlers();
  InstallPubsubServices();
  InstallBlockingServices();
  InstallEvictionServices();
  if (c->RenameCommand) renameCommand(*c->RenameCommand);
  return e;
}

// Server cron.

// A sample walks the allocator's free lists, which on a fragmented heap takes
// milliseconds: the cron samples again only after 50 times what the last
// sample took (so sampling stays near 2% of the loop's time; 200 times while
// a background save or rewrite takes its own share), and in between takes
// the running count of the dispatcher into the figure.
void Engine::sampleUsedMemory() {
  int64_t now = util::MsTime();
  if (now - usedMemorySampledMs < usedMemorySampleGapMs) {
    FoldUnmeasuredMemory();
    return;
  }
  int64_t start = util::UsTime();
  MeasureUsedMemory();
  const int64_t gaps = rdbChildPid.load() != -1 || aof->aof_child_pid != -1 ? 200 : 50;
  usedMemorySampleGapMs = (util::UsTime() - start) * gaps / 1000;
}

int64_t Engine::ServerCron() {
  if (shutdownAsap.load()) {
    util::Error err = prepareForShutdown(false);
    shutdownAsap.store(false);
    if (!err) {
      if (server) server->FreeAllClients();
      Close();
      ExitProcess(0);
    }
  }
  auto c = CurrentConf();
  updateCachedTime();
  if (c->MaxMemory != 0 && !script->lua_timedout) services.FreeMemoryIfNeededAndSafe(*this);

  sampleUsedMemory();

  uint64_t limit = SoftHeapLimit(c->MaxMemory);
  if (limit > 0) softHeapLimit = limit;
  ApplySoftHeapLimit(limit);

  services.sendBgsaveData(*this);

  if (sentinel_mode) {
    services.sentinelTimer(*this);
  } else {
    runDataServerCron(*c);
  }
  cronLoops++;
  return 1000 / hz;
}

void Engine::runDataServerCron(const conf::Conf& c) {
  bool everyTenth = cronLoops % 10 == 0;
  // A replica's keys expire through its master's deletions: expiring them by
  // its own clock would lose a key the master kept alive in the meantime.
  if (repl->master_host.empty()) services.ActiveExpireCycle(*this, ACTIVE_EXPIRE_CYCLE_SLOW);
  if (everyTenth && server) server->ClientsCron();
  if (rdbChildPid.load() == -1 && aof->aof_child_pid == -1 && aof->aof_rewrite_scheduled)
    services.rewriteAppendOnlyFileBackground(*this);

  if (rdbChildPid.load() == -1 && aof->aof_child_pid == -1) {
    int64_t now = unixtime.load();
    for (const auto& sp : c.Save) {
      if (dirty >= sp.Changes && now - lastSave > sp.Seconds &&
          (now - lastBgSaveTry > CONFIG_BGSAVE_RETRY_DELAY || lastBgSaveStatus == define::C_OK)) {
        rdbSaveInfo rsi;
        rdbSaveInfo* rsiptr = services.rdbPopulateSaveInfo(*this, &rsi);
        if (util::Error e = services.rdbSaveBackground(*this, c.Dir + "/" + c.DbFileName, rsiptr))
          log::Warn(e.Text());
        break;
      }
    }
    if (c.AppendOnly.load() == AOF_ON && rdbChildPid.load() == -1 && aof->aof_child_pid == -1 &&
        c.AutoAofRewritePercentage != 0 &&
        aof->aof_current_size > static_cast<int64_t>(c.AutoAofRewriteMinSize)) {
      int64_t base = aof->aof_rewrite_base_size > 0 ? aof->aof_rewrite_base_size : 1;
      int64_t growth = aof->aof_current_size * 100 / base - 100;
      if (growth >= c.AutoAofRewritePercentage) {
        log::Infof("Starting automatic rewriting of AOF on %lld growth.",
                   static_cast<long long>(growth));
        services.rewriteAppendOnlyFileBackground(*this);
      }
    }
  } else {
    if (rdbBgSaveDone.load() == 1)
      services.backgroundSaveDoneHandler(*this, 0, 0);
    else if (aofBgSaveDone.load() == 1)
      services.backgroundRewriteDoneHandler(*this, 0, 0);
  }

  bool aofOn = aof->aof_state == AOF_ON || aof->aof_state == AOF_WAIT_REWRITE;
  if (aofOn && aof->aof_flush_postponed_start != 0) services.flushAppendOnlyFile(*this, false);
  if (everyTenth && aofOn && aof->aof_last_write_status == define::C_ERR)
    services.flushAppendOnlyFile(*this, false);
  checkClientPauseTimeoutAndReturnIfPaused();
  if (repl->failover_state != 0 || everyTenth) services.replicationCron(*this);
  if (c.ClusterEnabled) services.clusterCron(*this);
  if (everyTenth) migrateCloseTimedoutSockets(*this);

  if (rdbChildPid.load() == -1 && aof->aof_child_pid == -1 && rdbBgSaveScheduled &&
      (unixtime.load() - lastBgSaveTry > CONFIG_BGSAVE_RETRY_DELAY ||
       lastBgSaveStatus == define::C_OK)) {
    rdbSaveInfo rsi;
    rdbSaveInfo* rsiptr = services.rdbPopulateSaveInfo(*this, &rsi);
    if (!services.rdbSaveBackground(*this, c.Dir + "/" + c.DbFileName, rsiptr))
      rdbBgSaveScheduled = false;
  }
}

// Shutdown.

util::Error Engine::waitBackgroundSave() {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(shutdown_bgsave_wait_ms);
  while (rdbChildPid.load() != -1) {
    // A save that ended on its own only reports it; run its completion here,
    // since the cron that would do so cannot run while we wait.
    if (rdbBgSaveDone.load() == 1) {
      services.backgroundSaveDoneHandler(*this, 0, 0);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return util::MakeError(" The background save did not stop in time.");
    auto step = std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1),
                                                              deadline - now);
    std::this_thread::sleep_for(step);
  }
  return {};
}

util::Error Engine::prepareForShutdown(bool save, bool nosave) {
  if (sentinel_mode) {
    log::Warn("Sentinel is now ready to exit, bye bye...");
    closeListeningSockets();
    return {};
  }
  auto c = CurrentConf();
  services.killDebugProcesses(*this);
  script->lua_kill.store(true);
  if (rdbChildPid.load() != -1) {
    log::Warn("There is a goroutine saving an .rdb. stop it!");
    services.stopBackgroundSave(*this);
    killRdbGoroutine.store(1);
  }
  if (util::Error err = waitBackgroundSave()) {
    log::Errorf("Error trying to save the DB, can't exit.%s", err.Text().c_str());
    return err;
  }
  if (c->AppendOnly.load() != AOF_OFF) {
    services.flushAppendOnlyFile(*this, true);
    if (aof->aof_fd != -1) fdatasync(aof->aof_fd);
  }
  if (!nosave && (!c->Save.empty() || save)) {
    log::Info("Saving the final RDB snapshot before exiting.");
    rdbSaveInfo rsi;
    rdbSaveInfo* rsiptr = services.rdbPopulateSaveInfo(*this, &rsi);
    if (util::Error err = services.rdbSave(*this, c->Dir + "/" + c->DbFileName, rsiptr)) {
      log::Errorf("Error trying to save the DB, can't exit.%s", err.Text().c_str());
      return err;
    }
  }
  services.flushSlavesOutputBuffers(*this);
  log::Warn("Server is now ready to exit, bye bye...");
  closeListeningSockets();
  return {};
}

void Engine::Close() {
  std::call_once(once, [this] {
    if (sentinel_mode) return;
    for (DB*& d : db) {
      if (!d) continue;
      services.CloseDb(d);
      d = nullptr;
    }
    services.BioKillThreads();
    auto c = CurrentConf();
    if (c->AppendOnly.load() != AOF_OFF && aof->aof_fd != -1) {
      ::close(aof->aof_fd);
      aof->aof_fd = -1;
    }
  });
}

void Engine::closeListeningSockets() {
  auto c = CurrentConf();
  if (c->ClusterEnabled) services.closeClusterListeners(*this);
  if (server) server->CloseListeningSocket();
}

void ExitProcess(int status) {
  std::fflush(nullptr);
  _exit(status);
}

// The operations of subsystems not built here: they do nothing or report
// that the feature is not enabled.
namespace {

bool fileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

util::Error notEnabled(const char* what) {
  return util::MakeError(std::string("ERR ") + what + " is not enabled in this build");
}

util::Error defaultACLInit() {
  auto c = CurrentConf();
  if (fileExists(c->ACLFile)) return notEnabled("loading the ACL file");
  return {};
}

DB* defaultNewDb(int id, Engine& e) { return NewDb(id, e); }

void defaultCloseDb(DB* d) {
  d->Close();
  delete d;
}

util::Error defaultLoadDataFromDisk(Engine&) {
  auto c = CurrentConf();
  if (c->AppendOnly.load() == AOF_ON) return notEnabled("loading the append only file");
  if (fileExists(c->Dir + "/" + c->DbFileName)) return notEnabled("loading the RDB file");
  return {};
}

void defaultAofOpenIfNeededOnServerStart(Engine& e) {
  if (e.aof->aof_state != AOF_ON) return;
  // Serving without the file the settings ask for would lose writes.
  log::Errorf("Can't open or create append-only dir %s: %s", e.aof->aof_dirname.c_str(),
              notEnabled("the append only file").Text().c_str());
  ExitProcess(1);
}

// Records the TLS port; any use of TLS (a listener or TLS links) is
// refused, since no TLS connection can be made yet.
util::Error defaultInitTlsConfig(Server& s) {
  auto c = CurrentConf();
  if (!c->SSLEnabled) return {};
  s.tls_port = static_cast<int>(c->SSLPort);
  if (s.tls_port != 0 || c->SSLTlsReplication || c->SSLTlsCluster) return notEnabled("TLS");
  return {};
}

util::Error defaultRdbSave(Engine&, const std::string&, rdbSaveInfo*) {
  return notEnabled("saving the RDB file");
}

void defaultSaveDone(Engine& e, int, int) {
  e.rdbChildPid.store(-1);
  e.rdbChildType = RDB_CHILD_TYPE_NONE;
  e.rdbBgSaveDone.store(0);
}

void defaultRewriteDone(Engine& e, int, int) {
  e.aof->aof_child_pid = -1;
  e.aofBgSaveDone.store(0);
}

// Without eviction the limit acts as "noeviction": once the allocator's
// figure passes MaxMemory, commands that may grow memory get the OOM error.
static int defaultFreeMemoryIfNeeded(Engine& e) {
  auto cf = CurrentConf();
  out_of_memory = cf->MaxMemory != 0 && e.usedMemory > cf->MaxMemory;
  return out_of_memory ? define::C_ERR : define::C_OK;
}

}  // namespace

Services DefaultServices() {
  Services s;
  s.ACLInit = defaultACLInit;
  s.BioInit = [] {};
  s.BioKillThreads = [] {};
  s.scriptingInit = scriptingInit;
  s.initGroutinedIO = [](Engine&) {};
  s.init_BgsaveG = [](Engine&) {};
  s.initMemPool = initMemPool;
  s.initSentinel = [](Engine&) {};
  s.sentinelIsRunning = [](Engine&) {};
  s.clusterInit = [](Engine&) { return notEnabled("cluster mode"); };
  s.NewDb = defaultNewDb;
  s.CloseDb = defaultCloseDb;
  s.AofLoadManifestFromDisk = [](Engine&) {};
  s.LoadDataFromDisk = defaultLoadDataFromDisk;
  s.touchWatchedKeysOnFlush = [](Engine&, int) {};
  s.AofDelHistoryFiles = [](Engine&) { return 0; };
  s.AofOpenIfNeededOnServerStart = defaultAofOpenIfNeededOnServerStart;
  s.VerifyClusterConfigWithData = [](Engine&) { return true; };
  s.InitTlsConfig = defaultInitTlsConfig;
  s.FreeMemoryIfNeededAndSafe = defaultFreeMemoryIfNeeded;
  s.sendBgsaveData = [](Engine&) {};
  s.sentinelTimer = [](Engine&) {};
  s.ActiveExpireCycle = [](Engine&, int) {};
  s.rewriteAppendOnlyFileBackground = [](Engine&) { return define::C_ERR; };
  s.rdbPopulateSaveInfo = [](Engine&, rdbSaveInfo*) -> rdbSaveInfo* { return nullptr; };
  s.rdbSaveBackground = [](Engine&, const std::string&, rdbSaveInfo*) {
    return notEnabled("background saving");
  };
  s.rdbSave = defaultRdbSave;
  s.backgroundSaveDoneHandler = defaultSaveDone;
  s.backgroundRewriteDoneHandler = defaultRewriteDone;
  s.stopBackgroundSave = [](Engine&) {};
  s.flushAppendOnlyFile = [](Engine&, bool) {};
  s.replicationCron = [](Engine&) {};
  s.clusterCron = [](Engine&) {};
  s.clusterBeforeSleep = [](Engine&) {};
  s.ReplicationFeedSlaves = [](Engine&, int, const std::vector<std::string>&) {};
  s.ProcessClientsWaitingReplicas = [](Engine&) {};
  s.ProcessUnblockedClients = ProcessUnblockedClients;
  s.flushSlavesOutputBuffers = [](Engine&) {};
  s.killDebugProcesses = [](Engine&) {};
  s.handleClientsWithPendingReadsUsingThreads = [](Engine&) { return 0; };
  s.handleClientsWithPendingWritesUsingThreads = handleClientsWithPendingWrites;
  s.HandleClientsWithPendingWrites = HandleClientsWithPendingWrites;
  s.NewClient = NewClient;
  s.FreeClient = FreeClient;
  s.FreeClientAsync = FreeClientAsync;
  s.ClientsCronHandleTimeout = ClientsCronHandleTimeout;
  s.UnBlockClient = [](Client* c) { features.UnBlockClient(c); };
  s.AddReplyRaw = [](Client* c, const char* p, size_t n) { AddReply(c, std::string_view(p, n)); };
  s.clusterPerformHere = [](Engine&, Client*) { return true; };
  s.clusterRedirectBlockedClientIfNeeded = [](Client*) { return false; };
  s.clusterNodesCount = [] { return int64_t{0}; };
  s.closeClusterListeners = [](Engine&) {};
  s.ListenTls = [](Server&) { return notEnabled("the TLS listener"); };
  return s;
}

Services services = DefaultServices();

}  // namespace velk::engine
