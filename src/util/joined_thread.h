#pragma once
// JoinedThread: a thread its owner waits for. The destructor (and a move
// onto it) joins, so a scope that starts a thread cannot return before it
// ends; Start reports a thread the system would not make as an error rather
// than an exception. Where the thread should be asked to stop, use
// std::jthread and its stop token.
//
//   util::JoinedThread writer;
//   if (auto err = writer.Start([&] { writeAll(); }); !err.ok()) return err;
//   ... any return joins the writer first ...
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "util/error.h"

namespace velk::util {

class JoinedThread {
 public:
  JoinedThread() noexcept = default;
  // Throws as std::thread does when the thread cannot be made.
  template <typename F, typename... Args>
  explicit JoinedThread(F&& f, Args&&... args) : t_(std::forward<F>(f), std::forward<Args>(args)...) {}
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  JoinedThread(JoinedThread&&) noexcept = default;
  JoinedThread& operator=(JoinedThread&& o) noexcept {
    if (this != &o) {
      Join();
      t_ = std::move(o.t_);
    }
    return *this;
  }
  ~JoinedThread() { Join(); }

  // Joins the thread held, if any, then starts f on a new one. The error
  // carries the system's reason when no thread could be made.
  template <typename F>
  Error Start(F&& f) noexcept {
    Join();
    try {
      t_ = std::thread(std::forward<F>(f));
      return {};
    } catch (const std::system_error& e) {
      return SysError("start thread", e.code().value());
    } catch (const std::bad_alloc&) {
      return MakeError("start thread: out of memory");
    }
  }
  // Waits for the thread to end; nothing when none runs. The thread itself
  // never holds its own handle (a join on itself ends the process).
  void Join() noexcept {
    if (t_.joinable()) t_.join();
  }
  bool running() const noexcept { return t_.joinable(); }
  std::thread::id id() const noexcept { return t_.get_id(); }

 private:
  std::thread t_;
};

}  // namespace velk::util
