/*
 * Checks the ziplist byte format and the calls that read and edit it, largely by comparing whole
 * blobs. A blob is a 10-byte little-endian header (total size, tail offset, entry count), the
 * entries, then an 0xFF end byte; an entry holds the previous entry's length, an encoding field
 * and its data. Expected blobs are written out, laid down by build() without ZipList, or made by
 * listOf() through Push. Positions are byte offsets, so an edit can make an earlier one stale. The
 * last test runs random edits beside a vector.
 */
#include "datastruct/ziplist/ziplist.h"

#include <gtest/gtest.h>

#include <random>

#include "datastruct/ziplist/zl_helpers.h"

namespace velk::ziplist {
namespace {

using namespace testing;

const Bytes kEmptyBlob = {0x0B, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0xFF};

// The size check catches a buffer that has changed length without the total in its header being
// rewritten.
void expectValid(const ZipList& z) {
  std::string why;
  EXPECT_TRUE(ValidateZiplistBytes(z.GetZlView(), false, &why)) << why;
  EXPECT_EQ(z.zl.size(), z.BlobLen());
}

TEST(ZipListFormat, EmptyAndClear) {
  ZipList z = NewZipList();
  EXPECT_EQ(blobOf(z), kEmptyBlob);
  EXPECT_EQ(z.Len(), 0u);
  EXPECT_EQ(z.Index(0), -1);
  EXPECT_EQ(z.Index(-1), -1);
  // Offset 10 is where a first entry would start; in an empty list the end byte sits there, so
  // nothing is found.
  EXPECT_EQ(z.Prev(10), -1);
  EXPECT_FALSE(z.Get(10).ok);
  EXPECT_FALSE(z.Get(-1).ok);
  z.Push("abc", ZIPLIST_TAIL);
  z.Clear();
  EXPECT_EQ(blobOf(z), kEmptyBlob);
}

// The stored bytes of one pushed value: encoding field and data.
TEST(ZipListFormat, ValueEncodings) {
  struct Case {
    std::string in;
    Bytes body;
  };
  // Values 0 to 12 go into the encoding byte itself (0xF1 + 12 = 0xFD); larger ones take the first
  // of 8, 16, 24, 32 or 64 signed bits that fits, so 128 needs C0 80 00. Text that the printed
  // number would not reproduce, such as 007 or +5, stays a string, and so do -1 and numbers above
  // INT64_MAX.
  std::vector<Case> cases = {
      {"12", {0xFD}},
      {"13", {0xFE, 0x0D}},
      {"128", {0xC0, 0x80, 0x00}},
      {"0", {0xF1}},
      {"127", {0xFE, 0x7F}},
      {"32768", {0xF0, 0x00, 0x80, 0x00}},
      {"8388608", {0xD0, 0x00, 0x00, 0x80, 0x00}},
      {"2147483648", {0xE0, 0, 0, 0, 0x80, 0, 0, 0, 0}},
      {"9223372036854775807", {0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"007", str("007").body},
      {"-1", str("-1").body},
      {"+5", str("+5").body},
      {" 5", str(" 5").body},
      {"5 ", str("5 ").body},
      {"", {0x00}},
      {"12345678901234567890123456789012", str("12345678901234567890123456789012").body},
      {"9223372036854775808", str("9223372036854775808").body},
  };
  for (const auto& c : cases) {
    ZipList z;
    z.Push(c.in, ZIPLIST_TAIL);
    Bytes want = build({raw(c.body)});
    EXPECT_EQ(blobOf(z), want) << c.in;
    EXPECT_EQ(blobOf(ZipListOf(c.in)), want) << c.in;
    EXPECT_EQ(forward(z), std::vector<std::string>{c.in});
    ZlValue v = z.Get(10);
    EXPECT_TRUE(v.ok);
    // String encodings have 00, 01 or 10 as their top two bits, so a byte from 0xC0 up marks an
    // integer.
    EXPECT_EQ(v.isInt, c.body[0] >= 0xC0) << c.in;
  }
}

TEST(ZipListFormat, StringLengthFields) {
  struct Case {
    size_t len;
    Bytes field;
  };
  // The lengths sit on the limits of the one-, two- and five-byte fields. They are big-endian,
  // unlike the header and the integers: 16384 is 0x4000, stored after 0x80 as 00 00 40 00.
  std::vector<Case> cases = {
      {63, {0x3F}},
      {64, {0x40, 0x40}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x80, 0x00, 0x00, 0x40, 0x00}},
  };
  for (const auto& c : cases) {
    ZipList z;
    std::string s(c.len, 'q');
    z.Push(s, ZIPLIST_TAIL);
    Bytes got(z.zl.begin() + 11, z.zl.begin() + 11 + long(c.field.size()));
    EXPECT_EQ(got, c.field) << c.len;
    EXPECT_EQ(z.Get(10).sval, s);
    expectValid(z);
  }
}

// A single byte holds lengths up to 253, since 0xFE announces the wide form. The second entry thus
// begins with FE and then 254 as FE 00 00 00.
TEST(ZipListFormat, EntryOf254BytesWidensNextField) {
  ZipList z;
  z.Push(std::string(251, 'x'), ZIPLIST_TAIL);  // 1 + 2 + 251 = 254 bytes
  z.Push("a", ZIPLIST_TAIL);
  int32_t second = z.Index(1);
  ASSERT_EQ(second, 10 + 254);
  Bytes field(z.zl.begin() + second, z.zl.begin() + second + 5);
  EXPECT_EQ(field, (Bytes{0xFE, 0xFE, 0x00, 0x00, 0x00}));
  expectValid(z);
}

TEST(ZipListFormat, ForeignNegativeIntegers) {
  struct Case {
    Bytes body;
    int64_t want;
  };
  // Push keeps negative text as strings, so these blobs are built by hand. Each integer is
  // sign-extended from its own width: F0 00 00 80 is 0x800000 in 24 bits, which reads as -8388608.
  std::vector<Case> cases = {
      {{0xFE, 0xFF}, -1},
      {{0xF0, 0xFF, 0xFF, 0xFF}, -1},
      {{0xF0, 0x00, 0x00, 0x80}, -8388608},
      {{0xC0, 0x00, 0x80}, -32768},
      {{0xD0, 0xFE, 0xFF, 0xFF, 0xFF}, -2},
      {{0xE0, 0, 0, 0, 0, 0, 0, 0, 0x80}, INT64_MIN},
  };
  for (const auto& c : cases) {
    Bytes b = build({raw(c.body)});
    ASSERT_TRUE(ValidateZiplistBytes(view(b), false, nullptr));
    ZipList z = load(b);
    ZlValue v = z.Get(10);
    EXPECT_TRUE(v.isInt);
    EXPECT_EQ(v.lval, c.want);
    EXPECT_FALSE(z.Compare(10, std::to_string(c.want))) << "negative texts are strings";
  }
}

TEST(ZipListRead, UnkeptCountIsWalked) {
  // A stored count of 65535 means the count is not kept. Len then walks the entries and writes the
  // 3 it finds into the header.
  Bytes b = build({str("a"), str("b"), str("c")}, 65535);
  ZipList z = load(b);
  EXPECT_EQ(z.getZllen(), 65535);
  EXPECT_EQ(z.Len(), 3u);
  EXPECT_EQ(z.getZllen(), 3);

  // The 16-bit field cannot hold 70000, so it stays at 65535 even after a walk. With 10000 entries
  // gone, the count fits and is stored.
  ZipList big;
  for (int i = 0; i < 70000; i++) big.Push("v", ZIPLIST_TAIL);
  EXPECT_EQ(big.getZllen(), 65535);
  EXPECT_EQ(big.Len(), 70000u);
  EXPECT_EQ(big.getZllen(), 65535);
  big.DeleteRange(0, 10000);
  EXPECT_EQ(big.Len(), 60000u);
  EXPECT_EQ(big.getZllen(), 60000);
}

TEST(ZipListRead, FindAndCompare) {
  ZipList z = listOf({"f1", "5", "f2", "05", "5", "x"});
  EXPECT_EQ(z.Find("5", 0), z.Index(1));
  EXPECT_EQ(z.Find("05", 0), z.Index(3));
  EXPECT_EQ(z.Find("5", 1), z.Index(4)) << "skip 1 compares entries 0, 2, 4";
  // Entry 5 holds x, an odd place that a search skipping one entry after each comparison does not
  // visit.
  EXPECT_EQ(z.Find("x", 1), -1);
  EXPECT_EQ(z.Find("nope", 0), -1);
  EXPECT_EQ(z.Find("-5", 0), -1);
  EXPECT_TRUE(z.Compare(z.Index(1), "5"));
  EXPECT_FALSE(z.Compare(z.Index(1), "05"));
  EXPECT_FALSE(z.Compare(z.Index(1), "5.0"));
  EXPECT_TRUE(z.Compare(z.Index(3), "05"));
  EXPECT_FALSE(z.Compare(int32_t(z.BlobLen() - 1), "x"));
}

TEST(ZipListRead, IndexNextPrev) {
  // The entries take 3, 4 and 5 bytes and so start at 10, 13 and 17, with the end byte at 22. Prev
  // from the end byte gives the last entry; Next from it gives -1.
  ZipList z = listOf({"a", "bb", "ccc"});
  EXPECT_EQ(z.Index(0), 10);
  EXPECT_EQ(z.Index(1), 13);
  EXPECT_EQ(z.Index(-1), 17);
  EXPECT_EQ(z.Index(-3), 10);
  EXPECT_EQ(z.Index(3), -1);
  EXPECT_EQ(z.Index(-4), -1);
  EXPECT_EQ(z.Next(17), -1);
  EXPECT_EQ(z.Prev(10), -1);
  EXPECT_EQ(z.Prev(int32_t(z.BlobLen() - 1)), 17);
  EXPECT_EQ(z.Next(int32_t(z.BlobLen() - 1)), -1);
}

TEST(ZipListRead, Repr) {
  ZipList z = listOf({"7", std::string(45, 'r')});
  ::testing::internal::CaptureStdout();
  z.Repr();
  // The entry for 7 takes 2 bytes, so the second starts at 12 and takes 1 + 1 + 45 = 47; the end
  // byte at 59 makes 60. Repr prints just the first 40 of the 45 characters.
  std::string want =
      "{total bytes 60}\n{length 2}\n{tail offset 12}\n"
      "{index 0, offset 10, zzlen: 2, headsize 2, prevlen: 0, prevlensize: 1, payload 0}, int: 7\n"
      "{index 1, offset 12, zzlen: 47, headsize 2, prevlen: 2, prevlensize: 1, payload 45}, str: " +
      std::string(40, 'r') + "\n{end}\n\n";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), want);
}

