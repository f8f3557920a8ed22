// Closing a database slot, and a client's choice of database.
#include "engine/core/engine.h"
#include "engine/keyspace/db.h"
#include "engine/net/client.h"

namespace velk::engine {

util::Error SelectClientDB(Client* c, int idx) {
  util::Error err;
  DB* d = c->engine->GetOrInitDB(idx, &err);
  if (!d) return !err.ok() ? err : ErrDBIndex;
  c->db = d;
  c->dbid = d->id;
  c->dbKnownHash = &d->knownHash;
  return {};
}

void CloseDb(DB* d) {
  d->Close();
  delete d;
}

}  // namespace velk::engine
