// A write reaches every copy whatever name it was sent under. For every
// command of the live table that writes or may replicate, cases run on a
// master with a replica and a replica of that replica, in upper, lower and
// mixed case, on one set of servers without rename rules and on one where
// every such command and every name the server writes itself is renamed.
// The master, both replicas, a restart from the master's append-only files
// and one from its snapshot must then hold the same keys, values and
// expiry times, and the renamed set must answer every step as the plain set
// does. The cases take the forms the server rewrites before it propagates
// them: relative and past times, approximate trims, counted and random pops,
// blocking commands served at once and later, scripts and transactions.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/model_run.h"
#include "model/model_state.h"
#include "model/save_cut_model.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test::propagation_oracle {
namespace {

using Words = std::vector<std::string>;

// One command of a case. Its first word and every word "!NAME" name
// commands (sent under the set's rules and the variant's letter case);
// "$x" is key x of the case; "@..." are filled in by the run.
struct Step {
  Words words;
  bool blocks = false;  // sent on a connection of its own; a later step serves it
  bool varies = false;  // its reply differs between runs (IDs from the clock, random draws)
};
using Case = std::vector<Step>;

Step B(Words w) { return {std::move(w), true, false}; }
Step V(Words w) { return {std::move(w), false, true}; }

// Commands renamed with the writers though they do not write: the names the
// server writes in its streams, and readers whose handler told its row by
// the name it was called by. PING, PSYNC and SYNC keep theirs: a replica's
// handshake sends them to its master as a client, under the master's rules.
const std::set<std::string> kAlsoRenamed = {"SELECT", "MULTI", "EXEC", "REPLCONF", "XREAD", "GEODIST", "GEOHASH"};
// Cases that run before all others, each variant's checked on its own: they
// empty every database.
const std::set<std::string> kFirst = {"FLUSHALL"};

// Runs the commands packed in its ARGV (each a word count, then its words);
// one that fails fails the script.
const char* kRunner =
    "local i = 1\n"
    "while i <= #ARGV do\n"
    "  local n = tonumber(ARGV[i])\n"
    "  dudod.call(unpack(ARGV, i + 1, i + n))\n"
    "  i = i + n + 1\n"
    "end\n"
    "return 1\n";

Words runner(std::vector<Words> cmds) {
  Words w{"EVAL", "@RUNNER", "0"};
  for (Words& c : cmds) {
    w.push_back(std::to_string(c.size()));
    c[0] = "!" + c[0];
    w.insert(w.end(), c.begin(), c.end());
  }
  return w;
}

// Six entries of 1000 bytes fill two stream nodes and part of a third, so
// an approximate trim takes whole nodes.
Case bigStream(const char* key) {
  Case c;
  for (int i = 1; i <= 6; i++) c.push_back({{"XADD", key, std::to_string(i) + "-1", "f", "@BIG"}});
  return c;
}

Case operator+(Case a, const Case& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Words kGroupRead{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "$s", ">"};
const Case kPending{{{"XADD", "$s", "1-1", "f", "v"}}, {{"XADD", "$s", "2-1", "f", "w"}},
                    {{"XGROUP", "CREATE", "$s", "g", "0"}}, {kGroupRead}};
const Words kGeo{"GEOADD", "$g", "13.361389", "38.115556", "Palermo", "15.087269", "37.502669", "Catania"};

// The cases of every command, by its name.
std::map<std::string, std::vector<Case>> Table() {
  std::map<std::string, std::vector<Case>> t;
  t["APPEND"] = {{{{"SET", "$k", "v", "EX", "100000"}}, {{"APPEND", "$k", "x"}}}, {{{"APPEND", "$n", "x"}}}};
  t["BITFIELD"] = {{{{"BITFIELD", "$k", "SET", "u8", "0", "255", "INCRBY", "u8", "0", "2"}}}};
  t["BITOP"] = {{{{"SET", "$a", "x"}}, {{"SET", "$b", "yz"}}, {{"BITOP", "OR", "$d", "$a", "$b"}},
                 {{"BITOP", "NOT", "$e", "$a"}}}};
  t["BLMOVE"] = {{{{"RPUSH", "$s", "a", "b"}}, {{"BLMOVE", "$s", "$d", "LEFT", "RIGHT", "0"}}},
                 {B({"BLMOVE", "$s", "$d", "RIGHT", "LEFT", "0"}), {{"RPUSH", "$s", "x"}}}};
  for (const char* pop : {"BLPOP", "BRPOP"})
    t[pop] = {{{{"RPUSH", "$k", "a", "b"}}, {{pop, "$n", "$k", "0"}}}, {B({pop, "$k", "0"}), {{"LPUSH", "$k", "x"}}}};
  t["BRPOPLPUSH"] = {{{{"RPUSH", "$s", "a"}}, {{"BRPOPLPUSH", "$s", "$d", "0"}}},
                     {B({"BRPOPLPUSH", "$s", "$d", "0"}), {{"RPUSH", "$s", "x"}}}};
  for (const char* pop : {"BZPOPMIN", "BZPOPMAX"})
    t[pop] = {{{{"ZADD", "$k", "1", "a", "2", "b"}}, {{pop, "$k", "0"}}}, {B({pop, "$k", "0"}), {{"ZADD", "$k", "3", "c"}}}};
  t["COPY"] = {{{{"SET", "$s", "v", "EX", "100000"}}, {{"COPY", "$s", "$d"}}},
               {{{"HSET", "$h", "f", "v"}}, {{"COPY", "$h", "$h", "DB", "1", "REPLACE"}}}};
  t["DECR"] = {{{{"SET", "$k", "10"}}, {{"DECR", "$k"}}}};
  t["DECRBY"] = {{{{"DECRBY", "$k", "3"}}}};
  t["INCR"] = {{{{"SET", "$k", "10", "EX", "100000"}}, {{"INCR", "$k"}}}};
  t["INCRBY"] = {{{{"INCRBY", "$k", "-4"}}}};
  t["INCRBYFLOAT"] = {{{{"SET", "$k", "1", "EX", "100000"}}, {{"INCRBYFLOAT", "$k", "2.5"}}}, {{{"INCRBYFLOAT", "$n", "-0.25"}}}};
  t["DEL"] = {{{{"SET", "$a", "1"}}, {{"SET", "$b", "2"}}, {{"DEL", "$a", "$b", "$none"}}}};
  t["UNLINK"] = {{{{"SET", "$a", "1"}}, {{"UNLINK", "$a"}}}};
  // Expiry forms: relative ones go out absolute; a past one deletes.
  t["EXPIRE"] = {{{{"SET", "$k", "v"}}, {{"EXPIRE", "$k", "100000"}}}, {{{"SET", "$k", "v"}}, {{"EXPIRE", "$k", "-1"}}}};
  t["PEXPIRE"] = {{{{"SET", "$k", "v"}}, {{"PEXPIRE", "$k", "100000000"}}}, {{{"SET", "$k", "v"}}, {{"PEXPIRE", "$k", "0"}}}};
  t["EXPIREAT"] = {{{{"SET", "$k", "v"}}, {{"EXPIREAT", "$k", "@S+100000"}}}, {{{"SET", "$k", "v"}}, {{"EXPIREAT", "$k", "1"}}}};
  t["PEXPIREAT"] = {{{{"SET", "$k", "v"}}, {{"PEXPIREAT", "$k", "@MS+100000000"}}},
                    {{{"SET", "$k", "v"}}, {{"PEXPIREAT", "$k", "1"}}}};
  t["PERSIST"] = {{{{"SET", "$k", "v", "EX", "1000"}}, {{"PERSIST", "$k"}}}};
  t["FLUSHALL"] = {{{{"SET", "$k", "v"}}, {{"SELECT", "1"}}, {{"SET", "$k", "v"}}, {{"SELECT", "0"}}, {{"FLUSHALL"}},
                    {{"SET", "$after", "v"}}}};
  t["FLUSHDB"] = {{{{"SELECT", "@VDB"}}, {{"SET", "$k", "v"}}, {{"FLUSHDB"}}, {{"SET", "$after", "v"}}, {{"SELECT", "0"}}}};
  t["GEOADD"] = {{{kGeo}}};
  t["GEORADIUS"] = {{{kGeo}, {{"GEORADIUS", "$g", "15", "37", "200", "km", "STORE", "$d"}}},
                    {{kGeo}, {{"GEORADIUS", "$g", "15", "37", "200", "km", "ASC", "STOREDIST", "$d"}}}};
  t["GEORADIUSBYMEMBER"] = {{{kGeo}, {{"GEORADIUSBYMEMBER", "$g", "Palermo", "200", "km", "STORE", "$d"}}}};
  t["GEOSEARCHSTORE"] = {{{kGeo}, {{"GEOSEARCHSTORE", "$d", "$g", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km"}}},
                         {{kGeo}, {{"GEOSEARCHSTORE", "$d", "$g", "FROMMEMBER", "Palermo", "BYBOX", "400", "400", "km",
                                    "STOREDIST"}}}};
  t["GEODIST"] = {{{kGeo}, {{"GEODIST", "$g", "Palermo", "Catania", "km"}}}};
  t["GEOHASH"] = {{{kGeo}, {{"GEOHASH", "$g", "Palermo", "Catania"}}}};
  t["GETDEL"] = {{{{"SET", "$k", "v"}}, {{"GETDEL", "$k"}}}};
  t["GETEX"] = {{{{"SET", "$k", "v"}}, {{"GETEX", "$k", "EX", "100000"}}},
                {{{"SET", "$k", "v"}}, {{"GETEX", "$k", "PX", "100000000"}}},
                {{{"SET", "$k", "v"}}, {{"GETEX", "$k", "EXAT", "@S+100000"}}},
                {{{"SET", "$k", "v"}}, {{"GETEX", "$k", "PXAT", "@MS+100000000"}}},
                {{{"SET", "$k", "v", "EX", "1000"}}, {{"GETEX", "$k", "PERSIST"}}},
                {{{"SET", "$k", "v"}}, {{"GETEX", "$k", "PXAT", "1"}}},
                {{{"SET", "$k", "v"}}, {{"GETEX", "$k", "EXAT", "1"}}}};
  t["GETSET"] = {{{{"SET", "$k", "v", "EX", "1000"}}, {{"GETSET", "$k", "w"}}}};
  t["HDEL"] = {{{{"HSET", "$h", "a", "1", "b", "2"}}, {{"HDEL", "$h", "a"}}}};
  t["HINCRBY"] = {{{{"HINCRBY", "$h", "f", "5"}}}};
  t["HINCRBYFLOAT"] = {{{{"HSET", "$h", "f", "1"}}, {{"HINCRBYFLOAT", "$h", "f", "0.5"}}}};
  // One handler serves both: HSET counts the new fields, HMSET says OK.
  t["HMSET"] = {{{{"HMSET", "$h", "a", "1", "b", "2"}}}};
  t["HSET"] = {{{{"HSET", "$h", "a", "1", "b", "2"}}, {{"HSET", "$h", "a", "3", "c", "4"}}}};
  t["HSETNX"] = {{{{"HSETNX", "$h", "f", "v"}}}};
  t["LINSERT"] = {{{{"RPUSH", "$k", "a", "c"}}, {{"LINSERT", "$k", "BEFORE", "c", "b"}}}};
  t["LMOVE"] = {{{{"RPUSH", "$s", "a", "b"}}, {{"LMOVE", "$s", "$d", "RIGHT", "LEFT"}}}};
  t["LPOP"] = {{{{"RPUSH", "$k", "a", "b", "c"}}, {{"LPOP", "$k"}}, {{"LPOP", "$k", "5"}}}};
  t["RPOP"] = {{{{"RPUSH", "$k", "a", "b", "c"}}, {{"RPOP", "$k"}}, {{"RPOP", "$k", "1"}}}};
  t["LPUSH"] = {{{{"LPUSH", "$k", "a", "b"}}}};
  t["RPUSH"] = {{{{"RPUSH", "$k", "a", "b"}}}};
  t["LPUSHX"] = {{{{"RPUSH", "$k", "a"}}, {{"LPUSHX", "$k", "b"}}}};
  t["RPUSHX"] = {{{{"RPUSH", "$k", "a"}}, {{"RPUSHX", "$k", "b"}}}};
  t["LREM"] = {{{{"RPUSH", "$k", "a", "b", "a"}}, {{"LREM", "$k", "0", "a"}}}};
  t["LSET"] = {{{{"RPUSH", "$k", "a"}}, {{"LSET", "$k", "0", "b"}}}};
  t["LTRIM"] = {{{{"RPUSH", "$k", "a", "b", "c"}}, {{"LTRIM", "$k", "0", "1"}}}};
  t["RPOPLPUSH"] = {{{{"RPUSH", "$s", "a", "b"}}, {{"RPOPLPUSH", "$s", "$d"}}}};
  t["MIGRATE"] = {{{{"SET", "$k", "v", "EX", "100000"}}, {{"MIGRATE", "127.0.0.1", "@PORT", "$k", "0", "5000", "REPLACE"}}},
                  {{{"SET", "$a", "1"}}, {{"SET", "$b", "2"}},
                   {{"MIGRATE", "127.0.0.1", "@PORT", "", "0", "5000", "REPLACE", "KEYS", "$a", "$b"}}}};
  t["MOVE"] = {{{{"SET", "$k", "v", "EX", "100000"}}, {{"MOVE", "$k", "1"}}}};
  t["MSET"] = {{{{"MSET", "$a", "1", "$b", "2"}}}};
  t["MSETNX"] = {{{{"MSETNX", "$a", "1", "$b", "2"}}}};
  t["PFADD"] = {{{{"PFADD", "$p", "a", "b", "c"}}}};
  t["PFCOUNT"] = {{{{"PFADD", "$p", "a", "b"}}, {{"PFADD", "$q", "c"}}, {{"PFCOUNT", "$p"}}, {{"PFCOUNT", "$p", "$q"}}}};
  t["PFDEBUG"] = {{{{"PFADD", "$p", "a"}}, {{"PFDEBUG", "TODENSE", "$p"}}}};
  t["PFMERGE"] = {{{{"PFADD", "$a", "x"}}, {{"PFADD", "$b", "y"}}, {{"PFMERGE", "$d", "$a", "$b"}}}};
  t["PSETEX"] = {{{{"PSETEX", "$k", "100000000", "v"}}}};
  t["PUBLISH"] = {{{{"PUBLISH", "$chan", "hello"}}}};
  t["RENAME"] = {{{{"SET", "$s", "v", "EX", "100000"}}, {{"RENAME", "$s", "$d"}}}};
  t["RENAMENX"] = {{{{"SET", "$s", "v"}}, {{"RENAMENX", "$s", "$d"}}}};
  // A relative time goes out absolute; a past one over an existing key
  // deletes it.
  for (const char* restore : {"RESTORE", "RESTORE-ASKING"})
    t[restore] = {{{{restore, "$k", "0", "@DUMP"}}},
                  {{{restore, "$k", "100000000", "@DUMP"}}},
                  {{{restore, "$k", "@MS+100000000", "@DUMP", "ABSTTL"}}},
                  {{{"SET", "$k", "old"}}, {{restore, "$k", "0", "@DUMP", "REPLACE"}}},
                  {{{"SET", "$k", "old"}}, {{restore, "$k", "1", "@DUMP", "REPLACE", "ABSTTL"}}}};
  t["SADD"] = {{{{"SADD", "$s", "a", "b"}}}};
  t["SCRIPT"] = {{{{"SCRIPT", "LOAD", "return 1"}}}};
  t["SDIFFSTORE"] = {{{{"SADD", "$a", "1", "2", "3"}}, {{"SADD", "$b", "2"}}, {{"SDIFFSTORE", "$d", "$a", "$b"}}}};
  t["SINTERSTORE"] = {{{{"SADD", "$a", "1", "2", "3"}}, {{"SADD", "$b", "2"}}, {{"SINTERSTORE", "$d", "$a", "$b"}}}};
  t["SUNIONSTORE"] = {{{{"SADD", "$a", "1"}}, {{"SADD", "$b", "2"}}, {{"SUNIONSTORE", "$d", "$a", "$b"}}}};
  t["SET"] = {{{{"SET", "$k", "v"}}},
              {{{"SET", "$k", "v", "EX", "100000"}}},
              {{{"SET", "$k", "v", "PX", "100000000"}}},
              {{{"SET", "$k", "v", "EXAT", "@S+100000"}}},
              {{{"SET", "$k", "v", "PXAT", "@MS+100000000"}}},
              {{{"SET", "$k", "v", "EX", "100000"}}, {{"SET", "$k", "w", "KEEPTTL"}}},
              {{{"SET", "$k", "old"}}, {{"SET", "$k", "new", "PX", "100000000", "GET"}}},
              {{{"SET", "$k", "v", "NX"}}, {{"SET", "$k", "w", "XX", "EX", "100000"}}},
              {{{"SET", "$k", "v", "EXAT", "1"}}},
              {{{"SET", "$short", "v", "PX", "1"}}}};
  t["SETBIT"] = {{{{"SETBIT", "$k", "7", "1"}}}};
  t["SETEX"] = {{{{"SETEX", "$k", "100000", "v"}}}};
  t["SETNX"] = {{{{"SETNX", "$k", "v"}}}};
  t["SETRANGE"] = {{{{"SET", "$k", "hello"}}, {{"SETRANGE", "$k", "1", "a"}}}};
  t["SMOVE"] = {{{{"SADD", "$s", "a"}}, {{"SMOVE", "$s", "$d", "a"}}}};
  t["SORT"] = {{{{"RPUSH", "$l", "3", "1", "2"}}, {{"SORT", "$l", "STORE", "$d"}}, {{"SORT", "$l", "DESC"}}}};
  // Without a count one member goes as SREM; a count that takes all goes as
  // DEL; a smaller one as one SREM per member taken.
  t["SPOP"] = {{{{"SADD", "$s", "a"}}, {{"SPOP", "$s"}}},
               {{{"SADD", "$s", "a", "b", "c"}}, V({"SPOP", "$s", "5"})},
               {{{"SADD", "$s", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}}, V({"SPOP", "$s", "3"}),
                V({"SPOP", "$s", "6"})}};
  t["SREM"] = {{{{"SADD", "$s", "a", "b"}}, {{"SREM", "$s", "a"}}}};
  t["SWAPDB"] = {{{{"SELECT", "3"}}, {{"SET", "$a", "1"}}, {{"SELECT", "4"}}, {{"SET", "$b", "2"}}, {{"SELECT", "0"}},
                  {{"SWAPDB", "3", "4"}}}};
  t["SELECT"] = {{{{"SELECT", "2"}}, {{"SET", "$k", "v"}}, {{"SELECT", "0"}}}};
  t["MULTI"] = {{{{"SADD", "$s", "a"}}, {{"MULTI"}}, {{"SET", "$k", "1", "EX", "100000"}}, {{"INCRBYFLOAT", "$k", "1.5"}},
                 {{"GETEX", "$k", "PERSIST"}}, {{"SPOP", "$s"}}, {{"EXPIRE", "$k", "200000"}}, {{"EXEC"}}}};
  // Scripts: each write goes out as itself, a random draw as what it drew.
  t["EVAL"] = {{{runner({{"SET", "$k", "1", "EX", "100000"}, {"INCRBYFLOAT", "$f", "1.5"}, {"EXPIRE", "$k", "200000"},
                         {"GETEX", "$k", "PXAT", "@MS+100000000"}, {"XADD", "$x", "1-1", "f", "v"}})}},
               {{{"SADD", "$s", "a", "b", "c", "d", "e"}},
                {{"EVAL", "return dudod.call(ARGV[2], KEYS[2], unpack(dudod.call(ARGV[1], KEYS[1], 3)))", "2", "$s",
                  "$d", "!SRANDMEMBER", "!SADD"}}},
               {{{"SADD", "$s", "a", "b", "c", "d", "e"}},
                V({"EVAL", "return dudod.call(ARGV[1], KEYS[1], 2)", "1", "$s", "!SPOP"})}};
  t["EVALSHA"] = {{{{"SCRIPT", "LOAD", "@RUNNER"}}, {{"EVALSHA", "@SHA", "0", "3", "!SADD", "$s", "x"}}}};
  t["XACK"] = {kPending + Case{{{"XACK", "$s", "g", "1-1"}}}};
  // An ID from the clock goes out as the ID made; an approximate trim as
  // the exact length it left.
  t["XADD"] = {{{{"XADD", "$s", "1-1", "f", "v"}}},
               {V({"XADD", "$s", "*", "f", "v"})},
               {V({"XADD", "$s", "MAXLEN", "~", "1", "*", "f", "v"})},
               bigStream("$s") + Case{{{"XADD", "$s", "MAXLEN", "~", "2", "7-1", "f", "@BIG"}}},
               {{{"XADD", "$s", "1-1", "f", "v"}}, {{"XADD", "$s", "MAXLEN", "1", "2-1", "f", "v"}}}};
  t["XTRIM"] = {{{{"XADD", "$s", "1-1", "f", "v"}}, {{"XADD", "$s", "2-1", "f", "v"}}, {{"XTRIM", "$s", "MAXLEN", "1"}}},
                bigStream("$s") + Case{{{"XTRIM", "$s", "MAXLEN", "~", "0"}}}};
  t["XAUTOCLAIM"] = {kPending + Case{{{"XAUTOCLAIM", "$s", "g", "c2", "0", "0-0"}}}};
  t["XCLAIM"] = {kPending + Case{{{"XCLAIM", "$s", "g", "c2", "0", "1-1"}}}};
  t["XDEL"] = {{{{"XADD", "$s", "1-1", "f", "v"}}, {{"XDEL", "$s", "1-1"}}}};
  t["XGROUP"] = {{{{"XADD", "$s", "1-1", "f", "v"}}, {{"XGROUP", "CREATE", "$s", "g", "0"}},
                  {{"XGROUP", "CREATECONSUMER", "$s", "g", "c"}}, {{"XGROUP", "SETID", "$s", "g", "1-1"}},
                  {{"XGROUP", "CREATE", "$s", "h", "$"}}, {{"XGROUP", "DESTROY", "$s", "h"}},
                  {{"XGROUP", "DELCONSUMER", "$s", "g", "c"}}},
                 {{{"XGROUP", "CREATE", "$s", "g", "$", "MKSTREAM"}}}};
  t["XREADGROUP"] = {kPending,
                     kPending + Case{{{"XREADGROUP", "GROUP", "g", "c2", "NOACK", "STREAMS", "$s", "0"}}},
                     {{{"XGROUP", "CREATE", "$s", "g", "$", "MKSTREAM"}},
                      B({"XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", "$s", ">"}),
                      {{"XADD", "$s", "5-1", "f", "v"}}}};
  t["XREAD"] = {{{{"XADD", "$s", "1-1", "f", "v"}}, {{"XREAD", "COUNT", "1", "STREAMS", "$s", "0"}}}};
  t["XSETID"] = {{{{"XADD", "$s", "1-1", "f", "v"}}, {{"XSETID", "$s", "5-0"}}}};
  t["ZADD"] = {{{{"ZADD", "$z", "1", "a", "2", "b"}}, {{"ZADD", "$z", "NX", "3", "c"}}, {{"ZADD", "$z", "XX", "CH", "5", "a"}},
                {{"ZADD", "$z", "INCR", "2", "b"}}}};
  for (const char* store : {"ZUNIONSTORE", "ZINTERSTORE", "ZDIFFSTORE"})
    t[store] = {{{{"ZADD", "$a", "1", "x", "2", "y"}}, {{"ZADD", "$b", "3", "y"}}, {{store, "$d", "2", "$a", "$b"}}}};
  t["ZINCRBY"] = {{{{"ZINCRBY", "$z", "2", "m"}}}};
  for (const char* pop : {"ZPOPMIN", "ZPOPMAX"})
    t[pop] = {{{{"ZADD", "$z", "1", "a", "2", "b", "3", "c"}}, {{pop, "$z"}}, {{pop, "$z", "5"}}}};
  t["ZRANGESTORE"] = {{{{"ZADD", "$s", "1", "a", "2", "b"}}, {{"ZRANGESTORE", "$d", "$s", "0", "-1"}}}};
  t["ZREM"] = {{{{"ZADD", "$z", "1", "a", "2", "b"}}, {{"ZREM", "$z", "a"}}}};
  t["ZREMRANGEBYLEX"] = {{{{"ZADD", "$z", "0", "a", "0", "b", "0", "c"}}, {{"ZREMRANGEBYLEX", "$z", "[a", "[b"}}}};
  t["ZREMRANGEBYRANK"] = {{{{"ZADD", "$z", "1", "a", "2", "b"}}, {{"ZREMRANGEBYRANK", "$z", "0", "0"}}}};
  t["ZREMRANGEBYSCORE"] = {{{{"ZADD", "$z", "1", "a", "2", "b"}}, {{"ZREMRANGEBYSCORE", "$z", "2", "+inf"}}}};
  return t;
}

// ---- names ----

enum class Style { kUpper, kLower, kMixed };

struct Variant {
  const char* tag;
  Style style;
  int db;  // a database of its own, for commands that empty one
};
const Variant kVariants[] = {{"U", Style::kUpper, 5}, {"L", Style::kLower, 6}, {"M", Style::kMixed, 7}};
constexpr int kDbsRead = 8;

std::string styled(std::string name, Style s) {
  for (size_t i = 0; i < name.size(); i++) {
    const bool up = s == Style::kUpper || (s == Style::kMixed && i % 2 == 1);
    name[i] = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(name[i]))
                                   : std::tolower(static_cast<unsigned char>(name[i])));
  }
  return name;
}

std::string upper(std::string s) { return styled(std::move(s), Style::kUpper); }

// A rename target is letters only.
std::string renamedName(const std::string& name) {
  std::string out = "Q";
  for (char ch : name)
    if (std::isalpha(static_cast<unsigned char>(ch))) out += ch;
  return out;
}

// ---- one set of servers ----

struct ServerSet {
  std::map<std::string, std::string> renames;  // upper-case name -> the name clients call
  bool rewriteMidway = false;  // a rewrite of the append-only files between two variants
  ServerProcess m, r1, r2;
  RespClient mc, blocker;
  std::string sha;
  std::vector<std::string> problems;

  std::string Name(const std::string& cmd) const {
    auto it = renames.find(upper(cmd));
    return it == renames.end() ? cmd : it->second;
  }
  std::string Rules() const {
    if (renames.empty()) return "";
    std::string y = "Security:\n  RenameCommand:\n";
    for (const auto& [from, to] : renames) y += "    " + styled(from, Style::kLower) + ": " + styled(to, Style::kLower) + "\n";
    return y;
  }
  std::string Yaml(bool aof) const {
    std::string y = aof ? AofYaml(rewriteMidway ? "  AofUseRdbPreamble: \"no\"\n" : "") : "";
    return y + Rules();
  }
  model::ReadOptions Reading() const {
    model::ReadOptions o;
    o.hllCache = false;  // PFCOUNT caches its count and is not propagated
    o.dbs = kDbsRead;
    o.name = [this](const std::string& cmd) { return Name(cmd); };
    return o;
  }
  Reply Do(RespClient& c, Words w) {
    w[0] = Name(w[0]);
    return c.Cmd(w);
  }
};

struct Start {
  ServerProcess* p;
  std::string yaml;
  std::vector<std::pair<std::string, std::string>> env;
};

// Starts the servers side by side.
bool startAll(const std::vector<Start>& starts) {
  std::vector<char> ok(starts.size(), 0);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < starts.size(); i++)
    ts.emplace_back([&, i] { ok[i] = starts[i].p->Start(starts[i].yaml, starts[i].env); });
  for (std::thread& t : ts) t.join();
  return std::all_of(ok.begin(), ok.end(), [](char b) { return b != 0; });
}

bool startSet(ServerSet& s) {
  if (!startAll({{&s.m, s.Yaml(true), {}}, {&s.r1, s.Yaml(false), {}}, {&s.r2, s.Yaml(false), {}}})) {
    s.problems.push_back(std::string("a server did not start: ") + s.m.Stderr() + s.r1.Stderr() + s.r2.Stderr());
    return false;
  }
  RespClient c1, c2;
  if (!s.mc.Connect("127.0.0.1", s.m.port) || !s.blocker.Connect("127.0.0.1", s.m.port) ||
      !c1.Connect("127.0.0.1", s.r1.port) || !c2.Connect("127.0.0.1", s.r2.port)) {
    s.problems.push_back("no connection to a server");
    return false;
  }
  // The cases must reach the replicas as a stream, not in their first copy.
  // A replica serves its own replicas once it has its master.
  for (auto [c, of] : {std::pair{&c1, &s.m}, std::pair{&c2, &s.r1}}) {
    c->Cmd({"REPLICAOF", "127.0.0.1", std::to_string(of->port)});
    if (!Eventually([&] { return InfoField(*c, "master_link_status") == "up"; }, kWaitMs, 5)) {
      s.problems.push_back("a replica did not link:\n" + s.r1.Stdout() + s.r2.Stdout());
      return false;
    }
  }
  s.sha = s.Do(s.mc, {"SCRIPT", "LOAD", kRunner}).str;
  return s.sha.size() == 40;
}

// Fills one step's words for case `ns` of variant `v`; the keys it names
// go to `keys`.
Words fill(const ServerSet& s, const Variant& v, const std::string& ns, const Words& in,
           const std::map<std::string, std::string>& at, std::set<std::string>& keys) {
  Words out;
  for (size_t i = 0; i < in.size(); i++) {
    const std::string& w = in[i];
    if (i == 0 || (!w.empty() && w[0] == '!')) {
      out.push_back(styled(s.Name(i == 0 ? w : w.substr(1)), v.style));
    } else if (w.size() > 1 && w[0] == '$') {
      out.push_back(ns + w.substr(1));
      keys.insert(out.back());
    } else if (w.rfind("@S+", 0) == 0 || w.rfind("@MS+", 0) == 0) {
      const bool ms = w[1] == 'M';
      const long long now = model::NowMs();
      out.push_back(std::to_string((ms ? now : now / 1000) + std::stoll(w.substr(ms ? 4 : 3))));
    } else if (w == "@VDB") {
      out.push_back(std::to_string(v.db));
    } else if (auto it = at.find(w); it != at.end()) {
      out.push_back(it->second);
    } else {
      out.push_back(w);
    }
  }
  return out;
}

// Runs cases in order, pipelined up to each blocking step; every reply is
// kept, and one that is no answer or an error is a problem.
struct Runner {
  ServerSet& s;
  std::map<std::string, std::string> at;  // "@..." words
  std::vector<std::string> replies;
  std::set<std::string> keys;  // every key a case named
  std::vector<Words> batch;
  std::vector<size_t> batchSlot;
  size_t blockedSlot = SIZE_MAX;

  void keep(size_t slot, const Reply& r, const Words& sent) {
    replies[slot] = Show(r);
    if (!r.ok() || r.isError()) s.problems.push_back(model::ShortText(sent) + " answered " + Show(r));
  }
  void flush() {
    std::vector<Reply> rs = model::Pipeline(s.mc, batch);
    for (size_t i = 0; i < batch.size(); i++) keep(batchSlot[i], rs[i], batch[i]);
    batch.clear();
    batchSlot.clear();
    if (blockedSlot != SIZE_MAX) keep(blockedSlot, s.blocker.Read(), {"(blocked)"});
    blockedSlot = SIZE_MAX;
  }
  void run(const Variant& v, int index, const Case& c) {
    const std::string ns = std::string(v.tag) + std::to_string(index) + ":";
    for (const Step& step : c) {
      Words w = fill(s, v, ns, step.words, at, keys);
      const size_t slot = replies.size();
      replies.emplace_back();
      if (!step.blocks) {
        batch.push_back(std::move(w));
        batchSlot.push_back(slot);
        continue;
      }
      flush();
      s.blocker.Send(w);
      blockedSlot = slot;
      if (!Eventually([&] { return InfoField(s.mc, "blocked_clients") == "1"; }, kWaitMs, 1))
        s.problems.push_back(model::ShortText(w) + " did not block");
    }
  }
};

bool caughtUp(ServerSet& s, RespClient& rc) {
  return Eventually(
      [&] {
        std::string off = InfoField(s.mc, "master_repl_offset");
        return InfoField(rc, "master_link_status") == "up" &&
               InfoField(rc, "slave_repl_offset") == off;
      },
      kWaitMs, 5);
}

// Keys per database, read with DBSIZE: a key a lost deletion left on a
// replica counts there though reads no longer see it.
std::string sizes(ServerSet& s, RespClient& c) {
  std::vector<Words> cmds;
  for (int db = 0; db < kDbsRead; db++) {
    cmds.push_back({s.Name("SELECT"), std::to_string(db)});
    cmds.push_back({"DBSIZE"});
  }
  cmds.push_back({s.Name("SELECT"), "0"});
  std::string out;
  std::vector<Reply> rs = model::Pipeline(c, cmds);
  for (int db = 0; db < kDbsRead; db++) out += std::to_string(db) + ":" + Show(rs[size_t(2 * db + 1)]) + " ";
  return out;
}

// The absolute expiry of a key read at some moment between seenFrom and
// seenTo: [seenFrom + pttl, seenTo + pttl].
bool sameExpiry(const model::KeyState& a, const model::KeyState& b) {
  if ((a.pttl < 0) != (b.pttl < 0)) return false;
  if (a.pttl < 0) return true;
  constexpr long long kRounding = 2;
  return a.seenFrom + a.pttl <= b.seenTo + b.pttl + kRounding && b.seenFrom + b.pttl <= a.seenTo + a.pttl + kRounding;
}

std::string describe(const model::KeyState* k) {
  if (!k) return "(absent)";
  return k->type + (k->pttl < 0 ? " persist " : " ttl " + std::to_string(k->pttl) + "ms ") + model::Printable(k->value);
}

// Where `got` differs from `want`: keys, values and expiry times.
void compare(ServerSet& s, const std::string& phase, const model::State& want, const model::State& got,
             const std::string& who) {
  std::set<model::Where> all;
  for (const auto& [w, _] : want) all.insert(w);
  for (const auto& [w, _] : got) all.insert(w);
  for (const model::Where& w : all) {
    auto a = want.find(w), b = got.find(w);
    const model::KeyState* x = a == want.end() ? nullptr : &a->second;
    const model::KeyState* y = b == got.end() ? nullptr : &b->second;
    if (x && y && x->type == y->type && x->value == y->value && sameExpiry(*x, *y)) continue;
    s.problems.push_back("[" + phase + "] db " + std::to_string(w.first) + " key '" + w.second +
                         "'\n    master: " + describe(x) + "\n    " + who + ": " + describe(y));
  }
}

// Both replicas caught up and equal to the master; the master's keyspace.
model::State checkReplicas(ServerSet& s, const std::string& phase) {
  RespClient c1, c2;
  c1.Connect("127.0.0.1", s.r1.port);
  c2.Connect("127.0.0.1", s.r2.port);
  if (!caughtUp(s, c1) || !caughtUp(s, c2)) {
    s.problems.push_back("[" + phase + "] a replica did not catch up:\n" + model::Tail(s.r1.Stdout()) +
                         model::Tail(s.r2.Stdout()));
    return {};
  }
  model::State want = model::ReadState(s.mc, {}, s.Reading());
  const std::string wantSizes = sizes(s, s.mc);
  for (auto [c, who] : {std::pair{&c1, "replica"}, std::pair{&c2, "replica of the replica"}}) {
    compare(s, phase, want, model::ReadState(*c, {}, s.Reading()), who);
    if (std::string got = sizes(s, *c); got != wantSizes)
      s.problems.push_back("[" + phase + "] keys per database: master " + wantSizes + ", " + who + " " + got);
  }
  return want;
}

// Reads every key the cases named in every database of the master, so
// those past their time are deleted and the deletions go out.
void touchAll(ServerSet& s, const std::set<std::string>& keys) {
  std::vector<Words> cmds;
  for (int db = 0; db < kDbsRead; db++) {
    cmds.push_back({s.Name("SELECT"), std::to_string(db)});
    for (const std::string& k : keys) cmds.push_back({"EXISTS", k});
  }
  cmds.push_back({s.Name("SELECT"), "0"});
  model::Pipeline(s.mc, cmds);
}

// Servers started on the master's files, one on its append-only set and
// one on its snapshot alone, each equal to the master.
void checkRestarts(ServerSet& s, const model::State& want, const std::string& wantSizes,
                   const std::string& snapshotDir) {
  ServerProcess fromAof, fromSnapshot;
  startAll({{&fromAof, s.Yaml(true), {{"RDB_DIR", s.m.dir}}}, {&fromSnapshot, s.Yaml(false), {{"RDB_DIR", snapshotDir}}}});
  for (auto [d, phase] : {std::pair{&fromAof, "restart from the append-only files"},
                          std::pair{&fromSnapshot, "restart from the snapshot"}}) {
    RespClient c;
    if (d->pid < 0 || !c.Connect("127.0.0.1", d->port)) {
      s.problems.push_back(std::string(phase) + ": the server did not start:\n" + model::Tail(d->Stdout()) +
                           d->Stderr());
      continue;
    }
    compare(s, phase, want, model::ReadState(c, {}, s.Reading()), phase);
    if (std::string got = sizes(s, c); got != wantSizes)
      s.problems.push_back(std::string(phase) + ": keys per database: master " + wantSizes + ", restarted " + got);
  }
}

// No rewrite of the append-only files runs or waits to run.
bool rewritesDone(ServerSet& s) {
  return Eventually([&] {
    std::string text = s.mc.Cmd({"INFO", "persistence"}).str;
    return InfoField(text, "aof_rewrite_in_progress") == "0" && InfoField(text, "aof_rewrite_scheduled") == "0";
  });
}

// A rewrite into a new base file, of commands with the set's settings.
void rewriteAof(ServerSet& s) {
  Reply r = s.mc.Cmd({"BGREWRITEAOF"});
  if (!r.ok() || r.isError() || !rewritesDone(s) ||
      InfoField(s.mc, "aof_last_bgrewrite_status") != "ok")
    s.problems.push_back("the append-only rewrite did not run: " + Show(r));
}

// Runs every case of `table` on the set, in each variant; the replies, in
// step order.
std::vector<std::string> runSet(ServerSet& s, const std::map<std::string, std::vector<Case>>& table,
                                const std::map<std::string, std::string>& at) {
  if (!startSet(s)) return {};
  Runner r{s, at, {}, {}, {}, {}, SIZE_MAX};
  r.at["@SHA"] = s.sha;
  int index = 0;
  for (const Variant& v : kVariants) {
    for (const std::string& name : kFirst)
      for (const Case& c : table.at(name)) r.run(v, index++, c);
    r.flush();
    checkReplicas(s, std::string("after the first cases, ") + v.tag);
  }
  for (const Variant& v : kVariants) {
    for (const auto& [name, cases] : table)
      if (!kFirst.count(name))
        for (const Case& c : cases) r.run(v, index++, c);
    r.flush();
    if (s.rewriteMidway && &v == &kVariants[0]) rewriteAof(s);
  }
  touchAll(s, r.keys);
  // The replica acknowledges through the link as it applies the stream.
  if (Reply w = s.mc.Cmd({"WAIT", "1", "10000"}); w.integer != 1) s.problems.push_back("WAIT answered " + Show(w));
  model::State want = checkReplicas(s, "after every case");
  const std::string wantSizes = sizes(s, s.mc);
  // The files: the snapshot saved now, the append-only set flushed by the
  // shutdown.
  if (Show(s.mc.Cmd({"SAVE"})) != "OK") s.problems.push_back("SAVE failed");
  if (!rewritesDone(s)) s.problems.push_back("a rewrite still runs");
  const std::string snapshotDir = MakeTempDir();
  WriteFile(snapshotDir + "/dump.rdb", ReadFile(s.m.dir + "/dump.rdb"));
  s.m.Signal(SIGTERM);
  if (!s.m.Wait(kWaitMs)) s.problems.push_back("the master did not stop");
  checkRestarts(s, want, wantSizes, snapshotDir);
  return r.replies;
}

std::string joined(const std::vector<std::string>& lines, size_t at_most = 40) {
  std::string out;
  for (size_t i = 0; i < lines.size() && i < at_most; i++) out += lines[i] + "\n";
  if (lines.size() > at_most) out += "... " + std::to_string(lines.size() - at_most) + " more\n";
  return out;
}

TEST(PropagationOracle, EveryWriteReachesEveryCopyUnderAnyName) {
  const auto table = Table();
  ServerProcess sink;
  ASSERT_TRUE(sink.Start()) << sink.Stderr();
  RespClient sc;
  ASSERT_TRUE(sc.Connect("127.0.0.1", sink.port));
  ASSERT_EQ(Show(sc.Cmd({"SET", "payload", "hello"})), "OK");
  const std::map<std::string, std::string> at = {{"@DUMP", sc.Cmd({"DUMP", "payload"}).str},
                                                 {"@PORT", std::to_string(sink.port)},
                                                 {"@RUNNER", kRunner},
                                                 {"@BIG", std::string(1000, 'b')}};

  // The commands that write or may replicate, from the live table: each has
  // cases, and each case runs its command.
  std::vector<std::string> names = model::ReplicatingCommands(sc);
  ASSERT_GT(names.size(), 90u);
  std::vector<std::string> missing;
  for (const std::string& n : names)
    if (!table.count(n)) missing.push_back(n + ": no cases");
  for (const auto& [name, cases] : table) {
    if (!std::count(names.begin(), names.end(), name) && !kAlsoRenamed.count(name))
      missing.push_back(name + ": neither writes nor is renamed");
    for (const Case& c : cases)
      if (std::none_of(c.begin(), c.end(), [&](const Step& s) {
            return std::any_of(s.words.begin(), s.words.end(), [&](const std::string& w) { return w == name || w == "!" + name; });
          }))
        missing.push_back(name + ": a case that does not run it");
  }
  ASSERT_TRUE(missing.empty()) << joined(missing);

  // The two sets run side by side.
  ServerSet plain, renamed;
  for (const std::string& n : names) renamed.renames[n] = renamedName(n);
  for (const std::string& n : kAlsoRenamed) renamed.renames[n] = renamedName(n);
  renamed.rewriteMidway = true;
  std::vector<std::string> plainReplies, renamedReplies;
  std::thread other([&] { renamedReplies = runSet(renamed, table, at); });
  plainReplies = runSet(plain, table, at);
  other.join();
  EXPECT_TRUE(plain.problems.empty()) << "without rename rules:\n" << joined(plain.problems);
  EXPECT_TRUE(renamed.problems.empty()) << "every writer and every name the server writes renamed:\n"
                                        << joined(renamed.problems);

  // A renamed command answers as the original does.
  ASSERT_EQ(plainReplies.size(), renamedReplies.size());
  std::vector<std::string> unlike;
  size_t slot = 0;
  auto visit = [&](const Case& c) {
    for (const Step& step : c) {
      if (!step.varies && plainReplies[slot] != renamedReplies[slot])
        unlike.push_back(model::ShortText(step.words) + ": " + plainReplies[slot] + " renamed: " + renamedReplies[slot]);
      slot++;
    }
  };
  for (size_t v = 0; v < std::size(kVariants); v++)
    for (const std::string& name : kFirst)
      for (const Case& c : table.at(name)) visit(c);
  for (size_t v = 0; v < std::size(kVariants); v++)
    for (const auto& [name, cases] : table)
      if (!kFirst.count(name))
        for (const Case& c : cases) visit(c);
  EXPECT_TRUE(unlike.empty()) << joined(unlike);
}

}  // namespace
}  // namespace velk::test::propagation_oracle
