// The rows of the administration commands: name, arity, flags, key positions, handler.
#include "engine/command/command_rows.h"
#include "engine/admin/admin.h"

namespace velk::engine {

// Hands the administration rows to the command table as constant data with static storage. Arity
// counts the command's own name: SWAPDB's 3 means two arguments, while CONFIG's -2 means at least
// one, which is why execConfig may read its subcommand unchecked. WATCH alone has fixed key
// positions, and 1, -1, 1 makes every word after the name a key; MEMORY supplies a key function
// instead. CONFIG, EXEC and SHUTDOWN also carry an effects function, and CONFIG a redact function.
// Rows that stop early leave their remaining fields at the defaults.
void RegisterAdminCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      { 22, "COMMAND", 0, "allow-loading allow-stale random @connection", 0, 0, 0, execCommand, nullptr},
      { 23, "CONFIG", -2, "admin no-script allow-loading allow-stale snapshot", 0, 0, 0, execConfig, nullptr, configEffects, configRedact},
      { 25, "DBSIZE", 1, "readonly fast @keyspace", 0, 0, 0, execDBSize, nullptr},
      { 29, "DISCARD", 1, "no-script fast allow-loading allow-stale stream tx-control @transaction", 0, 0, 0, execDiscard, nullptr},
      { 34, "EXEC", 1, "no-script skip-slowlog allow-loading allow-stale stream tx-control tx-exec @transaction", 0, 0, 0, execExec, nullptr, execEffects},
      { 39, "FLUSHALL", -1, "write @keyspace @dangerous", 0, 0, 0, execFlushAll, nullptr},
      { 40, "FLUSHDB", -1, "write @keyspace @dangerous", 0, 0, 0, execFlushDB, nullptr},
      { 74, "INFO", -1, "allow-loading allow-stale random @dangerous", 0, 0, 0, execInfo, nullptr},
      { 76, "LASTSAVE", 1, "random fast allow-loading allow-stale @admin @dangerous", 0, 0, 0, execLastSave, nullptr},
      { 81, "LOLWUT", 0, "readonly fast", 0, 0, 0, execLolwut, nullptr},
      { 90, "MEMORY", -2, "readonly random", 0, 0, 0, execMemory, memoryGetKeys},
      { 93, "MONITOR", 1, "admin no-script allow-loading allow-stale subscribes", 0, 0, 0, execMonitor, nullptr},
      { 97, "MULTI", 1, "no-script fast allow-loading allow-stale stream tx-control tx-open @transaction", 0, 0, 0, execMulti, nullptr},
      {127, "SAVE", 1, "admin no-script snapshot", 0, 0, 0, execSave, nullptr},
      {137, "SHUTDOWN", -1, "admin no-script allow-loading allow-stale shutdown snapshot", 0, 0, 0, execShutdown, nullptr, shutdownEffects},
      {143, "SLOWLOG", -2, "admin random allow-loading allow-stale", 0, 0, 0, execSlowLog, nullptr},
      {157, "SWAPDB", 3, "write fast @keyspace @dangerous", 0, 0, 0, execSwapDB, nullptr},
      {160, "TIME", 1, "random fast allow-loading allow-stale", 0, 0, 0, execTime, nullptr},
      {166, "UNWATCH", 1, "no-script fast allow-loading allow-stale @transaction", 0, 0, 0, execUnWatch, nullptr},
      {167, "VERSION", 0, "readonly fast", 0, 0, 0, execVersion, nullptr},
      {169, "WATCH", -2, "no-script fast allow-loading allow-stale tx-control @transaction", 1, -1, 1, execWatch, nullptr},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

}  // namespace velk::engine
