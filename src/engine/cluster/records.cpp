// The slot-to-keys index and the last-failover records.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/cluster/cluster.h"
#include "engine/core/engine.h"
#include "engine/keyspace/db.h"
#include "util/check.h"

namespace velk::engine {

namespace {

// The index key of `key`: 2-byte big-endian slot, then the key. Short keys
// are built on the stack.
struct IndexKey {
  uint8_t small[256];
  std::string big;
  const uint8_t* data = nullptr;
  size_t len = 0;

  IndexKey(int slot, std::string_view key) {
    len = key.size() + 2;
    uint8_t* p = small;
    if (len > sizeof small) {
      big.resize(len);
      p = reinterpret_cast<uint8_t*>(big.data());
    }
    p[0] = static_cast<uint8_t>(slot >> 8);
    p[1] = static_cast<uint8_t>(slot & 0xff);
    std::copy(key.begin(), key.end(), p + 2);
    data = p;
  }
};

// Seeks `it` to the first entry of the slot; false when the slot has none.
bool seekSlot(rax::Iterator& it, clusterState& cs, int slot) {
  uint8_t prefix[2] = {static_cast<uint8_t>(slot >> 8), static_cast<uint8_t>(slot & 0xff)};
  it.Start(&cs.slots_to_keys);
  if (!it.Seek(">=", prefix, 2) || !it.Next()) return false;
  return it.KeyLen() >= 2 && it.Key()[0] == prefix[0] && it.Key()[1] == prefix[1];
}

std::string_view keyOf(const rax::Iterator& it) { return it.KeyView().substr(2); }

}  // namespace

void slotToKeyUpdateKey(clusterState& cs, std::string_view key, bool add) {
  int slot = static_cast<int>(keyHashSlot(key));
  IndexKey k(slot, key);
  if (add) {
    if (cs.slots_to_keys.Insert(k.data, k.len, nullptr, nullptr) == 1) cs.slots_keys_count[slot]++;
  } else if (cs.slots_to_keys.Remove(k.data, k.len, nullptr) == 1) {
    cs.slots_keys_count[slot]--;
  }
}

std::unique_ptr<rax::Rax> slotToKeyFlush(clusterState& cs, bool async) {
  cs.slots_keys_count.fill(0);
  if (!async) {
    cs.slots_to_keys.Clear();
    return nullptr;
  }
  auto old = std::make_unique<rax::Rax>();
  old->Swap(cs.slots_to_keys);
  return old;
}

void InstallSlotIndexHooks() {
  KeyspaceHooks& h = GetKeyspaceHooks();
  h.slotToKeyUpdateKey = [](DB* db, std::string_view key, bool add) {
    clusterState* cs = db->id == 0 && db->engine ? ClusterOf(*db->engine) : nullptr;
    if (cs) slotToKeyUpdateKey(*cs, key, add);
  };
  h.slotToKeyFlush = [](Engine& e, int dbid, bool async) -> std::unique_ptr<rax::Rax> {
    clusterState* cs = ClusterOf(e);
    if (cs && (dbid == -1 || dbid == 0)) return slotToKeyFlush(*cs, async);
    return nullptr;
  };
}

uint64_t countKeysInSlot(const clusterState& cs, int slot) { return cs.slots_keys_count[slot]; }

std::vector<std::string> getKeysInSlot(clusterState& cs, int slot, uint64_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  rax::Iterator it;
  bool more = seekSlot(it, cs, slot);
  while (more && out.size() < n) {
    out.emplace_back(keyOf(it));
    more = it.Next() && it.KeyLen() >= 2 && (it.Key()[0] << 8 | it.Key()[1]) == slot;
  }
  it.Stop();
  return out;
}

int64_t delKeysInSlot(clusterState& cs, int slot) {
  DB* db = cs.engine ? cs.engine->GetDB(0) : nullptr;
  if (!db) return 0;
  int64_t passes = 0;
  while (cs.slots_keys_count[slot] > 0) {
    rax::Iterator it;
    // The keyspace hooks keep the index in step with database 0: a counter
    // without entries, or an entry without its key, is impossible. Release
    // trusts the entries: the counter drops to them, a lone entry goes.
    const bool found = seekSlot(it, cs, slot);
    if (!VELK_CHECK(found, "a slot's counter counts its index entries")) {
      cs.slots_keys_count[slot] = 0;
      break;
    }
    std::string key(keyOf(it));
    it.Stop();
    uint64_t before = cs.slots_keys_count[slot];
    const bool deleted = db->dbDelete(key);
    VELK_CHECK(deleted, "every key of the slot index is in database 0");
    // The deletion normally drops the entry through the keyspace hook.
    if (cs.slots_keys_count[slot] == before) slotToKeyUpdateKey(cs, key, false);
    passes++;
  }
  return passes;
}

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

std::string clusterFailoverRecordsJson(const clusterState& cs) {
  std::vector<clusterFailoverRecordMsg> recs = getLastClusterFailoverMsg(cs);
  if (recs.empty()) return "";
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const clusterFailoverRecordMsg& r : recs) {
    nlohmann::ordered_json o;
    o["BeginTime"] = r.BeginTime;
    o["EndTime"] = r.EndTime;
    o["FaultIp"] = r.FaultIp;
    o["FaultPort"] = r.FaultPort;
    o["Name"] = r.Name;
    arr.push_back(std::move(o));
  }
  try {
    // Texts from peers may hold bytes that are not UTF-8: leave the line out.
    return arr.dump();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

}  // namespace velk::engine
