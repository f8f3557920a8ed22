#pragma once
// String commands: GET, SET and its relatives, the range commands and the
// counters.
#include <cstdint>
#include <string>
#include <string_view>

namespace velk::engine {

struct Client;
struct DataEntry;

// SET and GETEX option bits.
inline constexpr int OBJ_NO_FLAGS = 0;
inline constexpr int OBJ_SET_NX = 8;
inline constexpr int OBJ_SET_XX = 16;
inline constexpr int OBJ_EX = 32;
inline constexpr int OBJ_PX = 64;
inline constexpr int OBJ_KEEPTTL = 128;
inline constexpr int OBJ_SET_GET = 256;
inline constexpr int OBJ_EXAT = 512;
inline constexpr int OBJ_PXAT = 1024;
inline constexpr int OBJ_PERSIST = 2048;

inline constexpr int COMMAND_GET = 0;
inline constexpr int COMMAND_SET = 1;

// Longest string a command may build.
inline constexpr int64_t STRING_MAX_SIZE = 536870912;


// Parses SET (mode COMMAND_SET, from word 3) or GETEX (COMMAND_GET, from
// word 2) options; replies the syntax error and returns C_ERR on a bad word.
// `expire` gets the index of the time argument, or 0.
int parseExtendedStringArgumentsOrReply(Client* c, int* flags, int* unit, int* expire, int mode);
// The store worker of SET, SETNX, SETEX and PSETEX. `okReply`/`abortReply`
// are raw protocol replies; empty means "+OK" and null.
void setGenericCommand(Client* c, int flags, std::string_view key, std::string_view val, int unit,
                       int expire, std::string_view okReply, std::string_view abortReply);
// GET's body; false after replying WRONGTYPE.
bool getGenericCommand(Client* c);
void incrDecrCommand(Client* c, int64_t incr);
void msetGenericCommand(Client* c, bool nx);

// A new string value from bytes (a HyperLogLog when the bytes are a valid
// counter of more than 16 bytes starting "HYLL").
DataEntry* createStringValue(std::string_view bytes);

void execGet(Client* c);
void execSet(Client* c);
void execSetNx(Client* c);
void execSetEx(Client* c);
void execPSetEx(Client* c);
void execGetex(Client* c);
void execGetDel(Client* c);
void execGetSet(Client* c);
void execMGet(Client* c);
void execMSet(Client* c);
void execMSetNX(Client* c);
void execAppend(Client* c);
void execSetRange(Client* c);
void execGetRange(Client* c);
void execStrLen(Client* c);
void execIncr(Client* c);
void execDecr(Client* c);
void execIncrBy(Client* c);
void execDecrBy(Client* c);
void execIncrByFloat(Client* c);

struct CommandRows;
// Adds the rows of the string commands to the table's rows.
void RegisterStringCommands(CommandRows& rows);

}  // namespace velk::engine
