// The diskless transfer: a forked child streams the snapshot straight into
// the sockets of the replicas waiting for a full resynchronisation and
// reports per replica through a pipe; the cron collects the child.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "conf/conf.h"
#include "datastruct/dict/dict.h"
#include "engine/core/engine.h"
#include "engine/net/server.h"
#include "engine/net/client_repl.h"
#include "engine/net/networking.h"
#include "engine/persist/persist.h"
#include "engine/repl/repl.h"
#include "log/log.h"
#include "util/fd.h"
#include "util/fork.h"
#include "util/scope.h"
#include "util/socket.h"
#include "util/util.h"

namespace velk::engine {

namespace {

struct Taken {
  uint64_t id;
  int fd;
  Client* client;
};

// The child's log lines go straight to standard output: the logger's lock
// may have been held by another thread at the fork.
void childLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void childLog(const char* fmt, ...) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%d:C ", static_cast<int>(::getpid()));
  va_list ap;
  va_start(ap, fmt);
  int m = std::vsnprintf(buf + n, sizeof buf - static_cast<size_t>(n) - 1, fmt, ap);
  va_end(ap);
  size_t len = std::min(sizeof buf - 2, static_cast<size_t>(n + std::max(m, 0)));
  buf[len++] = '\n';
  ssize_t w = ::write(STDOUT_FILENO, buf, len);
  (void)w;
}

// The child's whole work; it never returns.
[[noreturn]] void streamToReplicas(Engine& e, const std::vector<Taken>& taken, const rdbSaveInfo* rsi, int pipefd) {
  // A replica that left shows as an error state, not as the end of the child.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<int> fds;
  for (const Taken& t : taken) fds.push_back(t.fd);
  rio r = NewRioWithFdset(fds);
  if (e.server)
    e.server->listenFd.clear();
  bool ok = true;
  if (util::Error err = rdbSaveRioWithEOFMark(r, e, rsi); !err.ok()) {
    childLog("Write error saving DB on disk: %s", err.Text().c_str());
    ok = false;
  } else if (util::Error ferr = rioFlush(r); !ferr.ok()) {
    childLog("Write error saving DB on disk: %s", ferr.Text().c_str());
    ok = false;
  }
  if (ok && !taken.empty()) {
    std::vector<uint64_t> msg;
    msg.push_back(taken.size());
    for (size_t i = 0; i < taken.size(); i++) {
      msg.push_back(taken[i].id);
      msg.push_back(static_cast<uint64_t>(r.fdset->state[i]));
    }
    size_t len = msg.size() * sizeof(uint64_t);
    ok = ::write(pipefd, msg.data(), len) == static_cast<ssize_t>(len);
  }
  _exit(ok && !taken.empty() ? 0 : 1);
}

void closeResultPipe(Engine& e) {
  e.rdb_pipe_read_result_from_child.reset();
  e.rdb_pipe_write_result_to_parent.reset();
}

// Reads exactly `len` bytes; false when the pipe holds fewer.
bool readAll(int fd, void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

using Results = std::vector<std::pair<uint64_t, uint64_t>>;

// The (client id, error state) pairs the child reported; none after a
// failure, or when they cannot be held (their replicas then count as failed).
Results readResults(Engine& e) {
  int fd = e.rdb_pipe_read_result_from_child.get();
  uint64_t n = 0;
  if (fd == -1 || !readAll(fd, &n, sizeof n) || n > 65536) return {};
  try {
    std::vector<uint64_t> pairs(2 * n);
    if (!readAll(fd, pairs.data(), pairs.size() * sizeof(uint64_t))) return {};
    Results out;
    out.reserve(n);
    for (uint64_t i = 0; i < n; i++) out.emplace_back(pairs[2 * i], pairs[2 * i + 1]);
    return out;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

void noteForkTime(Engine& e, int64_t us) {
  e.stats.stat_fork_time = us;
  e.stats.stat_fork_rate = us > 0 ? double(e.usedMemory) * 1e6 / double(us) / (1024.0 * 1024 * 1024) : 0;
}

// Collects the transfer child (waiting for it unless `options` says
// WNOHANG): its exit code and ending signal. False while it still runs or
// when it cannot be collected.
bool collectTransferChild(Engine& e, int options, int* exitcode, int* bysignal) {
  const int pid = e.rdbChildPid.load();
  if (e.rdbChildType != RDB_CHILD_TYPE_SOCKET || pid <= 0) return false;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, options)) == -1 && errno == EINTR) {
  }
  if (got != pid) return false;
  *exitcode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  *bysignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return true;
}

void setSocketMode(int fd, bool blocking, int64_t timeoutMs) {
  if (fd == -1) return;
  util::SetNonBlock(fd, !blocking);
  util::SetSendTimeout(fd, timeoutMs);
}

// Closes a replica taken for a transfer that will not feed it, its socket
// back to non-blocking; allocates nothing.
void dropFedReplica(Client* s) {
  setSocketMode(s->fd, false, 0);
  FreeClientAsync(s);
}

// Sets up the replicas waiting for a start and takes their sockets; when it
// cannot finish (a failed allocation), those set up so far are closed (they
// were told of a snapshot that will not come) and the rest still wait.
void takeWaitingReplicas(Engine& e, std::vector<Taken>* taken, int64_t timeoutMs) {
  std::vector<Client*> waiting;
  for (Client* s : e.slaves)
    if (s->replstate == SLAVE_STATE_WAIT_BGSAVE_START) waiting.push_back(s);
  taken->reserve(waiting.size());
  util::ScopeExit dropTaken([taken]() noexcept {
    for (const Taken& t : *taken) dropFedReplica(t.client);
  });
  for (Client* s : waiting) {
    replicationSetupSlaveForFullResync(e, s, e.master_repl_offset);
    taken->push_back({static_cast<uint64_t>(s->id), s->fd, s});
    setSocketMode(s->fd, true, timeoutMs);
  }
  dropTaken.Dismiss();
}

// One replica the transfer fed: online-bound with its socket non-blocking
// again when the child reported it fed, else freed (last).
void settleFedReplica(Client* s, const Results& results) {
  const std::pair<uint64_t, uint64_t>* found = nullptr;
  for (const auto& r : results)
    if (r.first == static_cast<uint64_t>(s->id)) found = &r;
  if (!found || found->second != 0) {
    const char* why = found ? std::strerror(static_cast<int>(found->second)) : "RDB transfer child aborted";
    log::Errorf("Closing slave %s: child->slave RDB transfer failed: %s", GetReplicationGetSlaveName(s).c_str(), why);
    FreeClient(s);
    return;
  }
  setSocketMode(s->fd, false, 0);
  log::Infof("Slave %s correctly received the streamed RDB file.", GetReplicationGetSlaveName(s).c_str());
}

}  // namespace

