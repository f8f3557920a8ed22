// Structural check of ziplist blobs that arrive from files or clients.
#include <cstring>

#include "datastruct/ziplist/ziplist.h"

namespace velk::ziplist {

namespace {

// Goes through memcpy because offsets inside a blob need not be aligned.
uint32_t loadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

bool knownIntEncoding(uint8_t b) {
  switch (b) {
    case ZIP_INT_16B:
    case ZIP_INT_32B:
    case ZIP_INT_64B:
    case ZIP_INT_24B:
    case ZIP_INT_8B:
      return true;
    default:
      return b >= ZIP_INT_IMM_MIN && b <= ZIP_INT_IMM_MAX;
  }
}

// Decodes the entry at p, all of whose bytes must lie before `end` (the end
// byte's offset). Returns its whole length, or 0 with the reason.
uint64_t checkEntry(const uint8_t* zl, uint64_t p, uint64_t end, uint32_t wantPrev, const char** why) {
  uint64_t pls = zl[p] >= ZIP_BIGLEN ? 5 : 1;
  // The extra 1 claims the encoding byte, read below. With end 20, p 15 and a 5-byte field, 15 + 5
  // + 1 = 21 is refused. The comma expression stores the reason and returns 0, which no valid
  // entry gives, as its two header parts take at least 2 bytes.
  if (p + pls + 1 > end) return *why = "ziplist entry header runs past the end", 0;
  uint32_t prev = pls == 1 ? zl[p] : loadU32(zl + p + 1);
  if (prev != wantPrev) return *why = "ziplist previous-entry length does not match", 0;
  const uint8_t* e = zl + p + pls;
  uint64_t lensize, len;
  if (e[0] >= ZIP_STR_MASK) {
    if (!knownIntEncoding(e[0])) return *why = "ziplist entry has an unknown encoding", 0;
    lensize = 1;
    len = zipIntSize(e[0]);
  } else {
    switch (e[0] & ZIP_STR_MASK) {
      case ZIP_STR_06B: lensize = 1; break;
      case ZIP_STR_14B: lensize = 2; break;
      default: lensize = 5; break;
    }
    // Must come before zipDecodeLength, which reads the remaining length bytes.
    if (p + pls + lensize > end) return *why = "ziplist entry header runs past the end", 0;
    len = zipDecodeLength(e).len;
  }
  // Summed in 64 bits, so a 32-bit length near its maximum cannot wrap past this test.
  if (p + pls + lensize + len > end) return *why = "ziplist entry runs past the end", 0;
  return pls + lensize + len;
}

}  // namespace

bool ValidateZiplistBytes(std::string_view blob, bool pairs, std::string* why) {
  const char* reason = nullptr;
  auto fail = [&](const char* msg) {
    if (why) *why = msg;
    return false;
  };
  const auto* zl = reinterpret_cast<const uint8_t*>(blob.data());
  if (blob.size() < ZIPLIST_HEADER_SIZE + ZIPLIST_END_SIZE) return fail("ziplist shorter than its header");
  // The 32-bit cap also keeps the later cast of an entry's length to prevlen lossless.
  if (blob.size() > UINT32_MAX || loadU32(zl) != blob.size()) return fail("ziplist total size does not match");
  uint64_t end = blob.size() - 1;
  if (zl[end] != ZIP_END) return fail("ziplist end byte missing");
  // With no entries `last` stays at the header size, so an empty ziplist must have its tail offset
  // there.
  uint64_t p = ZIPLIST_HEADER_SIZE, last = ZIPLIST_HEADER_SIZE, count = 0;
  uint32_t prevlen = 0;
  while (p < end) {
    // Tested first, because checkEntry would take this byte for the start of a 5-byte previous
    // length.
    if (zl[p] == ZIP_END) return fail("ziplist end byte before the header's end");
    uint64_t n = checkEntry(zl, p, end, prevlen, &reason);
    if (n == 0) return fail(reason);
    last = p;
    prevlen = uint32_t(n);
    p += n;
    count++;
  }
  if (loadU32(zl + 4) != last) return fail("ziplist tail offset does not match");
  uint16_t kept = uint16_t(zl[8] | (zl[9] << 8));
  // The header field has 16 bits: a list of 70000 entries passes just with the unknown marker.
  if (kept != ZIPLIST_COUNT_UNKNOWN && kept != count) return fail("ziplist entry count does not match");
  if (pairs && count % 2 != 0) return fail("ziplist holds an odd number of entries");
  return true;
}

}  // namespace velk::ziplist
