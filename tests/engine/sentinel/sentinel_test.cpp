// The monitor mode's records, statements, rewrite, events, INFO and hello
// parsing, replica choice and votes, without connections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sentinel/sentinel.h"
#include "log/log.h"
#include "support/failed_alloc.h"
#include "util/util.h"

namespace velk::engine {
namespace {

// Builds masters, replicas and peer sentinels through the fixture's helpers, calls engine
// functions directly and reads the outcome from the records or the returned text. The groups are
// aliases of one fixture, so they share its set-up and helpers. The engine state is global: the
// fixture resets it around a test, and table loops reset it again between cases. Time is simulated
// by writing timestamps relative to sentinelNow() into the records rather than by waiting.
const std::string kSelfId(40, 'a');
const std::string kOtherId(40, 'b');

struct SentinelFixture : ::testing::Test {
  SentinelState* st = nullptr;
  void SetUp() override { st = resetSentinelState(sentinelNow()); }
  void TearDown() override { resetSentinelState(sentinelNow()); }

  // The helpers use EXPECT because an ASSERT returns without a value, which a function returning a
  // pointer cannot do. If creation fails, the caller gets the pointer as the create call left it,
  // initially null.
  sentinelInstance* master(const std::string& name = "m", int quorum = 2) {
    sentinelInstance* m = nullptr;
    EXPECT_TRUE(createSentinelInstance(name, SRI_MASTER, "10.0.0.1", 6359, quorum, nullptr, &m).ok());
    return m;
  }
  // The replica is attached to m and found in m->slaves under "ip:port", so two replicas of one
  // master need different addresses.
  sentinelInstance* replica(sentinelInstance* m, const std::string& ip, int port) {
    sentinelInstance* r = nullptr;
    EXPECT_TRUE(createSentinelInstance("", SRI_SLAVE, ip, port, m->quorum, m, &r).ok());
    return r;
  }
  // Peers share one ip, so callers pass a different port for each. The create call takes the id as
  // the record's name; the runid field is filled in separately.
  sentinelInstance* peer(sentinelInstance* m, const std::string& runid, int port) {
    sentinelInstance* s = nullptr;
    EXPECT_TRUE(createSentinelInstance(runid, SRI_SENTINEL, "10.0.0.9", port, m->quorum, m, &s).ok());
    s->runid = runid;
    return s;
  }
};

struct StatementCase {
  std::vector<std::string> items;
  std::string error;  // empty: accepted
};

using Statements = SentinelFixture;

TEST_F(Statements, ErrorsAndAcceptance) {
  const std::string mon = "sentinel monitor m 10.0.0.1 6359 2";
  // Statements run in order, so those that name m come after the one that declares it. The
  // accepted cases also show that MONITOR and NO are matched without regard to case.
  const StatementCase cases[] = {
      {{"sentinel monitor m 10.0.0.1 6359 0"}, "quorum must be 1 or greater"},
      {{"sentinel down-after-milliseconds x 100"}, "o such master with specified name"},
      {{"sentinel failover-timeout x 100"}, "no such master with specified name"},
      {{"sentinel myid " + std::string(39, 'a')}, "malformed Sentinel id in myid option"},
      {{"sentinel nonsense a b"}, "unrecognized sentinel configuration statement"},
      {{"sentinel monitor m 10.0.0.1 6359"}, "unrecognized sentinel configuration statement"},
      {{"sentinel"}, "SentinelItem error : sentinel"},
      {{"sentinel deny-scripts-reconfig maybe"}, "please specify yes or no for the deny-scripts-reconfig options"},
      {{mon, "sentinel down-after-milliseconds m 0"}, "negative or zero time parameter"},
      {{mon, "sentinel failover-timeout m -5"}, "negative or zero time parameter"},
      {{mon, "sentinel client-reconfig-script m /nonexistent/script"},
       "client reconfiguration script seems non existing or non executable"},
      {{mon, "sentinel known-sentinel m 10.0.0.9 26379"}, ""},
      {{mon, "sentinel known-replica m 10.0.0.2 6360", "sentinel known-slave m 10.0.0.3 6361"}, ""},
      {{mon, "sentinel MONITOR n 10.0.0.4 6359 1", "sentinel deny-scripts-reconfig NO"}, ""},
      {{"sentinel myid " + kSelfId, "sentinel current-epoch 7", "sentinel announce-port 26000"}, ""},
  };
  for (const auto& c : cases) {
    // Several cases declare m. Without the reset the second of them would fail as a duplicate name
    // instead of reaching the statement under test.
    resetSentinelState(sentinelNow());
    util::Error e = sentinelHandleConfiguration(c.items);
    EXPECT_EQ(e.Text(), c.error) << c.items.back();
  }
}

TEST_F(Statements, DuplicateMonitorIsBusyAndStops) {
  util::Error e = sentinelHandleConfiguration({"sentinel monitor m 10.0.0.1 6359 2",
                                               "sentinel monitor m 10.0.0.7 7000 3",
                                               "sentinel current-epoch 9"});
  EXPECT_EQ(e.code, EBUSY);
  sentinelInstance* m = sentinelGetMasterByName("m");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->addr.ip, "10.0.0.1");
  EXPECT_EQ(m->quorum, 2);
  EXPECT_EQ(st->current_epoch, 0u) << "statements after the failing one are not applied";
}

TEST_F(Statements, RefusedTimeNeverTakesEffect) {
  // The error text is checked in ErrorsAndAcceptance; what matters here is that the 0 was not
  // stored before being refused.
  sentinelHandleConfiguration({"sentinel monitor m 10.0.0.1 6359 2", "sentinel down-after-milliseconds m 0"});
  EXPECT_EQ(sentinelGetMasterByName("m")->down_after_period, SENTINEL_DEFAULT_DOWN_AFTER);
}

TEST_F(Statements, ValuesLand) {
  ASSERT_TRUE(sentinelHandleConfiguration({
      "sentinel monitor m 10.0.0.1 6359 2",
      "sentinel known-replica m 10.0.0.2 6360",
      "sentinel down-after-milliseconds m 5000",
      "sentinel config-epoch m 12",
      "sentinel leader-epoch m 11",
      "sentinel current-epoch 3",
      "sentinel rename-command m CONFIG GUARDED",
      "sentinel known-sentinel m 10.0.0.9 26379 " + kOtherId,
  }).ok());
  sentinelInstance* m = sentinelGetMasterByName("m");
  EXPECT_EQ(m->down_after_period, 5000);
  // The replica was declared before the period was set, so the new value has to be passed on to
  // replicas that already exist.
  EXPECT_EQ(m->slaves.begin()->second->down_after_period, 5000);
  EXPECT_EQ(m->config_epoch, 12u);
  EXPECT_EQ(m->leader_epoch, 11u);
  // The order matters here: config-epoch 12 comes first and raises the current epoch to 12, and
  // the later current-epoch 3 does not lower it again.
  EXPECT_EQ(st->current_epoch, 12u) << "a larger config epoch raises the current one";
  // The rename was given for the master, and a lookup through its replica finds it too.
  EXPECT_EQ(sentinelInstanceCommandName(m->slaves.begin()->second, "CONFIG"), "GUARDED");
  ASSERT_EQ(m->sentinels.size(), 1u);
  EXPECT_EQ(m->sentinels.begin()->second->runid, kOtherId);
}

// The per-master numbers the timer adds, doubles and multiplies (times in
// milliseconds) or counts with: each is held to the range the code holds,
// and a sentinel at the top of every range still computes.
TEST_F(Statements, NumbersStayWithinWhatTheTimerComputesWith) {
  const std::string mon = "sentinel monitor m 10.0.0.1 6359 2";
  const std::string top = std::to_string(SENTINEL_MAX_OPTION_NUMBER);
  const std::string past = std::to_string(SENTINEL_MAX_OPTION_NUMBER + 1);
  const StatementCase cases[] = {
      {{mon, "sentinel down-after-milliseconds m " + past}, "value out of range: \"" + past + "\" (at most " + top + ")"},
      {{mon, "sentinel down-after-milliseconds m 9223372036854775807"},
       "value out of range: \"9223372036854775807\" (at most " + top + ")"},
      {{mon, "sentinel failover-timeout m " + past}, "value out of range: \"" + past + "\" (at most " + top + ")"},
      {{mon, "sentinel parallel-syncs m 0"}, "parallel-syncs must be 1 or greater"},
      {{mon, "sentinel parallel-syncs m -3"}, "parallel-syncs must be 1 or greater"},
      {{mon, "sentinel parallel-syncs m " + past}, "value out of range: \"" + past + "\" (at most " + top + ")"},
      {{mon, "sentinel down-after-milliseconds m " + top, "sentinel failover-timeout m " + top,
        "sentinel parallel-syncs m " + top},
       ""},
  };
  for (const auto& c : cases) {
    resetSentinelState(sentinelNow());
    EXPECT_EQ(sentinelHandleConfiguration(c.items).Text(), c.error) << c.items.back();
  }
  // Relies on the last case of the table being an accepted one: its master is still in the state
  // with its numbers at the top. A case added after it would change what the rest of this test
  // works on.
  sentinelInstance* m = sentinelGetMasterByName("m");
  ASSERT_EQ(m->down_after_period, SENTINEL_MAX_OPTION_NUMBER);
  ASSERT_EQ(m->failover_timeout, SENTINEL_MAX_OPTION_NUMBER);
  // Every step that computes with them, at the top: a master that reports
  // itself a replica, a failover delayed by the last one, a replica chosen
  // while the master is down.
  int64_t now = sentinelNow();
  sentinelInstance* r = replica(m, "10.0.0.2", 6360);
  // A connected link, a recent answer and fresh INFO make r eligible, so that the choice at the
  // end depends on the time arithmetic.
  r->link->disconnected = 0;
  r->link->last_avail_time = now;
  r->info_refresh = now;
  m->role_reported = SRI_SLAVE;
  // The role changed 1 ms ago, far less than the down-after period. Were a sum with that period to
  // overflow into a negative number, 1 ms would already look too long and the master would be
  // marked down.
  m->role_reported_time = now - 1;
  sentinelCheckSubjectivelyDown(m);
  EXPECT_FALSE(m->flags & SRI_S_DOWN);
  m->flags |= SRI_S_DOWN | SRI_O_DOWN;
  m->s_down_since_time = now - 1000;
  // A failover has just started by this timestamp, so the next one must wait. Doubling a timeout
  // that did not fit would turn the wait negative and let it start at once.
  m->failover_start_time = now;
  EXPECT_EQ(sentinelStartFailoverIfNeeded(m), 0);
  // The time a replica may have been cut off grows with the master's down-after period; an
  // overflow there would rule r out and give null.
  EXPECT_EQ(sentinelSelectSlave(m), r);
}

using Rewrite = SentinelFixture;

TEST_F(Rewrite, EmptyStateHasThreeLines) {
  st->myid = kSelfId;
  EXPECT_EQ(rewriteConfigSentinelOption(),
            "    - \"sentinel myid " + kSelfId + "\"\n    - \"sentinel deny-scripts-reconfig yes\"\n"
            "    - \"sentinel current-epoch 0\"\n");
  // The setting is written while it is yes, which is the default, and left out altogether once it
  // is no.
  ASSERT_TRUE(sentinelHandleConfiguration({"sentinel deny-scripts-reconfig no"}).ok());
  EXPECT_EQ(rewriteConfigSentinelOption().find("deny-scripts-reconfig"), std::string::npos);
}

TEST_F(Rewrite, FullMaster) {
  st->myid = kSelfId;
  ASSERT_TRUE(sentinelHandleConfiguration({
      "sentinel monitor m 10.0.0.1 6359 2",
      "sentinel auth-pass m se\"cret",
      "sentinel known-replica m 10.0.0.2 6360",
      "sentinel known-sentinel m 10.0.0.9 26379 " + kOtherId,
      "sentinel rename-command m CONFIG GUARDED",
      "sentinel announce-ip 10.1.1.1",
      "sentinel announce-port 26000",
  }).ok());
  // The order is the writer's, not the input's: id and script setting, then the master's lines,
  // then the current epoch and the announce lines. Values the input did not give, such as 30000
  // and 180000, are written out as well. Since an item is a double-quoted string, the quote inside
  // the password gets a backslash.
  const std::string want =
      "    - \"sentinel myid " + kSelfId + "\"\n"
      "    - \"sentinel deny-scripts-reconfig yes\"\n"
      "    - \"sentinel monitor m 10.0.0.1 6359 2\"\n"
      "    - \"sentinel down-after-milliseconds m 30000\"\n"
      "    - \"sentinel failover-timeout m 180000\"\n"
      "    - \"sentinel parallel-syncs m 1\"\n"
      "    - \"sentinel auth-pass m se\\\"cret\"\n"
      "    - \"sentinel config-epoch m 0\"\n"
      "    - \"sentinel leader-epoch m 0\"\n"
      "    - \"sentinel known-replica m 10.0.0.2 6360\"\n"
      "    - \"sentinel known-sentinel m 10.0.0.9 26379 " + kOtherId + "\"\n"
      "    - \"sentinel rename-command m CONFIG GUARDED\"\n"
      "    - \"sentinel current-epoch 0\"\n"
      "    - \"sentinel announce-ip 10.1.1.1\"\n"
      "    - \"sentinel announce-port 26000\"\n";
  EXPECT_EQ(rewriteConfigSentinelOption(), want);
}

TEST_F(Rewrite, LateFailoverWritesPromotedAddress) {
  st->myid = kSelfId;
  sentinelInstance* m = master();
  sentinelInstance* r = replica(m, "10.0.0.2", 6360);
  m->flags |= SRI_FAILOVER_IN_PROGRESS;
  m->failover_state = SENTINEL_FAILOVER_STATE_RECONF_SLAVES;
  m->promoted_slave = r;
  std::string text = rewriteConfigSentinelOption();
  EXPECT_NE(text.find("sentinel monitor m 10.0.0.2 6360 2"), std::string::npos) << text;
  EXPECT_NE(text.find("sentinel known-replica m 10.0.0.1 6359"), std::string::npos) << text;
}

using Events = SentinelFixture;

// What %@ expands to depends on the record: a master gives its type, name and address, while a
// replica or a sentinel is followed by @ and the master it belongs to.
TEST_F(Events, Messages) {
  sentinelInstance* m = master();
  sentinelInstance* r = replica(m, "10.0.0.2", 6360);
  sentinelInstance* s = peer(m, kOtherId, 26379);
  struct Case {
    const sentinelInstance* ri;
    std::string fmt;
    // Arguments are already text and are used up from left to right; %d and %s both insert the
    // next one. %@ takes none of them, so in the quorum case "2" goes to %d.
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {r, "%@", {}, "slave 10.0.0.2:6360 10.0.0.2 6360 @ m 10.0.0.1 6359"},
      {m, "%@ quorum %d", {"2"}, "master m 10.0.0.1 6359 quorum 2"},
      {s, "%@", {}, "sentinel " + kOtherId + " 10.0.0.9 26379 @ m 10.0.0.1 6359"},
      {m, "%d", {"4"}, "4"},
      {nullptr, "#tilt mode entered", {}, "#tilt mode entered"},
      {m, "%s %s %d %s %d", {"m", "10.0.0.1", "6359", "10.0.0.2", "6360"}, "m 10.0.0.1 6359 10.0.0.2 6360"},
  };
  for (const auto& c : cases) EXPECT_EQ(sentinelEventMessage(c.ri, c.fmt, c.args), c.want);
}

TEST_F(Events, DebugEventMakesNothingWhileDebugIsOff) {
  sentinelInstance* m = master("m", 2);
  // Built before the lambda, so that making these strings is not counted against the allowance of
  // 0 that sentinelEvent has to get by with.
  const std::string type = "+sdown", fmt = "%@ quorum %d";
  const std::vector<std::string> args{"2"};
  log::InitLog("", define::LEVEL_INFO, false);
  const bool done = velk::testing::CompletesWith(0, [&] { sentinelEvent(sentinelLevel::Debug, type, m, fmt, args); });
  // The level goes back to debug before the check, so that the tests after this one do not run at
  // the info level.
  log::InitLog("", define::LEVEL_DEBUG, false);
  EXPECT_TRUE(done);
}

using InfoParse = SentinelFixture;

TEST_F(InfoParse, MasterDiscoversReplicasAndRunId) {
  sentinelInstance* m = master();
  const std::string runid(40, 'c');
  // Section headings are passed over, and a replica line may carry more fields after the port, as
  // slave1 does.
  sentinelRefreshInstanceInfo(m, "# Server\r\nrun_id:" + runid +
                                     "\r\n# Replication\r\nrole:master\r\nslave0:ip=10.0.0.5,port=6360\r\n"
                                     "slave1:ip=10.0.0.6,port=6361,state=online,offset=5,lag=0\r\n");
  EXPECT_EQ(m->runid, runid);
  EXPECT_EQ(m->role_reported, SRI_MASTER);
  ASSERT_EQ(m->slaves.size(), 2u);
  EXPECT_TRUE(m->slaves.count("10.0.0.5:6360"));
  EXPECT_TRUE(m->slaves.count("10.0.0.6:6361"));
  // This timestamp is what the replica choice later uses to judge how old the INFO is.
  EXPECT_GT(m->info_refresh, 0);
}

TEST_F(InfoParse, ReplicaFields) {
  sentinelInstance* m = master();
  sentinelInstance* r = replica(m, "10.0.0.2", 6360);
  sentinelRefreshInstanceInfo(r, "role:slave\r\nmaster_host:10.0.0.1\r\nmaster_port:6359\r\n"
                                 "master_link_status:up\r\nslave_priority:10\r\nslave_repl_offset:12345\r\n"
                                 "master_link_down_since_seconds:7\r\n");
  EXPECT_EQ(r->role_reported, SRI_SLAVE);
  EXPECT_EQ(r->slave_master_host, "10.0.0.1");
  EXPECT_EQ(r->slave_master_port, 6359);
  EXPECT_EQ(r->slave_master_link_status, SENTINEL_MASTER_LINK_STATUS_UP);
  EXPECT_EQ(r->slave_priority, 10);
  EXPECT_EQ(r->slave_repl_offset, 12345u);
  // The line is in seconds and the field in milliseconds: 7 becomes 7000.
  EXPECT_EQ(r->master_link_down_time, 7000);
}

TEST_F(InfoParse, ShortLinesAndMissingRoleAreNotTaken) {
  sentinelInstance* m = master();
  // Three lines cut short in different places: an id of fewer than 40 characters, a replica line
  // with no index or address, and a number with no digits.
  sentinelRefreshInstanceInfo(m, "run_id:short\r\nslave\r\nmaster_link_down_since_seconds:\r\n");
  EXPECT_EQ(m->runid, "");
  EXPECT_TRUE(m->slaves.empty());
  EXPECT_EQ(m->role_reported, 0) << "no role line: neither role";
}

TEST_F(InfoParse, PromotedReplicaMovesFailoverOn) {
  sentinelInstance* m = master();
  sentinelInstance* r = replica(m, "10.0.0.2", 6360);
  // Puts the master where it waits for r to confirm its promotion. The confirmation is r's own
  // INFO reporting role:master, which the call below delivers.
  m->flags |= SRI_FAILOVER_IN_PROGRESS;
  m->failover_state = SENTINEL_FAILOVER_STATE_WAIT_PROMOTION;
  m->failover_epoch = 5;
  m->promoted_slave = r;
  r->flags |= SRI_PROMOTED;
  sentinelRefreshInstanceInfo(r, "role:master\r\n");
  EXPECT_EQ(m->failover_state, SENTINEL_FAILOVER_STATE_RECONF_SLAVES);
  // The new configuration is numbered with the failover's epoch. Peers compare that number when
  // they choose between addresses, as HigherConfigEpochSwitchesMaster shows.
  EXPECT_EQ(m->config_epoch, 5u);
}

using Hello = SentinelFixture;

// The base text has eight fields; 11 adds three and 9 adds one, while another count leaves the
// eight. The config epoch is fixed at 0, so these hellos do not move the master to a new address.
std::string hello(const std::string& runid, const std::string& master, uint64_t epoch, int fields) {
  std::string h = "10.0.0.9,26379," + runid + "," + std::to_string(epoch) + "," + master + ",10.0.0.1,6359,0";
  if (fields == 11) h += ",10.0.0.77:6359,1234,99";
  if (fields == 9) h += ",x";
  return h;
}

TEST_F(Hello, FieldCounts) {
  st->myid = kSelfId;
  master();
  struct Case {
    // Eight and eleven fields are the two accepted forms. Nine is refused whole, with no sentinel
    // recorded; eight is taken but carries no failover time, so that stays 0.
    int fields;
    size_t sentinels;
    int64_t sTime;
  } cases[] = {{9, 0, 0}, {8, 1, 0}, {11, 1, 1234}};
  for (const auto& c : cases) {
    resetSentinelState(sentinelNow())->myid = kSelfId;
    sentinelInstance* m = master();
    sentinelProcessHelloMessage(hello(kOtherId, "m", 0, c.fields));
    EXPECT_EQ(m->sentinels.size(), c.sentinels) << c.fields;
    EXPECT_EQ(sentinelState()->last_failover_s_time, c.sTime) << c.fields;
  }
}

TEST_F(Hello, EpochAndUnknownMaster) {
  st->myid = kSelfId;
  sentinelInstance* m = master();
  // The master is unknown, so the message is dropped with its epoch: 9 must not reach the current
  // epoch until a hello names m.
  sentinelProcessHelloMessage(hello(kOtherId, "nope", 9, 8));
  EXPECT_EQ(st->current_epoch, 0u);
  sentinelProcessHelloMessage(hello(kOtherId, "m", 9, 8));
  EXPECT_EQ(st->current_epoch, 9u);
  EXPECT_EQ(m->sentinels.size(), 1u);
  // The same run id at a new address replaces the old entry.
  sentinelProcessHelloMessage("10.0.0.10,26380," + kOtherId + ",9,m,10.0.0.1,6359,0");
  ASSERT_EQ(m->sentinels.size(), 1u);
  EXPECT_EQ(m->sentinels.begin()->second->addr.ip, "10.0.0.10");
}

TEST_F(Hello, HigherConfigEpochSwitchesMaster) {
  st->myid = kSelfId;
  sentinelInstance* m = master();
  // Config epoch 3 beats the master's 0, so the address in the hello wins. The sender is recorded
  // from this same message and has to survive the address change that follows.
  sentinelProcessHelloMessage("10.0.0.9,26379," + kOtherId + ",3,m,10.0.0.2,6360,3");
  EXPECT_EQ(m->addr.ip, "10.0.0.2");
  EXPECT_EQ(m->addr.port, 6360);
  EXPECT_EQ(m->config_epoch, 3u);
  EXPECT_TRUE(m->slaves.count("10.0.0.1:6359")) << "the old master becomes a replica";
  EXPECT_EQ(m->sentinels.size(), 1u) << "sentinels are kept";
}

using Choice = SentinelFixture;

TEST_F(Choice, Ordering) {
  sentinelInstance a, b;
  struct Case {
    // The keys are tried in turn: the larger priority goes first (100 before 10), then the larger
    // offset (9 before 5), then the run id that sorts lower (a before b). A later key counts when
    // the earlier ones are equal.
    int pa, pb;
    uint64_t oa, ob;
    std::string ra, rb;
    bool aFirst;
  } cases[] = {
      {100, 10, 0, 0, "x", "x", true},   {10, 100, 0, 0, "x", "x", false}, {100, 100, 5, 9, "x", "x", false},
      {100, 100, 9, 5, "x", "x", true},  {100, 100, 5, 5, "", "a", true},  {100, 100, 5, 5, "b", "a", false},
      {100, 100, 5, 5, "a", "b", true},
  };
  for (const auto& c : cases) {
    a.slave_priority = c.pa, b.slave_priority = c.pb;
    a.slave_repl_offset = c.oa, b.slave_repl_offset = c.ob;
    a.runid = c.ra, b.runid = c.rb;
    EXPECT_EQ(compareSlavesForPromotion(&a, &b), c.aFirst) << c.pa << " " << c.pb << " " << c.ra << c.rb;
  }
}

TEST_F(Choice, Candidates) {
  sentinelInstance* m = master();
  int64_t now = sentinelNow();
  auto healthy = [&](sentinelInstance* r, int prio) {
    r->link->disconnected = 0;
    r->link->last_avail_time = now;
    r->info_refresh = now;
    r->slave_priority = prio;
  };
  sentinelInstance* low = replica(m, "10.0.0.2", 6360);
  sentinelInstance* high = replica(m, "10.0.0.3", 6360);
  sentinelInstance* never = replica(m, "10.0.0.4", 6360);
  healthy(low, 10);
  healthy(high, 100);
  // Healthy like the others, but priority 0 keeps a replica from being chosen.
  healthy(never, 0);
  never->slave_priority = 0;
  EXPECT_EQ(sentinelSelectSlave(m), high);
  // An age of 4000 ms lies between the two limits, so the same replica is too old under 3000 and
  // fresh enough under 5000 once the master is down.
  high->info_refresh = now - 4000;
  EXPECT_EQ(sentinelSelectSlave(m), low) << "INFO older than 3000 ms while the master is up";
  m->flags |= SRI_S_DOWN;
  m->s_down_since_time = now;
  EXPECT_EQ(sentinelSelectSlave(m), high) << "5000 ms allowed while the master is down";
  high->link->disconnected = 1;
  low->flags |= SRI_S_DOWN;
  // high has lost its link, low is down itself and never has priority 0. With no eligible replica
  // the result is null, not the least bad one.
  EXPECT_EQ(sentinelSelectSlave(m), nullptr);
}

using Votes = SentinelFixture;

TEST_F(Votes, VoteOncePerEpoch) {
  st->myid = kSelfId;
  sentinelInstance* m = master();
  uint64_t ep = 0;
  // The request's epoch 3 is above the current 0, so it is adopted and the vote goes to the
  // sentinel that asked. ep receives the epoch of the vote that stands.
  EXPECT_EQ(sentinelVoteLeader(m, 3, kOtherId, &ep), kOtherId);
  EXPECT_EQ(ep, 3u);
  EXPECT_EQ(st->current_epoch, 3u);
  EXPECT_GT(m->failover_start_time, 0) << "voting for another delays our own failover";
  // Same epoch, different candidate: the recorded vote is returned unchanged. The next call moves
  // to epoch 4, where a new vote may be cast.
  EXPECT_EQ(sentinelVoteLeader(m, 3, kSelfId, &ep), kOtherId) << "an earlier vote stands";
  EXPECT_EQ(sentinelVoteLeader(m, 4, kSelfId, &ep), kSelfId);
  EXPECT_EQ(ep, 4u);
}

// A winner needs both a majority of the known sentinels, this one included, and the quorum. With
// two peers there are three voters and the majority is 2. My own vote is cast during the count and
// joins the candidate already ahead, so two votes for the other become three.
TEST_F(Votes, Leader) {
  struct Case {
    int quorum;
    std::vector<std::string> peerVotes;  // one per other sentinel; empty: no vote
    std::string want;                    // "me", "other" or ""
  } cases[] = {
      {2, {"", ""}, ""},                // my vote alone: 1 of 3
      {2, {"me", ""}, "me"},            // 2 of 3
      {2, {"other", "other"}, "other"}, // I follow the majority
      {3, {"me", ""}, ""},              // majority but not the quorum
      {1, {}, "me"},                    // alone
  };
  for (const auto& c : cases) {
    SentinelState* s = resetSentinelState(sentinelNow());
    s->myid = kSelfId;
    s->current_epoch = 5;
    sentinelInstance* m = master("m", c.quorum);
    int port = 26000;
    for (const auto& v : c.peerVotes) {
      // 39 characters and the port's last digit make a 40-character id: port 26000 ends in 0,
      // 26001 in 1. Ids stay distinct for up to ten peers.
      sentinelInstance* p = peer(m, std::string(39, 'p') + std::to_string(port % 10), port);
      // Advanced before the continue, so that a peer without a vote still leaves the next one a
      // port and id of its own.
      port++;
      if (v.empty()) continue;
      p->leader = v == "me" ? kSelfId : kOtherId;
      // The same epoch that sentinelGetLeader is asked about below, so that the vote belongs to
      // that election.
      p->leader_epoch = 5;
    }
    std::string got = sentinelGetLeader(m, 5);
    std::string want = c.want == "me" ? kSelfId : c.want == "other" ? kOtherId : "";
    EXPECT_EQ(got, want) << c.quorum << " " << c.peerVotes.size();
  }
}

using Timer = SentinelFixture;

TEST_F(Timer, TiltOnClockJumps) {
  struct Case {
    int64_t step;
    int tilt;
  } cases[] = {{2000, 0}, {2001, 1}, {-1, 1}, {100, 0}};
  for (const auto& c : cases) {
    SentinelState* s = resetSentinelState(sentinelNow());
    // Moves the last run back so that the time since then equals the step: 2000 ms is still
    // normal, 2001 is a jump, and -1 puts the last run in the future, as when the clock is set
    // back.
    s->previous_time = sentinelNow() - c.step;
    sentinelCheckTiltCondition();
    // The reading runs a few milliseconds after the set-up; allow for it.
    if (c.step == 2000 && s->tilt) continue;
    EXPECT_EQ(s->tilt, c.tilt) << c.step;
  }
}

TEST_F(Timer, ObjectiveDownNeedsQuorum) {
  sentinelInstance* m = master("m", 2);
  sentinelInstance* p = peer(m, kOtherId, 26379);
  // This sentinel's own view counts as one. With quorum 2 that is not enough until the peer's flag
  // below adds the second.
  m->flags |= SRI_S_DOWN;
  sentinelCheckObjectivelyDown(m);
  EXPECT_FALSE(m->flags & SRI_O_DOWN);
  p->flags |= SRI_MASTER_DOWN;
  sentinelCheckObjectivelyDown(m);
  EXPECT_TRUE(m->flags & SRI_O_DOWN);
  // A report older than 5000 ms is dropped by the down query walk.
  p->last_master_down_reply_time = sentinelNow() - 6000;
  sentinelAskMasterStateToOtherSentinels(m, SENTINEL_NO_FLAGS);
  // The walk has cleared the peer's flag, so the recount finds 1 of 2 and withdraws the objective
  // state it had set.
  sentinelCheckObjectivelyDown(m);
  EXPECT_FALSE(m->flags & SRI_O_DOWN);
}

TEST_F(Timer, NotElectedAbortsAfterFailoverTimeout) {
  st->myid = kSelfId;
  sentinelInstance* m = master("m", 2);
  // Two peers that do not vote leave this sentinel with its own vote, 1 of 3, so it cannot win and
  // the failover stays in its first state.
  peer(m, kOtherId, 26379);
  peer(m, std::string(40, 'd'), 26380);
  m->failover_timeout = 5000;
  sentinelStartFailover(m);
  // Written after the start so that the age is known: 4000 ms is under the 5000 ms timeout and the
  // wait goes on, while 5100 ms below is past it and the failover is dropped.
  m->failover_start_time = sentinelNow() - 4000;
  sentinelFailoverStateMachine(m);
  EXPECT_EQ(m->failover_state, SENTINEL_FAILOVER_STATE_WAIT_START);
  m->failover_start_time = sentinelNow() - 5100;
  sentinelFailoverStateMachine(m);
  EXPECT_EQ(m->failover_state, SENTINEL_FAILOVER_STATE_NONE);
  EXPECT_FALSE(m->flags & SRI_FAILOVER_IN_PROGRESS);
}

TEST_F(Timer, SubjectiveDownAfterSilence) {
  sentinelInstance* m = master();
  m->down_after_period = 1000;
  // A ping has been waiting this long for its answer: 500 ms is within the 1000 ms period, 1500 ms
  // below is not.
  m->link->act_ping_time = sentinelNow() - 500;
  sentinelCheckSubjectivelyDown(m);
  EXPECT_FALSE(m->flags & SRI_S_DOWN);
  m->link->act_ping_time = sentinelNow() - 1500;
  sentinelCheckSubjectivelyDown(m);
  EXPECT_TRUE(m->flags & SRI_S_DOWN);
  // 0 stands for no ping waiting. With the link connected as well there is no silence to measure,
  // and the same check that set the flag takes it away.
  m->link->act_ping_time = 0;
  m->link->disconnected = 0;
  sentinelCheckSubjectivelyDown(m);
  EXPECT_FALSE(m->flags & SRI_S_DOWN);
}

TEST_F(Timer, SwitchKeepsNameAndSentinels) {
  sentinelInstance* m = master();
  sentinelInstance* r = replica(m, "10.0.0.2", 6360);
  peer(m, kOtherId, 26379);
  m->flags |= SRI_FAILOVER_IN_PROGRESS;
  m->failover_state = SENTINEL_FAILOVER_STATE_UPDATE_CONFIG;
  m->promoted_slave = r;
  sentinelFailoverSwitchToPromotedSlave(m);
  // The record is changed in place, not replaced, so a pointer to the master stays good across the
  // switch.
  EXPECT_EQ(sentinelGetMasterByName("m"), m);
  EXPECT_EQ(m->addr.ip, "10.0.0.2");
  EXPECT_EQ(m->failover_state, SENTINEL_FAILOVER_STATE_NONE);
  // An exact comparison, so that the failover flag and other leftover state bits are shown to be
  // gone.
  EXPECT_EQ(m->flags, SRI_MASTER);
  EXPECT_TRUE(m->slaves.count("10.0.0.1:6359"));
  EXPECT_EQ(m->sentinels.size(), 1u);
}

TEST_F(Timer, NewAddressStartsWithoutOldOpinions) {
  sentinelInstance* m = master("m", 2);
  sentinelInstance* p = peer(m, kOtherId, 26379);
  m->down_after_period = 1000;
  // Set to a non-zero time first, so that the 0 checked at the end can come from the address
  // change alone.
  m->link->last_reconn_time = sentinelNow();
  p->flags |= SRI_MASTER_DOWN;
  p->last_master_down_reply_time = sentinelNow();
  (void)sentinelResetMasterAndChangeAddress(m, "10.0.0.2", 6360);  // no file to flush to here
  ASSERT_EQ(m->addr.port, 6360);
  // The peers' reports about the old address do not count for the new one.
  EXPECT_FALSE(p->flags & SRI_MASTER_DOWN);
  // Marking the master down by hand gives 1 of the 2 needed. Had the peer's old report survived,
  // it would be the second and the new address would count as objectively down.
  m->flags |= SRI_S_DOWN;
  sentinelCheckObjectivelyDown(m);
  EXPECT_FALSE(m->flags & SRI_O_DOWN);
  // The new address is tried on the next timer run.
  EXPECT_EQ(m->link->last_reconn_time, 0);
}

}  // namespace
}  // namespace velk::engine
