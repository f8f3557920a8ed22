#pragma once
// Keyspace notifications: messages the server publishes on the channels
// "__keyspace@<db>__:<key>" and "__keyevent@<db>__:<event>" when keys change.
#include <string_view>

#include "engine/keyspace/entry.h"

namespace velk::engine {

struct Engine;

// Publishes on the channels the setting enables; the class is enabled.
void publishKeyspaceEvent(Engine& e, int flags, std::string_view event, std::string_view key, int dbid);

// Publishes the event of class `type` (a NOTIFY_* bit) for `key` in database
// `dbid`, on the channels the notify-keyspace-events setting enables.
inline void notifyKeyspaceEvent(Engine& e, int type, std::string_view event, std::string_view key, int dbid) {
  int flags = LoopKeyspaceSettings().notify;
  if (flags & type) [[unlikely]]
    publishKeyspaceEvent(e, flags, event, key, dbid);
}

}  // namespace velk::engine
