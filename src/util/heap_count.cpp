#include "util/heap_count.h"

#include <errno.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VELK_HEAP_COUNTED 1
#endif

#ifdef VELK_HEAP_COUNTED
// The C library's allocator under its own names.
extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
}
#endif

namespace velk::util {

namespace {

// Signed: a block may be freed by another thread before the count of its
// allocation is seen there; the sum is right once both are.
std::atomic<int64_t> inUse{0};

#ifdef VELK_HEAP_COUNTED
// A block's size as the allocator counts it: its usable bytes and header.
int64_t blockBytes(void* p) { return int64_t(malloc_usable_size(p) + sizeof(size_t)); }

void* counted(void* p) {
  if (p) inUse.fetch_add(blockBytes(p), std::memory_order_relaxed);
  return p;
}

void uncount(void* p) {
  if (p) inUse.fetch_sub(blockBytes(p), std::memory_order_relaxed);
}
#endif

}  // namespace

uint64_t HeapBytesInUse() {
  const int64_t n = inUse.load(std::memory_order_relaxed);
  return n > 0 ? uint64_t(n) : 0;
}

}  // namespace velk::util

#ifdef VELK_HEAP_COUNTED
// The process's allocation entry points: every caller, the C and C++
// libraries included, reaches the allocator through these.
extern "C" {

void* malloc(size_t n) noexcept { return velk::util::counted(__libc_malloc(n)); }

void free(void* p) noexcept {
  velk::util::uncount(p);
  __libc_free(p);
}

void* calloc(size_t n, size_t size) noexcept { return velk::util::counted(__libc_calloc(n, size)); }

void* realloc(void* p, size_t n) noexcept {
  const int64_t before = p ? velk::util::blockBytes(p) : 0;
  void* q = __libc_realloc(p, n);
  // A failed resize leaves the block as it was; a resize to 0 freed it.
  if (!q && n != 0 && p) return nullptr;
  const int64_t after = q ? velk::util::blockBytes(q) : 0;
  velk::util::inUse.fetch_add(after - before, std::memory_order_relaxed);
  return q;
}

void* memalign(size_t align, size_t n) noexcept { return velk::util::counted(__libc_memalign(align, n)); }

void* aligned_alloc(size_t align, size_t n) noexcept { return velk::util::counted(__libc_memalign(align, n)); }

void* valloc(size_t n) noexcept { return velk::util::counted(__libc_valloc(n)); }

void* pvalloc(size_t n) noexcept { return velk::util::counted(__libc_pvalloc(n)); }

void* reallocarray(void* p, size_t n, size_t size) noexcept {
  size_t bytes;
  if (__builtin_mul_overflow(n, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, bytes);
}

int posix_memalign(void** out, size_t align, size_t n) noexcept {
  if (align == 0 || align % sizeof(void*) != 0 || (align & (align - 1)) != 0) return EINVAL;
  void* p = velk::util::counted(__libc_memalign(align, n));
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
#endif
