// The libraries the scripting state offers, through EVAL on the real
// server: each reachable with its own behaviour, the ones left out absent,
// the string size limit, SCRIPT KILL inside one long pattern match, and the
// codecs cross-checked by independent code.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/keyspace_fixture.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

// Each case pairs a Lua body with the printed reply it must give, and the table-driven tests send
// every body through EVAL and compare text. Show prints a bulk string in quotes and an integer
// bare, so the expected text checks the reply's type as well as its value. Errors are mostly
// caught inside the script and come back as ordinary strings, matched whole or by a telling part.
// The library and size-limit tests talk through the fixture's client, while the slow-match and
// codec tests start servers of their own.
struct Case {
  std::string body;
  std::string want;  // Show() of the reply
};

// The key count is fixed at "0", so whatever is in argv reaches the script as ARGV and not as
// KEYS.
std::string EvalShow(RespClient& c, const std::string& body, const std::vector<std::string>& argv = {}) {
  std::vector<std::string> args = {"EVAL", body, "0"};
  args.insert(args.end(), argv.begin(), argv.end());
  return Show(c.Cmd(args));
}

struct ScriptLibs : SharedServerTest<ScriptLibs> {
  // EXPECT lets the remaining rows run after a mismatch, and the printed body tells which row
  // failed.
  void RunCases(const std::vector<Case>& cases) {
    for (const auto& cs : cases) EXPECT_EQ(EvalShow(c, cs.body), cs.want) << cs.body;
  }
  // The error text of a protected call, or "no error".
  static std::string Caught(const std::string& call) {
    // The text is pasted in as pcall's argument list, so a function and its arguments are
    // separated by commas: "string.format, '%5d', 'abc'" becomes pcall(string.format, '%5d',
    // 'abc'). The script returns the error as a value, so the reply is a quoted string and not an
    // error reply.
    return "local ok, err = pcall(" + call + ") if ok then return 'no error' end return err";
  }
};

// Parentheses around gsub keep its first result and drop the match count. Numeric strings convert
// with the blanks around them ignored, so ' 42 ' under '%5d' gives three spaces and 42. The upper
// case row maps whole UTF-8 letters: the bytes c3 a9 become c3 89.
TEST_F(ScriptLibs, String) {
  RunCases({
      {"return string.format('%5.1f', 3.14159)", "\"  3.1\""},
      {"return string.format('%d', '42')", "\"42\""},
      {"return string.format('%5d', ' 42 ')", "\"   42\""},
      {Caught("string.format, '%5d', 'abc'"),
       "\"user_script:1: bad argument #2 to (anonymous) (number expected, got string)\""},
      {"return string.format('%x', -255)", "\"-ff\""},
      {"return string.format('%g', 1e6)", "\"1e+06\""},
      {"return string.format('%f', 1/0)", "\"+Inf\""},
      {"return ('abc'):upper() .. ('XY'):lower()", "\"ABCxy\""},
      {"return string.upper('\xc3\xa9t\xc3\xa9')", "\"\xc3\x89T\xc3\x89\""},
      {"return (string.gsub('hello world', 'o', '0'))", "\"hell0 w0rld\""},
      {"return (string.gsub('$x and $y', '%$(%w+)', {x = 'one', y = 2}))", "\"one and 2\""},
      {"return (string.gsub('abc', '%w', function(ch) return ch:byte() end))", "\"979899\""},
      {"return {string.find('a.b', '.', 1, true)}", "[2, 2]"},
      {"return {string.match('key=val', '(%w+)=(%w+)')}", "[\"key\", \"val\"]"},
      {"local t = {} for w in string.gmatch('one two', '%a+') do t[#t + 1] = w end return t",
       "[\"one\", \"two\"]"},
      {"return {string.byte('AB', 1, 2)}", "[65, 66]"},
      {"return string.rep('ab', 3) .. string.reverse('xyz') .. string.sub('hello', 2, -2)", "\"abababzyxell\""},
      {"return #string.char(0, 1, 2)", "3"},
      {Caught("string.dump, print"), "\"user_script:1: TamrilLua does not support the string.dump\""},
      {Caught("string.gsub, 'x', 'x', '%2'"), "\"user_script:1: invalid capture index\""},
  });
}

