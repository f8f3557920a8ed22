// Numbers out of range in hellos published on a watched master: the
// sentinel refuses every one, and a kill of the master still ends in the
// replica's promotion, with an epoch a restart reads back and raises.
#include <signal.h>

#include <string>
#include <vector>

#include "e2e/sentinel/sentinel_fixture.h"

namespace velk::test {
namespace {

const std::string kSentinelId(40, 'a');
const std::string kForger(40, 'b');

// The fields of a valid eleven-field hello from a sentinel at 127.0.0.2
// about master m on `mport`.
std::vector<std::string> HelloFields(int mport) {
  return {"127.0.0.2", "26379", kForger, "1", "m", "127.0.0.1", std::to_string(mport), "0", "", "0", "0"};
}

std::string Joined(const std::vector<std::string>& f) {
  std::string s;
  for (size_t i = 0; i < f.size(); i++) s += (i ? "," : "") + f[i];
  return s;
}

TEST(SentinelPeerNumbers, OutOfRangeHellosLeaveFailoverWorking) {
  ServerProcess master, replica, stn;
  ASSERT_TRUE(master.Start()) << master.Stderr();
  ASSERT_TRUE(replica.Start("", {{"REPLICA_OF", "127.0.0.1 " + std::to_string(master.port)}})) << replica.Stderr();
  ASSERT_TRUE(Eventually([&] {
    RespClient r;
    return r.Connect("127.0.0.1", replica.port) &&
           r.Cmd({"INFO", "replication"}).str.find("master_link_status:up") != std::string::npos;
  }));
  const int port = FreePort();
  ASSERT_TRUE(StartSentinel(stn, port,
                            SentinelYaml(port, {"sentinel myid " + kSentinelId,
                                                "sentinel monitor m 127.0.0.1 " + std::to_string(master.port) + " 1",
                                                "sentinel down-after-milliseconds m 1000",
                                                "sentinel failover-timeout m 5000"})))
      << stn.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", port));
  ASSERT_TRUE(Eventually([&] { return c.Cmd({"SENTINEL", "REPLICAS", "m"}).elems.size() == 1; }));

  struct Case {
    size_t field;
    std::string value;
  } cases[] = {
      {3, "99999999999999999999999"}, {3, "18446744073709551615"}, {3, "9223372036854775807"},
      {3, "9223372036854775806"},     {3, "1048577"},              {3, "-1"},
      {3, "1e9"},                     {7, "2"},                    {7, "18446744073709551615"},
      {1, "0"},                       {1, "4294967297"},           {6, "65536"},
      {9, "9223372036854775807"},     {10, "-1"},
  };
  RespClient pub;
  ASSERT_TRUE(pub.Connect("127.0.0.1", master.port));
  for (const Case& k : cases) {
    std::vector<std::string> f = HelloFields(master.port);
    f[k.field] = k.value;
    EXPECT_EQ(pub.Cmd({"PUBLISH", "__sentinel__:hello", Joined(f)}).integer, 1) << k.value;
  }
  // The sentinel has read them all once it answers after a last one.
  ASSERT_TRUE(stn.WaitForOutput("Ignoring a hello with an")) << stn.Stdout().substr(0, 3000);
  const std::string file = stn.dir + "/sentinel.yaml";
  EXPECT_NE(ReadFile(file).find("sentinel current-epoch 0"), std::string::npos) << ReadFile(file);
  EXPECT_EQ(c.Cmd({"SENTINEL", "SENTINELS", "m"}).elems.size(), 0u);

  ASSERT_TRUE(master.Signal(SIGKILL));
  ASSERT_TRUE(master.Wait());
  master.pid = -1;
  const std::string switched = "+switch-master m 127.0.0.1 " + std::to_string(master.port) + " 127.0.0.1 " +
                               std::to_string(replica.port);
  EXPECT_TRUE(stn.WaitForOutput(switched, 30000)) << stn.Stdout().substr(0, 6000);
  EXPECT_TRUE(Eventually([&] {
    RespClient r;
    return r.Connect("127.0.0.1", replica.port) &&
           r.Cmd({"INFO", "replication"}).str.find("role:master") != std::string::npos;
  }));
  // The epoch read back after a restart is one a failover took, small.
  c.Close();
  ASSERT_TRUE(stn.Signal(SIGKILL));
  ASSERT_TRUE(stn.Wait());
  stn.pid = -1;
  const std::string text = ReadFile(file);
  size_t at = text.find("sentinel current-epoch ");
  ASSERT_NE(at, std::string::npos) << text;
  long long epoch = std::atoll(text.c_str() + at + 23);
  EXPECT_GE(epoch, 1) << text;
  EXPECT_LE(epoch, 10) << text;
  ASSERT_TRUE(StartSentinel(stn, port, "")) << stn.Stdout() << text;
  ASSERT_TRUE(c.Connect("127.0.0.1", port));
  Reply m = c.Cmd({"SENTINEL", "MASTER", "m"});
  std::string shown = Show(m);
  EXPECT_EQ(shown.find("\"config-epoch\", \"0\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"ip\", \"127.0.0.1\", \"port\", \"" + std::to_string(replica.port) + "\""),
            std::string::npos)
      << shown;
}

}  // namespace
}  // namespace velk::test
