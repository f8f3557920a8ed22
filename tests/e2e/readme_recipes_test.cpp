// The README's recipes run as written, from a directory laid out as a
// checkout after its builds (relative paths included). Every shell block of
// the README is run by one of the tests below, a table says which: the
// client blocks print what their comments say, the programs start as
// shown, the certificate recipe makes files a TLS server and its clients
// accept, and the cluster script builds three masters with a replica each,
// says where they live and how to stop them, and fails within a bound,
// naming the port, when another program holds one of its ports.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/cluster_nodes.h"
#include "support/resp.h"
#include "support/server.h"
#include "support/tls_client.h"

namespace velk::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kSourceDir = std::string(VELK_E2E_DIR) + "/../..";

// Every shell block of the README, by the start of its text, and the test
// that runs it.
struct ShellBlock {
  const char* start;
  const char* runBy;
};
const ShellBlock kShellBlocks[] = {
    {"make run", "EveryShellBlockIsRun: it builds the project, so only its targets are checked"},
    {"exec 3<>/dev/tcp/", "ClientBlocksPrintWhatTheirCommentsSay"},
    {"source scripts/velk.sh", "ClientBlocksPrintWhatTheirCommentsSay"},
    {"velk EVAL", "ClientBlocksPrintWhatTheirCommentsSay"},
    {"velk ACL SETUSER", "ClientBlocksPrintWhatTheirCommentsSay"},
    {"NETWORK_PORT=6401 ", "ProgramsStartAsShown"},
    {"build/debug/tests/velk-sentinel ", "ProgramsStartAsShown"},
    {"d=certs/ssl_tls_cert", "TlsCertificateRecipe"},
    {"VELK_SERVER=build/release/velk-server scripts/cluster_example.sh", "ClusterOfThreeMastersWithReplicas"},
    {"#!/usr/bin/env bash", "ClusterOfThreeMastersWithReplicas: it is scripts/cluster_example.sh"},
};

// A fenced block of the README: its info string and its text.
struct Block {
  std::string lang, text;
};

std::vector<Block> readmeBlocks() {
  std::vector<Block> blocks;
  std::istringstream in(ReadFile(kSourceDir + "/README.md"));
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      if (!inside) blocks.push_back({line.substr(3), ""});
      inside = !inside;
    } else if (inside) {
      blocks.back().text += line + "\n";
    }
  }
  return blocks;
}

// The one block of kind `lang` whose text starts with `start`; "" (and a
// failure) when there is none or more than one.
std::string readmeBlock(const std::string& lang, const std::string& start) {
  std::vector<std::string> found;
  for (const Block& b : readmeBlocks())
    if (b.lang == lang && b.text.rfind(start, 0) == 0) found.push_back(b.text);
  EXPECT_EQ(found.size(), 1u) << "README blocks of " << lang << " starting with " << start;
  return found.size() == 1 ? found[0] : "";
}

// `text` with the port number `from` replaced by `to` wherever it stands
// as a whole number.
std::string withPort(const std::string& text, int from, int to) {
  return std::regex_replace(text, std::regex("\\b" + std::to_string(from) + "\\b"), std::to_string(to));
}

// What a client block prints: each comment, a line's own or one on a line
// of its own, is the line printed there.
std::string printedByComments(const std::string& block) {
  std::string out;
  std::istringstream in(block);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.rfind("# ", 0) == 0 ? 0 : line.find(" # ");
    if (at == std::string::npos) continue;
    out += line.substr(line.find_first_not_of(' ', line.find('#', at) + 1)) + "\n";
  }
  return out;
}

std::string withoutCarriageReturns(std::string s) {
  std::erase(s, '\r');
  return s;
}

// A directory laid out as a checkout after `make release` and `make
// sentinel`; removed with it.
struct Checkout {
  std::string dir = MakeTempDir();
  Checkout() {
    (void)!symlink((kSourceDir + "/scripts").c_str(), (dir + "/scripts").c_str());
    (void)!system(("mkdir -p '" + dir + "/build/release' '" + dir + "/build/debug/tests'").c_str());
    (void)!symlink(VELK_SERVER_BIN, (dir + "/build/release/velk-server").c_str());
    (void)!symlink(VELK_SENTINEL_BIN, (dir + "/build/debug/tests/velk-sentinel").c_str());
  }
  ~Checkout() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
};

