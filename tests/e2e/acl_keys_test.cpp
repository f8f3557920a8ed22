// Every key a command reads or writes is checked against the user's key
// patterns: at the dispatcher, at EXEC and in dudod.call.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/keyspace_fixture.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

// Key slots in a row are words starting with "@": "@str" becomes "a:str"
// (inside alice's and bob's pattern a:*) or "s:str" (outside it).
constexpr char kInside[] = "a:";
// This must not match a:*, the pattern SetUp grants to both users, or the refusals the test
// expects would never come.
constexpr char kOutside[] = "s:";

// A row belongs to BOB when its command falls in a category SetUp takes away from alice. Under
// ALICE such a command would be refused for the command itself, so even the pass with all keys
// inside would fail.
enum Who { ALICE, BOB };  // bob may also run the dangerous and admin commands

// One command to try, filled by position, so the order of the fields matters. {{"BLPOP", ...},
// ALICE, true, false} has to spell out user and multi just to reach script.
struct Row {
  // The first word is the command name, and Run compares it in upper case. Any word starting with
  // "@" is taken for a key that must be checked, so a plain argument can't start with that sign.
  std::vector<std::string> cmd;
  Who user = ALICE;
  // WATCH is the row that turns this off, because Run expects the answer QUEUED after MULTI.
  bool multi = true;   // also queued in MULTI and refused at EXEC
  // Turned off for BLPOP, BRPOP, BRPOPLPUSH, BZPOPMAX, BZPOPMIN, WATCH and EVAL.
  bool script = true;  // also called through dudod.call
};

