// Cluster mode across real server processes: start-up checks, forming a
// cluster, failure detection and recovery, a hostile bus peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/cluster_nodes.h"
#include "support/http.h"
#include "support/resp.h"
#include "support/server.h"
#include "support/tls_certs.h"

namespace velk::test {
namespace {

// Runs real server processes and checks what they answer over client connections, what they log
// and which ports they hold. The single-node tests cover start-up, command replies and the nodes
// file. The cluster tests start from FormCluster, wait for every node to report "ok", and then
// kill nodes, restart them or send raw bytes to the bus. Effects that travel over the bus arrive
// late, so they are polled with Eventually and not asserted at once. Many command tables run on
// one connection against one node, so each row depends on the state left by the rows before it.
TEST(ClusterStartup, PortBounds) {
  // A base port above 55535 stops start-up.
  ExitResult r = RunServer({"-conf", "conf.yaml"}, kClusterYaml,
                           {{"NETWORK_PORT", "55536"}, {"NETWORK_BIND", "127.0.0.1"}});
  // The bus port is the base port plus 10000, so 55536 would need 65536, one past the largest TCP
  // port. The server has to exit by itself with status 1.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Server port number too high. Cluster communication port is 10,000 port "
                       "numbers higher than your Dudod port. Your port number must be lower than "
                       "55535."),
            std::string::npos)
      << r.out;
  // 55535 itself is accepted: the bus listens on 65535.
  if (!CanBind(55535) || !CanBind(65535)) GTEST_SKIP() << "ports 55535/65535 are taken here";
  // The directory, configuration and port are set by hand because this test needs one exact port.
  Node n;
  n.dir = MakeTempDir();
  WriteFile(n.dir + "/conf.yaml", kClusterYaml);
  n.port = 55535;
  // The result is not asserted, because a lost race for the port is no failure of the server. The
  // wait for the listening line below decides, and the log then tells a skip from a real failure.
  n.Start();
  // Another process may take either port between the check and the start.
  if (!n.proc.WaitForOutput("Bind: 127.0.0.1:55535, start listening", 5000)) {
    if (n.Log().find("could not create server TCP listening socket") != std::string::npos)
      GTEST_SKIP() << "a port was taken after the check: " << n.Log();
    FAIL() << n.Log();
  }
  // A bind that fails here shows that the bus holds 55535 + 10000 = 65535.
  EXPECT_FALSE(CanBind(65535));
}

