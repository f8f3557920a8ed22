// A master with replicas while a slowed background save runs: keys that
// expire during the save, and saves that stop before their end while a
// replica waits for them.
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using SaveEnv = std::vector<std::pair<std::string, std::string>>;
using Words = std::vector<std::string>;

// Syncs of a slowed save on a busy machine may take long.
constexpr int kSaveSyncWaitMs = 60000;

// Sends every command in one write and reads every reply; false when one
// did not arrive or was an error.
bool Pipeline(RespClient& c, const std::vector<Words>& cmds) {
  for (const Reply& r : c.Pipeline(cmds))
    if (!r.ok() || r.isError()) return false;
  return true;
}

// `n` keys "<prefix><i>" with values of `size` bytes and, unless 0, a
// time to live of `ttlSec` seconds.
bool FillKeys(RespClient& c, const std::string& prefix, int n, size_t size, int ttlSec) {
  const std::string value(size, 'v');
  for (int from = 0; from < n; from += 1000) {
    std::vector<Words> batch;
    for (int i = from; i < n && i < from + 1000; i++) {
      Words w{"SET", prefix + std::to_string(i), value};
      if (ttlSec > 0) w.insert(w.end(), {"EX", std::to_string(ttlSec)});
      batch.push_back(std::move(w));
    }
    if (!Pipeline(c, batch)) return false;
  }
  return true;
}

// The stream offset ROLE reports: the master's, or what a connected
// replica processed (-1 while it is not connected).
int64_t StreamOffset(RespClient& c) {
  Reply r = c.Cmd({"ROLE"});
  if (r.elems.size() == 3 && r.elems[0].str == "master") return r.elems[1].integer;
  if (r.elems.size() == 5 && r.elems[3].str == "connected") return r.elems[4].integer;
  return -1;
}

bool SameOffset(RespClient& a, RespClient& b) {
  int64_t want = StreamOffset(a);
  return want >= 0 && StreamOffset(b) == want;
}

bool Saving(RespClient& c) { return InfoField(c, "rdb_bgsave_in_progress") == "1"; }

// A key rendered by its serialized value, or its absence.
std::string Dumped(RespClient& c, const std::string& key) { return Show(c.Cmd({"DUMP", key})); }

struct SaveReplicas : ::testing::Test {
  ServerProcess master;
  RespClient m;

  void StartMaster(const std::string& saverDelayUs) {
    ASSERT_TRUE(master.Start("", SaveEnv{{"RDB_COMPRESSION", "no"}, {"VELK_TEST_SAVER_DELAY_US", saverDelayUs}}))
        << master.Stderr();
    ASSERT_TRUE(m.Connect("127.0.0.1", master.port));
  }
  // Starts `p` as a replica of `of`, with `env` added. No server compresses,
  // so that DUMP renders equal values alike.
  static void StartReplica(ServerProcess& p, RespClient& c, int of, SaveEnv env = {}) {
    env.push_back({"REPLICA_OF", "127.0.0.1 " + std::to_string(of)});
    env.push_back({"RDB_COMPRESSION", "no"});
    ASSERT_TRUE(p.Start("", env)) << p.Stderr();
    ASSERT_TRUE(c.Connect("127.0.0.1", p.port));
  }
  // Waits until `c`'s link is up and it processed the whole stream of `up`.
  static void Settle(RespClient& up, RespClient& c, const ServerProcess& p) {
    ASSERT_TRUE(Eventually([&] { return SameOffset(up, c); }, kSaveSyncWaitMs)) << p.Stdout();
  }
};

