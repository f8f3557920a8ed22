#pragma once
// Starts the test-only sentinel program beside real servers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test {

inline std::string SentinelYaml(int port, const std::vector<std::string>& items) {
  std::string y = "Sentinel:\n  Bind:\n    - \"127.0.0.1\"\n  Port: " + std::to_string(port) +
                  "\n  LogLevel: \"info\"\n  LogFile: \"\"\n  SentinelItems:\n";
  for (const auto& i : items) y += "    - \"" + i + "\"\n";
  return y;
}

// Writes the file (when `yaml` is not empty) and starts the sentinel on
// `port` with the environment `env` added, waiting until it accepts
// connections.
inline bool StartSentinel(ServerProcess& p, int port, const std::string& yaml,
                          const std::vector<std::pair<std::string, std::string>>& env = {}) {
  p.bin = VELK_SENTINEL_BIN;
  p.port = port;
  if (p.dir.empty()) p.dir = MakeTempDir();
  if (!yaml.empty()) WriteFile(p.dir + "/sentinel.yaml", yaml);
  if (!p.Spawn({"-conf", p.dir + "/sentinel.yaml"}, env)) return false;
  return Eventually([&] { return PortOpen(port) && ListensOn(p.pid, port); });
}

}  // namespace velk::test
