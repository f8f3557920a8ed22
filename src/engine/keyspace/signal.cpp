#include "engine/keyspace/signal.h"

#include "define/define.h"
#include "engine/core/engine.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/notify.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"

namespace velk::engine {

void KeyTouched(Client* c, std::string_view key, int64_t n) {
  c->db->touchWatchedKey(key);
  c->engine->dirty += n;
}

void KeyChanged(Client* c, int type, std::string_view event, std::string_view key, int64_t n) {
  notifyKeyspaceEvent(*c->engine, type, event, key, c->db->id);
  KeyTouched(c, key, n);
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
