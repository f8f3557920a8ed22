// The numbers a bus frame carries, each checked against what the bus can
// use before any of them is taken.
#include "engine/cluster/cluster.h"

namespace velk::engine {

namespace {

// How far ahead of ours a peer's clock may run in the times it sends.
constexpr int64_t kMaxClockLead = 24 * 3600 * 1000;

// Returns null for a usable epoch and a fixed reason text otherwise, the convention the checks
// below share. An epoch at or below ours passes however old it is, while one above ours may lead
// by at most CLUSTER_MAX_EPOCH_STEP.
const char* badEpoch(const clusterState& cs, uint64_t epoch) {
  if (epoch >= CLUSTER_MAX_EPOCH) return "Epoch at or past the top";
  // The first comparison keeps the unsigned subtraction from wrapping: with ours at 7 and an epoch
  // of 5, 5 - 7 would come out huge and an old epoch would be refused.
  if (epoch > cs.currentEpoch && epoch - cs.currentEpoch > CLUSTER_MAX_EPOCH_STEP) return "Epoch too far ahead";
  return nullptr;
}

bool knownFlags(int flags) { return (flags & ~CLUSTER_NODE_ALL_FLAGS) == 0; }

const char* badHeader(const clusterState& cs, const clusterMsg& m) {
  if (const char* why = badEpoch(cs, m.CurrentEpoch)) return why;
  if (const char* why = badEpoch(cs, m.ConfigEpoch)) return why;
  if (!knownFlags(m.Flags)) return "Unknown sender flags";
  // The offset is unsigned in the frame, and a value above INT64_MAX has no int64_t counterpart.
  if (m.Offset > static_cast<uint64_t>(INT64_MAX)) return "Replication offset out of range";
  if (m.State != CLUSTER_OK && m.State != CLUSTER_FAIL) return "Unknown cluster state";
  return nullptr;
}

const char* badGossip(const clusterMsgDataGossip& g) {
  return knownFlags(g.Flags) ? nullptr : "Unknown node flags in gossip";
}

// Both times must lie between 0 and our clock plus the allowed lead, ends included.
const char* badFailoverRecord(const clusterState& cs, const clusterFailoverRecordMsg& r) {
  int64_t latest = cs.Now() + kMaxClockLead;
  if (r.BeginTime < 0 || r.BeginTime > latest || r.EndTime < 0 || r.EndTime > latest)
    return "Failover record time out of range";
  if (r.FaultPort < 0 || r.FaultPort > 65535) return "Failover record port out of range";
  if (!clusterValidNodeIp(r.FaultIp)) return "Invalid failover record address";
  return nullptr;
}

}  // namespace

// Returns the first reason found, or null when the frame passes. The optional parts are looked at
// when present, and the header goes first.
const char* clusterBadNumber(const clusterState& cs, const clusterMsg& m) {
  if (const char* why = badHeader(cs, m)) return why;
  for (const clusterMsgDataGossip& g : m.MsgDataGossip)
    if (const char* why = badGossip(g)) return why;
  if (m.MsgDataUpdate)
    if (const char* why = badEpoch(cs, m.MsgDataUpdate->ConfigEpoch)) return why;
  // Widening the first length makes the sum 64-bit, so two large lengths cannot wrap in a narrower
  // type and seem to match.
  if (m.MsgDataPublish &&
      uint64_t{m.MsgDataPublish->ChannelLen} + m.MsgDataPublish->MessageLen != m.MsgDataPublish->BulkData.size())
    return "PUBLISH lengths do not match its data";
  if (m.MsgDataFailover) return badFailoverRecord(cs, *m.MsgDataFailover);
  return nullptr;
}

}  // namespace velk::engine
