#pragma once
// The working states the engine record holds for the folders that own them.
namespace velk::engine {

struct Engine;

// Gives `e` fresh replication and scripting states.
void AttachEngineStates(Engine& e);

}  // namespace velk::engine
