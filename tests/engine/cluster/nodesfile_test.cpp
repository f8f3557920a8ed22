// The nodes file: writing, reading back, padding and format errors.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/server.h"
#include "engine/cluster/cluster_fixture.h"

namespace velk::engine::test {
namespace {

// Checks the text form of cluster state in both directions. Node lines are generated from the
// fixture's cs and compared with literals, or saved to a file in a temporary directory and loaded
// into a second clusterState whose nodes, slots and epochs must match. The parser is also fed
// handwritten text through Load, without a file, to pin which input it rejects and which it
// tolerates. The last tests take the config lock from two states and show that it outlives saves.
std::string slurpNodesFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// googletest builds a new fixture object for each test, so dir and path are fresh and one test's
// file or lock cannot reach another.
struct NodesFile : ClusterFixture {
  std::string dir = velk::test::MakeTempDir();
  std::string path = dir + "/node.conf";
  void SetUp() override {
    ClusterFixture::SetUp();
    // Set after the base SetUp, so that clusterSaveConfig writes into the temporary directory.
    cs->configFile = path;
  }
  // A fresh state loaded from `text`.
  std::unique_ptr<clusterState> Load(const std::string& text, int* rc) {
    auto st = std::make_unique<clusterState>();
    // The clock is installed before parsing, so the loaded state runs on the fixture's fake time.
    st->clock = [] { return fakeNow; };
    *rc = ParseClusterConfig(*st, text);
    return st;
  }
};

TEST_F(NodesFile, FlagWords) {
  // Several flags join with commas, and PFAIL prints as "fail?" beside "fail". MEET and MIGRATE_TO
  // have no word, so a node carrying just those prints "noflags" although its flags are not zero.
  struct Case {
    int flags;
    const char* want;
  } cases[] = {
      {0, "noflags"},
      {CLUSTER_NODE_MYSELF | CLUSTER_NODE_MASTER, "myself,master"},
      {CLUSTER_NODE_SLAVE | CLUSTER_NODE_PFAIL | CLUSTER_NODE_FAIL, "slave,fail?,fail"},
      {CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_NOADDR | CLUSTER_NODE_NOFAILOVER,
       "handshake,noaddr,nofailover"},
      {CLUSTER_NODE_MEET | CLUSTER_NODE_MIGRATE_TO, "noflags"},
  };
  for (const Case& c : cases) {
    std::string s;
    representClusterNodeFlags(&s, static_cast<uint16_t>(c.flags));
    EXPECT_EQ(s, c.want) << c.flags;
  }
}

TEST_F(NodesFile, NodeLineFormat) {
  cs->myself->ip = "10.0.0.1";
  cs->myself->port = 6359;
  cs->myself->cport = 16359;
  cs->myself->configEpoch = 1;
  // Slots 0 to 5461 are consecutive and must fold into "0-5461", while 16000 stands alone and
  // prints as a single number.
  for (int s = 0; s <= 5461; s++) clusterAddSlot(*cs, cs->myself, s);
  clusterAddSlot(*cs, cs->myself, 16000);
  clusterNode* b = AddNode('b', CLUSTER_NODE_MASTER, 5462, 10922);
  b->pong_received = 900;
  b->configEpoch = 2;
  clusterNode* c = AddNode('c', CLUSTER_NODE_SLAVE);
  c->slaveof = cs->myself;
  // Open slots come after the owned ranges in brackets: "->-" names the node a slot migrates to,
  // "<-" the one it is imported from. Slot 5461 therefore shows up twice, in the range and in
  // brackets.
  cs->migrating_slots_to[5461] = b;
  cs->importing_slots_from[12000] = c;
  EXPECT_EQ(clusterGenNodeDescription(*cs, cs->myself, false),
            Name('m') + " 10.0.0.1:6359@16359 myself,master - 0 0 1 connected 0-5461 16000 [5461->-" +
                Name('b') + "] [12000-<-" + Name('c') + "]");
  EXPECT_EQ(clusterGenNodeDescription(*cs, b, false),
            Name('b') + " 127.0.0.1:7098@17098 master - 0 900 2 disconnected 5462-10922");
  EXPECT_EQ(clusterGenNodeDescription(*cs, c, false),
            Name('c') + " 127.0.0.1:7099@17099 slave " + Name('m') + " 0 0 0 disconnected");
  // With the last argument true, pport takes the place of the client port; the bus port after "@"
  // stays 17099.
  c->pport = 1234;
  EXPECT_NE(clusterGenNodeDescription(*cs, c, true).find(":1234@17099"), std::string::npos);
}

TEST_F(NodesFile, SaveThenLoadRoundTrips) {
  cs->myself->ip = "127.0.0.1";
  cs->myself->port = 7000;
  cs->myself->cport = 17000;
  cs->currentEpoch = 7;
  cs->lastVoteEpoch = 3;
  clusterAddSlot(*cs, cs->myself, 0);
  clusterNode* b = AddNode('b', CLUSTER_NODE_MASTER, 100, 200);
  b->configEpoch = 5;
  // Zero flags are written as "noflags", and that word must load back as zero.
  clusterNode* c = AddNode('c', 0);
  c->slaveof = b;
  // The replica link is kept on both sides, slaveof and the master's list. The file names just the
  // master, so loading has to rebuild the list, which numslaves checks below.
  clusterNodeAddSlave(b, c);
  AddNode('h', CLUSTER_NODE_HANDSHAKE);
  cs->migrating_slots_to[0] = b;
  cs->importing_slots_from[150] = c;
  ASSERT_TRUE(clusterSaveConfig(*cs).ok());
  std::string text = slurpNodesFile(path);
  EXPECT_EQ(text.find(Name('h')), std::string::npos) << "handshake nodes are not saved";
  EXPECT_NE(text.find(Name('c') + " 127.0.0.1:7099@17099 noflags " + Name('b')), std::string::npos);
  EXPECT_TRUE(text.ends_with("vars currentEpoch 7 lastVoteEpoch 3\n"));

  auto st = std::make_unique<clusterState>();
  st->clock = [] { return fakeNow; };
  // A separate file, so that saving the loaded state does not overwrite the one it was read from.
  st->configFile = dir + "/copy.conf";
  ASSERT_EQ(clusterLoadConfig(*st, path), 0);
  ASSERT_NE(st->myself, nullptr);
  EXPECT_EQ(st->myself->name, Name('m'));
  EXPECT_EQ(st->currentEpoch, 7u);
  EXPECT_EQ(st->lastVoteEpoch, 3u);
  clusterNode* lb = clusterLookupNode(*st, Name('b'));
  clusterNode* lc = clusterLookupNode(*st, Name('c'));
  ASSERT_TRUE(lb && lc);
  EXPECT_EQ(lc->flags, 0);
  EXPECT_EQ(lc->slaveof, lb);
  EXPECT_EQ(lb->numslaves, 1);
  // Both ends of the range count: 100 to 200 is 101 slots.
  EXPECT_EQ(lb->numslots, 101);
  EXPECT_EQ(st->slots[150], lb);
  EXPECT_EQ(st->migrating_slots_to[0], lb);
  EXPECT_EQ(st->importing_slots_from[150], lc);
  EXPECT_EQ(clusterGenNodesDescription(*st, CLUSTER_NODE_HANDSHAKE, false),
            clusterGenNodesDescription(*cs, CLUSTER_NODE_HANDSHAKE, false));
  ASSERT_TRUE(clusterSaveConfig(*st).ok());
  EXPECT_EQ(slurpNodesFile(st->configFile).size(), text.size());
}

TEST_F(NodesFile, ShorterSaveReplacesALongerFile) {
  // The old content is longer than the new text, so any leftover tail or padding would break the
  // exact comparison below.
  velk::test::WriteFile(path, std::string(10000, 'x'));
  ASSERT_TRUE(clusterSaveConfig(*cs).ok());
  std::string text = slurpNodesFile(path);
  EXPECT_EQ(text, clusterGenNodesDescription(*cs, CLUSTER_NODE_HANDSHAKE, false) +
                      "vars currentEpoch 0 lastVoteEpoch 0\n");
}

TEST_F(NodesFile, SaveReportsOpenFailure) {
  // The parent directory does not exist, so no file can be created there and the save must return
  // an error.
  cs->configFile = dir + "/missing-dir/node.conf";
  EXPECT_FALSE(clusterSaveConfig(*cs).ok());
}

TEST_F(NodesFile, LoadAnswersNoConfiguration) {
  auto st = std::make_unique<clusterState>();
  // An absent file and an empty one give the same answer, -1, and not a format error.
  EXPECT_EQ(clusterLoadConfig(*st, dir + "/absent.conf"), -1);
  velk::test::WriteFile(path, "");
  EXPECT_EQ(clusterLoadConfig(*st, path), -1);
}

TEST_F(NodesFile, FormatErrors) {
  // The eight fields a node line must have; slot fields are appended after them. A trailing blank
  // thus makes an empty ninth field, and a doubled blank an empty field in the middle, both
  // corrupt.
  const std::string me = Name('m') + " 127.0.0.1:7000@17000 myself,master - 0 0 0 connected";
  struct Case {
    const char* what;
    std::string text;
    int want;
  } cases[] = {
      {"two blanks before the master", Name('m') + " 127.0.0.1:7000@17000 myself,master  - 0 0 0 connected\n", CONFIG_LOAD_CORRUPT},
      {"seven fields", Name('m') + " 127.0.0.1:7000@17000 myself,master - 0 0 0\n", CONFIG_LOAD_CORRUPT},
      {"address without colon", Name('m') + " 127.0.0.1@17000 myself,master - 0 0 0 connected\n", CONFIG_LOAD_CORRUPT},
      {"port not a number", Name('m') + " 127.0.0.1:x@17000 myself,master - 0 0 0 connected\n", CONFIG_LOAD_CORRUPT},
      {"epoch not a number", Name('m') + " 127.0.0.1:7000@17000 myself,master - 0 0 e connected\n", CONFIG_LOAD_CORRUPT},
      {"slot out of range", me + " 16384\n", CONFIG_LOAD_CORRUPT},
      {"range with two dashes", me + " 1-2-3\n", CONFIG_LOAD_CORRUPT},
      {"empty slot field", me + " \n", CONFIG_LOAD_CORRUPT},
      {"open slot without name", me + " [5->-]\n", CONFIG_LOAD_CORRUPT},
      {"open slot out of range", me + " [16384->-" + Name('b') + "]\n", CONFIG_LOAD_CORRUPT},
      {"vars without value", me + "\nvars currentEpoch\n", CONFIG_LOAD_CORRUPT},
      {"vars not a number", me + "\nvars currentEpoch -1 lastVoteEpoch 0\n", CONFIG_LOAD_CORRUPT},
      {"no myself", Name('b') + " 127.0.0.1:7000@17000 master - 0 0 0 connected\n", CONFIG_LOAD_CORRUPT},
      {"unknown flag", Name('m') + " 127.0.0.1:7000@17000 myself,boss - 0 0 0 connected\n", CONFIG_LOAD_UNKNOWN_FLAG},
      {"good", me + " 0-10 [11-<-" + Name('b') + "]\nvars currentEpoch 1 lastVoteEpoch 0\n", CONFIG_LOAD_OK},
  };
  for (const Case& c : cases) {
    // Starts at a value that none of the cases expects.
    int rc = -1;
    auto st = Load(c.text, &rc);
    EXPECT_EQ(rc, c.want) << c.what;
  }
}

TEST_F(NodesFile, LenientReadings) {
  int rc;
  // Letter case of flag words, no "@", reversed range, unknown variables.
  auto st = Load(Name('m') + " 10.0.0.9:6359 Myself,MASTER - 0 0 4 connected 5-3 7\n"
                 "vars currentEpoch 2 color blue lastVoteEpoch 1\n",
                 &rc);
  ASSERT_EQ(rc, CONFIG_LOAD_OK);
  EXPECT_EQ(st->myself->flags, CLUSTER_NODE_MYSELF | CLUSTER_NODE_MASTER);
  // Without "@" the bus port is derived from the client port: 6359 + 10000 = 16359.
  EXPECT_EQ(st->myself->cport, 16359);
  // The reversed range 5-3 adds no slots and is no error, which leaves slot 7 alone.
  EXPECT_EQ(st->myself->numslots, 1);
  EXPECT_EQ(st->currentEpoch, 2u);
  EXPECT_EQ(st->lastVoteEpoch, 1u);
  // An IPv6 address: the port is after the last colon.
  st = Load(Name('m') + " ::1:6359@16359 myself,master - 0 0 0 connected\n", &rc);
  ASSERT_EQ(rc, CONFIG_LOAD_OK);
  // Splitting at the first colon would leave the address empty.
  EXPECT_EQ(st->myself->ip, "::1");
  EXPECT_EQ(st->myself->port, 6359);
  EXPECT_EQ(st->myself->cport, 16359);
}

TEST_F(NodesFile, LongLineReadsWhole) {
  // Every other slot leaves no neighbours to fold, so 8192 separate numbers make the line very
  // long.
  for (int s = 0; s < CLUSTER_SLOTS; s += 2) clusterAddSlot(*cs, cs->myself, s);
  std::string line = clusterGenNodeDescription(*cs, cs->myself, false);
  ASSERT_GT(line.size(), 4096u);
  int rc;
  auto st = Load(line + "\n", &rc);
  ASSERT_EQ(rc, CONFIG_LOAD_OK);
  EXPECT_EQ(st->myself->numslots, CLUSTER_SLOTS / 2);
  // Slot 16382 is the last number on the line, so finding it shows that the tail was read too.
  EXPECT_TRUE(clusterNodeGetSlotBit(st->myself, CLUSTER_SLOTS - 2));
}

TEST_F(NodesFile, LockIsExclusive) {
  ASSERT_EQ(clusterLockConfig(*cs, path), 0);
  clusterState other;
  // Both states live in one process, so the lock must conflict between separate opens; classic
  // fcntl record locks, owned by the process, would not.
  EXPECT_EQ(clusterLockConfig(other, path), -1);
  // A failed attempt must leave no descriptor behind in the state.
  EXPECT_FALSE(other.cluster_config_file_lock_fd.valid());
}

// A save replaces the nodes file; the lock, on a file of its own, stays.
TEST_F(NodesFile, LockHoldsAcrossSaves) {
  ASSERT_EQ(clusterLockConfig(*cs, path), 0);
  // Saving twice also covers replacing a file that an earlier save under the same lock has
  // written.
  ASSERT_TRUE(clusterSaveConfig(*cs).ok());
  ASSERT_TRUE(clusterSaveConfig(*cs).ok());
  clusterState other;
  EXPECT_EQ(clusterLockConfig(other, path), -1);
  EXPECT_TRUE(std::filesystem::is_regular_file(path + ".lock"));
  EXPECT_EQ(slurpNodesFile(path), clusterGenNodesDescription(*cs, CLUSTER_NODE_HANDSHAKE, false) +
                                       "vars currentEpoch 0 lastVoteEpoch 0\n");
}

}  // namespace
}  // namespace velk::engine::test