TEST(ClusterStartup, NodesFileIsLockedAndCreated) {
  Node a;
  ASSERT_TRUE(a.Start()) << a.Log();
  std::string id = a.Str({"CLUSTER", "MYID"});
  // The identifier is compared with the log, the nodes file and a later reply, so it is read once
  // and kept.
  EXPECT_EQ(id.size(), 40u);
  EXPECT_NE(a.Log().find("No cluster configuration found, I'm " + id), std::string::npos);
  std::string conf = ReadFile(a.dir + "/node.conf");
  // With a start position of 0, rfind matches only at the very beginning, so the node's own line
  // has to come first in the file.
  EXPECT_EQ(conf.rfind(id + " ", 0), 0u) << conf;
  EXPECT_NE(conf.find("vars currentEpoch 0 lastVoteEpoch 0\n"), std::string::npos);

  // A second server on the same nodes file gives up; the first goes on.
  std::string other = MakeTempDir();
  WriteFile(other + "/conf.yaml", kClusterYaml);
  // The second server gets its own port and its own configuration directory, so the shared nodes
  // file is the one thing the two contend for. RunServer returns the exit status, which is why the
  // refusal can be checked as an ordinary result.
  ExitResult r = RunServer({"-conf", other + "/conf.yaml"}, "",
                           {{"NETWORK_PORT", std::to_string(ClusterPort())},
                            {"NETWORK_BIND", "127.0.0.1"},
                            {"CLUSTER_CONFIG_FILE", a.dir + "/node.conf"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Sorry, the cluster configuration file " + a.dir +
                       "/node.conf is already used by a different Cluster node."),
            std::string::npos)
      << r.out;
  // The first node has to answer with the same identifier after the second one gave up, so the
  // failed start has not disturbed it.
  EXPECT_EQ(a.Str({"CLUSTER", "MYID"}), id);
}

TEST(ClusterCommand, Errors) {
  Node a;
  ASSERT_TRUE(a.Start()) << a.Log();
  ServerProcess plain;
  ASSERT_TRUE(plain.Start());
  RespClient pc;
  ASSERT_TRUE(pc.Connect("127.0.0.1", plain.port));
  EXPECT_EQ(pc.Cmd({"CLUSTER", "INFO"}).str, "ERR This instance has cluster support disabled");

  // The test starts no server on this port. MEET still answers OK, as it begins a handshake
  // without waiting for its result.
  int dead = ClusterPort();
  // The order of the rows matters. The second MEET to the same port is refused because the first
  // has just been accepted, and "6 5" is refused because the row before it took slot 5.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"CLUSTER", "MEET", "127.0.0.1", "x"}, "ERR Invalid TCP base port specified: x"},
      {{"CLUSTER", "MEET", "127.0.0.1", "7000", "y"}, "ERR Invalid TCP bus port specified: y"},
      {{"CLUSTER", "MEET", "127.0.0.1", "0"}, "ERR Invalid node address specified: 127.0.0.1:0"},
      {{"CLUSTER", "MEET", "127.0.0.1", "70000"},
       "ERR Invalid node address specified: 127.0.0.1:70000"},
      {{"CLUSTER", "MEET", "not-an-ip", "7000"},
       "ERR Invalid node address specified: not-an-ip:7000"},
      {{"CLUSTER", "MEET", "127.0.0.1", std::to_string(dead)}, "OK"},
      {{"CLUSTER", "MEET", "127.0.0.1", std::to_string(dead)},
       "ERR Invalid node address specified: 127.0.0.1:" + std::to_string(dead)},
      {{"CLUSTER", "ADDSLOTS", "1", "2", "2"}, "ERR Slot 2 specified multiple times"},
      {{"CLUSTER", "ADDSLOTS", "16384"}, "ERR Invalid or out of range slot"},
      {{"CLUSTER", "ADDSLOTS", "-1"}, "ERR Invalid or out of range slot"},
      {{"CLUSTER", "ADDSLOTS", "5"}, "OK"},
      {{"CLUSTER", "ADDSLOTS", "6", "5"}, "ERR Slot 5 is already busy"},
      {{"CLUSTER", "NOSUCH"},
       "ERR Unknown subcommand or wrong number of arguments for 'NOSUCH'. Try CLUSTER HELP."},
      {{"CLUSTER", "MYID", "extra"},
       "ERR Unknown subcommand or wrong number of arguments for 'MYID'. Try CLUSTER HELP."},
  };
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  // The first argument after CLUSTER is printed on a mismatch, so a failing row can be found by
  // its subcommand.
  for (const Case& t : cases) EXPECT_EQ(c.Cmd(t.args).str, t.want) << t.args[1];
  std::string info = c.Cmd({"CLUSTER", "INFO"}).str;
  // Only slot 5 may count. The refused "1 2 2" must not leave slot 1 behind, and the refused "6 5"
  // must not leave slot 6, so a request is checked as a whole before any slot is taken.
  EXPECT_EQ(InfoField(info, "cluster_slots_assigned"), "1") << "failed ADDSLOTS assign nothing";
}

