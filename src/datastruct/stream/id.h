#pragma once
// Stream entry IDs: a millisecond part and a sequence number, ordered as an
// unsigned pair. The 16-byte key form (both parts big-endian) orders the
// same way byte by byte and keys every radix tree of a stream.
#include <cstddef>
#include <cstdint>
#include <string>

namespace velk::stream {

inline constexpr size_t STREAM_ID_KEY_LEN = 16;

struct ID {
  uint64_t ms = 0;
  uint64_t seq = 0;

  void Set(uint64_t m, uint64_t s) {
    ms = m;
    seq = s;
  }
  uint64_t Ms() const { return ms; }
  uint64_t Seq() const { return seq; }
  bool IsDoubleZero() const { return ms == 0 && seq == 0; }
  bool IsMax() const { return ms == UINT64_MAX && seq == UINT64_MAX; }

  // Writes the key form into buf[0..16).
  void Encode(uint8_t* buf) const;
  // Reads the key form from buf[0..16).
  void Decode(const uint8_t* buf);
  // -1, 0 or 1.
  int Compare(const ID& o) const {
    if (ms != o.ms) return ms < o.ms ? -1 : 1;
    if (seq != o.seq) return seq < o.seq ? -1 : 1;
    return 0;
  }
  // The next ID: seq + 1, or (ms + 1, 0) at the largest seq. From max-max
  // the ID becomes 0-0 and the result is C_ERR (-1); C_OK (0) otherwise.
  int IncrID();
  // The "ms-seq" text.
  std::string CreateString() const;
  // Writes the text into buf (at least 42 bytes); gives its length.
  size_t Format(char* buf) const;

  friend bool operator==(const ID& a, const ID& b) { return a.ms == b.ms && a.seq == b.seq; }
  friend bool operator<(const ID& a, const ID& b) { return a.Compare(b) < 0; }
  friend bool operator>(const ID& a, const ID& b) { return a.Compare(b) > 0; }
  friend bool operator<=(const ID& a, const ID& b) { return a.Compare(b) <= 0; }
  friend bool operator>=(const ID& a, const ID& b) { return a.Compare(b) >= 0; }
};

inline constexpr size_t STREAM_ID_STR_LEN = 42;

inline ID MinID() { return ID{0, 0}; }
inline ID MaxID() { return ID{UINT64_MAX, UINT64_MAX}; }

// The ID after `last` for an entry added at wall-clock time `nowMs`:
// (now, 0) when last's ms is older, else last incremented, so a clock set
// back never yields a smaller ID (max-max gives 0-0).
ID NextID(const ID& last, uint64_t nowMs);
// The same at the current wall-clock time.
ID NextID(const ID& last);

}  // namespace velk::stream
