// What a hostile client may send: each case would have crashed, hung, grown
// memory without bound or handled input unsafely; the server must answer
// or close that client and go on serving the others. The cases that take the
// server past 1 GiB are in heavy/, run one at a time.
#include "fake_master.h"
#include "hostile_fixture.h"

namespace {

using namespace velk::test::hostile;
using velk::test::Eventually;

// Far-future expiry times must not overflow the active expiry cycle's sums.
TEST_F(HostileE2E, FarFutureExpiryTimesKeepTheExpiryCycleSound) {
  StartWith();
  auto c = Connect();
  for (const char* k : {"k1", "k2", "k3"}) {
    ASSERT_EQ(c->Cmd({"SET", k, "v"}).str, "OK");
    ASSERT_EQ(c->Cmd({"PEXPIREAT", k, "9223372036854775807"}).integer, 1);
  }
  // Several cron ticks sample the keys, which stay: nothing to wait on.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ExpectServing();
  EXPECT_EQ(c->Cmd({"EXISTS", "k1", "k2", "k3"}).integer, 3);
}

// Fills the data set with 1 MB values until writes are refused; the number
// of values accepted.
int FillUntilRefused(RespClient& c, const std::string& prefix, int most = 400) {
  std::string mb(1 << 20, 'v');
  for (int i = 0; i < most; i++) {
    Reply r = c.Cmd({"SET", prefix + std::to_string(i), mb});
    if (r.isError() && r.str.starts_with("OOM")) return i;
    if (r.str != "OK") return -1;
  }
  return -1;
}

// Under the out-of-memory state COPY is refused like every other command
// that grows the data set.
TEST_F(HostileE2E, CopyIsRefusedUnderTheMemoryLimit) {
  StartWith({{"MEMORY_MANAGEMENT_MAX_MEMORY", "16mb"}});
  auto c = Connect();
  ASSERT_EQ(c->Cmd({"RPUSH", "src", std::string(1000, 'v')}).integer, 1);
  ASSERT_GE(FillUntilRefused(*c, "fill"), 0);
  // Another client's request in flight keeps memory above the limit.
  auto other = Connect();
  long long filled = UsedMemory(*c);
  ASSERT_TRUE(other->SendRaw("*3\r\n$3\r\nSET\r\n$1\r\nx\r\n$20971520\r\n" + std::string(8 << 20, 'p')));
  ASSERT_TRUE(Eventually([&] { return UsedMemory(*c) > filled + (4LL << 20); })) << UsedMemory(*c) - filled;
  Reply r = c->Cmd({"COPY", "src", "dst"});
  EXPECT_TRUE(r.isError() && r.str.starts_with("OOM")) << Show(r);
  EXPECT_EQ(c->Cmd({"EXISTS", "dst"}).integer, 0);
}

// Right after DEL frees memory under the limit, a write goes through; a
// pipelined burst stops within about one command of the limit.
TEST_F(HostileE2E, MemoryLimitIsCheckedAgainstACurrentFigure) {
  StartWith({{"MEMORY_MANAGEMENT_MAX_MEMORY", "20mb"}});
  auto c = Connect();
  std::string mb(1 << 20, 'v');
  // The burst: 1 MB SETs pipelined at once under a 20 MB limit, twice as
  // many as fit.
  std::string batch;
  constexpr int kBurst = 40;
  for (int i = 0; i < kBurst; i++) batch += EncodeCommand({"SET", "b" + std::to_string(i), mb});
  ASSERT_TRUE(c->SendRaw(batch));
  int accepted = 0, refused = 0;
  for (int i = 0; i < kBurst; i++) {
    Reply r = c->Read();
    ASSERT_TRUE(r.ok());
    if (r.str == "OK") accepted++;
    if (r.isError() && r.str.starts_with("OOM")) refused++;
  }
  EXPECT_EQ(accepted + refused, kBurst);
  EXPECT_GT(accepted, 0);
  EXPECT_LE(accepted, 20);
  // Full now; deleting frees room for the next write at once.
  EXPECT_TRUE(c->Cmd({"SET", "more", mb}).str.starts_with("OOM"));
  for (int round = 0; round < 5; round++) {
    std::vector<std::string> del = {"DEL"};
    for (int i = 0; i < kBurst; i++) del.push_back("b" + std::to_string(i));
    EXPECT_GE(c->Cmd(del).integer, round == 0 ? accepted : 1);
    EXPECT_EQ(c->Cmd({"SET", "after", "v"}).str, "OK") << round;
    int again = FillUntilRefused(*c, "b", kBurst);
    EXPECT_GT(again, 0);
  }
}

// CLIENT UNPAUSE (and CLIENT PAUSE) are never held by a pause.
TEST_F(HostileE2E, AnEndlessPauseCanBeLifted) {
  StartWith();
  auto a = Connect();
  auto b = Connect();
  ASSERT_EQ(a->Cmd({"CLIENT", "PAUSE", "100000000000"}).str, "OK");
  b->timeoutMs = 3000;
  EXPECT_EQ(b->Cmd({"CLIENT", "PAUSE", "100000"}).str, "OK");
  EXPECT_EQ(b->Cmd({"CLIENT", "UNPAUSE"}).str, "OK");
  EXPECT_EQ(a->Cmd({"PING"}).str, "PONG");
  EXPECT_EQ(b->Cmd({"SET", "k", "v"}).str, "OK");
}

// APPEND keeps the string limit that SETRANGE and SETBIT keep.
TEST_F(HostileE2E, AppendKeepsTheStringLimit) {
  StartWith({{"PROTO_MAX_BULK_LEN", "1mb"}});
  auto c = Connect();
  std::string part(600 * 1024, 'a');
  EXPECT_EQ(c->Cmd({"APPEND", "k", part}).integer, 600 * 1024);
  Reply r = c->Cmd({"APPEND", "k", part});
  EXPECT_EQ(r.str, "ERR string exceeds maximum allowed size (512MB)") << Show(r);
  EXPECT_EQ(c->Cmd({"STRLEN", "k"}).integer, 600 * 1024);
  // Up to the limit exactly is fine.
  EXPECT_EQ(c->Cmd({"APPEND", "k", std::string(1048576 - 600 * 1024, 'b')}).integer, 1048576);
  EXPECT_TRUE(c->Cmd({"APPEND", "k", "c"}).isError());
}

// A bulk not followed by CR LF is a protocol error: one request cannot
// smuggle another.
TEST_F(HostileE2E, BulkFramingIsChecked) {
  StartWith();
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"longer payload", "*2\r\n$4\r\nECHO\r\n$3\r\nabcdef\r\n"},
      {"other bytes after the payload", "*2\r\n$4\r\nECHO\r\n$3\r\nabcXY*1\r\n$4\r\nPING\r\n"},
      {"command name", "*1\r\n$4\r\nPINGxx"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Connect();
    ASSERT_TRUE(c->SendRaw(k.bytes));
    Reply r = c->Read();
    EXPECT_EQ(r.str, "ERR Protocol error: expected '\\r\\n' after bulk data") << Show(r);
    EXPECT_TRUE(c->WaitClosed());
  }
  ExpectServing();
}

