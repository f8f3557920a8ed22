// The append-only write path: the file opened at start, the feed of
// propagated commands, the buffer written once per loop pass and synced by
// the appendfsync policy (under always with the sync worker and the reply
// gate), a fresh incremental file per rewrite, switching off.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/persist/aof.h"
#include "engine/persist/bgsave.h"
#include "engine/persist/bio.h"
#include "engine/persist/aofstate.h"
#include "engine/net/batchio.h"
#include "engine/net/loopconf.h"
#include "engine/net/replygate.h"
#include "engine/net/server.h"
#include "log/log.h"
#include "util/check.h"
#include "util/fd.h"
#include "util/shared.h"
#include "util/util.h"

namespace velk::engine {

namespace {

bool syncPending() { return BioPendingJobsOfType(BIO_AOF_FSYNC) != 0; }

bool childRunning(const Engine& e) { return e.rdbChildPid.load() != -1 || e.aof_child_pid != -1; }

// Writes every byte, repeating interrupted writes; the count written.
ssize_t aofWrite(int fd, const char* p, size_t len, int* err) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = n < 0 ? errno : ENOSPC;
      break;
    }
    done += size_t(n);
  }
  return ssize_t(done);
}

void markSynced(Engine& e) {
  e.aof->aof_last_incr_fsync_offset = e.aof->aof_last_incr_size;
  e.aof->aof_last_fsync = e.unixtime.load();
}

constexpr int64_t AOF_WRITE_LOG_ERROR_RATE = 30;  // seconds between repeated messages

// A short write's bytes come off the file, which ends at its last whole
// command again, and the next write starts there. False when they stay.
// The failure is recorded before any text is made: the texts may fail for
// want of memory, the record may not.
bool cutBack(Engine& e) {
  const off_t end = off_t(e.aof->aof_last_incr_size);
  if (::ftruncate(e.aof_fd, end) == 0 && ::lseek(e.aof_fd, end, SEEK_SET) == end) {
    e.aof->aof_torn = false;
    return true;
  }
  const int err = errno;
  const bool logged = e.aof->aof_torn;
  e.aof->aof_torn = true;
  if (logged) return false;
  try {
    char eb[256];
    log::Warnf("Could not remove short write from the append-only file. ftruncate: %s", util::ErrnoInto(eb, err).data());
  } catch (const std::bad_alloc&) {
    log::Write(define::LEVEL_WARN, {}, "Could not remove short write from the append-only file");
  }
  return false;
}

// The error of a failed write, for replies and the log; a short fixed text
// when the system's cannot be had.
void noteWriteError(Engine& e, int err, bool logIt) {
  try {
    e.aof_last_write_err = util::ErrnoError(err);
    char eb[256];
    if (logIt) log::Warnf("Error writing to the AOF file: err:%s, fd=%d", util::ErrnoInto(eb, err).data(), e.aof_fd);
  } catch (const std::bad_alloc&) {
    e.aof_last_write_err.code = err;
    e.aof_last_write_err.msg.assign("write failed");  // fits the string's own room
    if (logIt) log::Write(define::LEVEL_WARN, {}, "Error writing to the AOF file");
  }
}

// A failed write counts no byte as written: the buffer keeps all of it for
// the next try and the file ends at its last whole command, so the set
// loads whatever happens next.
void writeFailed(Engine& e, ssize_t written, int err) {
  AofState& a = *e.aof;
  const int64_t now = e.unixtime.load();
  const bool first = !a.aof_unwritten;
  const bool logIt = first || now - a.aof_write_error_logged_at >= AOF_WRITE_LOG_ERROR_RATE;
  if (written > 0) cutBack(e);
  e.aof_last_write_status = define::C_ERR;
  a.aof_unwritten = true;
  a.aof_write_failed_at = now;
  if (logIt) a.aof_write_error_logged_at = now;
  noteWriteError(e, err, logIt);
  // Under always every reply waits on the buffer: nothing would leave.
  if (a.aof_fsync == AOF_FSYNC_ALWAYS) {
    log::Write(define::LEVEL_WARN, {},
               "Can't recover from AOF write error when the AOF fsync policy is 'always'. Exiting...");
    ExitProcess(1);
  }
}