// Each row has to succeed on the data from Seed when all its keys are inside. The blocking pops
// name lists and sorted sets that hold elements, so a timeout of 0, which means wait forever, does
// not hang the test. MIGRATE names no1 and no2, which Seed does not create, so there is nothing to
// send to the target. A new row needs the right key type and arguments that cause no error.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // keyspace
      {{"COPY", "@str", "@dst"}},
      {{"COPY", "@str", "@dst", "REPLACE"}},
      {{"DEL", "@str", "@n"}},
      {{"DUMP", "@str"}},
      {{"EXISTS", "@str", "@n"}},
      {{"EXPIRE", "@str", "100"}},
      {{"EXPIREAT", "@str", "9999999999"}},
      {{"MOVE", "@str", "1"}},
      {{"OBJECT", "ENCODING", "@str"}},
      {{"PERSIST", "@str"}},
      {{"PEXPIRE", "@str", "100000"}},
      {{"PEXPIREAT", "@str", "9999999999999"}},
      {{"PTTL", "@str"}},
      {{"TTL", "@str"}},
      {{"RENAME", "@str", "@dst"}},
      {{"RENAMENX", "@str", "@dst"}},
      {{"TOUCH", "@str", "@n"}},
      {{"TYPE", "@str"}},
      {{"UNLINK", "@str", "@n"}},
      {{"MEMORY", "USAGE", "@str"}},
      {{"MIGRATE", "127.0.0.1", "1", "", "0", "100", "KEYS", "@no1", "@no2"}, BOB},
      {{"MIGRATE", "127.0.0.1", "1", "@no1", "0", "100"}, BOB},
      {{"SORT", "@list", "ALPHA"}, BOB},
      {{"SORT", "@list", "ALPHA", "STORE", "@dst"}, BOB},
      // strings and bitmaps
      {{"APPEND", "@str", "x"}},
      {{"BITCOUNT", "@str"}},
      {{"BITFIELD_RO", "@str", "GET", "u8", "0"}},
      {{"BITFIELD", "@str", "SET", "u8", "0", "1"}},
      {{"BITOP", "AND", "@dst", "@str", "@n"}},
      {{"BITPOS", "@str", "1"}},
      {{"GETBIT", "@str", "1"}},
      {{"SETBIT", "@str", "1", "1"}},
      {{"DECR", "@n"}},
      {{"DECRBY", "@n", "2"}},
      {{"INCR", "@n"}},
      {{"INCRBY", "@n", "2"}},
      {{"INCRBYFLOAT", "@n", "1.5"}},
      {{"GET", "@str"}},
      {{"GETEX", "@str", "PERSIST"}},
      {{"GETDEL", "@str"}},
      {{"GETRANGE", "@str", "0", "1"}},
      {{"GETSET", "@str", "v"}},
      {{"MGET", "@str", "@n"}},
      {{"MSET", "@str", "v", "@n", "1"}},
      {{"MSETNX", "@dst", "v", "@dst2", "v"}},
      {{"PSETEX", "@str", "100000", "v"}},
      {{"SET", "@str", "v"}},
      {{"SETEX", "@str", "100", "v"}},
      {{"SETNX", "@dst", "v"}},
      {{"SETRANGE", "@str", "1", "x"}},
      {{"STRALGO", "LCS", "KEYS", "@str", "@str2"}},
      {{"STRALGO", "LCS", "IDX", "MINMATCHLEN", "1", "KEYS", "@str", "@str2", "WITHMATCHLEN"}},
      {{"STRLEN", "@str"}},
      // lists
      {{"BLMOVE", "@list", "@list2", "LEFT", "RIGHT", "0"}},
      {{"BLPOP", "@list", "@list2", "0"}, ALICE, true, false},
      {{"BRPOP", "@list", "@list2", "0"}, ALICE, true, false},
      {{"BRPOPLPUSH", "@list", "@list2", "0"}, ALICE, true, false},
      {{"LINDEX", "@list", "0"}},
      {{"LINSERT", "@list", "BEFORE", "x", "q"}},
      {{"LLEN", "@list"}},
      {{"LMOVE", "@list", "@list2", "LEFT", "LEFT"}},
      {{"LPOP", "@list"}},
      {{"LPOS", "@list", "y"}},
      {{"LPUSH", "@list", "q"}},
      {{"LPUSHX", "@list", "q"}},
      {{"LRANGE", "@list", "0", "-1"}},
      {{"LREM", "@list", "0", "x"}},
      {{"LSET", "@list", "0", "q"}},
      {{"LTRIM", "@list", "0", "1"}},
      {{"RPOP", "@list"}},
      {{"RPOPLPUSH", "@list", "@list2"}},
      {{"RPUSH", "@list", "q"}},
      {{"RPUSHX", "@list", "q"}},
      // hashes
      {{"HDEL", "@hash", "f"}},
      {{"HEXISTS", "@hash", "f"}},
      {{"HGET", "@hash", "f"}},
      {{"HGETALL", "@hash"}},
      {{"HINCRBY", "@hash", "n", "1"}},
      {{"HINCRBYFLOAT", "@hash", "n", "1.5"}},
      {{"HKEYS", "@hash"}},
      {{"HLEN", "@hash"}},
      {{"HMGET", "@hash", "f", "g"}},
      {{"HRANDFIELD", "@hash", "2"}},
      {{"HSCAN", "@hash", "0"}},
      {{"HSET", "@hash", "g", "v"}},
      {{"HMSET", "@hash", "g", "v"}},
      {{"HSETNX", "@hash", "g", "v"}},
      {{"HSTRLEN", "@hash", "f"}},
      {{"HVALS", "@hash"}},
      // sets
      {{"SADD", "@set", "m3"}},
      {{"SCARD", "@set"}},
      {{"SMEMBERS", "@set"}},
      {{"SINTER", "@set", "@set2"}},
      {{"SINTERSTORE", "@dst", "@set", "@set2"}},
      {{"SISMEMBER", "@set", "m1"}},
      {{"SMOVE", "@set", "@set2", "m1"}},
      {{"SPOP", "@set"}},
      {{"SRANDMEMBER", "@set", "2"}},
      {{"SREM", "@set", "m1"}},
      {{"SSCAN", "@set", "0"}},
      {{"SDIFF", "@set", "@set2"}},
      {{"SDIFFSTORE", "@dst", "@set", "@set2"}},
      {{"SUNION", "@set", "@set2"}},
      {{"SUNIONSTORE", "@dst", "@set", "@set2"}},
      // sorted sets
      {{"BZPOPMAX", "@zset", "@zset2", "0"}, ALICE, true, false},
      {{"BZPOPMIN", "@zset", "@zset2", "0"}, ALICE, true, false},
      {{"ZADD", "@zset", "3", "m3"}},
      {{"ZCARD", "@zset"}},
      {{"ZCOUNT", "@zset", "0", "10"}},
      {{"ZDIFF", "2", "@zset", "@zset2", "WITHSCORES"}},
      {{"ZDIFFSTORE", "@dst", "2", "@zset", "@zset2"}},
      {{"ZINCRBY", "@zset", "1", "m1"}},
      {{"ZINTERSTORE", "@dst", "2", "@zset", "@zset2"}},
      {{"ZLEXCOUNT", "@zset", "-", "+"}},
      {{"ZMSCORE", "@zset", "m1", "m2"}},
      {{"ZPOPMAX", "@zset"}},
      {{"ZPOPMIN", "@zset"}},
      {{"ZRANDMEMBER", "@zset"}},
      {{"ZRANDMEMBER", "@zset", "-5", "WITHSCORES"}},
      {{"ZRANGE", "@zset", "0", "-1"}},
      {{"ZRANGEBYLEX", "@zset", "-", "+"}},
      {{"ZRANGEBYSCORE", "@zset", "0", "10"}},
      {{"ZRANGESTORE", "@dst", "@zset", "0", "-1"}},
      {{"ZRANK", "@zset", "m1"}},
      {{"ZREM", "@zset", "m1"}},
      {{"ZREMRANGEBYLEX", "@zset", "-", "+"}},
      {{"ZREMRANGEBYRANK", "@zset", "0", "0"}},
      {{"ZREMRANGEBYSCORE", "@zset", "0", "1"}},
      {{"ZREVRANGE", "@zset", "0", "-1"}},
      {{"ZREVRANGEBYLEX", "@zset", "+", "-"}},
      {{"ZREVRANGEBYSCORE", "@zset", "10", "0"}},
      {{"ZREVRANK", "@zset", "m1"}},
      {{"ZSCAN", "@zset", "0"}},
      {{"ZSCORE", "@zset", "m1"}},
      {{"ZUNIONSTORE", "@dst", "2", "@zset", "@zset2", "WEIGHTS", "1", "2"}},
      // geo
      {{"GEOADD", "@geo", "13.5", "38.5", "m2"}},
      {{"GEODIST", "@geo", "m", "m"}},
      {{"GEOHASH", "@geo", "m"}},
      {{"GEOPOS", "@geo", "m"}},
      {{"GEORADIUS", "@geo", "13", "38", "200", "km"}},
      {{"GEORADIUS", "@geo", "13", "38", "200", "km", "STORE", "@dst"}},
      {{"GEORADIUS", "@geo", "13", "38", "200", "km", "STORE", "@dst", "STOREDIST", "@dst2"}},
      {{"GEORADIUS", "@geo", "13", "38", "200", "km", "COUNT", "5", "STOREDIST", "@dst"}},
      {{"GEORADIUSBYMEMBER", "@geo", "m", "200", "km", "STORE", "@dst"}},
      {{"GEOSEARCH", "@geo", "FROMMEMBER", "m", "BYRADIUS", "200", "km"}},
      {{"GEOSEARCHSTORE", "@dst", "@geo", "FROMMEMBER", "m", "BYRADIUS", "200", "km"}},
      // hyperloglog
      {{"PFADD", "@hll", "b"}},
      {{"PFCOUNT", "@hll", "@hll2"}},
      {{"PFMERGE", "@dst", "@hll", "@hll2"}},
      {{"PFDEBUG", "GETREG", "@hll"}, BOB},
      // streams
      {{"XACK", "@stream", "g", "1-0"}},
      {{"XADD", "@stream", "*", "f", "v"}},
      {{"XAUTOCLAIM", "@stream", "g", "c", "0", "0"}},
      {{"XCLAIM", "@stream", "g", "c", "0", "1-0"}},
      {{"XDEL", "@stream", "1-0"}},
      {{"XGROUP", "CREATE", "@stream", "g2", "0"}},
      {{"XINFO", "STREAM", "@stream"}},
      {{"XLEN", "@stream"}},
      {{"XPENDING", "@stream", "g"}},
      {{"XRANGE", "@stream", "-", "+"}},
      {{"XREVRANGE", "@stream", "+", "-"}},
      {{"XREAD", "COUNT", "1", "STREAMS", "@stream", "@stream2", "0", "0"}},
      {{"XREADGROUP", "GROUP", "g", "c", "COUNT", "1", "STREAMS", "@stream", "@stream2", ">", ">"}},
      {{"XSETID", "@stream", "5-0"}},
      {{"XTRIM", "@stream", "MAXLEN", "10"}},
      // transactions and scripts
      {{"WATCH", "@str", "@n"}, ALICE, false, false},
      {{"EVAL", "return #KEYS", "2", "@str", "@n"}, ALICE, true, false},
      {{"EVAL", "return #KEYS", "3", "@str"}, ALICE, true, false},
  };
  return rows;
}

