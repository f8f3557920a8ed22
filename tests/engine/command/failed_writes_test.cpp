// Every write command of the live table meeting a failed allocation at each
// point it allocates: a write refused without a change sends nothing to the
// file and the replicas, and whatever it sends brings a copy of the data as
// it was before the write to the data as the write left it.
#include <sys/prctl.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/command/commands.h"
#include "engine/keyspace/db.h"
#include "engine/types/types_fixture.h"
#include "support/failed_alloc.h"
#include "support/resp.h"

namespace velk::engine::testing {
namespace failed_writes {

using Args = std::vector<std::string>;

// One command as the replication hook got it. The words are copied into strings, so they can be
// replayed long after the write; dbid tells Replayed which database to select first.
struct Fed {
  int dbid;
  Args argv;
};

// What Propagate sent to the replicas while a write runs (gCapture), and
// whether it had them resync.
std::vector<Fed>* gFed = nullptr;
// The hooks capture nothing, so they reach the running fixture through these pointers, which SetUp
// sets and TearDown clears.
bool* gLost = nullptr;
bool* gCapture = nullptr;

// The setup must give the same data each time it runs, since the replayed copy starts from a
// second run of it.
struct Case {
  std::vector<Args> setup;
  Args cmd;  // "$DUMP": a DUMP payload of the string "v"
};

const Args kStr{"SET", "k", "some value"};
const Args kList{"RPUSH", "k", "alpha", "beta", "gamma", "alpha"};
const Args kHash{"HSET", "k", "f", "1", "g", "text", "h", "3"};
const Args kSet{"SADD", "k", "alpha", "beta", "gamma"};
const Args kZset{"ZADD", "k", "1", "alpha", "2", "beta", "3", "gamma"};
const Args kStream{"XADD", "s", "1-1", "f", "v"};
const Args kStream2{"XADD", "s", "2-1", "f", "w", "g", "x"};
const Args kGroup{"XGROUP", "CREATE", "s", "g", "0"};
// Entries of 1000 bytes fill a stream node in a few: an approximate trim of
// this stream takes whole nodes, and the command goes out rewritten.
std::vector<Args> nodesOfStream() {
  std::vector<Args> a;
  for (int i = 1; i <= 6; i++) a.push_back({"XADD", "s", std::to_string(i) + "-1", "f", std::string(1000, 'b')});
  return a;
}
// Serves both as a command under test and as a setup step: after it, consumer c holds the stream's
// undelivered entries as pending, which XACK, XCLAIM and XAUTOCLAIM need.
const Args kRead{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"};
// Setups run twice (for the write, then for the copy): their expiry times
// are absolute.
const std::string kLater = "99999999999999";
const Args kGeo{"GEOADD", "src", "13.361389", "38.115556", "palermo", "15.087269", "37.502669", "catania"};

Case C(std::vector<Args> setup, Args cmd) { return {std::move(setup), std::move(cmd)}; }

// Runs that change their keys in several steps, and runs refused without a
// change, per write command.
std::map<std::string, std::vector<Case>> Cases() {
  // Keys are command names in lower case, as the test lowers the live table's names before the
  // lookup. A new write command needs an entry here or the test fails.
  std::map<std::string, std::vector<Case>> t;
  t["flushall"] = {C({kStr, kList}, {"FLUSHALL"})};
  t["flushdb"] = {C({kStr, kList}, {"FLUSHDB"})};
  t["swapdb"] = {C({kStr}, {"SWAPDB", "0", "1"})};
  // A timeout of 0 waits without limit, so the setups of the blocking commands put elements in the
  // source key and the command is served at once.
  t["blmove"] = {C({kList}, {"BLMOVE", "k", "d", "LEFT", "RIGHT", "0"})};
  t["blpop"] = {C({kList}, {"BLPOP", "k", "0"})};
  t["brpop"] = {C({kList}, {"BRPOP", "k", "0"})};
  t["brpoplpush"] = {C({kList, {"RPUSH", "d", "x"}}, {"BRPOPLPUSH", "k", "d", "0"})};
  t["bzpopmax"] = {C({kZset}, {"BZPOPMAX", "k", "0"})};
  t["bzpopmin"] = {C({kZset}, {"BZPOPMIN", "k", "0"})};
  t["copy"] = {C({kHash, kStr}, {"COPY", "k", "d"}), C({kHash, {"SET", "d", "x"}}, {"COPY", "k", "d", "REPLACE"})};
  t["del"] = {C({kStr, kList}, {"DEL", "k", "nokey", "s"})};
  t["unlink"] = {C({kStr}, {"UNLINK", "k", "nokey"})};
  // Snapshots compare absolute expiries, so a relative time such as 100000 must reach the replicas
  // as a fixed one: applied again later, it would end later. The -1 case is a time already past,
  // which removes the key instead.
  t["expire"] = {C({kStr}, {"EXPIRE", "k", "100000"}), C({kStr}, {"EXPIRE", "k", "-1"})};
  t["pexpire"] = {C({kStr}, {"PEXPIRE", "k", "100000000"})};
  t["expireat"] = {C({kStr}, {"EXPIREAT", "k", "99999999999"})};
  t["pexpireat"] = {C({kStr}, {"PEXPIREAT", "k", "1"})};
  t["persist"] = {C({{"SET", "k", "v", "PXAT", kLater}}, {"PERSIST", "k"})};
  t["move"] = {C({kList}, {"MOVE", "k", "1"})};
  t["rename"] = {C({kList, {"SET", "d", "x", "PXAT", kLater}}, {"RENAME", "k", "d"})};
  t["renamenx"] = {C({kList}, {"RENAMENX", "k", "d"})};
  t["migrate"] = {C({kStr}, {"MIGRATE", "127.0.0.1", "1", "k", "0", "100"})};
  t["restore"] = {C({}, {"RESTORE", "k", "100000", "$DUMP"}), C({kList}, {"RESTORE", "k", "0", "$DUMP", "REPLACE"})};
  t["restore-asking"] = {C({kList}, {"RESTORE-ASKING", "k", "0", "$DUMP", "REPLACE"})};
  t["append"] = {C({kStr}, {"APPEND", "k", std::string(200, 'a')}), C({}, {"APPEND", "k", "x"})};
  t["decr"] = {C({{"SET", "k", "10"}}, {"DECR", "k"})};
  t["decrby"] = {C({}, {"DECRBY", "k", "5"})};
  t["incr"] = {C({{"SET", "k", "10"}}, {"INCR", "k"})};
  t["incrby"] = {C({}, {"INCRBY", "k", "5"})};
  t["incrbyfloat"] = {C({{"SET", "k", "1.5", "PXAT", kLater}}, {"INCRBYFLOAT", "k", "2.25"})};
  t["getex"] = {C({kStr}, {"GETEX", "k", "EX", "1000"}), C({{"SET", "k", "v", "PXAT", kLater}}, {"GETEX", "k", "PERSIST"})};
  t["getdel"] = {C({kStr}, {"GETDEL", "k"})};
  t["getset"] = {C({kStr}, {"GETSET", "k", "other"})};
  t["mset"] = {C({kStr}, {"MSET", "k", "v1", "k2", "v2", "k3", std::string(100, 'x')})};
  t["msetnx"] = {C({}, {"MSETNX", "k", "v1", "k2", "v2"})};
  t["psetex"] = {C({}, {"PSETEX", "k", "100000", "v"})};
  t["set"] = {C({kStr}, {"SET", "k", std::string(100, 'x'), "EX", "1000", "GET"}),
              C({kStr}, {"SET", "k", "w", "KEEPTTL"})};
  t["setex"] = {C({}, {"SETEX", "k", "1000", "v"})};
  t["setnx"] = {C({}, {"SETNX", "k", "v"})};
  // Offset 300 lies past the 10 bytes of "some value", so the string has to grow to 304 bytes; the
  // second case creates the key.
  t["setrange"] = {C({kStr}, {"SETRANGE", "k", "300", "tail"}), C({}, {"SETRANGE", "k", "10", "x"})};
  // Bit 200 starts byte 25, past the 10-byte string, so this write both changes a byte in place
  // and needs a longer string.
  t["bitfield"] = {C({kStr}, {"BITFIELD", "k", "SET", "u8", "0", "255", "INCRBY", "u8", "200", "7", "GET", "u8", "0"})};
  t["bitop"] = {C({{"SET", "a", "abc"}, {"SET", "b", "xyz"}}, {"BITOP", "XOR", "d", "a", "b"})};
  t["setbit"] = {C({kStr}, {"SETBIT", "k", "1000", "1"})};
  t["geoadd"] = {C({kGeo}, {"GEOADD", "src", "2.35", "48.85", "paris", "13.4", "52.52", "berlin"})};
  t["georadius"] = {C({kGeo}, {"GEORADIUS", "src", "15", "37", "200", "km", "STORE", "d"})};
  t["georadiusbymember"] = {C({kGeo}, {"GEORADIUSBYMEMBER", "src", "palermo", "200", "km", "STOREDIST", "d"})};
  t["geosearchstore"] = {C({kGeo}, {"GEOSEARCHSTORE", "d", "src", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km"})};
  t["hdel"] = {C({kHash}, {"HDEL", "k", "f", "nofield", "g"})};
  t["hincrby"] = {C({kHash}, {"HINCRBY", "k", "f", "5"})};
  t["hincrbyfloat"] = {C({kHash}, {"HINCRBYFLOAT", "k", "h", "0.5"})};
  t["hset"] = {C({kHash}, {"HSET", "k", "f", "v", "new", std::string(100, 'n'), "other", "o"}),
               C({}, {"HSET", "k", "f", "v"})};
  t["hmset"] = {C({kHash}, {"HMSET", "k", "a", "1", "b", "2"})};
  t["hsetnx"] = {C({kHash}, {"HSETNX", "k", "new", "v"})};
  t["linsert"] = {C({kList}, {"LINSERT", "k", "BEFORE", "beta", "x"})};
  t["lmove"] = {C({kList, {"RPUSH", "d", "x"}}, {"LMOVE", "k", "d", "LEFT", "RIGHT"})};
  t["lpop"] = {C({kList}, {"LPOP", "k", "3"})};
  t["rpop"] = {C({kList}, {"RPOP", "k"})};
  t["lpush"] = {C({kList}, {"LPUSH", "k", "x", "y", std::string(100, 'z')})};
  t["rpush"] = {C({kList}, {"RPUSH", "k", "x", "y"}), C({}, {"RPUSH", "k", "x"})};
  t["lpushx"] = {C({kList}, {"LPUSHX", "k", "x", "y"})};
  t["rpushx"] = {C({kList}, {"RPUSHX", "k", "x", "y"})};
  // "alpha" is both the first and the last element, and a count of 0 removes the two of them in
  // one command.
  t["lrem"] = {C({kList}, {"LREM", "k", "0", "alpha"})};
  t["lset"] = {C({kList}, {"LSET", "k", "1", "changed"})};
  t["ltrim"] = {C({kList}, {"LTRIM", "k", "1", "2"})};
  t["rpoplpush"] = {C({kList}, {"RPOPLPUSH", "k", "d"})};
  t["pfadd"] = {C({{"PFADD", "k", "a", "b"}}, {"PFADD", "k", "c", "d", "e"})};
  t["pfdebug"] = {C({{"PFADD", "k", "a", "b"}}, {"PFDEBUG", "TODENSE", "k"})};
  t["pfmerge"] = {C({{"PFADD", "k", "a", "b"}, {"PFADD", "o", "c"}}, {"PFMERGE", "k", "o"})};
  t["sadd"] = {C({kSet}, {"SADD", "k", "x", "y", std::string(100, 'z')}), C({}, {"SADD", "k", "1", "x"})};
  t["smove"] = {C({kSet, {"SADD", "d", "x"}}, {"SMOVE", "k", "d", "beta"})};
  // The members are picked at random, so a copy can only match if what is sent settles which ones
  // went. A count of 5 exceeds the three members and empties the key.
  t["spop"] = {C({kSet}, {"SPOP", "k"}), C({kSet}, {"SPOP", "k", "2"}), C({kSet}, {"SPOP", "k", "5"})};
  t["srem"] = {C({kSet}, {"SREM", "k", "alpha", "gamma"})};
  // The destination is also a source: k goes from three members to beta and gamma, so the result
  // has to be worked out before k is replaced.
  t["sinterstore"] = {C({kSet, {"SADD", "o", "beta", "gamma"}}, {"SINTERSTORE", "k", "k", "o"})};
  t["sdiffstore"] = {C({kSet, {"SADD", "o", "beta"}}, {"SDIFFSTORE", "d", "k", "o"})};
  t["sunionstore"] = {C({kSet, {"SADD", "o", "x"}}, {"SUNIONSTORE", "d", "k", "o"})};
  t["sort"] = {C({{"RPUSH", "k", "3", "1", "2"}}, {"SORT", "k", "STORE", "d"})};
  // With "*" the ID comes from the clock, so a replay matches only if the ID chosen by the first
  // run is sent along.
  t["xadd"] = {C({kStream}, {"XADD", "s", "MAXLEN", "1", "*", "f", "v"}), C({}, {"XADD", "s", "*", "f", "v"}),
               C(nodesOfStream(), {"XADD", "s", "MAXLEN", "~", "2", "*", "f", "v"})};
  t["xdel"] = {C({kStream, kStream2}, {"XDEL", "s", "1-1", "2-1"})};
  t["xtrim"] = {C({kStream, kStream2}, {"XTRIM", "s", "MAXLEN", "1"})};
  t["xsetid"] = {C({kStream}, {"XSETID", "s", "5-0"})};
  t["xgroup"] = {C({kStream}, {"XGROUP", "CREATE", "s", "g", "0"}), C({kStream, kGroup}, {"XGROUP", "SETID", "s", "g", "1-1"}),
                 C({kStream, kGroup, kRead}, {"XGROUP", "DELCONSUMER", "s", "g", "c"}),
                 C({kStream, kGroup}, {"XGROUP", "CREATECONSUMER", "s", "g", "c2"})};
  t["xreadgroup"] = {C({kStream, kStream2, kGroup}, kRead)};
  t["xack"] = {C({kStream, kStream2, kGroup, kRead}, {"XACK", "s", "g", "1-1", "2-1"})};
  // The minimum idle time is 0, so entries delivered a moment ago by the setup can be claimed.
  t["xclaim"] = {C({kStream, kStream2, kGroup, kRead}, {"XCLAIM", "s", "g", "c2", "0", "1-1", "2-1"})};
  t["xautoclaim"] = {C({kStream, kStream2, kGroup, kRead}, {"XAUTOCLAIM", "s", "g", "c2", "0", "0"})};
  t["zadd"] = {C({kZset}, {"ZADD", "k", "5", "x", "1", "alpha", "6", std::string(100, 'y')}),
               C({}, {"ZADD", "k", "1", "a"})};
  t["zincrby"] = {C({kZset}, {"ZINCRBY", "k", "2", "alpha"})};
  t["zrem"] = {C({kZset}, {"ZREM", "k", "alpha", "gamma"})};
  t["zpopmax"] = {C({kZset}, {"ZPOPMAX", "k", "2"})};
  t["zpopmin"] = {C({kZset}, {"ZPOPMIN", "k"})};
  // All scores are equal, as a range by member needs; the inclusive bounds take a and b and leave
  // c.
  t["zremrangebylex"] = {C({{"ZADD", "k", "0", "a", "0", "b", "0", "c"}}, {"ZREMRANGEBYLEX", "k", "[a", "[b"})};
  t["zremrangebyrank"] = {C({kZset}, {"ZREMRANGEBYRANK", "k", "0", "1"})};
  t["zremrangebyscore"] = {C({kZset}, {"ZREMRANGEBYSCORE", "k", "2", "3"})};
  t["zunionstore"] = {C({kZset, {"ZADD", "o", "1", "x"}}, {"ZUNIONSTORE", "d", "2", "k", "o"})};
  t["zinterstore"] = {C({kZset, {"ZADD", "o", "1", "beta"}}, {"ZINTERSTORE", "k", "2", "k", "o"})};
  t["zdiffstore"] = {C({kZset, {"ZADD", "o", "1", "beta"}}, {"ZDIFFSTORE", "d", "2", "k", "o"})};
  t["zrangestore"] = {C({kZset}, {"ZRANGESTORE", "d", "k", "0", "1"})};
  return t;
}

// Used for traces and messages only. A word of up to 24 characters stays whole; a longer one is
// cut to its first 20 and "...", so the 1000-byte values do not flood the output.
std::string Words(const Args& a) {
  std::string s;
  for (const auto& w : a) s += (s.empty() ? "" : " ") + (w.size() > 24 ? w.substr(0, 20) + "..." : w);
  return s;
}

// Records what a write sends through the replaced hooks, and turns the data into text that can be
// compared. A write's effect and the effect of replaying its feed are both judged by Snapshot.
struct FailedWritesTest : TypesTest {
  std::vector<Fed> fed;
  bool lost = false;
  bool capturing = false;
  // Linux thread names take at most 16 bytes with the terminator, which is what PR_GET_NAME may
  // write here.
  char savedName[16] = {};

  void SetUp() override {
    TypesTest::SetUp();
    gFed = &fed;
    gLost = &lost;
    gCapture = &capturing;
    // Setup, snapshot and replay commands reach this hook as well; the capture flag keeps them out
    // of the record.
    upcalls_detail::table.ReplicationFeedSlaves = [](Engine&, int dbid, Argv a) {
      if (*gCapture) gFed->push_back({dbid, Args(a.begin(), a.end())});
    };
    // Not tied to the capture flag, so lost has to be cleared after the setup and right before the
    // write.
    upcalls_detail::table.ReplicaChangeLost = [](Engine&) { *gLost = true; };
    // The failures are asked for this thread by its name.
    ::prctl(PR_GET_NAME, savedName, 0, 0, 0);
    ::prctl(PR_SET_NAME, "failed-writes", 0, 0, 0);
  }
  void TearDown() override {
    // Disarmed first, so that no allocation of the teardown can be made to fail.
    velk::testing::FailOnThreadsNamed("failed-writes", 0, 0);
    ::prctl(PR_SET_NAME, savedName, 0, 0, 0);
    gFed = nullptr;
    gLost = nullptr;
    gCapture = nullptr;
    TypesTest::TearDown();
  }

  ::velk::test::Reply Parse(const std::string& bytes) {
    std::string buf = bytes;
    return ::velk::test::ReadReply(buf, [] { return false; });
  }

  // The data of databases 0 and 1 as text: each key with its type, its
  // contents read back in an order of their own (not the encoding's) and
  // its absolute expiry.
  std::string Snapshot() {
    std::string out;
    for (int db : {0, 1}) {
      // The selection also moves c->db, from which the expiry is read below. Database 1 is
      // included because SWAPDB and MOVE change it.
      Run({"SELECT", std::to_string(db)});
      std::vector<std::string> keys;
      for (const ::velk::test::Reply& k : Parse(Run({"KEYS", "*"})).elems) keys.push_back(k.str);
      // KEYS promises no order, and two equal databases may list their keys differently.
      std::sort(keys.begin(), keys.end());
      for (const std::string& k : keys) {
        // The expiry is the absolute time, not what remains of it, so snapshots taken at different
        // moments can be equal.
        out += std::to_string(db) + " " + k + " " + Parse(Run({"TYPE", k})).str + " ttl " +
               std::to_string(c->db->getExpire(k)) + ": " + Contents(k) + "\n";
      }
    }
    // Setups and writes expect to start in database 0.
    Run({"SELECT", "0"});
    return out;
  }

  std::string Contents(const std::string& k) {
    const std::string type = Parse(Run({"TYPE", k})).str;
    if (type == "string" || type == "loglog") return ::velk::test::Show(Parse(Run({"GET", k})));
    if (type == "list") return ::velk::test::Show(Parse(Run({"LRANGE", k, "0", "-1"})));
    // Sorted sets come back ordered by score and then by member, so they need no sorting here,
    // unlike sets and hashes.
    if (type == "zset") return ::velk::test::Show(Parse(Run({"ZRANGE", k, "0", "-1", "WITHSCORES"})));
    if (type == "set" || type == "hash") {
      const ::velk::test::Reply r = Parse(Run({type == "set" ? "SMEMBERS" : "HGETALL", k}));
      std::vector<std::string> parts;
      // HGETALL gives fields and values in one flat list. Taking them in twos keeps each pair
      // together through the sort: f, 1, g, text becomes "f=1" and "g=text".
      const size_t step = type == "hash" ? 2 : 1;
      for (size_t i = 0; i + step <= r.elems.size(); i += step)
        parts.push_back(r.elems[i].str + (step == 2 ? "=" + r.elems[i + 1].str : ""));
      std::sort(parts.begin(), parts.end());
      std::string s;
      for (const std::string& p : parts) s += p + ",";
      return s;
    }
    if (type == "stream") return StreamContents(k);
    // A new type needs a branch above; without one, only its key, type and expiry are compared.
    return "?";
  }

  // Entries, last ID, and each group's last ID, consumers and pending
  // entries with their owners and delivery counts (not their times).
  std::string StreamContents(const std::string& k) {
    std::string s = ::velk::test::Show(Parse(Run({"XRANGE", k, "-", "+"})));
    // The reply is a flat list of names and values. Only the last ID is taken, since other fields
    // describe how the stream is stored, which may differ between equal streams.
    const ::velk::test::Reply info = Parse(Run({"XINFO", "STREAM", k}));
    for (size_t i = 0; i + 1 < info.elems.size(); i += 2)
      if (info.elems[i].str == "last-generated-id") s += " last " + info.elems[i + 1].str;
    for (const ::velk::test::Reply& g : Parse(Run({"XINFO", "GROUPS", k})).elems) {
      std::string name;
      for (size_t i = 0; i + 1 < g.elems.size(); i += 2) {
        const std::string& f = g.elems[i].str;
        if (f == "name") name = g.elems[i + 1].str;
        // The name is also kept, as the consumer and pending queries below need it.
        if (f == "name" || f == "last-delivered-id") s += " " + f + " " + g.elems[i + 1].str;
      }
      std::vector<std::string> consumers;
      for (const ::velk::test::Reply& cs : Parse(Run({"XINFO", "CONSUMERS", k, name})).elems)
        for (size_t i = 0; i + 1 < cs.elems.size(); i += 2)
          if (cs.elems[i].str == "name") consumers.push_back(cs.elems[i + 1].str);
      std::sort(consumers.begin(), consumers.end());
      for (const std::string& cn : consumers) s += " consumer " + cn;
      // Each element holds ID, owner, idle time and delivery count. Element 2, the idle time, is
      // left out because it changes with the clock. The limit of 100 is far above the two entries
      // that the setups deliver.
      for (const ::velk::test::Reply& p : Parse(Run({"XPENDING", k, name, "-", "+", "100"})).elems)
        if (p.elems.size() == 4) s += " pending " + p.elems[0].str + " " + p.elems[1].str + " x" + ::velk::test::Show(p.elems[3]);
    }
    return s;
  }

  std::string Sent() const {
    std::string s;
    for (const Fed& f : fed) s += "[" + Words(f.argv) + "] ";
    return s;
  }

  // Must run with failures disarmed and capture off, or the setup itself could fail or end up in
  // the record.
  void Reset(const std::vector<Args>& setup) {
    Run({"FLUSHALL"});
    for (const Args& a : setup) Run(a);
  }

  // Applies what was sent, as a replica would, to the data from before.
  std::string Replayed(const std::vector<Args>& setup) {
    // Capture has to be off here: these commands feed the hook again, and an append to fed would
    // upset the loop that walks it.
    Reset(setup);
    // Follows the selected database, so SELECT runs only on a change: for feeds to 0, 0 and 1
    // there is a single SELECT 1.
    int at = 0;
    for (const Fed& f : fed) {
      if (f.dbid != at) Run({"SELECT", std::to_string(at = f.dbid)});
      Run(f.argv);
    }
    Run({"SELECT", "0"});
    return Snapshot();
  }
};

// Takes each case through runs that fail one allocation at a time, at a later point each run.
// After a run the data is compared with that from before, and, where something may have been sent,
// with a copy rebuilt from the setup plus the recorded feed.
TEST_F(FailedWritesTest, SendNothingForNoChangeAndWhatBringsACopyAlong) {
  std::string dump;
  {
    // Made by the running engine, so the payload has the format that its RESTORE accepts. The key
    // itself goes with the first Reset.
    Run({"SET", "v", "payload"});
    dump = Parse(Run({"DUMP", "v"})).str;
  }
  const auto table = Cases();
  // Gathers the names first, so one failure lists them all, and the cases that exist still run.
  std::set<std::string> missing;
  for (const auto& [name, cmd] : CmdTable().Entries())
    if (cmd->HasFlags(define::CMD_WRITE) && !table.count(util::ToLower(cmd->name))) missing.insert(cmd->name);
  EXPECT_TRUE(missing.empty()) << "write commands without cases: " << ::testing::PrintToString(missing);

  int refusedUnchanged = 0, changedInPart = 0;
  for (const auto& [name, cases] : table) {
    for (const Case& cs : cases) {
      Args cmd = cs.cmd;
      for (std::string& a : cmd)
        if (a == "$DUMP") a = dump;
      SCOPED_TRACE(Words(cmd));
      Client* w = nullptr;
      // One run with the `skip`th allocation of this thread failing (none
      // fails for a skip past the run's); gives how many it made.
      auto attempt = [&](int skip) {
        // The previous run left its own changes or a replayed copy behind, so each run rebuilds
        // the data before taking its snapshot.
        Reset(cs.setup);
        const std::string before = Snapshot();
        // A client of its own: what a rewrite allocates is not there from a
        // run before.
        w = NewTestClient();
        // Encoded before the failure is armed, so that the test's own allocations do not count as
        // the command's.
        const std::string bytes = Encode(cmd);
        fed.clear();
        lost = false;
        capturing = true;
        // Armed last before the feed: the first `skip` allocations succeed and the next one fails.
        velk::testing::FailOnThreadsNamed("failed-writes", skip, 1);
        Feed(w, bytes);
        // With a skip of 10 and 4 allocations made, 6 skips are left and the result is 4. If the
        // failure was reached, no skips are left and the result is the skip itself.
        const int used = skip - velk::testing::NamedSkipsLeft();
        // The single failure was used up. This and the skips left must be read before the next
        // call resets both.
        const bool failed = velk::testing::NamedFailuresLeft() == 0;
        // Disarmed before the reply and the snapshot are read, as these allocate on the same
        // thread.
        velk::testing::FailOnThreadsNamed("failed-writes", 0, 0);
        capturing = false;
        const std::string out = Output(w);
        ClearOutput(w);
        // An empty output counts as refused too: the client was not told of any success.
        const bool refused = out.empty() || out[0] == '-';
        const std::string after = Snapshot();
        SCOPED_TRACE("allocation " + std::to_string(skip) + (failed ? " failed" : " (none failed)") +
                     ", reply " + out.substr(0, 40));
        // A successful write that changed nothing goes to the second branch, where sending is
        // allowed as long as the replay matches. If the replicas were made to resync, they take
        // the data afresh and the feed need not match.
        if (before == after && refused) {
          // Adds 1 only if an allocation really failed, so commands refused for other reasons do
          // not count.
          refusedUnchanged += failed;
          EXPECT_TRUE(fed.empty()) << "a refused write that changed nothing sent " << Sent();
          EXPECT_FALSE(lost) << "a refused write that changed nothing had the replicas resync";
        } else if (!lost) {
          // A refused run gets here only if the data changed, so this counts writes that failed
          // halfway.
          changedInPart += failed && refused;
          // Replayed wipes the databases, which is why the snapshot after the write is taken
          // earlier.
          EXPECT_EQ(Replayed(cs.setup), after) << "what was sent does not bring a copy along";
        }
        return used;
      };
      // A case in which the write never allocates would prove nothing, so a count of 0 fails.
      EXPECT_GT(velk::testing::ForEveryAllocationCount(attempt), 0);
    }
  }
  // Both outcomes must have come up at least once over all cases; otherwise the checks above could
  // pass without a failed allocation ever having put them to use.
  EXPECT_GT(refusedUnchanged, 0);
  EXPECT_GT(changedInPart, 0);
}

}  // namespace failed_writes
}  // namespace velk::engine::testing
