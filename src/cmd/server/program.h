#pragma once
// Start-up shared by the server program and the test-only sentinel
// program: the engine, its listener and the tasks around the event loop.
#include <signal.h>

#include <memory>
#include <string>

#include "engine/core/engine.h"
#include "engine/net/server.h"
#include "util/error.h"
#include "util/side_service.h"

namespace velk::program {

struct Program {
  std::unique_ptr<engine::Server> aeServer;
  engine::Engine* engine = nullptr;
  // The services beside the server, started when enabled.
  util::SideService exporter{"metrics exporter"};
  util::SideService proxy{"proxy"};

  util::Error Run(const sigset_t& watched);
  void Stop();
};

// Keeps the process on the first `n` processors it may use.
void limitProcessors(int n);
// Installs the subsystems' operations into the engine's tables.
void InstallServices();
// Builds the listener and the engine from the published configuration.
std::unique_ptr<Program> NewProgram(const std::string& confPath, bool sentinelMode);

}  // namespace velk::program
