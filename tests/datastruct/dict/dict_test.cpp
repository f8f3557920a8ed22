/*
 * Drives a chained hash table through its growth, its lookups and its ways of walking entries. A
 * resize puts a second array in ht[1], and later operations move entries there bucket by bucket
 * from ht[0], so many tests stop halfway and check that both arrays are covered. Counting
 * callbacks show when keys and values are freed, and a hash that returns the key's own number puts
 * entries in chosen buckets. The last test limits allocations to see that a failed add or shrink
 * leaves the contents whole.
 */
#include "datastruct/dict/dict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/failed_alloc.h"

namespace velk::dict {
namespace {

// Keys are decimal numbers hashed to themselves, so tests choose buckets.
uint64_t numberHash(const char* key, std::size_t len) {
  // Text that does not begin with a number hashes to 0, because from_chars leaves v untouched when
  // it fails.
  uint64_t v = 0;
  std::from_chars(key, key + len, v);
  return v;
}

// Reaches countKey and countVal as their p argument, through the pointer given to the Dict
// constructor. Each test declares it before the table, so it outlives any callback run while the
// table is destroyed.
struct Counters {
  int keyFrees = 0;
  int valFrees = 0;
  std::vector<int64_t> freedVals;
  DictEntry* watch = nullptr;        // entry whose value is read at free time
  int64_t watchedAtFree = 0;
};

void countKey(void* p, std::string_view) { static_cast<Counters*>(p)->keyFrees++; }
void countVal(void* p, DictValue v) {
  auto* c = static_cast<Counters*>(p);
  c->valFrees++;
  c->freedVals.push_back(v.s64);
  // Reads through the entry and not the argument, which tells whether the entry already held its
  // new value when the old one was freed.
  if (c->watch) c->watchedAtFree = c->watch->Value.s64;
}

const DictType kNumberType = {numberHash, nullptr, nullptr, countKey, countVal};
const DictType kCountingType = {dictKeyHash, nullptr, dictKeyCompare, countKey, countVal};

std::string key(int i) { return "key:" + std::to_string(i); }

class DictTest : public ::testing::Test {
 protected:
  // The resize switch belongs to no single Dict, so a test that turned it off would change the
  // tests after it. Doing this in TearDown restores it even when an ASSERT ends the test early.
  void TearDown() override { EnableResize(); }
};

// The value equals the number in the key, so a test can work out the expected value from the key
// text. Batches in one table need ranges that do not overlap, since adding a present key returns
// DICT_ERR.
std::vector<std::string> fill(Dict& d, int n, int from = 0) {
  std::vector<std::string> keys;
  for (int i = from; i < from + n; i++) {
    keys.push_back(key(i));
    EXPECT_EQ(d.Add(keys.back(), ValInt(i)), DICT_OK);
  }
  return keys;
}

// Rehash returns nonzero while buckets remain to be moved and 0 once the old array is empty, which
// ends the loop.
void finishRehash(Dict& d) {
  while (d.Rehash(100)) {
  }
}

// ---- growth, shrinking and rehashing ----

TEST_F(DictTest, FirstAddAllocatesFourBuckets) {
  Dict d(&DbDictType);
  EXPECT_EQ(d.Slots(), 0u);
  // Find and Delete run before the first add, so the unchanged slot count shows that neither of
  // them allocates an array.
  EXPECT_EQ(d.Find("a"), nullptr);
  EXPECT_EQ(d.Delete("a"), DICT_ERR);
  EXPECT_EQ(d.Slots(), 0u);
  ASSERT_EQ(d.Add("a", ValInt(1)), DICT_OK);
  EXPECT_EQ(d.Slots(), 4u);
  EXPECT_FALSE(d.IsRehashing());
}

TEST_F(DictTest, FifthKeyStartsRehashIntoNewArray) {
  Dict d(&DbDictType);
  fill(d, 4);
  EXPECT_FALSE(d.IsRehashing());
  // Four entries in four buckets is the limit with resizing on. The fifth add creates the 8-bucket
  // array and puts its own entry there, while the first four still wait in ht[0].
  ASSERT_EQ(d.Add("fifth", ValInt(5)), DICT_OK);
  EXPECT_TRUE(d.IsRehashing());
  EXPECT_EQ(d.ht[1].size, 8u);
  EXPECT_EQ(d.ht[1].used, 1u);
  DictEntry* he = nullptr;
  // With 8 buckets the mask is 7, one less than the size. The walk looks only in the new array, so
  // finding the key proves where it was put.
  for (he = d.ht[1].table[dictKeyHash("fifth", 5) & 7]; he && he->Key() != "fifth"; he = he->Next) {
  }
  EXPECT_NE(he, nullptr);
}

TEST_F(DictTest, WithResizeOffGrowsOnlyPastTenPerBucket) {
  Dict d(&DbDictType);
  DisableResize();
  // The load is checked before each insert, in whole entries per bucket. The 44th add sees 43 / 4
  // = 10 and stays, while the 45th sees 44 / 4 = 11 and grows.
  fill(d, 44);
  EXPECT_EQ(d.Slots(), 4u);
  EXPECT_FALSE(d.IsRehashing());
  fill(d, 1, 44);
  // Growth asks for twice the entries present, rounded up to a power of two: 44 * 2 = 88 gives
  // 128, just as 4 * 2 gives 8.
  EXPECT_EQ(d.ht[1].size, 128u);
  EXPECT_EQ(d.Resize(), DICT_ERR);
}

TEST_F(DictTest, ExpandRefusals) {
  Dict d(&DbDictType);
  fill(d, 3);
  EXPECT_EQ(d.Expand(3), DICT_ERR);  // same size after rounding
  EXPECT_EQ(d.Expand(2), DICT_ERR);  // below the entry count
  ASSERT_EQ(d.Expand(100), DICT_OK);
  EXPECT_EQ(d.ht[1].size, 128u);
  EXPECT_EQ(d.Expand(1000), DICT_ERR);  // rehash running
  EXPECT_EQ(d.Resize(), DICT_ERR);
}

TEST_F(DictTest, SparseTableShrinks) {
  Dict d(&DbDictType);
  // With no entries to move, the array is put in place at once and no rehash starts. Otherwise the
  // Resize below would be refused.
  ASSERT_EQ(d.Expand(1024), DICT_OK);
  fill(d, 10);
  EXPECT_EQ(d.Slots(), 1024u);
  EXPECT_TRUE(d.HtNeedsResize());
  ASSERT_EQ(d.Resize(), DICT_OK);
  // The shrink aims at the entry count, so 10 is rounded up to 16.
  EXPECT_EQ(d.ht[1].size, 16u);
  finishRehash(d);
  EXPECT_EQ(d.Slots(), 16u);
  for (int i = 0; i < 10; i++) EXPECT_NE(d.Find(key(i)), nullptr);

  Dict small(&DbDictType);
  fill(small, 1);
  small.Delete(key(0));
  EXPECT_EQ(small.Slots(), 4u);
  // Four buckets is the smallest size, so even an empty table of that size does not ask to shrink.
  EXPECT_FALSE(small.HtNeedsResize());
}

TEST_F(DictTest, RehashStepVisitsAtMostTenEmptyBuckets) {
  Counters c;
  Dict d(&kNumberType, &c);
  ASSERT_EQ(d.Expand(32), DICT_OK);
  // Keys 20 and 21 hash to buckets 20 and 21, leaving 0 to 19 empty. That takes two calls to pass
  // the empty buckets, ten at a time, and then one call for each key.
  ASSERT_EQ(d.Add("20", ValInt(0)), DICT_OK);
  ASSERT_EQ(d.Add("21", ValInt(0)), DICT_OK);
  ASSERT_EQ(d.Expand(64), DICT_OK);
  // The result is 1 although nothing was moved: it says that work remains, not that a bucket was
  // transferred.
  EXPECT_EQ(d.Rehash(1), 1);
  EXPECT_EQ(d.rehashidx, 10);
  EXPECT_EQ(d.ht[0].used, 2u);
  EXPECT_EQ(d.Rehash(1), 1);  // ten more empty buckets
  EXPECT_EQ(d.rehashidx, 20);
  EXPECT_EQ(d.Rehash(1), 1);  // moves bucket 20
  EXPECT_EQ(d.ht[1].used, 1u);
  EXPECT_EQ(d.Rehash(1), 0);  // moves bucket 21: table 0 is empty, done
  EXPECT_FALSE(d.IsRehashing());
  EXPECT_EQ(d.Size(), 2u);
  EXPECT_EQ(d.Slots(), 64u);
}

TEST_F(DictTest, RehashInStepsKeepsEveryKeyAndEntry) {
  Dict d(&DbDictType);
  auto keys = fill(d, 200);
  finishRehash(d);
  DictEntry* first = d.Find(keys[0]);
  ASSERT_EQ(d.Expand(1000), DICT_OK);
  int steps = 0;
  while (d.IsRehashing()) {
    // Every operation moves at most one bucket; all keys stay reachable.
    int64_t before = d.rehashidx;
    ASSERT_NE(d.Find(keys[steps % keys.size()]), nullptr);
    // The Find above may have finished the rehash, after which rehashidx no longer marks a
    // position in the old array.
    if (d.IsRehashing()) {
      // One bucket moved, at most ten empty ones passed.
      EXPECT_GT(d.rehashidx, before);
      EXPECT_LE(d.rehashidx - before, 11);
    }
    EXPECT_EQ(d.Size(), 200u);
    steps++;
  }
  EXPECT_GT(steps, 10);
  EXPECT_EQ(d.Slots(), 1024u);
  EXPECT_EQ(d.Find(keys[0]), first);  // entries are never copied
  // "key:" is four characters long, so substr(4) leaves the number that fill stored as the value.
  for (const auto& k : keys) EXPECT_EQ(d.FetchValue(k)->s64, std::stoi(k.substr(4)));
}

TEST_F(DictTest, AddReplaceDeleteUnlink) {
  Counters c;
  Dict d(&kCountingType, &c);
  EXPECT_EQ(d.Add("a", ValInt(1)), DICT_OK);
  EXPECT_EQ(d.Add("a", ValInt(2)), DICT_ERR);
  EXPECT_EQ(d.FetchValue("a")->s64, 1);
  EXPECT_FALSE(d.FetchValue("b").has_value());

  c.watch = d.Find("a");
  // Replace returns false when it overwrites a value and true when it adds the key.
  EXPECT_FALSE(d.Replace("a", ValInt(3)));
  // Only the overwritten 1 is listed. The 2 refused by the second Add was not freed by the table.
  EXPECT_EQ(c.freedVals, std::vector<int64_t>{1});
  EXPECT_EQ(c.watchedAtFree, 3);  // the new value was in place first
  // Cleared because "a" is deleted below, and a later value free would read through a pointer to
  // an entry that is gone.
  c.watch = nullptr;
  EXPECT_TRUE(d.Replace("b", ValInt(4)));

  DictEntry* e = d.AddOrFind("b");
  EXPECT_EQ(e->GetSignedInteger(), 4);
  DictEntry* fresh = d.AddOrFind("c");
  EXPECT_EQ(fresh->GetVal(), nullptr);

  EXPECT_EQ(d.Delete("zz"), DICT_ERR);
  EXPECT_EQ(d.Delete("a"), DICT_OK);
  EXPECT_EQ(c.keyFrees, 1);
  // The two freed values are the 1 replaced earlier and the 3 that went with the deleted entry.
  EXPECT_EQ(c.valFrees, 2);

  // Unlink takes the entry out of the table but frees nothing, so its key can still be read until
  // FreeUnlinkedEntry. That second call frees the key and accepts null.
  DictEntry* u = d.Unlink("b");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Key(), "b");
  EXPECT_EQ(d.Find("b"), nullptr);
  EXPECT_EQ(c.keyFrees, 1);
  d.FreeUnlinkedEntry(u);
  d.FreeUnlinkedEntry(nullptr);
  EXPECT_EQ(c.keyFrees, 2);
  EXPECT_EQ(d.Size(), 1u);
}

TEST_F(DictTest, EmptyAndBinaryKeys) {
  Dict d(&DbDictType);
  // The explicit length keeps the zero byte and what follows it. A key cut at the zero would make
  // this one equal to "a\0c" and to "a".
  const std::string bin("a\0b", 3);
  EXPECT_EQ(d.Add("", ValInt(1)), DICT_OK);
  EXPECT_EQ(d.Add(bin, ValInt(2)), DICT_OK);
  EXPECT_EQ(d.Add(std::string("a\0c", 3), ValInt(3)), DICT_OK);
  EXPECT_EQ(d.FetchValue("")->s64, 1);
  EXPECT_EQ(d.FetchValue(bin)->s64, 2);
  EXPECT_EQ(d.Find("a"), nullptr);
}

// Every key hashes to one chain, so each lookup compares same-length keys
// that differ in a single byte, at every position and length.
uint64_t oneChain(const char*, std::size_t) { return 7; }
const DictType kOneChainType = {oneChain, nullptr, dictKeyCompare, nullptr, nullptr};

TEST_F(DictTest, KeysDifferingInOneByteAreApart) {
  for (size_t len = 1; len <= 24; len++) {
    Dict d(&kOneChainType);
    std::string base(len, 'k');
    // The value -1 cannot be mistaken for one of the positions, which start at 0.
    ASSERT_EQ(d.Add(base, ValInt(-1)), DICT_OK);
    for (size_t at = 0; at < len; at++) {
      std::string k = base;
      k[at] = 'x';
      ASSERT_EQ(d.Add(k, ValInt(static_cast<int64_t>(at))), DICT_OK) << len << " " << at;
    }
    EXPECT_EQ(d.FetchValue(base)->s64, -1) << len;
    for (size_t at = 0; at < len; at++) {
      std::string k = base;
      k[at] = 'x';
      ASSERT_NE(d.Find(k), nullptr) << len << " " << at;
      EXPECT_EQ(d.FetchValue(k)->s64, static_cast<int64_t>(at)) << len << " " << at;
      k[at] = 'y';
      EXPECT_EQ(d.Find(k), nullptr) << len << " " << at;
    }
    // A key one byte shorter must miss as well, though its bytes are all 'k'. At length 1 this
    // looks up the empty key.
    EXPECT_EQ(d.Find(base.substr(1)), nullptr) << len;
  }
}

TEST_F(DictTest, BlackListKeysIgnoreCase) {
  Dict d(&ClusterNodesBlackListDictType);
  ASSERT_EQ(d.Add("NodeA", ValInt(1)), DICT_OK);
  // A refusal here needs both a hash and a comparison that ignore case, because the two spellings
  // must first reach the same chain.
  EXPECT_EQ(d.Add("nodea", ValInt(2)), DICT_ERR);
  EXPECT_NE(d.Find("NODEA"), nullptr);
  EXPECT_EQ(d.Find("NodeB"), nullptr);
  EXPECT_TRUE(d.CompareKeys("abc", "ABC"));
  Dict plain(&DbDictType);
  ASSERT_EQ(plain.Add("NodeA", ValInt(1)), DICT_OK);
  EXPECT_EQ(plain.Find("nodea"), nullptr);
  EXPECT_FALSE(plain.CompareKeys("abc", "ABC"));
}

TEST_F(DictTest, EmptyCallsCallbackAndResets) {
  Counters c;
  Dict d(&kCountingType, &c);
  fill(d, 5);  // rehashing into 8 buckets
  ASSERT_TRUE(d.IsRehashing());
  int calls = 0;
  // The lambda captures nothing, so it reaches the local counter through a static pointer, which
  // is set again on each run.
  static int* sink;
  sink = &calls;
  d.Empty([](void*) { (*sink)++; });
  EXPECT_EQ(calls, 2);  // bucket 0 of each array that held entries
  EXPECT_EQ(c.keyFrees, 5);
  EXPECT_EQ(d.Size(), 0u);
  EXPECT_EQ(d.Slots(), 0u);
  EXPECT_FALSE(d.IsRehashing());
  EXPECT_EQ(d.Add("x", ValInt(1)), DICT_OK);
}

// Both halves of a table being rehashed come out in one list, in address
// order, each entry once; the table is left empty and usable, and the
// entries are the caller's to free.
TEST_F(DictTest, UnlinkAllInAddressOrderTakesBothHalves) {
  for (int n : {0, 5, 1000}) {
    SCOPED_TRACE(n);
    Counters c;
    Dict d(&kCountingType, &c);
    const std::vector<std::string> keys = fill(d, n);
    // With n at 0 there is no array to double and no entry to split, so that round tests the call
    // on a table that was never filled.
    if (n > 4) {
      finishRehash(d);
      ASSERT_EQ(d.Expand(d.Slots() * 2), DICT_OK);
      // One step moves at most one bucket, which leaves the rest behind in ht[0].
      d.Rehash(1);
      ASSERT_TRUE(d.ht[0].used > 0 && d.ht[1].used > 0) << "both halves hold entries";
    }
    std::vector<DictEntry*> out;
    ASSERT_TRUE(d.UnlinkAllInAddressOrder(&out));
    // std::less gives a total order over pointers to unrelated objects, which the plain < operator
    // does not promise.
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), std::less<>()));
    std::set<std::string> seen;
    for (DictEntry* he : out) seen.insert(std::string(he->Key()));
    EXPECT_EQ(seen, std::set<std::string>(keys.begin(), keys.end()));
    // The set comparison above would hide an entry listed twice, and the size check catches it.
    EXPECT_EQ(out.size(), keys.size());
    EXPECT_EQ(d.Size(), 0u);
    for (const std::string& k : keys) EXPECT_EQ(d.Find(k), nullptr);
    EXPECT_EQ(c.keyFrees, 0);
    for (DictEntry* he : out) d.FreeUnlinkedEntry(he);
    EXPECT_EQ(c.keyFrees, n);
    EXPECT_EQ(c.valFrees, n);
    EXPECT_EQ(d.Add("x", ValInt(1)), DICT_OK);
    EXPECT_NE(d.Find("x"), nullptr);
    EXPECT_EQ(d.Size(), 1u);
  }
}

