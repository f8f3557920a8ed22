#include "util/heap_count.h"
#include "util/sanitizer.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VELK_SANITIZED_HEAP
#define VELK_HEAP_COUNTED 1
#endif

#ifndef VELK_HEAP_COUNTED
// From the sanitizer's runtime.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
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

// The count in shares, one cache line each: a thread adds to its own share
// and a read sums them, so threads that allocate at once do not pass one
// line between their cores. The first kShares - 1 threads to allocate own a
// share each (the loop, the I/O and the other long-lived workers start
// first) and add to it alone; the threads after them share the last, which
// they add to atomically. A share outlives its thread: what that thread
// allocated and did not free stays in the sum. Signed: a block freed on
// another thread than the one that allocated it is taken off the freeing
// thread's share, so one share may go below 0; the sum is right.
struct alignas(64) Share {
  std::atomic<int64_t> inUse{0};
  std::atomic<int64_t> mapped{0};
};

constexpr unsigned kShares = 64;
Share shares[kShares];
std::atomic<unsigned> sharesGiven{0};

Share* commonShare() { return &shares[kShares - 1]; }

// The shares given so far and the common one: a read touches only the
// lines of threads that allocated.
int64_t sumShares(std::atomic<int64_t> Share::*field) {
  const unsigned given = std::min(sharesGiven.load(std::memory_order_relaxed), kShares - 1);
  int64_t n = (commonShare()->*field).load(std::memory_order_relaxed);
  for (unsigned i = 0; i < given; i++) n += (shares[i].*field).load(std::memory_order_relaxed);
  return n;
}

#ifdef VELK_HEAP_COUNTED
constinit thread_local Share* ownShare = nullptr;

// The calling thread's share, given at its first allocation.
Share* share() {
  Share* s = ownShare;
  if (__builtin_expect(s == nullptr, 0)) {
    const unsigned i = sharesGiven.fetch_add(1, std::memory_order_relaxed);
    s = ownShare = i < kShares - 1 ? &shares[i] : commonShare();
  }
  return s;
}

void addTo(Share* s, std::atomic<int64_t>& field, int64_t n) {
  if (s == commonShare()) field.fetch_add(n, std::memory_order_relaxed);
  else field.store(field.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The allocator's size word before a block: the chunk's size in all but
// the low three bits, and bit 1 set for a block mapped on its own.
size_t sizeWord(void* p) { return static_cast<const size_t*>(p)[-1]; }
bool mappedWord(size_t w) { return (w & 2) != 0; }

// A block's size as the allocator counts it, its usable bytes and one size
// word: the chunk's size, less the second header word of a mapped one.
int64_t blockBytes(size_t w) { return int64_t(w & ~size_t(7)) - (mappedWord(w) ? int64_t(sizeof(size_t)) : 0); }

int64_t add(void* p, int64_t sign) {
  const size_t w = sizeWord(p);
  const int64_t n = sign * blockBytes(w);
  Share* s = share();
  addTo(s, s->inUse, n);
  if (mappedWord(w)) addTo(s, s->mapped, n);
  return n;
}

void* counted(void* p) {
  if (p) add(p, 1);
  return p;
}

// The bytes the block held in an arena (0 for one mapped on its own, which
// goes back to the system as it is freed).
int64_t uncount(void* p) {
  if (!p) return 0;
  const bool own = mappedWord(sizeWord(p));
  const int64_t n = -add(p, -1);
  return own ? 0 : n;
}
#endif

// A thread's gradual hand-back: the scopes open on it, the bytes it freed
// in them since the last step, and the slow steps in a row.
struct HandBack {
  int depth = 0;
  int64_t freed = 0;
  int slow = 0;
};

thread_local HandBack handBack;

constexpr int64_t kHandBackStepBytes = int64_t(16) << 20;
constexpr int64_t kSlowStepNs = 20000000;
// Slow steps in a row that end the steps: one alone may be a release of
// pages that waited on other processors.
constexpr int kSlowStepsToStop = 2;

#ifdef VELK_HEAP_COUNTED
// The calling thread's processor time: a step preempted on a busy machine
// is not a slow one.
int64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// After a free of `bytes` on this thread: in a scope, a step once enough
// was freed since the last.
void handBackStep(int64_t bytes) {
  HandBack& h = handBack;
  if (h.depth == 0 || h.slow >= kSlowStepsToStop) return;
  h.freed += bytes;
  if (h.freed < kHandBackStepBytes) return;
  h.freed = 0;
  const int64_t start = threadCpuNs();
  malloc_trim(0);
  h.slow = threadCpuNs() - start > kSlowStepNs ? h.slow + 1 : 0;
}
#endif

}  // namespace

HandBackWhileFreeing::HandBackWhileFreeing() { handBack.depth++; }

HandBackWhileFreeing::~HandBackWhileFreeing() {
  if (--handBack.depth == 0) handBack = HandBack{};
}

bool HandingBackWhileFreeing() { return handBack.depth > 0; }

uint64_t HeapBytesInUse() {
#ifdef VELK_HEAP_COUNTED
  const int64_t n = sumShares(&Share::inUse);
  return n > 0 ? uint64_t(n) : 0;
#else
  return __sanitizer_get_current_allocated_bytes();
#endif
}

uint64_t HeapMappedBytes() {
  const int64_t n = sumShares(&Share::mapped);
  return n > 0 ? uint64_t(n) : 0;
}

namespace {

// Reads a small /proc file of this process into buf, NUL-terminated.
bool readProc(const char* path, char* buf, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::read(fd, buf, size - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  return true;
}

}  // namespace

bool AnonResidentBytes(uint64_t* out) {
  char buf[256];
  if (!readProc("/proc/self/statm", buf, sizeof buf)) return false;
  // Pages: total size, resident, resident shared (file-backed), ...
  unsigned long long size = 0, resident = 0, shared = 0;
  if (std::sscanf(buf, "%llu %llu %llu", &size, &resident, &shared) != 3) return false;
  *out = (resident > shared ? resident - shared : 0) * uint64_t(::sysconf(_SC_PAGESIZE));
  return true;
}

bool MainArenaBytes(uint64_t* out) {
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    unsigned long long from = 0, to = 0;
    if (!std::strstr(line, "[heap]") || std::sscanf(line, "%llx-%llx", &from, &to) != 2) continue;
    *out = to - from;
    found = true;
  }
  std::fclose(f);
  return found;
}

}  // namespace velk::util

#ifdef VELK_HEAP_COUNTED
// The process's allocation entry points: every caller, the C and C++
// libraries included, reaches the allocator through these.
extern "C" {

void* malloc(size_t n) noexcept { return velk::util::counted(__libc_malloc(n)); }

void free(void* p) noexcept {
  const int64_t bytes = velk::util::uncount(p);
  __libc_free(p);
  velk::util::handBackStep(bytes);
}

void* calloc(size_t n, size_t size) noexcept { return velk::util::counted(__libc_calloc(n, size)); }

void* realloc(void* p, size_t n) noexcept {
  velk::util::uncount(p);
  void* q = __libc_realloc(p, n);
  // A failed resize leaves the block as it was; a resize to 0 freed it.
  if (!q && n != 0 && p) {
    velk::util::counted(p);
    return nullptr;
  }
  return velk::util::counted(q);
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
