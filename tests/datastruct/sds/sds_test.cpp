/*
 * Checks the growable byte buffer: how much storage it takes when it grows, when it reuses what it
 * has, and how its length moves apart from its capacity. Content is the first Len() bytes and the
 * rest up to alloc is spare room, which a caller may fill through Spare() and then claim with
 * IncrLen.
 */
#include "datastruct/sds/sds.h"

#include <gtest/gtest.h>

#include <cstring>

namespace velk::sds {
namespace {

TEST(SDS, GrowthRule) {
  // Below 1048576 the needed size is doubled; from there on 1024 is added. So 1048575 gives
  // 2097150, but 1048576 gives 1049600.
  const struct {
    int64_t need, alloc;
  } cases[] = {{10, 20}, {600000, 1200000}, {2000000, 2001024}, {1048575, 2097150}, {1048576, 1049600}};
  for (const auto& c : cases) {
    SDS s = NewSDS();
    s.MakeRoomFor(c.need);
    EXPECT_EQ(s.alloc, c.alloc) << c.need;
    EXPECT_EQ(s.Len(), 0);
    EXPECT_EQ(s.Avail(), c.alloc);
  }
}

TEST(SDS, AppendKeepsContentAndReusesRoom) {
  SDS s;
  s.CatLen("hello");
  EXPECT_EQ(s.alloc, 10);
  s.CatLen("abc", 3);  // len 8 of 10: no new storage
  EXPECT_EQ(s.alloc, 10);
  EXPECT_EQ(s.View(), "helloabc");
  s.CatLen("xyz");  // 11 > 10: grows to 22, content kept
  EXPECT_EQ(s.alloc, 22);
  EXPECT_EQ(s.View(), "helloabcxyz");
  SDS t;
  t.CatLen("12345");
  t.MakeRoomFor(3);  // alloc 10, len 5: room enough
  ASSERT_EQ(t.alloc, 10);
  const char* p = t.Data();
  t.CatLen("678");
  EXPECT_EQ(t.Data(), p);
  EXPECT_EQ(t.View(), "12345678");
}

TEST(SDS, ReadIntoSpareRoom) {
  SDS s;
  s.MakeRoomFor(16);
  std::memcpy(s.Spare(), "PING\r\n", 6);
  s.IncrLen(6);
  EXPECT_EQ(s.View(), "PING\r\n");
  // The length is held between 0 and alloc, so 6 - 100 ends at 0.
  s.IncrLen(-100);  // kept within the buffer
  EXPECT_EQ(s.Len(), 0);
  s.IncrLen(1000);
  EXPECT_EQ(s.Len(), s.alloc);
}

TEST(SDS, IndexByteLooksOnlyAtContent) {
  SDS s;
  s.MakeRoomFor(8);
  // Fills the spare room with the byte searched for, so a search running past the content would
  // find it.
  std::memset(s.Spare(), '\n', static_cast<size_t>(s.Avail()));
  s.CatLen("abc");
  EXPECT_EQ(s.IndexByte(0, '\n'), -1);
  s.CatLen("\r\nx");
  EXPECT_EQ(s.IndexByte(0, '\n'), 4);
  EXPECT_EQ(s.IndexByte(5, '\n'), -1);
  EXPECT_EQ(s.IndexByte(100, 'a'), -1);
  EXPECT_EQ(s.IndexByte(0, 'a'), 0);
}

TEST(SDS, Range) {
  // Both ends are inclusive and negative ones count from the end: in "abcd", -2 and -1 become 2
  // and 3 and give "cd". Ends outside are pulled in, and a start after the end empties the buffer.
  const struct {
    int64_t start, end;
    const char* want;
  } cases[] = {
      {1, -1, "bcd"}, {-2, -1, "cd"}, {5, 10, ""}, {2, 1, ""}, {0, 100, "abcd"},
      {-100, 1, "ab"}, {0, 0, "a"}, {3, 3, "d"}, {-1, -2, ""},
  };
  for (const auto& c : cases) {
    SDS s;
    s.CatLen("abcd");
    int64_t alloc = s.alloc;
    s.Range(c.start, c.end);
    EXPECT_EQ(s.View(), c.want) << c.start << "," << c.end;
    EXPECT_EQ(s.alloc, alloc);
  }
  SDS empty;
  empty.Range(0, -1);
  EXPECT_EQ(empty.Len(), 0);
}

TEST(SDS, ClearKeepsStorage) {
  SDS s;
  s.CatLen("data");
  int64_t alloc = s.alloc;
  s.Clear();
  EXPECT_EQ(s.Len(), 0);
  EXPECT_EQ(s.alloc, alloc);
  s.CatLen("x");
  EXPECT_EQ(s.View(), "x");
}

}  // namespace
}  // namespace velk::sds
