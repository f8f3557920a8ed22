#pragma once
// The sync worker of appendfsync always. The event loop writes the
// append-only file once a pass and moves the worker's target to the new end
// of the file; the worker syncs back to back while the file holds bytes
// beyond what it last synced, and wakes the loop through an event
// descriptor after each sync. The loop serves on meanwhile; replies wait at
// the reply gate until the synced offset passes the writes before them.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "util/fd.h"
#include "util/joined_thread.h"

namespace velk::engine {

struct EventLoop;

struct AofSyncer {
  std::mutex mu;
  std::condition_variable cv;
  util::JoinedThread worker;
  util::Fd wakeFd;  // closed after the worker is joined (the destructor)
  void (*woke)(void*) = nullptr;
  void* wokeData = nullptr;
  bool stop = false;
  bool syncing = false;
  int fd = -1;
  int64_t target = 0;   // end of the bytes written and to be synced
  int64_t durable = 0;  // end of the bytes synced
  int err = 0;          // errno of a failed sync; no sync follows it

  AofSyncer() = default;
  AofSyncer(const AofSyncer&) = delete;
  AofSyncer& operator=(const AofSyncer&) = delete;
  ~AofSyncer();
};

// Starts the worker and registers its wake-up with the loop, which then
// calls `woke(data)`; false, with nothing left registered or running, when
// the descriptor, the thread or the registration cannot be made (the caller
// then syncs on the loop).
bool AofSyncerStart(AofSyncer& s, EventLoop* el, void (*woke)(void*), void* data);
// Points the idle worker at a file whose bytes up to `synced` are synced.
// A failed sync stays recorded: the worker syncs nothing after it.
void AofSyncerReset(AofSyncer& s, int fd, int64_t synced);
// The file now ends at `end`: the worker syncs up to there.
void AofSyncerAdvance(AofSyncer& s, int64_t end);
// Whether no sync runs, none is owed and none failed.
bool AofSyncerIdle(AofSyncer& s);
// The synced end, and the error of a failed sync (0 when none).
int64_t AofSyncerDurable(AofSyncer& s, int* err);
// Waits until every byte handed is synced or a sync failed.
void AofSyncerWait(AofSyncer& s);

}  // namespace velk::engine
