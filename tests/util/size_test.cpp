/*
 * Fixes the size estimates that DeepSize gives for texts, sequences, maps, pointers and plain
 * values. The expected numbers follow a size model with set header sizes, not the sizes of the C++
 * library's own types. Spare capacity counts as well as content, and a target shared by several
 * pointers is added once.
 */
#include "util/size.h"

#include <gtest/gtest.h>

namespace velk::util {
namespace {

TEST(DeepSize, TextsAndByteSequences) {
  EXPECT_EQ(DeepSize(std::string()), 16u);
  // 16 for the header plus 5 bytes of text; a string_view of the same text costs the same.
  EXPECT_EQ(DeepSize(std::string("hello")), 21u);
  EXPECT_EQ(DeepSize(std::string_view("hello")), 21u);
  std::vector<uint8_t> empty;
  empty.shrink_to_fit();
  EXPECT_EQ(DeepSize(empty), 24u);
  std::vector<uint8_t> b;
  b.reserve(16);
  b.resize(10);
  // The next sum rests on this capacity: 24 for the header plus 16 reserved bytes, whatever the
  // length of 10.
  ASSERT_EQ(b.capacity(), 16u);
  EXPECT_EQ(DeepSize(b), 40u);
  EXPECT_EQ(DeepSizeBytes(10, 16), 40u);
  EXPECT_EQ(DeepSizeBytes(0, 0), 24u);
}

TEST(DeepSize, SequenceOfTextsCountsElementsAndSpareSlots) {
  std::vector<std::string> v;
  v.reserve(4);
  v.push_back("ab");
  v.push_back("cde");
  // 24 + (16+2) + (16+3) + 2 spare slots x 16
  EXPECT_EQ(DeepSize(v), 24u + 18u + 19u + 32u);
}

TEST(DeepSize, Maps) {
  std::map<std::string, std::string> empty;
  // An empty map still counts one bucket of eight empty slots, 16 + 8 x 32 = 272.
  EXPECT_EQ(DeepSize(empty), 16u + 8u * (16u + 16u));
  std::unordered_map<std::string, int64_t> m;
  for (int i = 0; i < 7; i++) m["k" + std::to_string(i)] = i;
  // 7 entries: 2 buckets of eight slots.
  EXPECT_EQ(DeepSize(m), 16u * 2 + 7u * (18u + 8u) + (16u - 7u) * (16u + 8u));
  for (int i = 7; i < 14; i++) m["k" + std::to_string(i)] = i;  // 14 entries: 4 buckets
  // k0 to k9 cost 16 + 2 each and k10 to k13 cost 16 + 3, which makes 256.
  uint64_t keys = 10 * 18 + 4 * 19;
  EXPECT_EQ(DeepSize(m), 16u * 4 + keys + 14u * 8 + (32u - 14u) * (16u + 8u));
}

TEST(DeepSize, SharedTargetCountedOnce) {
  auto target = std::make_shared<std::string>("0123456789");
  std::vector<std::shared_ptr<std::string>> refs{target, target};
  refs.shrink_to_fit();
  // The list header is 24, the first pointer 8 plus its 26-byte target, and the second pointer
  // only its own 8: 66 in all.
  EXPECT_EQ(DeepSize(refs), 24u + 8u + 26u + 8u);
  std::shared_ptr<std::string> none;
  EXPECT_EQ(DeepSize(none), 8u);
  const std::string* raw = target.get();
  EXPECT_EQ(DeepSize(raw), 8u + 26u);
}

TEST(DeepSize, PlainValuesFixedOnly) {
  EXPECT_EQ(DeepSize(int64_t{5}), 8u);
  EXPECT_EQ(DeepSize(true), 1u);
  EXPECT_EQ(DeepSize(3.5), 8u);
}

}  // namespace
}  // namespace velk::util
