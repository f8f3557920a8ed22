// A script past its time limit holds no request the server has read: every
// client gets its answer (BUSY, or the command run where it may), SCRIPT
// KILL is reached whichever read pass took it, and replies to requests run
// before the script leave while it runs. Requests are made to land in one
// read pass by sending them while another script holds the loop.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr int kLimitMs = 1000;
// The holder keeps the loop this long, below the limit.
constexpr int kHoldMs = 500;
// A reply to a request run before the script arrives before the script can
// have passed its limit; any other reply within this bound past the limit.
constexpr int kEarlyMs = kHoldMs + kLimitMs / 2;
constexpr int kBoundMs = kHoldMs + kLimitMs + 2000;

const std::string kLoop = "while true do end";
const std::string kKilled = "Script killed by user with SCRIPT KILL";

// Where the probes (GET, SET, SCRIPT KILL) stand against the long EVAL.
enum class Where {
  OthersFirst,     // other connections, their bytes before the EVAL's in one pass
  OthersAfter,     // other connections, their bytes after the EVAL's in one pass
  OthersPastLimit, // other connections, sent once the script is past its limit
  BeforeOnItsLink, // pipelined before the EVAL on its connection
  AfterOnItsLink,  // pipelined after the EVAL on its connection: they wait for it
};

struct ProbeRow {
  const char* what;
  Where where;
};

struct Mode {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
};

struct Timed {
  Reply reply;
  int ms = -1;  // from the send; -1 when none arrived within the bound
};

struct BusyScript : ::testing::TestWithParam<Mode> {
  ServerProcess s;
  int round = 0;

  void SetUp() override {
    auto env = GetParam().env;
    env.push_back({"SCRIPT_LUA_TIME_LIMIT", std::to_string(kLimitMs)});
    ASSERT_TRUE(s.Start("", env)) << s.Stderr();
  }

  std::unique_ptr<RespClient> Connect() {
    auto c = std::make_unique<RespClient>();
    EXPECT_TRUE(c->Connect("127.0.0.1", s.port));
    c->timeoutMs = kBoundMs;
    return c;
  }

  // Starts a script that keeps the loop for kHoldMs and returns once it
  // runs: what is sent meanwhile is read in the pass after it.
  std::unique_ptr<RespClient> Hold() {
    auto h = Connect();
    const std::string mark = "holding " + std::to_string(++round);
    h->Send({"EVAL",
             "dudod.log(2, ARGV[1]) local t = dudod.call('TIME') local s = t[1] * 1000000 + t[2] "
             "repeat t = dudod.call('TIME') until t[1] * 1000000 + t[2] - s >= " +
                 std::to_string(kHoldMs * 1000) + " return 1",
             "0", mark});
    EXPECT_TRUE(s.WaitForOutput(mark));
    return h;
  }

  bool Busy() {
    auto c = Connect();
    return Show(c->Cmd({"EVAL", "return 1", "0"})).find("BUSY") != std::string::npos;
  }
};

Timed ReadTimed(RespClient& c, Clock::time_point sent) {
  Timed t;
  t.reply = c.Read();
  if (t.reply.ok())
    t.ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
  return t;
}

