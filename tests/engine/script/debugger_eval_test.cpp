// The debugger through EVAL: a test engine, a client over a socket pair
// whose next EVAL SCRIPT DEBUG SYNC arms as a session, and the debugger's
// protocol spoken from the far end of the pair.
#include <fcntl.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/net/batchio.h"
#include "engine/net/replygate.h"
#include "engine/reqpath_fixture.h"
#include "engine/script/ldb_peer.h"
#include "engine/script/script.h"

namespace velk::engine::testing {
namespace {

using Logs = std::vector<std::string>;

std::string EvalRequest(const std::string& body, const std::vector<std::string>& keys = {}) {
  std::vector<std::string> words = {"EVAL", body, std::to_string(keys.size())};
  words.insert(words.end(), keys.begin(), keys.end());
  return command(words);
}

const char* kBody =
    "local a = 1\n"
    "local t = {1, 2, x = 'y'}\n"
    "a = a + tonumber(KEYS[1])\n"
    "dudod.call('SET', 'dbg', a)\n"
    "dudod.debug('a is', a)\n"
    "return a\n";

struct DebugEval : ReqPathTest {
  Client* c = nullptr;
  Peer peer{-1, {}};

  void SetUp() override {
    ReqPathTest::SetUp();
    int fd = -1;
    c = NewTestClient(&fd);
    peer.fd = fd;
    // A stuck session fails the test instead of hanging it.
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // SCRIPT DEBUG SYNC: the client's next EVAL runs as a session.
  LdbState& Arm() {
    EXPECT_EQ(Run(c, {"SCRIPT", "DEBUG", "SYNC"}), "+OK\r\n");
    return scriptingState(*e).ldb;
  }

  // Runs the EVAL on this thread (it blocks at the prompt) while `talk`
  // speaks to the debugger; the far end closes when `talk` is done, so a
  // failed exchange resumes the script instead of hanging.
  template <class F>
  std::string Debug(const std::string& body, const std::vector<std::string>& keys, F talk) {
    std::thread t([&] {
      talk();
      ::shutdown(peer.fd, SHUT_WR);
    });
    ClearOutput(c);
    Feed(c, EvalRequest(body, keys));
    t.join();
    return Output(c);
  }

  std::string Run(Client* who, const std::vector<std::string>& words) {
    ClearOutput(who);
    Feed(who, command(words));
    return Output(who);
  }

  static bool Blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }
};

TEST_F(DebugEval, SynchronousSessionStepsPrintsEvaluatesAndEnds) {
  LdbState& ldb = Arm();
  std::vector<Logs> seen;
  bool blockingAtPrompt = false;
  std::string reply = Debug(kBody, {"41"}, [&] {
    seen.push_back(peer.logs());
    blockingAtPrompt = Blocking(c->conn->fd);
    seen.push_back(peer.ask({"p"}));
    peer.send({"s"});
    seen.push_back(peer.logs());
    peer.send({"n"});
    seen.push_back(peer.logs());
    seen.push_back(peer.ask({"print"}));
    seen.push_back(peer.ask({"p", "KEYS"}));
    seen.push_back(peer.ask({"e", "#KEYS", "+", "1"}));
    seen.push_back(peer.ask({"w"}));
    peer.send({"c"});
    seen.push_back(peer.logs());
  });
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[0], (Logs{"* Stopped at 1, stop reason = step over", "-> 1   local a = 1"}));
  EXPECT_EQ(seen[1], Logs{"No local variables in the current context."});
  EXPECT_EQ(seen[2], (Logs{"* Stopped at 2, stop reason = step over", "-> 2   local t = {1, 2, x = 'y'}"}));
  EXPECT_EQ(seen[3], (Logs{"* Stopped at 3, stop reason = step over", "-> 3   a = a + tonumber(KEYS[1])"}));
  EXPECT_EQ(seen[4], (Logs{"<value> a = 1", "<value> t = {[1]=1;  [2]=2;  [x]=y}"}));
  EXPECT_EQ(seen[5], Logs{"<value> {41}"});
  EXPECT_EQ(seen[6], Logs{"<retval> 2"});
  EXPECT_EQ(seen[7].size(), 6u);
  EXPECT_EQ(seen[8], (Logs{"<dudod> SET dbg 42", "<reply> +OK", "<debug> line 5: a is, 42, ", "<endsession>"}));
  EXPECT_TRUE(blockingAtPrompt);
  // The reply follows the session; the session is over and the socket is
  // non-blocking again; the write happened.
  EXPECT_EQ(reply, ":42\r\n");
  EXPECT_FALSE(ldb.active);
  EXPECT_FALSE(Blocking(c->conn->fd));
  EXPECT_EQ(Run(c, {"GET", "dbg"}), "$2\r\n42\r\n");
  // The next EVAL is not debugged: no stop, and dudod.debug does nothing.
  EXPECT_EQ(Run(c, {"EVAL", "dudod.debug('x') return 7", "0"}), ":7\r\n");
  EXPECT_FALSE(ldb.active);
}

TEST_F(DebugEval, BreakpointsMaxlenAndServerCommands) {
  Arm();
  const std::string body =
      "local s = string.rep('z', 300)\n"
      "local n = dudod.call('INCR', 'ctr')\n"
      "return n\n";
  std::vector<Logs> seen;
  std::string reply = Debug(body, {}, [&] {
    peer.logs();
    seen.push_back(peer.ask({"b", "3"}));
    seen.push_back(peer.ask({"b", "9"}));
    seen.push_back(peer.ask({"r", "SET", "ctr", "10"}));
    peer.send({"c"});
    seen.push_back(peer.logs());
    seen.push_back(peer.ask({"p", "s"}));
    seen.push_back(peer.ask({"m", "0"}));
    seen.push_back(peer.ask({"p", "n"}));
    seen.push_back(peer.ask({"t"}));
    peer.send({"c"});
    seen.push_back(peer.logs());
  });
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[0], (Logs{"   2   local n = dudod.call('INCR', 'ctr')", "  #3   return n"}));
  EXPECT_EQ(seen[1], Logs{"Wrong line number."});
  EXPECT_EQ(seen[2], (Logs{"<dudod> SET ctr 10", "<reply> +OK"}));
  EXPECT_EQ(seen[3], (Logs{"<dudod> INCR ctr", "<reply> :11", "* Stopped at 3, stop reason = break point",
                           "->#3   return n"}));
  EXPECT_EQ(seen[4], (Logs{"<value> " + std::string(256, 'z') + " ...",
                           "<hint> The above reply was trimmed. Use 'maxlen 0' to disable trimming."}));
  EXPECT_EQ(seen[5], Logs{"<value> replies are unlimited."});
  EXPECT_EQ(seen[6], Logs{"<value> 11"});
  EXPECT_EQ(seen[7], (Logs{"From main chunk:", "->#3   return n"}));
  EXPECT_EQ(seen[8], Logs{"<endsession>"});
  // The command run from the prompt went through the scripting client.
  EXPECT_EQ(reply, ":11\r\n");
}

