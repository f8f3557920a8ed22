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
#include "engine/keyspace/signal.h"
#include "engine/net/reply.h"
#include "util/shared.h"

namespace velk::engine::typecmd {

// Largest magnitude of a negative count (HRANDFIELD, SRANDMEMBER): its reply
// must stay buildable.
inline constexpr int64_t kMaxNegativeCount = 2147483647;

// True (after the WRONGTYPE reply) when `o` exists and is not of type `t`.
inline bool WrongType(Client* c, const DataEntry* o, define::OBJ_TYPE t) {
  if (o && o->Type != t) {
    AddReply(c, util::Shared.WrongTypeErr);
    return true;
  }
  return false;
}

// True (after replying `absent`, or WRONGTYPE) when `o` is missing or not of type `t`.
inline bool AbsentOrWrongType(Client* c, const DataEntry* o, define::OBJ_TYPE t, std::string_view absent) {
  if (!o) {
    AddReply(c, absent);
    return true;
  }
  return WrongType(c, o, t);
}

// Replies with `length(o)` for the value of type `t` at argv[1]; 0 when there is none.
template <typename Length>
void ReplyLength(Client* c, define::OBJ_TYPE t, Length length) {
  const DataEntry* o = c->db->lookupKeyReadWithFlags(c->argv[1], LOOKUP_NONE);
  if (AbsentOrWrongType(c, o, t, util::Shared.Zero)) return;
  AddReplyLongLong(c, static_cast<int64_t>(length(o)));
}

using engine::CountChanges;
using engine::KeyChanged;
using engine::KeyChangedNoEvent;
using engine::KeyChangedUnwatched;
using engine::KeyEvent;
using engine::MarkKeyChanged;

// Removes the members named by argv[2..] from `o` with `remove` (true when one was there),
// deleting the key once `length` reaches 0; signals `event` and replies with the count.
template <typename Remove, typename Length>
void RemoveMembers(Client* c, DataEntry* o, Argv argv, int type, std::string_view event, Remove remove,
                   Length length) {
  std::string_view key = argv[1];
  int64_t deleted = 0;
  bool keyremoved = false;
  for (size_t j = 2; j < argv.size(); j++) {
    if (!remove(o, argv[j])) continue;
    if (deleted++ == 0) MarkKeyChanged(c, key);
    if (length(o) == 0) {
      c->db->dbDelete(key);
      keyremoved = true;
      break;
    }
  }
  if (deleted) {
    KeyChanged(c, type, event, key, deleted);
    if (keyremoved) KeyEvent(c, define::NOTIFY_GENERIC, "del", key);
  }
  AddReplyLongLong(c, deleted);
}

using util::EqualFold;

inline void ReplyIntView(Client* c, int64_t v) { AddReplyBulkLongLong(c, v); }

}  // namespace velk::engine::typecmd
