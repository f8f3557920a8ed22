#pragma once
// Client pause and the idle MIGRATE links.
namespace velk::engine {

struct Engine;

// Ends a client pause and releases every paused client.
void unpauseClients(Engine& e);
// Closes cached MIGRATE links idle for more than 10 seconds.
void migrateCloseTimedoutSockets(Engine& e);

}  // namespace velk::engine
