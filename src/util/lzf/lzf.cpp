/*
 * Compresses and expands byte streams made of literal runs and back references. The compressor
 * looks up each three-byte sequence in a hash table of earlier positions and passes unmatched
 * bytes to Writer, which fills in a run's control byte once its length is known. Decompress and
 * CheckCompressed share one chunk parser and apply their bounds checks in the same order, so both
 * report the same error for a bad stream.
 */
#include "util/lzf/lzf.h"

#include <array>
#include <cstring>

namespace velk::lzf {

const char* ErrorText(Error e) {
  switch (e) {
    case ErrInsufficientBuffer: return "ERR insufficient output buffer";
    case ErrDaraCorruption: return "ERR invalid compressed data";
    default: return "";
  }
}

namespace {

inline uint32_t hashSlot(uint32_t v) { return ((v >> 10) - v * 5) & (htabSize - 1); }

inline uint32_t three(const uint8_t* p) {
  return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

// Compressor state over one call: output cursor and the open literal run.
struct Writer {
  uint8_t* out;
  size_t cap;
  size_t op = 1;  // byte 0 is the first run's control byte
  uint32_t lit = 0;

  // Appends one literal; false when the output is full.
  bool literal(uint8_t b) {
    if (op >= cap) return false;
    out[op++] = b;
    if (++lit == maxLit) {
      // The control byte sits just before the run: after 32 literals from op 1, op is 33 and
      // out[0] becomes 31. The extra op++ reserves the next run's control byte.
      out[op - lit - 1] = uint8_t(lit - 1);
      lit = 0;
      op++;
    }
    return true;
  }

  // Closes the open literal run, dropping its control byte when empty.
  void closeRun() {
    if (lit) out[op - lit - 1] = uint8_t(lit - 1);
    else op--;
  }
};

}  // namespace

Result CompressFast(const void* inp, size_t inLen, void* outp, size_t outLen, uint32_t* htab) {
  if (inLen == 0) return {};
  if (outLen == 0) return {0, ErrInsufficientBuffer};
  // Takes 64 KiB of stack; zeroed only when the caller passes no table.
  std::array<uint32_t, htabSize> fresh;
  if (!htab) {
    fresh.fill(0);
    htab = fresh.data();
  }
  const auto* in = static_cast<const uint8_t*>(inp);
  Writer w{static_cast<uint8_t*>(outp), outLen};
  size_t ip = 0;
  uint32_t h = inLen >= 2 ? (uint32_t(in[0]) << 8) | in[1] : 0;
  while (inLen > 2 && ip < inLen - 2) {
    uint32_t v = (h << 8) | in[ip + 2];
    uint32_t slot = hashSlot(v);
    uint32_t ref = htab[slot];
    htab[slot] = uint32_t(ip);
    uint32_t off = uint32_t(ip) - ref - 1;
    // Zero marks an empty slot, so position 0 is never referenced. Slots can collide or be stale,
    // hence the range checks first and then the byte comparison.
    if (ref != 0 && off < maxOff && ref < ip && std::memcmp(in + ref, in + ip, 3) == 0) {
      size_t maxlen = inLen - ip - 2;
      if (maxlen > maxRef) maxlen = maxRef;
      // Room for three reference bytes and the next control byte; the second test credits the
      // reserved byte that closeRun gives back.
      if (w.op + 4 >= outLen && w.op - (w.lit == 0) + 4 >= outLen) return {0, ErrInsufficientBuffer};
      w.closeRun();
      size_t m = 3;
      while (m < maxlen && in[ref + m] == in[ip + m]) m++;
      // Lengths are stored minus 2, so a reference's control byte is at least 32. Length 8 fits in
      // the top three bits; 9 stores 7 plus an extra byte of 0, and 264 makes that byte 255.
      if (m - 2 < 7) {
        w.out[w.op++] = uint8_t(((m - 2) << 5) + (off >> 8));
      } else {
        w.out[w.op++] = uint8_t((7 << 5) + (off >> 8));
        w.out[w.op++] = uint8_t(m - 9);
      }
      w.out[w.op++] = uint8_t(off & 0xFF);
      w.op++;
      w.lit = 0;
      ip += m;
      if (ip >= inLen - 2) break;
      // Only the match's last two positions are indexed, so later matches can start inside it.
      htab[hashSlot(three(in + ip - 2))] = uint32_t(ip - 2);
      htab[hashSlot(three(in + ip - 1))] = uint32_t(ip - 1);
      h = (uint32_t(in[ip]) << 8) | in[ip + 1];
    } else {
      if (!w.literal(in[ip])) return {0, ErrInsufficientBuffer};
      ip++;
      h = v & 0xFFFF;
    }
  }
  // Demands slack beyond the bytes written: a one-byte input yields two bytes but needs outLen of
  // at least 5.
  if (w.op + 3 >= outLen) return {0, ErrInsufficientBuffer};
  while (ip < inLen) {
    if (!w.literal(in[ip++])) return {0, ErrInsufficientBuffer};
  }
  w.closeRun();
  return {w.op, OK};
}

Result Compress(const void* in, size_t inLen, void* out, size_t outLen) {
  return CompressFast(in, inLen, out, outLen, nullptr);
}

namespace {

// One decoded chunk: either `lit` literal bytes at `src`, or a back
// reference of `len` bytes starting `dist` bytes before the output end.
struct Chunk {
  bool literal;
  size_t len;
  size_t dist;
  const uint8_t* src;
};

// Decodes the chunk at in[ip], advancing ip; OK or the corruption error.
Error nextChunk(const uint8_t* in, size_t inLen, size_t& ip, Chunk& c) {
  // The caller guarantees ip < inLen.
  uint32_t ctrl = in[ip++];
  if (ctrl < 32) {
    c = {true, size_t(ctrl) + 1, 0, in + ip};
    if (inLen - ip < c.len) return ErrDaraCorruption;
    ip += c.len;
    return OK;
  }
  if (ip >= inLen) return ErrDaraCorruption;
  size_t len = ctrl >> 5;
  if (len == 7) {
    len += in[ip++];
    if (ip >= inLen) return ErrDaraCorruption;
  }
  size_t dist = (size_t(ctrl & 0x1F) << 8) + in[ip++] + 1;
  c = {false, len + 2, dist, nullptr};
  return OK;
}

}  // namespace

Result Decompress(const void* inp, size_t inLen, void* outp, size_t outLen) {
  const auto* in = static_cast<const uint8_t*>(inp);
  auto* out = static_cast<uint8_t*>(outp);
  size_t ip = 0, op = 0;
  Chunk c;
  while (ip < inLen) {
    // Checked before parsing, so a run that is both truncated and too long for the output reports
    // the buffer error.
    if (in[ip] < 32 && outLen - op < in[ip] + 1u) return {op, ErrInsufficientBuffer};
    if (Error e = nextChunk(in, inLen, ip, c); e != OK) return {op, e};
    if (c.literal) {
      std::memcpy(out + op, c.src, c.len);
      op += c.len;
      continue;
    }
    if (outLen - op < c.len) return {op, ErrInsufficientBuffer};
    if (c.dist > op) return {op, ErrDaraCorruption};
    const uint8_t* ref = out + op - c.dist;
    // When dist < len the source includes bytes this copy writes: dist 1, len 5 repeats the last
    // byte five times.
    if (c.dist >= c.len) {
      std::memcpy(out + op, ref, c.len);
    } else {
      for (size_t i = 0; i < c.len; i++) out[op + i] = ref[i];  // overlapping: byte by byte
    }
    op += c.len;
  }
  return {op, OK};
}

Error CheckCompressed(const void* inp, size_t inLen, size_t expectLen) {
  const auto* in = static_cast<const uint8_t*>(inp);
  size_t ip = 0, op = 0;
  Chunk c;
  while (ip < inLen) {
    if (in[ip] < 32 && expectLen - op < in[ip] + 1u) return ErrInsufficientBuffer;
    if (Error e = nextChunk(in, inLen, ip, c); e != OK) return e;
    if (expectLen - op < c.len) return ErrInsufficientBuffer;
    if (!c.literal && c.dist > op) return ErrDaraCorruption;
    op += c.len;
  }
  return op == expectLen ? OK : ErrDaraCorruption;
}

}  // namespace velk::lzf
