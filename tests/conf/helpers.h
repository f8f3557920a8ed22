#pragma once
// Fixtures of the configuration tests: environment and working-directory
// guards, scratch directories and a record holding the defaults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "conf/config.h"

namespace velk::conf::testing {

// Sets (or, with nullptr, removes) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh scratch directory that is the working directory for the scope.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/velk-conf-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(d).string();
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) old_ = buf;
    if (::chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
  }
  ~ScratchDir() {
    if (!old_.empty() && ::chdir(old_.c_str()) != 0) std::abort();
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary) << text;
  }

 private:
  std::string path_;
  std::string old_;
};

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The defaults as InitConfig builds them before the checks: default pass,
// environment, save folding and the default port.
inline Config DefaultsConfig() {
  Config c;
  Error e = Unmarshal("", &c);
  EXPECT_TRUE(e.ok()) << e.Text();
  c.rdb.Save = ToSave(c.rdb.Save);
  SetDefaultPort(c);
  return c;
}

}  // namespace velk::conf::testing