TEST(ClusterCommand, Subcommands) {
  Node a;
  ASSERT_TRUE(a.Start()) << a.Log();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  // The identifier is taken before the table runs, since rows below need it as an argument and the
  // hard reset at the end replaces it.
  std::string me = c.Cmd({"CLUSTER", "MYID"}).str;
  Reply help = c.Cmd({"CLUSTER", "help"});
  // The size is asserted before the elements are read, because index 46 is valid only in a reply
  // of 47 lines.
  ASSERT_EQ(help.elems.size(), 47u);
  EXPECT_EQ(help.elems[0].str,
            "CLUSTER <subcommand> [<arg> [value] [opt] ...]. Subcommands are:");
  EXPECT_EQ(help.elems[46].str, "    Prints this help.");
  // The rows form one sequence. The first BUMPEPOCH raises the epoch from 0 to 1 and the second
  // finds nothing to raise, which is also why SET-CONFIG-EPOCH 5 is refused. The row with -1 shows
  // that the range is checked before that rule. "DELSLOTS 2 2" changes nothing, so the next
  // DELSLOTS 2 succeeds and only the one after it finds the slot unassigned. FLUSHSLOTS and the
  // hard reset come last because they wipe this state.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"CLUSTER", "HELP", "x"},
       "ERR Unknown subcommand or wrong number of arguments for 'HELP'. Try CLUSTER HELP."},
      {{"CLUSTER", "BUMPEPOCH"}, "BUMPED 1"},
      {{"CLUSTER", "BUMPEPOCH"}, "STILL 1"},
      {{"CLUSTER", "SET-CONFIG-EPOCH", "5"}, "ERR Node config epoch is already non-zero"},
      {{"CLUSTER", "SET-CONFIG-EPOCH", "-1"}, "ERR Invalid config epoch specified: -1"},
      {{"CLUSTER", "SET-CONFIG-EPOCH", "x"}, "ERR value is not an integer or out of range"},
      {{"CLUSTER", "ADDSLOTS", "1", "2", "3"}, "OK"},
      {{"CLUSTER", "DELSLOTS", "2", "2"}, "ERR Slot 2 specified multiple times"},
      {{"CLUSTER", "DELSLOTS", "2"}, "OK"},
      {{"CLUSTER", "DELSLOTS", "2"}, "ERR Slot 2 is already unassigned"},
      {{"CLUSTER", "FORGET", "nobody"}, "ERR Unknow node nobody"},
      {{"CLUSTER", "FORGET", me}, "ERR I tried hard but I can't forget myself..."},
      {{"CLUSTER", "COUNT-FAILURE-REPORTS", "nobody"}, "ERR Unknow node nobody"},
      {{"CLUSTER", "COUNT-FAILURE-REPORTS", me}, ""},
      {{"CLUSTER", "REPLICAS", "nobody"}, "ERR Unknown node nobody"},
      {{"CLUSTER", "SAVECONFIG"}, "OK"},
      {{"CLUSTER", "RESET", "sideways"}, "ERR syntax error"},
      {{"CLUSTER", "FLUSHSLOTS"}, "OK"},
      {{"CLUSTER", "RESET", "HARD"}, "OK"},
  };
  for (const Case& t : cases) EXPECT_EQ(c.Cmd(t.args).str, t.want) << t.args[1];
  EXPECT_NE(c.Cmd({"CLUSTER", "MYID"}).str, me) << "a hard reset renames the node";
  // The epoch was 1 after BUMPEPOCH, so a value of 0 shows that the hard reset cleared it.
  EXPECT_EQ(InfoField(c.Cmd({"CLUSTER", "INFO"}).str, "cluster_my_epoch"), "0");
  EXPECT_EQ(c.Cmd({"CLUSTER", "SLOTS"}).elems.size(), 0u);
  // With no slot assigned, any key is refused, whichever slot it hashes to.
  EXPECT_EQ(c.Cmd({"SET", "k", "v"}).str, "CLUSTERDOWN Hash slot not served");
}

TEST(ClusterCommand, FreshNodeInfo) {
  Node a;
  ASSERT_TRUE(a.Start()) << a.Log();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
  // INFO is read before anything else is sent, while the message counters are still zero.
  std::string info = c.Cmd({"CLUSTER", "INFO"}).str;
  struct Want {
    const char* field;
    const char* value;
  } wants[] = {{"cluster_state", "fail"},          {"cluster_slots_assigned", "0"},
               {"cluster_known_nodes", "1"},       {"cluster_current_epoch", "0"},
               {"cluster_stats_messages_sent", "0"}, {"cluster_stats_messages_received", "0"}};
  for (const Want& w : wants) EXPECT_EQ(InfoField(info, w.field), w.value) << w.field;
  // The table above checks values by name. This also fixes the order of the first two fields and
  // their CRLF line ends.
  EXPECT_TRUE(info.starts_with("cluster_state:fail\r\ncluster_slots_assigned:0\r\n"));
  EXPECT_EQ(info.find("_ping_"), std::string::npos) << "no per-type lines while nothing moved";
  // HELLO 3 switches the connection to RESP3, where the node list comes as a verbatim string,
  // marked by the type '='. It has to precede CLUSTER NODES.
  ASSERT_TRUE(c.Cmd({"HELLO", "3"}).ok());
  Reply r = c.Cmd({"CLUSTER", "NODES"});
  EXPECT_EQ(r.type, '=');
  EXPECT_NE(r.str.find("myself,master - 0 0 0 connected"), std::string::npos) << r.str;
}

