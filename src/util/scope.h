#pragma once
// ScopeExit: runs an undo when the scope ends, on every path out of it,
// unless dismissed once the work it guards has succeeded. The undo must not
// throw (it runs from a destructor).
//
//   c->flags |= CLIENT_BLOCKED;
//   util::ScopeExit unblock([&]() noexcept { c->flags &= ~CLIENT_BLOCKED; });
//   ... any return or exception undoes the flag ...
//   unblock.Dismiss();  // kept: the work is done
#include <type_traits>
#include <utility>

namespace velk::util {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F undo) noexcept(std::is_nothrow_move_constructible_v<F>) : undo_(std::move(undo)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) undo_();
  }
  void Dismiss() noexcept { armed_ = false; }

 private:
  F undo_;
  bool armed_ = true;
};

}  // namespace velk::util
