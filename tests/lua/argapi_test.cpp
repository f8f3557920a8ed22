// Argument checks and their error texts, module registration and loading,
// through small host functions called from Lua.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "lua/argapi.h"
#include "lua_runner.h"

namespace velk::lua {
namespace {

using testing::LuaRunner;

// Each returns what the check read, as text, so a snippet can print it.
int hInt(LState* L) {
  // Passed on as text because a Lua number is a double, which cannot hold every 64-bit integer
  // exactly.
  L->PushString(std::to_string(CheckInt(L, 1)));
  return 1;
}
int hNum(LState* L) {
  L->Push(LNumber(CheckNumber(L, 1)));
  return 1;
}
int hStr(LState* L) {
  L->PushString(CheckString(L, 1));
  return 1;
}
int hAny(LState* L) {
  // Nil passes this check when it is given explicitly; a missing argument does not.
  L->Push(CheckAny(L, 1));
  return 1;
}
int hBool(LState* L) {
  // Needs a real boolean: a number such as 1 is refused and not taken as true.
  L->Push(LBool(CheckBool(L, 1)));
  return 1;
}
int hTable(LState* L) {
  L->Push(LObject(LTTable, CheckTable(L, 1)));
  return 1;
}
int hNumOrStr(LState* L) {
  // The check matters for its error alone, whose text lists the accepted types in the order given
  // here.
  CheckTypes(L, 1, {LTNumber, LTString});
  return 0;
}
int hOption(LState* L) {
  static constexpr std::string_view opts[] = {"alpha", "beta"};
  // The result is the zero-based position in the list, so 'beta' gives 1.
  L->Push(LNumber(CheckOption(L, 1, opts)));
  return 1;
}
int hOptInt(LState* L) {
  // The default stands in for a missing argument and for nil. A value of the wrong type still
  // raises.
  L->PushString(std::to_string(OptInt(L, 1, 7)));
  return 1;
}
int hOptNum(LState* L) {
  L->Push(LNumber(OptNumber(L, 1, 1.5)));
  return 1;
}
int hOptStr(LState* L) {
  L->PushString(OptString(L, 1, "dflt"));
  return 1;
}
// ArgError raises, so no result is returned. The position is put into the text as given, even 0.
int hArgErr(LState* L) { ArgError(L, 0, "custom text"); }
int hWhere(LState* L) {
  L->PushString(Where(L, static_cast<int>(L->ToInt64(1))));
  return 1;
}
int hToStr(LState* L) {
  // The result is pushed as a value, not as a string, because a __tostring metamethod may return
  // another type.
  L->Push(ToStringMeta(L, L->Get(1)));
  return 1;
}
int hNop(LState*) { return 0; }

// The base class supplies the state, so by the time this constructor body runs the host functions
// can be set as globals. Setting them from the host is not subject to the rule that stops scripts
// from creating globals.
struct ArgRunner : LuaRunner {
  ArgRunner() {
    const LuaReg fns[] = {
        {"chkint", hInt},     {"chknum", hNum},       {"chkstr", hStr},     {"chkany", hAny},
        {"chkbool", hBool},   {"chktable", hTable},   {"numorstr", hNumOrStr},
        {"option", hOption},  {"optint", hOptInt},    {"optnum", hOptNum},  {"optstr", hOptStr},
        {"argerr", hArgErr},  {"where", hWhere},      {"tostr", hToStr},
    };
    for (const auto& f : fns) L->SetGlobal(f.name, LObject(LTFunction, L->NewFunction(f.fn)));
  }
};

TEST(ArgApi, ChecksReadOrRaise) {
  struct Case {
    const char* src;
    const char* want;
  };
  // Integers are cut towards zero, so 2.9 gives 2 and -2.9 gives -2, and the string '2.9e1' is 29.
  // 2^70 does not fit in 64 bits and comes out as the smallest integer. Numbers accept numeric
  // strings, but strings do not accept numbers.
  const Case cases[] = {
      {"print(chkint(2.9), chkint(-2.9))", "2\t-2\n"},
      {"print(chkint(2^70))", "-9223372036854775808\n"},
      // Numeric strings convert as arithmetic converts them.
      {"print(chkint('5'), chkint(' 0x10 '), chkint('2.9e1'))", "5\t16\t29\n"},
      {"print(select(2, pcall(chkint, '5x')))",
       "user_script:1: bad argument #1 to (anonymous) (number expected, got string)\n"},
      {"chkint('five')",
       "error: user_script:1: bad argument #1 to chkint (number expected, got string)"},
      {"print(chknum('5'), chknum('0x10p1'), chknum('1e3'))", "5\t32\t1000\n"},
      {"print(chknum('inf'), chknum('-Infinity'))", "+Inf\t-Inf\n"},
      {"print(chknum('1e999'), chknum(' 7 '))", "+Inf\t7\n"},
      {"chknum('1_0')",
       "error: user_script:1: bad argument #1 to chknum (number expected, got string)"},
      {"chknum({})", "error: user_script:1: bad argument #1 to chknum (number expected, got table)"},
      {"chkstr(5)", "error: user_script:1: bad argument #1 to chkstr (string expected, got number)"},
      {"chkstr()", "error: user_script:1: bad argument #1 to chkstr (string expected, got nil)"},
      {"print(chkany(nil))", "nil\n"},
      {"chkany()", "error: user_script:1: bad argument #1 to chkany (value expected)"},
      {"chkbool(1)", "error: user_script:1: bad argument #1 to chkbool (boolean expected, got number)"},
      {"chktable('x')",
       "error: user_script:1: bad argument #1 to chktable (table expected, got string)"},
      {"numorstr(1) numorstr('a') numorstr({})",
       "error: user_script:1: bad argument #1 to numorstr (number or string expected, got table)"},
      {"print(option('beta'))", "1\n"},
      {"option('gamma')",
       "error: user_script:1: bad argument #1 to option (invalid option: gamma (must be one of "
       "alpha,beta))"},
      {"option(1)", "error: user_script:1: bad argument #1 to option (string expected, got number)"},
      {"print(optint(), optint(nil), optint(3.7))", "7\t7\t3\n"},
      {"print(optint('3'))", "3\n"},
      {"optint('x')", "error: user_script:1: bad argument #1 to optint (number expected, got string)"},
      {"print(optnum(), optnum(2))", "1.5\t2\n"},
      {"print(optnum('2'))", "2\n"},
      {"optnum('x')", "error: user_script:1: bad argument #1 to optnum (number expected, got string)"},
      {"print(optstr(), optstr('x'))", "dflt\tx\n"},
      {"argerr()", "error: user_script:1: bad argument #0 to argerr (custom text)"},
      {"\n\nlocal t = {f = chkint}\nt.f('x')",
       "error: user_script:4: bad argument #1 to f (number expected, got string)"},
  };
  for (const auto& c : cases) {
    // A new runner for each case keeps globals and leftovers of a failed chunk away from the next
    // one.
    ArgRunner r;
    EXPECT_EQ(r.Run(c.src), c.want) << c.src;
  }
}

TEST(ArgApi, WhereNamesLevels) {
  ArgRunner r;
  EXPECT_EQ(r.Run("print(where(0))\nprint(where(1))\nprint(where(9))"),
            "[G]:\nuser_script:2:\n\n");
}

TEST(ArgApi, ToStringMetaKeepsTheResultKind) {
  ArgRunner r;
  // The 42 returned by __tostring stays a number, while values without that metamethod become
  // their usual text.
  EXPECT_EQ(r.Run("local t = setmetatable({}, {__tostring = function() return 42 end})\n"
                  "local v = tostr(t) print(type(v), v, tostr(nil), tostr(1.5))"),
            "number\t42\tnil\t1.5\n");
}

TEST(ArgApi, RegisterModuleKeepsTheFirstTable) {
  ArgRunner r;
  const LuaReg first[] = {{"a", hNop}};
  const LuaReg second[] = {{"b", hNop}};
  LTable* m1 = RegisterModule(r.L.get(), "mod", first);
  // The name is already taken, so the existing table comes back and the second list is not
  // applied: mod.b stays nil.
  LTable* m2 = RegisterModule(r.L.get(), "mod", second);
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(r.Run("print(type(mod.a), type(mod.b))"), "function\tnil\n");
  // The module is also entered in the registry's table of loaded modules, under the same name and
  // as the same table.
  LValue loaded = r.L->G->Registry->RawGetString("_LOADED");
  ASSERT_TRUE(loaded.IsTable());
  EXPECT_EQ(loaded.Table()->RawGetString("mod").Table(), m1);
}

TEST(ArgApi, RegisterModuleDottedNames) {
  ArgRunner r;
  const LuaReg fns[] = {{"f", hNop}};
  // The dotted name is walked part by part: a is created as a table and b inside it.
  RegisterModule(r.L.get(), "a.b", fns);
  EXPECT_EQ(r.Run("print(type(a.b.f))"), "function\n");
  // A parent that exists but is not a table cannot hold the submodule, so registration raises and
  // names the full module.
  r.L->SetGlobal("num", LNumber(3));
  try {
    RegisterModule(r.L.get(), "num.sub", fns);
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_NE(String(e.Object).find("name conflict for module(num.sub)"), std::string::npos)
        << String(e.Object);
  }
}

// Both closures start from the value 5, but each needs a cell of its own. With a shared cell, an
// upvalue changed by one function would change in the other as well.
TEST(ArgApi, SetFuncsGivesEachClosureItsOwnCells) {
  ArgRunner r;
  auto get = [](LState* L) -> int {
    L->Push(L->Get(UpvalueIndex(0)));
    return 1;
  };
  LTable* t = r.L->NewTable();
  const LuaReg fns[] = {{"g1", get}, {"g2", get}};
  SetFuncs(r.L.get(), t, fns, {LNumber(5)});
  r.L->SetGlobal("t", LObject(LTTable, t));
  EXPECT_EQ(r.Run("print(t.g1(), t.g2())"), "5\t5\n");
  LFunction* g1 = t->RawGetString("g1").Function();
  LFunction* g2 = t->RawGetString("g2").Function();
  EXPECT_NE(g1->Upvalues[0], g2->Upvalues[0]);
}

TEST(ArgApi, TypeMetatables) {
  ArgRunner r;
  // The name is the identity of the metatable: asking for it again gives the same table, so
  // objects made at different times share one. An unknown name gives nil, not a new table.
  LTable* mt = NewTypeMetatable(r.L.get(), "FILE*");
  EXPECT_EQ(NewTypeMetatable(r.L.get(), "FILE*"), mt);
  EXPECT_EQ(GetTypeMetatable(r.L.get(), "FILE*").Table(), mt);
  EXPECT_TRUE(GetTypeMetatable(r.L.get(), "none").IsNil());
}

// The runner starts without a usable package table, so the first attempt raises. A table built by
// hand with a preload field is then enough.
TEST(ArgApi, PreloadNeedsThePackageTable) {
  ArgRunner r;
  try {
    PreloadModule(r.L.get(), "m", hNop);
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_NE(String(e.Object).find("package.preload must be a table"), std::string::npos);
  }
  r.Run("");
  LTable* pkg = r.L->NewTable();
  LTable* pre = r.L->NewTable();
  pkg->RawSetString("preload", LObject(LTTable, pre));
  r.L->SetGlobal("package", LObject(LTTable, pkg));
  PreloadModule(r.L.get(), "m", hNop);
  // The host function is stored as a Lua function value under the module name, not called.
  EXPECT_EQ(pre->RawGetString("m").type, LTFunction);
}

// The file exists exactly as long as this object, so the object has to outlive every use of its
// path. The counter separates several files made by one process.
class TempFile {
 public:
  explicit TempFile(const std::string& body) {
    // Test processes run side by side: the pid keeps their files apart.
    path_ = ::testing::TempDir() + "argapi_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) + ".lua";
    // The stream is a temporary that dies at the end of the statement, which flushes and closes
    // the file before a test opens it. Binary mode keeps the line ends as written.
    std::ofstream(path_, std::ios::binary) << body;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

TEST(ArgApi, LoadFileKeepsLineNumbersAfterAHashLine) {
  ArgRunner r;
  TempFile f("#!/bin/lua\nlocal x = 1\nerror('here')\n");
  auto [fn, err] = LoadFile(r.L.get(), f.path());
  ASSERT_EQ(err, nullptr);
  // The loaded function is handed back, not run; it has to be pushed before the protected call.
  r.L->Push(LObject(LTFunction, fn));
  auto rerr = r.L->PCall(0, 0, nullptr);
  ASSERT_NE(rerr, nullptr);
  EXPECT_EQ(String(rerr->Object), f.path() + ":3: here");
}

TEST(ArgApi, LoadFileOfAnEmptyFileRunsNothing) {
  ArgRunner r;
  TempFile f("");
  // Heights are compared with this starting value, so the test does not depend on what the runner
  // already keeps on the stack.
  int top = r.L->GetTop();
  EXPECT_EQ(DoFile(r.L.get(), f.path()), nullptr);
  EXPECT_EQ(r.L->GetTop(), top);
}

TEST(ArgApi, LoadFileOfAMissingFileNamesThePath) {
  ArgRunner r;
  auto [fn, err] = LoadFile(r.L.get(), "/nonexistent/dir/x.lua");
  EXPECT_EQ(fn, nullptr);
  ASSERT_NE(err, nullptr);
  // The type separates a file that cannot be opened from one that does not parse, which LoadString
  // reports as a syntax error below.
  EXPECT_EQ(err->Type, ApiErrorFile);
  EXPECT_EQ(String(err->Object), "open /nonexistent/dir/x.lua: no such file or directory");
}

TEST(ArgApi, LoadStringAndDoString) {
  ArgRunner r;
  auto [fn, err] = LoadString(r.L.get(), "local x = = 1");
  EXPECT_EQ(fn, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type, ApiErrorSyntax);
  // The start of the message is enough here; the parser's wording after the line number is not
  // pinned down.
  EXPECT_EQ(String(err->Object).rfind("user_script line:1", 0), 0u) << String(err->Object);

  // A script may not assign an undeclared global, and the refusal arrives as an ordinary returned
  // error.
  auto global = DoString(r.L.get(), "x = 1");
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(String(global->Object), "Script attempted to create global variable");

  int top = r.L->GetTop();
  EXPECT_EQ(DoString(r.L.get(), "return 1, 2"), nullptr);
  // DoString leaves the results of the chunk on the stack, above what was there, so the caller has
  // to remove them.
  EXPECT_EQ(r.L->GetTop(), top + 2);
  EXPECT_EQ(r.L->Get(-1).Num(), 2);
}

}  // namespace
}  // namespace velk::lua