// ---- iteration ----

TEST_F(DictTest, SafeIteratorPausesRehashing) {
  Dict d(&DbDictType);
  auto keys = fill(d, 5);
  ASSERT_TRUE(d.IsRehashing());
  DictIterator it = d.GetSafeIterator();
  // The pause begins with the first Next, which adds the iterator to d.iterators, and not when the
  // iterator is created.
  ASSERT_NE(it.Next(), nullptr);
  EXPECT_EQ(d.iterators, 1u);
  int64_t idx = d.rehashidx;
  d.Find(keys[0]);
  d.Add("more", ValInt(0));
  d.Delete(keys[1]);
  // Find, Add and Delete would each normally advance the rehash. A bucket moved under the iterator
  // could make it skip or repeat entries.
  EXPECT_EQ(d.rehashidx, idx);
  it.ReleaseIterator();
  EXPECT_EQ(d.iterators, 0u);
  d.Find(keys[0]);
  EXPECT_NE(d.rehashidx, idx);
}

TEST_F(DictTest, SafeIteratorOverEmptyTable) {
  Dict d(&DbDictType);
  DictIterator it = d.GetSafeIterator();
  EXPECT_EQ(it.Next(), nullptr);
  // Next counts the iterator even when there is nothing to return, so the release still has to
  // follow.
  EXPECT_EQ(d.iterators, 1u);
  it.ReleaseIterator();
  EXPECT_EQ(d.iterators, 0u);
  DictIterator unused = d.GetSafeIterator();
  // Release may count down only what Next counted up, or the number of iterators would fall below
  // zero.
  unused.ReleaseIterator();  // never stepped: changes nothing
  EXPECT_EQ(d.iterators, 0u);
}

