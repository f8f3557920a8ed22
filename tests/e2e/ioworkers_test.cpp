// Many pipelining clients get the same replies whether their reads and
// writes run on I/O workers or on the event-loop thread alone.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace {

using velk::test::Reply;
using velk::test::RespClient;
using velk::test::ServerProcess;
using Env = std::vector<std::pair<std::string, std::string>>;

// 24 clients each send one batch of pipelined requests (PING, ECHO of its
// own text, an unknown XLRANGE, a protocol-free inline request) and read all
// replies; returns every client's replies, rendered.
std::vector<std::string> RunLoad(int port) {
  constexpr int kClients = 24, kRounds = 30;
  std::vector<std::string> out(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; i++) {
    threads.emplace_back([&, i] {
      RespClient c;
      if (!c.Connect("127.0.0.1", port)) return;
      std::string batch;
      for (int r = 0; r < kRounds; r++) {
        batch += velk::test::EncodeCommand({"PING"});
        batch += velk::test::EncodeCommand({"ECHO", "c" + std::to_string(i) + "-" + std::to_string(r)});
        batch += velk::test::EncodeCommand({"xlrange", "k"});
        batch += "ECHO inline\r\n";
      }
      if (!c.SendRaw(batch)) return;
      for (int r = 0; r < kRounds * 4; r++) out[static_cast<size_t>(i)] += velk::test::Show(c.Read()) + "\n";
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

TEST(IOWorkers, PipelinedClientsGetTheSameRepliesWithAndWithoutWorkers) {
  struct Mode {
    const char* name;
    Env env;
  } modes[] = {
      {"single thread",
       {{"NETWORK_IO_READ_GROUTINE_NUM", "1"}, {"NETWORK_IO_WRITE_GROUTINE_NUM", "1"}}},
      {"workers", {{"NETWORK_IO_READ_GROUTINE_NUM", "4"}, {"NETWORK_IO_WRITE_GROUTINE_NUM", "4"}}},
      {"workers, read-command workers off",
       {{"NETWORK_IO_READ_GROUTINE_NUM", "3"},
        {"NETWORK_IO_WRITE_GROUTINE_NUM", "5"},
        {"NETWORK_READ_ONLY_PRO_GO_NUM", "1"}}},
      {"write workers only",
       {{"NETWORK_IO_READ_GROUTINE_NUM", "4"},
        {"NETWORK_IO_WRITE_GROUTINE_NUM", "4"},
        {"NETWORK_IO_GROUTINE_DO_READS", "no"}}},
  };
  std::vector<std::string> want;
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    ServerProcess s;
    ASSERT_TRUE(s.Start("", m.env)) << s.Stdout() << s.Stderr();
    if (m.env[0].second != "1") {
      EXPECT_NE(s.Stdout().find("io_goroutine_1 start"), std::string::npos);
    }
    std::vector<std::string> got = RunLoad(s.port);
    for (const auto& g : got) {
      ASSERT_FALSE(g.empty());
      EXPECT_NE(g.find("\"c"), std::string::npos) << g.substr(0, 200);
    }
    if (want.empty()) {
      want = got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
  // Each client's own texts came back in order, with the unknown-command error.
  EXPECT_NE(want[5].find("c5-0"), std::string::npos);
  EXPECT_NE(want[5].find("unknown command"), std::string::npos) << want[5].substr(0, 300);
}

}  // namespace
