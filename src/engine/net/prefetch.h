#pragma once
// What a scan ahead of the parse found in a client's query buffer (the
// keyspace fills it in while it hints the keys), and memory hints for the
// clients of a pass.
#include <cstddef>
#include <cstdint>
#include <list>

namespace velk::dict {
struct Dict;
struct DictEntry;
}  // namespace velk::dict

namespace velk::engine {

struct Client;

inline constexpr size_t kPrefetchBatch = 16;
// Argument places one scan keeps for the parse; a request that does not fit
// is parsed the ordinary way.
inline constexpr size_t kScanArgSlots = 128;

// One complete request found ahead of the parse; offsets are into the query
// buffer as it was at the scan.
struct ScannedRequest {
  uint32_t start;     // its '*'
  uint32_t end;       // the byte after it
  uint32_t maxLen;    // its longest argument
  uint16_t argc;      // 0: not laid out
  uint16_t firstArg;  // its first place in RequestScan::args
  bool hashed;        // keyHash holds the hash of its second argument
  uint16_t memberArg;  // a member named by the request; 0: none
  uint64_t keyHash;
  // The key's entry in `table` at the scan (null: not looked up or absent),
  // and the table's removal count then.
  const dict::DictEntry* keyEntry;
  const dict::Dict* table;
  uint64_t removals;
  // With memberBy set: the hash of argument memberArg in a member table of
  // that type (ValueOps::MemberTable of the key's value).
  const void* memberBy;
  uint64_t memberHash;
};

struct ScannedArg {
  uint32_t off;
  uint32_t len;
};

// What one scan found, consumed in order by the parse.
struct RequestScan {
  ScannedRequest reqs[kPrefetchBatch];
  ScannedArg args[kScanArgSlots];
  size_t count = 0;
  size_t next = 0;
  void Clear() { count = next = 0; }
};

// Before the client at the head of a pass's list runs, the ones behind it
// are brought toward the cache a step at a time: the third's record, the
// second's query buffer record, the head's unparsed bytes (read) and reply
// buffer. Another thread may have read or written them last. Changes nothing.
void PrefetchPendingClients(const std::list<Client*>& pending);

}  // namespace velk::engine
