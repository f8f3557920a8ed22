// List commands over the wire: replies and errors, keyspace events, and a
// randomized comparison against a simple in-test model.
#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "types_e2e.h"

namespace velk::test {
namespace {

using ListsE2E = TypesE2E;

// One connection runs the whole sequence, so each reply depends on what earlier steps left in l,
// t, src and dst. Several steps check that a list emptied by a pop, a trim or a move no longer
// exists as a key.
TEST_F(ListsE2E, RepliesAndErrors) {
  auto c = Connect();
  // Pop counts of zero or below are errors. A pop that yields one element answers with a plain
  // string even when a count was given, as LPOP one 5 shows. LINSERT tells a missing pivot (-1)
  // from a missing key (0). When RPOPLPUSH fails on the destination's type, the LRANGE of src
  // shows that nothing was popped.
  RunSteps(*c, {
      {{"LPUSH", "l", "a", "b", "c"}, "3"},
      {{"LRANGE", "l", "0", "-1"}, "[\"c\", \"b\", \"a\"]"},
      {{"RPOP", "l"}, "\"a\""},
      {{"LPOP", "l", "0"}, "ERR<ERR value is not an integer or out of range>"},
      {{"LPOP", "l", "-1"}, "ERR<ERR value is not an integer or out of range>"},
      {{"LPOP", "l", "x"}, "ERR<ERR value is not an integer or out of range>"},
      {{"LPOP", "l", "2"}, "[\"c\", \"b\"]"},
      {{"EXISTS", "l"}, "0"},
      {{"RPUSH", "one", "x"}, "1"},
      {{"LPOP", "one", "5"}, "\"x\""},
      {{"EXISTS", "one"}, "0"},
      {{"LPOP", "nokey"}, "(nil)"},
      {{"LPOP", "nokey", "3"}, "(nil)"},
      {{"LRANGE", "nokey", "0", "-1"}, "[]"},
      {{"RPUSH", "t", "1", "2", "3"}, "3"},
      {{"LRANGE", "t", "3", "10"}, "[]"},
      {{"LRANGE", "t", "-100", "1"}, "[\"1\", \"2\"]"},
      {{"LRANGE", "t", "1", "x"}, "ERR<ERR value is not an integer or out of range>"},
      {{"LINDEX", "t", "-1"}, "\"3\""},
      {{"LINDEX", "t", "3"}, "(nil)"},
      {{"LINSERT", "t", "BEFORE", "missing", "x"}, "-1"},
      {{"LINSERT", "t", "MIDDLE", "1", "x"}, "ERR<ERR syntax error>"},
      {{"LINSERT", "t", "after", "2", "x"}, "4"},
      {{"LINSERT", "nokey", "after", "2", "x"}, "0"},
      {{"LSET", "nokey", "0", "x"}, "ERR<ERR no such key>"},
      {{"LSET", "t", "9", "x"}, "ERR<ERR index out of range>"},
      {{"LSET", "t", "-1", "z"}, "OK"},
      {{"LRANGE", "t", "0", "-1"}, "[\"1\", \"2\", \"x\", \"z\"]"},
      {{"LPUSHX", "nokey", "a"}, "0"},
      {{"EXISTS", "nokey"}, "0"},
      {{"RPUSHX", "t", "a"}, "5"},
      {{"LREM", "t", "0", "a"}, "1"},
      {{"LLEN", "t"}, "4"},
      {{"LLEN", "nokey"}, "0"},
      {{"LTRIM", "t", "5", "10"}, "OK"},
      {{"EXISTS", "t"}, "0"},
      {{"LTRIM", "nokey", "0", "1"}, "OK"},
      {{"SET", "str", "v"}, "OK"},
      {{"LPUSH", "str", "a"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"LLEN", "str"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"RPUSH", "src", "a"}, "1"},
      {{"RPOPLPUSH", "str", "src"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"RPOPLPUSH", "src", "str"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"LRANGE", "src", "0", "-1"}, "[\"a\"]"},
      {{"LMOVE", "src", "dst", "UP", "LEFT"}, "ERR<ERR syntax error>"},
      {{"LMOVE", "src", "dst", "left", "right"}, "\"a\""},
      {{"EXISTS", "src"}, "0"},
      {{"LMOVE", "src", "dst", "left", "right"}, "(nil)"},
  });
}

TEST_F(ListsE2E, PositionsAndRotation) {
  auto c = Connect();
  // RANK -1 searches from the tail, but positions still count from the head, so a, b, a with COUNT
  // 0 gives [2, 0]. A repeated COUNT takes the last value. MAXLEN limits the elements examined:
  // with 2, the second a at index 2 is out of reach. The smallest 64-bit value is tried as RANK
  // and as a LREM count because it has no positive counterpart. Rotating a list onto itself must
  // keep all its elements.
  RunSteps(*c, {
      {{"RPUSH", "p", "a", "b", "a"}, "3"},
      {{"LPOS", "p", "a"}, "[0]"},
      {{"LPOS", "p", "a", "RANK", "-1"}, "[2]"},
      {{"LPOS", "p", "a", "RANK", "-1", "COUNT", "0"}, "[2, 0]"},
      {{"LPOS", "p", "a", "RANK", "2"}, "[2]"},
      {{"LPOS", "p", "a", "COUNT", "1", "COUNT", "0"}, "[0, 2]"},
      {{"LPOS", "p", "zz"}, "(nil)"},
      {{"LPOS", "p", "zz", "COUNT", "1"}, "[]"},
      {{"LPOS", "p", "a", "MAXLEN", "-1"}, "(nil)"},
      {{"LPOS", "p", "a", "RANK", "2", "MAXLEN", "2"}, "(nil)"},
      {{"LPOS", "p", "a", "RANK", "0"},
       "ERR<ERR RANK can't be zero: use 1 to start from the first match, 2 from the second, ...>"},
      {{"LPOS", "p", "a", "RANK", "-9223372036854775808"}, "(nil)"},
      {{"LPOS", "p", "a", "COUNT", "-1"}, "ERR<ERR COUNT can't be negative>"},
      {{"LPOS", "p", "a", "COUNT", "x"}, "ERR<ERR COUNT can't be negative>"},
      {{"LPOS", "p", "a", "COUNT"}, "ERR<ERR syntax error>"},
      {{"LPOS", "p", "a", "FOO", "1"}, "ERR<ERR syntax error>"},
      {{"LPOS", "nokey", "a", "COUNT", "2"}, "[]"},
      {{"DEL", "p"}, "1"},
      {{"RPUSH", "r", "a", "b", "c"}, "3"},
      {{"LMOVE", "r", "r", "RIGHT", "LEFT"}, "\"c\""},
      {{"LRANGE", "r", "0", "-1"}, "[\"c\", \"a\", \"b\"]"},
      {{"LMOVE", "r", "r", "LEFT", "RIGHT"}, "\"c\""},
      {{"RPOPLPUSH", "r", "r"}, "\"c\""},
      {{"LRANGE", "r", "0", "-1"}, "[\"c\", \"a\", \"b\"]"},
      {{"LREM", "r", "-9223372036854775808", "a"}, "1"},
  });
}

TEST_F(ListsE2E, Events) {
  EventWatcher w;
  // Start the watcher before the first write so that no event is lost.
  ASSERT_TRUE(w.Start(srv->port));
  auto c = Connect();
  c->Cmd({"RPUSH", "ev", "a", "b"});
  c->Cmd({"LINSERT", "ev", "BEFORE", "nothere", "x"});  // no event
  c->Cmd({"LSET", "ev", "0", "z"});
  c->Cmd({"LPOP", "ev", "2"});
  c->Cmd({"RPUSH", "ev", "a", "b", "c"});
  c->Cmd({"LTRIM", "ev", "5", "10"});
  c->Cmd({"RPUSH", "m1", "q"});
  c->Cmd({"LMOVE", "m1", "m2", "LEFT", "RIGHT"});
  c->Cmd({"RPUSH", "rem", "a"});
  c->Cmd({"LREM", "rem", "0", "a"});
  // A pop with count 2 announces lpop twice, and a command that empties a list adds a del. LMOVE
  // reports the push to m2 before the pop from m1. The LINSERT without a matching pivot must stay
  // silent, as an extra event would shift all the later ones.
  std::vector<std::string> want = {"rpush ev", "lset ev",  "lpop ev",   "lpop ev",   "del ev",
                                   "rpush ev", "ltrim ev", "del ev",    "rpush m1",  "rpush m2",
                                   "lpop m1",  "del m1",   "rpush rem", "lrem rem", "del rem"};
  EXPECT_EQ(w.Take(want.size()), want);
}

// ---- randomized comparison with a model ----

std::string Bulk(const std::string& s) { return "\"" + s + "\""; }
// The items must already be rendered: strings go through Bulk first, while LPOS positions are
// passed bare. No items gives "[]".
std::string Shown(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); i++) s += (i ? ", " : "") + items[i];
  return s + "]";
}