TEST(ZipListWrite, PushTailAndHead) {
  ZipList z = listOf({"a", "b", "c"});
  // Three 3-byte entries plus header and end byte give 20. The head push adds 3 bytes in front, so
  // total and tail offset move to 23 and 19.
  Bytes want = {20, 0, 0, 0, 16, 0, 0, 0, 3, 0, 0x00, 0x01, 'a', 0x03, 0x01, 'b', 0x03, 0x01, 'c', 0xFF};
  EXPECT_EQ(blobOf(z), want);
  z.Push("x", ZIPLIST_HEAD);
  EXPECT_EQ(blobOf(z), build({str("x"), str("a"), str("b"), str("c")}));
  EXPECT_EQ(z.getTailOffset(), 19u);
  EXPECT_EQ(z.BlobLen(), 23u);
}

TEST(ZipListWrite, BigHeadPushWidensNext) {
  ZipList z = listOf({"a", "b"});
  std::string big(300, 'B');
  z.Push(big, ZIPLIST_HEAD);
  // 300 is 0x12C, stored in the 14-bit form as 41 2C. The new entry takes 1 + 2 + 300 = 303 bytes
  // (0x12F), so the field of a, now at offset 313, must widen to five bytes.
  Bytes b = blobOf(z);
  EXPECT_EQ(b[10], 0x00);
  EXPECT_EQ(b[11], 0x41);
  EXPECT_EQ(b[12], 0x2C);
  Bytes field(b.begin() + 10 + 303, b.begin() + 10 + 308);
  EXPECT_EQ(field, (Bytes{0xFE, 0x2F, 0x01, 0x00, 0x00}));
  EXPECT_EQ(forward(z), (std::vector<std::string>{big, "a", "b"}));
  expectValid(z);
}

