/*
 * Looks keys up by a hash computed beforehand, with prefetch calls ahead of the lookup, while the
 * entries are split between two arrays. Unlike Find, Peek must leave the rehash position and the
 * entry counts as they were.
 */
#include <gtest/gtest.h>

#include <string>

#include "datastruct/dict/dict.h"

namespace velk::dict {
namespace {

std::string hintKey(int i) { return "hint:" + std::to_string(i); }

TEST(DictHints, PeekSeesBothTablesWithoutRehashing) {
  Dict d(&DbDictType);
  for (int i = 0; i < 4; i++) ASSERT_EQ(d.Add(hintKey(i), ValInt(i)), DICT_OK);
  ASSERT_EQ(d.Add(hintKey(4), ValInt(4)), DICT_OK);  // starts a rehash
  ASSERT_TRUE(d.IsRehashing());
  // Taken after the rehash began, so the equal values at the end show that neither the five rounds
  // nor the absent key moved a bucket.
  int64_t step = d.rehashidx;
  uint64_t used0 = d.ht[0].used, used1 = d.ht[1].used;
  for (int i = 0; i < 5; i++) {
    std::string k = hintKey(i);
    uint64_t h = d.KeyHash(k);
    EXPECT_EQ(h, dictKeyHash(k.data(), k.size()));
    d.PrefetchBucket(h);
    d.PrefetchChainHead(h, k.size());
    d.PrefetchChainNext(h, k.size());
    const DictEntry* he = d.Peek(k, h);
    ASSERT_NE(he, nullptr) << k;
    EXPECT_EQ(he->Key(), k);
    EXPECT_EQ(he->GetSignedInteger(), i);
  }
  std::string absent = hintKey(99);
  EXPECT_EQ(d.Peek(absent, d.KeyHash(absent)), nullptr);
  EXPECT_EQ(d.rehashidx, step);
  EXPECT_EQ(d.ht[0].used, used0);
  EXPECT_EQ(d.ht[1].used, used1);
}

TEST(DictHints, EmptyTableIsSafe) {
  Dict d(&DbDictType);
  // No array exists yet, so there is no bucket the hash could select.
  uint64_t h = d.KeyHash("k");
  d.PrefetchBucket(h);
  d.PrefetchChainHead(h, 1);
  d.PrefetchChainNext(h, 1);
  EXPECT_EQ(d.Peek("k", h), nullptr);
  EXPECT_EQ(d.Slots(), 0u);
}

}  // namespace
}  // namespace velk::dict
