#pragma once
// Streams: append-only logs of entries, each an ID and field/value pairs,
// with consumer groups. Uses the listpack and the radix tree only.
//
// Entries live in nodes: radix-tree keys are the 16-byte master ID of each
// node, values one listpack (a stored format, written to snapshots as is):
//   count | deleted | N | field 1 .. field N | 0
// then per entry:
//   flags | ms-delta | seq-delta | [F] | values or pairs | back count
// SAMEFIELDS entries carry only the N values (back count N + 3); others F
// and F pairs (back count 2F + 4). Deltas wrap around in 64 bits.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "datastruct/listpack/listpack.h"
#include "datastruct/rax/rax.h"
#include "datastruct/stream/consumer.h"
#include "datastruct/stream/id.h"

namespace velk::stream {

inline constexpr int64_t STREAM_ITEM_FLAG_NONE = 0;
inline constexpr int64_t STREAM_ITEM_FLAG_DELETED = 1;
inline constexpr int64_t STREAM_ITEM_FLAG_SAMEFIELDS = 2;

inline constexpr uint32_t STREAM_NODE_MAX_BYTES = 4096;
inline constexpr uint32_t STREAM_NODE_MAX_ENTRIES = 1024;
inline constexpr uint64_t STREAM_LISTPACK_MAX_SIZE = 1073741824;
extern uint32_t stream_node_max_bytes;
extern uint32_t stream_node_max_entries;

// Flags of the range reply (used by the commands).
inline constexpr int STREAM_RWR_NOACK = 1;
inline constexpr int STREAM_RWR_RAWENTRIES = 2;
inline constexpr int STREAM_RWR_HISTORY = 4;

// Error texts of AppendItem.
inline constexpr std::string_view kErrIDTooSmall =
    "The ID specified in XADD is equal or smaller than the target stream top item";
inline constexpr std::string_view kErrTooLarge = "Elements are too large to be stored";

using listpack::Listpack;

// The key and group name a group read passes on to its replication.
struct PropInfo {
  std::string_view Keyname;
  std::string_view Groupname;
};

struct Stream {
  rax::Rax rx;                       // master ID key -> Listpack* (owned)
  uint64_t length = 0;               // entries not flagged deleted
  ID last_id;                        // greatest ID added (or set)
  std::unique_ptr<rax::Rax> cgroups; // name -> ConsumerGroup* (owned)

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // Appends an entry of `numfields` pairs (argv holds 2 * numfields names
  // and values). With `useId` the entry takes that ID, else NextID. Gives
  // an empty view on success (*added set) or one of the two error texts.
  std::string_view AppendItem(const std::string_view* argv, int64_t numfields, ID* added,
                              const ID* useId);
  // Trims to maxlen live entries: whole nodes first; exact trimming then
  // flags the oldest entries of the next node deleted. Gives how many left.
  int64_t TrimByLength(int64_t maxlen, bool approx);
  bool IsFull() const { return last_id.IsMax(); }

  // Deep copy of the entries; of the consumer groups too (their consumers
  // and pending entries) with `withGroups`.
  Stream* Copy(bool withGroups = false) const;
  uint64_t MemSize(uint64_t samples) const;

  uint64_t Length() const { return length; }
  void SetLength(uint64_t n) { length = n; }
  rax::Rax* Rx() { return &rx; }
  const rax::Rax* Rx() const { return &rx; }
  rax::Rax* DataRax() { return &rx; }
  ID& LastId() { return last_id; }
  void SetLastId(const ID& id) { last_id = id; }
  rax::Rax* ConsumerGroups() { return cgroups.get(); }
  const rax::Rax* ConsumerGroups() const { return cgroups.get(); }

  // Entry operations built on the iterator.
  bool DeleteItem(const ID& id);
  // The last live entry's ID into *out; untouched when there is none.
  void LastValidID(ID* out) const;
  bool EntryExists(const ID& id) const;

  // Groups: a stream that is only read gives groups that are only read.
  const ConsumerGroup* LookupCG(std::string_view name) const;
  ConsumerGroup* LookupCG(std::string_view name);
  // A new group, or none when the name exists.
  ConsumerGroup* CreateCG(std::string_view name, const ID& id);
  // Removes a group; false when there is none of that name.
  bool DestroyCG(std::string_view name);
  uint64_t NumGroups() const { return cgroups ? static_cast<uint64_t>(cgroups->Size()) : 0; }
};

// The bytes of one element read as text; integers go through buf.
struct Field {
  const uint8_t* ptr = nullptr;
  int64_t len = 0;
  std::string_view View() const { return {reinterpret_cast<const char*>(ptr), size_t(len)}; }
};

// One walk over the entries of a stream between two IDs (both inclusive),
// forward or backward, skipping deleted entries. Any change to the stream
// other than this iterator's own RemoveEntry invalidates it.
struct Iterator {
  const Stream* stream = nullptr;
  // The stream RemoveEntry changes: set only by a walk started on a stream
  // that may change.
  Stream* owner = nullptr;
  ID master_id;
  uint64_t master_fields_count = 0;
  uint8_t* master_fields_start = nullptr;
  uint8_t* master_fields_ptr = nullptr;
  int64_t entry_flags = 0;
  bool rev = false;
  uint8_t start_key[STREAM_ID_KEY_LEN];
  uint8_t end_key[STREAM_ID_KEY_LEN];
  ID start_id, end_id;  // the bounds, compared as numbers
  rax::Iterator ri;
  Listpack* lp = nullptr;
  uint8_t* lp_ele = nullptr;
  uint8_t* lp_flags = nullptr;
  // Elements of the produced entry that GetField has not read yet.
  uint64_t elems_left = 0;
  uint8_t field_buf[listpack::LP_INTBUF_SIZE];
  uint8_t value_buf[listpack::LP_INTBUF_SIZE];

  // Starts a walk; a missing start is 0-0, a missing end max-max. A walk
  // over a const stream only reads it (no RemoveEntry).
  void Start(const Stream* s, const ID* start, const ID* end, bool reverse);
  void Start(Stream* s, const ID* start, const ID* end, bool reverse);
  // The next entry's ID and field count; false at the end.
  bool GetID(ID* id, int64_t* numfields);
  // The current entry's next field and value; valid until the next call.
  void GetField(Field* field, Field* value);
  // Flags the entry last produced deleted and continues after it.
  void RemoveEntry(const ID& current);
  void Stop() { ri.Stop(); }

 private:
  bool loadNextNode();
};

// Node checks for data from outside (snapshots, RESTORE). ValidateNode
// checks one node: a 16-byte key, the listpack, the master entry, every
// entry (flags within the two defined bits, field counts, back counts) and
// the node's counters. ValidateStream checks that the live entries of all
// nodes come in increasing ID order. Each gives false with *err set.
bool ValidateNode(std::string_view key, const uint8_t* lp, size_t lplen, std::string* err = nullptr);
bool ValidateStream(Stream* s, std::string* err = nullptr);

}  // namespace velk::stream
