// Log calls while allocations fail: none throws, each writes its line, in
// full where it fits the line buffer, else what was made and a note.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "log/log.h"
#include "log/log_fixture.h"
#include "support/failed_alloc.h"
#include "support/failed_alloc_new.h"
#include "support/server.h"

namespace velk::log {
namespace {

using std::chrono::system_clock;

using LogOutOfMemory = test::LogTest;

// Must match the note the logger writes, character for character, because expectWholeOrCut
// compares it with the end of the line.
constexpr const char* kCutNote = "... (rest lost: out of memory)";

// The message of one written line after its "[LEVEL]...[date] " head; the
// head is checked against the level.
std::string messageOf(const std::string& line, const std::string& level) {
  // rfind with position 0 looks only at the start of the line, so this is a prefix test.
  EXPECT_EQ(line.rfind("[" + level + "][", 0), 0u) << line;
  if (level == "DEBUG") {
    EXPECT_NE(line.find("][failed_alloc_test.cpp:"), std::string::npos) << line;
  }
  size_t at = line.find(" UTC] ");
  EXPECT_NE(at, std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');
  // EXPECT_NE records a failure but does not return, so npos has to be caught before it is used in
  // the sums below.
  if (at == std::string::npos || line.empty()) return {};
  // " UTC] " is 6 characters, and the 7 also takes off the final newline. For an INFO line saying
  // "hello" the mark is at 32 and the line has 44 characters, so 44 - 32 - 7 leaves 5 from
  // position 38.
  return line.substr(at + 6, line.size() - at - 7);
}

// The whole message, or a head of it followed by the note.
void expectWholeOrCut(const std::string& got, const std::string& want, bool mustBeWhole) {
  if (got == want) return;
  EXPECT_FALSE(mustBeWhole) << "a short line was cut: " << got;
  const std::string note = kCutNote;
  // Guards the subtractions below, which would wrap for a message shorter than the note. ASSERT
  // leaves the function here.
  ASSERT_GE(got.size(), note.size()) << got;
  EXPECT_EQ(got.substr(got.size() - note.size()), note) << got;
  // What stands before the note must be the start of the wanted message. It may be empty: a line
  // holding the note alone passes.
  EXPECT_EQ(want.rfind(got.substr(0, got.size() - note.size()), 0), 0u) << got;
}

// An operand whose text is made when it is streamed.
struct Made {
  // Length of the text to make. 40 is more than common std::string implementations store inline,
  // so streaming it allocates, and the line may be cut although it is short.
  size_t n;
};
std::ostream& operator<<(std::ostream& os, const Made& m) { return os << std::string(m.n, 'm'); }

TEST_F(LogOutOfMemory, EveryCallWritesItsLine) {
  // The lowest level, so that the Debug cases are written as well.
  InitLog(path, define::LEVEL_DEBUG, false);
  // Built before any allocation is made to fail, so that the long operands do not use up a case's
  // allowance.
  const std::string big(700, 'b');
  const std::string fmtBig = "saved " + big + " 3";
  const struct {
    const char* name;
    const char* level;
    std::function<void()> call;
    std::string msg;
    bool mustBeWhole;  // short enough for the line buffer
  } cases[] = {
      {"Info", "INFO", [] { Info("Out of memory serving connection ", 12345, ": it is closed"); },
       "Out of memory serving connection 12345: it is closed", true},
      {"Warn", "WARN", [] { Warn("Background saving error: out of memory after ", 3, " tries, ", 2.5, true); },
       "Background saving error: out of memory after 3 tries, 2.5 true", true},
      {"Error big", "ERROR", [&] { Error("head ", big, " tail"); }, "head " + big + " tail", false},
      {"Debug", "DEBUG", [] { Debug("Connection closed by the peer, connId = 42."); },
       "Connection closed by the peer, connId = 42.", true},
      {"Debug operands", "DEBUG", [] { Debug("Connection closed, connId = ", 42, "."); },
       "Connection closed, connId = 42.", true},
      {"operand made when streamed", "WARN", [] { Warn("head ", Made{40}, " tail"); },
       "head " + std::string(40, 'm') + " tail", false},
      {"Infof", "INFO", [] { Infof("%s %d", "Background saving terminated with success", 7); },
       "Background saving terminated with success 7", true},
      {"Warnf big", "WARN", [&] { Warnf("saved %s %d", big.c_str(), 3); }, fmtBig, false},
      {"Debugf", "DEBUG", [] { Debugf("Sentinel new configuration saved on disk: %d", 1); },
       "Sentinel new configuration saved on disk: 1", true},
      {"InterfaceConversion", "ERROR", [] { InterfaceConversion("map[string]interface {}", "[]string"); },
       "interface conversion: interface{} is map[string]interface {}, not []string", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the call with only the given number of allocations succeeding, checks its line, and
    // returns how many the call used.
    auto attempt = [&](int allowed) {
      // Emptied before each try, so the file holds the line of this try alone.
      EXPECT_EQ(::truncate(path.c_str(), 0), 0);
      int used = 0;
      const bool done = velk::testing::CompletesWith(allowed, [&] {
        c.call();
        // Read inside the callback, right after the call, before the checks below allocate. If the
        // call throws, used stays 0.
        used = allowed - velk::testing::AllocationsLeft();
      });
      EXPECT_TRUE(done) << "threw after " << allowed << " allocations";
      std::string text = test::slurp(path);
      // None of the messages contains a newline, so exactly one means that the line was neither
      // lost, doubled nor split.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text.substr(0, 200);
      expectWholeOrCut(messageOf(text, c.level), c.msg, c.mustBeWhole);
      return used;
    };
    velk::testing::ForEveryAllocationCount(attempt);
  }
}

TEST_F(LogOutOfMemory, FatalStillWritesAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes this test's file
  InitLog(path, define::LEVEL_ERROR, false);
  std::string want;
  // Each count runs in its own child process, because Fatal ends the process. The allowance is set
  // in the child and leaves this process alone.
  for (int allowed = 0; allowed < 4; allowed++) {
    EXPECT_EXIT(
        {
          velk::testing::FailAllocationsAfter(allowed);
          Fatal("Out of memory while starting: the server stops, code ", 3);
        },
        ::testing::ExitedWithCode(1), "");
    // One more line per child, and whole each time: even with no allocation at all the short
    // message may not be cut.
    want += "[FATAL][Sun, 13 Dec 2026 18:09:23 UTC] Out of memory while starting: the server stops, code 3\n";
  }
  EXPECT_EQ(test::slurp(path), want);
}

TEST_F(LogOutOfMemory, LinesBelowTheLevelAreNotMade) {
  InitLog(path, define::LEVEL_WARN, false);
  const std::string id = "a client name longer than any inline text";
  // Far more than the calls need, so nothing fails here. The allowance serves as a counter: a line
  // that was put together would lower it.
  velk::testing::FailAllocationsAfter(1000);
  Info("Client ", id, " closed the connection after ", 12, " commands");
  Debug("Connection closed by the peer, connId = 42.");
  Debug("Connection closed by ", id, ", connId = ", 42, ".");
  Debugf("Connection closed by the peer, connId = %d.", 42);
  const int left = velk::testing::AllocationsLeft();
  // The count is read before this call replaces it, and the checks come after both, as they may
  // allocate themselves.
  velk::testing::FailAllocationsAfter(-1);
  EXPECT_EQ(left, 1000) << "a line below the level was made";
  EXPECT_EQ(test::slurp(path), "");
}

}  // namespace
}  // namespace velk::log
