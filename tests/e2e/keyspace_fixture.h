#pragma once
// A server shared by the tests of one suite.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/steps.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {

// Derive with a suite-specific type to get one server per suite.
template <class Suite>
struct SharedServerTest : ::testing::Test {
  static inline std::unique_ptr<ServerProcess> server;
  RespClient c;

  static std::vector<std::pair<std::string, std::string>> Env() { return {}; }

  static void SetUpTestSuite() {
    server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server->Start("", Suite::Env())) << server->Stderr();
  }
  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override {
    ASSERT_TRUE(server && server->pid > 0);
    ASSERT_TRUE(c.Connect("127.0.0.1", server->port));
  }
  // A new connection to the shared server.
  std::unique_ptr<RespClient> Connect() {
    auto r = std::make_unique<RespClient>();
    EXPECT_TRUE(r->Connect("127.0.0.1", server->port));
    return r;
  }
  Reply Cmd(const std::vector<std::string>& args) { return c.Cmd(args); }
  std::string Do(const std::vector<std::string>& args) { return Show(c.Cmd(args)); }
};

}  // namespace velk::test
