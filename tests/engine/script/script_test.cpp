// Scripts through the request path of a test engine: propagation of a
// script's writes, the MONITOR feed, the checks dudod.call applies, the
// function cache bound and the per-run memory budget.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/evict/evict.h"
#include "engine/keyspace/db.h"
#include "engine/reqpath_fixture.h"
#include "engine/script/script.h"
#include "engine/script/scriptstate.h"

namespace velk::engine::testing {
namespace {

std::vector<std::string> Words(Argv argv) { return std::vector<std::string>(argv.begin(), argv.end()); }

struct Captured {
  std::vector<std::vector<std::string>> aof, repl;
  std::vector<std::pair<std::string, int>> aclLog;
};
Captured* captured = nullptr;

struct ScriptTest : ReqPathTest {
  Captured cap;
  Client* c = nullptr;

  void SetUp() override {
    ReqPathTest::SetUp();
    captured = &cap;
    upcalls_detail::table.feedAppendOnlyFile = [](Engine&, int, Argv argv, define::COMMAND_FLAG) {
      captured->aof.push_back(Words(argv));
    };
    upcalls_detail::table.ReplicationFeedSlaves = [](Engine&, int, Argv argv) { captured->repl.push_back(Words(argv)); };
    // The script's own checks are under test, not the replica checks of the
    // command that runs it.
    upcalls_detail::table.CheckSlavesAndStale = [](Engine&, Client*) { return false; };
    c = NewTestClient();
  }
  void TearDown() override {
    captured = nullptr;
    cf->AppendOnly.store(AOF_OFF);
    ReqPathTest::TearDown();
  }

