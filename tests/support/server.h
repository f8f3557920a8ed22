#pragma once
// Starts the real velk-server in a scratch directory for end-to-end tests.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velk::test {

// A free loopback TCP port, held for this process against the other test
// processes until it has taken 64 more; the port 10000 above it, where a
// server in cluster mode listens for its bus, is free and held too.
int FreePort();
// A listening socket on a port of the kernel's choice on 127.0.0.1; the
// port goes to `port`.
int ListenOnLoopback(int backlog, int* port);
// True when 127.0.0.1:`port` can be bound now.
bool CanBind(int port);
// A free port p, held like FreePort's, whose port p + gap is free and held
// too; 0 when none is found.
int FreePortPair(int gap);
// True when process `pid` holds a socket listening on `port`: a connect
// alone could reach another process that took the port first.
bool ListensOn(pid_t pid, int port);
// A duplicate of process `pid`'s socket listening on `port`: the same
// socket, so that shutting it down ends that process's listener. -1 with
// errno set when there is none or it cannot be had (pidfd_getfd refused).
int DupListenerOf(pid_t pid, int port);

// A fresh scratch directory under the system temp dir.
std::string MakeTempDir();

void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);
// True when `path` names a file, directory or link (the link itself).
bool FileExists(const std::string& path);

// True when `text` holds `part`.
bool Has(const std::string& text, const std::string& part);
// How many times `what` occurs in `text` (overlaps counted).
size_t CountOf(const std::string& text, const std::string& what);

// The time the waits below allow by default: long, so that a loaded machine
// does not fail a test that only runs slow.
inline constexpr int kWaitMs = 20000;

// True once `cond` holds, tried every `pollMs` until `ms` passed and once
// more at the end.
bool Eventually(const std::function<bool()>& cond, int ms = kWaitMs, int pollMs = 20);
// The same, tried every `poll` (for a condition that must be driven in
// small steps, such as a loop pumped by the test).
bool Eventually(const std::function<bool()>& cond, int ms, std::chrono::microseconds poll);

// True when a TCP connection to `port` on 127.0.0.1 is accepted.
bool PortOpen(int port);

struct ExitResult {
  int status = -1;  // exit status, or 128 + signal; -1 when still running at time-out
  std::string out;
  std::string err;
};

// Resident memory of a process in bytes (VmRSS), or -1.
long long ResidentBytes(pid_t pid);
// The most resident memory of the process since it started or since the
// last ResetPeakResident (VmHWM), or -1.
long long PeakResidentBytes(pid_t pid);
// Starts the peak over from the current figure; false when refused.
bool ResetPeakResident(pid_t pid);
// True when process `pid` is stopped (by SIGSTOP): kill() returns before
// it has stopped.
bool ProcessStopped(pid_t pid);
// The share of one processor that process `pid` used over the next `ms`
// milliseconds (1.0: one processor all the time), or -1.
double CpuShare(pid_t pid, int ms);
// Threads of this process whose name matches, in one look; those named
// `name`; its open descriptors.
int ThreadsWhere(const std::function<bool(const std::string&)>& nameMatches);
int ThreadsNamed(const std::string& name);
int OpenDescriptors();
// This process's descriptor listening on TCP `port`, or -1.
int ListenerOn(int port);

struct ServerProcess {
  pid_t pid = -1;
  int port = 0;
  // When set, the server runs with its memory capped at this many bytes (its
  // address space; under the address sanitizer, which reserves a large
  // address range, its resident memory), so a runaway fails the test and not
  // the machine.
  unsigned long long memoryCap = 0;
  // When set, the server may hold at most this many descriptors (its soft
  // and hard open-files limits).
  unsigned long nofile = 0;
  std::string dir;  // working directory: conf.yaml, stdout.txt, stderr.txt
  std::string bin;  // program to run; empty: velk-server
  ExitResult result;

  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  // Writes `yaml` as conf.yaml, starts the server on a free port bound to
  // 127.0.0.1 (through NETWORK_PORT and NETWORK_BIND unless `env` sets them)
  // and waits until it accepts connections. False when it exited or timed out.
  bool Start(const std::string& yaml = "",
             const std::vector<std::pair<std::string, std::string>>& env = {},
             const std::vector<std::string>& extraArgs = {});
  // One start of Start(): false when the server exited or timed out.
  bool startOnce(const std::vector<std::pair<std::string, std::string>>& env,
                 const std::vector<std::string>& extraArgs);
  // Starts without waiting for the port.
  bool Spawn(const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env);
  bool Signal(int sig);
  // Waits for exit; fills `result`. False on time-out.
  bool Wait(int ms = 10000);
  // True once the process has exited (collected, `result` filled).
  bool Exited();
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output holds `text` (the log writes lines a little
  // after the work they report). False on time-out.
  bool WaitForOutput(const std::string& text, int ms = kWaitMs) const;
};

// A configuration with the append-only file on, `extra` lines added to
// its section.
std::string AofYaml(const std::string& extra = "");

// Runs velk-server with `args` in a scratch dir (written `yaml` as conf.yaml
// when not empty) and waits for it to exit.
ExitResult RunServer(const std::vector<std::string>& args, const std::string& yaml = "",
                     const std::vector<std::pair<std::string, std::string>>& env = {},
                     int timeoutMs = 10000);

}  // namespace velk::test