// The same data under both prefixes.
std::vector<std::vector<std::string>> Seed(const std::string& p) {
  // The order matters for streams: XGROUP CREATE without MKSTREAM needs the stream to exist, so
  // XADD comes first. The fixed ID 1-0 lets rows such as XACK and XDEL name the entry, and a group
  // starting at 0 still has it to deliver to XREADGROUP. The keys dst and dst2 are left out on
  // purpose of rows such as SETNX, MSETNX and RENAMENX, which write to a key that is not there
  // yet.
  return {
      {"SET", p + "str", "hello"},
      {"SET", p + "str2", "yellow"},
      {"SET", p + "n", "10"},
      {"RPUSH", p + "list", "x", "y", "z"},
      {"RPUSH", p + "list2", "u"},
      {"HSET", p + "hash", "f", "v", "n", "1"},
      {"SADD", p + "set", "m1", "m2"},
      {"SADD", p + "set2", "m2", "m4"},
      {"ZADD", p + "zset", "1", "m1", "2", "m2"},
      {"ZADD", p + "zset2", "2", "m2", "4", "m4"},
      {"GEOADD", p + "geo", "13.361389", "38.115556", "m"},
      {"PFADD", p + "hll", "a"},
      {"PFADD", p + "hll2", "c"},
      {"XADD", p + "stream", "1-0", "f", "v"},
      {"XGROUP", "CREATE", p + "stream", "g", "0"},
      {"XADD", p + "stream2", "1-0", "f", "v"},
      {"XGROUP", "CREATE", p + "stream2", "g", "0"},
  };
}

