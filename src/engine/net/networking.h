#pragma once
// Request reading and parsing, the reply buffers and the write path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/types.h>
#include <sys/uio.h>

#include "engine/net/client.h"
#include "engine/net/reply.h"

namespace velk::engine {

// Read handlers installed on client connections.
void ReadQueryFromClient(Connection* conn);
void TlsReadQueryFromClient(Connection* conn);
// The plain socket handler: reads, runs the requests, then writes the
// replies at once while the client's records are still in cache, where
// nothing else has to happen before replies leave (see ReplyRightAfterRead;
// what the persistence needs first it answers through the table).
void ReadQueryAndReplyFromClient(Connection* conn);
bool ReplyRightAfterRead(const Client* c);
// The two halves of a client read, around the read itself: where to read
// and how much (null: nothing to read now: postponed, closing, or no room),
// then what the read gave (bytes, or -1 with the connection's state set).
char* BeginClientRead(Client* c, size_t* want);
void FinishClientRead(Client* c, ssize_t n);

// Parses and runs what the query buffer holds; C_ERR when the client was
// freed meanwhile (the caller must not touch it again).
int processInputBuffer(Client* c);
bool processInlineBuffer(Client* c);
bool processMultibulkBuffer(Client* c);
void SetProtocolError(Client* c, std::string_view reason);
void resetClient(Client* c);
// Runs the parsed request; C_ERR when the client was freed meanwhile (the
// caller must not touch it again).
int processCommandAndResetClient(Client* c);
void commandProcessed(Client* c);
void ProcessUnblockedClient(Client* c);
void ProcessUnblockedClients(Engine& e);
// Runs the client's pending command and input in the next pass before sleep.
void QueueClientForReprocessing(Client* c);
// Makes the client's entry of the unblocked list ahead of time: a client
// that blocks has it, so its unblocking allocates nothing.
void ReadyUnblockEntry(Client* c);

// The write path of the reply buffers.
void clientInstallWriteHandler(Client* c);
bool checkClientOutputBufferLimits(Client* c);
bool CloseClientOnOutputBufferLimitReached(Client* c, bool async);
// Output memory: reply_bytes plus 16 bytes per reply element.
int64_t getClientOutputBufferMemoryUsage(const Client* c);
int WriteToClient(Client* c, bool handlerInstalled);
// Pieces of the write path for writes made elsewhere: the unsent bytes as at
// most `max` pieces (their total in `total`), dropping written bytes, and
// what follows a write of `written` bytes (C_ERR when the client goes).
int GatherReplies(const Client* c, iovec* iov, int max, size_t* total);
void DropSentReplies(Client* c, int64_t n);
int AfterClientWrite(Client* c, int64_t written, bool handlerInstalled);
void SendReplyToClient(Connection* conn);

// The engine's pending-write list.
void AddClientsPendingWrite(Engine& e, Client* c);
void RemoveClientFromClientsPendingWrite(Engine& e, Client* c);

// Output limits of a client class.
struct clientBufferLimitsConfig {
  int64_t hard_limit_bytes = 0;
  int64_t soft_limit_bytes = 0;
  int64_t soft_limit_seconds = 0;
};
extern const clientBufferLimitsConfig client_obuf_limits[CLIENT_TYPE_OBUF_COUNT];

}  // namespace velk::engine
