// The save and replication model, short: a seeded random workload of every
// replicated command while a background save runs. VELK_MODEL_SEED and
// VELK_MODEL_COMMANDS choose another run; bench/save_cut_model.sh runs it long.
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/save_cut_model.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

TEST(SaveCutModel, EveryReplicatedCommandHasAGenerator) {
  ServerProcess s;
  ASSERT_TRUE(s.Start()) << s.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  std::vector<std::string> names = model::ReplicatingCommands(c);
  ASSERT_GT(names.size(), 90u) << joined(names);
  EXPECT_EQ(joined(model::WithoutGenerator(names)), "") << "replicated commands without a generator";
  EXPECT_EQ(joined(model::StaleGenerators(names)), "") << "generators of commands the table no longer has";
  // A command the table gained is named; one it lost names its generator.
  names.push_back("NEWWRITE");
  EXPECT_EQ(joined(model::WithoutGenerator(names)), "NEWWRITE");
  std::erase(names, "SPOP");
  EXPECT_EQ(joined(model::StaleGenerators(names)), "SPOP");
}

void check(const model::Settings& s, const model::Outcome& o, int atLeastCompared) {
  std::cout << o.report.substr(0, o.report.find('\n')) << "\n";
  EXPECT_TRUE(o.ok) << o.report;
  // Most of the workload ran while the save did.
  EXPECT_GE(o.inSave * 2, o.sent) << o.report;
  EXPECT_GE(o.sent, s.commands) << o.report;
  EXPECT_GE(o.compared, atLeastCompared) << o.report;
}

TEST(SaveCutModel, SnapshotHoldsTheKeyspaceAtItsCut) {
  // Two rounds: the second save follows a saved one, as every later one
  // does; the bench runs three.
  model::Settings shortRun;
  shortRun.rounds = 2;
  model::Settings s = model::SettingsFromEnv(shortRun);
  // The cut holds every filler key.
  check(s, model::RunSnapshotCut(s), s.filler);
}

TEST(SaveCutModel, ReplicaSyncedDuringTheWorkloadEqualsItsMaster) {
  model::Settings s = model::SettingsFromEnv({});
  // A late FLUSHDB may have emptied a database.
  check(s, model::RunReplicaSync(s), 20);
}

}  // namespace
}  // namespace velk::test
