/*
 * Checks the JSON and MessagePack codecs by evaluating Lua expressions and comparing the printed
 * results, error text included. The cjson settings are shared by the whole process and outlive a
 * single call, so cases depend on the order in which they run, and the CJson fixture resets them
 * when a test ends. The cmsgpack tests first pin exact bytes and then decode packed and
 * handwritten input. The last test registers a second JSON codec under the same global name cjson,
 * with different rules for numbers, empty tables and errors.
 */
#include <gtest/gtest.h>

#include "lib_runner.h"
#include "lua/cjson.h"

namespace velk::lua::testing {
namespace {

// All cases share one Lua state and run in order, so a setting changed by one case holds for those
// after it. The expression is added to the failure text to show which row failed.
void runCases(LibRunner& r, const std::vector<EvalCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(r.Eval(c.expr), c.want) << c.expr;
}

// Each fixture registers cjson anew, which resets the process-wide settings;
// the destructor resets them again for the next test.
struct CJson : ::testing::Test {
  LibRunner r;
  ~CJson() override { ResetJsonConfig(); }
};

// Literals pass through C++, Lua and JSON escaping in turn, so four backslashes in the source
// reach the decoder as one. The pair d83d de00 joins to 0x10000 + (0x3d << 10) + 0x200 = 0x1f600,
// which is the UTF-8 bytes 240 159 152 128; a low half on its own is refused.
TEST_F(CJson, Decode) {
  // Positions in errors count from 1: in '[1 2]' the 2 is character 4, and the unclosed '"abc' is
  // reported at 5, one past its end. A zero byte after a full value ends the input, while one at
  // the very start is taken as a sign of UTF-16 or UTF-32. Words need a lower-case first letter,
  // but the rest may be in capitals, so tRUE passes and True fails.
  runCases(r, {
                  {"#cjson.decode('[1,2,3]'), cjson.decode('[1,2,3]')[3]", "3\t3"},
                  {"next(cjson.decode('{\"a\":null}'))", "nil"},
                  {"cjson.decode('[1,null,3]')[2], cjson.decode('[1,null,3]')[3]", "nil\t3"},
                  {"cjson.decode('1e5'), cjson.decode('-2.5E-3'), cjson.decode('1.5')", "100000\t-0.0025\t1.5"},
                  {"cjson.decode(cjson.encode(1e20)) == 1e20", "true"},
                  {"cjson.decode('\"\\\\n\\\\t\\\\/\\\\\"\"') == '\\n\\t/\"'", "true"},
                  {"cjson.decode('\"\\\\u0041B\"')", "AB"},
                  {"cjson.decode('\"\\\\ud83d\\\\ude00\"') == '\\240\\159\\152\\128'", "true"},
                  {"cjson.decode('\"\\\\ude00\"')",
                   "error: user_script:1: Expected value but found invalid unicode escape code at character 2"},
                  {"cjson.decode('[1]\\0garbage')[1]", "1"},
                  {"cjson.decode('nan') ~= cjson.decode('nan'), cjson.decode('Infinity'), cjson.decode('+1'), "
                   "cjson.decode('01')",
                   "true\t+Inf\t1\t1"},
                  {"cjson.decode('0x10')", "error: user_script:1: Expected the end but found invalid token at character 2"},
                  {"cjson.decode('tRUE'), cjson.decode('nULL')", "true\tnil"},
                  {"cjson.decode('True')", "error: user_script:1: Expected value but found invalid token at character 1"},
                  {"cjson.decode('')", "error: user_script:1: Expected value but found T_END at character 1"},
                  {"cjson.decode('[1 2]')",
                   "error: user_script:1: Expected comma or array end but found T_NUMBER at character 4"},
                  {"cjson.decode('{1:2}')",
                   "error: user_script:1: Expected object key string but found T_NUMBER at character 2"},
                  {"cjson.decode('tru')", "error: user_script:1: Expected value but found invalid token at character 1"},
                  {"cjson.decode('[1,]')", "error: user_script:1: Expected value but found T_ARR_END at character 4"},
                  {"cjson.decode('{\"a\" 1}')", "error: user_script:1: Expected colon but found T_NUMBER at character 6"},
                  {"cjson.decode('\"abc')",
                   "error: user_script:1: Expected value but found unexpected end of string at character 5"},
                  {"cjson.decode('\"a\\\\qb\"')",
                   "error: user_script:1: Expected value but found invalid escape code at character 3"},
                  {"cjson.decode('\\0[')", "error: user_script:1: JSON parser does not support UTF-16 or UTF-32"},
                  {"cjson.decode('{\"a\":1,\"a\":2}').a", "2"},
                  {"cjson.decode('1e999'), cjson.decode('-1e999')", "+Inf\t-Inf"},
                  {"cjson.decode()", "error: user_script:1: expected 1 argument"},
                  {"cjson.decode(1)", "error: user_script:1: bad argument #1 to decode (string expected, got number)"},
              });
  // The setter returns the value now in force. With it off, the leading plus and leading zero
  // accepted above become errors, while an ordinary negative number still decodes.
  EXPECT_EQ(r.Eval("cjson.decode_invalid_numbers(false)"), "false");
  runCases(r, {
                  {"cjson.decode('+1')", "error: user_script:1: Expected value but found invalid token at character 1"},
                  {"cjson.decode('01')", "error: user_script:1: Expected value but found invalid number at character 1"},
                  {"cjson.decode('-5')", "-5"},
              });
}

TEST_F(CJson, DecodeNesting) {
  std::string deep(1001, '[');
  // The default limit is 1000, so the bracket at character 1001 is the one that fails. The error
  // comes before the missing closing brackets could matter.
  EXPECT_EQ(r.Eval("cjson.decode('" + deep + "')"),
            "error: user_script:1: Found too many nested data structures (1001) at character 1001");
  EXPECT_EQ(r.Eval("type(cjson.decode('" + std::string(1000, '[') + std::string(1000, ']') + "'))"), "table");
  // Settings far above the stack's reach stay safe: the decoder keeps its
  // nesting on the heap.
  EXPECT_EQ(r.Eval("cjson.decode_max_depth(4294967295)"), "4294967295");
  // The walk counts tables by following element 1. The innermost table is empty, so t becomes nil
  // right after it has been counted, giving 200000.
  EXPECT_EQ(r.Run("local s = string.rep('[', 200000) .. string.rep(']', 200000) "
                  "local t = cjson.decode(s) local d = 0 while t do d = d + 1 t = t[1] end print(d)"),
            "200000\n");
}

TEST_F(CJson, Encode) {
  // A table with positive integer keys is an array unless it is too sparse: with ratio 2 and safe
  // size 10, keys 1 and 20 fail because 20 is above both 2 * 2 and 10. A single key 10 is not
  // above 10, so it is written with nine nulls. Key 0 beside 1 and 2 is dropped, whereas a string
  // key turns the table into an object and its number keys into strings.
  runCases(r, {
                  {"cjson.encode({})", "{}"},
                  {"cjson.encode({[1] = 1, [2] = 2})", "[1,2]"},
                  {"cjson.encode({1, 2, [0] = 0})", "[1,2]"},
                  {"cjson.encode({[0] = 1, [1.5] = 2}):len() > 2", "true"},
                  {"cjson.encode({[1] = 1, [20] = 2})",
                   "error: user_script:1: Cannot serialise table: excessively sparse array"},
                  {"cjson.encode({[10] = 1})", "[null,null,null,null,null,null,null,null,null,1]"},
                  {"cjson.encode(0/0)", "error: user_script:1: Cannot serialise number: must not be NaN or Inf"},
                  {"cjson.encode(print)", "error: user_script:1: Cannot serialise function: type not supported"},
                  {"cjson.encode({[true] = 1})",
                   "error: user_script:1: Cannot serialise boolean: table key must be a number or string"},
                  {"cjson.encode('\\1\\200/\"\\\\\\127') == '\"\\\\u0001\\200\\\\/\\\\\"\\\\\\\\\\\\u007f\"'", "true"},
                  {"cjson.encode(0.1), cjson.encode(100), cjson.encode(1e20), cjson.encode(1/3)",
                   "0.1\t100\t1e+20\t0.33333333333333"},
                  {"cjson.encode({a = {1, true, false}})", "{\"a\":[1,true,false]}"},
                  {"cjson.encode(nil)", "null"},
                  {"cjson.encode(1, 2)", "error: expected 1 argument"},
                  {"cjson.encode({[2] = 'x', y = 1})", "{\"2\":\"x\",\"y\":1}"},
              });
  // With true as the first setting, a table that is too sparse becomes an object instead of an
  // error. The call returns all three settings: conversion, ratio and safe size.
  EXPECT_EQ(r.Eval("cjson.encode_sparse_array(true)"), "true\t2\t10");
  EXPECT_EQ(r.Eval("cjson.encode({[1] = 1, [20] = 2})"), "{\"1\":1,\"20\":2}");
  // The three modes are false for an error, true for the words nan, +Inf and -Inf, and 2 for null.
  // Called without an argument, the function reports the current mode.
  EXPECT_EQ(r.Eval("cjson.encode_invalid_numbers(true)"), "true");
  EXPECT_EQ(r.Eval("cjson.encode(0/0), cjson.encode(1/0), cjson.encode(-1/0)"), "nan\t+Inf\t-Inf");
  EXPECT_EQ(r.Eval("cjson.encode_invalid_numbers(2)"), "null");
  EXPECT_EQ(r.Eval("cjson.encode(0/0), cjson.encode(1/0), cjson.encode_invalid_numbers()"), "null\tnull\tnull");
  EXPECT_EQ(r.Eval("cjson.encode_number_precision(15)"), "error: user_script:1: expected integer between 1 and 14");
  // Precision counts significant digits, so 3.14159 becomes 3.14 while 123 still fits.
  EXPECT_EQ(r.Eval("cjson.encode_number_precision(3)"), "3");
  EXPECT_EQ(r.Eval("cjson.encode(3.14159), cjson.encode(123)"), "3.14\t123");
  // Lua evaluates arguments from left to right, so the setter takes effect before the encode
  // beside it. One digit cannot hold 123, hence 1e+02.
  EXPECT_EQ(r.Eval("cjson.encode_number_precision(1), cjson.encode(123)"), "1\t1e+02");
}

TEST_F(CJson, EncodeNesting) {
  // The outer table counts as a level, so 1000 nested tables inside it make 1001, one over the
  // default limit.
  EXPECT_EQ(r.Run("local t = {} local c = t for i = 1, 1000 do c[1] = {} c = c[1] end print(pcall(cjson.encode, t))"),
            "false\tuser_script:1: Cannot serialise, excessive nesting (1001)\n");
  // This makes exactly 1000 levels: 999 pairs of square brackets and an innermost {} give 999 * 2
  // + 2 = 2000 characters.
  EXPECT_EQ(r.Run("local t = {} local c = t for i = 1, 999 do c[1] = {} c = c[1] end print(#cjson.encode(t))"),
            "2000\n");
  // A table that contains itself is stopped by the depth limit and gets the same error as one that
  // is merely deep.
  EXPECT_EQ(r.Run("local t = {} t[1] = t print(pcall(cjson.encode, t))"),
            "false\tuser_script:1: Cannot serialise, excessive nesting (1001)\n");
  EXPECT_EQ(r.Eval("cjson.encode_max_depth(4294967295)"), "4294967295");
  // The setting is accepted and reported in full, yet encoding stops at level 1000001: a fixed
  // ceiling of 1000000 applies as well, and it is what ends this cycle.
  EXPECT_EQ(r.Run("local t = {} t[1] = t print(pcall(cjson.encode, t))"),
            "false\tuser_script:1: Cannot serialise, excessive nesting (1000001)\n");
}

TEST_F(CJson, Settings) {
  // Order matters here. The rejected -1 leaves keep_buffer at the true set by an earlier row, and
  // the nil passed to encode_sparse_array leaves that setting alone while 0 replaces the ratio.
  // Ratio 0 turns the sparseness check off, so the last row writes keys 1 and 100 as an array
  // padded with nulls.
  runCases(r, {
                  {"cjson.encode_max_depth(), cjson.decode_max_depth()", "1000\t1000"},
                  {"cjson.encode_keep_buffer(true), cjson.encode_keep_buffer(false), cjson.encode('a')",
                   "true\tfalse\t\"a\""},
                  {"cjson.encode_keep_buffer(1), cjson.encode({1})", "true\t[1]"},
                  {"cjson.encode_max_depth(0)", "error: user_script:1: expected integer between 1 and 4294967295"},
                  {"cjson.encode_max_depth(1, 2)", "error: user_script:1: found too many arguments"},
                  {"cjson.encode_max_depth('5')", "5"},
                  {"cjson.encode_max_depth('deep')",
                   "error: user_script:1: bad argument #1 to encode_max_depth (number expected, got string)"},
                  {"cjson.encode_invalid_numbers(3)", "error: user_script:1: expected integer between 0 and 2"},
                  {"cjson.encode_invalid_numbers()", "false"},
                  {"cjson.encode_keep_buffer(-1)", "error: user_script:1: expected integer between 0 and 1"},
                  {"cjson.encode_keep_buffer()", "true"},
                  {"cjson.encode_sparse_array(nil, 0)", "false\t0\t10"},
                  {"cjson.encode({[1] = 1, [100] = 2}):sub(1, 6)", "[1,nul"},
              });
  // A new registration resets every setting.
  r.L->Push(LObject(LTFunction, r.L->NewFunction(OpenCJson)));
  // Calling the open function again is the registration. The ratio set to 0 above must be back at
  // 2 afterwards.
  r.L->Call(0, 0);
  EXPECT_EQ(r.Eval("cjson.encode_sparse_array()"), "false\t2\t10");
}

TEST(CMsgPack, PackBytes) {
  LibRunner r;
  // Turns each packed byte into two hex digits. The outer parentheses keep gsub's first result and
  // drop its replacement count, which print would otherwise add to the line.
  auto hex = [&](const std::string& e) {
    return r.Eval("(string.gsub(" + e + ", '.', function(c) return string.format('%02x', string.byte(c)) end))");
  };
  // pack writes its arguments last to first, so 1, 2 gives the bytes 02 01.
  EXPECT_EQ(hex("cmsgpack.pack(1, 2)"), "0201");
  EXPECT_EQ(hex("cmsgpack.pack(-1)"), "ff");
  // Integers take the shortest form that fits: 300 is 0x012c, which needs the two-byte form marked
  // cd.
  EXPECT_EQ(hex("cmsgpack.pack(300)"), "cd012c");
  EXPECT_EQ(hex("cmsgpack.pack(1.5)"), "cb3ff8000000000000");
  EXPECT_EQ(hex("cmsgpack.pack({a = 1})"), "81a16101");
  // An empty table is packed as an empty array, 90, not as an empty map.
  EXPECT_EQ(hex("cmsgpack.pack({})"), "90");
  EXPECT_EQ(hex("cmsgpack.pack(true, false, nil)"), "c0c2c3");
  // Read from the right, the pieces are d0 for -33, d1 for -129, d2 for -32769, cf for 2^32 and d3
  // for -2^31 - 1. The negative values lie just past what the next smaller form can hold.
  EXPECT_EQ(hex("cmsgpack.pack(-33, -129, -32769, 2^32, -2^31 - 1)"),
            "d3ffffffff7fffffffcf0000000100000000d2ffff7fffd1ff7fd0df");
  // The hole is kept as nil (c0), so the array still has three elements and 3 stays at index 3.
  EXPECT_EQ(hex("cmsgpack.pack({1, nil, 3})"), "9301c003");
  EXPECT_EQ(hex("cmsgpack.pack(print)"), "c0");
  // Negative zero is written as the integer 0, so its sign is lost.
  EXPECT_EQ(hex("cmsgpack.pack(-0.0)"), "00");
  // The header grows with the string: 254 (fe) fits the one-byte length of d9, 300 (012c) needs
  // the two bytes of da, and 70000 (00011170) the four bytes of db.
  EXPECT_EQ(hex("cmsgpack.pack(string.rep('x', 254)):sub(1, 2)"), "d9fe");
  EXPECT_EQ(hex("cmsgpack.pack(string.rep('x', 70000)):sub(1, 5)"), "db00011170");
  EXPECT_EQ(hex("cmsgpack.pack(string.rep('x', 300)):sub(1, 3)"), "da012c");
}

TEST(CMsgPack, RoundTrips) {
  LibRunner r;
  // Several values come back as one table in pack's argument order, which undoes the reversed byte
  // order, while a single value comes back bare. With limit 0 and offset 1, '\1\2' yields offset
  // 1, but '\1' yields -1 because the input is used up. Array headers that promise 65535 or
  // 4294967295 elements end in the missing-bytes error. In the last row an entry with a nil key
  // does not stop the next key from being read.
  runCases(r, {
                  {"cmsgpack.unpack(cmsgpack.pack(1, 2))[1], cmsgpack.unpack(cmsgpack.pack(1, 2))[2]", "1\t2"},
                  {"cmsgpack.unpack(cmsgpack.pack(-1)), cmsgpack.unpack(cmsgpack.pack(300))", "-1\t300"},
                  {"cmsgpack.unpack(cmsgpack.pack(1.5)), cmsgpack.unpack(cmsgpack.pack(-2^63))",
                   "1.5\t-9223372036854775808"},
                  {"#cmsgpack.unpack(cmsgpack.pack(string.rep('x', 254)))", "254"},
                  {"#cmsgpack.unpack(cmsgpack.pack(string.rep('x', 70000)))", "70000"},
                  {"cmsgpack.unpack(cmsgpack.pack({a = 1})).a", "1"},
                  {"cmsgpack.unpack('')", ""},
                  {"cmsgpack.unpack_one(''), cmsgpack.unpack_limit('\\1', 0, 1)", "-1\t-1"},
                  {"cmsgpack.unpack_one(cmsgpack.pack(1, 2))", "2"},
                  {"cmsgpack.unpack_limit(cmsgpack.pack(3, 2, 1), 2, 1)[1]", "3"},
                  {"cmsgpack.unpack_limit('\\1\\2', 0, 1)", "1"},
                  {"cmsgpack.unpack('\\205\\1')", "error: user_script:1: Missing bytes in input."},
                  {"cmsgpack.unpack('\\193')", "error: user_script:1: Bad data format in input."},
                  {"cmsgpack.unpack('\\220\\255\\255')", "error: user_script:1: Missing bytes in input."},
                  {"cmsgpack.unpack('\\221\\255\\255\\255\\255\\1')", "error: user_script:1: Missing bytes in input."},
                  {"cmsgpack.pack()", "error: user_script:1: MessagePack pack needs input."},
                  {"cmsgpack.unpack_limit('\\1', -1)",
                   "error: user_script:1: Invalid request to unpack with offset of 0 and limit of -1."},
                  {"cmsgpack.unpack_limit('\\1', 1, 5)",
                   "error: user_script:1: Start offset 5 greater than input length 1."},
                  {"cmsgpack.unpack(1)", "error: user_script:1: bad argument #1 to unpack (string expected, got number)"},
                  {"cmsgpack.unpack('\\202\\63\\192\\0\\0')", "1.5"},
                  {"cmsgpack.unpack('\\130\\192\\1\\161a\\2').a", "2"},
              });
  // The one-byte array header holds at most 15 elements, so 300 elements need the form that starts
  // with byte 220 (dc).
  EXPECT_EQ(r.Run("local t = {} for i = 1, 300 do t[i] = i end local p = cmsgpack.pack(t) "
                  "local u = cmsgpack.unpack(p) print(p:byte(1), #u, u[300])"),
            "220\t300\t300\n");
  // 17 levels: the innermost table is written as nil.
  EXPECT_EQ(r.Run("local t = {} local c = t for i = 1, 16 do c[1] = {} c = c[1] end "
                  "local u = cmsgpack.unpack(cmsgpack.pack(t)) local d = 0 "
                  "while type(u) == 'table' do d = d + 1 u = u[1] end print(d)"),
            "16\n");
  // Deep input decodes without recursion.
  EXPECT_EQ(r.Run("local u = cmsgpack.unpack(string.rep('\\145', 100000) .. '\\1') local d = 0 "
                  "while type(u) == 'table' do d = d + 1 u = u[1] end print(d, u)"),
            "100000\t1\n");
}

}  // namespace
}  // namespace velk::lua::testing

