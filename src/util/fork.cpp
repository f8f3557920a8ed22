#include "util/fork.h"

#include <unistd.h>

#include <cerrno>

namespace velk::util {

ForkLocker& ForkLock() {
  static ForkLocker mu;
  return mu;
}

pid_t Fork(int* err) {
  ForkLocker& mu = ForkLock();
  mu.lock();
  // fork() reports the child's end with SIGCHLD.
  pid_t pid = ::fork();
  int e = pid < 0 ? errno : 0;
  mu.unlock();  // in the parent and in the child
  if (err) *err = e;
  return pid;
}

}  // namespace velk::util
