/*
 * Feeds wire bytes to the reply reader and compares what comes out. The table tests cut each input
 * at each position with Splits, run the pieces through FeedAll on a fresh reader and compare the
 * rendered replies, so the result may not depend on where the input was cut. The other tests call
 * the reader directly to look at its buffer, limits, partial replies and error state.
 * DudodReaderFeed hands bytes in, then DudodReaderGetReply is called until it returns DUDOD_OK
 * with a null reply, which means that more bytes are needed. The last test runs mutated replies
 * through FuzzReaderOnce.
 */
#include "hidudod/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hidudod/reader_fuzz.h"
#include "hidudod/reply_text.h"

namespace velk::hidudod {
namespace {

// Feeds `chunks` one by one, collecting every reply that completes; an
// error ends the run with "ERR:" and the reader's text.
std::vector<std::string> FeedAll(const std::vector<std::string>& chunks) {
  auto r = NewReader();
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    if (DudodReaderFeed(r.get(), c.data(), c.size()) != DUDOD_OK) {
      out.push_back("ERR:" + r->errstr);
      return out;
    }
    // One chunk can complete several replies, so they are drained before the next feed.
    // "+a\r\n:1\r\n$1\r\nz\r\n" in one piece yields three.
    for (;;) {
      ReplyPtr reply;
      if (DudodReaderGetReply(r.get(), &reply) != DUDOD_OK) {
        // Replies finished before the error stay ahead of it in the result: "+OK\r\n@" gives "+OK"
        // and then the error text.
        out.push_back("ERR:" + r->errstr);
        return out;
      }
      if (!reply) break;
      out.push_back(Render(reply.get()));
    }
  }
  return out;
}

// Every way of cutting `bytes` in two, and byte by byte.
std::vector<std::vector<std::string>> Splits(const std::string& bytes) {
  std::vector<std::vector<std::string>> all;
  // The bound is inclusive, so the first and the last pair each hold an empty piece. The three
  // bytes of "_\r\n" give four pairs, and the byte-by-byte list makes five entries.
  for (size_t i = 0; i <= bytes.size(); i++) all.push_back({bytes.substr(0, i), bytes.substr(i)});
  std::vector<std::string> single;
  for (char ch : bytes) single.push_back(std::string(1, ch));
  all.push_back(single);
  return all;
}

// One input and what FeedAll must return for it, the same at each cut. An expected error is
// written as "ERR:" and the reader's text.
struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::string> want;
};

TEST(Reader, RepliesAtEverySplitPoint) {
  // Input with a zero byte needs an explicit length, or the literal would end there: the binary
  // bulk is 10 bytes on the wire and 5 once rendered. A map's count is in pairs, so "%1" is
  // followed by two items.
  const std::vector<Case> cases = {
      {"status", "+OK\r\n", {"+OK"}},
      {"error", "-ERR bad thing\r\n", {"-ERR bad thing"}},
      {"integer", ":-42\r\n", {":-42"}},
      {"bulk", "$5\r\nhello\r\n", {"$hello"}},
      {"binary bulk", std::string("$4\r\na\r\n\0\r\n", 10), {std::string("$a\r\n\0", 5)}},
      {"empty bulk", "$0\r\n\r\n", {"$"}},
      {"nil bulk", "$-1\r\n", {"nil"}},
      {"nil array", "*-1\r\n", {"nil"}},
      {"resp3 null", "_\r\n", {"nil"}},
      {"empty array", "*0\r\n", {"[]"}},
      {"array", "*2\r\n$1\r\na\r\n:7\r\n", {"[$a,:7]"}},
      {"nested", "*2\r\n*1\r\n+x\r\n*0\r\n", {"[[+x],[]]"}},
      {"map doubles count", "%1\r\n+key\r\n:1\r\n", {"%{+key,:1}"}},
      {"set", "~2\r\n:1\r\n:2\r\n", {"~{:1,:2}"}},
      {"push", ">2\r\n+message\r\n$1\r\nm\r\n", {">[+message,$m]"}},
      {"double", ",3.25\r\n", {",3.25"}},
      {"double inf", ",inf\r\n", {",inf"}},
      {"double -Inf", ",-Inf\r\n", {",-Inf"}},
      {"double exponent", ",1e10\r\n", {",1e10"}},
      {"bool true", "#t\r\n", {"#t"}},
      {"bool T", "#T\r\n", {"#t"}},
      {"bool x is false", "#x\r\n", {"#f"}},
      {"verbatim", "=8\r\ntxt:abcd\r\n", {"=txt:abcd"}},
      {"several per feed", "+a\r\n:1\r\n$1\r\nz\r\n", {"+a", ":1", "$z"}},
      {"lone CR inside a status", "+a\rb\r\n", {"+a\rb"}},
      {"nil inside array", "*3\r\n$-1\r\n*-1\r\n_\r\n", {"[nil,nil,nil]"}},
  };
  for (const auto& c : cases) {
    for (const auto& chunks : Splits(c.bytes)) {
      // The number shown is the length of the first piece. The byte-by-byte run shows 1, as the
      // cut after the first byte does.
      EXPECT_EQ(FeedAll(chunks), c.want) << c.name << " split " << chunks[0].size();
    }
  }
}