// Inserting before an entry whose 5-byte previous-length field holds a small
// length shrinks that field; the entries after it keep every byte.
TEST(ZipListWrite, InsertShrinksWideField) {
  // The new entries take from 2 to 303 bytes. Behind the short ones the field of b shrinks to one
  // byte; behind the longest it must stay at five.
  std::vector<std::string> values = {"", "5", "x", "hello", std::string(300, 'h')};
  for (const auto& v : values) {
    Bytes in = build({str("a"), raw(str("b").body, true), str("tail-entry")});
    ZipList z = load(in);
    z.Insert(13, v);
    EXPECT_EQ(forward(z), (std::vector<std::string>{"a", v, "b", "tail-entry"})) << v.size();
    EXPECT_EQ(backward(z), forward(z));
    ZipList fresh = listOf({"a", v, "b", "tail-entry"});
    EXPECT_EQ(blobOf(z), blobOf(fresh)) << v.size();
    expectValid(z);
  }
}

// A head push onto a first entry with a 5-byte previous-length field: a big
// entry keeps the field's size, a small one shrinks it.
TEST(ZipListWrite, HeadPushOntoWideField) {
  const std::string big(300, 'B');
  struct Case {
    std::string v;
    Bytes want;
  };
  // As the first entry, b holds 0 in its five bytes. After x it must hold 3 in one byte, after the
  // big entry 303 in five.
  const std::vector<Case> cases = {
      {"x", build({str("x"), str("b"), str("tail-entry")})},
      {big, build({str(big), str("b"), str("tail-entry")})},
  };
  for (const Case& c : cases) {
    ZipList z = load(build({raw(str("b").body, true), str("tail-entry")}));
    z.Push(c.v, ZIPLIST_HEAD);
    EXPECT_EQ(blobOf(z), c.want) << c.v.size();
    z.Push("y", ZIPLIST_HEAD);
    EXPECT_EQ(forward(z), (std::vector<std::string>{"y", c.v, "b", "tail-entry"})) << c.v.size();
    EXPECT_EQ(backward(z), forward(z));
    expectValid(z);
  }
}

