#pragma once
// HyperLogLog values (OBJ_LOGLOG) and the PF commands.
#include "engine/keyspace/entry.h"

namespace velk::engine {

struct Client;

// A new, empty counter value.
DataEntry* createHLLObject();

void execPfadd(Client* c);
void execPfcount(Client* c);
void execPfmerge(Client* c);
void execPfdebug(Client* c);
void execPfselftest(Client* c);

struct CommandRows;
// Adds the rows of the HyperLogLog commands to the table's rows.
void RegisterHyperLogLogCommands(CommandRows& rows);

}  // namespace velk::engine
