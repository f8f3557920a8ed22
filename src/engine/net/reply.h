#pragma once
// Reply encoders: values to RESP2 or RESP3 bytes on a client's output.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/net/client.h"

namespace velk::engine {

// Reply buffers: raw protocol bytes and deferred lengths.
bool prepareClientToWrite(Client* c);
// Reply bytes that begin with a reply's type byte (whole replies, or the
// head of one)...
void AddReply(Client* c, std::string_view bytes);
inline void AddReply(Client* c, const char* data, size_t len) { AddReply(c, std::string_view(data, len)); }
// ...and bytes that go on with a reply already begun (a bulk string's body).
void AddReplyBody(Client* c, std::string_view bytes);
// Adds bytes of the replication stream to a replica's output, the only
// output a replica takes.
void AddReplicaStream(Client* c, std::string_view bytes);
void _addReplyProtoToList(Client* c, std::string_view bytes);
bool ClientHasPendingReplies(const Client* c);
DeferredLen AddReplyDeferredLen(Client* c);
void SetDeferredReply(Client* c, DeferredLen node, std::string_view bytes);
void TrimReplyUnusedTailSpace(Client* c);

// Loops that can add many elements to a reply look before each whether
// the reply is to go no further, and stop then: its client is closing (its
// output passed its limit), the reply its mode suppresses would have passed
// that limit, or a connection-less client's reply passed its cap. No more
// of the reply is taken in any of these cases.
inline bool ReplyBuildingStopped(const Client* c) { return c->replyStopped || c->HasFlags(CLIENT_CLOSE_ASAP); }
// Bytes the client's reply may still take before it passes the client's
// limit (see ReplyBuildingStopped): for a command that gathers elements
// before it replies.
int64_t ReplyRoom(const Client* c);
// Clears the mark and the suppressed-bytes count for the next command.
inline void ResetReplyStop(Client* c) {
  c->replyStopped = false;
  c->unsentBytes = 0;
}


void AddReplyStatus(Client* c, std::string_view s);
void AddReplyError(Client* c, std::string_view s);
void AddReplyErrorFormat(Client* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void AddReplyLongLong(Client* c, int64_t n);
void AddReplyLongLongWithPrefix(Client* c, int64_t n, char prefix);
void AddReplyAggregateLen(Client* c, int64_t n, char prefix);
void AddReplyArrayLen(Client* c, int64_t n);
void AddReplyMapLen(Client* c, int64_t n);
void AddReplySetLen(Client* c, int64_t n);
void AddReplyAttributeLen(Client* c, int64_t n);
void AddReplyPushLen(Client* c, int64_t n);
void AddReplyNull(Client* c);
void AddReplyNullArray(Client* c);
void AddReplyNullMap(Client* c);
void AddReplyNullSet(Client* c);
void AddReplyBool(Client* c, bool b);
void AddReplyBulkCBuffer(Client* c, std::string_view s);
void AddReplyBulk(Client* c, std::string_view s);
// A null pointer is the absent value (null reply).
void AddReplyBulk(Client* c, const std::string* s);
void AddReplyBulkCString(Client* c, const char* s);
void AddReplyBulkLongLong(Client* c, int64_t n);
void AddReplyBigNum(Client* c, std::string_view digits);
void AddReplyDouble(Client* c, double d);
void AddReplyHumanLongDouble(Client* c, double d);
void AddReplyVerbatim(Client* c, std::string_view text, std::string_view ext);

void SetDeferredAggregateLen(Client* c, DeferredLen node, int64_t n, char prefix);
void SetDeferredArrayLen(Client* c, DeferredLen node, int64_t n);
void SetDeferredMapLen(Client* c, DeferredLen node, int64_t n);
void SetDeferredSetLen(Client* c, DeferredLen node, int64_t n);
void SetDeferredAttributeLen(Client* c, DeferredLen node, int64_t n);
void SetDeferredReplyBulkString(Client* c, DeferredLen node, std::string_view s);

void AddReplyHelp(Client* c, std::span<const std::string_view> lines);
inline void AddReplyHelp(Client* c, std::initializer_list<std::string_view> lines) {
  AddReplyHelp(c, std::span<const std::string_view>(lines.begin(), lines.size()));
}
void AddReplySubcommandSyntaxError(Client* c);

// Text of a double: shortest round-trip decimal without exponent, "inf",
// "-inf" or "NaN".
std::string FormatReplyDouble(double d);
// Client bytes echoed in an error line: CR and LF become blanks.
std::string SanitizeErrorText(std::string_view s);

}  // namespace velk::engine
