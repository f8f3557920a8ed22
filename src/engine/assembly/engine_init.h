#pragma once
// assembly/: the top of the engine. It builds the engine in its start-up
// order, loads the data at start and installs the table of upward calls;
// every folder of the engine sits below it.
#include <string>

#include "util/error.h"

namespace velk::engine {

struct Engine;
struct Server;
struct EventLoop;

// Builds the engine in its fixed order; on failure returns the engine so
// far and sets `err`.
Engine* NewEngine(const std::string& confFilePath, bool sentinelMode, Server* server,
                  EventLoop* el, util::Error* err);

// Loads the append-only files or the snapshot, then opens the append-only
// file; ends the process when the data cannot be served.
void LoadDataAtStart(Engine& e);

// Replaces the access-control step of start-up, for tests; null restores it.
void SetACLInitForTest(util::Error (*init)());

}  // namespace velk::engine
