#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "engine/reqpath_fixture.h"

namespace velk::engine::testing {
namespace {

struct ReplyTest : ReqPathTest {};

struct EncoderCase {
  const char* name;
  std::function<void(Client*)> add;
  std::string resp2;
  std::string resp3;
};

TEST_F(ReplyTest, EncodersInBothProtocols) {
  const std::vector<EncoderCase> cases = {
      {"status", [](Client* c) { AddReplyStatus(c, "OK"); }, "+OK\r\n", "+OK\r\n"},
      {"ll 0", [](Client* c) { AddReplyLongLong(c, 0); }, ":0\r\n", ":0\r\n"},
      {"ll 1", [](Client* c) { AddReplyLongLong(c, 1); }, ":1\r\n", ":1\r\n"},
      {"ll -1", [](Client* c) { AddReplyLongLong(c, -1); }, ":-1\r\n", ":-1\r\n"},
      {"ll 42", [](Client* c) { AddReplyLongLong(c, 42); }, ":42\r\n", ":42\r\n"},
      {"ll min", [](Client* c) { AddReplyLongLong(c, INT64_MIN); }, ":-9223372036854775808\r\n",
       ":-9223372036854775808\r\n"},
      {"array 31", [](Client* c) { AddReplyArrayLen(c, 31); }, "*31\r\n", "*31\r\n"},
      {"array 32", [](Client* c) { AddReplyArrayLen(c, 32); }, "*32\r\n", "*32\r\n"},
      {"array -1", [](Client* c) { AddReplyArrayLen(c, -1); }, "*-1\r\n", "*-1\r\n"},
      {"map 3", [](Client* c) { AddReplyMapLen(c, 3); }, "*6\r\n", "%3\r\n"},
      {"set 2", [](Client* c) { AddReplySetLen(c, 2); }, "*2\r\n", "~2\r\n"},
      {"attribute", [](Client* c) { AddReplyAttributeLen(c, 1); }, "", "|1\r\n"},
      {"push", [](Client* c) { AddReplyPushLen(c, 3); }, "", ">3\r\n"},
      {"null", [](Client* c) { AddReplyNull(c); }, "$-1\r\n", "_\r\n"},
      {"null array", [](Client* c) { AddReplyNullArray(c); }, "*-1\r\n", "_\r\n"},
      {"null map", [](Client* c) { AddReplyNullMap(c); }, "*0\r\n", "%0\r\n"},
      {"null set", [](Client* c) { AddReplyNullSet(c); }, "*0\r\n", "~0\r\n"},
      {"true", [](Client* c) { AddReplyBool(c, true); }, ":1\r\n", "#t\r\n"},
      {"false", [](Client* c) { AddReplyBool(c, false); }, ":0\r\n", "#f\r\n"},
      {"bulk", [](Client* c) { AddReplyBulk(c, std::string_view("ab\r\nc")); }, "$5\r\nab\r\nc\r\n",
       "$5\r\nab\r\nc\r\n"},
      {"empty bulk", [](Client* c) { AddReplyBulk(c, std::string_view()); }, "$0\r\n\r\n", "$0\r\n\r\n"},
      {"absent bulk", [](Client* c) { AddReplyBulk(c, static_cast<const std::string*>(nullptr)); }, "$-1\r\n",
       "_\r\n"},
      {"bulk ll", [](Client* c) { AddReplyBulkLongLong(c, -12); }, "$3\r\n-12\r\n", "$3\r\n-12\r\n"},
      {"bignum", [](Client* c) { AddReplyBigNum(c, "1234"); }, "$4\r\n1234\r\n", "(1234\r\n"},
      {"double 1.5", [](Client* c) { AddReplyDouble(c, 1.5); }, "$3\r\n1.5\r\n", ",1.5\r\n"},
      {"double 0.1", [](Client* c) { AddReplyDouble(c, 0.1); }, "$3\r\n0.1\r\n", ",0.1\r\n"},
      {"double 1e20", [](Client* c) { AddReplyDouble(c, 1e20); }, "$21\r\n100000000000000000000\r\n",
       ",100000000000000000000\r\n"},
      {"double inf", [](Client* c) { AddReplyDouble(c, std::numeric_limits<double>::infinity()); },
       "$3\r\ninf\r\n", ",inf\r\n"},
      {"double -inf", [](Client* c) { AddReplyDouble(c, -std::numeric_limits<double>::infinity()); },
       "$4\r\n-inf\r\n", ",-inf\r\n"},
      {"double nan", [](Client* c) { AddReplyDouble(c, std::nan("")); }, "$3\r\nNaN\r\n", ",NaN\r\n"},
      {"double 0", [](Client* c) { AddReplyDouble(c, 0.0); }, "$1\r\n0\r\n", ",0\r\n"},
      {"double -0", [](Client* c) { AddReplyDouble(c, -0.0); }, "$2\r\n-0\r\n", ",-0\r\n"},
      {"double -42", [](Client* c) { AddReplyDouble(c, -42.0); }, "$3\r\n-42\r\n", ",-42\r\n"},
      {"human double", [](Client* c) { AddReplyHumanLongDouble(c, 3.25); }, "$4\r\n3.25\r\n", ",3.25\r\n"},
      {"verbatim", [](Client* c) { AddReplyVerbatim(c, "hi\n", "txt"); }, "$3\r\nhi\n\r\n",
       "=7\r\ntxt:hi\n\r\n"},
  };
  Client* c = NewTestClient();
  for (const auto& k : cases) {
    for (int resp : {2, 3}) {
      c->resp = resp;
      ClearOutput(c);
      k.add(c);
      EXPECT_EQ(Output(c), resp == 2 ? k.resp2 : k.resp3) << k.name << " resp" << resp;
    }
  }
}

// Whole numbers take a shorter path than the general formatter; the text
// must be the fewest significant digits that read back, written out
// without an exponent, for every double, whole or not.
TEST_F(ReplyTest, DoubleTextIsTheShortestPlainText) {
  auto general = [](double d) {
    char buf[64];
    int prec = 0;
    while (std::snprintf(buf, sizeof buf, "%.*e", prec, d), std::strtod(buf, nullptr) != d) prec++;
    std::string text(buf);
    std::string sign = text[0] == '-' ? "-" : "";
    const size_t e = text.find('e');
    std::string digits;
    for (char ch : text.substr(sign.size(), e - sign.size()))
      if (ch != '.') digits += ch;
    const long point = std::stol(text.substr(e + 1)) + 1;
    const auto n = static_cast<long>(digits.size());
    if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    if (point >= n) return sign + digits + std::string(static_cast<size_t>(point - n), '0');
    return sign + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  };
  std::vector<double> values = {0.0,
                                -0.0,
                                1,
                                -1,
                                7,
                                12345,
                                -99999,
                                1e15,
                                0x1p53 - 1,
                                -(0x1p53 - 1),
                                0x1p53,
                                -0x1p53,
                                0x1p53 + 2,
                                0x1p63,
                                -0x1p63,
                                0x1p64,
                                1e20,
                                1e21,
                                1e23,
                                -1e23,
                                1e300,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(),
                                0.5,
                                -2.5,
                                0.1,
                                123456789.125,
                                4503599627370495.5,
                                std::nextafter(1.0, 2.0),
                                std::nextafter(1.0, 0.0),
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min()};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; i++) {
    values.push_back(static_cast<double>(static_cast<int64_t>(rng() >> (rng() % 64))) * (i % 2 ? -1 : 1));
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 80) - 60));
  }
  Client* c = NewTestClient();
  for (double d : values) {
    const std::string want = general(d);
    EXPECT_EQ(FormatReplyDouble(d), want) << want;
    c->resp = 2;
    ClearOutput(c);
    AddReplyDouble(c, d);
    EXPECT_EQ(Output(c), "$" + std::to_string(want.size()) + "\r\n" + want + "\r\n");
    c->resp = 3;
    ClearOutput(c);
    AddReplyDouble(c, d);
    EXPECT_EQ(Output(c), "," + want + "\r\n");
  }
}

