#pragma once
// I/O workers: the reading and parsing of requests, and the writing of
// replies, spread over worker threads while the event-loop thread waits.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace velk::engine {

struct Engine;
struct Client;

inline constexpr int IO_THREADS_OP_EXIT = 0;
inline constexpr int IO_THREADS_OP_READ = 1;
inline constexpr int IO_THREADS_OP_WRITE = 2;
inline constexpr int IO_THREADS_MAX_NUM = 256;

// A queue of capacity 0: a send waits until the receiver has taken the value.
struct opChan {
  void Send(int op);
  int Receive();

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool full = false, taken = false;
  int value = 0;
};

// Counts the workers of a pass that have not finished.
struct waitGroup {
  void Add(int n);
  void Done();
  void Wait();

 private:
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

// Set-up of an engine: the read-command workers, then the I/O workers. The
// workers are the process's: an engine keeps those started before it and
// adds those it is configured with beyond them.
void initGroutinedIO(Engine& e);
void startThreadedIO(Engine& e);
// The read and the write step of a batch of a pass.
void readWork(std::span<Client* const> batch);
void writeWork(std::span<Client* const> batch);
// The client operation for a client read by a worker: the connection is
// marked and the kind's read handler runs.
void ioReadStep(Client* c);

int handleClientsWithPendingReadsUsingThreads(Engine& e);
int handleClientsWithPendingWritesUsingThreads(Engine& e);
// Runs what a read pass parsed for one client (event-loop thread); a blocked
// client is left for when it is unblocked.
void runPendingClient(Client* c);
// Takes a client off the pending-read list (a client freed before the pass).
void RemoveClientFromPendingReads(Engine& e, Client* c);

// One pass of the pool. Its clients are cut into small batches that the
// loop thread and the workers claim from one counter, so a worker the kernel
// has not run yet leaves its part to whoever runs; the loop thread waits only
// for batches already taken.
struct ClaimPass {
  // The pass's generation (high half), its batch count (next 16 bits) and
  // its next unclaimed batch (low 16 bits): one word, so a late thread
  // cannot claim from a pass that has moved on.
  std::atomic<uint64_t> word{0};
  alignas(64) std::atomic<uint32_t> finished{0};
  // Set by the loop thread before the pass opens; read under a claimed batch.
  std::span<Client* const> clients;
  size_t batch = 1;
  void (*work)(std::span<Client* const>) = nullptr;
};
inline constexpr size_t CLAIM_PASS_MAX_BATCHES = 0xffff;
// Opens a pass over `clients` in batches of `batch` (more when there would
// be too many); returns the number of batches. Loop thread only, between
// passes.
uint32_t OpenClaimPass(ClaimPass& p, std::span<Client* const> clients, size_t batch,
                       void (*work)(std::span<Client* const>));
// Claims and runs batches of the open pass until none is left; returns the
// clients run. Any thread; `notify` wakes the waiting loop thread when this
// thread finishes the last batch.
size_t HelpClaimPass(ClaimPass& p, bool notify);
// Waits until every batch of the pass is finished (after HelpClaimPass on
// the loop thread, every batch is taken).
void WaitClaimPass(ClaimPass& p);

// Whether the pool pays, per kind of pass: eligible passes alternate between
// windows on the loop thread alone and windows with the workers, and the
// workers stay only while they make passes shorter per client. After a
// window where they did not, the loop thread runs alone for a while, twice
// as long each time; that wait is the shortest again only once the workers
// have paid for a whole recheck period, so workers that lose now and then,
// as when a busy machine preempts them inside a pass, are tried seldom.
struct poolPacer {
  static constexpr int kWindow = 32;
  static constexpr double kPays = 0.9;  // the pool's cost per client must be below this share
  static constexpr int64_t kMinBackoffUs = 20000, kMaxBackoffUs = 2000000;
  static constexpr int64_t kRecheckUs = 1000000;

  bool pool = true;
  int passes = 0;
  uint64_t ticks = 0, clients = 0;
  double alonePerClient = 0;  // 0: not measured yet
  int64_t probeAtUs = 0, backoffUs = kMinBackoffUs, recheckAtUs = 0;

  // Whether the next eligible pass runs with the workers.
  bool UsePool(int64_t nowUs);
  // Counts an eligible pass of `n` clients that took `passTicks`.
  void Note(uint64_t passTicks, size_t n, int64_t nowUs);
};

// The number of threads of the pass in progress, the loop thread included; 0
// when the loop thread ran it alone (for tests).
int ioPassShares();
// Threads of the pool, the loop thread included: the configured count capped
// at the cores the pool may take (util::PoolCores).
int ioRunningWorkers();
// A pass hands its clients to the workers only when each share gets at
// least this many, enough to pay for waking a worker.
inline constexpr int IO_PASS_CLIENTS_PER_SHARE = 8;
// Deeper pipelines than this (commands per client in the last read pass)
// make a pass mostly command work, which stays on the loop thread; the
// workers then pay only with at least IO_PASS_DEEP_CLIENTS clients.
inline constexpr int IO_PASS_SHALLOW_DEPTH = 4;
inline constexpr int IO_PASS_DEEP_CLIENTS = 64;
// The shares of a pass of `clients` over at most `workers` threads, when
// the last read pass ran `depth` commands per client; 0 runs the pass on
// the loop thread alone.
int ioPassSharesFor(int clients, int workers, int depth = 0);

// The client whose command runs on the calling thread: the engine's field on
// the event-loop thread, a slot of its own on a read-command worker.
Client*& CurrentClientRef(Engine& e);
// Marks the calling thread as a read-command worker.
void MarkReadWorkerThread();

}  // namespace velk::engine
