/*
 * Converts stream IDs to and from their key form, writes them as text and picks the next ID,
 * counting on through IncrID when the clock is not ahead.
 */
#include "datastruct/stream/id.h"

#include <charconv>

#include "util/util.h"

namespace velk::stream {

namespace {

void putBE64(uint8_t* p, uint64_t v) {
  // Fills from the last byte: 258 gives p[6] = 1 and p[7] = 2.
  for (int i = 7; i >= 0; i--) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t getBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void ID::Encode(uint8_t* buf) const {
  putBE64(buf, ms);
  putBE64(buf + 8, seq);
}

void ID::Decode(const uint8_t* buf) {
  ms = getBE64(buf);
  seq = getBE64(buf + 8);
}

int ID::IncrID() {
  if (seq != UINT64_MAX) {
    seq++;
    return 0;
  }
  if (ms != UINT64_MAX) {
    ms++;
    seq = 0;
    return 0;
  }
  ms = 0;
  seq = 0;
  return -1;
}

// Needs at most 20 + 1 + 20 = 41 bytes and writes no terminating zero.
size_t ID::Format(char* buf) const {
  char* p = std::to_chars(buf, buf + 20, ms).ptr;
  *p++ = '-';
  p = std::to_chars(p, p + 20, seq).ptr;
  return static_cast<size_t>(p - buf);
}

std::string ID::CreateString() const {
  char buf[STREAM_ID_STR_LEN];
  return std::string(buf, Format(buf));
}

ID NextID(const ID& last, uint64_t nowMs) {
  // After 5-3, time 9 gives 9-0, while time 5 or 4 gives 5-4.
  if (last.ms < nowMs) return ID{nowMs, 0};
  ID next = last;
  next.IncrID();
  return next;
}

ID NextID(const ID& last) { return NextID(last, static_cast<uint64_t>(util::MsTime())); }

}  // namespace velk::stream
