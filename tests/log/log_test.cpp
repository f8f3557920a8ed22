/*
 * Compares log output character for character, which the fixture's fixed clock and zone make
 * possible. Tests call FormatLine and the naming and midnight helpers directly, or open a log with
 * InitLog, write through the level functions and read back the file and the captured stdout.
 * Rotation tests move the clock between calls to tell old lines from new ones. Calls that end the
 * process run in a child through EXPECT_EXIT.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/log_fixture.h"
#include "support/server.h"

namespace velk::log {
namespace {

using std::chrono::system_clock;
using test::fixedTime;
using test::LogTest;
using test::setZone;
using test::slurp;

// 2026-12-14 00:00:05 UTC, just after midnight.
system_clock::time_point afterMidnight() { return system_clock::from_time_t(1797206405); }

TEST_F(LogTest, LineFormat) {
  // An unknown level such as 7 still gives a line, with empty brackets. A message that ends in a
  // newline keeps it and gets another, so a blank line follows.
  const struct {
    define::LOG_LEVEL level;
    const char* where;
    const char* msg;
    const char* line;
  } cases[] = {
      {define::LEVEL_INFO, "", "hello", "[INFO][Sun, 13 Dec 2026 18:09:23 UTC] hello\n"},
      {define::LEVEL_WARN, "", "w", "[WARN][Sun, 13 Dec 2026 18:09:23 UTC] w\n"},
      {define::LEVEL_ERROR, "", "e", "[ERROR][Sun, 13 Dec 2026 18:09:23 UTC] e\n"},
      {define::LEVEL_FATAL, "", "f", "[FATAL][Sun, 13 Dec 2026 18:09:23 UTC] f\n"},
      {define::LEVEL_DEBUG, "main.cpp:12", "d", "[DEBUG][main.cpp:12][Sun, 13 Dec 2026 18:09:23 UTC] d\n"},
      {7, "", "odd", "[][Sun, 13 Dec 2026 18:09:23 UTC] odd\n"},
      {define::LEVEL_INFO, "", "ends\n", "[INFO][Sun, 13 Dec 2026 18:09:23 UTC] ends\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLine(c.level, c.where, c.msg), c.line);
}

TEST_F(LogTest, LocalZoneAbbreviation) {
  setZone("EST5EDT,M3.2.0,M11.1.0");
  // The zone is 5 hours behind UTC, so 18:09 becomes 13:09. December lies outside the daylight
  // time the rule sets from March to November, hence EST.
  EXPECT_EQ(FormatLine(define::LEVEL_INFO, "", "x"), "[INFO][Sun, 13 Dec 2026 13:09:23 EST] x\n");
}

TEST_F(LogTest, WhereIsBaseNameAndLine) {
  auto loc = velk::log::SourceLoc::current();
  EXPECT_EQ(Where(loc), "log_test.cpp:" + std::to_string(loc.line()));
}

TEST_F(LogTest, OperandsJoinLikeDefaultFormatting) {
  InitLog(path, define::LEVEL_DEBUG, false);
  ::testing::internal::CaptureStdout();
  Info("a", "b");
  // A space goes between two operands only when neither is a string: 1, 2 gives "1 2", and "s", 1,
  // 2, "t", true gives "s1 2ttrue".
  Info(1, 2);
  Info("n=", 5);
  Info(std::string("s"), 1, 2, "t", true);
  Infof("%s-%d", "x", 7);
  std::string out = ::testing::internal::GetCapturedStdout();
  const std::string prefix = "[INFO][Sun, 13 Dec 2026 18:09:23 UTC] ";
  std::string want = prefix + "ab\n" + prefix + "1 2\n" + prefix + "n=5\n" + prefix + "s1 2ttrue\n" +
                     prefix + "x-7\n";
  EXPECT_EQ(out, want);
  // File and stdout receive the same bytes.
  EXPECT_EQ(slurp(path), want);
}

TEST_F(LogTest, LevelFilterAppliesToFileAndStdout) {
  InitLog(path, define::LEVEL_WARN, false);
  ::testing::internal::CaptureStdout();
  Info("hidden");
  Debug("hidden too");
  Warn("w1");
  Errorf("e%d", 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string want = "[WARN][Sun, 13 Dec 2026 18:09:23 UTC] w1\n[ERROR][Sun, 13 Dec 2026 18:09:23 UTC] e1\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(slurp(path), want);
}

TEST_F(LogTest, DebugLinesCarryTheCaller) {
  InitLog(path, define::LEVEL_DEBUG, false);
  ::testing::internal::CaptureStdout();
  // The number of the line right below. The two Debug calls must stay directly under this one, in
  // this order, or the expected numbers no longer fit.
  int line = __LINE__ + 1;
  Debug("one");
  Debugf("two %d", 2);
  ::testing::internal::GetCapturedStdout();
  std::string t = "][Sun, 13 Dec 2026 18:09:23 UTC] ";
  EXPECT_EQ(slurp(path), "[DEBUG][log_test.cpp:" + std::to_string(line) + t + "one\n" +
                             "[DEBUG][log_test.cpp:" + std::to_string(line + 1) + t + "two 2\n");
}

TEST_F(LogTest, WithoutFileOnlyStdout) {
  InitLog("", define::LEVEL_INFO, false);
  ::testing::internal::CaptureStdout();
  Warn("only here");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[WARN][Sun, 13 Dec 2026 18:09:23 UTC] only here\n");
  EXPECT_FALSE(std::filesystem::exists(path));
  // RotateLog reports failure by a non-empty text, and with no log file there is nothing to
  // rotate.
  EXPECT_NE(RotateLog(), "");
}

TEST_F(LogTest, InterfaceConversionLine) {
  InitLog(path, define::LEVEL_INFO, false);
  ::testing::internal::CaptureStdout();
  InterfaceConversion("int", "string");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(slurp(path),
            "[ERROR][Sun, 13 Dec 2026 18:09:23 UTC] interface conversion: interface{} is int, not string\n");
}

TEST_F(LogTest, RotationMovesOldLinesToDatedName) {
  EXPECT_EQ(RotatedName("server.log"), "server.log-2026-12-13");
  InitLog(path, define::LEVEL_INFO, false);
  ::testing::internal::CaptureStdout();
  Info("before");
  // The clock moves after the first line is written, so that line keeps its date of the 13th while
  // the rotated file is named for the 14th, the day of the rotation.
  SetClock(afterMidnight);
  EXPECT_EQ(RotateLog(), "");
  Info("after");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(slurp(path + "-2026-12-14"), "[INFO][Sun, 13 Dec 2026 18:09:23 UTC] before\n");
  // The new line alone: after the rename, logging goes on in a fresh file under the old name.
  EXPECT_EQ(slurp(path), "[INFO][Mon, 14 Dec 2026 00:00:05 UTC] after\n");
}

TEST_F(LogTest, FailedRotationKeepsCurrentSinks) {
  InitLog(path, define::LEVEL_INFO, false);
  std::filesystem::remove(path);  // rename now fails
  std::string err = RotateLog();
  EXPECT_EQ(err.rfind("failed to rename log file: ", 0), 0u) << err;
  ::testing::internal::CaptureStdout();
  Info("still logging");
  // A failed rotation must leave the logger usable. Only stdout can be compared here, since the
  // file's name is gone.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[INFO][Sun, 13 Dec 2026 18:09:23 UTC] still logging\n");
}

TEST_F(LogTest, RotationNeverMovesWhatIsNotARegularFile) {
  InitLog(path, define::LEVEL_INFO, false);
  std::filesystem::remove(path);
  // A FIFO could be renamed like a file, so a failing rename would not stop the rotation; the type
  // has to be checked first.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  SetClock(afterMidnight);
  std::string err = RotateLog();
  EXPECT_EQ(err, "failed to rename log file: " + path + " is not a regular file");
  EXPECT_TRUE(std::filesystem::is_fifo(path));
  // Nothing was moved: the pipe is still at path and no dated name appeared.
  EXPECT_FALSE(std::filesystem::exists(path + "-2026-12-14"));
}

TEST_F(LogTest, NextMidnightIsLocalDayAfter) {
  auto t = NextMidnight(fixedTime());
  // From 18:09:23 it is 5 h 50 min 37 s to midnight: 1797185363 + 21037 = 1797206400.
  EXPECT_EQ(system_clock::to_time_t(t), 1797206400);  // 2026-12-14 00:00:00 UTC
  // Exactly at midnight the target is the next day, not now.
  EXPECT_EQ(system_clock::to_time_t(NextMidnight(t)), 1797206400 + 86400);
  // A 23-hour day: 2026-03-08 in a zone that springs forward that night.
  setZone("EST5EDT,M3.2.0,M11.1.0");
  auto start = system_clock::from_time_t(1772947800);  // 2026-03-08 00:30 EST
  auto next = NextMidnight(start);
  // From 00:30 on a 23-hour day, 22.5 hours or 81000 seconds are left. Counting a fixed 24 hours
  // would land at 01:00 on the 9th.
  EXPECT_EQ(system_clock::to_time_t(next) - 1772947800, 23 * 3600 - 1800);
  std::time_t nt = system_clock::to_time_t(next);
  std::tm tm{};
  // Reads the result back in the zone set above, to check the calendar day and hour as well as the
  // distance.
  localtime_r(&nt, &tm);
  EXPECT_EQ(tm.tm_mday, 9);
  EXPECT_EQ(tm.tm_hour, 0);
}

TEST_F(LogTest, FatalWritesAndExitsWithOne) {
  // The child must write to this test's file: fork rather than re-run.
  GTEST_FLAG_SET(death_test_style, "fast");
  InitLog(path, define::LEVEL_ERROR, false);
  EXPECT_EXIT(Fatal("bye ", 3), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(Fatalf("bye %d", 4), ::testing::ExitedWithCode(1), "");
  // Both children wrote to the same file, one after the other, so the second line must not replace
  // the first.
  EXPECT_EQ(slurp(path),
            "[FATAL][Sun, 13 Dec 2026 18:09:23 UTC] bye 3\n[FATAL][Sun, 13 Dec 2026 18:09:23 UTC] bye 4\n");
}

TEST_F(LogTest, UnopenableFileEndsStart) {
  // The directory "missing" does not exist, so the open fails. Exit code 2 tells this from Fatal's
  // 1, and the text is matched against the child's stderr.
  EXPECT_EXIT(InitLog(dir + "/missing/x.log", define::LEVEL_INFO, false), ::testing::ExitedWithCode(2),
              "no such file or directory");
}

}  // namespace
}  // namespace velk::log