// The cap on kept log lines applies to the logged calls and values: a stop
// past it still shows its line, and the end marker still comes, before
// the EVAL's reply.
TEST_F(DebugEval, LogsPastTheCapKeepTheProtocolLines) {
  Arm();
  const std::string body =
      "local v = string.rep('x', 400000)\n"
      "for i = 1, 4 do dudod.call('SET', 'big', v) end\n"
      "for i = 1, 4 do dudod.call('SET', 'big', v) end\n"
      "return 1\n";
  Logs atBreak, atEnd;
  std::string reply = Debug(body, {}, [&] {
    peer.logs();
    peer.ask({"m", "0"});
    peer.ask({"b", "3"});
    peer.send({"c"});
    atBreak = peer.logs();
    peer.send({"c"});
    atEnd = peer.logs();
  });
  auto bytes = [](const Logs& l) {
    size_t n = 0;
    for (const auto& s : l) n += s.size();
    return n;
  };
  ASSERT_GE(atBreak.size(), 3u);
  EXPECT_EQ(atBreak[atBreak.size() - 3].rfind("<hint> Log lines dropped", 0), 0u);
  EXPECT_EQ(Logs(atBreak.end() - 2, atBreak.end()),
            (Logs{"* Stopped at 3, stop reason = break point", "->#3   for i = 1, 4 do dudod.call('SET', 'big', v) end"}));
  EXPECT_LE(bytes(atBreak), kLdbMaxPending + 200);
  ASSERT_GE(atEnd.size(), 2u);
  EXPECT_EQ(atEnd[atEnd.size() - 2].rfind("<hint> Log lines dropped", 0), 0u);
  EXPECT_EQ(atEnd.back(), "<endsession>");
  EXPECT_LE(bytes(atEnd), kLdbMaxPending + 200);
  EXPECT_EQ(reply, ":1\r\n");
}

