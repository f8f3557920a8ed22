// Numbers written as text read back as written (scores in their one
// canonical form) on the master, on its replica, and after a restart from
// the snapshot and from the append-only file.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/steps.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using Cmd = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

struct RoundTrip {
  std::vector<Cmd> writes;
  Cmd read;
  std::string want;  // Show of the read's reply
};

// 2^70 in digits; its shortest text as a double is 11805916207174113e5.
const std::string kTwo70 = "1180591620717411303424";

// Sets: a member keeps its text unless it is the canonical integer.
std::vector<RoundTrip> setCases() {
  std::vector<RoundTrip> out;
  for (const std::string& v : std::vector<std::string>{"007", "+7", "-0", " 7", "7 ", "-07", "1e23", kTwo70, "inf", "0.0001", "7", "-7"}) {
    const std::string one = "s1:" + v, two = "s2:" + v, from = "sx:" + v, moved = "sm:" + v, inter = "si:" + v;
    auto pair = [&](const std::string& n) {
      return n < v ? "[\"" + n + "\", \"" + v + "\"]" : "[\"" + v + "\", \"" + n + "\"]";
    };
    out.push_back({{{"SADD", one, v}}, {"SMEMBERS", one}, "[\"" + v + "\"]"});
    // Next to an integer, and into an integer set by SMOVE and SINTERSTORE.
    out.push_back({{{"SADD", two, "10", v}}, {"SMEMBERS", two}, pair("10")});
    out.push_back({{{"SADD", from, v}, {"SADD", moved, "5"}, {"SMOVE", from, moved, v}}, {"SMEMBERS", moved},
                   pair("5")});
    out.push_back({{{"SINTERSTORE", inter, two, two}}, {"SMEMBERS", inter}, pair("10")});
  }
  // An integer set finds only the canonical text of its members.
  for (const std::string v : {"007", "+7", " 7", "7 ", "-7"})
    out.push_back({{{"SADD", "si7", "7"}}, {"SISMEMBER", "si7", v}, "0"});
  out.push_back({{{"SADD", "si7", "7"}}, {"SISMEMBER", "si7", "7"}, "1"});
  out.push_back({{{"SADD", "si0", "0"}, {"SREM", "si0", "-0"}}, {"SMEMBERS", "si0"}, "[\"0\"]"});
  return out;
}

// Hashes, lists, sorted-set members, strings and streams hold any text as
// it came.
std::vector<RoundTrip> containerCases() {
  std::vector<RoundTrip> out;
  for (const std::string& v : std::vector<std::string>{"007", "+7", "-0", " 7", "-07", "1e23", kTwo70, "inf", "0.0001", "-7"}) {
    out.push_back({{{"HSET", "h:" + v, v, v}}, {"HGETALL", "h:" + v}, "[\"" + v + "\", \"" + v + "\"]"});
    out.push_back({{{"RPUSH", "l:" + v, v, v}}, {"LRANGE", "l:" + v, "0", "-1"}, "[\"" + v + "\", \"" + v + "\"]"});
    out.push_back({{{"ZADD", "zm:" + v, "1", v}}, {"ZRANGE", "zm:" + v, "0", "-1"}, "[\"" + v + "\"]"});
    out.push_back({{{"SET", "str:" + v, v}}, {"GET", "str:" + v}, "\"" + v + "\""});
    out.push_back({{{"XADD", "x:" + v, "1-1", v, v}}, {"XRANGE", "x:" + v, "-", "+"},
                   "[[\"1-1\", [\"" + v + "\", \"" + v + "\"]]]"});
  }
  return out;
}

// Scores and floats: the fewest digits that read back, without exponent.
std::vector<RoundTrip> floatCases() {
  struct F {
    std::string in, out;
  };
  const F floats[] = {
      {"1e23", "100000000000000000000000"},
      {kTwo70, "1180591620717411300000"},
      {"1e21", "1000000000000000000000"},
      {"-1.5e300", "-15" + std::string(299, '0')},
      {"0.0001", "0.0001"},
      {"1e-7", "0.0000001"},
      {"007", "7"},
      {"+7", "7"},
      {"2.5", "2.5"},
      {"9007199254740993", "9007199254740992"},
  };
  std::vector<RoundTrip> out;
  for (const F& f : floats) {
    out.push_back({{{"ZADD", "zs:" + f.in, f.in, "m"}}, {"ZSCORE", "zs:" + f.in, "m"}, "\"" + f.out + "\""});
    out.push_back({{{"INCRBYFLOAT", "f:" + f.in, f.in}}, {"GET", "f:" + f.in}, "\"" + f.out + "\""});
    out.push_back({{{"HINCRBYFLOAT", "hf:" + f.in, "x", f.in}}, {"HGET", "hf:" + f.in, "x"}, "\"" + f.out + "\""});
  }
  out.push_back({{{"ZADD", "zs:inf", "inf", "a", "-inf", "b"}}, {"ZRANGE", "zs:inf", "0", "-1", "WITHSCORES"},
                 "[\"b\", \"-inf\", \"a\", \"inf\"]"});
  out.push_back({{{"ZADD", "zs:incr", "1e23", "m"}, {"ZINCRBY", "zs:incr", "1e23", "m"}},
                 {"ZSCORE", "zs:incr", "m"},
                 "\"200000000000000000000000\""});
  return out;
}