// A failed background sync fails the write status until a later write
// and sync succeed; the sync is handed out again.
void checkBackgroundSync(Engine& e) {
  int err = BioAofFsyncError();
  char eb[256];
  if (err != 0) {
    if (e.aof_last_write_status != define::C_ERR || !e.aof->aof_bio_fsync_errno)
      log::Warnf("Background AOF fsync failed: %s", util::ErrnoInto(eb, err).data());
    e.aof_last_write_status = define::C_ERR;
    e.aof_last_write_err = util::ErrnoError(err);
    e.aof->aof_bio_fsync_errno = err;
    BioClearAofFsyncError();
    e.aof->aof_last_incr_fsync_offset = -1;
    e.aof->aof_last_fsync = 0;
  } else if (e.aof->aof_bio_fsync_errno && !syncPending() && e.aof->aof_last_incr_fsync_offset == e.aof->aof_last_incr_size &&
             e.aof_buf.empty()) {
    // The sync handed out after the failure went through.
    e.aof->aof_bio_fsync_errno = 0;
    log::Warn("AOF write error looks solved, Velk can write again.");
    e.aof_last_write_status = define::C_OK;
  }
}

void alwaysSyncFailed(int err) {
  char eb[256];
  log::Warnf("Can't persist AOF for fsync error when the AOF fsync policy is 'always': %s. Exiting...",
             util::ErrnoInto(eb, err).data());
  ExitProcess(1);
}

// A sync the worker failed ends the process before any reply it covers
// leaves, wherever the loop meets it.
void exitOnFailedSync(AofSyncer& s) {
  int err = 0;
  AofSyncerDurable(s, &err);
  if (err) alwaysSyncFailed(err);
}

// Under always the data sync runs on the sync worker while the loop serves
// on, and replies wait at the reply gate for the sync that covers them.
bool grouped(const Engine& e) {
  return e.aof->syncer && e.server && e.server->gate.on && e.aof->aof_fsync == AOF_FSYNC_ALWAYS;
}

// Takes what the sync worker has synced: the replies waiting for it may
// leave. True when the synced offset moved.
bool collectSync(Engine& e) {
  AofSyncer* s = e.aof->syncer.get();
  if (!s || !e.server || !e.server->gate.on) return false;
  int err = 0;
  int64_t durable = AofSyncerDurable(*s, &err);
  if (err) alwaysSyncFailed(err);
  if (s->fd != e.aof_fd || durable <= e.aof->aof_last_incr_fsync_offset) return false;
  e.aof->aof_last_incr_fsync_offset = durable;
  e.aof->aof_last_fsync = e.unixtime.load();
  ReplyGateRelease(*e.server, durable);
  return true;
}

// The worker finished a sync: the replies it covers go out now rather than
// at the end of the pass.
void syncWoke(void* data) {
  Engine& e = *static_cast<Engine*>(data);
  if (collectSync(e)) handleClientsWithPendingWrites(e);
}

// Waits until the worker has synced every byte handed to it.
void drainSync(Engine& e) {
  if (!e.aof->syncer) return;
  AofSyncerWait(*e.aof->syncer);
  collectSync(e);
}

// A file written before the current one is synced before any sync of the
// current one. Syncs on the sync worker follow its queue order; a sync
// anywhere else first waits for the retired files' syncs queued there.
void waitRetiredSyncs(Engine& e) {
  if (!e.aof->aof_retired_unsynced) return;
  BioDrainType(BIO_AOF_FSYNC);
  e.aof->aof_retired_unsynced = false;
}

// The gate goes on under always, off under any other policy.
void followPolicy(Engine& e) {
  if (!e.server || !e.el) return;
  if (e.aof->aof_fsync != AOF_FSYNC_ALWAYS) {
    if (!e.server->gate.on) return;
    drainSync(e);
    ReplyGateOff(*e.server);
    return;
  }
  if (e.server->gate.on) return;
  if (!e.aof->syncer) {
    auto s = std::make_unique<AofSyncer>();
    if (!AofSyncerStart(*s, e.el, syncWoke, &e)) return;  // syncs stay on the loop
    e.aof->syncer = std::move(s);
  }
  AofSyncerReset(*e.aof->syncer, e.aof_fd, e.aof->aof_last_incr_fsync_offset);
  ReplyGateOn(*e.server);
}

