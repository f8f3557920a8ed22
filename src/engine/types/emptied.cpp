// What a command that failed on an allocation leaves behind.
#include "engine/types/emptied.h"

#include <new>

#include "engine/command/commands.h"
#include "engine/keyspace/db.h"
#include "engine/net/client.h"
#include "engine/types/hash.h"
#include "engine/types/list.h"
#include "engine/types/set.h"
#include "engine/types/zset.h"

namespace velk::engine {

namespace {

// Cleans up after a failed command by looking up each of its keys and deleting those whose list,
// set, sorted set or hash has no elements; other types, such as strings, are never treated as
// empty.
bool isEmptyContainer(const DataEntry* o) {
  switch (o->Type) {
    case define::OBJ_LIST: return listTypeLength(o) == 0;
    case define::OBJ_SET: return setTypeSize(o) == 0;
    case define::OBJ_ZSET: return zsetLength(o) == 0;
    case define::OBJ_HASH: return hashTypeLength(o) == 0;
    default: return false;
  }
}

}  // namespace

void DropEmptyContainers(Client* c) {
  if (!c->cmd || !c->db) return;
  Argv argv = c->Args();
  try {
    ForEachKeyPos(*c->cmd, argv, [&](int pos) {
      const std::string_view key = argv[size_t(pos)];
      const DataEntry* o = c->db->LookupKey(key, LOOKUP_NOTOUCH | LOOKUP_NOHOLD);
      // The key view comes from the arguments, not from the entry, so deleting the entry does not
      // depend on its own memory.
      if (o && isEmptyContainer(o)) c->db->dbDelete(key);
      return true;
    });
  } catch (const std::bad_alloc&) {
    // Still short of memory: the rest stays.
  }
}

}  // namespace velk::engine
