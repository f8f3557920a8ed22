#pragma once
// script/: server-side scripting. EVAL, EVALSHA and SCRIPT, the one
// scripting state with its body and function caches, the `dudod` table
// through which scripts run commands on the scripting client, the reply
// conversions between RESP and Lua values, and the script time limit. It
// calls the request path (command/call.h: Call and the client features),
// the reply encoders of net/ and the interpreter of the lua package.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/script/debugger.h"
#include "lua/state.h"

namespace velk::engine {

struct Engine;
struct Client;

// The scripting state and what lives beside it; Engine::lua points at it.
struct LuaState {
  lua::StatePtr L;
  // Compiled functions by digest: the registry table kFuncCacheKey roots
  // them; the entries are kept in a vector for a random pick in O(1).
  struct CachedFunction {
    std::string digest;
    size_t bytes = 0;  // charged for its code when it was compiled
  };
  std::vector<CachedFunction> cachedFuncs;
  std::unordered_map<std::string, size_t> funcIndex;
  size_t funcEvictions = 0;  // since the cache table was last rebuilt
  size_t funcBytes = 0;      // of the entries' code, in all
  // Entries are dropped past this many bytes of code as past their count.
  size_t funcCacheMaxBytes = size_t{32} << 20;
  lua::LFunction* hook = nullptr;  // the time-limit hook
  int inuse = 0;                   // a server call from a script is running
  int64_t timeLimit = 0;           // lua-time-limit as read when the run started
  // The debugger: SCRIPT DEBUG SYNC arms a session for the client's next
  // EVAL; ldbHook is its line (and count) hook.
  LdbState ldb;
  lua::LFunction* ldbHook = nullptr;
};

// The hook and the libraries' long-operation check of a run: past the time
// limit it marks the run timed out and serves events; once SCRIPT KILL asked
// it ends the run.
void ScriptTimeCheck(lua::LState* L);

// Construction: the scripting client (flagged CLIENT_LUA); called by
// NewEngine. FreeScripting releases the client and the state.
void scriptingInit(Engine& e, bool setup);
void FreeScripting(Engine& e);

// The scripting state, made on first use.
LuaState& scriptingState(Engine& e);

// SCRIPT FLUSH: empties the body cache and the function cache and gives
// their memory back.
void FlushScriptCaches(Engine& e);

// Command handlers.
void execEval(Client* c);
void execScript(Client* c);

// The 40-character lower-case hex SHA-1 of the bytes.
std::string sha1hex(std::string_view s);

// Reply conversions (convert.cpp). The RESP text of one reply to one Lua
// value pushed on L; returns the unread rest. An empty or cut reply throws
// ScriptFault.
std::string_view dudodProtocolToLuaType(lua::LState* L, std::string_view reply);
// The value on L's top to the client's reply, popped; fname names the run.
// A value nested too deep (or holding itself) throws ScriptFault before any
// byte is added.
void luaReplyToDudodReply(lua::LState* L, Client* c, int luaClientResp, const std::string& fname);

// A failure of the server side during a run (not a Lua error); the run
// answers "running script (call to %s): %v".
struct ScriptFault {
  std::string text;
};

// SCRIPT KILL reached the running script: not catchable by the script's
// own pcall, so a script cannot stay alive past it.
struct ScriptKilled {
  std::string text;
};

// The dudod table (dudod.cpp).
void InitDudodInLua(Engine& e, lua::LState* L);

struct CommandRows;
// Adds the rows of the scripting commands to the table's rows.
void RegisterScriptingCommands(CommandRows& rows);

}  // namespace velk::engine
