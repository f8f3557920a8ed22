#include <gtest/gtest.h>

#include "support/server.h"

using velk::test::RunServer;

TEST(Usage, HelpPrintsOptions) {
  auto r = RunServer({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("-conf"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-daemonize"), std::string::npos) << r.err;
}