// SCRIPT DEBUG SYNC and the EVAL in one read, alone or behind a write whose
// reply waits for the append-only file: every reply owed goes out, in
// order, before the session's first stop.
struct ArmingCase {
  const char* name;
  bool appendOnly;
  std::vector<std::vector<std::string>> before;  // requests ahead of the arming
};

void PrintTo(const ArmingCase& k, std::ostream* os) { *os << k.name; }

struct PipelinedArming : DebugEval, ::testing::WithParamInterface<ArmingCase> {};

TEST_P(PipelinedArming, IsAnsweredBeforeTheFirstStop) {
  const ArmingCase& k = GetParam();
  cf->AppendOnly.store(k.appendOnly ? conf::AOF_ON : conf::AOF_OFF);
  RefreshLoopConf();
  std::string requests;
  for (const auto& words : k.before) requests += command(words);
  Logs owed, stop, end;
  std::thread t([&] {
    for (size_t i = 0; i <= k.before.size(); i++) owed.push_back(peer.line());
    stop = peer.logs();
    peer.send({"c"});
    end = peer.logs();
    ::shutdown(peer.fd, SHUT_WR);
  });
  ClearOutput(c);
  Feed(c, requests + command({"SCRIPT", "DEBUG", "SYNC"}) + EvalRequest("return 6\n"));
  t.join();
  EXPECT_EQ(owed, Logs(k.before.size() + 1, "+OK"));
  EXPECT_EQ(stop, (Logs{"* Stopped at 1, stop reason = step over", "-> 1   return 6"}));
  EXPECT_EQ(end, Logs{"<endsession>"});
  EXPECT_EQ(Output(c), ":6\r\n");
}

