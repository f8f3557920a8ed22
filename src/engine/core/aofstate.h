#pragma once
// The append-only file set's state: one record, Engine::aof. persist/ owns
// it and makes every change of state; the floors below it (core's cron and
// before-sleep, net's reply gate, the dispatcher, the keyspace, blocking)
// read it, and count into the buffer only through persist's calls.
//
// States (`state`), and what moves between them:
//
//            startAppendOnly (CONFIG SET appendonly yes)
//   +-----+ -------------------------------------------> +--------------+
//   | OFF |   rewrite could not start: back to OFF       | WAIT_REWRITE |--+
//   +-----+ <------------------------------------------- +--------------+  | rewrite failed or
//     ^  ^              stopAppendOnly                     |  ^            | stopped: buffer
//     |  +-------------------------------------------------+  +------------+ dropped, retried
//     |                                                    |
//     | stopAppendOnly                 rewrite installed   |
//     |                                (installRewrite)    v
//     |                                              +------------+
//     +--------------------------------------------- |     ON     |  (start-up with
//                                                    +------------+   appendonly yes)
//
// Inside ON (and WAIT_REWRITE while its rewrite runs) the writer is in one
// of these, each pass of the loop writing `buf` to `fd`:
//
//   written ---- short or failed write ----> write-failed (unwritten; torn
//      ^                                      when the short write's bytes
//      |                                      could not be cut off the file)
//      +---- a later write (once a second, from the cron) gets it all in
//
// and, across all states, replies are held (net/replygate.h):
//   - a writer's reply, while `buf` holds bytes its command put there;
//   - every writer's reply, while a change the buffer could not take for
//     want of memory is missing from the file (ChangesMissing()), until a
//     rewrite whose cut comes after it is installed.
//
// Invariants:
//   1. state == OFF implies fd == -1 and buf empty; the file set's locks
//      are released once no rewrite runs either (BGREWRITEAOF may run one).
//   2. child_pid != -1 exactly while `rewrite` is set: one rewrite at a time,
//      and none while a snapshot save runs (Engine::rdbChildPid).
//   3. In WAIT_REWRITE the buffer takes changes only while the rewrite runs
//      (they go to the new incremental file); when that rewrite ends without
//      being installed the buffer is dropped and a rewrite is scheduled.
//   4. unwritten implies last_write_status == C_ERR and `buf` still holds
//      every byte of the failed write; nothing is reported written until
//      a write gets all of it into the file.
//   5. torn implies unwritten, and nothing is written after the torn bytes
//      until they are cut off (the file ends at its last whole command).
//   6. lost_in_file <= changes_lost; while they differ a rewrite is
//      scheduled or running, and the writers' replies wait for it.
//   7. A failed background sync (bio_fsync_errno) keeps last_write_status
//      at C_ERR until a sync handed out after it succeeds with the buffer
//      written; write commands are refused meanwhile (MISCONF). Under
//      always a failed write or sync ends the process before any reply it
//      covers leaves: that policy has no write-failed state.
//   8. `buf` is written whole and in order: a reply that depends on its bytes
//      leaves only after they are in the file as the fsync policy promises.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "define/define.h"
#include "util/error.h"
#include "util/owner.h"

namespace velk::engine {

struct aofManifest;
struct AofSyncer;
struct AofRewriteState;

inline constexpr int AOF_OFF = 0;
inline constexpr int AOF_ON = 1;
inline constexpr int AOF_WAIT_REWRITE = 2;

inline constexpr int AOF_FSYNC_NO = 0;
inline constexpr int AOF_FSYNC_ALWAYS = 1;
inline constexpr int AOF_FSYNC_EVERYSEC = 2;

// Every field is the event-loop thread's, but `rewrite_done`, which the
// rewrite's thread sets; the sync worker's and the rewrite task's own
// records (persist/) guard their fields with their own locks.
struct AofState {
  // Made and ended where the sync worker's type is whole (persist/).
  AofState();
  ~AofState();
  AofState(const AofState&) = delete;
  AofState& operator=(const AofState&) = delete;

