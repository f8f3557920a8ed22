/*
 * Drives the script debugger from both ends of a socket pair. A Session prepares the interpreter
 * and runs a script on a second thread under a line hook, while the test thread sends commands
 * through the Peer and compares the reply arrays. The script thread waits at a stop until it is
 * told to go on, so the two sides take turns, and a stop report has to be read before the next
 * reply can be matched to its command. The last two tests need no connection and call the command
 * parser and the value dumper directly.
 */
#include "engine/script/debugger.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "engine/script/ldb_peer.h"
#include "lua/libs.h"

namespace velk::engine {
namespace {

using lua::LState;

// A state with a debug session on one end of a socket pair; Run executes
// the script on a thread while the test talks to it as the client.
struct Session {
  lua::StatePtr L;
  LdbState ldb;
  int fds[2];
  Peer peer;
  // Written by the script thread without a lock, so read it only after the join in finish().
  std::string result;
  std::thread runner;

  // The thread starts last, once the state, the source lines and the globals are in place; from
  // then on the interpreter belongs to it. The lambda and the hook hold pointers into this object,
  // so a Session must stay where it was built.
  explicit Session(const std::string& body) {
    lua::Options o;
    o.RegistrySize = 20480;
    o.SkipOpenLibs = true;
    L = lua::NewState(o);
    for (lua::LGFunction open : {lua::OpenString, lua::OpenTable}) {
      L->Push(lua::LObject(lua::LTFunction, L->NewFunction(open)));
      L->Call(0, 0);
    }
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    peer.fd = fds[1];
    int fd = fds[0];
    ldb.read = [fd](char* b, size_t n) { return ::read(fd, b, n); };
    // A short write counts as a failure, not as partial progress.
    ldb.write = [fd](std::string_view d) { return ::write(fd, d.data(), d.size()) == static_cast<ssize_t>(d.size()); };
    ldbEnable(ldb, L.get());
    ldb.src = {};
    // Trailing newlines are cut so that no empty line follows the last real one: kScript gives 6
    // entries, not 7. A body of newlines alone gives one empty entry, because npos + 1 is 0.
    std::string text = body.substr(0, body.find_last_not_of('\n') + 1);
    size_t start = 0;
    for (;;) {
      size_t nl = text.find('\n', start);
      // The piece is stored before the end test, so the last line, which has no newline after it,
      // is kept too.
      ldb.src.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    ldb.currentline = 1;
    lua::LTable* keys = L->NewTable();
    keys->RawSetInt(1, L->NewString("k1"));
    L->SetGlobal("KEYS", lua::LObject(lua::LTTable, keys));
    lua::LTable* dudod = L->NewTable();
    dudod->RawSetString("debug", lua::LObject(lua::LTFunction, ldbDebugFunction(L.get(), &ldb)));
    L->SetGlobal("dudod", lua::LObject(lua::LTTable, dudod));
    // The body is copied into the thread: the constructor's argument may be a temporary that is
    // gone before the script is loaded.
    runner = std::thread([this, body] {
      auto [fn, err] = L->Load(body, "user_script");
      // With a script that does not compile there is no session to answer the client, so the
      // socket is shut down and a waiting Peer reads an end instead of hanging.
      if (err) {
        result = "load: " + err->Error();
        ::shutdown(fds[0], SHUT_RDWR);
        return;
      }
      L->SetHook(ldbHookFunction(L.get(), &ldb), "l", 0);
      L->Push(lua::LObject(lua::LTFunction, fn));
      auto e = L->PCall(0, 1, nullptr);
      result = e ? "error: " + e->Error() : lua::String(L->Get(-1));
      L->SetHook(nullptr, "", 0);
      // Lines still queued from the run leave in the same array as this marker, which is why the
      // first test reads the dudod.debug output and the end of the session together.
      ldbLog(ldb, "<endsession>");
      ldbSendLogs(ldb);
    });
  }
  // Shutting the client's end first wakes a script thread still waiting at a prompt, as after a
  // failed assertion, so the join can return. The descriptors are closed only after it, since the
  // thread uses fds[0].
  ~Session() {
    ::shutdown(fds[1], SHUT_RDWR);
    if (runner.joinable()) runner.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Call it once, after the script has been let go: a second join would throw, and a script left
  // at a prompt would block the first.
  std::string finish() {
    runner.join();
    return result;
  }
};

// The tests depend on the line numbers here and on the 300 bytes of s, which exceed the default
// reply limit of 256.
const char* kScript =
    "local a = 1\n"
    "local t = {1, 2, x = 'y'}\n"
    "a = a + 1\n"
    "local s = string.rep('z', 300)\n"
    "dudod.debug('hello', t)\n"
    "return a\n";

TEST(Debugger, StepPrintAndContinue) {
  Session s(kScript);
  EXPECT_EQ(s.peer.logs(), (std::vector<std::string>{"* Stopped at 1, stop reason = step over", "-> 1   local a = 1"}));
  EXPECT_EQ(s.peer.ask({"p"}), std::vector<std::string>{"No local variables in the current context."});
  s.peer.send({"s"});
  EXPECT_EQ(s.peer.logs(), (std::vector<std::string>{"* Stopped at 2, stop reason = step over",
                                                      "-> 2   local t = {1, 2, x = 'y'}"}));
  s.peer.send({"next"});
  s.peer.logs();
  EXPECT_EQ(s.peer.ask({"print"}), (std::vector<std::string>{"<value> a = 1", "<value> t = {[1]=1;  [2]=2;  [x]=y}"}));
  EXPECT_EQ(s.peer.ask({"p", "a"}), std::vector<std::string>{"<value> 1"});
  EXPECT_EQ(s.peer.ask({"p", "KEYS"}), std::vector<std::string>{"<value> {k1}"});
  EXPECT_EQ(s.peer.ask({"p", "nope"}), std::vector<std::string>{"No such variable."});
  // eval runs in a frame of its own: the script's locals are not visible.
  EXPECT_EQ(s.peer.ask({"e", "1", "+", "40"}), std::vector<std::string>{"<retval> 41"});
  EXPECT_EQ(s.peer.ask({"e", "{KEYS[1], #KEYS}"}), std::vector<std::string>{"<retval> {k1;  1}"});
  EXPECT_EQ(s.peer.ask({"e", "a"}), std::vector<std::string>{"<retval> nil"});
  EXPECT_EQ(s.peer.ask({"eval", "error('x')"}).at(0).rfind("<error> ", 0), 0u);
  EXPECT_EQ(s.peer.ask({"list", "3", "1"}),
            (std::vector<std::string>{"   2   local t = {1, 2, x = 'y'}", "-> 3   a = a + 1",
                                      "   4   local s = string.rep('z', 300)"}));
  EXPECT_EQ(s.peer.ask({"zzz"}),
            std::vector<std::string>{"<error> Unknown Dudod Lua debugger command or wrong number of arguments."});
  EXPECT_EQ(s.peer.ask({"h"}).size(), 30u);
  s.peer.send({"c"});
  EXPECT_EQ(s.peer.logs(), (std::vector<std::string>{"<debug> line 5: hello, {[1]=1;  [2]=2;  [x]=y}, ",
                                                      "<endsession>"}));
  EXPECT_EQ(s.finish(), "2");
}

TEST(Debugger, BreakpointsAndMaxlen) {
  Session s(kScript);
  s.peer.logs();
  EXPECT_EQ(s.peer.ask({"b"}), std::vector<std::string>{"No breakpoints set. Use 'b <line>' to add one."});
  EXPECT_EQ(s.peer.ask({"b", "5"}),
            (std::vector<std::string>{"   4   local s = string.rep('z', 300)", "  #5   dudod.debug('hello', t)",
                                      "   6   return a"}));
  EXPECT_EQ(s.peer.ask({"b", "99"}), std::vector<std::string>{"Wrong line number."});
  EXPECT_EQ(s.peer.ask({"b", "x"}), std::vector<std::string>{"Invalid argument:'x'"});
  EXPECT_EQ(s.peer.ask({"b"}), (std::vector<std::string>{"1 breakpoints set:", "  #5   dudod.debug('hello', t)"}));
  s.peer.send({"c"});
  EXPECT_EQ(s.peer.logs(), (std::vector<std::string>{"* Stopped at 5, stop reason = break point",
                                                      "->#5   dudod.debug('hello', t)"}));
  std::vector<std::string> p = s.peer.ask({"p", "s"});
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], "<value> " + std::string(256, 'z') + " ...");
  EXPECT_EQ(p[1], "<hint> The above reply was trimmed. Use 'maxlen 0' to disable trimming.");
  // The hint comes with the first trimmed reply only; this one is the value alone.
  EXPECT_EQ(s.peer.ask({"p", "s"}).size(), 1u);
  // A limit below 60 is raised to 60; 0 is the exception and means no limit.
  EXPECT_EQ(s.peer.ask({"m", "10"}), std::vector<std::string>{"<value> replies are truncated at 60 bytes."});
  EXPECT_EQ(s.peer.ask({"p", "s"}), std::vector<std::string>{"<value> " + std::string(60, 'z') + " ..."});
  EXPECT_EQ(s.peer.ask({"maxlen", "0"}), std::vector<std::string>{"<value> replies are unlimited."});
  EXPECT_EQ(s.peer.ask({"p", "s"}), std::vector<std::string>{"<value> " + std::string(300, 'z')});
  EXPECT_EQ(s.peer.ask({"b", "-5"}), std::vector<std::string>{"Breakpoint removed."});
  EXPECT_EQ(s.peer.ask({"b", "-5"}), std::vector<std::string>{"No breakpoint in the specified line."});
  // Arguments are handled in turn: 6 adds a breakpoint and shows its surroundings, which end at
  // the last line, then 0 removes them all.
  EXPECT_EQ(s.peer.ask({"b", "6", "0"}),
            (std::vector<std::string>{"-> 5   dudod.debug('hello', t)", "  #6   return a", "All breakpoints removed."}));
  EXPECT_EQ(s.peer.ask({"t"}), (std::vector<std::string>{"From main chunk:", "-> 5   dudod.debug('hello', t)"}));
  EXPECT_EQ(s.peer.ask({"l", "9", "1"}), std::vector<std::string>{});
  s.peer.send({"c"});
  s.peer.logs();
  EXPECT_EQ(s.finish(), "2");
}

// Tail calls replace their caller's frame: trace and print see each frame
// once, not once per call level it spans.
TEST(Debugger, TailCalledFramesShowOnce) {
  Session s(
      "local function g()\n"
      "  local y = 'g'\n"
      "  return y\n"
      "end\n"
      "local function f() return g() end\n"
      "local function h() local x = 'h' local r = f() return r end\n"
      "return h()\n");
  s.peer.logs();
  s.peer.ask({"b", "3"});
  s.peer.send({"c"});
  s.peer.logs();
  EXPECT_EQ(s.peer.ask({"t"}),
            (std::vector<std::string>{"From <user_script:1>:", "->#3     return y", "From main chunk:",
                                      "   6   local function h() local x = 'h' local r = f() return r end"}));
  EXPECT_EQ(s.peer.ask({"p"}), (std::vector<std::string>{"<value> y = g", "<value> x = h"}));
  s.peer.send({"c"});
  s.peer.logs();
  EXPECT_EQ(s.finish(), "g");
}

TEST(Debugger, AbortAndClientClosing) {
  {
    Session s(kScript);
    s.peer.logs();
    s.peer.send({"a"});
    EXPECT_EQ(s.peer.logs(), std::vector<std::string>{"<endsession>"});
    EXPECT_EQ(s.finish(), "error: script aborted for user request");
  }
  {
    Session s(kScript);
    s.peer.logs();
    ::shutdown(s.fds[1], SHUT_WR);  // the client goes away at the prompt
    // Only the sending half was closed. The debugger reads an end, drops its breakpoints and
    // stepping, and the script runs on to its normal result.
    EXPECT_EQ(s.finish(), "2");
    EXPECT_TRUE(s.ldb.bp.empty());
    EXPECT_FALSE(s.ldb.step);
  }
}

TEST(Debugger, ParseCommand) {
  std::vector<std::string> argv;
  EXPECT_EQ(ldbReplParseCommand(command({"b", "12"}), &argv), LdbParse::Complete);
  EXPECT_EQ(argv, (std::vector<std::string>{"b", "12"}));
  EXPECT_EQ(ldbReplParseCommand("*2\r\n$1\r\nb", &argv), LdbParse::Incomplete);
  EXPECT_EQ(ldbReplParseCommand("*0\r\n", &argv), LdbParse::Malformed);
  // The limit is 1024 arguments, and the count alone is enough to refuse the command.
  EXPECT_EQ(ldbReplParseCommand("*1025\r\n", &argv), LdbParse::Malformed);
  EXPECT_EQ(ldbReplParseCommand("*1\r\n$0\r\n\r\n", &argv), LdbParse::Malformed);
  EXPECT_EQ(ldbReplParseCommand("*1\r\n$1025\r\n", &argv), LdbParse::Malformed);
  EXPECT_EQ(ldbReplParseCommand("+x\r\n", &argv), LdbParse::Malformed);
  // The declared length is 1, so the line end is expected where the b stands.
  EXPECT_EQ(ldbReplParseCommand("*1\r\n$1\r\nab\r\n", &argv), LdbParse::Malformed);
  EXPECT_EQ(ldbReplParseCommand(command({std::string(1024, 'x')}), &argv), LdbParse::Complete);
}

TEST(Debugger, ValueDumps) {
  lua::StatePtr L = lua::NewState([] {
    lua::Options o;
    o.SkipOpenLibs = true;
    return o;
  }());
  lua::LTable* inner = L->NewTable();
  lua::LTable* t = L->NewTable();
  t->RawSetInt(1, lua::LObject(lua::LTTable, inner));
  t->RawSetInt(2, lua::LTrue);
  EXPECT_EQ(ldbCatStackValue(L.get(), lua::LObject(lua::LTTable, t)), "{{};  true}");
  lua::LTable* self = L->NewTable();
  self->RawSetInt(1, lua::LObject(lua::LTTable, self));
  std::string deep = ldbCatStackValue(L.get(), lua::LObject(lua::LTTable, self));
  // A table that contains itself is followed for ten levels, then the message replaces the
  // eleventh.
  EXPECT_EQ(deep, std::string(10, '{') + "<max recursion level reached! Nested table?>" + std::string(10, '}'));
  lua::LValue f = lua::LObject(lua::LTFunction, L->NewFunction(lua::OpenString));
  EXPECT_EQ(ldbCatStackValue(L.get(), f), "\"function@" + lua::PointerText(f.Obj()) + "\"");
  EXPECT_EQ(ldbCatStackValue(L.get(), lua::LObject(lua::LTThread, L->NewThread())), "\"<unknown-lua-type>\"");
}

}  // namespace
}  // namespace velk::engine
