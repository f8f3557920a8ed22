// Numbers and ids from peers (hellos, INFO replies, replies to the down
// query) and from the sentinel's own file: each out of its range is
// refused, and a failover can still raise the epoch and elect afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sentinel/sentinel.h"
#include "hidudod/reply.h"

namespace velk::engine {
namespace {

// Passes values at and just past their limits to the hello parser, the INFO parser, the down-reply
// check and the configuration loader. The tables are written against the fixture's starting point:
// current epoch 5, config epoch 2, quorum 1. Refused input must leave the records as they were,
// which the tests read back field by field. Loops that need a clean start call SetUp themselves,
// which resets the global state and replaces st and m. ExpectFailoverElects then shows that the
// refused values did not block an election.
const std::string kMe(40, 'a');
const std::string kPeer(40, 'b');

struct PeerNumbers : ::testing::Test {
  SentinelState* st = nullptr;
  sentinelInstance* m = nullptr;

  void SetUp() override {
    st = resetSentinelState(sentinelNow());
    st->myid = kMe;
    st->current_epoch = 5;
    // Quorum 1 and no known peers: this sentinel's own vote is enough to win, which
    // ExpectFailoverElects depends on.
    ASSERT_TRUE(createSentinelInstance("m", SRI_MASTER, "10.0.0.1", 6359, 1, nullptr, &m).ok());
    m->config_epoch = 2;
  }
  void TearDown() override { resetSentinelState(sentinelNow()); }

