#include "util/check.h"

#include <cstdlib>
#include <string_view>

#include "log/log.h"

namespace velk::util {

namespace {

// The path from the last "src/" on ("engine/persist/aof.cpp"); the base
// name when there is none.
std::string_view shortPath(const char* file) {
  std::string_view f(file);
  if (size_t at = f.rfind("/src/"); at != std::string_view::npos) return f.substr(at + 5);
  if (f.starts_with("src/")) return f.substr(4);
  size_t slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

}  // namespace

void CheckFailed(const char* file, int line, const char* cond, const char* why, bool abort) noexcept {
  log::Error("check failed at ", shortPath(file), ":", line, ": ", why, " (", cond, ")");
  if (abort) std::abort();
}

}  // namespace velk::util
