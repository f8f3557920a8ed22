/*
 * Grows, appends to, searches and trims one heap block, where len marks the content and alloc the
 * capacity. Appending reserves room before advancing len; trimming lowers len and keeps the block.
 */
#include "datastruct/sds/sds.h"

#include <cstring>
#include <new>

namespace velk::sds {

void SDS::MakeRoomFor(int64_t n) {
  if (n <= 0 || alloc - len >= n) return;
  if (n > INT64_MAX / 2 - len) throw std::bad_alloc();
  int64_t size = len + n;
  if (size < SDS_MAX_PREALLOC) size *= 2;
  else size += 1024;
  // The old block stays owned until the copy is done, so a failed allocation leaves the content
  // intact.
  std::unique_ptr<char[]> nb(new char[static_cast<size_t>(size)]);
  if (len > 0) std::memcpy(nb.get(), Buf.get(), static_cast<size_t>(len));
  Buf = std::move(nb);
  alloc = size;
}

void SDS::CatLen(const void* p, size_t n) {
  if (n == 0) return;
  MakeRoomFor(static_cast<int64_t>(n));
  // p must not point into this buffer: growing it has just freed the old block.
  std::memcpy(Buf.get() + len, p, n);
  len += static_cast<int64_t>(n);
}

void SDS::IncrLen(int64_t n) {
  int64_t v = len + n;
  if (v < 0) v = 0;
  if (v > alloc) v = alloc;
  len = v;
}

int64_t SDS::IndexByte(int64_t start, char c) const {
  if (start < 0) start = 0;
  if (start >= len) return -1;
  const void* p = std::memchr(Buf.get() + start, static_cast<unsigned char>(c), static_cast<size_t>(len - start));
  return p ? static_cast<const char*>(p) - Buf.get() : -1;
}

void SDS::Range(int64_t start, int64_t end) {
  if (len == 0) return;
  if (start < 0) {
    start += len;
    if (start < 0) start = 0;
  }
  // An end before the first byte becomes 0, so Range(0, -9) on 5 bytes keeps one byte, not none.
  if (end < 0) {
    end += len;
    if (end < 0) end = 0;
  }
  int64_t newlen = start > end ? 0 : end - start + 1;
  if (newlen != 0) {
    if (start >= len) newlen = 0;
    else if (end >= len) newlen = len - start;
  }
  if (start > 0 && newlen > 0) std::memmove(Buf.get(), Buf.get() + start, static_cast<size_t>(newlen));
  len = newlen;
}

}  // namespace velk::sds
