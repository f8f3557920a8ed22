// Bus body encoding: byte vectors, round trips, a foreign body and
// malformed input.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/cluster/codec.h"

namespace velk::engine {
namespace {

// Taking each char as unsigned char keeps bytes above 127 from turning into negative indexes into
// the digit table. Output is uppercase pairs with single spaces between them, so expected strings
// must be written exactly that way.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (!out.empty()) out += ' ';
    out += d[ch >> 4];
    out += d[ch & 15];
  }
  return out;
}

// Taking ints lets the tests write values such as 0xFE without a narrowing error, and zero bytes
// are kept, which a plain string literal would cut short.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Forty characters, so its length prefix on the wire is the single byte 0x28.
const std::string kName(40, 'a');

// Values below 128 take one byte. Larger ones take a byte holding the negated count of the bytes
// that follow, then the value, high byte first: 6359 is 0x18D7, so FE (minus two), 18, D7. Signed
// values are first shifted left by one with the low bit marking a negative: 65 becomes 130 (FF
// 82), and -65 becomes 64 shifted plus one, 129 (FF 81).
TEST(ClusterCodec, IntegerItems) {
  struct Case {
    int64_t v;
    bool isSigned;
    std::string want;
  } cases[] = {
      {0, false, "00"},          {127, false, "7F"},          {128, false, "FF 80"},
      {256, false, "FE 01 00"},  {2048, false, "FE 08 00"},   {6359, false, "FE 18 D7"},
      {2, true, "04"},           {3, true, "06"},             {65, true, "FF 82"},
      {-65, true, "FF 81"},      {-1, true, "01"},
  };
  for (const Case& c : cases) {
    std::string out;
    if (c.isSigned)
      PutSvarint(&out, c.v);
    else
      PutUvarint(&out, static_cast<uint64_t>(c.v));
    EXPECT_EQ(Hex(out), c.want) << c.v;
  }
  // The widest case: all eight value bytes are needed, and minus eight as a byte is F8.
  std::string big;
  PutUvarint(&big, ~uint64_t{0});
  EXPECT_EQ(Hex(big), "F8 FF FF FF FF FF FF FF FF");
}

TEST(ClusterCodec, DefinitionsPrefix) {
  std::string_view d = ClusterMsgDefinitions();
  ASSERT_EQ(d.size(), CLUSTER_MSG_DEFS_LEN);
  // Walk the nine length-prefixed messages.
  const size_t want[] = {303, 30, 25, 46, 115, 79, 75, 46, 100};
  size_t off = 0;
  for (size_t w : want) {
    // Stops the test before d[off] could read past the end when an earlier length came out wrong.
    ASSERT_LT(off, d.size());
    uint8_t b = static_cast<uint8_t>(d[off]);
    size_t len, hdr;
    if (b < 128) {
      len = b;
      hdr = 1;
    } else {
      // Any definition of 128 bytes or more here has a two-byte length, so FE is the one
      // multi-byte prefix expected. The first message reads FE 01 2C, a length of 300, which with
      // its 3 header bytes makes the 303 in the table.
      ASSERT_EQ(b, 0xFE);
      len = (static_cast<uint8_t>(d[off + 1]) << 8) | static_cast<uint8_t>(d[off + 2]);
      hdr = 3;
    }
    EXPECT_EQ(hdr + len, w);
    off += hdr + len;
  }
  // The sizes in the table add up to 819, so the walk must end exactly at the end of the prefix,
  // with no bytes left over.
  EXPECT_EQ(off, d.size());
  // FE 01 2C is the length 300 and FF 81 is -65: a negative id marks a definition, here of type
  // 65. The id appears again as a positive FF 82 after the name, followed by 0x15, the count of 21
  // fields, and the first field, Ver, whose type 3 is written as 06.
  std::string head = Bytes({0xFE, 0x01, 0x2C, 0xFF, 0x81, 0x03, 0x01, 0x01, 0x0A}) + "clusterMsg" +
                     Bytes({0x01, 0xFF, 0x82, 0x00, 0x01, 0x15, 0x01, 0x03}) + "Ver" +
                     Bytes({0x01, 0x06, 0x00});
  EXPECT_EQ(Hex(d.substr(0, head.size())), Hex(head));
  // The third message, found after the first two of 303 and 30 bytes. 0x18 is its length of 24, FF
  // 85 is -67 and FF 86 is 67; the two 06 bytes are the element type 3 and the array length 3.
  std::string def67 = Bytes({0x18, 0xFF, 0x85, 0x01, 0x01, 0x01, 0x08}) + "[3]uint8" +
                      Bytes({0x01, 0xFF, 0x86, 0x00, 0x01, 0x06, 0x01, 0x06, 0x00, 0x00});
  EXPECT_EQ(Hex(d.substr(303 + 30, 25)), Hex(def67));
}

