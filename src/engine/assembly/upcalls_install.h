#pragma once
// Fills the table of upward calls with the real operations of every folder.

namespace velk::engine {

void InstallEngineUpcalls();

}  // namespace velk::engine
