// Keys per slot and the last-failover records.
#include <algorithm>

#include "engine/cluster/cluster.h"

namespace velk::engine {

uint64_t countKeysInSlot(const clusterState& cs, int slot) { return cs.slots_keys_count[slot]; }

// The slot index is not kept yet, so no slot holds indexed keys.
int64_t delKeysInSlot(clusterState&, int) { return 0; }

std::vector<clusterFailoverRecordMsg> getLastClusterFailoverMsg(const clusterState& cs) {
  std::vector<clusterFailoverRecordMsg> out;
  for (const auto& [name, r] : cs.failoverRecords)
    if (r.EndTime != 0) out.push_back(r);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.BeginTime != b.BeginTime) return a.BeginTime > b.BeginTime;
    return a.EndTime > b.EndTime;
  });
  return out;
}

}  // namespace velk::engine