// A message with several fields left at zero, so that its encoding shows gaps in the field
// numbers. Other tests start from it and rely on its exact size, so a change here shifts their
// expected bytes and lengths.
clusterMsg WorkedPing() {
  clusterMsg m;
  m.Ver = 1;
  m.Port = 6359;
  m.CPort = 16359;
  m.Flags = 17;
  m.CurrentEpoch = 5;
  m.ConfigEpoch = 3;
  m.Sender = kName;
  return m;
}

TEST(ClusterCodec, WorkedPing) {
  std::string body = clusterMsgToBytes(WorkedPing());
  // The 3 is the value message's own length prefix, FE 08 46, which announces the 2118 bytes after
  // it.
  ASSERT_EQ(body.size(), CLUSTER_MSG_DEFS_LEN + 3 + 2118);
  // After the length and type id 65 (FF 82), each field is led by its distance from the last one
  // sent, so zero fields cost nothing but a larger step: 01 01 is Ver 1, 01 FE 18 D7 is Port 6359,
  // and 02 FE 3F E7 steps over the zero Pport to CPort 16359. Arrays are sent even when all zero:
  // MySlots as a count of 2048 and as many 00 bytes, Mflags as 03 00 00 00. The last 00 ends the
  // record.
  std::string want = Bytes({0xFE, 0x08, 0x46, 0xFF, 0x82, 0x01, 0x01, 0x01, 0xFE, 0x18, 0xD7, 0x02,
                            0xFE, 0x3F, 0xE7, 0x01, 0x11, 0x03, 0x05, 0x01, 0x03, 0x02, 0x28}) +
                     kName + Bytes({0x03, 0xFE, 0x08, 0x00}) + std::string(2048, '\0') +
                     Bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(Hex(body.substr(CLUSTER_MSG_DEFS_LEN)), Hex(want));

  clusterMsg back;
  std::string err;
  ASSERT_TRUE(DecodeClusterMsg(body, &back, &err)) << err;
  EXPECT_EQ(back.Port, 6359);
  EXPECT_EQ(back.CPort, 16359);
  EXPECT_EQ(back.Flags, 17);
  EXPECT_EQ(back.CurrentEpoch, 5u);
  EXPECT_EQ(back.ConfigEpoch, 3u);
  EXPECT_EQ(back.Sender, kName);
  // A record that was not sent must stay absent, not come back as an empty one; the two differ for
  // the receiver.
  EXPECT_FALSE(back.MsgDataPublish.has_value());
}

TEST(ClusterCodec, SlotBytesAbove127TakeTwoBytes) {
  clusterMsg m = WorkedPing();
  m.MySlots[0] = 0xFF;  // slots 0 to 7
  std::string body = clusterMsgToBytes(m);
  // Array elements are encoded as unsigned integers, not raw bytes, so 0xFF becomes FF FF. The
  // sequence is the step to MySlots, the count 2048 (FE 08 00), that first element and the 00 of
  // the next.
  std::string slotsHead = Bytes({0x03, 0xFE, 0x08, 0x00, 0xFF, 0xFF, 0x00});
  // The search starts after the definitions so that bytes there cannot match by chance.
  EXPECT_NE(body.find(slotsHead, CLUSTER_MSG_DEFS_LEN), std::string::npos);
  // One byte more than the plain ping's 2118, for the one slot byte above 127.
  EXPECT_EQ(body.size(), CLUSTER_MSG_DEFS_LEN + 3 + 2119);
}