TEST(ClusterBus, FormsAndShares) {
  auto nodes = FormCluster();
  ASSERT_TRUE(AllState(nodes, "ok"));
  std::string info = nodes[1]->Str({"CLUSTER", "INFO"});
  EXPECT_EQ(InfoField(info, "cluster_slots_assigned"), "16384");
  EXPECT_EQ(InfoField(info, "cluster_known_nodes"), "3");
  EXPECT_EQ(InfoField(info, "cluster_size"), "3");
  // The number of pings and pongs depends on timing, so these two checks ask only that the field
  // has a value.
  EXPECT_NE(InfoField(info, "cluster_stats_messages_ping_sent"), "");
  EXPECT_NE(InfoField(info, "cluster_stats_messages_pong_received"), "");
  // Every node sees the others' slots and distinct epochs.
  std::string id2 = nodes[2]->Str({"CLUSTER", "MYID"});
  EXPECT_NE(LineOf(*nodes[0], id2).find(" master - "), std::string::npos);
  // The slot ranges close a node's line, so ends_with also proves that node 2 owns no further
  // range.
  EXPECT_TRUE(LineOf(*nodes[0], id2).ends_with(" 10923-16383")) << LineOf(*nodes[0], id2);

  Reply slots = nodes[1]->Cmd({"CLUSTER", "SLOTS"});
  // One entry per range: three entries mean that no node's slots are split.
  ASSERT_EQ(slots.elems.size(), 3u) << Show(slots);
  int64_t covered = 0;
  for (const Reply& r : slots.elems) {
    // An entry holds the first slot, the last slot and then the nodes serving them. Three elements
    // therefore mean a master without replicas.
    ASSERT_EQ(r.elems.size(), 3u);
    // Both ends are inclusive, hence the + 1: 10923 to 16383 gives 5461 slots. The sum has to
    // reach 16384.
    covered += r.elems[1].integer - r.elems[0].integer + 1;
    EXPECT_EQ(r.elems[2].elems[0].str, "127.0.0.1");
  }
  EXPECT_EQ(covered, 16384);

  // PUBLISH on one node reaches a subscriber on another.
  RespClient sub;
  ASSERT_TRUE(sub.Connect("127.0.0.1", nodes[2]->port));
  // The subscription is confirmed before the PUBLISH, as a message sent earlier would be lost and
  // the Read below would have nothing to return.
  ASSERT_TRUE(sub.Cmd({"SUBSCRIBE", "news"}).ok());
  // The reply counts subscribers on the publishing node only. It is 0 although the message is
  // delivered through node 2.
  EXPECT_EQ(nodes[0]->Cmd({"PUBLISH", "news", "hello"}).integer, 0);
  Reply m = sub.Read();
  EXPECT_EQ(Show(m), "[\"message\", \"news\", \"hello\"]");
}