// A process run with bash in a directory it does not own: it writes its
// output there and leaves the directory to its owner.
struct BashIn : ServerProcess {
  BashIn(const std::string& where, const std::string& script, const Env& env) {
    dir = where;
    bin = "/bin/bash";
    Spawn({"-c", script}, env);
  }
  ~BashIn() { dir.clear(); }
};

struct Ran {
  ExitResult result;  // status -1: still running after the limit, then stopped
  double seconds = 0;
};

// Runs `script` in `dir` until it ends, for at most `ms`.
Ran runBash(const std::string& dir, const std::string& script, const Env& env = {}, int ms = 60000) {
  auto start = std::chrono::steady_clock::now();
  BashIn p(dir, script, env);
  Ran r;
  if (!p.Wait(ms)) {
    p.Signal(SIGTERM);
    p.Wait();
    p.result.status = -1;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.result = p.result;
  return r;
}

std::string shown(const Ran& r) {
  return "status " + std::to_string(r.result.status) + "\nstdout:\n" + r.result.out + "stderr:\n" + r.result.err;
}

TEST(ReadmeRecipes, EveryShellBlockIsRun) {
  for (const Block& b : readmeBlocks()) {
    EXPECT_NE(b.lang, "") << "a README block names its kind (bash, yaml, text):\n" << b.text;
    if (b.lang != "bash") continue;
    int runs = 0;
    for (const ShellBlock& s : kShellBlocks) runs += b.text.rfind(s.start, 0) == 0;
    EXPECT_EQ(runs, 1) << "no test, or more than one, runs the README block:\n" << b.text;
  }
  for (const ShellBlock& s : kShellBlocks) readmeBlock("bash", s.start);
  // The make targets the README names exist.
  const std::string readme = ReadFile(kSourceDir + "/README.md");
  std::set<std::string> targets;
  std::regex make("(^|[\n`(])make ([a-z]+)");
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), make); it != std::sregex_iterator(); ++it)
    targets.insert((*it)[2]);
  EXPECT_TRUE(targets.count("sentinel")) << "the README names the target that builds the sentinel";
  for (const std::string& t : targets) {
    std::string cmd = "make -n -C '" + kSourceDir + "' " + t + " > /dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  }
}

// The client blocks, in the README's order, on one server: each prints what
// its comments say (a terminal shows no carriage return), and the users
// saved by ACL SAVE are in the file beside the server.
TEST(ReadmeRecipes, ClientBlocksPrintWhatTheirCommentsSay) {
  ServerProcess s;
  ASSERT_TRUE(s.Start()) << s.Stderr();
  Checkout co;
  std::string script, printed;
  for (const char* start : {"exec 3<>/dev/tcp/", "source scripts/velk.sh", "velk EVAL", "velk ACL SETUSER"}) {
    std::string block = withPort(readmeBlock("bash", start), 6359, s.port);
    script += block;
    printed += printedByComments(block);
  }
  Ran r = runBash(co.dir, script, {{"VELK_PORT", std::to_string(s.port)}});
  EXPECT_EQ(withoutCarriageReturns(r.result.out), printed) << shown(r);
  EXPECT_EQ(r.result.err, "");
  const std::string users = ReadFile(s.dir + "/users.acl");
  EXPECT_TRUE(Has(users, "user alice on ")) << users;
  EXPECT_TRUE(Has(users, " ~cache:* ")) << users;
}

// The server and the sentinel started by the README's lines, beside the
// files its blocks show, on ports of the test's choosing: each listens on
// the port its line or file gives and answers.
TEST(ReadmeRecipes, ProgramsStartAsShown) {
  struct Program {
    const char* file;         // written from the README block that starts with its name as a comment
    const char* command;      // the README line that starts it
    std::vector<int> ports;   // ports of the README replaced with free ones
    int listens;              // the README port it must listen on
  };
  const Program programs[] = {
      {"conf.yaml", "NETWORK_PORT=6401 ", {6400, 6401}, 6401},
      {"sentinel.yaml", "build/debug/tests/velk-sentinel ", {26359}, 26359},
  };
  for (const Program& p : programs) {
    SCOPED_TRACE(p.command);
    Checkout co;
    std::string file = readmeBlock("yaml", std::string("# ") + p.file + "\n");
    std::string command = readmeBlock("bash", p.command);
    int port = 0;
    for (int from : p.ports) {
      int to = FreePort();
      file = withPort(file, from, to);
      command = withPort(command, from, to);
      if (from == p.listens) port = to;
    }
    WriteFile(co.dir + "/" + p.file, file);
    // A single command: bash runs the program in its own place.
    BashIn run(co.dir, command, {{"NETWORK_BIND", "127.0.0.1"}});
    ASSERT_TRUE(Eventually([&] { return ListensOn(run.pid, port); })) << run.Stdout() << run.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", port));
    EXPECT_EQ(Show(c.Cmd({"PING"})), "PONG");
    run.Signal(SIGTERM);
    EXPECT_TRUE(run.Wait());
    EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
  }
}