// A script writes string.format's and tostring's text, verb by verb.
std::vector<RoundTrip> scriptCases() {
  struct L {
    std::string expr, out;
  };
  const L texts[] = {
      {"string.format('%g|%g|%g', 1, 12345.25, 250)", "1|12345.25|250"},
      {"string.format('%g|%g', 1e20, 0.0001)", "1e+20|0.0001"},
      {"string.format('%g|%g|%g', 100000, 1000000, 0.00001)", "100000|1e+06|1e-05"},
      {"string.format('%G', 1e23)", "1E+23"},
      {"string.format('%g', -0.5)", "-0.5"},
      {"string.format('%.3g|%.10g', 1234.5, 0.1)", "1.23e+03|0.1"},
      {"string.format('%e', 250)", "2.500000e+02"},
      {"string.format('%E', 0.0001)", "1.000000E-04"},
      {"string.format('%f|%.2f', 0.0001, 1e23)", "0.000100|99999999999999991611392.00"},
      {"string.format('%d|%d|%d', '007', 7.9, -0)", "7|7|0"},
      {"string.format('%x|%X|%o|%b', 255, 255, 8, 5)", "ff|FF|10|101"},
      {"string.format('%s|%s|%s', 1e23, 0.0001, 2^70)", "1e+23|0.0001|1.1805916207174113e+21"},
      {"string.format('%q|%s', '007', ' 7')", "\"007\"| 7"},
      {"string.format('%v|%v', 0.1, 1e15)", "0.1|1000000000000000"},
      {"string.format('%5.1f|%-6g|', 3.14159, 250)", "  3.1|250   |"},
      {"tostring(1e23) .. '|' .. tostring(2^70) .. '|' .. tostring(0.0001)", "1e+23|1.1805916207174113e+21|0.0001"},
      {"tostring(250) .. '|' .. tostring(1/0) .. '|' .. tostring(123456.5)", "250|+Inf|123456.5"},
  };
  std::vector<RoundTrip> out;
  int i = 0;
  for (const L& t : texts) {
    const std::string key = "lua:" + std::to_string(i++);
    out.push_back({{{"EVAL", "return dudod.call('SET', KEYS[1], " + t.expr + ")", "1", key}},
                   {"GET", key},
                   "\"" + t.out + "\""});
  }
  // A script's numbers that are no 64-bit integer reply as doubles.
  out.push_back({{}, {"EVAL", "return 1e23", "0"}, "\"100000000000000000000000\""});
  out.push_back({{}, {"EVAL", "return {double = 2^70}", "0"}, "\"1180591620717411300000\""});
  out.push_back({{}, {"EVAL", "return 0.0001", "0"}, "\"0.0001\""});
  return out;
}

std::vector<RoundTrip> allCases() {
  std::vector<RoundTrip> out;
  for (auto part : {setCases(), containerCases(), floatCases(), scriptCases()})
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Set members in byte order: a set has no order of its own.
void checkReads(RespClient& c, const std::vector<RoundTrip>& cases, const std::string& where) {
  for (const RoundTrip& t : cases) {
    Reply r = c.Cmd(t.read);
    if (t.read[0] == "SMEMBERS")
      std::sort(r.elems.begin(), r.elems.end(), [](const Reply& a, const Reply& b) { return a.str < b.str; });
    EXPECT_EQ(Show(r), t.want) << where << ": " << Joined(t.read);
  }
}

bool caughtUp(RespClient& master, RespClient& replica) {
  return Eventually([&] {
    return InfoField(replica, "master_link_status") == "up" &&
           InfoField(replica, "slave_repl_offset") == InfoField(master, "master_repl_offset");
  });
}

struct TextRoundTrip : ::testing::Test {
  std::string data = MakeTempDir();
  void TearDown() override { (void)!std::system(("rm -rf '" + data + "'").c_str()); }
};

TEST_F(TextRoundTrip, NumbersReadBackAsWrittenEverywhere) {
  const std::vector<RoundTrip> cases = allCases();
  const Env files{{"RDB_DIR", data}};
  {
    ServerProcess m, r;
    ASSERT_TRUE(m.Start("", files)) << m.Stderr();
    ASSERT_TRUE(r.Start()) << r.Stderr();
    RespClient mc, rc;
    ASSERT_TRUE(mc.Connect("127.0.0.1", m.port));
    ASSERT_TRUE(rc.Connect("127.0.0.1", r.port));
    ASSERT_EQ(Show(rc.Cmd({"REPLICAOF", "127.0.0.1", std::to_string(m.port)})), "OK");
    for (const RoundTrip& t : cases)
      for (const Cmd& w : t.writes) EXPECT_FALSE(mc.Cmd(w).isError()) << Joined(w);
    checkReads(mc, cases, "master");
    ASSERT_TRUE(caughtUp(mc, rc));
    checkReads(rc, cases, "replica");
    // The append-only file starts as a rewrite of the data set.
    ASSERT_EQ(Show(mc.Cmd({"CONFIG", "SET", "appendonly", "yes"})), "OK");
    ASSERT_TRUE(Eventually([&] {
      return InfoField(mc, "aof_rewrite_in_progress") == "0" && InfoField(mc, "aof_rewrite_scheduled") == "0";
    }));
    ASSERT_EQ(Show(mc.Cmd({"SAVE"})), "OK");
    ASSERT_TRUE(m.Signal(SIGTERM));
    ASSERT_TRUE(m.Wait());
  }
  for (const std::string& yaml : {std::string(), AofYaml()}) {
    ServerProcess m;
    ASSERT_TRUE(m.Start(yaml, files)) << m.Stderr();
    RespClient mc;
    ASSERT_TRUE(mc.Connect("127.0.0.1", m.port));
    checkReads(mc, cases, yaml.empty() ? "restarted from the snapshot" : "restarted from the append-only file");
  }
}

}  // namespace
}  // namespace velk::test
