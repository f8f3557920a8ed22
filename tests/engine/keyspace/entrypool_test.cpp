/*
 * Checks the slab allocator and the sized allocation calls for entry memory by filling, freeing
 * and reallocating records.
 */
#include "engine/keyspace/entrypool.h"

#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace velk::engine {
namespace {

TEST(Slabs, ClassesDoNotOverlapAndFreedRecordsAreReused) {
  Slabs s;
  struct Got {
    char* p;
    size_t n;
  };
  std::vector<Got> got;
  // Enough records of every class to span several blocks.
  for (size_t n = 8; n <= kSlabMax; n += 8)
    for (int i = 0; i < 3000; i++) {
      auto* p = static_cast<char*>(s.Alloc(n));
      // Each record is filled with its own size, so an overlap with a record of another class
      // shows up. The comparison needs sizes that fit in a byte.
      std::memset(p, static_cast<int>(n), n);
      got.push_back({p, n});
    }
  for (const auto& g : got)
    for (size_t i = 0; i < g.n; i++) ASSERT_EQ(static_cast<size_t>(static_cast<unsigned char>(g.p[i])), g.n);
  std::set<char*> addrs;
  for (const auto& g : got) addrs.insert(g.p);
  EXPECT_EQ(addrs.size(), got.size());

  // Every other record of one class: its blocks stay in use.
  size_t blocks = s.blocks;
  std::set<char*> freed;
  bool odd = false;
  for (const auto& g : got)
    if (g.n == 48 && (odd = !odd)) {
      s.Free(g.p, g.n);
      freed.insert(g.p);
    }
  // Each new record must come from the freed ones, so the number of blocks does not grow.
  for (size_t i = 0; i < freed.size(); i++) EXPECT_TRUE(freed.count(static_cast<char*>(s.Alloc(48))));
  EXPECT_EQ(s.blocks, blocks);
}

TEST(EntryMem, AnySizeRoundTrips) {
  for (size_t n : {1u, 8u, 24u, 48u, 128u, 129u, 4096u}) {
    void* p = AllocEntryMem(n);
    std::memset(p, 1, n);
    // Freeing needs the size that was asked for.
    FreeEntryMem(p, n);
  }
  // A null pointer is accepted.
  FreeEntryMem(nullptr, 8);
}

}  // namespace
}  // namespace velk::engine