// The certificates the recipe makes: a server showing its own, with the
// README's TLS block and client certificates required, serves a client
// showing the recipe's client certificate and refuses one that shows none.
TEST(ReadmeRecipes, TlsCertificateRecipe) {
  Checkout co;
  Ran made = runBash(co.dir, readmeBlock("bash", "d=certs/ssl_tls_cert"));
  ASSERT_EQ(made.result.status, 0) << shown(made);
  WriteFile(co.dir + "/conf.yaml", readmeBlock("yaml", "SSL:"));
  const int tlsPort = FreePort();
  ServerProcess s;
  s.dir = co.dir;
  ASSERT_TRUE(s.Spawn({"-conf", "conf.yaml"}, {{"NETWORK_PORT", std::to_string(FreePort())},
                                               {"NETWORK_BIND", "127.0.0.1"},
                                               {"SSL_PORT", std::to_string(tlsPort)},
                                               {"SSL_AUTH_CLIENTS", "yes"}}));
  ASSERT_TRUE(Eventually([&] { return ListensOn(s.pid, tlsPort); })) << s.Stdout() << s.Stderr();
  const std::string d = co.dir + "/certs/ssl_tls_cert/";
  TlsClient shows;
  ASSERT_TRUE(shows.Connect("127.0.0.1", tlsPort, d + "ca.crt", d + "client.crt", d + "client.key")) << shows.error;
  EXPECT_EQ(Show(shows.Cmd({"PING"})), "PONG");
  TlsClient showsNone;
  EXPECT_FALSE(showsNone.Connect("127.0.0.1", tlsPort, d + "ca.crt") && showsNone.Cmd({"PING"}).ok());
  s.dir.clear();  // the checkout's
}