TEST_F(DictTest, IterationWhileRehashingReturnsEachEntryOnce) {
  Dict d(&DbDictType);
  auto keys = fill(d, 300);
  finishRehash(d);
  ASSERT_EQ(d.Expand(2000), DICT_OK);
  d.Rehash(50);  // part done: entries in both arrays
  ASSERT_TRUE(d.IsRehashing());
  ASSERT_GT(d.ht[0].used, 0u);
  ASSERT_GT(d.ht[1].used, 0u);

  // A multiset keeps repeats, so an entry returned from both arrays would break the comparison.
  std::multiset<std::string> seen;
  DictIterator it = d.GetIterator();
  while (DictEntry* e = it.Next()) seen.insert(std::string(e->Key()));
  it.ReleaseIterator();
  EXPECT_EQ(seen, std::multiset<std::string>(keys.begin(), keys.end()));
}

TEST_F(DictTest, SafeIterationMayDeleteReturnedEntry) {
  Dict d(&DbDictType);
  fill(d, 100);
  std::set<std::string> seen;
  DictIterator it = d.GetSafeIterator();
  while (DictEntry* e = it.Next()) {
    // The key is copied because Delete frees the entry it belongs to. For the same reason the
    // iterator cannot go back to e to find the next one.
    std::string k(e->Key());
    EXPECT_TRUE(seen.insert(k).second);
    EXPECT_EQ(d.Delete(k), DICT_OK);
  }
  it.ReleaseIterator();
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(d.Size(), 0u);
}

