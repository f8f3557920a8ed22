// The rows of the cluster commands: name, arity, flags, key positions, handler.
#include "engine/command/command_rows.h"
#include "engine/cluster/cluster.h"

namespace velk::engine {

void RegisterClusterCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      { 18, "ASKING", 1, "fast @keyspace", 0, 0, 0, execAsking, nullptr},
      { 19, "READONLY", 1, "fast @keyspace", 0, 0, 0, execReadOnly, nullptr},
      { 20, "READWRITE", 1, "fast @keyspace", 0, 0, 0, execReadWrite, nullptr},
      { 21, "CLUSTER", -2, "admin allow-stale random pauses replication", 0, 0, 0, clusterCommand, nullptr, clusterEffects},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

}  // namespace velk::engine
