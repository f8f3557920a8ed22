#pragma once
// A history of slot moves under writes confirmed by WAIT 1, on a cluster of
// three masters and their replicas with the append-only file synced on
// every write, the bus and replication over TLS with client certificates
// (or plain TCP): each move kills the source or the target with SIGKILL at
// one of its steps and starts it again on its own files. After each
// restart the nodes must agree on one view, the restarted node keep the
// move it was part of (its nodes file), and writes be confirmed again on
// its slots, all within a bound; at the end every confirmed write reads
// back, and a moved slot's keys sit on its owner alone.
#include <cstdint>
#include <string>

namespace velk::model {

struct HistorySettings {
  uint64_t seed = 1;
  int moves = 2;              // slot moves, each with one kill: the source, the target, in turn
  int writers = 4;
  int64_t nodeTimeoutMs = 1000;
  bool tls = true;
  // Replicas may take a killed master's place; off, the killed node comes
  // back as itself and the move resumes from its nodes file.
  bool failover = false;
  int64_t boundMs = 20000;    // one view, and writes confirmed again, after a restart
  // Keys written to a slot before it moves, big enough for a MIGRATE batch
  // to take several TLS records.
  int fill = 120;
  std::string logDir;         // when set, the log of every run of every node lands here
};

// `base` with VELK_HISTORY_SEED, VELK_HISTORY_MOVES, VELK_HISTORY_WRITERS,
// VELK_HISTORY_NODE_TIMEOUT, VELK_HISTORY_TLS (0 or 1),
// VELK_HISTORY_FAILOVER (0 or 1), VELK_HISTORY_BOUND,
// VELK_HISTORY_FILL and VELK_HISTORY_LOGDIR applied when set.
HistorySettings HistorySettingsFromEnv(HistorySettings base);

struct HistoryOutcome {
  bool ok = false;
  std::string report;       // a line of figures, then what went wrong
  int64_t confirmed = 0;    // writes WAIT 1 confirmed, all read back at the end
  int kills = 0;
  int failovers = 0;        // kills after which a replica had taken the place
  int64_t slowestViewMs = 0;  // the longest wait for one view after a restart
  // With failovers: moved slots whose keys a promoted replica still holds
  // copies of (its master's deletions had not reached it).
  int orphans = 0;
};

HistoryOutcome RunClusterHistory(const HistorySettings& s);

}  // namespace velk::model