TEST_F(DictTest, FingerprintFollowsShape) {
  Dict d(&DbDictType);
  int64_t f0 = d.Fingerprint();
  fill(d, 1);
  int64_t f1 = d.Fingerprint();
  EXPECT_NE(f0, f1);
  EXPECT_EQ(f1, d.Fingerprint());
  // With a single key no rehash is running, so Find has no bucket to move and the fingerprint
  // holds.
  d.Find(key(0));
  EXPECT_EQ(f1, d.Fingerprint());
}

// ---- scan ----

void collect(void* p, const DictEntry* de) {
  // Repeats are kept but not counted as errors: a scan may return a key more than once when the
  // table changes size, and the tests ask for at least one.
  static_cast<std::multiset<std::string>*>(p)->insert(std::string(de->Key()));
}

TEST_F(DictTest, ScanEmptyTableCallsNothing) {
  Dict d(&DbDictType);
  int calls = 0;
  EXPECT_EQ(d.Scan(0, [](void* p, const DictEntry*) { (*static_cast<int*>(p))++; }, nullptr, &calls), 0u);
  EXPECT_EQ(calls, 0);
}

TEST_F(DictTest, ScanOfFourBucketsVisitsReverseBinaryOrder) {
  Counters c;
  Dict d(&kNumberType, &c);
  // Each key sits in the bucket of its own number, so the order of keys is also the order of
  // buckets.
  for (const char* k : {"0", "1", "2", "3"}) ASSERT_EQ(d.Add(k, ValInt(0)), DICT_OK);
  ASSERT_EQ(d.Slots(), 4u);
  std::vector<uint64_t> cursors{0};
  std::vector<std::string> order;
  uint64_t v = 0;
  do {
    v = d.Scan(v, [](void* p, const DictEntry* de) {
      static_cast<std::vector<std::string>*>(p)->push_back(std::string(de->Key()));
    }, nullptr, &order);
    cursors.push_back(v);
  } while (v != 0);
  // The cursor counts up from its highest bit: 00, 10, 01, 11, then 00 again, which ends the scan.
  // When a table doubles, the two buckets that one bucket splits into follow each other in this
  // order, so a cursor taken earlier stays valid.
  EXPECT_EQ(cursors, (std::vector<uint64_t>{0, 2, 1, 3, 0}));
  EXPECT_EQ(order, (std::vector<std::string>{"0", "2", "1", "3"}));
}