TEST(ClusterCodec, EmptyPublishRecordIsSent) {
  clusterMsg m = WorkedPing();
  m.MsgType = 4;
  // Present but with each field at its default: presence alone must make the encoder send it,
  // unlike a zero number, which is left out.
  m.MsgDataPublish.emplace();
  std::string body = clusterMsgToBytes(m);
  // After Mflags (field 14): delta 3 to field 17, the empty record's 00,
  // then the message's own 00.
  EXPECT_EQ(Hex(body.substr(body.size() - 8)), "01 03 00 00 00 03 00 00");
  clusterMsg back;
  std::string err;
  ASSERT_TRUE(DecodeClusterMsg(body, &back, &err)) << err;
  ASSERT_TRUE(back.MsgDataPublish.has_value());
  EXPECT_EQ(back.MsgDataPublish->BulkData, "");
}

TEST(ClusterCodec, RoundTripEveryField) {
  clusterMsg m;
  m.Ver = 1;
  m.Port = 65535;
  m.Pport = 7000;
  m.CPort = 17000;
  m.Flags = 0xffff;
  m.MsgType = 7;
  m.Count = 2;
  m.CurrentEpoch = ~uint64_t{0};
  m.ConfigEpoch = 1ull << 40;
  m.Offset = 123456789;
  m.Sender = kName;
  m.Slaveof = std::string(40, 'b');
  m.MyIp = "::1";
  // The values wrap at 256 (index 37 gives 259, stored as 3), so they fall on both sides of 127
  // and exercise one-byte and two-byte elements alike.
  for (size_t i = 0; i < m.MySlots.size(); i++) m.MySlots[i] = static_cast<uint8_t>(i * 7);
  m.Mflags = {3, 0, 0};
  m.State = 1;
  for (int i = 0; i < 2; i++) {
    clusterMsgDataGossip g;
    g.NodeName = std::string(40, static_cast<char>('c' + i));
    g.PingSent = 0xffffffffu;
    g.PongReceived = 1700000000u + i;
    g.Ip = "10.0.0." + std::to_string(i);
    g.Port = 6359;
    g.Pport = 1;
    g.CPort = 16359;
    g.Flags = 8;
    m.MsgDataGossip.push_back(g);
  }
  m.MsgDataPublish = clusterMsgDataPublish{3, 5, "chanhello"};
  auto& u = m.MsgDataUpdate.emplace();
  u.ConfigEpoch = 9;
  u.NodeName = std::string(40, 'u');
  // The last byte of the bitmap, so an array cut short or shifted by one would show.
  u.Slots[2047] = 0x80;
  m.MsgDataFail = clusterMsgDataFail{std::string(40, 'f')};
  // Negative numbers check that these fields go through the signed encoding.
  m.MsgDataFailover = clusterFailoverRecordMsg{-5, 1700000000123, "1.2.3.4", -1, "x"};

  clusterMsg b;
  std::string err;
  ASSERT_TRUE(DecodeClusterMsg(clusterMsgToBytes(m), &b, &err)) << err;
  EXPECT_EQ(b.Port, m.Port);
  EXPECT_EQ(b.Pport, m.Pport);
  EXPECT_EQ(b.Flags, m.Flags);
  EXPECT_EQ(b.MsgType, m.MsgType);
  EXPECT_EQ(b.Count, m.Count);
  EXPECT_EQ(b.CurrentEpoch, m.CurrentEpoch);
  EXPECT_EQ(b.ConfigEpoch, m.ConfigEpoch);
  EXPECT_EQ(b.Offset, m.Offset);
  EXPECT_EQ(b.Slaveof, m.Slaveof);
  EXPECT_EQ(b.MyIp, m.MyIp);
  EXPECT_EQ(b.MySlots, m.MySlots);
  EXPECT_EQ(b.Mflags, m.Mflags);
  EXPECT_EQ(b.State, 1);
  ASSERT_EQ(b.MsgDataGossip.size(), 2u);
  EXPECT_EQ(b.MsgDataGossip[1].NodeName, m.MsgDataGossip[1].NodeName);
  EXPECT_EQ(b.MsgDataGossip[0].PingSent, 0xffffffffu);
  EXPECT_EQ(b.MsgDataGossip[1].PongReceived, 1700000001u);
  EXPECT_EQ(b.MsgDataGossip[1].Ip, "10.0.0.1");
  EXPECT_EQ(b.MsgDataGossip[0].Flags, 8);
  // Stops here if a record is absent, since the checks below dereference all four.
  ASSERT_TRUE(b.MsgDataPublish && b.MsgDataUpdate && b.MsgDataFail && b.MsgDataFailover);
  EXPECT_EQ(b.MsgDataPublish->BulkData, "chanhello");
  EXPECT_EQ(b.MsgDataPublish->ChannelLen, 3u);
  EXPECT_EQ(b.MsgDataUpdate->Slots, u.Slots);
  EXPECT_EQ(b.MsgDataUpdate->ConfigEpoch, 9u);
  EXPECT_EQ(b.MsgDataFail->NodeName, std::string(40, 'f'));
  EXPECT_EQ(b.MsgDataFailover->BeginTime, -5);
  EXPECT_EQ(b.MsgDataFailover->EndTime, 1700000000123);
  EXPECT_EQ(b.MsgDataFailover->FaultPort, -1);
  EXPECT_EQ(b.MsgDataFailover->Name, "x");
}

