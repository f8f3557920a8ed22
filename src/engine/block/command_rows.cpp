// The rows of the blocking commands: name, arity, flags, key positions, handler.
#include "engine/command/command_rows.h"
#include "engine/block/block.h"

namespace velk::engine {

// The three numbers after the flags are the first key, the last key and the step. A last key of -2
// counts from the end and leaves out the time-out: in BLPOP a b 0 it is b. Arity -3 means at least
// three arguments, so waitKeys has at least one key.
void RegisterBlockingCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      { 11, "BLMOVE", 6, "write blocks @list @blocking", 1, 2, 1, execBLMove, nullptr},
      { 12, "BLPOP", -3, "write no-script blocks @list @blocking", 1, -2, 1, execBLPop, nullptr},
      { 13, "BRPOP", -3, "write no-script blocks @list @blocking", 1, -2, 1, execBRPop, nullptr},
      { 14, "BRPOPLPUSH", 4, "write deny-oom no-script blocks @list @blocking", 1, 2, 1, execBRPopLPush, nullptr},
      { 15, "BZPOPMAX", -3, "write fast no-script blocks @sortedset @blocking", 1, -2, 1, execBZpopMax, nullptr},
      { 16, "BZPOPMIN", -3, "write fast no-script blocks @sortedset @blocking", 1, -2, 1, execBZpopMin, nullptr},
      {168, "WAIT", 3, "no-script blocks @keyspace", 0, 0, 0, execWait, nullptr},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

}  // namespace velk::engine
