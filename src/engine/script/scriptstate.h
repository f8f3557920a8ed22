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
  bool lua_write_dirty = false, lua_multi_emitted = false;
  // The replies pending when the run began have been written.
  bool earlierRepliesSent = false;
};

}  // namespace velk::engine
