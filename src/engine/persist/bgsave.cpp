// The fork-free background save: the cut, the producer slices on the event
// loop, the saver task and the completion (see bgsave.h for who owns what).
#include "engine/persist/bgsave.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/core/eventloop.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/entry.h"
#include "engine/keyspace/entrypool.h"
#include "engine/net/client.h"
#include "engine/persist/aof.h"
#include "engine/persist/bio.h"
#include "engine/core/upcalls.h"
#include "log/log.h"
#include "util/tickclock.h"
#include "util/util.h"

namespace velk::engine {

namespace {

BgsaveState* stateOf(Engine& e) { return e.bgsave.get(); }

bool compressOn();

// A key's start state for the consumer to encode: `v` itself, owned from
// now on.
ParkedValue parked(Engine& e, std::string_view key, DataEntry* v, int64_t expire, RecordStamp stamp) {
  ParkedValue p;
  p.key.assign(key);
  p.value = v;
  p.expire = expire;
  p.stamp = stamp;
  p.bytes = MemSize(v, 5) + key.size();
  p.held = &e.heldForSave;
  p.held->bytes.fetch_add(p.bytes, std::memory_order_relaxed);
  return p;
}

// Parks a key's start state at the end of the walk's parked run.
void parkValue(Engine& e, DbWalk& w, std::string_view key, DataEntry* v, int64_t expire) {
  w.parked.push_back(parked(e, key, v, expire, rdbRecordStamp(e, v)));
}

// Moves up to `room` parked records of the walk into the held runs, one
// value per run so that the consumer frees each as soon as it is encoded;
// false when some are left.
bool takeParked(BgsaveState& s, DbWalk& w, int dbid, size_t room) {
  const size_t left = w.parked.size() - w.parkedQueued;
  if (left == 0) return true;
  size_t n = 0;
  for (; n < left && room > 0; n++) {
    ParkedValue& p = w.parked[w.parkedQueued + n];
    const size_t units = 1 + p.bytes / BGSAVE_RECORD_BYTES;
    BgsaveData& run = s.ready.emplace_back(BgsaveData{dbid, {}, false, units, {}});
    run.parked.push_back(std::move(p));
    s.readyRecords += units;
    room -= std::min(room, units);
  }
  if (n == 0) return false;
  if (n < left) {
    w.parkedQueued += n;
    return false;
  }
  w.parked.clear();
  w.parkedQueued = 0;
  return true;
}

// On the consumer: the parked values of a run become its bytes, and go.
void encodeParked(BgsaveState& s, BgsaveData& rec) {
  rio mem = NewRioWithBuffer();
  mem.compress = compressOn();
  for (const ParkedValue& p : rec.parked) {
    if (s.encode) {
      if (!s.encode(mem, p.key, p.value, p.expire)) s.encodeFailed = true;
    } else {
      rdbSaveKeyValuePair(mem, p.key, p.value, p.expire, p.stamp);
    }
  }
  rec.bytes = std::move(mem.buffer->ptr);
  rec.parked.clear();
}

int64_t policyNow() {
  auto c = CurrentConf();
  return c ? c->MaxMemoryPolicy : 0;
}

int64_t expireIn(const dict::Dict* expires, std::string_view key) {
  if (expires->Size() == 0) return -1;
  const dict::DictEntry* de = const_cast<dict::Dict*>(expires)->Find(key);
  return de ? de->GetSignedInteger() : -1;
}

bool compressOn() {
  auto c = CurrentConf();
  return c && c->RdbCompression;
}

void freeOwnedTables(DbWalk& w);
void dropHeld(BgsaveState& s);

// Back to idle: no walk, no pending record, an empty open queue.
void resetProducer(BgsaveState& s) {
  for (DbWalk& w : s.walks) freeOwnedTables(w);
  s.walks.clear();
  dropHeld(s);
  s.creditUs = 0;
  s.pos = 0;
  s.streaming = false;
  s.sendDataDone = false;
  s.rcvDataDone = true;
  std::lock_guard lk(s.mu);
  s.q.clear();
  s.queuedRecords = 0;
  s.closed = false;
  s.roomWanted = false;
}

void wakeLoop(BgsaveState& s) {
  if (!s.wakeFd.valid()) return;
  uint64_t one = 1;
  ssize_t n = ::write(s.wakeFd.get(), &one, sizeof(one));
  (void)n;  // a full counter already wakes the loop
}

// On the event loop: a save that ended completes now rather than at the next
// cron; a producer waiting for room runs in the pass this wake-up starts.
void wakeRead(EventLoop*, int fd, void* data, int) {
  uint64_t n;
  while (::read(fd, &n, sizeof(n)) > 0) {
  }
  Engine& e = *static_cast<BgsaveState*>(data)->engine;
  if (e.rdbChildPid.load() == RDBCHILDPID && e.rdbBgSaveDone.load() == 1) up::backgroundSaveDoneHandler(e, 0, 0);
}

// The saver task.

struct SaverRun {
  BgsaveState& s;
  CutSizes sizes;
  bool stopped = false;