util::Error rdbSaveToSlavesSockets(Engine& e, rdbSaveInfo* rsi) {
  if (e.aof.child_pid != -1 || e.rdbChildPid.load() != -1) return util::MakeError("ERR processing aof or rdb fork");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == -1) return util::ErrnoError(errno);
  // The pipe is the engine's once the child runs; until then it closes
  // with this scope.
  util::Fd readEnd(p[0]), writeEnd(p[1]);
  std::vector<Taken> taken;
  takeWaitingReplicas(e, &taken, CurrentConf()->ReplTimeout * 1000);
  int err = 0;
  const int64_t forkStart = util::UsTime();
  pid_t pid = util::Fork(&err);
  if (pid == 0) streamToReplicas(e, taken, rsi, writeEnd.get());
  if (pid > 0) noteForkTime(e, util::UsTime() - forkStart);
  if (pid < 0) {
    log::Errorf("Can't save in background: fork: %s", std::strerror(err));
    for (Client* s : e.slaves)
      for (const Taken& t : taken)
        if (static_cast<uint64_t>(s->id) == t.id) {
          s->replstate = SLAVE_STATE_WAIT_BGSAVE_START;
          setSocketMode(s->fd, false, 0);
        }
    return util::ErrnoError(err);
  }
  e.rdb_pipe_read_result_from_child = std::move(readEnd);
  e.rdb_pipe_write_result_to_parent = std::move(writeEnd);
  e.rdbSaveTimeStart = util::MsTime() / 1000;
  e.rdbChildPid.store(pid);
  e.rdbChildType = RDB_CHILD_TYPE_SOCKET;
  dict::DisableResize();
  log::Infof("Background RDB transfer started by pid %d", static_cast<int>(pid));
  return {};
}

// The child is gone: every replica it fed is settled, or closed with its
// socket non-blocking when it cannot be.
void backgroundSaveDoneHandlerSocket(Engine& e, int exitcode, int bysignal) {
  if (bysignal)
    log::Errorf("Background transfer terminated by signal %d", bysignal);
  else if (exitcode == 0)
    log::Infof("Background RDB transfer terminated with success");
  else
    log::Errorf("Background transfer error");
  e.rdbChildPid.store(-1);
  e.rdbChildType = RDB_CHILD_TYPE_NONE;
  e.rdbSaveTimeStart = -1;
  e.rdbSaveLastID = 0;
  dict::EnableResize();
  bool ok = exitcode == 0 && bysignal == 0;
  Results results;
  if (ok) results = readResults(e);
  closeResultPipe(e);
  // Without the copy to walk (a failed allocation) none is settled: each is
  // closed.
  util::ScopeExit dropUnsettled([&e]() noexcept {
    for (Client* s : e.slaves)
      if (s->replstate == SLAVE_STATE_WAIT_BGSAVE_END) dropFedReplica(s);
  });
  std::vector<Client*> replicas(e.slaves.begin(), e.slaves.end());
  dropUnsettled.Dismiss();
  for (Client* s : replicas) {
    if (s->replstate != SLAVE_STATE_WAIT_BGSAVE_END) continue;
    try {
      settleFedReplica(s, results);
    } catch (const std::bad_alloc&) {
      dropFedReplica(s);  // not freed: a throw comes before the delete
    }
  }
}

void checkTransferChild(Engine& e) {
  int exitcode, bysignal;
  if (collectTransferChild(e, WNOHANG, &exitcode, &bysignal)) backgroundSaveDoneHandler(e, exitcode, bysignal);
}

bool stopTransferChild(Engine& e) {
  const int pid = e.rdbChildPid.load();
  if (e.rdbChildType != RDB_CHILD_TYPE_SOCKET || pid <= 0) return false;
  ::kill(pid, SIGUSR1);
  // What a child that cannot be collected counts as.
  int exitcode = -1, bysignal = SIGUSR1;
  collectTransferChild(e, 0, &exitcode, &bysignal);
  backgroundSaveDoneHandlerSocket(e, exitcode, bysignal);
  return exitcode == 0 && bysignal == 0;
}

}  // namespace velk::engine
