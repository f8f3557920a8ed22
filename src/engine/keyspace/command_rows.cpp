// The rows of the keyspace commands: name, arity, flags, key positions, handler.
#include "engine/command/command_rows.h"
#include "engine/keyspace/generic.h"

namespace velk::engine {

// Hands one table of rows to AddCommandRows, tying the commands that work on keys of any type to
// their handlers. The table is static, so its rows outlive the call. Arity counts the command
// name, and a negative one is a minimum: EXPIRE's 3 is name, key and time, while DEL's -2 needs at
// least one key. Key positions are first, last and step, so 1, -1, 1 makes every argument a key,
// 1, 2, 1 covers source and destination, and zeros mean no key argument, as for the KEYS pattern.
void RegisterKeyspaceCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      { 24, "COPY", -3, "write deny-oom @keyspace", 1, 2, 1, execLCopy, nullptr},
      { 28, "DEL", -2, "write @keyspace", 1, -1, 1, execDel, nullptr},
      { 35, "EXISTS", -2, "readonly fast @keyspace", 1, -1, 1, execExists, nullptr},
      { 36, "EXPIRE", 3, "write fast @keyspace", 1, 1, 1, execExpire, nullptr},
      { 37, "EXPIREAT", 3, "write fast @keyspace", 1, 1, 1, execExpireAt, nullptr},
      { 75, "KEYS", 2, "readonly sort-for-script @keyspace @dangerous", 0, 0, 0, execKeys, nullptr},
      { 94, "MOVE", 3, "write fast @keyspace", 1, 1, 1, execMove, nullptr},
      { 99, "PERSIST", 2, "write fast @keyspace", 1, 1, 1, execPersist, nullptr},
      {100, "PEXPIRE", 3, "write fast @keyspace", 1, 1, 1, execPExpire, nullptr},
      {101, "PEXPIREAT", 3, "write fast @keyspace", 1, 1, 1, execPExpireAt, nullptr},
      {110, "PTTL", 2, "random fast @keyspace", 1, 1, 1, execPTTL, nullptr},
      {114, "RANDOMKEY", 1, "readonly random @keyspace", 0, 0, 0, execRandomKey, nullptr},
      {115, "RENAME", 3, "write @keyspace", 1, 2, 1, execRename, nullptr},
      {116, "RENAMENX", 3, "write fast @keyspace", 1, 2, 1, execRenameNX, nullptr},
      {128, "SCAN", -2, "readonly random @keyspace", 0, 0, 0, execScan, nullptr},
      {161, "TOUCH", -2, "readonly fast @keyspace", 1, -1, 1, execTouch, nullptr},
      {162, "TTL", 2, "random fast @keyspace", 1, 1, 1, execTTL, nullptr},
      {163, "TYPE", 2, "readonly fast @keyspace", 1, 1, 1, execType, nullptr},
      {164, "UNLINK", -2, "write @keyspace", 1, -1, 1, execUnlink, nullptr},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

}  // namespace velk::engine
