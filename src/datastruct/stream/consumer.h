#pragma once
// Consumer groups, their consumers and pending entries.
//
// A pending entry (NACK) is owned by the group's Pel; its owner's Pel holds
// the same record under the same 16-byte key. A key is in a consumer's Pel
// only while the group's Pel holds it with that consumer as owner.
#include <cstdint>
#include <string>
#include <string_view>

#include "datastruct/rax/rax.h"
#include "datastruct/stream/id.h"

namespace velk::stream {

struct Consumer;

// Memory one pending entry takes, as the allocator counts it: its record
// and the nodes its key adds to the group's and to its owner's radix tree.
inline constexpr uint64_t PENDING_ENTRY_BYTES = 212;

struct NACK {
  int64_t Delivery_time = 0;    // ms since the epoch of the last delivery
  uint64_t Delivery_count = 0;  // deliveries so far
  ::velk::stream::Consumer* Consumer = nullptr;  // owner, none only while being built
};

struct Consumer {
  std::string Name;
  int64_t Seen_time = 0;  // ms since the epoch of the last lookup
  rax::Rax Pel;           // ID key -> NACK* (owned by the group)
};

// Lookup flags of LookupConsumer.
inline constexpr int SLC_NONE = 0;
inline constexpr int SLC_NOCREAT = 1;
inline constexpr int SLC_NOREFRESH = 2;

struct ConsumerGroup {
  ID Last_id;           // last delivered ID
  rax::Rax Pel;         // ID key -> NACK* (owned)
  rax::Rax Consumers;   // name -> Consumer* (owned)

  ConsumerGroup() = default;
  ConsumerGroup(const ConsumerGroup&) = delete;
  ConsumerGroup& operator=(const ConsumerGroup&) = delete;
  ~ConsumerGroup();

  // The consumer of that name; created (with *created set) unless
  // SLC_NOCREAT; its Seen_time is refreshed unless SLC_NOREFRESH.
  Consumer* LookupConsumer(std::string_view name, int flags, bool* created = nullptr);
  // The consumer of that name, or none; a pure read (nothing created or
  // refreshed).
  const Consumer* FindConsumer(std::string_view name) const;
  // A new consumer, or none when the name exists.
  Consumer* CreateConsumer(std::string_view name);
  // Removes the consumer and its pending entries from the group; gives how
  // many it had (0 when unknown).
  uint64_t DelConsumer(std::string_view name);
  // Drops a pending entry from the group and its owner.
  void RemovePending(const uint8_t* key);
};

// A deep copy of a group: its consumers and pending entries, each pending
// entry owned by the copy's consumer of the same name.
ConsumerGroup* CopyGroup(const ConsumerGroup& g);

// A pending entry delivered now, once, to `owner`.
NACK* CreateNACK(Consumer* owner);

// Hands the pending entry `key` to `to`: its list takes the entry before the
// old owner's lets it go (removing an ID key allocates nothing), so a failed
// allocation leaves the entry with its old owner.
void MovePending(NACK* nack, const uint8_t* key, Consumer* to);

// Group and consumer lookups that take an absent group.
inline Consumer* LookupConsumer(ConsumerGroup* g, std::string_view name, int flags, bool* created = nullptr) {
  return g ? g->LookupConsumer(name, flags, created) : nullptr;
}

}  // namespace velk::stream
