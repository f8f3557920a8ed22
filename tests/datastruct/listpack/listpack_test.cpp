/*
 * Checks a byte-packed list of strings and integers by comparing its buffer with hand-written
 * bytes and by walking it in both directions. The buffer holds a four-byte total size, a two-byte
 * element count, the elements and the end byte 0xFF, so an empty list takes 7 bytes. Helpers turn
 * a list back into bytes or strings that can be compared directly. Positions are raw pointers into
 * the buffer, so after a change the tests fetch a new one from Seek, First, Last or an output
 * argument. The validation tests then pass stored and damaged bytes to lpValidate and
 * NewlpWithData.
 */
#include "datastruct/listpack/listpack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velk::listpack {
namespace {

using Bytes = std::vector<uint8_t>;

// Both fields are little-endian, so header(14, 1) gives 0E 00 00 00 01 00. The casts keep the low
// eight bits of each shifted value.
Bytes header(uint32_t total, uint16_t count) {
  return {uint8_t(total), uint8_t(total >> 8), uint8_t(total >> 16), uint8_t(total >> 24), uint8_t(count),
          uint8_t(count >> 8)};
}

// The bytes of the listpack proper (without spare room).
Bytes content(const Listpack& lp) { return Bytes(lp.data.begin(), lp.data.begin() + lp.GetTotalBytes()); }

// Cuts off the header in front and the one end byte behind, which leaves the elements with their
// back-lengths.
Bytes elementBytes(const Listpack& lp) {
  return Bytes(lp.data.begin() + LP_HDR_SIZE, lp.data.begin() + lp.GetTotalBytes() - 1);
}

// Because a buffer is passed, an integer element comes back as decimal text written into buf, and
// n is its length. The result is copied into a string before buf goes out of scope.
std::string text(const uint8_t* p) {
  uint8_t buf[LP_INTBUF_SIZE];
  int64_t n;
  const uint8_t* s = LpGet(p, &n, buf);
  return std::string(reinterpret_cast<const char*>(s), size_t(n));
}

// A null pointer ends the walk. An empty string element still has a position of its own, so it
// does not stop the loop.
std::vector<std::string> forward(Listpack& lp) {
  std::vector<std::string> out;
  for (uint8_t* p = lp.First(); p; p = lp.Next(p)) out.push_back(text(p));
  return out;
}

// Inserting at the front undoes the reversed visiting order, so the result compares equal to
// forward() when the back-lengths lead to the same elements.
std::vector<std::string> backward(Listpack& lp) {
  std::vector<std::string> out;
  for (uint8_t* p = lp.Last(); p; p = lp.Prev(p)) out.insert(out.begin(), text(p));
  return out;
}

TEST(Listpack, NewWithCap) {
  Listpack a = Listpack::NewlpWithCap(0);
  EXPECT_EQ(a.data, (Bytes{0x07, 0, 0, 0, 0, 0, 0xFF}));
  EXPECT_EQ(a.First(), nullptr);
  EXPECT_EQ(a.Last(), nullptr);
  EXPECT_EQ(a.Length(), 0u);

  // The capacity sets the size of the vector, while the total in the header counts only the bytes
  // in use, here 7 of 4096.
  Listpack b = Listpack::NewlpWithCap(4096);
  ASSERT_EQ(b.data.size(), 4096u);
  EXPECT_EQ(b.GetTotalBytes(), 7u);
  EXPECT_EQ(content(b), (Bytes{0x07, 0, 0, 0, 0, 0, 0xFF}));
  // Appends stay in the spare room without moving the buffer.
  const uint8_t* before = b.data.data();
  // "entry" takes 7 bytes: one for the encoding, five for the text and one for the back-length. A
  // hundred of them plus the empty list make 707, far below 4096, so no growth is needed and the
  // data pointer must stay the same.
  for (int i = 0; i < 100; i++) ASSERT_NE(b.Append("entry"), nullptr);
  EXPECT_EQ(b.data.data(), before);
  EXPECT_EQ(b.data.size(), 4096u);
  EXPECT_EQ(b.GetTotalBytes(), 7u + 100u * 7u);
  EXPECT_EQ(b.Length(), 100u);
}

struct EncodeCase {
  std::string value;
  Bytes element;  // encoding + data + back-length
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Builds the expected element for strings too long to spell out byte by byte. The caller gives the
// encoding bytes with the length, and the back-length.
Bytes strElement(Bytes hdr, const std::string& s, Bytes backlen) {
  Bytes out = std::move(hdr);
  out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), backlen.begin(), backlen.end());
  return out;
}

