// SORT over the wire: orders, windows, BY and GET patterns, STORE, errors
// and a comparison with a model on random lists.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "types_e2e.h"

namespace velk::test {
namespace {

using SortE2E = TypesE2E;

// Builds the text that Show gives for an array of bulk strings: Arr({"1", "2"}) is ["1", "2"], and
// an empty list is []. Elements are quoted but not escaped. Because of the quotes, Arr({"(nil)"})
// stands for a string holding the text (nil), not for a null reply, which Show leaves unquoted.
std::string Arr(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) s += (i ? ", \"" : "\"") + v[i] + "\"";
  return s + "]";
}

// Keys made by one step serve later ones, so the table order matters. In f, x and nan are not
// numbers yet raise no error: offsets 0, 3 and 4 hold -2, 1.5 and +3, which leaves ranks 1 and 2
// to that pair. ASC and store are refused as GET patterns, while a bare GET is an error only when
// no pattern came before it. The LIMIT count must fit a signed 32-bit integer. BY nosort keeps the
// stored order 3, 1, 2, and DESC does not reverse it.
TEST_F(SortE2E, OrdersAndErrors) {
  auto c = Connect();
  RunSteps(*c, {
      {{"RPUSH", "l", "3", "1", "2"}, "3"},
      {{"SORT", "l"}, Arr({"1", "2", "3"})},
      {{"SORT", "l", "DESC"}, Arr({"3", "2", "1"})},
      {{"SORT", "l", "asc"}, Arr({"1", "2", "3"})},
      {{"RPUSH", "w", "b", "10", "9", "a", "B"}, "5"},
      {{"SORT", "w", "ALPHA"}, Arr({"10", "9", "B", "a", "b"})},
      {{"SORT", "w", "ALPHA", "DESC"}, Arr({"b", "a", "B", "9", "10"})},
      {{"RPUSH", "f", "1.5", "-2", "x", "nan", "1e1", "+3"}, "6"},
      {{"SORT", "f", "LIMIT", "4", "2"}, Arr({"+3", "1e1"})},
      {{"SORT", "f", "LIMIT", "0", "1"}, Arr({"-2"})},
      {{"SORT", "f", "LIMIT", "3", "1"}, Arr({"1.5"})},
      {{"SORT", "nokey"}, "[]"},
      {{"SET", "str", "v"}, "OK"},
      {{"SORT", "str"}, kWrongType},
      {{"SORT", "l", "GET", "ASC"}, "ERR<ERR syntax error>"},
      {{"SORT", "l", "GET", "store"}, "ERR<ERR syntax error>"},
      {{"SORT", "l", "GET"}, "ERR<ERR NO GET PATTERN FOUND >"},
      {{"SORT", "l", "GET", "#", "GET"}, Arr({"1", "2", "3"})},
      {{"SORT", "l", "LIMIT", "1"}, "ERR<ERR NO offset and count after LIMIT>"},
      {{"SORT", "l", "LIMIT", "x", "1"}, "ERR<ERR value is not an integer or out of range>"},
      {{"SORT", "l", "LIMIT", "0", "2147483648"}, "ERR<ERR value is not an integer or out of range>"},
      {{"SORT", "l", "LIMIT", "0", "2147483647"}, Arr({"1", "2", "3"})},
      {{"SORT", "l", "BY"}, "ERR<ERR no pattern after BY>"},
      {{"SORT", "l", "STORE"}, "ERR<ERR invalide STORE Key>"},
      {{"SORT", "l", "NOPE"}, "ERR<ERR syntax error>"},
      {{"SORT", "l", "BY", "nosort"}, Arr({"3", "1", "2"})},
      {{"SORT", "l", "BY", "nosort", "DESC", "LIMIT", "1", "5"}, Arr({"1", "2"})},
  });
}

// The window: start is the offset (0 when negative), nothing when it is at
// or past the end, count < 0 runs to the end.
TEST_F(SortE2E, LimitWindows) {
  auto c = Connect();
  std::vector<std::string> push = {"RPUSH", "ten"};
  // Pushed from 9 down to 0, so a reply in stored order cannot pass for a sorted one.
  for (int i = 9; i >= 0; i--) push.push_back(std::to_string(i));
  c->Cmd(push);
  c->Cmd({"RPUSH", "three", "c", "a", "b"});
  struct Case {
    std::string key, offset, count;
    std::vector<std::string> want;
  };
  // A negative offset becomes 0 without shortening the count: -10 with count 3 still gives 0, 1,
  // 2. A count that runs past the end is cut, so offset 2 with count 5 gives just c.
  const Case cases[] = {
      {"three", "1", "2", {"b", "c"}},
      {"three", "5", "10", {}},
      {"three", "0", "-1", {"a", "b", "c"}},
      {"three", "10", "-1", {}},
      {"three", "3", "1", {}},
      {"three", "2", "0", {}},
      {"three", "2", "5", {"c"}},
      {"ten", "-1", "3", {"0", "1", "2"}},
      {"ten", "-10", "3", {"0", "1", "2"}},
      {"ten", "7", "-5", {"7", "8", "9"}},
      {"ten", "4", "3", {"4", "5", "6"}},
  };
  for (const auto& cs : cases) {
    std::vector<std::string> cmd = {"SORT", cs.key, "LIMIT", cs.offset, cs.count};
    // This list holds letters, which have no numeric order to compare by; the digits in the other
    // list sort as numbers.
    if (cs.key == "three") cmd.push_back("ALPHA");
    EXPECT_EQ(Show(c->Cmd(cmd)), Arr(cs.want)) << Joined(cmd);
  }
}

// The star is replaced by the element, so weights 30, 10, 20 order the ids as 2, 3, 1. BY can read
// a hash field through the arrow form, but GET with the same pattern yields (nil). In kinds, 9
// weighs -1, 5 has no weight key and counts as 5, and list lands between them. By name, 2 has no
// key and sorts as "2", ahead of "one" and "three". A missing GET value is the text (nil), so each
// element still fills one slot per pattern.
TEST_F(SortE2E, ByAndGetPatterns) {
  auto c = Connect();
  RunSteps(*c, {
      {{"RPUSH", "ids", "1", "2", "3"}, "3"},
      {{"MSET", "weight_1", "30", "weight_2", "10", "weight_3", "20"}, "OK"},
      {{"MSET", "name_1", "one", "name_3", "three"}, "OK"},
      {{"SORT", "ids", "BY", "weight_*"}, Arr({"2", "3", "1"})},
      {{"SORT", "ids", "BY", "weight_*", "DESC", "GET", "#", "GET", "name_*"},
       Arr({"1", "one", "3", "three", "2", "(nil)"})},
      {{"SORT", "ids", "GET", "#", "GET", "missing_*"}, Arr({"1", "(nil)", "2", "(nil)", "3", "(nil)"})},
      {{"HSET", "h_1", "w", "5"}, "1"},
      {{"HSET", "h_2", "w", "1"}, "1"},
      {{"HSET", "h_3", "w", "3"}, "1"},
      {{"SORT", "ids", "BY", "h_*->w"}, Arr({"2", "3", "1"})},
      {{"SORT", "ids", "GET", "h_*->w"}, Arr({"(nil)", "(nil)", "(nil)"})},
      // A BY key of another type counts as not found: the element's own value.
      {{"RPUSH", "weight_list", "x"}, "1"},
      {{"RPUSH", "kinds", "list", "9", "5"}, "3"},
      {{"SET", "weight_9", "-1"}, "OK"},
      {{"SORT", "kinds", "BY", "weight_*"}, Arr({"9", "list", "5"})},
      {{"SORT", "ids", "BY", "name_*", "ALPHA"}, Arr({"2", "1", "3"})},
      {{"SORT", "ids", "GET", "weight_*", "GET", "ids"}, Arr({"30", "(nil)", "10", "(nil)", "20", "(nil)"})},
  });
}

// Members 30, 10, b have scores 1, 2, 3, so an order by score would start with 30. The numeric
// sort puts the non-number b first, and the stored result is a list whatever the source type was.
TEST_F(SortE2E, SetsAndSortedSets) {
  auto c = Connect();
  RunSteps(*c, {
      {{"SADD", "si", "5", "-3", "12"}, "3"},
      {{"SORT", "si"}, Arr({"-3", "5", "12"})},
      {{"SADD", "st", "pear", "apple", "fig"}, "3"},
      {{"SORT", "st", "ALPHA"}, Arr({"apple", "fig", "pear"})},
      {{"SORT", "st", "ALPHA", "LIMIT", "1", "1"}, Arr({"fig"})},
      // Sorted sets sort their members; the scores play no part.
      {{"ZADD", "z", "1", "30", "2", "10", "3", "b"}, "3"},
      {{"SORT", "z", "LIMIT", "0", "2"}, Arr({"b", "10"})},
      {{"SORT", "z", "ALPHA", "DESC"}, Arr({"b", "30", "10"})},
      {{"SORT", "z", "STORE", "zs"}, "3"},
      {{"LRANGE", "zs", "0", "-1"}, Arr({"b", "10", "30"})},
  });
}

TEST_F(SortE2E, Store) {
  auto c = Connect();
  EventWatcher w;
  // The watcher has to run before the first command, or the rpush event would be missing from the
  // list checked at the end.
  ASSERT_TRUE(w.Start(srv->port));
  RunSteps(*c, {
      {{"RPUSH", "src", "3", "1", "2"}, "3"},
      {{"SET", "dst", "old", "EX", "100"}, "OK"},
      {{"SORT", "src", "STORE", "dst"}, "3"},
      {{"TYPE", "dst"}, "list"},
      {{"LRANGE", "dst", "0", "-1"}, Arr({"1", "2", "3"})},
      {{"TTL", "dst"}, "-1"},
      {{"SORT", "src", "GET", "#", "GET", "nothing_*", "STORE", "dst"}, "6"},
      {{"LRANGE", "dst", "0", "-1"}, Arr({"1", "(nil)", "2", "(nil)", "3", "(nil)"})},
      {{"SORT", "src", "STORE", "src"}, "3"},
      {{"LRANGE", "src", "0", "-1"}, Arr({"1", "2", "3"})},
      {{"SORT", "src", "LIMIT", "5", "1", "STORE", "dst"}, "0"},
      {{"EXISTS", "dst"}, "0"},
      {{"SORT", "nosuch", "STORE", "dst"}, "0"},
      {{"SORT", "nosuch", "STORE", "src"}, "0"},
      {{"EXISTS", "src"}, "0"},
      {{"SET", "end", "x"}, "OK"},
  });
  // SET with EX gives two events, set and expire. An empty result deletes the destination and
  // reports del, but the later store into the already missing dst reports nothing. The closing
  // "set end" is a marker: an extra event before it would shift the list and fail the comparison.
  EXPECT_EQ(w.Take(9), (std::vector<std::string>{"rpush src", "set dst", "expire dst", "sortstore dst",
                                                 "sortstore dst", "sortstore src", "del dst", "del src",
                                                 "set end"}));
}

// Random lists against a model: numeric and ALPHA orders under windows.
TEST_F(SortE2E, MatchesModel) {
  auto c = Connect();
  // The fixed seed gives the same lists and windows on every run, so a failing round can be
  // repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; round++) {
    int n = 1 + static_cast<int>(rng() % 300);
    std::vector<std::string> push = {"RPUSH", "rl" + std::to_string(round)};
    std::vector<long> vals;
    for (int i = 0; i < n; i++) {
      // Values run from -500 to 499, and the cast comes before the subtraction so that it is done
      // on signed numbers. Duplicates are likely and harmless, since equal values print alike in
      // whichever order they come.
      long v = static_cast<long>(rng() % 1000) - 500;
      vals.push_back(v);
      push.push_back(std::to_string(v));
    }
    c->Cmd(push);
    std::sort(vals.begin(), vals.end());
    // The offset runs from -2 to n + 2 and the count from -5 to 34, which covers negative values
    // and windows that start past the end.
    int off = static_cast<int>(rng() % (n + 5)) - 2, cnt = static_cast<int>(rng() % 40) - 5;
    Reply r = c->Cmd({"SORT", push[1], "LIMIT", std::to_string(off), std::to_string(cnt)});
    size_t start = off < 0 ? 0 : static_cast<size_t>(off);
    // With 10 values, offset 8 and count 5, the end is min(10, 13) = 10, so two values are wanted.
    // With offset 12 the start is already beyond the end and the wanted list stays empty.
    size_t end = cnt < 0 ? vals.size() : std::min(vals.size(), start + static_cast<size_t>(cnt));
    std::vector<std::string> want;
    for (size_t i = start; i < end && start < vals.size(); i++) want.push_back(std::to_string(vals[i]));
    // Stops the test on a wrong length, because the loop below indexes the reply by the wanted
    // positions.
    ASSERT_EQ(r.elems.size(), want.size()) << round;
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(r.elems[i].str, want[i]) << round << " at " << i;
  }
}

}  // namespace
}  // namespace velk::test
