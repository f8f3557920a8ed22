// What a hostile user or script must not get: a removed user's connections
// close, a script stays inside its memory budget and its time limit, leaves
// nothing behind in the shared state, forges no log line, and odd arguments
// get their answers without undefined behaviour.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/hostile_fixture.h"

namespace {

using namespace velk::test::hostile;
using velk::test::WriteFile;

struct ScriptSecurityE2E : HostileE2E {};

// Peak resident memory of a process in bytes (VmHWM), or -1.
long long PeakBytes(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return -1;
  return std::atoll(status.c_str() + at + 6) * 1024;
}

Reply Eval(RespClient& c, const std::string& body) { return c.Cmd({"EVAL", body, "0"}); }

// A sanitizer's report of undefined behaviour in a server's log: the checking
// library's "runtime error", or the address sanitizer's report of the trap
// a check ends in.
bool ReportsUndefinedBehaviour(const std::string& log) {
  return log.find("runtime error") != std::string::npos || log.find("Sanitizer") != std::string::npos;
}

// ---- removed users ----

TEST_F(ScriptSecurityE2E, RemovedUserLosesItsConnections) {
  struct Case {
    const char* name;
    bool byLoad;
  } cases[] = {{"ACL DELUSER", false}, {"ACL LOAD without the user", true}};
  std::string aclDir = velk::test::MakeTempDir();
  std::string aclPath = aclDir + "/users.acl";
  WriteFile(aclPath, "user default on nopass ~* &* +@all\n");
  StartWith({{"SECURITY_ACL_FILE", aclPath}});
  auto admin = Connect();
  ASSERT_EQ(admin->Cmd({"SET", "secret", "s"}).str, "OK");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(admin->Cmd({"ACL", "SETUSER", "alice", "on", ">pw", "~a:*", "+get"}).str, "OK");
    auto alice = Connect();
    auto idle = Connect();
    ASSERT_EQ(alice->Cmd({"AUTH", "alice", "pw"}).str, "OK");
    ASSERT_EQ(idle->Cmd({"AUTH", "alice", "pw"}).str, "OK");
    if (k.byLoad)
      ASSERT_EQ(admin->Cmd({"ACL", "LOAD"}).str, "OK");
    else
      ASSERT_EQ(admin->Cmd({"ACL", "DELUSER", "alice"}).integer, 1);
    // The next command never runs as the default user: the connection is gone.
    Reply r = alice->Cmd({"GET", "secret"});
    EXPECT_FALSE(r.ok() && !r.isError()) << Show(r);
    EXPECT_TRUE(alice->WaitClosed());
    EXPECT_TRUE(idle->WaitClosed());
  }
  ExpectServing();
}

// ---- server calls ----

