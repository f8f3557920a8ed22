#pragma once
// Scripting's working state, owned by script/ and held by the engine record
// as Engine::script: the interpreter, the body cache, the scripting client
// and the running script's flags.
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "engine/core/engine.h"

namespace velk::engine {

struct Client;
struct LuaState;

struct ScriptState {
  LuaState* lua = nullptr;
  std::unordered_map<std::string, std::string> lua_scripts;
  Client* lua_client = nullptr;
  Client* lua_caller = nullptr;
  int64_t lua_time_start = 0;
  bool lua_timedout = false, lua_write_dirty = false, lua_multi_emitted = false;
  std::atomic<bool> lua_kill{false};
  bool lua_oom = false;
  // The writes of the running script, sent as one block when it ends.
  dudodOpArray lua_propagate;
};

}  // namespace velk::engine