TEST(Listpack, AppendEncodings) {
  // The cases sit on both sides of the limits where the encoding changes: 127/128, 4095/4096,
  // 32768, 8388608 and 2147483648 for integers, 63/64 and 4095/4096 for string lengths. -1 takes
  // 13 bits in two's complement, 0x1FFF, which under the prefix 0xC0 gives DF FF. Text that would
  // not print back the same, such as "01", "+5" or "-0", stays a string. The last bytes count
  // encoding plus data: 2 + 4095 = 4097 = 32 * 128 + 1, hence 20 81.
  const std::vector<EncodeCase> cases = {
      {"0", {0x00, 0x01}},
      {"127", {0x7F, 0x01}},
      {"128", {0xC0, 0x80, 0x02}},
      {"-1", {0xDF, 0xFF, 0x02}},
      {"4095", {0xCF, 0xFF, 0x02}},
      {"-4096", {0xD0, 0x00, 0x02}},
      {"4096", {0xF1, 0x00, 0x10, 0x03}},
      {"-32768", {0xF1, 0x00, 0x80, 0x03}},
      {"32768", {0xF2, 0x00, 0x80, 0x00, 0x04}},
      {"-8388608", {0xF2, 0x00, 0x00, 0x80, 0x04}},
      {"8388608", {0xF3, 0x00, 0x00, 0x80, 0x00, 0x05}},
      {"-2147483648", {0xF3, 0x00, 0x00, 0x00, 0x80, 0x05}},
      {"2147483648", {0xF4, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x09}},
      {"9223372036854775807", {0xF4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x09}},
      {"-9223372036854775808", {0xF4, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x09}},
      {"hello", {0x85, 0x68, 0x65, 0x6C, 0x6C, 0x6F, 0x06}},
      {"", {0x80, 0x01}},
      {"-", {0x81, '-', 0x02}},
      {"-0", {0x82, '-', '0', 0x03}},
      {"01", {0x82, '0', '1', 0x03}},
      {" 1", {0x82, ' ', '1', 0x03}},
      {"+5", {0x82, '+', '5', 0x03}},
      {"1 ", {0x82, '1', ' ', 0x03}},
      {"9223372036854775808", strElement({0x93}, "9223372036854775808", {0x14})},
      {"-9223372036854775809", strElement({0x94}, "-9223372036854775809", {0x15})},
      {repeat('a', 63), strElement({0xBF}, repeat('a', 63), {0x40})},
      {repeat('a', 64), strElement({0xE0, 0x40}, repeat('a', 64), {0x42})},
      {repeat('b', 4095), strElement({0xEF, 0xFF}, repeat('b', 4095), {0x20, 0x81})},
      {repeat('c', 4096), strElement({0xF0, 0x00, 0x10, 0x00, 0x00}, repeat('c', 4096), {0x20, 0x85})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 24));
    Listpack lp;
    ASSERT_NE(lp.Append(c.value), nullptr);
    EXPECT_EQ(elementBytes(lp), c.element);
    // The 7 bytes added are the header and the end byte.
    EXPECT_EQ(lp.GetTotalBytes(), 7 + c.element.size());
    EXPECT_EQ(lp.GetNumElements(), 1);
    ASSERT_NE(lp.First(), nullptr);
    EXPECT_EQ(text(lp.First()), c.value);
    EXPECT_EQ(lp.Last(), lp.First());
    EXPECT_TRUE(lpValidate(lp.data.data(), lp.data.size()));
  }
}