// Lua true arrives as the integer 1, which is how rows ending in a comparison read. In the
// coroutine row the first resume passes 1 and yields 1 + 1 = 2, the second makes b 10 and returns
// 20, and the coroutine is then dead.
TEST_F(ScriptLibs, TableAndCoroutine) {
  RunCases({
      {"return table.concat({1, 2, 3}, '-')", "\"1-2-3\""},
      {"local t = {3, 1, 2} table.sort(t) return t", "[1, 2, 3]"},
      {"local t = {3, 1, 2} table.sort(t, function(a, b) return a > b end) return t", "[3, 2, 1]"},
      {"local t = {1, 2} table.insert(t, 1, 0) table.insert(t, 9) return t", "[0, 1, 2, 9]"},
      {"local t = {1, 2, 3} local r = table.remove(t, 1) return {r, #t}", "[1, 2]"},
      {"return table.maxn({1, 2, [10] = 3})", "10"},
      {"return table.getn({1, 2, 3})", "3"},
      // An inconsistent comparator still ends, within the slots.
      {"local t = {} for i = 1, 200 do t[i] = i end table.sort(t, function() return true end) return #t", "200"},
      {"local co = coroutine.create(function(a) local b = coroutine.yield(a + 1) return b * 2 end) "
       "local _, x = coroutine.resume(co, 1) local _, y = coroutine.resume(co, 10) "
       "return {x, y, coroutine.status(co)}",
       "[2, 20, \"dead\"]"},
      {"local f = coroutine.wrap(function() for i = 1, 3 do coroutine.yield(i) end end) return {f(), f(), f()}",
       "[1, 2, 3]"},
      {"local co = coroutine.create(function() end) coroutine.resume(co) return select(2, coroutine.resume(co))",
       "\"can not resume a dead thread\""},
      {"return coroutine.running() == nil", "1"},
  });
  // Only the telling part of the message is matched here, so the test does not depend on the
  // position or function name around it.
  std::string bad = EvalShow(c, Caught("table.concat, {1, {}, 3}"));
  EXPECT_NE(bad.find("invalid value (table) at index 2 in table for concat"), std::string::npos) << bad;
  bad = EvalShow(c, Caught("table.insert, {}"));
  EXPECT_NE(bad.find("wrong number of arguments"), std::string::npos) << bad;
}

// math.huge is expected to be the largest finite double, below 1/0. A number in a reply loses its
// fraction, so pi goes through tostring. The bit results are signed 32-bit values: shifting 1 left
// by 31 gives -2147483648, and -1 shifted right by 28 leaves the top four bits, 15.
TEST_F(ScriptLibs, MathAndBit) {
  RunCases({
      {"return math.huge == 1.7976931348623157e308", "1"},
      {"return math.huge < 1/0", "1"},
      {"return tostring(math.pi)", "\"3.141592653589793\""},
      {"return {math.floor(3.7), math.ceil(3.2), math.max(1, 5, 3), math.min(4, 2), math.fmod(7, 3)}",
       "[3, 4, 5, 2, 1]"},
      {"return {math.abs(-2), math.sqrt(16), math.pow(2, 10)}", "[2, 4, 1024]"},
      {"local x = math.random(3, 5) return x >= 3 and x <= 5 and x == math.floor(x)", "1"},
      {"return bit.tobit(4294967295)", "-1"},
      {"return bit.tohex(255, -4)", "\"00FF\""},
      {"return bit.band('12', 1)", "0"},
      {"return {bit.bor(1, 2, 4), bit.bxor(5, 3), bit.lshift(1, 31), bit.rshift(-1, 28), bit.bnot(0)}",
       "[7, 6, -2147483648, 15, -1]"},
  });
  std::string bad = EvalShow(c, Caught("math.random, 5, 1"));
  EXPECT_NE(bad.find("interval is empty"), std::string::npos) << bad;
  bad = EvalShow(c, Caught("math.max"));
  EXPECT_NE(bad.find("wrong number of arguments"), std::string::npos) << bad;
}

