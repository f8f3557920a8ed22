#include "datastruct/skiplist/skiplist.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <cstring>
#include <new>

#include "util/util.h"

namespace velk::skiplist {

namespace {

// Levels with a 1/4 chance each for one more.
int randomLevel() {
  int lvl = 1;
  while (true) {
    uint64_t r = util::RandUint64() >> 1;
    uint32_t x = uint32_t((r >> 32) & 0xFFFF);
    if (!(float(x) < 0.25f * 65535.0f)) break;
    lvl++;
  }
  return lvl < SKIPLIST_MAX_LEVEL ? lvl : SKIPLIST_MAX_LEVEL;
}

// Byte order of members, eight bytes a step without a library call.
[[gnu::always_inline]] inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

[[gnu::always_inline]] inline bool eleLess(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const uint64_t x = load8(a.data() + k), y = load8(b.data() + k);
    if (x != y) return x < y;
  }
  for (; k < n; k++) {
    if (a[k] != b[k]) return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]);
  }
  return a.size() < b.size();
}

bool eleEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t k = 0;
  for (; k + 8 <= a.size(); k += 8) {
    if (load8(a.data() + k) != load8(b.data() + k)) return false;
  }
  for (; k < a.size(); k++) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// A search for the place of (score, ele): the last node on each level
// that sorts before it, a link per step, so that two searches stepped in
// turn overlap their waits. A link's score copy decides; the forward node
// is read only on a tie.
struct Search {
  double score;
  std::string_view ele;
  SkipListNode** update;
  SkipListNode* x;
  size_t off;  // x->at(off) is the current link; 0 once done

  Search(SkipListNode* header, int top, double s, std::string_view e, SkipListNode** u)
      : score(s), ele(e), update(u), x(header), off(sizeof(Level) * size_t(top + 1)) {}

  bool done() const { return off == 0; }
  [[gnu::always_inline]] void step() {
    const Level& l = x->at(off);
    if (l.score < score || (l.score == score && l.Forward && eleLess(l.Forward->Ele, ele))) {
      x = l.Forward;
      // The levels below, and the node's score and member, follow l's line.
      __builtin_prefetch(&x->level(0));
      return;
    }
    update[off / sizeof(Level) - 1] = x;
    off -= sizeof(Level);
  }
};

void findPlace(SkipListNode* header, int top, double score, std::string_view ele, SkipListNode** update) {
  Search s(header, top, score, ele, update);
  while (!s.done()) s.step();
}

}  // namespace

SkipListNode* NewSkipListNode(int levels, double score, std::string_view ele) {
  const size_t below = sizeof(Level) * size_t(levels);
  char* mem = static_cast<char*>(::operator new(below + sizeof(SkipListNode) + ele.size()));
  char* bytes = mem + below + sizeof(SkipListNode);
  if (!ele.empty()) std::memcpy(bytes, ele.data(), ele.size());
  auto* n = new (mem + below) SkipListNode{score, std::string_view(bytes, ele.size()), nullptr, levels};
  for (int i = 0; i < levels; i++) new (&n->level(i)) Level{};
  return n;
}

void FreeSkipListNode(SkipListNode* n) {
  const size_t below = sizeof(Level) * size_t(n->levels);
  n->~SkipListNode();
  ::operator delete(reinterpret_cast<char*>(n) - below);
}

SkipList::SkipList() : Header(NewSkipListNode(SKIPLIST_MAX_LEVEL, 0, {})) {}

SkipList NewSkipList() { return SkipList(); }

namespace {

// Links on levels from this one up are held by few nodes, which every
// search reads: a walk there does not wait for lines.
constexpr int kHotLevel = 4;

// The lines a step to node x reads next: its link `off` bytes before it,
// the ones below down to level 0, and its score (a write checks it).
void prefetchNode(const SkipListNode* x, size_t off) {
  __builtin_prefetch(&x->at(off));
  __builtin_prefetch(&x->level(0));
  __builtin_prefetch(x);
}

// One probe's search, advanced by PrefetchPlaces until a step needs a line
// that may still be on its way.
struct Walk {
  const SkipListNode* x;
  const SkipListNode* tie;  // a node whose member, needed for a tie, is on its way
  double score;
  std::string_view ele;
  size_t off;  // x->at(off) is the current link; 0 once the place is found
  bool present;