TEST(Listpack, EmptyListpackBytes) {
  Listpack lp;
  ASSERT_NE(lp.Append("hello"), nullptr);
  // 14 is 6 for the header, 7 for the element and 1 for the end byte. Comparing the whole vector
  // also shows that a default-made list has no spare room after this append.
  Bytes want = header(14, 1);
  Bytes el = {0x85, 0x68, 0x65, 0x6C, 0x6C, 0x6F, 0x06, 0xFF};
  want.insert(want.end(), el.begin(), el.end());
  EXPECT_EQ(lp.data, want);
}

TEST(Listpack, BacklenForms) {
  // Seven bits go into a byte, highest group first, and the high bit is set on every byte but the
  // first, which tells a reader coming from the right to go on. 200 is 1 * 128 + 72, so it becomes
  // 01 C8. The step to a longer form comes one value early: 16383 would fit in 14 bits but takes
  // three bytes, with a leading 00.
  const std::vector<std::pair<uint64_t, Bytes>> cases = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x01, 0x80}},
      {200, {0x01, 0xC8}},
      {16382, {0x7F, 0xFE}},
      {16383, {0x00, 0xFF, 0xFF}},
      {2097150, {0x7F, 0xFF, 0xFE}},
      {2097151, {0x00, 0xFF, 0xFF, 0xFF}},
      {268435454, {0x7F, 0xFF, 0xFF, 0xFE}},
      {268435455, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {LP_MAX_ENTRY_BACKLEN, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& [l, bytes] : cases) {
    SCOPED_TRACE(l);
    uint8_t buf[LP_MAX_BACKLEN_SIZE] = {};
    uint32_t n = lpEncodeBacklen(buf, l);
    EXPECT_EQ(n, bytes.size());
    // With a null buffer the function still returns the size, so room can be worked out before
    // writing.
    EXPECT_EQ(lpEncodeBacklen(nullptr, l), n);
    EXPECT_EQ(Bytes(buf, buf + n), bytes);
    // Decoding starts at the last byte and moves left, as a backward walk does from the start of
    // the following element.
    EXPECT_EQ(lpDecodeBacklen(buf + n - 1), l);
  }
  // A fifth byte that still has its high bit set is corrupt.
  const uint8_t bad[5] = {0x80, 0x80, 0x80, 0x80, 0x80};
  EXPECT_EQ(lpDecodeBacklen(bad + 4), UINT64_MAX);
}

TEST(Listpack, StringToInt64) {
  // Accepted text must be the one canonical spelling of its number, or turning it into an integer
  // would lose the original bytes. 9223372036854775808 still fits an unsigned 64-bit value but not
  // a signed one, while the twenty nines fit neither.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"0", 0},
      {"7", 7},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"-0", std::nullopt},
      {"00", std::nullopt},
      {"007", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5x", std::nullopt},
      {"--5", std::nullopt},
  };
  for (const auto& [s, want] : cases) {
    SCOPED_TRACE(s);
    int64_t v = 42;
    bool ok = lpStringToInt64(reinterpret_cast<const uint8_t*>(s.data()), s.size(), &v);
    EXPECT_EQ(ok, want.has_value());
    if (want) {
      EXPECT_EQ(v, *want);
    }
  }
}

TEST(Listpack, LpGetIntegers) {
  Listpack lp;
  lp.AppendInteger(123);
  lp.AppendInteger(-70000);
  lp.Append("abc");
  lp.Append("42");
  uint8_t* p = lp.First();
  uint8_t buf[LP_INTBUF_SIZE];
  int64_t n = 0;
  // With a buffer an integer yields its text and n is the length, 3. Without one, LpGet returns
  // null and n holds the value itself, 123.
  const uint8_t* s = LpGet(p, &n, buf);
  EXPECT_EQ(s, buf);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s), 3), "123");
  EXPECT_EQ(LpGet(p, &n, nullptr), nullptr);
  EXPECT_EQ(n, 123);
  EXPECT_EQ(GetInteger(p), 123);

  p = lp.Next(p);
  EXPECT_EQ(GetInteger(p), -70000);
  EXPECT_EQ(text(p), "-70000");

  p = lp.Next(p);
  // A string element needs no buffer, since the pointer leads to its bytes. A non-null result is
  // thus what tells a string from an integer here.
  s = LpGet(p, &n, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(GetInteger(p), 3);  // not an integer: its length

  p = lp.Next(p);
  // "42" was appended as text but stored as an integer, so the result is its value and not its
  // length, 2.
  EXPECT_EQ(GetInteger(p), 42);
  EXPECT_EQ(lp.Next(p), nullptr);
}