TEST(Reader, ProtocolErrors) {
  // The text must be the same at each cut, so the reader may not judge a line before its end has
  // arrived. An unknown type byte is refused at once: "!" alone is enough. 1e400 is well formed
  // but beyond the range of a double, and is an error rather than infinity.
  const std::vector<Case> cases = {
      {"bang", "!x\r\n", {"ERR:Protocol error, got \"!\" as reply type byte"}},
      {"control byte", "\x01", {"ERR:Protocol error, got \"\\x01\" as reply type byte"}},
      {"big number unsupported", "(1\r\n", {"ERR:Protocol error, got \"(\" as reply type byte"}},
      {"attribute unsupported", "|1\r\n", {"ERR:Protocol error, got \"|\" as reply type byte"}},
      {"newline byte", "\n", {"ERR:Protocol error, got \"\\n\" as reply type byte"}},
      {"quote byte", "\"", {"ERR:Protocol error, got \"\\\"\" as reply type byte"}},
      {"integer junk", ":12a\r\n", {"ERR:Bad integer value"}},
      {"integer empty", ":\r\n", {"ERR:Bad integer value"}},
      {"double nan", ",nan\r\n", {"ERR:Bad double value"}},
      {"double empty", ",\r\n", {"ERR:Bad double value"}},
      {"double junk", ",1.5x\r\n", {"ERR:Bad double value"}},
      {"double overflow", ",1e400\r\n", {"ERR:Bad double value"}},
      {"double too long", "," + std::string(327, '1') + "\r\n", {"ERR:Double value is too large"}},
      {"bulk length junk", "$x\r\n", {"ERR:Bad bulk string length"}},
      {"bulk length -2", "$-2\r\n", {"ERR:Bulk string length out of range"}},
      {"bulk length too big", "$2147483648\r\n", {"ERR:Bulk string length out of range"}},
      {"array count junk", "*1x\r\n", {"ERR:Bad multi-bulk length"}},
      {"array count -2", "*-2\r\n", {"ERR:Multi-bulk length out of range"}},
      {"array count too big", "*2147483648\r\n", {"ERR:Multi-bulk length out of range"}},
      {"verbatim short", "=3\r\ntxt\r\n",
       {"ERR:Verbatim string 4 bytes of content type are missing or incorrectly encoded."}},
      {"verbatim no colon", "=5\r\ntxtab\r\n",
       {"ERR:Verbatim string 4 bytes of content type are missing or incorrectly encoded."}},
      {"garbage after a valid reply", "+OK\r\n@", {"+OK", "ERR:Protocol error, got \"@\" as reply type byte"}},
  };
  for (const auto& c : cases) {
    for (const auto& chunks : Splits(c.bytes)) {
      EXPECT_EQ(FeedAll(chunks), c.want) << c.name << " split " << chunks[0].size();
    }
  }
}

