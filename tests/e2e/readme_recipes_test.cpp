// The README's recipes run as written: the cluster one, which the README
// shows whole, builds three masters with a replica each from nothing and
// writes and reads a key through a redirection.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/cluster_nodes.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

const std::string kSourceDir = std::string(VELK_E2E_DIR) + "/../..";

// Runs `command` under sh; its standard output, and its exit status.
std::string runShell(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

std::vector<pid_t> pidsIn(const std::string& path) {
  std::vector<pid_t> pids;
  std::istringstream in(ReadFile(path));
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

bool gone(pid_t pid) { return kill(pid, 0) != 0; }

TEST(ReadmeRecipes, ClusterOfThreeMastersWithReplicas) {
  const std::string script = ReadFile(kSourceDir + "/scripts/cluster_example.sh");
  ASSERT_FALSE(script.empty());
  EXPECT_NE(ReadFile(kSourceDir + "/README.md").find(script), std::string::npos)
      << "the README shows scripts/cluster_example.sh whole";

  std::vector<int> ports;
  for (int i = 0; i < 6; i++) ports.push_back(ClusterPort());
  const std::string dir = MakeTempDir();
  std::string command = "VELK_SERVER='" + std::string(VELK_SERVER_BIN) + "' CLUSTER_DIR='" + dir +
                        "' timeout 120 bash '" + kSourceDir + "/scripts/cluster_example.sh'";
  for (int p : ports) command += " " + std::to_string(p);
  int status = -1;
  const std::string out = runShell(command + " 2>&1", &status);
  std::vector<pid_t> pids = pidsIn(dir + "/pids");
  struct Stop {
    std::vector<pid_t>& pids;
    ~Stop() {
      for (pid_t pid : pids) kill(pid, SIGTERM);
      for (pid_t pid : pids) Eventually([&] { return gone(pid); }, 10000, 50);
    }
  } stop{pids};
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(pids.size(), 6u);

  const std::string owner = "127.0.0.1:" + std::to_string(ports[2]);
  EXPECT_NE(out.find("cluster_state:ok\n-MOVED 12714 " + owner + "\nOK\nhello\n"), std::string::npos) << out;
  // Three masters serving every slot, each with its replica; once the
  // recipe said ok, every node knows the owner of every slot.
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", ports[0]));
  EXPECT_NE(c.Cmd({"CLUSTER", "INFO"}).str.find("cluster_state:ok"), std::string::npos);
  for (int p : ports) {
    RespClient n;
    ASSERT_TRUE(n.Connect("127.0.0.1", p));
    EXPECT_EQ(InfoField(n.Cmd({"CLUSTER", "INFO"}).str, "cluster_slots_assigned"), "16384") << "node " << p;
  }
  for (int i = 0; i < 3; i++) {
    RespClient m, r;
    ASSERT_TRUE(m.Connect("127.0.0.1", ports[i]));
    ASSERT_TRUE(r.Connect("127.0.0.1", ports[i + 3]));
    std::string id = m.Cmd({"CLUSTER", "MYID"}).str;
    std::string nodes = r.Cmd({"CLUSTER", "NODES"}).str;
    size_t self = nodes.find("myself,slave " + id);
    EXPECT_NE(self, std::string::npos) << "node " << ports[i + 3] << " replicates " << ports[i] << ":\n" << nodes;
  }
  // The replica of the key's master holds it once the write reached it.
  RespClient replica;
  ASSERT_TRUE(replica.Connect("127.0.0.1", ports[5]));
  EXPECT_EQ(replica.Cmd({"READONLY"}).str, "OK");
  EXPECT_TRUE(Eventually([&] { return replica.Cmd({"GET", "greeting"}).str == "hello"; }, kWaitMs, kClusterPollMs));
}

}  // namespace
}  // namespace velk::test
