#pragma once
// block/: clients waiting for data (lists, sorted sets, streams), for
// replica acknowledgements (WAIT) or for the end of a client pause. It
// keeps each database's registry of waiting clients and the queue of keys
// that became ready, serves waiters when data arrives, and unblocks them on
// a time-out, CLIENT UNBLOCK or disconnection. It may call keyspace/,
// types/ (list and sorted-set values), net/ (replies, client reset) and
// command/call.h (propagation).
//
// Other families block a client with blockForKeys (or BlockClient for a
// wait without keys), unblock it with UnBlockClient, and wake waiters with
// signalKeyAsReady after they add data under a key.
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/net/client.h"

namespace velk::engine {

struct DB;
struct Engine;
struct DataEntry;
struct StreamBlockRequest;

// The entry a stream waiter wants entries after.
struct StreamWaitID {
  uint64_t ms = 0;
  uint64_t seq = 0;
};

// Blocks `c` on `keys` of its database (a key named twice counts once) until
// `timeout` (absolute ms, 0: none). `target` and `pos` describe a list
// move; `ids` holds one entry per key for stream waits, else is empty.
void blockForKeys(Client* c, BLOCKED_TYPE btype, std::span<const std::string_view> keys, int64_t timeout,
                  std::string_view target, listPos pos, std::span<const StreamWaitID> ids = {});
void BlockClient(Client* c, BLOCKED_TYPE btype);
// Removes the client from every waiting list and queues it to run its
// input again; sends nothing (whoever unblocks replies first).
void UnBlockClient(Client* c);
// The reply of a wait that timed out.
void ReplyToBlockedClientTimedOut(Client* c);
// Queues `key` for serving when clients wait on it.
void signalKeyAsReady(DB* db, std::string_view key);
// Serves the waiters of every key signalled ready, round after round.
void handleClientsBlockedOnKeys(Engine& e);
// The number of clients waiting on `key` of `db`.
size_t BlockedClientsOnKey(DB* db, std::string_view key);

// Stream readers: blocks an XREAD/XREADGROUP client on its streams; serves a
// waiter from a stream signalled ready (stream_block.cpp).
void BlockForStreams(Client* c, const StreamBlockRequest& req);
void StreamBlockProcess(Client* c, std::string_view key, DataEntry* stream);
// Whether a stream value holds entries.
bool StreamHasEntries(const DataEntry* stream);


// Commands.
void execBLPop(Client* c);
void execBRPop(Client* c);
void execBRPopLPush(Client* c);
void execBLMove(Client* c);
void execBZpopMin(Client* c);
void execBZpopMax(Client* c);
void execWait(Client* c);

struct CommandRows;
// Adds the rows of the blocking commands to the table's rows.
void RegisterBlockingCommands(CommandRows& rows);

}  // namespace velk::engine
