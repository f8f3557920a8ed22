#include "datastruct/skiplist/skiplist.h"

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

// List order: score, then member bytes. Whether a walk moves along link
// `l`: its forward node sorts before (score, ele). The link's copy of the
// score decides, so the forward node is read only on a tie.
bool moveOn(const Level& l, double score, std::string_view ele) {
  return l.Forward && (l.score < score || (l.score == score && l.Forward->Ele < ele));
}

// One search for the place of (score, ele): the last node on each level
// that sorts before it, with its rank, one link per step (two searches
// stepped in turn overlap their cache misses).
struct Search {
  double score;
  std::string_view ele;
  SkipListNode* x;
  int i;
  uint64_t r = 0;
  SkipListNode** update;
  uint64_t* rank;

  bool done() const { return i < 0; }
  void step() {
    const Level& l = x->level(i);
    if (moveOn(l, score, ele)) {
      r += l.span;
      x = l.Forward;
      // The levels below, and the node's score and member, follow l's line.
      __builtin_prefetch(&x->level(0));
      return;
    }
    update[i] = x;
    rank[i] = r;
    i--;
  }
};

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

// The lines a step at node x on level i reads: that link, the links below
// it and the node's own fields.
void prefetchNode(const SkipListNode* x, int i) {
  __builtin_prefetch(&x->level(i));
  __builtin_prefetch(&x->level(0));
  __builtin_prefetch(x);
}

// One probe's search, advanced a link at a time by PrefetchPlaces.
struct Walk {
  const SkipListNode* x;
  double score;
  std::string_view ele;
  int i;              // current level; below 0 once the place is found
  bool present;
  const SkipListNode* tie;  // a node whose member, needed for a tie, is on its way

  // Descends and moves until the next step needs a line that may still be
  // on its way; false once nothing is left to fetch.
  bool advance() {
    while (i >= 0) {
      const Level& l = x->level(i);
      if (l.Forward && l.score == score && l.Forward != tie) {
        // The member bytes follow the node.
        tie = l.Forward;
        const auto bytes = reinterpret_cast<uintptr_t>(tie) + sizeof(SkipListNode);
        __builtin_prefetch(tie);
        __builtin_prefetch(reinterpret_cast<const void*>(bytes + ele.size()));
        return true;
      }
      if (moveOn(l, score, ele)) {
        x = l.Forward;
        prefetchNode(x, i);
        return true;
      }
      if (--i < 0) return atPlace();
    }
    return afterPlace();
  }

  // The node after the place: its back link changes (or, when present, it
  // is the node itself).
  bool atPlace() {
    const SkipListNode* f = x->level(0).Forward;
    if (!f) return false;
    prefetchNode(f, 0);
    return present;
  }

