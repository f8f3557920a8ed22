// Value-object numbering and the memory of value objects.
#include "engine/keyspace/entrypool.h"

#include <malloc.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "util/spinlock.h"

namespace velk::engine {

std::atomic<uint64_t> idDataEntry{0};

namespace {

Slabs& slabs() {
  static Slabs* s = new Slabs;  // outlives every record, also at exit
  return *s;
}

size_t roundUp8(size_t n) { return (n + 7) & ~size_t{7}; }

// Expects a size already rounded to 8. Allocation and release both decide by this test, so they
// must see the same size to agree on the allocator.
bool slabSized(size_t n) { return n <= kSlabMax && n >= sizeof(void*); }

constexpr size_t kHeadBytes = (sizeof(Slabs::Block) + 63) & ~size_t{63};
constexpr std::align_val_t kBlockAlign{Slabs::kBlockBytes};

char* firstRecord(Slabs::Block* b) { return reinterpret_cast<char*>(b) + kHeadBytes; }

// Clearing the low 16 bits of a record's address gives its block, which works only because blocks
// are aligned to their 64 KiB size: 0x12345678 belongs to the block at 0x12340000.
Slabs::Block* blockOf(void* p) {
  return reinterpret_cast<Slabs::Block*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{Slabs::kBlockBytes - 1});
}

}  // namespace

Slabs::~Slabs() {
  while (all) {
    Block* b = all;
    all = b->allNext;
    ASAN_UNPOISON_MEMORY_REGION(b, kBlockBytes);
    ::operator delete(b, kBlockAlign);
  }
}

// Free records and the unused tail stay poisoned under the address
// sanitizer, so a record used after its release is reported.
void Slabs::resetBlock(Block* b, size_t n) {
  b->free = nullptr;
  b->cur = firstRecord(b);
  // Rounds down to whole records so that cur meets end exactly. With a 64-byte head, 40-byte
  // records fit 65472 / 40 = 1636 times and the last 32 bytes stay unused.
  b->end = b->cur + (kBlockBytes - kHeadBytes) / n * n;
  b->live = 0;
  b->listed = false;
  ASAN_POISON_MEMORY_REGION(b->cur, size_t(b->end - b->cur));
}

Slabs::Block* Slabs::newBlock(size_t n) {
  auto* b = static_cast<Block*>(::operator new(kBlockBytes, kBlockAlign));
  b->prev = b->next = nullptr;
  b->allPrev = nullptr;
  b->allNext = all;
  if (all) all->allPrev = b;
  all = b;
  blocks++;
  resetBlock(b, n);
  return b;
}

void Slabs::listRoom(SizeClass& sc, Block* b) {
  b->prev = nullptr;
  b->next = sc.room;
  if (sc.room) sc.room->prev = b;
  sc.room = b;
  b->listed = true;
}

void Slabs::unlistRoom(SizeClass& sc, Block* b) {
  if (b->prev) b->prev->next = b->next;
  else sc.room = b->next;
  if (b->next) b->next->prev = b->prev;
  b->prev = b->next = nullptr;
  b->listed = false;
}

void Slabs::release(Block* b) {
  if (b->allPrev) b->allPrev->allNext = b->allNext;
  else all = b->allNext;
  if (b->allNext) b->allNext->allPrev = b->allPrev;
  blocks--;
  ASAN_UNPOISON_MEMORY_REGION(b, kBlockBytes);
  ::operator delete(b, kBlockAlign);
}

// A block whose records are all free: kept as the class's spare, or given
// back.
void Slabs::retire(SizeClass& sc, Block* b, size_t n) {
  // Has to come before resetBlock, which clears the listed flag but does not touch the room list's
  // links.
  if (b->listed) unlistRoom(sc, b);
  if (sc.spare) {
    release(b);
    return;
  }
  resetBlock(b, n);
  sc.spare = b;
}

void* Slabs::Alloc(size_t n) {
  util::SpinGuard g(lock);
  // Class index for sizes in steps of 8: 8 bytes is class 0, 24 is class 2, 144 is class 17.
  SizeClass& sc = classes[n / 8 - 1];
  Block* b = sc.room;
  if (!b) {
    if (sc.spare) {
      b = sc.spare;
      sc.spare = nullptr;
    } else {
      b = newBlock(n);
    }
    listRoom(sc, b);
  }
  void* p;
  // Freed records are reused before the tail is carved further. The node is unpoisoned first
  // because its next pointer lies inside the poisoned record.
  if (FreeNode* f = b->free) {
    ASAN_UNPOISON_MEMORY_REGION(f, n);
    b->free = f->next;
    p = f;
  } else {
    p = b->cur;
    b->cur += n;
    ASAN_UNPOISON_MEMORY_REGION(p, n);
  }
  b->live++;
  // Blocks on the room list must have a free record or tail left, since Alloc takes the first one
  // without looking further.
  if (!b->free && b->cur == b->end) unlistRoom(sc, b);
  return p;
}

void Slabs::Free(void* p, size_t n) {
  util::SpinGuard g(lock);
  SizeClass& sc = classes[n / 8 - 1];
  Block* b = blockOf(p);
  auto* f = static_cast<FreeNode*>(p);
  // The link is written into the record itself, so this must come before the poisoning.
  f->next = b->free;
  b->free = f;
  ASAN_POISON_MEMORY_REGION(p, n);
  if (--b->live == 0) {
    retire(sc, b, n);
    return;
  }
  // A block that was full is on no room list; the record just freed makes it usable again.
  if (!b->listed) listRoom(sc, b);
}

void* AllocEntryMem(size_t n) {
  n = roundUp8(n);
  if (slabSized(n)) return slabs().Alloc(n);
  void* p = std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

// n must be the size passed to AllocEntryMem: it picks both the allocator and the size class, and
// no size is stored with the record.
void FreeEntryMem(void* p, size_t n) {
  if (!p) return;
  n = roundUp8(n);
  if (slabSized(n))
    slabs().Free(p, n);
  else
    std::free(p);
}

void initMemPool(Engine&) { malloc_trim(0); }

}  // namespace velk::engine
