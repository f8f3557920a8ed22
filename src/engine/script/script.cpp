// The scripting state, the body and function caches, and EVAL/EVALSHA.
#include "engine/script/script.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <new>
#include <stdexcept>
#include <cstdio>

#include "conf/conf.h"
#include "engine/command/commands.h"
#include "engine/command/call.h"
#include "engine/core/engine.h"
#include "engine/net/networking.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"
#include "engine/keyspace/db.h"
#include "engine/script/scriptstate.h"
#include "lua/argapi.h"
#include "lua/compile.h"
#include "lua/libs.h"
#include "lua/proto.h"
#include "util/shared.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

using util::Shared;

namespace {

constexpr std::string_view kFuncCacheKey = "_VELK_FUNCS";
constexpr std::string_view kHookKey = "_VELK_HOOK";
constexpr std::string_view kLdbHookKey = "_VELK_LDB_HOOK";
constexpr size_t kFuncCacheMax = 1000;
constexpr uint64_t kRunMemory = uint64_t{1} << 30;
// However small maxmemory is, a run may hold this much: loading a short
// script and copying a call's arguments count against the budget too.
constexpr uint64_t kRunMemoryFloor = uint64_t{1} << 20;
constexpr size_t kRunGarbage = size_t{64} << 20;

// ---- the state ----

// The standard libraries the scripting state offers, and what each keeps.
bool offered(std::string_view lib) {
  for (std::string_view n : {"", "table", "os", "string", "math", "debug", "coroutine"})
    if (n == lib) return true;
  return false;
}

void dropFields(lua::LState* L, std::string_view table, std::initializer_list<std::string_view> names) {
  lua::LValue t = table.empty() ? lua::LObject(lua::LTTable, L->G->Globals) : L->G->Globals->RawGetString(table);
  if (!t.IsTable()) return;
  for (std::string_view n : names) t.Table()->RawSetString(n, lua::LNil);
}

// os keeps clock, date, difftime, setlocale and time only.
void narrowOs(lua::LState* L) {
  lua::LValue os = L->G->Globals->RawGetString("os");
  if (!os.IsTable()) return;
  lua::LTable* t = os.Table();
  std::vector<lua::LValue> drop;
  for (const lua::LValue& k : t->keys) {
    if (!k.IsString()) continue;
    std::string_view n = k.StrView();
    if (n != "clock" && n != "date" && n != "difftime" && n != "setlocale" && n != "time") drop.push_back(k);
  }
  for (const auto& k : drop) t->RawSetString(k.StrView(), lua::LNil);
}

// Protects _G, the library tables, dudod, their metatables and the
// per-kind metatables: a script's change would reach every later script.
void sealState(lua::LState* L) {
  auto seal = [](const lua::LValue& v) {
    if (!v.IsTable()) return;
    lua::LTable* t = v.Table();
    t->sealed = true;
    if (t->Metatable.IsTable()) t->Metatable.Table()->sealed = true;
  };
  lua::LTable* g = L->G->Globals;
  seal(lua::LObject(lua::LTTable, g));
  for (std::string_view lib : {"string", "table", "math", "coroutine", "os", "debug", "cjson", "cmsgpack", "struct",
                               "bit", "dudod"})
    seal(g->RawGetString(lib));
  for (const auto& mt : L->G->builtinMts) seal(mt);
  L->G->sealedKinds = true;
}

int hookFunction(lua::LState* L) {
  ScriptTimeCheck(L);
  return 0;
}

std::unique_ptr<LuaState> newScriptingState(Engine& e) {
  auto ls = std::make_unique<LuaState>();
  lua::Options o;
  o.RegistrySize = 20480;
  o.RegistryMaxSize = 81920;
  o.SkipOpenLibs = true;
  ls->L = lua::NewState(o);
  lua::LState* L = ls->L.get();
  for (const auto& lib : lua::StandardLibs())
    if (offered(lib.libName)) lua::OpenLib(L, lib.libName, lib.libFunc);
  dropFields(L, "", {"dofile", "loadfile", "require", "module"});
  dropFields(L, "debug", {"sethook"});
  narrowOs(L);
  for (const auto& lib : lua::ExtensionLibs()) lua::OpenLib(L, lib.libName, lib.libFunc);
  InitDudodInLua(e, L);
  lua::LValue dudod = L->G->Globals->RawGetString("dudod");
  if (dudod.IsTable())
    dudod.Table()->RawSetString("debug", lua::LObject(lua::LTFunction, ldbDebugFunction(L, &ls->ldb)));
  sealState(L);
  lua::LTable* reg = L->G->Registry;
  reg->RawSetString(kFuncCacheKey, lua::LObject(lua::LTTable, L->NewTable()));
  ls->hook = L->NewFunction(hookFunction);
  reg->RawSetString(kHookKey, lua::LObject(lua::LTFunction, ls->hook));
  ls->ldbHook = ldbHookFunction(L, &ls->ldb);
  reg->RawSetString(kLdbHookKey, lua::LObject(lua::LTFunction, ls->ldbHook));
  Engine* eng = &e;
  ls->ldb.resetTimeStart = [eng] { eng->script_run.time_start = util::MsTime(); };
  ls->ldb.timeCheck = [L] { ScriptTimeCheck(L); };
  L->SetCoroutineHooks(true);
  return ls;
}

lua::LTable* funcCache(LuaState& ls) {
  return ls.L->G->Registry->RawGetString(kFuncCacheKey).Table();
}

// A table keeps every key it ever held: after as many evictions as the
// cache holds, the live entries move to a new table, so the cache's size
// (and what each collection walks) stays bounded.
void rebuildFuncCache(LuaState& ls) {
  lua::LState* L = ls.L.get();
  lua::LTable* old = funcCache(ls);
  lua::LTable* fresh = L->CreateTable(0, static_cast<int>(ls.cachedFuncs.size()));
  for (const auto& f : ls.cachedFuncs) fresh->RawSetString(f.digest, old->RawGetString(f.digest));
  L->G->Registry->RawSetString(kFuncCacheKey, lua::LObject(lua::LTTable, fresh));
  ls.funcEvictions = 0;
}

void evictOneFunction(LuaState& ls) {
  size_t i = static_cast<size_t>(util::RandInt63n(static_cast<int64_t>(ls.cachedFuncs.size())));
  LuaState::CachedFunction victim = std::move(ls.cachedFuncs[i]);
  ls.funcIndex.erase(victim.digest);
  ls.funcBytes -= victim.bytes;
  if (i + 1 != ls.cachedFuncs.size()) {
    ls.cachedFuncs[i] = std::move(ls.cachedFuncs.back());
    ls.funcIndex[ls.cachedFuncs[i].digest] = i;
  }
  ls.cachedFuncs.pop_back();
  funcCache(ls)->RawSetString(victim.digest, lua::LNil);
  if (++ls.funcEvictions > kFuncCacheMax) rebuildFuncCache(ls);
}

void clearFuncCache(LuaState& ls) {
  ls.cachedFuncs = {};
  ls.funcIndex = {};
  ls.funcEvictions = 0;
  ls.funcBytes = 0;
  ls.L->G->Registry->RawSetString(kFuncCacheKey, lua::LObject(lua::LTTable, ls.L->NewTable()));
}

// The compiled function of the body, from the cache or compiled now.
lua::LoadResult luaScriptCompile(LuaState& ls, std::string_view body, const std::string& digest) {
  if (ls.cachedFuncs.size() > kFuncCacheMax) evictOneFunction(ls);
  while (ls.funcBytes > ls.funcCacheMaxBytes) evictOneFunction(ls);
  lua::LTable* cache = funcCache(ls);
  if (ls.funcIndex.count(digest)) return {cache->RawGetString(digest).Function(), nullptr};
  auto r = lua::LoadString(ls.L.get(), body);
  if (r.second) return {nullptr, std::move(r.second)};
  // A script runs without arguments and its chunk has no local `arg`: the
  // compatibility table would be garbage made on every run.
  r.first->P->fp->IsVarArg &= static_cast<uint8_t>(~lua::VarArgNeedsArg);
  cache->RawSetString(digest, lua::LObject(lua::LTFunction, r.first));
  ls.funcIndex[digest] = ls.cachedFuncs.size();
  ls.cachedFuncs.push_back({digest, lua::CompiledBytes(r.first)});
  ls.funcBytes += ls.cachedFuncs.back().bytes;
  return r;
}

// ---- arguments ----

// numkeys as a signed 32-bit decimal; the reason text on failure.
bool parseNumkeys(std::string_view s, int32_t* out, std::string* why) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool syntax = !digits.empty();
  for (char ch : digits)
    if (ch < '0' || ch > '9') syntax = false;
  if (!syntax) {
    *why = "invalid syntax";
    return false;
  }
  int64_t v = 0;
  bool neg = s[0] == '-';
  for (char ch : digits) {
    v = v * 10 + (ch - '0');
    if (v > (int64_t{1} << 31)) break;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) {
    *why = "value out of range";
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

constexpr size_t kReuseSlots = 64;

// KEYS or ARGV of a run. The previous run's table is refilled when the
// script left no more than a short array in it (nothing keeps a run's
// values after the run), else a new one is made: no garbage per run.
lua::LTable* stringTable(lua::LState* L, const lua::LValue& prev, const std::vector<std::string_view>& items) {
  lua::LTable* t = nullptr;
  if (prev.IsTable()) {
    lua::LTable* p = prev.Table();
    if (p->keys.empty() && p->Metatable.IsNil() && p->array.size() <= kReuseSlots) t = p;
  }
  if (t) {
    t->array.clear();  // the capacity stays, so the heap's charge does too
  } else {
    t = L->CreateTable(32, 0);
  }
  for (size_t i = 0; i < items.size(); i++)
    t->RawSetInt(static_cast<int64_t>(i + 1), L->NewString(items[i]));
  return t;
}

void initKeysAndArgs(lua::LState* L, const std::vector<std::string_view>& keys,
                     const std::vector<std::string_view>& args) {
  lua::LTable* g = L->G->Globals;
  g->RawSetString("KEYS", lua::LObject(lua::LTTable, stringTable(L, g->RawGetString("KEYS"), keys)));
  g->RawSetString("ARGV", lua::LObject(lua::LTTable, stringTable(L, g->RawGetString("ARGV"), args)));
}

// ---- one run ----

// The per-run settings and the clean-up done on every way out.
struct Run {
  Engine& e;
  Client* caller;
  LuaState& ls;
  lua::LState* L;
  int top;
  bool hooked = false;

  Run(Engine& eng, Client* c, LuaState& state) : e(eng), caller(c), ls(state), L(state.L.get()) {
    top = L->GetTop();
    const conf::Conf& cf = LoopConf();
    e.script->lua_write_dirty = false;
    e.script->lua_multi_emitted = false;
    e.script->earlierRepliesSent = false;
    e.script_run.kill.store(false);
    Client* lc = e.script_run.client;
    lc->SelectDB(c->db ? c->db->id : 0);
    lc->user = c->user;
    lc->resp = 2;
    ls.timeLimit = cf.LuaTimeLimit;
    lua::SetMaxRegister(static_cast<int>(std::max<int64_t>(cf.LuaMaxLocalVarNum, 200)));
    uint64_t budget = kRunMemory;
    if (cf.MaxMemory != 0 && cf.MaxMemory < budget) budget = std::max(cf.MaxMemory, kRunMemoryFloor);
    L->SetMemoryLimit(budget);
    lua::SetStringLimit(L, cf.ProtoMaxBulkLen);
    L->G->libCheck = ScriptTimeCheck;
    L->G->libWork = lua::kLibCheckEvery;
    L->Env = lua::LObject(lua::LTTable, L->G->Globals);
    L->JournalEnvs(true);
    e.script_run.time_start = util::MsTime();
    e.script_run.caller = c;
    c->AddFlags(CLIENT_PREVENT_AOF_PROP | CLIENT_PREVENT_REPL_PROP);
    if (ls.timeLimit >= 1) {
      L->SetHook(ls.hook, "c", 100000);
      hooked = true;
    }
  }

  // A debugging session stops before lines, and watches the clock as any
  // run does.
  void useLineHook() {
    L->SetHook(ls.ldbHook, "l", ls.timeLimit >= 1 ? 100000 : 0);
    hooked = true;
  }

  ~Run() {
    if (hooked) L->SetHook(nullptr, "", 0);
    L->G->libCheck = nullptr;
    // A run ended by a fault may leave a coroutine current.
    L->G->CurrentThread = L;
    L->JournalEnvs(false);
    L->SetTop(top);
    // A run that left much garbage gives its memory back now, not at some
    // later run's collection; and the code a run compiled, or dropped from
    // the function cache, is collected on the heap's pacing even when the
    // run reached no safe point of the loop.
    try {
      if (L->G->heap.Bytes() > L->G->memBase + kRunGarbage)
        lua::fullGC(L);
      else
        lua::CollectIfDue(L);
    } catch (const std::bad_alloc&) {
      // The marker found no room: the garbage waits for a later collection.
    }
    L->SetMemoryLimit(0);
    ls.inuse = 0;
    if (e.script_run.timedout) {
      e.script_run.timedout = false;
      UnProtectClient(caller);
      // The master's stream, held back meanwhile, goes on without waiting
      // for its next bytes.
      if (e.master) QueueClientForReprocessing(e.master);
    }
    e.script_run.caller = nullptr;
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
};

void replyRunError(Client* c, const std::string& fname, std::string_view text) {
  std::string line = "Error running script (call to " + fname + "): ";
  line += text;
  AddReplyError(c, line);
}

// The error object's text, without a copy when it is a string.
void replyRunError(Client* c, const std::string& fname, const lua::LValue& err) {
  if (err.IsString())
    replyRunError(c, fname, err.StrView());
  else
    replyRunError(c, fname, lua::String(err));
}

// Ends a debugging session on every way out of a run, so that a failed run
// leaves no session on.
struct Session {
  LdbState& ldb;
  explicit Session(LdbState& l) : ldb(l) {}
  ~Session() { ldbEndSession(ldb); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// Compiles and calls the body; answers the caller.
void runScript(Engine& e, Client* c, LuaState& ls, std::string_view body, const std::string& digest) {
  std::string fname = "f_" + digest;
  lua::LState* L = ls.L.get();
  try {
    Run run(e, c, ls);
    Session session(ls.ldb);
    ldbStartSession(ls.ldb, c, L, body);
    if (ls.ldb.active) run.useLineHook();
    auto [fn, cerr] = luaScriptCompile(ls, body, digest);
    if (cerr) {
      AddReplyError(c, lua::String(cerr->Object));
      return;
    }
    fn->Env = lua::LObject(lua::LTTable, L->G->Globals);
    L->Push(lua::LObject(lua::LTFunction, fn));
    int base = L->GetTop() - 1;
    auto err = L->PCall(0, lua::MultRet, nullptr);
    if (err) {
      replyRunError(c, fname, err->Object);
      return;
    }
    if (L->GetTop() == base) L->Push(lua::LNil);
    e.script->lua_scripts.try_emplace(digest, body);
    int luaResp = e.script_run.client->resp;
    luaReplyToDudodReply(L, c, luaResp, fname);
  } catch (const ScriptKilled& k) {
    replyRunError(c, fname, k.text);
  } catch (const lua::ApiError& err) {
    replyRunError(c, fname, err.Object);
  } catch (const ScriptFault& f) {
    AddReplyError(c, "running script (call to " + fname + "): " + f.text);
  } catch (const std::bad_alloc&) {
    // An allocation the budget did not see failed: the run ends, the server
    // goes on.
    replyRunError(c, fname, "not enough memory");
  } catch (const std::exception& x) {
    replyRunError(c, fname, x.what());
  }
}

}  // namespace

// ---- construction ----

void scriptingInit(Engine& e, bool setup) {
  if (setup) {
    e.script_run.client = nullptr;
    e.script_run.caller = nullptr;
    e.script_run.timedout = false;
  }
  e.script_run.client = NewFakeClient(&e);
  e.script_run.client->AddFlags(CLIENT_LUA);
  e.script_run.client->resp = 2;
}

void FreeScripting(Engine& e) {
  delete e.script->lua;
  e.script->lua = nullptr;
  if (e.script_run.client) FreeFakeClient(e.script_run.client);
  e.script_run.client = nullptr;
}

// While a timed-out script serves others, its values may be held outside
// the state's roots: the collection then waits for the run's end.
void FlushScriptCaches(Engine& e) {
  std::unordered_map<std::string, std::string>().swap(e.script->lua_scripts);
  LuaState* ls = e.script->lua;
  if (!ls) return;
  clearFuncCache(*ls);
  if (e.script_run.caller) return;
  try {
    lua::fullGC(ls->L.get());
  } catch (const std::bad_alloc&) {
    // The marker found no room: the garbage waits for a later collection.
  }
}

LuaState& scriptingState(Engine& e) {
  if (!e.script->lua) e.script->lua = newScriptingState(e).release();
  return *e.script->lua;
}

std::string sha1hex(std::string_view s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static const char hex[] = "0123456789abcdef";
  std::string out(40, '0');
  for (int i = 0; i < SHA_DIGEST_LENGTH; i++) {
    out[static_cast<size_t>(2 * i)] = hex[md[i] >> 4];
    out[static_cast<size_t>(2 * i + 1)] = hex[md[i] & 15];
  }
  return out;
}

// ---- EVAL and EVALSHA ----

void execEval(Client* c) {
  Engine& e = *c->engine;
  const bool sha = IsRow(c->cmd, RowId::Evalsha);
  int32_t numkeys = 0;
  std::string why;
  if (!parseNumkeys(c->argv[2], &numkeys, &why)) {
    AddReplyError(c, "bad numkeys \"" + std::string(c->argv[2]) + "\": " + why);
    return;
  }
  std::vector<std::string_view> keys, args;
  for (int i = 3; i < c->argc; i++) {
    if (static_cast<int64_t>(keys.size()) < numkeys)
      keys.push_back(c->argv[i]);
    else
      args.push_back(c->argv[i]);
  }
  if (e.script_run.caller) {
    AddReply(c, Shared.SlowScriptErr);
    return;
  }
  LuaState& ls = scriptingState(e);
  std::string body;
  std::string digest;
  if (sha) {
    auto it = e.script->lua_scripts.find(std::string(c->argv[1]));
    if (it == e.script->lua_scripts.end()) {
      AddReply(c, Shared.NoScriptErr);
      return;
    }
    body = it->second;
    digest = it->first;
  } else {
    body = c->argv[1];
    digest = sha1hex(body);
  }
  initKeysAndArgs(ls.L.get(), keys, args);
  runScript(e, c, ls, body, digest);
}

}  // namespace velk::engine
