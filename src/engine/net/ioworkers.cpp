#include "engine/net/ioworkers.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "conf/conf.h"
#include "define/define.h"
#include "engine/net/batchio.h"
#include "engine/net/client.h"
#include "engine/net/connection.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/net/networking.h"
#include "engine/net/prefetch.h"
#include "log/log.h"
#include "util/tickclock.h"

namespace velk::engine {

using define::C_ERR;

void opChan::Send(int op) {
  std::unique_lock<std::mutex> g(mu);
  cv.wait(g, [this] { return !full; });
  value = op;
  full = true;
  taken = false;
  cv.notify_all();
  cv.wait(g, [this] { return taken; });
}

int opChan::Receive() {
  std::unique_lock<std::mutex> g(mu);
  cv.wait(g, [this] { return full; });
  int op = value;
  full = false;
  taken = true;
  cv.notify_all();
  return op;
}

void waitGroup::Add(int n) {
  std::lock_guard<std::mutex> g(mu);
  count += n;
}

void waitGroup::Done() {
  std::lock_guard<std::mutex> g(mu);
  if (--count == 0) cv.notify_all();
}

void waitGroup::Wait() {
  std::unique_lock<std::mutex> g(mu);
  cv.wait(g, [this] { return count == 0; });
}

namespace {

// Waits spin on the CPU before they sleep: while passes follow closely a
// sleep and wake-up cost more than the spin (here, more than the pass), so
// the spin then covers the usual gap between passes; otherwise it is short.
constexpr int kSpinRoundsShort = 1000;
constexpr int kSpinRoundsLong = 25000;  // about half a millisecond
constexpr int64_t kClosePassesUs = 2000;
std::atomic<int> spinRounds{kSpinRoundsShort};

inline void cpuRelax() { __builtin_ia32_pause(); }

// The hand-over of one worker: the loop thread stores the code and bumps
// the sequence; the worker sees the new sequence and reads the code.
struct alignas(64) ioSlot {
  std::atomic<uint32_t> seq{0};
  int op = 0;

  void Send(int code) {
    op = code;
    seq.fetch_add(1, std::memory_order_release);
    seq.notify_one();
  }
  int Receive(uint32_t* seen) {
    const int rounds = spinRounds.load(std::memory_order_relaxed);
    for (int i = 0; i < rounds; i++) {
      if (seq.load(std::memory_order_acquire) != *seen) break;
      cpuRelax();
    }
    uint32_t cur;
    while ((cur = seq.load(std::memory_order_acquire)) == *seen) seq.wait(cur);
    *seen = cur;
    return op;
  }
};

// Counts the shares of a pass still running.
struct alignas(64) passGroup {
  std::atomic<int> pending{0};

  void Add(int n) { pending.fetch_add(n, std::memory_order_relaxed); }
  void Done() {
    if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) pending.notify_one();
  }
  void Wait() {
    const int rounds = spinRounds.load(std::memory_order_relaxed);
    for (int i = 0; i < rounds; i++) {
      if (pending.load(std::memory_order_acquire) == 0) return;
      cpuRelax();
    }
    int v;
    while ((v = pending.load(std::memory_order_acquire)) != 0) pending.wait(v);
  }
};

// Process-wide state of the pool. The event-loop thread writes `maxid` and
// `shareList` before it sends the codes; the workers only read them. The
// slots are never released: the workers wait on them until the process ends.
std::vector<std::unique_ptr<ioSlot>>& ioworkChan = *new std::vector<std::unique_ptr<ioSlot>>;
int maxid = 0;
passGroup wg;
std::vector<Client*> shareList;
// Per share, its clients of the pass in progress.
std::vector<std::vector<Client*>>& shareLists = *new std::vector<std::vector<Client*>>;
// Threads of the pool, the loop thread included: the configured count, but
// no more than the cores the process may run on.
int runningWorkers = 1;
// The next worker slot handed to a client seen by a pass for the first time.
int nextWorkerSlot = 0;
// Commands per client of the last read pass.
int lastPassDepth = 0;
// When the last pass with workers started, on the loop thread's clock.
util::TickClock passClock;
int64_t lastPassUs = 0;

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

// Spreads `clients` over `shares` lists; each client keeps its slot across
// passes, so its record stays warm in one worker's cache.
template <class List>
void fillShares(const List& clients, int shares) {
  for (int i = 0; i < shares; i++) shareLists[static_cast<size_t>(i)].clear();
  for (Client* c : clients) {
    if (c->ioWorkerSlot < 0) c->ioWorkerSlot = nextWorkerSlot++ % runningWorkers;
    shareLists[static_cast<size_t>(c->ioWorkerSlot % shares)].push_back(c);
  }
}

// Sets how long waits spin from the gap since the last pass with workers.
void paceSpins() {
  const int64_t now = util::TickUsTime(passClock);
  const bool close = now - lastPassUs < kClosePassesUs;
  lastPassUs = now;
  spinRounds.store(close ? kSpinRoundsLong : kSpinRoundsShort, std::memory_order_relaxed);
}

void runPass(Engine& e, int op, int workers) {
  paceSpins();
  maxid = workers;
  wg.Add(maxid > 1 ? maxid - 1 : 0);
  for (int j = 1; j < maxid; j++) ioworkChan[static_cast<size_t>(j)]->Send(op);
  if (maxid > 0) {
    if (op == IO_THREADS_OP_READ)
      readWork(e, 0);
    else
      writeWork(e, 0);
    wg.Wait();
  }
}

}  // namespace