// Syncs on the loop with the worker idle (a forced write, or a pass not
// worth overlapping); every held reply goes with it.
void syncOnLoop(Engine& e) {
  bool skip = e.aof->aof_no_fsync_on_rewrite && childRunning(e);
  if (!skip && e.aof->aof_last_incr_fsync_offset != e.aof->aof_last_incr_size) {
    waitRetiredSyncs(e);
    if (int err = aofFsync(e.aof_fd)) alwaysSyncFailed(err);
    // A file reports a writeback error once: the worker may have had it.
    exitOnFailedSync(*e.aof->syncer);
    markSynced(e);
    AofSyncerReset(*e.aof->syncer, e.aof_fd, e.aof->aof_last_incr_size);
    ReplyGateRelease(*e.server, e.aof->aof_last_incr_size);
  }
  ReplyGateOpenNext(*e.server);
}

// Handing a sync to the worker costs two thread wake-ups and lets the loop
// run on in small passes; it pays when the pass ran pipelines, whose
// processing it overlaps with the sync. A pass of single requests syncs on
// the loop instead, and the clients it answers meet in the next pass.
constexpr uint64_t OVERLAP_MIN_COMMANDS = 64;
constexpr uint64_t OVERLAP_MIN_DEPTH = 4;  // commands per answered client

bool worthOverlapping(uint64_t commands, size_t clients) {
  return commands >= OVERLAP_MIN_COMMANDS && commands >= OVERLAP_MIN_DEPTH * clients;
}

// After a pass: the replies gathered wait for the file's current end to be
// synced, which the worker is asked for; with nothing unsynced they leave.
void groupedSync(Engine& e) {
  AofSyncer& s = *e.aof->syncer;
  exitOnFailedSync(s);
  const uint64_t served = e.stats.stat_numcommands - e.aof->aof_commands_at_flush;
  e.aof->aof_commands_at_flush = e.stats.stat_numcommands;
  Server& srv = *e.server;
  if (s.fd != e.aof_fd) AofSyncerReset(s, e.aof_fd, e.aof->aof_last_incr_fsync_offset);
  const int64_t end = e.aof->aof_last_incr_size;
  if (e.aof->aof_last_incr_fsync_offset >= end) {
    ReplyGateOpenNext(srv);
    return;
  }
  if (e.aof->aof_no_fsync_on_rewrite && childRunning(e)) {
    e.aof->aof_sync_skipped = true;
    ReplyGateOpenNext(srv);
    return;
  }
  if (e.aof->aof_sync_skipped) {
    e.aof->aof_sync_skipped = false;
    log::Info("try_fsync for AOF_FSYNC_ALWAYS");
  }
  if (!worthOverlapping(served, ReplyGateGathering(srv)) && AofSyncerIdle(s)) {
    syncOnLoop(e);
    return;
  }
  waitRetiredSyncs(e);
  ReplyGateClose(srv, end);
  AofSyncerAdvance(s, end);
}

void syncByPolicy(Engine& e) {
  if (grouped(e)) {
    groupedSync(e);
    return;
  }
  if (e.aof->aof_no_fsync_on_rewrite && childRunning(e)) return;
  int64_t now = e.unixtime.load();
  if (e.aof->aof_fsync == AOF_FSYNC_ALWAYS) {
    waitRetiredSyncs(e);
    if (int err = aofFsync(e.aof_fd)) alwaysSyncFailed(err);
    markSynced(e);
  } else if (e.aof->aof_fsync == AOF_FSYNC_EVERYSEC && now > e.aof->aof_last_fsync) {
    if (!syncPending()) {
      BioCreateFileJob(BIO_AOF_FSYNC, e.aof_fd);
      e.aof->aof_last_incr_fsync_offset = e.aof->aof_last_incr_size;
    }
    e.aof->aof_last_fsync = now;
  }
}

