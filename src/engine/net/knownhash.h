#pragma once
#include <cstddef>
#include <cstdint>

namespace velk::dict {
struct DictEntry;
struct Dict;
}  // namespace velk::dict

namespace velk::engine {

// A key whose hash is already known: the running command's first key,
// hashed while its request was scanned. It holds while the bytes at `key`
// stay as they were (the request's argument storage, for one command).
// With `entry`: the key's entry in `table` as the scan found it, still there
// while the table's removal count is `removals`.
struct KnownKeyHash {
  const char* key = nullptr;
  size_t len = 0;
  uint64_t hash = 0;
  const dict::DictEntry* entry = nullptr;
  const dict::Dict* table = nullptr;
  uint64_t removals = 0;
};

}  // namespace velk::engine
