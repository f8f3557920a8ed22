// What a reply under way costs: the reader's count of what it holds is
// checked against what it really allocates, nesting is bounded, and
// readers sharing a budget stay within it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "hidudod/reader.h"

namespace {

// Bytes live through operator new, program-wide.
std::atomic<int64_t> gLiveBytes{0};

void* countedAlloc(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p) gLiveBytes += static_cast<int64_t>(malloc_usable_size(p));
  return p;
}

void countedFree(void* p) {
  if (!p) return;
  gLiveBytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = countedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

namespace velk::hidudod {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Feeds `bytes` in reads of 16 KB, taking replies out as a context does.
int feedLikeALink(dudodReader* r, const std::string& bytes) {
  for (size_t off = 0; off < bytes.size(); off += 16384) {
    std::string piece = bytes.substr(off, 16384);
    if (DudodReaderFeed(r, piece.data(), piece.size()) != DUDOD_OK) return DUDOD_ERR;
    ReplyPtr reply;
    do {
      if (DudodReaderGetReply(r, &reply) != DUDOD_OK) return DUDOD_ERR;
    } while (reply);
  }
  return DUDOD_OK;
}

// Replies left under way: the count of what the reader holds is never
// below what it allocated, nor far above it.
TEST(ReaderMemory, HoldingCoversWhatIsAllocated) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"nested arrays", repeat("*1\r\n", 120)},
      {"nested maps", repeat("%1\r\n+k\r\n", 120)},
      {"nils", "*100000\r\n" + repeat("_\r\n", 20000)},
      {"integers", "*100000\r\n" + repeat(":12345\r\n", 20000)},
      {"short strings", "*100000\r\n" + repeat("$3\r\nabc\r\n", 20000)},
      {"long strings", "*100000\r\n" + repeat("$40\r\n" + std::string(40, 'x') + "\r\n", 2000)},
      {"doubles", "*100000\r\n" + repeat(",1.5\r\n", 20000)},
      {"verbatim strings", "*100000\r\n" + repeat("=24\r\ntxt:" + std::string(20, 'v') + "\r\n", 2000)},
      {"one long bulk", "$1000000\r\n" + std::string(300000, 'b')},
  };
  for (const Case& c : cases) {
    auto r = NewReader();
    int64_t live0 = gLiveBytes, held0 = DudodReaderHolding(r.get());
    ASSERT_EQ(feedLikeALink(r.get(), c.bytes), DUDOD_OK) << c.what;
    int64_t live = gLiveBytes - live0, held = DudodReaderHolding(r.get()) - held0;
    EXPECT_GE(held, live) << c.what;
    EXPECT_LE(held, 2 * live + 4096) << c.what;
  }
}

// A nesting level costs a reply item and a task: a few hundred bytes at
// most, and no reply nests deeper than the bound.
TEST(ReaderMemory, NestingIsBounded) {
  auto r = NewReader();
  int64_t live0 = gLiveBytes;
  ASSERT_EQ(feedLikeALink(r.get(), repeat("*1\r\n", DUDOD_READER_MAX_DEPTH)), DUDOD_OK);
  int64_t perLevel = (gLiveBytes - live0) / DUDOD_READER_MAX_DEPTH;
  EXPECT_LE(perLevel, 400) << "bytes per nesting level";
  EXPECT_LE(DudodReaderHolding(r.get()), int64_t{DUDOD_READER_MAX_DEPTH} * 400 + 16384);
  // The deepest reply allowed is read; one more level is refused.
  ASSERT_EQ(feedLikeALink(r.get(), ":1\r\n"), DUDOD_OK);
  EXPECT_EQ(feedLikeALink(r.get(), repeat("*1\r\n", DUDOD_READER_MAX_DEPTH + 1)), DUDOD_ERR);
  EXPECT_EQ(r->err, DUDOD_ERR_PROTOCOL);
  EXPECT_EQ(r->errstr, "Reply nested deeper than " + std::to_string(DUDOD_READER_MAX_DEPTH) + " levels");
  // 2,090,000 levels (8.4 MB) end at the bound, holding next to nothing.
  auto big = NewReader();
  live0 = gLiveBytes;
  EXPECT_EQ(feedLikeALink(big.get(), repeat("*1\r\n", 2090000)), DUDOD_ERR);
  EXPECT_LT(gLiveBytes - live0, 1 << 20);
}

// Readers sharing a budget: a reply that would pass it fails alone, the
// others read on; each reader's floor stays its own; every way a reader
// ends gives its charge back.
TEST(ReaderMemory, SharedBudget) {
  auto budget = std::make_shared<dudodBudget>();
  budget->limit = 2 << 20;
  const std::string half = "$500000\r\n" + std::string(400000, 'x');
  const std::string big = "$3000000\r\n" + std::string(2000000, 'x');
  auto a = NewReader(), b = NewReader(), floored = NewReader();
  DudodReaderShareBudget(a.get(), budget, 0);
  DudodReaderShareBudget(b.get(), budget, 0);
  DudodReaderShareBudget(floored.get(), budget, 64 << 10);
  ASSERT_EQ(feedLikeALink(a.get(), half), DUDOD_OK);
  EXPECT_GE(budget->used, 400000);
  // b would pass the budget: it fails, and says why.
  EXPECT_EQ(feedLikeALink(b.get(), big), DUDOD_ERR);
  EXPECT_EQ(b->err, DUDOD_ERR_OOM);
  EXPECT_EQ(b->errstr, "Replies under way hold more than the shared 2097152 bytes");
  // What b held is given back; a still reads, and so does a reader within
  // its floor.
  const std::string info = "$20000\r\n" + std::string(20000, 'i') + "\r\n";
  ASSERT_EQ(feedLikeALink(floored.get(), info), DUDOD_OK);
  EXPECT_EQ(floored->err, 0);
  ASSERT_EQ(feedLikeALink(a.get(), std::string(100000, 'x') + "\r\n"), DUDOD_OK);
  EXPECT_EQ(a->err, 0);
  // A reply handed out, a reader in error or gone: the budget counts what
  // the readers still hold.
  int64_t held = std::max<int64_t>(0, DudodReaderHolding(a.get())) +
                 std::max<int64_t>(0, DudodReaderHolding(floored.get()) - (64 << 10));
  EXPECT_EQ(budget->used, held);
  auto c = NewReader();
  DudodReaderShareBudget(c.get(), budget, 0);
  ASSERT_EQ(feedLikeALink(c.get(), "*5\r\n" + std::string(100000, '+')), DUDOD_OK);
  EXPECT_GT(budget->used, held);
  c.reset();
  a.reset();
  b.reset();
  floored.reset();
  EXPECT_EQ(budget->used, 0);
}

}  // namespace
}  // namespace velk::hidudod
