#pragma once
// What a write tells the rest of the server once a key changed: the key's
// watchers (EXEC aborts), its keyspace event, and the count of changes that
// makes the command propagate. Command handlers signal through here and do
// not touch watchers themselves. A key counts as changed by the running
// command from its signal on (or from a change of the key table itself): a
// command that fails part way sends the state of those keys alone.
#include <cstdint>
#include <string_view>

#include "engine/keyspace/entry.h"

namespace velk::engine {

struct Client;

// After `key` of the client's database changed: event `event` of class
// `type`, the watchers touched, and `n` changes counted.
void KeyChanged(Client* c, int type, std::string_view event, std::string_view key, int64_t n = 1);
// The same without an event.
void KeyTouched(Client* c, std::string_view key, int64_t n = 1);
// Counts `key` as changed should the command fail before its signal: right
// after a step that changed the value in place while more steps, or the
// reply, come before the signal (elements added one at a time).
void MarkKeyChanged(Client* c, std::string_view key);

// How a command that stores its result at a destination key signals it.
struct StoreRule {
  int type = 0;                // class of `event`
  std::string_view event;      // published when a result is stored
  int64_t dirty = 1;           // changes counted for a stored result
  bool alwaysChanged = false;  // touch and count even when nothing changed
};

// Stores a command's result at `key` and replies its `size`: a result of
// size 0 (or none) deletes the key, anything else is admitted against the
// memory limit (after the OOM reply, nothing changes) and replaces the key,
// dropping any time to live. A deleted key is signalled with "del" and one
// change; a stored one as `rule` says.
void StoreResult(Client* c, std::string_view key, EntryPtr result, int64_t size, const StoreRule& rule);

}  // namespace velk::engine