  // Configuration as taken at start-up and by CONFIG SET.
  VELK_LOOP_ONLY bool enabled = false;
  VELK_LOOP_ONLY int fsync = AOF_FSYNC_NO;
  VELK_LOOP_ONLY std::string filename, dirname;
  VELK_LOOP_ONLY bool no_fsync_on_rewrite = false;

  // The state (see above) and the file written now.
  VELK_LOOP_ONLY int state = AOF_OFF;
  VELK_LOOP_ONLY int fd = -1;
  VELK_LOOP_ONLY int selected_db = -1;  // the database the buffer's commands run in
  VELK_LOOP_ONLY std::string buf;       // commands not yet written to `fd`
  VELK_LOOP_ONLY int64_t current_size = 0, rewrite_base_size = 0;
  VELK_LOOP_ONLY int64_t last_incr_size = 0, last_incr_fsync_offset = 0;
  VELK_LOOP_ONLY int64_t flush_postponed_start = 0;
  VELK_LOOP_ONLY uint64_t commands_at_flush = 0;  // the command count at the last flush
  // Where the buffer's open MULTI starts, and whether the rest of that
  // block is left out (a part of it could not be added).
  VELK_LOOP_ONLY size_t multi_mark = 0;
  VELK_LOOP_ONLY bool in_multi = false, multi_lost = false;

  // Writes and syncs: the last outcome and its error.
  VELK_LOOP_ONLY int last_write_status = define::C_OK;
  VELK_LOOP_ONLY util::Error last_write_err;
  VELK_LOOP_ONLY int64_t last_fsync = 0;
  VELK_LOOP_ONLY uint64_t delayed_fsync = 0;
  VELK_LOOP_ONLY int32_t bio_fsync_errno = 0;
  // A write of the buffer failed: the buffer keeps every byte of it (their
  // replies wait at the reply gate) and is written again once a second. When
  // the short write's bytes could not be cut off the file, `torn` is set and
  // nothing is written after them until they are.
  VELK_LOOP_ONLY bool unwritten = false, torn = false;
  VELK_LOOP_ONLY int64_t write_failed_at = 0, write_error_logged_at = 0;
  // Under always: the sync worker, and whether a sync was left out while a
  // rewrite ran (the catch-up is logged).
  VELK_LOOP_ONLY std::unique_ptr<AofSyncer> syncer;
  VELK_LOOP_ONLY bool sync_skipped = false;
  // A file written before the current one waits for its sync on the sync
  // worker.
  VELK_LOOP_ONLY bool retired_unsynced = false;

  // Changes the buffer could not take for want of memory, counted, and how
  // many of them the installed base holds (its rewrite cut after them):
  // while they differ the replies of writes wait (net/replygate.h).
  VELK_LOOP_ONLY uint64_t changes_lost = 0, lost_in_file = 0;
  bool ChangesMissing() const { return changes_lost != lost_in_file; }

  // The rewrite: its task record while one runs (`child_pid` set), the
  // flag its thread sets when done, and when the next one starts.
  VELK_LOOP_ONLY std::shared_ptr<AofRewriteState> rewrite;
  VELK_LOOP_ONLY int child_pid = -1;
  VELK_SHARED_ATOMIC std::atomic<int32_t> rewrite_done{0};
  VELK_LOOP_ONLY bool rewrite_scheduled = false;
  // A rewrite that failed is started again by the cron from this time on.
  VELK_LOOP_ONLY int64_t rewrite_retry_at = 0;
  VELK_LOOP_ONLY int64_t rewrite_time_last = 0, rewrite_time_start = 0;
  VELK_LOOP_ONLY int lastbgrewrite_status = define::C_OK;
  VELK_LOOP_ONLY std::list<std::string> rewrite_buf_blocks;

  // The file set: its manifest, and its locks (its lock file and its
  // directory) while held, with why they were last refused.
  VELK_LOOP_ONLY aofManifest* manifest = nullptr;
  VELK_LOOP_ONLY int lock_fd = -1, dir_lock_fd = -1;
  VELK_LOOP_ONLY std::string lock_path, lock_err;
};

}  // namespace velk::engine
