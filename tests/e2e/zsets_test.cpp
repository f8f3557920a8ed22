// Sorted-set commands over the wire: ZADD options and errors, range
// parsing, rank/score/lex ranges both ways with LIMIT, stores that delete
// on empty results, union/intersection/difference with weights and
// aggregates, RESP2 and RESP3 reply shapes, and events.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "types_e2e.h"

namespace velk::test {
namespace {

using ZsetsE2E = TypesE2E;

// Expected reply text for a bad score bound. The brackets enclose the whole error message, which
// brings its own ERR prefix, hence the doubled word. Score-range steps in several tests below
// share it, so a change of wording is made here once.
const std::string kMinMaxNotFloat = "ERR<ERR min or max is not a float>";
const std::string kNotLex = "ERR<ERR min or max not valid string range item>";

// The steps share the keys za, zinf, znew and zstr and run in order, so each expectation depends
// on the scores left by the steps before it. Inserting or moving a ZADD changes the later results.
TEST_F(ZsetsE2E, ZaddOptionsAndErrors) {
  auto c = Connect();
  // Without CH the reply counts added members only: "5 a 7 b" gives 0 although b moves from 2 to
  // 7. With CH, changed scores count too, so "5 a 2 b" gives 1 for a, while b already has 2. NX
  // then leaves a at 5, XX CH sets it to 9 and skips the absent d, and INCR 2.5 makes 11.5. A bad
  // score in a later pair must stop the whole command, which is why za still does not exist after
  // "1 a x b".
  RunSteps(*c, {
      {{"ZADD", "za", "NX", "XX", "1", "a"}, "ERR<ERR XX and NX options at the same time are not compatible>"},
      {{"ZADD", "za", "NX", "XX"}, kSyntax},
      {{"ZADD", "za", "NX", "1"}, kSyntax},
      {{"ZADD", "za", "1", "a", "2"}, kSyntax},
      {{"ZADD", "za", "INCR", "1", "a", "2", "b"},
       "ERR<ERR INCR option supports a single increment-element pair>"},
      {{"ZADD", "za", "nan", "a"}, "ERR<ERR value is not a valid float>"},
      {{"ZADD", "za", "1", "a", "x", "b"}, "ERR<ERR value is not a valid float>"},
      {{"EXISTS", "za"}, "0"},
      {{"ZADD", "za", "XX", "1", "a"}, "0"},
      {{"ZADD", "za", "XX", "INCR", "1", "a"}, "(nil)"},
      {{"EXISTS", "za"}, "0"},
      {{"ZADD", "za", "1", "a"}, "1"},
      {{"ZADD", "za", "CH", "1", "a", "2", "b"}, "1"},
      {{"ZADD", "za", "ch", "5", "a", "2", "b"}, "1"},
      {{"ZADD", "za", "5", "a", "7", "b"}, "0"},
      {{"ZADD", "za", "NX", "9", "a", "3", "c"}, "1"},
      {{"ZSCORE", "za", "a"}, "\"5\""},
      {{"ZADD", "za", "XX", "CH", "9", "a", "3", "d"}, "1"},
      {{"ZSCORE", "za", "d"}, "(nil)"},
      {{"ZADD", "za", "INCR", "2.5", "a"}, "\"11.5\""},
      {{"ZADD", "za", "NX", "INCR", "1", "a"}, "(nil)"},
      {{"ZADD", "za", "XX", "INCR", "1", "zz"}, "(nil)"},
      {{"ZADD", "za", "0x1p4", "hex", "-1e2", "neg"}, "2"},
      {{"ZRANGE", "za", "0", "-1", "WITHSCORES"},
       "[\"neg\", \"-100\", \"c\", \"3\", \"b\", \"7\", \"a\", \"11.5\", \"hex\", \"16\"]"},
      {{"ZADD", "zinf", "inf", "a"}, "1"},
      {{"ZINCRBY", "zinf", "-inf", "a"}, "ERR<ERR resulting score is not a number (NaN)>"},
      {{"ZSCORE", "zinf", "a"}, "\"inf\""},
      {{"ZINCRBY", "zinf", "xx", "a"}, kSyntax},
      {{"ZINCRBY", "znew", "1.5", "a"}, "\"1.5\""},
      {{"ZINCRBY", "znew", "nan", "a"}, "ERR<ERR value is not a valid float>"},
      {{"SET", "zstr", "x"}, "OK"},
      {{"ZADD", "zstr", "1", "a"}, kWrongType},
      {{"ZADD", "zstr", "XX", "1", "a"}, kWrongType},
  });
}

// Covers lookups, counts, removals and pops on a present key, a missing key and a key of another
// type. A missing key reads as an empty set, giving 0, nil or an empty list, while a string key
// gives the wrong-type error.
TEST_F(ZsetsE2E, MemberCommands) {
  auto c = Connect();
  // aa and b tie at score 2, so their names decide the order and the ranks are a 0, aa 1, b 2, c
  // 3. An open bound leaves out its own score: "(1" to 3 counts aa, b and c. The ZREM that names
  // "later" empties the set before reaching that member, and must still reply 2 and drop the key.
  // A pop count of 0 or below gives an empty list, one above the size takes what is left, and "+1"
  // is refused as an integer.
  RunSteps(*c, {
      {{"ZADD", "zm", "1", "a", "2", "b", "2", "aa", "3", "c"}, "4"},
      {{"ZCARD", "zm"}, "4"},
      {{"ZCARD", "zmissing"}, "0"},
      {{"ZRANK", "zm", "a"}, "0"},
      {{"ZRANK", "zm", "aa"}, "1"},
      {{"ZRANK", "zm", "b"}, "2"},
      {{"ZREVRANK", "zm", "c"}, "0"},
      {{"ZREVRANK", "zm", "a"}, "3"},
      {{"ZRANK", "zm", "nope"}, "(nil)"},
      {{"ZRANK", "zmissing", "a"}, "(nil)"},
      {{"ZSCORE", "zmissing", "a"}, "(nil)"},
      {{"ZMSCORE", "zmissing", "a", "b"}, "[(nil), (nil)]"},
      {{"ZMSCORE", "zm", "a", "nope", "", "c"}, "[\"1\", (nil), (nil), \"3\"]"},
      {{"ZCOUNT", "zm", "(1", "(1"}, "0"},
      {{"ZCOUNT", "zm", "-inf", "+inf"}, "4"},
      {{"ZCOUNT", "zm", "2", "1"}, "0"},
      {{"ZCOUNT", "zm", "(1", "3"}, "3"},
      {{"ZCOUNT", "zm", "1", "x"}, kMinMaxNotFloat},
      {{"ZCOUNT", "zmissing", "1", "2"}, "0"},
      {{"ZLEXCOUNT", "zm", "-", "+"}, "4"},
      {{"ZLEXCOUNT", "zm", "a", "z"}, kNotLex},
      {{"ZREM", "zm", "nope"}, "0"},
      {{"ZREM", "zmissing", "a"}, "0"},
      {{"ZREM", "zm", "a", "b", "nope"}, "2"},
      {{"ZREM", "zm", "aa", "c", "later"}, "2"},
      {{"EXISTS", "zm"}, "0"},
      {{"ZADD", "zp", "1", "a", "2", "b", "3", "c"}, "3"},
      {{"ZPOPMIN", "zp"}, "[\"a\", \"1\"]"},
      {{"ZPOPMAX", "zp", "1"}, "[\"c\", \"3\"]"},
      {{"ZPOPMIN", "zp", "0"}, "[]"},
      {{"ZPOPMIN", "zp", "-3"}, "[]"},
      {{"ZPOPMIN", "zp", "x"}, kNotInt},
      {{"ZPOPMIN", "zp", "+1"}, kNotInt},
      {{"ZPOPMIN", "zp", "1", "2"}, kSyntax},
      {{"ZPOPMIN", "zp", "10"}, "[\"b\", \"2\"]"},
      {{"EXISTS", "zp"}, "0"},
      {{"ZPOPMIN", "zp"}, "[]"},
      {{"SET", "zs", "x"}, "OK"},
      {{"ZCARD", "zs"}, kWrongType},
      {{"ZSCORE", "zs", "a"}, kWrongType},
      {{"ZMSCORE", "zs", "a"}, kWrongType},
      {{"ZRANK", "zs", "a"}, kWrongType},
      {{"ZREM", "zs", "a"}, kWrongType},
      {{"ZPOPMAX", "zs"}, kWrongType},
      {{"ZCOUNT", "zs", "0", "1"}, kWrongType},
  });
}

// Members with equal scores sort by unsigned bytes, with a prefix before the longer name. The \xff
// member catches a signed comparison, which would read that byte as -1 and put it first instead of
// last.
TEST_F(ZsetsE2E, ByteOrderOfEqualScores) {
  auto c = Connect();
  RunSteps(*c, {
      {{"ZADD", "zo", "0", "b", "0", "aa", "0", "a", "0", "\xff", "0", "z"}, "5"},
      {{"ZRANGE", "zo", "0", "-1"}, "[\"a\", \"aa\", \"b\", \"z\", \"\xff\"]"},
  });
}

// Random draws are checked only where the answer is fixed: a count of at least the set's size
// returns every member once in order, and a set of one member can give nothing else. The larger
// set further down is checked for distinctness alone.
TEST_F(ZsetsE2E, RandomMemberCounts) {
  auto c = Connect();
  // A negative count allows repeats, so -5 on a single member returns it five times. The lowest
  // 64-bit integer has no positive counterpart in that type, so it must be rejected before its
  // sign is turned; -2147483648 is refused with the same error.
  RunSteps(*c, {
      {{"ZADD", "zr", "1", "a", "2", "b", "3", "c"}, "3"},
      {{"ZRANDMEMBER", "zr", "5"}, "[\"a\", \"b\", \"c\"]"},
      {{"ZRANDMEMBER", "zr", "5", "WITHSCORES"}, "[\"a\", \"1\", \"b\", \"2\", \"c\", \"3\"]"},
      {{"ZRANDMEMBER", "zr", "0"}, "[]"},
      {{"ZRANDMEMBER", "zr", "2", "WITHSCORES", "extra"}, kSyntax},
      {{"ZRANDMEMBER", "zr", "2", "nope"}, kSyntax},
      {{"ZRANDMEMBER", "zr", "x"}, kNotInt},
      {{"ZRANDMEMBER", "zr", "-9223372036854775808"}, "ERR<ERR value is out of range>"},
      {{"ZRANDMEMBER", "zr", "-2147483648"}, "ERR<ERR value is out of range>"},
      {{"ZRANDMEMBER", "zmissing"}, "(nil)"},
      {{"ZRANDMEMBER", "zmissing", "3"}, "[]"},
      {{"ZADD", "zr1", "4", "only"}, "1"},
      {{"ZRANDMEMBER", "zr1", "-5"}, "[\"only\", \"only\", \"only\", \"only\", \"only\"]"},
      {{"ZRANDMEMBER", "zr1", "1", "WITHSCORES"}, "[\"only\", \"4\"]"},
      {{"ZRANDMEMBER", "zr1"}, "\"only\""},
  });
  // Distinct draws below the member count, from both strategies.
  std::vector<std::string> args = {"ZADD", "zbig"};
  // Member "m<i>" gets score i, so the score expected for any member can be read from its name.
  // The finished command has 202 arguments: the command name, the key and 100 pairs.
  for (int i = 0; i < 100; i++) {
    args.push_back(std::to_string(i));
    args.push_back("m" + std::to_string(i));
  }
  EXPECT_EQ(c->Cmd(args).integer, 100);
  // A long ZADD: every member gets its own score.
  for (int i : {0, 16, 17, 99}) EXPECT_EQ(c->Cmd({"ZSCORE", "zbig", "m" + std::to_string(i)}).str, std::to_string(i));
  // Both counts are below the 100 members, so neither reply can simply be the whole set. One asks
  // for a tenth of the members, the other for more than half.
  for (const char* n : {"10", "60"}) {
    Reply r = c->Cmd({"ZRANDMEMBER", "zbig", n});
    std::set<std::string> seen;
    // The set folds repeated members together, so a reply of 10 elements with one repeat would
    // leave 9 here and fail the size check.
    for (const auto& e : r.elems) seen.insert(e.str);
    EXPECT_EQ(seen.size(), static_cast<size_t>(std::stoi(n))) << n;
  }
}

// Checks how score and lex bounds are read, including malformed ones. A score bound is a float
// with an optional "(" in front; a lex bound is "-", "+", or text led by "[" or "(".
TEST_F(ZsetsE2E, RangeBoundParsing) {
  auto c = Connect();
  // Scores and names rise together here, so lex ranges have a definite answer even though the
  // members do not share one score.
  c->Cmd({"ZADD", "zb", "1", "a", "2", "b", "3", "c", "4", "d"});
  // A bare "(" is a valid lex bound, the empty string left out, so every member lies above it. An
  // empty bound has no leading sign and is an error. "-" and "+" mean the ends only when they
  // stand alone, so "-x" and "+x" are refused. As score bounds, "(" and the empty string both fail
  // because no number is left to parse.
  RunSteps(*c, {
      {{"ZRANGEBYSCORE", "zb", "(1", "3"}, "[\"b\", \"c\"]"},
      {{"ZRANGEBYSCORE", "zb", "1", "(3"}, "[\"a\", \"b\"]"},
      {{"ZRANGEBYSCORE", "zb", "(1", "(1"}, "[]"},
      {{"ZRANGEBYSCORE", "zb", "-inf", "+inf"}, "[\"a\", \"b\", \"c\", \"d\"]"},
      {{"ZRANGEBYSCORE", "zb", "-inf", "inf"}, "[\"a\", \"b\", \"c\", \"d\"]"},
      {{"ZRANGEBYSCORE", "zb", "nan", "1"}, kMinMaxNotFloat},
      {{"ZRANGEBYSCORE", "zb", "(nan", "1"}, kMinMaxNotFloat},
      {{"ZRANGEBYSCORE", "zb", "(", "1"}, kMinMaxNotFloat},
      {{"ZRANGEBYSCORE", "zb", "", "1"}, kMinMaxNotFloat},
      {{"ZRANGEBYSCORE", "zb", "1", "x"}, kMinMaxNotFloat},
      {{"ZRANGEBYLEX", "zb", "-", "+"}, "[\"a\", \"b\", \"c\", \"d\"]"},
      {{"ZRANGEBYLEX", "zb", "[b", "(d"}, "[\"b\", \"c\"]"},
      {{"ZRANGEBYLEX", "zb", "(b", "[d"}, "[\"c\", \"d\"]"},
      {{"ZRANGEBYLEX", "zb", "(", "+"}, "[\"a\", \"b\", \"c\", \"d\"]"},
      {{"ZRANGEBYLEX", "zb", "a", "z"}, kNotLex},
      {{"ZRANGEBYLEX", "zb", "", "+"}, kNotLex},
      {{"ZRANGEBYLEX", "zb", "-x", "+"}, kNotLex},
      {{"ZRANGEBYLEX", "zb", "-", "+x"}, kNotLex},
      {{"ZRANGEBYLEX", "zb", "+", "-"}, "[]"},
      // Members and bounds spelled like the infinities' texts are bytes.
      {{"ZADD", "zt", "0", "minstring", "0", "maxstring", "0", "a"}, "3"},
      {{"ZRANGEBYLEX", "zt", "-", "+"}, "[\"a\", \"maxstring\", \"minstring\"]"},
      {{"ZLEXCOUNT", "zt", "-", "+"}, "3"},
      {{"ZRANGEBYLEX", "zt", "[maxstring", "[minstring"}, "[\"maxstring\", \"minstring\"]"},
      {{"ZRANGEBYLEX", "zt", "(minstring", "+"}, "[]"},
      {{"ZREMRANGEBYLEX", "zt", "-", "(maxstring"}, "1"},
  });
}

// Runs the same five members through the general ZRANGE form and the older one-purpose commands.
// The set is only read, so these steps can be reordered freely, unlike those of the tests that
// write.
TEST_F(ZsetsE2E, RanksScoresAndLexBothWays) {
  auto c = Connect();
  c->Cmd({"ZADD", "zq", "1", "a", "2", "b", "3", "c", "4", "d", "5", "e"});
  // With REV, ranks count from the highest score, so 1 to 2 is d, c. Score and lex ranges with REV
  // take the upper bound first, and 1 to 5 is therefore empty. LIMIT applies in the direction of
  // travel: "(4" down to -inf is c, b, a, and skipping one gives b. A negative offset gives
  // nothing, while a negative count means no limit, so "3 -1" returns d and e. A rank range
  // refuses LIMIT 0 1 yet accepts LIMIT 1 -1, whose offset then has no effect.
  RunSteps(*c, {
      {{"ZRANGE", "zq", "0", "-1"}, "[\"a\", \"b\", \"c\", \"d\", \"e\"]"},
      {{"ZRANGE", "zq", "-2", "-1"}, "[\"d\", \"e\"]"},
      {{"ZRANGE", "zq", "3", "1"}, "[]"},
      {{"ZRANGE", "zq", "0", "100"}, "[\"a\", \"b\", \"c\", \"d\", \"e\"]"},
      {{"ZRANGE", "zq", "-100", "0"}, "[\"a\"]"},
      {{"ZRANGE", "zq", "5", "10"}, "[]"},
      {{"ZRANGE", "zq", "0", "-1", "REV"}, "[\"e\", \"d\", \"c\", \"b\", \"a\"]"},
      {{"ZRANGE", "zq", "1", "2", "REV"}, "[\"d\", \"c\"]"},
      {{"ZREVRANGE", "zq", "0", "0"}, "[\"e\"]"},
      {{"ZREVRANGE", "zq", "0", "1", "WITHSCORES"}, "[\"e\", \"5\", \"d\", \"4\"]"},
      {{"ZRANGE", "zq", "5", "1", "BYSCORE", "REV"}, "[\"e\", \"d\", \"c\", \"b\", \"a\"]"},
      {{"ZRANGE", "zq", "1", "5", "BYSCORE", "REV"}, "[]"},
      {{"ZRANGE", "zq", "(1", "3", "BYSCORE"}, "[\"b\", \"c\"]"},
      {{"ZRANGE", "zq", "1", "(1", "BYSCORE"}, "[]"},
      {{"ZRANGE", "zq", "-inf", "+inf", "BYSCORE", "LIMIT", "1", "2"}, "[\"b\", \"c\"]"},
      {{"ZRANGE", "zq", "+inf", "-inf", "BYSCORE", "REV", "LIMIT", "1", "2"}, "[\"d\", \"c\"]"},
      {{"ZRANGE", "zq", "-inf", "+inf", "BYSCORE", "LIMIT", "-1", "5"}, "[]"},
      {{"ZRANGE", "zq", "-inf", "+inf", "BYSCORE", "LIMIT", "10", "5"}, "[]"},
      {{"ZRANGE", "zq", "-inf", "+inf", "BYSCORE", "LIMIT", "3", "-1"}, "[\"d\", \"e\"]"},
      {{"ZRANGE", "zq", "[b", "[d", "BYLEX"}, "[\"b\", \"c\", \"d\"]"},
      {{"ZRANGE", "zq", "+", "-", "BYLEX", "REV", "LIMIT", "1", "2"}, "[\"d\", \"c\"]"},
      {{"ZRANGE", "zq", "0", "-1", "LIMIT", "0", "1"},
       "ERR<ERR syntax error, LIMIT is only supported in combination with either BYSCORE or BYLEX>"},
      {{"ZRANGE", "zq", "0", "-1", "LIMIT", "1", "-1"}, "[\"a\", \"b\", \"c\", \"d\", \"e\"]"},
      {{"ZRANGE", "zq", "-", "+", "BYLEX", "WITHSCORES"},
       "ERR<ERR syntax error, WITHSCORES not supported in combination with BYLEX>"},
      {{"ZRANGE", "zq", "0", "-1", "REV", "REV"}, kSyntax},
      {{"ZRANGE", "zq", "0", "1", "LIMIT", "1"}, kSyntax},
      {{"ZRANGE", "zq", "0", "1", "BYLEX", "BYSCORE"}, kSyntax},
      {{"ZRANGE", "zq", "0", "x"}, kNotInt},
      {{"ZRANGE", "zq", "a", "b", "BYSCORE"}, kMinMaxNotFloat},
      {{"ZRANGE", "zq", "a", "b", "BYLEX"}, kNotLex},
      {{"ZRANGE", "zq", "0", "1", "LIMIT", "x", "1"}, kNotInt},
      {{"ZREVRANGE", "zq", "0", "1", "BYSCORE"}, kSyntax},
      {{"ZRANGE", "zmissing", "0", "-1"}, "[]"},
      {{"ZRANGEBYSCORE", "zq", "2", "4", "WITHSCORES", "LIMIT", "1", "5"}, "[\"c\", \"3\", \"d\", \"4\"]"},
      {{"ZREVRANGEBYSCORE", "zq", "4", "2"}, "[\"d\", \"c\", \"b\"]"},
      {{"ZREVRANGEBYSCORE", "zq", "(4", "-inf", "LIMIT", "1", "1"}, "[\"b\"]"},
      {{"ZRANGEBYSCORE", "zq", "-inf", "+inf", "LIMIT", "-1", "5"}, "[]"},
      {{"ZRANGEBYSCORE", "zq", "0", "1", "LIMIT", "0"}, kSyntax},
      {{"ZRANGEBYSCORE", "zq", "0", "1", "LIMIT", "0", "y"}, kNotInt},
      {{"ZRANGEBYSCORE", "zmissing", "0", "1"}, "[]"},
      {{"ZRANGEBYLEX", "zq", "[b", "+", "LIMIT", "1", "2"}, "[\"c\", \"d\"]"},
      {{"ZREVRANGEBYLEX", "zq", "+", "[b"}, "[\"e\", \"d\", \"c\", \"b\"]"},
      {{"ZREVRANGEBYLEX", "zq", "(e", "-", "LIMIT", "0", "2"}, "[\"d\", \"c\"]"},
      {{"ZRANGEBYLEX", "zq", "-", "+", "WITHSCORES"}, kSyntax},
  });
}

// Checks removals by range and ZRANGESTORE through their replies and, at the end, through the
// events they published. The event list follows the steps one by one, so adding a step that writes
// means extending that list.
TEST_F(ZsetsE2E, RangeRemovalAndStores) {
  auto c = Connect();
  EventWatcher w;
  // The watcher has to run before the first step, or the opening "zadd zx" would be missed. ASSERT
  // ends the test here, since without a watcher the final comparison has no events to work on.
  ASSERT_TRUE(w.Start(srv->port));
  // After the rebuild, "(1" to 2 removes b alone and "[c" to "+" removes c and d, leaving a. The
  // stored BYLEX REV range goes from the top down to b, so LIMIT 0 1 keeps c. An empty result
  // replies 0 and deletes the destination, also when the source is missing.
  RunSteps(*c, {
      {{"ZADD", "zx", "1", "a", "2", "b", "3", "c"}, "3"},
      {{"ZREMRANGEBYSCORE", "zx", "5", "1"}, "0"},
      {{"ZREMRANGEBYRANK", "zx", "0", "-1"}, "3"},
      {{"EXISTS", "zx"}, "0"},
      {{"ZADD", "zx", "1", "a", "2", "b", "3", "c", "4", "d"}, "4"},
      {{"ZREMRANGEBYSCORE", "zx", "(1", "2"}, "1"},
      {{"ZREMRANGEBYLEX", "zx", "[c", "+"}, "2"},
      {{"ZRANGE", "zx", "0", "-1"}, "[\"a\"]"},
      {{"ZREMRANGEBYRANK", "zx", "x", "1"}, kNotInt},
      {{"ZREMRANGEBYSCORE", "zx", "x", "1"}, kMinMaxNotFloat},
      {{"ZREMRANGEBYLEX", "zx", "x", "+"}, kNotLex},
      {{"ZREMRANGEBYRANK", "zx", "5", "9"}, "0"},
      {{"ZREMRANGEBYRANK", "zmissing", "0", "9"}, "0"},
      {{"ZADD", "src", "1", "a", "2", "b", "3", "c"}, "3"},
      {{"ZRANGESTORE", "dst", "src", "0", "-1", "WITHSCORES"}, kSyntax},
      {{"ZRANGESTORE", "dst", "src", "1", "-1"}, "2"},
      {{"ZRANGE", "dst", "0", "-1", "WITHSCORES"}, "[\"b\", \"2\", \"c\", \"3\"]"},
      {{"ZRANGESTORE", "dst", "src", "10", "20", "BYSCORE"}, "0"},
      {{"EXISTS", "dst"}, "0"},
      {{"ZRANGESTORE", "dst", "src", "+", "[b", "BYLEX", "REV", "LIMIT", "0", "1"}, "1"},
      {{"ZRANGE", "dst", "0", "-1"}, "[\"c\"]"},
      {{"ZRANGESTORE", "dst", "zmissing", "0", "-1"}, "0"},
      {{"EXISTS", "dst"}, "0"},
  });
  // Steps that remove nothing publish nothing: the reversed score range 5 to 1 has no entry here.
  // Emptying zx gives the removal event first and then "del zx". Storing an empty result over dst
  // gives only "del dst", without a zrangestore event.
  std::vector<std::string> want = {
      "zadd zx",        "zremrangebyrank zx", "del zx",      "zadd zx",   "zremrangebyscore zx",
      "zremrangebylex zx", "zadd src",        "zrangestore dst", "del dst", "zrangestore dst",
      "del dst",
  };
  EXPECT_EQ(w.Take(want.size()), want);
}

// Combines sorted sets and plain sets, whose members count with score 1. ud is overwritten by each
// successful store, so the checks on it must directly follow the store they belong to.
TEST_F(ZsetsE2E, UnionInterDiff) {
  auto c = Connect();
  c->Cmd({"ZADD", "ua", "1", "x", "5", "y"});
  c->Cmd({"ZADD", "ub", "2", "x", "7", "z"});
  c->Cmd({"SADD", "us", "x", "w"});
  // These members look like integers, while uz holds "007" and "8" as text. Only "8" may match:
  // its scores add up to 1 + 1 = 2.
  c->Cmd({"SADD", "ui", "7", "8"});
  c->Cmd({"ZADD", "uz", "0", "007", "1", "8", "9", "x9"});
  // The infinities and the zero score lead to sums and products that are not numbers. Both inf
  // plus -inf and 0 times an inf weight must be stored as 0, unlike ZINCRBY, which answers such a
  // result with an error.
  c->Cmd({"ZADD", "uinf", "inf", "x"});
  c->Cmd({"ZADD", "uninf", "-inf", "x"});
  c->Cmd({"ZADD", "u0", "0", "x"});
  // x has 1 in ua and 2 in ub, so weights 2 and 3 give 1*2 + 2*3 = 8. A key named twice counts
  // twice: ua with itself doubles y to 10. ZDIFF keeps what the first key alone has, so ub without
  // us and ua leaves z. The wrong-type error comes before the syntax error for the unknown
  // aggregate "avg", which fixes the order of these checks.
  RunSteps(*c, {
      {{"ZUNIONSTORE", "ud", "2", "ua", "ub"}, "3"},
      {{"ZRANGE", "ud", "0", "-1", "WITHSCORES"}, "[\"x\", \"3\", \"y\", \"5\", \"z\", \"7\"]"},
      {{"ZUNIONSTORE", "ud", "2", "ua", "ub", "AGGREGATE", "MIN"}, "3"},
      {{"ZSCORE", "ud", "x"}, "\"1\""},
      {{"ZUNIONSTORE", "ud", "2", "ua", "ub", "aggregate", "max"}, "3"},
      {{"ZSCORE", "ud", "x"}, "\"2\""},
      {{"ZUNIONSTORE", "ud", "2", "ua", "ub", "WEIGHTS", "2", "3"}, "3"},
      {{"ZSCORE", "ud", "x"}, "\"8\""},
      {{"ZUNIONSTORE", "ud", "2", "us", "ua"}, "3"},
      {{"ZRANGE", "ud", "0", "-1", "WITHSCORES"}, "[\"w\", \"1\", \"x\", \"2\", \"y\", \"5\"]"},
      {{"ZUNIONSTORE", "ud", "1", "u0", "WEIGHTS", "inf"}, "1"},
      {{"ZSCORE", "ud", "x"}, "\"0\""},
      {{"ZUNIONSTORE", "ud", "2", "uinf", "uninf"}, "1"},
      {{"ZSCORE", "ud", "x"}, "\"0\""},
      {{"ZINTERSTORE", "ud", "2", "ua", "ua"}, "2"},
      {{"ZRANGE", "ud", "0", "-1", "WITHSCORES"}, "[\"x\", \"2\", \"y\", \"10\"]"},
      {{"ZINTERSTORE", "ud", "2", "ua", "ub"}, "1"},
      {{"ZRANGE", "ud", "0", "-1", "WITHSCORES"}, "[\"x\", \"3\"]"},
      {{"ZINTERSTORE", "ud", "2", "ua", "umissing"}, "0"},
      {{"EXISTS", "ud"}, "0"},
      // "007" is not the intset member 7, whichever input leads.
      {{"ZINTERSTORE", "ud", "2", "uz", "ui"}, "1"},
      {{"ZRANGE", "ud", "0", "-1", "WITHSCORES"}, "[\"8\", \"2\"]"},
      {{"ZINTERSTORE", "ud", "2", "ui", "uz"}, "1"},
      {{"ZDIFF", "2", "ua", "ua"}, "[]"},
      {{"ZDIFF", "1", "ua", "WITHSCORES"}, "[\"x\", \"1\", \"y\", \"5\"]"},
      {{"ZDIFF", "2", "ua", "umissing"}, "[\"x\", \"y\"]"},
      {{"ZDIFF", "2", "ua", "ub"}, "[\"y\"]"},
      {{"ZDIFF", "3", "ub", "us", "ua"}, "[\"z\"]"},
      {{"ZDIFFSTORE", "ud", "2", "ua", "ub"}, "1"},
      {{"ZRANGE", "ud", "0", "-1", "WITHSCORES"}, "[\"y\", \"5\"]"},
      {{"ZDIFFSTORE", "ud", "2", "ua", "ua"}, "0"},
      {{"EXISTS", "ud"}, "0"},
      {{"ZUNIONSTORE", "ud", "0", "ua"}, "ERR<ERR at least 1 input key is needed for ZUNIONSTORE>"},
      {{"ZINTERSTORE", "ud", "-1", "ua"}, "ERR<ERR at least 1 input key is needed for ZINTERSTORE>"},
      {{"ZDIFF", "0", "ua"}, "ERR<ERR at least 1 input key is needed for ZDIFF>"},
      {{"ZUNIONSTORE", "ud", "x", "ua"}, kNotInt},
      {{"ZUNIONSTORE", "ud", "3", "ua", "ub"}, kSyntax},
      {{"ZUNIONSTORE", "ud", "1", "ua", "WEIGHTS"}, kSyntax},
      {{"ZUNIONSTORE", "ud", "1", "ua", "AGGREGATE", "avg"}, kSyntax},
      {{"ZUNIONSTORE", "ud", "1", "ua", "WEIGHTS", "x"}, "ERR<ERR weight value is not a float>"},
      {{"ZUNIONSTORE", "ud", "1", "ua", "WITHSCORES"}, kSyntax},
      {{"ZDIFFSTORE", "ud", "2", "ua", "ub", "WITHSCORES"}, kSyntax},
      {{"ZDIFF", "1", "ua", "WEIGHTS", "2"}, kSyntax},
      {{"SET", "ustr", "v"}, "OK"},
      {{"ZUNIONSTORE", "ud", "2", "ua", "ustr", "AGGREGATE", "avg"}, kWrongType},
      {{"ZDIFF", "2", "ua", "ustr"}, kWrongType},
  });
}

// Checks which events the store, increment, pop and remove commands publish. The two ZADDs run
// before the watcher starts and so stay out of the expected list.
TEST_F(ZsetsE2E, StoreEvents) {
  auto c = Connect();
  c->Cmd({"ZADD", "ea", "1", "x"});
  c->Cmd({"ZADD", "eb", "2", "y"});
  EventWatcher w;
  ASSERT_TRUE(w.Start(srv->port));
  RunSteps(*c, {
      {{"ZUNIONSTORE", "ed", "2", "ea", "eb"}, "2"},
      {{"ZINTERSTORE", "ed", "2", "ea", "eb"}, "0"},
      {{"ZDIFFSTORE", "ed", "2", "ea", "eb"}, "1"},
      {{"ZINTERSTORE", "ed", "1", "emissing"}, "0"},
      {{"ZINCRBY", "ea", "1", "x"}, "\"2\""},
      {{"ZPOPMAX", "eb"}, "[\"y\", \"2\"]"},
      {{"ZREM", "ea", "x"}, "1"},
  });
  // The intersection of ea and eb is empty, so that step publishes only "del ed". The "zinterstore
  // ed" after it belongs to the ZDIFFSTORE step, and the next "del ed" to the store from the
  // missing key. ZINCRBY appears as "zincr", and taking the last member adds a "del" after the
  // command's own event.
  std::vector<std::string> want = {"zunionstore ed", "del ed",  "zinterstore ed", "del ed", "zincr ea",
                                   "zpopmax eb",     "del eb",  "zrem ea",        "del ea"};
  EXPECT_EQ(w.Take(want.size()), want);
}

TEST_F(ZsetsE2E, Resp3Shapes) {
  auto c = Connect();
  // HELLO 3 switches this connection to RESP3; the nested shapes below depend on it, so a failure
  // ends the test.
  ASSERT_FALSE(c->Cmd({"HELLO", "3"}).isError());
  c->Cmd({"ZADD", "z3", "1", "a", "2", "b"});
  // ZRANGE, ZDIFF and ZRANDMEMBER nest each member with its score, while ZRANGEBYSCORE stays flat.
  // ZPOPMIN is flat without a count and nested with one, even when the count is 1. The ZADD
  // between the pops restores a, so both pop the same member and b stays for the check below.
  RunSteps(*c, {
      {{"ZRANGE", "z3", "0", "-1", "WITHSCORES"}, "[[\"a\", \"1\"], [\"b\", \"2\"]]"},
      {{"ZRANGE", "z3", "-inf", "+inf", "BYSCORE", "WITHSCORES"}, "[[\"a\", \"1\"], [\"b\", \"2\"]]"},
      {{"ZRANGEBYSCORE", "z3", "-inf", "+inf", "WITHSCORES"}, "[\"a\", \"1\", \"b\", \"2\"]"},
      {{"ZDIFF", "1", "z3", "WITHSCORES"}, "[[\"a\", \"1\"], [\"b\", \"2\"]]"},
      {{"ZRANDMEMBER", "z3", "5", "WITHSCORES"}, "[[\"a\", \"1\"], [\"b\", \"2\"]]"},
      {{"ZMSCORE", "z3", "a", "x"}, "[\"1\", (nil)]"},
      {{"ZPOPMIN", "z3"}, "[\"a\", \"1\"]"},
      {{"ZADD", "z3", "1", "a"}, "1"},
      {{"ZPOPMIN", "z3", "1"}, "[[\"a\", \"1\"]]"},
      {{"ZSCORE", "zmissing", "a"}, "(nil)"},
  });
  // The step texts show a score in quotes, as they do a string, so the wire type is checked here
  // directly: a comma marks a RESP3 double.
  Reply r = c->Cmd({"ZSCORE", "z3", "b"});
  EXPECT_EQ(r.type, ',');
  EXPECT_EQ(r.str, "2");
}

// Walks a set of 300 members in several calls and checks that every member turns up with its own
// score, whatever the order.
TEST_F(ZsetsE2E, ScanWalksMembersWithScores) {
  auto c = Connect();
  std::vector<std::string> args = {"ZADD", "zscan"};
  for (int i = 0; i < 300; i++) {
    args.push_back(std::to_string(i));
    args.push_back("m" + std::to_string(i));
  }
  c->Cmd(args);
  // Keyed by member, because a scan may return an element more than once; a repeat overwrites its
  // entry and leaves the final size unchanged.
  std::map<std::string, std::string> seen;
  std::string cursor = "0";
  do {
    Reply r = c->Cmd({"ZSCAN", "zscan", cursor, "COUNT", "50"});
    // ASSERT is needed rather than EXPECT, because the next lines index both elements: the next
    // cursor and the list of items. The even-length check below protects the access to i + 1 in
    // the same way.
    ASSERT_EQ(r.elems.size(), 2u) << Show(r);
    // The cursor goes back to the server as received. Only "0" ends the loop, so a page with no
    // items does not stop the walk early.
    cursor = r.elems[0].str;
    const auto& items = r.elems[1].elems;
    ASSERT_EQ(items.size() % 2, 0u);
    for (size_t i = 0; i < items.size(); i += 2) seen[items[i].str] = items[i + 1].str;
  } while (cursor != "0");
  EXPECT_EQ(seen.size(), 300u);
  // Indexing a map inserts a missing key, so this has to come after the size check, which it could
  // otherwise distort.
  EXPECT_EQ(seen["m42"], "42");
  // COUNT 1000 exceeds the 300 members, so the whole set is covered in one call and the cursor
  // returns as 0. The pattern has no wildcard and matches m7 alone, not m70.
  RunSteps(*c, {
      {{"ZSCAN", "zscan", "-1"}, "ERR<ERR invalid cursor>"},
      {{"ZSCAN", "zmissing", "0"}, "[\"0\", []]"},
      {{"ZSCAN", "zscan", "0", "MATCH", "m7", "COUNT", "1000"}, "[\"0\", [\"m7\", \"7\"]]"},
  });
}

}  // namespace
}  // namespace velk::test
