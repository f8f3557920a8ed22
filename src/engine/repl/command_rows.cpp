// The rows of the replication commands: name, arity, flags, key positions, handler.
#include "engine/command/command_rows.h"
#include "engine/repl/repl.h"

namespace velk::engine {

// Hands the command table the replication rows from a static constexpr array. REPLICAOF and
// SLAVEOF share one handler, as do SYNC and PSYNC. The arity of 3 lets Replicaof read argv[1] and
// argv[2] unchecked, while REPLCONF takes any number of arguments, checks its pairs itself and
// also names replconfEffects.
void RegisterReplicationCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      { 38, "FAILOVER", -1, "admin no-script allow-stale pauses replication", 0, 0, 0, execFailover, nullptr},
      {117, "REPLCONF", -1, "admin no-script allow-loading allow-stale link ack", 0, 0, 0, execReplConf, nullptr, replconfEffects},
      {118, "REPLICAOF", 3, "admin no-script allow-stale replication", 0, 0, 0, execReplicaof, nullptr},
      {121, "ROLE", 1, "no-script allow-loading allow-stale fast @dangerous", 0, 0, 0, execRole, nullptr},
      {142, "SLAVEOF", 3, "admin no-script allow-stale replication", 0, 0, 0, execReplicaof, nullptr},
      {158, "SYNC", 1, "admin no-script snapshot replication", 0, 0, 0, execSync, nullptr},
      {159, "PSYNC", -1, "admin no-script snapshot replication", 0, 0, 0, execSync, nullptr},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

}  // namespace velk::engine
