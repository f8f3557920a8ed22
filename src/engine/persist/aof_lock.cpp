// One server per append-only file set: the set (directory and file name)
// is changed only by the server holding the lock on its lock file and its
// mark on the directory. The lock file lets one taker at a time in; the
// mark, which no rename or removal of a file takes away, tells a taker that
// the set is held even when its lock file is gone. Both are taken where
// the set starts to change (start-up, switching the file on, a rewrite) and
// given back once the file is off and no rewrite runs; the kernel drops
// them with the process.
#include <limits.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/core/engine.h"
#include "engine/persist/aof.h"
#include "engine/persist/aofstate.h"
#include "log/log.h"
#include "util/fd.h"
#include "util/util.h"

namespace velk::engine {

namespace {

constexpr int LOCK_WAIT_AT_START_MS = 2000;

std::string lockPath(const Engine& e) { return aofPath(e, e.aof->aof_filename + ".lock"); }

void release(AofState& a) {
  if (a.aof_lock_fd == -1) return;
  // Unlocked explicitly: a forked child may share the descriptors.
  ::flock(a.aof_lock_fd, LOCK_UN);
  ::close(a.aof_lock_fd);
  struct flock fl{};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  ::fcntl(a.aof_dir_lock_fd, F_OFD_SETLK, &fl);
  ::close(a.aof_dir_lock_fd);
  a.aof_lock_fd = a.aof_dir_lock_fd = -1;
  a.aof_lock_path.clear();
}

// Whether the directory at the set's path is still the one locked.
bool dirStillHeld(const AofState& a) {
  struct stat held, at;
  return ::fstat(a.aof_dir_lock_fd, &held) == 0 && ::stat(a.aof_dirname.c_str(), &at) == 0 &&
         held.st_dev == at.st_dev && held.st_ino == at.st_ino;
}

// The directory as an absolute path, for messages.
std::string shownDir(const Engine& e) {
  char real[PATH_MAX];
  if (!::realpath(e.aof->aof_dirname.c_str(), real)) return e.aof->aof_dirname;
  return std::string(real) + "/";
}

bool lockFailed(Engine& e, std::string why) {
  log::Warn(why);
  e.aof->aof_lock_err = std::move(why);
  return false;
}

enum class Lock { held, taken, busy, failed };

Lock tryLock(Engine& e, std::string* why) {
  AofState& a = *e.aof;
  std::string path = lockPath(e);
  if (a.aof_lock_fd != -1 && a.aof_lock_path == path) {
    if (dirStillHeld(a)) return Lock::held;
    // The files this server writes by name would land in another set.
    *why = "The append-only directory " + a.aof_dirname + " was moved or replaced while this server held it";
    return Lock::failed;
  }
  release(a);  // the set moved with the directory
  util::Error err;
  if (!aofMakeDir(e, &err)) {
    *why = "Can't open or create append-only dir " + a.aof_dirname + ": " + err.Text();
    return Lock::failed;
  }
  const std::string busy =
      "The append-only file set " + a.aof_filename + " in " + shownDir(e) + " is in use by another server";
  util::Fd fd(util::LockFile(path));
  if (!fd.valid()) {
    const int lockErr = errno;
    if (lockErr != EWOULDBLOCK) {
      *why = "Can't open or lock the append-only lock file " + path + " as a plain file: " + util::ErrnoText(lockErr);
      return Lock::failed;
    }
    *why = busy;
    return Lock::busy;
  }
  // A holder whose lock file was moved or removed still marks the directory.
  if (util::DirMarked(a.aof_dirname, util::DirMarkKind::AppendOnlySet, a.aof_filename)) {
    *why = busy;
    return Lock::busy;
  }
  int dirFd = util::MarkDir(a.aof_dirname, util::DirMarkKind::AppendOnlySet, a.aof_filename);
  if (dirFd < 0) {
    *why = "Can't mark the append-only dir " + a.aof_dirname + " as held: " + util::ErrnoText(errno);
    return Lock::failed;
  }
  a.aof_dir_lock_fd = dirFd;
  a.aof_lock_fd = fd.release();
  a.aof_lock_path = std::move(path);
  a.aof_lock_err.clear();
  return Lock::taken;
}

// The set as its manifest file has it: another server may have changed it
// while this one did not hold it.
bool reloadManifest(Engine& e, std::string* why) {
  std::unique_ptr<aofManifest> am;
  int status = aofReadManifest(e, &am, why);
  if (status == AOF_OPEN_ERR || status == AOF_FAILED) {
    *why = "The append-only manifest in " + shownDir(e) + " can't be used: " + *why;
    return false;
  }
  aofInstallManifest(e, std::move(am));
  return true;
}

}  // namespace

bool aofLockSet(Engine& e) {
  std::string why;
  Lock got = tryLock(e, &why);
  if (got == Lock::taken && !reloadManifest(e, &why)) {
    release(*e.aof);
    got = Lock::failed;
  }
  return got == Lock::held || got == Lock::taken || lockFailed(e, std::move(why));
}

bool aofHoldsSet(const Engine& e) { return e.aof->aof_lock_fd != -1; }

void aofReleaseSetIfIdle(Engine& e) {
  if (e.aof_state == AOF_OFF && e.aof_child_pid == -1) release(*e.aof);
}

void AofLockSetAtStart(Engine& e) {
  if (e.aof_state == AOF_ON) {
    // A server starting with the file off holds the set for a moment to
    // clean it up: a short wait tells it from an owner.
    std::string why;
    Lock got = tryLock(e, &why);
    for (int waited = 0; got == Lock::busy && waited < LOCK_WAIT_AT_START_MS; waited += 10) {
      ::usleep(10000);
      got = tryLock(e, &why);
    }
    if (got != Lock::taken) {
      lockFailed(e, std::move(why));
      ExitProcess(1);
    }
    return;
  }
  // With the file off the set is only cleaned up, and only when free.
  std::string why;
  if (util::IsDir(e.aof->aof_dirname) && tryLock(e, &why) == Lock::busy)
    log::Info("The append-only files are left as they are while another server holds them");
}

}  // namespace velk::engine