  util::Error write(rio& r) { return bgsaveWriteRdbRecords(s, r, sizes, &stopped); }

  // Out of memory: the save fails like one that could not write, and is
  // tried again as any failed save is; the temporary file went with run's
  // scope. Nothing here allocates.
  bool runGuarded() {
    try {
      return run();
    } catch (const std::bad_alloc&) {
      log::Write(define::LEVEL_ERROR, {}, "Out of memory saving DB on disk");
      return false;
    }
  }

  // True when the file was written (or the save stopped).
  bool run() {
    int64_t start = util::MsTime();
    sizes = bgsaveCutSizes(s);
    if (util::Error err = rdbCheckDirFree(s.file); !err.ok()) {
      log::Errorf("Can't save the DB: %s", err.Text().c_str());
      return false;
    }
    RdbTempFile tmp;  // closed and removed on every way out but the commit
    if (util::Error err = rdbOpenTempFile(&tmp); !err.ok()) {
      log::Errorf("Failed opening the RDB file %s for saving: %s", rdbTempFileName(::getpid()).c_str(),
                  err.Text().c_str());
      return false;
    }
    rio r = NewRioWithFile(tmp.fd.get());
    r.compress = compressOn();
    util::Error err = write(r);
    if (err.ok() && !stopped) err = rioFlush(r);
    if (!err.ok() || stopped) {
      if (!err.ok()) log::Errorf("Write error saving DB on disk: %s", err.Text().c_str());
      return err.ok();
    }
    if (err = rdbFinishFile(r, std::move(tmp), s.file); !err.ok()) {
      log::Errorf("Write error saving DB on disk: %s", err.Text().c_str());
      return false;
    }
    log::Infof("DB saved on disk. bgsave time used:%lld", static_cast<long long>((util::MsTime() - start) / 1000));
    return true;
  }
};

void saverLoop(BgsaveState* s) {
  util::NameThread(BGSAVE_THREAD_NAME);
  for (;;) {
    {
      std::unique_lock lk(s->mu);
      s->cv.wait(lk, [&] { return s->wake || s->quit; });
      if (s->quit) return;
      s->wake = false;
      s->busy = true;
    }
    Engine& e = *s->engine;
    log::Write(define::LEVEL_INFO, {}, "rdb bgSave  start.");
    SaverRun run{*s, {}, false};
    const bool ok = run.runGuarded();
    log::Write(define::LEVEL_INFO, {}, "rdbSave realy end.");
    std::lock_guard lk(s->mu);
    // A stopped save is completed by whoever stopped it.
    if (!run.stopped) {
      s->outcome.store(ok ? 0 : 1);
      e.rdbBgSaveDone.store(1);
      wakeLoop(*s);
    }
    s->busy = false;
    s->idleCv.notify_all();
  }
}

// The producer.

struct ScanCtx {
  Engine* e;
  BgsaveState* s;
  const dict::Dict* expires;
  uint64_t lastID;
  int64_t policy;
  rio* mem;        // the records of this database in this slice
  size_t records;  // record units in mem, not yet in a run
  size_t walked;   // record units encoded by this slice
};

void closeRun(BgsaveState& s, ScanCtx& ctx);

// A long string is copied (one copy of its bytes) for the consumer to
// encode, off the loop, in a run of its own.
bool walkLongString(ScanCtx& x, const dict::DictEntry* de, DataEntry* v) {
  if (v->store != Store::Heap || v->v.heap->size() < BGSAVE_OFFLOOP_BYTES) return false;
  BgsaveState& s = *x.s;
  closeRun(s, x);
  const RecordStamp stamp = rdbRecordStampFor(x.policy, v);
  ParkedValue p = parked(*x.e, de->Key(), SnapshotCopy(v), expireIn(x.expires, de->Key()), stamp);
  const size_t units = 1 + p.bytes / BGSAVE_RECORD_BYTES;
  s.ready.emplace_back(BgsaveData{s.outDb, {}, false, units, {}}).parked.push_back(std::move(p));
  s.readyRecords += units;
  x.walked += units;
  return true;
}

void scanEntry(void* priv, const dict::DictEntry* de) {
  auto* x = static_cast<ScanCtx*>(priv);
  auto* v = static_cast<DataEntry*>(de->GetVal());
  if (x->lastID != 0 && v->ID > x->lastID) return;  // newer than the cut, or already written
  if (walkLongString(*x, de, v)) {
    v->ID = NextDataEntryID();
    return;
  }
  const size_t before = x->mem->buffer->ptr.size();
  if (x->s->encode) {
    if (!x->s->encode(*x->mem, de->Key(), v, expireIn(x->expires, de->Key()))) x->s->encodeFailed = true;
  } else {
    rdbSaveKeyValuePair(*x->mem, de->Key(), v, expireIn(x->expires, de->Key()), rdbRecordStampFor(x->policy, v));
  }
  const size_t units = 1 + (x->mem->buffer->ptr.size() - before) / BGSAVE_RECORD_BYTES;
  x->records += units;
  x->walked += units;
  v->ID = NextDataEntryID();
}

// Record units the producer holds: closed runs and the open run of database
// outDb, handed to the saver together once there are enough of them.
size_t heldRecords(const BgsaveState& s, const ScanCtx& ctx) { return s.readyRecords + s.outRecords + ctx.records; }

void closeRun(BgsaveState& s, ScanCtx& ctx) {
  s.outRecords += ctx.records;
  ctx.records = 0;
  if (s.outRecords == 0) return;
  s.ready.push_back(BgsaveData{s.outDb, std::move(s.out.buffer->ptr), false, s.outRecords, {}});
  s.out.buffer->ptr.clear();
  s.readyRecords += s.outRecords;
  s.outRecords = 0;
}

void openRun(BgsaveState& s, ScanCtx& ctx, int dbid) {
  if (s.outDb == dbid) return;
  closeRun(s, ctx);
  s.outDb = dbid;
}

// Queues every held record and wakes the saver.
void handOver(BgsaveState& s, ScanCtx& ctx) {
  closeRun(s, ctx);
  if (s.ready.empty()) return;
  {
    std::lock_guard lk(s.mu);
    for (auto& rec : s.ready) s.q.push_back(std::move(rec));
    s.queuedRecords += s.readyRecords;
  }
  s.cv.notify_all();
  s.ready.clear();
  s.readyRecords = 0;
}

void dropHeld(BgsaveState& s) {
  s.ready.clear();
  s.readyRecords = 0;
  if (s.out.buffer) s.out.buffer->ptr.clear();
  s.outRecords = 0;
  s.outDb = -1;
}

void freeOwnedTables(DbWalk& w) {
  if (!w.ownedDict) return;
  if (!LazyFreeTables(std::move(w.ownedDict), std::move(w.ownedExpires), std::move(w.ownedIndex),
                      std::move(w.ownedShare))) {
    FreeDbTables(std::move(w.ownedDict), std::move(w.ownedExpires), std::move(w.ownedIndex));
    w.ownedShare.release();
  }
}

// Bytes a table and its expiry table hold, estimated from sampled keys as
// an eviction counts a key it frees. It errs low: the largest quarter of the
// samples is left out, so a few large keys cannot make the estimate (and the
// memory it takes out of the counted figure) many times what the table
// holds; and it is never more than the figure counts.
uint64_t tableBytes(const Engine& e, dict::Dict& keys, const dict::Dict& expires) {
  std::vector<uint64_t> sizes;
  for (const dict::DictEntry* de : keys.GetSomeKeys(64))
    sizes.push_back(MemSize(static_cast<const DataEntry*>(de->GetVal()), 5) + de->Key().size() + 16);
  if (sizes.empty()) return 0;
  std::sort(sizes.begin(), sizes.end());
  const size_t kept = std::max<size_t>(1, sizes.size() * 3 / 4);
  uint64_t sum = 0;
  for (size_t i = 0; i < kept; i++) sum += sizes[i];
  const uint64_t bytes =
      sum / kept * keys.Size() + (keys.Slots() + expires.Slots()) * sizeof(void*) + expires.Size() * 32;
  return std::min(bytes, e.CountedMemory());
}

// The time a slice may take: 1 ms while no client was served since the
// slice before; else the time the loop has earned for the save, a share of
// its time since the slice before plus what earlier passes left, taken once
// it makes a slice worth running (0: none this pass). A slice's time is
// charged to the credit after it ran, so short passes do not each buy a
// whole slice.
int64_t sliceBudgetUs(const Engine& e, BgsaveState& s, int64_t start) {
  const int64_t full = BGSAVE_SEND_TIME_MS * 1000;
  if (int64_t(e.stats.stat_numcommands) == s.lastCommands) {
    s.creditUs = 0;
    return full;
  }
  s.creditUs = std::min(s.creditUs + (start - s.lastSliceEndUs) / BGSAVE_LOOP_SHARE, full);
  return s.creditUs >= BGSAVE_MIN_SLICE_US ? s.creditUs : 0;
}

// Reverses the bits of a scan cursor.
uint64_t reverseBits(uint64_t v) {
  v = ((v >> 1) & 0x5555555555555555ULL) | ((v & 0x5555555555555555ULL) << 1);
  v = ((v >> 2) & 0x3333333333333333ULL) | ((v & 0x3333333333333333ULL) << 2);
  v = ((v >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((v & 0x0F0F0F0F0F0F0F0FULL) << 4);
  return __builtin_bswap64(v);
}

// The cursor `k` buckets after `v` in the scan order of a table of 2^bits
// buckets (not rehashing); false past the end.
bool cursorAhead(uint64_t v, int bits, uint64_t k, uint64_t* out) {
  const int shift = 64 - bits;
  const uint64_t pos = reverseBits(v) >> shift;
  if ((pos + k) >> bits) return false;
  *out = reverseBits((pos + k) << shift);
  return true;
}

// A prefetch the optimiser keeps: a helper holding only builtin prefetches
// counts as free of effects, and calls to it are dropped.
inline void fetchLine(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
  asm volatile("" : : "r"(p) : "memory");
#endif
}

// The walk is bound by memory: bucket, entry and value are three dependent
// misses. Before bucket `v` is walked, the slot of a bucket further on, the
// chain head of a nearer one and the values of the next ones are fetched.
inline constexpr uint64_t kAheadSlot = 12, kAheadHead = 8, kAheadValue = 4, kAheadNext = 2;

void prefetchAhead(dict::DictEntry* const* table, int bits, uint64_t v) {
  uint64_t c;
  if (cursorAhead(v, bits, kAheadSlot, &c)) fetchLine(&table[c]);
  if (cursorAhead(v, bits, kAheadHead, &c) && table[c]) fetchLine(table[c]);
  if (cursorAhead(v, bits, kAheadValue, &c)) {
    if (const dict::DictEntry* he = table[c]) {
      fetchLine(he->Value.ptr);
      if (he->Next) fetchLine(he->Next);
    }
  }
  if (cursorAhead(v, bits, kAheadNext, &c)) {
    const dict::DictEntry* he = table[c];
    if (he && he->Next) fetchLine(he->Next->Value.ptr);
  }
}

void prefetchAhead(const dict::Dict& d, uint64_t v) {
  const dict::dictht& t = d.ht[0];
  if (d.IsRehashing() || t.size < 2) return;
  prefetchAhead(t.table, __builtin_ctzll(t.size), v);
}

bool produceSlice(Engine& e, BgsaveState& s, int64_t start, int64_t budget);

// The walk reads the clock once per this many buckets, or record units.
inline constexpr uint32_t BGSAVE_CLOCK_EVERY = 8;
// Held record units handed to the saver at once.
inline constexpr size_t BGSAVE_HANDOVER_RECORDS = CHAN_BGSAVE_SIZE / 4;

// A record of the running save or rewrite could not be made for want of
// memory: it stops as failed (the replicas waiting for it try again), and a
// rewrite is scheduled again. The save's failure is recorded before the
// stop, which reports a save stopped on purpose: the cron then waits as
// after any failed save or rewrite.
void savingOutOfMemory(Engine& e, bool saving) {
  log::Write(define::LEVEL_WARN, {}, "Out of memory making a record of a background save: it stops");
  if (saving) {
    e.lastBgSaveStatus = define::C_ERR;
    up::stopRunningSave(e);
    return;
  }
  failRewrite(e);
}

// One walk slice; true when every database is done.
bool produce(Engine& e, BgsaveState& s) {
  const int64_t start = util::SteadyUsTime();
  const bool served = int64_t(e.stats.stat_numcommands) != s.lastCommands;
  const int64_t budget = sliceBudgetUs(e, s, start);
  bool done = budget > 0 && produceSlice(e, s, start, budget);
  s.lastSliceEndUs = util::SteadyUsTime();
  if (served && budget > 0) s.creditUs -= s.lastSliceEndUs - start;
  s.lastCommands = int64_t(e.stats.stat_numcommands);
  return done;
}

bool produceSlice(Engine& e, BgsaveState& s, int64_t start, int64_t budget) {
  size_t queued;
  {
    std::lock_guard lk(s.mu);
    queued = s.queuedRecords;
  }
  if (!s.out.buffer) s.out = NewRioWithBuffer();
  s.out.compress = compressOn();
  ScanCtx ctx{&e, &s, nullptr, e.rdbSaveLastID, policyNow(), &s.out, 0, 0};
  size_t walkedAtClock = 0;
  auto full = [&] { return queued + heldRecords(s, ctx) >= CHAN_BGSAVE_SIZE; };
  // Records reach the saver in hand-overs of BGSAVE_HANDOVER_RECORDS, not
  // one wake-up per slice.
  auto handOverSome = [&] {
    if (heldRecords(s, ctx) < BGSAVE_HANDOVER_RECORDS) return;
    queued += heldRecords(s, ctx);
    handOver(s, ctx);
  };
  auto late = [&] { return util::SteadyUsTime() - start > budget; };
  auto stop = [&] {
    closeRun(s, ctx);
    handOverSome();
    return false;
  };
  while (s.pos < s.walks.size()) {
    DbWalk& w = s.walks[s.pos];
    int dbid = int(s.pos);
    openRun(s, ctx, dbid);
    if (w.dict && !w.scanned) {
      ctx.expires = w.expires;
      for (uint32_t step = 1;; step++) {
        if (full()) return stop();
        prefetchAhead(*w.dict, w.cursor);
        w.cursor = w.dict->Scan(w.cursor, scanEntry, nullptr, &ctx);
        if (w.cursor == 0) break;
        handOverSome();
        if (step % BGSAVE_CLOCK_EVERY == 0 || ctx.walked - walkedAtClock >= BGSAVE_CLOCK_EVERY) {
          walkedAtClock = ctx.walked;
          if (late()) return stop();
        }
      }
      w.scanned = true;
    }
    closeRun(s, ctx);
    size_t room = CHAN_BGSAVE_SIZE - std::min(CHAN_BGSAVE_SIZE, queued + heldRecords(s, ctx));
    if (!takeParked(s, w, dbid, room)) return stop();
    freeOwnedTables(w);
    s.pos++;
  }
  handOver(s, ctx);
  return true;
}

// Keeps the event loop from sleeping while the stream has work, so an idle
// server streams as fast as the saver writes.
int64_t streamTick(EventLoop*, int64_t, void* data) {
  auto* s = static_cast<BgsaveState*>(data);
  if (!s->streaming && !s->sendDataDone) {
    s->ticking = false;
    return AE_NOMORE;
  }
  const size_t held = s->readyRecords + s->outRecords;
  std::lock_guard lk(s->mu);
  if (s->queuedRecords + held < CHAN_BGSAVE_SIZE || s->queuedRecords <= CHAN_BGSAVE_SIZE / 2) return 0;
  if (!s->wakeOn) return 1;
  s->roomWanted = true;
  return BGSAVE_FULL_WAIT_MS;
}

// Tells the saver to abandon its file and waits until it is idle.
void haltSaver(Engine& e, BgsaveState& s) {
  e.killRdbGoroutine.store(1);
  {
    std::unique_lock lk(s.mu);
    s.closed = true;
    s.cv.notify_all();
    s.idleCv.wait(lk, [&] { return !s.busy && !s.wake; });
  }
  e.killRdbGoroutine.store(0);
}

DbWalk* walkOf(BgsaveState& s, const dict::Dict* d, size_t* idx) {
  for (size_t j = s.pos; j < s.walks.size(); j++) {
    if (s.walks[j].dict == d) {
      *idx = j;
      return &s.walks[j];
    }
  }
  return nullptr;
}

}  // namespace

DbWalk::~DbWalk() {
  FreeDbTables(std::move(ownedDict), std::move(ownedExpires), std::move(ownedIndex));
  ownedShare.release();
}

BgsaveState::~BgsaveState() {
  {
    std::lock_guard lk(mu);
    quit = true;
    closed = true;
  }
  cv.notify_all();
  saver.Join();  // before wakeFd closes: the saver writes to it
}

namespace {

// Test hooks: the saver sleeps per record unit, and waits while the hold
// file exists (a save the test keeps running for as long as it needs),
// unless it is stopped.
void testPause(BgsaveState& s, const BgsaveData& rec) {
  if (s.delayUs > 0)
    std::this_thread::sleep_for(std::chrono::microseconds(s.delayUs * int64_t(std::max<size_t>(1, rec.records))));
  while (!s.holdFile.empty() && ::access(s.holdFile.c_str(), F_OK) == 0) {
    {
      std::lock_guard lk(s.mu);
      if (s.closed || s.quit) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

util::Error bgsaveWriteRdbRecords(BgsaveState& s, rio& r, const CutSizes& sizes, bool* stopped) {
  if (rdbSaveHeader(r, s.aux, CurrentConf()->RdbCheckSum) < 0) return r.err;
  int last = -1;
  BgsaveData rec;
  while (bgsaveNextRecord(s, &rec)) {
    testPause(s, rec);
    if (rec.end) {
      s.rdb_last_dbid.store(-1);
      if (rdbSaveTrailer(r) < 0) return r.err;
      return {};
    }
    if (rec.dbid > last) {
      last = rec.dbid;
      s.rdb_last_dbid.store(last);
      const auto& sz = sizes[size_t(rec.dbid)];
      if (rdbSaveType(r, RDB_OPCODE_SELECTDB) < 0 || rdbSaveLen(r, uint64_t(rec.dbid)) < 0 ||
          rdbSaveType(r, RDB_OPCODE_RESIZEDB) < 0 || rdbSaveLen(r, sz.first) < 0 || rdbSaveLen(r, sz.second) < 0)
        return r.err;
    }
    if (rdbWriteRaw(r, rec.bytes.data(), rec.bytes.size()) < 0) return r.err;
  }
  *stopped = true;
  return {};
}

bool bgsaveNextRecord(BgsaveState& s, BgsaveData* rec) {
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return !s.q.empty() || s.closed || s.quit; });
  if (s.closed || s.quit) return false;
  *rec = std::move(s.q.front());
  s.q.pop_front();
  s.queuedRecords -= rec->records;
  if (s.roomWanted && s.queuedRecords <= CHAN_BGSAVE_SIZE / 2) {
    s.roomWanted = false;
    lk.unlock();
    wakeLoop(s);
  } else {
    lk.unlock();
  }
  if (!rec->parked.empty()) encodeParked(s, *rec);
  return true;
}

void bgsaveCloseQueue(BgsaveState& s) {
  std::lock_guard lk(s.mu);
  s.closed = true;
  s.cv.notify_all();
}

void bgsaveResetProducer(BgsaveState& s) { resetProducer(s); }

CutSizes bgsaveCutSizes(const BgsaveState& s) {
  CutSizes sizes;
  for (const DbWalk& w : s.walks) sizes.emplace_back(w.keys, w.expiring);
  return sizes;
}

void bgsaveStopSaver(BgsaveState& s) {
  {
    std::lock_guard lk(s.mu);
    s.quit = true;
    s.closed = true;
  }
  s.cv.notify_all();
  s.saver.Join();
}

void init_BgsaveG(Engine& e) {
  if (e.haveBgsaveG) return;
  auto s = std::make_shared<BgsaveState>();
  s->engine = &e;
  if (const char* d = std::getenv("VELK_TEST_SAVER_DELAY_US")) s->delayUs = std::atoll(d);
  if (const char* h = std::getenv("VELK_TEST_SAVER_HOLD_FILE")) s->holdFile = h;
  s->wakeFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  s->saver = util::JoinedThread(saverLoop, s.get());
  e.bgsave = std::move(s);
  e.haveBgsaveG = true;
}

void bgsaveTakeCut(Engine& e, BgsaveState& s, const rdbSaveInfo* rsi, RecordEncoder enc) {
  resetProducer(s);
  s.encode = enc;
  s.encodeFailed = false;
  e.rdbSaveLastID = idDataEntry.load();
  // The cut: tables, sizes and aux facts as they are now.
  s.walks.resize(size_t(e.dbNum));
  for (int j = 0; j < e.dbNum; j++) {
    DB* db = e.GetDB(j);
    if (!db) continue;
    DbWalk& w = s.walks[size_t(j)];
    w.dict = db->dict.get();
    w.expires = db->expires.get();
    w.keys = db->dict->Size();
    w.expiring = db->expires->Size();
  }
  s.aux = rdbTakeAuxFacts(e, rsi);
  s.streaming = true;
  if (e.el && s.wakeFd.valid() && !s.wakeOn) s.wakeOn = e.el->CreateFileEvent(s.wakeFd.get(), AE_READABLE, wakeRead, &s) == 0;
  if (e.el && !s.ticking) {
    e.el->CreateTimeEvent(0, streamTick, &s, nullptr);
    s.ticking = true;
  }
}

util::Error rdbSaveBackground(Engine& e, const std::string& file, rdbSaveInfo* rsi) {
  if (e.aof_child_pid != -1 || e.rdbChildPid.load() != -1)
    return util::MakeError("ERR Background save or an AOF log rewriting already in progress");
  BgsaveState* s = stateOf(e);
  if (!s) return util::MakeError("ERR background saving is not enabled in this build");
  int64_t now = util::MsTime() / 1000;
  e.dirtyBeforeBgSave = e.dirty;
  e.lastBgSaveTry = now;
  e.rdbSaveTimeStart = now;
  e.rdbChildType = RDB_CHILD_TYPE_DISK;
  e.rdbBgSaveDone.store(0);
  e.killRdbGoroutine.store(0);
  try {
    bgsaveTakeCut(e, *s, rsi, nullptr);
    s->file = file;
  } catch (const std::bad_alloc&) {
    resetProducer(*s);
    e.lastBgSaveStatus = define::C_ERR;
    return util::MakeError("ERR out of memory starting a background save");
  }
  e.rdbChildPid.store(RDBCHILDPID);
  {
    std::lock_guard lk(s->mu);
    s->wake = true;
  }
  s->cv.notify_all();
  return {};
}

void sendBgsaveData(Engine& e) {
  BgsaveState* s = stateOf(e);
  if (!s) return;
  if (s->sendDataDone) {
    try {
      std::lock_guard lk(s->mu);
      s->q.push_back(BgsaveData{-1, {}, true, 0, {}});
    } catch (const std::bad_alloc&) {
      savingOutOfMemory(e, e.rdbChildPid.load() == RDBCHILDPID && e.rdbChildType == RDB_CHILD_TYPE_DISK);
      return;
    }
    s->cv.notify_all();
    s->sendDataDone = false;
    s->rcvDataDone = false;
    s->streaming = false;
    return;
  }
  if (!s->rcvDataDone || !s->streaming) return;
  bool saving = e.rdbChildPid.load() == RDBCHILDPID && e.rdbChildType == RDB_CHILD_TYPE_DISK;
  if (!saving && e.aof_child_pid == -1) return;
  bool done;
  try {
    done = produce(e, *s);
  } catch (const std::bad_alloc&) {
    savingOutOfMemory(e, saving);
    return;
  }
  if (done) s->sendDataDone = true;
}

bool bgsaveBeforeKeyChange(DB* db, const dict::DictEntry* de, bool leaving) {
  Engine& e = *db->engine;
  BgsaveState* s = stateOf(e);
  if (!s || !s->streaming) return false;
  auto* v = static_cast<DataEntry*>(de->GetVal());
  if (v->ID > e.rdbSaveLastID) return false;
  size_t idx;
  DbWalk* w = walkOf(*s, db->dict.get(), &idx);
  if (!w) return false;
  parkValue(e, *w, de->Key(), leaving ? v : SnapshotCopy(v), expireIn(db->expires.get(), de->Key()));
  v->ID = NextDataEntryID();
  return leaving;
}

ParkedValue& ParkedValue::operator=(ParkedValue&& o) noexcept {
  if (this == &o) return *this;
  release();
  key = std::move(o.key);
  value = std::exchange(o.value, nullptr);
  expire = o.expire;
  stamp = o.stamp;
  bytes = std::exchange(o.bytes, 0);
  held = std::exchange(o.held, nullptr);
  return *this;
}

void ParkedValue::release() {
  if (!value) return;
  FreeDataEntry(value);
  value = nullptr;
  if (held) {
    held->bytes.fetch_sub(bytes, std::memory_order_relaxed);
    held->freed.fetch_add(bytes, std::memory_order_relaxed);
  }
  held = nullptr;
  bytes = 0;
}

int64_t bgsaveHandOverTables(DB* db, bool async, std::unique_ptr<rax::Rax>* index) {
  Engine& e = *db->engine;
  BgsaveState* s = stateOf(e);
  auto n = int64_t(db->dict->Size());
  size_t idx;
  DbWalk* w = s && s->streaming ? walkOf(*s, db->dict.get(), &idx) : nullptr;
  std::unique_ptr<rax::Rax> none;
  std::unique_ptr<rax::Rax>& slotIndex = index ? *index : none;
  // A table the walk has passed is owed nothing more.
  const bool toWalk = w && !w->ownedDict && !w->scanned;
  if (!toWalk && !async) return -1;
  // The fresh tables first: once the old ones are handed over, nothing may fail.
  std::unique_ptr<dict::Dict> freshDict = dict::NewDict(&dict::DbDictType);
  std::unique_ptr<dict::Dict> freshExpires = dict::NewDict(&dict::KeyptrDictType);
  if (toWalk) {
    // Held for the save like a parked value: not counted against the limit.
    w->ownedShare = HeldShare(&e.heldForSave, tableBytes(e, *db->dict, *db->expires));
    w->ownedDict = std::move(db->dict);
    w->ownedExpires = std::move(db->expires);
    w->ownedIndex = std::move(slotIndex);
  } else if (!LazyFreeTables(std::move(db->dict), std::move(db->expires), std::move(slotIndex))) {
    return -1;
  }
  db->dict = std::move(freshDict);
  db->expires = std::move(freshExpires);
  return n;
}

// The save's state goes back to idle before anything that may fail for want
// of memory (the log lines): a completion never leaves a save in progress.
void backgroundSaveDoneHandlerDisk(Engine& e, int exitcode, int bysignal) {
  BgsaveState* s = stateOf(e);
  if (e.rdbChildType != RDB_CHILD_TYPE_DISK) {
    log::Write(define::LEVEL_ERROR, {}, "Unknown RDB child type.");
    return;
  }
  const bool ok = exitcode == 0 && bysignal == 0 && s && s->outcome.load() == 0;
  const int64_t now = util::MsTime() / 1000;
  if (ok) {
    e.dirtyInBgsave = e.dirty;
    e.dirty = e.dirtyInBgsave - e.dirtyBeforeBgSave;
    e.lastSave = now;
    e.lastBgSaveStatus = define::C_OK;
  } else if (bysignal != SIGUSR1) {
    // A save stopped on purpose did not fail.
    e.lastBgSaveStatus = define::C_ERR;
  }
  e.rdbBgSaveDone.store(0);
  e.rdbChildPid.store(-1);
  e.rdbChildType = RDB_CHILD_TYPE_NONE;
  e.rdbSaveTimeLast = now - e.rdbSaveTimeStart;
  e.rdbSaveTimeStart = -1;
  e.rdbSaveLastID = 0;
  if (s) resetProducer(*s);
  if (!ok) rdbRemoveTempFile(::getpid());
  if (ok) {
    log::Write(define::LEVEL_INFO, {}, "Background saving terminated with success.");
  } else if (bysignal != 0) {
    log::Warnf("Background saving terminated by signal %d: the old snapshot file stays.", bysignal);
  } else {
    log::Write(define::LEVEL_INFO, {}, "Background saving error");
  }
}

bool stopBackgroundSave(Engine& e) {
  BgsaveState* s = stateOf(e);
  if (!s || e.rdbChildPid.load() != RDBCHILDPID) return false;
  haltSaver(e, *s);
  // A save that ended just before completes as it would have.
  const bool ended = e.rdbBgSaveDone.load() == 1;
  backgroundSaveDoneHandlerDisk(e, ended ? 0 : 1, ended ? 0 : SIGUSR1);
  return ended;
}

rdbSaveInfo* rdbPopulateSaveInfo(Engine& e, rdbSaveInfo* rsi) {
  *rsi = rdbSaveInfo{};
  if (e.master_host.empty() && !e.repl_backlog.empty()) {
    rsi->repl_stream_db = e.slaveseldb == -1 ? 0 : e.slaveseldb;
    return rsi;
  }
  if (e.master && e.master->db) {
    rsi->repl_stream_db = e.master->db->id;
    return rsi;
  }
  if (e.cached_master && e.cached_master->db) {
    rsi->repl_stream_db = e.cached_master->db->id;
    return rsi;
  }
  return nullptr;
}

}  // namespace velk::engine
