// -daemonize yes: the program starts itself again without the option.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/server.h"

namespace {

using Args = std::vector<std::string>;

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs the server binary with argv[0] = `argv0`, in `dir`, with `path` as
// the search path; returns its exit status and standard output.
RunResult runServer(const std::string& argv0, const Args& args, const std::string& dir, const std::string& path,
              const std::string& record) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], STDOUT_FILENO);
    close(p[0]);
    close(p[1]);
    if (chdir(dir.c_str()) != 0) _exit(98);
    setenv("PATH", path.c_str(), 1);
    setenv("VELK_RECORD", record.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VELK_SERVER_BIN, argv.data());
    _exit(97);
  }
  close(p[1]);
  RunResult r;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool waitForFile(const std::string& path) {
  return velk::test::Eventually([&] { return std::filesystem::exists(path); }, velk::test::kWaitMs, 10);
}

// The relaunched program is found on the search path; a stand-in there
// records its pid, working directory and arguments.
TEST(Daemonize, RelaunchesWithoutTheOption) {
  const struct {
    Args args, childArgs;
  } cases[] = {
      {{"-conf", "a.yaml", "-daemonize", "yes"}, {"-conf", "a.yaml"}},
      {{"-daemonize", "yes", "-conf", "a.yaml"}, {"-conf", "a.yaml"}},
      {{"--daemonize=yes", "-conf", "daemonize.yaml"}, {"-conf", "daemonize.yaml"}},
      {{"-conf=daemonize.yaml", "--daemonize", "yes"}, {"-conf=daemonize.yaml"}},
  };
  std::string dir = velk::test::MakeTempDir();
  std::string bin = dir + "/bin";
  std::filesystem::create_directory(bin);
  std::string stub = bin + "/velk-server";
  velk::test::WriteFile(stub,
                        "#!/bin/sh\n"
                        "{ echo $$; pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"$VELK_RECORD.tmp\"\n"
                        "mv \"$VELK_RECORD.tmp\" \"$VELK_RECORD\"\n");
  ASSERT_EQ(chmod(stub.c_str(), 0755), 0);
  // The configuration is loaded before the program daemonises.
  velk::test::WriteFile(dir + "/a.yaml", "");
  velk::test::WriteFile(dir + "/daemonize.yaml", "");
  int i = 0;
  for (const auto& c : cases) {
    std::string record = dir + "/record" + std::to_string(i++);
    RunResult r = runServer("velk-server", c.args, dir, bin + ":/usr/bin:/bin", record);
    EXPECT_EQ(r.status, 0) << r.out;
    int pid = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "velk-server [PID] %d running...", &pid), 1) << r.out;
    EXPECT_EQ(r.out, "velk-server [PID] " + std::to_string(pid) + " running...\n");
    ASSERT_TRUE(waitForFile(record));
    std::istringstream in(velk::test::ReadFile(record));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, std::to_string(pid));
    std::getline(in, line);
    EXPECT_EQ(std::filesystem::canonical(line), std::filesystem::canonical(dir));
    Args got;
    while (std::getline(in, line)) got.push_back(line);
    EXPECT_EQ(got, c.childArgs) << ::testing::PrintToString(c.args);
  }
  std::filesystem::remove_all(dir);
}

TEST(Daemonize, PrintsProgramPathAndExits) {
  std::string dir = velk::test::MakeTempDir();
  // The configuration is loaded before the program daemonises; the relaunched
  // server listens on a free loopback port until it is stopped below.
  velk::test::WriteFile(dir + "/none.yaml", "Network:\n  Port: " + std::to_string(velk::test::FreePort()) +
                                                "\n  Bind:\n    - \"127.0.0.1\"\n");
  RunResult r = runServer(VELK_SERVER_BIN, {"-daemonize", "yes", "-conf", "none.yaml"}, dir, "/usr/bin:/bin", dir + "/r");
  EXPECT_EQ(r.status, 0);
  int pid = 0;
  std::string prefix = std::string(VELK_SERVER_BIN) + " [PID] ";
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  ASSERT_EQ(sscanf(r.out.c_str() + prefix.size(), "%d running...", &pid), 1) << r.out;
  EXPECT_GT(pid, 0);
  kill(pid, SIGTERM);  // the relaunched server, when still running
  std::filesystem::remove_all(dir);
}

}  // namespace
