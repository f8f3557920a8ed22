#pragma once
// A data directory of its own per test, for the append-only file's tests:
// `data` is the server's RDB_DIR, `adir` its append-only directory.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/server.h"

namespace velk::test {

using Env = std::vector<std::pair<std::string, std::string>>;

struct AofDirTest : ::testing::Test {
  std::string data = MakeTempDir();
  std::string adir = data + "/appendonlydir/";
  void TearDown() override { (void)!system(("rm -rf '" + data + "'").c_str()); }
  // The environment that points a server at `data`, with `extra`.
  Env env(Env extra = {}) {
    extra.emplace_back("RDB_DIR", data);
    return extra;
  }
};

}  // namespace velk::test
