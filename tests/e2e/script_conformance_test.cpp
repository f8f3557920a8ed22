// The conformance table through EVAL on the real server: every script
// replies with the string Lua 5.1 gives (or, on a departure row, the
// design's result), and the same semantics hold for values the server hands
// to scripts, which are always strings.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/keyspace_fixture.h"
#include "lua/conformance_cases.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using lua::testing::ConformanceCase;

struct ScriptConformance : SharedServerTest<ScriptConformance> {
  // The reply to EVAL of the script: the bulk text, or the error marked.
  std::string Eval(const std::string& body) {
    Reply r = c.Cmd({"EVAL", body, "0"});
    if (r.type == '$' && !r.null) return r.str;
    return "<" + Show(r) + ">";
  }
  void RunTable(const std::vector<ConformanceCase>& cases) {
    for (const auto& cs : cases) EXPECT_EQ(Eval(cs.script), cs.want) << cs.script;
  }
};

TEST_F(ScriptConformance, UpvaluesAroundErrors) { RunTable(lua::testing::kUpvalueCases); }
TEST_F(ScriptConformance, NumericCoercion) { RunTable(lua::testing::kCoercionCases); }
TEST_F(ScriptConformance, ErrorLevels) { RunTable(lua::testing::kErrorCases); }
TEST_F(ScriptConformance, General) { RunTable(lua::testing::kGeneralCases); }

// Every GET answers a string: the numeric conversions read it as Lua does.
TEST_F(ScriptConformance, StoredNumbersConvert) {
  ASSERT_EQ(Do({"MSET", "price", "3.14159", "n", "255", "e", "1e5", "hex", "0x10", "word", "abc"}), "OK");
  const std::vector<ConformanceCase> cases = {
      {"return string.format('%.2f', dudod.call('GET', 'price'))", "3.14"},
      {"return string.format('%5.1f', dudod.call('GET', 'price'))", "  3.1"},
      {"return string.format('%g|%e', dudod.call('GET', 'e'), dudod.call('GET', 'n'))", "100000|2.550000e+02"},
      {"return string.format('%d|%i', dudod.call('GET', 'n'), dudod.call('GET', 'e'))", "255|100000"},
      {"return string.format('%x|%X', dudod.call('GET', 'n'), dudod.call('GET', 'hex'))", "ff|10"},
      {"return tostring(tonumber(dudod.call('GET', 'e')))", "100000"},
      {"return tostring(dudod.call('GET', 'n') + 1)", "256"},
      {"return tostring(dudod.call('GET', 'hex') * 2)", "32"},
      {"return string.rep('-', dudod.call('GET', 'hex'))", "----------------"},
      {"return tostring(math.floor(dudod.call('GET', 'price')))", "3"},
  };
  for (const auto& cs : cases) EXPECT_EQ(Eval(cs.script), cs.want) << cs.script;
  // A string that is no number fails the run: no marker text is stored.
  std::string bad = Eval("dudod.call('SET', 'out', string.format('%.2f', dudod.call('GET', 'word'))) return 'stored'");
  EXPECT_NE(bad.find("bad argument #2 to format (number expected, got string)"), std::string::npos) << bad;
  EXPECT_EQ(Show(c.Cmd({"EXISTS", "out"})), "0");
}

// A script that skips bad items with pcall counts and stores every good one.
TEST_F(ScriptConformance, CaughtErrorsKeepCounting) {
  ASSERT_EQ(Do({"DEL", "processed", "sum"}), "0");
  std::string body =
      "local processed, sum = 0, 0\n"
      "local function mark(v) processed = processed + 1 sum = sum + v end\n"
      "for _, v in ipairs({'1', 'x', '3', '4', {}, '6'}) do\n"
      "  local ok, n = pcall(function() return v * 1 end)\n"
      "  if ok then mark(n) end\n"
      "end\n"
      "dudod.call('SET', 'processed', processed)\n"
      "dudod.call('SET', 'sum', sum)\n"
      "return processed";
  EXPECT_EQ(Show(c.Cmd({"EVAL", body, "0"})), "4");
  EXPECT_EQ(Show(c.Cmd({"GET", "processed"})), "\"4\"");
  EXPECT_EQ(Show(c.Cmd({"GET", "sum"})), "\"14\"");
}

}  // namespace
}  // namespace velk::test
