// The append-only rewrite: a new base file from the live databases (at
// start) or from the background-save record stream (a task of its own),
// the completion that installs it, BGREWRITEAOF, and switching the file on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <new>
#include <vector>

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"
#include "engine/persist/aof.h"
#include "engine/persist/bgsave.h"
#include "engine/persist/bio.h"
#include "engine/persist/rdb.h"
#include "engine/persist/rio.h"
#include "engine/persist/aofstate.h"
#include "log/log.h"
#include "util/check.h"
#include "util/fd.h"
#include "util/tempfile.h"
#include "util/util.h"

namespace velk::engine {

namespace {

bool preambleOn() {
  auto c = CurrentConf();
  return c && c->AofUseRdbPreamble;
}

// Flushes, syncs and closes a finished temporary file; false (logged) on
// a failure, the file left to the caller.
bool finishTemp(rio& r, util::Fd fd) {
  util::Error err = rioFlush(r);
  if (err.ok())
    if (int e = aofFsync(fd.get())) err = util::ErrnoError(e);
  if (util::Error closed = fd.Close(); !closed.ok() && err.ok()) err = util::ErrnoError(closed.code);
  if (!err.ok()) {
    log::Warnf("Write error writing append only file on disk: %s", err.Text().c_str());
    return false;
  }
  return true;
}

// The command form of the stream's records, a SELECT per database.
bool writeCommandRecords(BgsaveState& s, rio& r, bool* stopped) {
  int last = -1;
  BgsaveData rec;
  while (bgsaveNextRecord(s, &rec)) {
    if (rec.end) {
      s.rdb_last_dbid.store(-1);
      return true;
    }
    if (rec.dbid > last) {
      last = rec.dbid;
      s.rdb_last_dbid.store(last);
      if (rioWriteBulkCount(r, '*', 2) < 0 || rioWriteBulkString(r, "SELECT") < 0 ||
          rioWriteBulkLongLong(r, last) < 0)
        return false;
    }
    if (!rioWrite(r, rec.bytes.data(), rec.bytes.size()).ok()) return false;
  }
  *stopped = true;
  return false;
}

// The base from the record stream into `tmp`: 0 written, 1 failed, 2
// stopped. A file not written whole is removed with the rewrite's record:
// nothing buffered for it matters.
int writeBase(BgsaveState* s, const std::string& tmp, bool preamble, CutSizes sizes) {
  util::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd.valid()) {
    char eb[256];
    log::Warnf("Opening the temp file for AOF rewrite in rewriteAppendOnlyFile(): %s", util::ErrnoInto(eb, errno).data());
    return 1;
  }
  rio r = NewRioWithFile(fd.get());
  bool stopped = false, ok = false;
  if (preamble) {
    r.compress = CurrentConf()->RdbCompression;
    util::Error err = bgsaveWriteRdbRecords(*s, r, sizes, &stopped);
    ok = err.ok() && !stopped;
    if (!err.ok()) log::Warnf("Write error writing append only file on disk: %s", err.Text().c_str());
  } else {
    ok = writeCommandRecords(*s, r, &stopped);
  }
  if (stopped) return 2;
  return ok && finishTemp(r, std::move(fd)) ? 0 : 1;
}

// The rewrite task: the base from the record stream into st->tmpBase.
void rewriteTask(Engine* e, BgsaveState* s, AofRewriteState* st, bool preamble, CutSizes sizes) {
  const int outcome = writeBase(s, st->tmpBase.path(), preamble, std::move(sizes));
  std::string_view name(st->tmpBase.path());
  name.remove_prefix(name.rfind('/') + 1);
  const int len = static_cast<int>(name.size());
  if (outcome == 0)
    log::Infof("Successfully created the temporary AOF base file %.*s", len, name.data());
  else
    log::Infof("rewriteAppendOnlyFile_bg file %.*s failed", len, name.data());
  st->outcome.store(outcome);
  e->aofBgSaveDone.store(1);
}

bool encodeCommands(rio& mem, std::string_view key, const DataEntry* v, int64_t expire) {
  return rewriteKeyCommands(mem, key, v, expire);
}

// The names and the manifest of an install, all made before any file moves.
struct Install {
  std::unique_ptr<aofManifest> copy;
  std::string base, basePath, tmpName;
  std::string incr, incrPath, fromPath;  // in AOF_WAIT_REWRITE: the temp incr becomes incr
};

Install prepareInstall(Engine& e, const std::string& tmp) {
  Install in;
  in.copy = aofManifestDup(*e.aof->aof_manifest);
  in.base = getNewBaseFileNameAndMarkPreAsHistory(e, *in.copy);
  in.basePath = aofPath(e, in.base);
  in.tmpName = tmp.substr(tmp.rfind('/') + 1);
  if (e.aof_state == AOF_WAIT_REWRITE) {
    in.incr = getNewIncrAofName(e, *in.copy);
    in.incrPath = aofPath(e, in.incr);
    in.fromPath = aofPath(e, tempIncrAofName(e));
  }
  markRewrittenIncrAofAsHistory(e, *in.copy);
  return in;
}

// Renames the files and writes the manifest; false, with the files renamed
// so far removed (a failed allocation included), when the set on disk stays
// the old one.
bool commitInstall(Engine& e, Install& in, util::TempFile& tmp) {
  // The names the renamed files are owned by, made before anything moves.
  std::string basePath = in.basePath, incrPath = in.incrPath;
  if (util::Error err = util::Rename(tmp.path(), in.basePath); !err.ok()) {
    log::Warnf("Error trying to rename the temporary AOF base file %s into %s: %s", in.tmpName.c_str(),
               in.basePath.c_str(), err.Text().c_str());
    return false;
  }
  tmp.Keep();  // renamed: from here `base` owns the file
  util::TempFile base(std::move(basePath)), incr;
  log::Infof("Successfully renamed the temporary AOF base file %s into %s", in.tmpName.c_str(), in.base.c_str());
  if (!in.incr.empty()) {
    if (util::Error err = util::Rename(in.fromPath, in.incrPath); !err.ok()) {
      log::Warnf("Error trying to rename the temporary AOF incr file %s into %s: %s", in.fromPath.c_str(),
                 in.incrPath.c_str(), err.Text().c_str());
      return false;
    }
    incr = util::TempFile(std::move(incrPath));
    log::Infof("Successfully renamed the temporary AOF incr file %s into %s", in.fromPath.c_str(), in.incr.c_str());
  }
  if (persistAofManifest(e, *in.copy) != 0) return false;
  base.Keep();  // the manifest names them
  incr.Keep();
  return true;
}

// The install's names and manifest, then the files moved; false when the
// set on disk stays the old one.
bool prepareAndCommit(Engine& e, util::TempFile& tmp, Install* in) {
  try {
    *in = prepareInstall(e, tmp.path());
    return commitInstall(e, *in, tmp);
  } catch (const std::bad_alloc&) {
    log::Write(define::LEVEL_WARN, {}, "Out of memory installing the AOF rewrite: the set stays as it was");
    return false;
  }
}

// Completion steps 3 to 9; false when the rewrite failed. What may fail for
// want of memory comes before the manifest is written, or after the set is
// taken up (the log lines, the removal of history files, which the next
// rewrite finds again).
bool installRewrite(Engine& e, util::TempFile& tmp, int64_t startUs) {
  if (!VELK_CHECK(e.aof->aof_manifest, "a manifest is installed from the start on (an empty one when none was read)"))
    return false;
  Install in;
  if (!prepareAndCommit(e, tmp, &in)) return false;
  aofInstallManifest(e, std::move(in.copy));
  if (e.aof_state != AOF_OFF) {
    struct stat st;
    const int64_t baseSize = ::stat(in.basePath.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
    e.aof_current_size = baseSize + e.aof->aof_last_incr_size;
    e.aof_rewrite_base_size = e.aof_current_size;
  }
  e.aof->aof_lastbgrewrite_status = define::C_OK;
  e.aof_rewrite_retry_at = 0;
  if (e.aof_state == AOF_WAIT_REWRITE) e.aof_state = AOF_ON;
  try {
    AofDelHistoryFiles(e);
    log::Info("Background AOF rewrite finished successfully");
    log::Debugf("Background AOF rewrite signal handler took %lld us", static_cast<long long>(util::UsTime() - startUs));
  } catch (const std::bad_alloc&) {
    log::Write(define::LEVEL_WARN, {}, "Out of memory removing AOF history files: they go after the next rewrite");
  }
  return true;
}

// A rewrite that failed is not started again by the cron before a pause:
// each start names a new incremental file and writes a whole base.
void rewriteFailed(Engine& e) {
  e.aof->aof_lastbgrewrite_status = define::C_ERR;
  e.aof_rewrite_retry_at = e.unixtime.load() + CONFIG_BGSAVE_RETRY_DELAY;
}

// The temporary files of a rewrite that installed nothing, and its log line.
void dropRewriteFiles(Engine& e, util::TempFile* tmp, bool stopped, bool waited) {
  try {
    if (tmp && tmp->owned()) {
      aofUnlinkInBackground(tmp->path());
      tmp->Keep();  // removed: the close worker frees its blocks
    }
    if (waited) aofDelTempIncrAofFile(e);
    if (stopped) {
      log::Info("Background AOF rewrite stopped: nothing installed");
    } else {
      log::Warn("Background AOF rewrite failed: the set stays as it was");
    }
  } catch (const std::bad_alloc&) {
    // The temporary base goes with the rewrite's record; the temp incr file
    // is truncated when the next rewrite opens it.
    log::Write(define::LEVEL_WARN, {}, "Out of memory ending the AOF rewrite: its files may stay");
  }
}

// The end of every rewrite: the task joined, the stream idle again; a
// rewrite that was stopped or failed installs nothing. The install runs
// while the job is still held; after it nothing fails for want of memory
// before the job's state is reset, so the rewrite ends installed, failed
// (retried after a pause) or stopped, never half way.
void finishRewrite(Engine& e, bool stoppedByUs) {
  AofRewriteState* st = e.aofrw.get();
  if (st) st->task.Join();
  const int outcome = st ? st->outcome.load() : 1;
  const bool owed = st && st->owed;
  const bool badValue = e.bgsave && e.bgsave->encodeFailed;
  const bool stopped = stoppedByUs || outcome == 2;
  const bool waited = e.aof_state == AOF_WAIT_REWRITE;
  const int64_t startUs = util::UsTime();
  bool installed = false;
  if (!stopped && outcome == 0 && !badValue) {
    log::Write(define::LEVEL_INFO, {}, "Background AOF rewrite terminated with success");
    installed = st && installRewrite(e, st->tmpBase, startUs);
    if (installed) e.aof_lost_in_file = std::max(e.aof_lost_in_file, st->lostAtCut);
  }
  e.aofBgSaveDone.store(0);
  e.aof_child_pid = -1;
  if (e.bgsave) bgsaveResetProducer(*e.bgsave);
  e.rdbSaveLastID = 0;
  if (!stopped && !installed) {
    rewriteFailed(e);
    if (owed) e.aof_rewrite_scheduled = true;
  }
  if (e.aof_state == AOF_WAIT_REWRITE) {
    std::string().swap(e.aof_buf);
    e.aof->aof_unwritten = e.aof->aof_torn = false;
    e.aof_rewrite_scheduled = true;
  }
  e.aof->aof_rewrite_time_last = e.unixtime.load() - e.aof->aof_rewrite_time_start;
  e.aof->aof_rewrite_time_start = -1;
  if (!installed) dropRewriteFiles(e, st ? &st->tmpBase : nullptr, stopped, waited);
  e.aofrw.reset();
  aofReleaseSetIfIdle(e);
}

}  // namespace

// A task still reading records (the engine going away) is stopped first;
// one still waiting at its gate is told to end unstarted. It is joined here,
// before the gate and the fields it reads go.
AofRewriteState::~AofRewriteState() {
  if (!task.running()) return;
  bool started = false;
  {
    std::lock_guard lk(mu);
    if (!go) go = false;
    started = *go;
  }
  cv.notify_one();
  if (started && stream) bgsaveCloseQueue(*stream);
  task.Join();
}

namespace {

void openGate(AofRewriteState& st, bool go) {
  {
    std::lock_guard lk(st.mu);
    st.go = go;
  }
  st.cv.notify_one();
}

// The rewrite's thread: made first, it waits to be told to go.
void gatedRewriteTask(Engine* e, AofRewriteState* st, bool preamble) {
  {
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [st] { return st->go.has_value(); });
    if (!*st->go) return;
  }
  // Out of memory: the rewrite fails (its file goes with the record).
  try {
    rewriteTask(e, st->stream, st, preamble, std::move(st->sizes));
  } catch (const std::bad_alloc&) {
    log::Write(define::LEVEL_WARN, {}, "Out of memory writing the AOF rewrite: it fails");
    st->outcome.store(1);
    e->aofBgSaveDone.store(1);
  }
}

}  // namespace