// A call with too few arguments fails as the request path would refuse it,
// before any handler runs, so nothing of an earlier call (another user's key
// or value) reaches the script or the data set.
TEST_F(ScriptSecurityE2E, ServerCallsCheckTheArgumentCount) {
  StartWith();
  auto admin = Connect();
  ASSERT_EQ(admin->Cmd({"ACL", "SETUSER", "alice", "on", ">pw", "~a:*", "+@all"}).str, "OK");
  auto alice = Connect();
  ASSERT_EQ(alice->Cmd({"AUTH", "alice", "pw"}).str, "OK");
  const std::string secret(300, 's');
  struct Case {
    const char* body;
    const char* name;
  } cases[] = {
      {"return dudod.call('ECHO')", "echo"},
      {"return dudod.call('GET')", "get"},
      {"return dudod.call('Set', 'a:x')", "set"},
      {"return dudod.pcall('SET', 'a:x')", "set"},
      {"return dudod.pcall('hset', 'a:h', 'f')", "hset"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    ASSERT_EQ(admin->Cmd({"EVAL", "return dudod.call('SET', KEYS[1], ARGV[1])", "1", "admin:secret-key", secret}).str,
              "OK");
    Reply r = Eval(*alice, k.body);
    EXPECT_TRUE(r.isError()) << Show(r);
    EXPECT_NE(r.str.find(std::string("ERR wrong number of arguments for '") + k.name + "' command"),
              std::string::npos)
        << Show(r);
    EXPECT_EQ(r.str.find("admin:secret-key"), std::string::npos) << Show(r);
    EXPECT_TRUE(admin->Cmd({"EXISTS", "a:x"}).integer == 0 && admin->Cmd({"EXISTS", "a:h"}).integer == 0);
  }
  ExpectServing();
}

// ---- interpreter faults ----

// A register the debug library changed under an instruction, or any other
// exception of the interpreter, ends the run with an error reply; the
// server goes on.
TEST_F(ScriptSecurityE2E, InterpreterExceptionsBecomeErrorReplies) {
  StartWith();
  auto c = Connect();
  const char* bodies[] = {
      "local t = {debug.setlocal(1, 1, 5)} return #t",
      "local t = {1, 2, debug.setlocal(1, 1, 'x')} return #t",
      "local ok, e = pcall(function() local t = {debug.setlocal(1, 1, true)} end) return tostring(ok)",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Reply r = Eval(*c, body);
    EXPECT_TRUE(r.isError() || r.str == "false") << Show(r);
    ASSERT_EQ(::kill(srv.pid, 0), 0) << "server exited\n" << srv.Stderr();
  }
  ExpectServing();
}

// ---- callbacks inside library calls ----

// Puts nil into every temporary slot the debug library shows in the frames
// above its caller, collects, and allocates over what was freed.
const std::string kWipe =
    "local function wipe() "
    "  for lv = 2, 8 do "
    "    if not debug.getinfo(lv) then break end "
    "    for i = 1, 64 do "
    "      local name = debug.getlocal(lv, i) "
    "      if name == nil then break end "
    "      if name == '(*temporary)' then debug.setlocal(lv, i, nil) end "
    "    end "
    "  end "
    "  collectgarbage() "
    "  local junk = {} for i = 1, 64 do junk[i] = string.rep('j', 6001) .. i end "
    "end ";

// A library call that runs script code keeps its arguments for the whole
// call, whatever that code does to the frames above it: the server answers
// what the call computes, and a sanitizer build finds no use after free.
TEST_F(ScriptSecurityE2E, LibraryCallsKeepTheirArgumentsAcrossCallbacks) {
  StartWith();
  auto c = Connect();
  c->timeoutMs = 60000;
  const std::string text = "string.rep('ab', 3000) .. 'c'";
  const std::string same = " == " + text + " and 'same' or 'changed'";
  struct Case {
    const char* call;
    const char* callback;
    std::string body;
    std::string want;
  } cases[] = {
      {"string.gsub", "replacement function",
       "local r = string.gsub(" + text + ", 'a', function() wipe() end) return r" + same, "\"same\""},
      {"string.gsub", "__index of the replacement table",
       "local r = string.gsub(" + text + ", 'a', setmetatable({}, {__index = function() wipe() end})) return r" +
           same,
       "\"same\""},
      {"string.gsub", "codecs inside the replacement",
       "local r = string.gsub(" + text + ", 'a', function(m) wipe() "
       "return cmsgpack.unpack(cmsgpack.pack(cjson.decode(cjson.encode({m}))))[1] .. struct.unpack('>s', struct.pack('>s', '')) end) "
       "return r" + same,
       "\"same\""},
      {"table.sort", "comparator",
       "local n = 0 local function make() local t = {} for i = 1, 300 do t[i] = string.rep('v', 40) .. (i * 7 % 300) end "
       "return t end "
       "table.sort(make(), function(a, b) n = n + 1 if n % 50 == 0 then wipe() end return a < b end) return 'sorted'",
       "\"sorted\""},
      {"table.sort", "__lt",
       "local n, mt = 0, {} mt.__lt = function(a, b) n = n + 1 if n % 50 == 0 then wipe() end return a.k < b.k end "
       "local t = {} for i = 1, 300 do t[i] = setmetatable({k = i * 7 % 300}, mt) end "
       "local function sort(x) table.sort(x) return x end "
       "local r = sort({unpack(t)}) for i = 2, #r do if r[i - 1].k > r[i].k then return 'unsorted' end end "
       "return 'sorted'",
       "\"sorted\""},
      {"tostring", "__tostring",
       "return tostring(setmetatable({}, {__tostring = function() wipe() return " + text + " end}))" + same, "\"same\""},
      {"print", "__tostring",
       "local t = setmetatable({}, {__tostring = function() wipe() return 'x' end}) "
       "print(t, " + text + ", t) return 'printed'",
       "\"printed\""},
      {"pcall", "called function",
       "local ok, r = pcall(function(s) wipe() return s end, " + text + ") return r" + same, "\"same\""},
      {"xpcall", "error handler",
       "local ok, r = xpcall(function() wipe() error('boom', 0) end, function(e) wipe() return 'handled ' .. e end) "
       "return r",
       "\"handled boom\""},
      {"load", "reader",
       "local parts, i = {'return ', '1 + ', '41'}, 0 "
       "local f = load(function() wipe() i = i + 1 return parts[i] end) return f()",
       "42"},
      {"coroutine.resume", "coroutine body",
       "local co = coroutine.create(function(s) wipe() local t = coroutine.yield(s) wipe() return t end) "
       "local _, a = coroutine.resume(co, " + text + ") local _, b = coroutine.resume(co, " + text +
           ") return (a .. b) == (" + text + ") .. (" + text + ") and 'same' or 'changed'",
       "\"same\""},
      {"coroutine.wrap", "coroutine body",
       "local f = coroutine.wrap(function() wipe() coroutine.yield(1) wipe() return 2 end) "
       "debug.setupvalue(f, 1, nil) collectgarbage() return f() + f()",
       "3"},
      {"debug.setupvalue", "host function upvalues",
       "debug.setupvalue(string.gmatch, 1, nil) debug.setupvalue(pairs, 1, nil) collectgarbage() "
       "local n = 0 for _ in string.gmatch(" + text + ", 'a') do n = n + 1 end for _ in pairs({1}) do n = n + 1 end "
       "return n",
       "3001"},
      {"debug.setmetatable", "host function metatable",
       "local ok = pcall(debug.setmetatable, string.gsub, {__index = function() wipe() end}) collectgarbage() "
       "return ok and 'changed' or 'refused'",
       "\"refused\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.call) + " / " + k.callback);
    Reply r = Eval(*c, kWipe + k.body);
    ASSERT_TRUE(r.ok()) << "no reply\n" << srv.Stderr();
    EXPECT_EQ(Show(r), k.want) << k.body;
  }
  ExpectServing();
  EXPECT_EQ(srv.Stderr().find("AddressSanitizer"), std::string::npos) << srv.Stderr();
}

// ---- the memory budget ----

// Each body would build hundreds of megabytes inside one library call under
// a 50 MB budget: it fails with the memory error before the server's peak
// memory grows far, and the memory goes back afterwards.
TEST_F(ScriptSecurityE2E, ScriptAllocationsCountAgainstTheBudget) {
  srv.memoryCap = 2ULL << 30;
  Env env = kReleaseMemory;
  env.push_back({"MEMORY_MANAGEMENT_MAX_MEMORY", "50mb"});
  StartWith(env);
  auto c = Connect();
  c->timeoutMs = 120000;
  const std::string table400 =
      "local s = string.rep('x', 1000) local t = {} for i = 1, 400000 do t[i] = s end ";
  const char* bodies[] = {
      "return #string.rep('x', 400 * 1024 * 1024)",
      "return #string.gsub(string.rep('x', 1024 * 1024), 'x', string.rep('y', 400))",
      "local n = 0 for w in string.gmatch(string.rep('a', 16 * 1024 * 1024), 'a') do n = n + 1 end return n",
      "local s = string.rep('z', 1024 * 1024) local t = {} for i = 1, 400 do t[i] = s end "
      "return #string.format(string.rep('%s', 400), unpack(t))",
  };
  std::vector<std::string> all(std::begin(bodies), std::end(bodies));
  all.push_back(table400 + "return #cjson.encode(t)");
  all.push_back(table400 + "return #table.concat(t)");
  all.push_back(table400 + "return #cmsgpack.pack(t)");
  long long start = PeakBytes(srv.pid);
  long long resident = ResidentBytes(srv.pid);
  ASSERT_GT(start, 0);
  for (const std::string& body : all) {
    SCOPED_TRACE(body);
    Reply r = Eval(*c, body);
    EXPECT_TRUE(r.isError()) << Show(r);
    EXPECT_NE(r.str.find("not enough memory"), std::string::npos) << Show(r);
    ASSERT_EQ(::kill(srv.pid, 0), 0) << "server exited\n" << srv.Stderr();
    EXPECT_LT(PeakBytes(srv.pid) - start, 300LL << 20) << PeakBytes(srv.pid) - start;
  }
  ExpectServing();
  EXPECT_TRUE(WaitResidentBelow(resident + (100LL << 20))) << ResidentBytes(srv.pid) - resident;
}

// Memory a run holds outside its values: the syntax tree and code of a
// chunk being loaded, the text a reader hands over, the copies of a server
// call's arguments. Each passes a 100 MB budget many times over.
TEST_F(ScriptSecurityE2E, LoadingAndCallArgumentsCountAgainstTheBudget) {
  srv.memoryCap = 4ULL << 30;
  Env env = kReleaseMemory;
  env.push_back({"MEMORY_MANAGEMENT_MAX_MEMORY", "100mb"});
  StartWith(env);
  auto c = Connect();
  c->timeoutMs = 120000;
  const char* bodies[] = {
      "local f = loadstring('return ' .. string.rep('1+', 2^22) .. '1') return 1",
      "local piece, n = string.rep('-', 2^20), 0 "
      "local f = load(function() n = n + 1 if n <= 1200 then return piece end end) return 1",
      "local big, a = string.rep('x', 2^23), {} for i = 1, 100 do a[i] = big end "
      "return dudod.pcall('ECHO', unpack(a))",
  };
  long long start = PeakBytes(srv.pid);
  ASSERT_GT(start, 0);
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Reply r = Eval(*c, body);
    EXPECT_TRUE(r.isError()) << Show(r);
    EXPECT_NE(r.str.find("not enough memory"), std::string::npos) << Show(r);
    ASSERT_EQ(::kill(srv.pid, 0), 0) << "server exited\n" << srv.Stderr();
    EXPECT_LT(PeakBytes(srv.pid) - start, 300LL << 20) << PeakBytes(srv.pid) - start;
  }
  ExpectServing();
}

// ---- the time limit ----

// Runs the body on one client; another client gets BUSY within `busyMs` of
// the start, and SCRIPT KILL stops the run.
void ExpectBusyThenKilled(ScriptSecurityE2E& t, const char* body, long busyMs) {
  SCOPED_TRACE(body);
  auto runner = t.Connect();
  runner->timeoutMs = 60000;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(runner->Send({"EVAL", body, "0"}));
  // The script runs before the other client's call, which would run first
  // otherwise: nothing shows the start.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto other = t.Connect();
  other->timeoutMs = 60000;
  Reply busy = other->Cmd({"EVAL", "return 1", "0"});
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_TRUE(busy.isError() && busy.str.rfind("BUSY", 0) == 0) << Show(busy);
  EXPECT_LT(waited.count(), busyMs);
  EXPECT_EQ(other->Cmd({"SCRIPT", "KILL"}).str, "OK");
  Reply r = runner->Read();
  EXPECT_NE(r.str.find("Script killed by user with SCRIPT KILL"), std::string::npos) << Show(r);
  ASSERT_EQ(::kill(t.srv.pid, 0), 0) << "server exited\n" << t.srv.Stderr();
}

// Each body spends its time inside one library call. Another client gets
// BUSY about when the limit passes, and SCRIPT KILL stops the call.
TEST_F(ScriptSecurityE2E, LongLibraryCallsAnswerBusyAndStopOnKill) {
  srv.memoryCap = 3ULL << 30;
  StartWith({{"SCRIPT_LUA_TIME_LIMIT", "500"}});
  const char* bodies[] = {
      "cjson.encode_sparse_array(false, 0, 0) return #cjson.encode({[2^26] = 1})",
      "return #cjson.decode('[' .. string.rep('0,', 2^20) .. '0]')",
      "local t = {} for i = 1, 8 do t[i] = t end return #cmsgpack.pack(t)",
      "return #struct.pack(string.rep('x', 2^22))",
  };
  for (const char* body : bodies) ExpectBusyThenKilled(*this, body, 3100);
  ExpectServing();
}

// Each body spends its time in single steps whose work grows with their
// input: a search, a concatenation, a comparison, a conversion, a compile.
// BUSY comes about when the limit passes, and SCRIPT KILL stops the run.
TEST_F(ScriptSecurityE2E, LongSingleStepsAnswerBusyAndStopOnKill) {
  srv.memoryCap = 3ULL << 30;
  StartWith({{"SCRIPT_LUA_TIME_LIMIT", "500"}});
  const char* bodies[] = {
      "local s = string.rep('a', 2^20) return string.find(s, string.rep('a', 2^19) .. 'b', 1, true)",
      "local t = string.rep('x', 2^23) for i = 1, 1e6 do t = t .. 'y' end return #t",
      "local a, b, n = string.rep('x', 2^25), string.rep('x', 2^25), 0 "
      "for i = 1, 1e9 do if a == b then n = n + 1 end end return n",
      "local s, x = string.rep('0', 2^20) .. '1', 0 for i = 1, 1e9 do x = s + 0 end return x",
      "local f = loadstring('return ' .. string.rep('1+', 2^21) .. '1') return 1",
  };
  // The limit, plus what a loaded sanitizer build adds to the next check.
  for (const char* body : bodies) ExpectBusyThenKilled(*this, body, 1500);
  ExpectServing();
}

// Each body grows output or work in one library call, or in the value
// stack, with its input. Another client calling in meanwhile is answered
// soon after the time limit (BUSY while the run lasts, and SCRIPT KILL
// stops it), the server's peak memory stays far below what the output
// would take, and one log line stays within 64 KB plus its note.
TEST_F(ScriptSecurityE2E, GrowingLibraryCallsAreCountedAndBounded) {
  srv.memoryCap = 3ULL << 30;
  Env env = kReleaseMemory;
  env.push_back({"SCRIPT_LUA_TIME_LIMIT", "500"});
  env.push_back({"MEMORY_MANAGEMENT_MAX_MEMORY", "100mb"});
  StartWith(env);
  struct Case {
    const char* body;
    const char* logged;  // the note of the cut log line, or null
  } cases[] = {
      {"return #os.date(string.rep('%c', 4e6))", nullptr},
      {"dudod.log(2, string.rep('\\1', 2e7)) return 1", "\\x01... (19983616 more bytes)"},
      {"print(string.rep('\\2', 2e7)) return 1", "\\x02... (19983616 more bytes)"},
      {"return pcall(unpack, {}, -1e9, 3)", nullptr},
      {"return select('#', unpack({}, 1, 81000))", nullptr},
      {"error(string.rep('e', 2e7))", nullptr},
  };
  long long start = PeakBytes(srv.pid);
  ASSERT_GT(start, 0);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    size_t logBefore = srv.Stdout().size();
    auto runner = Connect();
    runner->timeoutMs = 120000;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(runner->Send({"EVAL", k.body, "0"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the script starts first: nothing shows the start
    auto other = Connect();
    other->timeoutMs = 120000;
    Reply answer = other->Cmd({"EVAL", "return 1", "0"});
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // The limit, plus building the input and what a loaded sanitizer build
    // adds to the next check.
    EXPECT_LT(waited.count(), 3100) << Show(answer);
    // A run that logs is left to end by itself.
    if (answer.isError()) {
      EXPECT_EQ(answer.str.rfind("BUSY", 0), 0u) << Show(answer);
      if (!k.logged) other->Cmd({"SCRIPT", "KILL"});
    }
    Reply r = runner->Read();
    ASSERT_TRUE(r.ok()) << "no reply\n" << srv.Stderr();
    EXPECT_LT(PeakBytes(srv.pid) - start, 200LL << 20) << PeakBytes(srv.pid) - start;
    if (k.logged) {
      ASSERT_TRUE(WaitForLog(k.logged)) << srv.Stdout().size() - logBefore;
      EXPECT_LT(srv.Stdout().size() - logBefore, size_t{70} << 10);
    }
  }
  ExpectServing();
}

// ---- nothing outlives a run ----

TEST_F(ScriptSecurityE2E, ScriptChangesToSharedEnvironmentsAreUndone) {
  StartWith();
  auto c = Connect();
  struct Case {
    const char* change;
    const char* probe;
  } cases[] = {
      {"debug.setfenv(dudod.call, {marker = 1}) return 1", "return debug.getfenv(dudod.call).marker"},
      {"debug.setfenv(string.rep, {marker = 1}) return 1", "return debug.getfenv(string.rep).marker"},
      {"debug.setfenv(cjson.encode, {marker = 1}) error('after the change')",
       "return debug.getfenv(cjson.encode).marker"},
      {"local f = dudod.call debug.setfenv(f, {marker = 1}) debug.setfenv(f, {marker = 2}) return 1",
       "return debug.getfenv(dudod.call) == _G and 'globals' or 'other'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.change);
    Eval(*c, k.change);
    Reply r = Eval(*c, k.probe);
    EXPECT_TRUE(r.null || r.str == "globals") << Show(r);
  }
  EXPECT_EQ(Eval(*c, "return dudod.call('SET', 'k', 'v')").str, "OK");
}

// ---- log lines ----

TEST_F(ScriptSecurityE2E, ScriptTextCannotForgeLogLines) {
  StartWith();
  auto c = Connect();
  const char* bodies[] = {
      "dudod.log(2, 'first\\n[WARN][Mon, 01 Jan 2024 00:00:00 UTC] forged-by-log') return 1",
      "dudod.log(1, 'a', 'b\\r\\n[INFO][forged-by-log-args]') return 1",
      "print('x\\n[WARN][forged-by-print]') return 1",
  };
  for (const char* body : bodies) EXPECT_EQ(Eval(*c, body).integer, 1) << body;
  ASSERT_TRUE(WaitForLog("forged-by-log-args"));
  ASSERT_TRUE(WaitForLog("forged-by-print"));
  std::string out = srv.Stdout();
  for (const char* forged : {"\n[WARN][Mon, 01 Jan 2024", "\n[INFO][forged-by-log-args]", "\n[WARN][forged-by-print]"})
    EXPECT_EQ(out.find(forged), std::string::npos) << forged << "\n" << out;
  EXPECT_NE(out.find("first\\n[WARN][Mon, 01 Jan 2024 00:00:00 UTC] forged-by-log"), std::string::npos) << out;
}

// The register dump writes escaped values, at most 64 KB per call.
TEST_F(ScriptSecurityE2E, RegisterDumpIsEscapedAndBounded) {
  StartWith();
  auto c = Connect();
  const char* bodies[] = {
      "local s = 'x\\n[WARN][forged-by-printregs]' _printregs() return 1",
      "local a, b = string.rep('y', 2^20), string.rep('z', 2^20) _printregs() return 1",
      "local t = {} for i = 1, 2000 do t[i] = string.rep('w', 100) end _printregs(unpack(t)) return 1",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    size_t before = srv.Stderr().size();
    EXPECT_EQ(Eval(*c, body).integer, 1);
    std::string err = srv.Stderr();
    EXPECT_LT(err.size() - before, size_t{70} << 10);
    EXPECT_EQ(err.find("\n[WARN][forged-by-printregs]"), std::string::npos);
  }
  EXPECT_NE(srv.Stderr().find("x\\n[WARN][forged-by-printregs]"), std::string::npos) << srv.Stderr();
}

// ---- undefined behaviour ----

// Date fields that do not fit the platform's date record answer the
// argument error.
TEST_F(ScriptSecurityE2E, OsTimeRefusesOutOfRangeFields) {
  StartWith();
  auto c = Connect();
  struct Case {
    const char* body;
    const char* field;
  } cases[] = {
      {"return os.time{year = 0/0}", "year"},
      {"return os.time{year = 2000, month = -2^40}", "month"},
      {"return os.time{year = -2^31}", "year"},
      {"return os.time{year = 2000, month = 1, day = 1, hour = 1/0}", "hour"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    Reply r = Eval(*c, k.body);
    EXPECT_NE(r.str.find(std::string("bad argument #1 to time (field '") + k.field + "' is out of range)"),
              std::string::npos)
        << Show(r);
  }
  EXPECT_EQ(Eval(*c, "return os.time{year = 2000, month = 13, day = 1} > 0").integer, 1);
  ExpectServing();
  EXPECT_FALSE(ReportsUndefinedBehaviour(srv.Stderr())) << srv.Stderr();
}

TEST_F(ScriptSecurityE2E, OddArgumentsAnswerWithoutUndefinedBehaviour) {
  StartWith();
  auto c = Connect();
  ASSERT_EQ(c->Cmd({"SET", "k", "abc"}).str, "OK");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"BITOP", "OR", "dst", "missing", "k"}, "3"},
      {{"GET", "dst"}, "\"abc\""},
      {{"BITOP", "XOR", "dst2", "missing"}, "0"},
      {{"EVAL", "return select(0/0, 1, 2)", "0"}, "bad argument #1 to select (index out of range)"},
      {{"EVAL", "return select(-2^63, 1, 2)", "0"}, "bad argument #1 to select (index out of range)"},
      {{"EVAL", "return select(-2, 1, 2)", "0"}, "2"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args[0] + " " + k.args[1]);
    std::string got = Show(c->Cmd(k.args));
    EXPECT_NE(got.find(k.want), std::string::npos) << got;
  }
  ExpectServing();
  EXPECT_FALSE(ReportsUndefinedBehaviour(srv.Stderr())) << srv.Stderr();
}

}  // namespace
