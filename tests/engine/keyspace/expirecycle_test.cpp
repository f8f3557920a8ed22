/*
 * Exercises the active expire cycle and database flushing on an engine built from a test
 * configuration. The fixture publishes the configuration, builds the engine and its server, and
 * resets the cycle's state, which lives outside the engine and would otherwise carry a limit hit
 * or a timestamp from one test into the next. Tests fill databases, run a cycle or a flush, and
 * read table sizes, statistics or client flags directly. Expiry times already in the past take the
 * place of waiting, so nothing sleeps.
 */
#include "engine/keyspace/expirecycle.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

#include "conf/conf.h"
#include "engine/net/client.h"
#include "engine/keyspace/db.h"
#include "engine/core/engine.h"
#include "engine/keyspace/entry.h"
#include "engine/net/server.h"
#include "engine/core/upcalls.h"
#include "util/util.h"

namespace velk::engine {
namespace {

struct ExpireTest : ::testing::Test {
  std::shared_ptr<conf::Conf> cf = std::make_shared<conf::Conf>();
  std::unique_ptr<Server> server;
  Engine* e = nullptr;
  // Taken when the fixture is constructed, before SetUp builds the engine, so TearDown can put it
  // back.
  Upcalls saved = UpcallsForTest();

  void SetUp() override {
    testing::SetTestConf(*cf);
    conf::PublishConf(cf);
    util::Error err;
    e = testing::NewTestEngine("conf.yaml", cf->MaxClients, &server, &err);
    ASSERT_TRUE(e) << err.Text();
    ActiveExpireState() = activeExpireState{};
  }
  void TearDown() override {
    InstallUpcalls(saved);
    delete e;
  }
  // Adds `n` keys to database `dbid`, each expiring at now + `ttlMs`.
  DB* Fill(int dbid, int n, int64_t ttlMs, const std::string& prefix = "k") {
    DB* db = e->GetOrInitDB(dbid);
    for (int i = 0; i < n; i++) {
      std::string key = prefix + std::to_string(i);
      db->setKey(key, NewStringEntry("v"));
      // Zero means no expiry at all, and a negative value gives a time already past: -1000 is one
      // second ago.
      if (ttlMs != 0) db->setExpire(nullptr, key, util::MsTime() + ttlMs);
    }
    return db;
  }
};

TEST_F(ExpireTest, SlowCycleRemovesAllExpiredKeys) {
  DB* db = Fill(0, 100, -1000);
  Fill(0, 10, 0, "keep");  // no time to live
  ActiveExpireCycle(*e, ACTIVE_EXPIRE_CYCLE_SLOW);
  EXPECT_EQ(db->expires->Size(), 0u);
  EXPECT_EQ(db->GetDictSize(), 10u);
  EXPECT_EQ(db->avg_ttl, 0) << "an empty expiry table resets the average";
  EXPECT_GT(e->stats.stat_expired_stale_perc, 0.0);
  EXPECT_LE(e->stats.stat_expired_stale_perc, 1.0);
}

TEST_F(ExpireTest, LiveKeysStayAndFeedTheAverage) {
  DB* db = Fill(3, 50, 100000);
  ActiveExpireCycle(*e, ACTIVE_EXPIRE_CYCLE_SLOW);
  EXPECT_EQ(db->expires->Size(), 50u);
  EXPECT_GT(db->avg_ttl, 0);
  // Time only runs down after Fill, so no key can have more than its initial 100000 ms left.
  EXPECT_LE(db->avg_ttl, 100000);
}

TEST_F(ExpireTest, FastCycleRunsOnlyAfterASlowCycleHitItsLimit) {
  DB* db = Fill(0, 40, -1000);
  ActiveExpireCycle(*e, ACTIVE_EXPIRE_CYCLE_FAST);
  EXPECT_EQ(db->expires->Size(), 40u) << "the last cycle did not run out of time";
  // Set by hand what a slow cycle leaves behind when it runs out of time.
  ActiveExpireState().timelimit_exit = true;
  ActiveExpireCycle(*e, ACTIVE_EXPIRE_CYCLE_FAST);
  EXPECT_EQ(db->expires->Size(), 0u);
  EXPECT_GT(ActiveExpireState().last_fast_cycle, 0);
  // A second fast cycle within 2 ms of the last one does nothing.
  Fill(0, 40, -1000, "again");
  // Set again so that only the recent timestamp can hold this cycle back.
  ActiveExpireState().timelimit_exit = true;
  ActiveExpireState().last_fast_cycle = util::UsTime();
  ActiveExpireCycle(*e, ACTIVE_EXPIRE_CYCLE_FAST);
  EXPECT_EQ(db->expires->Size(), 40u);
}

TEST_F(ExpireTest, NothingExpiresWhileClientsArePaused) {
  DB* db = Fill(0, 30, -1000);
  e->client_pause_type = CLIENT_PAUSE_ALL;
  // Far enough ahead that the pause cannot lapse during the test.
  e->client_pause_end_time = util::MsTime() + 60000;
  ActiveExpireCycle(*e, ACTIVE_EXPIRE_CYCLE_SLOW);
  EXPECT_EQ(db->expires->Size(), 30u);
  e->client_pause_type = CLIENT_PAUSE_OFF;
}

TEST_F(ExpireTest, SparseExpiryTableIsNotSampled) {
  DB* db = Fill(0, 2000, -1000);
  // Remove most expiries so the table is under 1% filled without shrinking.
  for (int i = 0; i < 1995; i++) db->removeExpire("k" + std::to_string(i));
  // Five entries in more than 500 slots is under 1%, the case this test needs.
  ASSERT_GT(db->expires->Slots(), 500u);
  ActiveExpireCycle(*e, ACTIVE_EXPIRE_CYCLE_SLOW);
  EXPECT_EQ(db->expires->Size(), 5u);
}

TEST_F(ExpireTest, EmptyDbCountsAndRejectsBadIds) {
  // Each database gets 3 keys, 48 in all; only the odd ones carry expiries.
  for (int j = 0; j < 16; j++) Fill(j, 3, j % 2 ? 100000 : 0);
  util::Error err;
  EXPECT_EQ(EmptyDb(*e, 16, false, nullptr, &err), 0);
  EXPECT_EQ(err.Text(), "ERR DB index is out of range");
  EXPECT_EQ(EmptyDb(*e, -2, false, nullptr, &err), 0);
  EXPECT_EQ(err.Text(), "ERR DB index is out of range");
  EXPECT_EQ(EmptyDb(*e, 5, false, nullptr, &err), 3);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(e->GetDB(5)->expires->Size(), 0u);
  // -1 means every database: 48 keys less the 3 already removed from database 5 leaves 45.
  EXPECT_EQ(EmptyDb(*e, -1, true, nullptr, &err), 45);
  for (int j = 0; j < 16; j++) EXPECT_EQ(e->GetDB(j)->GetDictSize(), 0u);
}

TEST_F(ExpireTest, FlushMarksClientsWatchingExistingKeys) {
  Fill(2, 1, 0, "w");
  Client watcher, other, gone;
  watcher.id = 1;
  other.id = 2;
  gone.id = 3;
  watcher.watchKeys.push_back({"w0", 2});
  other.watchKeys.push_back({"w0", 3});
  gone.watchKeys.push_back({"missing", 2});
  for (Client* c : {&watcher, &other, &gone}) server->LinkClient(c);
  touchWatchedKeysOnFlush(*e, 2);
  EXPECT_TRUE(watcher.HasFlags(CLIENT_DIRTY_CAS));
  EXPECT_FALSE(other.HasFlags(CLIENT_DIRTY_CAS)) << "another database";
  EXPECT_FALSE(gone.HasFlags(CLIENT_DIRTY_CAS)) << "the key does not exist";
  // Now points at the existing w0, so the flush of all databases must mark this client too.
  other.watchKeys.front().dbid = 2;
  SignalFlushedDb(*e, -1);
  EXPECT_TRUE(other.HasFlags(CLIENT_DIRTY_CAS));
  // The clients are locals, so the server must let go of them before they are destroyed.
  for (Client* c : {&watcher, &other, &gone}) server->RemoveClient(c->id);
}

}  // namespace
}  // namespace velk::engine
