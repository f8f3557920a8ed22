// Connection commands over the request path.
#include "engine/reqpath_fixture.h"
#include "engine/net/pause.h"
#include "util/util.h"

namespace velk::engine::testing {
namespace {

using ConnCmdTest = ReqPathTest;

// Each timeout is sent with WRITE, and the reply, the pause type and the end time are checked
// together, so a refusal must also leave the engine unpaused.
TEST_F(ConnCmdTest, ClientPauseTimeoutIsAnInteger) {
  // The marks share ms with real offsets, which are positive. kNone still expects the WRITE pause
  // type; only its end time stays 0.
  constexpr int64_t kRefused = -1, kNone = 0;
  struct Case {
    std::string timeout;
    std::string reply;
    int64_t ms;  // milliseconds past now, or one of the marks above
  };
  const std::vector<Case> cases = {
      {"+5000", "+OK\r\n", 5000},
      {"005000", "+OK\r\n", 5000},
      {"0", "+OK\r\n", kNone},
      {"1.5", "-ERR timeout is not an integer or out of range\r\n", kRefused},
      {"9223372036854775808", "-ERR timeout is not an integer or out of range\r\n", kRefused},
      {"-1", "-ERR timeout is negative\r\n", kRefused},
      // An end time past the 64-bit range is refused, never wrapped.
      {"9223372036854775807", "-ERR timeout is not an integer or out of range\r\n", kRefused},
  };
  Client* c = NewTestClient();
  for (const auto& k : cases) {
    // The pause belongs to the engine and outlasts a case; left in place, it would make the next
    // refusal look like an accepted pause.
    unpauseClients(*e);
    ClearOutput(c);
    int64_t before = util::MsTime();
    Feed(c, "CLIENT PAUSE " + k.timeout + " WRITE\r\n");
    int64_t after = util::MsTime();
    EXPECT_EQ(Output(c), k.reply) << k.timeout;
    EXPECT_EQ(e->client_pause_type, k.ms == kRefused ? CLIENT_PAUSE_OFF : CLIENT_PAUSE_WRITE) << k.timeout;
    int64_t end = e->client_pause_end_time;
    if (k.ms == kRefused || k.ms == kNone) {
      EXPECT_EQ(end, 0) << k.timeout;
    } else {
      // The command runs between the two clock readings, so for 5000 the end lies from before +
      // 5000 to after + 5000.
      EXPECT_GE(end, before + k.ms) << k.timeout;
      EXPECT_LE(end, after + k.ms) << k.timeout;
    }
  }
  unpauseClients(*e);
}

TEST_F(ConnCmdTest, ClientUnblockRepliesToTheBlockedClient) {
  Client* caller = NewTestClient();
  struct Case {
    BLOCKED_TYPE btype;  // BLOCKED_NONE: the target is not blocked
    // Carries its own leading space, so an empty reason sends just the ID.
    std::string reason;
    std::string callerReply;
    std::string targetReply;
  };
  const std::vector<Case> cases = {
      {BLOCKED_LIST, " ERROR", ":1\r\n", "-UNBLOCKED client unblocked via CLIENT UNBLOCK\r\n"},
      {BLOCKED_LIST, " error", ":1\r\n", "-UNBLOCKED client unblocked via CLIENT UNBLOCK\r\n"},
      {BLOCKED_LIST, " TIMEOUT", ":1\r\n", "*-1\r\n"},
      {BLOCKED_LIST, "", ":1\r\n", "*-1\r\n"},
      {BLOCKED_NONE, "", ":0\r\n", ""},
      // A client held by a pause has no command of its own to end.
      {BLOCKED_PAUSE, " ERROR", ":0\r\n", ""},
  };
  for (const auto& k : cases) {
    Client* target = NewTestClient();
    // The block is set directly, without a blocking command, so the target's reply has to come
    // from the type and the reason.
    if (k.btype != BLOCKED_NONE) up::BlockClient(target, k.btype);
    ClearOutput(caller);
    Feed(caller, "CLIENT UNBLOCK " + std::to_string(target->id) + k.reason + "\r\n");
    EXPECT_EQ(Output(caller), k.callerReply) << k.btype << k.reason;
    EXPECT_EQ(Output(target), k.targetReply) << k.btype << k.reason;
    // Only the paused target may still be blocked: a refused unblock must leave it as it was.
    EXPECT_EQ(target->HasFlags(CLIENT_BLOCKED), k.btype == BLOCKED_PAUSE) << k.btype << k.reason;
    if (k.btype == BLOCKED_PAUSE) {
      up::UnBlockClient(target);
      target->RemoveFlags(CLIENT_PENDING_COMMAND);  // it holds no parsed command here
    }
    ProcessUnblockedClients(*e);
  }
  ClearOutput(caller);
  // Both errors are expected from one feed, in the order of the commands.
  Feed(caller, "CLIENT UNBLOCK 1 NOW\r\nCLIENT UNBLOCK x\r\n");
  EXPECT_EQ(Output(caller),
            "-ERR CLIENT UNBLOCK reason should be TIMEOUT or ERROR\r\n-ERR value is not an integer or out of range\r\n");
}

}  // namespace
}  // namespace velk::engine::testing
