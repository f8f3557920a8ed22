// The rows of the persistence commands: name, arity, flags, key positions, handler.
#include "engine/command/command_rows.h"
#include "engine/persist/aof.h"
#include "engine/persist/persist.h"

namespace velk::engine {

// Registers the persistence commands by handing a constant table to AddCommandRows, each row tying
// a command name to its handler. The table has static storage, so it stays valid after the call
// returns. RESTORE and RESTORE-ASKING share execRestore and differ only in number, name and the
// cluster-asking flag.
void RegisterPersistCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      {  3, "BGREWRITEAOF", 1, "admin no-script snapshot", 0, 0, 0, execBgRewriteAof, nullptr},
      {  4, "BGSAVE", 1, "admin no-script snapshot", 0, 0, 0, execBGSave, nullptr},
      { 30, "DUMP", 2, "readonly random @keyspace", 1, 1, 1, execDump, nullptr},
      { 92, "MIGRATE", -6, "write random blocks migrates @keyspace @dangerous", 3, 3, 1, execMigrate, migrateGetKeys, nullptr, migrateRedact},
      { 98, "OBJECT", -2, "readonly random @keyspace", 2, 2, 1, execObject, nullptr},
      {119, "RESTORE", -4, "write deny-oom @keyspace @dangerous", 1, 1, 1, execRestore, nullptr},
      {120, "RESTORE-ASKING", -4, "write deny-oom cluster-asking @keyspace @dangerous", 1, 1, 1, execRestore, nullptr},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

}  // namespace velk::engine
