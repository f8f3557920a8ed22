#pragma once
// Keyspace notifications: messages the server publishes on the channels
// "__keyspace@<db>__:<key>" and "__keyevent@<db>__:<event>" when keys change.
#include <string_view>

namespace velk::engine {

struct Engine;

// Publishes the event of class `type` (a NOTIFY_* bit) for `key` in database
// `dbid`, on the channels the notify-keyspace-events setting enables.
void notifyKeyspaceEvent(Engine& e, int type, std::string_view event, std::string_view key, int dbid);

}  // namespace velk::engine
