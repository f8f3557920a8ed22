#include "engine/core/engine.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "conf/conf.h"
#include "engine/core/eventloop.h"
#include "engine/core/upcalls.h"
#include "util/heap_count.h"
#include "util/util.h"
#include "util/sanitizer.h"

namespace velk::engine {

Engine* globalEngine = nullptr;
std::array<evictionPoolEntry, EVPOOL_SIZE> EvictionPoolLRU;

const util::Error ErrInvalidPassword = util::MakeError("ERR invalid password");
const util::Error ErrNoPasswordSet =
    util::MakeError("ERR Client sent AUTH, but no password is set");
const util::Error ErrBitOutOfRange =
    util::MakeError("ERR bit offset is not an integer or out of range");
const util::Error ErrValueIsNotInteger =
    util::MakeError("ERR value is not an integer or out of range");
const util::Error ErrValueIsNotFloat = util::MakeError("ERR value is not a valid float");
const util::Error ErrValueOverflow = util::MakeError("ERR increment or decrement would overflow");
const util::Error ErrValueNaNOrInf = util::MakeError("ERR increment would produce NaN or Infinity");
const util::Error ErrDirtyCAS = util::MakeError("ERR Watched keys modified, EXEC will fail");
const util::Error ErrExecAbort =
    util::MakeError("ERR EXECABORT Transaction discarded because of previous errors");
const util::Error ERR_BGSAVE_DONE = util::MakeError("bgsave done");
const util::Error ErrKeyIsNotString = util::MakeError("ERR key is not string type");
const util::Error ErrKeyIsNotList = util::MakeError("ERR key is not list type");
const util::Error ErrKeyIsNotHash = util::MakeError("ERR key is not hash type");
const util::Error ErrKeyIsNotSet = util::MakeError("ERR key is not set type");
const util::Error ErrKeyIsNotSortedSet = util::MakeError("ERR key is not sortedset type");
const util::Error ErrKeyIsNotHyperLoglog = util::MakeError("ERR key is not hyperloglog type");
const util::Error ErrKeyIsNotDataEntry = util::MakeError("ERR key is not DataEntry type");
const util::Error ErrOutOfMemory =
    util::MakeError("ERR OOM command not allowed when used memory > 'maxmemory'");
const util::Error ErrLoadAofFile = util::MakeError(
    "ERR Bad file format reading the append only file: make a backup of your AOF file, then use "
    "./dudod-check-aof --fix <filename>");
const util::Error ErrLoadRdbFile =
    util::MakeError("ERR RDB file format error\xef\xbc\x8cuse dudod-check-rdb to check the format");
const util::Error ErrDBIndex = util::MakeError("ERR DB index is out of range");
const util::Error ErrClientOrReqIsNull = util::MakeError("ERR Client or Request is null");
const util::Error ErrSrcDestSame =
    util::MakeError("ERR source and destination objects are the same");
const util::Error ErrOffsetOutOfRange = util::MakeError("ERR offset is out of range");
const util::Error ErrStringExceedsMax =
    util::MakeError("ERR string exceeds maximum allowed size (512MB)");

std::shared_ptr<const conf::Conf> CurrentConf() { return conf::GetConf(); }

// Kept as blocks come and go: the allocator's own figure walks its free
// lists under its lock.
uint64_t AllocatedBytes() { return util::HeapBytesInUse(); }

// Under a sanitizer the resident size holds its own bookkeeping and
// quarantined blocks: it tells nothing of the allocator's free memory.
#ifdef VELK_SANITIZED_HEAP
constexpr bool kResidentTracksUse = false;
#else
constexpr bool kResidentTracksUse = true;
#endif

uint64_t SoftHeapLimit(uint64_t maxMemory) {
  uint64_t reserve = static_cast<uint64_t>(static_cast<double>(maxMemory) * 0.1);
  if (reserve < 524288000) reserve = 524288000;
  return maxMemory > reserve ? maxMemory - reserve : maxMemory;
}

// Database slots.

DB* Engine::GetDB(int idx, util::Error* err) {
  if (idx < 0 || idx >= dbNum) {
    if (err) *err = ErrDBIndex;
    return nullptr;
  }
  return db[idx];
}

DB* Engine::InitDB(int idx, util::Error* err) {
  if (idx < 0 || idx >= dbNum) {
    if (err) *err = ErrDBIndex;
    return nullptr;
  }
  if (db[idx]) up::CloseDb(db[idx]);
  db[idx] = up::NewDb(idx, *this);
  return db[idx];
}

DB* Engine::GetOrInitDB(int idx, util::Error* err) {
  DB* d = GetDB(idx, err);
  if (d || idx < 0 || idx >= dbNum) return d;
  return InitDB(idx, err);
}

void Engine::SetUsedMemory(uint64_t m) {
  if (m > usedMemoryPeak) usedMemoryPeak = m;
  usedMemory = m;
}

uint64_t Engine::MeasureUsedMemory() {
  uint64_t used = AllocatedBytes();
  usedMemoryHighWater = std::max(usedMemoryHighWater, used);
  // Read after the sample: a value freed in between counts as held.
  heldFreedAtSample = heldForSave.freed.load(std::memory_order_relaxed);
  SetUsedMemory(used);
  usedMemoryUnmeasured = 0;
  return used;
}

int Engine::WriteCommandsDeniedByDiskError() const { return WriteCommandsDeniedByDiskError(*CurrentConf()); }

// 2 after a failed background save, 1 while the append-only file cannot be
// written, else 0.
int Engine::WriteCommandsDeniedByDiskError(const conf::Conf& c) const {
  if (c.StopWritesOnBgsaveError && !c.Save.empty() && lastBgSaveStatus == define::C_ERR) return 2;
  if (c.AppendOnly.load() != AOF_OFF && aof.last_write_status == define::C_ERR) return 1;
  return 0;
}

bool Engine::ClusterRedirectBlockedClientIfNeeded(Client* c) {
  return up::clusterRedirectBlockedClientIfNeeded(c);
}

void Engine::updateCachedTime() {
  ustime = util::UsTime();
  mstime = ustime / 1000;
  unixtime.store(ustime / 1000000);
  lruclock.store(static_cast<uint32_t>((util::MsTime() / 1000) & LRU_CLOCK_MAX));
}

bool out_of_memory = false;

int FreeMemoryWithoutEviction(Engine& e) {
  auto cf = CurrentConf();
  out_of_memory = cf->MaxMemory != 0 && e.CountedMemory() > cf->MaxMemory;
  return out_of_memory ? define::C_ERR : define::C_OK;
}

void TrimFreedMemoryNow(std::atomic<bool>* pending) {
  malloc_trim(0);
  pending->store(false);
}

// Off the loop: the hand-back walks the allocator's free lists.
void Engine::giveMemoryBack(uint64_t softLimit) {
  if (trimPending.load()) return;
  int64_t rss = 0;
  if (!util::GetRss(&rss).ok()) return;
  const auto resident = static_cast<uint64_t>(rss);
  if (trimAsked) {
    trimAsked = false;
    residentAfterTrim = resident;
  }
  const uint64_t dropped = usedMemoryHighWater > usedMemory ? usedMemoryHighWater - usedMemory : 0;
  const uint64_t margin = std::max(GIVE_BACK_MIN_BYTES, usedMemory / 4);
  const bool largeFree = dropped >= std::max(GIVE_BACK_MIN_BYTES, usedMemoryHighWater / 4) &&
                         resident > usedMemory + GIVE_BACK_MIN_BYTES;
  // Memory used and freed between two samples (a script's tables, a reply
  // built and sent) leaves no high point: the resident size well above what
  // is used tells it, once for each growth past the last hand-back.
  const bool unseenFree = kResidentTracksUse && resident > usedMemory + margin &&
                          resident > residentAfterTrim + GIVE_BACK_MIN_BYTES;
  if (!largeFree && !unseenFree && (softLimit == 0 || resident <= softLimit)) return;
  usedMemoryHighWater = usedMemory;
  trimAsked = largeFree || unseenFree;
  trimPending.store(true);
  up::TrimFreedMemory(&trimPending);
}

void ExitProcess(int status) {
  std::fflush(nullptr);
  _exit(status);
}

// Client pause and events served while blocked.

std::atomic<bool> ProcessingEventsWhileBlocked{false};

bool Engine::checkClientPauseTimeoutAndReturnIfPaused() {
  if (!ClientsArePaused()) return false;
  if (client_pause_end_time < mstime) up::unpauseClients(*this);
  return ClientsArePaused();
}

void Engine::RemoveClientFromUnblockedClients(Client* c) {
  for (auto it = unblocked_clients.begin(); it != unblocked_clients.end(); ++it) {
    if (*it == c) {
      unblocked_clients.erase(it);
      return;
    }
  }
}

int Engine::processEventsWhileBlocked() {
  int iterations = 4;
  int count = 0;
  ProcessingEventsWhileBlocked.store(true);
  // Cleared however the passes end, a failed allocation included.
  struct clearFlag {
    ~clearFlag() { ProcessingEventsWhileBlocked.store(false); }
  } clear;
  while (iterations--) {
    // Requests read in the pass the script interrupted, or left by an
    // unblocking, go first: nothing read waits for the script's end.
    int events = up::RunReadRequests(*this);
    up::ProcessUnblockedClients(*this);
    events += el->ProcessEvents(AE_FILE_EVENTS | AE_DONT_WAIT);
    events += writeRepliesWhileBlocked();
    if (!events) break;
    count += events;
  }
  return count;
}

int Engine::writeRepliesWhileBlocked() {
  if (aof.state == AOF_ON || aof.state == AOF_WAIT_REWRITE) up::flushAppendOnlyFile(*this, false);
  return up::HandleClientsWithPendingWrites(*this);
}

}  // namespace velk::engine