TEST(ClusterCodec, FrameHeader) {
  // The first four bytes are the ASCII letters RCmb. The length follows low byte first, the
  // reverse of the integers inside the body, and the fixture's Sent reads it in the same order.
  auto h = clusterBuildMessageHeader(0x01020304);
  EXPECT_EQ(Hex(std::string_view(h.data(), h.size())), "52 43 6D 62 04 03 02 01");
}

// A body built by hand: its own definitions and value.
struct BodyBuilder {
  std::string out;

  // The length prefix covers the id as well as the payload, so the id has to be encoded before the
  // length is known. A positive id introduces a value, a negative one a definition.
  static void message(std::string* out, int64_t id, const std::string& payload) {
    std::string b;
    PutSvarint(&b, id);
    b += payload;
    PutUvarint(out, b.size());
    *out += b;
  }
  static std::string text(std::string_view s) {
    std::string o;
    PutUvarint(&o, s.size());
    o += s;
    return o;
  }
  // Writes the definition of a record type. `fields` pairs each name with its type id, and their
  // order sets the field numbers that values step through. A type id that is not built in needs
  // its own definition in the body too.
  void record(int64_t id, std::vector<std::pair<std::string, int64_t>> fields) {
    // 03 steps to the record form of a definition (an array uses 01), and 01 enters the part that
    // holds its name and id. The 02 added next steps over the name, which is left out, to the id.
    std::string p = Bytes({0x03, 0x01});
    p += Bytes({0x02});
    PutSvarint(&p, id);
    // 00 closes the name and id part; 01 moves on to the field list, which starts with its count.
    p += Bytes({0x00, 0x01});
    PutUvarint(&p, fields.size());
    for (auto& [name, type] : fields) {
      p += Bytes({0x01}) + text(name) + Bytes({0x01});
      PutSvarint(&p, type);
      p += Bytes({0x00});
    }
    // One 00 ends the record form, the other the definition around it.
    p += Bytes({0x00, 0x00});
    message(&out, -id, p);
  }
  // Same layout as record, with the element type and the length in place of the field list. The
  // length is written as a signed integer, so 3 goes out as 06.
  void array(int64_t id, int64_t elem, int64_t len) {
    std::string p = Bytes({0x01, 0x01, 0x02});
    PutSvarint(&p, id);
    p += Bytes({0x00, 0x01});
    PutSvarint(&p, elem);
    p += Bytes({0x01});
    PutSvarint(&p, len);
    p += Bytes({0x00, 0x00});
    message(&out, -id, p);
  }
  // `fields` must already hold the steps, the values and the closing 00; nothing is added but the
  // id and the length.
  void value(int64_t id, const std::string& fields) { message(&out, id, fields); }
};

