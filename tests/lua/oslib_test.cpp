/*
 * Evaluates Lua os calls through a LibRunner and compares the tab-joined results, or the "error:
 * ..." text, with exact strings. The first two tests walk tables of cases over one shared runner.
 * The last one works on real processes, environment variables and a temporary directory, so its
 * steps build on each other and must keep their order.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib_runner.h"

namespace velk::lua::testing {
namespace {

// A leading '!' selects UTC, which keeps the expected text independent of the machine's time zone.
// 3661 seconds is 1 h 1 min 1 s, hence 01:01:01. Day 3 after the epoch is a Sunday, so wday counts
// from 1 at Sunday, while yday counts from 0.
TEST(OsLib, Date) {
  LibRunner r;
  const EvalCase cases[] = {
      {"os.date('!%Y-%m-%d', 0)", "1970-01-01"},
      {"os.date('!%H:%M:%S', 3661)", "01:01:01"},
      {"os.date('!%a %b', 0), os.date('!%x', 0), os.date('!%w', 0)", "Thu Jan\t01/01/70\t4"},
      {"os.date('%%d'), os.date('%q'), os.date('!x%', 0)", "%d\t%q\tx%"},
      {"os.date() == os.date('%c')", "true"},
      {"os.date('!!%Y', 86400 * 366)", "1971"},
      {"os.date('!*t', 0).year, os.date('!*t', 0).yday, os.date('!*t', 0).isdst, os.date('!*t', 3 * 86400).wday",
       "1970\t0\tfalse\t1"},
      {"os.date('!%A %B %I %p %P %y %F %X', 13 * 3600)", "Thursday January 01 PM pm 70 1970-01-01 13:00:00"},
      {"os.date(1)", "error: user_script:1: bad argument #1 to date (string expected, got number)"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Eval(c.expr), c.want) << c.expr;
}

// Out-of-range fields carry over: month 13 of 1999 is January 2000, and day 0 of March 2000 is
// February 29. A missing or non-numeric hour becomes 12. In difftime the fraction goes before the
// subtraction: 10 - 3 is 7, while cutting 6.1 would give 6.
TEST(OsLib, TimeClockDifftime) {
  LibRunner r;
  const EvalCase cases[] = {
      {"os.date('*t', os.time({year = 2000, month = 1, day = 1})).hour", "12"},
      {"os.time({year = 1999, month = 13, day = 1}) == os.time({year = 2000, month = 1, day = 1})", "true"},
      {"os.time({year = 2000, month = 3, day = 0}) == os.time({year = 2000, month = 2, day = 29})", "true"},
      {"os.time({year = 2000, month = 1, day = 1, hour = 'x'}) == os.time({year = 2000, month = 1, day = 1})",
       "true"},
      {"math.abs(os.time() - os.time(os.date('*t'))) <= 1", "true"},
      {"os.time(5)", "error: user_script:1: bad argument #1 to time (table expected, got number)"},
      {"os.difftime(10, 3.9)", "7"},
      {"os.difftime(10)", "error: user_script:1: bad argument #2 to difftime (number expected, got nil)"},
      {"os.setlocale('C'), os.setlocale()", "false\tfalse"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Eval(c.expr), c.want) << c.expr;
  // The busy loop uses processor time as well as wall time, so either kind of clock moves on
  // before b is read.
  EXPECT_EQ(r.Run("local a = os.clock() local t = os.time() while os.time() == t do end "
                  "local b = os.clock() print(b >= a + 0.001)"),
            "true\n");
}

TEST(OsLib, ProcessAndFiles) {
  LibRunner r;
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/velk_oslib_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  // Any failure collapses to 1: exit status 3 and death by a signal look the same to the script.
  EXPECT_EQ(r.Eval("os.execute('exit 3'), os.execute('exit 0'), os.execute('kill -9 $$')"), "1\t0\t1");
  EXPECT_EQ(r.Eval("os.execute()"), "error: user_script:1: bad argument #1 to execute (string expected, got nil)");
  EXPECT_EQ(r.Eval("os.setenv('VELK_OSLIB_T', 'v'), os.getenv('VELK_OSLIB_T')"), "true\tv");
  // A variable set to the empty string reads back as nil, just like one that was never set.
  EXPECT_EQ(r.Eval("os.setenv('VELK_OSLIB_T', ''), os.getenv('VELK_OSLIB_T'), os.getenv('VELK_NO_SUCH_VAR')"),
            "true\tnil\tnil");
  EXPECT_EQ(r.Eval("os.setenv('A=B', 'x')"), "nil\tsetenv: invalid argument");
  // The child shell must see the change as well; with the old value 'v' the test command would
  // fail and give 1.
  EXPECT_EQ(r.Eval("os.execute('test \"$VELK_OSLIB_T\" = \"\"')"), "0");
  EXPECT_EQ(r.Eval("os.remove('" + d + "/none')"), "nil\tremove " + d + "/none: no such file or directory");
  EXPECT_EQ(r.Eval("os.execute('touch " + d + "/a'), os.rename('" + d + "/a', '" + d + "/b'), os.remove('" + d +
                   "/b')"),
            "0\ttrue\ttrue");
  // By now a was renamed to b and b was removed, so neither path exists.
  EXPECT_EQ(r.Eval("os.rename('" + d + "/a', '" + d + "/b')"),
            "nil\trename " + d + "/a " + d + "/b: no such file or directory");
  setenv("TMPDIR", dir, 1);
  EXPECT_EQ(r.Eval("os.tmpname():sub(1, " + std::to_string(d.size() + 1) + ")"), d + "/");
  setenv("TMPDIR", (d + "/missing").c_str(), 1);
  EXPECT_EQ(r.Eval("os.tmpname()"), "error: user_script:1: unable to generate a unique filename");
  unsetenv("TMPDIR");
  // This comes last because the steps above create files in the directory and point TMPDIR at it.
  EXPECT_EQ(r.Eval("os.remove('" + d + "')"), "true");
}

}  // namespace
}  // namespace velk::lua::testing
