// The server cron, the loop's sleep hooks and the shutdown.
#include <unistd.h>

#include <chrono>
#include <new>
#include <thread>

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/core/eventloop.h"
#include "engine/core/upcalls.h"
#include "log/log.h"
#include "util/util.h"

namespace velk::engine {

namespace {

// Runs one step of the cron or of the loop's pass; a step that fails for
// want of memory is logged and tried again on the next run, and the steps
// after it still run. False when it failed.
template <typename Step>
bool runStep(const char* what, Step step) {
  try {
    step();
    return true;
  } catch (const std::bad_alloc&) {
    log::Write(define::LEVEL_WARN, {}, what);
    return false;
  }
}

}  // namespace

int64_t Engine::ServerCron() {
  if (shutdownAsap.load()) {
    // Out of memory: the request stands and is tried on the next run.
    runStep("Out of memory shutting down: it is tried again", [&] { shutdownFromCron(); });
  }
  auto c = CurrentConf();
  updateCachedTime();
  if (c->MaxMemory != 0 && !script_run.timedout)
    runStep("Out of memory evicting from the cron", [&] { up::FreeMemoryIfNeededAndSafe(*this); });

  MeasureUsedMemory();

  uint64_t limit = SoftHeapLimit(c->MaxMemory);
  if (limit > 0) softHeapLimit = limit;
  giveMemoryBack(limit);

  up::sendBgsaveData(*this);

  if (sentinel_mode) {
    runStep("Out of memory in the sentinel timer", [&] { up::sentinelTimer(*this); });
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
  if (master_host.empty())
    runStep("Out of memory expiring keys from the cron",
            [&] { up::ActiveExpireCycle(*this, ACTIVE_EXPIRE_CYCLE_SLOW); });
  if (everyTenth) runStep("Out of memory in the clients' cron", [&] { up::clientsCron(*this); });
  const bool rewriteMayRetry = unixtime.load() >= aof.rewrite_retry_at;
  if (rdbChildPid.load() == -1 && aof.child_pid == -1 && aof.rewrite_scheduled && rewriteMayRetry)
    runStep("Out of memory starting a rewrite: it is tried again",
            [&] { up::rewriteAppendOnlyFileBackground(*this); });

  runStep("Out of memory starting a background job from the cron: it is tried again",
          [&] { startBackgroundJobs(c); });
  bool aofOn = aof.state == AOF_ON || aof.state == AOF_WAIT_REWRITE;
  runStep("Out of memory flushing the append-only file from the cron", [&] {
    if (aofOn && aof.flush_postponed_start != 0) up::flushAppendOnlyFile(*this, false);
    if (everyTenth && aofOn && aof.last_write_status == define::C_ERR) up::flushAppendOnlyFile(*this, false);
  });
  checkClientPauseTimeoutAndReturnIfPaused();
  if (failover_state != 0 || everyTenth)
    runStep("Out of memory in the replication cron", [&] { up::replicationCron(*this); });
  if (c.ClusterEnabled) runStep("Out of memory in the cluster cron", [&] { up::clusterCron(*this); });
  runStep("Out of memory starting a scheduled save: it is tried again", [&] { startScheduledSave(c); });
}

void Engine::startBackgroundJobs(const conf::Conf& c) {
  const bool rewriteMayRetry = unixtime.load() >= aof.rewrite_retry_at;
  if (rdbChildPid.load() == -1 && aof.child_pid == -1) {
    int64_t now = unixtime.load();
    for (const auto& sp : c.Save) {
      if (dirty >= sp.Changes && now - lastSave > sp.Seconds &&
          (now - lastBgSaveTry > CONFIG_BGSAVE_RETRY_DELAY || lastBgSaveStatus == define::C_OK)) {
        rdbSaveInfo rsi;
        rdbSaveInfo* rsiptr = up::rdbPopulateSaveInfo(*this, &rsi);
        if (util::Error e = up::rdbSaveBackground(*this, c.Dir + "/" + c.DbFileName, rsiptr); !e.ok())
          log::Warn(e.Text());
        break;
      }
    }
    if (c.AppendOnly.load() == AOF_ON && rdbChildPid.load() == -1 && aof.child_pid == -1 &&
        c.AutoAofRewritePercentage != 0 && rewriteMayRetry &&
        aof.current_size > static_cast<int64_t>(c.AutoAofRewriteMinSize)) {
      int64_t base = aof.rewrite_base_size > 0 ? aof.rewrite_base_size : 1;
      int64_t growth = aof.current_size * 100 / base - 100;
      if (growth >= c.AutoAofRewritePercentage) {
        log::Infof("Starting automatic rewriting of AOF on %lld growth.",
                   static_cast<long long>(growth));
        up::rewriteAppendOnlyFileBackground(*this);
      }
    }
  } else {
    if (rdbBgSaveDone.load() == 1)
      up::backgroundSaveDoneHandler(*this, 0, 0);
    else if (aof.rewrite_done.load() == 1)
      up::backgroundRewriteDoneHandler(*this, 0, 0);
  }
}

void Engine::startScheduledSave(const conf::Conf& c) {
  if (rdbChildPid.load() == -1 && aof.child_pid == -1 && rdbBgSaveScheduled &&
      (unixtime.load() - lastBgSaveTry > CONFIG_BGSAVE_RETRY_DELAY ||
       lastBgSaveStatus == define::C_OK)) {
    rdbSaveInfo rsi;
    rdbSaveInfo* rsiptr = up::rdbPopulateSaveInfo(*this, &rsi);
    if (up::rdbSaveBackground(*this, c.Dir + "/" + c.DbFileName, rsiptr).ok())
      rdbBgSaveScheduled = false;
  }
}

// Loop hooks.

int64_t serverCron(EventLoop* el, int64_t, void*) { return el->engine->ServerCron(); }

void afterSleep(EventLoop*) {}

namespace {

void askReplicasForAcks(Engine& e) {
  if (e.get_ack_from_slaves != 1) return;
  static constexpr std::string_view getack[] = {"REPLCONF", "GETACK", "*"};
  up::ReplicationFeedSlaves(e, e.slaveseldb, Argv(getack));
  e.get_ack_from_slaves = 0;
}

}  // namespace

void beforeSleep(EventLoop* el) {
  Engine& e = *el->engine;
  auto c = CurrentConf();
  if (c && c->ClusterEnabled) runStep("Out of memory in the cluster's pass", [&] { up::clusterBeforeSleep(e); });
  if (e.master_host.empty())
    runStep("Out of memory expiring keys", [&] { up::ActiveExpireCycle(e, ACTIVE_EXPIRE_CYCLE_FAST); });
  runStep("Out of memory serving clients waiting for replicas", [&] { up::ProcessClientsWaitingReplicas(e); });
  runStep("Out of memory serving pending reads", [&] { up::handleClientsWithPendingReadsUsingThreads(e); });
  // After the deferred reads: clients they unblocked go on in this pass.
  runStep("Out of memory serving unblocked clients", [&] { up::ProcessUnblockedClients(e); });
  // After every step that runs commands, so a WAIT run in any of them has
  // its request for acknowledgements written in this pass.
  runStep("Out of memory asking replicas for acknowledgements", [&] { askReplicasForAcks(e); });
  // After the deferred reads ran their commands: the append-only buffer
  // goes to the file, then the replies whose writes are there go out. The
  // reply gate holds the others, whatever became of the write.
  runStep("Out of memory flushing the append-only file", [&] {
    if (e.aof.state == AOF_ON || e.aof.state == AOF_WAIT_REWRITE) up::flushAppendOnlyFile(e, false);
  });
  up::ReleaseWrittenReplies(e);
  runStep("Out of memory writing replies", [&] { up::handleClientsWithPendingWritesUsingThreads(e); });
  up::sendBgsaveData(e);
  runStep("Out of memory closing clients and taking handshakes", [&] { up::NetBeforeSleep(e); });
}

// Shutdown.

util::Error Engine::waitBackgroundSave() {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(shutdown_bgsave_wait_ms);
  while (rdbChildPid.load() != -1) {
    // A save that ended on its own only reports it; run its completion here,
    // since the cron that would do so cannot run while we wait.
    if (rdbBgSaveDone.load() == 1) {
      up::backgroundSaveDoneHandler(*this, 0, 0);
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
  script_run.kill.store(true);
  if (rdbChildPid.load() != -1) {
    log::Warn("There is a goroutine saving an .rdb. stop it!");
    up::stopRunningSave(*this);
    killRdbGoroutine.store(1);
  }
  if (util::Error err = waitBackgroundSave(); !err.ok()) {
    log::Errorf("Error trying to save the DB, can't exit.%s", err.Text().c_str());
    return err;
  }
  // What the append-only buffer holds may have been answered: no exit
  // without it, but on request.
  if (c->AppendOnly.load() != AOF_OFF) {
    util::Error err = up::aofFlushAndSync(*this);
    if (!err.ok() && !nosave) {
      log::Errorf("Error trying to write the AOF file, can't exit. %s", err.Text().c_str());
      return err;
    }
  }
  if (!nosave && (!c->Save.empty() || save)) {
    log::Info("Saving the final RDB snapshot before exiting.");
    rdbSaveInfo rsi;
    rdbSaveInfo* rsiptr = up::rdbPopulateSaveInfo(*this, &rsi);
    if (util::Error err = up::rdbSave(*this, c->Dir + "/" + c->DbFileName, rsiptr); !err.ok()) {
      log::Errorf("Error trying to save the DB, can't exit.%s", err.Text().c_str());
      return err;
    }
  }
  up::flushSlavesOutputBuffers(*this);
  log::Warn("Server is now ready to exit, bye bye...");
  closeListeningSockets();
  return {};
}

void Engine::Close() {
  std::call_once(once, [this] {
    if (sentinel_mode) return;
    // Before the data goes: a rewrite or save thread may still read it.
    up::StopBackgroundThreads(*this);
    for (DB*& d : db) {
      if (!d) continue;
      up::CloseDb(d);
      d = nullptr;
    }
    up::BioKillThreads();
    auto c = CurrentConf();
    if (c->AppendOnly.load() != AOF_OFF && aof.fd != -1) {
      ::close(aof.fd);
      aof.fd = -1;
    }
  });
}

// The shutdown a signal asked for. Until the data starts closing, a retry
// prepares it again, so that what the clients not yet freed wrote is saved
// too; after that only the closing is retried.
void Engine::shutdownFromCron() {
  if (!shutdownClosing) {
    if (!prepareForShutdown(false).ok()) {
      shutdownAsap.store(false);  // refused: a new request tries again
      return;
    }
    up::freeAllClients(*this);
    shutdownClosing = true;
  } else {
    up::freeAllClients(*this);
  }
  Close();
  ExitProcess(0);
}

void Engine::closeListeningSockets() { up::closeListeningSockets(*this); }

}  // namespace velk::engine
