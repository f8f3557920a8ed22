// Value-object numbering and the memory of value objects.
#include "engine/keyspace/entrypool.h"

#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "util/spinlock.h"

namespace velk::engine {

std::atomic<uint64_t> idDataEntry{0};

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUseSlabs = false;
#else
constexpr bool kUseSlabs = true;
#endif

Slabs& slabs() {
  static Slabs* s = new Slabs;  // outlives every record, also at exit
  return *s;
}

size_t roundUp8(size_t n) { return (n + 7) & ~size_t{7}; }

bool slabSized(size_t n) { return n <= kSlabMax && n >= sizeof(void*); }

}  // namespace

void* Slabs::Alloc(size_t n) {
  util::SpinGuard g(lock);
  SizeClass& sc = classes[n / 8 - 1];
  if (FreeNode* f = sc.free) {
    sc.free = f->next;
    return f;
  }
  if (static_cast<size_t>(sc.end - sc.cur) < n) {
    blocks.emplace_back(new char[kBlockBytes]);
    sc.cur = blocks.back().get();
    sc.end = sc.cur + kBlockBytes;
  }
  void* p = sc.cur;
  sc.cur += n;
  return p;
}

void Slabs::Free(void* p, size_t n) {
  util::SpinGuard g(lock);
  SizeClass& sc = classes[n / 8 - 1];
  auto* f = static_cast<FreeNode*>(p);
  f->next = sc.free;
  sc.free = f;
}

void* AllocEntryMem(size_t n) {
  n = roundUp8(n);
  if (kUseSlabs && slabSized(n)) return slabs().Alloc(n);
  void* p = std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

void FreeEntryMem(void* p, size_t n) {
  if (!p) return;
  n = roundUp8(n);
  if (kUseSlabs && slabSized(n))
    slabs().Free(p, n);
  else
    std::free(p);
}

void initMemPool(Engine&) { malloc_trim(0); }

}  // namespace velk::engine