TEST_F(ReplyTest, ErrorLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ERR bad thing", "-ERR bad thing\r\n"},
      {"some message", "-ERR some message\r\n"},
      {"-WRONGPASS nope", "-WRONGPASS nope\r\n"},
      {"", "-ERR \r\n"},
      {"ER", "-ERR ER\r\n"},
      {"bad\r\nline", "-ERR bad  line\r\n"},
  };
  Client* c = NewTestClient();
  for (const auto& [text, want] : cases) {
    ClearOutput(c);
    AddReplyError(c, text);
    EXPECT_EQ(Output(c), want) << text;
  }
}

TEST_F(ReplyTest, DeferredHeaders) {
  Client* c = NewTestClient();
  for (int resp : {2, 3}) {
    c->resp = resp;
    ClearOutput(c);
    DeferredLen node = AddReplyDeferredLen(c);
    ASSERT_TRUE(node);
    AddReplyBulk(c, std::string_view("k"));
    AddReplyBulk(c, std::string_view("v"));
    SetDeferredMapLen(c, node, 1);
    EXPECT_EQ(Output(c), std::string(resp == 2 ? "*2\r\n" : "%1\r\n") + "$1\r\nk\r\n$1\r\nv\r\n");
  }
  // Under RESP2 an attribute header is not written at all.
  c->resp = 2;
  ClearOutput(c);
  DeferredLen node = AddReplyDeferredLen(c);
  SetDeferredAttributeLen(c, node, 2);
  AddReplyLongLong(c, 5);
  EXPECT_EQ(Output(c), ":5\r\n");
  // A big count is formatted.
  ClearOutput(c);
  node = AddReplyDeferredLen(c);
  SetDeferredArrayLen(c, node, 100);
  EXPECT_EQ(Output(c), "*100\r\n");
}

