#pragma once
// The fork-free background save.
//
// Ownership while a save runs: the saver task reads only bytes and values
// it owns. The event-loop thread encodes each walked key record into bytes
// (or, for a long string, copies the value) before it queues it, so nothing
// the saver holds can be changed or freed under it.
//
// The file is point-in-time. At the cut (rdbSaveBackground, on the event
// loop) the stream notes the sequence number, each database's two tables
// (the Dict objects, which keep their identity through SWAPDB) and their
// sizes, and the aux facts. A value with ID at most the cut's is still
// owed to the file. Before such a key's value, expiry or place changes
// (write lookup, overwrite, delete, expiry, rename, move), the keyspace
// calls beforeKeyChange and the stream parks the key's start state in the
// database it started in: a value that leaves the keyspace (deleted or
// overwritten) is parked itself, one that stays is parked as a copy, and
// the value in the keyspace is renumbered so it is neither parked nor
// walked again. The consumer encodes parked values off the loop and frees
// them once written; until then they count in Engine::heldForSave. A
// flush hands the whole start tables to the stream, which walks and then
// frees them. The producer walks each start table with the table's scan
// cursor (it survives inserts, deletes and rehashes between slices, and may
// meet an entry twice: the renumbering skips the second), then the parked
// records of that database, in database order. Keys made after the cut
// carry larger IDs and are skipped.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datastruct/dict/dict.h"
#include "engine/persist/bio.h"
#include "engine/persist/rdb.h"
#include "util/fd.h"
#include "util/joined_thread.h"

namespace velk::engine {

struct Engine;
struct SaveHeld;
struct DB;
struct DataEntry;

inline constexpr int RDBCHILDPID = 5536;
// The saver's thread name.
inline constexpr const char* BGSAVE_THREAD_NAME = "velk-saver";
// The queue's bound, in record units: a record is one unit, plus one per
// BGSAVE_RECORD_BYTES of its encoded bytes, so big values bound the bytes
// queued and held as small ones bound the records.
inline constexpr size_t CHAN_BGSAVE_SIZE = 1000;
inline constexpr size_t BGSAVE_RECORD_BYTES = 64 * 1024;
// Strings this long are copied by the walk and encoded by the saver, so
// their compression does not hold the loop.
inline constexpr size_t BGSAVE_OFFLOOP_BYTES = 256 * 1024;
inline constexpr int64_t BGSAVE_SEND_TIME_MS = 1;
// While clients are served, slices take 1/n of the loop's time outside
// them (about 12% of the loop at 7), run once at least
// BGSAVE_MIN_SLICE_US was earned.
inline constexpr int64_t BGSAVE_LOOP_SHARE = 7;
inline constexpr int64_t BGSAVE_MIN_SLICE_US = 50;
// While the queue is full and the saver will wake the loop, the loop may
// sleep this long at most.
inline constexpr int64_t BGSAVE_FULL_WAIT_MS = 10;

// Encodes one key record in another form than the snapshot's (the
// append-only rewrite's command form); false for a value it cannot write.
using RecordEncoder = bool (*)(rio& mem, std::string_view key, const DataEntry* v, int64_t expire);

// A key's start state the stream still owes, with the value it owns (the
// value that left the keyspace, or a copy): the consumer encodes it and
// frees it. The value's bytes count in `held` while it is parked.
struct ParkedValue {
  std::string key;
  DataEntry* value = nullptr;
  int64_t expire = -1;
  RecordStamp stamp;
  uint64_t bytes = 0;
  SaveHeld* held = nullptr;

  ParkedValue() = default;
  ParkedValue(ParkedValue&& o) noexcept { *this = std::move(o); }
  ParkedValue& operator=(ParkedValue&& o) noexcept;
  ~ParkedValue() { release(); }
  // Frees the value and gives its bytes back to `held`.
  void release();
};

// A run of key records of one database, or the end: encoded bytes, or
// parked values the consumer encodes.
struct BgsaveData {
  int dbid = -1;
  std::string bytes;
  bool end = false;
  size_t records = 0;  // record units
  std::vector<ParkedValue> parked;
};

// The walk of one database slot as it was at the cut.
struct DbWalk {
  dict::Dict* dict = nullptr;  // null: the slot had no database
  dict::Dict* expires = nullptr;
  uint64_t keys = 0, expiring = 0;  // sizes at the cut, for the resize record
  uint64_t cursor = 0;
  bool scanned = false;
  // Parked start states, and how many of them are queued.
  std::vector<ParkedValue> parked;
  size_t parkedQueued = 0;
  // Tables a flush handed over (with the cluster's slot-to-key index of
  // their keys), freed once walked, and the memory they hold for the save
  // meanwhile.
  std::unique_ptr<dict::Dict> ownedDict, ownedExpires;
  std::unique_ptr<rax::Rax> ownedIndex;
  HeldShare ownedShare;