TEST(ClusterCodec, ForeignBodyWithExtraFieldDecodes) {
  // A peer's message record with a field we don't know, a reordered
  // layout and other type ids.
  BodyBuilder b;
  b.array(100, 3, 3);
  // Type ids 3 and 6 are the built-in unsigned integer and string. Fields are matched by name, so
  // neither the ids 90 and 100 nor the order needs to agree with our own definitions.
  b.record(90, {{"Ver", 3}, {"Extra", 100}, {"Other", 6}, {"Sender", 6}, {"Port", 3}});
  std::string v;
  v += Bytes({0x01, 0x01});                            // Ver 1
  v += Bytes({0x01, 0x03, 0x01, 0x02, 0x03});          // Extra [1 2 3], skipped
  v += Bytes({0x01}) + BodyBuilder::text("ignored");   // Other, skipped
  v += Bytes({0x01}) + BodyBuilder::text(kName);       // Sender
  v += Bytes({0x01, 0xFE, 0x18, 0xD7});                // Port 6359
  v += Bytes({0x00});
  b.value(90, v);
  // The value message's length says where it ends, so the decoder has no need to look at what
  // follows.
  b.out += "trailing bytes are ignored";
  clusterMsg m;
  std::string err;
  ASSERT_TRUE(DecodeClusterMsg(b.out, &m, &err)) << err;
  EXPECT_EQ(m.Ver, 1);
  EXPECT_EQ(m.Sender, kName);
  EXPECT_EQ(m.Port, 6359);
  // A field the peer's record does not define keeps its default.
  EXPECT_EQ(m.CPort, 0);
}

TEST(ClusterCodec, MalformedBodiesFail) {
  auto valueOf = [](std::initializer_list<int> v) { return Bytes(v); };
  struct Case {
    const char* what;
    std::function<void(BodyBuilder&)> build;
  } cases[] = {
      {"reserved id", [](BodyBuilder& b) { b.record(63, {{"Ver", 3}}); }},
      {"repeated id",
       [](BodyBuilder& b) {
         b.record(90, {{"Ver", 3}});
         b.record(90, {{"Ver", 3}});
       }},
      {"kind mismatch",
       [&](BodyBuilder& b) {
         // Ver is declared as a string here while ours is a number; the value itself, a one-letter
         // string, is well formed.
         b.record(90, {{"Ver", 6}});
         b.value(90, valueOf({0x01, 0x01, 0x41, 0x00}));
       }},
      {"signed for unsigned",
       [&](BodyBuilder& b) {
         b.record(90, {{"Ver", 2}});
         // 02 is a valid signed 1, so it is the declared type and not the number that has to be
         // refused.
         b.value(90, valueOf({0x01, 0x02, 0x00}));
       }},
      {"too wide",
       [&](BodyBuilder& b) {
         b.record(90, {{"Ver", 3}});
         // FD announces three bytes, 01 11 70, which make 70000: more than 16 bits can hold.
         b.value(90, valueOf({0x01, 0xFD, 0x01, 0x11, 0x70, 0x00}));
       }},
      {"array length",
       [&](BodyBuilder& b) {
         b.array(91, 3, 4);
         b.record(90, {{"Mflags", 91}});
         // The value agrees with its own definition, four elements, but Mflags holds three.
         b.value(90, valueOf({0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}));
       }},
      {"byte out of range",
       [&](BodyBuilder& b) {
         b.array(91, 3, 3);
         b.record(90, {{"Mflags", 91}});
         // FE 01 00 is 256, one more than a byte can hold, as the first of three elements.
         b.value(90, valueOf({0x01, 0x03, 0xFE, 0x01, 0x00, 0x00, 0x00, 0x00}));
       }},
      {"no common field",
       [&](BodyBuilder& b) {
         b.record(90, {{"Nothing", 3}});
         // The body is well formed; it fails because it shares no field name with our message.
         b.value(90, valueOf({0x01, 0x01, 0x00}));
       }},
      {"field number out of range",
       [&](BodyBuilder& b) {
         b.record(90, {{"Ver", 3}});
         // A step of 2 leads to a second field, but the record defines only one.
         b.value(90, valueOf({0x02, 0x01, 0x00}));
       }},
      {"undefined type",
       [&](BodyBuilder& b) {
         // Type 95 is never defined, so the decoder cannot tell how long the value of X is, not
         // even to skip it.
         b.record(90, {{"Ver", 3}, {"X", 95}});
         b.value(90, valueOf({0x02, 0x01, 0x00}));
       }},
      {"value missing", [&](BodyBuilder& b) { b.record(90, {{"Ver", 3}}); }},
      {"empty body", [](BodyBuilder&) {}},
      {"string past the end",
       [&](BodyBuilder& b) {
         b.record(90, {{"Sender", 6}});
         // 7F claims 127 characters where only two bytes are left.
         b.value(90, valueOf({0x01, 0x7F, 0x41, 0x00}));
       }},
  };
  for (auto& c : cases) {
    BodyBuilder b;
    c.build(b);
    clusterMsg m;
    std::string err;
    EXPECT_FALSE(DecodeClusterMsg(b.out, &m, &err)) << c.what;
    EXPECT_FALSE(err.empty()) << c.what;
  }
}