// Escapes inside the Lua strings are decimal: 300 packs as 205, 1, 44, a type byte followed by 1 *
// 256 + 44. The size of '!4 b i4' is 8 because the one-byte field is padded by three bytes to
// align the four-byte integer. struct.unpack also returns the next position to read, hence the 5
// after four bytes.
TEST_F(ScriptLibs, CodecsAndStruct) {
  RunCases({
      {"return cjson.encode({1, 2, 3})", "\"[1,2,3]\""},
      {"return cjson.encode(1/3)", "\"0.33333333333333\""},
      {"return cjson.decode('{\"a\":[1,2]}').a[2]", "2"},
      {"return cjson.decode('tRUE')", "1"},
      {"return cmsgpack.pack(300) == '\\205\\1\\44'", "1"},
      {"return cmsgpack.pack(1, 2) == '\\2\\1'", "1"},
      {"return cmsgpack.unpack(cmsgpack.pack({1, 2, 3}))[3]", "3"},
      {Caught("cmsgpack.pack"), "\"user_script:1: MessagePack pack needs input.\""},
      {"return struct.pack('<i2', 258) == '\\2\\1'", "1"},
      {"return struct.size('!4 b i4')", "8"},
      {"return {struct.unpack('>i4', '\\0\\0\\1\\0')}", "[256, 5]"},
  });
  std::string bad = EvalShow(c, Caught("struct.pack, 'y', 1"));
  EXPECT_NE(bad.find("invalid format option 'y'"), std::string::npos) << bad;
  // The input is three characters long, so the missing value is reported at character 4, one past
  // its end.
  bad = EvalShow(c, Caught("cjson.decode, '[1,'"));
  EXPECT_NE(bad.find("Expected value but found T_END at character 4"), std::string::npos) << bad;
}

// Absent functions are checked through type(), since a bare nil would end the array in the reply
// and hide the entries after it. The '!' in the date formats asks for UTC, which keeps the results
// independent of the machine's time zone; 86400 seconds is exactly one day after the epoch.
TEST_F(ScriptLibs, NarrowedOsAndDebug) {
  RunCases({
      {"return {type(os.clock), type(os.date), type(os.difftime), type(os.setlocale), type(os.time)}",
       "[\"function\", \"function\", \"function\", \"function\", \"function\"]"},
      {"return {type(os.execute), type(os.exit), type(os.getenv), type(os.remove), type(os.rename), "
       "type(os.setenv), type(os.tmpname)}",
       "[\"nil\", \"nil\", \"nil\", \"nil\", \"nil\", \"nil\", \"nil\"]"},
      {"return os.date('!%Y-%m-%d %H:%M:%S', 86400)", "\"1970-01-02 00:00:00\""},
      {"return os.date('!*t', 0).year", "1970"},
      {"return os.difftime(10, 4)", "6"},
      {"return os.setlocale()", "(nil)"},
      {"return type(os.clock())", "\"number\""},
      {"return {type(io), type(channel), type(debug.sethook)}", "[\"nil\", \"nil\", \"nil\"]"},
      {"return debug.getinfo(1, 'l').currentline", "1"},
      {"return debug.getinfo(1, 'S').source", "\"user_script\""},
      {"return debug.getinfo(1, 'z') == nil", "1"},
      {"local x = 5 local name, v = debug.getlocal(1, 1) return {name, v}", "[\"x\", 5]"},
  });
  // Only the start is compared, so the frames listed below the heading may vary.
  std::string tb = EvalShow(c, "return debug.traceback('here')");
  EXPECT_EQ(tb.rfind("\"here\nstack traceback:", 0), 0u) << tb;
}

