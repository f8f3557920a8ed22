/*
 * Checks how one DB, called directly without a server, treats expiry, access stamps, watches and
 * propagation. The fixture engine starts with its clock held at T, so a key is made to expire by
 * picking a time around T or by moving e.mstime. Deletions passed on to replicas or the
 * append-only file end up as text lines in prop, through recorders placed in the upcall table.
 * That table, globalEngine and the keyspace hooks are shared by the whole process, so whatever
 * changes them also puts them back.
 */
#include "engine/keyspace/db.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conf/conf.h"
#include "engine/net/client.h"
#include "engine/core/engine.h"
#include "engine/command/call.h"
#include "engine/assembly/engine_states.h"

namespace velk::engine {
namespace {

// Points at the running test's prop, since the recorders below are plain functions and cannot
// reach the fixture.
std::vector<std::string>* gProp;

void recordRepl(Engine&, int dbid, Argv argv) {
  std::string line = std::to_string(dbid);
  for (auto a : argv) line += " " + std::string(a);
  gProp->push_back("repl " + line);
}
void recordAof(Engine&, int dbid, Argv argv, define::COMMAND_FLAG) {
  std::string line = std::to_string(dbid);
  for (auto a : argv) line += " " + std::string(a);
  gProp->push_back("aof " + line);
}

struct DBTest : ::testing::Test {
  std::shared_ptr<conf::Conf> cf = std::make_shared<conf::Conf>();
  // Declared before db and so destroyed after it, because the DB is given a pointer to this
  // engine.
  Engine e;
  std::unique_ptr<DB> db;
  std::vector<std::string> prop;
  Upcalls saved = upcalls_detail::table;
  Engine* savedGlobal = globalEngine;
  static constexpr int64_t T = 1'000'000'000'000;