// Shipped worker defaults: a client held by a pause and unpaused while its
// next request is read in the same pass is held (and listed) once.
TEST_F(HostileE2E, PausedClientIsHeldOnce) {
  StartWith();
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    auto a = Connect();
    auto y = Connect();
    ASSERT_EQ(a->Cmd({"CLIENT", "PAUSE", "100000", "WRITE"}).str, "OK");
    ASSERT_TRUE(y->Send({"SET", "k", std::to_string(round)}));
    // The SET is read and held by the pause first; nothing shows it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(a->SendRaw(EncodeCommand({"CLIENT", "UNPAUSE"}) + EncodeCommand({"CLIENT", "PAUSE", "100", "WRITE"})));
    ASSERT_TRUE(y->Send({"GET", "k"}));
    EXPECT_EQ(a->Read().str, "OK");
    EXPECT_EQ(a->Read().str, "OK");
    y->timeoutMs = 5000;
    EXPECT_EQ(y->Read().str, "OK");
    EXPECT_EQ(y->Read().str, std::to_string(round));
    // The 100 ms pause runs out before the next round; nothing shows its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ExpectServing();
  }
  EXPECT_EQ(srv.Stdout().find("check failed"), std::string::npos);
}

// Shipped worker defaults: clients handed to the read-command workers in one
// pass kill each other; walking the workers' lists survives it.
TEST_F(HostileE2E, ClientsOfOneReadPassMayKillEachOther) {
  StartWith();
  auto busy = Connect();
  // A slow command for the loop while the others queue up.
  busy->timeoutMs = 60000;
  ASSERT_EQ(busy->Cmd({"SETRANGE", "slow", "20000000", "x"}).integer, 20000001);
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    constexpr int kClients = 5;
    std::vector<std::unique_ptr<RespClient>> cs;
    std::vector<std::string> ids;
    for (int i = 0; i < kClients; i++) {
      cs.push_back(Connect());
      ids.push_back(std::to_string(cs.back()->Cmd({"CLIENT", "ID"}).integer));
    }
    std::vector<std::string> batches(kClients);
    for (int i = 0; i < kClients; i++) {
      batches[i] = EncodeCommand({"XLRANGE", "a"});
      for (int j = 0; j < kClients; j++)
        if (j != i) batches[i] += EncodeCommand({"CLIENT", "KILL", "ID", ids[j]});
    }
    ASSERT_TRUE(busy->Send({"GETRANGE", "slow", "0", "-1"}));
    for (int i = 0; i < kClients; i++) ASSERT_TRUE(cs[i]->SendRaw(batches[i]));
    EXPECT_EQ(busy->Read().str.size(), 20000001u);
    ExpectServing();
  }
}

