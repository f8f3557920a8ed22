#pragma once
// Fd: an owning file descriptor. It closes what it holds when it goes out of
// scope, when reset or when moved onto; a failure path then needs no close
// of its own. Raw close calls live only inside owning types like this one.
//
//   util::Fd f(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!f.valid()) return SysError({"open ", path}, errno);
//   ... return on any error: f closes itself ...
//   return f.Close();  // where the caller must know that close failed
#include <utility>

#include "util/error.h"

namespace velk::util {

class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it from now on.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what is held (its error is lost) and holds fd.
  void reset(int fd = -1) noexcept;
  // Closes what is held and returns close's error: a write the kernel
  // deferred may fail only here. The descriptor is gone either way.
  Error Close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace velk::util