TEST(ClusterBus, FailureDetectionAndRejoin) {
  auto nodes = FormCluster();
  ASSERT_TRUE(AllState(nodes, "ok"));
  // The identifiers are read while both nodes run, since a killed node can't be asked.
  std::string id0 = nodes[0]->Str({"CLUSTER", "MYID"});
  std::string id1 = nodes[1]->Str({"CLUSTER", "MYID"});
  nodes[0]->Kill();
  EXPECT_TRUE(Eventually([&] {
    // The comma and the trailing space select the confirmed mark. A node that is merely suspected
    // is listed as "fail?", which this does not match.
    return LineOf(*nodes[1], id0).find(",fail ") != std::string::npos &&
           LineOf(*nodes[2], id0).find(",fail ") != std::string::npos;
  }, kWaitMs, kClusterPollMs)) << LineOf(*nodes[1], id0);
  std::string quorum = "Marking node " + id0 + " as failing (quorum reached).";
  // Either survivor may be the one that gathers the quorum first, so the line is accepted from
  // either log.
  EXPECT_TRUE(nodes[1]->Log().find(quorum) != std::string::npos ||
              nodes[2]->Log().find(quorum) != std::string::npos);
  // One master of three left: the cluster is down there.
  nodes[1]->Kill();
  EXPECT_TRUE(Eventually([&] {
    return InfoField(nodes[2]->Str({"CLUSTER", "INFO"}), "cluster_state") == "fail";
  }, kWaitMs, kClusterPollMs));
  // Both come back with their nodes files and the cluster heals.
  ASSERT_TRUE(nodes[0]->Start()) << nodes[0]->Log();
  ASSERT_TRUE(nodes[1]->Start()) << nodes[1]->Log();
  // The restarted node has to load its old identity from its directory. With a new identifier it
  // would join as a stranger and the others would keep the dead entry.
  EXPECT_NE(nodes[0]->Log().find("Node configuration loaded, I'm " + id0), std::string::npos);
  EXPECT_EQ(nodes[1]->Str({"CLUSTER", "MYID"}), id1);
  EXPECT_TRUE(Eventually([&] { return AllConnected(nodes) && AllState(nodes, "ok"); }, 30000, kClusterPollMs));
  // Any form of the mark has to be gone here, "fail" as well as "fail?", so the search is for the
  // bare word.
  EXPECT_EQ(LineOf(*nodes[2], id0).find("fail"), std::string::npos) << LineOf(*nodes[2], id0);
}

TEST(ClusterBus, TlsBus) {
  CertFiles certs = MakeTestCerts(MakeTempDir(), "cluster");
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<int> tlsPorts;
  for (int i = 0; i < 2; i++) {
    auto n = std::make_unique<Node>();
    n->dir = MakeTempDir();
    WriteFile(n->dir + "/conf.yaml", kClusterYaml);
    n->port = FreePort();
    // Each node has two client ports, plain and TLS, chosen independently. Later checks tell them
    // apart by number, so the TLS ports are kept in their own list.
    int tls = ClusterPort();
    tlsPorts.push_back(tls);
    n->env = TlsNodeEnv(certs, tls);
    ASSERT_TRUE(n->Start()) << n->Log();
    nodes.push_back(std::move(n));
  }
  EXPECT_FALSE(CanBind(tlsPorts[0] + 10000)) << "the bus sits above the TLS port";
  // MEET is given the TLS port, because the bus port is derived from it by adding 10000.
  EXPECT_EQ(nodes[0]->Str({"CLUSTER", "MEET", "127.0.0.1", std::to_string(tlsPorts[1])}), "OK");
  ASSERT_TRUE(Eventually([&] { return AllConnected(nodes); }, kWaitMs, kClusterPollMs)) << nodes[0]->Log();
  // A plain client sees the plain ports; the bus port follows the TLS one.
  std::string id1 = nodes[1]->Str({"CLUSTER", "MYID"});
  EXPECT_NE(LineOf(*nodes[0], id1).find("127.0.0.1:" + std::to_string(nodes[1]->port) + "@" +
                                       std::to_string(tlsPorts[1] + 10000)),
            std::string::npos)
      << LineOf(*nodes[0], id1);
  // Redirections name the plain port to a plain client.
  std::vector<std::string> all = {"CLUSTER", "ADDSLOTS"};
  // Node 0 takes all 16384 slots, so any key asked of node 1 has to be redirected.
  for (int s = 0; s < 16384; s++) all.push_back(std::to_string(s));
  ASSERT_EQ(nodes[0]->Str(all), "OK");
  std::string owner = "127.0.0.1:" + std::to_string(nodes[0]->port);
  // Node 1 learns the new owner over the bus, so its answer is polled until the redirection
  // appears.
  EXPECT_TRUE(Eventually([&] { return nodes[1]->Str({"GET", "foo"}) == "MOVED 12182 " + owner; }, kWaitMs, kClusterPollMs))
      << nodes[1]->Str({"GET", "foo"});
  Reply slots = nodes[1]->Cmd({"CLUSTER", "SLOTS"});
  // One owner of an unbroken range gives a single entry. The port read from it below has to be the
  // plain one, as this client is plain.
  ASSERT_EQ(slots.elems.size(), 1u) << Show(slots);
  EXPECT_EQ(slots.elems[0].elems[2].elems[1].integer, nodes[0]->port);
}

