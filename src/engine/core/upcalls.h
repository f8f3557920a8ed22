#pragma once
// The one table of upward calls: what the bottom folders (core, net, the
// dispatcher, the keyspace, pub/sub and the types) call in the folders above
// them. Every slot starts as a default that does nothing or refuses; the
// assembly installs the real operations once, at start-up. Callers use the
// wrappers in namespace up and never name the table.
#include <cstdint>

namespace velk::engine {

struct Engine;
struct Client;

struct Upcalls {
  // Called by core: start-up steps left to the loop, cron, before-sleep,
  // shutdown.

  // Called by net: a parsed request handed up, client teardown.

  // Called by the dispatcher: access control, transactions, blocking,
  // propagation to the file and the replicas.

  // Called by the keyspace, pub/sub and the types.
};

// Installs the whole table; the assembly calls it once at start-up.
void InstallUpcalls(const Upcalls& u);

namespace upcalls_detail {
extern Upcalls table;
}

namespace up {
// One inline wrapper per slot, in the order of the table.
}  // namespace up

}  // namespace velk::engine
