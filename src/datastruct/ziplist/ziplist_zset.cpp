// Sorted-set range searches and random pairs over a ziplist whose entries
// alternate member (or field) and score (or value).
#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

#include "datastruct/ziplist/ziplist.h"
#include "util/util.h"

namespace velk::ziplist {

namespace {

// A ziplist that breaks the pair layout is a fatal internal error; callers
// above may catch it where a script runs.
[[noreturn]] void fatal(const char* msg) { throw std::logic_error(msg); }

// A non-negative 63-bit draw from the process's shared generator.
uint64_t draw() { return util::RandUint64() >> 1; }

// Fills an entry place from a value: Sval for strings, Lval for integers,
// leaving the other field as the caller set it.
void fillOne(ZiplistEntry* e, const ZlValue& v) {
  if (v.isInt) e->Lval = v.lval;
  else e->Sval = v.sval;
}

// Fills both fields: Sval none for an integer, Lval -1 for a string.
void fillBoth(ZiplistEntry* e, const ZlValue& v) {
  if (v.isInt) {
    e->Sval.reset();
    e->Lval = v.lval;
  } else {
    e->Sval = v.sval;
    e->Lval = -1;
  }
}

// The whole text must parse, otherwise the score is 0: "1.5" gives 1.5 and "1.5x" gives 0.
// from_chars ignores the locale and reads "inf" as infinity.
double parseScore(std::string_view s) {
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return d;
}

}  // namespace

double ZipList::GetScore(int32_t sptr) const {
  if (sptr == -1) fatal("Ziplist.GetScore: sptr == -1");
  ZlRef r = GetRef(sptr);
  if (!r.ok) fatal("Ziplist.GetScore: zl.Get() return nil");
  return r.isInt ? double(r.lval) : parseScore(r.sval);
}

// Relies on ascending scores: the last entry is the highest score and entry 1 the lowest, so two
// comparisons rule out a range lying wholly above or below. True does not promise a match: scores
// 1 and 9 pass for the range 4 to 6.
bool ZipList::IsInRange(const ZrangeSpec& r) const {
  if (skiplist::zrangeEmpty(r)) return false;
  int32_t p = Index(-1);
  if (p == -1 || !skiplist::ZslValueGteMin(GetScore(p), r)) return false;
  p = Index(1);
  if (p == -1) fatal("ZipList.IsInRange: p == -1");
  return skiplist::ZslValueLteMax(GetScore(p), r);
}

// Gives the position of the member, not of its score, or -1 when nothing matches.
int32_t ZipList::FirstInRange(const ZrangeSpec& r) const {
  if (!IsInRange(r)) return -1;
  for (int32_t e = Index(0); e != -1;) {
    int32_t s = Next(e);
    if (s == -1) fatal("FirstInRange: sptr == -1");
    double score = GetScore(s);
    // The first score to reach the minimum decides: if it is already over the maximum, so are all
    // later ones.
    if (skiplist::ZslValueGteMin(score, r)) return skiplist::ZslValueLteMax(score, r) ? e : -1;
    e = Next(s);
  }
  return -1;
}

int32_t ZipList::LastInRange(const ZrangeSpec& r) const {
  if (!IsInRange(r)) return -1;
  // The last entry is a score, so the last member stands at -2.
  for (int32_t e = Index(-2); e != -1;) {
    int32_t s = Next(e);
    if (s == -1) fatal("LastInRange: sptr == -1");
    double score = GetScore(s);
    if (skiplist::ZslValueLteMax(score, r)) return skiplist::ZslValueGteMin(score, r) ? e : -1;
    // The entry before a member is the previous pair's score, and the one before that its member.
    // No score here means the head was reached.
    int32_t ps = Prev(e);
    if (ps == -1) return -1;
    e = Prev(ps);
    if (e == -1) fatal("LastInRange: eptr == -1");
  }
  return -1;
}

// Members stored as integers are compared by their decimal text, so that 10 sorts before 9 as it
// would as a string. A 64-bit value needs at most 20 characters, sign included. The view may point
// into the local buffer and must not outlive the call.
bool ZipList::lexTest(int32_t p, const ZLexRangeSpec& r, bool min, const char* what) const {
  ZlRef v = GetRef(p);
  if (!v.ok) fatal(what);
  char digits[24];
  std::string_view member = v.sval;
  if (v.isInt) {
    auto res = std::to_chars(digits, digits + sizeof(digits), v.lval);
    member = std::string_view(digits, size_t(res.ptr - digits));
  }
  return min ? skiplist::ZslLexValueGteMin(member, r) : skiplist::ZslLexValueLteMax(member, r);
}

bool ZipList::ZzlLexValueGteMin(int32_t p, const ZLexRangeSpec& r) const {
  return lexTest(p, r, true, "ZzlLexValueGteMin: zl.Get() return nil");
}

bool ZipList::ZzlLexValueLetMax(int32_t p, const ZLexRangeSpec& r) const {
  return lexTest(p, r, false, "ZzlLexValueLetMax: zl.Get() return nil");
}

// Works as IsInRange does, but on the members at both ends. It needs the members in lexicographic
// order, which a sorted set has when all scores are equal.
bool ZipList::IsInLexRange(const ZLexRangeSpec& r) const {
  if (skiplist::zlexrangeEmpty(r)) return false;
  int32_t p = Index(-2);
  if (p == -1 || !ZzlLexValueGteMin(p, r)) return false;
  p = Index(0);
  if (p == -1) fatal("IsInLexRange: p == -1");
  return ZzlLexValueLetMax(p, r);
}

int32_t ZipList::FirstInLexRange(const ZLexRangeSpec& r) const {
  if (!IsInLexRange(r)) return -1;
  for (int32_t e = Index(0); e != -1;) {
    // As with scores, the first member past the lower bound settles the search, since later
    // members sort after it.
    if (ZzlLexValueGteMin(e, r)) return ZzlLexValueLetMax(e, r) ? e : -1;
    int32_t s = Next(e);
    if (s == -1) fatal("FirstInLexRange: sptr == -1 ");
    e = Next(s);
  }
  return -1;
}

int32_t ZipList::LastInLexRange(const ZLexRangeSpec& r) const {
  if (!IsInLexRange(r)) return -1;
  for (int32_t e = Index(-2); e != -1;) {
    // Walking from the tail, the first member within the upper bound is the largest such; if it
    // misses the lower bound, every earlier one does too.
    if (ZzlLexValueLetMax(e, r)) return ZzlLexValueGteMin(e, r) ? e : -1;
    int32_t ps = Prev(e);
    if (ps == -1) return -1;
    e = Prev(ps);
    if (e == -1) fatal("LastInLexRange: eptr == -1 ");
  }
  return -1;
}

// The caller supplies the number of pairs, which must match the list. With 3 pairs and k = 2 the
// key is entry 4 and the value entry 5. A null val skips the value.
void ZipList::ZiplistRandomPair(uint64_t pairs, ZiplistEntry* key, ZiplistEntry* val) const {
  if (pairs == 0) fatal("ZipList.ZiplistRandomPair: total_count == 0");
  uint64_t k = draw() % pairs;
  int32_t p = Index(int32_t(2 * k));
  ZlValue kv = Get(p);
  if (!kv.ok) fatal("ZipList.ZiplistRandomPair: zl.Get() return nil");
  fillOne(key, kv);
  if (!val) return;
  ZlValue vv = Get(Next(p));
  if (!vv.ok) fatal("ZipList.ZiplistRandomPair: zl.Get() return nil");
  fillOne(val, vv);
}

// Draws with repetition, so a pair may be returned several times; keys, and vals when given, need
// count places.
void ZipList::ZiplistRandomPairs(uint32_t count, ZiplistEntry* keys, ZiplistEntry* vals) const {
  uint32_t pairs = countEntries() / 2;
  if (pairs == 0) fatal("ZiplistRandomPairs: total_size = 0");
  struct Pick {
    uint32_t index, order;
  };
  std::vector<Pick> picks(count);
  for (uint32_t i = 0; i < count; i++) picks[i] = {uint32_t(2 * (draw() % pairs)), i};
  // Sorting by index lets a single walk serve every pick, while `order` remembers the place each
  // was drawn for. Draws 4, 0, 4 sort to 0, 4, 4: the first pair goes to place 1, the third to
  // places 0 and 2.
  std::sort(picks.begin(), picks.end(), [](const Pick& a, const Pick& b) { return a.index < b.index; });
  uint32_t served = 0, index = 0;
  for (int32_t p = Index(0); p != -1 && served < count; index += 2) {
    int32_t vp = Next(p);
    ZlValue k = Get(p), v = Get(vp);
    if (!k.ok || !v.ok) fatal("ZiplistRandomPairs: zl.Get() return nil");
    // Equal picks are adjacent after the sort and are served together, before the walk moves on.
    for (; served < count && picks[served].index == index; served++) {
      fillBoth(&keys[picks[served].order], k);
      if (vals) fillBoth(&vals[picks[served].order], v);
    }
    p = Next(vp);
  }
}

// Picks distinct pairs in one pass and returns how many, at most the number of pairs; they come
// out in list order, not shuffled. An empty list gives 0.
uint32_t ZipList::RandomPairsUnique(uint32_t count, ZiplistEntry* keys, ZiplistEntry* vals) const {
  uint32_t pairs = countEntries() / 2;
  uint32_t n = std::min(count, pairs), remaining = n, picked = 0;
  int32_t p = Index(0);
  for (uint32_t i = 0; picked < n && p != -1; i++) {
    int32_t vp = Next(p);
    if (vp == -1) fatal("RandomPairsUnique ziplistNext");
    double u = util::RandFloat64();
    // Takes this pair with probability still needed over still left. For 2 out of 4 the first has
    // 2/4; the second then has 1/3 if the first was taken, 2/3 if not. When as many are needed as
    // are left the ratio is 1.
    if (u <= double(remaining) / double(pairs - i)) {
      ZlValue k = Get(p);
      if (!k.ok) fatal("RandomPairsUnique ziplistGet");
      fillBoth(&keys[picked], k);
      if (vals) {
        ZlValue v = Get(vp);
        if (!v.ok) fatal("RandomPairsUnique ziplistGet");
        fillBoth(&vals[picked], v);
      }
      remaining--;
      picked++;
    }
    p = Next(vp);
  }
  return picked;
}

}  // namespace velk::ziplist
