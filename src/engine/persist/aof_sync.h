#pragma once
// The sync worker of appendfsync always: the event loop hands it the
// append-only file once a pass and serves on while the data sync runs; the
// worker wakes the loop through an event descriptor when the sync is done.
// One sync runs at a time and covers every byte written before it started.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace velk::engine {

struct EventLoop;

struct AofSyncer {
  std::mutex mu;
  std::condition_variable cv;
  std::thread worker;
  EventLoop* el = nullptr;
  int wakeFd = -1;
  bool stop = false;
  // The sync handed out: its descriptor and the file offset it covers.
  bool busy = false;
  bool finished = false;
  int fd = -1;
  int64_t offset = 0;
  int err = 0;

  AofSyncer() = default;
  AofSyncer(const AofSyncer&) = delete;
  AofSyncer& operator=(const AofSyncer&) = delete;
  ~AofSyncer();
};

// Starts the worker and registers its wake-up with the loop; false when the
// descriptor cannot be made (the caller then syncs on the loop).
bool AofSyncerStart(AofSyncer& s, EventLoop* el);
// Hands out a sync of `fd` covering the file up to `offset`. Not busy.
void AofSyncerHand(AofSyncer& s, int fd, int64_t offset);
// Whether a sync is handed out and not yet collected.
bool AofSyncerBusy(AofSyncer& s);
// Collects a finished sync: true with its offset and error (0 or an errno).
bool AofSyncerCollect(AofSyncer& s, int64_t* offset, int* err);
// Waits for the running sync, if any, to finish.
void AofSyncerWait(AofSyncer& s);

}  // namespace velk::engine
