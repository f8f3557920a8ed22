#pragma once
// Helpers shared by the stream command files.
#include <string_view>

#include "engine/net/client.h"
#include "engine/types/stream.h"

namespace velk::engine::streamcmd {

inline constexpr std::string_view kErrInvalidID = "Invalid stream ID specified as stream command argument";

// The stream of a value: read-only through the read lookup's const entry.
const stream::Stream* Of(const DataEntry* o);
stream::Stream* Of(DataEntry* o);
// The ID as a bulk string in text form.
void ReplyID(Client* c, const stream::ID& id);
// Replaces argument i of the client's vector (for propagation).
void ReplaceArg(Client* c, int i, std::string_view v);
// "~ count" becomes "= length" (and the ID argument idText when idArg >= 0).
void RewriteApproxMaxlen(Client* c, stream::Stream* s, int countArg, int idArg, std::string_view idText);
// Reads "MAXLEN [~|=] count" with *i on MAXLEN; leaves *i on the count.
bool ParseMaxlen(Client* c, Argv argv, int* i, int64_t* maxlen, bool* approx, int* countArg);
// The NOGROUP error naming the key and the group ("-NOGROUP No such key
// '%s' or consumer group '%s'").
void ReplyNoGroupKey(Client* c, std::string_view key, std::string_view group);
// "-NOGROUP No such consumer group '%s' for key name '%s'".
void ReplyNoGroupName(Client* c, std::string_view group, std::string_view key);

}  // namespace velk::engine::streamcmd