namespace {

// The writer's process id in "temp-rewriteaof-<pid>.aof" or
// "temp-rewriteaof-bg-<pid>-<time>.aof"; -1 for any other name.
int64_t tempBaseWriter(std::string_view n) {
  if (!n.starts_with("temp-rewriteaof-")) return -1;
  n.remove_prefix(16);
  if (n.starts_with("bg-")) n.remove_prefix(3);
  size_t end = n.find_first_not_of("0123456789");
  if (end == 0 || end == std::string_view::npos || end > 18) return -1;
  int64_t pid = 0;
  for (char ch : n.substr(0, end)) pid = pid * 10 + (ch - '0');
  return pid;
}

bool listedInManifest(const aofManifest* am, std::string_view name) {
  if (!am) return false;
  if (am->base_aof_info && am->base_aof_info->file_name == name) return true;
  for (const auto* list : {&am->incr_aof_list, &am->history_aof_list})
    for (const aofInfo& ai : *list)
      if (ai.file_name == name) return true;
  return false;
}

}  // namespace

void aofRemoveTempBases(Engine& e) {
  std::vector<std::string> names;
  if (!aofHoldsSet(e) || !util::ListDir(e.aof->aof_dirname, &names).ok()) return;
  const int64_t self = ::getpid();
  for (const std::string& path : names) {
    std::string_view n(path);
    n.remove_prefix(n.rfind('/') + 1);  // the listing holds whole paths
    int64_t writer = tempBaseWriter(n);
    // A live writer is another server sharing the directory.
    if (writer < 0 || listedInManifest(e.aof->aof_manifest, n) || (writer != self && util::ProcessAlive(writer)))
      continue;
    ::unlink(path.c_str());
  }
}

