#pragma once
// Set values and the set commands.
//
// A set of integers starts as an intset and moves once and for all to a
// table of members when a non-integer member arrives or it passes 512
// members.
#include <cstdint>
#include <string>
#include <string_view>

#include "datastruct/dict/dict.h"
#include "datastruct/intset/intset.h"
#include "engine/keyspace/entry.h"

namespace velk::engine {

struct Client;

inline constexpr int64_t set_max_intset_entries = 512;

inline constexpr int SET_OP_UNION = 0;
inline constexpr int SET_OP_DIFF = 1;
inline constexpr int SET_OP_INTER = 2;
inline constexpr int64_t SPOP_MOVE_STRATEGY_MUL = 5;
inline constexpr int64_t SRANDMEMBER_SUB_STRATEGY_MUL = 3;

// True when the text is the canonical decimal of a signed 64-bit integer
// (no '+', no leading zero, not "-0", no blanks); *out gets the value.
bool setParseInteger(std::string_view s, int64_t* out);

DataEntry* createIntsetObject();
DataEntry* createSetObject();
// The empty set suited to `value` as a first member (not added).
DataEntry* setTypeCreate(std::string_view value);
int setTypeAdd(DataEntry* o, std::string_view value);
bool setTypeRemove(DataEntry* o, std::string_view value);
bool setTypeIsMember(const DataEntry* o, std::string_view value);
uint64_t setTypeSize(const DataEntry* o);
// A random member: returns the encoding; a table member goes to *strele,
// an intset member to *llele.
int8_t setTypeRandomElement(const DataEntry* o, std::string_view* strele, int64_t* llele);
void setTypeConvert(DataEntry* o, int8_t enc);

// A walk over a set's members; the set must not change while it runs.
struct setTypeIterator {
  const DataEntry* de = nullptr;
  int8_t encoding = 0;
  int64_t ii = 0;
  dict::ConstDictIterator di;
};

setTypeIterator NewSetTypeInitIterator(const DataEntry* de);
// The next member as setTypeRandomElement writes it; -1 at the end.
int setTypeNext(setTypeIterator* si, std::string_view* str, int64_t* llele);
// The next member as bytes (an integer written into buf); false at the end.
bool setTypeNextView(setTypeIterator* si, std::string_view* out, char (&buf)[kLongStrSize]);
void setTypeReleaseIterator(setTypeIterator* si);

// Commands.
void execSAdd(Client* c);
void execSRem(Client* c);
void execSCard(Client* c);
void execSIsMember(Client* c);
void execSMove(Client* c);
void execSPop(Client* c);
void execSRandMember(Client* c);
void execSInter(Client* c);
void execSInterStore(Client* c);
void execSUnion(Client* c);
void execSUnionStore(Client* c);
void execSDiff(Client* c);
void execSDiffStore(Client* c);
void execSScan(Client* c);

struct CommandRows;
// Adds the rows of the set commands to the table's rows.
void RegisterSetCommands(CommandRows& rows);

}  // namespace velk::engine