  void SetUp() override {
    AttachEngineStates(e);
    cf->MaxMemoryPolicy = define::MAXMEMORY_VOLATILE_LRU;
    cf->LFULogFactor = 10;
    cf->LFUDecayTime = 0;
    conf::PublishConf(cf);
    ResetKeyspaceSettings();
    // The id 3 is the number seen in the recorded lines and the bit set in the writable replica
    // test.
    db = std::make_unique<DB>(3, &e);
    globalEngine = &e;
    gProp = &prop;
    upcalls_detail::table.ReplicationFeedSlaves = recordRepl;
    upcalls_detail::table.feedAppendOnlyFile = recordAof;
    // Inside a command: expiry compares with the command's time.
    e.fixed_time_expire = 1;
    e.mstime = T;
  }
  void TearDown() override {
    globalEngine = savedGlobal;
    InstallUpcalls(saved);
    gProp = nullptr;
  }
  void Publish() {
    conf::PublishConf(cf);
    ResetKeyspaceSettings();
  }
  // The time is absolute, on the scale of e.mstime, and may lie in the past. A failing ASSERT
  // leaves only this helper, not the calling test.
  void AddWithExpire(const std::string& key, int64_t when) {
    ASSERT_TRUE(db->dbAdd(key, NewStringEntry("v")));
    db->setExpire(nullptr, key, when);
  }
  // The key's value itself, to set its access stamp (no lookup).
  DataEntry* Raw(std::string_view key) {
    dict::DictEntry* de = db->dict->Find(key);
    return de ? static_cast<DataEntry*>(de->GetVal()) : nullptr;
  }
};

// A key expires only once the clock is past its time: at T it is a hit, at T + 1 a miss that also
// removes the key with its expiry and sends one DEL.
TEST_F(DBTest, ExpiryAtItsTimeStillLives) {
  AddWithExpire("k", T);
  EXPECT_NE(db->lookupKeyRead("k"), nullptr);
  EXPECT_EQ(e.stats.stat_keyspace_hits, 1);
  e.mstime = T + 1;
  EXPECT_EQ(db->lookupKeyRead("k"), nullptr);
  EXPECT_EQ(e.stats.stat_keyspace_misses, 1);
  EXPECT_FALSE(db->HasDictKey("k"));
  EXPECT_FALSE(db->HasExpire("k"));
  EXPECT_EQ(e.stats.stat_expiredkeys, 1u);
  EXPECT_EQ(prop, (std::vector<std::string>{"repl 3 DEL k"}));
}

// With LazyExpire on, the removal is passed on as UNLINK instead of DEL, and the append-only file
// gets it before the replicas do.
TEST_F(DBTest, LazyExpireAndAppendOnlyPropagation) {
  cf->LazyExpire = true;
  cf->AppendOnly = AOF_ON;
  Publish();
  AddWithExpire("k", T - 1);
  EXPECT_EQ(db->lookupKeyWrite("k"), nullptr);
  EXPECT_EQ(prop, (std::vector<std::string>{"aof 3 UNLINK k", "repl 3 UNLINK k"}));
}

// On a replica both lookups still return the value. Under a pause the read hides it while the
// write lookup returns it. Neither state removes the key.
TEST_F(DBTest, ExpiredKeyKeptWhenItMayNotBeRemoved) {
  struct Case {
    const char* name;
    void (*setup)(Engine&);
    bool readHit;      // a read still sees the value
    bool readKeeps;    // the key is still in the table after the read
    bool writeSees;    // the write lookup still returns it
    bool keptAfter;    // the key is still in the table after both lookups
  };
  const Case cases[] = {
      {"master", [](Engine&) {}, false, false, false, false},
      {"replica", [](Engine& e) { e.master_host = "10.0.0.1"; }, true, true, true, true},
      {"paused", [](Engine& e) { e.client_pause_type = CLIENT_PAUSE_ALL; }, false, true, true, true},
      // A running background job changes nothing: the read removes the key.
      {"bgsave", [](Engine& e) { e.rdbChildPid = 1; }, false, false, false, false},
      {"aofrewrite", [](Engine& e) { e.aof.child_pid = 1; }, false, false, false, false},
  };
  for (const auto& c : cases) {
    Engine eng;
    AttachEngineStates(eng);
    eng.fixed_time_expire = 1;
    eng.mstime = T;
    DB d(0, &eng);
    ASSERT_TRUE(d.dbAdd("k", NewStringEntry("v")));
    d.setExpire(nullptr, "k", T - 1);
    // Applied after the key is stored, so the add and the expiry run in the ordinary master state
    // in every case.
    c.setup(eng);
    prop.clear();
    EXPECT_EQ(d.lookupKeyRead("k") != nullptr, c.readHit) << c.name;
    EXPECT_EQ(d.HasDictKey("k"), c.readKeeps) << c.name;
    EXPECT_EQ(prop.empty(), c.readKeeps) << c.name;
    EXPECT_EQ(d.lookupKeyWrite("k") != nullptr, c.writeSees) << c.name;
    EXPECT_EQ(d.HasDictKey("k"), c.keptAfter) << c.name;
    // prop is not cleared between the two lookups, so it is empty here only if neither of them
    // removed the key.
    EXPECT_EQ(prop.empty(), c.keptAfter) << c.name;
  }
}

TEST_F(DBTest, ReplicaCountsExpiredReadAsHit) {
  e.master_host = "10.0.0.1";
  AddWithExpire("k", T - 1);
  EXPECT_NE(db->lookupKeyRead("k"), nullptr);
  EXPECT_EQ(e.stats.stat_keyspace_hits, 1);
  EXPECT_EQ(e.stats.stat_keyspace_misses, 0);
}

TEST_F(DBTest, SetKeyDropsTimeToLive) {
  AddWithExpire("k", T + 1000);
  db->setKey("k", NewStringEntry("w"));
  EXPECT_EQ(db->getExpire("k"), -1);
  char buf[kLongStrSize];
  EXPECT_EQ(StringView(db->lookupKeyRead("k"), buf), "w");
}

TEST_F(DBTest, OverwriteUnderLFUKeepsCounter) {
  cf->MaxMemoryPolicy = define::MAXMEMORY_ALLKEYS_LFU;
  Publish();
  ASSERT_TRUE(db->dbAdd("k", NewStringEntry("v")));
  // The stamp holds minutes above its low 8 bits and the access counter in them. A new entry
  // starts at 5, so finding 255 after setKey shows that the old counter was carried over.
  Raw("k")->SetLRU((LFUGetTimeInMinutes() << 8) | 255);
  db->setKey("k", NewStringEntry("w"));
  EXPECT_EQ(db->LookupKey("k", LOOKUP_NOTOUCH)->ObjectGetLFU(), 255);

  cf->MaxMemoryPolicy = define::MAXMEMORY_ALLKEYS_LRU;
  Publish();
  e.lruclock = 4321;
  Raw("k")->SetLRU(1);
  db->setKey("k", NewStringEntry("x"));
  EXPECT_EQ(db->LookupKey("k", LOOKUP_NOTOUCH)->LRU, 4321u);
}

TEST_F(DBTest, StampingSkippedWithNoTouchOrBackgroundSave) {
  ASSERT_TRUE(db->dbAdd("k", NewStringEntry("v")));
  e.lruclock = 50;
  db->LookupKey("k", LOOKUP_NOTOUCH);
  e.lruclock = 60;
  Raw("k")->SetLRU(1);
  db->LookupKey("k", LOOKUP_NOTOUCH);
  EXPECT_EQ(db->LookupKey("k", LOOKUP_NOTOUCH)->LRU, 1u);
  // While a save child is set, even a lookup without LOOKUP_NOTOUCH leaves the stamp at 1. Once
  // the pid is -1 again, the same lookup writes 60.
  e.rdbChildPid = 7;
  db->LookupKey("k", LOOKUP_NONE);
  EXPECT_EQ(db->LookupKey("k", LOOKUP_NOTOUCH)->LRU, 1u);
  e.rdbChildPid = -1;
  db->LookupKey("k", LOOKUP_NONE);
  EXPECT_EQ(db->LookupKey("k", LOOKUP_NOTOUCH)->LRU, 60u);
}

TEST_F(DBTest, AddTwiceKeepsFirstValue) {
  ASSERT_TRUE(db->dbAdd("k", NewStringEntry("first")));
  EXPECT_FALSE(db->dbAdd("k", NewStringEntry("second")));
  char buf[kLongStrSize];
  EXPECT_EQ(StringView(db->LookupKey("k", 0), buf), "first");
}

TEST_F(DBTest, DeleteRemovesKeyAndExpiry) {
  AddWithExpire("k", T + 100);
  EXPECT_TRUE(db->dbDelete("k"));
  EXPECT_FALSE(db->dbDelete("k"));
  EXPECT_FALSE(db->HasExpire("k"));
  cf->LazyServerDel = true;
  Publish();
  AddWithExpire("k", T + 100);
  // With lazy deletion on, the key must still be gone from the table by the time dbDelete returns.
  EXPECT_TRUE(db->dbDelete("k"));
  EXPECT_EQ(db->GetDictSize(), 0u);
}

TEST_F(DBTest, DetachHandsOverTheValue) {
  AddWithExpire("k", T + 100);
  const DataEntry* o = db->LookupKey("k", 0);
  DataEntry* d = db->dbDetach("k");
  EXPECT_EQ(d, o);
  EXPECT_FALSE(db->HasDictKey("k"));
  EXPECT_FALSE(db->HasExpire("k"));
  // dbDetach gave the value out without freeing it, so it is the caller's until it is added again
  // under another name.
  EXPECT_TRUE(db->dbAdd("other", d));
}

TEST_F(DBTest, ActiveExpireStep) {
  AddWithExpire("a", T - 1);
  AddWithExpire("b", T + 1);
  // The step takes entries of the expires table, not of the key table. A successful call removes
  // the entry, so a must not be used after it.
  dict::DictEntry* a = db->expires->Find("a");
  dict::DictEntry* b = db->expires->Find("b");
  EXPECT_FALSE(db->activeExpireCycleTryExpire(b, T));
  EXPECT_TRUE(db->activeExpireCycleTryExpire(a, T));
  EXPECT_FALSE(db->HasDictKey("a"));
  EXPECT_EQ(e.stats.stat_expiredkeys, 1u);
  EXPECT_EQ(prop, (std::vector<std::string>{"repl 3 DEL a"}));
}

TEST_F(DBTest, BackgroundSaveTakesOverValuesLeavingTheKeyspace) {
  static std::vector<DataEntry*> retained;
  KeyspaceHooks saved = GetKeyspaceHooks();
  // Returning true for a leaving value makes the hook its owner: the DB does not free it, and the
  // test does so at the end.
  GetKeyspaceHooks().beforeKeyChange = [](DB*, const dict::DictEntry* de, bool leaving) {
    if (leaving) retained.push_back(static_cast<DataEntry*>(de->GetVal()));
    return leaving;
  };
  ASSERT_TRUE(db->dbAdd("a", NewStringEntry("1")));
  ASSERT_TRUE(db->dbAdd("b", NewStringEntry("2")));
  DataEntry* a = Raw("a");
  DataEntry* b = Raw("b");
  db->setKey("a", NewStringEntry("3"));
  EXPECT_TRUE(retained.empty());  // no save runs: released at once
  // The overwrite released the value read earlier, so the pointer is fetched again.
  a = Raw("a");
  e.rdbChildPid = 1;
  db->setKey("a", NewStringEntry("4"));
  db->dbDelete("b");
  EXPECT_EQ(retained, (std::vector<DataEntry*>{a, b}));
  for (DataEntry* o : retained) FreeDataEntry(o);
  retained.clear();
  e.rdbChildPid = -1;
  GetKeyspaceHooks() = saved;
}

// A lookup of the known key takes the scan's entry only while it is still
// in the key table; else it looks the key up.
TEST_F(DBTest, KnownEntryHoldsOnlyWhileNothingLeftTheTable) {
  ASSERT_TRUE(db->dbAdd("k", NewStringEntry("1")));
  ASSERT_TRUE(db->dbAdd("other", NewStringEntry("o")));
  const std::string key = "k";
  // Records the key's bytes, its hash, its entry, and the table with its removal count at this
  // moment. The count lets a later lookup notice that entries have left the table since.
  auto know = [&] {
    const uint64_t hash = db->dict->KeyHash(key);
    db->knownHash = {key.data(), key.size(), hash, db->dict->Peek(key, hash), db->dict.get(), db->dict->removals};
  };
  auto value = [&](const DataEntry* v) {
    char buf[kLongStrSize];
    return v ? std::string(StringView(v, buf)) : std::string("(none)");
  };
  // Another table's entry for the key is not taken.
  dict::Dict elsewhere(&dict::DbDictType);
  DataEntry* x = NewStringEntry("x");
  ASSERT_EQ(elsewhere.Add(key, dict::ValPtr(x)), dict::DICT_OK);
  const uint64_t h = elsewhere.KeyHash(key);
  db->knownHash = {key.data(), key.size(), h, elsewhere.Peek(key, h), &elsewhere, elsewhere.removals};
  EXPECT_EQ(value(db->LookupKey(key, LOOKUP_NOTOUCH)), "1");
  FreeDataEntry(x);
  know();
  db->setKey(key, NewStringEntry("2"));
  EXPECT_EQ(value(db->LookupKey(key, LOOKUP_NOTOUCH)), "2");
  // The key leaves and comes back in a new entry.
  ASSERT_TRUE(db->dbDelete(key));
  // The recorded entry no longer exists here, so a lookup that still took it would read freed
  // memory.
  ASSERT_TRUE(db->dbAdd(key, NewStringEntry("3")));
  EXPECT_EQ(value(db->LookupKey(key, LOOKUP_NOTOUCH)), "3");
  EXPECT_EQ(value(db->lookupKeyWrite(key)), "3");
  db->setKey(key, NewStringEntry("4"));
  // The two keys are k and other: the overwrite under the outdated record found the present k and
  // did not add a second one.
  EXPECT_EQ(db->GetDictSize(), 2u);
  EXPECT_EQ(value(db->LookupKey(key, LOOKUP_NOTOUCH)), "4");
  // The record points into key, a local, and must not outlive it.
  db->knownHash = {};
}

// Tables handed over by Empty are replaced by one whose removal count is past
// the old one's, wherever it is allocated.
TEST_F(DBTest, HandedOverTablesMoveTheRemovalCountOn) {
  KeyspaceHooks saved = GetKeyspaceHooks();
  // Frees the values, puts in new tables and returns the number of keys, which Empty reports: 1,
  // as b was deleted before. It copies no removal count itself.
  GetKeyspaceHooks().handOverTables = [](DB* d, bool, std::unique_ptr<rax::Rax>*) {
    const auto n = static_cast<int64_t>(d->dict->Size());
    auto it = d->dict->GetSafeIterator();
    while (dict::DictEntry* de = it.Next()) FreeDataEntry(static_cast<DataEntry*>(de->GetVal()));
    it.ReleaseIterator();
    d->dict = dict::NewDict(&dict::DbDictType);
    d->expires = dict::NewDict(&dict::KeyptrDictType);
    return n;
  };
  ASSERT_TRUE(db->dbAdd("a", NewStringEntry("1")));
  ASSERT_TRUE(db->dbAdd("b", NewStringEntry("2")));
  ASSERT_TRUE(db->dbDelete("b"));
  const uint64_t before = db->dict->removals;
  EXPECT_EQ(db->Empty(), 1u);
  EXPECT_GT(db->dict->removals, before);
  GetKeyspaceHooks() = saved;
}

TEST_F(DBTest, WatchRegistry) {
  // The registry keeps pointers to these locals, so both are taken out before the test ends.
  Client a, b;
  db->WatchForKey("k", &a);
  // Watching twice registers the client once: one UnWatchKey for a and one for b are enough to
  // drop the key below.
  db->WatchForKey("k", &a);
  db->WatchForKey("k", &b);
  EXPECT_EQ(db->GetWatchKeysCount(), 1u);
  db->touchWatchedKey("other");
  EXPECT_FALSE(a.HasFlags(CLIENT_DIRTY_CAS));
  db->touchWatchedKey("k");
  EXPECT_TRUE(a.HasFlags(CLIENT_DIRTY_CAS));
  EXPECT_TRUE(b.HasFlags(CLIENT_DIRTY_CAS));
  db->UnWatchKey("k", &a);
  EXPECT_TRUE(db->HasWatchKey("k"));
  db->UnWatchKey("k", &b);
  EXPECT_FALSE(db->HasWatchKey("k"));
  db->UnWatchKey("never", &b);
}

TEST_F(DBTest, WritableReplicaRemembersKeysWithExpiry) {
  e.master_host = "10.0.0.1";
  cf->ReplicaReadOnly = false;
  Publish();
  Client c, master;
  // The flag makes this client the link to the master; expiries set through it are not remembered,
  // unlike those of c.
  master.AddFlags(CLIENT_MASTER);
  ASSERT_TRUE(db->dbAdd("k", NewStringEntry("v")));
  ASSERT_TRUE(db->dbAdd("m", NewStringEntry("v")));
  db->setExpire(&master, "m", T + 10);
  db->setExpire(&c, "k", T + 10);
  ASSERT_NE(SlaveKeysWithExpire(), nullptr);
  EXPECT_EQ(SlaveKeysWithExpire()->Find("m"), nullptr);
  ASSERT_NE(SlaveKeysWithExpire()->Find("k"), nullptr);
  // The value is a bit mask of database ids, here 1 << 3 = 8 for database 3.
  EXPECT_EQ(SlaveKeysWithExpire()->Find("k")->Value.u64, uint64_t{1} << 3);
  // Id 64 has no bit in a 64-bit mask, so its key is not remembered.
  DB high(64, &e);
  ASSERT_TRUE(high.dbAdd("h", NewStringEntry("v")));
  high.setExpire(&c, "h", T + 10);
  EXPECT_EQ(SlaveKeysWithExpire()->Find("h"), nullptr);
  ReleaseSlaveKeysWithExpire();
}

TEST_F(DBTest, ExpiryNowPrefersScriptThenCommandTime) {
  Client script;
  e.script_run.caller = &script;
  e.script_run.time_start = 5;
  EXPECT_EQ(ExpiryNow(e), 5);
  e.script_run.caller = nullptr;
  EXPECT_EQ(ExpiryNow(e), T);
  e.fixed_time_expire = 0;
  // With neither a script nor a fixed command time, the real clock is read. T is about 31.7 years
  // after the epoch, so the present is past it.
  EXPECT_GT(ExpiryNow(e), T);
}

}  // namespace
}  // namespace velk::engine