TEST(ClusterRouting, Redirections) {
  ServerProcess plain;
  ASSERT_TRUE(plain.Start());
  RespClient pc;
  ASSERT_TRUE(pc.Connect("127.0.0.1", plain.port));
  EXPECT_EQ(pc.Cmd({"ASKING"}).str, "ERR This instance has cluster support disabled");
  EXPECT_EQ(pc.Cmd({"READONLY"}).str, "ERR This instance has cluster support disabled");
  EXPECT_EQ(pc.Cmd({"READWRITE"}).str, "OK");

  Node lone;
  ASSERT_TRUE(lone.Start()) << lone.Log();
  EXPECT_EQ(lone.Str({"SET", "foo", "1"}), "CLUSTERDOWN Hash slot not served");
  EXPECT_EQ(lone.Str({"PING"}), "PONG") << "keyless commands are never redirected";
  // Only the text between the braces is hashed, so this is the slot of "user1000" alone.
  EXPECT_EQ(lone.Cmd({"CLUSTER", "KEYSLOT", "{user1000}.following"}).integer, 3443);

  auto nodes = FormCluster();
  ASSERT_TRUE(AllState(nodes, "ok"));
  // foo is slot 12182 (node 2), bar slot 5061 (node 0).
  std::string owner = "127.0.0.1:" + std::to_string(nodes[2]->port);
  // All rows go to node 0. bar is served there and foo is not. "MSET bar foo" spans two slots and
  // is refused outright, while {foo}a and {foo}b share the slot of foo and are redirected like a
  // single key. SET bar has to come before GET and RENAME, which need the key.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"SET", "foo", "1"}, "MOVED 12182 " + owner},
      {{"GET", "foo"}, "MOVED 12182 " + owner},
      {{"SET", "bar", "1"}, "OK"},
      {{"GET", "bar"}, "1"},
      {{"MSET", "bar", "1", "foo", "2"}, "CROSSSLOT Keys in request don't hash to the same slot"},
      {{"MSET", "{foo}a", "1", "{foo}b", "2"}, "MOVED 12182 " + owner},
      {{"RENAME", "bar", "bar"}, "OK"},
      {{"READONLY"}, "OK"},
      {{"ASKING"}, "OK"},
  };
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", nodes[0]->port));
  for (const Case& t : cases) EXPECT_EQ(c.Cmd(t.args).str, t.want) << t.args[0];
  // A transaction touching two slots: EXEC answers CROSSSLOT and discards.
  EXPECT_EQ(c.Cmd({"MULTI"}).str, "OK");
  EXPECT_EQ(c.Cmd({"SET", "bar", "2"}).str, "QUEUED");
  EXPECT_EQ(c.Cmd({"SET", "{bar}x", "2"}).str, "QUEUED");
  // The redirection is given while the transaction is being queued, and it marks the transaction
  // as failed.
  EXPECT_EQ(c.Cmd({"GET", "foo"}).str, "MOVED 12182 " + owner);
  EXPECT_EQ(c.Cmd({"EXEC"}).str, "EXECABORT Transaction discarded because of previous errors.");
  // bar still holds 1 from the table above, so the SET that was queued for it never ran.
  EXPECT_EQ(c.Cmd({"GET", "bar"}).str, "1");
  // The owner serves the key.
  EXPECT_EQ(nodes[2]->Str({"SET", "foo", "x"}), "OK");
  // With two masters gone the cluster is down, also for owned slots.
  nodes[1]->Kill();
  nodes[2]->Kill();
  EXPECT_TRUE(Eventually([&] { return nodes[0]->Str({"GET", "bar"}) == "CLUSTERDOWN The cluster is down"; }, kWaitMs, kClusterPollMs));
}

