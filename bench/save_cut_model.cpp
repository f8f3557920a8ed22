// The save and replication model, long: many seeds of the workload that the
// end-to-end test SaveCutModel runs short, against the server this build
// made. Settings come from the same VELK_MODEL_* variables.
//
// Usage: save_cut_model [first-seed [seeds [snapshot|replica|both]]]
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "model/save_cut_model.h"

namespace {

using velk::model::Outcome;
using velk::model::Settings;

bool report(const char* run, const Settings& s, const Outcome& o, double seconds) {
  std::cout << (o.ok ? "ok   " : "FAIL ") << run << " seed " << s.seed << ": " << o.sent << " commands, " << o.inSave
            << " during a save, " << o.compared << " keys compared, " << seconds << " s\n";
  if (!o.ok) std::cout << o.report;
  return o.ok;
}

template <typename F>
bool timed(const char* run, const Settings& s, F f) {
  auto start = std::chrono::steady_clock::now();
  Outcome o = f(s);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return report(run, s, o, took.count());
}

}  // namespace

int main(int argc, char** argv) {
  Settings base = velk::model::SettingsFromEnv({});
  uint64_t first = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
  uint64_t seeds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20;
  std::string which = argc > 3 ? argv[3] : "both";
  int failed = 0;
  for (uint64_t seed = first; seed < first + seeds; seed++) {
    Settings s = base;
    s.seed = seed;
    if (which != "replica") failed += !timed("snapshot-cut", s, velk::model::RunSnapshotCut);
    if (which != "snapshot") failed += !timed("replica-sync", s, velk::model::RunReplicaSync);
  }
  std::cout << failed << " runs failed\n";
  return failed == 0 ? 0 : 1;
}
