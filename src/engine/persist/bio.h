#pragma once
// Background job workers (close a file, sync a file, free lazily) and the
// lazy-free hand-over of values and whole tables. The workers and their
// job lists are process-wide, like the descriptors and values they take.
#include <atomic>
#include <cstdint>
#include <memory>

#include "datastruct/dict/dict.h"
#include "datastruct/rax/rax.h"

namespace velk::engine {

struct DataEntry;
struct SaveHeld;

// Bytes of tables a flush handed to a running save, counted in the engine's
// memory held for the save (SaveHeld) until the tables are freed.
struct HeldShare {
  SaveHeld* held = nullptr;
  uint64_t bytes = 0;

  HeldShare() = default;
  // Counts `bytes` in `held` from now on.
  HeldShare(SaveHeld* h, uint64_t b);
  HeldShare(HeldShare&& o) noexcept;
  HeldShare& operator=(HeldShare&& o) noexcept;
  ~HeldShare() { release(); }
  // The tables are freed: their bytes leave the held figure and count as
  // freed by the save.
  void release();
};

inline constexpr int BIO_CLOSE_FILE = 0;
inline constexpr int BIO_AOF_FSYNC = 1;
inline constexpr int BIO_LAZY_FREE = 2;
inline constexpr int BIO_NUM_OPS = 3;
inline constexpr int64_t LAZYFREE_THRESHOLD = 64;
// The lazy free worker's thread name.
inline constexpr const char* BIO_LAZY_FREE_THREAD_NAME = "velk-lazyfree";

void BioInit();
void BioKillThreads();
// Hands the allocator's free memory back to the system on the lazy-free
// worker (here when none runs), then clears *pending.
void BioTrimFreedMemory(std::atomic<bool>* pending);
// Queues a close (fd) or a data sync (fd).
void BioCreateFileJob(int type, int fd);
// Queues on the sync worker a data sync of fd and then its close. The worker
// runs its jobs in order: the sync comes after every sync queued before it
// and before every one queued after it. Without workers it is done at once.
void BioSyncAndCloseFile(int fd);
int64_t BioPendingJobsOfType(int type);
// Waits until no job of the type is pending.
void BioDrainType(int type);
// The errno of a failed AOF sync job not yet taken (0: none), and its reset.
int BioAofFsyncError();
void BioClearAofFsyncError();
// Waits for one finished job of the type when any is pending; the count
// still pending.
int64_t BioWaitStepOfType(int type);

// Values and tables handed to the lazy-free worker and not yet released.
int64_t LazyfreePendingObjects();
int64_t lazyfreeGetFreeEffort(const DataEntry* e);
// Frees a detached value: on the worker when its effort passes 64.
void freeObjAsync(DataEntry* e);
// Frees a database's detached tables (the main table's type does not own
// its values) and, when given, the cluster's slot-to-key index of its keys.
void FreeDbTables(std::unique_ptr<dict::Dict> main, std::unique_ptr<dict::Dict> expires,
                  std::unique_ptr<rax::Rax> index = {});
// Hands a database's detached tables to the worker, with the slot-to-key
// index of its keys when given and the share of held memory they stand for
// (released once they are freed); false (nothing taken) when no worker runs.
bool LazyFreeTables(std::unique_ptr<dict::Dict>&& main, std::unique_ptr<dict::Dict>&& expires,
                    std::unique_ptr<rax::Rax>&& index, HeldShare&& share = {});

}  // namespace velk::engine