// The written file is done with: the sync worker syncs it, then closes it
// (a sync job still queued for it runs first).
void retireAofFile(Engine& e) {
  if (e.aof_fd == -1) return;
  drainSync(e);
  BioSyncAndCloseFile(e.aof_fd);
  e.aof->aof_retired_unsynced = true;
  e.aof_fd = -1;
}

// The file written from now on is `fd`, `size` bytes long and synced to
// its end.
void switchAofFile(Engine& e, int fd, int64_t size) {
  retireAofFile(e);
  e.aof_fd = fd;
  e.aof->aof_torn = false;
  e.aof->aof_last_incr_size = e.aof->aof_last_incr_fsync_offset = size;
  // Its number may be a retired file's: the sync worker starts afresh.
  if (e.aof->syncer) AofSyncerReset(*e.aof->syncer, fd, size);
}

// The files of the set as a run before this one left them may hold bytes
// not yet synced: they are synced before anything this run writes.
void syncSetFiles(Engine& e, const aofManifest& am) {
  auto sync = [&e](const std::string& name) {
    util::Fd fd(::open(aofPath(e, name).c_str(), O_RDONLY | O_CLOEXEC));
    int err = fd.valid() ? aofFsync(fd.get()) : errno;
    char eb[256];
    if (err) log::Warnf("Can't sync the AOF file %s: %s", name.c_str(), util::ErrnoInto(eb, err).data());
  };
  if (am.base_aof_info) sync(am.base_aof_info->file_name);
  for (const aofInfo& ai : am.incr_aof_list) sync(ai.file_name);
}

void loadPolicy(Engine& e) {
  auto c = CurrentConf();
  if (!c) return;
  e.aof->aof_fsync = int(c->AppendFSync);
  e.aof->aof_no_fsync_on_rewrite = c->AofNoFsyncOnRewrite;
}

// Test hook: every sync that went through is logged as "<size> <path>\n",
// the size the file had when the sync began: what a power cut keeps.
int syncLogFd() {
  static const int fd = [] {
    const char* path = std::getenv("VELK_TEST_AOF_SYNC_LOG");
    return path ? ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
  }();
  return fd;
}

void logSynced(int fd, off_t size) {
  char link[64], path[4096];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, path, sizeof(path));
  if (n <= 0 || size_t(n) == sizeof(path)) return;
  std::string line = std::to_string(size) + ' ' + std::string(path, size_t(n)) + '\n';
  (void)!::write(syncLogFd(), line.data(), line.size());  // one write: lines of threads stay whole
}

}  // namespace

int aofFsync(int fd) {
  // Test hooks: syncs fail while the named file exists; syncs take longer.
  static const char* failWhen = std::getenv("VELK_TEST_AOF_FSYNC_FAIL");
  static const char* delayUs = std::getenv("VELK_TEST_AOF_FSYNC_DELAY_US");
  if (delayUs) ::usleep(static_cast<useconds_t>(std::atoi(delayUs)));
  if (failWhen && ::access(failWhen, F_OK) == 0) return EIO;
  struct stat st;
  const bool logged = syncLogFd() >= 0 && ::fstat(fd, &st) == 0;
  if (::fdatasync(fd) != 0) return errno;
  if (logged) logSynced(fd, st.st_size);
  return 0;
}

bool RepliesMayLeaveNow(const Engine& e) {
  if (!e.aof_buf.empty()) return false;
  const conf::Conf& cf = LoopConf();
  if (e.aof_state == AOF_OFF) return cf.AppendOnly.load() == conf::AOF_OFF;
  return cf.AppendFSync != conf::AOF_FSYNC_ALWAYS;
}

void aofSyncBeforeShipping(Engine& e) {
  auto c = CurrentConf();
  if (e.aof_state != AOF_ON || !c || c->AppendFSync != AOF_FSYNC_ALWAYS) return;
  flushAppendOnlyFile(e, true);
}

