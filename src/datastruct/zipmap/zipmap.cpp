/*
 * Walks, measures and checks zipmap blobs in place, without copying. The reading functions take a
 * bare pointer and no end bound, so they depend on the layout and on the end byte to stop, whereas
 * ZipMapValidate tests each offset against the blob's length. A walk starts past the count byte
 * and feeds each position ZipMapNext returns back into it until null.
 */
#include "datastruct/zipmap/zipmap.h"

namespace velk::zipmap {

namespace {

// Assembled byte by byte, which gives the little-endian value on any host and needs no alignment.
uint32_t readU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string_view view(const uint8_t* p, uint64_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), size_t(n));
}

bool fail(std::string* err, const char* why) {
  if (err) *err = why;
  return false;
}

}  // namespace

uint32_t ZipMapDecodeLength(const uint8_t* p) {
  if (p[0] < ZIPMAP_BIGLEN) return p[0];
  return readU32(p + 1);
}

// A length of 300 takes 5 bytes: 254, then 0x2C, 0x01, 0, 0.
uint32_t ZipMapEncodeLength(uint8_t* p, uint32_t len) {
  uint32_t n = ZIPMAP_LEN_BYTES(len);
  if (!p) return n;
  if (n == 1) {
    p[0] = static_cast<uint8_t>(len);
  } else {
    p[0] = ZIPMAP_BIGLEN;
    for (int i = 0; i < 4; i++) p[1 + i] = static_cast<uint8_t>(len >> (8 * i));
  }
  return n;
}

uint64_t ZipMapRawKeyLength(const uint8_t* p) {
  uint32_t l = ZipMapDecodeLength(p);
  return uint64_t(ZIPMAP_LEN_BYTES(l)) + l;
}

// The value "abc" with 2 free bytes takes 1 + 1 + 3 + 2 = 7.
uint64_t zipmapRawValueLength(const uint8_t* p) {
  uint32_t l = ZipMapDecodeLength(p);
  uint32_t used = ZIPMAP_LEN_BYTES(l);
  return uint64_t(used) + 1 + l + p[used];
}

// The views point into the map itself, so they last only as long as its bytes; either output may
// be null.
const uint8_t* ZipMapNext(const uint8_t* p, std::string_view* key, std::string_view* value) {
  if (p[0] == ZIPMAP_END) {
    if (key) *key = std::string_view();
    if (value) *value = std::string_view();
    return nullptr;
  }
  uint32_t klen = ZipMapDecodeLength(p);
  if (key) *key = view(p + ZIPMAP_LEN_BYTES(klen), klen);
  p += ZipMapRawKeyLength(p);
  uint32_t vlen = ZipMapDecodeLength(p);
  if (value) *value = view(p + ZIPMAP_LEN_BYTES(vlen) + 1, vlen);
  return p + zipmapRawValueLength(p);
}

bool ZipMapValidate(const uint8_t* zm, size_t len, std::string* err) {
  if (len < 2) return fail(err, "zipmap shorter than 2 bytes");
  if (zm[0] == ZIPMAP_END) return fail(err, "zipmap count byte invalid");
  // Reads a length at off; advances off past it.
  auto length = [&](uint64_t& off, uint64_t* out) {
    if (off >= len) return false;
    if (zm[off] < ZIPMAP_BIGLEN) {
      *out = zm[off];
      off += 1;
      return true;
    }
    // 255 is the end marker and never a length.
    if (zm[off] != ZIPMAP_BIGLEN || off + 5 > len) return false;
    *out = readU32(zm + off + 1);
    off += 5;
    return true;
  };
  uint64_t off = 1;
  uint64_t count = 0;
  for (;;) {
    if (off >= len) return fail(err, "zipmap end byte missing");
    if (zm[off] == ZIPMAP_END) break;
    uint64_t klen, vlen;
    if (!length(off, &klen)) return fail(err, "zipmap key length past the end");
    if (off + klen > len) return fail(err, "zipmap key past the end");
    off += klen;
    if (!length(off, &vlen)) return fail(err, "zipmap value length invalid or past the end");
    if (off >= len) return fail(err, "zipmap free byte past the end");
    uint64_t freeLen = zm[off];
    off += 1;
    // A run ending exactly at len passes here and is refused on the next round for its missing end
    // byte.
    if (off + vlen + freeLen > len) return fail(err, "zipmap value past the end");
    off += vlen + freeLen;
    count++;
  }
  // The loop stopped on an end byte, which has to be the blob's last.
  if (off != len - 1) return fail(err, "zipmap bytes after the end byte");
  // A count byte of 254 skips the comparison, as the number no longer fits.
  if (zm[0] < ZIPMAP_BIGLEN && zm[0] != count) return fail(err, "zipmap count does not match its entries");
  return true;
}

}  // namespace velk::zipmap
