/*
 * Stores a sequence of strings and integers in one byte buffer: a 4-byte total size, a 2-byte
 * element count, the elements, then an end byte. Each element is its encoding followed by a
 * back-length, which lets Prev step backwards. Append, Delete and the integer variants all go
 * through Insert, which may move the buffer, so element pointers taken earlier must be renewed
 * from its results. The vector can be longer than the total in the header, and that total marks
 * the real end. Outside bytes enter through NewlpWithData, which runs lpValidate first.
 */
#include "datastruct/listpack/listpack.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ostream>

namespace velk::listpack {

namespace {

constexpr uint32_t kEmptySize = LP_HDR_SIZE + 1;

uint32_t readU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void writeU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Sign-extends the low `bits` bits of u.
int64_t signExtend(uint64_t u, int bits) {
  if (bits == 64) return static_cast<int64_t>(u);
  uint64_t half = uint64_t(1) << (bits - 1);
  // For 13 bits half is 4096, so 8191 becomes 8191 - 8192 = -1, while 4095 stays as it is.
  if (u >= half) return static_cast<int64_t>(u) - static_cast<int64_t>(half << 1);
  return static_cast<int64_t>(u);
}

uint64_t readLE(const uint8_t* p, int bytes) {
  uint64_t u = 0;
  for (int i = 0; i < bytes; i++) u |= uint64_t(p[i]) << (8 * i);
  return u;
}

void initEmpty(uint8_t* p) {
  writeU32(p, kEmptySize);
  p[4] = 0;
  p[5] = 0;
  p[6] = LP_EOF;
}

}  // namespace

Listpack::Listpack() : data(kEmptySize) { initEmpty(data.data()); }

// The capacity is only spare room: the header still says kEmptySize, so appends start right after
// it and Insert need not resize until the room is used up.
Listpack Listpack::NewlpWithCap(size_t cap) {
  Listpack lp;
  if (cap > kEmptySize) {
    std::vector<uint8_t> buf(cap, 0);
    initEmpty(buf.data());
    lp.data = std::move(buf);
  }
  return lp;
}

std::optional<Listpack> Listpack::NewlpWithData(std::vector<uint8_t> bytes, std::string* err) {
  if (!lpValidate(bytes.data(), bytes.size(), err)) return std::nullopt;
  // Bytes after the stated total are kept and serve as spare room.
  Listpack lp;
  lp.data = std::move(bytes);
  return lp;
}

uint32_t Listpack::GetTotalBytes() const { return readU32(data.data()); }

uint16_t Listpack::GetNumElements() const { return static_cast<uint16_t>(data[4] | data[5] << 8); }

void Listpack::SetTotalBytes(uint32_t n) { writeU32(data.data(), n); }

void Listpack::SetNumElements(uint16_t n) {
  data[4] = static_cast<uint8_t>(n & 0xFF);
  data[5] = static_cast<uint8_t>(n >> 8);
}

void Listpack::Free() {
  // Swapping with an empty vector gives the old storage back, which clear would not promise. The
  // listpack is then rebuilt as an empty one and stays usable.
  std::vector<uint8_t>().swap(data);
  data.resize(kEmptySize);
  initEmpty(data.data());
}

void Listpack::ShrinkToFit() {
  data.resize(GetTotalBytes());
  data.shrink_to_fit();
}

// Size of the encoding byte, any length field and the data, without the back-length. An unknown
// first byte gives 0.
uint64_t lpCurrentEncodedSize(const uint8_t* p) {
  uint8_t b = p[0];
  if (lpIs7BitUint(b)) return 1;
  if (lpIs6BitStr(b)) return 1 + lp6BitStrLen(p);
  if (lpIs13BitInt(b)) return 2;
  if (lpIs12BitStr(b)) return 2 + lp12BitStrLen(p);
  switch (b) {
    case LP_ENCODING_16BIT_INT: return 3;
    case LP_ENCODING_24BIT_INT: return 4;
    case LP_ENCODING_32BIT_INT: return 5;
    case LP_ENCODING_64BIT_INT: return 9;
    // Widened to 64 bits so that a string length near the 32-bit limit does not wrap when the 5
    // header bytes are added.
    case LP_ENCODING_32BIT_STR: return 5 + uint64_t(lp32BitStrLen(p));
    case LP_EOF: return 1;
    default: return 0;
  }
}

uint8_t* lpSkip(uint8_t* p) {
  uint64_t n = lpCurrentEncodedSize(p);
  // With a null buffer lpEncodeBacklen is used just for the number of bytes the back-length takes.
  n += lpEncodeBacklen(nullptr, n);
  return p + n;
}

uint8_t* Listpack::First() {
  if (data.size() < kEmptySize || data[LP_HDR_SIZE] == LP_EOF) return nullptr;
  return data.data() + LP_HDR_SIZE;
}

uint8_t* Listpack::Next(uint8_t* p) {
  p = lpSkip(p);
  return *p == LP_EOF ? nullptr : p;
}

uint8_t* Listpack::Prev(uint8_t* p) {
  if (p - data.data() == LP_HDR_SIZE) return nullptr;
  // p - 1 is the last byte of the previous element's back-length. The decoded value covers the
  // encoding alone, so the size of the back-length itself is added before stepping back.
  uint64_t l = lpDecodeBacklen(p - 1);
  l += lpEncodeBacklen(nullptr, l);
  return p - l;
}

// Steps back from the end byte. In an empty listpack that byte sits right after the header, where
// Prev returns null.
uint8_t* Listpack::Last() { return Prev(data.data() + GetTotalBytes() - 1); }

uint32_t Listpack::Length() {
  uint16_t n = GetNumElements();
  if (n != LP_HDR_NUMELE_UNKNOWN) return n;
  uint32_t count = 0;
  for (uint8_t* p = data.data() + LP_HDR_SIZE; *p != LP_EOF; p = lpSkip(p)) count++;
  // Once removals bring the count back into the header's range it is stored again, sparing the
  // next call the walk.
  if (count < LP_HDR_NUMELE_UNKNOWN) SetNumElements(static_cast<uint16_t>(count));
  return count;
}

uint8_t* Listpack::Seek(int64_t index) {
  bool forward = true;
  uint16_t n = GetNumElements();
  if (n != LP_HDR_NUMELE_UNKNOWN) {
    if (index < 0) index += n;
    if (index < 0 || index >= n) return nullptr;
    // Walks from the nearer end. With 10 elements, index 8 is past 5 and becomes -2: start at the
    // last and step back once.
    if (index > n / 2) {
      forward = false;
      index -= n;
    }
  } else if (index < 0) {
    forward = false;
  }
  if (forward) {
    uint8_t* p = First();
    while (index > 0 && p) {
      p = Next(p);
      index--;
    }
    return p;
  }
  uint8_t* p = Last();
  while (index < -1 && p) {
    p = Prev(p);
    index++;
  }
  return p;
}

// A string comes back as a pointer into the listpack with its length in *count, so it lasts only
// until the buffer changes. An integer comes back as null with its value in *count, or, when
// intbuf is given, as decimal text there with the text length in *count.
const uint8_t* LpGet(const uint8_t* p, int64_t* count, uint8_t* intbuf) {
  uint8_t b = p[0];
  int64_t v;
  if (lpIs7BitUint(b)) {
    v = b & 0x7F;
  } else if (lpIs6BitStr(b)) {
    *count = lp6BitStrLen(p);
    return p + 1;
  } else if (lpIs13BitInt(b)) {
    // The 5 low bits of the first byte are the high part: 0x1F followed by 0xFF gives 8191, which
    // is -1 in 13 bits.
    v = signExtend((uint64_t(b & 0x1F) << 8) | p[1], 13);
  } else if (lpIs12BitStr(b)) {
    *count = lp12BitStrLen(p);
    return p + 2;
  } else if (b == LP_ENCODING_32BIT_STR) {
    *count = lp32BitStrLen(p);
    return p + 5;
  } else if (b == LP_ENCODING_16BIT_INT) {
    v = signExtend(readLE(p + 1, 2), 16);
  } else if (b == LP_ENCODING_24BIT_INT) {
    v = signExtend(readLE(p + 1, 3), 24);
  } else if (b == LP_ENCODING_32BIT_INT) {
    v = signExtend(readLE(p + 1, 4), 32);
  } else if (b == LP_ENCODING_64BIT_INT) {
    v = signExtend(readLE(p + 1, 8), 64);
  } else {
    // An unrecognised first byte is not reported as an error; it yields a number made from that
    // byte.
    v = 12345678900000000LL + b;
  }
  if (!intbuf) {
    *count = v;
    return nullptr;
  }
  char* out = reinterpret_cast<char*>(intbuf);
  auto res = std::to_chars(out, out + LP_INTBUF_SIZE, v);
  *count = res.ptr - out;
  return intbuf;
}

int64_t GetInteger(const uint8_t* p) {
  int64_t count;
  const uint8_t* s = LpGet(p, &count, nullptr);
  // Without a text buffer, null means the element is an integer and count holds its value.
  if (!s) return count;
  int64_t v;
  if (lpStringToInt64(s, static_cast<size_t>(count), &v)) return v;
  return count;
}

// Inserts, replaces or, with a null ele, deletes at p. The bytes of ele must not lie in this
// listpack, because the buffer is resized and shifted before they are copied. Returns null, with
// nothing changed, when p is null or the result would not fit the 32-bit total.
uint8_t* Listpack::Insert(const uint8_t* ele, uint32_t size, uint8_t* p, int where, uint8_t** newp) {
  if (!p) return nullptr;
  if (!ele) {
    where = LP_REPLACE;
  } else if (where == LP_AFTER) {
    // Inserting after an element is the same as inserting before its successor, which may be the
    // end byte; that leaves two cases to handle.
    p = lpSkip(p);
    where = LP_BEFORE;
  }
  // Kept as an offset because the resize below can move the buffer and leave p dangling.
  size_t poff = p - data.data();

  uint8_t intenc[LP_MAX_INT_ENCODING_LEN];
  uint8_t backlen[LP_MAX_BACKLEN_SIZE];
  uint64_t enclen = 0;
  int enctype = LP_ENCODING_STRING;
  uint32_t backlenSize = 0;
  if (ele) {
    enctype = lpEncodeGetType(ele, size, intenc, &enclen);
    backlenSize = lpEncodeBacklen(backlen, enclen);
  }
  uint64_t replaced = 0;
  if (where == LP_REPLACE) {
    replaced = lpCurrentEncodedSize(p);
    replaced += lpEncodeBacklen(nullptr, replaced);
  }

  uint64_t oldTotal = GetTotalBytes();
  uint64_t newEle = enclen + backlenSize;
  uint64_t newTotal = oldTotal + newEle - replaced;
  if (newTotal > UINT32_MAX) return nullptr;

  // Growing must come before the memmove, which writes up to newTotal. When the total falls, the
  // vector keeps its size until ShrinkToFit.
  if (newTotal > oldTotal && data.size() < newTotal) data.resize(newTotal);
  uint8_t* base = data.data();
  uint8_t* dst = base + poff;
  size_t from = where == LP_BEFORE ? poff : poff + replaced;
  // Opens or closes the gap in one move, end byte included. Replacing a 4-byte element at offset 6
  // with a 2-byte one moves the bytes from offset 10 to 8; a delete has newEle 0, so the tail
  // lands on dst itself.
  std::memmove(dst + newEle, base + from, oldTotal - from);

  if (newp) {
    *newp = dst;
    // After a delete dst holds the successor; if that is the end byte, the last element was
    // removed and there is none to point to.
    if (!ele && *dst == LP_EOF) *newp = nullptr;
  }
  if (ele) {
    if (enctype == LP_ENCODING_INT) std::memcpy(dst, intenc, enclen);
    else lpEncodeString(dst, ele, size);
    std::memcpy(dst + enclen, backlen, backlenSize);
  }
  // Replacing one element by another leaves the count alone. A field already at
  // LP_HDR_NUMELE_UNKNOWN is not touched either, as the true count is not known here.
  if (!(where == LP_REPLACE && ele)) {
    uint16_t n = GetNumElements();
    if (n != LP_HDR_NUMELE_UNKNOWN) SetNumElements(static_cast<uint16_t>(ele ? n + 1 : n - 1));
  }
  SetTotalBytes(static_cast<uint32_t>(newTotal));
  return base;
}

uint8_t* Listpack::Append(const uint8_t* ele, uint32_t size) {
  return Insert(ele, size, data.data() + GetTotalBytes() - 1, LP_BEFORE, nullptr);
}

uint8_t* Listpack::Append(std::string_view s) {
  // An empty view may carry a null pointer, which Insert would take as a request to delete.
  const uint8_t* p = s.data() ? reinterpret_cast<const uint8_t*>(s.data()) : reinterpret_cast<const uint8_t*>("");
  return Append(p, static_cast<uint32_t>(s.size()));
}

uint8_t* Listpack::AppendInteger(int64_t v) {
  char buf[LONG_STR_SIZE];
  // The number goes in as decimal text, and Insert lets lpEncodeGetType choose the encoding from
  // it.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return Append(reinterpret_cast<const uint8_t*>(buf), static_cast<uint32_t>(res.ptr - buf));
}

uint8_t* Listpack::Delete(uint8_t* p, uint8_t** newp) { return Insert(nullptr, 0, p, LP_REPLACE, newp); }

uint8_t* Listpack::ReplaceInteger(uint8_t** p, int64_t v) {
  char buf[LONG_STR_SIZE];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  // p is also passed as newp, so the caller's pointer follows the element if the buffer moves.
  return Insert(reinterpret_cast<const uint8_t*>(buf), static_cast<uint32_t>(res.ptr - buf), *p, LP_REPLACE, p);
}

void Listpack::Show(std::ostream& os) {
  os << "listpack length: " << Length() << "\n";
  uint8_t buf[LP_INTBUF_SIZE];
  for (uint8_t* p = First(); p; p = Next(p)) {
    int64_t n;
    const uint8_t* s = LpGet(p, &n, buf);
    os.write(reinterpret_cast<const char*>(s), n);
    os << "\n";
  }
}

// Validation of listpacks from outside.

namespace {

bool fail(std::string* err, const char* why) {
  if (err) *err = why;
  return false;
}

// Header size of the element encoding at p, 0 for an invalid first byte.
uint32_t encodingHeaderSize(uint8_t b) {
  if (lpIs7BitUint(b) || lpIs6BitStr(b)) return 1;
  if (lpIs13BitInt(b) || lpIs12BitStr(b)) return 2;
  if (b == LP_ENCODING_32BIT_STR) return 5;
  if (b >= LP_ENCODING_16BIT_INT && b <= LP_ENCODING_64BIT_INT) return 1;
  return 0;
}

}  // namespace

// Walks the elements as the other methods would, but checks each length against the end before
// using it. On success the elements fill the space up to the end byte exactly.
bool lpValidate(const uint8_t* buf, size_t len, std::string* err) {
  if (len < kEmptySize) return fail(err, "listpack shorter than its header");
  uint64_t total = readU32(buf);
  if (total < kEmptySize) return fail(err, "listpack total bytes too small");
  if (total > len) return fail(err, "listpack total bytes past the buffer");
  if (buf[total - 1] != LP_EOF) return fail(err, "listpack end byte missing");
  uint16_t numele = static_cast<uint16_t>(buf[4] | buf[5] << 8);

  const uint64_t end = total - 1;  // offset of the end byte
  uint64_t off = LP_HDR_SIZE;
  uint64_t count = 0;
  while (off < end) {
    uint32_t hdr = encodingHeaderSize(buf[off]);
    if (hdr == 0) return fail(err, "listpack element with an invalid encoding");
    // The header has to fit before lpCurrentEncodedSize runs, since that reads the length bytes of
    // a string.
    if (off + hdr > end) return fail(err, "listpack element header past the end");
    uint64_t encsize = lpCurrentEncodedSize(buf + off);
    if (off + encsize > end) return fail(err, "listpack element data past the end");
    uint8_t expect[LP_MAX_BACKLEN_SIZE];
    uint32_t blen = lpEncodeBacklen(expect, encsize);
    if (off + encsize + blen > end) return fail(err, "listpack back-length past the end");
    // Prev steps by the stored back-length alone, so a wrong one would send a backward walk to a
    // false element start.
    if (std::memcmp(buf + off + encsize, expect, blen) != 0)
      return fail(err, "listpack back-length does not match its element");
    off += encsize + blen;
    count++;
  }
  // LP_HDR_NUMELE_UNKNOWN is accepted with any count, since Length then counts for itself.
  if (numele != LP_HDR_NUMELE_UNKNOWN && numele != count)
    return fail(err, "listpack element count does not match the header");
  return true;
}

}  // namespace velk::listpack
