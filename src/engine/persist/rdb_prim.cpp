// Snapshot encoding primitives.
#include <cmath>
#include <cstring>
#include <memory>

#include "engine/core/engine.h"
#include "engine/keyspace/entry.h"
#include "engine/persist/rdb.h"
#include "engine/types/string.h"
#include "log/log.h"
#include "util/lzf/lzf.h"
#include "util/strconv.h"

namespace velk::engine {

namespace {

// Replaces any earlier error and returns the writers' failure value, so a writer can return the
// call itself.
int64_t failed(rio& r, const util::Error& e) {
  r.err = e;
  return -1;
}

// Keeps an error already set, since the first one is nearer to the cause. The result is false in
// every case, which the int readers below turn into -1.
bool readFailed(rio& r, const char* why) {
  if (r.err.ok()) r.err = util::MakeError(why);
  return false;
}

// Working room for compression: the hash table of the compressor and its output.
struct LzfScratch {
  uint32_t htab[lzf::HashTableSize];
  std::string out;
};

// One per thread, made at first use and kept on the heap, so threads that save at the same time do
// not share it. Its contents last until the next compression on the same thread.
LzfScratch& scratch() {
  thread_local std::unique_ptr<LzfScratch> s = std::make_unique<LzfScratch>();
  return *s;
}

}  // namespace

// Writers.

int64_t rdbWriteRaw(rio& r, const void* p, size_t len) {
  // A memory stream without a checksum takes the bytes as they are: the
  // records of a background save or rewrite, most of their writes.
  if (r.write == rioBufferWrite && !r.update_cksum) {
    // rioWrite is bypassed here, so the position and the byte count have to be moved by hand.
    r.buffer->ptr.append(static_cast<const char*>(p), len);
    r.buffer->pos += int64_t(len);
    r.processed_bytes += int64_t(len);
    return int64_t(len);
  }
  if (util::Error e = rioWrite(r, p, len); !e.ok()) return failed(r, e);
  return int64_t(len);
}

int64_t rdbSaveType(rio& r, uint8_t type) { return rdbWriteRaw(r, &type, 1); }

// Least significant byte first on any host, as the shifts do not depend on memory order: 258 is
// written as 02 01 and six zero bytes.
int64_t rdbSaveMillisecondTime(rio& r, int64_t ms) {
  uint8_t b[8];
  for (int i = 0; i < 8; i++) b[i] = uint8_t(uint64_t(ms) >> (8 * i));
  return rdbWriteRaw(r, b, 8);
}

// The top two bits of the first byte tell the form, and the shortest that fits is used. 63 is the
// one byte 3F; 300 (0x12C) is 41 2C; 70000 is 80 00 01 11 70. The length bytes are most
// significant first, unlike the times and encoded integers.
int64_t rdbSaveLen(rio& r, uint64_t len) {
  uint8_t b[9];
  size_t n;
  if (len < 64) {
    b[0] = uint8_t(len);
    n = 1;
  } else if (len < 16384) {
    b[0] = uint8_t(0x40 | (len >> 8));
    b[1] = uint8_t(len);
    n = 2;
  } else if (len <= UINT32_MAX) {
    b[0] = RDB_32BITLEN;
    for (int i = 0; i < 4; i++) b[1 + i] = uint8_t(len >> (24 - 8 * i));
    n = 5;
  } else {
    b[0] = RDB_64BITLEN;
    for (int i = 0; i < 8; i++) b[1 + i] = uint8_t(len >> (56 - 8 * i));
    n = 9;
  }
  return rdbWriteRaw(r, b, n);
}

// Tries the narrowest width first. The tag has both top bits set, which rdbLoadLenByRef reports as
// encoded, and the width code in the low bits; the value follows least significant byte first.
// 1000 (0x3E8) becomes C1 E8 03, and -1 becomes C0 FF.
int rdbEncodeInteger(int64_t v, uint8_t* enc) {
  if (v >= -128 && v <= 127) {
    enc[0] = 0xC0 | RDB_ENC_INT8;
    enc[1] = uint8_t(v);
    return 2;
  }
  if (v >= -32768 && v <= 32767) {
    enc[0] = 0xC0 | RDB_ENC_INT16;
    enc[1] = uint8_t(v);
    enc[2] = uint8_t(v >> 8);
    return 3;
  }
  if (v >= INT32_MIN && v <= INT32_MAX) {
    enc[0] = 0xC0 | RDB_ENC_INT32;
    for (int i = 0; i < 4; i++) enc[1 + i] = uint8_t(uint64_t(v) >> (8 * i));
    return 5;
  }
  return 0;
}

// The longest text in range is "-2147483648", 11 characters. The reader gives back std::to_string
// of the number, so this counts on String2ll refusing a text like "007", which would come back
// changed.
int rdbTryIntegerEncoding(std::string_view s, uint8_t* enc) {
  int64_t v;
  if (s.size() > 11 || !util::String2ll(s, &v)) return 0;
  if (v < INT32_MIN || v > INT32_MAX) return 0;
  return rdbEncodeInteger(v, enc);
}

// loadLzfText reads in this same order: tag, compressed length, original length, bytes. Both
// lengths come first so that they can be checked before the data is read.
int64_t rdbSaveLzfBlob(rio& r, std::string_view compressed, uint64_t original) {
  uint8_t t = 0xC0 | RDB_ENC_LZF;
  int64_t n1 = rdbWriteRaw(r, &t, 1);
  if (n1 < 0) return -1;
  int64_t n2 = rdbSaveLen(r, compressed.size());
  if (n2 < 0) return -1;
  int64_t n3 = rdbSaveLen(r, original);
  if (n3 < 0) return -1;
  int64_t n4 = rdbWriteRaw(r, compressed.data(), compressed.size());
  if (n4 < 0) return -1;
  return n1 + n2 + n3 + n4;
}

int64_t rdbSaveLzfStringObject(rio& r, std::string_view s) {
  if (s.size() <= 4) return failed(r, util::MakeError("ERR require at least four bytes compression for this to be worth it"));
  LzfScratch& sc = scratch();
  // Giving the compressor four bytes less than the input makes it fail unless it saves at least
  // four: a string of 100 bytes must fit in 96. Running out of room is thus no error but the
  // answer 0, while -1 is a real failure.
  size_t outlen = s.size() - 4;
  if (sc.out.size() < outlen) sc.out.resize(outlen);
  lzf::Result res = lzf::CompressFast(s.data(), s.size(), sc.out.data(), outlen, sc.htab);
  if (res.err == lzf::ErrInsufficientBuffer || (res.ok() && res.n == 0)) return 0;
  if (!res.ok()) return failed(r, util::MakeError(lzf::ErrorText(res.err)));
  return rdbSaveLzfBlob(r, std::string_view(sc.out.data(), res.n), s.size());
}

// Tries the integer form, then compression, then the plain form: a length and the bytes.
int64_t rdbSaveRawString(rio& r, std::string_view s) {
  if (s.size() <= 11) {
    uint8_t enc[5];
    if (int n = rdbTryIntegerEncoding(s, enc)) return rdbWriteRaw(r, enc, size_t(n));
  }
  if (r.compress && s.size() > 20) {
    int64_t n = rdbSaveLzfStringObject(r, s);
    // Only 0 falls through to the plain form; a byte count and a failure are both final.
    if (n != 0) return n;
  }
  int64_t n = rdbSaveLen(r, s.size());
  if (n < 0) return -1;
  // An empty string has no bytes after its length.
  if (!s.empty() && rdbWriteRaw(r, s.data(), s.size()) < 0) return -1;
  return n + int64_t(s.size());
}

// An integer value within 32 bits is encoded without making its text. A larger one, such as
// 5000000000, goes on as text and ends up plain: the length byte 0A and ten digits.
int64_t rdbSaveStringObject(rio& r, const DataEntry* e) {
  int64_t v;
  if (StringIsInt(e, &v)) {
    uint8_t enc[5];
    if (int n = rdbEncodeInteger(v, enc)) return rdbWriteRaw(r, enc, size_t(n));
  }
  char buf[kLongStrSize];
  return rdbSaveRawString(r, StringView(e, buf));
}

int64_t rdbSaveBinaryDoubleValue(rio& r, double d) {
  uint8_t b[8];
  std::memcpy(b, &d, 8);  // little-endian host
  return rdbWriteRaw(r, b, 8);
}

// Readers.

bool rdbLoadRaw(rio& r, void* buf, size_t len) {
  // A false here is not yet an error; it only means that the read has to go through rioRead, which
  // sets the outcome.
  if (rioReadBuffered(r, buf, len)) return true;
  if (util::Error e = rioRead(r, buf, len); !e.ok()) {
    r.err = e;
    return false;
  }
  return true;
}

bool rdbLoadType(rio& r, uint8_t* type) { return rdbLoadRaw(r, type, 1); }

// A failed read shows only in r.err, which callers must check, as any result is also a possible
// time. The zeroed buffer keeps the value defined in that case.
int64_t rdbLoadMillisecondTime(rio& r) {
  uint8_t b[8] = {};
  rdbLoadRaw(r, b, 8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | b[i];
  return int64_t(v);
}

// The four bytes are taken as unsigned, so the result is never negative.
int64_t rdbLoadTime(rio& r) {
  uint8_t b[4] = {};
  rdbLoadRaw(r, b, 4);
  return int64_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

// Undoes rdbSaveLen: 41 2C gives (1 << 8) | 0x2C = 300. For an encoded string *len is not a length
// but the code of the encoding: C3 sets *isencoded and gives 3, RDB_ENC_LZF.
int rdbLoadLenByRef(rio& r, bool* isencoded, uint64_t* len) {
  uint8_t b[8];
  if (isencoded) *isencoded = false;
  if (!rdbLoadRaw(r, b, 1)) return -1;
  // The top bits 10 do not settle the form. There the whole first byte must equal RDB_32BITLEN or
  // RDB_64BITLEN, and anything else is refused.
  uint8_t type = (b[0] & 0xC0) >> 6;
  if (type == RDB_ENCVAL) {
    if (isencoded) *isencoded = true;
    *len = b[0] & 0x3F;
  } else if (type == RDB_6BITLEN) {
    *len = b[0] & 0x3F;
  } else if (type == RDB_14BITLEN) {
    uint8_t lo;
    if (!rdbLoadRaw(r, &lo, 1)) return -1;
    *len = (uint64_t(b[0] & 0x3F) << 8) | lo;
  } else if (b[0] == RDB_32BITLEN) {
    if (!rdbLoadRaw(r, b, 4)) return -1;
    *len = uint64_t(b[0]) << 24 | uint64_t(b[1]) << 16 | uint64_t(b[2]) << 8 | b[3];
  } else if (b[0] == RDB_64BITLEN) {
    if (!rdbLoadRaw(r, b, 8)) return -1;
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | b[i];
    *len = v;
  } else {
    log::Errorf("Unknown length encoding %d in rdbLoadLen()", type);
    return readFailed(r, "unknown length encoding") ? 0 : -1;
  }
  return 0;
}

// RDB_LENERR is the largest 64-bit value, so a stored length of that size is taken as a failure as
// well.
uint64_t rdbLoadLen(rio& r, bool* isencoded) {
  uint64_t len = 0;
  if (rdbLoadLenByRef(r, isencoded, &len) == -1) return RDB_LENERR;
  return len;
}

bool rdbLoadCount(rio& r, uint64_t* n) {
  *n = rdbLoadLen(r);
  if (*n == RDB_LENERR) return false;
  // Stops a damaged count before a caller reserves room for it or loops over it.
  if (*n > uint64_t(rioRemaining(r))) {
    r.err = util::MakeError("count larger than the input");
    return false;
  }
  return true;
}

namespace {

// The casts to signed types restore the sign: the byte FF gives "-1", and E8 03 gives "1000". Any
// code but the first two is read as four bytes, so the caller must pass only the three integer
// codes.
bool loadIntegerText(rio& r, int enctype, std::string* out) {
  uint8_t b[4];
  int64_t v;
  if (enctype == RDB_ENC_INT8) {
    if (!rdbLoadRaw(r, b, 1)) return false;
    v = int8_t(b[0]);
  } else if (enctype == RDB_ENC_INT16) {
    if (!rdbLoadRaw(r, b, 2)) return false;
    v = int16_t(uint16_t(b[0] | b[1] << 8));
  } else {
    if (!rdbLoadRaw(r, b, 4)) return false;
    v = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  }
  *out = std::to_string(v);
  return true;
}

// Serves twice: as the output size above which the input is checked before room is made, and as
// the scratch capacity that may be kept.
constexpr uint64_t LZF_DIRECT_MAX = 65536;

// Scratch room beyond this is not kept for the next record.
void releaseLargeScratch(std::string& s) {
  // Swapping with an empty string gives the memory back, where clear or resize would keep the
  // capacity.
  if (s.capacity() > LZF_DIRECT_MAX) std::string().swap(s);
}

bool loadLzfText(rio& r, std::string* out) {
  // The two reads run from left to right, matching the order in which rdbSaveLzfBlob wrote the
  // lengths.
  uint64_t clen = rdbLoadLen(r), len = rdbLoadLen(r);
  if (clen == RDB_LENERR || len == RDB_LENERR) return false;
  if (clen > uint64_t(rioRemaining(r))) return readFailed(r, "compressed string longer than the input");
  // No client limit bounds a stored string (one may have been lowered since
  // it was taken): a large length is held to what the input decodes to
  // before anything is allocated for it.
  if (len == 0) return readFailed(r, "compressed string length out of range");
  std::string& c = r.scratchLzf;
  c.resize(clen);
  if (!rdbLoadRaw(r, c.data(), clen)) return false;
  // A large output is sized only after the input is seen to decode to it;
  // a small one is checked by the decompression itself.
  if (len > LZF_DIRECT_MAX && lzf::CheckCompressed(c.data(), clen, len) != lzf::OK) {
    log::Errorf("Invalid LZF compressed string");
    return readFailed(r, "invalid compressed string");
  }
  out->resize(len);
  lzf::Result res = lzf::Decompress(c.data(), clen, out->data(), len);
  // Done before the result is looked at, so the room is also given back when decompression fails.
  // c must not be used after this.
  releaseLargeScratch(c);
  // Fewer bytes than the stated length is a fault too, as the rest of out would be filler.
  if (!res.ok() || res.n != len) {
    log::Errorf("Invalid LZF compressed string");
    return readFailed(r, "invalid compressed string");
  }
  return true;
}

}  // namespace

// The flags are ignored: every form ends as text in out. On false, out may already be resized or
// partly filled and must not be used.
bool rdbGenericLoadStringObject(rio& r, int, std::string* out) {
  bool isencoded;
  uint64_t len = rdbLoadLen(r, &isencoded);
  if (len == RDB_LENERR) return false;
  if (isencoded) {
    switch (len) {
      case RDB_ENC_INT8:
      case RDB_ENC_INT16:
      case RDB_ENC_INT32:
        return loadIntegerText(r, int(len), out);
      case RDB_ENC_LZF:
        return loadLzfText(r, out);
      default:
        log::Errorf("Unknown RDB string encoding type %d", int(len));
        return readFailed(r, "unknown string encoding");
    }
  }
  // Checked before the resize, so a false length cannot cause an allocation larger than the input.
  if (len > uint64_t(rioRemaining(r))) return readFailed(r, "string longer than the input");
  out->resize(len);
  if (len && !rdbLoadRaw(r, out->data(), len)) return false;
  return true;
}

// The text is decoded into room kept in the rio and reused by the next string. It may be released
// only after the value is built from it.
DataEntry* rdbLoadStringObject(rio& r) {
  std::string& s = r.scratchText;
  DataEntry* v = rdbGenericLoadStringObject(r, RDB_LOAD_NONE, &s) ? createStringValue(s) : nullptr;
  releaseLargeScratch(s);
  return v;
}

// Takes the eight bytes in host order, the counterpart of rdbSaveBinaryDoubleValue.
bool rdbLoadBinaryDoubleValue(rio& r, double* out) {
  uint8_t b[8];
  if (!rdbLoadRaw(r, b, 8)) return false;
  std::memcpy(out, b, 8);
  return true;
}

// Reads the older text form: a length byte and that many characters, so 03 and "1.5" give 1.5. The
// lengths 253 to 255 stand for NaN and the infinities and have no text after them.
int rdbLoadDoubleValue(rio& r, double* out) {
  uint8_t n;
  if (!rdbLoadRaw(r, &n, 1)) return -1;
  if (n == 253) {
    *out = NAN;
    return 0;
  }
  if (n == 254) {
    *out = INFINITY;
    return 0;
  }
  if (n == 255) {
    *out = -INFINITY;
    return 0;
  }
  // A text has at most 252 characters here, so the end mark fits.
  char buf[256];
  if (!rdbLoadRaw(r, buf, n)) return -1;
  buf[n] = '\0';
  char* end = nullptr;
  *out = std::strtod(buf, &end);
  // strtod must have used the whole text: "1.5x" stops one short and is refused, and so is an
  // empty text. readFailed returns false, so the result is -1.
  if (n == 0 || end != buf + n) return readFailed(r, "unreadable double") ? 0 : -1;
  return 0;
}

}  // namespace velk::engine