TEST_F(DictTest, ScanBucketCallbackSeesEachBucket) {
  Dict d(&DbDictType);
  fill(d, 3);
  int buckets = 0;
  uint64_t v = 0;
  do {
    v = d.Scan(v, [](void*, const DictEntry*) {}, [](void* p, const DictEntry* const*) { (*static_cast<int*>(p))++; },
               &buckets);
  } while (v != 0);
  // Three keys leave at least one of the four buckets empty, so the bucket callback runs for empty
  // buckets too.
  EXPECT_EQ(buckets, 4);
}

// A full scan returns every key present throughout, whatever the table does
// between two calls.
enum class Change { None, Grow, Shrink, GrowMidRehash };

TEST_F(DictTest, ScanReturnsEveryKeyAcrossResizes) {
  for (Change change : {Change::None, Change::Grow, Change::Shrink, Change::GrowMidRehash}) {
    SCOPED_TRACE(static_cast<int>(change));
    Dict d(&DbDictType);
    auto keep = fill(d, 6);  // 8 buckets once rehashed
    std::vector<std::string> extra;
    if (change == Change::Shrink) extra = fill(d, 500, 1000);
    finishRehash(d);
    std::multiset<std::string> seen;
    uint64_t v = 0;
    int calls = 0;
    do {
      v = d.Scan(v, collect, nullptr, &seen);
      // The change comes after the second call, so the cursor in hand was made for the old size
      // and is used on the new one.
      if (++calls == 2) {
        if (change == Change::Grow) {
          fill(d, 10, 100);  // 8 -> 16 buckets
          finishRehash(d);
        } else if (change == Change::GrowMidRehash) {
          // Six keys and three more make nine, and the ninth finds 8 entries in 8 buckets and
          // starts the rehash.
          fill(d, 3, 100);  // rehash to 16 started, left running
        } else if (change == Change::Shrink) {
          for (const auto& k : extra) d.Delete(k);
          // Resize is refused while a rehash runs, so one left over must end first.
          finishRehash(d);
          ASSERT_EQ(d.Resize(), DICT_OK);
          finishRehash(d);
        }
      }
    } while (v != 0);
    for (const auto& k : keep) EXPECT_GE(seen.count(k), 1u) << k;
  }
}

