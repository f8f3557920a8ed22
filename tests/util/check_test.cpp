// The checked assertion: its value, its one log line, and where it aborts.
#include "util/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "log/log.h"

namespace velk::util {
namespace {

// Log lines go to standard output, where the tests read them.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override { log::InitLog("", define::LEVEL_INFO, false); }
};

TEST_F(CheckTest, HoldingConditionIsEvaluatedOnceAndWritesNothing) {
  int evaluated = 0;
  ::testing::internal::CaptureStdout();
  // The increment sits in the condition itself: a second evaluation would leave 2 in the counter.
  const bool held = VELK_CHECK(++evaluated == 1, "evaluated once");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(held);
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(out, "");
}

TEST_F(CheckTest, FailureWritesOneLineNamingFileLineAndReason) {
  ::testing::internal::CaptureStdout();
  // Called directly with false as the last argument, so the test goes on in builds whose failed
  // checks abort. The expected lines show how a path is cut: what follows "src/" is kept, and
  // without it only the file name.
  CheckFailed("/home/build/velk/src/engine/persist/aof.cpp", 42, "n > 0", "a node is never empty", false);
  CheckFailed("tests/util/elsewhere.cpp", 7, "ok", "why", false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ERROR]"), std::string::npos) << out;
  EXPECT_NE(out.find("check failed at engine/persist/aof.cpp:42: a node is never empty (n > 0)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("check failed at elsewhere.cpp:7: why (ok)\n"), std::string::npos) << out;
  // One line break for each of the two calls, so neither message is split or doubled.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

TEST_F(CheckTest, FailedCheckAbortsInDebugElseYieldsFalse) {
  if constexpr (kCheckAborts) {
    // The statement runs in a child process, which has to die; the empty pattern accepts whatever
    // it prints.
    EXPECT_DEATH((void)VELK_CHECK(1 + 1 == 3, "arithmetic holds"), "");
  } else {
    ::testing::internal::CaptureStdout();
    const bool held = VELK_CHECK(1 + 1 == 3, "arithmetic holds");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(held);
    EXPECT_NE(out.find("check_test.cpp:"), std::string::npos) << out;
    // The condition is logged as its source text, not as its value.
    EXPECT_NE(out.find("arithmetic holds (1 + 1 == 3)"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace velk::util