// Fills a listpack with values of every encoding.
std::vector<std::string> mixedValues(size_t n, std::mt19937_64& rng) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; i++) {
    // The ranges are chosen to cross encoding limits: case 1 covers -4096 to 4095, case 2 spans 64
    // bits, case 3 goes up to 69 characters and so past 63, and case 4 up to 4999 and so past
    // 4095.
    switch (rng() % 6) {
      case 0: out.push_back(std::to_string(int64_t(rng() % 128))); break;
      case 1: out.push_back(std::to_string(int64_t(rng() % 8192) - 4096)); break;
      case 2: out.push_back(std::to_string(int64_t(rng()))); break;
      case 3: out.push_back(std::string(rng() % 70, char('a' + rng() % 26))); break;
      case 4: out.push_back(std::string(rng() % 5000, 'x')); break;
      default: out.push_back("k" + std::to_string(i)); break;
    }
  }
  return out;
}

TEST(Listpack, WalkBothWaysAndSeek) {
  std::mt19937_64 rng(7);
  auto values = mixedValues(300, rng);
  Listpack lp;
  for (auto& v : values) ASSERT_NE(lp.Append(v), nullptr);
  ASSERT_EQ(lp.Length(), values.size());
  EXPECT_EQ(forward(lp), values);
  EXPECT_EQ(backward(lp), values);

  // The second pass marks the count as unknown, so Seek has to find the same elements without
  // knowing how many there are.
  for (int unknown = 0; unknown < 2; unknown++) {
    if (unknown) lp.SetNumElements(LP_HDR_NUMELE_UNKNOWN);
    SCOPED_TRACE(unknown ? "count unknown" : "count known");
    const int64_t n = int64_t(values.size());
    // Negative indexes count from the end. With 300 values, -1 is values[299] and -300 is
    // values[0], so 300 and -301 are the first ones outside.
    for (int64_t i = -n; i < n; i++) {
      uint8_t* p = lp.Seek(i);
      ASSERT_NE(p, nullptr) << i;
      EXPECT_EQ(text(p), values[size_t(i < 0 ? i + n : i)]) << i;
    }
    EXPECT_EQ(lp.Seek(n), nullptr);
    EXPECT_EQ(lp.Seek(-n - 1), nullptr);
  }
  // Length walks an unknown count and writes it back.
  EXPECT_EQ(lp.Length(), values.size());
  EXPECT_EQ(lp.GetNumElements(), values.size());
}

TEST(Listpack, SeekSingleElement) {
  Listpack lp;
  lp.Append("only");
  ASSERT_NE(lp.Seek(-1), nullptr);
  EXPECT_EQ(text(lp.Seek(-1)), "only");
  EXPECT_EQ(lp.Seek(0), lp.Seek(-1));
  EXPECT_EQ(lp.Seek(1), nullptr);
  EXPECT_EQ(lp.Seek(-2), nullptr);
}

