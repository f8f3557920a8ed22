#pragma once
// Stream values and the X commands: entries (XADD .. XSETID), reads with
// XREAD and XREADGROUP, consumer groups (XGROUP, XACK, XPENDING, XCLAIM,
// XAUTOCLAIM) and XINFO. The value itself is datastruct/stream.
#include <cstdint>
#include <string_view>

#include "datastruct/stream/stream.h"
#include "engine/keyspace/entry.h"

namespace velk::engine {

struct Client;
struct DB;
struct Engine;

// Readers blocked with XREAD/XREADGROUP BLOCK take at most this many
// entries per stream when no COUNT was given.
inline constexpr int64_t XREAD_BLOCKED_DEFAULT_COUNT = 1000;
inline constexpr size_t STREAMID_STATIC_VECTOR_LEN = 8;

// An empty stream in a new value object.
DataEntry* createStreamObject();

// Parses an ID: "ms-seq", or "ms" with `missingSeq`; "-" and "+" as the
// smallest and largest ID unless strict. 0, or -1 after replying the
// error when a client is given.
int streamGenericParseIDOrReply(Client* c, std::string_view text, stream::ID* out, uint64_t missingSeq,
                                bool strict);
// Like the above, not strict, but with `exclusive` asked for a leading "("
// sets it and parses the rest strictly.
int streamParseIntervalIDOrReply(Client* c, std::string_view text, stream::ID* out, bool* exclusive,
                                 uint64_t missingSeq);

// Writes the entries from start to end (none: no upper bound), at most
// `count` (0: no limit), to the client, and gives how many. With a group
// (for the new entries) nothing is recorded yet: the caller, once its
// whole reply is written, hands the count to DeliverStreamRange. With
// STREAM_RWR_HISTORY the consumer's pending entries are re-sent instead.
size_t ReplyWithStreamRange(Client* c, const stream::Stream* s, const stream::ID& start, const stream::ID* end,
                            size_t count, bool rev, stream::ConsumerGroup* group,
                            stream::Consumer* consumer, int flags);
// Records the first `written` entries from start as delivered to the group:
// pending entries of `consumer` (unless STREAM_RWR_NOACK) and the group's
// last ID, each replicated as it is made. Memory running out leaves the
// entries not yet recorded undelivered, to be delivered again.
void DeliverStreamRange(Client* c, const stream::Stream* s, const stream::ID& start, size_t written,
                        stream::ConsumerGroup* group, stream::Consumer* consumer, int flags,
                        const stream::PropInfo* spi);
// Bytes the pending entries a group read records would add: one for each
// entry from `start` (at most `count`, 0: no limit) not pending in the
// group yet. 0 when the client's writes are not held to the memory limit.
uint64_t NewPendingBytes(const Client* c, const stream::Stream* s, const stream::ConsumerGroup* group,
                         const stream::ID& start, size_t count);
// The consumer's pending entries from start to end, re-sent (their
// delivery times refreshed).
size_t streamReplyWithRangeFromConsumerPEL(Client* c, const stream::Stream* s, const stream::ID& start,
                                           const stream::ID* end, size_t count, stream::Consumer* consumer);

// Replication of group state as ordinary commands.
void PropagateStreamXCLAIM(Engine& e, int dbid, std::string_view key, stream::ConsumerGroup* group,
                           std::string_view groupname, std::string_view id, const stream::NACK* nack);
void PropagateStreamGroupID(Engine& e, int dbid, std::string_view key, stream::ConsumerGroup* group,
                            std::string_view groupname);
// The reading consumer of group g, made when missing; a new one reaches the
// file and the replicas as XGROUP CREATECONSUMER, whether or not the read
// delivers anything.
stream::Consumer* streamReadConsumer(Client* c, std::string_view key, stream::ConsumerGroup* g,
                                     std::string_view groupname, std::string_view consumername);

// Commands.
void execXAdd(Client* c);
void execXlen(Client* c);
void execXdel(Client* c);
void execXtrim(Client* c);
void execXrange(Client* c);
void execXreverange(Client* c);
void execXsetid(Client* c);
void execXread(Client* c);
void execXgroup(Client* c);
void execXack(Client* c);
void execXpending(Client* c);
void execXclaim(Client* c);
void execXautoclaim(Client* c);
void execXinfo(Client* c);

struct CommandRows;
// Adds the rows of the stream commands to the table's rows.
void RegisterStreamCommands(CommandRows& rows);

}  // namespace velk::engine