TEST_F(DictTest, ScanWhileRehashingCoversBothArrays) {
  Dict d(&DbDictType);
  auto keys = fill(d, 100);
  finishRehash(d);
  ASSERT_EQ(d.Expand(1000), DICT_OK);
  d.Rehash(20);
  ASSERT_TRUE(d.IsRehashing());
  std::multiset<std::string> seen;
  uint64_t v = 0;
  do {
    v = d.Scan(v, collect, nullptr, &seen);
  } while (v != 0);
  for (const auto& k : keys) EXPECT_GE(seen.count(k), 1u) << k;
}

// ---- sampling and memory ----

TEST_F(DictTest, RandomKeyDrawsPresentEntries) {
  Dict empty(&DbDictType);
  EXPECT_EQ(empty.GetRandomKey(), nullptr);

  Dict d(&DbDictType);
  auto keys = fill(d, 5);  // rehash left running
  ASSERT_TRUE(d.IsRehashing());
  std::set<std::string> seen;
  // So many draws for five keys make a missing one point to a part of the two arrays that the draw
  // does not reach.
  for (int i = 0; i < 2000; i++) {
    DictEntry* e = d.GetRandomKey();
    ASSERT_NE(e, nullptr);
    seen.insert(std::string(e->Key()));
  }
  EXPECT_EQ(seen, std::set<std::string>(keys.begin(), keys.end()));
}