TEST(Reader, ProtocolByteShownEscaped) {
  struct ByteCase {
    unsigned char b;
    const char* shown;
  };
  // The byte is taken as a code point. 0xe9 is printable and comes out as the two UTF-8 bytes c3
  // a9, while 0xa0 (no-break space) and 0xad (soft hyphen) are escaped although their neighbours
  // 0xa1 and 0xe9 are not.
  const ByteCase cases[] = {
      {7, "\"\\a\""},     {8, "\"\\b\""},     {9, "\"\\t\""},     {13, "\"\\r\""},
      {'\\', "\"\\\\\""}, {0x7f, "\"\\x7f\""}, {0x80, "\"\\x80\""}, {0xa0, "\"\\xa0\""},
      {0xa1, "\"\xc2\xa1\""}, {0xad, "\"\\xad\""}, {0xe9, "\"\xc3\xa9\""}, {0, "\"\\x00\""},
  };
  // The cast makes a failure print the byte's number instead of a raw character.
  for (const auto& c : cases) EXPECT_EQ(chrtos(c.b), c.shown) << int(c.b);
}

TEST(Reader, ErrorIsFinal) {
  auto r = NewReader();
  // The feed succeeds because a bad type byte is only found when a reply is asked for.
  ASSERT_EQ(DudodReaderFeed(r.get(), "!", 1), DUDOD_OK);
  ReplyPtr reply;
  EXPECT_EQ(DudodReaderGetReply(r.get(), &reply), DUDOD_ERR);
  EXPECT_EQ(r->err, DUDOD_ERR_PROTOCOL);
  // Valid bytes are refused too: once err is set the reader does not look for a new place to
  // start.
  EXPECT_EQ(DudodReaderFeed(r.get(), "+OK\r\n", 5), DUDOD_ERR);
  EXPECT_EQ(DudodReaderGetReply(r.get(), &reply), DUDOD_ERR);
  EXPECT_EQ(reply, nullptr);
}

TEST(Reader, DoubleValues) {
  struct D {
    std::string line;
    double v;
  };
  // These values have exact binary forms, so plain equality is enough.
  const D cases[] = {{"1.5", 1.5}, {"-0.25", -0.25}, {"+2", 2}, {"INF", INFINITY}, {"-inf", -INFINITY}};
  for (const auto& c : cases) {
    auto r = NewReader();
    std::string bytes = "," + c.line + "\r\n";
    DudodReaderFeed(r.get(), bytes.data(), bytes.size());
    ReplyPtr reply;
    ASSERT_EQ(DudodReaderGetReply(r.get(), &reply), DUDOD_OK) << c.line;
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->DoubleVal, c.v) << c.line;
    // The text is kept as sent beside the parsed value: "+2" stays "+2" though DoubleVal is 2.
    EXPECT_EQ(reply->Str, c.line);
  }
}

TEST(Reader, DeepNestingGrowsTheStack) {
  std::string bytes;
  for (int i = 0; i < 10; i++) bytes += "*1\r\n";
  bytes += ":5\r\n";
  std::string want = ":5";
  // Wraps from the inside out: ":5" becomes "[:5]", then "[[:5]]", up to ten pairs of brackets.
  for (int i = 0; i < 10; i++) want = "[" + want + "]";
  for (const auto& chunks : Splits(bytes)) EXPECT_EQ(FeedAll(chunks), std::vector<std::string>{want});
  // A deep tree is released without native recursion.
  std::string deep;
  for (int i = 0; i < 200000; i++) deep += "*1\r\n";
  deep += ":1\r\n";
  auto r = NewReader();
  r->maxdepth = 0;  // no bound on the nesting here
  DudodReaderFeed(r.get(), deep.data(), deep.size());
  ReplyPtr reply;
  ASSERT_EQ(DudodReaderGetReply(r.get(), &reply), DUDOD_OK);
  ASSERT_NE(reply, nullptr);
  // Only the outermost array is looked at, since Render would call itself once per level. The
  // release is tested when reply goes out of scope: a destructor that recursed through 200000
  // levels could exhaust the stack.
  EXPECT_EQ(reply->ReplyType, DUDOD_REPLY_ARRAY);
}

