/*
 * Gives an engine its own new replication and scripting states, replacing the shared pointers it
 * held before.
 */
#include "engine/assembly/engine_states.h"

#include <memory>

#include "engine/core/engine.h"
#include "engine/repl/replstate.h"
#include "engine/script/scriptstate.h"

namespace velk::engine {

void AttachEngineStates(Engine& e) {
  e.repl = std::make_shared<ReplState>();
  e.script = std::make_shared<ScriptState>();
}

}  // namespace velk::engine