int ioPassShares() { return maxid; }

namespace {
thread_local bool onReadWorker = false;
thread_local Client* workerCurrentClient = nullptr;
}  // namespace

Client*& CurrentClientRef(Engine& e) { return onReadWorker ? workerCurrentClient : e.current_client; }

void MarkReadWorkerThread() { onReadWorker = true; }

int ioRunningWorkers() { return runningWorkers; }

int ioPassSharesFor(int clients, int workers, int depth) {
  if (depth > IO_PASS_SHALLOW_DEPTH && clients < IO_PASS_DEEP_CLIENTS) return 0;
  int shares = std::min(workers, clients / IO_PASS_CLIENTS_PER_SHARE);
  return shares >= 2 ? shares : 0;
}

void initGroutinedIO(Engine& e) {
  auto c = CurrentConf();
  e.io_threads_active = false;
  e.io_read_threads_num = static_cast<int>(std::max<int64_t>(c->IOReadGoroutineNum, 1));
  e.io_write_threads_num = static_cast<int>(std::max<int64_t>(c->IOWriteGoroutineNum, 1));
  e.io_threads_num = std::max(e.io_read_threads_num, e.io_write_threads_num);
  up::initCurrentReadonlyCmdPro(e);
  e.io_threads_do_reads = c->IOGoroutineDoReads;
  if (!e.sentinel_mode) {
    log::Info("IOReadGoroutineNum=" + std::to_string(e.io_read_threads_num));
    log::Info("IOWriteGoroutineNum=" + std::to_string(e.io_write_threads_num));
    log::Info(std::string("IOGoroutineDoReads=") + (e.io_threads_do_reads ? "true" : "false"));
  }
  if (e.io_threads_num > IO_THREADS_MAX_NUM) {
    log::Warnf("Fatal: too many I/O threads configured. The maximum number is %d.",
               IO_THREADS_MAX_NUM);
    ExitProcess(1);
  }
  e.clients_pending_write.clear();
  e.clients_pending_read.clear();
  // The workers run until the process ends: a second set-up keeps them.
  if (!ioworkChan.empty()) {
    e.io_threads_active = ioworkChan.size() > 1;
    return;
  }
  runningWorkers = std::max(1, std::min(e.io_threads_num, usableCores()));
  for (int i = 0; i < runningWorkers; i++) ioworkChan.push_back(std::make_unique<ioSlot>());
  shareLists.assign(static_cast<size_t>(runningWorkers), {});
  startThreadedIO(e);
}

void startThreadedIO(Engine& e) {
  if (e.io_threads_active) {
    log::Error("Panic Error:", "io_threads_active is true");
  }
  if (runningWorkers == 1) return;
  // The workers live as long as the process.
  for (int i = 1; i < runningWorkers; i++) {
    log::Infof("%s start", ("io_goroutine_" + std::to_string(i)).c_str());
    std::thread([&e, i] { IOWorker(e, i); }).detach();
  }
  e.io_threads_active = true;
}

// The start line is logged by startThreadedIO, so a worker touches nothing
// process-wide before its first code.
void IOWorker(Engine& e, int id) {
  ioSlot& ch = *ioworkChan[static_cast<size_t>(id)];
  uint32_t seen = 0;
  for (;;) {
    int op = ch.Receive(&seen);
    if (op == IO_THREADS_OP_EXIT) return;
    if (op == IO_THREADS_OP_WRITE)
      writeWork(e, id);
    else if (op == IO_THREADS_OP_READ)
      readWork(e, id);
    else
      log::Error("Panic Error:", "io_threads_op value is unknown");
    wg.Done();
  }
}

void _ioworkgenerl(int id, int shares, const std::vector<Client*>& clients, void (*step)(Client*)) {
  size_t n = clients.size();
  size_t per = shares > 0 ? n / static_cast<size_t>(shares) : 0;
  size_t from = per * static_cast<size_t>(id);
  size_t to = id == shares - 1 ? n : from + per;
  for (size_t i = from; i < to && i < n; i++) {
    if (!clients[i]) {
      log::Error("InterfaceConversion: pending list element is not a client");
      continue;
    }
    step(clients[i]);
  }
}

