#pragma once
// A seeded random workload of every replicated command, run while a
// background save streams the keyspace: the saved file must hold the
// keyspace as it was when the save started, and a replica whose full sync
// ran meanwhile must end equal to its master.
#include <cstdint>
#include <string>
#include <vector>

#include "support/resp.h"

namespace velk::model {

struct Settings {
  uint64_t seed = 20240601;
  int commands = 700;       // random commands while a save runs, per round
  int rounds = 3;           // run A: saves, each compared with its cut
  int warmup = 80;          // random commands before each save starts
  int filler = 2500;        // plain keys that make the save last
  int saverDelayUs = 1500;  // the saver's sleep per record
  bool shortTtls = true;    // keys that expire while the save runs
  std::vector<std::string> skip;  // generators left out, to tell faults apart
};

// `base` with VELK_MODEL_SEED, VELK_MODEL_COMMANDS, VELK_MODEL_WARMUP,
// VELK_MODEL_FILLER, VELK_MODEL_SAVER_DELAY_US, VELK_MODEL_SHORT_TTLS (0 or
// 1), VELK_MODEL_ROUNDS and VELK_MODEL_SKIP (command names, comma separated)
// applied when set.
Settings SettingsFromEnv(Settings base);

struct Outcome {
  bool ok = false;
  std::string report;  // the seed, counts and, on a failure, what differs
  int sent = 0;        // random commands sent during the run
  int inSave = 0;      // of them, sent and answered while the save ran
  int compared = 0;    // keys compared
};

// The commands the server flags write or may_replicate, from COMMAND.
std::vector<std::string> ReplicatingCommands(test::RespClient& c);
// Of `names`, those that have no generator and are not excluded.
std::vector<std::string> WithoutGenerator(const std::vector<std::string>& names);
// Generators whose command is not among `names` (the table lost it).
std::vector<std::string> StaleGenerators(const std::vector<std::string>& names);

// Run A, in rounds: BGSAVE, the keyspace captured in the same pipeline, the
// workload while the save runs, then a server loaded from the file compared
// with the captured keyspace.
Outcome RunSnapshotCut(const Settings& s);
// Run B: a replica's full sync started, the workload while its snapshot is
// written, the replica compared with its master; then a BGSAVE with the
// replica online, the workload again, and the same comparison.
Outcome RunReplicaSync(const Settings& s);

}  // namespace velk::model
