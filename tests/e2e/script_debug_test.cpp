// The script debugger on the real server: SCRIPT DEBUG SYNC arms the
// client's next EVAL, which stops before lines and answers the debugger's
// commands with arrays of status lines; a client that goes away ends its
// session, and a session never holds the server past the time limit.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using Logs = std::vector<std::string>;

struct ScriptDebug : ::testing::Test {
  ServerProcess server;
  void SetUp() override { ASSERT_TRUE(server.Start("", {{"SCRIPT_LUA_TIME_LIMIT", "200"}})) << server.Stderr(); }
  std::unique_ptr<RespClient> Connect() {
    auto r = std::make_unique<RespClient>();
    EXPECT_TRUE(r->Connect("127.0.0.1", server.port));
    return r;
  }
  // One log array of the session, as its lines.
  static Logs ReadLogs(RespClient& c) {
    Reply r = c.Read();
    if (r.type != '*') return {"<not logs: " + Show(r) + ">"};
    Logs out;
    for (const auto& e : r.elems) out.push_back(e.str);
    return out;
  }
  static Logs Ask(RespClient& c, const std::vector<std::string>& words) {
    EXPECT_TRUE(c.Send(words));
    return ReadLogs(c);
  }
  // Arms `c` and sends the EVAL; returns the first stop's logs.
  static Logs Start(RespClient& c, const std::string& body) {
    EXPECT_EQ(Show(c.Cmd({"SCRIPT", "DEBUG", "SYNC"})), "OK");
    EXPECT_TRUE(c.Send({"EVAL", body, "0"}));
    return ReadLogs(c);
  }
  static bool Busy(RespClient& c) { return Show(c.Cmd({"EVAL", "return 1", "0"})).find("BUSY") != std::string::npos; }
};

const char* kBody =
    "local a = 10\n"
    "local b = a * 2\n"
    "dudod.call('SET', 'dbg:b', b)\n"
    "local c = b + 1\n"
    "return c\n";

TEST_F(ScriptDebug, SessionBreaksStepsPrintsAndRunsCommands) {
  auto a = Connect();
  EXPECT_EQ(Start(*a, kBody), (Logs{"* Stopped at 1, stop reason = step over", "-> 1   local a = 10"}));
  EXPECT_EQ(Ask(*a, {"b", "4"}),
            (Logs{"   3   dudod.call('SET', 'dbg:b', b)", "  #4   local c = b + 1", "   5   return c"}));
  EXPECT_EQ(Ask(*a, {"s"}), (Logs{"* Stopped at 2, stop reason = step over", "-> 2   local b = a * 2"}));
  EXPECT_EQ(Ask(*a, {"p", "a"}), Logs{"<value> 10"});
  EXPECT_EQ(Ask(*a, {"r", "SET", "dbg:x", "5"}), (Logs{"<dudod> SET dbg:x 5", "<reply> +OK"}));
  // The script's own calls are shown as they run.
  EXPECT_EQ(Ask(*a, {"c"}), (Logs{"<dudod> SET dbg:b 20", "<reply> +OK", "* Stopped at 4, stop reason = break point",
                                  "->#4   local c = b + 1"}));
  EXPECT_EQ(Ask(*a, {"p"}), (Logs{"<value> a = 10", "<value> b = 20"}));
  // Code evaluated at the prompt runs in a frame of its own.
  EXPECT_EQ(Ask(*a, {"e", "#KEYS", "+", "b"}),
            Logs{"<error> @ldb_eval:1: cannot perform add operation between number and nil"});
  EXPECT_EQ(Ask(*a, {"e", "2", "*", "3"}), Logs{"<retval> 6"});
  EXPECT_EQ(Ask(*a, {"c"}), Logs{"<endsession>"});
  EXPECT_EQ(Show(a->Read()), "21");
  // The session is over: the changes stay, the next EVAL runs plainly.
  EXPECT_EQ(Show(a->Cmd({"MGET", "dbg:b", "dbg:x"})), "[\"20\", \"5\"]");
  EXPECT_EQ(Show(a->Cmd({"EVAL", "dudod.debug('x') return 7", "0"})), "7");
  EXPECT_NE(server.Stdout().find("Dudod synchronous debugging eval session ended"), std::string::npos);
}

TEST_F(ScriptDebug, ForkedModeIsRefused) {
  auto a = Connect();
  Reply r = a->Cmd({"SCRIPT", "DEBUG", "YES"});
  EXPECT_TRUE(r.isError());
  EXPECT_EQ(r.str.rfind("ERR SCRIPT DEBUG YES (a forked session) is not supported", 0), 0u) << r.str;
  EXPECT_EQ(Show(a->Cmd({"EVAL", "return 2", "0"})), "2");
  EXPECT_EQ(Show(a->Cmd({"MULTI"})), "OK");
  EXPECT_EQ(Show(a->Cmd({"SCRIPT", "DEBUG", "SYNC"})), "QUEUED");
  Reply exec = a->Cmd({"EXEC"});
  ASSERT_EQ(exec.elems.size(), 1u);
  EXPECT_EQ(exec.elems[0].str, "ERR SCRIPT DEBUG must be called outside MULTI");
}

