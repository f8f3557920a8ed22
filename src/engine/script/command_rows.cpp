// The rows of the scripting commands: name, arity, flags, key positions, handler.
#include "engine/command/command_rows.h"
#include "engine/script/script.h"

namespace velk::engine {

void RegisterScriptingCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      { 32, "EVAL", -3, "no-script skip-monitor may-replicate script @scripting", 0, 0, 0, execEval, evalGetKeys},
      { 33, "EVALSHA", -3, "no-script skip-monitor may-replicate script @scripting", 0, 0, 0, execEval, evalGetKeys},
      {130, "SCRIPT", -2, "no-script may-replicate @scripting", 0, 0, 0, execScript, nullptr},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

}  // namespace velk::engine
