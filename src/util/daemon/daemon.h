#pragma once
// Puts the server in the background by starting the program again without
// its daemonize option.
#include <string>
#include <vector>

namespace velk::daemon {

// The arguments (program path excluded) without the daemonize option: the
// option and its value ("-daemonize yes", "--daemonize yes"), or the option
// with its value attached ("-daemonize=yes"). Nothing else is removed.
std::vector<std::string> deleteDaemonize(const std::vector<std::string>& args);

// Starts argv[0] again (looked up on the search path when it has no "/")
// with the remaining arguments, the same environment and working directory,
// standard streams on the null device; prints "<path> [PID] <pid> running..."
// and exits 0. Exits 1 when the start or the log file open fails.
[[noreturn]] void BackgroundToFile(const std::string& logFile, const std::vector<std::string>& argv);

}  // namespace velk::daemon
