#include "engine/net/ioworkers.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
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
#include "util/check.h"
#include "util/cores.h"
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

inline void cpuRelax() { __builtin_ia32_pause(); }

// How long one thread spins before it sleeps on a wait: the rounds grow
// while its sleeps turn out short (a spin would have covered them) and
// shrink to nothing while waits are long, so an idle or busy machine does
// not burn processor time on them.
struct spinPace {
  static constexpr int kMax = 8192;
  static constexpr uint64_t kShortSleepTicks = 40000;  // some 15 microseconds
  int rounds = 512;

  template <class Ready, class Sleep>
  void Wait(Ready ready, Sleep sleep) {
    for (int i = 0; i < rounds; i++) {
      if (ready()) return;
      cpuRelax();
    }
    if (ready()) return;
    const uint64_t from = __builtin_ia32_rdtsc();
    sleep();
    const uint64_t slept = __builtin_ia32_rdtsc() - from;
    rounds = slept < kShortSleepTicks ? std::min(kMax, rounds * 2 + 64) : rounds / 2;
  }
};

// The hand-over of one worker: the loop thread stores the code and bumps
// the sequence; the worker sees the new sequence and reads the code. The
// loop thread does not wait for the worker to take it.
struct alignas(64) ioSlot {
  std::atomic<uint32_t> seq{0};
  std::atomic<int> op{0};
  spinPace pace;  // the worker's own

  void Send(int code) {
    op.store(code, std::memory_order_relaxed);
    seq.fetch_add(1, std::memory_order_release);
    seq.notify_one();
  }
  int Receive(uint32_t* seen) {
    pace.Wait([&] { return seq.load(std::memory_order_acquire) != *seen; },
              [&] {
                uint32_t cur;
                while ((cur = seq.load(std::memory_order_acquire)) == *seen) seq.wait(cur);
              });
    *seen = seq.load(std::memory_order_acquire);
    return op.load(std::memory_order_relaxed);
  }
};

// Process-wide state of the pool. The slots are never released: the
// workers wait on them until the process ends. Room for the most workers is
// kept from the start, so the pool grows without moving the slots' table.
std::vector<std::unique_ptr<ioSlot>>& ioworkChan = [] () -> auto& {
  auto* v = new std::vector<std::unique_ptr<ioSlot>>;
  v->reserve(IO_THREADS_MAX_NUM);
  return *v;
}();
// Threads of the pass in progress, the loop thread included; 0 when alone.
int maxid = 0;
ClaimPass& pass = *new ClaimPass;
spinPace loopPace;
poolPacer readPacer, writePacer;
std::vector<Client*> shareList;
// Threads of the pool, the loop thread included: the largest count an
// engine of this process was configured with, but no more than the cores the
// pool may take.
int runningWorkers = 1;
// Commands per client of the last read pass; an engine's set-up clears it
// and the pacers, so no engine inherits another's pass history.
int lastPassDepth = 0;
util::TickClock passClock;

// Batches small enough that a preempted worker holds little of a pass, and
// large enough that claiming one costs little beside its work.
size_t batchSizeFor(size_t clients, int threads) {
  const size_t perThread = clients / (static_cast<size_t>(threads) * 4);
  return std::clamp<size_t>(perThread, 2, 16);
}

// Runs the clients of shareList through `work` on the loop thread and up to
// `helpers` workers.
void runPass(int op, int helpers, void (*work)(std::span<Client* const>)) {
  const std::span<Client* const> clients(shareList);
  const uint32_t batches = OpenClaimPass(pass, clients, batchSizeFor(clients.size(), helpers + 1), work);
  const int wake = std::min(helpers, static_cast<int>(batches) - 1);
  maxid = wake + 1;
  for (int j = 1; j <= wake; j++) ioworkChan[static_cast<size_t>(j)]->Send(op);
  HelpClaimPass(pass, false);
  WaitClaimPass(pass);
}

// Runs `run` and tells `pacer` what it cost for `n` clients.
template <class Run>
void timedPass(poolPacer& pacer, size_t n, int64_t nowUs, Run run) {
  const uint64_t from = __builtin_ia32_rdtsc();
  run();
  pacer.Note(__builtin_ia32_rdtsc() - from, n, nowUs);
}

}  // namespace

bool poolPacer::UsePool(int64_t nowUs) {
  if (!pool && passes == 0 && alonePerClient > 0 && nowUs >= probeAtUs) {
    pool = true;
    recheckAtUs = nowUs + kRecheckUs;
  }
  return pool;
}