  std::string Eval(const std::string& body) {
    ClearOutput(c);
    std::string req = "*3\r\n$4\r\nEVAL\r\n$" + std::to_string(body.size()) + "\r\n" + body + "\r\n$1\r\n0\r\n";
    Feed(c, req);
    return Output(c);
  }
  std::string Fault(const std::string& body, const std::string& msg) {
    return "-ERR Error running script (call to f_" + sha1hex(body) +
           "): user_script:1: bad argument #0 to call (" + msg + ")\r\n";
  }
};

TEST_F(ScriptTest, WritesPropagateAsOneBlock) {
  cf->AppendOnly.store(AOF_ON);
  EXPECT_EQ(Eval("dudod.call('SET', 'a', '1') dudod.call('GET', 'a') dudod.call('INCR', 'n') return 1"), ":1\r\n");
  std::vector<std::vector<std::string>> want = {{"MULTI"}, {"SET", "a", "1"}, {"INCR", "n"}, {"EXEC"}};
  EXPECT_EQ(cap.aof, want);
  EXPECT_EQ(cap.repl, want);
  // A read-only script propagates nothing, and the caller's own
  // propagation bits are restored after the run.
  cap.aof.clear();
  EXPECT_EQ(Eval("return dudod.call('GET', 'a')"), "$1\r\n1\r\n");
  EXPECT_TRUE(cap.aof.empty());
  EXPECT_FALSE(c->HasFlags(CLIENT_PREVENT_AOF_PROP | CLIENT_PREVENT_REPL_PROP));
}

TEST_F(ScriptTest, MonitorShowsTheScriptsCommandsAsLua) {
  Client* m = NewTestClient();
  e->monitor->monitors.push_back(m);
  Eval("dudod.call('SET', 'mk', 'v') return 1");
  e->monitor->monitors.clear();
  std::string out = Output(m);
  EXPECT_NE(out.find(" [0 lua] \"SET\" \"mk\" \"v\"\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("EVAL"), std::string::npos) << out;
}

TEST_F(ScriptTest, AccessControlRefusalsAreLogged) {
  upcalls_detail::table.ACLCheckAllPerm = [](Client*, Command* cmd, Argv argv, std::string* denied) {
    if (cmd->name == "SET") return define::ACL_DENIED_CMD;
    if (cmd->name == "GET" && argv.size() > 1 && argv[1] == "secret") {
      *denied = "secret";
      return define::ACL_DENIED_KEY;
    }
    return define::ACL_OK;
  };
  upcalls_detail::table.AddACLLogEntry = [](Client* cl, std::string_view object, int reason, std::string_view) {
    EXPECT_TRUE(cl->HasFlags(CLIENT_LUA));
    captured->aclLog.emplace_back(std::string(object), reason);
  };
  std::string set = "dudod.call('SET', 'a', '1')";
  EXPECT_EQ(Eval(set), Fault(set, "The user executing the script can't run this command or subcommand"));
  std::string get = "dudod.call('GET', 'secret')";
  EXPECT_EQ(Eval(get), Fault(get, "The user executing the script can't access at least one of the keys mentioned in "
                                  "the command arguments"));
  ASSERT_EQ(cap.aclLog.size(), 2u);
  EXPECT_EQ(cap.aclLog[0].second, define::ACL_DENIED_CMD);
  EXPECT_EQ(cap.aclLog[1], std::make_pair(std::string("secret"), static_cast<int>(define::ACL_DENIED_KEY)));
}

TEST_F(ScriptTest, WriteRefusals) {
  std::string set = "dudod.call('SET', 'a', '1')";
  e->master_host = "127.0.0.1";
  cf->ReplicaReadOnly = true;
  EXPECT_EQ(Eval(set), Fault(set, "-READONLY You can't write against a read only replica."));
  EXPECT_TRUE(e->script->lua_write_dirty);  // a refused write still counts
  EXPECT_EQ(Eval("return dudod.call('GET', 'a')"), "$-1\r\n");
  e->master_host.clear();

  cf->StopWritesOnBgsaveError = true;
  cf->Save = {conf::Saveparam{1, 1}};
  e->lastBgSaveStatus = define::C_ERR;
  std::string misconf = Eval(set);
  EXPECT_NE(misconf.find("(-MISCONF "), std::string::npos) << misconf;
  e->lastBgSaveStatus = define::C_OK;
  cf->StopWritesOnBgsaveError = false;

  cf->AppendOnly.store(AOF_ON);
  e->aof.last_write_status = define::C_ERR;
  EXPECT_EQ(Eval(set), Fault(set, "-MISCONF Errors writing to the AOF file"));
  e->aof.last_write_status = define::C_OK;
}

TEST_F(ScriptTest, OutOfMemoryRefusesDenyOomCommandsOnAMaster) {
  cf->MaxMemory = 1;
  out_of_memory = true;
  std::string set = "dudod.call('SET', 'a', '1')";
  EXPECT_EQ(Eval(set), Fault(set, "-OOM command not allowed when used memory > 'maxmemory'."));
  EXPECT_EQ(Eval("return dudod.call('DEL', 'a')"), ":0\r\n");
  // Under the limit again: the writes pass.
  out_of_memory = false;
  cf->MaxMemory = uint64_t{1} << 40;
  EXPECT_EQ(Eval("return dudod.call('SET', 'a', '1')"), "+OK\r\n");
  cf->MaxMemory = 0;
}

TEST_F(ScriptTest, RunMemoryBudgetFollowsMaxMemory) {
  cf->MaxMemory = 4 << 20;
  std::string big = Eval("local t = {} for i = 1, 4e6 do t[i] = i end return #t");
  EXPECT_NE(big.find("not enough memory"), std::string::npos) << big;
  EXPECT_EQ(Eval("local t = {} for i = 1, 1000 do t[i] = i end return #t"), ":1000\r\n");
  cf->MaxMemory = 0;
}

TEST_F(ScriptTest, FunctionCacheKeepsAtMost1001) {
  for (int i = 0; i < 1010; i++) ASSERT_EQ(Eval("return " + std::to_string(i)), ":" + std::to_string(i) + "\r\n");
  ASSERT_NE(e->script->lua, nullptr);
  EXPECT_EQ(e->script->lua->cachedFuncs.size(), 1001u);
  EXPECT_EQ(e->script->lua->funcIndex.size(), 1001u);
  // Every script still runs, compiled again when it was dropped.
  for (int i = 0; i < 1010; i += 101) EXPECT_EQ(Eval("return " + std::to_string(i)), ":" + std::to_string(i) + "\r\n");
  EXPECT_EQ(e->script->lua_scripts.size(), 1010u);
}

// Evicted entries do not pile up in the cache's table: each collection
// walks it, and it would grow with every new script.
TEST_F(ScriptTest, FunctionCacheTableStaysBounded) {
  for (int i = 0; i < 3500; i++) ASSERT_EQ(Eval("return " + std::to_string(i)), ":" + std::to_string(i) + "\r\n");
  lua::LTable* cache = e->script->lua->L->G->Registry->RawGetString("_VELK_FUNCS").Table();
  ASSERT_NE(cache, nullptr);
  EXPECT_LE(cache->keys.size(), 2u * 1001 + 1);
  for (const auto& f : e->script->lua->cachedFuncs)
    EXPECT_EQ(cache->RawGetString(f.digest).type, lua::LTFunction) << f.digest;
  EXPECT_EQ(Eval("return 3499"), ":3499\r\n");
}

// Distinct bodies leave compiled code behind as the function cache drops
// it. Memory stays near what the caches hold, under a limit that would
// evict the user's keys to make room for the rest, whatever shape the
// bodies have (a script that only returns a value or calls a command
// reaches no safe point of the interpreter's loop); SCRIPT FLUSH gives all
// of it back.
TEST_F(ScriptTest, DistinctBodiesKeepMemoryNearTheCachedBodies) {
  const char* shapes[] = {"return dudod.call('SET', 'k', '%d')", "return %d", "return #ARGV + %d", "return 'v%d'"};
  constexpr int kBodies = 3000;
  constexpr uint64_t kCompiledFunctions = 1001 * 2048;  // the function cache, at 2 KB a small body
  ASSERT_EQ(Eval("for i = 1, 2000 do dudod.call('SET', 'user:' .. i, 'v') end return 1"), ":1\r\n");
  DB* db = e->GetDB(0, nullptr);
  const uint64_t keys = db->GetDictSize() + 1;  // and k
  const uint64_t before = AllocatedBytes();
  cf->MaxMemory = before + (8 << 20);
  cf->MaxMemoryPolicy = define::MAXMEMORY_ALLKEYS_RANDOM;
  uint64_t cached = 0;  // bodies and digests
  for (int i = 0; i < kBodies; i++) {
    char body[64];
    int n = std::snprintf(body, sizeof body, shapes[i % 4], i);
    cached += static_cast<uint64_t>(n) + 40;
    ASSERT_NE(Eval(body).substr(0, 1), "-") << body;
  }
  const uint64_t grown = AllocatedBytes() - before;
  EXPECT_LE(grown, 4 * cached + kCompiledFunctions) << "cached bodies: " << cached;
  // The eviction pass the cron would run finds the limit kept.
  e->MeasureUsedMemory();
  FreeMemoryIfNeededAndSafe(*e);
  EXPECT_EQ(db->GetDictSize(), keys);
  cf->MaxMemory = 0;
  ClearOutput(c);
  Feed(c, "*2\r\n$6\r\nSCRIPT\r\n$5\r\nFLUSH\r\n");
  EXPECT_EQ(Output(c), "+OK\r\n");
  // Both caches and the garbage are gone: memory is back where it started.
  EXPECT_LE(AllocatedBytes(), before + (64 << 10));
}

// The function cache's bound counts bytes too: a short body of many
// nested functions compiles to some thirty times its size, and 1001 of them
// would hold that much.
TEST_F(ScriptTest, FunctionCacheKeepsItsBytesBounded) {
  ASSERT_EQ(Eval("return 0"), ":0\r\n");
  LuaState& ls = *e->script->lua;
  ls.funcCacheMaxBytes = 64 << 10;
  std::string nested = "local f = {";
  for (int i = 0; i < 200; i++) nested += "function() end,";
  nested += "} return ";
  const uint64_t before = AllocatedBytes();
  for (int i = 0; i < 20; i++) ASSERT_EQ(Eval(nested + std::to_string(i)), ":" + std::to_string(i) + "\r\n");
  EXPECT_LE(ls.funcBytes, ls.funcCacheMaxBytes + ls.funcCacheMaxBytes / 2);
  lua::fullGC(ls.L.get());
  // The bodies, and about twice the bound (what is cached and the code
  // last dropped, charged below what the allocator hands out).
  EXPECT_LE(AllocatedBytes() - before, 20 * (nested.size() + 64) + 3 * ls.funcCacheMaxBytes);
  EXPECT_EQ(Eval(nested + "0"), ":0\r\n");
}

TEST_F(ScriptTest, StateIsUsableAfterEveryWayOut) {
  EXPECT_NE(Eval("error('x')").find("x"), std::string::npos);
  EXPECT_EQ(e->script_run.caller, nullptr);
  int top = e->script->lua->L->GetTop();
  EXPECT_NE(Eval("local t = {} t[1] = t return t").find("reply nesting too deep"), std::string::npos);
  EXPECT_EQ(e->script->lua->L->GetTop(), top);
  EXPECT_EQ(Eval("return 5"), ":5\r\n");
}

}  // namespace
}  // namespace velk::engine::testing
