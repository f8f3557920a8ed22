// The cluster history, long: many seeds of the slot moves through kills of
// their source and target that the end-to-end test ClusterHistory runs
// short, against the server this build made. Settings come from the same
// VELK_HISTORY_* variables; more moves by default.
//
// Usage: cluster_history [first-seed [seeds]]
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "model/cluster_history.h"

int main(int argc, char** argv) {
  velk::model::HistorySettings defaults;
  defaults.moves = 12;
  velk::model::HistorySettings base = velk::model::HistorySettingsFromEnv(defaults);
  uint64_t first = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
  uint64_t seeds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10;
  int failed = 0;
  for (uint64_t seed = first; seed < first + seeds; seed++) {
    velk::model::HistorySettings s = base;
    s.seed = seed;
    auto start = std::chrono::steady_clock::now();
    velk::model::HistoryOutcome o = velk::model::RunClusterHistory(s);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::cout << (o.ok ? "ok   " : "FAIL ") << o.report.substr(0, o.report.find('\n')) << ", " << took.count()
              << " s\n";
    if (!o.ok) std::cout << o.report;
    failed += !o.ok;
  }
  std::cout << failed << " runs failed\n";
  return failed == 0 ? 0 : 1;
}