void poolPacer::Note(uint64_t passTicks, size_t n, int64_t nowUs) {
  ticks += passTicks;
  clients += n;
  if (++passes < kWindow) return;
  const double perClient = static_cast<double>(ticks) / static_cast<double>(std::max<uint64_t>(clients, 1));
  passes = 0;
  ticks = clients = 0;
  if (!pool) {
    alonePerClient = perClient;
    return;
  }
  if (alonePerClient > 0 && perClient < kPays * alonePerClient) {
    if (nowUs < recheckAtUs) return;
    // The pool paid in every window of a whole period: the wait after a
    // window where it does not is the shortest again. The loop thread alone
    // is measured again, as the machine's load changes; the pool comes back
    // right after.
    backoffUs = kMinBackoffUs;
    probeAtUs = nowUs;
  } else if (alonePerClient > 0) {
    probeAtUs = nowUs + backoffUs;
    backoffUs = std::min(backoffUs * 2, kMaxBackoffUs);
  } else {
    probeAtUs = nowUs;
  }
  pool = false;
}

uint32_t OpenClaimPass(ClaimPass& p, std::span<Client* const> clients, size_t batch,
                       void (*work)(std::span<Client* const>)) {
  const size_t n = clients.size();
  batch = std::max<size_t>({batch, 1, (n + CLAIM_PASS_MAX_BATCHES - 1) / CLAIM_PASS_MAX_BATCHES});
  const uint64_t batches = (n + batch - 1) / batch;
  p.clients = clients;
  p.batch = batch;
  p.work = work;
  p.finished.store(0, std::memory_order_relaxed);
  const uint64_t gen = (p.word.load(std::memory_order_relaxed) >> 32) + 1;
  p.word.store(gen << 32 | batches << 16, std::memory_order_release);
  return static_cast<uint32_t>(batches);
}

namespace {

// A batch whose reads or writes failed for want of memory: its clients are
// closed (their state part way through a step is not known), the pass ends.
void batchOutOfMemory(std::span<Client* const> batch) {
  log::Write(define::LEVEL_WARN, {}, "Out of memory serving a batch of clients: they are closed");
  for (Client* c : batch) FreeClientAsync(c);
}

}  // namespace

size_t HelpClaimPass(ClaimPass& p, bool notify) {
  size_t ran = 0;
  uint64_t w = p.word.load(std::memory_order_acquire);
  for (;;) {
    const uint32_t next = static_cast<uint32_t>(w & 0xffff), total = static_cast<uint32_t>((w >> 16) & 0xffff);
    if (next >= total) return ran;
    if (!p.word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    // The batch is this thread's: the pass cannot close before it is done.
    const size_t from = next * p.batch, to = std::min(from + p.batch, p.clients.size());
    try {
      p.work(p.clients.subspan(from, to - from));
    } catch (const std::bad_alloc&) {
      batchOutOfMemory(p.clients.subspan(from, to - from));
    }
    ran += to - from;
    if (p.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == total && notify) p.finished.notify_one();
    w = p.word.load(std::memory_order_acquire);
  }
}

void WaitClaimPass(ClaimPass& p) {
  const uint32_t total = static_cast<uint32_t>((p.word.load(std::memory_order_relaxed) >> 16) & 0xffff);
  loopPace.Wait([&] { return p.finished.load(std::memory_order_acquire) == total; },
                [&] {
                  uint32_t v;
                  while ((v = p.finished.load(std::memory_order_acquire)) != total) p.finished.wait(v);
                });
}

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

namespace {

// The start line is logged by startThreadedIO, so a worker touches nothing
// process-wide before its first code.
void IOWorker(ioSlot& ch) {
  uint32_t seen = 0;
  for (;;) {
    int op = ch.Receive(&seen);
    if (op == IO_THREADS_OP_EXIT) return;
    // Release: a code of no pass wakes the worker for nothing.
    if (!VELK_CHECK(op == IO_THREADS_OP_WRITE || op == IO_THREADS_OP_READ,
                    "runPass sends a worker only the read and the write code"))
      continue;
    // The pass carries its own step; a pass that ended meanwhile leaves
    // nothing to claim.
    HelpClaimPass(pass, true);
  }
}

}  // namespace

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
  readPacer = poolPacer{};
  writePacer = poolPacer{};
  lastPassDepth = 0;
  startThreadedIO(e);
}

