#pragma once
// SDS: a growable byte buffer with a used length and an allocated size.
// Bytes from Len() to the allocation's end are spare room: readers write
// into Spare() and then call IncrLen.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace velk::sds {

inline constexpr int64_t SDS_MAX_PREALLOC = 1048576;

struct SDS {
  std::unique_ptr<char[]> Buf;  // exactly `alloc` bytes
  int64_t alloc = 0;
  int64_t len = 0;

  int64_t Len() const { return len; }
  int64_t Avail() const { return alloc - len; }
  const char* Data() const { return Buf.get(); }
  char* Data() { return Buf.get(); }
  std::string_view View() const { return {Buf.get(), static_cast<size_t>(len)}; }
  // The spare room after the content (Avail() bytes).
  char* Spare() { return Buf.get() + len; }

  // Ensures Avail() >= n: below 1 MiB the needed size is doubled, above it
  // 1024 bytes are added. Content unchanged.
  void MakeRoomFor(int64_t n);
  void CatLen(const void* p, size_t n);
  void CatLen(std::string_view s) { CatLen(s.data(), s.size()); }
  // len += n after the caller wrote n bytes into the spare room; the result
  // is kept within 0..alloc.
  void IncrLen(int64_t n);
  // First position >= start (and < len) holding `c`, or -1.
  int64_t IndexByte(int64_t start, char c) const;
  // Keeps bytes start..end (inclusive; negative counts from the end),
  // moved to the front. Storage is kept.
  void Range(int64_t start, int64_t end);
  void Clear() { len = 0; }
};

inline SDS NewSDS() { return SDS{}; }

}  // namespace velk::sds