TEST_F(DictTest, SomeKeysArePresentAndBounded) {
  Dict empty(&DbDictType);
  EXPECT_TRUE(empty.GetSomeKeys(5).empty());

  for (bool rehashing : {false, true}) {
    SCOPED_TRACE(rehashing);
    Dict d(&DbDictType);
    fill(d, 1000);
    finishRehash(d);
    if (rehashing) {
      ASSERT_EQ(d.Expand(4000), DICT_OK);
      d.Rehash(100);
    }
    // 5000 is more than the 1000 entries, so there the table's size becomes the limit.
    for (uint64_t count : {1u, 10u, 16u, 5000u}) {
      SCOPED_TRACE(count);
      auto got = d.GetSomeKeys(count);
      EXPECT_LE(got.size(), std::min<uint64_t>(count, d.Size()));
      // A dense table fills the sample; mid-rehash the bounded walk may
      // stop early on the sparse new table.
      if (!rehashing && (count == 10 || count == 16)) {
        EXPECT_EQ(got.size(), count);
      }
      // A restart after a run of empty buckets may revisit a bucket, so the
      // sample can repeat entries; every one must be a live entry.
      for (DictEntry* e : got) EXPECT_EQ(d.Find(e->Key()), e);
    }
  }
}

TEST_F(DictTest, MemSizeSamplesKeys) {
  Dict d(&DbDictType);
  EXPECT_EQ(d.MemSize(5), 136u);
  for (const char* k : {"abc", "def", "ghi"}) d.Add(k, ValInt(0));
  // A sample of 0 leaves the entries out and counts 8 bytes per bucket on top of the fixed 136.
  EXPECT_EQ(d.MemSize(0), d.Slots() * 8 + 136);
  // Each key: a text of 3 bytes (16 + 3) plus 8.
  EXPECT_EQ(d.MemSize(2), d.Slots() * 8 + 136 + 27 * 3);
}