int64_t getAppendOnlyFileSize(Engine& e, const std::string& name, int* status) {
  struct stat st;
  if (::stat(aofPath(e, name).c_str(), &st) != 0) {
    int err = errno;
    char eb[256];
    log::Warnf("Unable to obtain the AOF file %s length. stat: %s", name.c_str(), util::ErrnoInto(eb, err).data());
    if (status) *status = err == ENOENT ? AOF_NOT_EXIST : AOF_OPEN_ERR;
    return 0;
  }
  if (status) *status = AOF_OK;
  return int64_t(st.st_size);
}

void catAppendOnlyGenericCommand(std::string& out, Argv argv) { util::AppendCommandText(out, argv); }

namespace {

void appendCommand(Engine& e, int dbid, Argv argv, bool keep) {
  if (dbid != -1 && dbid != e.aof->aof_selected_db) {
    e.aof->aof_selected_db = dbid;
    if (keep) {
      if (dbid >= 0 && size_t(dbid) < util::PROTO_SHARED_SELECT_CMDS) {
        e.aof_buf.append(util::Shared.Select[size_t(dbid)]);
      } else {
        std::string id = std::to_string(dbid);
        const std::string_view sel[] = {"SELECT", id};
        catAppendOnlyGenericCommand(e.aof_buf, Argv(sel));
      }
    }
  }
  if (keep) catAppendOnlyGenericCommand(e.aof_buf, argv);
}

// The file misses a change: a rewrite from the data brings it in.
void changeMissed(Engine& e) {
  e.aof_changes_lost++;
  e.aof_rewrite_scheduled = true;
  log::Write(define::LEVEL_WARN, {},
             "A change could not be added to the append-only file for want of memory: a rewrite is scheduled, "
             "and the replies of writes wait for it");
  // Its client is answered once a rewrite brings the change in.
  if (e.current_client) ReplyGateFed(e.current_client);
}

// A command that could not be added: the buffer goes back to where it stood
// before it (before its whole MULTI block, whose rest is then left out), so
// the file stays whole, and a rewrite from the data brings the change in.
void commandLost(Engine& e, size_t mark, bool opensOrInBlock, bool closes) {
  AofState& a = *e.aof;
  const size_t to = a.in_multi && a.multi_mark <= mark ? a.multi_mark : mark;
  if (to <= e.aof_buf.size()) e.aof_buf.resize(to);
  a.aof_selected_db = -1;
  a.in_multi = false;
  a.multi_lost = opensOrInBlock && !closes;
  changeMissed(e);
}

}  // namespace

void AofChangeLost(Engine& e) {
  if (e.aof_state != AOF_OFF) changeMissed(e);
}

void feedAppendOnlyFile(Engine& e, int dbid, Argv argv, define::COMMAND_FLAG cmdFlags) {
  const bool keep = e.aof_state == AOF_ON || (e.aof_state == AOF_WAIT_REWRITE && e.aof_child_pid != -1);
  AofState& a = *e.aof;
  const bool opens = cmdFlags & define::CMD_TX_OPEN, closes = cmdFlags & define::CMD_TX_EXEC;
  if (a.multi_lost) {
    // The rest of a block that lost a part: left out up to its EXEC (or
    // the next block).
    a.multi_lost = !closes && !opens;
    if (!opens) return;
  }
  const size_t mark = e.aof_buf.size();
  try {
    appendCommand(e, dbid, argv, keep);
  } catch (const std::bad_alloc&) {
    commandLost(e, mark, opens || a.in_multi, closes);
    return;
  }
  if (opens) {
    a.in_multi = true;
    a.multi_mark = mark;
  } else if (closes) {
    a.in_multi = false;
  }
}