// The workers run until the process ends: a later engine keeps them, and
// adds the ones it is configured with beyond them.
void startThreadedIO(Engine& e) {
  const int want = std::max(1, std::min(e.io_threads_num, util::ProcessPoolCores()));
  if (ioworkChan.empty()) ioworkChan.push_back(std::make_unique<ioSlot>());  // the loop thread's
  for (int i = runningWorkers; i < want; i++) {
    ioworkChan.push_back(std::make_unique<ioSlot>());
    log::Infof("%s start", ("io_goroutine_" + std::to_string(i)).c_str());
    std::thread([slot = ioworkChan.back().get()] { IOWorker(*slot); }).detach();
  }
  runningWorkers = std::max(runningWorkers, want);
  e.io_threads_active = want > 1;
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

void readWork(std::span<Client* const> batch) { ReadFromClients(batch, ioReadStep); }

void writeWork(std::span<Client* const> batch) { WriteToClients(batch, nullptr); }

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

namespace {

// Runs the commands a read pass parsed, on the event-loop thread.
void runParsedCommands(Engine& e) {
  if (e.read_thread_active) {
    up::otherOnebyoneAndLrangeCurrentDeal(e);
    return;
  }
  // Commands run here one by one; a command may free clients further on the
  // list, which takes them off it.
  while (!e.clients_pending_read.empty()) {
    Client* c = e.clients_pending_read.front();
    e.clients_pending_read.pop_front();
    PrefetchPendingClients(e.clients_pending_read);
    c->RemoveFlags(CLIENT_PENDING_READ);
    runPendingClient(c);
  }
}

}  // namespace

int handleClientsWithPendingReadsUsingThreads(Engine& e) {
  // Clients wait here when workers read, or when this thread reads them in
  // one batch.
  if (e.clients_pending_read.empty()) return 0;
  int n = static_cast<int>(e.clients_pending_read.size());
  const bool threaded = e.io_threads_active && e.io_threads_do_reads;
  int shares = threaded ? ioPassSharesFor(n, std::min(e.io_read_threads_num, runningWorkers), lastPassDepth) : 0;
  const int64_t commandsBefore = e.stats.stat_numcommands;
  shareList.assign(e.clients_pending_read.begin(), e.clients_pending_read.end());
  maxid = 0;
  if (shares > 0) {
    const int64_t nowUs = util::TickUsTime(passClock);
    const bool pool = readPacer.UsePool(nowUs);
    // Timed with its commands: they run on what the workers read, which is
    // not yet in this thread's caches, and that is part of what the pool
    // costs.
    timedPass(readPacer, static_cast<size_t>(n), nowUs, [&] {
      if (pool)
        runPass(IO_THREADS_OP_READ, shares - 1, readWork);
      else
        readWork(shareList);
      shareList.clear();
      runParsedCommands(e);
    });
  } else {
    // Too little to pay for waking workers: read on this thread.
    readWork(shareList);
    shareList.clear();
    runParsedCommands(e);
  }
  lastPassDepth = static_cast<int>(std::min<int64_t>((e.stats.stat_numcommands - commandsBefore) / n, 1 << 20));
  return n;
}

int handleClientsWithPendingWritesUsingThreads(Engine& e) {
  int n = static_cast<int>(e.clients_pending_write.size());
  if (n == 0) return 0;
  int shares = ioPassSharesFor(n, std::min(e.io_write_threads_num, runningWorkers), lastPassDepth);
  if (shares == 0 || !e.io_threads_active) return handleClientsWithPendingWrites(e);
  maxid = 0;
  const int64_t nowUs = util::TickUsTime(passClock);
  if (!writePacer.UsePool(nowUs)) {
    timedPass(writePacer, static_cast<size_t>(n), nowUs, [&] { handleClientsWithPendingWrites(e); });
    return n;
  }
  std::vector<Client*> closing;
  for (Client* c : e.clients_pending_write) {
    c->RemoveFlags(CLIENT_PENDING_WRITE);
    if (c->HasFlags(CLIENT_CLOSE_ASAP)) closing.push_back(c);
  }
  for (Client* c : closing) RemoveClientFromClientsPendingWrite(e, c);
  shareList.assign(e.clients_pending_write.begin(), e.clients_pending_write.end());
  timedPass(writePacer, static_cast<size_t>(n), nowUs, [&] { runPass(IO_THREADS_OP_WRITE, shares - 1, writeWork); });
  for (Client* c : shareList) {
    RemoveClientFromClientsPendingWrite(e, c);
    if (c->HasFlags(CLIENT_CLOSE_ASAP) || !c->conn || !ClientHasPendingReplies(c) || c->SendableBytes() == 0) continue;
    if (c->conn->Ctype->set_write_handler(c->conn, SendReplyToClient, 0) == C_ERR) FreeClientAsync(c);
  }
  shareList.clear();
  return n;
}

}  // namespace velk::engine
