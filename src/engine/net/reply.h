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
void AddReply(Client* c, std::string_view bytes);
inline void AddReply(Client* c, const char* data, size_t len) { AddReply(c, std::string_view(data, len)); }
// Adds bytes of the replication stream to a replica's output, the only
// output a replica takes.
void AddReplicaStream(Client* c, std::string_view bytes);
void _addReplyProtoToList(Client* c, std::string_view bytes);
bool ClientHasPendingReplies(const Client* c);
DeferredLen AddReplyDeferredLen(Client* c);
void SetDeferredReply(Client* c, DeferredLen node, std::string_view bytes);
void TrimReplyUnusedTailSpace(Client* c);

// Commands that build long replies look every REPLY_STOP_CHECK_EVERY
// elements whether their client has been scheduled to close (its output
// passed its limit), and stop building then.
inline constexpr uint64_t REPLY_STOP_CHECK_EVERY = 1024;
inline bool ReplyBuildingStopped(const Client* c, uint64_t i) {
  return i % REPLY_STOP_CHECK_EVERY == 0 && c->HasFlags(CLIENT_CLOSE_ASAP);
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
