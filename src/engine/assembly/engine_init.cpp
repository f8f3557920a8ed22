// The engine's start-up order and the end of its life.
#include "engine/assembly/engine_init.h"
#include "engine/assembly/engine_states.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "conf/conf.h"
#include "engine/acl/acl.h"
#include "engine/assembly/upcalls_install.h"
#include "engine/block/block.h"
#include "engine/cluster/cluster.h"
#include "engine/command/commands.h"
#include "engine/command/call.h"
#include "engine/core/engine.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/entrypool.h"
#include "engine/keyspace/expirecycle.h"
#include "engine/net/ioworkers.h"
#include "engine/persist/aof.h"
#include "engine/persist/bgsave.h"
#include "engine/persist/bio.h"
#include "engine/persist/persist.h"
#include "engine/pubsub/pubsub.h"
#include "engine/script/script.h"
#include "engine/sentinel/sentinel.h"
#include "engine/core/aofstate.h"
#include "engine/repl/replstate.h"
#include "log/log.h"
#include "util/util.h"

namespace velk::engine {

namespace {

// NewEngine runs the access-control step through this pointer, so a replacement must be in place
// before the engine is built.
util::Error (*aclInit)() = ACLInit;

void takeAppendOnlySettings(Engine& e, const conf::Conf& c) {
  e.aof.filename = c.AppendFileName;
  // A Dir of /data gives /data/appendonlydir/, with the trailing slash as part of the name.
  e.aof.dirname = c.Dir + "/appendonlydir/";
  e.aof.enabled = c.AppendOnly.load() == AOF_ON;
  e.aof.state = c.AppendOnly.load();
  e.aof.rewrite_base_size = static_cast<int64_t>(c.AutoAofRewriteMinSize);
  e.aof.fsync = static_cast<int>(c.AppendFSync);
  e.aof.no_fsync_on_rewrite = c.AofNoFsyncOnRewrite;
  // No file is open yet; that is left to LoadDataAtStart.
  e.aof.fd = -1;
}

// The data server's own workers and state; a replica's master from the
// settings.
void startDataServer(Engine& e, const conf::Conf& c) {
  EvictionPoolLRU.fill(evictionPoolEntry{});
  BioInit();
  scriptingInit(e, true);
  initGroutinedIO(e);
  init_BgsaveG(e);
  initMemPool(e);
  if (!c.Replicaof.empty()) {
    // The configuration check has already required "host port".
    size_t sp = c.Replicaof.find(' ');
    // With "db1 6380" the space is at 3, giving host db1 and port 6380; without a space the whole
    // text is the host and the port is 0. Only the state is set below, no connection is made here.
    e.master_host = c.Replicaof.substr(0, sp);
    e.repl->master_port = sp == std::string::npos ? 0 : std::atoi(c.Replicaof.c_str() + sp + 1);
    e.repl_state = REPL_STATE_CONNECT;
  }
}

}  // namespace

void SetACLInitForTest(util::Error (*init)()) { aclInit = init ? init : ACLInit; }

// The caller owns the returned engine, also after a failure. Only a failed access-control step is
// reported through err; a failed cluster step ends the process.
Engine* NewEngine(const std::string& confFilePath, bool sentinelMode, Server* server,
                  EventLoop* el, util::Error* err) {
  InstallEngineUpcalls();
  // The shared generator seeds itself from the kernel when first used.
  auto c = CurrentConf();
  auto* e = new Engine;
  // Must come before the first use of e->repl below, where replid2 is set.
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
  e->repl_no_slaves_since = now;
  e->runID = util::GetRandomHexChars(40, false);
  e->replid = util::GetRandomHexChars(40, false);
  e->repl->replid2 = util::GetRandomHexChars(40, true);
  e->sentinel_mode = sentinelMode;
  takeAppendOnlySettings(*e, *c);

  // Set before the access-control step, because aclInit is given no engine.
  globalEngine = e;
  // Seconds are kept to the bits of LRU_CLOCK_MAX, so the clock wraps round instead of growing
  // without end.
  e->lruclock.store(static_cast<uint32_t>((util::MsTime() / 1000) & LRU_CLOCK_MAX));
  e->usedMemory = AllocatedBytes();

  // On failure the engine goes back before the sentinel or the data server's workers are started.
  if (util::Error aclErr = aclInit(); !aclErr.ok()) {
    if (err) *err = aclErr;
    return e;
  }
  if (sentinelMode) {
    initGroutinedIO(*e);
    initSentinel(*e);
    sentinelIsRunning(*e);
  } else {
    startDataServer(*e, *c);
  }
  if (c->ClusterEnabled) {
    if (util::Error cerr = clusterInit(*e); !cerr.ok()) {
      log::Error(cerr.Text());
      ExitProcess(1);
    }
  }
  if (!confFilePath.empty())
    log::Infof("The server is running with %s config file.", confFilePath.c_str());
  else
    log::Info("The server is running without a config file.");
  if (c->RenameCommand) renameCommand(*c->RenameCommand);
  return e;
}

// The order matters: the manifest is read before the data, the append-only file is opened after
// it, and the cluster check comes last because it looks at the loaded keys. A failed load is only
// logged and the start goes on.
void LoadDataAtStart(Engine& e) {
  auto c = CurrentConf();
  AofLockSetAtStart(e);
  AofLoadManifestFromDisk(e);
  if (util::Error loadErr = LoadDataFromDisk(e); !loadErr.ok()) {
    log::Warn("start velk-server without rdb file load");
    touchWatchedKeysOnFlush(e, -1);
  }
  AofDelHistoryFiles(e);
  AofOpenIfNeededOnServerStart(e);
  aofReleaseSetIfIdle(e);
  if (c->ClusterEnabled && !VerifyClusterConfigWithData(e)) {
    log::Error("You can't have keys in a DB different than DB 0 when in Cluster mode. Exiting.");
    ExitProcess(1);
  }
}

Engine::~Engine() {
  // A queued hand-back of freed memory clears this flag when it is done.
  while (trimPending.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Scripting is freed while the monitor and the databases still exist, since FreeScripting is
  // given the whole engine.
  if (script) FreeScripting(*this);
  delete monitor;
  for (DB*& d : db) {
    delete d;
    // Nulled one by one, so code run by a later delete finds no pointer to a freed database in
    // this slot.
    d = nullptr;
  }
  // Another engine may have been built since, and its pointer must stay.
  if (globalEngine == this) globalEngine = nullptr;
}

}  // namespace velk::engine
