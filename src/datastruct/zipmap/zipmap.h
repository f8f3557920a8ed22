#pragma once
// Reader of the zipmap, an old compact encoding of small hashes that
// snapshot files may still hold. Layout:
//   zmlen (1 byte, 254 = unknown) | entries | 0xFF
// Entry: key length | key | value length | free | value | free bytes.
// A length is one byte below 254, else 254 and a u32 little-endian.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk::zipmap {

inline constexpr uint8_t ZIPMAP_BIGLEN = 254;
inline constexpr uint8_t ZIPMAP_END = 255;

// Bytes a length takes.
constexpr uint32_t ZIPMAP_LEN_BYTES(uint64_t len) { return len < ZIPMAP_BIGLEN ? 1 : 5; }

// Position of the first entry.
inline const uint8_t* ZipMapRewind(const uint8_t* zm) { return zm + 1; }

// Decodes the entry at p into views of its key and value and gives the next
// position; at the end byte gives null and empty views.
const uint8_t* ZipMapNext(const uint8_t* p, std::string_view* key, std::string_view* value);

uint32_t ZipMapDecodeLength(const uint8_t* p);
// Writes the length at p when p is not null; gives the bytes it takes.
uint32_t ZipMapEncodeLength(uint8_t* p, uint32_t len);
// Length bytes plus the key's bytes of the entry at p.
uint64_t ZipMapRawKeyLength(const uint8_t* p);
// Bytes of the value part starting at its length p: length bytes, the free
// byte, the value and the free bytes.
uint64_t zipmapRawValueLength(const uint8_t* p);

// Checks that zm[0..len) is a consistent zipmap: every length, key, value
// and free run inside the blob, the end byte as its last byte and a known
// count (below 254) matching the entries. Run before any other reader.
bool ZipMapValidate(const uint8_t* zm, size_t len, std::string* err = nullptr);

}  // namespace velk::zipmap