// The row's words with every key inside, except slot `outside` (-1: none).
std::vector<std::string> Fill(const std::vector<std::string>& cmd, int outside, std::string* outsideKey) {
  // With {"COPY", "@str", "@dst"} and outside = 1 the result is COPY a:str s:dst, and *outsideKey
  // becomes "s:dst".
  std::vector<std::string> out;
  // Counts key words only, not positions in the command, so in BITOP AND @dst @str @n slot 0 is
  // @dst.
  int slot = 0;
  for (const std::string& w : cmd) {
    // Words that are not keys pass through unchanged and use up no slot, including the empty word
    // in the MIGRATE row.
    if (w.empty() || w[0] != '@') {
      out.push_back(w);
      continue;
    }
    // The comparison uses the slot number before the increment, and substr(1) drops the "@". With
    // outside = -1 no slot matches, so every key gets the inside prefix.
    std::string key = (slot++ == outside ? kOutside : kInside) + w.substr(1);
    // slot has already moved on by one, hence the subtraction. When no slot matches, *outsideKey
    // keeps the value the caller gave it.
    if (slot - 1 == outside) *outsideKey = key;
    out.push_back(key);
  }
  return out;
}

// Gives the number of passes with one key outside, so it must recognise a key word by the same
// test as Fill. The GEORADIUS row with both STORE and STOREDIST has 3 slots, which makes four
// passes on each path: -1, 0, 1 and 2.
int Slots(const std::vector<std::string>& cmd) {
  int n = 0;
  for (const std::string& w : cmd) n += !w.empty() && w[0] == '@';
  return n;
}

