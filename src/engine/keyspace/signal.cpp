/*
 * Turns a write to a key into its side effects: the database notes the key and touches its
 * watchers, the engine's dirty count grows, and a keyspace event goes out last. The Client
 * overloads forward to the DB or Engine ones with the client's own, so the order of steps is set
 * in one place. StoreResult builds on them to replace or delete a destination key and reply.
 */
#include "engine/keyspace/signal.h"

#include <new>

#include "define/define.h"
#include "engine/command/call.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/notify.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"

namespace velk::engine {

void MarkKeyChanged(Client* c, std::string_view key) { c->db->noteChanged(key); }

void KeyChangedNoEvent(DB* db, std::string_view key, int64_t n) {
  db->noteChanged(key);
  db->touchWatchedKey(key);
  db->engine->dirty += n;
}

void KeyChangedNoEvent(Client* c, std::string_view key, int64_t n) { KeyChangedNoEvent(c->db, key, n); }

void KeyEvent(DB* db, int type, std::string_view event, std::string_view key) {
  notifyKeyspaceEvent(*db->engine, type, event, key, db->id);
}

void KeyEvent(Client* c, int type, std::string_view event, std::string_view key) { KeyEvent(c->db, type, event, key); }

void KeyChanged(DB* db, int type, std::string_view event, std::string_view key, int64_t n) {
  KeyChangedNoEvent(db, key, n);
  KeyEvent(db, type, event, key);
}

void KeyChanged(Client* c, int type, std::string_view event, std::string_view key, int64_t n) {
  KeyChanged(c->db, type, event, key, n);
}

void KeyChangedUnwatched(Client* c, int type, std::string_view event, std::string_view key, int64_t n) {
  CountChanges(c, n);
  KeyEvent(c, type, event, key);
}

void CountChanges(Engine& e, int64_t n) { e.dirty += n; }
void CountChanges(Client* c, int64_t n) { CountChanges(*c->engine, n); }
int64_t ChangeCount(const Client* c) { return c->engine->dirty; }

void StoreResult(Client* c, std::string_view key, EntryPtr result, int64_t size, const StoreRule& rule) {
  DB* db = c->db;
  if (size > 0) {
    // A refused value returns before the key is touched, with no signal and no size reply from
    // here.
    if (!AdmitBuiltValue(c, result)) return;
    db->setKey(key, std::move(result));
    KeyChanged(c, rule.type, rule.event, key, rule.dirty);
  } else if (db->dbDelete(key)) {
    KeyChanged(c, define::NOTIFY_GENERIC, "del", key);
  } else if (rule.alwaysChanged) {
    // Reached when the result is empty and there was no key to delete: watchers are touched and
    // one change counted, with no event.
    KeyChangedNoEvent(c, key);
  }
  AddReplyLongLong(c, size > 0 ? size : 0);
}

// The Argv views `words` without copying, so the text behind them must live until the call
// returns.
void PropagateChange(Engine& e, RowId row, std::initializer_list<std::string_view> words, int dbid) {
  PropagateOrLose(e, dbid, [&] {
    Propagate(e, RowCommand(row), Argv(words.begin(), words.size()), dbid,
              define::PROPAGATE_AOF | define::PROPAGATE_REPL);
  });
}

}  // namespace velk::engine
