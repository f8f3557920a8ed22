// The engine's database slots, built on first use.
#include "engine/core/engine.h"
#include "engine/keyspace/db.h"

namespace velk::engine {

DB* Engine::InitDB(int idx, util::Error* err) {
  if (idx < 0 || idx >= dbNum) {
    if (err) *err = ErrDBIndex;
    return nullptr;
  }
  if (db[idx]) CloseDb(db[idx]);
  db[idx] = NewDb(idx, *this);
  return db[idx];
}

DB* Engine::GetOrInitDB(int idx, util::Error* err) {
  DB* d = GetDB(idx, err);
  if (d || idx < 0 || idx >= dbNum) return d;
  return InitDB(idx, err);
}

void CloseDb(DB* d) {
  d->Close();
  delete d;
}

}  // namespace velk::engine
