#pragma once
// The write door: what a write tells the rest of the server once a key
// changed (the key's watchers, so EXEC aborts; its keyspace events; the
// count of changes that makes the command propagate), and what it sends to
// the file and the replicas beyond its own request. Command handlers signal
// through here alone: they do not touch watchers, publish events or move
// the change count themselves (the build refuses it: cmake/door_check.cmake).
// A key counts as changed by the running command from its signal on (or
// from a change of the key table itself): a command that fails part way
// sends the state of those keys alone.
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "engine/command/commands.h"
#include "engine/keyspace/entry.h"

namespace velk::engine {

struct Client;
struct DB;
struct Engine;

// After `key` of `db` changed: the watchers touched, `n` changes counted,
// then event `event` of class `type` (counted first: the event may fail to
// allocate). The Client form is for the client's own database.
void KeyChanged(DB* db, int type, std::string_view event, std::string_view key, int64_t n = 1);
void KeyChanged(Client* c, int type, std::string_view event, std::string_view key, int64_t n = 1);
// The same without an event: the watchers touched and `n` counted (n = 0
// touches them alone).
void KeyChangedNoEvent(DB* db, std::string_view key, int64_t n = 1);
void KeyChangedNoEvent(Client* c, std::string_view key, int64_t n = 1);
// A further event for a key whose change is signalled already: the "del"
// once the last element left, "expire" after "set", one event per element
// popped, a blocked client served after the push that woke it.
void KeyEvent(DB* db, int type, std::string_view event, std::string_view key);
void KeyEvent(Client* c, int type, std::string_view event, std::string_view key);
// A change WATCH does not see (a consumer group, a stream's last ID):
// counted and published, the watchers left alone.
void KeyChangedUnwatched(Client* c, int type, std::string_view event, std::string_view key, int64_t n = 1);
// Changes counted that neither touch watchers nor publish (deliveries a
// group read records, claims, acknowledgements, a database swap, a flush).
void CountChanges(Engine& e, int64_t n);
void CountChanges(Client* c, int64_t n);
// The count of changes so far: a handler learns whether a step it ran
// changed anything by comparing two readings.
int64_t ChangeCount(const Client* c);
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

// Sends a change already made, in the words of row `row`, to the file and
// the replicas of database `dbid`, beyond the request itself (a served
// blocked pop, a group's state): a record that cannot be had leaves both to
// catch up from the data.
void PropagateChange(Engine& e, RowId row, std::initializer_list<std::string_view> words, int dbid);

}  // namespace velk::engine