// Sorting makes the result independent of bucket order, so lists taken before and after a resize
// can be compared.
std::vector<std::string> sortedKeys(Dict& d) {
  std::vector<std::string> out;
  DictIterator it = d.GetSafeIterator();
  while (DictEntry* de = it.Next()) out.emplace_back(de->Key());
  it.ReleaseIterator();
  std::sort(out.begin(), out.end());
  return out;
}

// An add that grows the table, or meets a rehash under way, holds the key
// or leaves the table as it was; a shrink without memory leaves it as is.
TEST(DictFailedAllocation, TablesGrowAndShrinkWholeOrNotAtAll) {
  // With 4 or 8 keys the next add needs a larger array, while 13 lies between the growth points 8
  // and 16.
  for (int keys : {4, 8, 13}) {
    SCOPED_TRACE(keys);
    bool done = false;
    // Each round permits one more allocation on a fresh table, so the add fails at each point in
    // turn until it completes. The bound of 8 stops the loop if it never does.
    for (int allowed = 0; !done && allowed < 8; allowed++) {
      Dict d(&SetDictType);
      for (int i = 0; i < keys; i++) d.Add("k" + std::to_string(i), DictValue{nullptr});
      const std::vector<std::string> before = sortedKeys(d);
      done = velk::testing::CompletesWith(allowed, [&] { d.Add("new", DictValue{nullptr}); });
      std::vector<std::string> want = before;
      if (done) want.push_back("new");
      std::sort(want.begin(), want.end());
      EXPECT_EQ(sortedKeys(d), want) << "after " << allowed << " allocations";
      EXPECT_EQ(d.Size(), want.size());
      while (d.IsRehashing()) d.Rehash(100);
      // Compared again once the remaining buckets have moved, as an entry lost between the arrays
      // might show only then.
      EXPECT_EQ(sortedKeys(d), want);
    }
    EXPECT_TRUE(done);
  }
  Dict d(&SetDictType);
  for (int i = 0; i < 64; i++) d.Add("k" + std::to_string(i), DictValue{nullptr});
  for (int i = 1; i < 64; i++) d.Delete("k" + std::to_string(i));
  const uint64_t slots = d.Slots();
  DICT_TYPE r = DICT_OK;
  // The call completes with no allocation permitted, so Resize reports the lack of memory as
  // DICT_ERR and lets no failure out.
  EXPECT_TRUE(velk::testing::CompletesWith(0, [&] { r = d.Resize(); }));
  EXPECT_EQ(r, DICT_ERR);
  EXPECT_EQ(d.Slots(), slots);
  // The same request succeeds once memory is available, so the refused one left nothing behind
  // that blocks a resize.
  EXPECT_EQ(d.Resize(), DICT_OK);
  while (d.IsRehashing()) d.Rehash(100);
  EXPECT_LT(d.Slots(), slots);
}

}  // namespace
}  // namespace velk::dict