// Head pushes leave room in front of the blob: a copy, a reload over the
// same buffer and a clear each start from the blob's first byte.
TEST(ZipListWrite, RoomInFrontAfterHeadPushes) {
  ZipList z = listOf({"a"});
  for (int i = 0; i < 50; i++) z.Push("head-" + std::to_string(i), ZIPLIST_HEAD);
  ZipList copy = z;
  EXPECT_EQ(blobOf(copy), blobOf(z));
  EXPECT_EQ(forward(copy), forward(z));
  Bytes small = blobOf(listOf({"p", "q"}));
  // This writes the bytes directly, so it needs a complete blob with its own header. The push that
  // follows shows whether the room in front still matches the new contents.
  z.zl.assign(small.data(), small.data() + small.size());
  EXPECT_EQ(blobOf(z), small);
  z.Push("h", ZIPLIST_HEAD);
  EXPECT_EQ(forward(z), (std::vector<std::string>{"h", "p", "q"}));
  expectValid(z);
  copy.Clear();
  EXPECT_EQ(blobOf(copy), kEmptyBlob);
  copy.Push("only", ZIPLIST_HEAD);
  EXPECT_EQ(forward(copy), (std::vector<std::string>{"only"}));
  expectValid(copy);
}

// A list used as a queue from either end keeps its size; the room kept in
// front and behind the blob must not grow with the number of operations.
TEST(ZipListWrite, RoomStaysBoundedUnderQueueUse) {
  for (int pushAt : {ZIPLIST_HEAD, ZIPLIST_TAIL}) {
    ZipList z;
    for (int i = 0; i < 20; i++) z.Push("entry-" + std::to_string(i), pushAt);
    size_t most = 0;
    for (int i = 0; i < 20000; i++) {
      z.Push("entry-" + std::to_string(i % 100), pushAt);
      // Removing at the end opposite the pushes keeps 20 entries while the blob moves steadily in
      // one direction.
      z.DeleteRange(pushAt == ZIPLIST_HEAD ? -1 : 0, 1);
      most = std::max(most, z.zl.frontRoom() + z.zl.capacity());
    }
    EXPECT_EQ(z.Len(), 20u);
    // The last 20 entries, entry-80 to entry-99, take 1 + 1 + 8 = 10 bytes each, so the blob has
    // 211 bytes and the limit is 633.
    EXPECT_LE(most, 3 * size_t(z.BlobLen())) << pushAt;
    expectValid(z);
  }
}