// Raw bytes to a bus port.
void SendToBus(int busPort, const std::string& bytes) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(busPort));
  // A refused connection is passed over without an error, so callers judge the outcome by the
  // state of the node. For an empty string the link is opened and closed with no byte sent.
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!write(s, bytes.data(), bytes.size());
    // The link stays up a moment so the node reads the bytes on an open
    // link, unless it drops them first.
    pollfd p{s, POLLIN, 0};
    // The wait ends early when the node closes the link or sends something, and after 20 ms
    // otherwise.
    poll(&p, 1, 20);
  }
  close(s);
}

TEST(ClusterBus, HostileBytesOnTheBus) {
  auto nodes = FormCluster();
  ASSERT_TRUE(AllState(nodes, "ok"));
  int bus = nodes[0]->port + 10000;
  // The fixed seed gives the same byte sequences on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Builds a frame whose announced length need not match its body. The length goes out lowest byte
  // first: 100000 is 0x186A0 and becomes A0 86 01 00.
  auto frame = [](uint32_t len, const std::string& body) {
    std::string f = "RCmb";
    for (int i = 0; i < 4; i++) f.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
    return f + body;
  };
  // These cover a header cut short at several points, a length of zero, a body shorter than
  // announced, the largest 32-bit length, and another protocol altogether.
  std::vector<std::string> attacks = {
      "", "R", "RCm", "RCmb", frame(0, ""), frame(5, "abc"), frame(0xffffffffu, "xx"),
      frame(100000, std::string(5000, 'A')), "GET / HTTP/1.1\r\n\r\n",
  };
  // Each round adds the same random body twice, once behind a header with the right length, so
  // that it gets past the framing, and once bare.
  for (int i = 0; i < 40; i++) {
    std::string body(rng() % 3000, '\0');
    for (char& ch : body) ch = static_cast<char>(rng());
    attacks.push_back(frame(static_cast<uint32_t>(body.size()), body));
    attacks.push_back(body);
  }
  for (const std::string& a : attacks) SendToBus(bus, a);
  EXPECT_EQ(nodes[0]->Str({"PING"}), "PONG");
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(kill(nodes[0]->proc.pid, 0), 0) << "still running";
  // Three node time-outs with nothing to happen: no node may be failed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(AllState(nodes, "ok"));
  EXPECT_TRUE(AllConnected(nodes));
}

// Handshakes in progress take bus descriptors, not the clients' share of
// the client limit.
TEST(ClusterBus, HandshakesLeaveClientsTheirShare) {
  Node n;
  n.env = {{"NETWORK_MAX_CLIENTS", "8"}};
  // The long node time-out keeps the ten handshakes below pending while the clients connect.
  ASSERT_TRUE(n.Start("Cluster:\n  ClusterEnabled: \"yes\"\n  ClusterNodeTimeout: 60000\n")) << n.proc.Stderr();
  RespClient admin;
  ASSERT_TRUE(admin.Connect("127.0.0.1", n.port));
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(admin.Cmd({"CLUSTER", "MEET", "127.0.0.1", std::to_string(ClusterPort())}).str, "OK") << i;
  std::string nodes = admin.Cmd({"CLUSTER", "NODES"}).str;
  // One line for the node itself and one for each of the ten handshakes.
  EXPECT_EQ(std::count(nodes.begin(), nodes.end(), '\n'), 11) << nodes;
  std::vector<std::unique_ptr<RespClient>> clients;
  // Six clients and the admin connection make 7, within the limit of 8. If the ten handshakes
  // counted as clients, they would exhaust the limit by themselves.
  for (int i = 0; i < 6; i++) {
    clients.push_back(std::make_unique<RespClient>());
    ASSERT_TRUE(clients.back()->Connect("127.0.0.1", n.port));
    EXPECT_EQ(clients.back()->Cmd({"PING"}).str, "PONG") << "client " << i;
  }
}

