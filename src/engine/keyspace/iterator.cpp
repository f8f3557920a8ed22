// Registry of the scan walks of the container types.
#include "engine/keyspace/iterator.h"

namespace velk::engine {

namespace {
const ScanValueOps* scanOps[8] = {};
}

void RegisterScanValueOps(define::OBJ_TYPE type, const ScanValueOps* ops) {
  if (type < 8) scanOps[type] = ops;
}

const ScanValueOps* GetScanValueOps(define::OBJ_TYPE type) { return type < 8 ? scanOps[type] : nullptr; }

}  // namespace velk::engine
