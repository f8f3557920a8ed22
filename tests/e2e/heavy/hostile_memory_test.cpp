// Hostile clients that take the server to its 1 GiB output ceiling or
// announce gigabytes of request: each runs alone, under a memory cap.
#include "../hostile_fixture.h"

namespace {

using namespace velk::test::hostile;

// One command whose reply grows past the output ceiling stops being built:
// the client is closed, the server lives and its memory falls back.
TEST_F(HostileE2E, OneCommandCannotBuildAReplyWithoutBound) {
  srv.memoryCap = kMemoryCap;
  StartWith(kReleaseMemory);
  auto setup = Connect();
  // Large members: each reply element is a block of its own.
  std::string big(256 * 1024, 'm');
  for (char m : {'a', 'b', 'c'}) {
    ASSERT_EQ(setup->Cmd({"SADD", "s", big + m}).integer, 1);
    ASSERT_EQ(setup->Cmd({"HSET", "h", big + m, big}).integer, 1);
    ASSERT_EQ(setup->Cmd({"ZADD", "z", "1", big + m}).integer, 1);
  }
  long long before = ResidentBytes(srv.pid);
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"SRANDMEMBER", "s", "-2147483647"}},
               {{"HRANDFIELD", "h", "-2147483647", "WITHVALUES"}},
               {{"ZRANDMEMBER", "z", "-2147483647", "WITHSCORES"}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args[0]);
    auto hostile = Connect();
    ASSERT_TRUE(hostile->Send(k.args));
    EXPECT_TRUE(hostile->WaitClosed(60000));
    ExpectServing();
    EXPECT_TRUE(WaitResidentBelow(before + kFallenBack)) << ResidentBytes(srv.pid);
  }
  EXPECT_NE(srv.Stdout().find(kOutputLimitLine), std::string::npos);
}

// A client that pipelines large replies and never reads is closed at the
// output ceiling, although its class sets no limit.
TEST_F(HostileE2E, ClientThatNeverReadsIsClosedAtTheOutputCeiling) {
  srv.memoryCap = kMemoryCap;
  StartWith(kReleaseMemory);
  auto setup = Connect();
  std::string elem(512 * 1024, 'x');
  for (int i = 0; i < 64; i++) ASSERT_EQ(setup->Cmd({"RPUSH", "biglist", elem}).integer, i + 1);
  long long before = ResidentBytes(srv.pid);
  auto hostile = Connect();
  std::string batch;
  for (int i = 0; i < 48; i++) batch += EncodeCommand({"LRANGE", "biglist", "0", "-1"});
  ASSERT_TRUE(hostile->SendRaw(batch));
  EXPECT_TRUE(WaitForLog(kOutputLimitLine, 180000));
  ExpectServing();
  EXPECT_TRUE(WaitResidentBelow(before + kFallenBack)) << ResidentBytes(srv.pid);
}

// A bulk header without its bytes reserves a bounded amount; idle
// connections holding such headers do not fill the memory limit.
TEST_F(HostileE2E, AnnouncedBulkReservesABoundedAmount) {
  srv.memoryCap = kMemoryCap;
  StartWith({{"MEMORY_MANAGEMENT_MAX_MEMORY", "1gb"}});
  std::vector<std::unique_ptr<RespClient>> idle;
  for (int i = 0; i < 6; i++) {
    idle.push_back(Connect());
    ASSERT_TRUE(idle.back()->SendRaw("*1\r\n$536870912\r\n"));
  }
  // Let the cron sample the memory: a few passes, which show nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ExpectServing();
  auto c = Connect();
  EXPECT_EQ(c->Cmd({"SET", "k", "v"}).str, "OK");
  // A large bulk still arrives whole.
  std::string payload(40 * 1048576, 'z');
  auto sender = Connect();
  sender->timeoutMs = 60000;
  EXPECT_EQ(sender->Cmd({"SET", "big", payload}).str, "OK");
  EXPECT_EQ(sender->Cmd({"STRLEN", "big"}).integer, 40 * 1048576);
}

}  // namespace
