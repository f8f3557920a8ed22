// Client pause and the idle MIGRATE links.
#include "engine/net/pause.h"

#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/net/client.h"
#include "engine/net/connection.h"

namespace velk::engine {

void unpauseClients(Engine& e) {
  e.client_pause_type = CLIENT_PAUSE_OFF;
  e.client_pause_end_time = 0;
  // Unblocking removes a client's own entry: take each from the head.
  while (!e.paused_clients.empty()) {
    Client* c = e.paused_clients.front();
    up::UnBlockClient(c);
    if (!e.paused_clients.empty() && e.paused_clients.front() == c) {
      e.paused_clients.pop_front();
      c->in_paused_list = false;
    }
  }
}

void migrateCloseTimedoutSockets(Engine& e) {
  int64_t now = e.unixtime.load();
  for (auto it = e.migrate_cached_sockets.begin(); it != e.migrate_cached_sockets.end();) {
    if (now - it->second.last_use_time > 10) {
      Connection* conn = it->second.conn;
      if (conn) conn->Ctype->close(conn);
      it = e.migrate_cached_sockets.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace velk::engine
