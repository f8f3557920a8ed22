// DUMP, RESTORE and OBJECT through the request path of an in-process engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/persist/persist.h"
#include "engine/types/types_fixture.h"
#include "util/crc64.h"

namespace velk::engine {
namespace {

using testing::TypesTest;
using namespace std::string_literals;

// Uppercase hex pairs parted by single spaces, with no leading or trailing space. Iterating as
// unsigned char matters: a plain char of 0x80 or above could be negative, and ch >> 4 would then
// index outside the digit table.
std::string hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (!out.empty()) out += ' ';
    out += d[ch >> 4];
    out += d[ch & 15];
  }
  return out;
}

// A payload around a hand-made type byte and body.
std::string payload(std::string body) {
  // The trailer is ten bytes: the version 9 low byte first, then eight checksum bytes low byte
  // first. The explicit length 2 keeps the zero byte, which a plain C string conversion would
  // drop.
  body += std::string("\x09\x00", 2);
  // The checksum covers the body and the version bytes, so it has to be taken after the version is
  // appended and before its own bytes are.
  uint64_t crc = util::Crc64(0, body.data(), body.size());
  for (int i = 0; i < 8; i++) body.push_back(char(crc >> (8 * i)));
  return body;
}

// Strips the framing of a bulk reply. For "$5\r\nhello\r\n" nl is 2 and the size 11, so it takes
// 11 - 2 - 4 = 5 characters from offset 4. A null reply "$-1\r\n" comes out empty, because the
// start offset equals the size. Any other reply returns in angle brackets, so an error shows up in
// a failed comparison instead of passing for data.
std::string bulk(std::string_view reply) {
  size_t nl = reply.find("\r\n");
  if (reply.empty() || reply[0] != '$' || nl == std::string_view::npos) return "<" + std::string(reply) + ">";
  return std::string(reply.substr(nl + 2, reply.size() - nl - 4));
}

struct Dump : TypesTest {
  std::string DumpOf(const std::string& key) { return bulk(Run({"DUMP", key})); }
  uint8_t TypeByte(const std::string& key) { return uint8_t(DumpOf(key)[0]); }
  // Sends a TTL of 0, meaning no expiry, and returns the raw reply. Options such as REPLACE go in
  // extra, since they must follow the payload.
  std::string Restore(const std::string& key, const std::string& p, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"RESTORE", key, "0", p};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
};

TEST_F(Dump, PayloadBytes) {
  Run({"SET", "k", "hello"});
  // Type 00, length 05, the five characters, version 09 00, then the checksum low byte first.
  EXPECT_EQ(hex(DumpOf("k")), "00 05 68 65 6C 6C 6F 09 00 B3 80 8E BA 31 B2 43 BB");
  Run({"SET", "k", "0"});
  // A value that reads as a small integer is stored as C0 and one byte holding the number, not as
  // a length and text.
  EXPECT_EQ(hex(DumpOf("k")), "00 C0 00 09 00 48 B2 F6 B4 AC D6 60 B9");
  EXPECT_EQ(Run({"DUMP", "missing"}), "$-1\r\n");
}

TEST_F(Dump, TypeBytes) {
  Run({"RPUSH", "list", "a", "b"});
  Run({"HSET", "small", "f", "v"});
  // 513 fields is one more than the compact form holds (ConversionThresholds pins 512 as the
  // last), so this hash dumps as type 4 while the one-field hash dumps as 13.
  for (int i = 0; i < 513; i++) Run({"HSET", "big", "f" + std::to_string(i), "v"});
  Run({"SADD", "ints", "1", "2"});
  Run({"SADD", "strs", "a", "b"});
  Run({"ZADD", "z", "1", "a"});
  Run({"PFADD", "hll", "a", "b"});
  Run({"XADD", "s", "1-1", "f", "v"});
  struct Case {
    const char* key;
    int code;
  } cases[] = {{"list", 14}, {"small", 13}, {"big", 4}, {"ints", 11}, {"strs", 2},
               {"z", 5},     {"hll", 0},    {"s", 15}};
  // The counter made by PFADD has no type of its own: it dumps as 0, like a plain string.
  for (const auto& c : cases) EXPECT_EQ(TypeByte(c.key), c.code) << c.key;
}