// A deferred header opened while the reply fits the fixed buffer is patched
// into that buffer: no block of the list is made for it.
TEST_F(ReplyTest, DeferredHeaderInFixedBuffer) {
  Client* c = NewTestClient();
  AddReply(c, "+before\r\n");
  DeferredLen node = AddReplyDeferredLen(c);
  AddReplyBulk(c, std::string_view("a"));
  AddReplyBulk(c, std::string_view("b"));
  SetDeferredArrayLen(c, node, 2);
  AddReply(c, "+after\r\n");
  EXPECT_TRUE(c->reply.empty());
  EXPECT_EQ(Output(c), "+before\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n+after\r\n");

  // Two headers opened at one place and set in either order keep their order.
  for (bool outerFirst : {true, false}) {
    ClearOutput(c);
    DeferredLen outer = AddReplyDeferredLen(c);
    DeferredLen inner = AddReplyDeferredLen(c);
    AddReply(c, "+x\r\n");
    if (outerFirst) SetDeferredReplyBulkString(c, outer, "0-0");
    SetDeferredArrayLen(c, inner, 1);
    if (!outerFirst) SetDeferredReplyBulkString(c, outer, "0-0");
    EXPECT_EQ(Output(c), "$3\r\n0-0\r\n*1\r\n+x\r\n") << outerFirst;
  }

  // A header set in a later command (the place was dropped with the command)
  // writes nothing.
  ClearOutput(c);
  node = AddReplyDeferredLen(c);
  resetClient(c);
  AddReply(c, "+y\r\n");
  SetDeferredArrayLen(c, node, 7);
  EXPECT_EQ(Output(c), "+y\r\n");
}