  // A node that goes: its upper links and its successor's back link.
  bool afterPlace() {
    present = false;
    const SkipListNode* n = x->level(0).Forward;
    if (!n) return false;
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
    w[live++] = {p.list->Header, p.score, p.ele, p.list->level - 1, p.present, nullptr};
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

SkipListNode* SkipList::Insert(double score, std::string_view ele) {
  SkipListNode* update[SKIPLIST_MAX_LEVEL];
  uint64_t rank[SKIPLIST_MAX_LEVEL];
  Search s{score, ele, Header, level - 1, 0, update, rank};
  while (!s.done()) s.step();
  SkipListNode* x = NewSkipListNode(randomLevel(), score, ele);
  linkNode(x, update, rank);
  return x;
}

// Links x after update[i] on each of its levels; rank[i] is the rank of
// update[i] (0 for the header).
void SkipList::linkNode(SkipListNode* x, SkipListNode** update, uint64_t* rank) {
  const int lvl = x->levels;
  if (lvl > level) {
    for (int i = level; i < lvl; i++) {
      rank[i] = 0;
      update[i] = Header;
      Header->level(i).span = length;
    }
    level = lvl;
  }
  for (int i = 0; i < lvl; i++) {
    Level& prev = update[i]->level(i);
    x->level(i).Forward = prev.Forward;
    x->level(i).score = prev.score;
    x->level(i).span = prev.span - (rank[0] - rank[i]);
    prev.Forward = x;
    prev.score = x->Score;
    prev.span = (rank[0] - rank[i]) + 1;
  }
  for (int i = lvl; i < level; i++) update[i]->level(i).span++;
  x->Backward = update[0] == Header ? nullptr : update[0];
  if (x->level(0).Forward) x->level(0).Forward->Backward = x;
  else Tail = x;
  length++;
}

void SkipList::deleteNode(SkipListNode* x, SkipListNode** update) {
  for (int i = 0; i < level; i++) {
    if (update[i]->level(i).Forward == x) {
      update[i]->level(i).span += x->level(i).span - 1;
      update[i]->level(i).Forward = x->level(i).Forward;
      update[i]->level(i).score = x->level(i).score;
    } else {
      update[i]->level(i).span -= 1;
    }
  }
  if (x->level(0).Forward) x->level(0).Forward->Backward = x->Backward;
  else Tail = x->Backward;
  while (level > 1 && Header->level(level - 1).Forward == nullptr) level--;
  length--;
}

bool SkipList::Delete(double score, std::string_view ele) {
  SkipListNode* update[SKIPLIST_MAX_LEVEL];
  uint64_t rank[SKIPLIST_MAX_LEVEL];
  Search s{score, ele, Header, level - 1, 0, update, rank};
  while (!s.done()) s.step();
  SkipListNode* x = update[0]->level(0).Forward;
  if (!x || x->Score != score || x->Ele != ele) return false;
  deleteNode(x, update);
  FreeSkipListNode(x);
  return true;
}


SkipListNode* SkipList::UpdateScore(double cur, std::string_view ele, double newScore) {
  SkipListNode* del[SKIPLIST_MAX_LEVEL];
  SkipListNode* ins[SKIPLIST_MAX_LEVEL];
  uint64_t delRank[SKIPLIST_MAX_LEVEL];
  uint64_t insRank[SKIPLIST_MAX_LEVEL];
  Search a{cur, ele, Header, level - 1, 0, del, delRank};
  Search b{newScore, ele, Header, level - 1, 0, ins, insRank};
  while (!a.done() && !b.done()) {
    a.step();
    b.step();
  }
  while (!a.done()) a.step();
  while (!b.done()) b.step();
  SkipListNode* x = del[0]->level(0).Forward;
  if (!x || x->Score != cur || x->Ele != ele) return nullptr;  // caller broke its promise
  // The next node's score is x's link copy: no read of that node.
  const Level& next = x->level(0);
  if ((!x->Backward || x->Backward->Score < newScore) && (!next.Forward || next.score > newScore)) {
    x->Score = newScore;
    for (int i = 0; i < x->levels; i++) del[i]->level(i).score = newScore;
    return x;
  }
  // The new place was found with x still listed: where x is the
  // predecessor, its own predecessor takes over; nodes after x move up a rank.
  const uint64_t xRank = delRank[0] + 1;
  for (int i = 0; i < level; i++) {
    if (ins[i] == x) {
      ins[i] = del[i];
      insRank[i] = delRank[i];
    } else if (insRank[i] > xRank) {
      insRank[i]--;
    }
  }
  deleteNode(x, del);
  x->Score = newScore;
  for (int i = 0; i < x->levels; i++) x->level(i) = Level{};
  linkNode(x, ins, insRank);
  return x;
}

uint64_t SkipList::GetRank(double score, std::string_view ele) const {
  uint64_t rank = 0;
  const SkipListNode* x = Header;
  for (int i = level - 1; i >= 0; i--) {
    while (const SkipListNode* f = x->level(i).Forward) {
      const double fs = x->level(i).score;
      if (!(fs < score || (fs == score && std::string_view(f->Ele) <= ele))) break;
      rank += x->level(i).span;
      x = f;
    }
    if (x != Header && x->Ele == ele) return rank;
  }
  return 0;
}

SkipListNode* SkipList::GetElementByRank(uint64_t rank) const {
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
SkipListNode* firstWhere(const SkipList& sl, GteMin gteMin, LteMax lteMax) {
  SkipListNode* x = sl.Header;
  for (int i = sl.level - 1; i >= 0; i--) {
    while (x->level(i).Forward && !gteMin(x->level(i).Forward)) x = x->level(i).Forward;
  }
  x = x->level(0).Forward;
  return x && lteMax(x) ? x : nullptr;
}

// The last node whose value passes `lteMax`, when it also passes `gteMin`.
template <typename GteMin, typename LteMax>
SkipListNode* lastWhere(const SkipList& sl, GteMin gteMin, LteMax lteMax) {
  SkipListNode* x = sl.Header;
  for (int i = sl.level - 1; i >= 0; i--) {
    while (x->level(i).Forward && lteMax(x->level(i).Forward)) x = x->level(i).Forward;
  }
  return x != sl.Header && gteMin(x) ? x : nullptr;
}

}  // namespace

SkipListNode* SkipList::FirstInRange(const ZrangeSpec& r) const {
  if (!IsInRange(r)) return nullptr;
  return firstWhere(
      *this, [&](const SkipListNode* n) { return ZslValueGteMin(n->Score, r); },
      [&](const SkipListNode* n) { return ZslValueLteMax(n->Score, r); });
}

SkipListNode* SkipList::LastInRange(const ZrangeSpec& r) const {
  if (!IsInRange(r)) return nullptr;
  return lastWhere(
      *this, [&](const SkipListNode* n) { return ZslValueGteMin(n->Score, r); },
      [&](const SkipListNode* n) { return ZslValueLteMax(n->Score, r); });
}

bool SkipList::IsInLexRange(const ZLexRangeSpec& r) const {
  if (zlexrangeEmpty(r)) return false;
  if (!Tail || !ZslLexValueGteMin(Tail->Ele, r)) return false;
  const SkipListNode* first = Header->level(0).Forward;
  return first && ZslLexValueLteMax(first->Ele, r);
}

SkipListNode* SkipList::FirstInLexRange(const ZLexRangeSpec& r) const {
  if (!IsInLexRange(r)) return nullptr;
  return firstWhere(
      *this, [&](const SkipListNode* n) { return ZslLexValueGteMin(n->Ele, r); },
      [&](const SkipListNode* n) { return ZslLexValueLteMax(n->Ele, r); });
}

SkipListNode* SkipList::LastInLexRange(const ZLexRangeSpec& r) const {
  if (!IsInLexRange(r)) return nullptr;
  return lastWhere(
      *this, [&](const SkipListNode* n) { return ZslLexValueGteMin(n->Ele, r); },
      [&](const SkipListNode* n) { return ZslLexValueLteMax(n->Ele, r); });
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
  for (int i = level - 1; i >= 0; i--) {
    while (x->level(i).Forward && !ZslLexValueGteMin(x->level(i).Forward->Ele, r)) x = x->level(i).Forward;
    update[i] = x;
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