TEST(ZipListWrite, DeleteEnds) {
  ZipList z = listOf({"a", "b", "c"});
  z.Delete(z.Index(-1));
  EXPECT_EQ(z.getTailOffset(), 13u);
  EXPECT_EQ(blobOf(z), blobOf(listOf({"a", "b"})));
  // Asking for more entries than follow removes those there are: 10 are asked for and 2 are left.
  z.DeleteNum(z.Index(0), 10);
  EXPECT_EQ(blobOf(z), kEmptyBlob);
  z = listOf({"a", "b", "c", "d"});
  z.DeleteNum(z.Index(2), 5);
  EXPECT_EQ(forward(z), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(z.Len(), 2u);
  z.DeleteRange(-5, 1);
  EXPECT_EQ(z.Len(), 2u);
  z.DeleteRange(-1, 1);
  EXPECT_EQ(forward(z), std::vector<std::string>{"a"});
  EXPECT_EQ(z.getTailOffset(), 10u);
}

TEST(ZipListWrite, DeleteBigEntryShrinksFollowingField) {
  std::string big(300, 'z');
  // The field of b holds 303 in five bytes; with the big entry gone it must hold 3 in one byte to
  // match a fresh list.
  ZipList z = listOf({"a", big, "b", "c"});
  z.Delete(z.Index(1));
  EXPECT_EQ(forward(z), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(blobOf(z), blobOf(listOf({"a", "b", "c"})));
  // Deleting the small entry before the big one keeps the big one's
  // predecessor length at 5 bytes only where needed.
  z = listOf({big, "a", big, "b"});
  z.Delete(z.Index(1));
  EXPECT_EQ(forward(z), (std::vector<std::string>{big, big, "b"}));
  expectValid(z);
}

// A run of entries 250..253 bytes long: growing the first one's previous
// length to 5 bytes pushes each following entry past 253 in turn.
TEST(ZipListWrite, CascadeUpdate) {
  std::vector<std::string> vals;
  for (int i = 0; i < 20; i++) vals.emplace_back(250, char('a' + i));  // 1 + 2 + 250 = 253
  // Each entry is 253 bytes, the largest size a one-byte field can hold. A five-byte field makes
  // it 257, so the next field has to widen too, and so on to the tail.
  ZipList z = listOf(vals);
  for (int32_t p = z.Index(1); p != -1; p = z.Next(p)) EXPECT_EQ(z.zl[p], 253);
  z.Push(std::string(300, 'H'), ZIPLIST_HEAD);
  for (int32_t p = z.Index(1); p != -1; p = z.Next(p)) EXPECT_EQ(z.zl[p], 0xFE) << p;
  std::vector<std::string> want = vals;
  want.insert(want.begin(), std::string(300, 'H'));
  EXPECT_EQ(forward(z), want);
  EXPECT_EQ(backward(z), want);
  expectValid(z);
  // Deleting the head again leaves the widened fields wide: no shrinking.
  z.Delete(10);
  EXPECT_EQ(forward(z), vals);
  EXPECT_EQ(z.zl[z.Index(1)], 0xFE);
  expectValid(z);
}

TEST(ZipListWrite, LengthEqualsTotalAfterGrowth) {
  ZipList z;
  for (int i = 0; i < 1000; i++) z.Push("value-" + std::to_string(i), i % 2 ? ZIPLIST_HEAD : ZIPLIST_TAIL);
  EXPECT_EQ(z.GetZl().size(), z.BlobLen());
  EXPECT_GE(z.zl.capacity(), 4096u);
  EXPECT_TRUE(z.SafeToAdd(1000));
  EXPECT_FALSE(z.SafeToAdd(ZIPLIST_MAX_SAFETY_SIZE));
  expectValid(z);
}

// A replacement in place writes exactly what a delete and an insert at the
// same position write, and refuses (changing nothing) whenever the new value
// needs other room or a length field around the entry is not in its form by
// size.
TEST(ZipListWrite, ReplaceInPlaceMatchesDeleteAndInsert) {
  const std::string big(300, 'b'), big2(300, 'c');
  struct Case {
    const char* name;
    Bytes blob;
    int index;
    std::string value;
    bool inPlace;
  };
  // The encoded size has to match, not the text length: 12345 takes 3 bytes as an integer where
  // abcde takes 6, while 1000 and 2000 take 3 each. The wide-field cases are refused although the
  // value would fit, because a delete and insert would write those fields in one byte.
  const std::vector<Case> cases = {
      {"same-size string", build({str("f"), str("value-1"), str("g")}), 1, "value-2", true},
      {"last entry", build({str("f"), str("value-1")}), 1, "value-9", true},
      {"first entry", build({str("value-1"), str("x")}), 0, "value-3", true},
      {"longer string", build({str("f"), str("value-1"), str("g")}), 1, "value-10", false},
      {"shorter string", build({str("f"), str("value-1"), str("g")}), 1, "value", false},
      {"string to integer", build({str("f"), str("abcde"), str("g")}), 1, "12345", false},
      {"integer of the same width", blobOf(listOf({"f", "1000", "g"})), 1, "2000", true},
      {"negative integer text", blobOf(listOf({"f", "1000", "g"})), 1, "-2000", false},
      {"immediate integer", blobOf(listOf({"f", "3", "g"})), 1, "7", true},
      {"integer to immediate", blobOf(listOf({"f", "30", "g"})), 1, "7", false},
      {"empty string", build({str("f"), str(""), str("g")}), 1, "", true},
      {"big entry", build({str("f"), str(big), str("g")}), 1, big2, true},
      {"after a big entry", build({str(big), str("value-1"), str("g")}), 1, "value-2", true},
      {"wide field of its own", build({str("f"), raw(str("value-1").body, true), str("g")}), 1, "value-2", false},
      {"wide field after it", build({str("f"), str("value-1"), raw(str("g").body, true)}), 1, "value-2", false},
  };
  for (const Case& c : cases) {
    ZipList z = load(c.blob), ref = load(c.blob);
    int32_t p = z.Index(c.index);
    ASSERT_NE(p, -1) << c.name;
    EXPECT_EQ(z.ReplaceInPlace(p, c.value), c.inPlace) << c.name;
    if (!c.inPlace) {
      EXPECT_EQ(blobOf(z), c.blob) << c.name;
      continue;
    }
    // After the delete, p marks the following entry or the end byte, so inserting there puts the
    // value back in the same place.
    ref.Delete(p);
    ref.Insert(p, c.value);
    EXPECT_EQ(blobOf(z), blobOf(ref)) << c.name;
    EXPECT_EQ(forward(z)[size_t(c.index)], c.value) << c.name;
    expectValid(z);
  }
}

TEST(ZipListMerge, TargetAndFlags) {
  struct Case {
    std::vector<std::string> a, b;
    bool first;
  };
  std::string big(300, 'm');
  // In these cases the list with more entries receives the other, and a tie goes to the first;
  // either way the result reads a, then b. The big entries test the seam: q behind 303 bytes needs
  // a five-byte field.
  std::vector<Case> cases = {
      {{"1", "2"}, {"a", "b", "c", "d", "e"}, false},
      {{"a", "b", "c"}, {"x", "y"}, true},
      {{"a", "b"}, {"x", "y"}, true},
      {{big, "p"}, {"q", big}, true},
      {{"x", big}, {"q"}, true},
      {{}, {}, true},
      {{"a"}, {}, true},
      {{}, {"a"}, false},
  };
  for (const auto& c : cases) {
    ZipList a = listOf(c.a), b = listOf(c.b);
    MergeResult r = MergeZiplist(&a, &b);
    ASSERT_NE(r.merged, nullptr);
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.second, !c.first);
    EXPECT_EQ(r.merged, c.first ? &a : &b);
    std::vector<std::string> want = c.a;
    want.insert(want.end(), c.b.begin(), c.b.end());
    EXPECT_EQ(forward(*r.merged), want);
    EXPECT_EQ(blobOf(*r.merged), blobOf(listOf(want)));
    expectValid(*r.merged);
  }
  ZipList a;
  // Merging a list with itself or with no list gives a null result.
  EXPECT_EQ(MergeZiplist(&a, &a).merged, nullptr);
  EXPECT_EQ(MergeZiplist(&a, nullptr).merged, nullptr);
}

// Random edits applied to a ziplist and to a vector must agree; the blob
// must stay well-formed after each step.
TEST(ZipListModel, RandomEditsMatchVector) {
  std::mt19937 rng(42);
  // Case 3 gives 240 to 269 characters, so entries of 243 to 272 bytes with a one-byte length
  // field. They fall on both sides of the 254 limit and can start cascades.
  auto value = [&]() -> std::string {
    switch (rng() % 7) {
      case 0: return std::to_string(rng() % 20);
      case 1: return std::to_string(int64_t(rng()) * 100003);
      case 2: return std::string(rng() % 10, char('a' + rng() % 26));
      case 3: return std::string(240 + rng() % 30, 'L');
      case 4: return std::string(rng() % 400, 'M');
      case 5: return "-" + std::to_string(rng() % 1000);
      default: return "";
    }
  };
  for (int round = 0; round < 20; round++) {
    ZipList z;
    std::vector<std::string> ref;
    for (int step = 0; step < 300; step++) {
      int op = int(rng() % 6);
      // An empty list gets a push, so the modulo by ref.size() in the later branches does not
      // divide by zero.
      if (op == 0 || ref.empty()) {
        std::string v = value();
        bool head = rng() % 2;
        z.Push(v, head ? ZIPLIST_HEAD : ZIPLIST_TAIL);
        ref.insert(head ? ref.begin() : ref.end(), v);
      } else if (op <= 2) {
        size_t i = rng() % (ref.size() + 1);
        std::string v = value();
        // The index one past the last entry stands for the end byte, where Insert appends; Index
        // would give -1.
        int32_t p = i == ref.size() ? int32_t(z.BlobLen() - 1) : z.Index(int32_t(i));
        z.Insert(p, v);
        ref.insert(ref.begin() + long(i), v);
      } else if (op == 3) {
        size_t i = rng() % ref.size(), n = 1 + rng() % 4;
        z.DeleteNum(z.Index(int32_t(i)), uint32_t(n));
        // DeleteNum stops at the tail, so the model clips its range the same way.
        ref.erase(ref.begin() + long(i), ref.begin() + long(std::min(ref.size(), i + n)));
      } else if (op == 4) {
        int32_t i = -1 - int32_t(rng() % ref.size());
        z.DeleteRange(i, 1);
        ref.erase(ref.end() + i);
      } else {
        const std::string& want = ref[rng() % ref.size()];
        // The value may occur more than once, so the text at p is checked and not its index.
        int32_t p = z.Find(want, 0);
        ASSERT_NE(p, -1);
        EXPECT_TRUE(z.Compare(p, want));
      }
      ASSERT_EQ(z.Len(), ref.size());
      std::string why;
      ASSERT_TRUE(ValidateZiplistBytes(z.GetZlView(), false, &why)) << why << " step " << step;
    }
    ASSERT_EQ(forward(z), ref);
    ASSERT_EQ(backward(z), ref);
  }
}

}  // namespace
}  // namespace velk::ziplist