  // False once nothing is left to fetch.
  bool advance() {
    if (off == 0) return afterPlace();
    const SkipListNode* y = x;
    size_t o = off;
    const double s = score;
    for (;;) {
      const Level& l = y->at(o);
      if (l.score < s) {
        y = l.Forward;
        if (o > kHotLevel * sizeof(Level)) continue;
        prefetchNode(y, o);
        x = y;
        off = o;
        return true;
      }
      if (l.score == s && l.Forward && tieBefore(l.Forward)) {
        if (l.Forward != tie) {
          // The member bytes follow the node.
          tie = l.Forward;
          __builtin_prefetch(tie);
          __builtin_prefetch(reinterpret_cast<const char*>(tie + 1) + ele.size());
          x = y;
          off = o;
          return true;
        }
        y = l.Forward;
        continue;
      }
      o -= sizeof(Level);
      if (o == 0) break;
    }
    x = y;
    off = 0;
    return atPlace();
  }

  // A tie moves on when the forward node's member sorts first; true, to wait
  // for its bytes, while they may still be on their way.
  bool tieBefore(const SkipListNode* f) const { return f != tie || eleLess(f->Ele, ele); }

  // The node after the place: its back link changes (or, when present, it
  // is the node itself and goes).
  bool atPlace() {
    const SkipListNode* f = x->level(0).Forward;
    __builtin_prefetch(x);
    if (!f) return false;
    __builtin_prefetch(f);
    if (present) __builtin_prefetch(&f->level(0));
    return present;
  }

  // A node that goes: its upper links and its successor's back link.
  bool afterPlace() {
    const SkipListNode* n = x->level(0).Forward;
    if (n->levels > 1) __builtin_prefetch(&n->level(n->levels - 1));
    if (const SkipListNode* next = n->level(0).Forward) __builtin_prefetch(next);
    return false;
  }
};

}  // namespace

void PrefetchPlaces(const PlaceProbe* probes, size_t n) {
  Walk w[kMaxPlaceProbes];
  size_t live = 0;
  for (size_t j = 0; j < n && live < kMaxPlaceProbes; j++) {
    const PlaceProbe& p = probes[j];
    if (!p.list || !p.list->Header) continue;
    w[live++] = {p.list->Header, nullptr, p.score, p.ele, sizeof(Level) * size_t(p.list->level), p.present};
  }
  while (live) {
    for (size_t j = 0; j < live;) {
      if (w[j].advance()) j++;
      else w[j] = w[--live];
    }
  }
}

SkipList::~SkipList() { release(); }

SkipList::SkipList(SkipList&& o) noexcept
    : Header(o.Header), Tail(o.Tail), length(o.length), level(o.level) {
  o.Header = nullptr;
  o.Tail = nullptr;
  o.length = 0;
}

SkipList& SkipList::operator=(SkipList&& o) noexcept {
  if (this != &o) {
    release();
    Header = o.Header;
    Tail = o.Tail;
    length = o.length;
    level = o.level;
    o.Header = o.Tail = nullptr;
    o.length = 0;
  }
  return *this;
}

void SkipList::release() {
  if (!Header) return;
  SkipListNode* x = Header->level(0).Forward;
  while (x) {
    SkipListNode* next = x->level(0).Forward;
    FreeSkipListNode(x);
    x = next;
  }
  FreeSkipListNode(Header);
  Header = nullptr;
}

