#pragma once
// Replication's working state, owned by repl/ and held by the engine record
// as Engine::repl: the replicas and the backlog of the master side, the link
// and transfer of the replica side, and a FAILOVER in progress.
#include <cstdint>
#include <list>
#include <string>

#include "engine/core/engine.h"
#include "util/fd.h"
#include "util/tempfile.h"

namespace velk::engine {

struct Client;
struct Connection;

struct ReplState {
  std::string replid2;
  int64_t second_replid_offset = -1;
  int64_t repl_backlog_size = 0, repl_backlog_idx = 0, repl_backlog_off = 0;
  int repl_good_slaves_count = 0;
  int64_t repl_transfer_lastio = 0;
  Connection* repl_transfer_s = nullptr;
  // The file a full transfer is received into: closed, and removed unless
  // renamed into place, when the transfer ends.
  util::Fd repl_transfer_fd;
  util::TempFile repl_transfer_tmpfile;
  int64_t repl_transfer_size = 0, repl_transfer_read = 0, repl_transfer_last_fsync_off = 0;
  int64_t repl_last_start_time = 0, repl_last_repl_time = 0;
  std::string repl_last_master_addr;
  int master_port = 0;
  std::string master_replid;
  int64_t master_initial_offset = -1;
  // Cron runs, the end-mark transfer, the last keep-alive to the master,
  // and a scratch buffer for the stream.
  int64_t replication_cron_loops = 0;
  bool repl_usemark = false;
  char repl_eofmark[40] = {};
  char repl_lastbytes[40] = {};
  int64_t repl_newline_sent = 0;
  std::string repl_scratch;
  int64_t failover_end_time = 0;
  bool force_failover = false;
  std::string target_replica_host;
  int target_replica_port = 0;
};

}  // namespace velk::engine