INSTANTIATE_TEST_SUITE_P(Owed, PipelinedArming,
                         ::testing::Values(ArmingCase{"ArmingAlone", false, {}},
                                           ArmingCase{"BehindAWriteFedToTheFile", true, {{"SET", "k", "v"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Replies that may not leave yet (the append-only buffer holds bytes no
// write has taken) keep the session from starting: its lines would pass
// them. The script runs as a plain EVAL, answered after them in order.
TEST_F(DebugEval, RepliesStillHeldForTheFileKeepTheSessionFromStarting) {
  cf->AppendOnly.store(conf::AOF_ON);
  RefreshLoopConf();
  e->aof.buf = "*1\r\n$4\r\nPING\r\n";  // no file is open to take it
  // A session that starts anyway finds the far end closed and ends.
  ::shutdown(peer.fd, SHUT_WR);
  ClearOutput(c);
  Feed(c, command({"SET", "k", "v"}) + command({"SCRIPT", "DEBUG", "SYNC"}) + EvalRequest("return 6\n"));
  auto received = [&] {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(peer.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.append(buf, size_t(n));
    return out;
  };
  EXPECT_EQ(received(), "");
  EXPECT_FALSE(scriptingState(*e).ldb.active);
  e->aof.buf.clear();
  ReleaseWrittenReplies(*e);
  handleClientsWithPendingWrites(*e);
  EXPECT_EQ(received(), "+OK\r\n+OK\r\n:6\r\n");
}

TEST_F(DebugEval, AbortEndsTheSessionWithARunError) {
  LdbState& ldb = Arm();
  Logs end;
  std::string reply = Debug("dudod.call('SET', 'aborted', 1)\nreturn 1\n", {}, [&] {
    peer.logs();
    peer.send({"s"});
    peer.logs();
    peer.send({"a"});
    end = peer.logs();
  });
  EXPECT_EQ(end, Logs{"<endsession>"});
  EXPECT_EQ(reply.rfind("-ERR Error running script (call to f_", 0), 0u) << reply;
  EXPECT_NE(reply.find("script aborted for user request"), std::string::npos) << reply;
  EXPECT_FALSE(ldb.active);
  // Changes made before the abort stay, as the help text warns.
  EXPECT_EQ(Run(c, {"EXISTS", "aborted"}), ":1\r\n");
}

TEST_F(DebugEval, ClientClosingAtThePromptLetsTheScriptFinish) {
  LdbState& ldb = Arm();
  std::string reply = Debug("local x = 5\nreturn x * 2\n", {}, [&] {
    peer.logs();
    peer.ask({"b", "2"});
  });
  EXPECT_EQ(reply, ":10\r\n");
  EXPECT_TRUE(ldb.bp.empty());
  EXPECT_FALSE(ldb.active);
}

TEST_F(DebugEval, ScriptDebugNoDisarms) {
  Arm();
  EXPECT_EQ(Run(c, {"SCRIPT", "DEBUG", "NO"}), "+OK\r\n");
  EXPECT_EQ(Run(c, {"EVAL", "return 3", "0"}), ":3\r\n");
  EXPECT_FALSE(scriptingState(*e).ldb.active);
  // Nothing was sent to the far end.
  char b;
  EXPECT_EQ(::recv(peer.fd, &b, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(DebugEval, OnlyTheArmedClientIsDebugged) {
  LdbState& ldb = Arm();
  Client* other = NewTestClient();
  EXPECT_EQ(Run(other, {"EVAL", "return 5", "0"}), ":5\r\n");
  EXPECT_FALSE(ldb.active);
  // Another client's SCRIPT DEBUG NO leaves this one armed.
  EXPECT_EQ(Run(other, {"SCRIPT", "DEBUG", "NO"}), "+OK\r\n");
  Logs first;
  std::string reply = Debug("return 6\n", {}, [&] {
    first = peer.logs();
    peer.send({"c"});
    peer.logs();
  });
  EXPECT_EQ(first, (Logs{"* Stopped at 1, stop reason = step over", "-> 1   return 6"}));
  EXPECT_EQ(reply, ":6\r\n");
}

TEST_F(DebugEval, ScriptDebugArguments) {
  EXPECT_EQ(Run(c, {"SCRIPT", "DEBUG"}), "-ERR syntax error\r\n");
  EXPECT_EQ(Run(c, {"SCRIPT", "DEBUG", "SYNC", "x"}), "-ERR syntax error\r\n");
  EXPECT_EQ(Run(c, {"SCRIPT", "DEBUG", "maybe"}), "-ERR Use SCRIPT DEBUG YES/SYNC/NO\r\n");
  EXPECT_EQ(Run(c, {"SCRIPT", "DEBUG", "sync"}), "+OK\r\n");
  EXPECT_TRUE(c->HasFlags(CLIENT_LUA_DEBUG));
  EXPECT_EQ(Run(c, {"SCRIPT", "DEBUG", "no"}), "+OK\r\n");
  EXPECT_FALSE(c->HasFlags(CLIENT_LUA_DEBUG));
}

// The forked mode is refused: nothing is armed, no child is made, and the
// next EVAL runs as any other.
TEST_F(DebugEval, ForkedModeIsRefused) {
  std::string r = Run(c, {"SCRIPT", "DEBUG", "YES"});
  EXPECT_EQ(r.rfind("-ERR SCRIPT DEBUG YES (a forked session) is not supported", 0), 0u) << r;
  EXPECT_FALSE(c->HasFlags(CLIENT_LUA_DEBUG));
  EXPECT_EQ(Run(c, {"EVAL", "dudod.call('SET', 'forked', 1) return 1", "0"}), ":1\r\n");
  EXPECT_FALSE(scriptingState(*e).ldb.active);
  // The write happened in this process: the run was not handed to a child.
  EXPECT_EQ(Run(c, {"EXISTS", "forked"}), ":1\r\n");
}

// A client that closes its connection mid-session ends the session: the
// script runs on without stops and the run's time limit applies again.
TEST_F(DebugEval, ClientGoneDetachesTheSession) {
  LdbState& ldb = Arm();
  std::string reply = Debug("local n = 0\nfor i = 1, 3 do\n  n = n + i\n  dudod.debug(n)\nend\nreturn n\n", {},
                            [&] {
                              peer.logs();
                              peer.ask({"b", "4"});
                              peer.send({"c"});
                              peer.logs();  // stopped at the breakpoint
                            });
  EXPECT_EQ(reply, ":6\r\n");
  EXPECT_FALSE(ldb.active);
  EXPECT_FALSE(ldb.detached);
  EXPECT_TRUE(ldb.logs.empty());
  EXPECT_FALSE(Blocking(c->conn->fd));
}

}  // namespace
}  // namespace velk::engine::testing
