#pragma once
// types/: each value type next to its commands (strings, bitmaps, LCS,
// lists, hashes, sets, sorted sets, HyperLogLog, geo on sorted sets with
// the geohash codec, SORT). Values include only keyspace/entry.h; command
// handlers use keyspace/ for lookups and net/reply.h for replies.
//
// Small helpers shared by the list, hash, set and bit command handlers.
#include <charconv>
#include <cstdint>
#include <string_view>

#include "util/util.h"
#include "define/define.h"
#include "engine/net/client.h"
#include "engine/keyspace/db.h"
#include "engine/core/engine.h"
#include "engine/keyspace/entry.h"
#include "engine/keyspace/notify.h"
#include "engine/net/reply.h"
#include "util/shared.h"

namespace velk::engine::typecmd {

inline Engine& Eng(Client* c) { return *c->engine; }

// True (after the WRONGTYPE reply) when `o` exists and is not of type `t`.
inline bool WrongType(Client* c, const DataEntry* o, define::OBJ_TYPE t) {
  if (o && o->Type != t) {
    AddReply(c, util::Shared.WrongTypeErr);
    return true;
  }
  return false;
}

inline void Notify(Client* c, int type, std::string_view event, std::string_view key) {
  notifyKeyspaceEvent(Eng(c), type, event, key, c->db->id);
}

inline void Dirty(Client* c, int64_t n) { Eng(c).dirty += n; }

using util::EqualFold;

inline void ReplyIntView(Client* c, int64_t v) { AddReplyBulkLongLong(c, v); }

}  // namespace velk::engine::typecmd
