#pragma once

namespace velk::engine {

// Fills the table of upward calls with the real operations of every folder.
void InstallEngineUpcalls();

}  // namespace velk::engine