bool SkipList::TakeNodesInAddressOrder(std::vector<SkipListNode*>* out) {
  try {
    out->reserve(length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (SkipListNode* x = Header->level(0).Forward; x; x = x->level(0).Forward) out->push_back(x);
  std::sort(out->begin(), out->end(), std::less<>());
  for (int i = 0; i < SKIPLIST_MAX_LEVEL; i++) Header->level(i) = Level{};
  Tail = nullptr;
  length = 0;
  level = 1;
  return true;
}

SkipListNode* SkipList::Insert(double score, std::string_view ele) {
  SkipListNode* update[SKIPLIST_MAX_LEVEL];
  findPlace(Header, level - 1, score, ele, update);
  SkipListNode* x = NewSkipListNode(randomLevel(), score, ele);
  linkNode(x, update);
  return x;
}

// Links x after update[i] on each of its levels. A link's span counts the
// nodes from update[i] up to x: those from update[i] to update[i - 1] are
// summed along level i - 1, which the search has just read.
void SkipList::linkNode(SkipListNode* x, SkipListNode** update) {
  const int lvl = x->levels;
  if (lvl > level) {
    for (int i = level; i < lvl; i++) {
      update[i] = Header;
      Header->level(i).span = length;
    }
    level = lvl;
  }
  uint64_t d = 0;  // nodes after update[i] up to and including update[0]
  for (int i = 0; i < lvl; i++) {
    if (i > 0) {
      for (const SkipListNode* y = update[i]; y != update[i - 1]; y = y->level(i - 1).Forward) d += y->level(i - 1).span;
    }
    Level& prev = update[i]->level(i);
    x->level(i) = {prev.Forward, prev.span - d, prev.score};
    prev = {x, d + 1, x->Score};
  }
  for (int i = lvl; i < level; i++) update[i]->level(i).span++;
  x->Backward = update[0] == Header ? nullptr : update[0];
  if (x->level(0).Forward) x->level(0).Forward->Backward = x;
  else Tail = x;
  length++;
}

void SkipList::deleteNode(SkipListNode* x, SkipListNode** update) {
  for (int i = 0; i < level; i++) {
    Level& prev = update[i]->level(i);
    if (prev.Forward == x) {
      const Level& own = x->level(i);
      prev = {own.Forward, prev.span + own.span - 1, own.score};
    } else {
      prev.span--;
    }
  }
  if (x->level(0).Forward) x->level(0).Forward->Backward = x->Backward;
  else Tail = x->Backward;
  while (level > 1 && Header->level(level - 1).Forward == nullptr) level--;
  length--;
}

bool SkipList::Delete(double score, std::string_view ele) {
  SkipListNode* update[SKIPLIST_MAX_LEVEL];
  findPlace(Header, level - 1, score, ele, update);
  SkipListNode* x = update[0]->level(0).Forward;
  if (!x || x->Score != score || !eleEqual(x->Ele, ele)) return false;
  deleteNode(x, update);
  FreeSkipListNode(x);
  return true;
}

SkipListNode* SkipList::UpdateScore(double cur, std::string_view ele, double newScore) {
  SkipListNode* del[SKIPLIST_MAX_LEVEL];
  SkipListNode* ins[SKIPLIST_MAX_LEVEL];
  Search a(Header, level - 1, cur, ele, del);
  Search b(Header, level - 1, newScore, ele, ins);
  while (!a.done() && !b.done()) {
    a.step();
    b.step();
  }
  while (!a.done()) a.step();
  while (!b.done()) b.step();
  SkipListNode* x = del[0]->level(0).Forward;
  if (!x || x->Score != cur || !eleEqual(x->Ele, ele)) return nullptr;  // caller broke its promise
  // The next node's score is x's link copy: no read of that node.
  const Level& next = x->level(0);
  if ((!x->Backward || x->Backward->Score < newScore) && (!next.Forward || next.score > newScore)) {
    x->Score = newScore;
    for (int i = 0; i < x->levels; i++) del[i]->level(i).score = newScore;
    return x;
  }
  // The new place was found with x still listed: where x is the
  // predecessor, its own predecessor takes over.
  for (int i = 0; i < x->levels; i++) {
    if (ins[i] == x) ins[i] = del[i];
  }
  deleteNode(x, del);
  x->Score = newScore;
  for (int i = 0; i < x->levels; i++) x->level(i) = Level{};
  linkNode(x, ins);
  return x;
}

uint64_t SkipList::GetRank(double score, std::string_view ele) const {
  uint64_t rank = 0;
  const SkipListNode* x = Header;
  for (int i = level - 1; i >= 0; i--) {
    while (const SkipListNode* f = x->level(i).Forward) {
      const double fs = x->level(i).score;
      if (!(fs < score || (fs == score && !eleLess(ele, f->Ele)))) break;
      rank += x->level(i).span;
      x = f;
    }
    if (x != Header && eleEqual(x->Ele, ele)) return rank;
  }
  return 0;
}

const SkipListNode* SkipList::GetElementByRank(uint64_t rank) const {
  uint64_t traversed = 0;
  SkipListNode* x = Header;
  for (int i = level - 1; i >= 0; i--) {
    while (x->level(i).Forward && traversed + x->level(i).span <= rank) {
      traversed += x->level(i).span;
      x = x->level(i).Forward;
    }
    if (traversed == rank) return x == Header ? nullptr : x;
  }
  return nullptr;
}

bool SkipList::IsInRange(const ZrangeSpec& r) const {
  if (zrangeEmpty(r)) return false;
  if (!Tail || !ZslValueGteMin(Tail->Score, r)) return false;
  const SkipListNode* first = Header->level(0).Forward;
  return first && ZslValueLteMax(first->Score, r);
}

namespace {

// The first node whose value passes `gteMin`, when it also passes `lteMax`.
template <typename GteMin, typename LteMax>
SkipListNode* firstWhere(const SkipList& sl, GteMin gteMin, LteMax lteMax, int levels) {
  SkipListNode* x = sl.Header;
  for (int i = levels - 1; i >= 0; i--) {
    while (x->level(i).Forward && !gteMin(x->level(i).Forward)) x = x->level(i).Forward;
  }
  x = x->level(0).Forward;
  return x && lteMax(x) ? x : nullptr;
}

// The last node whose value passes `lteMax`, when it also passes `gteMin`.
template <typename GteMin, typename LteMax>
SkipListNode* lastWhere(const SkipList& sl, GteMin gteMin, LteMax lteMax, int levels) {
  SkipListNode* x = sl.Header;
  for (int i = levels - 1; i >= 0; i--) {
    while (x->level(i).Forward && lteMax(x->level(i).Forward)) x = x->level(i).Forward;
  }
  return x != sl.Header && gteMin(x) ? x : nullptr;
}

// The levels a lex search may descend: members are in byte order only when
// every score is the same. Otherwise the search walks the bottom level, so
// where it lands depends on the order alone, never on the random levels.
int lexLevels(const SkipList& sl) {
  const SkipListNode* first = sl.Header->level(0).Forward;
  return first && first->Score == sl.Tail->Score ? sl.level : 1;
}

bool before(const SkipListNode* a, const SkipListNode* b) {
  return a->Score < b->Score || (a->Score == b->Score && eleLess(a->Ele, b->Ele));
}

}  // namespace

const SkipListNode* SkipList::FirstInRange(const ZrangeSpec& r) const {
  if (!IsInRange(r)) return nullptr;
  return firstWhere(
      *this, [&](const SkipListNode* n) { return ZslValueGteMin(n->Score, r); },
      [&](const SkipListNode* n) { return ZslValueLteMax(n->Score, r); }, level);
}

const SkipListNode* SkipList::LastInRange(const ZrangeSpec& r) const {
  if (!IsInRange(r)) return nullptr;
  return lastWhere(
      *this, [&](const SkipListNode* n) { return ZslValueGteMin(n->Score, r); },
      [&](const SkipListNode* n) { return ZslValueLteMax(n->Score, r); }, level);
}

bool SkipList::IsInLexRange(const ZLexRangeSpec& r) const {
  if (zlexrangeEmpty(r)) return false;
  if (!Tail || !ZslLexValueGteMin(Tail->Ele, r)) return false;
  const SkipListNode* first = Header->level(0).Forward;
  return first && ZslLexValueLteMax(first->Ele, r);
}

const SkipListNode* SkipList::FirstInLexRange(const ZLexRangeSpec& r) const {
  if (!IsInLexRange(r)) return nullptr;
  return firstWhere(
      *this, [&](const SkipListNode* n) { return ZslLexValueGteMin(n->Ele, r); },
      [&](const SkipListNode* n) { return ZslLexValueLteMax(n->Ele, r); }, lexLevels(*this));
}

const SkipListNode* SkipList::LastInLexRange(const ZLexRangeSpec& r) const {
  if (!IsInLexRange(r)) return nullptr;
  return lastWhere(
      *this, [&](const SkipListNode* n) { return ZslLexValueGteMin(n->Ele, r); },
      [&](const SkipListNode* n) { return ZslLexValueLteMax(n->Ele, r); }, lexLevels(*this));
}

uint64_t SkipList::DeleteRangeByScore(const ZrangeSpec& r, const DictDelete& dict) {
  SkipListNode* update[SKIPLIST_MAX_LEVEL];
  SkipListNode* x = Header;
  for (int i = level - 1; i >= 0; i--) {
    while (x->level(i).Forward && !ZslValueGteMin(x->level(i).score, r)) x = x->level(i).Forward;
    update[i] = x;
  }
  uint64_t removed = 0;
  x = x->level(0).Forward;
  while (x && ZslValueLteMax(x->Score, r)) {
    SkipListNode* next = x->level(0).Forward;
    deleteNode(x, update);
    if (dict) dict(x->Ele);
    FreeSkipListNode(x);
    removed++;
    x = next;
  }
  return removed;
}

uint64_t SkipList::DeleteRangeByLex(const ZLexRangeSpec& r, const DictDelete& dict) {
  SkipListNode* update[SKIPLIST_MAX_LEVEL];
  SkipListNode* x = Header;
  if (lexLevels(*this) == level) {
    for (int i = level - 1; i >= 0; i--) {
      while (x->level(i).Forward && !ZslLexValueGteMin(x->level(i).Forward->Ele, r)) x = x->level(i).Forward;
      update[i] = x;
    }
  } else {
    // The first member at or above min along the bottom level, then its
    // predecessors on every level by the list's own order.
    while (x->level(0).Forward && !ZslLexValueGteMin(x->level(0).Forward->Ele, r)) x = x->level(0).Forward;
    const SkipListNode* first = x->level(0).Forward;
    if (!first) return 0;
    x = Header;
    for (int i = level - 1; i >= 0; i--) {
      while (x->level(i).Forward && before(x->level(i).Forward, first)) x = x->level(i).Forward;
      update[i] = x;
    }
  }
  uint64_t removed = 0;
  x = x->level(0).Forward;
  while (x && ZslLexValueLteMax(x->Ele, r)) {
    SkipListNode* next = x->level(0).Forward;
    deleteNode(x, update);
    if (dict) dict(x->Ele);
    FreeSkipListNode(x);
    removed++;
    x = next;
  }
  return removed;
}

uint64_t SkipList::DeleteRangeByRank(uint64_t start, uint64_t end, const DictDelete& dict) {
  SkipListNode* update[SKIPLIST_MAX_LEVEL];
  uint64_t traversed = 0, removed = 0;
  SkipListNode* x = Header;
  for (int i = level - 1; i >= 0; i--) {
    while (x->level(i).Forward && traversed + x->level(i).span < start) {
      traversed += x->level(i).span;
      x = x->level(i).Forward;
    }
    update[i] = x;
  }
  traversed++;
  x = x->level(0).Forward;
  while (x && traversed <= end) {
    SkipListNode* next = x->level(0).Forward;
    deleteNode(x, update);
    if (dict) dict(x->Ele);
    FreeSkipListNode(x);
    removed++;
    traversed++;
    x = next;
  }
  return removed;
}

SkipList SkipList::Copy() const {
  SkipList c;
  for (const SkipListNode* x = Header->level(0).Forward; x; x = x->level(0).Forward) c.Insert(x->Score, x->Ele);
  return c;
}

}  // namespace velk::skiplist
