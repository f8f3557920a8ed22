/*
 * Builds, searches and edits a sequence of short strings and integers packed back to back in one
 * buffer. An entry opens with the length of the one before it, so walks go forward by adding sizes
 * and backward by subtracting that field. An insert or delete shifts the bytes after it, updates
 * the header's total, tail offset and count, and has cascadeUpdate repair the length fields
 * further on when one changed size. Work at the head moves the header instead of the entries where
 * field sizes allow. Positions are byte offsets, so a change can leave earlier ones stale.
 */
#include "datastruct/ziplist/ziplist.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "datastruct/ziplist/ziplist_cache.h"
#include "util/strconv.h"

namespace velk::ziplist {

namespace {

// Entries start at arbitrary offsets, so the value is copied out with memcpy rather than read
// through a cast pointer. The bytes are taken in host order.
uint32_t loadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void storeU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// A length of 253 still fits in one byte; 254 needs the marker byte and four more.
uint32_t prevLenSizeFor(uint32_t len) { return len < ZIP_BIGLEN ? 1 : 5; }

uint32_t zipDecodePrevLenSize(const uint8_t* p) { return arr_cache_STR_MASK2[*p]; }

// The marker byte 254 says the real length is in the next four bytes. An entry therefore never
// begins with 255, which lets the walks take that value as the end of the list.
uint32_t zipDecodePrevLen(const uint8_t* p) { return *p < ZIP_BIGLEN ? *p : loadU32(p + 1); }

// With no entries the tail offset points at the end byte; Index, Prev and Insert rely on this to
// notice an empty list.
const uint8_t kEmpty[] = {0x0B, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0xFF};

}  // namespace

// ---- encoding helpers ----

bool zipTryEncoding(std::string_view v, int64_t* value, uint8_t* encoding) {
  int64_t x;
  // Text with a leading minus stays a string, so x is not negative below and upper bounds alone
  // pick the smallest encoding.
  if (v.empty() || v[0] == '-' || !util::String2ll(v, &x)) return false;
  // Values 0 to 12 live in the encoding byte itself: 0 gives 0xF1 and 12 gives 0xFD.
  // zipLoadInteger undoes this with the low four bits less one.
  if (x <= 12) *encoding = uint8_t(ZIP_INT_IMM_MIN + x);
  else if (x <= INT8_MAX) *encoding = ZIP_INT_8B;
  else if (x <= INT16_MAX) *encoding = ZIP_INT_16B;
  else if (x <= INT24_MAX) *encoding = ZIP_INT_24B;
  else if (x <= INT32_MAX) *encoding = ZIP_INT_32B;
  else *encoding = ZIP_INT_64B;
  *value = x;
  return true;
}

uint32_t zipIntSize(uint8_t encoding) { return cache::intSize(encoding); }

// Works out both sizes before a byte is written, so callers can make room first. The text "100"
// becomes an integer with 1 encoding byte and 1 data byte; a string of 100 characters takes 2 and
// 100.
EncodedValue zipEncodeValue(std::string_view v) {
  EncodedValue ev;
  ev.isInt = zipTryEncoding(v, &ev.ival, &ev.enc);
  ev.datalen = ev.isInt ? zipIntSize(ev.enc) : uint32_t(v.size());
  ev.enclen = zipEncodeLength(nullptr, ev.enc, uint32_t(v.size()));
  return ev;
}

// p must be just past the previous-length field, which the caller writes itself. The room needed
// is enclen plus datalen.
void zipWriteValue(uint8_t* p, const EncodedValue& ev, std::string_view v) {
  p += zipEncodeLength(p, ev.enc, uint32_t(v.size()));
  if (ev.isInt) zipSaveInteger(p, ev.ival, ev.enc);
  else if (!v.empty()) std::memcpy(p, v.data(), v.size());
}

// The string forms differ in the top two bits; both bits set means an integer.
bool zipIsStr(uint8_t encoding) { return (encoding & ZIP_STR_MASK) < ZIP_STR_MASK; }

TDecodeRet zipDecodeLength(const uint8_t* p) {
  uint8_t enc = arr_cache_STR_MASK3[p[0]];
  if (enc >= ZIP_STR_MASK) return {enc, 1, zipIntSize(enc)};
  if (enc == ZIP_STR_06B) return {enc, 1, uint32_t(p[0] & 0x3F)};
  // String lengths are stored high byte first, unlike the previous length: 0x41 0x2C gives 1 * 256
  // + 44 = 300.
  if (enc == ZIP_STR_14B) return {enc, 2, (uint32_t(p[0] & 0x3F) << 8) | p[1]};
  return {enc, 5, (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | p[4]};
}

// For a string only rawlen picks the form, whatever string encoding is passed: up to 63 takes one
// byte, up to 16383 two, beyond that five. A null p writes nothing and just returns the size.
uint32_t zipEncodeLength(uint8_t* p, uint8_t encoding, uint32_t rawlen) {
  if (!zipIsStr(encoding)) {
    if (p) p[0] = encoding;
    return 1;
  }
  if (rawlen <= 0x3F) {
    if (p) p[0] = uint8_t(ZIP_STR_06B | rawlen);
    return 1;
  }
  if (rawlen <= 0x3FFF) {
    if (p) {
      p[0] = uint8_t(ZIP_STR_14B | ((rawlen >> 8) & 0x3F));
      p[1] = uint8_t(rawlen & 0xFF);
    }
    return 2;
  }
  if (p) {
    p[0] = ZIP_STR_32B;
    p[1] = uint8_t(rawlen >> 24);
    p[2] = uint8_t(rawlen >> 16);
    p[3] = uint8_t(rawlen >> 8);
    p[4] = uint8_t(rawlen);
  }
  return 5;
}

int64_t zipLoadInteger(const uint8_t* p, uint8_t encoding) {
  switch (encoding) {
    case ZIP_INT_8B: return int8_t(p[0]);
    case ZIP_INT_16B: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case ZIP_INT_32B: { int32_t v; std::memcpy(&v, p, 4); return v; }
    case ZIP_INT_64B: { int64_t v; std::memcpy(&v, p, 8); return v; }
    case ZIP_INT_24B: {
      uint32_t u = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
      // Three bytes have no native type, so the sign is extended by hand: 0xFFFFFF less 0x1000000
      // is -1.
      return (u & 0x800000) ? int64_t(u) - 0x1000000 : int64_t(u);
    }
    default:
      if (encoding >= ZIP_INT_IMM_MIN && encoding <= ZIP_INT_IMM_MAX) return (encoding & 0x0F) - 1;
      return 0;
  }
}

void zipSaveInteger(uint8_t* p, int64_t value, uint8_t encoding) {
  switch (encoding) {
    case ZIP_INT_8B: p[0] = uint8_t(int8_t(value)); break;
    case ZIP_INT_16B: { int16_t v = int16_t(value); std::memcpy(p, &v, 2); break; }
    case ZIP_INT_32B: { int32_t v = int32_t(value); std::memcpy(p, &v, 4); break; }
    case ZIP_INT_64B: std::memcpy(p, &value, 8); break;
    case ZIP_INT_24B: {
      uint32_t u = uint32_t(value) & 0xFFFFFF;
      p[0] = uint8_t(u);
      p[1] = uint8_t(u >> 8);
      p[2] = uint8_t(u >> 16);
      break;
    }
    default: break;  // immediate forms carry no data
  }
}

// Returns the size of the field in its shortest form; with a null p it only measures.
uint32_t zipPrevEncodeLength(uint8_t* p, uint32_t len) {
  if (len < ZIP_BIGLEN) {
    if (p) p[0] = uint8_t(len);
    return 1;
  }
  if (p) zipPrevEncodeLengthForceLarge(p, len);
  return 5;
}

// Uses the five-byte form even for a length that would fit in one, so a field that is already wide
// can be rewritten without moving the bytes behind it.
void zipPrevEncodeLengthForceLarge(uint8_t* p, uint32_t len) {
  p[0] = ZIP_BIGLEN;
  storeU32(p + 1, len);
}

// ---- header ----

ZipList::ZipList() : zl(std::begin(kEmpty), std::end(kEmpty)) {}

ZipList::ZipList(size_t room) : zl(std::begin(kEmpty), std::end(kEmpty), room) {}

// Fills the buffer directly instead of going through Insert, so the end byte, total, tail offset
// and count must all be set here.
ZipList ZipListOf(std::string_view v) {
  const EncodedValue ev = zipEncodeValue(v);
  const uint32_t entry = prevLenSizeFor(0) + ev.enclen + ev.datalen;
  ZipList z(entry);
  z.zl.resize(ZIPLIST_HEADER_SIZE + entry + ZIPLIST_END_SIZE);
  uint8_t* d = z.zl.data();
  d[ZIPLIST_HEADER_SIZE] = 0;  // the first entry: none before it
  zipWriteValue(d + ZIPLIST_HEADER_SIZE + 1, ev, v);
  d[ZIPLIST_HEADER_SIZE + entry] = ZIP_END;
  z.setBytes(uint32_t(z.zl.size()));
  z.setTailOffset(ZIPLIST_HEADER_SIZE);
  z.setZllen(1);
  return z;
}

ZipList NewZipList() { return ZipList(); }

// The blob replaces the whole buffer, header included, so the getters trust whatever total, tail
// offset and count it carries.
ZipList NewZipListBytes(std::string_view blob) {
  ZipList z;
  const auto* b = reinterpret_cast<const uint8_t*>(blob.data());
  z.zl.assign(b, b + blob.size());
  return z;
}

uint32_t ZipList::BlobLen() const { return loadU32(zl.data()); }
uint32_t ZipList::getTailOffset() const { return loadU32(zl.data() + 4); }
uint16_t ZipList::getZllen() const { return uint16_t(zl[8] | (zl[9] << 8)); }
void ZipList::setBytes(uint32_t n) { storeU32(zl.data(), n); }
void ZipList::setTailOffset(uint32_t n) { storeU32(zl.data() + 4, n); }

void ZipList::setZllen(uint16_t n) {
  zl[8] = uint8_t(n);
  zl[9] = uint8_t(n >> 8);
}

// Going from 65534 to 65535 turns the count into the unknown mark. From then on it is left alone,
// by deletes too, until Len walks the list and finds fewer entries.
void ZipList::incrZllen(int delta) {
  uint16_t n = getZllen();
  if (n < ZIPLIST_COUNT_UNKNOWN) setZllen(uint16_t(n + delta));
}

void ZipList::Clear() { zl.assign(std::begin(kEmpty), std::end(kEmpty)); }

// ---- entries ----

Zlentry ZipList::zipEntry(uint32_t p) const {
  const uint8_t* e = zl.data() + p;
  Zlentry z;
  z.offset = p;
  z.prevlensize = zipDecodePrevLenSize(e);
  z.prevlen = zipDecodePrevLen(e);
  TDecodeRet d = zipDecodeLength(e + z.prevlensize);
  z.encoding = d.encoding;
  z.lensize = d.lensize;
  z.len = d.len;
  z.headersize = z.prevlensize + z.lensize;
  return z;
}

// Gives the full size of an entry, previous-length field included; adding it to p reaches the next
// entry or the end byte.
uint32_t ZipList::zipRawEntryLength(uint32_t p) const {
  const uint8_t* e = zl.data() + p;
  uint32_t pls = zipDecodePrevLenSize(e);
  TDecodeRet d = zipDecodeLength(e + pls);
  return pls + d.lensize + d.len;
}

// Constant time while the header holds a real count; at 65535 the whole list is walked.
uint32_t ZipList::countEntries() const {
  uint16_t n = getZllen();
  if (n < ZIPLIST_COUNT_UNKNOWN) return n;
  uint32_t count = 0;
  for (uint32_t p = ZIPLIST_HEADER_SIZE; zl[p] != ZIP_END; p += zipRawEntryLength(p)) count++;
  return count;
}

uint32_t ZipList::Len() {
  uint32_t count = countEntries();
  if (count < ZIPLIST_COUNT_UNKNOWN) setZllen(uint16_t(count));
  return count;
}

int32_t ZipList::Index(int32_t index) const {
  uint32_t p;
  if (index < 0) {
    // Widened to 64 bits so that negating the smallest int32_t cannot overflow. Index -1 leaves 0
    // steps back from the tail, -2 leaves 1.
    int64_t left = -int64_t(index) - 1;
    p = getTailOffset();
    if (zl[p] != ZIP_END) {
      uint32_t prevlen = zipDecodePrevLen(zl.data() + p);
      // The first entry has a previous length of 0, which ends the backward walk; steps still left
      // then mean the index is out of range.
      while (prevlen > 0 && left > 0) {
        p -= prevlen;
        left--;
        prevlen = zipDecodePrevLen(zl.data() + p);
      }
    }
    if (zl[p] == ZIP_END || left > 0) return -1;
    return int32_t(p);
  }
  p = ZIPLIST_HEADER_SIZE;
  while (zl[p] != ZIP_END && index > 0) {
    p += zipRawEntryLength(p);
    index--;
  }
  if (zl[p] == ZIP_END || index > 0) return -1;
  return int32_t(p);
}

int32_t ZipList::Next(int32_t p) const {
  if (p < 0 || zl[p] == ZIP_END) return -1;
  uint32_t n = uint32_t(p) + zipRawEntryLength(uint32_t(p));
  return zl[n] == ZIP_END ? -1 : int32_t(n);
}

int32_t ZipList::Prev(int32_t p) const {
  if (p < 0) return -1;
  // From the end byte the previous entry is the tail. In an empty list the tail offset is the end
  // byte as well, so the answer is -1.
  if (zl[p] == ZIP_END) {
    uint32_t t = getTailOffset();
    return zl[t] == ZIP_END ? -1 : int32_t(t);
  }
  if (uint32_t(p) == ZIPLIST_HEADER_SIZE) return -1;
  return p - int32_t(zipDecodePrevLen(zl.data() + p));
}

// A position of -1 or the end byte gives a result with ok false, so the outcome of Index or Find
// can be passed straight in.
ZlRef ZipList::GetRef(int32_t p) const {
  if (p < 0 || zl[p] == ZIP_END) return {};
  Zlentry e = zipEntry(uint32_t(p));
  const uint8_t* data = zl.data() + p + e.headersize;
  if (zipIsStr(e.encoding)) return {true, false, {reinterpret_cast<const char*>(data), e.len}, -1};
  return {true, true, {}, zipLoadInteger(data, e.encoding)};
}

ZlValue ZipList::Get(int32_t p) const {
  ZlRef r = GetRef(p);
  return {r.ok, r.isInt, std::string(r.sval), r.lval};
}

// Compares one entry, then passes over skip entries before the next comparison. With skip 1 on a
// field-value layout it tests entries 0, 2, 4 and so never matches a value. The result is the
// offset of the match, or -1.
int32_t ZipList::Find(std::string_view v, uint32_t skip) const {
  uint32_t skipcnt = 0;
  bool triedInt = false, canInt = false;
  int64_t vll = 0;
  uint8_t venc = 0;
  const uint8_t* base = zl.data();
  uint32_t p = ZIPLIST_HEADER_SIZE;
  while (base[p] != ZIP_END) {
    uint32_t pls = arr_cache_STR_MASK2[base[p]];
    const auto& slot = arr_cache_DecodeResult[base[p + pls]];
    TDecodeRet d = slot.present ? slot.ret : zipDecodeLength(base + p + pls);
    const uint8_t* data = base + p + pls + d.lensize;
    if (skipcnt == 0) {
      bool match;
      if (arr_cache_LESS_MASK[base[p + pls]]) {
        match = d.len == v.size() && std::memcmp(data, v.data(), v.size()) == 0;
      } else {
        // v is parsed once at most, and only when the first integer entry to be compared turns up;
        // a list of strings never pays for it.
        if (!triedInt) {
          canInt = zipTryEncoding(v, &vll, &venc);
          triedInt = true;
        }
        match = canInt && zipLoadInteger(data, d.encoding) == vll;
      }
      if (match) return int32_t(p);
      skipcnt = skip;
    } else {
      skipcnt--;
    }
    p += pls + d.lensize + d.len;
  }
  return -1;
}

// Uses the same rule as Find: bytes against a string entry, the parsed number against an integer
// entry. Text that does not parse never equals an integer.
bool ZipList::Compare(int32_t p, std::string_view v) const {
  if (p < 0 || zl[p] == ZIP_END) return false;
  Zlentry e = zipEntry(uint32_t(p));
  const uint8_t* data = zl.data() + p + e.headersize;
  if (zipIsStr(e.encoding)) return e.len == v.size() && std::memcmp(data, v.data(), v.size()) == 0;
  int64_t vll;
  uint8_t venc;
  return zipTryEncoding(v, &vll, &venc) && zipLoadInteger(data, e.encoding) == vll;
}

void ZipList::Repr() const {
  std::printf("{total bytes %d}\n{length %d}\n{tail offset %d}\n", int(BlobLen()), int(getZllen()),
              int(getTailOffset()));
  int index = 0;
  for (uint32_t p = ZIPLIST_HEADER_SIZE; zl[p] != ZIP_END; index++) {
    Zlentry e = zipEntry(p);
    std::printf("{index %d, offset %d, zzlen: %d, headsize %d, prevlen: %d, prevlensize: %d, payload %d}, ",
                index, int(p), int(e.headersize + e.len), int(e.headersize), int(e.prevlen),
                int(e.prevlensize), int(e.len));
    const uint8_t* data = zl.data() + p + e.headersize;
    if (zipIsStr(e.encoding)) {
      // Strings are not null-terminated in the blob, so the precision bounds the print, to 40
      // bytes at most.
      int shown = e.len > 40 ? 40 : int(e.len);
      std::printf("str: %.*s\n", shown, reinterpret_cast<const char*>(data));
    } else {
      std::printf("int: %lld\n", static_cast<long long>(zipLoadInteger(data, e.encoding)));
    }
    p += e.headersize + e.len;
  }
  std::printf("{end}\n\n");
}

// ---- changing ----

void ZipList::Resize(uint32_t n) {
  // Half again as much room: appends stay amortised without a fixed floor,
  // which would cost every small list or hash a page.
  if (zl.capacity() < n) zl.reserve(std::max<size_t>(n, zl.capacity() + zl.capacity() / 2));
  zl.resize(n);
  // Keeps the end byte and the header total in step with the buffer size. When growing, the old
  // end byte stays where it was and the caller must write over it.
  zl[n - 1] = ZIP_END;
  setBytes(n);
}

// An entry in front of a first entry whose previous-length field keeps its
// size: the header moves into the room in front and nothing else moves.
// False, with nothing changed, when the list is empty or the field would
// change size.
bool ZipList::insertAtHead(std::string_view v) {
  const uint32_t p = ZIPLIST_HEADER_SIZE;
  // Byte stores may alias the buffer's own fields: the header is worked on
  // in locals and the blob through one pointer taken after the move.
  const uint8_t* old = zl.data();
  if (old[p] == ZIP_END) return false;
  const EncodedValue ev = zipEncodeValue(v);
  uint32_t reqlen = 1 + ev.enclen + ev.datalen;
  // With a one-byte field in the old first entry this admits new entries of up to 253 bytes;
  // longer ones go through Insert's general path.
  if (prevLenSizeFor(reqlen) != zipDecodePrevLenSize(old + p)) return false;
  uint8_t header[ZIPLIST_HEADER_SIZE];
  std::memcpy(header, old, ZIPLIST_HEADER_SIZE);
  const uint16_t count = uint16_t(header[8] | (header[9] << 8));
  storeU32(header, loadU32(header) + reqlen);
  // The tail entry keeps its bytes but is now reqlen further from the start of the blob.
  storeU32(header + 4, loadU32(header + 4) + reqlen);
  if (count < ZIPLIST_COUNT_UNKNOWN) {
    header[8] = uint8_t(count + 1);
    header[9] = uint8_t((count + 1) >> 8);
  }
  zl.growFront(reqlen);
  uint8_t* d = zl.data();
  std::memcpy(d, header, ZIPLIST_HEADER_SIZE);
  uint8_t* e = d + p;
  *e++ = 0;
  zipWriteValue(e, ev, v);
  // The old first entry now has a neighbour. Putting "abc" in front takes 1 + 1 + 3 = 5 bytes, so
  // it sits at offset 15 and its field goes from 0 to 5.
  zipPrevEncodeLength(d + p + reqlen, reqlen);
  return true;
}

// pos is the start of an entry, which then follows the new one, or the end byte to append.
void ZipList::Insert(int32_t pos, std::string_view v) {
  uint32_t p = uint32_t(pos);
  if (p == ZIPLIST_HEADER_SIZE && insertAtHead(v)) return;
  uint32_t c = BlobLen();
  bool atEnd = zl[p] == ZIP_END;
  uint32_t prevlen = 0;
  if (!atEnd) {
    // The entry at p already records the length of its predecessor, which becomes the new entry's;
    // at the end it is measured from the tail instead.
    prevlen = zipDecodePrevLen(zl.data() + p);
  } else {
    uint32_t t = getTailOffset();
    if (zl[t] != ZIP_END) prevlen = zipRawEntryLength(t);
  }
  const EncodedValue ev = zipEncodeValue(v);
  uint32_t reqlen = prevLenSizeFor(prevlen) + ev.enclen + ev.datalen;
  // The change in size of the next entry's previous-length field: 4, 0 or -4.
  int nextdiff = atEnd ? 0 : int(prevLenSizeFor(reqlen)) - int(zipDecodePrevLenSize(zl.data() + p));
  uint32_t total = uint32_t(int64_t(c) + reqlen + nextdiff);
  // Room for the cascade too before the first byte moves.
  if (nextdiff > 0) zl.reserve(size_t(total) + cascadeGrowth(p, zipRawEntryLength(p) + uint32_t(nextdiff)));
  if (!atEnd) {
    // Starting nextdiff bytes early drags along 4 filler bytes for a field that widens, and
    // starting 4 late drops the surplus of one that narrows. The field is rewritten right after
    // the move.
    uint32_t src = uint32_t(int64_t(p) - nextdiff);
    size_t n = c - 1 - src;
    if (total >= c) Resize(total);
    std::memmove(zl.data() + p + reqlen, zl.data() + src, n);
    // A two-byte entry before a field that narrows by 4 makes the blob 2 bytes smaller. The move
    // must then come before the cut, or the last bytes would be lost; when growing, the room must
    // come first.
    if (total < c) Resize(total);
    zipPrevEncodeLength(zl.data() + p + reqlen, reqlen);
    uint32_t next = p + reqlen;
    uint32_t tail = getTailOffset() + reqlen;
    // If the next entry is the tail, its start moves by reqlen alone. A later tail also moves by
    // the change in the next entry's size.
    if (zl[next + zipRawEntryLength(next)] != ZIP_END) tail += nextdiff;
    setTailOffset(tail);
  } else {
    Resize(total);
    setTailOffset(p);
  }
  // Runs before the new entry is written, which is fine because it starts at the entry after it
  // and reads nothing earlier.
  if (nextdiff != 0) cascadeUpdate(p + reqlen);
  uint8_t* e = zl.data() + p;
  e += zipPrevEncodeLength(e, prevlen);
  zipWriteValue(e, ev, v);
  incrZllen(1);
}

bool ZipList::ReplaceInPlace(int32_t pos, std::string_view v) {
  uint32_t p = uint32_t(pos);
  if (zl[p] == ZIP_END) return false;
  Zlentry e = zipEntry(p);
  if (e.prevlensize != prevLenSizeFor(e.prevlen)) return false;
  uint32_t next = p + e.headersize + e.len;
  // The entry's size does not change, so its neighbour's field stays right in value; only its form
  // needs checking here.
  if (zl[next] != ZIP_END && zipDecodePrevLenSize(zl.data() + next) != prevLenSizeFor(next - p)) return false;
  const EncodedValue ev = zipEncodeValue(v);
  // Kinds may differ as long as the sizes agree: "100" and "a" both take one encoding byte and one
  // data byte.
  if (ev.datalen != e.len || ev.enclen != e.lensize) return false;
  zipWriteValue(zl.data() + p + e.prevlensize, ev, v);
  return true;
}

void ZipList::Push(std::string_view v, int where) {
  // The tail position is that of the end byte, the last byte of the blob.
  Insert(where == ZIPLIST_HEAD ? int32_t(ZIPLIST_HEADER_SIZE) : int32_t(BlobLen() - 1), v);
}

// Removes up to num entries starting at pos and stops early at the end of the list; num 0 or a
// position at the end byte changes nothing.
void ZipList::DeleteNum(int32_t pos, uint32_t num) {
  uint32_t p = uint32_t(pos);
  if (zl[p] == ZIP_END) return;
  Zlentry first = zipEntry(p);
  uint32_t q = p, deleted = 0;
  while (zl[q] != ZIP_END && deleted < num) {
    q += zipRawEntryLength(q);
    deleted++;
  }
  if (q == p) return;
  if (p == ZIPLIST_HEADER_SIZE && zl[q] != ZIP_END && zipDecodePrevLenSize(zl.data() + q) == 1) {
    deleteHead(q, deleted);
    return;
  }
  uint32_t c = BlobLen();
  int nextdiff = 0;
  if (zl[q] != ZIP_END) {
    // The entry at q will follow whatever stood before p, so its field must hold first.prevlen,
    // and may change size for it.
    nextdiff = int(prevLenSizeFor(first.prevlen)) - int(zipDecodePrevLenSize(zl.data() + q));
    if (nextdiff > 0) {
      uint32_t grown = zipRawEntryLength(q) + uint32_t(nextdiff);
      zl.reserve(size_t(c) - (q - p) + uint32_t(nextdiff) + cascadeGrowth(q, grown));
    }
    uint32_t q1 = uint32_t(int64_t(q) - nextdiff);
    // A wider field is written into the last 4 bytes of the range being deleted, so it needs no
    // move of its own. This must happen before the memmove that carries it to p.
    zipPrevEncodeLength(zl.data() + q1, first.prevlen);
    uint32_t tail = getTailOffset() - (q - p);
    if (zl[q1 + zipRawEntryLength(q1)] != ZIP_END) tail += nextdiff;
    setTailOffset(tail);
    std::memmove(zl.data() + p, zl.data() + q1, c - 1 - q1);
  } else {
    // Everything from p on is gone, so the entry before p is the new tail. If p was the first, its
    // previous length is 0 and the offset lands on the end byte.
    setTailOffset(p - first.prevlen);
  }
  Resize(uint32_t(int64_t(c) - (q - p) + nextdiff));
  uint16_t n = getZllen();
  if (n < ZIPLIST_COUNT_UNKNOWN) setZllen(uint16_t(n - deleted));
  if (nextdiff != 0) cascadeUpdate(p);
}

// The entries before q go from the head and the entry at q, whose
// previous-length field is one byte, becomes the first: the header moves
// up to it and the bytes passed become room in front.
void ZipList::deleteHead(uint32_t q, uint32_t deleted) {
  uint32_t gone = q - ZIPLIST_HEADER_SIZE;
  uint32_t c = BlobLen();
  uint32_t tail = getTailOffset();
  // Marks the entry as first, with nothing before it.
  zl[q] = 0;
  uint8_t header[ZIPLIST_HEADER_SIZE];
  // The header's new place may overlap its old one when few bytes go, so it is carried over in a
  // local copy.
  std::memcpy(header, zl.data(), ZIPLIST_HEADER_SIZE);
  zl.shrinkFront(gone);
  std::memcpy(zl.data(), header, ZIPLIST_HEADER_SIZE);
  setBytes(c - gone);
  setTailOffset(tail - gone);
  incrZllen(-int(deleted));
}

void ZipList::DeleteRange(int32_t index, uint32_t n) {
  int32_t p = Index(index);
  if (p != -1) DeleteNum(p, n);
}

// What the cascade after the entry at p adds once that entry is rawlen
// bytes long: each following entry whose previous-length field is too short
// for the entry before it grows by the difference, up to the first that has
// room. Read before a change, so the room can be taken first.
uint32_t ZipList::cascadeGrowth(uint32_t p, uint32_t rawlen) const {
  uint32_t extra = 0;
  for (uint32_t q = p + zipRawEntryLength(p); zl[q] != ZIP_END;) {
    uint32_t need = prevLenSizeFor(rawlen), have = zipDecodePrevLenSize(zl.data() + q);
    if (have >= need) break;
    extra += need - have;
    rawlen = zipRawEntryLength(q) + need - have;
    q += zipRawEntryLength(q);
  }
  return extra;
}

// The entry at p must be correct already; the repair starts with the one after it and goes on only
// while fields have to widen.
void ZipList::cascadeUpdate(uint32_t p) {
  uint32_t c = BlobLen();
  while (zl[p] != ZIP_END) {
    Zlentry cur = zipEntry(p);
    uint32_t rawlen = cur.headersize + cur.len;
    uint32_t rawlensize = prevLenSizeFor(rawlen);
    uint32_t np = p + rawlen;
    if (zl[np] == ZIP_END) break;
    Zlentry next = zipEntry(np);
    // A field that already holds the right length ends the repair, since nothing behind it has
    // changed.
    if (next.prevlen == rawlen) break;
    if (next.prevlensize < rawlensize) {
      uint32_t extra = rawlensize - next.prevlensize;
      Resize(c + extra);
      // If the widened entry is itself the tail, its start stays put; otherwise the tail lies
      // behind it and shifts by 4.
      if (getTailOffset() != np) setTailOffset(getTailOffset() + extra);
      uint32_t from = np + next.prevlensize;
      std::memmove(zl.data() + np + rawlensize, zl.data() + from, c - 1 - from);
      zipPrevEncodeLengthForceLarge(zl.data() + np, rawlen);
      p = np;
      c += extra;
      continue;
    }
    // A wide field stays wide even for a short length. Narrowing it would change this entry's size
    // and carry the cascade further.
    if (next.prevlensize == 5) zipPrevEncodeLengthForceLarge(zl.data() + np, rawlen);
    else zipPrevEncodeLength(zl.data() + np, rawlen);
    break;
  }
}

// The merged list is made whole, cascade included, before it takes the
// target's place: a failed allocation leaves both lists as they were.
MergeResult MergeZiplist(ZipList* first, ZipList* second) {
  if (!first || !second || first == second) return {};
  // These are the header counts, so a list marked 65535 compares as that number, not by its real
  // size.
  uint32_t fcount = first->getZllen(), scount = second->getZllen();
  bool toFirst = fcount >= scount;
  uint32_t ftotal = first->BlobLen(), stotal = second->BlobLen();
  // One header and one end byte drop out: blobs of 21 and 31 bytes join into 41.
  uint32_t total = ftotal + stotal - ZIPLIST_HEADER_SIZE - ZIPLIST_END_SIZE;
  ZipList merged;
  merged.zl.resize(total);
  std::memcpy(merged.zl.data(), first->zl.data(), ftotal - 1);
  std::memcpy(merged.zl.data() + (ftotal - 1), second->zl.data() + ZIPLIST_HEADER_SIZE,
              stotal - ZIPLIST_HEADER_SIZE);
  uint32_t ftail = first->getTailOffset(), stail = second->getTailOffset();
  bool secondEmpty = second->zl[ZIPLIST_HEADER_SIZE] == ZIP_END;
  uint32_t count = fcount + scount;
  merged.setBytes(total);
  // A sum of 65535 or more is stored as the unknown mark, which also covers the case where either
  // count was unknown.
  merged.setZllen(uint16_t(count > ZIPLIST_COUNT_UNKNOWN ? ZIPLIST_COUNT_UNKNOWN : count));
  // An empty second list leaves the first's last entry as the tail.
  merged.setTailOffset(secondEmpty ? ftail : (ftotal - 1) + (stail - ZIPLIST_HEADER_SIZE));
  // The second list's first entry still says nothing is before it; starting at the first list's
  // tail gives it the true length and widens later fields if needed.
  merged.cascadeUpdate(ftail);
  ZipList* target = toFirst ? first : second;
  target->zl = std::move(merged.zl);
  return {target, toFirst, !toFirst};
}

}  // namespace velk::ziplist