TEST(ClusterCodec, EveryTruncationFails) {
  clusterMsg m = WorkedPing();
  m.MsgDataGossip.resize(2);
  m.MsgDataGossip[0].NodeName = kName;
  m.MsgDataFail = clusterMsgDataFail{kName};
  std::string body = clusterMsgToBytes(m);
  // Prefixes are tried one byte at a time through the 819 bytes of definitions and into the value,
  // then every 37 bytes to keep the run short over the slot bytes. A cut exactly between two
  // definitions must fail too, as no value follows.
  for (size_t n = 0; n < body.size(); n += (n < 900 ? 1 : 37)) {
    clusterMsg out;
    std::string err;
    EXPECT_FALSE(DecodeClusterMsg(std::string_view(body).substr(0, n), &out, &err)) << n;
  }
}

// Random damage to valid bodies: the decoder answers, never crashes, and
// what it accepts encodes again.
TEST(ClusterCodec, FuzzDecoder) {
  // The fixed seed makes each run damage the bodies in the same way, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  clusterMsg base = WorkedPing();
  base.MsgDataGossip.resize(3);
  base.MsgDataPublish = clusterMsgDataPublish{1, 1, "ab"};
  std::string body = clusterMsgToBytes(base);
  int accepted = 0, refused = 0;
  for (int iter = 0; iter < 3000; iter++) {
    std::string b = body;
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; e++) {
      size_t pos = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[pos] = static_cast<char>(rng()); break;
        case 1: b.erase(pos, 1 + rng() % 4); break;
        default: b.insert(pos, 1, static_cast<char>(rng())); break;
      }
      // Keeps the next edit's rng() % b.size() from dividing by zero.
      if (b.empty()) b = "x";
    }
    clusterMsg m;
    std::string err;
    if (DecodeClusterMsg(b, &m, &err)) {
      accepted++;
      clusterMsg again;
      // Whatever the decoder accepts from a damaged body must come out of the encoder as a body it
      // accepts again.
      ASSERT_TRUE(DecodeClusterMsg(clusterMsgToBytes(m), &again, &err)) << err;
      EXPECT_EQ(again.Sender, m.Sender);
    } else {
      refused++;
      EXPECT_FALSE(err.empty());
    }
  }
  // Shows that the damage does reach the decoder's error paths; how many bodies are accepted is
  // left open.
  EXPECT_GT(refused, 0);
  EXPECT_EQ(accepted + refused, 3000);
}

}  // namespace
}  // namespace velk::engine
