#pragma once
// The one table of upward calls: what the bottom folders (core, net, the
// dispatcher, the keyspace, pub/sub and the types) call in the folders above
// them. Every slot starts as a default that does nothing or refuses; the
// assembly installs the real operations once, at start-up. Callers use the
// wrappers in namespace up and never name the table.
#include <cstdint>
#include <string_view>

namespace velk::engine {

struct Engine;
struct Client;
struct DB;
struct StreamBlockRequest;

struct Upcalls {
  // Called by core: start-up steps left to the loop, cron, before-sleep,
  // shutdown.

  // Called by net: a parsed request handed up, client teardown.

  // Called by the dispatcher: access control, transactions, blocking,
  // propagation to the file and the replicas.

  // Called by the keyspace, pub/sub, the types and the feature folders.
  // Keyspace notification: publishes message on channel; the receivers.
  int (*pubsubPublishMessage)(Engine& e, std::string_view channel, std::string_view message) =
      [](Engine&, std::string_view, std::string_view) { return 0; };
  // PUBLISH in cluster mode: broadcasts the message on the cluster bus.
  void (*clusterPublish)(Engine& e, std::string_view channel, std::string_view message) =
      [](Engine&, std::string_view, std::string_view) {};
  // Data was added under key: clients blocked on it are served.
  void (*signalKeyAsReady)(DB* db, std::string_view key) = [](DB*, std::string_view) {};
  // Blocks an XREAD/XREADGROUP client on its streams.
  void (*blockForStreams)(Client* c, const StreamBlockRequest& req) = [](Client*, const StreamBlockRequest&) {};
  // Online replicas that acknowledged at least offset (WAIT).
  int64_t (*replicationCountAcksByOffset)(Engine& e, int64_t offset) = [](Engine&, int64_t) -> int64_t { return 0; };
  // The end time of a running cluster manual failover (0: none).
  int64_t (*clusterManualFailoverEnd)(Engine& e) = [](Engine&) -> int64_t { return 0; };
};

// Installs the whole table; the assembly calls it once at start-up.
void InstallUpcalls(const Upcalls& u);

namespace upcalls_detail {
extern Upcalls table;
}

namespace up {
// One inline wrapper per slot, in the order of the table.

// Keyspace, pub/sub, the types and the feature folders.
inline int pubsubPublishMessage(Engine& e, std::string_view channel, std::string_view message) {
  return upcalls_detail::table.pubsubPublishMessage(e, channel, message);
}
inline void clusterPublish(Engine& e, std::string_view channel, std::string_view message) {
  upcalls_detail::table.clusterPublish(e, channel, message);
}
inline void signalKeyAsReady(DB* db, std::string_view key) { upcalls_detail::table.signalKeyAsReady(db, key); }
inline void blockForStreams(Client* c, const StreamBlockRequest& req) { upcalls_detail::table.blockForStreams(c, req); }
inline int64_t replicationCountAcksByOffset(Engine& e, int64_t offset) {
  return upcalls_detail::table.replicationCountAcksByOffset(e, offset);
}
inline int64_t clusterManualFailoverEnd(Engine& e) { return upcalls_detail::table.clusterManualFailoverEnd(e); }
}  // namespace up

}  // namespace velk::engine