namespace velk::lua::testing {
namespace {

TEST(JsonAlt, EncodeDecode) {
  LuaRunner r;
  // Registers this codec in a plain LuaRunner; the expressions below reach it through the global
  // cjson.
  r.L->Push(LObject(LTFunction, r.L->NewFunction(OpenJsonAlt)));
  r.L->Call(0, 0);
  // Removes the newline that print adds, so expected strings can be written without it. The check
  // for empty output matters because pop_back on an empty string is undefined.
  auto eval = [&](const std::string& e) {
    std::string s = r.Run("print(" + e + ")");
    if (!s.empty()) s.pop_back();
    return s;
  };
  // Keys come out sorted although b was written first, and whole numbers keep a decimal part.
  EXPECT_EQ(eval("cjson.encode({b = 1, a = 'x'})"), "{\"a\":\"x\",\"b\":1.0}");
  EXPECT_EQ(eval("cjson.encode({})"), "[]");
  EXPECT_EQ(eval("cjson.encode({1, 2, true})"), "[1.0,2.0,true]");
  // Failures come back as nil and a message instead of being raised, so they print as two values.
  EXPECT_EQ(eval("cjson.encode({[1] = 1, [3] = 3})"), "nil\tcannot encode sparse array");
  EXPECT_EQ(eval("cjson.encode({1, x = 2})"), "nil\tcannot encode mixed or invalid key types");
  EXPECT_EQ(eval("cjson.encode({[true] = 1})"), "nil\tcannot encode mixed or invalid key types");
  EXPECT_EQ(eval("cjson.encode(print)"), "nil\tcannot encode function to JSON");
  // The table t appears twice without forming a cycle, yet it is still refused: meeting the same
  // table again is enough.
  EXPECT_EQ(r.Run("local t = {} local u = {t, t} print(cjson.encode(u))"),
            "nil\tcannot encode recursively nested tables to JSON\n");
  // A null in an array leaves no gap here, so the 3 moves up to index 2; the codec tested above
  // keeps it at index 3.
  EXPECT_EQ(eval("cjson.decode('[1,null,3]')[2], cjson.decode('{\"k\":\"v\"}').k, cjson.decode('true')"),
            "3\tv\ttrue");
  EXPECT_EQ(eval("cjson.decode('[1,') == nil"), "true");
  // rfind with start 0 can match at the beginning alone, so this is a prefix test and the rest of
  // the parser's message stays open.
  EXPECT_EQ(eval("cjson.decode('[1,')").rfind("nil\t[json.exception.parse_error", 0), 0u);
}

}  // namespace
}  // namespace velk::lua::testing
