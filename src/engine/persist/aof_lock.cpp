// One server per append-only file set: the set (directory and file name)
// is changed only by the server holding the lock on its lock file. The
// lock is taken where the set starts to change (start-up, switching the
// file on, a rewrite) and given back once the file is off and no rewrite
// runs; the kernel drops it with the process.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/core/engine.h"
#include "engine/persist/aof.h"
#include "engine/persist/aofstate.h"
#include "log/log.h"
#include "util/util.h"

namespace velk::engine {

namespace {

std::string lockPath(const Engine& e) { return aofPath(e, e.aof->aof_filename + ".lock"); }

void release(AofState& a) {
  if (a.aof_lock_fd == -1) return;
  // Unlocked explicitly: a forked child may share the descriptor.
  ::flock(a.aof_lock_fd, LOCK_UN);
  ::close(a.aof_lock_fd);
  a.aof_lock_fd = -1;
  a.aof_lock_path.clear();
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

}  // namespace

bool aofLockSet(Engine& e) {
  AofState& a = *e.aof;
  std::string path = lockPath(e);
  if (a.aof_lock_fd != -1 && a.aof_lock_path == path) return true;
  release(a);  // the set moved with the directory
  util::Error err;
  if (!aofMakeDir(e, &err))
    return lockFailed(e, "Can't open or create append-only dir " + a.aof_dirname + ": " + err.Text());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return lockFailed(e, "Can't open the append-only lock file " + path + ": " + util::ErrnoText(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int lockErr = errno;
    ::close(fd);
    std::string set = "The append-only file set " + a.aof_filename + " in " + shownDir(e);
    if (lockErr == EWOULDBLOCK) return lockFailed(e, set + " is in use by another server");
    return lockFailed(e, set + " can't be locked: " + util::ErrnoText(lockErr));
  }
  a.aof_lock_fd = fd;
  a.aof_lock_path = std::move(path);
  a.aof_lock_err.clear();
  return true;
}

bool aofHoldsSet(const Engine& e) { return e.aof->aof_lock_fd != -1; }

void aofReleaseSetIfIdle(Engine& e) {
  if (e.aof_state == AOF_OFF && e.aof_child_pid == -1) release(*e.aof);
}

void AofLockSetAtStart(Engine& e) {
  if (e.aof_state == AOF_ON) {
    if (!aofLockSet(e)) ExitProcess(1);
    return;
  }
  // With the file off the set is only cleaned up, and only when free.
  if (util::IsDir(e.aof->aof_dirname) && !aofLockSet(e))
    log::Info("The append-only files are left as they are while another server holds them");
}

}  // namespace velk::engine
