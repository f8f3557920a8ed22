#pragma once
// The request-path fixture run with the batched socket calls off and on.
#include <sys/socket.h>

#include <string>

#include "engine/reqpath_fixture.h"
#include "util/batchio.h"

namespace velk::engine::testing {

struct BatchedReqPathTest : ReqPathTest, ::testing::WithParamInterface<bool> {
  void SetUp() override {
    ReqPathTest::SetUp();
    if (GetParam() && !util::BatchIOAvailable()) GTEST_SKIP() << "the kernel offers no ring here";
    util::SetBatchIOEnabled(GetParam());
  }
  void TearDown() override {
    ReqPathTest::TearDown();
    util::SetBatchIOEnabled(true);
  }
  // Everything the far end of a client has received so far.
  static std::string Drain(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

}  // namespace velk::engine::testing
