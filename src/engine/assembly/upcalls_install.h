#pragma once
// Fills the table of upward calls with the engine's real operations.

namespace velk::engine {

void InstallEngineUpcalls();

}  // namespace velk::engine
