#pragma once
// The fixture of the memory-limit tests: a server with a limit and a policy,
// clients, pipelines, and the figures INFO and the system report.
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test::memlimit {

using Env = std::vector<std::pair<std::string, std::string>>;

constexpr long long kMB = 1 << 20;

// The sanitizers' allocator ends the process on a failed allocation and keeps
// its own pages: the tests of failed allocations and of memory handed back to
// the system run a server on the C library's allocator. That is the one under
// test in a build without sanitizers, else the one built beside it (the
// target velk-plain-server). False, with the reason, when none is fit to run.
inline bool UsePlainAllocator([[maybe_unused]] ServerProcess& srv, std::string* why) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VELK_SERVER_SANITIZED)
#ifdef VELK_PLAIN_SERVER_BIN
  const std::filesystem::path plain = VELK_PLAIN_SERVER_BIN;
  std::error_code ec;
  const auto built = std::filesystem::last_write_time(plain, ec);
  if (ec) {
    *why = "no server without sanitizers at " + plain.string() + ": build the target velk-plain-server";
    return false;
  }
  if (built < std::filesystem::last_write_time(VELK_SERVER_BIN, ec) || ec) {
    *why = plain.string() + " is older than velk-server: build the target velk-plain-server";
    return false;
  }
  srv.bin = plain.string();
  return true;
#else
  *why = "a sanitized build with no server without sanitizers beside it";
  return false;
#endif
#else
  (void)why;
  return true;
#endif
}

// A file whose presence keeps the server's background save running (its
// saver waits while the file exists): a save that lasts as long as the test
// needs, however slow the machine. Released at the latest when it goes.
struct SaveHold {
  std::string path = MakeTempDir() + "/hold-save";
  Env ServerEnv() const { return {{"VELK_TEST_SAVER_HOLD_FILE", path}}; }
  void Hold() const { WriteFile(path, ""); }
  void Release() const { std::filesystem::remove(path); }
  ~SaveHold() { Release(); }
};

struct MemoryLimitE2E : ::testing::Test {
  ServerProcess srv;
  std::unique_ptr<RespClient> c;

  void Start(const std::string& policy, const std::string& maxmemory, const Env& env = {}) {
    std::string yaml = "MemoryManagement:\n  MaxMemory: \"" + maxmemory + "\"\n  MaxMemoryPolicy: \"" + policy + "\"\n";
    ASSERT_TRUE(srv.Start(yaml, env)) << srv.Stderr() << srv.Stdout();
    c = Connect();
  }
  // Ends the running server and starts a fresh one.
  void Restart(const std::string& policy, const std::string& maxmemory, const Env& env = {}) {
    c.reset();
    srv.Signal(SIGKILL);
    srv.Wait();
    Start(policy, maxmemory, env);
  }
  std::unique_ptr<RespClient> Connect() {
    auto r = std::make_unique<RespClient>();
    EXPECT_TRUE(r->Connect("127.0.0.1", srv.port));
    r->timeoutMs = 30000;
    return r;
  }
  long long UsedMemory() { return std::atoll(InfoField(*c, "used_memory").c_str()); }
  // Waits until the cron's figure is below `bytes`.
  bool UsedMemoryFallsBelow(long long bytes) {
    return Eventually([&] { return UsedMemory() < bytes; }, kWaitMs, 50);
  }
  // The figure once two cron runs have measured it.
  long long MeasuredMemory() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // cron runs: none is counted where a test sees it
    return UsedMemory();
  }
  // The allocator's figure read now.
  long long HeapNow() { return std::atoll(InfoField(*c, "heap_alloc").c_str()); }
  // Sends the commands in one pipeline; the replies in order.
  std::vector<Reply> Pipeline(RespClient& to, const std::vector<std::vector<std::string>>& cmds) {
    return to.Pipeline(cmds);
  }
  void ExpectServing() {
    ASSERT_EQ(::kill(srv.pid, 0), 0) << "server exited\n" << srv.Stderr();
    auto fresh = Connect();
    EXPECT_EQ(fresh->Cmd({"PING"}).str, "PONG") << srv.Stderr();
  }
};

// Writes `n` members of `bytes` each into key `key` of the given type, in
// commands of 500 members, 20 commands to a pipeline.
inline void FillContainer(RespClient& c, const std::string& cmd, const std::string& key, int n, size_t bytes) {
  for (int from = 0; from < n; from += 20 * 500) {
    std::vector<std::vector<std::string>> batch;
    for (int at = from; at < from + 20 * 500 && at < n; at += 500) {
      std::vector<std::string> args = {cmd, key};
      for (int i = at; i < at + 500 && i < n; i++) {
        std::string m = std::to_string(i);
        m.resize(bytes, 'm');
        if (cmd == "ZADD") args.push_back(std::to_string(i));
        args.push_back(std::move(m));
      }
      batch.push_back(std::move(args));
    }
    for (const Reply& r : c.Pipeline(batch)) {
      ASSERT_TRUE(r.ok()) << "no reply";
      ASSERT_FALSE(r.isError()) << r.str;
    }
  }
}

// Sets keys k:0 .. k:<n-1> to `value`, by MSETs of 100 keys, `perPipeline`
// keys to a pipeline.
inline void FillSmallKeys(RespClient& c, int n, const std::string& value, int perPipeline) {
  for (int at = 0; at < n; at += perPipeline) {
    std::vector<std::vector<std::string>> batch;
    for (int i = at; i < at + perPipeline && i < n; i += 100) {
      std::vector<std::string> mset = {"MSET"};
      for (int j = i; j < i + 100 && j < n; j++) mset.insert(mset.end(), {"k:" + std::to_string(j), value});
      batch.push_back(std::move(mset));
    }
    for (const Reply& r : c.Pipeline(batch)) ASSERT_EQ(Show(r), "OK");
  }
}


// The address space process `pid` maps now (VmSize), or -1.
inline long long MappedBytes(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmSize:");
  if (at == std::string::npos) return -1;
  return std::atoll(status.c_str() + at + 7) * 1024;
}

// Caps the address space of process `pid` at what it maps now plus
// `headroom` bytes (its soft limit, which it can be given back): an
// allocation past it fails.
inline bool CapAddressSpace(pid_t pid, long long headroom) {
  // Measured once the mapping has settled: a stack or buffer the server
  // unmaps after the cap would widen the headroom by its size.
  long long mapped = MappedBytes(pid);
  for (int i = 0; i < 50 && mapped >= 0; i++) {
    // Unchanged over 200 ms counts as settled: a stability check, not a wait on a state.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long long now = MappedBytes(pid);
    if (now == mapped) break;
    mapped = now;
  }
  rlimit lim{};
  if (mapped < 0 || ::prlimit(pid, RLIMIT_AS, nullptr, &lim) != 0) return false;
  lim.rlim_cur = static_cast<rlim_t>(mapped + headroom);
  return ::prlimit(pid, RLIMIT_AS, &lim, nullptr) == 0;
}

// Lifts the cap again.
inline bool UncapAddressSpace(pid_t pid) {
  rlimit lim{};
  if (::prlimit(pid, RLIMIT_AS, nullptr, &lim) != 0) return false;
  lim.rlim_cur = lim.rlim_max;
  return ::prlimit(pid, RLIMIT_AS, &lim, nullptr) == 0;
}

}  // namespace velk::test::memlimit
