// WATCH against every command the live table flags "write": each key a case
// names is watched alone, the command runs, and EXEC must abort exactly when
// that key was touched.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/keyspace_fixture.h"
#include "support/resp.h"

namespace velk::test {
namespace {

using Args = std::vector<std::string>;

enum Kind { kChanges, kNoChange };

struct Case {
  Kind kind;
  std::vector<Args> setup;           // run before WATCH
  Args cmd;                          // "$DUMP" and "$PORT2" are filled in
  std::vector<std::string> touched;  // keys whose watchers must see a change
  std::vector<std::string> watch;    // keys to watch beside COMMAND GETKEYS's and `touched`
};

struct Row {
  std::vector<Case> cases;
  const char* alwaysWrites = nullptr;  // why no case changes nothing
};

Case C(std::vector<Args> setup, Args cmd, std::vector<std::string> touched, std::vector<std::string> watch = {}) {
  return {kChanges, std::move(setup), std::move(cmd), std::move(touched), std::move(watch)};
}
// A run that changes nothing; `touched` holds what the command's rules still
// mark as changed.
Case N(std::vector<Args> setup, Args cmd, std::vector<std::string> touched = {}, std::vector<std::string> watch = {}) {
  return {kNoChange, std::move(setup), std::move(cmd), std::move(touched), std::move(watch)};
}

const Args kStr{"SET", "k", "v"};
const Args kHashAtK{"HSET", "k", "f", "v"};
const Args kStream1{"XADD", "s", "1-1", "f", "v"};
const Args kGroup{"XGROUP", "CREATE", "s", "g", "0"};
const Args kRead{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"};
const Args kGeo{"GEOADD", "src", "13.361389", "38.115556", "p"};

// Every write command: a run that changes each named key and one that
// changes nothing.
std::map<std::string, Row> Table() {
  std::map<std::string, Row> t;
  auto counter = [&](const char* name, Args cmd) {
    t[name] = {{C({}, cmd, {"k"}), N({{"SET", "k", "abc"}}, cmd)}};
  };
  counter("incr", {"INCR", "k"});
  counter("decr", {"DECR", "k"});
  counter("incrby", {"INCRBY", "k", "2"});
  counter("decrby", {"DECRBY", "k", "2"});
  counter("incrbyfloat", {"INCRBYFLOAT", "k", "1.5"});
  t["append"] = {{C({kStr}, {"APPEND", "k", "x"}, {"k"}), N({kHashAtK}, {"APPEND", "k", "x"})}};
  t["set"] = {{C({}, {"SET", "k", "v"}, {"k"}), N({kStr}, {"SET", "k", "w", "NX"}), N({}, {"SET", "k", "w", "XX"})}};
  t["setnx"] = {{C({}, {"SETNX", "k", "v"}, {"k"}), N({kStr}, {"SETNX", "k", "w"})}};
  t["setex"] = {{C({}, {"SETEX", "k", "100", "v"}, {"k"}), N({kStr}, {"SETEX", "k", "-1", "w"})}};
  t["psetex"] = {{C({}, {"PSETEX", "k", "100000", "v"}, {"k"}), N({kStr}, {"PSETEX", "k", "-1", "w"})}};
  t["getset"] = {{C({kStr}, {"GETSET", "k", "w"}, {"k"}), N({kHashAtK}, {"GETSET", "k", "w"})}};
  t["getdel"] = {{C({kStr}, {"GETDEL", "k"}, {"k"}), N({}, {"GETDEL", "k"})}};
  t["getex"] = {{C({kStr}, {"GETEX", "k", "EX", "100"}, {"k"}), C({{"SET", "k", "v", "EX", "100"}}, {"GETEX", "k", "PERSIST"}, {"k"}),
                 N({kStr}, {"GETEX", "k"}), N({kStr}, {"GETEX", "k", "PERSIST"})}};
  t["setrange"] = {{C({kStr}, {"SETRANGE", "k", "0", "x"}, {"k"}), N({}, {"SETRANGE", "k", "0", ""})}};
  t["mset"] = {{C({}, {"MSET", "k", "v", "k2", "w"}, {"k", "k2"})}, "MSET always stores"};
  t["msetnx"] = {{C({}, {"MSETNX", "k", "v", "k2", "w"}, {"k", "k2"}), N({kStr}, {"MSETNX", "k", "v", "k2", "w"})}};
  t["setbit"] = {{C({}, {"SETBIT", "k", "3", "1"}, {"k"}), N({kHashAtK}, {"SETBIT", "k", "3", "1"})}};
  t["bitfield"] = {{C({}, {"BITFIELD", "k", "SET", "u8", "0", "1"}, {"k"}), N({kStr}, {"BITFIELD", "k", "GET", "u8", "0"})}};
  t["bitop"] = {{C({{"SET", "a", "x"}}, {"BITOP", "OR", "d", "a"}, {"d"}), N({}, {"BITOP", "OR", "d", "a"})}};

  t["del"] = {{C({kStr}, {"DEL", "k"}, {"k"}), N({}, {"DEL", "k"})}};
  t["unlink"] = {{C({kStr}, {"UNLINK", "k"}, {"k"}), N({}, {"UNLINK", "k"})}};
  for (const char* name : {"expire", "pexpire"})
    t[name] = {{C({kStr}, {name, "k", "100000"}, {"k"}), C({kStr}, {name, "k", "-1"}, {"k"}), N({}, {name, "k", "100000"})}};
  for (const char* name : {"expireat", "pexpireat"})
    t[name] = {{C({kStr}, {name, "k", "99999999999"}, {"k"}), C({kStr}, {name, "k", "1"}, {"k"}), N({}, {name, "k", "1"})}};
  t["persist"] = {{C({{"SET", "k", "v", "EX", "100"}}, {"PERSIST", "k"}, {"k"}), N({kStr}, {"PERSIST", "k"})}};
  t["rename"] = {{C({{"SET", "s", "v"}}, {"RENAME", "s", "d"}, {"s", "d"}), N({}, {"RENAME", "s", "d"})}};
  t["renamenx"] = {{C({{"SET", "s", "v"}}, {"RENAMENX", "s", "d"}, {"s", "d"}),
                    N({{"SET", "s", "v"}, {"SET", "d", "w"}}, {"RENAMENX", "s", "d"})}};
  t["copy"] = {{C({{"SET", "s", "v"}}, {"COPY", "s", "d"}, {"d"}), N({{"SET", "s", "v"}, {"SET", "d", "w"}}, {"COPY", "s", "d"})}};
  t["move"] = {{C({kStr}, {"MOVE", "k", "1"}, {"k"}), N({}, {"MOVE", "k", "1"})}};
  t["restore"] = {{C({}, {"RESTORE", "k", "0", "$DUMP"}, {"k"}), N({kStr}, {"RESTORE", "k", "0", "$DUMP"})}};
  t["restore-asking"] = {{C({}, {"RESTORE-ASKING", "k", "0", "$DUMP"}, {"k"}), N({kStr}, {"RESTORE-ASKING", "k", "0", "$DUMP"})}};
  t["migrate"] = {{C({kStr}, {"MIGRATE", "127.0.0.1", "$PORT2", "k", "0", "5000"}, {"k"}),
                   N({kStr}, {"MIGRATE", "127.0.0.1", "$PORT2", "k", "0", "5000", "COPY", "REPLACE"}),
                   N({}, {"MIGRATE", "127.0.0.1", "$PORT2", "k", "0", "5000"})}};
  t["flushall"] = {{C({kStr}, {"FLUSHALL"}, {"k"}), N({}, {"FLUSHALL"}, {}, {"k"})}};
  t["flushdb"] = {{C({kStr}, {"FLUSHDB"}, {"k"}), N({}, {"FLUSHDB"}, {}, {"k"})}};
  t["swapdb"] = {{C({kStr}, {"SWAPDB", "0", "1"}, {"k"}), N({}, {"SWAPDB", "0", "1"}, {}, {"k"})}};

  t["lpush"] = {{C({}, {"LPUSH", "k", "a"}, {"k"}), N({kStr}, {"LPUSH", "k", "a"})}};
  t["rpush"] = {{C({}, {"RPUSH", "k", "a"}, {"k"}), N({kStr}, {"RPUSH", "k", "a"})}};
  t["lpushx"] = {{C({{"RPUSH", "k", "a"}}, {"LPUSHX", "k", "b"}, {"k"}), N({}, {"LPUSHX", "k", "b"})}};
  t["rpushx"] = {{C({{"RPUSH", "k", "a"}}, {"RPUSHX", "k", "b"}, {"k"}), N({}, {"RPUSHX", "k", "b"})}};
  t["lpop"] = {{C({{"RPUSH", "k", "a", "b"}}, {"LPOP", "k"}, {"k"}), C({{"RPUSH", "k", "a"}}, {"LPOP", "k", "5"}, {"k"}),
                N({}, {"LPOP", "k"}), N({{"RPUSH", "k", "a"}}, {"LPOP", "k", "0"})}};
  t["rpop"] = {{C({{"RPUSH", "k", "a", "b"}}, {"RPOP", "k"}, {"k"}), N({}, {"RPOP", "k"})}};
  t["linsert"] = {{C({{"RPUSH", "k", "a"}}, {"LINSERT", "k", "BEFORE", "a", "x"}, {"k"}),
                   N({{"RPUSH", "k", "a"}}, {"LINSERT", "k", "BEFORE", "zz", "x"})}};
  t["lrem"] = {{C({{"RPUSH", "k", "a", "b"}}, {"LREM", "k", "0", "a"}, {"k"}), N({{"RPUSH", "k", "a"}}, {"LREM", "k", "0", "zz"})}};
  t["lset"] = {{C({{"RPUSH", "k", "a"}}, {"LSET", "k", "0", "b"}, {"k"}), N({{"RPUSH", "k", "a"}}, {"LSET", "k", "5", "b"})}};
  t["ltrim"] = {{C({{"RPUSH", "k", "a", "b", "c"}}, {"LTRIM", "k", "0", "0"}, {"k"}),
                 C({{"RPUSH", "k", "a"}}, {"LTRIM", "k", "5", "6"}, {"k"}), N({}, {"LTRIM", "k", "0", "0"}),
                 N({{"RPUSH", "k", "a"}}, {"LTRIM", "k", "0", "-1"}, {"k"})}};  // counted even when nothing goes
  for (const char* name : {"lmove", "blmove"}) {
    const bool blocks = std::string(name) == "blmove";
    Args run{name, "s", "d", "LEFT", "RIGHT"};
    if (blocks) run.push_back("0");
    t[name] = {{C({{"RPUSH", "s", "a"}}, run, {"s", "d"}), N({{"SET", "s", "v"}}, run)}};
    if (!blocks) t[name].cases.push_back(N({}, run));
  }
  t["rpoplpush"] = {{C({{"RPUSH", "s", "a"}}, {"RPOPLPUSH", "s", "d"}, {"s", "d"}), N({}, {"RPOPLPUSH", "s", "d"})}};
  // A blocking command that would wait changes nothing either, but waits a
  // whole time-out: the wrong type stands for it.
  t["brpoplpush"] = {{C({{"RPUSH", "s", "a"}}, {"BRPOPLPUSH", "s", "d", "0"}, {"s", "d"}),
                      N({{"SET", "s", "v"}}, {"BRPOPLPUSH", "s", "d", "0"})}};
  for (const char* name : {"blpop", "brpop"})
    t[name] = {{C({{"RPUSH", "k", "a"}}, {name, "k", "0"}, {"k"}), N({kStr}, {name, "k", "0"})}};
  for (const char* name : {"bzpopmin", "bzpopmax"})
    t[name] = {{C({{"ZADD", "k", "1", "a"}}, {name, "k", "0"}, {"k"}), N({kStr}, {name, "k", "0"})}};

  t["hset"] = {{C({}, {"HSET", "k", "f", "v"}, {"k"}), N({kStr}, {"HSET", "k", "f", "v"})}};
  t["hmset"] = {{C({}, {"HMSET", "k", "f", "v"}, {"k"}), N({kStr}, {"HMSET", "k", "f", "v"})}};
  t["hsetnx"] = {{C({}, {"HSETNX", "k", "f", "v"}, {"k"}), N({kHashAtK}, {"HSETNX", "k", "f", "w"})}};
  t["hdel"] = {{C({kHashAtK}, {"HDEL", "k", "f"}, {"k"}), N({kHashAtK}, {"HDEL", "k", "g"})}};
  t["hincrby"] = {{C({}, {"HINCRBY", "k", "f", "1"}, {"k"}), N({kHashAtK}, {"HINCRBY", "k", "f", "1"})}};
  t["hincrbyfloat"] = {{C({}, {"HINCRBYFLOAT", "k", "f", "1.5"}, {"k"}), N({kHashAtK}, {"HINCRBYFLOAT", "k", "f", "1"})}};

  t["sadd"] = {{C({}, {"SADD", "k", "a"}, {"k"}), N({{"SADD", "k", "a"}}, {"SADD", "k", "a"})}};
  t["srem"] = {{C({{"SADD", "k", "a", "b"}}, {"SREM", "k", "a"}, {"k"}), N({{"SADD", "k", "a"}}, {"SREM", "k", "z"})}};
  t["spop"] = {{C({{"SADD", "k", "a"}}, {"SPOP", "k"}, {"k"}), C({{"SADD", "k", "a", "b"}}, {"SPOP", "k", "1"}, {"k"}),
                N({}, {"SPOP", "k"}), N({{"SADD", "k", "a"}}, {"SPOP", "k", "0"})}};
  t["smove"] = {{C({{"SADD", "s", "a"}}, {"SMOVE", "s", "d", "a"}, {"s", "d"}),
                 C({{"SADD", "s", "a", "b"}, {"SADD", "d", "a"}}, {"SMOVE", "s", "d", "a"}, {"s", "d"}),
                 N({{"SADD", "s", "a"}}, {"SMOVE", "s", "d", "b"}), N({{"SADD", "s", "a"}}, {"SMOVE", "s", "s", "a"})}};
  t["sinterstore"] = {{C({{"SADD", "a", "x"}}, {"SINTERSTORE", "d", "a"}, {"d"}), C({{"SADD", "d", "x"}}, {"SINTERSTORE", "d", "a"}, {"d"}),
                       N({}, {"SINTERSTORE", "d", "a"}), N({{"SADD", "a", "x"}, {"SADD", "b", "y"}}, {"SINTERSTORE", "d", "a", "b"})}};
  // An empty union or difference still counts as a write of the destination.
  for (const char* name : {"sunionstore", "sdiffstore"})
    t[name] = {{C({{"SADD", "a", "x"}}, {name, "d", "a"}, {"d"}), C({{"SADD", "d", "x"}}, {name, "d", "a"}, {"d"}),
                N({}, {name, "d", "a"}, {"d"})}};

  t["zadd"] = {{C({}, {"ZADD", "k", "1", "a"}, {"k"}), N({{"ZADD", "k", "1", "a"}}, {"ZADD", "k", "1", "a"}),
                N({}, {"ZADD", "k", "XX", "1", "a"})}};
  t["zincrby"] = {{C({}, {"ZINCRBY", "k", "1", "a"}, {"k"}), N({kStr}, {"ZINCRBY", "k", "1", "a"})}};
  t["zrem"] = {{C({{"ZADD", "k", "1", "a", "2", "b"}}, {"ZREM", "k", "a"}, {"k"}), N({{"ZADD", "k", "1", "a"}}, {"ZREM", "k", "z"})}};
  for (const char* name : {"zpopmin", "zpopmax"})
    t[name] = {{C({{"ZADD", "k", "1", "a"}}, {name, "k"}, {"k"}), N({}, {name, "k"}), N({{"ZADD", "k", "1", "a"}}, {name, "k", "0"})}};
  t["zremrangebyrank"] = {{C({{"ZADD", "k", "0", "a", "0", "b"}}, {"ZREMRANGEBYRANK", "k", "0", "0"}, {"k"}),
                           N({{"ZADD", "k", "0", "a"}}, {"ZREMRANGEBYRANK", "k", "5", "6"})}};
  t["zremrangebyscore"] = {{C({{"ZADD", "k", "0", "a", "1", "b"}}, {"ZREMRANGEBYSCORE", "k", "0", "0"}, {"k"}),
                            N({{"ZADD", "k", "0", "a"}}, {"ZREMRANGEBYSCORE", "k", "5", "6"})}};
  t["zremrangebylex"] = {{C({{"ZADD", "k", "0", "a", "0", "b"}}, {"ZREMRANGEBYLEX", "k", "[a", "[a"}, {"k"}),
                          N({{"ZADD", "k", "0", "a"}}, {"ZREMRANGEBYLEX", "k", "[x", "[y"})}};
  for (const char* name : {"zunionstore", "zinterstore", "zdiffstore"})
    t[name] = {{C({{"ZADD", "a", "1", "x"}}, {name, "d", "1", "a"}, {"d"}), C({{"ZADD", "d", "1", "x"}}, {name, "d", "1", "a"}, {"d"}),
                N({}, {name, "d", "1", "a"})}};
  t["zrangestore"] = {{C({{"ZADD", "s", "1", "a"}}, {"ZRANGESTORE", "d", "s", "0", "-1"}, {"d"}),
                       C({{"ZADD", "d", "1", "a"}}, {"ZRANGESTORE", "d", "s", "0", "-1"}, {"d"}),
                       N({}, {"ZRANGESTORE", "d", "s", "0", "-1"}), N({{"ZADD", "s", "1", "a"}}, {"ZRANGESTORE", "d", "s", "5", "6"})}};

  t["geoadd"] = {{C({}, {"GEOADD", "k", "13.361389", "38.115556", "p"}, {"k"}),
                  N({{"GEOADD", "k", "13.361389", "38.115556", "p"}}, {"GEOADD", "k", "13.361389", "38.115556", "p"})}};
  t["georadius"] = {{C({kGeo}, {"GEORADIUS", "src", "13.36", "38.11", "100", "km", "STORE", "d"}, {"d"}),
                     C({kGeo}, {"GEORADIUS", "src", "13.36", "38.11", "100", "km", "STOREDIST", "d"}, {"d"}),
                     N({kGeo}, {"GEORADIUS", "src", "13.36", "38.11", "100", "km"}),
                     N({kGeo}, {"GEORADIUS", "src", "0", "0", "1", "km", "STORE", "d"})}};
  t["georadiusbymember"] = {{C({kGeo}, {"GEORADIUSBYMEMBER", "src", "p", "100", "km", "STORE", "d"}, {"d"}),
                             N({kGeo}, {"GEORADIUSBYMEMBER", "src", "p", "100", "km"})}};
  t["geosearchstore"] = {
      {C({kGeo}, {"GEOSEARCHSTORE", "d", "src", "FROMLONLAT", "13.36", "38.11", "BYRADIUS", "100", "km"}, {"d"}),
       C({{"SET", "d", "v"}}, {"GEOSEARCHSTORE", "d", "src", "FROMLONLAT", "13.36", "38.11", "BYRADIUS", "100", "km"}, {"d"}),
       N({}, {"GEOSEARCHSTORE", "d", "src", "FROMLONLAT", "13.36", "38.11", "BYRADIUS", "100", "km"}),
       N({kGeo}, {"GEOSEARCHSTORE", "d", "src", "FROMLONLAT", "0", "0", "BYRADIUS", "1", "km"})}};
  t["sort"] = {{C({{"RPUSH", "s", "3", "1"}}, {"SORT", "s", "STORE", "d"}, {"d"}),
                C({{"SET", "d", "v"}}, {"SORT", "s", "STORE", "d"}, {"d"}),
                N({{"RPUSH", "s", "3", "1"}}, {"SORT", "s"}), N({}, {"SORT", "s", "STORE", "d"})}};

  t["pfadd"] = {{C({}, {"PFADD", "k", "a"}, {"k"}), N({{"PFADD", "k", "a"}}, {"PFADD", "k", "a"})}};
  // PFMERGE writes its destination even when it gains nothing.
  t["pfmerge"] = {{C({{"PFADD", "a", "x"}}, {"PFMERGE", "d", "a"}, {"d"}), N({{"PFADD", "d", "x"}}, {"PFMERGE", "d", "d"}, {"d"}),
                   N({{"SET", "d", "v"}}, {"PFMERGE", "d", "a"})}};
  // A change of encoding alone is not watched.
  t["pfdebug"] = {{C({{"PFADD", "k", "a"}}, {"PFDEBUG", "TODENSE", "k"}, {}), N({{"PFADD", "k", "a"}}, {"PFDEBUG", "ENCODING", "k"})}};

  t["xadd"] = {{C({}, {"XADD", "s", "*", "f", "v"}, {"s"}), N({kStream1}, {"XADD", "s", "1-0", "f", "v"})}};
  t["xdel"] = {{C({kStream1}, {"XDEL", "s", "1-1"}, {"s"}), N({kStream1}, {"XDEL", "s", "9-9"})}};
  t["xtrim"] = {{C({kStream1, {"XADD", "s", "2-1", "f", "v"}}, {"XTRIM", "s", "MAXLEN", "1"}, {"s"}),
                 N({kStream1}, {"XTRIM", "s", "MAXLEN", "10"})}};
  // The stream's last ID and its consumer groups are not watched: these
  // change them and leave the watchers alone.
  t["xsetid"] = {{C({kStream1}, {"XSETID", "s", "5-0"}, {}), N({kStream1}, {"XSETID", "s", "0-1"})}};
  t["xgroup"] = {{C({kStream1}, {"XGROUP", "CREATE", "s", "g", "0"}, {}), C({}, {"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"}, {}),
                  N({kStream1}, {"XGROUP", "DESTROY", "s", "g"})}};
  t["xreadgroup"] = {{C({kStream1, kGroup}, kRead, {}), N({kStream1, kGroup, kRead}, kRead)}};
  t["xack"] = {{C({kStream1, kGroup, kRead}, {"XACK", "s", "g", "1-1"}, {}), N({kStream1, kGroup, kRead}, {"XACK", "s", "g", "9-9"})}};
  t["xclaim"] = {{C({kStream1, kGroup, kRead}, {"XCLAIM", "s", "g", "c2", "0", "1-1"}, {}),
                  N({kStream1, kGroup, kRead}, {"XCLAIM", "s", "g", "c2", "100000000", "9-9"})}};
  t["xautoclaim"] = {{C({kStream1, kGroup, kRead}, {"XAUTOCLAIM", "s", "g", "c2", "0", "0"}, {}),
                      N({kStream1, kGroup}, {"XAUTOCLAIM", "s", "g", "c2", "0", "0"})}};
  return t;
}

std::string Words(const Args& a) {
  std::string s;
  for (const auto& w : a) s += (s.empty() ? "" : " ") + (w == "$DUMP" ? std::string("<dump>") : w);
  return s;
}

struct WatchOracle : SharedServerTest<WatchOracle> {
  std::string dump, port2;
  std::unique_ptr<ServerProcess> peer;

  std::string Fill(const std::string& a) {
    if (a == "$DUMP") return dump;
    if (a == "$PORT2") {
      if (!peer) {
        peer = std::make_unique<ServerProcess>();
        EXPECT_TRUE(peer->Start()) << peer->Stderr();
        port2 = std::to_string(peer->port);
      }
      return port2;
    }
    return a;
  }

  // The keys COMMAND GETKEYS finds in `cmd` (none when it names none).
  std::vector<std::string> KeysOf(const Args& cmd) {
    Args q{"COMMAND", "GETKEYS"};
    q.insert(q.end(), cmd.begin(), cmd.end());
    Reply r = Cmd(q);
    std::vector<std::string> keys;
    for (const Reply& k : r.elems) keys.push_back(k.str);
    return keys;
  }

  // Watches `key` alone around one run of the case; "" when all held.
  std::string RunOnce(const Case& cs, const std::string& key, const Args& cmd) {
    std::vector<Args> pipe{{"SELECT", "1"}, {"FLUSHDB"}, {"SELECT", "0"}, {"FLUSHDB"}};
    pipe.insert(pipe.end(), cs.setup.begin(), cs.setup.end());
    pipe.push_back({"INFO", "persistence"});
    pipe.push_back({"WATCH", key});
    pipe.push_back(cmd);
    pipe.push_back({"INFO", "persistence"});
    pipe.push_back({"MULTI"});
    pipe.push_back({"EXEC"});
    std::vector<Reply> out = c.Pipeline(pipe);
    const size_t n = cs.setup.size() + 3;
    auto changes = [&](size_t at) { return std::stoll("0" + InfoField(out[at].str, "rdb_changes_since_last_save")); };
    const long long counted = changes(n + 4) - changes(n + 1);
    for (size_t i = 4; i <= n; i++)
      if (out[i].isError() || !out[i].ok()) return "setup " + Show(out[i]);
    const Reply& ran = out[n + 3];
    if (!ran.ok() || (cs.kind == kChanges && ran.isError())) return "command replied " + Show(ran);
    const Reply& exec = out[n + 6];
    const bool touched = std::count(cs.touched.begin(), cs.touched.end(), key) > 0;
    if (!exec.ok() || exec.isError()) return "EXEC replied " + Show(exec);
    if (exec.null != touched)
      return "watching " + key + ": EXEC " + (exec.null ? "aborted" : "ran") + " (reply " + Show(ran) + ")";
    // What a watcher saw change reaches the append-only file and the replicas.
    if (touched && counted <= 0) return "watching " + key + ": touched, but no change counted";
    return "";
  }
};

TEST_F(WatchOracle, EveryWriteCommandTouchesExactlyWhatItChanges) {
  ASSERT_EQ(Do({"SET", "dumpsrc", "v"}), "OK");
  Reply d = Cmd({"DUMP", "dumpsrc"});
  ASSERT_EQ(d.type, '$');
  dump = d.str;

  Reply all = Cmd({"COMMAND"});
  ASSERT_EQ(all.type, '*');
  std::vector<std::string> writes;
  for (const Reply& row : all.elems) {
    ASSERT_GE(row.elems.size(), 3u);
    for (const Reply& f : row.elems[2].elems)
      if (f.str == "write") writes.push_back(row.elems[0].str);
  }
  ASSERT_GT(writes.size(), 50u);

  const std::map<std::string, Row> table = Table();
  std::vector<std::string> failures;
  for (const std::string& name : writes) {
    auto it = table.find(name);
    if (it == table.end()) {
      failures.push_back(name + ": no cases");
      continue;
    }
    const Row& row = it->second;
    bool changes = false, noop = row.alwaysWrites != nullptr;
    for (const Case& cs : row.cases) {
      Args cmd;
      for (const std::string& a : cs.cmd) cmd.push_back(Fill(a));
      std::set<std::string> keys;
      for (const auto& k : KeysOf(cmd)) keys.insert(k);
      keys.insert(cs.touched.begin(), cs.touched.end());
      keys.insert(cs.watch.begin(), cs.watch.end());
      if (cs.kind == kChanges) changes = true;
      else noop = true;
      for (const std::string& key : keys) {
        std::string why = RunOnce(cs, key, cmd);
        if (!why.empty()) failures.push_back(Words(cs.cmd) + ": " + why);
      }
    }
    if (!changes || !noop) failures.push_back(name + ": needs a run that changes a key and one that changes nothing");
  }
  for (const auto& [name, row] : table)
    if (std::find(writes.begin(), writes.end(), name) == writes.end()) failures.push_back(name + ": not a write command");
  std::string all_failures;
  for (const auto& f : failures) all_failures += f + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " mismatches:\n" << all_failures;
  Do({"FLUSHALL"});
}

}  // namespace
}  // namespace velk::test
