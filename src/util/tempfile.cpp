/*
 * Moves, renames and unlinks a temporary file, with an empty path_ meaning that no file is owned.
 */
#include "util/tempfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velk::util {

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // Unlinks the file held so far, which would otherwise stay behind unowned.
    Remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

Error TempFile::RenameTo(const std::string& dest) noexcept {
  if (path_.empty()) return MakeError("rename: no temporary file");
  if (::rename(path_.c_str(), dest.c_str()) != 0) return SysError({"rename ", path_, " ", dest}, errno);
  path_.clear();
  return {};
}

void TempFile::Remove() noexcept {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace velk::util