  DbWalk() = default;
  DbWalk(DbWalk&&) = default;
  DbWalk& operator=(DbWalk&&) = default;
  ~DbWalk();
};

struct BgsaveState {
  Engine* engine = nullptr;

  // The queue between the producer and the saver.
  std::mutex mu;
  std::condition_variable cv;      // records queued, stop, quit
  std::condition_variable idleCv;  // the saver went idle
  std::deque<BgsaveData> q;
  size_t queuedRecords = 0;
  bool closed = false;  // stop: the saver abandons the file
  bool wake = false;    // a save is to start
  bool busy = false;    // the saver is writing a file
  bool quit = false;
  util::JoinedThread saver;  // joined by the destructor (the wake descriptor outlives it)
  std::atomic<int> outcome{0};  // 0 success, 1 failure of the last save
  // The saver wakes the event loop through this descriptor when the queue
  // has room again for a producer that waits (roomWanted, under mu) and
  // when a save ended, so neither waits for a timer.
  util::Fd wakeFd;
  bool wakeOn = false;  // registered with the event loop
  bool roomWanted = false;
  int64_t delayUs = 0;          // test hook: the saver sleeps this long per record unit
  std::string holdFile;         // test hook: while this file exists the saver waits

  // Producer, on the event-loop thread.
  bool sendDataDone = false;
  bool rcvDataDone = true;
  bool streaming = false;  // a cut was taken and its walk is not finished
  bool ticking = false;    // a timer keeps the event loop from sleeping
  std::vector<DbWalk> walks;
  size_t pos = 0;
  int64_t lastSliceEndUs = 0;  // when the slice before ended
  int64_t lastCommands = 0;    // commands processed by then
  int64_t creditUs = 0;        // loop time earned for slices, not yet used
  AuxFacts aux;
  // Records the producer holds before a hand-over: the open run of
  // database outDb and closed runs, in database order.
  rio out;
  int outDb = -1;
  size_t outRecords = 0;
  std::vector<BgsaveData> ready;
  size_t readyRecords = 0;
  std::string file;
  std::atomic<int> rdb_last_dbid{-1};
  // The record form of the current cut (null: snapshot records), and
  // whether a value could not be encoded in it.
  RecordEncoder encode = nullptr;
  std::atomic<bool> encodeFailed{false};

  ~BgsaveState();
};

// The background save.
void init_BgsaveG(Engine& e);
util::Error rdbSaveBackground(Engine& e, const std::string& file, rdbSaveInfo* rsi);
void sendBgsaveData(Engine& e);
// The completion of a background save to disk.
void backgroundSaveDoneHandlerDisk(Engine& e, int exitcode, int bysignal);
// Stops a running background save to disk and runs the disk completion:
// true when the save had ended by itself first (its outcome is reported as
// usual), else the stop is reported as an end by SIGUSR1, no failed save.
bool stopBackgroundSave(Engine& e);
rdbSaveInfo* rdbPopulateSaveInfo(Engine& e, rdbSaveInfo* rsi);
// The cut without a consumer: the record stream starts; `enc` null keeps
// the snapshot form. Consumers other than the saver (the append-only
// rewrite task) read it with bgsaveNextRecord.
void bgsaveTakeCut(Engine& e, BgsaveState& s, const rdbSaveInfo* rsi, RecordEncoder enc);
// The next record; false once the queue is closed (the stream was stopped).
bool bgsaveNextRecord(BgsaveState& s, BgsaveData* rec);
// The snapshot layout of the stream's records, up to the end record; sets
// *stopped when the queue was closed first.
using CutSizes = std::vector<std::pair<uint64_t, uint64_t>>;  // keys, expiring per database
CutSizes bgsaveCutSizes(const BgsaveState& s);
util::Error bgsaveWriteRdbRecords(BgsaveState& s, rio& r, const CutSizes& sizes, bool* stopped);
// Closes the queue: a consumer stops at its next record.
void bgsaveCloseQueue(BgsaveState& s);
// Back to idle: nothing queued, nothing walked.
void bgsaveResetProducer(BgsaveState& s);
// Keyspace hooks: the start state of a key about to change; with `leaving`
// the value leaves the keyspace and the stream takes it when it still owes
// it (true: the caller must not free it).
bool bgsaveBeforeKeyChange(DB* db, const dict::DictEntry* de, bool leaving);
// Ends the saver's thread (at shutdown); the stream's state stays.
void bgsaveStopSaver(BgsaveState& s);
int64_t bgsaveHandOverTables(DB* db, bool async, std::unique_ptr<rax::Rax>* index);

}  // namespace velk::engine
