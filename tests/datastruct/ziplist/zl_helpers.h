/*
 * Builds ziplist blobs byte by byte and reads lists back as text, so tests can compare ZipList
 * with bytes it did not write. RawEntry values from str() and raw() go through build() and then
 * load(); listOf() goes through Push instead, and forward() and backward() turn either into
 * strings.
 */
#pragma once
// Blob builders and readers shared by the ziplist tests.
#include <cstdint>
#include <string>
#include <vector>

#include "datastruct/ziplist/ziplist.h"

namespace velk::ziplist::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes blobOf(const ZipList& z) { return Bytes(z.GetZl().begin(), z.GetZl().end()); }

// One entry's bytes after its previous-length field; `wide` forces a
// 5-byte previous-length field.
struct RawEntry {
  Bytes body;
  bool wide = false;
};

// Forces the string form even for digits: str("5") gives 01 35, where Push would store an integer.
// Five bytes is the longest length field.
inline RawEntry str(const std::string& s) {
  Bytes b(5);
  uint32_t n = zipEncodeLength(b.data(), ZIP_STR_06B, uint32_t(s.size()));
  b.resize(n);
  b.insert(b.end(), s.begin(), s.end());
  return {b};
}

inline RawEntry raw(Bytes body, bool wide = false) { return {std::move(body), wide}; }

// A well-formed blob of these entries (count written unless `count` given).
inline Bytes build(const std::vector<RawEntry>& es, int count = -1) {
  Bytes out(10, 0);
  // With no entries, tail keeps pointing at the end byte.
  uint32_t prev = 0, tail = 10;
  for (const auto& e : es) {
    tail = uint32_t(out.size());
    size_t start = out.size();
    if (e.wide || prev >= 254) {
      out.push_back(0xFE);
      for (int i = 0; i < 4; i++) out.push_back(uint8_t(prev >> (8 * i)));
    } else {
      out.push_back(uint8_t(prev));
    }
    out.insert(out.end(), e.body.begin(), e.body.end());
    // Counts the whole entry with its own length field, so str("a") gives 3, or 7 when wide.
    prev = uint32_t(out.size() - start);
  }
  out.push_back(0xFF);
  uint32_t total = uint32_t(out.size());
  uint16_t n = uint16_t(count < 0 ? es.size() : size_t(count));
  for (int i = 0; i < 4; i++) out[i] = uint8_t(total >> (8 * i));
  for (int i = 0; i < 4; i++) out[4 + i] = uint8_t(tail >> (8 * i));
  out[8] = uint8_t(n);
  out[9] = uint8_t(n >> 8);
  return out;
}

// The view points into b, which must outlive it.
inline std::string_view view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

inline ZipList load(const Bytes& b) { return NewZipListBytes(view(b)); }

inline std::string text(const ZlValue& v) { return v.isInt ? std::to_string(v.lval) : v.sval; }

// Entries read forward from the head, integers as decimal text.
inline std::vector<std::string> forward(const ZipList& z) {
  std::vector<std::string> out;
  for (int32_t p = z.Index(0); p != -1; p = z.Next(p)) out.push_back(text(z.Get(p)));
  return out;
}

inline std::vector<std::string> backward(const ZipList& z) {
  std::vector<std::string> out;
  // Inserting at the front restores head-to-tail order, so the result compares directly with
  // forward().
  for (int32_t p = z.Index(-1); p != -1; p = z.Prev(p)) out.insert(out.begin(), text(z.Get(p)));
  return out;
}

inline ZipList listOf(const std::vector<std::string>& vs) {
  ZipList z;
  for (const auto& v : vs) z.Push(v, ZIPLIST_TAIL);
  return z;
}

}  // namespace velk::ziplist::testing