// The three ways Run can send a command. DeniedText and LogContext hold what is expected for each,
// so a new path needs a case in both.
enum Path { DISPATCH, MULTI, SCRIPT };
const char* PathName(Path p) { return p == DISPATCH ? "dispatcher" : p == MULTI ? "multi" : "script"; }

// GoogleTest builds a new fixture object for each TEST_F, so every test gets its own server, users
// and connections.
struct AclKeysE2E : ::testing::Test {
  ServerProcess server;
  // admin never authenticates and so stays the default user. It has to be a separate connection,
  // since it seeds keys outside a:*, changes the users' rules and reads the ACL log while alice
  // and bob are restricted.
  RespClient admin, alice, bob;

  void SetUp() override {
    ASSERT_TRUE(server.Start()) << server.Stderr();
    ASSERT_TRUE(admin.Connect("127.0.0.1", server.port));
    ASSERT_TRUE(alice.Connect("127.0.0.1", server.port));
    ASSERT_TRUE(bob.Connect("127.0.0.1", server.port));
    // Rules apply from left to right, so alice's two removals must come after +@all, which would
    // otherwise grant those categories again.
    RunSteps(admin, {
                        {{"ACL", "SETUSER", "alice", "on", ">pw", "~a:*", "+@all", "-@admin", "-@dangerous"}, "OK"},
                        {{"ACL", "SETUSER", "bob", "on", ">pw", "~a:*", "+@all"}, "OK"},
                    });
    // Each user logs in once and keeps the connection for the whole test. Run later changes the
    // user's rules rather than the login, and the open connection is judged by the new rules.
    ASSERT_EQ(Show(alice.Cmd({"AUTH", "alice", "pw"})), "OK");
    ASSERT_EQ(Show(bob.Cmd({"AUTH", "bob", "pw"})), "OK");
  }

  // Runs before every single command, because many rows delete, pop or overwrite their keys, and
  // because LoggedDenial accepts a log with exactly one entry.
  void Reseed() {
    // FLUSHALL has to be first, since it would wipe whatever was seeded before it.
    std::vector<std::vector<std::string>> cmds = {{"FLUSHALL"}, {"ACL", "LOG", "RESET"}};
    for (const char* p : {kInside, kOutside})
      for (auto& c : Seed(p)) cmds.push_back(std::move(c));
    // All commands are sent before the first reply is read, which saves a round trip for each of
    // the 36 commands (2 here and 17 for each prefix). Replies arrive in the order of the
    // commands, so the next loop can pair them up, and it must read exactly as many as were sent.
    for (const auto& c : cmds) ASSERT_TRUE(admin.Send(c));
    for (const auto& c : cmds) {
      Reply r = admin.Read();
      ASSERT_TRUE(r.ok() && !r.isError()) << Joined(c) << " " << Show(r);
    }
  }

