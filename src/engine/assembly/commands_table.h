#pragma once
// The assembled command table: every family's rows, checked and registered.
#include <string>

#include "engine/command/command_rows.h"

namespace velk::engine {

// The rows of every family, in no particular order.
CommandRows AllCommandRows();
// Sorts rows by id and checks that ids run 0..n-1 with a handler each and
// that every row the server names itself (kRowNames) is there: the problem
// found, or empty.
std::string CheckCommandRows(CommandRows& rows);

}  // namespace velk::engine