TEST(Reader, HugeCountReservesNothing) {
  auto r = NewReader();
  // 2147483647 is the largest count accepted; one more is "Multi-bulk length out of range". Only
  // one of the announced items is sent.
  std::string head = "*2147483647\r\n:1\r\n";
  DudodReaderFeed(r.get(), head.data(), head.size());
  ReplyPtr reply;
  ASSERT_EQ(DudodReaderGetReply(r.get(), &reply), DUDOD_OK);
  // DUDOD_OK with no reply: the array is still under way and hangs from r->reply.
  EXPECT_EQ(reply, nullptr);
  ASSERT_NE(r->reply, nullptr);
  EXPECT_EQ(r->reply->Elements, 2147483647);
  EXPECT_EQ(r->reply->Element.size(), 1u);
  // Storage follows the items that arrived, not the count announced. At 8 bytes a slot the
  // announced count would take about 17 GB for a 15-byte header.
  EXPECT_LT(r->reply->Element.capacity(), 16u);
  // A partial reply is released with the reader.
  DudodReaderFree(r.get());
  // The call above drops the partial reply but leaves the object itself to r, so its fields can
  // still be read.
  EXPECT_EQ(r->reply, nullptr);
}

TEST(Reader, MaxElementsLimit) {
  auto r = NewReader();
  r->maxelements = 3;
  std::string bytes = "*4\r\n";
  DudodReaderFeed(r.get(), bytes.data(), bytes.size());
  ReplyPtr reply;
  // The header alone is refused, before any item arrives: 4 is over the limit of 3.
  EXPECT_EQ(DudodReaderGetReply(r.get(), &reply), DUDOD_ERR);
  EXPECT_EQ(r->errstr, "Multi-bulk length out of range");
}

TEST(Reader, ConsumedBytesTrimmedPast1024) {
  auto r = NewReader();
  std::string one = "+" + std::string(100, 'a') + "\r\n";  // 103 bytes
  std::string bytes;
  for (int i = 0; i < 10; i++) bytes += one;
  DudodReaderFeed(r.get(), bytes.data(), bytes.size());
  ReplyPtr reply;
  for (int i = 0; i < 9; i++) {
    ASSERT_EQ(DudodReaderGetReply(r.get(), &reply), DUDOD_OK);
    ASSERT_NE(reply, nullptr);
  }
  // Nine replies of 103 bytes make 927, under 1024. The tenth brings the position to 1030, and the
  // consumed bytes are then dropped, which leaves pos and len at 0.
  EXPECT_EQ(r->pos, 927);  // below the mark: nothing moved yet
  ASSERT_EQ(DudodReaderGetReply(r.get(), &reply), DUDOD_OK);
  EXPECT_EQ(r->pos, 0);
  EXPECT_EQ(r->len, 0);
}

