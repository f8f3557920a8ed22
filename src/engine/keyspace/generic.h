#pragma once
// Generic key commands (DEL, EXPIRE, RENAME, SCAN, ...) and their workers;
// the numeric argument readers come with it (command/args.h).
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/command/args.h"
#include "util/number.h"
#include "util/strconv.h"

namespace velk::engine {

struct Client;
struct DB;
struct DataEntry;

// Overflow-safe expiry arithmetic: `base` plus `t` in `unit`, in ms. False
// when the product or the sum leaves the signed 64-bit range.
bool ExpireTimeToMs(int64_t base, int64_t t, int unit, int64_t* out);

// The type name TYPE reports.
std::string_view TypeName(const DataEntry* e);

// Workers.
void delGenericCommand(Client* c, bool lazy);
void ttlGenericCommand(Client* c, bool ms);
void expireGenericCommand(Client* c, int64_t base, int unit);
void renameGenericCommand(Client* c, bool nx);
// The walk shared by SCAN, HSCAN, SSCAN and ZSCAN: `o` is the scanned value
// (null for the keyspace); options start after the cursor.
void scanGenericCommand(Client* c, const DataEntry* o, uint64_t cursor);
// Parses a SCAN cursor; replies "invalid cursor" on failure.
int parseScanCursorOrReply(Client* c, std::string_view s, uint64_t* cursor);
// A random live key (bounded redraws), or false for an empty database.
bool dbRandomKey(DB* db, std::string* key);

// Command handlers.
void execDel(Client* c);
void execUnlink(Client* c);
void execExists(Client* c);
void execTouch(Client* c);
void execType(Client* c);
void execTTL(Client* c);
void execPTTL(Client* c);
void execPersist(Client* c);
void execExpire(Client* c);
void execPExpire(Client* c);
void execExpireAt(Client* c);
void execPExpireAt(Client* c);
void execRename(Client* c);
void execRenameNX(Client* c);
void execMove(Client* c);
void execLCopy(Client* c);
void execRandomKey(Client* c);
void execKeys(Client* c);
void execScan(Client* c);

struct CommandRows;
// Adds the rows of the keyspace commands to the table's rows.
void RegisterKeyspaceCommands(CommandRows& rows);

}  // namespace velk::engine
