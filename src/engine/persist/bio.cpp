// Background job workers and lazy freeing.
#include "engine/persist/bio.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/keyspace/entry.h"
#include "engine/persist/aof.h"
#include "engine/types/list.h"
#include "engine/types/zset.h"
#include "datastruct/rax/rax.h"
#include "log/log.h"
#include "util/heap_count.h"
#include "util/util.h"

namespace velk::engine {

namespace {

struct BioJob {
  int64_t time = 0;
  int fd = -1;
  bool closeAfterSync = false;
  DataEntry* value = nullptr;
  std::unique_ptr<dict::Dict> main, expires;
  std::unique_ptr<rax::Rax> index;  // the cluster's slot-to-key index of main's keys
  HeldShare share;
  std::atomic<bool>* trimmed = nullptr;  // a trim job: cleared once done
};

struct BioType {
  std::mutex mu;
  std::condition_variable newjob, step;
  std::deque<BioJob> jobs;
  int64_t pending = 0;
  std::thread worker;
};

// The process-wide workers: one per job type.
struct Bio {
  std::array<BioType, BIO_NUM_OPS> types;
  std::atomic<bool> running{false};
  std::atomic<bool> cancel{false};
  std::atomic<int64_t> lazyfree_objects{0};
  std::atomic<int> aofFsyncErr{0};  // errno of the last failed AOF sync job
};

// Never destroyed: the process may exit while the workers run.
Bio& bio() {
  static Bio* b = new Bio;
  return *b;
}

void lazyFree(BioJob& job) {
  Bio& b = bio();
  if (job.value) {
    FreeDataEntry(job.value);
    job.value = nullptr;
    b.lazyfree_objects.fetch_sub(1);
  } else if (job.main) {
    const int64_t n = int64_t(job.main->Size()) + (job.index ? job.index->Size() : 0);
    FreeDbTables(std::move(job.main), std::move(job.expires), std::move(job.index));
    job.share.release();
    b.lazyfree_objects.fetch_sub(n);
  }
}

void runJob(int type, BioJob& job) {
  Bio& b = bio();
  if (type == BIO_CLOSE_FILE) {
    ::close(job.fd);
  } else if (type == BIO_AOF_FSYNC) {
    if (int err = aofFsync(job.fd)) b.aofFsyncErr.store(err);
    if (job.closeAfterSync) ::close(job.fd);
  } else if (job.trimmed) {
    TrimFreedMemoryNow(job.trimmed);
  } else {
    util::HandBackWhileFreeing handBack;
    lazyFree(job);
  }
}

void worker(int type) {
  if (type == BIO_LAZY_FREE) util::NameThread(BIO_LAZY_FREE_THREAD_NAME);
  Bio& b = bio();
  BioType& t = b.types[size_t(type)];
  std::unique_lock lk(t.mu);
  for (;;) {
    if (b.cancel.load()) return;
    if (t.jobs.empty()) {
      t.newjob.wait(lk);
      continue;
    }
    BioJob& job = t.jobs.front();
    lk.unlock();
    // Out of memory: the job is given up (a file job allocates nothing).
    try {
      runJob(type, job);
    } catch (const std::bad_alloc&) {
    }
    lk.lock();
    t.jobs.pop_front();
    t.pending--;
    t.step.notify_all();
  }
}

// A job that cannot be queued for want of memory is done here and now.
void queue(int type, BioJob&& job) {
  BioType& t = bio().types[size_t(type)];
  job.time = util::MsTime() / 1000;
  {
    std::lock_guard lk(t.mu);
    try {
      t.jobs.push_back(std::move(job));
      t.pending++;
      t.newjob.notify_one();
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  runJob(type, job);
}

}  // namespace

void BioInit() {
  Bio& b = bio();
  if (b.running.exchange(true)) return;
  b.cancel.store(false);
  for (int j = 0; j < BIO_NUM_OPS; j++) b.types[size_t(j)].worker = std::thread(worker, j);
}

void BioKillThreads() {
  Bio& b = bio();
  if (!b.running.exchange(false)) return;
  b.cancel.store(true);
  for (BioType& t : b.types) {
    {
      std::lock_guard lk(t.mu);
      t.newjob.notify_all();
    }
    if (t.worker.joinable()) t.worker.join();
  }
  // Jobs left behind are dropped; their values are released here.
  for (BioType& t : b.types) {
    std::lock_guard lk(t.mu);
    for (BioJob& job : t.jobs) {
      if (job.trimmed) job.trimmed->store(false);
      if (job.value) FreeDataEntry(job.value);
      FreeDbTables(std::move(job.main), std::move(job.expires), std::move(job.index));
    }
    t.jobs.clear();
    t.pending = 0;
  }
  b.lazyfree_objects.store(0);
}

void BioTrimFreedMemory(std::atomic<bool>* pending) {
  if (!bio().running.load()) {
    TrimFreedMemoryNow(pending);
    return;
  }
  BioJob job;
  job.trimmed = pending;
  queue(BIO_LAZY_FREE, std::move(job));
}

namespace {

// Without workers a file job is done at once rather than never.
void fileJob(int type, int fd, bool closeAfterSync) {
  BioJob job;
  job.fd = fd;
  job.closeAfterSync = closeAfterSync;
  if (!bio().running.load()) {
    runJob(type, job);
    return;
  }
  queue(type, std::move(job));
}

}  // namespace

void BioCreateFileJob(int type, int fd) { fileJob(type, fd, false); }

void BioSyncAndCloseFile(int fd) { fileJob(BIO_AOF_FSYNC, fd, true); }

int BioAofFsyncError() { return bio().aofFsyncErr.load(); }

void BioClearAofFsyncError() { bio().aofFsyncErr.store(0); }

int64_t BioPendingJobsOfType(int type) {
  BioType& t = bio().types[size_t(type)];
  std::lock_guard lk(t.mu);
  return t.pending;
}

int64_t BioWaitStepOfType(int type) {
  BioType& t = bio().types[size_t(type)];
  std::unique_lock lk(t.mu);
  if (t.pending != 0) t.step.wait(lk);
  return t.pending;
}

void BioDrainType(int type) {
  BioType& t = bio().types[size_t(type)];
  std::unique_lock lk(t.mu);
  t.step.wait(lk, [&t] { return t.pending == 0 || !bio().running.load(); });
}

int64_t LazyfreePendingObjects() { return bio().lazyfree_objects.load(); }

int64_t lazyfreeGetFreeEffort(const DataEntry* e) {
  if (e->Type == define::OBJ_LIST && e->Encoding == define::OBJ_ENCODING_LINKEDLIST)
    return int64_t(static_cast<const LinkedList*>(e->Value())->len);
  if (e->Type == define::OBJ_LIST && e->Encoding == define::OBJ_ENCODING_QUICKLIST)
    return int64_t(static_cast<const quicklist::QuickList*>(e->Value())->len);
  if (e->Type == define::OBJ_ZSET && e->Encoding == define::OBJ_ENCODING_SKIPLIST)
    return int64_t(ZsetOf(e)->dict.Size());
  if ((e->Type == define::OBJ_SET || e->Type == define::OBJ_HASH) && e->Encoding == define::OBJ_ENCODING_HT)
    return int64_t(static_cast<const dict::Dict*>(e->Value())->Size());
  return 1;
}

void freeObjAsync(DataEntry* e) {
  Bio& b = bio();
  if (b.running.load() && lazyfreeGetFreeEffort(e) > LAZYFREE_THRESHOLD) {
    b.lazyfree_objects.fetch_add(1);
    BioJob job;
    job.value = e;
    queue(BIO_LAZY_FREE, std::move(job));
    return;
  }
  FreeDataEntry(e);
}

namespace {

// A database's blocks listed in address order: its values, the entries of
// its two tables and the nodes of its slot-to-key index.
struct DbBlocks {
  std::vector<DataEntry*> values;
  std::vector<dict::DictEntry*> keys, expiries;
  std::vector<rax::raxNode*> nodes;
};

void freeValues(dict::Dict& main) {
  dict::DictIterator it = main.GetSafeIterator();
  while (dict::DictEntry* de = it.Next()) FreeDataEntry(static_cast<DataEntry*>(de->GetVal()));
  it.ReleaseIterator();
}

bool listValues(dict::Dict& main, std::vector<DataEntry*>* values) {
  try {
    values->reserve(main.Size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  dict::DictIterator it = main.GetSafeIterator();
  while (dict::DictEntry* de = it.Next()) values->push_back(static_cast<DataEntry*>(de->GetVal()));
  it.ReleaseIterator();
  std::sort(values->begin(), values->end(), std::less<>());
  return true;
}

// Lists the values and unlinks the entries and nodes. Values that cannot be
// listed are freed here; a structure whose list cannot be had keeps its
// blocks, freed on its own after the rest.
void listInAddressOrder(dict::Dict& main, dict::Dict* expires, rax::Rax* index, DbBlocks* b) {
  if (!listValues(main, &b->values)) freeValues(main);
  main.UnlinkAllInAddressOrder(&b->keys);
  if (expires) expires->UnlinkAllInAddressOrder(&b->expiries);
  if (index) index->TakeNodesInAddressOrder(&b->nodes);
}

void freeInAddressOrder(dict::Dict& main, dict::Dict* expires, DbBlocks& b) {
  util::FreeInAddressOrder(util::AddressOrdered{b.values, [](DataEntry* v) { FreeDataEntry(v); }},
                           util::AddressOrdered{b.keys, [&](dict::DictEntry* e) { main.FreeUnlinkedEntry(e); }},
                           util::AddressOrdered{b.expiries, [&](dict::DictEntry* e) { expires->FreeUnlinkedEntry(e); }},
                           util::AddressOrdered{b.nodes, [](rax::raxNode* n) { rax::FreeraxNode(n); }});
}

}  // namespace

// Blocks of the values, the tables and the index sit interleaved, as the
// keys were added: freed in one address-ordered pass (see
// util::HandBackWhileFreeing), not structure by structure, which left
// millions of free blocks between the live ones for a hand-back step to
// walk under the allocator's lock.
void FreeDbTables(std::unique_ptr<dict::Dict> main, std::unique_ptr<dict::Dict> expires,
                  std::unique_ptr<rax::Rax> index) {
  util::HandBackWhileFreeing handBack;
  if (main) {
    DbBlocks blocks;
    listInAddressOrder(*main, expires.get(), index.get(), &blocks);
    freeInAddressOrder(*main, expires.get(), blocks);
  }
  main.reset();
  expires.reset();
  index.reset();
}

HeldShare::HeldShare(SaveHeld* h, uint64_t b) : held(h), bytes(b) {
  held->bytes.fetch_add(bytes, std::memory_order_relaxed);
}

HeldShare::HeldShare(HeldShare&& o) noexcept
    : held(std::exchange(o.held, nullptr)), bytes(std::exchange(o.bytes, 0)) {}

HeldShare& HeldShare::operator=(HeldShare&& o) noexcept {
  if (this == &o) return *this;
  release();
  held = std::exchange(o.held, nullptr);
  bytes = std::exchange(o.bytes, 0);
  return *this;
}

void HeldShare::release() {
  if (!held) return;
  held->bytes.fetch_sub(bytes, std::memory_order_relaxed);
  held->freed.fetch_add(bytes, std::memory_order_relaxed);
  held = nullptr;
  bytes = 0;
}

bool LazyFreeTables(std::unique_ptr<dict::Dict>&& main, std::unique_ptr<dict::Dict>&& expires,
                    std::unique_ptr<rax::Rax>&& index, HeldShare&& share) {
  Bio& b = bio();
  if (!b.running.load()) return false;
  b.lazyfree_objects.fetch_add(int64_t(main->Size()) + (index ? index->Size() : 0));
  BioJob job;
  job.main = std::move(main);
  job.expires = std::move(expires);
  job.index = std::move(index);
  job.share = std::move(share);
  queue(BIO_LAZY_FREE, std::move(job));
  return true;
}

}  // namespace velk::engine