// The reply outgrows the fixed buffer after the header was opened, or the
// header itself no longer fits: the bytes after the place move into the
// head of the list with the header.
TEST_F(ReplyTest, DeferredHeaderWhenTheReplySpills) {
  Client* c = NewTestClient();
  const std::string big(PROTO_REPLY_CHUNK_BYTES - 4, 'v');
  AddReply(c, "+p\r\n");
  DeferredLen node = AddReplyDeferredLen(c);
  AddReplyBulk(c, std::string_view(big));
  ASSERT_FALSE(c->reply.empty());
  SetDeferredArrayLen(c, node, 1);
  EXPECT_EQ(c->bufpos, 4);
  EXPECT_EQ(Output(c), "+p\r\n*1\r\n$" + std::to_string(big.size()) + "\r\n" + big + "\r\n");

  ClearOutput(c);
  AddReply(c, std::string(PROTO_REPLY_CHUNK_BYTES - 3, 'w'));
  node = AddReplyDeferredLen(c);
  AddReply(c, "+z");
  SetDeferredArrayLen(c, node, 1000);
  AddReply(c, "\r\n");
  EXPECT_EQ(Output(c), std::string(PROTO_REPLY_CHUNK_BYTES - 3, 'w') + "*1000\r\n+z\r\n");

  // The buffer before the place was already written out: only the list is left.
  ClearOutput(c);
  AddReply(c, "+sent\r\n");
  c->sentlen = c->bufpos;
  node = AddReplyDeferredLen(c);
  AddReplyBulk(c, std::string_view(big));
  SetDeferredArrayLen(c, node, 1);
  EXPECT_EQ(c->bufpos, 0);
  EXPECT_EQ(c->sentlen, 0);
  EXPECT_EQ(Output(c), "*1\r\n$" + std::to_string(big.size()) + "\r\n" + big + "\r\n");
}

TEST_F(ReplyTest, HelpAndSubcommandError) {
  Client* c = NewTestClient();
  static std::string_view args[] = {"object", "bogus\r\nx"};
  c->argv = args;
  c->argc = 2;
  c->cmd = GetCmdByName("OBJECT");
  ASSERT_NE(c->cmd, nullptr);
  AddReplyHelp(c, {"FREQ <key>", "    Return the frequency."});
  EXPECT_EQ(Output(c),
            "*5\r\n+OBJECT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:\r\n+FREQ <key>\r\n"
            "+    Return the frequency.\r\n+HELP\r\n+    Prints this help.\r\n");
  ClearOutput(c);
  AddReplySubcommandSyntaxError(c);
  EXPECT_EQ(Output(c), "-ERR Unknown subcommand or wrong number of arguments for 'bogus  x'. Try OBJECT HELP.\r\n");
  c->argv = nullptr;
  c->argc = 0;
  c->cmd = nullptr;
}

TEST_F(ReplyTest, FixedBufferThenBlocks) {
  Client* c = NewTestClient();
  std::string full(PROTO_REPLY_CHUNK_BYTES, 'a');
  AddReply(c, full);
  EXPECT_EQ(c->bufpos, PROTO_REPLY_CHUNK_BYTES);
  EXPECT_TRUE(c->reply.empty());
  AddReply(c, "b");
  ASSERT_EQ(c->reply.size(), 1u);
  EXPECT_EQ(c->reply.front().size, PROTO_REPLY_CHUNK_BYTES);
  EXPECT_EQ(c->reply.front().used, 1);
  // The line shows one block of 16384 bytes as 16400 bytes of output memory.
  std::string line = c->ClientInfoString();
  EXPECT_NE(line.find(" oll=1 omem=16400 "), std::string::npos) << line;
  // Once blocks exist, even a small reply goes after them.
  c->bufpos = 0;
  AddReply(c, "c");
  EXPECT_EQ(c->bufpos, 0);
  EXPECT_EQ(Output(c), "bc");
}

TEST_F(ReplyTest, CloseAfterReplyDropsFurtherReplies) {
  Client* c = NewTestClient();
  AddReply(c, "+first\r\n");
  c->AddFlags(CLIENT_CLOSE_AFTER_REPLY);
  AddReply(c, "+second\r\n");
  AddReplyError(c, "third");
  EXPECT_EQ(Output(c), "+first\r\n");
}

TEST_F(ReplyTest, PlaceholderMergesIntoNeighbours) {
  Client* c = NewTestClient();
  // Fill the fixed buffer so that the rest goes to blocks.
  AddReply(c, std::string(PROTO_REPLY_CHUNK_BYTES, 'x'));
  AddReply(c, "y");  // first block, with free space
  DeferredLen node = AddReplyDeferredLen(c);
  AddReply(c, "z");
  size_t before = c->reply.size();
  SetDeferredArrayLen(c, node, 1);
  // The header went into the block before the placeholder, which is gone.
  EXPECT_EQ(c->reply.size(), before - 1);
  std::string out = Output(c);
  EXPECT_EQ(out.substr(PROTO_REPLY_CHUNK_BYTES), "y*1\r\nz");
}