// The file and its temporary name are this scope's until the rename: any
// failure, a failed allocation included, closes and removes it.
int rewriteAppendOnlyFile(Engine& e, const std::string& dest) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "temp-rewriteaof-%d.aof", static_cast<int>(::getpid()));
  std::string path = aofPath(e, buf);
  util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd.valid()) {
    char eb[256];
    log::Warnf("Opening the temp file for AOF rewrite in rewriteAppendOnlyFile(): %s", util::ErrnoInto(eb, errno).data());
    return -1;
  }
  util::TempFile tmp(std::move(path));
  rio r = NewRioWithFile(fd.get());
  bool ok;
  if (preambleOn()) {
    util::Error err = rdbSaveRio(r, e, nullptr);
    if (!err.ok()) log::Warnf("Write error writing append only file on disk: %s", err.Text().c_str());
    ok = err.ok();
  } else {
    ok = rewriteAppendOnlyFileRio(e, r) == 0;
  }
  if (!ok || !finishTemp(r, std::move(fd))) return -1;
  if (util::Error err = util::Rename(tmp.path(), aofPath(e, dest)); !err.ok()) {
    log::Warnf("Error moving temp append only file on the final destination: %s", err.Text().c_str());
    return -1;
  }
  tmp.Keep();  // renamed into place
  return 0;
}

