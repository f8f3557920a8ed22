#pragma once
// The fixture of the hostile-client tests: a server per test, clients, and
// waits on its log and its resident memory.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test::hostile {

using velk::test::EncodeCommand;
using velk::test::Eventually;
using velk::test::kWaitMs;
using velk::test::ReadFile;
using velk::test::Reply;
using velk::test::ResidentBytes;
using velk::test::RespClient;
using velk::test::ServerProcess;
using velk::test::Show;

using Env = std::vector<std::pair<std::string, std::string>>;

constexpr unsigned long long kMemoryCap = 3ULL << 30;

struct HostileE2E : ::testing::Test {
  ServerProcess srv;

  void StartWith(const Env& env = {}, const std::string& yaml = "") {
    ASSERT_TRUE(srv.Start(yaml, env)) << srv.Stderr() << srv.Stdout();
  }

  std::unique_ptr<RespClient> Connect() {
    auto c = std::make_unique<RespClient>();
    EXPECT_TRUE(c->Connect("127.0.0.1", srv.port));
    return c;
  }

  // The server still runs and answers a fresh client.
  void ExpectServing() {
    ASSERT_EQ(::kill(srv.pid, 0), 0) << "server exited\n" << srv.Stderr();
    auto c = Connect();
    c->timeoutMs = 30000;
    EXPECT_EQ(c->Cmd({"PING"}).str, "PONG") << srv.Stderr();
  }

  bool WaitForLog(const std::string& text, int ms = kWaitMs) { return srv.WaitForOutput(text, ms); }

  // The allocator's figure of bytes in use, read live (used_memory is its
  // sample of the last cron run); -1 when the reply lacks it.
  static long long UsedMemory(RespClient& c) {
    std::string info = c.Cmd({"INFO", "memory"}).str;
    size_t at = info.find("heap_alloc:");
    return at == std::string::npos ? -1 : std::stoll(info.substr(at + 11));
  }

  // Waits until that figure is below `bytes`.
  static bool WaitUsedMemoryBelow(RespClient& c, long long bytes, int ms = kWaitMs) {
    return Eventually(
        [&] {
          long long used = UsedMemory(c);
          return used >= 0 && used < bytes;
        },
        ms, 50);
  }

  // Waits until the server's resident memory is below `bytes`.
  bool WaitResidentBelow(long long bytes, int ms = kWaitMs) {
    return Eventually(
        [&] {
          long long rss = ResidentBytes(srv.pid);
          return rss >= 0 && rss < bytes;
        },
        ms, 20);
  }
};

// Freed memory goes back to the system soon, so resident memory can fall.
inline const Env kReleaseMemory = {{"ASAN_OPTIONS", "quarantine_size_mb=8:allocator_release_to_os_interval_ms=100"},
                            {"MALLOC_TRIM_THRESHOLD_", "1048576"}};

// Well under the 1 GiB an offending client's output reaches before it is
// closed: the allocator may keep some of what was freed.
constexpr long long kFallenBack = 640LL << 20;

constexpr const char* kOutputLimitLine = "scheduled to be closed ASAP for overcoming of output buffer limits";

}  // namespace velk::test::hostile
