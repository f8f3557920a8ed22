#pragma once
// Ordered index of a sorted set: nodes ordered by score, then by member
// bytes; every link carries a span so ranks are found in logarithmic time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "datastruct/skiplist/zrange.h"

namespace velk::skiplist {

inline constexpr int SKIPLIST_MAX_LEVEL = 64;

struct SkipListNode;

// A link: the next node on this level, the ranks it covers, and a copy of
// that node's score, so a walk decides whether to move without reading it.
struct Level {
  SkipListNode* Forward = nullptr;
  uint64_t span = 0;
  // Forward->Score while Forward is set, else +inf: a walk moves on a
  // smaller score without testing Forward.
  double score = std::numeric_limits<double>::infinity();
};

struct SkipListNode {
  double Score = 0;
  std::string_view Ele;  // the member's bytes, stored just after the node
  SkipListNode* Backward = nullptr;
  int levels = 0;  // number of entries in level()

  // The levels sit just before the node, level 0 nearest to Score, so a
  // walk step mostly reads one cache line; a tie reads the member bytes
  // right after the node instead of a separate allocation.
  Level& level(int i) { return reinterpret_cast<Level*>(this)[-1 - i]; }
  const Level& level(int i) const { return reinterpret_cast<const Level*>(this)[-1 - i]; }
  // The link `off` bytes before the node: level(i) at (i + 1) * sizeof(Level).
  Level& at(size_t off) { return *reinterpret_cast<Level*>(reinterpret_cast<char*>(this) - off); }
  const Level& at(size_t off) const { return *reinterpret_cast<const Level*>(reinterpret_cast<const char*>(this) - off); }
};

// A node, its levels and a copy of the member bytes in one allocation;
// freed with FreeSkipListNode.
SkipListNode* NewSkipListNode(int levels, double score, std::string_view ele);
void FreeSkipListNode(SkipListNode* n);

inline constexpr size_t kMaxPlaceProbes = 32;

// Called with each member a range deletion removes, so the sorted set's
// member table can drop it too.
using DictDelete = std::function<void(std::string_view member)>;

class SkipList {
 public:
  SkipList();
  ~SkipList();
  SkipList(SkipList&& o) noexcept;
  SkipList& operator=(SkipList&& o) noexcept;
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  uint64_t Len() const { return length; }
  // The member must not be present already.
  SkipListNode* Insert(double score, std::string_view ele);
  bool Delete(double score, std::string_view ele);
  // `cur` must be the member's current score; none when no such node.
  SkipListNode* UpdateScore(double cur, std::string_view ele, double newScore);
  // 1-based rank, 0 when absent.
  uint64_t GetRank(double score, std::string_view ele) const;
  // The searches only read: the nodes they give are read-only.
  const SkipListNode* GetElementByRank(uint64_t rank) const;

  bool IsInRange(const ZrangeSpec& r) const;
  const SkipListNode* FirstInRange(const ZrangeSpec& r) const;
  const SkipListNode* LastInRange(const ZrangeSpec& r) const;
  bool IsInLexRange(const ZLexRangeSpec& r) const;
  const SkipListNode* FirstInLexRange(const ZLexRangeSpec& r) const;
  const SkipListNode* LastInLexRange(const ZLexRangeSpec& r) const;

  uint64_t DeleteRangeByScore(const ZrangeSpec& r, const DictDelete& dict);
  uint64_t DeleteRangeByLex(const ZLexRangeSpec& r, const DictDelete& dict);
  // Ranks start and end inclusive, from 1.
  uint64_t DeleteRangeByRank(uint64_t start, uint64_t end, const DictDelete& dict);

  SkipList Copy() const;

  // Takes every member's node out into the empty *out in address order,
  // for the caller to free with FreeSkipListNode (in one pass with other
  // blocks); the list is left empty. False, the list unchanged, when the
  // list of nodes cannot be had.
  bool TakeNodesInAddressOrder(std::vector<SkipListNode*>* out);

  SkipListNode* Header = nullptr;
  SkipListNode* Tail = nullptr;
  uint64_t length = 0;
  int level = 1;

 private:
  void deleteNode(SkipListNode* x, SkipListNode** update);
  void linkNode(SkipListNode* x, SkipListNode** update);
  void release();
};

SkipList NewSkipList();

// A read-only search for the place of (score, ele) in `list`. With
// `present`, the list holds that very node (about to move or go).
struct PlaceProbe {
  const SkipList* list;
  double score;
  std::string_view ele;
  bool present;
};
// Walks the searches of up to kMaxPlaceProbes probes side by side, one link
// of each per round with the next node prefetched, so that their cache
// misses overlap instead of following one another; each search ends with
// the nodes a write at its place touches. Reads and prefetches only.
void PrefetchPlaces(const PlaceProbe* probes, size_t n);

}  // namespace velk::skiplist
