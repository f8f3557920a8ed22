// The stream value object and its registered operations.
#include "define/define.h"
#include "engine/types/stream.h"

namespace velk::engine {

namespace {

// Plugs the stream type into the generic value operations: the static adapters cast the untyped
// value pointer back to Stream, and a table of them is registered under OBJ_STREAM.
// createStreamObject makes the entries whose values those adapters later receive.
void freeStream(void* v, int8_t) { delete static_cast<stream::Stream*>(v); }
void* copyStream(const void* v, int8_t) { return static_cast<const stream::Stream*>(v)->Copy(); }
void* snapshotCopyStream(const void* v, int8_t) { return static_cast<const stream::Stream*>(v)->Copy(true); }
uint64_t sizeStream(const void* v, int8_t, uint64_t samples) {
  return static_cast<const stream::Stream*>(v)->MemSize(samples);
}

const ValueOps kStreamOps = {
    .Free = freeStream, .Copy = copyStream, .MemSize = sizeStream, .SnapshotCopy = snapshotCopyStream};
// The comma expression makes registration a side effect of initializing this constant, so no
// explicit call is needed.
const bool kStreamOpsRegistered = (RegisterValueOps(define::OBJ_STREAM, &kStreamOps), true);

}  // namespace

DataEntry* createStreamObject() {
  return NewDataEntry(define::OBJ_STREAM, define::OBJ_ENCODING_STREAM, new stream::Stream);
}

}  // namespace velk::engine
