// Checks of stream nodes that come from outside, before any walk trusts
// their counts and back counts.
#include <string>

#include "datastruct/stream/stream.h"

namespace velk::stream {

namespace {

using listpack::LP_EOF;

// Returns false so that a check can report and leave in one statement; a null err just drops the
// message.
bool fail(std::string* err, const char* msg) {
  if (err) *err = msg;
  return false;
}

// Reads the element at *p; false at the end byte.
bool element(const uint8_t** p) {
  if (**p == LP_EOF) return false;
  *p = listpack::lpSkip(const_cast<uint8_t*>(*p));
  return true;
}

// Reads an integer element at *p.
bool integer(const uint8_t** p, int64_t* v) {
  if (**p == LP_EOF) return false;
  // LpGet gives a null pointer for an integer, so a string fails here with p still on it.
  if (listpack::LpGet(*p, v, nullptr) != nullptr) return false;  // a string
  *p = listpack::lpSkip(const_cast<uint8_t*>(*p));
  return true;
}

// Skips n elements, none of them the end byte.
bool skip(const uint8_t** p, uint64_t n) {
  // Stops at the first missing element, so a count larger than what is left ends at the end byte.
  for (uint64_t i = 0; i < n; i++)
    if (!element(p)) return false;
  return true;
}

}  // namespace

bool ValidateNode(std::string_view key, const uint8_t* lp, size_t lplen, std::string* err) {
  if (key.size() != STREAM_ID_KEY_LEN) return fail(err, "node key is not 16 bytes");
  std::string lperr;
  // The walk below looks only for the end byte, so the listpack's own structure must hold first.
  if (!listpack::lpValidate(lp, lplen, &lperr)) return fail(err, "invalid listpack");
  // Every element takes at least one byte: no count can exceed this.
  const uint64_t maxElements = lplen;
  const uint8_t* p = lp + listpack::LP_HDR_SIZE;

  int64_t count, deleted, masterFields, terminator;
  if (!integer(&p, &count) || !integer(&p, &deleted) || !integer(&p, &masterFields))
    return fail(err, "bad master entry");
  // Negative counts must go before the casts to uint64_t, where -1 would become a huge number.
  if (count < 0 || deleted < 0 || masterFields < 0 || uint64_t(masterFields) > maxElements)
    return fail(err, "bad master entry counts");
  if (!skip(&p, uint64_t(masterFields)) || !integer(&p, &terminator) || terminator != 0)
    return fail(err, "bad master entry fields");

  int64_t live = 0, dead = 0;
  while (*p != LP_EOF) {
    int64_t flags, msDelta, seqDelta, back;
    if (!integer(&p, &flags) || !integer(&p, &msDelta) || !integer(&p, &seqDelta))
      return fail(err, "bad entry header");
    if (flags & ~(STREAM_ITEM_FLAG_DELETED | STREAM_ITEM_FLAG_SAMEFIELDS))
      return fail(err, "unknown entry flags");
    // The elements of the entry before its back count. With 2 master fields, an entry that shares
    // them has 3 header elements and 2 values, so 5; one with 2 fields of its own has 4 and 2
    // pairs, so 8.
    int64_t want;
    if (flags & STREAM_ITEM_FLAG_SAMEFIELDS) {
      if (!skip(&p, uint64_t(masterFields))) return fail(err, "entry values missing");
      want = masterFields + 3;
    } else {
      int64_t fields;
      if (!integer(&p, &fields) || fields < 0 || uint64_t(fields) > maxElements)
        return fail(err, "bad entry field count");
      if (!skip(&p, uint64_t(fields) * 2)) return fail(err, "entry pairs missing");
      want = fields * 2 + 4;
    }
    if (!integer(&p, &back) || back != want) return fail(err, "bad entry back count");
    if (flags & STREAM_ITEM_FLAG_DELETED) dead++;
    else live++;
  }
  // Deleted entries stay in the node and are parsed like live ones, but each kind has its own
  // counter.
  if (live != count || dead != deleted) return fail(err, "node counters do not match its entries");
  return true;
}

bool ValidateStream(Stream* s, std::string* err) {
  Iterator si;
  si.Start(s, nullptr, nullptr, false);
  ID prev, id;
  int64_t numfields;
  bool first = true, ok = true;
  while (si.GetID(&id, &numfields)) {
    // Equal IDs fail too: the order is strictly ascending across the whole stream. An empty stream
    // passes.
    if (!first && id.Compare(prev) <= 0) {
      ok = fail(err, "stream entries out of order");
      break;
    }
    first = false;
    prev = id;
  }
  // The loop breaks instead of returning so that Stop runs on both outcomes.
  si.Stop();
  return ok;
}

}  // namespace velk::stream