  // Runs the words as `user` on `path`: the reply of the command itself (the
  // EXEC element, or the script's reply).
  Reply Run(RespClient& user, const std::string& name, Path path, const std::vector<std::string>& cmd) {
    if (path == DISPATCH) {
      Reply r = user.Cmd(cmd);
      // Without this the keys would stay watched on the connection, the next Reseed would change
      // them, and the following EXEC would be aborted instead of running its command.
      if (cmd[0] == "WATCH") user.Cmd({"UNWATCH"});
      return r;
    }
    if (path == SCRIPT) {
      // The tested command travels entirely in ARGV and the "0" declares no keys, so EVAL itself
      // has no key to be refused for. A refusal can then come only from the call inside the
      // script.
      std::vector<std::string> eval = {"EVAL", "return dudod.call(unpack(ARGV))", "0"};
      eval.insert(eval.end(), cmd.begin(), cmd.end());
      return user.Cmd(eval);
    }
    // Queued while every key is allowed; the rule narrows before EXEC.
    EXPECT_EQ(Show(admin.Cmd({"ACL", "SETUSER", name, "allkeys"})), "OK");
    EXPECT_EQ(Show(user.Cmd({"MULTI"})), "OK");
    // QUEUED shows that the command got past the check made while queueing. A refusal here would
    // spoil the transaction, and the check at EXEC would not be reached.
    EXPECT_EQ(Show(user.Cmd(cmd)), "QUEUED") << Joined(cmd);
    // resetkeys drops allkeys, and ~a:* brings back the single pattern from SetUp. This also
    // restores the user for the passes that follow.
    EXPECT_EQ(Show(admin.Cmd({"ACL", "SETUSER", name, "resetkeys", "~a:*"})), "OK");
    Reply r = user.Cmd({"EXEC"});
    // A good EXEC answers with an array holding one element for each queued command, here one. An
    // aborted transaction gives another shape, and elems[0] must not be read then.
    if (r.type != '*' || r.elems.size() != 1) {
      ADD_FAILURE() << "EXEC of " << Joined(cmd) << ": " << Show(r);
      return Reply{};
    }
    return r.elems[0];
  }

  // The one ACL log entry's reason, context and object. The scripting
  // client keeps its MULTI flag once a script has written, so the context
  // of a script's refusal is not compared.
  std::string LoggedDenial(Path path) {
    Reply log = admin.Cmd({"ACL", "LOG"});
    // An entry is a flat list of names and values, 14 elements for 7 pairs, so the values sit at
    // odd indexes. Any other shape returns a text starting with "log: ", which cannot equal the
    // expected "key ..." and so shows the whole log in the failure.
    if (log.elems.size() != 1 || log.elems[0].elems.size() != 14) return "log: " + Show(log);
    const auto& e = log.elems[0].elems;
    // For GET s:str sent directly this gives "key toplevel s:str".
    return e[3].str + " " + (path == SCRIPT ? "-" : e[5].str) + " " + e[7].str;
  }
};

// The wording differs by path, which also proves that the refusal came from the intended check.
// The caller looks for it as a part of the reply, so an error prefix or a script's extra text does
// no harm.
std::string DeniedText(Path p) {
  switch (p) {
    case DISPATCH: return "NOPERM this user has no permissions to access one of the keys used as arguments";
    case MULTI: return "no permission to touch the specified keys";
    default: return "The user executing the script can't access at least one of the keys mentioned in the command arguments";
  }
}

// The "-" for a script must stay the same as the one LoggedDenial puts in place of the context.
const char* LogContext(Path p) { return p == DISPATCH ? "toplevel" : p == MULTI ? "multi" : "-"; }

