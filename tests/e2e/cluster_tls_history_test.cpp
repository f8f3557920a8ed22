// Slot moves under writes confirmed by WAIT 1, the bus and replication
// over TLS with client certificates, the source killed in one move and the
// target in the next: the restarted node rejoins, its move resumes from its
// nodes file, the nodes agree on one view and writes are confirmed again
// within a bound, and every confirmed write is kept. VELK_HISTORY_SEED and
// the other VELK_HISTORY_* variables choose another run; bench/
// cluster_history.sh runs it long.
#include <iostream>

#include <gtest/gtest.h>

#include "model/cluster_history.h"

namespace velk::test {
namespace {

TEST(ClusterHistory, TlsMovesThroughKillsOfSourceAndTarget) {
  model::HistorySettings s = model::HistorySettingsFromEnv({});
  model::HistoryOutcome o = model::RunClusterHistory(s);
  std::cout << o.report.substr(0, o.report.find('\n')) << "\n";
  EXPECT_TRUE(o.ok) << o.report;
  EXPECT_EQ(o.kills, s.moves);
  EXPECT_GT(o.confirmed, 0) << "no write was confirmed";
}

}  // namespace
}  // namespace velk::test
