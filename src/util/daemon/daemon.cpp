/*
 * Starts the program a second time as a child with the daemonize option taken out, so that the
 * child does not go through the same step again, then ends the calling process. That process
 * leaves only through exit: 1 if the spawn or the opening of the log fails, 0 once the child's
 * process number is printed.
 */
#include "util/daemon/daemon.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/error.h"
#include "util/fd.h"

extern char** environ;

namespace velk::daemon {

namespace {

// "-daemonize" or "--daemonize", optionally with "=value".
bool isOption(const std::string& a, bool* attached) {
  // The two-dash form is tested first, since it also begins with one dash.
  size_t i = 0;
  if (a.compare(0, 2, "--") == 0) i = 2;
  else if (a.compare(0, 1, "-") == 0) i = 1;
  else return false;
  static const std::string name = "daemonize";
  if (a.compare(i, name.size(), name) != 0) return false;
  size_t end = i + name.size();
  if (end == a.size()) {
    *attached = false;
    return true;
  }
  if (a[end] == '=') {
    *attached = true;
    return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> deleteDaemonize(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool removed = false;
  for (size_t i = 0; i < args.size(); i++) {
    bool attached = false;
    if (!removed && isOption(args[i], &attached)) {
      removed = true;
      // Steps over the separate value, so -daemonize yes loses both words; only the first
      // daemonize option is removed.
      if (!attached && i + 1 < args.size()) i++;  // its value
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

void BackgroundToFile(const std::string& logFile, const std::vector<std::string>& argv) {
  const std::string prog = argv.empty() ? std::string() : argv[0];
  std::vector<std::string> rest = deleteDaemonize(
      argv.empty() ? std::vector<std::string>{} : std::vector<std::string>(argv.begin() + 1, argv.end()));
  std::vector<char*> cargv;
  // cargv only points into prog and rest, so neither may change or go away before the spawn.
  cargv.push_back(const_cast<char*>(prog.c_str()));
  for (auto& a : rest) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; fd++)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself and need not set errno.
  int rc = posix_spawnp(&pid, prog.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::printf("start %s failed, error: %s\n", prog.c_str(), util::ErrnoText(rc).c_str());
    std::fflush(stdout);
    std::exit(1);
  }
  if (!logFile.empty()) {
    // Opened only to find out whether it can be; the child does not get this descriptor.
    util::Fd fd(::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      int e = errno;
      std::printf("%d : open log file error: open %s: %s\n", static_cast<int>(::getpid()), logFile.c_str(),
                  util::ErrnoText(e).c_str());
      std::fflush(stdout);
      std::exit(1);
    }
  }
  std::printf("%s [PID] %d running...\n", prog.c_str(), static_cast<int>(pid));
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace velk::daemon