// Every kind round-trips under a new name to an equal value.
TEST_F(Dump, RoundTripEveryKind) {
  std::string big(100, 'x');
  struct Case {
    std::vector<std::vector<std::string>> fill;
    std::vector<std::string> read;  // read command with the key at position 1
  } cases[] = {
      {{{"SET", "k", "some string value that is long enough to compress compress compress"}}, {"GET", "k"}},
      {{{"SET", "k", "-123456"}}, {"GET", "k"}},
      {{{"SET", "k", "12345678901234"}}, {"GET", "k"}},
      {{{"RPUSH", "k", "a", "1", "-5", big, "300000"}}, {"LRANGE", "k", "0", "-1"}},
      {{{"HSET", "k", "f", "v", "n", "12"}}, {"HGETALL", "k"}},
      {{{"HSET", "k", "f", big}}, {"HGETALL", "k"}},
      {{{"SADD", "k", "1", "-7", "100000"}}, {"SMEMBERS", "k"}},
      {{{"SADD", "k", "x", "y", "3"}}, {"SMEMBERS", "k"}},
      {{{"ZADD", "k", "1.5", "a", "-2", "b", "inf", "c"}}, {"ZRANGE", "k", "0", "-1", "WITHSCORES"}},
      {{{"PFADD", "k", "a", "b", "c"}}, {"PFCOUNT", "k"}},
      {{{"XADD", "k", "1-1", "f", "v"}, {"XADD", "k", "2-1", "g", "w"}, {"XGROUP", "CREATE", "k", "g1", "0"},
        {"XREADGROUP", "GROUP", "g1", "alice", "COUNT", "1", "STREAMS", "k", ">"}},
       {"XPENDING", "k", "g1"}},
      {{{"XADD", "k", "1-0", "a", "1"}, {"XADD", "k", "2-0", "a", "2"}, {"XADD", "k", "3-0", "a", "3"},
        {"XDEL", "k", "3-0"}, {"XSETID", "k", "2-0"}, {"XADD", "k", "2-1", "a", "4"}},
       {"XRANGE", "k", "-", "+"}},
  };
  for (const auto& c : cases) {
    // The rows share both key names, and Restore without REPLACE is refused on an existing key, so
    // both must go before each row.
    Run({"DEL", "k", "k2"});
    for (const auto& cmd : c.fill) Run(cmd);
    std::string p = DumpOf("k");
    ASSERT_EQ(Restore("k2", p), "+OK\r\n") << c.read[0];
    auto read2 = c.read;
    read2[1] = "k2";
    std::string a = Run(c.read), b = Run(read2);
    // Sets and hashes promise no member order, so the characters of both replies are sorted before
    // comparing. This proves that the same bytes came back, not how they were grouped into
    // members.
    if (c.read[0] == "SMEMBERS" || c.read[0] == "HGETALL") {
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
    }
    EXPECT_EQ(a, b) << c.read[0];
    EXPECT_EQ(Run({"TYPE", "k"}), Run({"TYPE", "k2"}));
    // Equal values are not enough: the restored key must also land in the same internal encoding
    // as its source.
    EXPECT_EQ(Run({"OBJECT", "ENCODING", "k"}), Run({"OBJECT", "ENCODING", "k2"})) << c.read[0];
  }
}

TEST_F(Dump, StreamGroupsSurvive) {
  Run({"XADD", "s", "1-1", "f", "v"});
  Run({"XADD", "s", "1-2", "f", "v"});
  Run({"XGROUP", "CREATE", "s", "g", "0"});
  Run({"XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", ">"});
  Run({"XGROUP", "CREATECONSUMER", "s", "g", "bob"});
  ASSERT_EQ(Restore("s2", DumpOf("s")), "+OK\r\n");
  // Compares only the length of the two replies. The claim below is what tests the restored group
  // state itself.
  EXPECT_EQ(Run({"XINFO", "GROUPS", "s2"}).size(), Run({"XINFO", "GROUPS", "s"}).size());
  // Claiming through the consumer list moves the shared pending record.
  EXPECT_NE(Run({"XCLAIM", "s2", "g", "bob", "0", "1-1"}).find("1-1"), std::string::npos);
  // Alice read both entries, and Bob then claimed 1-1 alone. His pending list must therefore show
  // 1-1 and not 1-2, which stays with Alice.
  std::string pending = Run({"XPENDING", "s2", "g", "-", "+", "10", "bob"});
  EXPECT_NE(pending.find("1-1"), std::string::npos);
  EXPECT_EQ(pending.find("1-2"), std::string::npos);
}