void flushAppendOnlyFile(Engine& e, bool force) {
  if (e.aof_fd == -1) return;
  loadPolicy(e);
  followPolicy(e);
  // A forced write syncs on the loop, with no sync running beside it.
  if (force) {
    drainSync(e);
  } else {
    collectSync(e);
  }
  checkBackgroundSync(e);
  int64_t now = e.unixtime.load();
  if (e.aof_buf.empty() && grouped(e)) {
    if (force) {
      syncOnLoop(e);
    } else {
      groupedSync(e);
    }
    return;
  }
  if (e.aof_buf.empty()) {
    bool unsynced = e.aof->aof_last_incr_fsync_offset != e.aof->aof_last_incr_size;
    if (e.aof->aof_fsync == AOF_FSYNC_EVERYSEC && unsynced && e.aof->aof_last_fsync < now && !syncPending()) {
      syncByPolicy(e);
    } else if (e.aof->aof_fsync == AOF_FSYNC_ALWAYS && unsynced) {
      log::Info("try_fsync for AOF_FSYNC_ALWAYS");
      syncByPolicy(e);
    }
    return;
  }
  if (e.aof->aof_fsync == AOF_FSYNC_EVERYSEC && !force && syncPending()) {
    if (e.aof_flush_postponed_start == 0) {
      e.aof_flush_postponed_start = now;
      return;
    }
    if (now - e.aof_flush_postponed_start < 2) return;
    e.aof->aof_delayed_fsync++;
    log::Info(
        "Asynchronous AOF fsync is taking too long (disk is busy?). Writing the AOF buffer without waiting for "
        "fsync to complete, this may slow down Velk.");
  }
  // After a failed write the loop tries again once a second.
  if (e.aof->aof_unwritten && !force && now == e.aof->aof_write_failed_at) return;
  if (e.aof->aof_torn && !cutBack(e)) {
    e.aof->aof_write_failed_at = now;
    return;
  }
  int err = 0;
  ssize_t n = aofWrite(e.aof_fd, e.aof_buf.data(), e.aof_buf.size(), &err);
  e.aof_flush_postponed_start = 0;
  if (size_t(n) != e.aof_buf.size()) {
    writeFailed(e, n, err);
    return;
  }
  e.aof->aof_unwritten = false;
  if (e.aof_last_write_status == define::C_ERR && !e.aof->aof_bio_fsync_errno) {
    log::Warn("AOF write error looks solved, Velk can write again.");
    e.aof_last_write_status = define::C_OK;
  }
  e.aof_current_size += n;
  e.aof->aof_last_incr_size += n;
  if (e.aof_buf.capacity() > 4000000) {
    std::string().swap(e.aof_buf);
  } else {
    e.aof_buf.clear();
  }
  if (force && grouped(e)) {
    syncOnLoop(e);
    return;
  }
  syncByPolicy(e);
}

void AofOpenIfNeededOnServerStart(Engine& e) {
  if (e.aof_state != AOF_ON) return;
  VELK_CHECK(e.aof->aof_manifest && e.aof_fd == -1, "the manifest is read and no file is open before the start opens one");
  if (!e.aof->aof_manifest) aofInstallManifest(e, std::make_unique<aofManifest>());
  aofManifest& am = *e.aof->aof_manifest;
  util::Error err;
  if (!aofMakeDir(e, &err)) {
    log::Warnf("Can't open or create append-only dir %s: %s", e.aof->aof_dirname.c_str(), err.Text().c_str());
    ExitProcess(1);
  }
  bool hadIncr = !am.incr_aof_list.empty();
  syncSetFiles(e, am);
  if (!am.base_aof_info && am.incr_aof_list.empty()) {
    std::string base = getNewBaseFileNameAndMarkPreAsHistory(e, am);
    if (rewriteAppendOnlyFile(e, base) != 0) ExitProcess(1);
    log::Infof("Creating AOF base file %s on start", base.c_str());
    // The growth of a new set is measured from this base.
    e.aof_current_size = e.aof_rewrite_base_size = getAppendOnlyFileSize(e, base, nullptr);
  }
  // A file named now is new to the set: whatever a file of that name holds
  // is not the set's.
  const int fresh = am.incr_aof_list.empty() ? O_TRUNC : 0;
  std::string name = getLastIncrAofName(e, am);
  int fd = ::open(aofPath(e, name).c_str(), O_WRONLY | O_APPEND | O_CREAT | fresh, 0644);
  if (fd < 0) {
    char eb[256];
    log::Warnf("Can't open the append-only file %s: %s", name.c_str(), util::ErrnoInto(eb, errno).data());
    ExitProcess(1);
  }
  if (persistAofManifest(e, am) != 0) ExitProcess(1);
  switchAofFile(e, fd, getAppendOnlyFileSize(e, name, nullptr));
  log::Infof(hadIncr ? "Opening AOF incr file %s on start" : "Creating AOF incr file %s on start", name.c_str());
}

