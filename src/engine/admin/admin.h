#pragma once
// admin/: transactions (MULTI/EXEC/WATCH), MONITOR and SLOWLOG, CONFIG,
// INFO, COMMAND, MEMORY and the server and database administration
// commands. It may call net/ (clients, replies), command/ (the table and
// the call path), keyspace/ and types/ (databases, value layouts), acl/
// (the default user's password) and the engine record of core/.
#include <cstdint>
#include <string>
#include <string_view>

namespace velk::engine {

struct Client;
struct DB;
struct DataEntry;
struct Engine;

// Transactions.
void execMulti(Client* c);
void execExec(Client* c);
void execDiscard(Client* c);
void execWatch(Client* c);
void execUnWatch(Client* c);
// Watches the (key, db) pair: Had when it already was, Refused (nothing
// kept) when the key would take the client past what it may keep.
enum class WatchResult { Added, Had, Refused };
WatchResult WatchForKey(Client* c, std::string_view key, DB* db);
void UnWatchAllKeys(Client* c);
// Queues the client's command inside MULTI. The queued commands count with
// the client's other kept records (KeepClientRecords): past the bound the
// queue is dropped, EXEC will abort, and false is returned for the caller to
// answer the error.
bool QueueMultiCommand(Client* c);
void DiscardTransaction(Client* c);
// True at the first watched key found expired (and expires it).
bool IsWatchKeyExpired(Client* c);

// MONITOR and the slow log.
void execMonitor(Client* c);
void execSlowLog(Client* c);

// CONFIG and INFO.
void execConfig(Client* c);
void execInfo(Client* c);
// The INFO sections, each a text of CRLF lines under its header.
std::string infoServer(Engine& e);
std::string infoClients(Engine& e);
std::string infoMemory(Engine& e);
std::string infoPersistence(Engine& e);
std::string infoStats(Engine& e);
std::string infoReplication(Engine& e);
std::string infoCpu(Engine& e);
std::string infoCluster(Engine& e);
std::string infoKeyspace(Engine& e);
// The exporter and the proxy in the process: asked for by name only, so the
// default report keeps its nine sections.
std::string infoServices(Engine& e);
std::string infoDefault(Engine& e);

// Server and database administration.
void execSave(Client* c);
void execShutdown(Client* c);
// Stops the server (the shutdown steps, then exit); false when the steps
// failed and it runs on.
bool ShutdownServer(Engine& e, bool save, bool nosave);
void execSwapDB(Client* c);
void execFlushAll(Client* c);
void execFlushDB(Client* c);
void execDBSize(Client* c);
void execTime(Client* c);
void execLastSave(Client* c);
void execLolwut(Client* c);
void execVersion(Client* c);

// COMMAND and MEMORY.
void execCommand(Client* c);
void execMemory(Client* c);
// Estimated bytes of a value, sampling at most `samples` elements.
uint64_t objectComputeSize(const DataEntry* o, uint64_t samples);

struct CommandRows;
// Adds the rows of the administration commands to the table's rows.
void RegisterAdminCommands(CommandRows& rows);

}  // namespace velk::engine
