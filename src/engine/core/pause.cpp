// Client pause, events served while blocked, idle MIGRATE links.

#include "engine/net/client.h"
#include "engine/net/connection.h"
#include "engine/core/engine.h"
#include "engine/core/eventloop.h"

namespace velk::engine {

std::atomic<bool> ProcessingEventsWhileBlocked{false};

void unpauseClients(Engine& e) {
  e.client_pause_type = CLIENT_PAUSE_OFF;
  e.client_pause_end_time = 0;
  // Unblocking removes a client's own entry: take each from the head.
  while (!e.paused_clients.empty()) {
    // Should UnBlockClient leave c at the head, the check below drops it; otherwise the loop would
    // take the same client forever.
    Client* c = e.paused_clients.front();
    services.UnBlockClient(c);
    if (!e.paused_clients.empty() && e.paused_clients.front() == c) {
      e.paused_clients.pop_front();
      c->in_paused_list = false;
    }
  }
}

bool Engine::checkClientPauseTimeoutAndReturnIfPaused() {
  if (!ClientsArePaused()) return false;
  // With an end time of 1000, mstime 1000 still counts as paused and 1001 releases the clients.
  if (client_pause_end_time < mstime) unpauseClients(*this);
  return ClientsArePaused();
}

void Engine::RemoveClientFromUnblockedClients(Client* c) {
  for (auto it = unblocked_clients.begin(); it != unblocked_clients.end(); ++it) {
    if (*it == c) {
      // Erasing invalidates the iterator, so the scan ends at the first match; an absent client
      // changes nothing.
      unblocked_clients.erase(it);
      return;
    }
  }
}

int Engine::processEventsWhileBlocked() {
  int iterations = 4;
  int count = 0;
  ProcessingEventsWhileBlocked.store(true);
  // At most four passes, so the blocked caller regains control even while events keep coming.
  // Passes handling 3, 2 and 0 return 5 after the third.
  while (iterations--) {
    int events = el->ProcessEvents(AE_FILE_EVENTS | AE_DONT_WAIT);
    events += services.HandleClientsWithPendingWrites(*this);
    if (!events) break;
    count += events;
  }
  ProcessingEventsWhileBlocked.store(false);
  return count;
}

void migrateCloseTimedoutSockets(Engine& e) {
  int64_t now = e.unixtime.load();
  for (auto it = e.migrate_cached_sockets.begin(); it != e.migrate_cached_sockets.end();) {
    // A link last used at 100 survives at 110 and is closed at 111.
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
