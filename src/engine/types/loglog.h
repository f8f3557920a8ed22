#pragma once
// HyperLogLog values (OBJ_LOGLOG) and the PF commands.
#include <string>
#include <string_view>

#include "engine/keyspace/entry.h"

namespace velk::engine {

struct Client;

// A new, empty counter value.
DataEntry* createHLLObject();

// A counter from its byte form, or null for bytes that are not a whole
// counter's layout; and a counter's byte form.
void* hllFromBytes(std::string_view bytes);
std::string hllToBytes(const void* counter);

void execPfadd(Client* c);
void execPfcount(Client* c);
void execPfmerge(Client* c);
void execPfdebug(Client* c);
void execPfselftest(Client* c);

struct CommandRows;
// Adds the rows of the HyperLogLog commands to the table's rows.
void RegisterHyperLogLogCommands(CommandRows& rows);

}  // namespace velk::engine