// How many of `fds` the peer closes (end of stream or reset) within `ms`.
size_t CountClosedByPeer(const std::vector<int>& fds, int ms) {
  // Remembers which descriptors were already counted, so that none is counted twice.
  std::vector<bool> closed(fds.size(), false);
  size_t n = 0;
  Eventually([&] {
    for (size_t i = 0; i < fds.size(); i++) {
      char b;
      // The 1 stands in for a closed descriptor and skips the recv. An open, silent link gives
      // EAGAIN and stays uncounted, and so does one that delivers a byte.
      ssize_t r = closed[i] ? 1 : recv(fds[i], &b, 1, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        closed[i] = true;
        n++;
      }
    }
    return n == fds.size();
  }, ms, 50);
  // Eventually's own result is not used: on a time-out the partial count is returned, and the
  // caller compares it with what it expected.
  return n;
}

// Silent connections to the bus are bounded in number and closed when no
// frame comes, so they cannot take the descriptors the clients need; a
// listener out of descriptors pauses and says so once a second instead of
// spinning. The server may hold 160 descriptors, and takes as many clients
// as its hard limit allows (maxclients 0), more than it can hold.
TEST(ClusterBus, SilentLinksLeaveClientsTheirDescriptors) {
  std::string wrapper = MakeTempDir() + "/run.sh";
  // The exec keeps the process ID, so signals sent to the started process reach the server and not
  // a shell. The soft limit is 160 and the hard limit 4096.
  WriteFile(wrapper, "#!/bin/sh\nexec prlimit --nofile=160:4096 " + std::string(VELK_SERVER_BIN) + " \"$@\"\n");
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  Node n;
  n.proc.bin = wrapper;
  // Taken before the start, so the elapsed time covers the whole log that is counted at the end.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(n.Start("Cluster:\n  ClusterEnabled: \"yes\"\n  ClusterNodeTimeout: 2000\n")) << n.proc.Stderr();
  int bus = n.port + 10000;
  // Failed dials are left out, so the size of the result tells how many connections were made.
  auto dialAll = [](int port, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; i++)
      if (int fd = Dial(port); fd >= 0) fds.push_back(fd);
    return fds;
  };
  auto closeAll = [](std::vector<int>& fds) {
    for (int fd : fds) close(fd);
    fds.clear();
  };

  // More silent bus connections than the server has descriptors.
  std::vector<int> silent = dialAll(bus, 300);
  ASSERT_EQ(silent.size(), 300u);
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", n.port));
  EXPECT_EQ(c.Cmd({"PING"}).str, "PONG") << "a client is served beside them";
  c.Close();
  EXPECT_EQ(CountClosedByPeer(silent, 15000), silent.size()) << "the server closes them all";
  closeAll(silent);
  // This has to be checked here, as the next phase uses up the descriptors on purpose.
  EXPECT_FALSE(Has(n.Log(), "too many open files")) << "the bus keeps to its share";

  // Clients take every descriptor the silent bus links leave: the client
  // listener pauses, and accepts again once they are gone.
  silent = dialAll(bus, 60);
  // 200 connections are more than the 160 descriptors, even without the silent links.
  std::vector<int> clients = dialAll(n.port, 200);
  EXPECT_TRUE(n.proc.WaitForOutput("Accepting client connection: ")) << "out of descriptors";
  EXPECT_EQ(CountClosedByPeer(silent, 15000), silent.size());
  closeAll(silent);
  closeAll(clients);
  // Every attempt uses a new client, because a connection made during the pause says nothing about
  // a listener that has resumed.
  EXPECT_TRUE(Eventually([&] {
    RespClient late;
    return late.Connect("127.0.0.1", n.port) && late.Cmd({"PING"}).str == "PONG";
  })) << "accepting again";
  // At most a line a second from each listener.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string log = n.Log();
  size_t lines = 0;
  for (const char* line : {"Accepting client connection: ", "Error accepting cluster node: "})
    for (size_t p = 0; (p = log.find(line, p)) != std::string::npos; p++) lines++;
  // Two listeners with one line a second each, plus one second of slack for the partial second: a
  // run of 30 seconds allows 2 * 31 = 62 lines.
  EXPECT_LE(lines, static_cast<size_t>(2 * (secs + 1))) << log.substr(0, 3000);
}

}  // namespace
}  // namespace velk::test