TEST_F(ReplyTest, OutputLimitsByClass) {
  Client* c = NewTestClient();
  // A normal client has no limit of its class: only the 1 GiB ceiling.
  c->reply_bytes = CLIENT_OUTPUT_HARD_CEILING - 1024;
  EXPECT_FALSE(checkClientOutputBufferLimits(c));
  c->reply_bytes = CLIENT_OUTPUT_HARD_CEILING;
  EXPECT_TRUE(checkClientOutputBufferLimits(c));
  // A pub/sub client: the hard limit closes at once.
  c->AddFlags(CLIENT_PUBSUB);
  c->reply_bytes = 33554432;
  EXPECT_TRUE(checkClientOutputBufferLimits(c));
  // The soft limit: first seen now, then closed only after more than 60 s.
  c->reply_bytes = 8388608;
  c->obuf_soft_limit_reached_time = 0;
  EXPECT_FALSE(checkClientOutputBufferLimits(c));
  int64_t now = e->unixtime.load();
  EXPECT_EQ(c->obuf_soft_limit_reached_time, now);
  c->obuf_soft_limit_reached_time = now - 60;
  EXPECT_FALSE(checkClientOutputBufferLimits(c));
  c->obuf_soft_limit_reached_time = now - 61;
  EXPECT_TRUE(checkClientOutputBufferLimits(c));
  c->reply_bytes = 0;
  EXPECT_FALSE(checkClientOutputBufferLimits(c));
  EXPECT_EQ(c->obuf_soft_limit_reached_time, 0);
  c->RemoveFlags(CLIENT_PUBSUB);
}

TEST_F(ReplyTest, WriteStopsAfterPerEventCap) {
  int peer = -1;
  Client* c = NewTestClient(&peer);
  int big = 1 << 20;
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  for (int i = 0; i < 5; i++) AddReply(c, std::string(PROTO_REPLY_CHUNK_BYTES, 'a' + i));
  ASSERT_EQ(WriteToClient(c, false), define::C_OK);
  // Five chunks of 16384: the write that passes 65536 is the last one.
  EXPECT_EQ(server->GetStateNetOutputBytes(), 5 * PROTO_REPLY_CHUNK_BYTES);
  // Drain the peer, then queue six chunks: the call stops after the fifth.
  std::string sink(1 << 20, '\0');
  size_t got = 0;
  while (got < 5u * PROTO_REPLY_CHUNK_BYTES) {
    ssize_t n = ::read(peer, sink.data(), sink.size());
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  for (int i = 0; i < 6; i++) AddReply(c, std::string(PROTO_REPLY_CHUNK_BYTES, 'f'));
  int64_t before = server->GetStateNetOutputBytes();
  ASSERT_EQ(WriteToClient(c, false), define::C_OK);
  EXPECT_EQ(server->GetStateNetOutputBytes() - before, 5 * PROTO_REPLY_CHUNK_BYTES);
  EXPECT_TRUE(ClientHasPendingReplies(c));
}

// A rewritten request is its row's, named by the row whatever the client
// called it.
TEST_F(ReplyTest, RewriteArgvNamesTheRow) {
  Client* c = NewTestClient();
  RewriteClientCommandVector(c, RowId::Pexpireat, {"k", "100"});
  EXPECT_EQ(c->argc, 3);
  EXPECT_EQ(c->argv[0], "PEXPIREAT");
  EXPECT_EQ(c->argv[2], "100");
  EXPECT_EQ(c->cmd, GetCmdByName("PEXPIREAT"));
  c->cmd = GetCmdByName("RPOP");
  RewriteClientCommandVector(c, *c->cmd, {"other"});
  EXPECT_EQ(c->cmd, GetCmdByName("RPOP"));
  EXPECT_EQ(c->argv[0], "RPOP");
  EXPECT_EQ(c->argv[1], "other");
  resetClient(c);
  EXPECT_EQ(c->argc, 0);
}

}  // namespace
}  // namespace velk::engine::testing