// The library tables are sealed like _G: a change is refused and never
// reaches the next script; the cjson settings a run changes hold for that
// run only.
TEST_F(ScriptLibs, LibraryTablesAreProtected) {
  for (std::string lib : {"string", "table", "math", "coroutine", "os", "debug", "cjson", "cmsgpack", "struct", "bit"}) {
    // An assignment is a statement and cannot be an argument to pcall, so it is wrapped in a
    // function.
    std::string body = Caught("function() " + lib + ".extra = 1 end");
    std::string got = EvalShow(c, body);
    EXPECT_NE(got.find("cannot change a protected table"), std::string::npos) << lib << ": " << got;
  }
  // All Lua strings share one metatable, so replacing it through 'x' would change method calls on
  // every string.
  std::string meta = EvalShow(c, Caught("debug.setmetatable, 'x', {}"));
  EXPECT_NE(meta.find("cannot change a protected metatable"), std::string::npos) << meta;
  // A separate EVAL shows that neither attempt left a trace: the field is still nil, and ('x'):rep
  // still finds its method through the strings' metatable.
  EXPECT_EQ(EvalShow(c, "return {type(string.extra), ('x'):rep(2)}"), "[\"nil\", \"xx\"]");
  // `change` and `probe` run in one script whose reply must contain `within`; `probe` alone then
  // runs in a second script whose reply must contain `after`. The quotes in "\"3\"" matter: a bare
  // 3 would also be found in 3.14159265.
  struct Setting {
    const char* change;
    const char* probe;
    const char* within;
    const char* after;
  } settings[] = {
      {"cjson.encode_number_precision(1)", "cjson.encode(3.14159265)", "\"3\"", "\"3.14159265\""},
      {"cjson.decode_max_depth(2)", "#cjson.decode('[[[1]]]')", "too many nested", "1"},
      {"cjson.encode_invalid_numbers(true)", "cjson.encode(1/0)", "+Inf", "Cannot serialise"},
      {"cjson.encode_max_depth(1)", "cjson.encode({{1}})", "excessive nesting", "\"[[1]]\""},
  };
  for (const auto& k : settings) {
    SCOPED_TRACE(k.change);
    std::string within = EvalShow(c, std::string(k.change) + " return " + k.probe);
    EXPECT_NE(within.find(k.within), std::string::npos) << within;
    std::string after = EvalShow(c, std::string("return ") + k.probe);
    EXPECT_NE(after.find(k.after), std::string::npos) << after;
  }
  // A failed run puts its settings back too.
  EvalShow(c, "cjson.encode_number_precision(2) error('after the change')");
  // Precision 2 would print 0.33, so the fourteen digits show the default is back although the run
  // ended in error().
  EXPECT_EQ(EvalShow(c, "return cjson.encode(1/3)"), "\"0.33333333333333\"");
}

// A script's strings never pass the largest bulk the server accepts.
struct ScriptStringLimit : SharedServerTest<ScriptStringLimit> {
  // The low limit lets the test cross the boundary with small strings.
  static std::vector<std::pair<std::string, std::string>> Env() { return {{"PROTO_MAX_BULK_LEN", "1mb"}}; }
};

TEST_F(ScriptStringLimit, LibrariesRefuseLargerResults) {
  // A string of exactly the limit, 1,048,576 bytes, is still allowed; the first body below asks
  // for one byte more.
  EXPECT_EQ(EvalShow(c, "return #string.rep('x', 1024 * 1024)"), "1048576");
  // In the last three bodies the inputs fit and only the joined result is too large: 1100 * 1000
  // is 1,100,000 bytes, and two copies of 614,400 make 1,228,800. In the gsub body 'w+' matches
  // the whole string once and '%0%0' writes it twice.
  for (std::string body : {
           "return #string.rep('x', 1024 * 1024 + 1)",
           "return #string.rep('x', 2^40)",
           "local s = string.rep('y', 1000) local t = {} for i = 1, 1100 do t[i] = s end return #table.concat(t)",
           "local s = string.rep('z', 600 * 1024) return #string.format('%s%s', s, s)",
           "local s = string.rep('w', 600 * 1024) return #(string.gsub(s, 'w+', '%0%0'))",
       }) {
    std::string got = EvalShow(c, body);
    EXPECT_NE(got.find("resulting string too large"), std::string::npos) << body << ": " << got;
  }
  EXPECT_EQ(EvalShow(c, "return 1"), "1");
}

