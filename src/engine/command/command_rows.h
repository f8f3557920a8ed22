#pragma once
// A command's registration row, and the rows of every family gathered before
// they fill a table. Each family adds its own rows; the table is filled once,
// in id order.
#include <span>
#include <vector>

#include "engine/command/commands.h"

namespace velk::engine {

struct CommandRow {
  int id;  // the command's place in the table
  const char* name;
  int arity;
  const char* flags;  // flag words separated by blanks
  int firstKey, lastKey, stepCount;
  CommandProc proc;
  GetKeysProc getKeys;
  EffectsProc effects = nullptr;  // narrows the flags' effects by the arguments
  RedactProc redact = nullptr;    // hides the secrets among the arguments
  MemberArg member = {};          // where a sorted-set member is named
};

// The rows of the families, in the order they were added.
struct CommandRows {
  std::vector<CommandRow> rows;
};

inline void AddCommandRows(CommandRows& into, std::span<const CommandRow> rows) {
  into.rows.insert(into.rows.end(), rows.begin(), rows.end());
}

}  // namespace velk::engine
