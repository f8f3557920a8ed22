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
// Whether this client's reads can go in a batch on the calling thread.
bool BatchesReads(const Client* c);

}  // namespace velk::engine
