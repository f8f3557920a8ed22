#pragma once
// TempFile: a path this scope made and removes. Its destructor unlinks the
// file unless it was kept (Keep) or renamed into place (RenameTo); a failed
// write then leaves no temporary behind without an unlink of its own.
//
//   util::TempFile tmp(dir + "/temp-" + std::to_string(getpid()) + ".rdb");
//   ... write tmp.path(); return on any error: the file goes ...
//   if (auto err = tmp.RenameTo(finalPath); !err.ok()) return err;
#include <string>

#include "util/error.h"

namespace velk::util {

class TempFile {
 public:
  TempFile() noexcept = default;
  explicit TempFile(std::string path) noexcept : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFile& operator=(TempFile&& o) noexcept;
  ~TempFile() { Remove(); }

  const std::string& path() const noexcept { return path_; }
  // Whether a path is still owned (not kept, renamed or removed).
  bool owned() const noexcept { return !path_.empty(); }
  // Leaves the file where it is; the path is no longer owned.
  void Keep() noexcept { path_.clear(); }
  // Renames the file onto dest; on success it is no longer owned, on failure
  // it still is (and goes with this scope).
  Error RenameTo(const std::string& dest) noexcept;
  // Unlinks the file now (a missing file is no error) and drops the path.
  void Remove() noexcept;

 private:
  std::string path_;
};

}  // namespace velk::util