TEST_F(Dump, RestoreRefusalsInOrder) {
  Run({"SET", "k", "v"});
  std::string p = DumpOf("k");
  std::string bad = p;
  // Flips a bit in the length byte and leaves the trailer alone, so the stored checksum no longer
  // matches.
  bad[1] ^= 1;
  // The row on the existing key k has a bad TTL and a junk payload as well, yet expects BUSYKEY:
  // the key check comes before both. The rows built with payload() carry a valid trailer, so their
  // refusal comes from the body. The nine-byte row is shorter than the trailer alone.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"RESTORE", "n", "0", p, "IDLETIME", "1", "FREQ", "1"}, "-ERR syntax error\r\n"},
      {{"RESTORE", "n", "0", p, "FREQ"}, "-ERR syntax error\r\n"},
      {{"RESTORE", "n", "0", p, "BOGUS"}, "-ERR syntax error\r\n"},
      {{"RESTORE", "n", "0", p, "FREQ", "256"}, "-ERR Invalid FREQ value, must be >= 0 and <= 255\r\n"},
      {{"RESTORE", "n", "0", p, "FREQ", "-1"}, "-ERR Invalid FREQ value, must be >= 0 and <= 255\r\n"},
      {{"RESTORE", "n", "0", p, "IDLETIME", "-1"}, "-ERR Invalid IDLETIME value, must be >= 0\r\n"},
      {{"RESTORE", "n", "0", p, "IDLETIME", "x"}, "-ERR value is not an integer or out of range\r\n"},
      {{"RESTORE", "k", "x", "junk"}, "-BUSYKEY Target key name already exists.\r\n"},
      {{"RESTORE", "n", "x", p}, "-ERR value is not an integer or out of range\r\n"},
      {{"RESTORE", "n", "-1", p}, "-ERR Invalid TTL value, must be >= 0\r\n"},
      {{"RESTORE", "n", "0", bad}, "-ERR DUMP payload version or checksum are wrong\r\n"},
      {{"RESTORE", "n", "0", p.substr(0, 9)}, "-ERR DUMP payload version or checksum are wrong\r\n"},
      {{"RESTORE", "n", "0", payload(std::string("\x06\x00", 2))}, "-ERR Bad data format\r\n"},
      {{"RESTORE", "n", "0", payload(std::string("\x08\x00", 2))}, "-ERR Bad data format\r\n"},
      {{"RESTORE", "n", "0", payload("\x10")}, "-ERR Bad data format\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.args), c.want) << c.args[3].size() << " " << c.args.back();
  // None of the refused commands may leave a key behind.
  EXPECT_EQ(Run({"EXISTS", "n"}), ":0\r\n");
  // A later version is refused too.
  std::string v10 = "\x00\x01x\x0a\x00"s;
  // payload() always writes version 9, so this trailer is built by hand. The checksum is right for
  // version 10, which leaves the version as the only ground for refusal.
  uint64_t crc = util::Crc64(0, v10.data(), v10.size());
  for (int i = 0; i < 8; i++) v10.push_back(char(crc >> (8 * i)));
  EXPECT_EQ(Restore("n", v10), "-ERR DUMP payload version or checksum are wrong\r\n");
}

TEST_F(Dump, RestoreTtlReplaceAndPastExpiry) {
  Run({"SET", "k", "v"});
  std::string p = DumpOf("k");
  EXPECT_EQ(Run({"RESTORE", "n", "100000", p}), "+OK\r\n");
  std::string pttl = Run({"PTTL", "n"});
  // substr(1) drops the ':' of the integer reply and stoll stops at the line end. The bound leaves
  // ten seconds of slack for a slow run.
  EXPECT_GT(std::stoll(pttl.substr(1)), 90000);
  // With ABSTTL the number is a Unix time in milliseconds, so 1 lies far in the past. The command
  // still answers OK, but no key appears.
  EXPECT_EQ(Run({"RESTORE", "a", "1", p, "ABSTTL"}), "+OK\r\n");
  EXPECT_EQ(Run({"EXISTS", "a"}), ":0\r\n");
  // With REPLACE an expiry in the past also removes the key that was there.
  EXPECT_EQ(Run({"RESTORE", "k", "1", p, "ABSTTL", "REPLACE"}), "+OK\r\n");
  EXPECT_EQ(Run({"EXISTS", "k"}), ":0\r\n");
  Run({"SET", "k", "old"});
  EXPECT_EQ(Restore("k", p, {"REPLACE"}), "+OK\r\n");
  EXPECT_EQ(Run({"GET", "k"}), "$1\r\nv\r\n");
  // A payload that does not decode leaves the old key.
  EXPECT_EQ(Restore("k", payload(std::string("\x01\x05", 2)), {"REPLACE"}), "-ERR Bad data format\r\n");
  // The refused body declares a list of five entries and holds none. Decoding has to fail before
  // the old value is dropped, or REPLACE would lose data on a bad payload.
  EXPECT_EQ(Run({"GET", "k"}), "$1\r\nv\r\n");
}

TEST_F(Dump, ObjectReplies) {
  Run({"SET", "s", "abc"});
  Run({"HSET", "h", "f", "v"});
  Run({"RPUSH", "l", "a"});
  Run({"SADD", "i", "1"});
  Run({"XADD", "x", "1-1", "f", "v"});
  // The two FREQ rows fix an order: a missing key gives a null reply, and only an existing key
  // reaches the policy error. HELP is accepted only without a further argument.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"OBJECT", "ENCODING", "s"}, "$3\r\nraw\r\n"},
      {{"OBJECT", "ENCODING", "h"}, "$7\r\nziplist\r\n"},
      {{"OBJECT", "ENCODING", "l"}, "$9\r\nquicklist\r\n"},
      {{"OBJECT", "ENCODING", "i"}, "$6\r\nintset\r\n"},
      {{"OBJECT", "ENCODING", "x"}, "$6\r\nstream\r\n"},
      {{"OBJECT", "encoding", "missing"}, "$-1\r\n"},
      {{"OBJECT", "FREQ", "missing"}, "$-1\r\n"},
      {{"OBJECT", "IDLETIME", "s"}, ":0\r\n"},
      {{"OBJECT", "FREQ", "s"},
       "-ERR An LFU maxmemory policy is not selected, access frequency not tracked. Please note that when "
       "switching between policies at runtime LRU and LFU data will take some time to adjust.\r\n"},
      {{"OBJECT", "ENCODING"}, "-ERR Unknown subcommand or wrong number of arguments for 'ENCODING'. Try OBJECT HELP.\r\n"},
      {{"OBJECT", "REFCOUNT", "s"}, "-ERR Unknown subcommand or wrong number of arguments for 'REFCOUNT'. Try OBJECT HELP.\r\n"},
      {{"OBJECT", "HELP", "x"}, "-ERR Unknown subcommand or wrong number of arguments for 'HELP'. Try OBJECT HELP.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.args), c.want) << c.args[1];
  std::string help = Run({"OBJECT", "HELP"});
  EXPECT_NE(help.find("ENCODING <key>"), std::string::npos);
  EXPECT_NE(help.find("    <key>."), std::string::npos);
}

TEST_F(Dump, ObjectFrequencyUnderLfu) {
  Run({"SET", "s", "abc"});
  // FREQ answers only under an LFU policy, and IDLETIME then gives the error instead. The change
  // is published and the keyspace settings reset before any reply depends on it.
  cf->MaxMemoryPolicy = define::MAXMEMORY_ALLKEYS_LFU;
  conf::PublishConf(cf);
  ResetKeyspaceSettings();
  EXPECT_EQ(Run({"OBJECT", "FREQ", "s"}).substr(0, 1), ":");
  EXPECT_EQ(Run({"OBJECT", "IDLETIME", "s"}).substr(0, 20), "-ERR An LFU maxmemor");
  std::string p = DumpOf("s");
  EXPECT_EQ(Restore("t", p, {"FREQ", "77"}), "+OK\r\n");
  EXPECT_EQ(Run({"OBJECT", "FREQ", "t"}), ":77\r\n");
  // Puts the no-eviction policy back by the same three steps.
  cf->MaxMemoryPolicy = define::MAXMEMORY_NO_EVICTION;
  conf::PublishConf(cf);
  ResetKeyspaceSettings();
}

// Hand-made bodies for the load rules.
TEST_F(Dump, LoadRules) {
  // Each body is a type byte, a length or count, then the elements. The s suffix keeps embedded
  // zero bytes. Literals are split where a hex digit follows an escape, since "\x01" "5" written
  // as one would read as a single escape. In the first row 02 is the set type, 02 the count, then
  // "5" and "abc"; "abc" is no integer, so an intset is ruled out.
  struct Case {
    std::string body;
    std::string want;  // "" for "Bad data format", else the encoding
  } cases[] = {
      {"\x02\x02\x01" "5\x03" "abc"s, "hashtable"},
      {"\x02\x03\xC0\x01\xC0\x02\xC0\x03"s, "intset"},
      {"\x02\x02\x03" "007\x01x"s, "hashtable"},
      {"\x02\x02\xC0\x04\xC0\x04"s, ""},            // an integer twice
      {"\x02\x02\x01x\x01x"s, "hashtable"},          // a member twice is ignored
      {"\x05\x02\x01" "a\x00\x00\x00\x00\x00\x00\xf0\x3f\x01" "a\x00\x00\x00\x00\x00\x00\xf0\x3f"s, ""},
      {"\x04\x02\x01" "f\x01v\x01" "f\x01w"s, ""},   // a field twice
      {"\x03\x01\x01" "a\x03" "1.5"s, "skiplist"},
      {"\x03\x01\x01" "a\xfd"s, ""},                 // NaN score
      {"\x01\x02\x01" "a\x01" "b"s, "linkedlist"},
      {"\x01\x00"s, ""},                             // empty collection
      {"\x00\x82"s, ""},                             // length first byte 0x82
      {"\x00\xC4"s, ""},                             // string form 4
      {"\x00\x05" "ab"s, ""},                        // short string
      {"\x0B\x05" "\x02\x00\x00\x00\x01"s, ""},      // intset shorter than its header
  };
  int i = 0;
  for (const auto& c : cases) {
    // A fresh key for each row keeps BUSYKEY out of the way. The number is the row index, which
    // the checks after the loop rely on.
    std::string key = "lr" + std::to_string(i++);
    std::string got = Restore(key, payload(c.body));
    if (c.want.empty()) {
      EXPECT_EQ(got, "-ERR Bad data format\r\n") << hex(c.body);
    } else {
      ASSERT_EQ(got, "+OK\r\n") << hex(c.body);
      EXPECT_EQ(bulk(Run({"OBJECT", "ENCODING", key})), c.want) << hex(c.body);
    }
  }
  // Row 2 holds the text "007". It must stay text: read as the integer 7 it would lose its zeros.
  EXPECT_EQ(Run({"SMEMBERS", "lr2"}).find("007") != std::string::npos, true);
  // Row 4 lists "x" twice, and the repeat is dropped rather than counted.
  EXPECT_EQ(Run({"SCARD", "lr4"}), ":1\r\n");
}

TEST_F(Dump, ConversionThresholds) {
  // Length prefix: one byte below 64, otherwise 0x40 plus the high six bits, then the low byte.
  // 513 is 0x0201 and becomes 42 01. Good only below 16384, where the high part would run into the
  // marker bits.
  auto len = [](size_t n) {
    return n < 64 ? std::string(1, char(n)) : std::string{char(0x40 | (n >> 8)), char(n & 0xff)};
  };
  // Writes the plain field and value form, type 4, whatever the size. Only the first value gets
  // vlen bytes, so one long value can be tested in a small hash.
  auto hashBody = [&](int pairs, size_t vlen) {
    std::string b = "\x04" + len(size_t(pairs));
    for (int i = 0; i < pairs; i++) {
      std::string f = "f" + std::to_string(i);
      std::string v(i == 0 ? vlen : 1, 'v');
      b += len(f.size()) + f + len(v.size()) + v;
    }
    return b;
  };
  ASSERT_EQ(Restore("h512", payload(hashBody(512, 1))), "+OK\r\n");
  EXPECT_EQ(bulk(Run({"OBJECT", "ENCODING", "h512"})), "ziplist");
  ASSERT_EQ(Restore("h513", payload(hashBody(513, 1))), "+OK\r\n");
  EXPECT_EQ(bulk(Run({"OBJECT", "ENCODING", "h513"})), "hashtable");
  // Three pairs are well within the count limit, so the single 65-byte value alone forces the
  // table.
  ASSERT_EQ(Restore("h65", payload(hashBody(3, 65))), "+OK\r\n");
  EXPECT_EQ(bulk(Run({"OBJECT", "ENCODING", "h65"})), "hashtable");
  EXPECT_EQ(Run({"HLEN", "h65"}), ":3\r\n");
  // An intset record of 513 members loads as a table.
  std::string is;
  is += std::string("\x02\x00\x00\x00", 4);
  is += char(513 & 0xff);
  is += char(513 >> 8);
  is += std::string("\x00\x00", 2);
  // The header above gives a member width of 2 and the count 513, four bytes each, low byte first.
  // The members follow in ascending order, two bytes each.
  for (int i = 0; i < 513; i++) {
    is += char(i & 0xff);
    is += char(i >> 8);
  }
  std::string body = "\x0b";
  // The record is 8 + 513 * 2 = 1034 bytes, 0x040A, so the two-byte length prefix is 44 0A.
  body += char(0x40 | (is.size() >> 8));
  body += char(is.size() & 0xff);
  body += is;
  ASSERT_EQ(Restore("i513", payload(body)), "+OK\r\n");
  EXPECT_EQ(bulk(Run({"OBJECT", "ENCODING", "i513"})), "hashtable");
  EXPECT_EQ(Run({"SCARD", "i513"}), ":513\r\n");
}

TEST_F(Dump, QuicklistImmediateIntegers) {
  // One ziplist node with the entries 0 (0xF1) and 12 (0xFD).
  std::string zl = std::string("\x0f\x00\x00\x00\x0c\x00\x00\x00\x02\x00", 10) + std::string("\x00\xf1\x02\xfd\xff", 5);
  // Type 0x0E with one node, followed by the node as a string. It is 15 bytes long, matching the
  // total in its own header, so one length byte is enough.
  std::string body = "\x0e\x01";
  body += char(zl.size());
  body += zl;
  ASSERT_EQ(Restore("q", payload(body)), "+OK\r\n");
  EXPECT_EQ(Run({"LRANGE", "q", "0", "-1"}), "*2\r\n$1\r\n0\r\n$2\r\n12\r\n");
}

TEST_F(Dump, HyperLogLogNeedsItsLayout) {
  // 17 bytes starting "HYLL" are not a valid counter: a string.
  std::string body = "\x00\x11" "HYLL"s + std::string(13, '\0');
  ASSERT_EQ(Restore("h", payload(body)), "+OK\r\n");
  EXPECT_EQ(Run({"TYPE", "h"}), "+string\r\n");
  Run({"PFADD", "real", "a"});
  // A real counter dumps under the same type byte as a string, and after loading it must still
  // count its one element.
  ASSERT_EQ(Restore("h2", DumpOf("real")), "+OK\r\n");
  EXPECT_EQ(Run({"PFCOUNT", "h2"}), ":1\r\n");
}

TEST_F(Dump, CompressedStrings) {
  cf->RdbCompression = true;
  conf::PublishConf(cf);
  Run({"SET", "a", std::string(20, 'a')});
  // 20 and 21 bytes straddle the limit: the shorter string keeps a plain length byte, the longer
  // is written in the compressed form marked C3.
  Run({"SET", "b", std::string(21, 'a')});
  EXPECT_EQ(uint8_t(DumpOf("a")[1]), 20);
  EXPECT_EQ(uint8_t(DumpOf("b")[1]), 0xC3);
  ASSERT_EQ(Restore("b2", DumpOf("b")), "+OK\r\n");
  EXPECT_EQ(Run({"GET", "b2"}), "$21\r\n" + std::string(21, 'a') + "\r\n");
  // The declared length must be what the data expands to.
  std::string p = DumpOf("b");
  // Cuts off the ten-byte trailer so that payload() can add a fresh one. The body is then 00, C3,
  // the compressed length, the expanded length and the data. Raising byte 3 from 21 to 22 leaves a
  // valid checksum over a wrong length.
  std::string body = p.substr(0, p.size() - 10);
  body[3] = char(body[3] + 1);
  EXPECT_EQ(Restore("b3", payload(body)), "-ERR Bad data format\r\n");
}

// Mutated valid payloads, checksum fixed: each is accepted or refused as
// "Bad data format", and an accepted value serves its read commands.
TEST_F(Dump, MutatedPayloads) {
  Run({"SET", "m-str", std::string(40, 'q') + "tail"});
  Run({"RPUSH", "m-list", "a", "12", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"});
  Run({"HSET", "m-zh", "f", "v", "g", "100"});
  for (int i = 0; i < 70; i++) Run({"HSET", "m-hh", "f" + std::to_string(i), std::string(70, 'x')});
  Run({"SADD", "m-is", "1", "2", "70000"});
  Run({"SADD", "m-hs", "a", "b", "c"});
  Run({"ZADD", "m-z", "1", "a", "2.5", "b"});
  Run({"PFADD", "m-hll", "a", "b", "c"});
  Run({"XADD", "m-x", "1-1", "f", "v", "g", "w"});
  Run({"XADD", "m-x", "1-2", "f", "v", "g", "w"});
  Run({"XGROUP", "CREATE", "m-x", "grp", "0"});
  Run({"XREADGROUP", "GROUP", "grp", "c1", "COUNT", "1", "STREAMS", "m-x", ">"});
  // Rows of one word get the key appended. The others hold an empty placeholder at position 1 for
  // it.
  const std::vector<std::vector<std::string>> reads = {
      {"GET"}, {"LRANGE", "", "0", "-1"}, {"HGETALL"}, {"SMEMBERS"}, {"ZRANGE", "", "0", "-1", "WITHSCORES"},
      {"PFCOUNT"}, {"XRANGE", "", "-", "+"}, {"XINFO", "STREAM", ""}, {"XPENDING", "", "grp"},
      {"LLEN"}, {"HLEN"}, {"SCARD"}, {"ZCARD"}, {"STRLEN"}, {"XLEN"}};
  // A fixed seed makes every run try the same mutations, so a failure can be repeated.
  uint64_t seed = 12345;
  auto rnd = [&seed](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  int accepted = 0, refused = 0;
  for (std::string key : {"m-str", "m-list", "m-zh", "m-hh", "m-is", "m-hs", "m-z", "m-hll", "m-x"}) {
    std::string p = DumpOf(key);
    std::string body = p.substr(0, p.size() - 10);
    for (int round = 0; round < 250; round++) {
      std::string m = body;
      int edits = 1 + int(rnd(3));
      // Erasing can empty the body. The check ends the edits then, since rnd(0) would divide by
      // zero.
      for (int e = 0; e < edits && !m.empty(); e++) {
        size_t at = rnd(m.size());
        switch (rnd(4)) {
          case 0: m[at] = char(rnd(256)); break;
          case 1: m[at] = char(m[at] ^ (1 << rnd(8))); break;
          // Removes one to four bytes; near the end erase stops at the last one.
          case 2: m.erase(at, 1 + rnd(4)); break;
          default: m.insert(at, 1, char(rnd(256))); break;
        }
      }
      std::string got = Restore("mut", payload(m), {"REPLACE"});
      if (got == "-ERR Bad data format\r\n") {
        refused++;
        continue;
      }
      ASSERT_EQ(got, "+OK\r\n") << key << " " << hex(m);
      accepted++;
      // An edit may change the type byte, so the kind of the accepted value is unknown and every
      // read is tried. A wrong-type error is a fine answer here; the test asks only that some
      // reply comes back.
      for (auto r : reads) {
        if (r.size() == 1) r.push_back("mut");
        else r[1] = "mut";
        std::string out = Run(r);
        EXPECT_FALSE(out.empty()) << r[0];
      }
      Run({"DEL", "mut"});
    }
  }
  // Both outcomes must occur, or the loop would be exercising only one side of the decoder.
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace velk::engine