TEST(Listpack, InsertModes) {
  Listpack lp;
  lp.Append("b");
  lp.Append("d");
  // Insert and Delete report a position through np. The old pointers may dangle after a change,
  // because the vector can move its storage.
  uint8_t* np = nullptr;
  ASSERT_NE(lp.Insert(reinterpret_cast<const uint8_t*>("a"), 1, lp.First(), LP_BEFORE, &np), nullptr);
  EXPECT_EQ(text(np), "a");
  ASSERT_NE(lp.Insert(reinterpret_cast<const uint8_t*>("c"), 1, lp.Seek(1), LP_AFTER, &np), nullptr);
  EXPECT_EQ(text(np), "c");
  EXPECT_EQ(forward(lp), (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_NE(lp.Insert(reinterpret_cast<const uint8_t*>("BB"), 2, lp.Seek(1), LP_REPLACE, &np), nullptr);
  EXPECT_EQ(text(np), "BB");
  EXPECT_EQ(lp.GetNumElements(), 4);
  EXPECT_EQ(forward(lp), (std::vector<std::string>{"a", "BB", "c", "d"}));

  uint8_t* p = lp.Seek(2);
  // ReplaceInteger takes the position by address and updates it, so p can be read again
  // afterwards.
  ASSERT_NE(lp.ReplaceInteger(&p, 100000), nullptr);
  EXPECT_EQ(GetInteger(p), 100000);
  EXPECT_EQ(forward(lp), (std::vector<std::string>{"a", "BB", "100000", "d"}));
  EXPECT_EQ(backward(lp), forward(lp));

  // Deleting the last element gives no position after it.
  ASSERT_NE(lp.Delete(lp.Last(), &np), nullptr);
  EXPECT_EQ(np, nullptr);
  EXPECT_EQ(lp.GetNumElements(), 3);
  ASSERT_NE(lp.Delete(lp.First(), &np), nullptr);
  EXPECT_EQ(text(np), "BB");
  // A null position gives nothing to insert next to, so the call must fail, and the list must
  // still pass validation afterwards.
  EXPECT_EQ(lp.Insert(reinterpret_cast<const uint8_t*>("x"), 1, nullptr, LP_BEFORE, nullptr), nullptr);
  EXPECT_TRUE(lpValidate(lp.data.data(), lp.data.size()));
}

TEST(Listpack, UnknownCountStaysUnknown) {
  Listpack lp;
  lp.Append("a");
  lp.Append("b");
  lp.SetNumElements(LP_HDR_NUMELE_UNKNOWN);
  // An unknown count must not be counted up or down, because 65535 is a mark and not a number of
  // elements. Length() walks the list and stores the real count, 2.
  lp.Delete(lp.First(), nullptr);
  EXPECT_EQ(lp.GetNumElements(), LP_HDR_NUMELE_UNKNOWN);
  lp.Append("c");
  EXPECT_EQ(lp.GetNumElements(), LP_HDR_NUMELE_UNKNOWN);
  EXPECT_EQ(lp.Length(), 2u);
  EXPECT_EQ(lp.GetNumElements(), 2);

  // A count that reaches 65535 becomes unknown.
  lp.SetNumElements(65534);
  lp.Append("d");
  EXPECT_EQ(lp.GetNumElements(), LP_HDR_NUMELE_UNKNOWN);
  EXPECT_EQ(lp.Length(), 3u);
}

TEST(Listpack, InsertTooLargeFails) {
  Listpack lp;
  lp.Append("a");
  Bytes before = lp.data;
  // A header claiming nearly 4 GiB: the next insertion would overflow.
  lp.SetTotalBytes(UINT32_MAX - 2);
  Bytes claimed = lp.data;
  // The new element needs 7 bytes, and 4294967293 + 7 does not fit the 32-bit total. The refusal
  // must come before any byte is written, since the real buffer holds just one short element.
  EXPECT_EQ(lp.Insert(reinterpret_cast<const uint8_t*>("hello"), 5, lp.data.data() + LP_HDR_SIZE, LP_BEFORE, nullptr),
            nullptr);
  EXPECT_EQ(lp.data, claimed);
}

TEST(Listpack, RandomOpsAgainstModel) {
  std::mt19937_64 rng(12345);
  Listpack lp = Listpack::NewlpWithCap(rng() % 2 ? 4096 : 0);
  std::vector<std::string> model;
  auto pool = mixedValues(200, rng);
  for (int step = 0; step < 2000; step++) {
    const std::string& v = pool[rng() % pool.size()];
    auto ele = reinterpret_cast<const uint8_t*>(v.data());
    // An empty list can only be appended to, as the other operations need an existing element.
    // Otherwise three of the five choices add one, one replaces and one removes, so the list tends
    // to grow.
    int op = model.empty() ? 0 : int(rng() % 5);
    size_t idx = model.empty() ? 0 : rng() % model.size();
    uint8_t* np = nullptr;
    switch (op) {
      case 0:
        ASSERT_NE(lp.Append(v), nullptr);
        model.push_back(v);
        break;
      case 1:
        ASSERT_NE(lp.Insert(ele, uint32_t(v.size()), lp.Seek(int64_t(idx)), LP_BEFORE, &np), nullptr);
        model.insert(model.begin() + idx, v);
        ASSERT_EQ(text(np), v);
        break;
      case 2:
        ASSERT_NE(lp.Insert(ele, uint32_t(v.size()), lp.Seek(int64_t(idx)), LP_AFTER, &np), nullptr);
        model.insert(model.begin() + idx + 1, v);
        ASSERT_EQ(text(np), v);
        break;
      case 3:
        ASSERT_NE(lp.Insert(ele, uint32_t(v.size()), lp.Seek(int64_t(idx)), LP_REPLACE, &np), nullptr);
        model[idx] = v;
        break;
      default:
        ASSERT_NE(lp.Delete(lp.Seek(int64_t(idx)), &np), nullptr);
        model.erase(model.begin() + idx);
        // The model has already lost the element here. If idx now equals its size, the last
        // element was deleted and there is no following position; otherwise np must show the value
        // that moved into idx.
        if (idx == model.size()) {
          ASSERT_EQ(np, nullptr);
        } else {
          ASSERT_EQ(text(np), model[idx]);
        }
        break;
    }
    ASSERT_EQ(lp.Length(), model.size());
    // The length is compared at each step, but the full walks and the validation cost time in
    // proportion to the list and run on every fiftieth step.
    if (step % 50 == 0) {
      ASSERT_EQ(forward(lp), model);
      ASSERT_EQ(backward(lp), model);
      ASSERT_TRUE(lpValidate(lp.data.data(), lp.data.size()));
    }
  }
  EXPECT_EQ(forward(lp), model);
}

TEST(Listpack, ShrinkAndCopy) {
  Listpack lp = Listpack::NewlpWithCap(4096);
  lp.Append("abc");
  Listpack c = lp.Copy();
  // The copy takes over the spare room too, so both vectors hold 4096 bytes. After shrinking, lp
  // has 12: 7 plus the 5 bytes of "abc".
  EXPECT_EQ(c.data, lp.data);
  lp.ShrinkToFit();
  EXPECT_EQ(lp.data.size(), lp.GetTotalBytes());
  EXPECT_EQ(forward(lp), (std::vector<std::string>{"abc"}));
  lp.Free();
  EXPECT_EQ(lp.Length(), 0u);
  // The copy owns its bytes, so freeing lp leaves it with its one element.
  EXPECT_EQ(c.Length(), 1u);
}

// Validation of listpacks from outside.

Bytes build(std::initializer_list<std::string> values) {
  Listpack lp;
  for (auto& v : values) lp.Append(v);
  return content(lp);
}

TEST(ListpackValidate, AcceptsStoredForms) {
  Bytes plain = build({"a", "12345", "hello world", std::string(300, 'z'), "-5"});
  EXPECT_TRUE(lpValidate(plain.data(), plain.size()));

  Bytes unknown = plain;
  // Bytes 4 and 5 are the count. FF FF means unknown, so there is no number for the validator to
  // compare with the elements found.
  unknown[4] = 0xFF;
  unknown[5] = 0xFF;
  EXPECT_TRUE(lpValidate(unknown.data(), unknown.size()));

  Bytes spare = plain;  // bytes after the end byte carry no meaning
  spare.resize(4096, 0xAB);
  std::string err;
  EXPECT_TRUE(lpValidate(spare.data(), spare.size(), &err)) << err;
  auto lp = Listpack::NewlpWithData(spare);
  ASSERT_TRUE(lp.has_value());
  EXPECT_EQ(lp->Length(), 5u);
  EXPECT_EQ(text(lp->Last()), "-5");

  Bytes empty = {0x07, 0, 0, 0, 0, 0, 0xFF};
  EXPECT_TRUE(lpValidate(empty.data(), empty.size()));
}

TEST(ListpackValidate, RejectsCorruption) {
  const Bytes good = build({"ab", "300"});  // 85.. : 82 61 62 03 | C1 2C 02 | FF
  ASSERT_EQ(good.size(), 6u + 4 + 3 + 1);
  // Returns a copy with one byte changed, so each case starts from the same valid bytes. The first
  // element lies at offsets 6 to 9, the second at 10 to 12 and the end byte at 13.
  auto with = [&](size_t off, uint8_t b) {
    Bytes c = good;
    c[off] = b;
    return c;
  };
  struct Case {
    const char* name;
    Bytes blob;
  };
  // The string claims 0x7FFFFFFF bytes inside a 13-byte blob, so the length has to be checked
  // against the room left before moving on.
  Bytes longStr = header(6 + 6 + 1, 1);
  for (uint8_t b : {0xF0, 0xFF, 0xFF, 0xFF, 0x7F, 0x06, 0xFF}) longStr.push_back(b);
  // 0xF4 announces eight data bytes, but just one comes before the end byte.
  Bytes truncatedInt = header(6 + 2 + 1, 1);
  for (uint8_t b : {0xF4, 0x01, 0xFF}) truncatedInt.push_back(b);
  Bytes shortTotal = good;
  shortTotal[0] = 6;
  Bytes longTotal = good;
  longTotal[0] = uint8_t(good.size() + 1);
  Bytes earlyEnd = good;
  earlyEnd[0] = 7;  // says empty, but the byte at offset 6 is an element
  // Several cases change a single fact of the good blob: 0x8F claims 15 characters, 04 at offset 9
  // disagrees with the 3 bytes before it, and a count of 3 or 1 disagrees with the two elements
  // found.
  const std::vector<Case> cases = {
      {"shorter than header", Bytes{0x07, 0, 0, 0, 0, 0}},
      {"total below 7", shortTotal},
      {"total past buffer", longTotal},
      {"end byte not where total says", earlyEnd},
      {"missing end byte", with(good.size() - 1, 0x00)},
      {"invalid encoding byte", with(6, 0xF5)},
      {"end byte inside elements", with(6, 0xFF)},
      {"string runs past the end", with(6, 0x8F)},
      {"back-length mismatch", with(9, 0x04)},
      {"count too high", with(4, 3)},
      {"count too low", with(4, 1)},
      {"32-bit string past end", longStr},
      {"integer data past the end", truncatedInt},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(lpValidate(c.blob.data(), c.blob.size(), &err)) << c.name;
    EXPECT_FALSE(err.empty()) << c.name;
    EXPECT_FALSE(Listpack::NewlpWithData(c.blob).has_value()) << c.name;
  }
}

TEST(ListpackValidate, MutatedBlobsNeverWalkOutside) {
  std::mt19937_64 rng(99);
  auto values = mixedValues(40, rng);
  Listpack src;
  for (auto& v : values) src.Append(v);
  const Bytes good = content(src);
  int accepted = 0;
  for (int round = 0; round < 3000; round++) {
    Bytes b = good;
    int flips = 1 + int(rng() % 3);
    for (int f = 0; f < flips; f++) b[rng() % b.size()] = uint8_t(rng());
    // About a quarter of the rounds also cut the blob to a shorter length, which may be zero.
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    Bytes exact(b.begin(), b.end());  // exact allocation so overreads are caught
    auto lp = Listpack::NewlpWithData(std::move(exact));
    if (!lp) continue;
    accepted++;
    // An accepted blob must be consistent throughout: the forward walk matches the count, and the
    // back-lengths lead to the same values from the other end.
    auto f = forward(*lp);
    EXPECT_EQ(f.size(), lp->Length());
    EXPECT_EQ(backward(*lp), f);
  }
  // Flips of data bytes inside strings keep the blob valid.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace velk::listpack