void ioReadStep(Client* c) {
  Connection* conn = c->conn;
  if (!conn) return;
  conn->mask = 1;
  if (conn->Ctype->get_type(conn) == CONN_TYPE_TLS)
    TlsReadQueryFromClient(conn);
  else
    ReadQueryFromClient(conn);
}

void readWork(Engine&, int id) {
  ReadFromClients(shareLists[static_cast<size_t>(id)], ioReadStep);
}

void writeWork(Engine&, int id) {
  const std::vector<Client*>& share = shareLists[static_cast<size_t>(id)];
  for (Client* c : share) c->RemoveFlags(CLIENT_PENDING_WRITE);
  WriteToClients(share, nullptr);
}

void RemoveClientFromPendingReads(Engine& e, Client* c) {
  if (!c->HasFlags(CLIENT_PENDING_READ)) return;
  e.clients_pending_read.remove(c);
  up::RemoveClientFromReadCmdLists(c);
  c->RemoveFlags(CLIENT_PENDING_READ | CLIENT_PENDING_COMMAND);
}

// Runs what a read pass parsed for one client, on the event-loop thread. A
// blocked client keeps its parsed request until it is unblocked.
void runPendingClient(Client* c) {
  if (c->HasFlags(CLIENT_BLOCKED)) return;
  if (c->HasFlags(CLIENT_PENDING_COMMAND)) {
    c->RemoveFlags(CLIENT_PENDING_COMMAND);
    if (processCommandAndResetClient(c) == C_ERR) return;
  }
  if (processInputBuffer(c) == C_ERR) return;
  if (!c->HasFlags(CLIENT_PENDING_WRITE) && ClientHasPendingReplies(c)) clientInstallWriteHandler(c);
}

int handleClientsWithPendingReadsUsingThreads(Engine& e) {
  // Clients wait here when workers read, or when this thread reads them in
  // one batch.
  if (e.clients_pending_read.empty()) return 0;
  int n = static_cast<int>(e.clients_pending_read.size());
  const bool threaded = e.io_threads_active && e.io_threads_do_reads;
  int shares = threaded ? ioPassSharesFor(n, std::min(e.io_read_threads_num, runningWorkers), lastPassDepth) : 0;
  const int64_t commandsBefore = e.stats.stat_numcommands;
  if (shares > 0) {
    fillShares(e.clients_pending_read, shares);
    runPass(e, IO_THREADS_OP_READ, shares);
  } else {
    // Too little to pay for waking workers: read on this thread.
    maxid = 0;
    shareList.assign(e.clients_pending_read.begin(), e.clients_pending_read.end());
    ReadFromClients(shareList, ioReadStep);
    shareList.clear();
  }
  if (e.read_thread_active) {
    up::otherOnebyoneAndLrangeCurrentDeal(e);
  } else {
    // Commands run here one by one; a command may free clients further on
    // the list, which takes them off it.
    while (!e.clients_pending_read.empty()) {
      Client* c = e.clients_pending_read.front();
      e.clients_pending_read.pop_front();
      PrefetchPendingClients(e.clients_pending_read);
      c->RemoveFlags(CLIENT_PENDING_READ);
      runPendingClient(c);
    }
  }
  lastPassDepth = static_cast<int>(std::min<int64_t>((e.stats.stat_numcommands - commandsBefore) / n, 1 << 20));
  return n;
}

int handleClientsWithPendingWritesUsingThreads(Engine& e) {
  int n = static_cast<int>(e.clients_pending_write.size());
  if (n == 0) return 0;
  int shares = ioPassSharesFor(n, std::min(e.io_write_threads_num, runningWorkers), lastPassDepth);
  if (shares == 0 || !e.io_threads_active) return handleClientsWithPendingWrites(e);
  std::vector<Client*> closing;
  for (Client* c : e.clients_pending_write) {
    c->RemoveFlags(CLIENT_PENDING_WRITE);
    if (c->HasFlags(CLIENT_CLOSE_ASAP)) closing.push_back(c);
  }
  for (Client* c : closing) RemoveClientFromClientsPendingWrite(e, c);
  shareList.assign(e.clients_pending_write.begin(), e.clients_pending_write.end());
  fillShares(shareList, shares);
  runPass(e, IO_THREADS_OP_WRITE, shares);
  for (Client* c : shareList) {
    RemoveClientFromClientsPendingWrite(e, c);
    if (c->HasFlags(CLIENT_CLOSE_ASAP) || !c->conn || !ClientHasPendingReplies(c) || c->SendableBytes() == 0) continue;
    if (c->conn->Ctype->set_write_handler(c->conn, SendReplyToClient, 0) == C_ERR) FreeClientAsync(c);
  }
  shareList.clear();
  return n;
}

}  // namespace velk::engine
