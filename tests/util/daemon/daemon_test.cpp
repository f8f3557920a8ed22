/*
 * Tests putting a program into the background: deleteDaemonize strips the option from the
 * arguments, and BackgroundToFile starts the program again without it, reports the new process and
 * exits. As that call ends its process, each case runs it through runInChild, which forks and
 * gathers exit status and output.
 */
#include "util/daemon/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "support/server.h"

namespace velk::daemon {
namespace {

using Args = std::vector<std::string>;

// The option goes with one or two dashes, with its value after "=" or as the next argument, and
// also when it comes last with no value. Longer names such as -daemonizer, and values that merely
// contain the word, stay.
TEST(DeleteDaemonize, RemovesOnlyTheOption) {
  const struct {
    Args in, out;
  } cases[] = {
      {{"-conf", "a.yaml", "-daemonize", "yes"}, {"-conf", "a.yaml"}},
      {{"-daemonize", "yes", "-conf", "a.yaml"}, {"-conf", "a.yaml"}},
      {{"--daemonize", "yes", "-conf", "a.yaml"}, {"-conf", "a.yaml"}},
      {{"-daemonize=yes", "-conf", "a.yaml"}, {"-conf", "a.yaml"}},
      {{"-conf", "a.yaml", "--daemonize=yes"}, {"-conf", "a.yaml"}},
      {{"-conf", "daemonize.yaml", "-daemonize", "yes"}, {"-conf", "daemonize.yaml"}},
      {{"-conf", "/etc/daemonize/x.yaml"}, {"-conf", "/etc/daemonize/x.yaml"}},
      {{"-conf", "a.yaml", "-daemonize"}, {"-conf", "a.yaml"}},
      {{"-daemonizer", "x"}, {"-daemonizer", "x"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(deleteDaemonize(c.in), c.out) << ::testing::PrintToString(c.in);
}

struct ChildRun {
  pid_t pid = -1;
  int status = -1;
  std::string out;
};

// Runs `fn` in a forked child with standard output captured.
ChildRun runInChild(const std::function<void()>& fn) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  ChildRun r;
  r.pid = fork();
  if (r.pid == 0) {
    dup2(p[1], STDOUT_FILENO);
    close(p[0]);
    close(p[1]);
    fn();
    // Reached only if fn returns; 99 sets that apart from the statuses the tests expect. _exit
    // keeps the child from running the test program's exit handlers.
    _exit(99);
  }
  // The read loop ends only when every copy of the write end is closed, the parent's included.
  close(p[1]);
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  waitpid(r.pid, &st, 0);
  // Death by a signal becomes 128 plus its number, so SIGKILL, 9, gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::string cmdline(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(BackgroundToFile, StartsProgramAgainWithoutOption) {
  ChildRun r = runInChild([] { BackgroundToFile("", {"sleep", "-daemonize", "yes", "30"}); });
  EXPECT_EQ(r.status, 0);
  int pid = 0;
  ASSERT_EQ(sscanf(r.out.c_str(), "sleep [PID] %d running...\n", &pid), 1) << r.out;
  // sscanf returns 1 once the number is read, whatever follows it, so the whole line is compared
  // as well.
  EXPECT_EQ(r.out, "sleep [PID] " + std::to_string(pid) + " running...\n");
  // Still sleeping: its command line lacks the option.
  EXPECT_EQ(cmdline(pid), std::string("sleep\0" "30\0", 9));
  // The earlier assertion matters here: kill with pid 0 would hit the test's own process group.
  kill(pid, SIGKILL);
}

TEST(BackgroundToFile, LogFileOpenFailure) {
  std::string dir = velk::test::MakeTempDir();
  std::string log = dir + "/missing/server.log";
  ChildRun r = runInChild([&] { BackgroundToFile(log, {"/bin/true"}); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::to_string(r.pid) + " : open log file error: open " + log +
                       ": no such file or directory\n");
}

TEST(BackgroundToFile, StartFailure) {
  ChildRun r = runInChild([] { BackgroundToFile("", {"/nonexistent/velk", "-daemonize", "yes"}); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "start /nonexistent/velk failed, error: no such file or directory\n");
}

}  // namespace
}  // namespace velk::daemon
