/*
 * Checks the binary packing library by evaluating Lua expressions and comparing text. Packed bytes
 * are turned into hex first, so that zero bytes and byte order can be read in the expected
 * strings. Unpacking and size cases compare the returned values directly, and error cases compare
 * the message.
 */
#include <gtest/gtest.h>

#include "lib_runner.h"

namespace velk::lua::testing {
namespace {

// gsub turns each byte into two hex digits. The outer parentheses drop its second result, the
// match count. If e itself raises an error, the error text comes back instead of hex.
std::string hexOf(LibRunner& r, const std::string& e) {
  return r.Eval("(string.gsub(" + e + ", '.', function(c) return string.format('%02x', string.byte(c)) end))");
}

TEST(StructLib, Pack) {
  LibRunner r;
  // 258 is 0x0102, so '<' gives 02 01 and '>' gives 01 02. A plain 'i' takes eight bytes. Under
  // '!4' the i4 starts at a multiple of four, so three zero bytes follow the b. 'c0' writes the
  // whole string, and 's' adds a zero byte.
  const EvalCase cases[] = {
      {"struct.pack('<i2', 258)", "0201"},
      {"struct.pack('>i2', 258)", "0102"},
      {"struct.pack('i', 1)", "0100000000000000"},
      {"struct.pack('>d', 1.5)", "3ff8000000000000"},
      {"struct.pack('<f', 1.5)", "0000c03f"},
      {"struct.pack('!4 b i4', 1, 2)", "0100000002000000"},
      {"struct.pack('c0', 'abc')", "616263"},
      {"struct.pack('s', 'ab')", "616200"},
      {"struct.pack('c2x', 'abc')", "616200"},
      {"struct.pack('<H', -1)", "ffff"},
      {"struct.pack('<I3', 2^63)", "000000"},
      {"struct.pack('<i10', -2)", "feffffffffffffff0000"},
      {"struct.pack('>i10', 1)", "00000000000000000001"},
      {"struct.pack('<b b', '2', 1)", "0201"},
      {"struct.pack('<b', {})", "error: user_script:1: bad argument #2 to pack (number expected, got table)"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexOf(r, c.expr), c.want) << c.expr;
  // The last expression is a single 0, so the first 'd' has a value and the second finds nil as
  // argument 3.
  EXPECT_EQ(r.Eval("#struct.pack(string.rep('d', 250), unpack and 0 or 0)"),
            "error: user_script:1: bad argument #3 to pack (number expected, got nil)");
  EXPECT_EQ(r.Eval("#struct.pack('c2000 i4', string.rep('x', 2000), 1)"), "2004");
}

TEST(StructLib, UnpackAndSize) {
  LibRunner r;
  // unpack returns the values and then the position after the last byte read. 'c0' takes its
  // length from the value before it and uses that value up: '\2AB' gives just AB and 4. A length
  // of 0 counts as no size. A huge offset is cut to 9007199254740992, which goes unnoticed with an
  // empty format but is too far for 'b'. size adds nothing for unknown letters, though pack and
  // unpack refuse them.
  const EvalCase cases[] = {
      {"struct.unpack('<h', '\\2\\1')", "258\t3"},
      {"struct.unpack('<b', '\\255')", "-1\t2"},
      {"struct.unpack('<B', '\\255')", "255\t2"},
      {"struct.unpack('>d', struct.pack('>d', 1.5))", "1.5\t9"},
      {"struct.unpack('b c0', '\\2AB')", "AB\t4"},
      {"struct.unpack('s s', 'ab\\0c\\0')", "ab\tc\t6"},
      {"struct.unpack('<i3', '\\255\\255\\255')", "-1\t4"},
      {"struct.unpack('<I3', '\\255\\255\\255')", "16777215\t4"},
      {"struct.unpack('>I2', 'xx\\1\\2', 3)", "258\t5"},
      {"struct.unpack('!4 b i4', struct.pack('!4 b i4', 1, 2))", "1\t2\t9"},
      {"struct.unpack('i4', 'abc')", "error: user_script:1: data string too short"},
      {"struct.unpack('z', 'abc')", "error: user_script:1: invalid format option 'z'"},
      {"struct.unpack('s', 'abc')", "error: user_script:1: unfinished string in data"},
      {"struct.unpack('c0', 'abc')", "error: user_script:1: format 'c0' needs a previous size"},
      {"struct.unpack('b c0', '\\0abc')", "error: user_script:1: format 'c0' needs a previous size"},
      {"struct.unpack('b', 'a', 0)", "error: user_script:1: offset must be 1 or greater"},
      {"struct.unpack('b', 'a', '1')", "97\t2"},
      {"struct.unpack('', 'a', '1e300')", "9007199254740992"},
      {"struct.unpack('b', 'a', 1/0)", "error: user_script:1: data string too short"},
      {"struct.unpack('b', 'a', 'x')", "error: user_script:1: bad argument #3 to unpack (number expected, got string)"},
      {"struct.size('i'), struct.size('i4'), struct.size('!4 b i4'), struct.size('<d h')", "8\t4\t8\t10"},
      {"struct.size('s')", "error: user_script:1: option 's' has no fixed size"},
      {"struct.size('c0')", "error: user_script:1: option 'c0' has no fixed size"},
      {"struct.size(5), struct.size('zq')", "0\t0"},
      {"struct.size('!3')", "error: user_script:1: alignment 3 is not a power of 2"},
      {"struct.pack('i33', 1)", "error: user_script:1: integral size 33 is larger than limit of 32"},
      {"struct.pack('i99999999999', 1)", "error: user_script:1: integral size overflow"},
      {"struct.pack('c3', 'ab')", "error: user_script:1: string too short"},
      {"struct.pack('z')", "error: user_script:1: invalid format option 'z'"},
      {"struct.pack('d', 'x')", "error: user_script:1: bad argument #2 to pack (number expected, got string)"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Eval(c.expr), c.want) << c.expr;
}

}  // namespace
}  // namespace velk::lua::testing
