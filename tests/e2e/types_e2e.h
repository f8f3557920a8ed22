#pragma once
// Shared pieces of the list, hash, set and bitmap end-to-end tests: one
// server per suite, scripted steps checked against rendered replies, and a
// subscriber that collects keyevent notifications.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/steps.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {

struct TypesE2E : ::testing::Test {
  static inline ServerProcess* srv = nullptr;

  static void SetUpTestSuite() {
    srv = new ServerProcess();
    // Every keyspace event is published, for the notification tests.
    ASSERT_TRUE(srv->Start("", {{"EVENT_NOTIFY_KEY_SPACE", "KEA"}})) << srv->Stderr() << srv->Stdout();
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }

  std::unique_ptr<RespClient> Connect() {
    auto c = std::make_unique<RespClient>();
    EXPECT_TRUE(c->Connect("127.0.0.1", srv->port));
    return c;
  }
};

// Collects "event key" lines from the keyevent channels of database 0.
struct EventWatcher {
  RespClient sub;

  bool Start(int port) {
    if (!sub.Connect("127.0.0.1", port)) return false;
    Reply r = sub.Cmd({"PSUBSCRIBE", "__keyevent@0__:*"});
    return r.ok() && !r.isError();
  }

  // Reads messages until `n` are in or the time-out passes.
  std::vector<std::string> Take(size_t n) {
    std::vector<std::string> out;
    sub.timeoutMs = 10000;
    while (out.size() < n) {
      Reply r = sub.Read();
      if (!r.ok()) break;
      if (r.elems.size() == 4 && r.elems[0].str == "pmessage") {
        std::string channel = r.elems[2].str;
        out.push_back(channel.substr(channel.find(':') + 1) + " " + r.elems[3].str);
      }
    }
    return out;
  }
};

}  // namespace velk::test