// Each row works with its keys inside a:*, and with any one key moved
// outside is refused with that key named in the ACL log, on every path.
TEST_F(AclKeysE2E, EveryKeyIsCheckedOnEveryPath) {
  for (const Row& row : Rows()) {
    RespClient& user = row.user == ALICE ? alice : bob;
    const std::string name = row.user == ALICE ? "alice" : "bob";
    for (Path path : {DISPATCH, MULTI, SCRIPT}) {
      if ((path == MULTI && !row.multi) || (path == SCRIPT && !row.script)) continue;
      // Slots returns a signed int on purpose of this loop: compared with an unsigned count, -1
      // would turn into a huge number and the loop would not run at all.
      for (int outside = -1; outside < Slots(row.cmd); outside++) {
        std::string key;
        std::vector<std::string> cmd = Fill(row.cmd, outside, &key);
        // Adds the path and the filled command to any failure below, including those raised inside
        // Reseed and Run.
        SCOPED_TRACE(std::string(PathName(path)) + ": " + Joined(cmd));
        Reseed();
        Reply r = Run(user, name, path, cmd);
        // The pass with all keys inside shows that the row works and that the user may run it.
        // Only then does an error in the later passes say something about the key that was moved.
        if (outside < 0) {
          EXPECT_TRUE(r.ok() && !r.isError()) << Show(r);
          EXPECT_EQ(Show(admin.Cmd({"ACL", "LOG"})), "[]");
          continue;
        }
        EXPECT_TRUE(r.isError()) << Show(r);
        EXPECT_NE(r.str.find(DeniedText(path)), std::string::npos) << Show(r);
        // The log must name the very key that was moved, not just any key. For COPY with slot 1
        // outside on the dispatcher path the text is "key toplevel s:dst".
        EXPECT_EQ(LoggedDenial(path), std::string("key ") + LogContext(path) + " " + key);
      }
    }
  }
}

// COMMAND GETKEYS answers with the keys the checks use.
TEST_F(AclKeysE2E, CommandGetkeys) {
  // GETKEYS only parses the words, so none of these keys has to exist. The edge cases are EVAL
  // announcing 3 keys but giving 2, which yields the two present, STRALGO with STRINGS, which has
  // no keys and gets an error, and GEORADIUS where "store" is the value of COUNT and therefore
  // does not make "d" a key.
  const std::vector<Step> steps = {
      {{"COMMAND", "GETKEYS", "COPY", "a", "b", "REPLACE"}, "[\"a\", \"b\"]"},
      {{"COMMAND", "GETKEYS", "LMOVE", "a", "b", "LEFT", "RIGHT"}, "[\"a\", \"b\"]"},
      {{"COMMAND", "GETKEYS", "BLMOVE", "a", "b", "LEFT", "RIGHT", "0"}, "[\"a\", \"b\"]"},
      {{"COMMAND", "GETKEYS", "ZRANGESTORE", "d", "s", "0", "-1"}, "[\"d\", \"s\"]"},
      {{"COMMAND", "GETKEYS", "ZRANDMEMBER", "k", "1"}, "[\"k\"]"},
      {{"COMMAND", "GETKEYS", "ZMSCORE", "k", "m"}, "[\"k\"]"},
      {{"COMMAND", "GETKEYS", "WATCH", "a", "b"}, "[\"a\", \"b\"]"},
      {{"COMMAND", "GETKEYS", "GEOSEARCH", "k", "FROMMEMBER", "m", "BYRADIUS", "1", "km"}, "[\"k\"]"},
      {{"COMMAND", "GETKEYS", "GEOSEARCHSTORE", "d", "k", "FROMMEMBER", "m", "BYRADIUS", "1", "km"},
       "[\"d\", \"k\"]"},
      {{"COMMAND", "GETKEYS", "PFDEBUG", "GETREG", "k"}, "[\"k\"]"},
      {{"COMMAND", "GETKEYS", "STRALGO", "LCS", "IDX", "KEYS", "a", "b"}, "[\"a\", \"b\"]"},
      {{"COMMAND", "GETKEYS", "STRALGO", "LCS", "STRINGS", "a", "b"},
       "ERR<ERR Invalid arguments specified for command>"},
      {{"COMMAND", "GETKEYS", "EVAL", "s", "3", "a", "b"}, "[\"a\", \"b\"]"},
      {{"COMMAND", "GETKEYS", "GEORADIUS", "k", "0", "0", "1", "km", "STORE", "d", "STOREDIST", "e"},
       "[\"k\", \"d\", \"e\"]"},
      {{"COMMAND", "GETKEYS", "GEORADIUS", "k", "0", "0", "1", "km", "COUNT", "store", "d"}, "[\"k\"]"},
  };
  RunSteps(admin, steps);
}

}  // namespace
}  // namespace velk::test
