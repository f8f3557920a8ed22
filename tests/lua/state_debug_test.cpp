// Stack inspection, frame names and locals, and upvalue closing on errors.
#include <gtest/gtest.h>

#include "lua_runner.h"

namespace velk::lua {
namespace {

// info(level): What, Source, CurrentLine and Name of that level.
int hostInfo(LState* L) {
  // Level 0 is the host function itself and level 1 its caller, so a script's info(1) describes
  // the script function that calls it.
  auto [dbg, ok] = L->GetStack(static_cast<int>(L->ToInt64(1)));
  if (!ok) {
    L->PushString("none");
    return 1;
  }
  // The option string has no '>', so GetInfo fills in the frame already held by dbg, and the
  // function argument is just nil.
  auto [fn, err] = L->GetInfo("Sln", dbg, LNil);
  if (err) L->Error(err->Object, 1);
  L->PushString(dbg.What + " " + dbg.Source + " " + std::to_string(dbg.CurrentLine) + " " +
                dbg.Name);
  return 1;
}

// locals(level): the names GetLocal gives, in order.
int hostLocals(LState* L) {
  auto [dbg, ok] = L->GetStack(static_cast<int>(L->ToInt64(1)));
  std::string out;
  // Local numbers start at 1, and an empty name ends the list. For a level that does not exist the
  // loop never runs and the result is an empty string.
  for (int n = 1; ok; n++) {
    auto [name, v] = L->GetLocal(dbg, n);
    if (name.empty()) break;
    if (!out.empty()) out += " ";
    out += name;
    // Names that start with '(' mark slots without a source name, so they are listed without a
    // value.
    if (name[0] != '(') {
      out += "=";
      out += String(v);
    }
  }
  L->PushString(out);
  return 1;
}

// Adds the two host functions as globals to the ordinary runner, so that scripts can inspect their
// own frames while they are still running.
struct DebugRunner : testing::LuaRunner {
  DebugRunner() {
    L->SetGlobal("info", LObject(LTFunction, L->NewFunction(hostInfo)));
    L->SetGlobal("locals", LObject(LTFunction, L->NewFunction(hostLocals)));
  }
};

TEST(StateDebug, FramesLevelsAndLocals) {
  DebugRunner r;
  EXPECT_EQ(r.Run("local function f(a, b)\n"
                  "  local c = a + b\n"
                  "  print(info(1))\n"
                  "  print(locals(1))\n"
                  "  print(info(0))\n"
                  "  return c\n"
                  "end\n"
                  "f(1, 2)\n"
                  "print(info(1))\n"
                  "print(info(9))\n"),
            "Lua user_script 3 f\n"
            "a=1 b=2 c=3 (*temporary)\n"
            "G  -1 info\n"
            "main user_script 9 main chunk\n"
            "none\n");
}

// A level inside tail calls is a record of its own (no function, no line,
// no locals); the levels past it reach the frames below.
TEST(StateDebug, LevelInsideTailCallsIsATailRecord) {
  DebugRunner r;
  EXPECT_EQ(r.Run("local function g() local x = 1 print(info(1), info(2), info(3)) print(locals(2)) end\n"
                  "local function h() return g() end\n"
                  "local m = 'main' h()\n"),
            "tail user_script 1 <user_script:1>\ttail =(tail call) -1 \tmain user_script 3 main chunk\n\n");
}

TEST(StateDebug, GetInfoErrorsAndFunctionForm) {
  testing::LuaRunner r;
  LFunction* host = r.L->NewFunction(testing::tPrint);
  r.L->Push(LObject(LTFunction, host));
  Debug d;
  // With '>' the function comes from the last argument instead of a frame, so a fresh Debug is
  // enough. No frame is involved, which is why the current line is -1.
  auto [fn, err] = r.L->GetInfo(">Sluf", d, LObject(LTFunction, host));
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(fn.Function(), host);
  EXPECT_EQ(d.What, "G");
  EXPECT_EQ(d.CurrentLine, -1);
  EXPECT_EQ(d.NUpvalues, 0);
  auto [fn2, err2] = r.L->GetInfo(">x", d, LObject(LTFunction, host));
  ASSERT_TRUE(err2);
  EXPECT_EQ(String(err2->Object), "invalid what: x");
  auto [fn3, err3] = r.L->GetInfo(">S", d, LNumber(1));
  ASSERT_TRUE(err3);
  EXPECT_EQ(String(err3->Object), "can not get debug info(an object in not a function)");
}

TEST(StateDebug, UpvaluesOfLuaFunctions) {
  testing::LuaRunner r;
  ASSERT_EQ(r.Run(""), "");
  // Load only compiles the chunk. The first Call runs it and leaves the inner closure on top of
  // the stack.
  auto [fn, err] = r.L->Load("local x, y = 1, 2 return function() return x + y end", "c");
  ASSERT_EQ(err, nullptr);
  r.L->Push(LObject(LTFunction, fn));
  r.L->Call(0, 1);
  LFunction* clo = r.L->Get(-1).Function();
  auto [name, v] = r.L->GetUpvalue(clo, 2);
  EXPECT_EQ(name, "y");
  EXPECT_EQ(v.Num(), 2);
  // Upvalue numbers start at 1 and SetUpvalue returns the name it wrote. With x now 40 and y still
  // 2, the call below gives 42. An index past the last upvalue gives an empty name, not an error.
  EXPECT_EQ(r.L->SetUpvalue(clo, 1, LNumber(40)), "x");
  EXPECT_EQ(r.L->GetUpvalue(clo, 3).first, "");
  r.L->Push(LObject(LTFunction, clo));
  r.L->Call(0, 1);
  EXPECT_EQ(r.L->Get(-1).Num(), 42);
}

// A caught error closes only the upvalues of the frames it unwound, with a
// handler or without: the running frames below keep their cells open.
TEST(StateDebug, ErrorsCloseUpvalues) {
  testing::LuaRunner r;
  // The assignment v = 2 comes after the caught error. If the unwinding had closed runner's cell,
  // get would keep its own copy and print 1 instead of 2.
  const char* src =
      "local get\n"
      "local function runner()\n"
      "  local v = 1\n"
      "  get = function() return v end\n"
      "  %s\n"
      "  v = 2\n"
      "  return get()\n"
      "end\n"
      "print(runner(), get())\n";
  struct Case {
    const char* call;
    const char* want;
  };
  for (const Case& c : {Case{"pcall(function() error('x') end)", "2\t2\n"},
                        Case{"xpcall(function() error('x') end, tostring)", "2\t2\n"}}) {
    char buf[512];
    std::snprintf(buf, sizeof buf, src, c.call);
    EXPECT_EQ(r.Run(buf), c.want) << c.call;
  }
}

TEST(StateDebug, TracebackOfDeepStackIsShortened) {
  testing::LuaRunner r;
  // The recursive call is not a tail call, so d(30) keeps 31 frames of d alive, far more than the
  // traceback shows.
  std::string out = r.Run(
      "local function d(n) if n == 0 then print(traceback('deep')) return end d(n - 1) end\n"
      "d(30)\n");
  size_t lines = 0;
  for (char c : out) lines += c == '\n';
  // "deep", the header, 7 + "..." + 7 lines.
  EXPECT_EQ(lines, 17u) << out;
  EXPECT_NE(out.find("\n\t...\n"), std::string::npos);
  EXPECT_NE(out.find("\t[G]: ?\n"), std::string::npos);
}

}  // namespace
}  // namespace velk::lua
