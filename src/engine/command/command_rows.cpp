// The rows of the connection commands: name, arity, flags, key positions, handler.
#include "engine/command/command_rows.h"
#include "engine/command/call.h"

namespace velk::engine {

void RegisterConnectionCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      { 17, "CLIENT", -2, "admin no-script allow-loading allow-stale random pauses @connection", 0, 0, 0, execClient, nullptr, clientEffects},
      { 31, "ECHO", 2, "fast @connection", 0, 0, 0, execEcho, nullptr},
      { 55, "HELLO", -1, "no-auth no-script fast @connection", 0, 0, 0, execHello, nullptr, nullptr, helloRedact},
      {107, "PING", -1, "allow-stale link subscribed deny-misconf @fast @connection", 0, 0, 0, execPing, nullptr},
      {131, "SELECT", 2, "allow-loading fast allow-stale stream @keyspace", 0, 0, 0, execSelect, nullptr},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

}  // namespace velk::engine