TEST_P(BusyScript, EveryRequestReadIsAnsweredAndScriptKillIsReached) {
  const ProbeRow rows[] = {
      {"probes on other connections ahead of the EVAL in its pass", Where::OthersFirst},
      {"probes on other connections behind the EVAL in its pass", Where::OthersAfter},
      {"probes on other connections past the limit", Where::OthersPastLimit},
      {"probes before the EVAL on its connection", Where::BeforeOnItsLink},
      {"probes after the EVAL on its connection", Where::AfterOnItsLink},
  };
  auto c = Connect();
  ASSERT_EQ(Show(c->Cmd({"SET", "g", "v"})), "OK");
  for (const ProbeRow& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(c->Cmd({"DEL", "s"}).ok());
    const Args get{"GET", "g"}, set{"SET", "s", "x"}, kill{"SCRIPT", "KILL"};
    auto a = Connect(), pg = Connect(), ps = Connect(), pk = Connect();
    std::unique_ptr<RespClient> holder;
    if (r.where != Where::OthersPastLimit) holder = Hold();
    const Clock::time_point sent = Clock::now();
    auto probes = [&] { return pg->Send(get) && ps->Send(set) && pk->Send(kill); };
    switch (r.where) {
      case Where::OthersFirst:
        ASSERT_TRUE(probes());
        ASSERT_TRUE(a->Send({"EVAL", kLoop, "0"}));
        break;
      case Where::OthersAfter:
        ASSERT_TRUE(a->Send({"EVAL", kLoop, "0"}));
        ASSERT_TRUE(probes());
        break;
      case Where::OthersPastLimit:
        ASSERT_TRUE(a->Send({"EVAL", kLoop, "0"}));
        ASSERT_TRUE(Eventually([&] { return Busy(); }, kBoundMs));
        ASSERT_TRUE(probes());
        break;
      case Where::BeforeOnItsLink:
        ASSERT_TRUE(a->SendRaw(EncodeCommand(get) + EncodeCommand(set) + EncodeCommand({"EVAL", kLoop, "0"})));
        break;
      case Where::AfterOnItsLink:
        ASSERT_TRUE(a->SendRaw(EncodeCommand({"EVAL", kLoop, "0"}) + EncodeCommand(get) + EncodeCommand(set) +
                               EncodeCommand(kill)));
        break;
    }
    Timed g, st, k, script;
    if (r.where == Where::BeforeOnItsLink) {
      g = ReadTimed(*a, sent);
      st = ReadTimed(*a, sent);
      EXPECT_EQ(Show(g.reply), "\"v\"");
      EXPECT_EQ(Show(st.reply), "OK");
      // Replies to what ran before the script are not held by it.
      EXPECT_TRUE(g.ms >= 0 && g.ms < kEarlyMs) << g.ms;
      EXPECT_TRUE(st.ms >= 0 && st.ms < kEarlyMs) << st.ms;
    } else if (r.where != Where::AfterOnItsLink) {
      g = ReadTimed(*pg, sent);
      st = ReadTimed(*ps, sent);
      k = ReadTimed(*pk, sent);
      EXPECT_EQ(Show(g.reply), "\"v\"");
      EXPECT_TRUE(g.ms >= 0 && g.ms < kBoundMs) << g.ms;
      // Run before the script (OK, NOTBUSY): answered before its limit;
      // run during it: BUSY for the write, and the first SCRIPT KILL kills.
      const std::string sv = Show(st.reply), kv = Show(k.reply);
      EXPECT_TRUE(sv == "OK" || sv.find("BUSY") != std::string::npos) << sv;
      EXPECT_TRUE(st.ms >= 0 && st.ms < (sv == "OK" ? kEarlyMs : kBoundMs)) << st.ms;
      EXPECT_TRUE(kv == "OK" || kv.find("NOTBUSY") != std::string::npos) << kv;
      EXPECT_TRUE(k.ms >= 0 && k.ms < (kv == "OK" ? kBoundMs : kEarlyMs)) << k.ms;
      if (r.where == Where::OthersPastLimit) {
        EXPECT_NE(sv, "OK");
        EXPECT_EQ(kv, "OK");
      }
    }
    if (!(k.reply.ok() && Show(k.reply) == "OK")) {
      // No probe killed it: the first SCRIPT KILL past the limit does.
      ASSERT_TRUE(Eventually([&] { return Busy(); }, kBoundMs));
      auto killer = Connect();
      EXPECT_EQ(Show(killer->Cmd(kill)), "OK");
    }
    script = ReadTimed(*a, sent);
    EXPECT_NE(script.reply.str.find(kKilled), std::string::npos) << Show(script.reply);
    EXPECT_TRUE(script.ms >= 0 && script.ms < kBoundMs) << script.ms;
    if (r.where == Where::AfterOnItsLink) {
      // In order behind the script, on the connection it held.
      EXPECT_EQ(Show(a->Read()), "\"v\"");
      EXPECT_EQ(Show(a->Read()), "OK");
      EXPECT_NE(Show(a->Read()).find("NOTBUSY"), std::string::npos);
    }
    if (holder) {
      EXPECT_EQ(Show(holder->Read()), "1");
    }
    if (::testing::Test::HasFailure()) {
      // Whatever the row left running ends before the next.
      auto killer = Connect();
      killer->Cmd(kill);
      ASSERT_TRUE(Eventually([&] { return !Busy(); }, kBoundMs));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, BusyScript,
                         ::testing::Values(Mode{"on", {{"NETWORK_IO_READ_GROUTINE_NUM", "4"},
                                                       {"NETWORK_IO_WRITE_GROUTINE_NUM", "4"}}},
                                           Mode{"off", {{"NETWORK_IO_READ_GROUTINE_NUM", "1"},
                                                        {"NETWORK_IO_WRITE_GROUTINE_NUM", "1"}}}),
                         [](const ::testing::TestParamInfo<Mode>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace velk::test