// Commands whose outcome depends on source keys that expired after the cut
// of a running save. The master removes such a key and sends its DEL before
// the command, as it would without a save, so the replica (which never
// expires keys itself) computes the same destination; the file still holds
// the sources as they were at the cut.
TEST_F(SaveReplicas, KeysExpiredDuringASaveAreRemovedOnTheMasterAndItsReplica) {
  StartMaster("150");
  ServerProcess rp;
  RespClient r;
  StartReplica(rp, r, master.port);
  Settle(m, r, rp);
  // Keys that keep the save busy for seconds and, with their long times to
  // live, make the active expiry cycle unlikely to pick the sources first.
  ASSERT_TRUE(FillKeys(m, "f:", 40000, 16, 100000));
  const std::vector<Words> sources = {
      {"RPUSH", "src:list", "c", "a", "b"},
      {"RPUSH", "ids", "1", "2", "3"},
      {"MSET", "w:1", "3", "w:2", "2", "w:3", "1", "o:1", "one", "o:2", "two", "o:3", "three"},
      {"SET", "src:bits", "\xff\x0f"},
      {"GEOADD", "src:geo", "13.361389", "38.115556", "Palermo", "15.087269", "37.502669", "Catania"},
  };
  ASSERT_TRUE(Pipeline(m, sources));
  // Destinations that exist, so that an empty result is a change too.
  const Words dsts = {"dst:alpha", "dst:limit", "dst:by", "dst:get", "dst:bitop", "dst:geo"};
  std::vector<Words> olds;
  for (const std::string& k : dsts) olds.push_back({"SET", k, "old"});
  ASSERT_TRUE(Pipeline(m, olds));
  const Words expiring = {"src:list", "w:1", "w:2", "w:3", "o:1", "o:2", "o:3", "src:bits", "src:geo"};
  std::vector<Words> ttls;
  for (const std::string& k : expiring) ttls.push_back({"PEXPIRE", k, "200"});
  ASSERT_TRUE(Pipeline(m, ttls));
  ASSERT_EQ(Show(m.Cmd({"BGSAVE"})), "Background saving started");
  ASSERT_EQ(Show(m.Cmd({"SET", "after:cut", "v"})), "OK");
  // Past the sources' time to live: nothing to wait for but the clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(Saving(m));
  const std::vector<Words> stores = {
      {"SORT", "src:list", "ALPHA", "STORE", "dst:alpha"},
      {"SORT", "src:list", "ALPHA", "LIMIT", "0", "2", "STORE", "dst:limit"},
      {"SORT", "ids", "BY", "w:*", "STORE", "dst:by"},
      {"SORT", "ids", "BY", "nosort", "GET", "#", "GET", "o:*", "STORE", "dst:get"},
      {"BITOP", "OR", "dst:bitop", "src:bits"},
      {"GEOSEARCHSTORE", "dst:geo", "src:geo", "FROMLONLAT", "15", "37", "BYRADIUS", "500", "km", "ASC"},
  };
  for (const Words& cmd : stores) ASSERT_FALSE(m.Cmd(cmd).isError()) << cmd[0];
  ASSERT_TRUE(Saving(m)) << "the commands ran during the save";
  Settle(m, r, rp);
  for (const std::string& k : dsts) EXPECT_EQ(Dumped(m, k), Dumped(r, k)) << k;
  for (const std::string& k : expiring) EXPECT_EQ(Dumped(m, k), Dumped(r, k)) << k;
  EXPECT_EQ(m.Cmd({"DBSIZE"}).integer, r.Cmd({"DBSIZE"}).integer);

  // The file holds the keys of the cut, expired since or not, and nothing
  // made after it.
  ASSERT_TRUE(Eventually([&] { return !Saving(m); }, kSaveSyncWaitMs));
  EXPECT_EQ(InfoField(m, "rdb_last_bgsave_status"), "ok");
  const std::string file = ReadFile(master.dir + "/dump.rdb");
  for (const std::string& k : expiring) EXPECT_TRUE(Has(file, k)) << k;
  EXPECT_TRUE(Has(file, "f:39999"));
  EXPECT_FALSE(Has(file, "after:cut"));
}

// A replica attached to a save that FLUSHALL stops, directly or through the
// stream of the saving server's own master: the save's completion drops the
// replica, it syncs again and ends equal to the master, with the writes made
// after the flush.
struct FlushDuringSync {
  const char* name;
  bool chained;  // the saving server is itself a replica
};

void PrintTo(const FlushDuringSync& c, std::ostream* os) { *os << c.name; }

class SaveReplicasFlush : public SaveReplicas, public ::testing::WithParamInterface<FlushDuringSync> {};

TEST_P(SaveReplicasFlush, ReplicaEndsEqualToTheMaster) {
  const bool chained = GetParam().chained;
  StartMaster(chained ? "0" : "200");
  ASSERT_TRUE(FillKeys(m, "k:", 30000, 16, 0));
  ServerProcess middle, last;
  RespClient mid, r;
  RespClient* saver = &m;
  if (chained) {
    StartReplica(middle, mid, master.port, {{"VELK_TEST_SAVER_DELAY_US", "200"}});
    Settle(m, mid, middle);
    saver = &mid;
  }
  StartReplica(last, r, chained ? middle.port : master.port);
  ASSERT_TRUE(Eventually([&] { return Has(InfoField(*saver, "slave0"), "state=wait_bgsave") && Saving(*saver); }))
      << InfoField(*saver, "slave0");
  ASSERT_EQ(Show(m.Cmd({"FLUSHALL"})), "OK");
  std::vector<Words> writes;
  for (int i = 0; i < 100; i++) writes.push_back({"RPUSH", "list", std::to_string(i)});
  ASSERT_TRUE(Pipeline(m, writes));
  auto equal = [&](RespClient& c) {
    return SameOffset(m, c) && c.Cmd({"DBSIZE"}).integer == 1 &&
           Show(c.Cmd({"LRANGE", "list", "0", "-1"})) == Show(m.Cmd({"LRANGE", "list", "0", "-1"}));
  };
  EXPECT_TRUE(Eventually([&] { return equal(r); })) << InfoField(*saver, "slave0") << "\n" << last.Stdout();
  if (chained) {
    EXPECT_TRUE(equal(mid));
  }
  // A save stopped on purpose is no failed save.
  EXPECT_EQ(InfoField(*saver, "rdb_last_bgsave_status"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Topologies, SaveReplicasFlush,
                         ::testing::Values(FlushDuringSync{"Direct", false}, FlushDuringSync{"Chained", true}),
                         [](const ::testing::TestParamInfo<FlushDuringSync>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace velk::test