// The deque mirrors the server's list rk, and an empty deque stands for a missing key. Next
// applies a command to the deque while it works out the expected reply, so each command must be
// sent once and in the order produced. The model starts empty, so rk must not exist beforehand.
struct ListModel {
  std::deque<std::string> d;
  // The fixed seed makes a run repeatable, so a failing step number can be reached again.
  std::mt19937_64 rng{20261214};

  // Both ends are included, and lo must not exceed hi.
  int64_t Rand(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); }

  std::string Value() {
    // The pool is small so that LREM, LINSERT and LPOS often find a match and lists hold
    // duplicates.
    static const std::vector<std::string> pool = {"a", "b", "c", "1", "22", "-7", "9223372036854775807"};
    if (Rand(0, 9) == 0) return std::string(300 + Rand(0, 3), 'x');  // fills quicklist nodes
    return pool[Rand(0, pool.size() - 1)];
  }

  // Turns an index counted from the tail into one from the head: with 4 elements, -1 becomes 3.
  // The result can still be out of range, as -6 becomes -2, so callers must clamp or reject it.
  int64_t Norm(int64_t i) const { return i < 0 ? i + int64_t(d.size()) : i; }

  // A random command and the reply the model expects.
  std::pair<std::vector<std::string>, std::string> Next() {
    // This is the length before the command. Cases that change the deque and report a new length
    // have to ask the deque again.
    const int64_t len = int64_t(d.size());
    // Fourteen equally likely values, with pushes and LRANGE holding two each. The extra pushes
    // work against the commands that shrink the list.
    switch (Rand(0, 13)) {
      case 0:
      case 1: {
        bool left = Rand(0, 1);
        std::vector<std::string> args = {left ? "LPUSH" : "RPUSH", "rk"};
        // Values go in one at a time, as the server does, so LPUSH with a then b leaves b in
        // front.
        for (int64_t n = Rand(1, 4); n > 0; n--) {
          std::string v = Value();
          args.push_back(v);
          if (left) d.push_front(v);
          else d.push_back(v);
        }
        return {args, std::to_string(d.size())};
      }
      case 2: {
        bool left = Rand(0, 1);
        // Zero means that no count is sent, since an explicit zero is an error.
        int64_t count = Rand(0, 3);
        std::vector<std::string> args = {left ? "LPOP" : "RPOP", "rk"};
        if (count) args.push_back(std::to_string(count));
        if (d.empty()) return {args, "(nil)"};
        int64_t n = std::min<int64_t>(count ? count : 1, len);
        std::vector<std::string> got;
        for (int64_t i = 0; i < n; i++) {
          if (left) {
            got.push_back(Bulk(d.front()));
            d.pop_front();
          } else {
            got.push_back(Bulk(d.back()));
            d.pop_back();
          }
        }
        // The reply's shape follows the number popped, not the count asked for: a count of 3 on a
        // one-element list gives a plain string. The empty list returned earlier, so got[0]
        // exists.
        return {args, n > 1 ? Shown(got) : got[0]};
      }
      case 3:
        return {{"LLEN", "rk"}, std::to_string(len)};
      case 4: {
        // The range reaches two past either end, so out-of-range indexes occur too, even for an
        // empty list.
        int64_t i = Rand(-len - 2, len + 2);
        int64_t n = Norm(i);
        return {{"LINDEX", "rk", std::to_string(i)}, n >= 0 && n < len ? Bulk(d[n]) : "(nil)"};
      }
      case 5: {
        int64_t i = Rand(-len - 2, len + 2);
        std::string v = Value();
        std::vector<std::string> args = {"LSET", "rk", std::to_string(i), v};
        // The missing key is checked before the index, because any index on an absent list must
        // give this error instead of the range error.
        if (d.empty()) return {args, "ERR<ERR no such key>"};
        int64_t n = Norm(i);
        if (n < 0 || n >= len) return {args, "ERR<ERR index out of range>"};
        d[n] = v;
        return {args, "OK"};
      }
      case 6:
      case 7: {
        int64_t s = Rand(-len - 3, len + 3), e = Rand(-len - 3, len + 3);
        int64_t a = Norm(s), b = Norm(e);
        // Only the start is raised to 0. An end that is still negative fails a <= b and gives an
        // empty range. With 4 elements, -6 to -1 becomes 0 to 3.
        if (a < 0) a = 0;
        std::vector<std::string> got;
        if (a <= b && a < len) {
          b = std::min(b, len - 1);
          for (int64_t i = a; i <= b; i++) got.push_back(Bulk(d[i]));
        }
        return {{"LRANGE", "rk", std::to_string(s), std::to_string(e)}, Shown(got)};
      }
      case 8: {
        // Mostly gentle trims so the list keeps some length.
        int64_t s = Rand(0, 2), e = Rand(-3, -1);
        // The bounds drop at most two elements from each end: with 6 elements, 2 and -3 keep
        // indexes 2 and 3. A short list can lose everything, and then the key is gone.
        int64_t a = Norm(s), b = Norm(e);
        if (a < 0) a = 0;
        std::deque<std::string> kept;
        if (a <= b && a < len) {
          b = std::min(b, len - 1);
          for (int64_t i = a; i <= b; i++) kept.push_back(d[i]);
        }
        d = kept;
        return {{"LTRIM", "rk", std::to_string(s), std::to_string(e)}, "OK"};
      }
      case 9: {
        int64_t count = Rand(-2, 2);
        std::string v = Value();
        // The sign of count picks the direction and its size the maximum, with zero meaning no
        // limit. Thus -2 removes the last two matches.
        int64_t removed = 0, limit = count < 0 ? -count : count;
        if (count >= 0) {
          for (auto it = d.begin(); it != d.end() && (limit == 0 || removed < limit);) {
            if (*it == v) {
              it = d.erase(it);
              removed++;
            } else {
              ++it;
            }
          }
        } else {
          // Going down by index keeps the remaining positions valid, since an erase at i shifts
          // only elements after it.
          for (int64_t i = len - 1; i >= 0 && removed < limit; i--) {
            if (d[i] == v) {
              d.erase(d.begin() + i);
              removed++;
            }
          }
        }
        return {{"LREM", "rk", std::to_string(count), v}, std::to_string(removed)};
      }
      case 10: {
        bool after = Rand(0, 1);
        std::string pivot = Value(), v = Value();
        std::vector<std::string> args = {"LINSERT", "rk", after ? "AFTER" : "BEFORE", pivot, v};
        if (d.empty()) return {args, "0"};
        // Only the first match from the head counts as the pivot, which matters because the list
        // holds duplicates.
        auto it = std::find(d.begin(), d.end(), pivot);
        if (it == d.end()) return {args, "-1"};
        d.insert(after ? it + 1 : it, v);
        return {args, std::to_string(d.size())};
      }
      case 11: {
        std::string v = Value();
        int64_t rank = Rand(-2, 2);
        // RANK 0 is an error on the server, so it is replaced with 1 to keep the command valid.
        if (rank == 0) rank = 1;
        int64_t count = Rand(-1, 2);  // -1: no COUNT
        int64_t maxlen = Rand(0, 5);
        std::vector<std::string> args = {"LPOS", "rk", v, "RANK", std::to_string(rank), "MAXLEN", std::to_string(maxlen)};
        if (count >= 0) {
          args.push_back("COUNT");
          args.push_back(std::to_string(count));
        }
        std::vector<std::string> got;
        int64_t matches = 0, want = rank < 0 ? -rank : rank;
        // MAXLEN counts the elements compared, not the matches, and zero means no limit. step runs
        // from the end the search starts at, while pos counts from the head: for a, b, a with rank
        // -1, step 0 looks at index 2.
        for (int64_t step = 0; step < len && (maxlen == 0 || step < maxlen); step++) {
          int64_t pos = rank > 0 ? step : len - 1 - step;
          if (d[pos] != v) continue;
          if (++matches < want) continue;
          got.push_back(std::to_string(pos));
          // Without COUNT the first accepted match ends the search. COUNT 0 never stops early, so
          // it collects them all.
          if (count == -1 || (count > 0 && int64_t(got.size()) == count)) break;
        }
        // No match gives nil only when COUNT was left out; with COUNT it is an empty array. A
        // match without COUNT is still shown as a one-element array.
        if (got.empty() && count == -1) return {args, "(nil)"};
        return {args, Shown(got)};
      }
      case 12: {
        bool fromLeft = Rand(0, 1), toLeft = Rand(0, 1);
        std::vector<std::string> args = {"LMOVE", "rk", "rk", fromLeft ? "LEFT" : "RIGHT", toLeft ? "LEFT" : "RIGHT"};
        if (d.empty()) return {args, "(nil)"};
        // The value is copied before the pop, which destroys the element. Popping before pushing
        // also keeps a one-element list right, as the element simply returns.
        std::string v = fromLeft ? d.front() : d.back();
        if (fromLeft) d.pop_front();
        else d.pop_back();
        if (toLeft) d.push_front(v);
        else d.push_back(v);
        return {args, Bulk(v)};
      }
      // The remaining value, 13, is the older form of LMOVE from RIGHT to LEFT, so the tail
      // element becomes the head.
      default: {
        std::vector<std::string> args = {"RPOPLPUSH", "rk", "rk"};
        if (d.empty()) return {args, "(nil)"};
        std::string v = d.back();
        d.pop_back();
        d.push_front(v);
        return {args, Bulk(v)};
      }
    }
  }
};

TEST_F(ListsE2E, RandomCommandsMatchModel) {
  auto c = Connect();
  ListModel m;
  for (int i = 0; i < 4000; i++) {
    auto [args, want] = m.Next();
    std::string got = Show(c->Cmd(args));
    // A mismatch must end the test, because model and server have then diverged and later
    // comparisons would mean nothing. The step and the command are printed to locate it.
    ASSERT_EQ(got, want) << "step " << i << ": " << Joined(args);
  }
  // A last check that the lengths agree, which also covers the effect of the final command.
  EXPECT_EQ(Show(c->Cmd({"LLEN", "rk"})), std::to_string(m.d.size()));
}

}  // namespace
}  // namespace velk::test
