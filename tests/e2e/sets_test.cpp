// Set commands over the wire: replies and errors on both encodings, counts
// of SPOP and SRANDMEMBER, events, and a randomized comparison with a model.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "types_e2e.h"

namespace velk::test {
namespace {

using SetsE2E = TypesE2E;

// Collapses repeated elements, so a reply holding a member twice looks the same as one holding it
// once. Tests that care about repeats compare elems.size() as well.
std::set<std::string> Members(const Reply& r) {
  std::set<std::string> out;
  for (const auto& e : r.elems) out.insert(e.str);
  return out;
}

// Both ends are included: SaddArgs("pop3", 1, 10, "m") gives SADD pop3 m1 to m10. Without a prefix
// the members are plain decimal integers; with one they are text.
std::vector<std::string> SaddArgs(const std::string& key, int from, int to, const std::string& prefix = "") {
  std::vector<std::string> args = {"SADD", key};
  for (int i = from; i <= to; i++) args.push_back(prefix + std::to_string(i));
  return args;
}

// The steps share their keys, so order matters. Members are compared as exact strings: "7", "+7"
// and "007" are three members, hence SCARD 3 and an SREM of four names answering 3, after which
// the emptied key is gone. SISMEMBER after the refused SMOVE to str shows that the source kept its
// member.
TEST_F(SetsE2E, RepliesAndErrors) {
  auto c = Connect();
  RunSteps(*c, {
      {{"SADD", "s", "7", "7"}, "1"},
      {{"SISMEMBER", "s", "007"}, "0"},
      {{"SREM", "s", "+7"}, "0"},
      {{"SMEMBERS", "s"}, "[\"7\"]"},
      {{"SADD", "s", "+7", "007", "7"}, "2"},
      {{"SCARD", "s"}, "3"},
      {{"SISMEMBER", "s", "+7"}, "1"},
      {{"SISMEMBER", "s", "07"}, "0"},
      {{"SISMEMBER", "nokey", "a"}, "0"},
      {{"SCARD", "nokey"}, "0"},
      {{"SREM", "s", "nope"}, "0"},
      {{"SREM", "s", "7", "007", "+7", "later"}, "3"},
      {{"EXISTS", "s"}, "0"},
      {{"SREM", "nokey", "a"}, "0"},
      {{"SADD", "i", "10", "-3", "7"}, "3"},
      {{"SMEMBERS", "i"}, "[\"-3\", \"7\", \"10\"]"},
      {{"SMOVE", "i", "i", "7"}, "1"},
      {{"SMOVE", "i", "i", "8"}, "0"},
      {{"SMOVE", "i", "j", "8"}, "0"},
      {{"SMOVE", "nokey", "j", "8"}, "0"},
      {{"SMOVE", "i", "j", "7"}, "1"},
      {{"SMEMBERS", "j"}, "[\"7\"]"},
      {{"SPOP", "i", "0"}, "[]"},
      {{"SPOP", "i", "-1"}, "ERR<ERR index out of range>"},
      {{"SPOP", "i", "1", "2"}, "ERR<ERR syntax error>"},
      {{"SPOP", "nokey"}, "(nil)"},
      {{"SPOP", "nokey", "3"}, "[]"},
      {{"SRANDMEMBER", "nokey"}, "(nil)"},
      {{"SRANDMEMBER", "nokey", "3"}, "[]"},
      {{"SRANDMEMBER", "j", "-5"}, "[\"7\", \"7\", \"7\", \"7\", \"7\"]"},
      {{"SRANDMEMBER", "j", "5"}, "[\"7\"]"},
      {{"SRANDMEMBER", "j", "0"}, "[]"},
      {{"SRANDMEMBER", "j", "-9223372036854775808"}, "ERR<ERR value is out of range>"},
      {{"SRANDMEMBER", "j", "-2147483648"}, "ERR<ERR value is out of range>"},
      {{"SRANDMEMBER", "j", "x"}, "ERR<ERR value is not an integer or out of range>"},
      {{"SSCAN", "j", "-1"}, "ERR<ERR invalid cursor>"},
      {{"SSCAN", "nokey", "0"}, "[\"0\", []]"},
      {{"SSCAN", "j", "0"}, "[\"0\", [\"7\"]]"},
      {{"SET", "str", "v"}, "OK"},
      {{"SADD", "str", "a"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"SMOVE", "j", "str", "7"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"SISMEMBER", "j", "7"}, "1"},
      {{"SPOP", "str"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
  });
}

TEST_F(SetsE2E, SetAlgebra) {
  auto c = Connect();
  // 300 members, 0 to 299, which is where SDIFFSTORE's 297 comes from once 1, 2 and 3 are taken
  // away.
  c->Cmd(SaddArgs("ints", 0, 299));
  c->Cmd({"SADD", "mixed", "7", "x"});
  c->Cmd({"SADD", "a", "1", "2", "3"});
  c->Cmd({"SADD", "b", "3", "4", "y"});
  c->Cmd({"SET", "str", "v"});
  // A missing key settles SINTER as empty before str's type matters, while a with str alone is an
  // error. The steps on d build on each other: a store with an empty result must delete what an
  // earlier store left there, which the EXISTS steps check.
  RunSteps(*c, {
      {{"SINTER", "ints", "mixed"}, "[\"7\"]"},
      {{"SINTER", "a", "nokey", "str"}, "[]"},
      {{"SINTER", "a", "str"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"SINTER", "a", "a"}, "[\"1\", \"2\", \"3\"]"},
      {{"SINTERSTORE", "d", "a", "b"}, "1"},
      {{"SMEMBERS", "d"}, "[\"3\"]"},
      {{"SINTERSTORE", "d", "a", "nokey"}, "0"},
      {{"EXISTS", "d"}, "0"},
      {{"SDIFF", "a", "a"}, "[]"},
      {{"SDIFF", "a", "b", "nokey"}, "[\"1\", \"2\"]"},
      {{"SDIFF", "nokey", "a"}, "[]"},
      {{"SUNION", "a", "nokey"}, "[\"1\", \"2\", \"3\"]"},
      {{"SUNION", "a", "str"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"SUNIONSTORE", "d", "a", "b"}, "5"},
      {{"SDIFFSTORE", "d", "a", "a"}, "0"},
      {{"EXISTS", "d"}, "0"},
      {{"SUNIONSTORE", "d", "missing1", "missing2"}, "0"},
      {{"SDIFFSTORE", "d", "ints", "a"}, "297"},
      {{"SDIFFSTORE", "d", "str", "a"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
  });
  // Compared as a set because text members leave no order to rely on. The inputs hold 3 + 3 + 2
  // members and share only "3", so seven remain.
  Reply u = c->Cmd({"SUNION", "a", "b", "mixed"});
  EXPECT_EQ(Members(u), (std::set<std::string>{"1", "2", "3", "4", "7", "x", "y"}));
}

TEST_F(SetsE2E, PopAndRandomCounts) {
  auto c = Connect();
  // Counts below the ten members, one short of them, equal to them and above them.
  for (int count : {3, 9, 10, 15}) {
    std::string key = "pop" + std::to_string(count);
    c->Cmd(SaddArgs(key, 1, 10, "m"));
    Reply r = c->Cmd({"SPOP", key, std::to_string(count)});
    std::set<std::string> popped = Members(r);
    // SPOP gives at most what the set holds: for 15, n is 10 and nothing is left, so SMEMBERS then
    // reads a key with no members.
    size_t n = std::min(count, 10);
    EXPECT_EQ(r.elems.size(), n);
    // Equal sizes here and in the reply mean that no member was popped twice.
    EXPECT_EQ(popped.size(), n);
    std::set<std::string> left = Members(c->Cmd({"SMEMBERS", key}));
    EXPECT_EQ(left.size(), 10 - n);
    for (const auto& m : popped) EXPECT_EQ(left.count(m), 0u);
  }
  c->Cmd(SaddArgs("big", 1, 1000, "m"));
  // A positive count asks for distinct members, from a few to nearly all of the 1000. Nothing is
  // removed, so every round draws from the same full set.
  for (int count : {2, 400, 900}) {
    Reply r = c->Cmd({"SRANDMEMBER", "big", std::to_string(count)});
    EXPECT_EQ(r.elems.size(), size_t(count));
    EXPECT_EQ(Members(r).size(), size_t(count));
  }
  // A negative count allows repeats, so the reply can be twice as long as the set.
  Reply rep = c->Cmd({"SRANDMEMBER", "big", "-2000"});
  EXPECT_EQ(rep.elems.size(), 2000u);
  Reply one = c->Cmd({"SPOP", "big"});
  // Without a count SPOP answers a single bulk string, not an array. The 999 left also shows that
  // the SRANDMEMBER calls removed nothing.
  EXPECT_EQ(one.type, '$');
  EXPECT_EQ(Show(c->Cmd({"SCARD", "big"})), "999");
}

TEST_F(SetsE2E, ConversionPointKeepsMembers) {
  auto c = Connect();
  c->Cmd(SaddArgs("conv", 1, 512));
  // The 11 characters are exactly the opening bracket and the first two quoted members with their
  // separators.
  EXPECT_EQ(Show(c->Cmd({"SMEMBERS", "conv"})).substr(0, 11), "[\"1\", \"2\", ");  // ascending intset
  EXPECT_EQ(Show(c->Cmd({"SADD", "conv", "513"})), "1");
  std::set<std::string> want;
  for (int i = 1; i <= 513; i++) want.insert(std::to_string(i));
  EXPECT_EQ(Members(c->Cmd({"SMEMBERS", "conv"})), want);
  std::set<std::string> scanned;
  std::string cursor = "0";
  // "0" both starts and ends a scan, so the test has to come after the first call. Collecting into
  // a set tolerates members that SSCAN returns more than once.
  do {
    Reply r = c->Cmd({"SSCAN", "conv", cursor, "COUNT", "50"});
    cursor = r.elems[0].str;
    for (const auto& e : r.elems[1].elems) scanned.insert(e.str);
  } while (cursor != "0");
  EXPECT_EQ(scanned, want);
}

TEST_F(SetsE2E, Events) {
  EventWatcher w;
  // The watcher must be running before the first command, or the early events would be missed.
  ASSERT_TRUE(w.Start(srv->port));
  auto c = Connect();
  c->Cmd({"SADD", "es", "a", "b"});
  c->Cmd({"SADD", "es", "a"});         // no event
  c->Cmd({"SMOVE", "es", "es", "a"});  // no event
  c->Cmd({"SMOVE", "es", "et", "a"});
  c->Cmd({"SREM", "es", "b"});
  c->Cmd({"SADD", "ep", "1", "2"});
  c->Cmd({"SPOP", "ep", "5"});
  c->Cmd({"SUNIONSTORE", "eu", "et"});
  c->Cmd({"SINTERSTORE", "eu", "et", "nokey"});
  // SMOVE yields srem on the source, then sadd on the target. Removing the last member adds a del,
  // as for es and ep. The empty SINTERSTORE over the existing eu reports only del. An event from
  // one of the quiet commands would shift this list and fail the comparison.
  std::vector<std::string> want = {"sadd es", "srem es",        "sadd et", "srem es", "del es", "sadd ep",
                                   "spop ep", "del ep", "sunionstore eu", "del eu"};
  EXPECT_EQ(w.Take(want.size()), want);
}

TEST_F(SetsE2E, RandomCommandsMatchModel) {
  auto c = Connect();
  // The fixed seed repeats the same command sequence on each run with the same standard library,
  // so a reported step number can be reproduced.
  std::mt19937_64 rng(4242);
  auto rnd = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  // Models of keys ra and rb. An emptied model matches a missing key, which answers like an empty
  // set.
  std::set<std::string> a, b;
  // Mostly canonical integers (intsets), sometimes text members (tables).
  auto member = [&]() -> std::string {
    // About one draw in 31 is text. The narrow ranges make removals, lookups and moves hit
    // existing members often.
    if (rnd(0, 30) == 0) return "t" + std::to_string(rnd(0, 20));
    return std::to_string(rnd(-300, 700));
  };
  for (int i = 0; i < 2500; i++) {
    bool onA = rnd(0, 1);
    std::set<std::string>& m = onA ? a : b;
    const std::string key = onA ? "ra" : "rb";
    std::vector<std::string> args;
    std::string want;
    // Eight equally likely values: two add, two fall to the whole-set default, and the other four
    // commands get one each.
    switch (rnd(0, 7)) {
      case 0:
      case 1: {
        args = {"SADD", key};
        int64_t added = 0;
        for (int64_t n = rnd(1, 5); n > 0; n--) {
          std::string v = member();
          args.push_back(v);
          // insert reports true only for a new member, so a value drawn twice in one SADD counts
          // once, as in the server's reply.
          added += m.insert(v).second;
        }
        want = std::to_string(added);
        break;
      }
      case 2: {
        args = {"SREM", key};
        int64_t removed = 0;
        for (int64_t n = rnd(1, 5); n > 0; n--) {
          std::string v = member();
          args.push_back(v);
          removed += m.erase(v);
        }
        want = std::to_string(removed);
        break;
      }
      case 3: {
        std::string v = member();
        args = {"SISMEMBER", key, v};
        want = m.count(v) ? "1" : "0";
        break;
      }
      case 4:
        args = {"SCARD", key};
        want = std::to_string(m.size());
        break;
      case 5: {
        std::string v = member();
        args = {"SMOVE", key, onA ? "rb" : "ra", v};
        std::set<std::string>& other = onA ? b : a;
        // The answer is 1 whenever the source held the member, even if the target has it already
        // and the insert changes nothing.
        if (m.erase(v)) {
          other.insert(v);
          want = "1";
        } else {
          want = "0";
        }
        break;
      }
      default: {
        // Whole-set answers, compared as sets.
        int which = static_cast<int>(rnd(0, 3));
        std::set<std::string> expect;
        if (which == 0) {
          args = {"SMEMBERS", key};
          expect = m;
        } else if (which == 1) {
          args = {"SINTER", "ra", "rb"};
          for (const auto& v : a) {
            if (b.count(v)) expect.insert(v);
          }
          if (a.empty() || b.empty()) expect.clear();
        } else if (which == 2) {
          args = {"SUNION", "ra", "rb"};
          expect = a;
          expect.insert(b.begin(), b.end());
        } else {
          // Difference depends on operand order, so it starts from the chosen key; intersection
          // and union can name ra and rb in a fixed order.
          args = {"SDIFF", key, onA ? "rb" : "ra"};
          const std::set<std::string>& other = onA ? b : a;
          for (const auto& v : m) {
            if (!other.count(v)) expect.insert(v);
          }
        }
        Reply r = c->Cmd(args);
        // The size check catches duplicates that Members would hide.
        ASSERT_EQ(r.elems.size(), expect.size()) << "step " << i << ": " << Joined(args);
        ASSERT_EQ(Members(r), expect) << "step " << i << ": " << Joined(args);
        // Goes to the next step of the outer loop; falling through would send the command again
        // and compare it with an empty want.
        continue;
      }
    }
    // Stops at the first mismatch, since model and server would disagree from there on.
    ASSERT_EQ(Show(c->Cmd(args)), want) << "step " << i << ": " << Joined(args);
  }
}

}  // namespace
}  // namespace velk::test
