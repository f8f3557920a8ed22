#include "engine/keyspace/signal.h"

#include "define/define.h"
#include "engine/core/engine.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/notify.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"

namespace velk::engine {

void MarkKeyChanged(Client* c, std::string_view key) { c->db->noteChanged(key); }

void KeyTouched(Client* c, std::string_view key, int64_t n) {
  c->db->noteChanged(key);
  c->db->touchWatchedKey(key);
  c->engine->dirty += n;
}

// Counted first: the event may fail to allocate.
void KeyChanged(Client* c, int type, std::string_view event, std::string_view key, int64_t n) {
  KeyTouched(c, key, n);
  notifyKeyspaceEvent(*c->engine, type, event, key, c->db->id);
}

void StoreResult(Client* c, std::string_view key, EntryPtr result, int64_t size, const StoreRule& rule) {
  DB* db = c->db;
  if (size > 0) {
    if (!AdmitBuiltValue(c, result)) return;
    db->setKey(key, std::move(result));
    KeyChanged(c, rule.type, rule.event, key, rule.dirty);
  } else if (db->dbDelete(key)) {
    KeyChanged(c, define::NOTIFY_GENERIC, "del", key);
  } else if (rule.alwaysChanged) {
    KeyTouched(c, key);
  }
  AddReplyLongLong(c, size > 0 ? size : 0);
}

}  // namespace velk::engine
