/*
 * SetUp fixes the zone and the log's clock and makes a temporary directory; it does not open the
 * log, so each test calls InitLog itself with path and the level it needs. TearDown clears the
 * clock and removes the directory.
 */
#pragma once
// A log written to a fresh file at a fixed time in UTC.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/log.h"
#include "support/server.h"

namespace velk::log::test {

// 2026-12-13 18:09:23 UTC, a Sunday.
inline std::chrono::system_clock::time_point fixedTime() {
  return std::chrono::system_clock::from_time_t(1797185363);
}

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void setZone(const char* tz) {
  setenv("TZ", tz, 1);
  // Makes the C library take up the changed TZ.
  tzset();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setZone("UTC");
    SetClock(fixedTime);
    dir = velk::test::MakeTempDir();
    path = dir + "/server.log";
  }
  void TearDown() override {
    SetClock(nullptr);
    std::filesystem::remove_all(dir);
  }
  std::string dir, path;
};

}  // namespace velk::log::test
