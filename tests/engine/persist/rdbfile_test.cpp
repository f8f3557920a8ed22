// Snapshot files, the background save's cut and lazy freeing, on an
// in-process engine.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/eventloop.h"
#include "engine/keyspace/expirecycle.h"
#include "engine/persist/bgsave.h"
#include "engine/persist/bio.h"
#include "engine/persist/persist.h"
#include "engine/types/types_fixture.h"
#include "engine/core/upcalls.h"
#include "support/failed_alloc.h"
#include "support/server.h"
#include "util/util.h"

namespace velk::engine {
namespace {

using testing::TypesTest;

// A path that cannot be opened reads as an empty string, so a comparison with known contents also
// fails when the file is missing.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The stream closes when the function returns, so the bytes are in the file before the caller goes
// on to load it.
void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Each test gets its own directory under /tmp, the persistence services and a running set of bio
// threads. Tests that change cf call PublishConf afterwards, as SetUp does.
struct RdbFile : TypesTest {
  std::string dir, file;
  Upcalls saved;
  KeyspaceHooks savedHooks;

  void SetUp() override {
    TypesTest::SetUp();
    // mkdtemp writes the chosen name into its argument, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/velk-rdb-XXXXXX";
    dir = ::mkdtemp(tmpl);
    file = dir + "/dump.rdb";
    cf->Dir = dir;
    cf->RdbCheckSum = true;
    conf::PublishConf(cf);
    // Both copies are taken before InstallPersistServices, so that TearDown puts back what was
    // there before this fixture.
    saved = UpcallsForTest();
    savedHooks = GetKeyspaceHooks();
    InstallPersistServices();
    BioInit();
    init_BgsaveG(*e);
  }
  void TearDown() override {
    // A child pid of -1 means no save is running. A save left over from a failed assertion has to
    // be stopped before the state it uses is released on the next line.
    if (e->rdbChildPid.load() != -1) stopBackgroundSave(*e);
    e->bgsave.reset();
    e->haveBgsaveG = false;
    BioKillThreads();
    GetKeyspaceHooks() = savedHooks;
    InstallUpcalls(saved);
    std::system(("rm -rf " + dir).c_str());
    TypesTest::TearDown();
  }
  // Replaces the keyspace with what the file holds; emptying first means a later read can be
  // answered from the file alone. The ASSERT leaves this helper but not the calling test, which
  // goes on with whatever was loaded.
  void Reload() {
    EmptyDb(*e, -1, false, nullptr, nullptr);
    rdbSaveInfo rsi;
    ASSERT_EQ(rdbLoad(*e, file, &rsi), 0);
  }
  // Runs producer slices until the saver reports, then the completion.
  void FinishBackgroundSave() {
    // The test calls sendBgsaveData itself, in place of a running event loop. The done flag is
    // read before each slice, so no slice is produced once the saver has reported.
    bool done = test::Eventually(
        [&] {
          if (e->rdbBgSaveDone.load() != 0) return true;
          sendBgsaveData(*e);
          return false;
        },
        test::kWaitMs, std::chrono::microseconds(100));
    ASSERT_TRUE(done);
    // The value 1 says the saver has finished, not that it succeeded:
    // SaverOutOfMemoryEndsTheSaveAsFailed comes through here too and then reads lastBgSaveStatus
    // for the outcome.
    ASSERT_EQ(e->rdbBgSaveDone.load(), 1);
    backgroundSaveDoneHandlerDisk(*e, 0, 0);
  }
};

TEST_F(RdbFile, EmptyServerLayout) {
  // Database 0 has to exist, though empty, for its select and size records to appear in the tail
  // checked below.
  e->GetOrInitDB(0);
  cf->RdbCheckSum = false;
  conf::PublishConf(cf);
  rio r = NewRioWithBuffer();
  ASSERT_TRUE((rdbSaveRio(r, *e, nullptr)).ok());
  const std::string& b = r.buffer->ptr;
  // Keeps the fixed offsets below in range; b.size() - 14 would wrap around on a shorter buffer.
  ASSERT_GT(b.size(), 30u);
  EXPECT_EQ(b.substr(0, 9), "DUDOD0009");
  EXPECT_EQ(uint8_t(b[9]), RDB_OPCODE_AUX);
  EXPECT_NE(b.find("ctime"), std::string::npos);
  EXPECT_NE(b.find("used-mem"), std::string::npos);
  EXPECT_EQ(b.find("repl-id"), std::string::npos);
  // 254 00 251 00 00 255, then eight zero bytes with checksums off.
  EXPECT_EQ(b.substr(b.size() - 14), std::string("\xfe\x00\xfb\x00\x00\xff", 6) + std::string(8, '\0'));
}

TEST_F(RdbFile, EveryTypeRoundTripsThroughAFile) {
  Run({"SET", "s", "hello"});
  Run({"SET", "n", "12345"});
  Run({"RPUSH", "l", "a", "b", "c"});
  Run({"HSET", "h", "f", "v"});
  Run({"SADD", "i", "1", "2"});
  Run({"SADD", "t", "x", "y"});
  Run({"ZADD", "z", "1", "a", "2", "b"});
  Run({"PFADD", "p", "a", "b"});
  Run({"XADD", "x", "1-1", "f", "v"});
  Run({"XGROUP", "CREATE", "x", "g", "0"});
  Run({"SET", "e", "v", "EX", "1000"});
  Run({"SELECT", "3"});
  Run({"SET", "db3", "v"});
  Run({"SELECT", "0"});
  // The raw replies are compared before and after the reload. The set t is compared by its count
  // alone, so its member order may differ after loading.
  std::vector<std::vector<std::string>> reads = {
      {"GET", "s"}, {"GET", "n"}, {"LRANGE", "l", "0", "-1"}, {"HGETALL", "h"}, {"SMEMBERS", "i"},
      {"SCARD", "t"}, {"ZRANGE", "z", "0", "-1", "WITHSCORES"}, {"PFCOUNT", "p"}, {"XRANGE", "x", "-", "+"},
      {"XINFO", "GROUPS", "x"}, {"TYPE", "p"}};
  std::vector<std::string> before;
  for (auto& r : reads) before.push_back(Run(r));
  rdbSaveInfo rsi;
  ASSERT_TRUE((rdbSave(*e, file, &rsi)).ok());
  Reload();
  for (size_t j = 0; j < reads.size(); j++) EXPECT_EQ(Run(reads[j]), before[j]) << reads[j][0];
  // The reply has the form ":1000\r\n": substr(1) drops the colon and stoll stops at the carriage
  // return. The bound of 900 leaves room for time passing during the test.
  EXPECT_GT(std::stoll(Run({"TTL", "e"}).substr(1)), 900);
  Run({"SELECT", "3"});
  EXPECT_EQ(Run({"GET", "db3"}), "$1\r\nv\r\n");
}

TEST_F(RdbFile, LoadFailures) {
  Run({"SET", "k", "v"});
  ASSERT_TRUE((rdbSave(*e, file, nullptr)).ok());
  // The file ends with the 0xff end mark and an 8-byte checksum, 9 bytes in all. The cases cut or
  // change it from there: dropping 9 bytes removes the end mark too, and flipping the lowest bit
  // of the last byte spoils just the checksum.
  std::string good = readAll(file);
  // The last case puts a key record (type 0, key k, value v) straight after the 9-byte header,
  // with no select opcode before it. Its length of 6 is given explicitly because the record starts
  // with a zero byte.
  struct Case {
    std::string bytes;
    const char* why;
  } cases[] = {
      {"DUDOD", "short header"},
      {"XUDOD0009" + good.substr(9), "signature"},
      {"DUDOD0010" + good.substr(9), "version"},
      {good.substr(0, good.size() - 1) + char(good.back() ^ 1), "checksum"},
      {good.substr(0, good.size() - 9), "no end"},
      {good.substr(0, 9) + std::string("\x00\x01k\x01v\xff", 6) + std::string(8, '\0'), "no select"},
  };
  for (const auto& c : cases) {
    writeAll(file, c.bytes);
    EXPECT_EQ(rdbLoad(*e, file, nullptr), -1) << c.why;
  }
  // Checks off: a changed checksum loads.
  cf->RdbCheckSum = false;
  conf::PublishConf(cf);
  // Index 3 is the flipped checksum case, so the order of the table above matters here.
  writeAll(file, cases[3].bytes);
  EXPECT_EQ(rdbLoad(*e, file, nullptr), 0);
  // Checks on, trailer all zero: accepted.
  cf->RdbCheckSum = true;
  conf::PublishConf(cf);
  writeAll(file, good.substr(0, good.size() - 8) + std::string(8, '\0'));
  // Without this flush the k set at the start could answer the GET below, and the test would not
  // show that the value came from the file.
  EmptyDb(*e, -1, false, nullptr, nullptr);
  EXPECT_EQ(rdbLoad(*e, file, nullptr), 0);
  EXPECT_EQ(Run({"GET", "k"}), "$1\r\nv\r\n");
}

// A file with one key k of the given type and body in database 0, its
// checksum left zero (accepted unchecked).
std::string oneKeyFile(char type, const std::string& body) {
  // The frame is the header, select database 0, the type byte, the key as length 1 and "k", the
  // body, the end mark and eight zero bytes. The parts holding zero bytes carry explicit lengths,
  // as a plain literal would end at the first zero. Info fields and a size record are left out,
  // and the file still loads without them.
  return "DUDOD0009" + std::string("\xfe\x00", 2) + type + std::string("\x01k", 2) + body + "\xff" +
         std::string(8, '\0');
}

TEST_F(RdbFile, DamagedValuesFailTheLoad) {
  const std::string zeroKey(16, '\0');
  // The first case shows that the frame loads, so a failure in the others comes from their body.
  // Literals are split before "f" because f is a hex digit and would be taken into the escape
  // before it. In the second duplicate-field case the length byte 0x41 is 65, matching the 65 v's,
  // a value long enough to turn the hash into a table before f comes again. The empty listpack is
  // 7 bytes: a 4-byte total of 7, a 2-byte count of 0 and 0xff.
  struct Case {
    char type;
    std::string body;
    const char* why;
    bool loads;
  } cases[] = {
      {0, std::string("\x01v", 2), "a whole string (the frame itself loads)", true},
      {0, std::string("\x82", 1), "unknown length encoding", false},
      {0, std::string("\xc4", 1), "unknown string encoding", false},
      {6, std::string("\x00", 1), "unknown value type", false},
      {7, std::string("\x00", 1), "another unknown value type", false},
      {4, std::string("\x02\x01" "f\x01v\x01" "f\x01w", 10), "duplicate field while a ziplist", false},
      {4, std::string("\x02\x01" "f\x41", 3) + std::string(65, 'v') + std::string("\x01" "f\x01w", 4),
       "duplicate field once a table", false},
      {15, std::string("\x01\x0f", 2) + std::string(15, '\0'), "stream node key not 16 bytes", false},
      {15, std::string("\x01\x10", 2) + zeroKey + std::string("\x07\x07\x00\x00\x00\x00\x00\xff", 8),
       "empty listpack inside a stream", false},
  };
  // The keyspace is emptied for each case, so EXISTS speaks for this load alone: a failed load
  // must not leave k behind.
  for (const auto& c : cases) {
    EmptyDb(*e, -1, false, nullptr, nullptr);
    writeAll(file, oneKeyFile(c.type, c.body));
    EXPECT_EQ(rdbLoad(*e, file, nullptr), c.loads ? 0 : -1) << c.why;
    EXPECT_EQ(Run({"EXISTS", "k"}), c.loads ? ":1\r\n" : ":0\r\n") << c.why;
  }
}

// Damage inside a stream's groups: a repeated group name fails the load;
// a repeated node or pending id is logged and the later record kept.
TEST_F(RdbFile, DamagedStreamGroups) {
  // With compression off the strings are stored as they are, which the byte offsets worked out
  // below depend on.
  cf->RdbCompression = false;
  conf::PublishConf(cf);
  Run({"XADD", "x", "1-1", "f", "v"});
  Run({"XGROUP", "CREATE", "x", "g", "0"});
  Run({"XREADGROUP", "GROUP", "g", "c", "COUNT", "1", "STREAMS", "x", ">"});
  const std::string pending = Run({"XPENDING", "x", "g"});
  const std::string entries = Run({"XRANGE", "x", "-", "+"});
  ASSERT_TRUE((rdbSave(*e, file, nullptr)).ok());
  const std::string good = readAll(file);
  // The stream's tail: group "g", last id 1-1, one pending record (16-byte
  // id, 8-byte time, count 1), one consumer "c" (8-byte seen time) listing
  // the id; then the end mark and the checksum.
  const size_t end = good.size() - 9, consumers = end - 28, groupPel = end - 54;
  // These asserts check the computed offsets against known bytes, so a change of layout stops the
  // test here instead of splicing at wrong places.
  ASSERT_EQ(good.substr(consumers, 3), std::string("\x01\x01" "c", 3));
  ASSERT_EQ(good.substr(groupPel - 5, 5), std::string("\x01\x01g\x01\x01", 5));
  ASSERT_EQ(good[groupPel], '\x01');
  // Finds type 15 followed by the key "x" and steps over those three bytes, so body is the
  // position of the stream's node count.
  const size_t body = good.find(std::string("\x0f\x01x", 3)) + 3;
  ASSERT_EQ(good[body], '\x01');
  // A node is a length byte and 16-byte key (17), one length byte for the listpack, then the
  // listpack itself. That second length sits at body + 18. The sum holds only while the listpack
  // is short enough for a one-byte length.
  const size_t nodeLen = 17 + 1 + size_t(uint8_t(good[body + 18]));
  const std::string node = good.substr(body + 1, nodeLen);
  const std::string groupRecord = good.substr(groupPel + 1, 25), id = good.substr(end - 16, 16);
  // Splicing makes the stored checksum wrong, so each case ends in a zero one, which is accepted
  // with checks on.
  const std::string trailer = std::string("\xff", 1) + std::string(8, '\0');
  // Each case raises a count from 1 to 2 and writes the record twice. For the group name, the
  // added g has last id 1-1, no pending entries and no consumers, and the original group follows.
  // The consumer case cuts at end - 17, where the pending count stands before the 16-byte id.
  struct Case {
    std::string bytes;
    const char* why;
    bool loads;
  } cases[] = {
      {good.substr(0, groupPel - 5) + std::string("\x02\x01g\x01\x01\x00\x00", 7) + good.substr(groupPel - 4, end - groupPel + 4) +
           trailer,
       "group name twice", false},
      {good.substr(0, body) + "\x02" + node + node + good.substr(body + 1 + nodeLen, end - body - 1 - nodeLen) + trailer,
       "node twice", true},
      {good.substr(0, groupPel) + "\x02" + groupRecord + groupRecord + good.substr(consumers, end - consumers) + trailer,
       "group pending id twice", true},
      {good.substr(0, end - 17) + "\x02" + id + id + trailer, "consumer pending id twice", true},
  };
  for (const auto& c : cases) {
    EmptyDb(*e, -1, false, nullptr, nullptr);
    writeAll(file, c.bytes);
    ASSERT_EQ(rdbLoad(*e, file, nullptr), c.loads ? 0 : -1) << c.why;
    if (!c.loads) {
      EXPECT_EQ(Run({"EXISTS", "x"}), ":0\r\n") << c.why;
      continue;
    }
    // Unchanged replies show that a repeated record replaces its twin and does not add a second
    // entry or pending id.
    EXPECT_EQ(Run({"XRANGE", "x", "-", "+"}), entries) << c.why;
    EXPECT_EQ(Run({"XPENDING", "x", "g"}), pending) << c.why;
  }
}

TEST_F(RdbFile, ExpiredKeysOnMasterAndReplica) {
  Run({"SET", "old", "v"});
  Run({"SET", "live", "v"});
  // The expiry is set directly on the database, one second in the past, so that the key is already
  // expired but still present when the file is written.
  Db()->setExpire(nullptr, "old", util::MsTime() - 1000);
  ASSERT_TRUE((rdbSave(*e, file, nullptr)).ok());
  Reload();
  EXPECT_EQ(Db()->HasDictKey("old"), false);
  EXPECT_EQ(Db()->HasDictKey("live"), true);
  // A non-empty master_host makes the engine load as a replica. The same file is read again, which
  // also shows that the save had written the expired key and the first load had dropped it.
  e->master_host = "127.0.0.1";
  Reload();
  EXPECT_EQ(Db()->HasDictKey("old"), true);
  e->master_host.clear();
}

TEST_F(RdbFile, DuplicateKeyRecordIsDroppedWithItsExpiry) {
  Run({"SET", "k", "first"});
  ASSERT_TRUE((rdbSave(*e, file, nullptr)).ok());
  std::string good = readAll(file);
  // Append a second record of k with an expiry before the end opcode.
  size_t end = good.size() - 9;
  // The record is opcode 0xfc, the expiry in milliseconds as 8 bytes with the lowest first, then
  // type 0, key k and the 6-byte value "second".
  std::string dup = std::string("\xfc", 1);
  int64_t when = util::MsTime() + 100000;
  for (int i = 0; i < 8; i++) dup.push_back(char(uint64_t(when) >> (8 * i)));
  dup += std::string("\x00\x01k\x06second", 10);
  // The added bytes no longer match the stored checksum, so checking is turned off for this load.
  cf->RdbCheckSum = false;
  conf::PublishConf(cf);
  writeAll(file, good.substr(0, end) + dup + good.substr(end));
  Reload();
  EXPECT_EQ(Run({"GET", "k"}), "$5\r\nfirst\r\n");
  // The expiry belongs to the dropped record and must not pass to the k that was kept.
  EXPECT_EQ(Run({"TTL", "k"}), ":-1\r\n");
}

TEST_F(RdbFile, StampOpcodesFollowThePolicy) {
  Run({"SET", "k", "v"});
  struct Case {
    int64_t policy;
    int opcode;  // -1: neither
  } cases[] = {{define::MAXMEMORY_ALLKEYS_LRU, RDB_OPCODE_IDLE},
               {define::MAXMEMORY_ALLKEYS_LFU, RDB_OPCODE_FREQ},
               {define::MAXMEMORY_NO_EVICTION, -1}};
  for (const auto& c : cases) {
    cf->MaxMemoryPolicy = c.policy;
    conf::PublishConf(cf);
    rio r = NewRioWithBuffer();
    ASSERT_TRUE((rdbSaveRio(r, *e, nullptr)).ok());
    const std::string& b = r.buffer->ptr;
    // rec is the position of the type byte. An idle or frequency stamp is an opcode and one
    // argument byte just before it, so the opcode would be at rec - 2. Without a stamp that place
    // holds part of the size record.
    size_t rec = b.find(std::string("\x00\x01k", 3));
    ASSERT_NE(rec, std::string::npos);
    uint8_t before = uint8_t(b[rec - 2]);
    if (c.opcode == -1) {
      EXPECT_NE(before, RDB_OPCODE_IDLE);
      EXPECT_NE(before, RDB_OPCODE_FREQ);
    } else {
      EXPECT_EQ(before, c.opcode) << c.policy;
    }
  }
  ResetKeyspaceSettings();
}

TEST_F(RdbFile, SaveFailureLeavesTheOldFile) {
  Run({"SET", "k", "v"});
  ASSERT_TRUE((rdbSave(*e, file, nullptr)).ok());
  std::string old = readAll(file);
  // The temporary name depends on the process id, so the test can put a symlink there beforehand.
  // The save then opens /dev/full through it, where writes fail for lack of space.
  std::string tmp = rdbTempFileName(int(::getpid()));
  ASSERT_EQ(::symlink("/dev/full", tmp.c_str()), 0);
  Run({"SET", "k", "changed"});
  // A known count, to show that a failed save leaves the number of unsaved changes alone.
  e->dirty = 5;
  EXPECT_FALSE((rdbSave(*e, file, nullptr)).ok());
  EXPECT_EQ(readAll(file), old);
  EXPECT_EQ(e->dirty, 5);
  struct stat st;
  // lstat looks at the link itself; stat would follow it to /dev/full, which exists whether or not
  // the link was removed.
  EXPECT_NE(::lstat(tmp.c_str(), &st), 0);  // the temporary name is gone
  // A directory at the target name fails the rename.
  std::string blocked = dir + "/blocked.rdb";
  ::mkdir(blocked.c_str(), 0755);
  EXPECT_FALSE((rdbSave(*e, blocked, nullptr)).ok());
  EXPECT_NE(::lstat(tmp.c_str(), &st), 0);
}

// The background save writes the keys as they were at the cut.
TEST_F(RdbFile, BackgroundSaveIsPointInTime) {
  Run({"SET", "a", "1"});
  Run({"SET", "b", "2"});
  Run({"RPUSH", "l", "x"});
  Run({"HSET", "h", "f", "v"});
  Run({"SET", "t", "v", "EX", "1000"});
  Run({"SET", "r", "v"});
  Run({"SET", "m", "v"});
  Run({"SET", "over", "old"});
  for (int i = 0; i < 3000; i++) Run({"SET", "bulk" + std::to_string(i), std::to_string(i)});
  Run({"SELECT", "2"});
  Run({"SET", "d2", "v"});
  Run({"SELECT", "0"});
  ASSERT_TRUE((rdbSaveBackground(*e, file, nullptr)).ok());
  EXPECT_EQ(Run({"BGSAVE"}), "-ERR Background save already in process\r\n");
  // These changes come after the cut but before the first slice. They cover a change in place,
  // delete, expiry removal, rename, move, overwrite and a new key, and the file must show none of
  // them.
  Run({"INCR", "a"});
  Run({"DEL", "b"});
  Run({"RPUSH", "l", "y"});
  Run({"HSET", "h", "g", "w"});
  Run({"PERSIST", "t"});
  Run({"RENAME", "r", "r2"});
  Run({"MOVE", "m", "5"});
  Run({"SET", "over", "new"});
  Run({"SET", "fresh", "1"});
  Run({"DEL", "bulk7"});
  sendBgsaveData(*e);  // one slice, then more changes
  Run({"INCR", "bulk2999"});
  Run({"SET", "bulk1", "x"});
  // Flushes a whole database during the save; d2 must still reach the file.
  EmptyDb(*e, 2, false, nullptr, nullptr);
  FinishBackgroundSave();
  EXPECT_EQ(e->lastBgSaveStatus, define::C_OK);
  Reload();
  // The wanted replies are the values from before the cut. EXISTS over r, r2 and fresh gives 1
  // because just r was there at that time.
  struct Case {
    std::vector<std::string> cmd;
    std::string want;
  } cases[] = {
      {{"GET", "a"}, "$1\r\n1\r\n"},
      {{"GET", "b"}, "$1\r\n2\r\n"},
      {{"LRANGE", "l", "0", "-1"}, "*1\r\n$1\r\nx\r\n"},
      {{"HLEN", "h"}, ":1\r\n"},
      {{"EXISTS", "r", "r2", "fresh"}, ":1\r\n"},
      {{"GET", "m"}, "$1\r\nv\r\n"},
      {{"GET", "over"}, "$3\r\nold\r\n"},
      {{"GET", "bulk7"}, "$1\r\n7\r\n"},
      {{"GET", "bulk1"}, "$1\r\n1\r\n"},
      {{"GET", "bulk2999"}, "$4\r\n2999\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.cmd), c.want) << c.cmd[0] << " " << c.cmd[1];
  }
  // Eight named keys (a, b, l, h, t, r, m and over) and the 3000 bulk keys make 3008; fresh and r2
  // would raise the count.
  EXPECT_EQ(Db()->GetDictSize(), 3008u);
  EXPECT_GT(std::stoll(Run({"TTL", "t"}).substr(1)), 900);
  Run({"SELECT", "2"});
  EXPECT_EQ(Run({"GET", "d2"}), "$1\r\nv\r\n");
  Run({"SELECT", "5"});
  EXPECT_EQ(Run({"EXISTS", "m"}), ":0\r\n");
}

// More start states are parked than the queue takes at once: they reach the
// file over several slices, each under its own database.
TEST_F(RdbFile, ParkedStatesBeyondTheQueueBoundKeepTheirDatabase) {
  // Two and a half times the queue bound, so the parked states cannot go through in one filling.
  const int n = int(CHAN_BGSAVE_SIZE) * 5 / 2;
  for (int i = 0; i < n; i++) Run({"SET", "p" + std::to_string(i), "old" + std::to_string(i)});
  Run({"SELECT", "1"});
  for (int i = 0; i < 10; i++) Run({"SET", "q" + std::to_string(i), "one"});
  Run({"SELECT", "0"});
  ASSERT_TRUE((rdbSaveBackground(*e, file, nullptr)).ok());
  // Each overwrite happens before any slice has run, so the old value of each p key has to be kept
  // aside for the save. The deletes in database 1 do the same for the q keys.
  for (int i = 0; i < n; i++) Run({"SET", "p" + std::to_string(i), "new"});
  Run({"SELECT", "1"});
  for (int i = 0; i < 10; i++) Run({"DEL", "q" + std::to_string(i)});
  Run({"SELECT", "0"});
  FinishBackgroundSave();
  EXPECT_EQ(e->lastBgSaveStatus, define::C_OK);
  Reload();
  EXPECT_EQ(Db()->GetDictSize(), uint64_t(n));
  // Samples the start, the keys around 1000, the middle and the last one. The fixed indices need n
  // to be above 1001.
  for (int i : {0, 1, 999, 1000, 1001, n / 2, n - 1}) {
    std::string want = "old" + std::to_string(i);
    EXPECT_EQ(Run({"GET", "p" + std::to_string(i)}), "$" + std::to_string(want.size()) + "\r\n" + want + "\r\n") << i;
  }
  Run({"SELECT", "1"});
  EXPECT_EQ(Db()->GetDictSize(), 10u);
  EXPECT_EQ(Run({"GET", "q9"}), "$3\r\none\r\n");
}

TEST_F(RdbFile, StoppedSaveLeavesTheOldFileAndResets) {
  writeAll(file, "old contents");
  for (int i = 0; i < 5000; i++) Run({"SET", "k" + std::to_string(i), "v"});
  ASSERT_TRUE((rdbSaveBackground(*e, file, nullptr)).ok());
  sendBgsaveData(*e);
  stopBackgroundSave(*e);
  EXPECT_EQ(e->rdbChildPid.load(), -1);
  // The target still has its old bytes after a slice and a stop: a save that does not complete
  // must not touch it.
  EXPECT_EQ(readAll(file), "old contents");
  struct stat st;
  EXPECT_NE(::stat(rdbTempFileName(RDBCHILDPID).c_str(), &st), 0);
  // The next save starts clean.
  ASSERT_TRUE((rdbSaveBackground(*e, file, nullptr)).ok());
  FinishBackgroundSave();
  Reload();
  EXPECT_EQ(Db()->GetDictSize(), 5000u);
}

// Allocations failing on the saver's thread, at each point in turn: the
// save ends, as written or as failed (the status failed, no temporary file
// left, and the old file kept unless the whole new one had already taken its
// name), and the next save goes through.
TEST_F(RdbFile, SaverOutOfMemoryEndsTheSaveAsFailed) {
  for (int i = 0; i < 50; i++) Run({"SET", "k" + std::to_string(i), std::string(100, 'v')});
  const std::string tmp = rdbTempFileName(int(::getpid()));
  int failed = 0;
  // Each round lets skip allocations pass on the saver's thread and fails the next one. The loop
  // ends with the first round in which the armed failure was not used, meaning the saver made no
  // more than skip allocations.
  for (int skip = 0;; skip++) {
    SCOPED_TRACE("allocations before the failed one: " + std::to_string(skip));
    writeAll(file, "old contents");
    e->lastBgSaveStatus = define::C_OK;
    velk::testing::FailOnThreadsNamed(BGSAVE_THREAD_NAME, skip, 1);
    ASSERT_TRUE((rdbSaveBackground(*e, file, nullptr)).ok());
    FinishBackgroundSave();
    const bool hit = velk::testing::NamedFailuresLeft() == 0;
    // Disarms a failure that was not used, so it cannot strike a later save.
    velk::testing::FailOnThreadsNamed(BGSAVE_THREAD_NAME, 0, 0);
    EXPECT_EQ(e->rdbChildPid.load(), -1);
    EXPECT_FALSE(util::PathExists(tmp));
    if (e->lastBgSaveStatus == define::C_ERR) {
      failed++;
      // A failure after the rename leaves the new file under the target name; it must then be
      // whole and load all 50 keys.
      if (readAll(file) != "old contents") {
        Reload();
        EXPECT_EQ(Db()->GetDictSize(), 50u);
      }
    }
    if (!hit) break;
  }
  EXPECT_GT(failed, 0);
  // The last round met no failure, so its save must have succeeded, even after the failed ones
  // before it.
  EXPECT_EQ(e->lastBgSaveStatus, define::C_OK);
  Reload();
  EXPECT_EQ(Db()->GetDictSize(), 50u);
}

// The stream's timers on the loop, not counting deleted ones.
int streamTimers(const EventLoop& el, const void* stream) {
  int n = 0;
  // A deleted timer can stay in the list with its id changed to the deleted mark, so the id has to
  // be checked as well as the owner.
  for (const timeEvent* te = el.timeEventHead; te; te = te->next)
    if (te->clientData == stream && te->id != AE_DELETED_EVENT_ID) n++;
  return n;
}

// A save that cannot start for want of memory, at each allocation in turn:
// none is left in progress, and the stream counts its timer as running only
// when the loop holds it.
TEST_F(RdbFile, SaveThatCannotStartLeavesNoSaveInProgress) {
  for (int i = 0; i < 50; i++) Run({"SET", "k" + std::to_string(i), "v"});
  EventLoop& el = *e->el;
  BgsaveState& s = *e->bgsave;
  int refused = 0;
  auto attempt = [&](int budget) {
    // Clears the timer and the flag left by the previous attempt, so that the comparison of
    // ticking with the loop below speaks for this attempt alone.
    for (timeEvent* te = el.timeEventHead; te; te = te->next)
      if (te->clientData == &s) el.DeleteTimeEvent(te->id);
    s.ticking = false;
    util::Error err;
    int used = 0;
    // A start can be refused in two ways: the call does not complete within the budget, or it
    // returns an error. Both count as refused below. When the call is cut short, used stays 0.
    const bool completed = velk::testing::CompletesWith(budget, [&] {
      err = rdbSaveBackground(*e, file, nullptr);
      used = budget - velk::testing::AllocationsLeft();
    });
    EXPECT_EQ(s.ticking, streamTimers(el, &s) > 0);
    if (completed && err.ok()) {
      FinishBackgroundSave();
    } else {
      refused++;
      EXPECT_EQ(e->rdbChildPid.load(), -1);
    }
    return used;
  };
  velk::testing::ForEveryAllocationCount(attempt);
  EXPECT_GT(refused, 0);
}

// A record of the save that cannot be made for want of memory, at each
// allocation of a slice in turn: the save stops as failed (so the cron
// waits before it tries again) and none is left in progress.
TEST_F(RdbFile, ProducerOutOfMemoryStopsTheSaveAsFailed) {
  for (int i = 0; i < 300; i++) Run({"SET", "k" + std::to_string(i), "v"});
  Run({"SET", "long", std::string(BGSAVE_OFFLOOP_BYTES, 'x')});
  int stopped = 0;
  auto attempt = [&](int budget) {
    // Reset on each attempt, so an error status seen below was set by this save and not by an
    // earlier one.
    e->lastBgSaveStatus = define::C_OK;
    EXPECT_TRUE((rdbSaveBackground(*e, file, nullptr)).ok());
    int used = 0;
    // Unlike a failed start, a failed slice has to be handled inside sendBgsaveData: the call must
    // complete at each budget and report the trouble through the save's state.
    EXPECT_TRUE(velk::testing::CompletesWith(budget, [&] {
      sendBgsaveData(*e);
      used = budget - velk::testing::AllocationsLeft();
    }));
    // A pid of -1 right after the slice means the producer gave the save up. Otherwise the slice
    // had enough memory, and the save has to finish well.
    if (e->rdbChildPid.load() == -1) {
      stopped++;
      EXPECT_EQ(e->lastBgSaveStatus, define::C_ERR);
    } else {
      FinishBackgroundSave();
      EXPECT_EQ(e->lastBgSaveStatus, define::C_OK);
    }
    EXPECT_EQ(e->rdbChildPid.load(), -1);
    return used;
  };
  velk::testing::ForEveryAllocationCount(attempt);
  EXPECT_GT(stopped, 0);
}

TEST_F(RdbFile, FreeEffort) {
  Run({"SET", "str", std::string(1000, 'x')});
  Run({"SADD", "ints", "1", "2", "3"});
  std::vector<std::string> big{"SADD", "table"};
  for (int i = 0; i < 65; i++) big.push_back("m" + std::to_string(i));
  Run(big);
  Run({"RPUSH", "list", "a", "b"});
  Run({"HSET", "zh", "f", "v"});
  // Effort does not follow size in bytes: a 1000-byte string costs 1, and so do the three integers
  // and the small list and hash. The set of 65 strings costs 65, one for each member.
  struct Case {
    const char* key;
    int64_t effort;
  } cases[] = {{"str", 1}, {"ints", 1}, {"table", 65}, {"list", 1}, {"zh", 1}};
  for (const auto& c : cases) EXPECT_EQ(lazyfreeGetFreeEffort(Db()->LookupKey(c.key, LOOKUP_NOTOUCH)), c.effort) << c.key;
}

TEST_F(RdbFile, UnlinkAtAndAboveEffort64) {
  for (int n : {64, 65}) {
    std::vector<std::string> args{"SADD", "s" + std::to_string(n)};
    for (int i = 0; i < n; i++) args.push_back("m" + std::to_string(i));
    Run(args);
  }
  EXPECT_EQ(Run({"UNLINK", "s64"}), ":1\r\n");
  // Read at once, without waiting: at an effort of 64 the value must not be left to the worker.
  // With 65 it may be, so the count below is polled.
  EXPECT_EQ(LazyfreePendingObjects(), 0);
  EXPECT_EQ(Run({"UNLINK", "s65"}), ":1\r\n");
  EXPECT_EQ(Run({"EXISTS", "s65"}), ":0\r\n");
  EXPECT_TRUE(test::Eventually([] { return LazyfreePendingObjects() == 0; }, test::kWaitMs, 1));
  EXPECT_EQ(BioWaitStepOfType(BIO_LAZY_FREE), 0);
}

// Allocations failing on the lazy free worker, from each one in turn on:
// the values and tables are still freed (freeing takes no memory it cannot
// do without) and the pending count comes back to zero.
TEST_F(RdbFile, LazyFreeMeetingFailedAllocationsFreesAndCountsAll) {
  int hit = 0;
  for (int skip = 0;; skip++) {
    SCOPED_TRACE("allocations before the failed ones: " + std::to_string(skip));
    std::vector<std::string> set{"SADD", "s"}, zset{"ZADD", "z"};
    for (int i = 0; i < 200; i++) {
      set.push_back("m" + std::to_string(i));
      zset.push_back(std::to_string(i));
      zset.push_back("m" + std::to_string(i));
    }
    Run(set);
    Run(zset);
    for (int i = 0; i < 100; i++) Run({"SET", "k" + std::to_string(i), "v"});
    // Enough failures to cover the worker's allocations from the chosen one on, where the saver
    // test fails a single one.
    const int fails = 1000;
    velk::testing::FailOnThreadsNamed(BIO_LAZY_FREE_THREAD_NAME, skip, fails);
    EXPECT_EQ(Run({"UNLINK", "s", "z"}), ":2\r\n");
    // The flush counts 100 keys because s and z were already unlinked from the keyspace, even if
    // the worker is still freeing them.
    EXPECT_EQ(EmptyDb(*e, 0, true, nullptr, nullptr), 100);
    // The worker has to be finished before the failures left are read; otherwise a round could
    // look unhit and end the loop early.
    BioDrainType(BIO_LAZY_FREE);
    const bool failed = velk::testing::NamedFailuresLeft() < fails;
    velk::testing::FailOnThreadsNamed(BIO_LAZY_FREE_THREAD_NAME, 0, 0);
    EXPECT_EQ(LazyfreePendingObjects(), 0);
    EXPECT_EQ(Db()->GetDictSize(), 0u);
    if (!failed) break;
    hit++;
  }
  EXPECT_GT(hit, 0);
}

TEST_F(RdbFile, EndMarkFraming) {
  Run({"SET", "k", "v"});
  rio r = NewRioWithBuffer();
  ASSERT_TRUE((rdbSaveRioWithEOFMark(r, *e, nullptr)).ok());
  const std::string& b = r.buffer->ptr;
  // The prefix is 47 bytes: "$EOF:" 5, the mark 40 and the line end 2. The mark comes again as the
  // last 40 bytes, so the snapshot starts at 47 and is 87 bytes shorter than the buffer.
  ASSERT_GT(b.size(), 47u + 40u);
  EXPECT_EQ(b.substr(0, 5), "$EOF:");
  std::string mark = b.substr(5, 40);
  EXPECT_EQ(mark.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(b.substr(45, 2), "\r\n");
  EXPECT_EQ(b.substr(b.size() - 40), mark);
  // The snapshot between the marks loads, its checksum covering only itself.
  writeAll(file, b.substr(47, b.size() - 87));
  Reload();
  EXPECT_EQ(Run({"GET", "k"}), "$1\r\nv\r\n");
}

TEST_F(RdbFile, SyncJobsRunInOrder) {
  char path[] = "/tmp/velk-bio-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(BioWaitStepOfType(BIO_AOF_FSYNC), 0);  // nothing pending: at once
  BioCreateFileJob(BIO_AOF_FSYNC, fd);
  BioCreateFileJob(BIO_AOF_FSYNC, fd);
  int64_t left = BioPendingJobsOfType(BIO_AOF_FSYNC);
  // The worker may already have finished a job by now, so the count can be less than 2.
  EXPECT_LE(left, 2);
  while (left > 0) {
    int64_t next = BioWaitStepOfType(BIO_AOF_FSYNC);
    // Each wait step has to see at least one job finished, which also keeps this loop from running
    // forever.
    EXPECT_LT(next, left);
    left = next;
  }
  // Queued after the sync jobs have drained, so the descriptor is not closed under them. The job
  // closes it, and the test must not do so itself.
  BioCreateFileJob(BIO_CLOSE_FILE, fd);
  while (BioPendingJobsOfType(BIO_CLOSE_FILE) > 0) BioWaitStepOfType(BIO_CLOSE_FILE);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed by the worker
  ::unlink(path);
}

TEST_F(RdbFile, AsyncFlushHandsTheTablesOver) {
  for (int i = 0; i < 200; i++) Run({"SET", "k" + std::to_string(i), "v"});
  EXPECT_EQ(EmptyDb(*e, 0, true, nullptr, nullptr), 200);
  EXPECT_EQ(Db()->GetDictSize(), 0u);
  EXPECT_TRUE(test::Eventually([] { return LazyfreePendingObjects() == 0; }, test::kWaitMs, 1));
  // The database must take new keys after its old tables were handed over.
  Run({"SET", "after", "v"});
  EXPECT_EQ(Db()->GetDictSize(), 1u);
}

// An asynchronous flush that meets a failed allocation, at each one in turn,
// with and without a save walking the tables: the database keeps tables
// (the old ones or fresh ones) and serves on.
TEST_F(RdbFile, AsyncFlushOutOfMemoryKeepsTables) {
  for (bool saving : {false, true}) {
    SCOPED_TRACE(saving ? "during a background save" : "no save");
    int refused = 0;
    auto attempt = [&](int budget) {
      // Clears the key "after" and any keys a refused flush left in the previous attempt, so each
      // attempt starts from exactly 100.
      Run({"FLUSHALL"});
      for (int i = 0; i < 100; i++) Run({"SET", "k" + std::to_string(i), "v"});
      if (saving) {
        EXPECT_TRUE((rdbSaveBackground(*e, file, nullptr)).ok());
      }
      int used = 0;
      const bool completed = velk::testing::CompletesWith(budget, [&] {
        EmptyDb(*e, 0, true, nullptr, nullptr);
        used = budget - velk::testing::AllocationsLeft();
      });
      if (!completed) refused++;
      if (saving) FinishBackgroundSave();
      EXPECT_TRUE(Db()->dict && Db()->expires);
      // Ends the attempt here, since the lines below use the tables and would crash on a null one.
      if (!Db()->dict || !Db()->expires) return used;
      // The flush is all or nothing: 0 keys if it completed, the full 100 if it met the failed
      // allocation.
      EXPECT_EQ(Db()->GetDictSize(), completed ? 0u : 100u);
      EXPECT_EQ(Run({"SET", "after", "v"}), "+OK\r\n");
      BioDrainType(BIO_LAZY_FREE);
      EXPECT_EQ(LazyfreePendingObjects(), 0);
      return used;
    };
    velk::testing::ForEveryAllocationCount(attempt);
    EXPECT_GT(refused, 0);
  }
}

// SAVE and BGSAVE write the same data (not the same bytes: order and the
// empty-database records differ).
TEST_F(RdbFile, SaveAndBackgroundSaveHoldTheSameData) {
  Run({"RPUSH", "l", "a", "b"});
  Run({"HSET", "h", "f", "v"});
  Run({"ZADD", "z", "1", "m"});
  for (int i = 0; i < 300; i++) Run({"SET", "k" + std::to_string(i), std::to_string(i), "EX", "1000"});
  Run({"SELECT", "4"});
  Run({"SADD", "s", "x"});
  Run({"SELECT", "0"});
  std::string bgfile = dir + "/bg.rdb";
  ASSERT_TRUE((rdbSave(*e, file, nullptr)).ok());
  ASSERT_TRUE((rdbSaveBackground(*e, bgfile, nullptr)).ok());
  FinishBackgroundSave();
  // Collects, for databases 0 and 4, six DUMP replies and then "keys/keys with expiry". A key
  // absent from a database still adds its reply, so both files must agree on what is missing too.
  auto dump = [&] {
    std::vector<std::string> out;
    for (int db : {0, 4}) {
      Run({"SELECT", std::to_string(db)});
      for (const char* k : {"l", "h", "z", "s", "k0", "k299"}) out.push_back(Run({"DUMP", k}));
      out.push_back(std::to_string(Db()->GetDictSize()) + "/" + std::to_string(Db()->expires->Size()));
    }
    Run({"SELECT", "0"});
    return out;
  };
  Reload();
  std::vector<std::string> fromSave = dump();
  // Reload reads the path in the file member, so pointing it at the background save's output is
  // enough to load that one.
  file = bgfile;
  Reload();
  EXPECT_EQ(dump(), fromSave);
  // Index 6 follows the six dumps of database 0. There l, h, z and the 300 k keys make 303, of
  // which 300 have an expiry; this guards against two dumps that agree because both are empty.
  EXPECT_EQ(fromSave[6], "303/300");
}

}  // namespace
}  // namespace velk::engine