// A rename cannot put a write command on the read-command workers: every
// acknowledged write is kept.
TEST_F(HostileE2E, RenameCannotSendAWriteToTheReadWorkers) {
  StartWith({}, "Security:\n  RenameCommand:\n    set: xlrange\n");
  constexpr int kClients = 8, kEach = 300;
  std::atomic<int> acked{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kClients; i++) {
    ts.emplace_back([&, i] {
      RespClient c;
      if (!c.Connect("127.0.0.1", srv.port)) return;
      std::string batch;
      for (int j = 0; j < kEach; j++)
        batch += EncodeCommand({"XLRANGE", "k" + std::to_string(i) + "-" + std::to_string(j), "v"});
      if (!c.SendRaw(batch)) return;
      for (int j = 0; j < kEach; j++)
        if (c.Read().str == "OK") acked++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(acked.load(), kClients * kEach);
  auto c = Connect();
  EXPECT_EQ(c->Cmd({"KEYS", "*"}).elems.size(), static_cast<size_t>(acked.load()));
}

// A client's patterns are found in constant time: many in one request
// subscribe, unsubscribe and go with the client quickly.
TEST_F(HostileE2E, ManyPatternsOfOneClient) {
  StartWith();
  constexpr int kPatterns = 120000;
  std::vector<std::string> sub = {"PSUBSCRIBE"};
  for (int i = 0; i < kPatterns; i++) sub.push_back("p" + std::to_string(i) + "*");
  std::vector<std::string> unsub = sub;
  unsub[0] = "PUNSUBSCRIBE";
  unsub.resize(kPatterns / 2 + 1);
  auto start = std::chrono::steady_clock::now();
  {
    RespClient c;
    c.timeoutMs = 120000;
    ASSERT_TRUE(c.Connect("127.0.0.1", srv.port));
    ASSERT_TRUE(c.Send(sub));
    Reply last;
    for (int i = 0; i < kPatterns; i++) last = c.Read();
    ASSERT_EQ(last.elems.size(), 3u) << Show(last);
    EXPECT_EQ(last.elems[2].integer, kPatterns);
    ASSERT_TRUE(c.Send(unsub));
    for (int i = 0; i < kPatterns / 2; i++) last = c.Read();
    ASSERT_EQ(last.elems.size(), 3u) << Show(last);
    EXPECT_EQ(last.elems[1].str, "p59999*");
    EXPECT_EQ(last.elems[2].integer, kPatterns / 2);
  }
  // The disconnect drops the other half.
  auto c = Connect();
  Eventually([&] { return c->Cmd({"PUBSUB", "NUMPAT"}).integer == 0; }, kWaitMs, 50);
  EXPECT_EQ(c->Cmd({"PUBSUB", "NUMPAT"}).integer, 0);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The loop was held for minutes before; a loaded sanitizer build needs
  // well under this.
  EXPECT_LT(secs, 120.0);
}

// HRANDFIELD on a key of another type is a type error.
TEST_F(HostileE2E, HrandfieldOnAnotherTypeIsWrongType) {
  StartWith();
  auto c = Connect();
  ASSERT_EQ(c->Cmd({"SET", "str", "v"}).str, "OK");
  ASSERT_EQ(c->Cmd({"SADD", "set", "m"}).integer, 1);
  const std::vector<std::vector<std::string>> cases = {
      {"HRANDFIELD", "str"}, {"HRANDFIELD", "str", "2"}, {"HRANDFIELD", "set", "-2", "WITHVALUES"}};
  for (const auto& args : cases) {
    Reply r = c->Cmd(args);
    EXPECT_TRUE(r.isError() && r.str.starts_with("WRONGTYPE")) << Show(r);
  }
  EXPECT_TRUE(c->Cmd({"HRANDFIELD", "missing"}).null);
}

// What the server still holds for one client once its requests are done or
// cut off: each case makes it hold memory that no limit counted, then the
// figure must fall back to within its margin of where it was.
struct HeldCase {
  const char* name;
  Env env;
  long long margin;
  // The client's requests; `admin` may run any command. Clients go to
  // `keep`, open while the figure is watched, so that what falls is what
  // the server gave back and not what a close freed.
  void (*run)(HostileE2E& t, RespClient& admin, std::vector<std::unique_ptr<RespClient>>& keep);
};

void PrintTo(const HeldCase& k, std::ostream* os) { *os << k.name; }

struct HeldMemoryE2E : HostileE2E, ::testing::WithParamInterface<HeldCase> {};

// The value of `field` (such as "qbuf=") in the CLIENT LIST line of client `id`.
long long ClientListField(RespClient& admin, long long id, const std::string& field) {
  std::string list = admin.Cmd({"CLIENT", "LIST"}).str;
  size_t line = list.find("id=" + std::to_string(id) + " ");
  if (line == std::string::npos) return -1;
  size_t at = list.find(" " + field, line);
  if (at == std::string::npos || at > list.find('\n', line)) return -1;
  return std::stoll(list.substr(at + 1 + field.size()));
}

// Five 16 MB values written and deleted, with every command slow: the slow
// log keeps 128 bytes of each argument and 32 arguments of a command. (The
// log is long enough that the reads of the memory figure, slow too, do not
// push those entries out.)
void SlowLogEntriesAreCut(HostileE2E& t, RespClient& admin, std::vector<std::unique_ptr<RespClient>>& keep) {
  auto c = t.Connect();
  c->timeoutMs = 60000;
  std::string big(16 << 20, 'v');
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(c->Cmd({"SET", "big", big}).str, "OK");
    ASSERT_EQ(c->Cmd({"DEL", "big"}).integer, 1);
  }
  std::vector<std::string> push = {"RPUSH", "l"};
  for (int i = 0; i < 40; i++) push.push_back(std::to_string(i));
  ASSERT_EQ(c->Cmd(push).integer, 40);
  Reply got = admin.Cmd({"SLOWLOG", "GET", "128"});
  const Reply* set = nullptr;
  const Reply* rpush = nullptr;
  for (const Reply& e : got.elems) {
    if (e.elems.size() != 6 || e.elems[3].elems.empty()) continue;
    if (e.elems[3].elems[0].str == "SET") set = &e.elems[3];
    if (e.elems[3].elems[0].str == "RPUSH") rpush = &e.elems[3];
  }
  ASSERT_TRUE(set && rpush) << Show(got);
  ASSERT_EQ(set->elems.size(), 3u);
  const std::string cut = std::string(128, 'v') + "... (" + std::to_string((16 << 20) - 128) + " more bytes)";
  EXPECT_TRUE(set->elems[2].str == cut) << set->elems[2].str.size() << " bytes: " << set->elems[2].str.substr(120, 40);
  ASSERT_EQ(rpush->elems.size(), 32u);
  EXPECT_EQ(rpush->elems[30].str, "28");
  EXPECT_EQ(rpush->elems[31].str, "... (11 more arguments)");
  keep.push_back(std::move(c));
}

// Arguments of a request that never completes count toward the query
// buffer limit (4 MB here) and show in qbuf; past the limit the client closes.
void UnfinishedRequestIsCounted(HostileE2E& t, RespClient& admin, std::vector<std::unique_ptr<RespClient>>& keep) {
  auto h = t.Connect();
  long long id = h->Cmd({"CLIENT", "ID"}).integer;
  std::string arg = "$16000\r\n" + std::string(16000, 'a') + "\r\n";
  std::string half = "*1000\r\n";
  for (int i = 0; i < 125; i++) half += arg;
  ASSERT_TRUE(h->SendRaw(half));
  EXPECT_TRUE(Eventually([&] { return ClientListField(admin, id, "qbuf=") >= 2000000; }))
      << admin.Cmd({"CLIENT", "LIST"}).str;
  std::string rest;
  for (int i = 0; i < 150; i++) rest += arg;
  h->SendRaw(rest);
  EXPECT_TRUE(h->WaitClosed(20000));
  EXPECT_TRUE(t.WaitForLog("Closing client that reached max query buffer length"));
  keep.push_back(std::move(h));
}

// Idle connections after requests that grew their buffers: 16 MB values,
// one request of a million empty arguments, inline lines of 60000 blanks.
void IdleBuffersShrink(HostileE2E& t, RespClient&, std::vector<std::unique_ptr<RespClient>>& keep) {
  std::string big(16 << 20, 'v');
  for (int i = 0; i < 4; i++) {
    auto c = t.Connect();
    c->timeoutMs = 60000;
    ASSERT_EQ(c->Cmd({"SET", "big", big}).str, "OK");
    ASSERT_EQ(c->Cmd({"DEL", "big"}).integer, 1);
    keep.push_back(std::move(c));
  }
  auto wide = t.Connect();
  wide->timeoutMs = 60000;
  std::string req = "*1048576\r\n$4\r\nECHO\r\n";
  for (int i = 1; i < 1048576; i++) req += "$0\r\n\r\n";
  ASSERT_TRUE(wide->SendRaw(req));
  EXPECT_TRUE(wide->Read().isError());
  keep.push_back(std::move(wide));
  std::string blank(60000, ' ');
  blank += "\r\n";
  for (int i = 0; i < 20; i++) {
    auto c = t.Connect();
    ASSERT_TRUE(c->SendRaw(blank));
    EXPECT_TRUE(c->Read().isError());
    keep.push_back(std::move(c));
  }
}

// A client that has not authenticated cannot name itself, and is closed once
// the replies it does not read pass a small bound.
void UnauthenticatedOutputIsBounded(HostileE2E& t, RespClient& admin,
                                    std::vector<std::unique_ptr<RespClient>>& keep) {
  auto h = t.Connect();
  Reply r = h->Cmd({"HELLO", "3", "SETNAME", "x"});
  EXPECT_TRUE(r.isError() && r.str.starts_with("NOAUTH")) << Show(r);
  r = h->Cmd({"HELLO", "3", "SETNAME", "x", "AUTH", "default", "wrong"});
  EXPECT_TRUE(r.isError() && r.str.starts_with("WRONGPASS")) << Show(r);
  EXPECT_EQ(admin.Cmd({"CLIENT", "LIST"}).str.find(" name=x "), std::string::npos);
  std::string pings;
  for (int i = 0; i < (8 << 20) / 6; i++) pings += "PING\r\n";
  h->SendRaw(pings);
  EXPECT_TRUE(t.WaitForLog(kOutputLimitLine));
  keep.push_back(std::move(h));
}

TEST_P(HeldMemoryE2E, FallsBackOnceTheClientIsDone) {
  const HeldCase& k = GetParam();
  StartWith(k.env);
  auto admin = Connect();
  admin->timeoutMs = 30000;
  if (k.env.size() && k.env[0].first == "SECURITY_REQUIRE_PASS") {
    ASSERT_EQ(admin->Cmd({"AUTH", "pw"}).str, "OK");
  }
  long long before = UsedMemory(*admin);
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<RespClient>> keep;
  k.run(*this, *admin, keep);
  EXPECT_TRUE(WaitUsedMemoryBelow(*admin, before + k.margin))
      << "before " << before << ", now " << UsedMemory(*admin);
  EXPECT_EQ(admin->Cmd({"PING"}).str, "PONG") << srv.Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    OneClient, HeldMemoryE2E,
    ::testing::Values(HeldCase{"SlowLogEntriesAreCut",
                               {{"SLOW_LOG_LOWER_THAN", "1"}, {"SLOW_LOG_MAX_LEN", "100000"}},
                               16 << 20,
                               SlowLogEntriesAreCut},
                      HeldCase{"UnfinishedRequestIsCounted",
                               {{"CLIENT_QUERY_BUFFER_LIMIT", "4mb"}},
                               2 << 20,
                               UnfinishedRequestIsCounted},
                      HeldCase{"IdleBuffersShrink", {}, 16 << 20, IdleBuffersShrink},
                      HeldCase{"UnauthenticatedOutputIsBounded",
                               {{"SECURITY_REQUIRE_PASS", "pw"}},
                               8 << 20,
                               UnauthenticatedOutputIsBounded}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

}  // namespace