namespace {

// Starts the rewrite on a held set: 0 or -1.
int startRewrite(Engine& e) {
  if (!e.bgsave || !e.aof->aof_manifest) {
    log::Warn("Can't rewrite the AOF: the background record stream is not running");
    e.aof->aof_lastbgrewrite_status = define::C_ERR;
    return -1;
  }
  // A rewrite names one more base and one more incremental file.
  const aofManifest& am = *e.aof->aof_manifest;
  if (am.curr_base_file_seq >= AOF_SEQ_LIMIT - 1 || am.curr_incr_file_seq >= AOF_SEQ_LIMIT - 1) {
    log::Warn("Can't rewrite the AOF: its file sequence numbers are used up");
    e.aof->aof_lastbgrewrite_status = define::C_ERR;
    return -1;
  }
  // The task's thread and record first: when memory or a thread is short,
  // nothing has changed yet and the rewrite stays scheduled. Until the gate
  // opens, a return drops the record, which tells the task to end unstarted
  // and joins it.
  const bool preamble = preambleOn();
  std::shared_ptr<AofRewriteState> st;
  util::Error started;
  try {
    st = std::make_shared<AofRewriteState>();
    char buf[96];
    std::snprintf(buf, sizeof(buf), "temp-rewriteaof-bg-%d-%lld.aof", static_cast<int>(::getpid()),
                  static_cast<long long>(util::UsTime()));
    st->tmpBase = util::TempFile(aofPath(e, buf));
    st->stream = e.bgsave.get();
    started = st->task.Start([&e, s = st.get(), preamble] { gatedRewriteTask(&e, s, preamble); });
  } catch (const std::bad_alloc&) {
    started = util::MakeError("out of memory");
  }
  if (!started.ok()) {
    log::Warnf("Can't start the AOF rewrite task: %s", started.Text().c_str());
    e.aof_rewrite_scheduled = true;
    return -1;
  }
  e.aof->aof_selected_db = -1;
  // The new incremental file holds only what comes after the cut: bytes
  // from before it would be applied twice over the new base.
  if (!aofWriteHeld(e)) {
    log::Warn("Can't rewrite the AOF while its buffer can't be written to the file");
    e.aof->aof_lastbgrewrite_status = define::C_ERR;
    return -1;
  }
  if (openNewIncrAofForAppend(e) != 0) {
    e.aof->aof_lastbgrewrite_status = define::C_ERR;
    return -1;
  }
  try {
    bgsaveTakeCut(e, *e.bgsave, nullptr, preamble ? nullptr : encodeCommands);
    st->sizes = bgsaveCutSizes(*e.bgsave);
    st->lostAtCut = e.aof_changes_lost;
  } catch (const std::bad_alloc&) {
    log::Write(define::LEVEL_WARN, {}, "Out of memory starting the AOF rewrite: it is tried again");
    bgsaveResetProducer(*e.bgsave);
    e.aof->aof_lastbgrewrite_status = define::C_ERR;
    e.aof_rewrite_scheduled = true;
    return -1;
  }
  st->owed = e.aof_rewrite_scheduled;
  e.aof_rewrite_scheduled = false;
  e.aof->aof_rewrite_time_start = e.unixtime.load();
  e.aof_child_pid = AOFCHILDPID;
  e.aofrw = st;
  openGate(*st, true);
  return 0;
}

}  // namespace