// The prompt runs commands and shows each with its reply: values, a
// missing key, errors, nested replies, bytes that cannot stand on a status
// line, and replies cut at maxlen.
TEST_F(ScriptDebug, PromptShowsCommandsAndReplies) {
  auto a = Connect();
  ASSERT_EQ(Show(a->Cmd({"SET", "pre", "v1"})), "OK");
  ASSERT_EQ(Show(a->Cmd({"SET", "crlf", "a\r\nb\"c"})), "OK");
  ASSERT_EQ(Show(a->Cmd({"SET", "long", std::string(100, 'x')})), "OK");
  ASSERT_EQ(Show(a->Cmd({"XADD", "s", "1-1", "f", "v"})), "\"1-1\"");
  Start(*a, "return 1\n");
  struct Case {
    std::vector<std::string> words;
    Logs want;
  } cases[] = {
      {{"r", "get", "pre"}, {"<dudod> get pre", "<reply> \"v1\""}},
      {{"dudod", "get", "nothing"}, {"<dudod> get nothing", "<reply> NULL"}},
      {{"r", "ping"}, {"<dudod> ping", "<reply> +PONG"}},
      {{"r", "strlen", "pre"}, {"<dudod> strlen pre", "<reply> :2"}},
      {{"r", "incr", "pre"}, {"<dudod> incr pre", "<reply> -ERR value is not an integer or out of range"}},
      {{"r", "get"},
       {"<error> user_script:1: bad argument #0 to (anonymous) (ERR wrong number of arguments for 'get' command)"}},
      {{"r", "xrange", "s", "-", "+"}, {"<dudod> xrange s - +", "<reply> [[\"1-1\", [\"f\", \"v\"]]]"}},
      {{"r", "mget", "pre", "nothing"}, {"<dudod> mget pre nothing", "<reply> [\"v1\", NULL]"}},
      {{"r", "get", "crlf"}, {"<dudod> get crlf", "<reply> \"a\\r\\nb\\\"c\""}},
      {{"m", "60"}, {"<value> replies are truncated at 60 bytes."}},
      {{"r", "get", "long"}, {"<dudod> get long", "<reply> \"" + std::string(59, 'x') + " ..."}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(*a, c.words), c.want) << c.words[0] << " " << c.words.back();
  EXPECT_EQ(Ask(*a, {"c"}), Logs{"<endsession>"});
  EXPECT_EQ(Show(a->Read()), "1");
}

// The client goes away at the prompt: the script finishes without stops and
// the server serves the others.
TEST_F(ScriptDebug, ClientThatDisconnectsEndsItsSession) {
  auto a = Connect();
  auto b = Connect();
  Start(*a, "local n = 0\nfor i = 1, 100 do n = n + i end\ndudod.call('SET', 'done', n)\nreturn n\n");
  EXPECT_EQ(Ask(*a, {"b", "3"}).size(), 3u);
  a->Close();
  EXPECT_EQ(Show(b->Cmd({"GET", "done"})), "\"5050\"");
  EXPECT_EQ(Show(b->Cmd({"EVAL", "return 3", "0"})), "3");
}

// Without its client a session keeps the time limit: a runaway loop makes
// the server busy and SCRIPT KILL ends it.
TEST_F(ScriptDebug, DetachedRunawayIsKillable) {
  auto a = Connect();
  auto b = Connect();
  Start(*a, "local x = 0\nwhile true do x = x + 1 end\n");
  a->Close();
  ASSERT_TRUE(Eventually([&] { return Busy(*b); }));
  EXPECT_EQ(Show(b->Cmd({"SCRIPT", "KILL"})), "OK");
  EXPECT_TRUE(Eventually([&] { return Show(b->Cmd({"EVAL", "return 4", "0"})) == "4"; }));
}

// A client that stays silent at the prompt holds the server no longer than
// the time limit: the others are answered busy and SCRIPT KILL ends the
// session, whose client gets the end of session and the kill error.
TEST_F(ScriptDebug, SilentPromptIsBoundedByTheTimeLimit) {
  auto a = Connect();
  auto b = Connect();
  Start(*a, "local x = 1\nreturn x\n");
  ASSERT_TRUE(Eventually([&] { return Busy(*b); }));
  EXPECT_EQ(Show(b->Cmd({"SCRIPT", "KILL"})), "OK");
  EXPECT_EQ(ReadLogs(*a), Logs{"<endsession>"});
  Reply r = a->Read();
  EXPECT_TRUE(r.isError());
  EXPECT_NE(r.str.find("Script killed by user with SCRIPT KILL..."), std::string::npos) << r.str;
  EXPECT_EQ(Show(b->Cmd({"EVAL", "return 5", "0"})), "5");
  EXPECT_EQ(Show(a->Cmd({"PING"})), "PONG");
}

// A running script between stops is bounded the same way.
TEST_F(ScriptDebug, RunawayBetweenStopsIsKillable) {
  auto a = Connect();
  auto b = Connect();
  Start(*a, "local x = 0\nwhile true do x = x + 1 end\n");
  a->Send({"c"});
  ASSERT_TRUE(Eventually([&] { return Busy(*b); }));
  EXPECT_EQ(Show(b->Cmd({"SCRIPT", "KILL"})), "OK");
  EXPECT_EQ(ReadLogs(*a), Logs{"<endsession>"});
  EXPECT_TRUE(a->Read().isError());
}

// CLIENT KILL of a client at the prompt, in each form that names it: the
// client has left as one that disconnected, so what it sends afterwards
// never runs, and the script, timed out, ends by SCRIPT KILL.
TEST_F(ScriptDebug, KilledClientAtThePromptRunsNothingMore) {
  auto b = Connect();
  // The address of client `id`, from CLIENT LIST.
  auto addrOf = [&](const std::string& id) {
    const std::string list = b->Cmd({"CLIENT", "LIST"}).str;
    size_t at = list.find("id=" + id + " ");
    size_t from = list.find("addr=", at);
    if (at == std::string::npos || from == std::string::npos) return std::string();
    from += 5;
    return list.substr(from, list.find(' ', from) - from);
  };
  const struct {
    const char* what;
    std::vector<std::string> (*kill)(const std::string& id, const std::string& addr);
    const char* reply;
  } rows[] = {
      {"by id", [](const std::string& id, const std::string&) -> std::vector<std::string> {
         return {"CLIENT", "KILL", "ID", id};
       }, "1"},
      {"by address", [](const std::string&, const std::string& addr) -> std::vector<std::string> {
         return {"CLIENT", "KILL", "ADDR", addr};
       }, "1"},
      {"by address, the old form", [](const std::string&, const std::string& addr) -> std::vector<std::string> {
         return {"CLIENT", "KILL", addr};
       }, "OK"},
      {"by kind", [](const std::string&, const std::string&) -> std::vector<std::string> {
         return {"CLIENT", "KILL", "TYPE", "normal"};
       }, "1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto a = Connect();
    const std::string id = Show(a->Cmd({"CLIENT", "ID"}));
    const std::string addr = addrOf(id);
    ASSERT_FALSE(addr.empty()) << id;
    Start(*a, "local x = 0\nwhile true do x = x + 1 end\n");
    ASSERT_TRUE(Eventually([&] { return Busy(*b); }));
    EXPECT_EQ(Show(b->Cmd(r.kill(id, addr))), r.reply);
    // The prompt takes nothing more from it: no logs come back.
    a->timeoutMs = 500;
    ASSERT_TRUE(a->Send({"r", "SET", "after", "1"}));
    EXPECT_FALSE(a->Read().ok());
    EXPECT_EQ(Show(b->Cmd({"SCRIPT", "KILL"})), "OK");
    EXPECT_TRUE(Eventually([&] { return Show(b->Cmd({"EVAL", "return 4", "0"})) == "4"; }));
    EXPECT_EQ(Show(b->Cmd({"EXISTS", "after"})), "0");
    EXPECT_TRUE(a->WaitClosed());
    b->Cmd({"DEL", "after"});
  }
}

// Dumps and logs are cut: a table that refers to itself many times, and a
// script that logs in a loop, cost no more than the caps.
TEST_F(ScriptDebug, DumpsAndLogsAreCapped) {
  auto a = Connect();
  a->timeoutMs = 60000;  // the 20,000 log calls take seconds on a loaded sanitized build
  Start(*a,
        "local t = {} for i = 1, 100 do t[i] = t end local u, v, w = t, t, t\n"
        "for i = 1, 20000 do dudod.debug(string.rep('x', 100)) end\n"
        "return 1\n");
  EXPECT_EQ(Ask(*a, {"s"}).size(), 2u);
  EXPECT_EQ(Ask(*a, {"m", "0"}), Logs{"<value> replies are unlimited."});
  Logs dump = Ask(*a, {"p", "t"});
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_LE(dump[0].size(), (size_t{1} << 20) + 16);
  // Every local at once: the dumps stop where the kept logs end.
  Logs all = Ask(*a, {"p"});
  size_t allBytes = 0;
  for (const auto& l : all) allBytes += l.size();
  EXPECT_LE(allBytes, (size_t{1} << 20) + 200);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().rfind("<value> t = {{{", 0), 0u);
  EXPECT_EQ(all.back().rfind("<hint> Log lines dropped", 0), 0u);
  a->Send({"c"});
  Logs end = ReadLogs(*a);
  size_t bytes = 0;
  for (const auto& l : end) bytes += l.size();
  EXPECT_LE(bytes, (size_t{1} << 20) + 200);
  ASSERT_GE(end.size(), 2u);
  EXPECT_EQ(end.back(), "<endsession>");
  EXPECT_EQ(end[end.size() - 2].rfind("<hint> Log lines dropped", 0), 0u);
  EXPECT_EQ(Show(a->Read()), "1");
}

}  // namespace
}  // namespace velk::test
