#pragma once
// The append-only file's working state, owned by persist/ and held by the
// engine record as Engine::aof.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "define/define.h"
#include "engine/core/engine.h"
#include "engine/persist/aof_sync.h"
#include "util/error.h"

namespace velk::engine {

struct aofManifest;

struct AofState {
  bool aof_enabled = false;
  int aof_fsync = AOF_FSYNC_NO;
  std::string aof_filename, aof_dirname;
  bool aof_no_fsync_on_rewrite = false;
  int64_t aof_last_incr_size = 0, aof_last_incr_fsync_offset = 0;
  int aof_selected_db = -1;
  int64_t aof_last_fsync = 0, aof_rewrite_time_last = 0, aof_rewrite_time_start = 0;
  int aof_lastbgrewrite_status = define::C_OK;
  uint64_t aof_delayed_fsync = 0;
  int32_t aof_bio_fsync_errno = 0;
  aofManifest* aof_manifest = nullptr;
  std::list<std::string> aof_rewrite_buf_blocks;
  // Under always: the sync worker, and whether a sync was left out while a
  // rewrite ran (the catch-up is logged).
  std::unique_ptr<AofSyncer> syncer;
  bool aof_sync_skipped = false;
  // A file written before the current one waits for its sync on the sync
  // worker.
  bool aof_retired_unsynced = false;
  // The locks on the file set (its lock file and its directory), while
  // held, and why it was last refused.
  int aof_lock_fd = -1, aof_dir_lock_fd = -1;
  std::string aof_lock_path, aof_lock_err;
  uint64_t aof_commands_at_flush = 0;  // the command count at the last flush
  // A write of the buffer failed: the buffer keeps every byte of it (their
  // replies wait at the reply gate) and is written again once a second. When the
  // short write's bytes could not be cut off the file, `aof_torn` is set
  // and nothing is written after them until they are.
  bool aof_unwritten = false, aof_torn = false;
  int64_t aof_write_failed_at = 0, aof_write_error_logged_at = 0;
  // Where the buffer's open MULTI starts, and whether the rest of that
  // block is left out (a part of it could not be added).
  size_t multi_mark = 0;
  bool in_multi = false, multi_lost = false;
};

}  // namespace velk::engine