int rewriteAppendOnlyFileBackground(Engine& e) {
  e.aofBgSaveDone.store(0);
  if (e.aof_child_pid != -1 || e.rdbChildPid.load() != -1) {
    log::Info("rewriteAppendOnlyFileBackground return because hasActiveChildProcess");
    return -1;
  }
  // The lock also makes the directory.
  if (!aofLockSet(e)) {
    rewriteFailed(e);
    return -1;
  }
  if (startRewrite(e) == 0) return 0;
  rewriteFailed(e);
  aofReleaseSetIfIdle(e);
  return -1;
}

void backgroundRewriteDoneHandler(Engine& e, int, int) { finishRewrite(e, false); }

void stopRewrite(Engine& e) {
  if (e.aof_child_pid == -1) return;
  e.aof->aof_rewrite_time_start = e.aof->aof_rewrite_time_start == -1 ? e.unixtime.load() : e.aof->aof_rewrite_time_start;
  if (e.bgsave) bgsaveCloseQueue(*e.bgsave);
  finishRewrite(e, true);
}

void failRewrite(Engine& e) {
  rewriteFailed(e);
  e.aof_rewrite_scheduled = true;
  stopRewrite(e);
}

void StopPersistThreads(Engine& e) {
  stopRewrite(e);
  e.aofrw.reset();
  if (e.aof) e.aof->syncer.reset();
  if (e.bgsave) bgsaveStopSaver(*e.bgsave);
}

