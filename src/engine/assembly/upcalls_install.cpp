// The one place that fills the table of upward calls.
#include "engine/assembly/upcalls_install.h"

#include "engine/block/block.h"
#include "engine/cluster/cluster.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/pubsub/pubsub.h"
#include "engine/repl/repl.h"

namespace velk::engine {

void InstallEngineUpcalls() {
  Upcalls u;
  // Keyspace, pub/sub, the types and the feature folders.
  u.pubsubPublishMessage = pubsubPublishMessage;
  u.clusterPublish = [](Engine& e, std::string_view channel, std::string_view message) {
    clusterSendPublish(*e.cluster, nullptr, channel, message);
  };
  u.signalKeyAsReady = signalKeyAsReady;
  u.blockForStreams = BlockForStreams;
  u.replicationCountAcksByOffset = ReplicationCountAcksByOffset;
  u.clusterManualFailoverEnd = [](Engine& e) { return e.cluster ? e.cluster->mf_end : int64_t{0}; };
  InstallUpcalls(u);
}

namespace {
// Filled while the process initialises, so that a part of the engine used
// before NewEngine (or without it) calls the real operations.
[[maybe_unused]] const bool kUpcallsInstalled = (InstallEngineUpcalls(), true);
}  // namespace

}  // namespace velk::engine
