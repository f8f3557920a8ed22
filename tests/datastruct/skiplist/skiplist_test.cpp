/*
 * Tests the ordered list of scored members against a std::set of (score, member) pairs, which
 * sorts the same way: by score, then by member bytes. Tests apply a change to both and let
 * checkShape compare order, spans, score copies and back links. Ranks start at 1 and 0 means
 * absent. The later tests cover the batch walk done before writes, score and lex ranges, range
 * deletions, and a long random mix of operations. A score update or delete needs the member's
 * current score, so several tests keep a map from member to score beside the set.
 */
#include "datastruct/skiplist/skiplist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>

namespace velk::skiplist {
namespace {

using Model = std::set<std::pair<double, std::string>>;

std::vector<std::string> members(const SkipList& sl) {
  std::vector<std::string> out;
  // The header is not a member, so the walk starts at the node after it. Level 0 links every node.
  for (const SkipListNode* x = sl.Header->level(0).Forward; x; x = x->level(0).Forward) out.emplace_back(x->Ele);
  return out;
}

// Every link's span is the rank distance it covers and its score copy is
// the forward node's score; backward links mirror level 0; Tail and length
// agree.
void checkShape(const SkipList& sl, const Model& ref) {
  // Slot 0 is the header, so a node's index in this vector equals its rank.
  std::vector<const SkipListNode*> nodes = {sl.Header};
  for (const SkipListNode* x = sl.Header->level(0).Forward; x; x = x->level(0).Forward) nodes.push_back(x);
  ASSERT_EQ(nodes.size() - 1, ref.size());
  ASSERT_EQ(sl.Len(), ref.size());
  auto rankOf = [&](const SkipListNode* n) {
    for (size_t i = 0; i < nodes.size(); i++)
      if (nodes[i] == n) return i;
    // A node missing from level 0 gets a value no span can match, so a link into it fails the
    // check below.
    return size_t(-1);
  };
  size_t i = 1;
  for (const auto& [score, ele] : ref) {
    ASSERT_EQ(nodes[i]->Ele, ele);
    ASSERT_EQ(nodes[i]->Score, score);
    // The first member points back to nothing, not to the header.
    ASSERT_EQ(nodes[i]->Backward, i == 1 ? nullptr : nodes[i - 1]);
    i++;
  }
  ASSERT_EQ(sl.Tail, ref.empty() ? nullptr : nodes.back());
  for (size_t r = 0; r < nodes.size(); r++) {
    // The header's links are read up to the list's level in use; other nodes carry their own
    // number of levels.
    int levels = r == 0 ? sl.level : nodes[r]->levels;
    for (int l = 0; l < levels; l++) {
      const SkipListNode* f = nodes[r]->level(l).Forward;
      if (f) {
        // A link from rank 2 to rank 5 must have span 3. Rank lookups add up these spans, so one
        // wrong span would shift the results that pass over it.
        ASSERT_EQ(nodes[r]->level(l).span, rankOf(f) - r) << "rank " << r << " level " << l;
        ASSERT_EQ(nodes[r]->level(l).score, f->Score) << "rank " << r << " level " << l;
      }
    }
  }
}

// With no members, even a range covering a wide span of scores does not match, and lookups by rank
// or by member report nothing.
TEST(SkipList, EmptyList) {
  SkipList sl = NewSkipList();
  EXPECT_EQ(sl.Len(), 0u);
  EXPECT_EQ(sl.Tail, nullptr);
  EXPECT_EQ(sl.level, 1);
  for (const ZrangeSpec& r : {ZrangeSpec{0, 0, false, false}, ZrangeSpec{-1e9, 1e9, false, false}})
    EXPECT_FALSE(sl.IsInRange(r));
  EXPECT_EQ(sl.GetElementByRank(1), nullptr);
  EXPECT_EQ(sl.GetRank(1, "a"), 0u);
  EXPECT_FALSE(sl.Delete(1, "a"));
}

// Every member's node comes out once, in address order; the list is left
// empty and usable, and the nodes are the caller's to free.
TEST(SkipList, TakeNodesInAddressOrderListsEveryMember) {
  for (int n : {0, 1, 2000}) {
    SCOPED_TRACE(n);
    SkipList sl = NewSkipList();
    std::mt19937 rng(11);
    Model ref;
    for (int i = 0; i < n; i++) {
      // With 97 possible scores, the largest round has many ties, so address order, rank order and
      // insertion order all differ in general.
      const double score = double(rng() % 97);
      const std::string ele = "m" + std::to_string(i);
      sl.Insert(score, ele);
      ref.insert({score, ele});
    }
    std::vector<SkipListNode*> expected;
    for (SkipListNode* x = sl.Header->level(0).Forward; x; x = x->level(0).Forward) expected.push_back(x);
    std::sort(expected.begin(), expected.end(), std::less<>());
    std::vector<SkipListNode*> out;
    ASSERT_TRUE(sl.TakeNodesInAddressOrder(&out));
    EXPECT_EQ(out, expected);
    for (SkipListNode* x : out) FreeSkipListNode(x);
    // A fatal check inside a helper leaves just the helper, so the macro is needed to stop the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(checkShape(sl, {}));
    EXPECT_EQ(sl.level, 1);
    EXPECT_EQ(sl.GetRank(1, "m1"), 0u);
    // Inserted out of order to show that the emptied list still sorts.
    sl.Insert(3, "x");
    sl.Insert(1, "y");
    ASSERT_NO_FATAL_FAILURE(checkShape(sl, {{1, "y"}, {3, "x"}}));
  }
}

// Ties are broken by unsigned byte comparison: "a" comes before "ab", and the 0xff byte comes
// last, which signed characters would put first.
TEST(SkipList, EqualScoresInByteOrder) {
  SkipList sl;
  sl.Insert(1, "b");
  sl.Insert(1, "a");
  sl.Insert(1, "ab");
  sl.Insert(0, "z");
  sl.Insert(1, std::string("\xff", 1));
  EXPECT_EQ(members(sl), (std::vector<std::string>{"z", "a", "ab", "b", "\xff"}));
  EXPECT_EQ(sl.GetRank(0, "z"), 1u);
  EXPECT_EQ(sl.GetRank(1, "ab"), 3u);
  EXPECT_EQ(sl.GetRank(1, "nope"), 0u);
  EXPECT_EQ(sl.GetElementByRank(4)->Ele, "b");
  // The list has five members, so rank 6 is past the end and gives null.
  EXPECT_EQ(sl.GetElementByRank(6), nullptr);
}

// Each node keeps its own copy of the member bytes (empty, NUL and high
// bytes, short and long): the caller's buffer is overwritten after every
// call, and the bytes survive moves, ties on one score and a copy.
TEST(SkipList, NodesOwnTheirMemberBytes) {
  // Covers the empty name, embedded NULs, high bytes and neighbouring lengths. All share score 5
  // at first, so their order rests on the bytes alone.
  const std::vector<std::string> names = {"",
                                          std::string("\0", 1),
                                          std::string("a\0b", 3),
                                          "\xff\xfe",
                                          std::string(15, 'x'),
                                          std::string(16, 'x'),
                                          std::string(17, 'x'),
                                          std::string(1000, 'y') + "z"};
  SkipList sl;
  Model ref;
  std::string buf;
  for (const std::string& n : names) {
    buf = n;
    sl.Insert(5, buf);
    // Overwrites the bytes just passed in; a node that kept a view of the buffer would now show
    // "#" characters.
    buf.assign(buf.size(), '#');
    ref.insert({5, n});
  }
  checkShape(sl, ref);
  for (size_t i = 0; i < names.size(); i++) {
    // Odd entries go to the front at 1 and even ones to the back at 9, on either side of those
    // still at 5.
    const double to = i % 2 ? 1.0 : 9.0;
    buf = names[i];
    SkipListNode* n = sl.UpdateScore(5, buf, to);
    buf.assign(buf.size(), '#');
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->Ele, names[i]);
    ref.erase({5, names[i]});
    ref.insert({to, names[i]});
    checkShape(sl, ref);
  }
  SkipList copy = sl.Copy();
  // Drops the original's contents before the copy is examined, so a copy that shared nodes with it
  // would fail.
  sl = SkipList();
  checkShape(copy, ref);
  for (size_t i = 0; i < names.size(); i++) EXPECT_TRUE(copy.Delete(i % 2 ? 1.0 : 9.0, names[i])) << i;
  EXPECT_EQ(copy.Len(), 0u);
}

TEST(SkipList, UpdateScoreKeepsOrMovesNode) {
  SkipList sl;
  sl.Insert(1, "a");
  SkipListNode* b = sl.Insert(2, "b");
  sl.Insert(3, "c");
  // 2.5 still lies between 1 and 3, so the rank holds and the same node must come back.
  EXPECT_EQ(sl.UpdateScore(2, "b", 2.5), b);
  EXPECT_EQ(b->Score, 2.5);
  // Now "b" ties with "c" at 3 and stays ahead by byte order. The checks go through the returned
  // pointer, which is the one to use after an update.
  SkipListNode* moved = sl.UpdateScore(2.5, "b", 3);
  EXPECT_NE(moved, nullptr);
  EXPECT_EQ(moved->Score, 3);
  EXPECT_EQ(members(sl), (std::vector<std::string>{"a", "b", "c"}));
  sl.UpdateScore(3, "b", 10);
  EXPECT_EQ(members(sl), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(sl.GetRank(10, "b"), 3u);
  // The member exists at 10, not 7. A wrong current score finds nothing and must change nothing.
  EXPECT_EQ(sl.UpdateScore(7, "b", 1), nullptr);
}

// A score change that keeps the rank updates the node where it is; every
// link into it carries the new score, so later walks by the new score find it.
TEST(SkipList, InPlaceUpdatesKeepLinksInStep) {
  SkipList sl;
  Model ref;
  std::vector<SkipListNode*> nodes;
  for (int i = 0; i < 2000; i++) {
    std::string m = "m" + std::to_string(i);
    nodes.push_back(sl.Insert(10.0 * i, m));
    ref.insert({10.0 * i, m});
  }
  for (int i = 0; i < 2000; i++) {
    std::string m = "m" + std::to_string(i);
    // Scores are 10 apart, so adding 3 cannot pass a neighbour: 20 becomes 23 while the next is
    // still 30. Getting the same pointer back shows that the node was not replaced.
    ASSERT_EQ(sl.UpdateScore(10.0 * i, m, 10.0 * i + 3), nodes[size_t(i)]);
    ref.erase({10.0 * i, m});
    ref.insert({10.0 * i + 3, m});
  }
  checkShape(sl, ref);
  if (HasFatalFailure()) return;
  for (int i = 0; i < 2000; i++) ASSERT_EQ(sl.GetRank(10.0 * i + 3, "m" + std::to_string(i)), uint64_t(i) + 1);
  // "m1" is now at 13. A link still carrying its old score 10 would look below 10.5, and a search
  // reading that copy would step past the node.
  EXPECT_EQ(sl.FirstInRange({10.5, 1e9, false, false})->Ele, "m1");
  for (int i = 0; i < 2000; i += 2) {
    // Delete has to find the member by its new score, then repair the spans of the links around
    // it.
    ASSERT_TRUE(sl.Delete(10.0 * i + 3, "m" + std::to_string(i)));
    ref.erase({10.0 * i + 3, "m" + std::to_string(i)});
  }
  checkShape(sl, ref);
}

// Moves of every reach: to the neighbour's place, past it, to either end,
// onto a tied score; the shape is checked after each move.
TEST(SkipList, UpdateScoreMovesKeepShape) {
  std::mt19937 rng(7);
  SkipList sl;
  Model ref;
  std::map<std::string, double> scores;
  for (int i = 0; i < 120; i++) {
    std::string m = "m" + std::to_string(i);
    double s = double(rng() % 100);
    sl.Insert(s, m);
    ref.insert({s, m});
    scores[m] = s;
  }
  for (int step = 0; step < 1200; step++) {
    auto it = std::next(scores.begin(), long(rng() % scores.size()));
    const double cur = it->second;
    double s;
    // Cycles through the four kinds of move so that each gets 300 of the 1200 steps. The step
    // number in the end scores sends each such move further out than earlier ones in the same
    // direction.
    switch (step % 4) {
      case 0: s = cur + 1; break;                  // next to it, or over a few
      case 1: s = cur - 0.5; break;                // just before
      case 2: s = rng() % 2 ? -1.0 - step : 1000.0 + step; break;  // an end
      default: s = double(rng() % 100);            // anywhere, ties included
    }
    // A draw that equals the current score is no move, so it is skipped.
    if (s == cur) continue;
    SkipListNode* n = sl.UpdateScore(cur, it->first, s);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->Ele, it->first);
    ref.erase({cur, it->first});
    ref.insert({s, it->first});
    it->second = s;
    checkShape(sl, ref);
    if (HasFatalFailure()) return;
    // The set's iterator distance counts from 0, so 1 is added to compare it with a rank.
    ASSERT_EQ(sl.GetRank(s, it->first), uint64_t(std::distance(ref.begin(), ref.find({s, it->first}))) + 1);
  }
}

// The batch walk reads only: members present at their score, absent ones,
// stale scores for a member that is listed elsewhere, ties, both ends, NaN,
// more probes than it takes, an empty list and none at all.
TEST(SkipList, PrefetchPlacesChangesNothing) {
  std::mt19937 rng(11);
  SkipList sl, empty;
  Model ref;
  for (int i = 0; i < 600; i++) {
    std::string m = "m" + std::to_string(i);
    double s = double(rng() % 40);
    sl.Insert(s, m);
    ref.insert({s, m});
  }
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::vector<std::string> names;
  // The list holds m0 to m599, so names drawn from 600 to 699 are absent.
  for (int i = 0; i < 60; i++) names.push_back("m" + std::to_string(rng() % 700));
  std::vector<PlaceProbe> probes;
  for (size_t i = 0; i < names.size(); i++) {
    // Members get one of six scores in turn: a random one, both infinities, NaN, one above the
    // highest score of 39, and one below the lowest of 0. Most do not fit the member, and the walk
    // has to cope with that.
    const double scores[] = {double(rng() % 40), -inf, inf, nan, 39.5, -1};
    probes.push_back({&sl, scores[i % 6], names[i], i % 3 != 0});
  }
  // Adds probes with exact scores, mixed with probes into the empty list, so that one batch spans
  // two lists.
  for (const auto& [score, ele] : ref) {
    if (probes.size() % 5 == 0) probes.push_back({&sl, score, ele, true});
    probes.push_back({&empty, score, ele, probes.size() % 2 == 0});
    if (probes.size() > 200) break;
  }
  // A probe may have no list at all.
  probes.push_back({nullptr, 1, "m1", true});
  const int levels = sl.level;
  // Starts a batch every 7 probes and asks for up to 5 more than the limit, so batches overlap,
  // their first probe varies, and the count exceeds what one call takes.
  for (size_t from = 0; from < probes.size(); from += 7)
    PrefetchPlaces(probes.data() + from, std::min<size_t>(kMaxPlaceProbes + 5, probes.size() - from));
  PrefetchPlaces(probes.data(), 0);
  EXPECT_EQ(sl.level, levels);
  checkShape(sl, ref);
  checkShape(empty, {});
  EXPECT_EQ(empty.level, 1);
}

// Writes after a walk leave a sound list when it changed in between:
// other members moved over the walked places or away, ties on the score,
// members added, members freed, writes out of walk order.
TEST(SkipList, WritesAfterAWalkKeepTheListSound) {
  std::mt19937 rng(5);
  SkipList sl;
  Model ref;
  std::map<std::string, double> scores;
  // Picks from the current members, so a member may be chosen more than once in a round.
  auto pick = [&] { return std::next(scores.begin(), long(rng() % scores.size())); };
  auto move = [&](std::map<std::string, double>::iterator it, double s) {
    if (s == it->second) return;
    // This assertion leaves the lambda alone; callers test HasFatalFailure afterwards to stop the
    // test itself.
    ASSERT_NE(sl.UpdateScore(it->second, it->first, s), nullptr);
    ref.erase({it->second, it->first});
    ref.insert({s, it->first});
    it->second = s;
  };
  for (int i = 0; i < 600; i++) {
    std::string m = "m" + std::to_string(i);
    scores[m] = double(rng() % 60);
    sl.Insert(scores[m], m);
    ref.insert({scores[m], m});
  }
  int added = 0;
  for (int round = 0; round < 48; round++) {
    struct Write {
      std::string member;
      double score;
    };
    std::vector<Write> plan;
    std::vector<PlaceProbe> probes;
    for (int j = 0; j < 15; j++) {
      auto it = pick();
      plan.push_back({it->first, double(rng() % 60)});
      // Each planned move gets two probes: the member's present place, flagged true, and the place
      // it will move to, flagged false. A new member gets just the second kind.
      probes.push_back({&sl, it->second, it->first, true});
      probes.push_back({&sl, plan.back().score, it->first, false});
    }
    plan.push_back({"new" + std::to_string(added++), double(rng() % 60)});
    probes.push_back({&sl, plan.back().score, plan.back().member, false});
    PrefetchPlaces(probes.data(), probes.size());
    // Rounds 0, 4, 8 and so on change nothing between the walk and the writes, so they cover the
    // undisturbed case.
    switch (round % 4) {
      case 1:  // moves the walk did not see, onto and off its places
        for (int j = 0; j < 20; j++) {
          move(pick(), double(rng() % 60));
          if (HasFatalFailure()) return;
        }
        break;
      case 2: {  // a member freed: the one just before a new place
        // Finds where the first planned write will land and steps back to the node before it. If
        // that place is at the very front, the first member is taken instead. Deleting it frees a
        // node the walk may have passed just before the write.
        auto pos = ref.lower_bound({plan.front().score, plan.front().member});
        if (pos != ref.begin()) pos--;
        auto it = scores.find(pos->second);
        ASSERT_TRUE(sl.Delete(it->second, it->first));
        ref.erase({it->second, it->first});
        scores.erase(it);
        break;
      }
      case 3:
        std::reverse(plan.begin(), plan.end());
        break;
    }
    for (const Write& w : plan) {
      // The score is looked up again here because the member may have moved, or been deleted,
      // since the walk. A deleted one is no longer in the map and is inserted afresh below.
      auto it = scores.find(w.member);
      if (it != scores.end()) {
        move(it, w.score);
        if (HasFatalFailure()) return;
        continue;
      }
      sl.Insert(w.score, w.member);
      scores[w.member] = w.score;
      ref.insert({w.score, w.member});
    }
    checkShape(sl, ref);
    if (HasFatalFailure()) return;
  }
}

TEST(SkipList, ScoreRanges) {
  SkipList sl;
  for (int i = 1; i <= 9; i++) sl.Insert(i, std::to_string(i));
  struct Case {
    ZrangeSpec r;
    bool in;
    const char* first;
    const char* last;
  };
  // Each range gives its two ends, then whether each end is excluded. (2, 4) with both excluded
  // leaves just 3. For 4.1 to 4.9, IsInRange is true although no member lies inside: it compares
  // the range with the lowest and highest scores alone, so callers still have to check the first
  // and last lookups for null.
  std::vector<Case> cases = {
      {{5, 5, false, false}, true, "5", "5"},
      {{5, 5, true, false}, false, nullptr, nullptr},
      {{5, 5, false, true}, false, nullptr, nullptr},
      {{6, 5, false, false}, false, nullptr, nullptr},
      {{2, 4, true, true}, true, "3", "3"},
      {{4.1, 4.9, false, false}, true, nullptr, nullptr},
      {{9, 100, true, false}, false, nullptr, nullptr},
      {{-5, 1, false, true}, false, nullptr, nullptr},
      {{-5, 100, false, false}, true, "1", "9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sl.IsInRange(c.r), c.in) << c.r.Min << " " << c.r.Max;
    const SkipListNode* f = sl.FirstInRange(c.r);
    const SkipListNode* l = sl.LastInRange(c.r);
    if (c.first) {
      ASSERT_NE(f, nullptr);
      ASSERT_NE(l, nullptr);
      EXPECT_EQ(f->Ele, c.first);
      EXPECT_EQ(l->Ele, c.last);
    } else {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(l, nullptr);
    }
  }
}

TEST(SkipList, LexRangesWithInfinities) {
  std::string mn(MinString), mx(MaxString);
  SkipList sl;
  // Members whose bytes are the sentinel texts are ordinary members.
  for (const char* m : {"a", "b", "c", "maxstring", "minstring", "x"}) sl.Insert(0, m);
  // The last two fields, -1 and 1, are what make these ends infinite. The texts alone do not, as
  // the plain bounds further down show.
  ZLexRangeSpec all{mn, mx, true, true, -1, 1};
  std::vector<std::string> inside;
  // The walk does not stop at the range's end by itself, so each member is tested against both
  // bounds.
  for (const SkipListNode* x = sl.FirstInLexRange(all); x; x = x->level(0).Forward)
    if (ZslLexValueLteMax(x->Ele, all) && ZslLexValueGteMin(x->Ele, all)) inside.emplace_back(x->Ele);
  EXPECT_EQ(inside, (std::vector<std::string>{"a", "b", "c", "maxstring", "minstring", "x"}));
  EXPECT_EQ(sl.LastInLexRange(all)->Ele, "x");
  // Minus infinity as the upper end, or plus infinity as the lower, leaves nothing inside.
  EXPECT_FALSE(sl.IsInLexRange({mx, mn, true, true, 1, -1}));
  EXPECT_FALSE(sl.IsInLexRange({mn, mn, true, true, -1, -1}));
  // Bound texts equal to the sentinels' are plain bounds.
  EXPECT_EQ(sl.FirstInLexRange({mx, mn, false, false})->Ele, "maxstring");
  // Here the texts sort as ordinary bytes, "maxstring" before "minstring", so the range runs from
  // one to the other and its last member is "minstring".
  EXPECT_EQ(sl.LastInLexRange({mx, mn, false, false})->Ele, "minstring");
  EXPECT_EQ(sl.FirstInLexRange({"b", "c", true, false})->Ele, "c");
  EXPECT_EQ(sl.LastInLexRange({"a", "c", false, true})->Ele, "b");
  // Two equal sentinels compare as -1, not 0, so this comparison must not be used to test for
  // equality.
  EXPECT_EQ(Bytescmplex(mn, mn), -1);
  EXPECT_EQ(Bytescmplex(mx, mx), -1);
  // Member texts compare as bytes against every bound; the infinite bounds
  // hold everything, or (as the wrong end) nothing.
  EXPECT_FALSE(ZslLexValueGteMin(mx, {"zzz", "zzz", false, false}));
  EXPECT_TRUE(ZslLexValueLteMax(mx, {"a", "zzz", false, false}));
  EXPECT_TRUE(ZslLexValueGteMin(mn, {"", "z", false, false}));
  EXPECT_TRUE(ZslLexValueGteMin(mn, all));
  EXPECT_TRUE(ZslLexValueLteMax(mx, all));
  EXPECT_FALSE(ZslLexValueGteMin("zzz", {mx, mx, true, true, 1, 1}));
  EXPECT_FALSE(ZslLexValueLteMax("", {mn, mn, true, true, -1, -1}));
}

TEST(SkipList, DeleteRangesUpdateDict) {
  auto build = [](std::set<std::string>* dict) {
    SkipList sl;
    for (int i = 0; i < 100; i++) {
      std::string m = "m" + std::to_string(100 + i);
      // Integer division puts ten members on each score from 0 to 9: m100 to m109 at 0, and so on.
      // Scores rise with the names, so the list is also in byte order, as the lex deletion below
      // needs.
      sl.Insert(i / 10, m);
      dict->insert(m);
    }
    return sl;
  };
  std::set<std::string> dict;
  // Called with each removed member so that the companion set stays in step; the view is copied
  // into a string for the lookup.
  auto drop = [&dict](std::string_view m) { dict.erase(std::string(m)); };
  SkipList sl = build(&dict);
  // The upper end is excluded, so scores 2 and 3 go, ten members each, and 80 remain.
  EXPECT_EQ(sl.DeleteRangeByScore({2, 4, false, true}, drop), 20u);
  EXPECT_EQ(dict.size(), 80u);
  EXPECT_EQ(dict.count("m120"), 0u);
  EXPECT_EQ(sl.DeleteRangeByScore({20, 40, false, false}, drop), 0u);
  // The lower end is excluded and the upper included: m151 to m160 are ten members, leaving 70.
  EXPECT_EQ(sl.DeleteRangeByLex({"m150", "m160", true, false}, drop), 10u);
  EXPECT_EQ(dict.count("m150"), 1u);
  EXPECT_EQ(dict.count("m160"), 0u);
  // Ranks are inclusive at both ends and start at 1, so m100 to m104 go and 65 are left for the
  // last call.
  EXPECT_EQ(sl.DeleteRangeByRank(1, 5, drop), 5u);
  EXPECT_EQ(sl.GetElementByRank(1)->Ele, "m105");
  EXPECT_EQ(sl.DeleteRangeByRank(1, sl.Len(), drop), 65u);
  EXPECT_EQ(sl.Len(), 0u);
  EXPECT_TRUE(dict.empty());
  EXPECT_EQ(sl.Tail, nullptr);
  EXPECT_EQ(sl.level, 1);
}

// Over scores that differ, members are not in byte order: a lex search must
// land where the bottom level's order puts it, whatever levels the nodes
// drew, so every server holding the set finds and removes the same members.
TEST(SkipList, LexRangesOverMixedScoresIgnoreLevels) {
  std::mt19937_64 rng(90);
  Model ref;
  // Random names under five scores break byte order: a member at score 0 may sort after one at
  // score 1. Repeated pairs collapse in the set, so it may hold fewer than 200.
  for (int i = 0; i < 200; i++) ref.insert({double(rng() % 5), "m" + std::to_string(rng() % 1000)});
  const ZLexRangeSpec ranges[] = {{"m3", "m6", true, false}, {"m5", "m55", false, false}, {"m", "m9", true, true},
                                  {"m0", "m00", true, true}, {"m999", "n", true, true}};
  for (const ZLexRangeSpec& r : ranges) {
    // The oracle walks the bottom level.
    std::vector<std::pair<double, std::string>> order(ref.begin(), ref.end());
    // The expected first match is the earliest member that reaches the lower bound, even if later
    // ones fall below it again.
    size_t first = 0;
    while (first < order.size() && !ZslLexValueGteMin(order[first].second, r)) first++;
    // Deletion covers the unbroken stretch from there up to the first member over the upper bound.
    size_t past = first;
    while (past < order.size() && ZslLexValueLteMax(order[past].second, r)) past++;
    // The last match is found from the front too: it is the member before the first one over the
    // upper bound, not the highest member that would fit.
    size_t last = 0;
    while (last < order.size() && ZslLexValueLteMax(order[last].second, r)) last++;
    // Mirrors the quick test on both ends of the list: the last member must reach the lower bound
    // and the first must not exceed the upper one. If that fails, both lookups are expected to
    // return null.
    const bool any = ZslLexValueGteMin(order.back().second, r) && ZslLexValueLteMax(order.front().second, r);
    // Builds the same list eight times, since node levels are drawn anew and the answers must not
    // depend on them.
    for (int copy = 0; copy < 8; copy++) {
      SkipList sl;
      for (const auto& [score, ele] : ref) sl.Insert(score, ele);
      const SkipListNode* f = sl.FirstInLexRange(r);
      const SkipListNode* l = sl.LastInLexRange(r);
      // The member found must also satisfy the other bound; otherwise the lookup returns null
      // rather than a later match.
      const bool firstFound = any && first < order.size() && ZslLexValueLteMax(order[first].second, r);
      const bool lastFound = any && last > 0 && ZslLexValueGteMin(order[last - 1].second, r);
      ASSERT_EQ(f != nullptr, firstFound) << r.Min;
      if (f) {
        EXPECT_EQ(f->Ele, order[first].second) << r.Min;
      }
      ASSERT_EQ(l != nullptr, lastFound) << r.Min;
      if (l) {
        EXPECT_EQ(l->Ele, order[last - 1].second) << r.Min;
      }
      Model left = ref;
      for (size_t k = first; k < past; k++) left.erase(order[k]);
      // No callback is passed, which is allowed when nothing has to be kept in step.
      EXPECT_EQ(sl.DeleteRangeByLex(r, nullptr), past - first) << r.Min;
      checkShape(sl, left);
    }
  }
}

// Random inserts, deletes, score updates and range deletions checked against
// an ordered set, with spans verified after each batch.
TEST(SkipList, MatchesModel) {
  std::mt19937 rng(1);
  SkipList sl;
  Model ref;
  std::map<std::string, double> scores;
  // With 500 possible names over 6000 steps, members are inserted, removed and inserted again many
  // times.
  auto randomMember = [&] { return "k" + std::to_string(rng() % 500); };
  for (int step = 0; step < 6000; step++) {
    std::string m = randomMember();
    double s = double(rng() % 50);
    auto it = scores.find(m);
    switch (rng() % 6) {
      case 0:
      case 1:
        if (it == scores.end()) {
          sl.Insert(s, m);
          ref.insert({s, m});
          scores[m] = s;
        }
        break;
      case 2:
        if (it != scores.end()) {
          ASSERT_TRUE(sl.Delete(it->second, m));
          ref.erase({it->second, m});
          scores.erase(it);
        } else {
          // Deleting an absent member must report false and leave the list as it was.
          ASSERT_FALSE(sl.Delete(s, m));
        }
        break;
      case 3:
        if (it != scores.end()) {
          // The new score may equal the old one, in which case the node must still be returned.
          SkipListNode* n = sl.UpdateScore(it->second, m, s);
          ASSERT_EQ(n->Ele, m);
          ASSERT_EQ(n->Score, s);
          ref.erase({it->second, m});
          ref.insert({s, m});
          it->second = s;
        }
        break;
      case 4: {
        // An absent member has rank 0, which cannot clash with a real rank because those start at
        // 1.
        uint64_t rank = it == scores.end() ? 0 : uint64_t(std::distance(ref.begin(), ref.find({it->second, m}))) + 1;
        ASSERT_EQ(sl.GetRank(it == scores.end() ? s : it->second, m), rank);
        if (!ref.empty()) {
          uint64_t r = 1 + rng() % ref.size();
          ASSERT_EQ(sl.GetElementByRank(r)->Ele, std::next(ref.begin(), long(r - 1))->second);
        }
        break;
      }
      default:
        // Range deletion runs on about one in 20 of these draws, so the list has time to fill
        // again. The two ends are drawn independently, so reversed ranges occur and must delete
        // nothing.
        if (rng() % 20 == 0) {
          ZrangeSpec r{double(rng() % 50), double(rng() % 50), bool(rng() % 2), bool(rng() % 2)};
          uint64_t want = 0;
          for (auto i = ref.begin(); i != ref.end();) {
            // Uses the list's own bound tests, so this checks which members are removed and how
            // many, not the meaning of a bound.
            if (ZslValueGteMin(i->first, r) && ZslValueLteMax(i->first, r)) {
              scores.erase(i->second);
              i = ref.erase(i);
              want++;
            } else {
              ++i;
            }
          }
          ASSERT_EQ(sl.DeleteRangeByScore(r, nullptr), want);
        }
    }
    if (step % 500 == 0) checkShape(sl, ref);
  }
  checkShape(sl, ref);
  // A copy has to reproduce the spans and back links too, not just the order of the members.
  SkipList copy = sl.Copy();
  checkShape(copy, ref);
  EXPECT_EQ(members(copy), members(sl));
}

}  // namespace
}  // namespace velk::skiplist
