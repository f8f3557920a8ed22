#pragma once
// A server and an engine built the way start-up builds them, with a trace
// the swapped operations of a test write to. The table of upward calls is
// restored at the end.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/engine_fixture.h"
#include "engine/net/server.h"

namespace velk::engine::testing {

inline std::vector<std::string>* gTrace;
inline void trace(const std::string& s) {
  if (gTrace) gTrace->push_back(s);
}

struct TracedEngineTest : ::testing::Test {
  std::vector<std::string> log;
  std::shared_ptr<conf::Conf> cf = std::make_shared<conf::Conf>();
  std::unique_ptr<Server> server;
  Engine* e = nullptr;
  Upcalls saved = UpcallsForTest();

  void SetUp() override {
    gTrace = &log;
    SetTestConf(*cf);
  }
  void Build() {
    conf::PublishConf(cf);
    util::Error err;
    e = NewTestEngine("conf.yaml", cf->MaxClients, &server, &err);
    ASSERT_TRUE(e) << err.Text();
  }
  void TearDown() override {
    InstallUpcalls(saved);
    delete e;
    gTrace = nullptr;
  }
};

}  // namespace velk::engine::testing
