#pragma once
// persist/: the byte stream (rio), the snapshot encoding of values and the
// commands built on it (OBJECT, DUMP, RESTORE, MIGRATE), the snapshot file
// with the fork-free background save (BGSAVE) and loading at start, the
// append-only file (aof.h: manifest, feed, loading, BGREWRITEAOF), and
// the background job workers with lazy freeing. It may call
// keyspace/ for lookups and key changes, types/ to build and walk values,
// net/ for replies and the connections MIGRATE opens, and command/ to
// rewrite the propagated command; nothing below it includes this folder.
#include "engine/persist/rdb.h"
#include "engine/persist/rio.h"

namespace velk::engine {

struct Client;
struct Engine;

void execObject(Client* c);
void execDump(Client* c);
// RESTORE and RESTORE-ASKING.
void execRestore(Client* c);
void execMigrate(Client* c);
void execBGSave(Client* c);
void execBgRewriteAof(Client* c);

// Sends to the file and the replicas the state the keys changed from `from`
// on (TouchedKeys) are in now: DEL for a key that is gone, else RESTORE of
// its whole value with its expiry; nothing for a key the command made and
// that is gone again. False when a state could not be made or a change
// named no key.
bool PropagateKeyStates(Engine& e, size_t from);

// Loads the append-only files or the snapshot at start, whichever the
// settings name.
util::Error LoadDataFromDisk(Engine& e);

// Installs the append-only feed of the request path and the keyspace hooks
// of the background save and lazy freeing.
void InstallPersistServices();

// The migrate link cache.
inline constexpr size_t MIGRATE_SOCKET_CACHE_ITEMS = 64;
inline constexpr int64_t MIGRATE_SOCKET_CACHE_TTL = 10;
void migrateCloseSocket(Engine& e, const std::string& host, int port);

struct CommandRows;
// Adds the rows of the persistence commands to the table's rows.
void RegisterPersistCommands(CommandRows& rows);

}  // namespace velk::engine
