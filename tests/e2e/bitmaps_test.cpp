// Bit commands and STRALGO LCS over the wire, and a randomized comparison of
// SETBIT, GETBIT, BITCOUNT, BITPOS and BITFIELD with a byte-string model.
#include <random>
#include <string>
#include <vector>

#include "types_e2e.h"

namespace velk::test {
namespace {

using BitmapsE2E = TypesE2E;

// Also the expected reply when the bit value itself is bad: SETBIT k 0 2 below expects this text,
// although its offset is valid.
const char* kOffsetErr = "ERR<ERR bit offset is not an integer or out of range>";
// Expected for u64 and for the uppercase I8, so the type letter is case-sensitive, while OVERFLOW
// modes and BITOP names are accepted in either case.
const char* kTypeErr =
    "ERR<ERR Invalid bitfield type. Use something like i16 u8. Note that u64 is not supported but i64 is.>";

// Bit 0 is the most significant bit of byte 0, so setting bit 7 on a new key stores the byte 0x01.
// SETBIT replies with the previous bit. Offset 4294967296 is 2^32, one past the largest accepted
// offset.
TEST_F(BitmapsE2E, SetGetCountPos) {
  auto c = Connect();
  // The steps share keys, so their order matters. BITCOUNT foo -2 -1 covers "ar": 0x61 has 3 bits
  // set and 0x72 has 4, giving 7. BITPOS for a clear bit depends on whether an end is given: for
  // three 0xff bytes the reply is 24, the first bit past the string, but with an explicit end of
  // -1 it is -1.
  RunSteps(*c, {
      {{"SETBIT", "k", "7", "1"}, "0"},
      {{"GET", "k"}, "\"\x01\""},
      {{"GETBIT", "k", "7"}, "1"},
      {{"GETBIT", "k", "100"}, "0"},
      {{"SETBIT", "k", "7", "0"}, "1"},
      {{"SETBIT", "k", "4294967296", "1"}, kOffsetErr},
      {{"SETBIT", "k", "-1", "1"}, kOffsetErr},
      {{"SETBIT", "k", "0", "2"}, kOffsetErr},
      {{"GETBIT", "nokey", "3"}, "0"},
      {{"SET", "foo", "foobar"}, "OK"},
      {{"BITCOUNT", "foo"}, "26"},
      {{"BITCOUNT", "foo", "1", "1"}, "6"},
      {{"BITCOUNT", "foo", "-2", "-1"}, "7"},
      {{"BITCOUNT", "foo", "-1", "-2"}, "0"},
      {{"BITCOUNT", "foo", "0"}, "ERR<ERR syntax error>"},
      {{"BITCOUNT", "nokey", "0"}, "0"},
      {{"BITCOUNT", "foo", "a", "1"}, "ERR<ERR value is not an integer or out of range>"},
      {{"SET", "p", std::string("\xff\xf0\x00", 3)}, "OK"},
      {{"BITPOS", "p", "0"}, "12"},
      {{"BITPOS", "p", "1", "2"}, "-1"},
      {{"BITPOS", "p", "1", "-3", "-3"}, "0"},
      {{"BITPOS", "p", "2"}, "ERR<ERR The bit argument must be 1 or 0.>"},
      {{"BITPOS", "p", "1", "0", "1", "2"}, "ERR<ERR syntax error>"},
      {{"SET", "full", "\xff\xff\xff"}, "OK"},
      {{"BITPOS", "full", "0"}, "24"},
      {{"BITPOS", "full", "0", "0", "-1"}, "-1"},
      {{"BITPOS", "nokey", "0"}, "0"},
      {{"BITPOS", "nokey", "1"}, "-1"},
      {{"LPUSH", "list", "a"}, "1"},
      {{"SETBIT", "list", "1", "1"}, kWrongType},
      {{"GETBIT", "list", "1"}, kWrongType},
      {{"BITCOUNT", "list"}, kWrongType},
  });
}

// A shorter source is padded with zero bytes, so b acts as ff 00: f0 0f AND ff 00 gives f0 00, and
// XOR gives 0f 0f. The reply is the length of the stored result.
TEST_F(BitmapsE2E, BitOp) {
  auto c = Connect();
  c->Cmd({"SET", "a", std::string("\xf0\x0f", 2)});
  c->Cmd({"SET", "b", std::string("\xff", 1)});
  // Gives dest a value beforehand, so the last two steps show that an empty result removes the
  // destination key instead of leaving the old string.
  c->Cmd({"SET", "dest", "old"});
  c->Cmd({"LPUSH", "list", "x"});
  // Expected strings holding a zero byte are built with an explicit length, since a plain literal
  // would end at that byte. The 4 counts the two quotes and two data bytes.
  RunSteps(*c, {
      {{"BITOP", "AND", "r", "a", "b"}, "2"},
      {{"GET", "r"}, std::string("\"\xf0\x00\"", 4)},
      {{"BITOP", "or", "r", "a", "b"}, "2"},
      {{"GET", "r"}, "\"\xff\x0f\""},
      {{"BITOP", "XOR", "r", "a", "b"}, "2"},
      {{"GET", "r"}, std::string("\"\x0f\x0f\"", 4)},
      {{"BITOP", "NOT", "r", "a"}, "2"},
      {{"GET", "r"}, std::string("\"\x0f\xf0\"", 4)},
      {{"BITOP", "NOT", "r", "a", "b"}, "ERR<ERR BITOP NOT must be called with a single source key.>"},
      {{"BITOP", "NAND", "r", "a"}, "ERR<ERR syntax error>"},
      {{"BITOP", "AND", "r", "a", "list"}, kWrongType},
      {{"BITOP", "AND", "dest", "nokey1", "nokey2"}, "0"},
      {{"EXISTS", "dest"}, "0"},
  });
}

// For i8, 100 + 100 = 200 wraps to 200 - 256 = -56, saturates to 127, or under FAIL replies nil
// and leaves 100 stored. OVERFLOW adds no element to the reply array.
TEST_F(BitmapsE2E, BitFieldOverflowModes) {
  auto c = Connect();
  // The steps on u build on each other: 0 - 1 wraps to 255, SAT holds it there, wrap turns 265
  // into 9, and the failed SET keeps that 9 for the next SET to return. An offset written #N is
  // multiplied by the field width: u8 #2 starts at bit 16 and reads 0xab = 171, while i4 #4 reads
  // its upper half, 1010, as -6. Reads and rejected commands must not create g.
  RunSteps(*c, {
      {{"BITFIELD", "w", "SET", "i8", "0", "100", "INCRBY", "i8", "0", "100"}, "[0, -56]"},
      {{"BITFIELD", "s", "SET", "i8", "0", "100", "OVERFLOW", "SAT", "INCRBY", "i8", "0", "100"}, "[0, 127]"},
      {{"BITFIELD", "f", "SET", "i8", "0", "100", "OVERFLOW", "FAIL", "INCRBY", "i8", "0", "100"}, "[0, (nil)]"},
      {{"BITFIELD", "f", "GET", "i8", "0"}, "[100]"},
      {{"BITFIELD", "z", "OVERFLOW", "SAT", "INCRBY", "i8", "0", "-200"}, "[-128]"},
      {{"BITFIELD", "u", "INCRBY", "u8", "0", "-1"}, "[255]"},
      {{"BITFIELD", "u", "OVERFLOW", "SAT", "INCRBY", "u8", "0", "10"}, "[255]"},
      {{"BITFIELD", "u", "OVERFLOW", "wrap", "INCRBY", "u8", "0", "10"}, "[9]"},
      {{"BITFIELD", "u", "OVERFLOW", "fail", "SET", "u8", "0", "256"}, "[(nil)]"},
      {{"BITFIELD", "u", "SET", "u8", "0", "-1"}, "[9]"},
      {{"BITFIELD", "u", "GET", "u8", "0"}, "[255]"},
      {{"BITFIELD", "u", "OVERFLOW", "BAD", "GET", "u8", "0"}, "ERR<ERR Invalid OVERFLOW type specified>"},
      {{"BITFIELD", "g", "GET", "u64", "0"}, kTypeErr},
      {{"BITFIELD", "g", "GET", "i64", "0"}, "[0]"},
      {{"BITFIELD", "g", "GET", "I8", "0"}, kTypeErr},
      {{"BITFIELD", "g", "GET", "i8"}, "ERR<ERR syntax error>"},
      {{"BITFIELD", "g", "FOO"}, "ERR<ERR syntax error>"},
      {{"BITFIELD", "g", "GET", "i8", "-1"}, kOffsetErr},
      {{"BITFIELD", "g", "SET", "i8", "0", "x"}, "ERR<ERR value is not an integer or out of range>"},
      {{"EXISTS", "g"}, "0"},
      {{"SET", "h", std::string("\x00\x00\xab", 3)}, "OK"},
      {{"BITFIELD", "h", "GET", "u8", "#2"}, "[171]"},
      {{"BITFIELD", "h", "GET", "i4", "#4", "GET", "u4", "#5"}, "[-6, 11]"},
      {{"BITFIELD_RO", "h", "GET", "u8", "#2"}, "[171]"},
      {{"BITFIELD_RO", "h", "SET", "i8", "0", "1"}, "ERR<ERR BITFIELD_RO only supports the GET subcommand>"},
      {{"BITFIELD", "i64", "SET", "i64", "0", "9223372036854775807", "INCRBY", "i64", "0", "1"},
       "[0, -9223372036854775808]"},
      {{"BITFIELD", "bflist", "GET", "u8", "0"}, "[0]"},
      {{"LPUSH", "bflist", "a"}, "1"},
      {{"BITFIELD", "bflist", "GET", "u8", "0"}, kWrongType},
      {{"BITFIELD", "bflist", "SET", "u8", "0", "1"}, kWrongType},
  });
}

TEST_F(BitmapsE2E, Events) {
  EventWatcher w;
  // The watcher has to be running before the first command, or the earliest events would be
  // missed.
  ASSERT_TRUE(w.Start(srv->port));
  auto c = Connect();
  c->Cmd({"SETBIT", "eb", "3", "1"});
  c->Cmd({"BITFIELD", "eb", "GET", "u8", "0"});  // no event
  // Two writes in one BITFIELD are expected to produce a single setbit event.
  c->Cmd({"BITFIELD", "eb", "SET", "u8", "0", "1", "INCRBY", "u8", "0", "1"});
  c->Cmd({"BITOP", "NOT", "en", "eb"});
  c->Cmd({"SET", "ed", "x"});
  // The AND of a missing key is empty, so ed is deleted; the SET before it makes sure there is a
  // key to delete.
  c->Cmd({"BITOP", "AND", "ed", "nokey"});
  std::vector<std::string> want = {"setbit eb", "setbit eb", "set en", "set ed", "del ed"};
  EXPECT_EQ(w.Take(want.size()), want);
}

TEST_F(BitmapsE2E, LongestCommonSubsequence) {
  auto c = Connect();
  c->Cmd({"SET", "k1", "ohmytext"});
  c->Cmd({"SET", "k2", "mynewtext"});
  c->Cmd({"LPUSH", "list", "x"});
  // IDX reports zero-based inclusive ranges, last run first: "text" is 4-7 in the first string and
  // 5-8 in the second, then "my" is 2-3 and 0-1. MINMATCHLEN 4 drops "my" from the matches, but
  // len stays 6 because it counts the whole subsequence.
  RunSteps(*c, {
      {{"STRALGO", "LCS", "STRINGS", "ohmytext", "mynewtext"}, "\"mytext\""},
      {{"STRALGO", "lcs", "LEN", "STRINGS", "ohmytext", "mynewtext"}, "6"},
      {{"STRALGO", "LCS", "IDX", "STRINGS", "ohmytext", "mynewtext"},
       "[\"matches\", [[[4, 7], [5, 8]], [[2, 3], [0, 1]]], \"len\", 6]"},
      {{"STRALGO", "LCS", "IDX", "MINMATCHLEN", "4", "STRINGS", "ohmytext", "mynewtext"},
       "[\"matches\", [[[4, 7], [5, 8]]], \"len\", 6]"},
      {{"STRALGO", "LCS", "IDX", "WITHMATCHLEN", "STRINGS", "ohmytext", "mynewtext"},
       "[\"matches\", [[[4, 7], [5, 8], 4], [[2, 3], [0, 1], 2]], \"len\", 6]"},
      {{"STRALGO", "LCS", "IDX", "MINMATCHLEN", "-3", "STRINGS", "ohmytext", "mynewtext"},
       "[\"matches\", [[[4, 7], [5, 8]], [[2, 3], [0, 1]]], \"len\", 6]"},
      {{"STRALGO", "LCS", "KEYS", "k1", "k2"}, "\"mytext\""},
      {{"STRALGO", "LCS", "KEYS", "nokey1", "nokey2"}, "\"\""},
      {{"STRALGO", "LCS", "KEYS", "k1", "list"}, "ERR<ERR The specified keys must contain string values>"},
      {{"STRALGO", "LCS", "STRINGS", "a", "b", "KEYS", "k1", "k2"}, "ERR<ERR Either use STRINGS or KEYS>"},
      {{"STRALGO", "LCS", "IDX"}, "ERR<ERR Please specify two strings: STRINGS or KEYS options are mandatory>"},
      {{"STRALGO", "LCS", "IDX", "LEN", "STRINGS", "a", "b"},
       "ERR<ERR If you want both the length and indexes, please just use IDX>"},
      {{"STRALGO", "LCS", "STRINGS", "a"}, "ERR<ERR syntax error>"},
      {{"STRALGO", "LCS", "MINMATCHLEN"}, "ERR<ERR syntax error>"},
      {{"STRALGO", "LCS", "MINMATCHLEN", "x", "STRINGS", "a", "b"},
       "ERR<ERR value is not an integer or out of range>"},
      {{"STRALGO", "FOO", "STRINGS", "a", "b"}, "ERR<ERR syntax error>"},
  });
}

TEST_F(BitmapsE2E, LcsRefusesTablesAboveTheBulkLimit) {
  // With the default 512 MiB bulk limit, two 20000-byte strings need a
  // 1.6 GB table: refused before anything is allocated.
  auto c = Connect();
  // The strings have no character in common, so an LCS that was actually computed would reply 0,
  // which can't be confused with the error.
  std::string a(20000, 'a'), b(20000, 'b');
  EXPECT_EQ(Show(c->Cmd({"STRALGO", "LCS", "LEN", "STRINGS", a, b})), "ERR<ERR Insufficient memory>");
  // A table well inside the limit is computed.
  std::string x(2000, 'x');
  EXPECT_EQ(Show(c->Cmd({"STRALGO", "LCS", "LEN", "STRINGS", x, x})), "2000");
}

// Each round draws a command, works out the expected reply from the model, applies writes to the
// model, and then compares with the server. The fixed seed makes a failing run repeatable with the
// same standard library.
TEST_F(BitmapsE2E, RandomCommandsMatchModel) {
  auto c = Connect();
  std::mt19937_64 rng(99);
  // Both bounds are inclusive, so rnd(0, 4) has five outcomes and the default case of the switch
  // handles 4.
  auto rnd = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  std::string m;  // the model string; empty means the key is missing
  // Bits past the end read as 0. Offset 10 is in byte 1 and is reached by shifting right by 5.
  auto bitAt = [&](uint64_t off) { return off / 8 < m.size() ? (uint8_t(m[off / 8]) >> (7 - off % 8)) & 1 : 0; };
  auto setBitAt = [&](uint64_t off, int v) {
    // Grows the string even when v is 0, because writing a clear bit past the end still lengthens
    // the value.
    if (m.size() < off / 8 + 1) m.resize(off / 8 + 1, '\0');
    uint8_t byte = uint8_t(m[off / 8]);
    byte = uint8_t((byte & ~(1u << (7 - off % 8))) | (unsigned(v) << (7 - off % 8)));
    m[off / 8] = char(byte);
  };
  auto getField = [&](uint64_t off, int bits, bool sign) {
    uint64_t v = 0;
    for (int j = 0; j < bits; j++) v = (v << 1) | bitAt(off + j);
    // Fills the bits above the field with ones when its top bit is set: a 4-bit 1010 becomes -6.
    // The width check comes first because shifting a 64-bit value by 64 is undefined.
    if (sign && bits < 64 && (v >> (bits - 1)) & 1) v |= ~uint64_t(0) << bits;
    return sign ? std::to_string(int64_t(v)) : std::to_string(v);
  };
  for (int i = 0; i < 3000; i++) {
    std::vector<std::string> args;
    std::string want;
    const int64_t n = int64_t(m.size());
    switch (rnd(0, 4)) {
      case 0: {
        uint64_t off = rnd(0, 300);
        int v = int(rnd(0, 1));
        // Must be read before setBitAt, since the reply is the old bit.
        want = std::to_string(bitAt(off));
        setBitAt(off, v);
        args = {"SETBIT", "rb", std::to_string(off), std::to_string(v)};
        break;
      }
      case 1: {
        uint64_t off = rnd(0, 320);
        args = {"GETBIT", "rb", std::to_string(off)};
        want = std::to_string(bitAt(off));
        break;
      }
      case 2: {
        // Reaches two bytes beyond either end, so clamping of both indexes gets exercised.
        int64_t s = rnd(-n - 2, n + 2), e = rnd(-n - 2, n + 2);
        args = {"BITCOUNT", "rb", std::to_string(s), std::to_string(e)};
        int64_t count = 0;
        // This test has to precede the clamping. With n = 3, -4 and -5 would both clamp to 0 and
        // byte 0 would be counted, whereas the reply is 0.
        if (!(s < 0 && e < 0 && s > e)) {
          int64_t a = s < 0 ? s + n : s, b = e < 0 ? e + n : e;
          if (a < 0) a = 0;
          if (b < 0) b = 0;
          // With an empty model this sets b to -1, so the loop never indexes m.
          if (b >= n) b = n - 1;
          for (int64_t k = a; k <= b; k++) count += __builtin_popcount(uint8_t(m[k]));
        }
        want = std::to_string(count);
        break;
      }
      case 3: {
        int bit = int(rnd(0, 1));
        int64_t s = rnd(-n - 2, n + 2), e = rnd(-n - 2, n + 2);
        bool withEnd = rnd(0, 1);
        args = {"BITPOS", "rb", std::to_string(bit), std::to_string(s)};
        if (withEnd) args.push_back(std::to_string(e));
        if (m.empty()) {
          want = bit ? "-1" : "0";
          break;
        }
        // Unlike BITCOUNT, there is no early exit for two reversed negative indexes: with n = 3,
        // -4 and -5 both clamp to 0 and byte 0 is searched.
        int64_t a = s < 0 ? s + n : s, b = withEnd ? (e < 0 ? e + n : e) : n - 1;
        if (a < 0) a = 0;
        if (b < 0) b = 0;
        if (b >= n) b = n - 1;
        int64_t pos = -1;
        if (a <= b) {
          for (int64_t k = a * 8; k < (b + 1) * 8 && pos == -1; k++) {
            if (static_cast<int>(bitAt(uint64_t(k))) == static_cast<int>(bit)) pos = k;
          }
          // Without an end, the string counts as followed by clear bits. A start past the last
          // byte skips this and keeps -1.
          if (pos == -1 && bit == 0 && !withEnd) pos = (b + 1) * 8;
        }
        want = std::to_string(pos);
        break;
      }
      default: {
        bool sign = rnd(0, 1);
        // Unsigned fields stop at 63 bits, because u64 is refused.
        int bits = int(rnd(1, sign ? 64 : 63));
        uint64_t off = rnd(0, 200);
        if (rnd(0, 1)) {
          args = {"BITFIELD", "rb", "GET", std::string(sign ? "i" : "u") + std::to_string(bits), std::to_string(off)};
          want = "[" + getField(off, bits, sign) + "]";
        } else {
          // SET with a value that fits, so WRAP leaves it unchanged.
          uint64_t mask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
          uint64_t raw = rng() & mask;
          int64_t value = int64_t(raw);
          // Sends the signed reading of the raw bits: width 4 and raw 10 become -6, which is
          // inside the i4 range.
          if (sign && bits < 64 && (raw >> (bits - 1)) & 1) value = int64_t(raw | ~mask);
          if (!sign) value = int64_t(raw);
          args = {"BITFIELD", "rb", "SET", std::string(sign ? "i" : "u") + std::to_string(bits), std::to_string(off),
                  std::to_string(value)};
          // SET replies with the old field, so this is taken before the model changes.
          want = "[" + getField(off, bits, sign) + "]";
          if (m.size() < (off + bits - 1) / 8 + 1) m.resize((off + bits - 1) / 8 + 1, '\0');
          // Writes the most significant bit first, at off, mirroring the order in which getField
          // reads.
          for (int j = 0; j < bits; j++) setBitAt(off + j, int((raw >> (bits - 1 - j)) & 1));
        }
        break;
      }
    }
    // Stops at the first mismatch, since later replies would depend on contents that already
    // differ.
    ASSERT_EQ(Show(c->Cmd(args)), want) << "step " << i << ": " << Joined(args);
  }
  // Compares the full bytes, which also catches a wrong length: missing trailing zero bytes would
  // go unnoticed by GETBIT, which reads 0 there anyway.
  Reply whole = c->Cmd({"GET", "rb"});
  EXPECT_EQ(whole.str, m);
}

}  // namespace
}  // namespace velk::test