// The file set lives in the directory set now: after CONFIG SET dir with the
// file off, the set switched on is the one there, where the next start
// looks (its manifest is read when the set is locked).
static void aofFollowDir(Engine& e) {
  std::string dir = CurrentConf()->Dir + "/appendonlydir/";
  if (dir == e.aof->aof_dirname) return;
  stopRewrite(e);
  log::Infof("The append-only directory moves from %s to %s", e.aof->aof_dirname.c_str(), dir.c_str());
  e.aof->aof_dirname = dir;
  aofInstallManifest(e, std::make_unique<aofManifest>());
}

int startAppendOnly(Engine& e) {
  if (!VELK_CHECK(e.aof_state == AOF_OFF, "the file is switched on only while it is off")) return define::C_ERR;
  aofFollowDir(e);
  if (!aofLockSet(e)) return -1;
  if (BioPendingJobsOfType(BIO_AOF_FSYNC) != 0) BioWaitStepOfType(BIO_AOF_FSYNC);
  e.aof_state = AOF_WAIT_REWRITE;
  if (e.rdbChildPid.load() != -1 && e.aof_child_pid == -1) {
    e.aof_rewrite_scheduled = true;
    log::Info(
        "AOF was enabled but there is already another background operation. An AOF background was scheduled to "
        "start when possible.");
  } else if (e.in_exec) {
    e.aof_rewrite_scheduled = true;
    log::Info("AOF was enabled during a transaction. An AOF background was scheduled to start when possible.");
  } else {
    if (e.aof_child_pid != -1) {
      log::Info(
          "AOF was enabled but there is already an AOF rewriting in background. Stopping background AOF and "
          "starting a rewrite now.");
      stopRewrite(e);
    }
    if (rewriteAppendOnlyFileBackground(e) != 0) {
      e.aof_state = AOF_OFF;
      aofReleaseSetIfIdle(e);
      log::Warn(
          "Velk needs to enable the AOF but can't trigger a background AOF rewrite operation. Check the above logs "
          "for more info about the error.");
      return -1;
    }
  }
  e.aof->aof_last_fsync = e.unixtime.load();
  if (e.aof_last_write_status == define::C_ERR) {
    log::Warn("AOF reopen, just ignore the last error.");
    e.aof_last_write_status = define::C_OK;
  }
  return 0;
}

void BgRewriteAof(Engine& e, Client* c) {
  if (e.aof_child_pid != -1) {
    AddReplyError(c, "Background append only file rewriting already in progress");
  } else if (e.rdbChildPid.load() != -1 || e.in_exec) {
    // Inside EXEC it starts after the block, which stays in one file.
    e.aof_rewrite_scheduled = true;
    AddReplyStatus(c, "Background append only file rewriting scheduled");
  } else if (rewriteAppendOnlyFileBackground(e) != 0) {
    if (!e.aof->aof_lock_err.empty()) {
      AddReplyError(c, e.aof->aof_lock_err);
    } else {
      AddReplyError(c, "Can't execute an AOF background rewriting. Please check the e.logs for more information.");
    }
  } else {
    AddReplyStatus(c, "Background append only file rewriting started");
  }
}

void execBgRewriteAof(Client* c) { BgRewriteAof(*c->engine, c); }

}  // namespace velk::engine
