/*
 * Runs the server under test as a child process in its own temporary directory and gives tests the
 * tools to watch it: free ports, files, polling, and memory, CPU and socket facts read from /proc.
 * Start writes the configuration, picks a port, forks through Spawn and polls until the child
 * itself listens or has exited. Exited is where a finished child is reaped: it stores status and
 * output in result and sets pid to -1, which Signal, Wait and the destructor rely on. The port
 * helpers share one mutex-guarded book of lock files, so that test processes running side by side
 * get different ports.
 */
#include "support/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace velk::test {

namespace {

// Inodes of the sockets of one /proc/net table listening on `port`.
void listeningInodes(const char* table, int port, std::vector<std::string>* inodes) {
  std::ifstream in(table);
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    auto colon = local.find(':');
    // State 0A is TCP_LISTEN in the kernel's table; connected sockets on the same port are passed
    // over.
    if (colon == std::string::npos || state != "0A") continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes->push_back(inode);
  }
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

int kernelPickedPort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // Binding to port 0 made the kernel choose; getsockname tells which port it took. Closing the
  // socket gives the port up again, so nothing holds it for the caller.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

// Ports handed out come from below the kernel's range for outgoing and
// wildcard binds, so no connection or bind(0) of another process takes
// one before our server binds it. Test processes running side by side
// keep out of each other's way through one lock file per port.
constexpr int kPortFloor = 10000;
constexpr size_t kPortsHeld = 64;  // a process holds its newest 64 ports

struct PortBook {
  std::mutex mu;
  int ceiling = 0;  // first port of the kernel's own range; 0: unknown
  std::string dir;
  std::deque<int> held;  // lock descriptors, oldest first
  uint32_t next = 0;
};

PortBook& portBook() {
  // The book is never deleted, so its locks last until the process ends or newer ones push them
  // out.
  static PortBook* b = [] {
    auto* p = new PortBook;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // With fewer than 4000 ports between the floor and the kernel's range, ceiling stays 0 and
    // reservePorts gives up at once, leaving callers to kernel-picked ports.
    if (in >> low && low - kPortFloor >= 4000) p->ceiling = low;
    p->dir = "/tmp/velk-test-ports";
    mkdir(p->dir.c_str(), 01777);
    // mkdir's mode is cut by the umask, so it is set again here: test processes of other users
    // must be able to add their lock files.
    chmod(p->dir.c_str(), 01777);
    // A random start keeps processes that run together from trying the same ports in the same
    // order.
    p->next = static_cast<uint32_t>(std::random_device{}()) ^ static_cast<uint32_t>(getpid());
    return p;
  }();
  return *b;
}

// Locks `port` for this process; false when another process holds it.
bool lockPort(PortBook& b, int port) {
  std::string path = b.dir + "/" + std::to_string(port);
  // Close-on-exec matters: a spawned server that inherited the descriptor would keep the port
  // locked after this process dropped it.
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  fchmod(fd, 0666);
  // flock belongs to the open file, not the process, so a second open of a port this process still
  // holds is refused as well. A port is therefore not handed out twice while its lock is among the
  // held ones.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  b.held.push_back(fd);
  if (b.held.size() > kPortsHeld) {
    close(b.held.front());
    b.held.pop_front();
  }
  return true;
}

// Drops the newest lock (the port turned out unusable).
void unlockNewest(PortBook& b) {
  close(b.held.back());
  b.held.pop_back();
}

// A port p, with p + gap too when gap is not 0, locked and bindable; 0
// when the range has none.
int reservePorts(int gap) {
  PortBook& b = portBook();
  std::lock_guard<std::mutex> lock(b.mu);
  if (!b.ceiling) return 0;
  // Leaves room for p + gap below the ceiling: with ceiling 32768 and gap 10000 the span is 12768,
  // so p runs from 10000 to 22767 and its partner to 32767 at most.
  int span = b.ceiling - gap - kPortFloor;
  if (span <= 0) return 0;
  for (int tries = 0; tries < span; tries++) {
    // next carries on from the last call, so a port just given up is not the first one tried
    // again.
    int p = kPortFloor + static_cast<int>(b.next++ % static_cast<uint32_t>(span));
    if (!lockPort(b, p)) continue;
    // The lock only speaks for processes that use this book; the bind test finds ports taken by
    // others.
    if (!CanBind(p)) {
      unlockNewest(b);
      continue;
    }
    if (gap == 0) return p;
    // The partner is locked after p, so it is the newest lock: when it cannot be bound it is
    // dropped first, and the call below then drops p.
    if (lockPort(b, p + gap)) {
      if (CanBind(p + gap)) return p;
      unlockNewest(b);
    }
    unlockNewest(b);
  }
  return 0;
}

}  // namespace