  // A failover starts under the next epoch and this sentinel leads it.
  void ExpectFailoverElects(const std::string& what) {
    uint64_t before = st->current_epoch;
    // A failed ASSERT returns from this helper alone, so a caller's loop still goes on to its next
    // case.
    ASSERT_TRUE(sentinelStartFailover(m)) << what;
    EXPECT_EQ(st->current_epoch, before + 1) << what;
    EXPECT_EQ(sentinelGetLeader(m, m->failover_epoch), kMe) << what;
  }
};

// The fields of a valid eleven-field hello; a case replaces one.
std::vector<std::string> validHello() {
  // The numbers fit the fixture: epoch 6 is one above the current 5 and config epoch 2 equals the
  // master's. With one field replaced, that field is the reason for a refusal.
  return {"10.0.0.9", "26379", kPeer, "6", "m", "10.0.0.1", "6359", "2", "10.0.0.77:6359", "1234", "99"};
}

// The comma depends on s being non-empty, not on the position, so the first field must not be
// empty.
std::string joinFields(const std::vector<std::string>& f) {
  std::string s;
  for (const std::string& x : f) s += (s.empty() ? "" : ",") + x;
  return s;
}

TEST_F(PeerNumbers, HellosOutOfRangeAreRefused) {
  const std::string pastStep = std::to_string(5 + SENTINEL_MAX_EPOCH_STEP + 1);
  // Two days ahead of the local clock in milliseconds. The value fits an int64 easily, so it is
  // its distance into the future that gets it refused.
  const std::string farFuture = std::to_string(sentinelNow() + 2LL * 24 * 3600 * 1000);
  // Field indexes count from 0, while the failure text counts from 1. The pair {7, "7"} is a
  // well-formed number, but it puts the config epoch ahead of the hello's own epoch 6; the next
  // test shows that 6 with 6 is taken.
  struct Case {
    size_t field;
    std::string value;
  } cases[] = {
      {3, "99999999999999999999999"},  {3, "18446744073709551615"}, {3, "9223372036854775808"},
      {3, "9223372036854775807"},      {3, "9223372036854775806"},  {3, pastStep},
      {3, "-1"},                       {3, "1e3"},                  {3, "+7"},
      {3, ""},                         {3, " 7"},                   {3, "0x10"},
      {7, "7"},                        {7, "99999999999999999999"}, {7, "-1"},
      {1, "0"},                        {1, "65536"},                {1, "-1"},
      {1, "99999999999"},              {1, "26379x"},               {6, "0"},
      {6, "70000"},                    {9, "-5"},                   {9, "9223372036854775807"},
      {9, farFuture},                  {10, "-1"},                  {10, "99999999999999999999"},
      {8, "10.0.0.77:6359\r\ninjected:1"},
  };
  for (const Case& c : cases) {
    SetUp();
    std::vector<std::string> f = validHello();
    f[c.field] = c.value;
    const std::string what = "field " + std::to_string(c.field + 1) + " = " + c.value;
    sentinelProcessHelloMessage(joinFields(f));
    // A refusal covers the whole hello. With field 9 set to -5, the epoch 6 earlier in the message
    // is valid, yet the current epoch stays 5 and no sentinel is recorded.
    EXPECT_EQ(st->current_epoch, 5u) << what;
    EXPECT_EQ(m->config_epoch, 2u) << what;
    EXPECT_TRUE(m->sentinels.empty()) << what;
    EXPECT_EQ(st->last_failover_s_time, 0) << what;
    EXPECT_EQ(st->last_master_addr, "") << what;
    ExpectFailoverElects(what);
  }
}

TEST_F(PeerNumbers, HellosAtTheEdgesAreTaken) {
  struct Case {
    std::string epoch, configEpoch;
    // The larger of 5 and the hello's epoch. A hello at epoch 4 does not lower the current one,
    // but its config epoch 4 still replaces the master's 2.
    uint64_t current;
  } cases[] = {
      {std::to_string(5 + SENTINEL_MAX_EPOCH_STEP), "3", 5 + SENTINEL_MAX_EPOCH_STEP},
      {"6", "6", 6},
      {"4", "4", 5},
  };
  for (const Case& c : cases) {
    SetUp();
    std::vector<std::string> f = validHello();
    f[3] = c.epoch;
    f[7] = c.configEpoch;
    sentinelProcessHelloMessage(joinFields(f));
    EXPECT_EQ(st->current_epoch, c.current) << c.epoch;
    EXPECT_EQ(m->config_epoch, std::stoull(c.configEpoch)) << c.epoch;
    EXPECT_EQ(m->sentinels.size(), 1u) << c.epoch;
    EXPECT_EQ(st->last_failover_s_time, 1234) << c.epoch;
  }
}

TEST_F(PeerNumbers, InfoLinesOutOfRangeAreRefused) {
  sentinelInstance* r = nullptr;
  ASSERT_TRUE(createSentinelInstance("", SRI_SLAVE, "10.0.0.2", 6360, 1, m, &r).ok());
  const std::string role = "role:slave\r\n";
  // The last down-since value fits an int64 as seconds but not once turned into milliseconds. Both
  // run ids are 40 characters long (39 + 1 and 20 + 1 + 19), so it is the g and the space that get
  // them refused, not the length.
  const std::string lines[] = {
      "master_port:70000",       "master_port:-1",       "slave_priority:-1", "slave_priority:99999999999",
      "slave_repl_offset:-2",    "slave_repl_offset:99999999999999999999",
      "master_link_down_since_seconds:-5",
      "master_link_down_since_seconds:9223372036854775807",
      "run_id:" + std::string(39, 'c') + "g", "run_id:" + std::string(20, 'c') + " " + std::string(19, 'c'),
  };
  for (const std::string& l : lines) {
    sentinelRefreshInstanceInfo(r, role + l + "\r\n");
    EXPECT_EQ(r->slave_master_port, 0) << l;
    EXPECT_EQ(r->slave_priority, SENTINEL_DEFAULT_SLAVE_PRIORITY) << l;
    EXPECT_EQ(r->slave_repl_offset, 0u) << l;
    EXPECT_EQ(r->master_link_down_time, 0) << l;
    EXPECT_EQ(r->runid, "") << l;
  }
  // Priority 0 is a real setting and replaces the default, where -1 above did not.
  sentinelRefreshInstanceInfo(r, role + "slave_repl_offset:-1\r\nslave_priority:0\r\n");
  EXPECT_EQ(r->slave_repl_offset, 0u) << "-1: no offset yet";
  EXPECT_EQ(r->slave_priority, 0);
  const std::string replicas[] = {
      "slave0:ip=10.0.0.5,port=0",     "slave0:ip=10.0.0.5,port=70000", "slave0:ip=10.0.0.5,port=-1",
      "slave0:ip=10.0.0.5,port=",      "slave0:ip=,port=6360",          "slave0:ip=a b,port=6360",
      "slave0:ip=10.0.0.5,port=6360x",
  };
  for (const std::string& l : replicas) {
    sentinelRefreshInstanceInfo(m, "role:master\r\n" + l + "\r\n");
    // The one entry is r from the start of the test; a bad address or port adds no second one.
    EXPECT_EQ(m->slaves.size(), 1u) << l;
  }
  ExpectFailoverElects("after the INFO lines");
}

using hidudod::DudodReply;
using hidudod::ReplyPtr;

ReplyPtr downReply(int64_t answer, const std::string& vote, int64_t epoch) {
  ReplyPtr r(new DudodReply);
  r->ReplyType = hidudod::DUDOD_REPLY_ARRAY;
  r->Elements = 3;
  auto item = [](int type, int64_t n, const std::string& s) {
    ReplyPtr e(new DudodReply);
    e->ReplyType = type;
    e->Integer = n;
    e->Str = s;
    return e;
  };
  r->Element.push_back(item(hidudod::DUDOD_REPLY_INTEGER, answer, ""));
  r->Element.push_back(item(hidudod::DUDOD_REPLY_STRING, 0, vote));
  r->Element.push_back(item(hidudod::DUDOD_REPLY_INTEGER, epoch, ""));
  return r;
}

TEST_F(PeerNumbers, DownQueryReplies) {
  // The epoch limit is counted from the current epoch 5: 5 plus the step is taken, 6 plus the step
  // is not. A vote is either * or a 40-character id, so one character and 41 characters are both
  // refused.
  struct Case {
    int64_t answer;
    std::string vote;
    int64_t epoch;
    const char* bad;  // null: taken
  } cases[] = {
      {1, "*", 0, nullptr},
      {0, kPeer, 6, nullptr},
      {1, kPeer, 5 + static_cast<int64_t>(SENTINEL_MAX_EPOCH_STEP), nullptr},
      {2, "*", 0, "answer"},
      {-1, "*", 0, "answer"},
      {1, "x", 6, "run id"},
      {1, kPeer + "0", 6, "run id"},
      {1, kPeer, -1, "epoch"},
      {1, kPeer, INT64_MAX, "epoch"},
      {1, kPeer, INT64_MAX - 1, "epoch"},
      {1, kPeer, 6 + static_cast<int64_t>(SENTINEL_MAX_EPOCH_STEP), "epoch"},
  };
  for (const Case& c : cases) {
    ReplyPtr r = downReply(c.answer, c.vote, c.epoch);
    const char* bad = sentinelBadDownReply(r.get());
    // Null becomes "taken" before the comparison, because a std::string cannot be built from a
    // null pointer and bare char pointers would compare by address.
    EXPECT_EQ(bad ? std::string(bad) : "taken", c.bad ? std::string(c.bad) : "taken")
        << c.answer << " " << c.vote << " " << c.epoch;
  }
  ReplyPtr shape = downReply(1, "*", 0);
  // Elements still says 3 while the vector now holds 2, so the check has to notice the missing
  // item from the vector itself.
  shape->Element.pop_back();
  EXPECT_STREQ(sentinelBadDownReply(shape.get()), "shape");
}

TEST_F(PeerNumbers, FileNumbersOutOfRange) {
  const std::string mon = "sentinel monitor m2 10.0.0.1 6359 2";
  const std::vector<std::string> cases[] = {
      {"sentinel current-epoch 9223372036854775808"},
      {"sentinel current-epoch 18446744073709551615"},
      {"sentinel current-epoch 99999999999999999999999"},
      {mon, "sentinel config-epoch m2 9223372036854775808"},
      {mon, "sentinel leader-epoch m2 18446744073709551615"},
      {"sentinel announce-port 70000"},
      {"sentinel announce-port -1"},
      {"sentinel monitor m3 10.0.0.1 6359 9999999999"},
  };
  for (const auto& items : cases) {
    SetUp();
    EXPECT_FALSE(sentinelHandleConfiguration(items).ok()) << items.back();
    EXPECT_EQ(st->current_epoch, 5u) << items.back();
    EXPECT_EQ(st->announce_port, 0) << items.back();
    EXPECT_EQ(sentinelGetMasterByName("m3"), nullptr) << items.back();
    // Where the monitor statement came first, m2 exists although the statement after it failed;
    // its epochs must still be 0. In the other cases there is no m2 to look at.
    if (sentinelInstance* m2 = sentinelGetMasterByName("m2")) {
      EXPECT_EQ(m2->config_epoch, 0u) << items.back();
      EXPECT_EQ(m2->leader_epoch, 0u) << items.back();
    }
  }
  SetUp();
  EXPECT_TRUE(sentinelHandleConfiguration({"sentinel current-epoch 9223372036854775807"}).ok()) << "the top loads";
}

}  // namespace
}  // namespace velk::engine
