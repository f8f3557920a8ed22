#pragma once
// Reads and writes of many plain-socket clients in one system call each (see
// util/batchio); TLS clients and a thread without a ring take the plain path.
#include <span>

#include "engine/net/client.h"

namespace velk::engine {

// Reads for each client as ReadQueryFromClient does; `one` reads a client
// that does not go in the batch.
void ReadFromClients(std::span<Client* const> clients, void (*one)(Client*));
// Writes to each client as WriteToClient(c, false) does; `after(c, rc)`,
// when given, follows each client's write.
void WriteToClients(std::span<Client* const> clients, void (*after)(Client*, int rc));
// The write pass over the engine's pending-write list: every client is
// taken off it and written to, the plain sockets in one batch; what a socket
// did not take waits for its write handler. The lower-case pass leaves
// closing clients alone.
int handleClientsWithPendingWrites(Engine& e);
int HandleClientsWithPendingWrites(Engine& e);

}  // namespace velk::engine
