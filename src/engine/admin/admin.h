#pragma once
// admin/: transactions (MULTI/EXEC/WATCH), MONITOR and SLOWLOG, and the
// administrative commands. It may call net/ (clients, replies), command/
// (the table and the call path), keyspace/ (databases) and acl/ (the
// permission re-check of EXEC), and the engine record of core/.
#include <string_view>

namespace velk::engine {

struct Client;
struct DB;

// Transactions.
void execMulti(Client* c);
void execExec(Client* c);
void execDiscard(Client* c);
void execWatch(Client* c);
void execUnWatch(Client* c);
// True when the (key, db) pair was already watched; else watches it.
bool WatchForKey(Client* c, std::string_view key, DB* db);
void UnWatchAllKeys(Client* c);
void QueueMultiCommand(Client* c);
void DiscardTransaction(Client* c);
// True at the first watched key found expired (and expires it).
bool IsWatchKeyExpired(Client* c);

// MONITOR and the slow log.
void execMonitor(Client* c);
void execSlowLog(Client* c);

// Installs the transaction operations of the request path.
void InstallAdminServices();

}  // namespace velk::engine