bool CanBind(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a = loopback(port);
  // SO_REUSEADDR is left unset, so a port with old connections still in TIME_WAIT counts as taken
  // too.
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

int FreePortPair(int gap) {
  if (int p = reservePorts(gap)) return p;
  // Fallback without locks: the kernel picks p, and only the partner needs a test, after checking
  // that it is a valid port number.
  for (int i = 0; i < 1000; i++) {
    int p = kernelPickedPort();
    if (p + gap <= 65535 && CanBind(p + gap)) return p;
  }
  return 0;
}

// Any server may run in cluster mode: its bus port is held with it, or a
// connection's own port could take it first.
int ListenOnLoopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  listen(fd, backlog);
  return fd;
}

int FreePort() {
  // The gap covers the bus port: a server on 12000 needs 22000 free as well. If no pair is found,
  // a single port has to do.
  int p = FreePortPair(10000);
  return p ? p : kernelPickedPort();
}

namespace {

// The descriptor of process `pid` listening on `port`, or -1.
int listenerFdOf(pid_t pid, int port) {
  std::vector<std::string> inodes;
  listeningInodes("/proc/net/tcp", port, &inodes);
  listeningInodes("/proc/net/tcp6", port, &inodes);
  std::error_code ec;
  // Each entry in the fd directory is a link, and a socket's link reads "socket:[inode]", which
  // ties the inodes from the tables to a descriptor number of that process.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    for (const auto& ino : inodes)
      if (target == "socket:[" + ino + "]") return std::atoi(fd.path().filename().c_str());
  }
  return -1;
}

}  // namespace

bool ListensOn(pid_t pid, int port) { return listenerFdOf(pid, port) >= 0; }

int DupListenerOf(pid_t pid, int port) {
  const int target = listenerFdOf(pid, port);
  if (target < 0) {
    errno = ENOENT;
    return -1;
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  // Copies the descriptor out of the other process. Both then refer to one listening socket, so
  // the port stays in the listening state until this copy is closed too, even if the server has
  // gone.
  const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
  // close may change errno, and the caller should see the outcome of pidfd_getfd.
  const int err = errno;
  close(pidfd);
  errno = err;
  return fd;
}

std::string MakeTempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velk-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its end
  // marker.
  std::vector<char> b(tmpl.begin(), tmpl.end());
  b.push_back('\0');
  if (!mkdtemp(b.data())) return "";
  return std::string(b.data());
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // missing.
  return ::lstat(path.c_str(), &st) == 0;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Stepping by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

bool Eventually(const std::function<bool()>& cond, int ms, int pollMs) {
  return Eventually(cond, ms, std::chrono::milliseconds(pollMs));
}

bool Eventually(const std::function<bool()>& cond, int ms, std::chrono::microseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and gives cond one call even when ms is 0.
  return cond();
}

bool PortOpen(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return up;
}

ServerProcess::~ServerProcess() {
  // The child is killed and reaped before its directory goes, so it cannot write there during the
  // removal.
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (!dir.empty()) {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }
}

namespace {

// Runs in the child before exec. A sanitized server reserves its shadow
// memory up front: its own resident limit stands in for an address-space cap.
void capMemory(unsigned long long bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(VELK_SERVER_SANITIZED)
  const char* old = getenv("ASAN_OPTIONS");
  std::string opts = old ? std::string(old) + ":" : std::string();
  // Appended after the options already set, which stay in force. The shift turns bytes into MiB:
  // 268435456 gives 256.
  opts += "hard_rss_limit_mb=" + std::to_string(bytes >> 20);
  setenv("ASAN_OPTIONS", opts.c_str(), 1);
#else
  rlimit lim{bytes, bytes};
  setrlimit(RLIMIT_AS, &lim);
#endif
}

}  // namespace

namespace {

long long statusBytes(pid_t pid, const std::string& field) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(field);
  if (at == std::string::npos) return -1;
  // The kernel gives the value in kB: "VmRSS: 5120 kB" becomes 5242880. A process that has gone
  // has no such line and yields -1.
  return std::atoll(status.c_str() + at + field.size()) * 1024;
}

}  // namespace