int openNewIncrAofForAppend(Engine& e) {
  if (e.aof_state == AOF_OFF) return 0;
  if (!VELK_CHECK(e.aof->aof_manifest, "a manifest is installed from the start on (an empty one when none was read)"))
    return 0;
  // The file appended to holds nothing yet: it already starts where the
  // rewrite cuts, and a rewrite tried again and again names no more files.
  if (e.aof_state == AOF_ON && e.aof_fd != -1 && e.aof->aof_last_incr_size == 0 && e.aof_buf.empty()) return 0;
  // A running sync holds the old descriptor, which is about to be closed.
  drainSync(e);
  std::unique_ptr<aofManifest> copy;
  std::string name;
  if (e.aof_state == AOF_WAIT_REWRITE) {
    name = tempIncrAofName(e);
  } else {
    copy = aofManifestDup(*e.aof->aof_manifest);
    name = getNewIncrAofName(e, *copy);
  }
  util::Fd file(::open(aofPath(e, name).c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0644));
  if (!file.valid()) {
    char eb[256];
    log::Warnf("Can't open the append-only file %s: %s", name.c_str(), util::ErrnoInto(eb, errno).data());
    return -1;
  }
  if (copy && persistAofManifest(e, *copy) != 0) return -1;
  const int fd = file.release();  // the engine's below; nothing before that fails
  log::Infof("Creating AOF incr file %s on background rewrite", name.c_str());
  if (e.aof_fd != -1) e.aof->aof_last_fsync = e.unixtime.load();
  switchAofFile(e, fd, 0);
  if (copy) aofInstallManifest(e, std::move(copy));
  return 0;
}

bool aofWritesFail(const Engine& e) { return e.aof->aof_unwritten || e.aof->aof_torn; }

bool aofWriteHeld(Engine& e) {
  if (e.aof_fd == -1) return true;
  flushAppendOnlyFile(e, true);
  return !e.aof->aof_unwritten;
}

util::Error aofFlushAndSync(Engine& e) {
  if (e.aof_fd == -1) return {};
  if (!aofWriteHeld(e))
    return util::MakeError("the AOF buffer can't be written to the file: " + e.aof_last_write_err.Text());
  waitRetiredSyncs(e);
  if (int err = aofFsync(e.aof_fd)) {
    char eb[256];
    log::Warnf("Fail to fsync the AOF file: %s", util::ErrnoInto(eb, err).data());
  } else {
    e.aof->aof_last_fsync = e.unixtime.load();
  }
  return {};
}

bool stopAppendOnly(Engine& e, bool keepUnwritten) {
  if (!VELK_CHECK(e.aof_state != AOF_OFF, "the file is switched off only while it is on")) return true;
  if (util::Error err = aofFlushAndSync(e); !err.ok()) {
    if (keepUnwritten) {
      log::Warnf("Can't switch the AOF off: %s", err.Text().c_str());
      return false;
    }
    log::Warnf("The AOF is switched off without %zu bytes of its buffer: %s", e.aof_buf.size(), err.Text().c_str());
  }
  e.aof->aof_unwritten = e.aof->aof_torn = false;
  retireAofFile(e);
  if (e.server) ReplyGateOff(*e.server);
  e.aof->aof_selected_db = -1;
  e.aof_state = AOF_OFF;
  e.aof_rewrite_scheduled = false;
  e.aof_lost_in_file = e.aof_changes_lost;  // the file promises nothing now
  e.aof->aof_last_incr_size = 0;
  e.aof->aof_last_incr_fsync_offset = 0;
  if (e.aof_child_pid != -1) stopRewrite(e);
  std::string().swap(e.aof_buf);
  aofReleaseSetIfIdle(e);
  return true;
}

}  // namespace velk::engine