// SCRIPT KILL stops a script stuck inside one pattern match: no call and
// no instruction count happens there, only the matcher's own check.
struct SlowPatterns : ::testing::Test {
  ServerProcess server;
  // A short time limit makes the server report BUSY soon after a match gets stuck.
  void SetUp() override { ASSERT_TRUE(server.Start("", {{"SCRIPT_LUA_TIME_LIMIT", "50"}})) << server.Stderr(); }
};

TEST_F(SlowPatterns, KillStopsALongMatch) {
  // The subject has no 'b', so the match can only fail, but first the thirty lazy 'a-' items try a
  // vast number of ways to divide the sixty letters. The three bodies enter the matcher through
  // find, gsub and gmatch.
  const std::vector<std::string> bodies = {
      "return string.find(string.rep('a', 60), string.rep('a-', 30) .. 'b')",
      "return (string.gsub(string.rep('a', 60), string.rep('a-', 30) .. 'b', 'x'))",
      "for m in string.gmatch(string.rep('a', 60), string.rep('a-', 30) .. 'b') do end",
  };
  for (const auto& body : bodies) {
    RespClient a, b;
    ASSERT_TRUE(a.Connect("127.0.0.1", server.port));
    ASSERT_TRUE(b.Connect("127.0.0.1", server.port));
    ASSERT_TRUE(a.Send({"EVAL", body, "0"}));
    // The probe may run before the long script does and answer 1, so it repeats until it is
    // refused. Only then is the script known to be running past its limit and ready for SCRIPT
    // KILL.
    ASSERT_TRUE(Eventually([&] {
      Reply r = b.Cmd({"EVAL", "return 1", "0"});
      return r.isError() && r.str.rfind("BUSY", 0) == 0;
    })) << body;
    EXPECT_EQ(Show(b.Cmd({"PING"})), "PONG");
    EXPECT_EQ(Show(b.Cmd({"SCRIPT", "KILL"})), "OK");
    // This reads the answer to the EVAL sent earlier, which stayed pending until the kill.
    Reply killed = a.Read();
    EXPECT_TRUE(killed.isError()) << body;
    EXPECT_NE(killed.str.find("user_script:1: Script killed by user with SCRIPT KILL..."), std::string::npos)
        << body << ": " << killed.str;
    // The connection whose script was killed stays usable for another script.
    EXPECT_EQ(Show(a.Cmd({"EVAL", "return 3", "0"})), "3");
  }
  EXPECT_NE(server.Stdout().find("Lua slow script detected"), std::string::npos);
}

// The bytes of cmsgpack and cjson checked by Python's msgpack and json
// modules against this server.
TEST(ScriptCodecs, CrossCheckedByIndependentCode) {
  const std::string python = "/usr/bin/python3";
  std::filesystem::path script = std::filesystem::path(VELK_E2E_DIR) / "scripts" / "codec_check.py";
  ASSERT_TRUE(std::filesystem::exists(script)) << script;
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  // Standard error is merged into the pipe, so a Python traceback ends up in `out` and in the
  // failure message.
  std::string cmd = python + " " + script.string() + " " + std::to_string(server.port) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end first, so the child cannot block on a full pipe. pclose returns
  // a wait status and not the exit code, so WIFEXITED must hold before WEXITSTATUS means anything.
  int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  // The checker must also stay silent: a warning fails the test even when the exit code is 0.
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace velk::test