long long ResidentBytes(pid_t pid) { return statusBytes(pid, "VmRSS:"); }

long long PeakResidentBytes(pid_t pid) { return statusBytes(pid, "VmHWM:"); }

bool ResetPeakResident(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  // Writing 5 makes Linux set VmHWM back to the current resident size. The stream holds the byte
  // back until flush, so a refused write shows only after it.
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

bool ProcessStopped(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or a ")", so the last ")" is
  // the sure mark; the state letter follows one space later.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

double CpuShare(pid_t pid, int ms) {
  auto ticks = [&] {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1LL;
    // Starts at field 3, the state. The loop skips fields 3 to 13, which leaves utime and stime,
    // fields 14 and 15, next.
    std::istringstream f(stat.substr(at + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 13; i++) f >> field;  // state .. cmajflt
    f >> utime >> stime;
    return utime + stime;
  };
  long long before = ticks();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  long long after = ticks();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (before < 0 || after < 0 || wall <= 0) return -1;
  // 50 ticks during 0.5 s at 100 ticks a second give 1.0, one core fully used. Several busy
  // threads can go above 1.
  return static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
}

int ThreadsWhere(const std::function<bool(const std::string&)>& nameMatches) {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    n += nameMatches(comm);
  }
  return n;
}

int ThreadsNamed(const std::string& name) {
  // Linux keeps 15 characters of a thread name, so a longer name given here matches nothing.
  return ThreadsWhere([&](const std::string& n) { return n == name; });
}

int OpenDescriptors() {
  std::filesystem::directory_iterator dir("/proc/self/fd");
  // Less the listing's own.
  return static_cast<int>(std::distance(begin(dir), end(dir))) - 1;
}

int ListenerOn(int port) {
  for (const auto& d : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(d.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    // Files and pipes fail this query and are skipped, as are sockets that do not listen.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage ss{};
    len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) continue;
    // The descriptor returned is the listener's own, not a copy: closing it would close it for its
    // owner too.
    if (ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) == port) return fd;
  }
  return -1;
}

// True means only that the fork worked. A program that could not be started shows up later as exit
// status 127, and a refused descriptor limit as 126. The child leaves through _exit, so the test
// program's own exit handlers and buffered output do not run a second time.
bool ServerProcess::Spawn(const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env) {
  if (dir.empty()) dir = MakeTempDir();
  pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    // Both files are emptied at each spawn, so Stdout and Stderr show the latest run in this
    // directory.
    int out = open((dir + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // Comes after the environment is set, because in a sanitized build the cap is added to
    // ASAN_OPTIONS and a value from env would otherwise replace it.
    if (memoryCap) capMemory(memoryCap);
    if (nofile) {
      rlimit lim{nofile, nofile};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
    }
    std::vector<char*> argv;
    std::string prog = bin.empty() ? std::string(VELK_SERVER_BIN) : bin;
    argv.push_back(prog.data());
    // execv wants writable strings; copy owns them and is not changed once the pointers are taken.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  return true;
}

bool ServerProcess::WaitForOutput(const std::string& text, int ms) const {
  return Eventually([&] { return Has(Stdout(), text); }, ms, 50);
}

bool ServerProcess::Start(const std::string& yaml,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          const std::vector<std::string>& extraArgs) {
  dir = MakeTempDir();
  WriteFile(dir + "/conf.yaml", yaml);
  bool portGiven = false;
  for (const auto& kv : env) portGiven = portGiven || kv.first == "NETWORK_PORT";
  // A port found free can be taken by another test's socket before the
  // server binds it: a port of our own choosing is chosen again then.
  for (int attempt = 0;; attempt++) {
    if (startOnce(env, extraArgs)) return true;
    // result is filled when the child has exited, so a server that merely failed to come up in
    // time is not started again unless an earlier attempt left this message.
    bool taken = result.out.find("could not create server TCP listening socket") != std::string::npos ||
                 result.err.find("could not create server TCP listening socket") != std::string::npos;
    // A port given by the caller would be the same next time, so it is not retried; otherwise
    // there are five attempts at most.
    if (portGiven || !taken || attempt == 4) return false;
  }
}

bool ServerProcess::startOnce(const std::vector<std::pair<std::string, std::string>>& env,
                              const std::vector<std::string>& extraArgs) {
  port = FreePort();
  std::vector<std::pair<std::string, std::string>> e = {
      {"NETWORK_PORT", std::to_string(port)}, {"NETWORK_BIND", "127.0.0.1"}};
  // The caller's values replace the defaults of the same name instead of standing beside them.
  for (const auto& kv : env) {
    bool replaced = false;
    for (auto& old : e)
      if (old.first == kv.first) old.second = kv.second, replaced = true;
    if (!replaced) e.push_back(kv);
  }
  // Read back from the final list, so that port is the one the server was really told to use.
  for (const auto& kv : e)
    if (kv.first == "NETWORK_PORT") port = atoi(kv.second.c_str());
  std::vector<std::string> args = {"-conf", dir + "/conf.yaml"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  if (!Spawn(args, e)) return false;
  bool exited = false;
  bool up = Eventually([&] {
    // Checked first, so that a server which dies at once ends the wait early and pid is still
    // valid in the test that follows.
    exited = Exited();
    // An open port alone could belong to another process that took it; the listener must be found
    // in this child as well.
    return exited || (PortOpen(port) && ListensOn(pid, port));
  });
  return up && !exited;
}

bool ServerProcess::Exited() {
  int st = 0;
  if (pid <= 0 || waitpid(pid, &st, WNOHANG) != pid) return false;
  // A death by signal is told as 128 plus its number, as shells do: SIGKILL gives 137.
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  result.out = Stdout();
  result.err = Stderr();
  // The child is reaped and its number may be used again, so it must not be signalled or waited
  // for any more. Later calls return false, with result kept.
  pid = -1;
  return true;
}

// The check on pid matters: kill with -1 would signal every process the user may reach.
bool ServerProcess::Signal(int sig) { return pid > 0 && kill(pid, sig) == 0; }

bool ServerProcess::Wait(int ms) {
  // No child, or one already reaped, counts as finished.
  if (pid <= 0) return true;
  return Eventually([&] { return Exited(); }, ms, 10);
}

std::string ServerProcess::Stdout() const { return ReadFile(dir + "/stdout.txt"); }
std::string ServerProcess::Stderr() const { return ReadFile(dir + "/stderr.txt"); }

std::string AofYaml(const std::string& extra) { return "AppendOnlyMode:\n  AppendOnly: \"yes\"\n" + extra; }

ExitResult RunServer(const std::vector<std::string>& args, const std::string& yaml,
                     const std::vector<std::pair<std::string, std::string>>& env,
                     int timeoutMs) {
  ServerProcess p;
  p.dir = MakeTempDir();
  // The child runs in this directory, so args can name the file as plain conf.yaml.
  if (!yaml.empty()) WriteFile(p.dir + "/conf.yaml", yaml);
  if (!p.Spawn(args, env)) return {};
  if (!p.Wait(timeoutMs)) {
    p.Signal(SIGKILL);
    p.Wait(2000);
    ExitResult r = p.result;
    // The kill would read as 137; -1 marks the time-out instead, while the output written until
    // then is kept.
    r.status = -1;
    return r;
  }
  return p.result;
}

}  // namespace velk::test