std::vector<pid_t> pidsIn(const std::string& path) {
  std::vector<pid_t> pids;
  std::istringstream in(ReadFile(path));
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

bool gone(pid_t pid) { return kill(pid, 0) != 0; }

// The README's command line, with `ports` as the script's arguments.
std::string clusterCommand(const std::vector<int>& ports) {
  std::string command = readmeBlock("bash", "VELK_SERVER=build/release/velk-server scripts/cluster_example.sh");
  if (!command.empty()) command.pop_back();
  for (int p : ports) command += " " + std::to_string(p);
  return command;
}

// The longest a refused start may take: a node that cannot listen ends at
// once, and the script with it, far within its own wait for a node.
constexpr double kRefusedWithinS = 20;

TEST(ReadmeRecipes, ClusterOfThreeMastersWithReplicas) {
  EXPECT_EQ(readmeBlock("bash", "#!/usr/bin/env bash"), ReadFile(kSourceDir + "/scripts/cluster_example.sh"))
      << "the README shows scripts/cluster_example.sh whole";
  Checkout co;
  std::vector<int> ports;
  for (int i = 0; i < 6; i++) ports.push_back(ClusterPort());
  const Env env = {{"TMPDIR", co.dir}};
  Ran r = runBash(co.dir, clusterCommand(ports), env, 120000);
  // Where the cluster lives and how to stop it, as the script said.
  std::smatch said;
  ASSERT_TRUE(std::regex_search(r.result.out, said, std::regex("Stop them with: (kill \\$\\(cat (\\S+)/pids\\))\n")))
      << shown(r);
  const std::string stopLine = said[1], dir = said[2];
  EXPECT_EQ(dir.rfind(co.dir + "/velk-cluster.", 0), 0u) << dir;
  std::vector<pid_t> pids = pidsIn(dir + "/pids");
  struct Stop {
    std::vector<pid_t>& pids;
    ~Stop() {
      for (pid_t pid : pids) kill(pid, SIGTERM);
      for (pid_t pid : pids) Eventually([&] { return gone(pid); }, 10000, 50);
    }
  } stop{pids};
  ASSERT_EQ(r.result.status, 0) << shown(r);
  EXPECT_EQ(pids.size(), 6u);

  const std::string owner = "127.0.0.1:" + std::to_string(ports[2]);
  EXPECT_TRUE(Has(r.result.out, "cluster_state:ok\n-MOVED 12714 " + owner + "\nOK\nhello\n")) << shown(r);
  // Three masters serving every slot, each with its replica; once the
  // recipe said ok, every node knows the owner of every slot.
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", ports[0]));
  EXPECT_TRUE(Has(c.Cmd({"CLUSTER", "INFO"}).str, "cluster_state:ok"));
  for (int p : ports) {
    RespClient n;
    ASSERT_TRUE(n.Connect("127.0.0.1", p));
    EXPECT_EQ(InfoField(n.Cmd({"CLUSTER", "INFO"}).str, "cluster_slots_assigned"), "16384") << "node " << p;
  }
  for (int i = 0; i < 3; i++) {
    RespClient m, rep;
    ASSERT_TRUE(m.Connect("127.0.0.1", ports[i]));
    ASSERT_TRUE(rep.Connect("127.0.0.1", ports[i + 3]));
    std::string id = m.Cmd({"CLUSTER", "MYID"}).str;
    std::string nodes = rep.Cmd({"CLUSTER", "NODES"}).str;
    EXPECT_TRUE(Has(nodes, "myself,slave " + id)) << "node " << ports[i + 3] << " replicates " << ports[i] << ":\n"
                                                  << nodes;
  }
  // The replica of the key's master holds it once the write reached it.
  RespClient replica;
  ASSERT_TRUE(replica.Connect("127.0.0.1", ports[5]));
  EXPECT_EQ(replica.Cmd({"READONLY"}).str, "OK");
  EXPECT_TRUE(Eventually([&] { return replica.Cmd({"GET", "greeting"}).str == "hello"; }, kWaitMs, kClusterPollMs));

  // Run again while this cluster is up: the new nodes cannot listen, and
  // the script says so instead of taking the running cluster for its own.
  Ran again = runBash(co.dir, clusterCommand(ports), env);
  EXPECT_NE(again.result.status, 0) << shown(again);
  EXPECT_LT(again.seconds, kRefusedWithinS) << shown(again);
  EXPECT_TRUE(Has(again.result.err, "port " + std::to_string(ports[0]) + " ")) << shown(again);
  EXPECT_FALSE(Has(again.result.out, "cluster_state:ok")) << shown(again);
  for (pid_t pid : pids) EXPECT_FALSE(gone(pid)) << "the running cluster is left alone";

  // The line the script printed stops the nodes.
  Ran stopped = runBash(co.dir, stopLine);
  EXPECT_EQ(stopped.result.status, 0) << shown(stopped);
  for (pid_t pid : pids) EXPECT_TRUE(Eventually([&] { return gone(pid); }, 10000, 50)) << pid;
}

// A socket listening on `port` that never accepts nor answers; -1 when the
// port cannot be had.
int silentListener(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A program listening silently on the first node's port: the script names
// that port and the node's log within the bound, and stops the five nodes
// it had started.
TEST(ReadmeRecipes, ClusterScriptFailsOnAPortASilentListenerHolds) {
  Checkout co;
  std::vector<int> ports;
  for (int i = 0; i < 6; i++) ports.push_back(ClusterPort());
  const int held = ports[0];
  const int fd = silentListener(held);
  ASSERT_GE(fd, 0);
  const std::string dir = co.dir + "/cluster";
  Ran r = runBash(co.dir, clusterCommand(ports), {{"CLUSTER_DIR", dir}});
  close(fd);
  EXPECT_NE(r.result.status, 0) << shown(r);
  EXPECT_LT(r.seconds, kRefusedWithinS) << shown(r);
  EXPECT_TRUE(Has(r.result.err, "port " + std::to_string(held) + " ")) << shown(r);
  EXPECT_TRUE(Has(r.result.err, dir + "/" + std::to_string(held) + "/server.log")) << shown(r);
  for (int i : {1, 2, 3, 4, 5})
    EXPECT_TRUE(Eventually([&] { return !PortOpen(ports[i]); }, 10000, 50)) << "node " << ports[i] << " stopped";
  EXPECT_FALSE(FileExists(dir + "/pids"));
}

}  // namespace
}  // namespace velk::test