TEST(Reader, IdleReaderGivesBackLargeBuffer) {
  auto r = NewReader();
  std::string big = "$40000\r\n" + std::string(40000, 'x') + "\r\n";
  DudodReaderFeed(r.get(), big.data(), big.size());
  ReplyPtr reply;
  ASSERT_EQ(DudodReaderGetReply(r.get(), &reply), DUDOD_OK);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Str.size(), 40000u);
  EXPECT_EQ(r->len, 0);
  // Taking the reply empties the buffer but does not shrink it. The large block is given up at the
  // next feed, when the reader finds itself empty with too much room.
  EXPECT_GT(r->buf.Avail(), DUDOD_READER_MAX_BUF);
  DudodReaderFeed(r.get(), "+a\r\n", 4);
  EXPECT_LT(r->buf.alloc, 1024);
  // With no limit the buffer is kept.
  auto k = NewReader();
  k->SetMaxbuf(0);
  DudodReaderFeed(k.get(), big.data(), big.size());
  ASSERT_EQ(DudodReaderGetReply(k.get(), &reply), DUDOD_OK);
  // Noted after the reply is out and before the next feed, the moment at which a limited reader
  // would let go of the buffer.
  int64_t alloc = k->buf.alloc;
  DudodReaderFeed(k.get(), "+a\r\n", 4);
  EXPECT_EQ(k->buf.alloc, alloc);
}

TEST(Reader, NoPlaceForTheReplyReleasesIt) {
  auto r = NewReader();
  // Three lines of 4 bytes each: an array holding 1, then a status.
  DudodReaderFeed(r.get(), "*1\r\n:1\r\n+b\r\n", 12);
  // With a null place the whole first reply is used up and dropped, so the next call returns "+b"
  // and not the array's inner item.
  EXPECT_EQ(DudodReaderGetReply(r.get(), nullptr), DUDOD_OK);
  ReplyPtr reply;
  ASSERT_EQ(DudodReaderGetReply(r.get(), &reply), DUDOD_OK);
  EXPECT_EQ(Render(reply.get()), "+b");
}

TEST(Reader, EmptyFeedIsIgnored) {
  auto r = NewReader();
  EXPECT_EQ(DudodReaderFeed(r.get(), "", 0), DUDOD_OK);
  ReplyPtr reply;
  EXPECT_EQ(DudodReaderGetReply(r.get(), &reply), DUDOD_OK);
  EXPECT_EQ(reply, nullptr);
}

// Random byte streams and mutations of valid replies never crash the reader
// and leave it either in error or holding consistent state.
TEST(Reader, FuzzedInputs) {
  // A fixed seed makes each run draw the same inputs, so a failure can be repeated. It must not be
  // 0, because the shifts and xors below would then yield 0 for ever.
  uint64_t seed = 88172645463325252ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  const std::string seeds[] = {"*3\r\n$3\r\nfoo\r\n:12\r\n%1\r\n+a\r\n,1.5\r\n",
                               "=8\r\ntxt:abcd\r\n~2\r\n#t\r\n_\r\n", ">1\r\n*2\r\n$-1\r\n-ERR x\r\n"};
  int errors = 0, replies = 0;
  for (int iter = 0; iter < 20000; iter++) {
    std::string in = seeds[next() % 3];
    int edits = 1 + static_cast<int>(next() % 4);
    // Bytes are replaced, never added or removed, and two edits may hit the same place. If the
    // first byte stays "*" (42), 42 % 7 is 0 and the input is fed one byte at a time.
    for (int e = 0; e < edits; e++) in[next() % in.size()] = static_cast<char>(next() & 0xff);
    // Odd rounds use the tight bounds. With "3" (51) as the second byte, a reply may have 20
    // items, 110 bytes and 4 levels, and the shared budget is 1840 bytes with a floor of 1536.
    FuzzResult fr = FuzzReaderOnce(reinterpret_cast<const uint8_t*>(in.data()), in.size(), iter % 2 == 1);
    // This tells something only in odd rounds; in even ones no reader is given the budget.
    EXPECT_EQ(fr.leftCharged, 0) << "a reader gone still counted in its budget";
    errors += fr.error;
    replies += fr.replies;
  }
  // Both counts must move, or the mutations would be exercising just one outcome.
  EXPECT_GT(errors, 0);
  EXPECT_GT(replies, 0);
}

}  // namespace
}  // namespace velk::hidudod
